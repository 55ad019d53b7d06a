// Simulated list of installed applications: the folders under the sandbox's "/data/app/".
#include "platform/os/os_apps.h"

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/os/sandbox.h"

namespace {

// Lists the application folders and runs an application as a child process. OsGetAppInfo gathers
// the folder names, sorts them and fills one record each, with readAppInfo replacing the defaults
// by what the folder's "appinfo" says. OsRunApp finds the folder's "run" file through the sandbox,
// starts it and blocks until it ends.
const char kAppDir[] = "/data/app/";

// Cuts the text to fit and always terminates it: 10 characters into 8 bytes leave 7. The size must
// be at least 1.
void copyText(char *dst, size_t size, const char *src, size_t n)
{
    if (n >= size) n = size - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// Reads "appinfo" of one application folder into the record.
void readAppInfo(const std::string &id, OsAppInfo *rec)
{
    std::string path = std::string(kAppDir) + id + "/appinfo";
    FILE *f = Sandbox_fopen(path.c_str(), "r");
    if (!f) return;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        size_t n = strcspn(line, "\r\n");
        line[n] = '\0';
        char *eq = strchr(line, '=');
        if (!eq) continue;
        *eq = '\0';
        const char *value = eq + 1;
        // A repeated line replaces the earlier value, but desc fills Info only while that is
        // empty, so a non-empty info wins in either order.
        if (strcmp(line, "name") == 0)
            copyText(rec->Name, sizeof rec->Name, value, strlen(value));
        else if (strcmp(line, "version") == 0)
            copyText(rec->Version, sizeof rec->Version, value, strlen(value));
        else if (strcmp(line, "info") == 0 || (strcmp(line, "desc") == 0 && !rec->Info[0]))
            copyText(rec->Info, sizeof rec->Info, value, strlen(value));
    }
    fclose(f);
}

}  // namespace

int OsGetAppInfo(OsAppInfo *records, int max)
{
    if (!records || max < 1) return -1;
    DIR *dir = Sandbox_opendir(kAppDir);
    if (!dir) return 0;
    std::vector<std::string> ids;
    while (struct dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::string path = std::string(kAppDir) + e->d_name;
        struct stat st;
        if (Sandbox_stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        // Too long a name is left out rather than cut, since a cut id would no longer name its
        // folder.
        if (strlen(e->d_name) >= OS_APP_ID_MAX) continue;
        ids.push_back(e->d_name);
    }
    closedir(dir);
    // readdir promises no order; sorting also settles which applications are kept when there are
    // more than max.
    std::sort(ids.begin(), ids.end());
    int n = 0;
    for (const std::string &id : ids) {
        if (n >= max) break;
        OsAppInfo *rec = &records[n++];
        memset(rec, 0, sizeof *rec);
        copyText(rec->Id, sizeof rec->Id, id.c_str(), id.size());
        // The id stands in for the name until readAppInfo finds one, so this must come first.
        copyText(rec->Name, sizeof rec->Name, id.c_str(), id.size());
        readAppInfo(id, rec);
    }
    return n;
}

int OsRunApp(const char *appId, const char *const *args, int count, int, int, int)
{
    if (!appId || !appId[0] || strchr(appId, '/') || strcmp(appId, "..") == 0 || count < 0 ||
        count > OS_RUNAPP_ARGS_MAX || (count > 0 && !args))
        return -1;
    std::string app = std::string(kAppDir) + appId + "/run";
    char path[SANDBOX_PATH_MAX];
    if (!Sandbox_path(app.c_str(), path, sizeof path) || access(path, X_OK) != 0)
        return -1;
    // Everything the child needs is made before the fork: only exec and _exit follow it.
    const char *argv[OS_RUNAPP_ARGS_MAX + 2];
    // The two extra places hold the id in front and the closing null that execv needs.
    argv[0] = appId;
    for (int i = 0; i < count; i++) {
        if (!args[i])
            return -1;
        argv[i + 1] = args[i];
    }
    argv[count + 1] = nullptr;
    long maxFd = sysconf(_SC_OPEN_MAX);
    // Bounds the closing loop in the child when the limit is unknown or very large.
    if (maxFd < 0 || maxFd > 65536)
        maxFd = 65536;
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        // The application inherits only descriptors 0 to 2.
        for (long fd = 3; fd < maxFd; fd++)
            close((int)fd);
        execv(path, const_cast<char *const *>(argv));
        // Reached only when execv fails; the caller then gets 127, just as if the application had
        // exited with it. Unlike exit, _exit does not flush the stdio buffers copied from the
        // parent.
        _exit(127);
    }
    int status = 0;
    // A signal may interrupt the wait, which is then repeated.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    // Lies above the exit statuses 0..255, so the two cannot be confused: signal 9 gives 265.
    if (WIFSIGNALED(status))
        return 256 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
