// The update script "system.list": INI reading, the six installation steps through the OS
// calls, the log window, the closing form with its print button, the reboot.
#include "session/script.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "fiscal/prn.h"
#include "foundation/str.h"
#include "platform/ig/ig.h"
#include "platform/os/os.h"
#include "platform/os/os_install.h"
#include "platform/os/sandbox.h"
#include "session/package.h"
#include "foundation/log.h"
#include "ui/msgbox.h"

namespace {

// Carries out an installation script left in the public folder. Script_run hands its path to six
// steps in turn; each reads its keys through Ini_getValue, checks the names, calls the OS and
// returns how many actions succeeded. The steps share one log buffer, which Update_logf extends
// and, with a UI, redraws. Removals come before installations, and public keys before packages and
// applications. A failed action is logged and counts 0, and the remaining ones still run. The
// script file is deleted before the reboot, to keep it from being carried out again at the next
// start.
const char kWindowTitle[] = "ИДЕТ ОБНОВЛЕНИЕ";
const char kDoneTitle[] = "ОБНОВЛЕНИЕ ЗАВЕРШЕНО";

// One plain file or application name: no "/" and no "..".
bool plainName(const char *value)
{
    return value[0] && !std::strchr(value, '/') && !std::strstr(value, "..");
}

// The callers' buffers hold SCRIPT_VALUE_SIZE + 32 = 544 bytes. The 13 characters of SCRIPT_DIR, a
// value of at most 511 and the terminator make 525, so a value read by Ini_getValue is not cut.
void publicPath(const char *value, char *out, size_t size)
{
    Str_format(out, size, "%s%s", SCRIPT_DIR, value);
}

// Logs the refusal of a value that is not a plain name; true when the value may be used.
bool checkName(igUI *ui, char *log, const char *value)
{
    if (plainName(value))
        return true;
    Update_logf(ui, log, "\nОТКЛОНЕНО '%s': НЕДОПУСТИМОЕ ИМЯ", value);
    return false;
}

// Logs one action's result; 1 for a success.
int report(igUI *ui, char *log, int rc, bool removal, const char *what)
{
    if (rc == 0) {
        Update_logf(ui, log, removal ? "\nУСПЕШНО удален %s" : "\nУСПЕШНО установлен %s", what);
        return 1;
    }
    Update_logf(ui, log, removal ? "\nСБОЙ (%i) удаления %s\n%s" : "\nСБОЙ (%i) установки %s\n%s", rc, what,
                Os_errorText(rc));
    return 0;
}

// Installs one file of the public folder and deletes it afterwards; 1 for a success.
int installOne(igUI *ui, char *log, const char *id, const char *value, int kind, const char *logName = nullptr)
{
    // A refused name returns before the path is built, so the unlink below is not reached and no
    // file is deleted under a name that was not accepted.
    if (!checkName(ui, log, value))
        return 0;
    char path[SCRIPT_VALUE_SIZE + 32];
    publicPath(value, path, sizeof path);
    int rc = kind == 0 ? OsFirmwareUpgrade(path) : OsInstallFile(id, path, kind);
    int ok = report(ui, log, rc, false, logName ? logName : value);
    // Runs after a failed installation too, so a file that did not install has to be delivered
    // again.
    Sandbox_unlink(path);
    return ok;
}

// Calls fn(value) for key%d from `first` until a key is missing or empty; the sum of its results.
template <typename Fn>
int forEachNumbered(const char *script, const char *section, const char *keyFormat, int first, size_t size, Fn fn)
{
    int count = 0;
    // The numbering must have no gap. With pkg1, pkg2 and pkg4 in the section, the loop handles
    // pkg1 and pkg2, finds pkg3 missing and stops, so pkg4 is not reached.
    for (int i = first;; i++) {
        char key[32], value[SCRIPT_VALUE_SIZE];
        Str_format(key, sizeof key, keyFormat, i);
        if (Ini_getValue(script, section, key, value, size < sizeof value ? size : sizeof value) == 0)
            break;
        // A result of 0 adds nothing but does not end the loop, so a refused or failed entry
        // leaves the later ones to run.
        count += fn(key, value);
    }
    return count;
}

void addLogControl(igUI *ui, igForm *form, const char *log)
{
    // The log ends at 2 + (height - 64), which is 62 above the bottom edge. The buttons of the
    // closing form start at height - 56, leaving a gap of 6.
    form->AddObject(new igMultiLine(2, 2, (uint16_t)(ui->GetClientWidth() - 6),
                                    (uint16_t)(ui->GetClientHeight() - 64), 1, log));
}

} // namespace

