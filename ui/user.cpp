// The users of the terminal's service functions: the login dialog, the check of a login and
// password against the "auth" settings, and the one current user with its rights mask.
#include "ui/user.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include <openssl/crypto.h>

#include "foundation/settings.h"
#include "foundation/str.h"
#include "foundation/text.h"
#include "platform/ig/ig.h"
#include "platform/os/os_sha.h"
#include "ui/dialog.h"
#include "ui/msgbox.h"

namespace {

std::mutex g_userMutex;
CurrentUser g_user;                  // guarded by g_userMutex
std::atomic<unsigned> g_rights{0};   // g_user.rights, readable without the lock

const char kDialogFile[] = "zentrova_dlg_auth_user.xml";
// Longest login and password the dialog takes.
const uint32_t kFieldLength = 16;
// Result of a form that the scanner's poll (Scan_pollEvent) ended.
const int kScanResult = 600;
// The scanner of User_setScannerHooks; null: no scanner.
igCallback g_scanPoll = nullptr;
void (*g_scanClear)() = nullptr;

void clearLocked()
{
    OPENSSL_cleanse(&g_user, sizeof g_user);
    g_rights.store(0);
}

// The 16-bit rights of an entry; 0 when "mask" is missing.
uint16_t entryMask(mxml_node_t *entry)
{
    const char *mask = mxmlElementGetAttr(entry, "mask");
    return mask ? (uint16_t)Str_toUInt(mask) : 0;
}

void setLocked(const char *login, mxml_node_t *entry)
{
    clearLocked();
    if (!entry)
        return;
    const char *mode = mxmlElementGetAttr(entry, "mode");
    g_user.mode = mode ? mode[0] : 0;
    const char *entryLogin = mxmlElementGetAttr(entry, "login");
    Str_copy(g_user.login, login ? login : (entryLogin ? entryLogin : ""), sizeof g_user.login);
    Xml_getAttrCp1251(entry, "name", g_user.name, sizeof g_user.name);
    const char *inn = mxmlElementGetAttr(entry, "inn");
    Str_copy(g_user.inn, inn ? inn : "", sizeof g_user.inn);
    g_user.rights = entryMask(entry);
    g_rights.store(g_user.rights);
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Equality of two texts without an early exit on the first difference: their SHA-256 digests
// are compared in constant time (equal digests mean equal texts).
int textsEqualConstTime(const char *a, const char *b)
{
    uint8_t da[32], db[32];
    if (OsSHA(256, a, std::strlen(a), da) != 32 || OsSHA(256, b, std::strlen(b), db) != 32)
        return 0;
    int equal = CRYPTO_memcmp(da, db, sizeof da) == 0;
    OPENSSL_cleanse(da, sizeof da);
    OPENSSL_cleanse(db, sizeof db);
    return equal;
}

// Overwrites a control's text in place before the control goes away, so that a typed password
// does not stay behind in freed memory.
void wipeText(igObject *control)
{
    if (!control)
        return;
    size_t n = std::strlen(control->GetText());
    if (n) {
        char blank[512];
        if (n >= sizeof blank)
            n = sizeof blank - 1;
        std::memset(blank, ' ', n);
        blank[n] = 0;
        control->SetText(blank);
    }
    control->SetText("");
}

int scanCallback(igEvent *event, int value)
{
    return g_scanPoll ? g_scanPoll(event, value) : 0;
}

} // namespace

void User_setScannerHooks(igCallback poll, void (*clear)())
{
    g_scanPoll = poll;
    g_scanClear = clear;
}

unsigned User_getRights()
{
    return g_rights.load();
}

int User_hasRights(unsigned need)
{
    return need == 0 || (User_getRights() & need) != 0;
}

void User_getCurrent(CurrentUser *out)
{
    if (!out)
        return;
    std::lock_guard<std::mutex> lock(g_userMutex);
    *out = g_user;
}

void User_logout()
{
    std::lock_guard<std::mutex> lock(g_userMutex);
    clearLocked();
}

void User_set(const char *login, mxml_node_t *entry)
{
    std::lock_guard<std::mutex> lock(g_userMutex);
    setLocked(login, entry);
}

int Hex_equalsBytes(const char *hex, const uint8_t *bytes, size_t n)
{
    if (!hex || (!bytes && n))
        return 0;
    // Decoded in blocks and compared block by block, each comparison in constant time; the
    // results are combined so that no block ends the comparison early.
    uint8_t block[32];
    int differ = 0;
    for (size_t done = 0; done < n;) {
        size_t count = n - done < sizeof block ? n - done : sizeof block;
        for (size_t i = 0; i < count; i++) {
            const char *p = hex + 2 * (done + i);
            int hi = hexValue(p[0]);
            int lo = hi < 0 ? -1 : hexValue(p[1]); // p[1] is read only while p[0] is no NUL
            if (hi < 0 || lo < 0)
                return 0;
            block[i] = (uint8_t)(hi << 4 | lo);
        }
        differ |= CRYPTO_memcmp(block, bytes + done, count);
        done += count;
    }
    OPENSSL_cleanse(block, sizeof block);
    return differ == 0;
}

int User_checkCredentials(mxml_node_t *entry, const char *login, const char *password)
{
    if (!entry || !login || !password)
        return 0;
    const char *type = mxmlElementGetAttr(entry, "type");
    if (!type) {
        const char *entryLogin = mxmlElementGetAttr(entry, "login");
        const char *entryPass = mxmlElementGetAttr(entry, "pass");
        if (!entryLogin || !entryPass)
            return 0;
        int loginEqual = std::strcmp(entryLogin, login) == 0;
        int passEqual = textsEqualConstTime(entryPass, password);
        return loginEqual & passEqual;
    }
    if (std::strcmp(type, "SHA1") != 0)
        return 0;
    const char *hash = mxmlElementGetAttr(entry, "hash");
    if (!hash)
        return 0;
    char text[256];
    Str_format(text, sizeof text, "%s^%s", login, password);
    uint8_t digest[20];
    int ok = OsSHA(1, text, std::strlen(text), digest) == 20 && Hex_equalsBytes(hash, digest, 20);
    OPENSSL_cleanse(text, sizeof text);
    OPENSSL_cleanse(digest, sizeof digest);
    return ok;
}

unsigned User_authenticate(const char *login, const char *password)
{
    if (!login || !password)
        return 0;
    std::lock_guard<std::mutex> lock(g_userMutex);
    mxml_node_t *auth = Settings_findNode("auth");
    for (mxml_node_t *e = auth ? mxmlGetFirstChild(auth) : nullptr; e; e = mxmlGetNextSibling(e)) {
        if (mxmlGetType(e) != MXML_ELEMENT || entryMask(e) == 0)
            continue;
        if (User_checkCredentials(e, login, password)) {
            setLocked(login, e);
            return g_user.rights;
        }
    }
    return 0;
}

int User_loginDialog(igUI *ui, const char *title)
{
    if (!ui) {
        User_logout();
        return 0;
    }
    igForm *form = Dlg_load(ui, kDialogFile);
    // Whoever was logged in is not any more, whatever the dialog's outcome.
    User_logout();
    if (!form)
        return 0;
    igObject *login = form->FindObject("login");
    igObject *pass = form->FindObject("pass");
    if (!login || !pass) {
        delete form;
        MsgBox_show(ui, "ОШИБКА", "НЕ УДАЛОСЬ СОЗДАТЬ ДИАЛОГ\n\nzentrova_dlg_auth_user.xml",
                    MSGBOX_OK | MSGBOX_ALERT);
        return 0;
    }
    login->SetLength(kFieldLength);
    pass->SetLength(kFieldLength);
    pass->SetOptions(IG_INPUT_PASSWORD); // the password is never shown, whatever the file says
    if (title)
        form->SetTitle(title);
    ui->Add(form);
    form->Prepare();

    unsigned rights = 0;
    for (;;) {
        ui->Show(form, scanCallback);
        int result = ui->WaitEndModal(form);
        if (result == IG_RESULT_CANCEL)
            break;
        if (result == kScanResult) {
            // A scanned code has no field here: it is dropped, or it would end the form again
            // at once, for ever.
            if (g_scanClear)
                g_scanClear();
            continue;
        }
        if (result != IG_RESULT_OK)
            continue;
        const char *typedLogin = login->GetText();
        const char *typedPass = pass->GetText();
        igObject *focus = form->GetFocus();
        if (typedLogin[0] && !typedPass[0] && focus == login) {
            form->SetFocus(pass);
            continue;
        }
        if (typedPass[0] && !typedLogin[0] && focus == pass) {
            form->SetFocus(login);
            continue;
        }
        if (!typedLogin[0]) {
            // The last letter of the first word is the Latin E, as the terminal has always shown.
            MsgBox_show(ui, "ВНИМАНИЕ", "ПОЛE \"ЛОГИН\" НЕ МОЖЕТ БЫТЬ ПУСТЫМИ!", MSGBOX_OK);
            continue;
        }
        rights = User_authenticate(typedLogin, typedPass);
        if (!rights)
            MsgBox_show(ui, "ВНИМАНИЕ", "ВВЕДЕН НЕПРАВИЛЬНЫЙ ПАРОЛЬ ИЛИ ЛОГИН!", MSGBOX_OK);
        break;
    }
    wipeText(pass);
    ui->Del(form);
    return (int)rights;
}
