// Removable disks of the simulated terminal: a disk is the folder sim/usb/<name>/ of the sandbox,
// and mounting links its mount directory to that folder (see os_storage.h).
#include "platform/os/os_storage.h"
#include "platform/os/sandbox.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kDevicePrefix[] = "/dev/block/";
const char kDiskFolder[] = "sim/usb/";   // below the root, without the leading "/"

// The device's name ("sda1") into name; false unless device is "/dev/block/" and one plain
// path component.
bool deviceName(const char *device, char *name, size_t size)
{
    if (!device || strncmp(device, kDevicePrefix, sizeof kDevicePrefix - 1) != 0)
        return false;
    const char *n = device + sizeof kDevicePrefix - 1;
    if (!*n || strchr(n, '/') || strcmp(n, ".") == 0 || strcmp(n, "..") == 0)
        return false;
    int len = snprintf(name, size, "%s", n);
    return len > 0 && (size_t)len < size;
}

// Terminal path of the disk folder of a device name.
bool diskPath(const char *name, char *path, size_t size)
{
    int len = snprintf(path, size, "/%s%s", kDiskFolder, name);
    return len > 0 && (size_t)len < size;
}

// The terminal path of a mount directory without its trailing "/" into buf; false unless it is
// absolute and below "/".
bool mountDir(const char *dir, char *buf, size_t size)
{
    if (!dir || dir[0] != '/')
        return false;
    int len = snprintf(buf, size, "%s", dir);
    if (len <= 0 || (size_t)len >= size)
        return false;
    while (len > 1 && buf[len - 1] == '/')
        buf[--len] = 0;
    return len > 1;
}

bool isEmptyDir(const char *hostPath)
{
    DIR *d = opendir(hostPath);
    if (!d)
        return false;
    bool empty = true;
    while (dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    closedir(d);
    return empty;
}

} // namespace

int OsStorageIsPresent(const char *device)
{
    char name[256], disk[SANDBOX_PATH_MAX];
    struct stat st;
    if (!deviceName(device, name, sizeof name) || !diskPath(name, disk, sizeof disk))
        return 0;
    return Sandbox_stat(disk, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

int OsMount(const char *device, const char *dir, const char *fsType, unsigned, const char *)
{
    char name[256], target[SANDBOX_PATH_MAX], host[SANDBOX_PATH_MAX];
    if (!deviceName(device, name, sizeof name) || !fsType || !mountDir(dir, target, sizeof target)
        || !Sandbox_path(target, host, sizeof host))
        return OS_ERR_BAD_POINTER;
    if (strcmp(fsType, "vfat") != 0)
        return OS_ERR_USB_MOUNT;
    if (!OsStorageIsPresent(device))
        return OS_ERR_USB_NOT_FOUND;
    struct stat st;
    if (lstat(host, &st) != 0)
        return OS_ERR_USB_MOUNT;
    if (S_ISLNK(st.st_mode))
        return OS_ERR_USB_BUSY;
    if (!S_ISDIR(st.st_mode))
        return OS_ERR_USB_MOUNT;
    if (!isEmptyDir(host))
        return OS_ERR_USB_BUSY;

    // A relative link, so the sandbox can move: one "../" for each folder above the directory.
    char link[SANDBOX_PATH_MAX] = "";
    size_t used = 0;
    for (const char *p = target + 1; *p; p++) {
        if (*p != '/')
            continue;
        int n = snprintf(link + used, sizeof link - used, "../");
        if (n < 0 || (size_t)n >= sizeof link - used)
            return OS_ERR_BAD_POINTER;
        used += (size_t)n;
    }
    int n = snprintf(link + used, sizeof link - used, "%s%s", kDiskFolder, name);
    if (n < 0 || (size_t)n >= sizeof link - used)
        return OS_ERR_BAD_POINTER;

    if (rmdir(host) != 0)
        return OS_ERR_USB_MOUNT;
    if (symlink(link, host) != 0) {
        mkdir(host, st.st_mode & 07777);
        return OS_ERR_USB_MOUNT;
    }
    return 0;
}

int OsUmount(const char *dir, int)
{
    char target[SANDBOX_PATH_MAX], host[SANDBOX_PATH_MAX];
    if (!mountDir(dir, target, sizeof target) || !Sandbox_path(target, host, sizeof host))
        return OS_ERR_BAD_POINTER;
    struct stat st;
    if (lstat(host, &st) != 0 || !S_ISLNK(st.st_mode))
        return OS_ERR_USB_NOT_MOUNTED;
    // Only a link made by OsMount is a mount: one that ends in "sim/usb/<name>".
    char link[SANDBOX_PATH_MAX];
    ssize_t len = readlink(host, link, sizeof link - 1);
    if (len <= 0)
        return OS_ERR_USB_NOT_MOUNTED;
    link[len] = 0;
    const char *disk = strstr(link, kDiskFolder);
    if (!disk || (disk != link && disk[-1] != '/') || strchr(disk + sizeof kDiskFolder - 1, '/'))
        return OS_ERR_USB_NOT_MOUNTED;
    if (unlink(host) != 0)
        return OS_ERR_USB_MOUNT;
    mkdir(host, 0777);
    return 0;
}
