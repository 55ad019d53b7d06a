// Version information: the program's version and build date, and the information screen of the
// service menu (program, settings, fiscal-core service and TLS library versions, non-default
// fiscal time-outs, the card module), handed to the KKT information screen.
#include "session/version.h"

#include <cstring>

#include <openssl/crypto.h>

#include "fiscal/fiscal.h"
#include "fiscal/kktinfo.h"
#include "foundation/datetime.h"
#include "foundation/settings.h"
#include "foundation/str.h"
#include "foundation/text.h"
#include "payments/card.h"
#include "platform/os/os.h"
#include "platform/os/os_apps.h"
#include "platform/qf/qf.h"
#include "ui/msgbox.h"

namespace {

// Version_getBuildDateParts returns this number instead of parsing the month abbreviation, so it
// has to agree with the month in Build_dateText.
const int BUILD_MONTH = 4;
const int INFO_TEXT_SIZE = 4096;
const unsigned REPLY_WAIT_MS = 500;     // one receive
const unsigned REPLY_TOTAL_MS = 1999;   // all receives of one request

// Receives answers until one of `wanted` type arrives: its length, or -1 when a receive failed
// or the total time ran out (a receive that got nothing within its wait only costs time).
int receiveType(int wanted, void *buf, size_t size)
{
    uint32_t start = OsGetTickCount();
    for (;;) {
        int type = -1;
        int n = QFInterface::RecvResponse(&type, buf, size, REPLY_WAIT_MS);
        if (n < 0)
            return -1;
        // An answer of another type is dropped and the wait goes on, so buf may have been
        // overwritten several times before the wanted answer lands in it.
        if (n > 0 && type == wanted)
            return n;
        // The time is checked only after a receive, so a call can last about 2.5 s: a last receive
        // begun just under the limit still gets its full 500 ms. The unsigned difference stays
        // right when the tick counter wraps.
        if (OsGetTickCount() - start > REPLY_TOTAL_MS)
            return -1;
    }
}

} // namespace

const char *Version_getBuildDate()
{
    return Build_dateText();
}

void Version_getBuildDateParts(uint16_t *day, uint16_t *month, uint16_t *year)
{
    const char *b = Version_getBuildDate();
    // "Mmm dd yyyy": the day at characters 5-6, the year at 8-11.
    if (day) {
        // Indexes count from 0: "Apr 17 2026" has '1' at b[4] and '7' at b[5], giving 1 * 10 + 7 =
        // 17; with a space at b[4] the tens are 0.
        unsigned d1 = b[4] == ' ' ? 0 : (unsigned)(b[4] - '0');
        *day = (uint16_t)(d1 * 10 + (unsigned)(b[5] - '0'));
    }
    if (month)
        *month = (uint16_t)BUILD_MONTH;
    if (year)
        *year = (uint16_t)Str_toUInt(b + 7);
}

// Builds the text by appending one line per source; a source that fails or has nothing to report
// leaves its line out, and the rest still follow.
void Version_buildInfoText(char *text, size_t size)
{
    if (!text || size == 0)
        return;
    text[0] = 0;

    static OsAppInfo apps[32];
    int count = OsGetAppInfo(apps, 32);
    for (int i = 0; i < count; i++)
        if (Str_cmp(apps[i].Id, "VODUVIR") == 0)
            Str_appendFormat(text, size, "ПРОГ: %s\n", apps[i].Version);
    Str_appendFormat(text, size, "СБР.ПРОГ: %s\n", Version_getBuildDate());

    const char *dt = Settings_getDt();
    const char *info = Settings_getInfo();
    // One line serves both values, so its label and line end are written when either is present.
    if (Str_notEmpty(dt) || Str_notEmpty(info)) {
        Str_cat(text, "НАСТР.:", size);
        if (Str_notEmpty(dt))
            Str_appendFormat(text, size, " %s", dt);
        if (Str_notEmpty(info)) {
            char converted[256];
            Text_utf8ToCp1251(info, converted, sizeof converted);
            Str_appendFormat(text, size, " '%s'", converted);
        }
        Str_cat(text, "\n", size);
    }

    // Answers are matched by type alone and others are dropped, so the lock keeps another thread's
    // exchange from mixing with these requests and their replies.
    Fiscal_lock();
    if (QFInterface::SendInfoRequest() == 0) {
        char answer[16];
        int n = receiveType(QF_MSG_INFO, answer, 15);
        if (n > 0) {
            // The receive is limited to 15 of the 16 bytes, which leaves index 15 for the NUL even
            // when the answer fills the limit.
            answer[n < 15 ? n : 15] = 0;
            Str_appendFormat(text, size, "СБР.СЕРВ: %s\n", answer);
        }
    }
    if (QFInterface::SendVerRequest() == 0) {
        uint8_t answer[256];
        int n = receiveType(QF_MSG_VERSION, answer, sizeof answer);
        // Four 32-bit numbers take 16 bytes; a shorter answer gives no line. They are copied out
        // because the byte buffer need not be aligned for uint32_t.
        if (n >= 16) {
            uint32_t v[4];
            memcpy(v, answer, sizeof v);
            Str_appendFormat(text, size, "ВЕР.СЕРВ: %u.%u.%u.%u\n", (unsigned)v[0], (unsigned)v[1],
                             (unsigned)v[2], (unsigned)v[3]);
        }
    }
    unsigned major = 0, minor = 0, build = 0;
    if (QFInterface::GetServiceVersion(&major, &minor, &build) == 0)
        Str_appendFormat(text, size, "VOZUDIZ: %u.%u.%u\n", major, minor, build);
    Str_appendFormat(text, size, "OPENSSL: %s\n\n", OpenSSL_version(OPENSSL_VERSION));
    Fiscal_unlock();

    static const struct {
        int cls;
        int def;
        const char *format;
    } timeouts[] = {
        {FISCAL_TIMEOUT_STATUS, 3000, "Таймаут статусов КФН: %uмс\n"},
        {FISCAL_TIMEOUT_COMMAND, 5000, "Таймаут команд КФН: %uмс\n"},
        {FISCAL_TIMEOUT_PRINT, 20000, "Таймаут печати КФН: %uмс\n"},
        {FISCAL_TIMEOUT_NETWORK, 60000, "Таймаут сети КФН: %uмс\n"},
    };
    for (const auto &t : timeouts) {
        int ms = Fiscal_getTimeout(t.cls);
        // A status time-out of 3000 adds nothing, while 4500 adds a line with 4500. The table's
        // defaults are used only for this comparison and set no time-out.
        if (ms != t.def)
            Str_appendFormat(text, size, t.format, (unsigned)ms);
    }
}

void Func_infoView(igUI *ui, igCallback)
{
    if (!ui)
        return;
    // The wait box goes up first because collecting can take seconds when the service does not
    // answer.
    MsgBox_show(ui, "ПОДОЖДИТЕ", "ИДЕТ СБОР ИНФОРМАЦИИ О ККТ", MSGBOX_VIEW);

    static char text[INFO_TEXT_SIZE];
    Version_buildInfoText(text, sizeof text);

    static char cardText[1024];
    // The buffer is static, so without this a call that finds no card module would show the text
    // of an earlier one.
    cardText[0] = 0;
    if (Card_getModuleType() != 0)
        Str_copy(cardText, Card_getModuleInfo(), sizeof cardText);

    KktInfo_show(ui, text, cardText, "common_dlg_info.xml", 1);
}
