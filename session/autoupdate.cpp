// The auto-update of the service menu: the operations of settings section "client" over the
// file-transfer clients, their checks, the installation, the on-screen log and the reboot.
#include "session/autoupdate.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "comms/client.h"
#include "comms/conn.h"
#include "comms/connprofile.h"
#include "foundation/settings.h"
#include "foundation/str.h"
#include "platform/os/os.h"
#include "platform/os/os_install.h"
#include "platform/os/sandbox.h"
#include "session/package.h"
#include "foundation/path.h"
#include "foundation/log.h"
#include "ui/msgbox.h"

namespace {

// Runs the configured operations in a fixed order over one network connection. Each operation that
// has a url gets its own client, passed to an update function that downloads under a temporary
// name before replacing the old file, and that deletes the client. One Run record passes through
// them, gathering the on-screen log and the need to reboot. A failed operation does not stop the
// next. The reboot comes last, after the closing box.
const char kTitle[] = "АВТООБНОВЛЕНИЕ";
enum { LOG_SIZE = 4096, ERR_SIZE = 512 };

// State of one update, passed by reference. A null ui turns the boxes off, but the log is still
// filled.
struct Run {
    igUI *ui;
    char log[LOG_SIZE];
    char err[ERR_SIZE];
    // Set once a settings file or a package is installed; new certificates alone leave it false.
    bool reboot;
};

void logf(Run &r, const char *format, ...) __attribute__((format(printf, 2, 3)));
void logf(Run &r, const char *format, ...)
{
    char entry[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(entry, sizeof entry, format, ap);
    va_end(ap);
    // An entry goes in whole or is dropped, so the log does not end in half a line. With 4000
    // bytes used, an entry of 95 fits (4095 plus the terminator) and one of 96 does not.
    if (std::strlen(r.log) + std::strlen(entry) <= LOG_SIZE - 1)
        Str_cat(r.log, entry, sizeof r.log);
    if (r.ui)
        MsgBox_show(r.ui, kTitle, r.log, MSGBOX_VIEW | MSGBOX_FONT0 | MSGBOX_JUSTIFY1);
}

// A check's message on one line.
void logMessage(Run &r, const char *prefix, const char *msg)
{
    char one[PACKAGE_MSG_SIZE];
    Str_copy(one, msg, sizeof one);
    Str_newlinesToSpaces(one);
    logf(r, "\n%s%s", prefix, one);
}

// Adds no separator, so the data directory must already end in one. The suffix is literal:
// "vozudiz.aip" with ".tmp" gives "vozudiz.aip.tmp".
std::string dataPath(const char *name, const char *suffix = "")
{
    return std::string(Path_getDataDir()) + name + suffix;
}

// Flushes a downloaded file to disk before it is renamed over the installed one.
bool syncFile(const std::string &path)
{
    int fd = Sandbox_open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    // A rename can reach the disk before the data does; without this, a power cut could leave the
    // final name on an incomplete file.
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

// Downloads `remote` into the local terminal path when the server knows it. 1 downloaded, 0 the
// server does not have it (logged with `logMissing`), -1 failed (logged).
int fetch(Run &r, ClientProto *c, const char *remote, const std::string &local, bool logMissing)
{
    // A leftover from an interrupted run must not be taken for this download.
    Sandbox_unlink(local.c_str());
    if (c->GetFileSize(r.ui, remote) < 0) {
        if (logMissing)
            logf(r, "\nНЕ НАЙДЕН %s", remote);
        return 0;
    }
    if (c->DownloadFile(r.ui, remote, local.c_str()) < 0) {
        logf(r, "\nОШИБКА: %s", c->GetError());
        // Drops a partial file; after a return of 1 the file is the caller's to rename or remove.
        Sandbox_unlink(local.c_str());
        return -1;
    }
    logf(r, "\nЗАГРУЖЕН %s", remote);
    return 1;
}

// Works in two passes, downloads first and renames after. A failed download stops the later ones
// and blocks the installation of those already fetched, so it cannot leave a new certificate
// beside an old key. A file absent on the server is no failure: with fetch results 1, 0, 1 the
// first and third are installed.
void updateCert(Run &r, ClientProto *c, const char *names[3])
{
    bool failed = false, got[3] = {false, false, false};
    int downloaded = 0;
    for (int i = 0; i < 3; i++) {
        if (!names[i] || !names[i][0] || (i > 0 && failed))
            continue;
        int rc = fetch(r, c, names[i], dataPath(names[i], "tmp"), false);
        if (rc < 0)
            failed = true;
        got[i] = rc > 0;
        downloaded += rc > 0;
    }
    // The client was opened with these same names, so it goes before the files are replaced.
    delete c;
    for (int i = 0; i < 3; i++) {
        if (!got[i])
            continue;
        std::string tmp = dataPath(names[i], "tmp"), final = dataPath(names[i]);
        if (downloaded > 0 && !failed && syncFile(tmp) && Sandbox_rename(tmp.c_str(), final.c_str()) == 0)
            logf(r, "\nУСТАНОВЛЕН %s", names[i]);
        Sandbox_unlink(tmp.c_str());
    }
}

void updateConfig(Run &r, ClientProto *c)
{
    char attr[64];
    // Tries "config_name105" first, then plain "config_name", then the fixed name "settings.xml".
    Str_format(attr, sizeof attr, "%s%s", "config_name", "105");
    const char *remote = Settings_getAttr("client", attr);
    if (!remote || !remote[0])
        remote = Settings_getAttr("client", "config_name");
    if (!remote || !remote[0])
        remote = "settings.xml";
    char name[256];
    Str_copy(name, remote, sizeof name);
    std::string tmp = dataPath("settings.tmp");
    int rc = fetch(r, c, name, tmp, true);
    delete c;
    if (rc > 0) {
        char msg[PACKAGE_MSG_SIZE];
        // Just the result 1 allows the replacement; otherwise the message is logged and the
        // current settings stay.
        if (Package_checkSettingsDate(name, tmp.c_str(), msg) != 1) {
            logMessage(r, "", msg);
        } else if (syncFile(tmp) && Sandbox_rename(tmp.c_str(), SETTINGS_FILE) == 0) {
            // Loaded at the restart, never under the running menu.
            logf(r, "\nУСТАНОВЛЕН %s", name);
            r.reboot = true;
        }
    }
    Sandbox_unlink(tmp.c_str());
}

// Checks the description twice: the separate "appinfo" first, so an unsuitable package is not
// downloaded, then the copy inside the package, which is what gets installed. In check, 1 means go
// on, 0 a plain refusal and a negative value an error. The OS call gets installId, the checks get
// id.
void updatePackage(Run &r, ClientProto *c, const char *id, const char *appName, const char *package,
                   const char *installId)
{
    PackageInstalled installed;
    Package_getInstalled(id, &installed);
    char msg[PACKAGE_MSG_SIZE];
    // Stays -2 when "appinfo" is missing or fails to download, which skips the package; the cause
    // is already logged.
    int check = -2;
    if (c->GetFileSize(r.ui, "appinfo") >= 0) {
        char info[PACKAGE_APPINFO_SIZE];
        int n = c->DownloadBuffer(r.ui, "appinfo", info, sizeof info - 1);
        if (n < 0) {
            logf(r, "\nОШИБКА: %s", c->GetError());
        } else {
            info[n] = 0;
            logf(r, "\nЗАГРУЖЕН %s", "appinfo");
            check = Package_checkAppInfoFor(id, appName, &installed, info, n, msg);
            if (check < 1)
                logMessage(r, check < 0 ? "ОШИБКА: " : "", msg);
        }
    } else {
        logf(r, "\nНЕ НАЙДЕН %s", "appinfo");
    }
    if (check == 1) {
        std::string tmp = dataPath(package, ".tmp"), final = dataPath(package);
        if (fetch(r, c, package, tmp, true) > 0) {
            char info[PACKAGE_APPINFO_SIZE];
            int n = Package_readAppInfo(tmp.c_str(), info, sizeof info, msg);
            check = n < 0 ? -1 : Package_checkAppInfoFor(id, appName, &installed, info, n, msg);
            if (check == 1 && Package_verifySignature(tmp.c_str(), msg) < 0)
                check = -1;
            if (check < 1) {
                logMessage(r, check < 0 ? "ОШИБКА: " : "", msg);
            } else if (!syncFile(tmp) || Sandbox_rename(tmp.c_str(), final.c_str()) != 0) {
                logf(r, "\nОШИБКА: СБОЙ (%i) ПРИ ОБНОВЛЕНИИ %s", OS_ERR_NO_SPACE, Os_errorText(OS_ERR_NO_SPACE));
            } else {
                int rc = OsInstallFile(installId, final.c_str(), OS_INSTALL_APP);
                if (rc == 0) {
                    logf(r, "\nПРИЛОЖЕНИЕ УСПЕШНО ОБНОВЛЕНО");
                    r.reboot = true;
                } else {
                    logf(r, "\nОШИБКА: СБОЙ (%i) ПРИ ОБНОВЛЕНИИ %s", rc, Os_errorText(rc));
                }
            }
        }
        Sandbox_unlink(tmp.c_str());
        // The package file serves just the installation call, so it is removed whatever the
        // outcome.
        Sandbox_unlink(final.c_str());
    }
    delete c;
}

} // namespace

mxml_node_t *Settings_getClientOp(const char *op, const char **url, const char **login, const char **pass,
                                  const char **ca, const char **cc, const char **pkey)
{
    mxml_node_t *client = Settings_findNode("client");
    if (!client || !op)
        return nullptr;
    // MXML_DESCEND_FIRST searches the section's direct children, so an element of this name deeper
    // down is not found.
    mxml_node_t *el = mxmlFindElement(client, client, op, nullptr, nullptr, MXML_DESCEND_FIRST);
    if (!el)
        return nullptr;
    const char *const names[6] = {"url", "login", "pass", "ca", "cc", "pkey"};
    const char **outs[6] = {url, login, pass, ca, cc, pkey};
    for (int i = 0; i < 6; i++)
        if (outs[i])
            *outs[i] = mxmlElementGetAttr(el, names[i]);
    return el;
}

void AutoUpdate_run(igUI *ui)
{
    // Static keeps more than 4.5 KB off the stack, but the record outlives the call, so old
    // contents must be reset.
    static Run r;
    r.ui = ui;
    r.log[0] = 0;
    r.reboot = false;
    bool opened = false;
    // A link that was already up is left up at the end; opened marks one that this run must close.
    bool linkUp = Conn_isUp() != 0;
    if (!linkUp && Conn_open(ui, nullptr) == 0)
        linkUp = opened = true;
    // The index picks the branch below, so this order and the tests on i must change together.
    static const char *const ops[4] = {"updatecert", "updateconfig", "updatekkt", "updateapp"};
    for (int i = 0; linkUp && i < 4; i++) {
        const char *url = nullptr, *login = nullptr, *pass = nullptr, *ca = nullptr, *cc = nullptr, *pkey = nullptr;
        if (!Settings_getClientOp(ops[i], &url, &login, &pass, &ca, &cc, &pkey))
            continue;
        logf(r, "\n---------------\nОБРАБОТКА %s", ops[i]);
        if (!url || !url[0]) {
            logf(r, "\nНЕ НАЙДЕН 'url' ДЛЯ %s", ops[i]);
            continue;
        }
        r.err[0] = 0;
        ClientProto *c = Client_openWithError(ui, url, login, pass, Path_getDataDir(), ca, cc, pkey,
                                              (uint32_t)Conn_getTimeout(), r.err, sizeof r.err);
        if (!c) {
            logf(r, "\nОШИБКА: %s", r.err);
            continue;
        }
        if (i == 0) {
            const char *names[3] = {ca, cc, pkey};
            updateCert(r, c, names);
        } else if (i == 1) {
            updateConfig(r, c);
        } else if (i == 2) {
            updatePackage(r, c, PACKAGE_SERVICE_ID, PACKAGE_SERVICE_NAME, "vozudiz.aip", "");
        } else {
            char own[128], package[160];
            Str_copy(own, App_getOwnName(), sizeof own);
            Str_format(package, sizeof package, "%s.aip", own);
            updatePackage(r, c, PACKAGE_APP_ID, own, package, PACKAGE_APP_ID);
        }
    }
    if (opened)
        Conn_close();
    if (r.reboot)
        Str_cat(r.log, "\n---------------\nНЕОБХОДИМА ПЕРЕЗАГРУЗКА", sizeof r.log);
    if (ui) {
        if (r.log[0])
            MsgBox_show(ui, kTitle, r.log, MSGBOX_OK | MSGBOX_FONT0 | MSGBOX_JUSTIFY1);
        else
            MsgBox_show(ui, kTitle, "В ФАЙЛЕ НАСТРОЕК НЕ НАСТРОЕН РАЗДЕЛ: client", MSGBOX_OK | MSGBOX_ALERT);
    }
    if (r.reboot)
        OsReboot();
}
