// Path mapping into the sandbox root and the file calls that use it.
#include "platform/os/sandbox.h"

#include <cstdint>
#include <string>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// Turns terminal paths into host paths and runs the usual file calls on the result. Sandbox_path
// does the mapping, and the thin wrappers reach it through MAP_OR, which also handles its failure.
// The larger operations build on the same mapping: folder creation, atomic replacement and log
// rotation. Nothing is cached, so a change of the environment variable takes effect at the next
// call.
const char *Sandbox_root()
{
    const char *r = getenv("VODUVIR_ROOT");
    return r ? r : "";
}

int Sandbox_ipcKey(int terminalKey)
{
    const char *root = Sandbox_root();
    size_t n = strlen(root);
    // Trailing slashes are dropped so "/tmp/a" and "/tmp/a/" give the same key; a root of just "/"
    // keeps its slash and is still hashed.
    while (n > 1 && root[n - 1] == '/')
        n--;
    if (n == 0)
        return terminalKey;
    uint32_t h = 2166136261u;  // FNV-1a over the root, then the terminal's key
    for (size_t i = 0; i < n; i++) {
        h ^= (uint8_t)root[i];
        h *= 16777619u;
    }
    for (int i = 0; i < 4; i++) {
        h ^= (uint8_t)((uint32_t)terminalKey >> (8 * i));
        h *= 16777619u;
    }
    // The fixed top byte keeps the key positive and never 0, which is IPC_PRIVATE; only 24 bits
    // come from the hash.
    return (int)(0x43000000u | (h & 0x00FFFFFFu));
}

const char *Sandbox_path(const char *path, char *buf, size_t size)
{
    if (!path || !buf || size == 0)
        return nullptr;
    const char *root = Sandbox_root();
    size_t rlen = strlen(root);
    // Unlike in Sandbox_ipcKey, a root of "/" shrinks to length 0 here and so maps nothing.
    while (rlen > 0 && root[rlen - 1] == '/')
        rlen--;
    int n;
    // The match must end at a component border: with root "/tmp/a", "/tmp/a/x" stays as it is, but
    // "/tmp/ab" becomes "/tmp/a/tmp/ab". Mapping a path twice is therefore harmless.
    bool underRoot = rlen > 0 && strncmp(path, root, rlen) == 0 && (path[rlen] == '/' || path[rlen] == 0);
    if (path[0] != '/' || rlen == 0 || underRoot)
        n = snprintf(buf, size, "%s", path);
    else
        n = snprintf(buf, size, "%.*s%s", (int)rlen, root, path);
    if (n < 0 || (size_t)n >= size) {
        buf[0] = 0;
        return nullptr;
    }
    return buf;
}

// Declares the buffer in the calling function and may return from it, so it must stand as a
// statement of its own in the function body.
#define MAP_OR(path, buf, fail)                         \
    char buf[SANDBOX_PATH_MAX];                         \
    if (!Sandbox_path(path, buf, sizeof buf)) {         \
        errno = ENAMETOOLONG;                           \
        return fail;                                    \
    }

FILE *Sandbox_fopen(const char *path, const char *mode)
{
    MAP_OR(path, p, nullptr);
    return fopen(p, mode);
}

int Sandbox_open(const char *path, int flags, mode_t mode)
{
    MAP_OR(path, p, -1);
    return open(p, flags, mode);
}

int Sandbox_unlink(const char *path)
{
    MAP_OR(path, p, -1);
    return unlink(p);
}

int Sandbox_rename(const char *from, const char *to)
{
    MAP_OR(from, a, -1);
    MAP_OR(to, b, -1);
    return rename(a, b);
}

int Sandbox_stat(const char *path, struct stat *st)
{
    MAP_OR(path, p, -1);
    return stat(p, st);
}

int Sandbox_access(const char *path, int how)
{
    MAP_OR(path, p, -1);
    return access(p, how);
}

DIR *Sandbox_opendir(const char *path)
{
    MAP_OR(path, p, nullptr);
    return opendir(p);
}

int Sandbox_mkdirs(const char *path)
{
    MAP_OR(path, p, -1);
    size_t len = strlen(p);
    // Starts at 1 to skip a leading "/" and includes the terminating zero, so "/a/b" creates "/a",
    // then "/a/b".
    for (size_t i = 1; i <= len; i++) {
        if (p[i] != '/' && p[i] != 0)
            continue;
        char c = p[i];
        p[i] = 0;
        if (mkdir(p, 0755) != 0 && errno != EEXIST)
            return -1;
        p[i] = c;
    }
    return 0;
}

int Sandbox_writeFileAtomic(const char *path, const void *data, size_t len, mode_t mode)
{
    MAP_OR(path, p, -1);
    // A fresh temporary beside the file, created by this call alone (mkstemp opens it with
    // O_EXCL), so nothing planted under a known name can take the write elsewhere.
    char tmp[SANDBOX_PATH_MAX];
    int n = snprintf(tmp, sizeof tmp, "%s.XXXXXX", p);
    if (n < 0 || (size_t)n >= sizeof tmp)
        return -1;
    int fd = mkostemp(tmp, O_CLOEXEC);
    if (fd < 0)
        return -1;
    // mkostemp creates the file with mode 0600; fchmod sets the requested mode regardless of the
    // umask.
    bool ok = fchmod(fd, mode) == 0;
    const char *c = static_cast<const char *>(data);
    size_t done = 0;
    while (ok && done < len) {
        ssize_t w = write(fd, c + done, len - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            ok = false;
        else
            done += (size_t)w;
    }
    // The calls come before "&& ok" so the descriptor is closed even after a failed write.
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp, p) != 0) {
        unlink(tmp);
        return -1;
    }
    // The rename lives in the folder: flush it too, or a power cut may bring the old file back.
    char dir[SANDBOX_PATH_MAX];
    snprintf(dir, sizeof dir, "%s", p);
    char *slash = strrchr(dir, '/');
    // For a file directly below "/", the slash itself is the folder and must stay.
    if (slash == dir)
        dir[1] = 0;
    else if (slash)
        *slash = 0;
    else
        snprintf(dir, sizeof dir, ".");
    int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}

int Sandbox_rotateAt(const char *path, int fd, off_t limit)
{
    struct stat open_, named;
    if (fstat(fd, &open_) != 0 || open_.st_size <= limit)
        return 0;
    if (Sandbox_stat(path, &named) != 0 || named.st_ino != open_.st_ino || named.st_dev != open_.st_dev)
        return 0; // another writer rotated it already
    // The descriptor follows the renamed file, so the caller must reopen the path to start the new
    // one.
    std::string old = std::string(path) + ".1";
    return Sandbox_rename(path, old.c_str()) == 0 ? 1 : 0;
}
