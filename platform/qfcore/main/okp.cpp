// The emulated FN's side of the verification-key update (command 0x9E), by its mode byte:
//   0 whether an update is due: 0 no, 1 yes (last update over 14 days ago), 2 yes and overdue
//     (over 60 days, or never);
//   1 the key server's endpoint "tcp://host:port" (binary field) from the key-server parameters
//     (0x5D server 2); an empty field when no host is set;
//   3 the request for the key server (binary field): "KEYREQ", the FN serial, the cycle number;
//   4 the key server's answer taken into the FN: first byte 0x00 the keys are stored (the update
//     date becomes today), 0x01 a part stored and another cycle needed (main error 0xA0), any
//     other answer refused (main error 0x02);
//   5 the date of the last update, (year - 1996) * 512 + month * 32 + day, 0 = never.
#include <ctime>
#include <string>
#include <vector>

#include "core.h"
#include "platform/qf/qfframe.h"

namespace {

enum { OKP_ERR_PARAM = 0x02, OKP_ERR_AGAIN = 0xA0 };

unsigned g_cycle;   // cycles of the update in progress

unsigned packedToday()
{
    time_t t = (time_t)Core_now();
    struct tm tm;
    localtime_r(&t, &tm);
    return (unsigned)((tm.tm_year + 1900 - 1996) * 512 + (tm.tm_mon + 1) * 32 + tm.tm_mday);
}

long dayNumber(unsigned packed)
{
    struct tm tm = {};
    tm.tm_year = (int)(packed / 512) + 1996 - 1900;
    tm.tm_mon = (int)((packed / 32) % 16) - 1;
    tm.tm_mday = (int)(packed % 32);
    tm.tm_hour = 12;
    return (long)(timegm(&tm) / 86400);
}

unsigned dueState()
{
    unsigned d = g_core.keyUpdateDate;
    if (d == 0)
        return 2;
    long age = dayNumber(packedToday()) - dayNumber(d);
    return age > 60 ? 2 : age > 14 ? 1 : 0;
}

std::vector<uint8_t> hexBytes(const uint8_t *p, int n)
{
    std::vector<uint8_t> out;
    for (int i = 0; i + 1 < n; i += 2) {
        int h = QfFrame_hexDigit(p[i]), l = QfFrame_hexDigit(p[i + 1]);
        if (h < 0 || l < 0)
            break;
        out.push_back((uint8_t)(h << 4 | l));
    }
    return out;
}

}  // namespace

// Answers 0x9E into w (fields after the header) or sets *err; 1 when handled, 0 for a frame
// that does not parse (the caller answers it).
int Okp_command(const uint8_t *frame, int len, QfWriter *w, int *err)
{
    QfFrameView v;
    if (QfFrame_parse(frame, len, &v) != 0)
        return 0;
    unsigned mode = v.fieldCount >= 1 ? QfFrame_hexValue(frame + v.off[0], v.flen[0]) : 0xFF;
    switch (mode) {
    case 0:
        QfFrame_addHex(w, dueState(), 2);
        break;
    case 1: {
        const ServerParams &s = g_core.servers[2];
        std::string e = s.host.empty() ? std::string()
                                       : "tcp://" + s.host + ":" + std::to_string(s.port);
        QfFrame_addBytes(w, e.data(), e.size());
        break;
    }
    case 3: {
        std::string r = "KEYREQ" + g_core.fnSerial;
        r += (char)('0' + g_cycle % 10);
        QfFrame_addBytes(w, r.data(), r.size());
        break;
    }
    case 4: {
        std::vector<uint8_t> body =
            v.fieldCount >= 2 ? hexBytes(frame + v.off[1], v.flen[1]) : std::vector<uint8_t>();
        if (body.empty() || body[0] > 1) {
            *err = OKP_ERR_PARAM;
            g_cycle = 0;
        } else if (body[0] == 1) {
            *err = OKP_ERR_AGAIN;
            g_cycle++;
        } else {
            g_core.keyUpdateDate = packedToday();
            g_cycle = 0;
            Store_save();
        }
        break;
    }
    case 5:
        QfFrame_addHex(w, g_core.keyUpdateDate, 4);
        break;
    default:
        *err = OKP_ERR_PARAM;
        break;
    }
    return 1;
}
