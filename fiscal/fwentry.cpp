// The server's form of the KKT serial, and the entry to the controller firmware update.
#include "fiscal/fwentry.h"

#include <cstring>
#include <mxml.h>
#include <strings.h>

#include "fiscal/fiscal.h"
#include "fiscal/fwupdate.h"
#include "fiscal/svc.h"
#include "foundation/settings.h"
#include "foundation/str.h"
#include "platform/os/os.h"
#include "ui/user.h"
#include "ui/msgbox.h"

namespace {

// Builds the serial number text for the server and opens the firmware update dialog.
// Fiscal_getServerSerial strips leading zeros, looks for the first settings element that
// patternApplies accepts, and formats the serial only after Fiscal_isSerialPattern has passed the
// pattern. The result is kept in g_serverSerial, where an empty string means "not computed", until
// Fiscal_forgetServerSerial clears it.
char g_serverSerial[64];

// Whether a "frserialpattern" element applies to a terminal with product number `pn`.
bool patternApplies(mxml_node_t *el, const char *pn)
{
    const char *want = mxmlElementGetAttr(el, "pos_pn");
    if (!want || !want[0])
        return true;
    size_t n = std::strlen(want);
    if (n > 126)
        return false;
    // A prefix match without regard to case: pos_pn "ab1" applies to product number "AB12".
    return std::strlen(pn) >= n && strncasecmp(pn, want, n) == 0;
}

} // namespace

bool Fiscal_isSerialPattern(const char *pattern)
{
    if (!pattern)
        return false;
    int conversions = 0;
    for (const char *p = pattern; *p; p++) {
        if (*p != '%')
            continue;
        p++;
        if (*p == '%')
            continue;
        // strchr also finds the terminator of its list, so the test of *p keeps a pattern that
        // ends after '%' from being read past its end.
        while (*p && std::strchr("-+ #0", *p))
            p++;
        while (*p >= '0' && *p <= '9')
            p++;
        if (*p == '.') {
            p++;
            while (*p >= '0' && *p <= '9')
                p++;
        }
        // A '*' or a length letter lands here in place of 's' and is refused: "%08s" passes, "%*s"
        // and "%ls" do not. Str_format gets a single text argument, so no other conversion may
        // reach it.
        if (*p != 's')
            return false;
        conversions++;
    }
    return conversions == 1;
}

void Fiscal_forgetServerSerial() { g_serverSerial[0] = 0; }

const char *Fiscal_getServerSerial()
{
    if (g_serverSerial[0])
        return g_serverSerial;
    const char *serial = Fiscal_getKktSerial();
    // "000123" becomes "123"; a serial of zeros only becomes empty.
    while (*serial == '0')
        serial++;
    char pn[OS_PROP_VALUE_MAX] = "";
    // With no product number, only elements without pos_pn can apply.
    if (OsRegGetValue("ro.fac.pn", pn, sizeof pn) <= 0)
        pn[0] = 0;
    bool applied = false;
    mxml_node_t *common = Settings_findNode("common");
    for (mxml_node_t *el = common ? mxmlGetFirstChild(common) : nullptr; el; el = mxmlGetNextSibling(el)) {
        const char *name = mxmlGetElement(el);
        if (mxmlGetType(el) != MXML_ELEMENT || !name || std::strcmp(name, "frserialpattern") != 0)
            continue;
        if (!patternApplies(el, pn))
            continue;
        const char *pattern = mxmlGetOpaque(el);
        if (pattern && pattern[0] && Fiscal_isSerialPattern(pattern)) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            Str_format(g_serverSerial, sizeof g_serverSerial, pattern, serial);
#pragma GCC diagnostic pop
            applied = true;
        }
        // The first applying element settles the matter; if its pattern is refused, the plain
        // serial is used and later elements are not tried.
        break;
    }
    if (!applied)
        Str_copy(g_serverSerial, serial, sizeof g_serverSerial);
    return g_serverSerial;
}

void Fiscal_firmwareUpdateMenu(igUI *ui)
{
    if (!(User_getRights() & FISCAL_RIGHTS_SERVICE)) {
        if (ui)
            MsgBox_show(ui, "ОШИБКА",
                        "ФУНКЦИЯ ОБНОВЛЕНИЯ КФН НЕ ДОСТУПНА\n\nТРЕБУЕТСЯ УРОВЕНЬ ДОСТУПА АДМИНИСТРАТОР",
                        MSGBOX_OK | MSGBOX_ALERT);
        return;
    }
    char url[128];
    const char *set = Settings_getAttr("fwupdate", "url");
    Str_copy(url, set ? set : FISCAL_FW_DEFAULT_URL, sizeof url);
    Fw_updateDialog(ui, "ОБНОВЛЕНИЕ КФН", url, sizeof url);
    // Runs however the dialog ended: without a confirmed change it stores the address the dialog
    // started with, which may be the default.
    Settings_setAttr("fwupdate", "url", url);
    Settings_save();
}
