// The terminal OS library's storage part as the program calls it: mounting and unmounting the
// removable disks (the USB stick "/dev/block/sda1", the SD card "/dev/block/mmcblk0p1").
//
// On the simulated terminal a disk is a folder of the sandbox (see sandbox.h):
//   sim/usb/<name>/   the files of the disk "/dev/block/<name>" (sda1, mmcblk0p1, ...); the disk
//                     is plugged in while the folder exists
// OsMount turns its (empty) mount directory into a link to that folder, so the disk's files are
// seen, read and written under the mount directory ("/mnt/sda1/zentrova/settings.xml" is
// sim/usb/sda1/zentrova/settings.xml); OsUmount puts the empty directory back.
//
// Paths are terminal paths (mapped through the sandbox root). Main thread only.
#pragma once

// Result codes of the storage calls (the OS's own numbering).
enum {
    OS_ERR_BAD_POINTER = -1000,      // a null or malformed argument
    OS_ERR_USB_NOT_FOUND = -3403,    // the device is not there
    OS_ERR_USB_NOT_MOUNTED = -3404,  // OsUmount: nothing is mounted on the directory
    OS_ERR_USB_BUSY = -3405,         // the directory already has something mounted on it
    OS_ERR_USB_MOUNT = -3417,        // any other mount failure (file system type, directory)
};

// 1 when the device node of `device` ("/dev/block/<name>") is present, else 0.
int OsStorageIsPresent(const char *device);

// Mounts the device on the directory, which must exist and be empty. fsType must be "vfat"; the
// flags and options are taken as given (the program passes 144 and null). 0 on success, else an
// OS_ERR_ code; on failure the directory is left as it was.
int OsMount(const char *device, const char *dir, const char *fsType, unsigned flags,
            const char *options);

// Unmounts whatever is mounted on the directory (flags: 2 = detach even when busy; the
// simulator always detaches). The directory stays, empty. 0, or an OS_ERR_ code.
int OsUmount(const char *dir, int flags);
