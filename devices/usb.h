// USB storage: mounts the first partition of the USB stick ("/dev/block/sda1") on
// "/mnt/sda1/", tells where it is mounted, copies files from it and unmounts it again. The
// mounting itself is the terminal OS's (OsMount, OsUmount in platform/os/os_storage.h).
//
// Paths are terminal paths (through the sandbox). Main thread only: the mount path is one
// process-wide record.
#pragma once

#include <cstddef>
#include <string>

// The stick's device node.
#define USB_STICK_DEVICE "/dev/block/sda1"

// Results of Usb_mountStick besides the codes of mkdir (-1) and OsMount (passed on as they come).
enum {
    USB_MOUNTED = 0,
    USB_NO_DEVICE = 1,    // the device node did not appear within a second
    USB_DIR_EXISTS = -1,  // the mount directory existed already: nothing was mounted
};

// Results of Usb_copyFile and Usb_readFile besides the byte count (0: source missing or empty).
enum {
    USB_COPY_SOURCE = -1,    // the source could not be opened
    USB_COPY_TARGET = -2,    // the target could not be created
    USB_COPY_READ = -3,      // a read failed or ended before the source's size was reached
    USB_COPY_WRITE = -4,     // a write failed
    USB_COPY_TOO_LARGE = -5, // Usb_readFile: the source is larger than the caller allows
};

// Creates the mount directory (mode 0777), waits up to 1000 ms (testing every 10 ms) for the
// device node and mounts the stick as "vfat". 0 mounted (Usb_getMountPath then tells where);
// 1 the device did not appear (the directory is removed again); -1 the directory already existed
// (nothing is tried) or could not be made; an OsMount code when the mount failed (the directory
// is removed again).
int Usb_mountStick();

// When the stick's mount directory exists: unmounts it, removes the directory and syncs.
// Otherwise nothing.
void Usb_unmountStick();

// The mount directory of the last successful mount with its final "/" ("/mnt/sda1/"); the empty
// text before the first one.
const char *Usb_getMountPath();

// Copies source to target (created or truncated, mode 0777) in blocks of at most 4096 bytes.
// Returns the number of bytes copied; 0 when the source is missing or empty (no target is
// created); a USB_COPY_ code otherwise. Both files are closed in every case.
int Usb_copyFile(const char *source, const char *target);

// Reads the whole source into out (replaced) the same way, refusing a source larger than maxSize
// bytes. The byte count, 0 when the source is missing or empty, or a USB_COPY_ code; a symbolic
// link as the last component of source is refused (USB_COPY_SOURCE).
long Usb_readFile(const char *source, std::string *out, size_t maxSize);

// 1 when path (a terminal path) lies inside the folder `top` once every link is resolved, so that
// a name taken from a disk cannot lead outside it; 0 otherwise (also when either is missing).
int Usb_isInside(const char *top, const char *path);