// Scans line by line until the section is entered, then takes the first non-empty value of the key
// before the next section header. Names are matched exactly, including case. dst is emptied before
// the file is opened, so a caller finds a terminated text when the open fails.
int Ini_getValue(const char *path, const char *section, const char *key, char *dst, size_t size)
{
    if (!dst || size == 0)
        return 0;
    dst[0] = 0;
    if (!path || !section || !key)
        return 0;
    int fd = Sandbox_open(path, O_RDONLY);
    if (fd < 0)
        return 0;
    char head[SCRIPT_VALUE_SIZE + 8];
    Str_format(head, sizeof head, "[%s]", section);
    char line[SCRIPT_VALUE_SIZE];
    bool inside = false;
    int found = 0;
    while (Fd_readLine(fd, line, sizeof line)) {
        char *t = Str_trim(line);
        if (!inside) {
            inside = std::strcmp(t, head) == 0;
            continue;
        }
        // A second section of the same name further down is therefore not read.
        if (t[0] == '[')
            break;
        if (!std::strchr(t, '='))
            continue;
        char *k, *v;
        Kv_split(t, &k, &v);
        if (std::strcmp(k, key) != 0)
            continue;
        Str_copy(dst, v, size);
        found = (int)std::strlen(dst);
        // An empty value does not end the search: "id=" followed by "id=7" in the same section
        // gives "7" and returns 1.
        if (found > 0)
            break;
    }
    close(fd);
    return found;
}

