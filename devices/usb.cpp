// USB storage: mount and unmount of the stick through the terminal OS, the remembered mount
// path, and block copies of files from the stick.
#include "devices/usb.h"
#include "foundation/str.h"
#include "platform/os/os.h"
#include "platform/os/os_storage.h"
#include "platform/os/sandbox.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum { MOUNT_PATH_SIZE = 64, DEVICE_WAIT_MS = 1000, DEVICE_POLL_MS = 10, COPY_BLOCK = 4096 };

char g_mountPath[MOUNT_PATH_SIZE];   // the mount directory of the last successful mount

// "/mnt/<last component of device>/"; false when it does not fit in the 64-byte record.
bool buildMountDir(const char *device, char *dir, size_t size)
{
    const char *slash = strrchr(device, '/');
    const char *name = slash ? slash + 1 : device;
    return *name && Str_format(dir, size, "/mnt/%s/", name) < (int)size;
}

// mkdir with mode 0777 exactly (no umask); the parent "/mnt" is made when the sandbox has none.
int makeDir(const char *dir)
{
    char host[SANDBOX_PATH_MAX];
    if (!Sandbox_path(dir, host, sizeof host))
        return -1;
    Sandbox_mkdirs("/mnt");
    mode_t old = umask(0);
    int rc = mkdir(host, 0777);
    umask(old);
    return rc;
}

// Whether the mount directory is there, as a directory or as whatever is mounted on it (a mount
// whose disk went away included).
bool dirExists(const char *dir)
{
    char host[SANDBOX_PATH_MAX];
    if (!Sandbox_path(dir, host, sizeof host))
        return false;
    size_t len = strlen(host);
    while (len > 1 && host[len - 1] == '/')
        host[--len] = 0;
    struct stat st;
    return lstat(host, &st) == 0;
}

void removeDir(const char *dir)
{
    char host[SANDBOX_PATH_MAX];
    if (Sandbox_path(dir, host, sizeof host))
        rmdir(host);
}

int mountDevice(const char *device)
{
    char dir[MOUNT_PATH_SIZE];
    if (!buildMountDir(device, dir, sizeof dir))
        return USB_DIR_EXISTS;
    if (dirExists(dir))
        return USB_DIR_EXISTS;
    if (makeDir(dir) != 0)
        return -1;

    uint32_t start = OsGetTickCount();
    while (!OsStorageIsPresent(device)) {
        if (OsGetTickCount() - start >= DEVICE_WAIT_MS) {
            removeDir(dir);
            return USB_NO_DEVICE;
        }
        OsSleep(DEVICE_POLL_MS);
    }

    int rc = OsMount(device, dir, "vfat", 144, nullptr);
    if (rc != 0)
        removeDir(dir);
    else
        Str_copy(g_mountPath, dir, sizeof g_mountPath);
    sync();
    return rc;
}

// Reads `size` bytes of fd in blocks of at most 4096 and hands each to put (false: write error).
// 0 when all was read, USB_COPY_READ or USB_COPY_WRITE.
template <typename Put> int copyBlocks(int fd, size_t size, Put put)
{
    char block[COPY_BLOCK];
    size_t done = 0;
    while (done < size) {
        size_t want = size - done < sizeof block ? size - done : sizeof block;
        ssize_t got = read(fd, block, want);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return USB_COPY_READ;
        if (!put(block, (size_t)got))
            return USB_COPY_WRITE;
        done += (size_t)got;
    }
    return 0;
}

bool writeAll(int fd, const char *data, size_t len)
{
    while (len > 0) {
        ssize_t w = write(fd, data, len);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        data += w;
        len -= (size_t)w;
    }
    return true;
}

} // namespace

int Usb_mountStick()
{
    return mountDevice(USB_STICK_DEVICE);
}

void Usb_unmountStick()
{
    char dir[MOUNT_PATH_SIZE];
    if (!buildMountDir(USB_STICK_DEVICE, dir, sizeof dir) || !dirExists(dir))
        return;
    OsUmount(dir, 2);
    removeDir(dir);
    sync();
}

const char *Usb_getMountPath()
{
    return g_mountPath;
}

int Usb_copyFile(const char *source, const char *target)
{
    struct stat st;
    if (!source || !target || Sandbox_stat(source, &st) != 0 || st.st_size <= 0)
        return 0;
    if (st.st_size > INT_MAX)
        return USB_COPY_READ;
    int in = Sandbox_open(source, O_RDONLY);
    if (in < 0)
        return USB_COPY_SOURCE;
    int out = Sandbox_open(target, O_WRONLY | O_CREAT | O_TRUNC, 0644);   // packages go on to the installer
    if (out < 0) {
        close(in);
        return USB_COPY_TARGET;
    }
    int rc = copyBlocks(in, (size_t)st.st_size,
                        [out](const char *b, size_t n) { return writeAll(out, b, n); });
    close(in);
    close(out);
    return rc != 0 ? rc : (int)st.st_size;
}

long Usb_readFile(const char *source, std::string *out, size_t maxSize)
{
    if (!source || !out)
        return USB_COPY_SOURCE;
    out->clear();
    int in = Sandbox_open(source, O_RDONLY | O_NOFOLLOW);
    if (in < 0)
        return errno == ENOENT || errno == ENOTDIR ? 0 : USB_COPY_SOURCE;
    struct stat st;
    long rc;
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode))
        rc = USB_COPY_SOURCE;
    else if (st.st_size <= 0)
        rc = 0;
    else if ((unsigned long long)st.st_size > maxSize)
        rc = USB_COPY_TOO_LARGE;
    else {
        out->reserve((size_t)st.st_size);
        rc = copyBlocks(in, (size_t)st.st_size, [out](const char *b, size_t n) {
            out->append(b, n);
            return true;
        });
        if (rc == 0)
            rc = (long)st.st_size;
        else
            out->clear();
    }
    close(in);
    return rc;
}

int Usb_isInside(const char *top, const char *path)
{
    char hostTop[SANDBOX_PATH_MAX], hostPath[SANDBOX_PATH_MAX];
    if (!top || !path || !Sandbox_path(top, hostTop, sizeof hostTop)
        || !Sandbox_path(path, hostPath, sizeof hostPath))
        return 0;
    char *realTop = realpath(hostTop, nullptr);
    char *realPath = realpath(hostPath, nullptr);
    int inside = 0;
    if (realTop && realPath) {
        size_t n = strlen(realTop);
        inside = strncmp(realPath, realTop, n) == 0 && (realPath[n] == '/' || realTop[n - 1] == '/')
                 && realPath[n] != 0;
    }
    free(realTop);
    free(realPath);
    return inside;
}
