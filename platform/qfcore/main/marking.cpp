// The emulated FN's marking-code commands: the status of the check in progress, the check of a
// code with its result and reason bits, the notification body for the OISM, the OISM answer
// taken into the FN, the saved check results and their clean-up. (The transfer of a checked code
// into the next item of a receipt is a receipt command of core.cpp.)
//
// Result bits of a code, as the FN reports them: 0x01 checked by the FN, 0x02 the FN's check
// positive, 0x04 checked by the OISM, 0x08 the OISM's check positive; 15 = accepted. The FN's
// own verdict is 15 unless "kmcheck N" of the fault file gives another; the OISM bits follow the
// OISM server's answer.
//
// Notification body (the OISM request, field 5 of 0x24), all numbers low byte first:
//   length of the rest (2), request number (4), planned status (1), unit (1), tail kind (1),
//   code length (2) and code bytes, quantity length (1) and text, lot size length (1) and text.
// OISM answer (0x25): length of the rest (2), request number (4), code status (1: 0 = the goods
// may be sold, anything else refused).
#include <cstring>
#include <string>
#include <vector>

#include "core.h"
#include "platform/qf/qfframe.h"

namespace {

enum { KM_SAVED_MAX = 100 };
enum {
    KM_ERR_PARAM = 0x02,
    KM_ERR_NO_CHECK = 0x32,     // no code is being checked
    KM_ERR_ANSWER = 0x33,       // the OISM answer does not belong to the request
    KM_ERR_FULL = 0x34,         // no room for another saved result
};

struct Check {
    int stage = 0;              // 0 none, 1 checked, 2 request made, 3 OISM answer taken
    std::string code;
    int tailKind = 0;
    int result = 0, reason = 0;
    uint32_t request = 0;
};

struct Saved {
    std::string code;
    int result;
};

Check g_check;
std::vector<Saved> g_saved;
uint32_t g_lastRequest;

struct In {
    const uint8_t *f;
    QfFrameView v;
    std::string text(int n) const
    {
        if (n < 1 || n > v.fieldCount)
            return std::string();
        return std::string((const char *)f + v.off[n - 1], (size_t)v.flen[n - 1]);
    }
    uint32_t hex(int n) const
    {
        if (n < 1 || n > v.fieldCount)
            return 0;
        return QfFrame_hexValue(f + v.off[n - 1], v.flen[n - 1]);
    }
    std::vector<uint8_t> bytes(int n) const
    {
        std::vector<uint8_t> out;
        std::string t = text(n);
        for (size_t i = 0; i + 1 < t.size(); i += 2) {
            int h = QfFrame_hexDigit((uint8_t)t[i]), l = QfFrame_hexDigit((uint8_t)t[i + 1]);
            if (h < 0 || l < 0)
                break;
            out.push_back((uint8_t)(h << 4 | l));
        }
        return out;
    }
};

void put16(std::vector<uint8_t> &b, unsigned v)
{
    b.push_back((uint8_t)v);
    b.push_back((uint8_t)(v >> 8));
}

void put32(std::vector<uint8_t> &b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back((uint8_t)(v >> (8 * i)));
}

void putText8(std::vector<uint8_t> &b, const std::string &t)
{
    size_t n = t.size() > 255 ? 255 : t.size();
    b.push_back((uint8_t)n);
    b.insert(b.end(), t.begin(), t.begin() + (long)n);
}

void check(const In &in, QfWriter *w, int *err)
{
    std::vector<uint8_t> code = in.bytes(2);
    if (code.empty()) {
        *err = KM_ERR_PARAM;
        return;
    }
    g_check = Check();
    g_check.stage = 1;
    g_check.code.assign(code.begin(), code.end());
    g_check.tailKind = (int)in.hex(1);
    g_check.result = g_faults.kmResult & 0xFF;
    g_check.reason = g_check.result == 15 ? 0 : 1;
    QfFrame_addHex(w, (uint32_t)g_check.result, 2);
    QfFrame_addHex(w, (uint32_t)g_check.reason, 2);
}

void createNotif(const In &in, QfWriter *w)
{
    if (in.hex(5)) {
        // the terminal does not exchange with the OISM: the FN answers with its own verdict
        QfFrame_addHex(w, (uint32_t)(g_check.stage ? g_check.result : g_faults.kmResult), 2);
        return;
    }
    std::vector<uint8_t> rest;
    uint32_t request = ++g_lastRequest;
    put32(rest, request);
    rest.push_back((uint8_t)in.hex(1));
    rest.push_back((uint8_t)in.hex(2));
    rest.push_back((uint8_t)g_check.tailKind);
    put16(rest, (unsigned)g_check.code.size());
    rest.insert(rest.end(), g_check.code.begin(), g_check.code.end());
    putText8(rest, in.text(3));
    putText8(rest, in.text(4));
    std::vector<uint8_t> body;
    put16(body, (unsigned)rest.size());
    body.insert(body.end(), rest.begin(), rest.end());
    if (g_check.stage) {
        g_check.stage = 2;
        g_check.request = request;
    }
    QfFrame_addBytes(w, body.data(), body.size());
}

void oismAnswer(const In &in, QfWriter *w, int *err)
{
    std::vector<uint8_t> b = in.bytes(1);
    if (g_check.stage != 2) {
        *err = KM_ERR_NO_CHECK;
        return;
    }
    if (b.size() < 7 || (size_t)(b[0] | b[1] << 8) + 2 > b.size()) {
        *err = KM_ERR_PARAM;
        return;
    }
    uint32_t request = (uint32_t)b[2] | (uint32_t)b[3] << 8 | (uint32_t)b[4] << 16 |
                       (uint32_t)b[5] << 24;
    if (request != g_check.request) {
        *err = KM_ERR_ANSWER;
        return;
    }
    g_check.result = (g_check.result & 0x03) | 0x04 | (b[6] == 0 ? 0x08 : 0);
    g_check.stage = 3;
    QfFrame_addHex(w, (uint32_t)g_check.result, 2);
}

void saveResult(const In &in, QfWriter *w, int *err)
{
    if (!g_check.stage) {
        *err = KM_ERR_NO_CHECK;
        return;
    }
    if (in.hex(1)) {
        if (g_saved.size() >= KM_SAVED_MAX) {
            *err = KM_ERR_FULL;
            return;
        }
        g_saved.push_back({g_check.code, g_check.result});
    }
    QfFrame_addHex(w, (uint32_t)g_check.result, 2);
    g_check.stage = 0;
}

}  // namespace

// Answers the marking-code commands (0x20, 0x22 to 0x26); 0 for any other code.
int Marking_command(int code, const uint8_t *frame, int len, QfWriter *w, int *err)
{
    In in;
    in.f = frame;
    if (QfFrame_parse(frame, len, &in.v) != 0)
        return 0;
    switch (code) {
    case 0x20:
        QfFrame_addHex(w, (uint32_t)g_check.stage, 2);
        QfFrame_addHex(w, (uint32_t)g_saved.size(), 4);
        QfFrame_addHex(w, (uint32_t)(KM_SAVED_MAX - g_saved.size()), 4);
        return 1;
    case 0x22: saveResult(in, w, err); return 1;
    case 0x23: g_saved.clear(); g_check = Check(); return 1;
    case 0x24: createNotif(in, w); return 1;
    case 0x25: oismAnswer(in, w, err); return 1;
    case 0x26: check(in, w, err); return 1;
    default: return 0;
    }
}