void Update_logf(igUI *ui, char *log, const char *format, ...)
{
    if (!log || !format)
        return;
    char entry[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(entry, sizeof entry, format, ap);
    va_end(ap);
    size_t have = std::strlen(log), add = std::strlen(entry);
    // The limit leaves room for the terminator. With 4000 bytes in the log, an entry of 95 still
    // fits and one of 96 is dropped whole; a shorter entry can still be added later.
    if (have + add <= SCRIPT_LOG_SIZE - 1)
        std::memcpy(log + have, entry, add + 1);
    if (!ui)
        return;
    igForm *form = new igForm(kWindowTitle);
    addLogControl(ui, form, log);
    ui->Add(form);
    ui->View(form);
    ui->Del(form);
}

int Script_removePackages(igUI *ui, const char *script, char *log)
{
    return forEachNumbered(script, "ipkg-remove", "pkg%d", 1, SCRIPT_VALUE_SIZE, [&](const char *, const char *v) {
        if (!checkName(ui, log, v))
            return 0;
        char path[SCRIPT_VALUE_SIZE + 32];
        publicPath(v, path, sizeof path);
        return report(ui, log, OsUninstallFile(path, OS_INSTALL_PACKAGE), true, v);
    });
}

int Script_removeApps(igUI *ui, const char *script, char *log)
{
    return forEachNumbered(script, "app-remove", "app%d", 1, SCRIPT_SHORT_VALUE_SIZE,
                           [&](const char *, const char *v) {
                               if (!checkName(ui, log, v))
                                   return 0;
                               return report(ui, log, OsUninstallFile(v, OS_INSTALL_APP), true, v);
                           });
}

int Script_upgradeOs(igUI *ui, const char *script, char *log)
{
    char value[SCRIPT_VALUE_SIZE];
    if (Ini_getValue(script, "os", "package", value, sizeof value) == 0)
        return 0;
    return installOne(ui, log, nullptr, value, 0);
}

int Script_installPublicKeys(igUI *ui, const char *script, char *log)
{
    return forEachNumbered(script, "us_puk", "puk%d", 0, SCRIPT_VALUE_SIZE, [&](const char *key, const char *v) {
        if (!checkName(ui, log, v))
            return 0;
        char path[SCRIPT_VALUE_SIZE + 32], msg[PACKAGE_MSG_SIZE];
        publicPath(v, path, sizeof path);
        // Any result but 1 refuses the key before an installation call is made. The file is
        // deleted here because installOne, which otherwise does that, is not reached.
        if (Package_verifySignatureRequired(path, msg) != 1) {
            Update_logf(ui, log, "\nСБОЙ (%i) установки %s\n%s", OS_ERR_SIGNATURE, key, msg);
            Sandbox_unlink(path);
            return 0;
        }
        return installOne(ui, log, nullptr, v, OS_INSTALL_KEY, key);
    });
}

int Script_installPackages(igUI *ui, const char *script, char *log)
{
    return forEachNumbered(script, "ipkg-install", "file%d", 1, SCRIPT_VALUE_SIZE, [&](const char *, const char *v) {
        return installOne(ui, log, nullptr, v, OS_INSTALL_PACKAGE);
    });
}

// Walks sections app0, app1 and so on until one has nothing to do. Within a section "package" wins
// over "upgrade%d", and both win over "id" with "appdata%d"; the keys not chosen are ignored. With
// a package in app0, two upgrades in app1 and no app2, up to 3 successes are counted and an app3
// is not reached.
int Script_installApps(igUI *ui, const char *script, char *log)
{
    int count = 0;
    for (int n = 0;; n++) {
        char section[32], value[SCRIPT_VALUE_SIZE];
        Str_format(section, sizeof section, "app%d", n);
        if (Ini_getValue(script, section, "package", value, sizeof value) > 0) {
            count += installOne(ui, log, nullptr, value, OS_INSTALL_APP);
            continue;
        }
        bool acted = false;
        count += forEachNumbered(script, section, "upgrade%d", 1, SCRIPT_VALUE_SIZE, [&](const char *, const char *v) {
            // Set before the result is known: a section whose files were refused or failed still
            // counts as present, so the sections after it are tried.
            acted = true;
            return installOne(ui, log, nullptr, v, OS_INSTALL_UPGRADE);
        });
        if (acted)
            continue;
        char id[SCRIPT_SHORT_VALUE_SIZE];
        if (Ini_getValue(script, section, "id", id, sizeof id) > 0) {
            count += forEachNumbered(script, section, "appdata%d", 1, SCRIPT_VALUE_SIZE, [&](const char *, const char *v) {
                acted = true;
                if (!checkName(ui, log, id))
                    return 0;
                return installOne(ui, log, id, v, OS_INSTALL_APPDATA);
            });
        }
        if (!acted)
            break;
    }
    return count;
}

int Script_run(igUI *ui, const char *name)
{
    char script[SCRIPT_VALUE_SIZE + 32];
    publicPath(name ? name : SCRIPT_DEFAULT_NAME, script, sizeof script);
    if (_SYS_FILE_SIZE_NAME(script) < 1)
        return 0;
    static char log[SCRIPT_LOG_SIZE];
    // The buffer is static and keeps the text of an earlier run, so it has to be emptied before
    // the first entry is appended.
    log[0] = 0;
    Update_logf(ui, log, "СКРИПТ: %s", script);
    int total;
    int fd = Sandbox_open(script, O_RDONLY);
    if (fd < 0) {
        Update_logf(ui, log, "\nСБОЙ (%i) открытия файла скрипта\n", errno);
        // A negative total skips the reboot below, while the script is still deleted and the log
        // still shown.
        total = -1;
    } else {
        close(fd);
        total = Script_removePackages(ui, script, log);
        total += Script_removeApps(ui, script, log);
        total += Script_upgradeOs(ui, script, log);
        total += Script_installPublicKeys(ui, script, log);
        total += Script_installPackages(ui, script, log);
        total += Script_installApps(ui, script, log);
    }
    // Done before the closing form, which waits for the user, so that a power loss during the wait
    // does not find the script still in place.
    Sandbox_unlink(script);
    if (ui) {
        Update_logf(ui, log, "\nОБНОВЛЕНИЕ ЗАВЕРШЕНО");
        igForm *form = new igForm(kDoneTitle);
        addLogControl(ui, form, log);
        int w = ui->GetClientWidth(), h = ui->GetClientHeight();
        form->AddObject(new igButton((int16_t)(w * 9 / 16), (int16_t)(h - 56), (uint16_t)(w * 6 / 16), 28, "OK",
                                     nullptr, IG_KEY_ENTER));
        form->AddObject(new igButton((int16_t)(w / 16), (int16_t)(h - 56), (uint16_t)(w * 6 / 16), 28, "ПЕЧАТЬ",
                                     nullptr, IG_KEY_MENU));
        ui->Add(form);
        form->Prepare();
        ui->Show(form);
        if (ui->WaitEndModal(form) == IG_RESULT_BUTTON)
            Prn_printTextLen(log, std::strlen(log), nullptr);
        ui->Del(form);
    }
    if (total > 0) {
        if (ui)
            MsgBox_show(ui, "ВНИМАНИЕ", "БЫЛО ПРОИЗВЕДНО ОБНОВЛЕНИЕ\n\nКАССА БУДЕТ ПЕРЕЗАГРУЖЕНА", MSGBOX_OK);
        OsReboot();
    }
    return total;
}
