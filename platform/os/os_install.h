// Installation calls of the terminal OS library: packages, applications, public keys and the OS
// firmware image, and the file-size call. On the simulated terminal they act on the sandbox:
//   data/app/<ID>/       an installed application: the files of its package, "appinfo" among them
//   data/app/<ID>/data/  the files of an application-data package
//   sim/os_packages      the installed OS packages, "NAME SHA256" a line (NAME: the file's name)
//   sim/os_keys/NAME     an installed public key (PEM); signed packages must verify with one
//   sim/os_firmware      "pending NAME SHA256" after OsFirmwareUpgrade, "installed NAME SHA256"
//                        once the terminal rebooted (OsReboot installs the pending image)
//   sim/install.log      one line per installation call: "install KIND ID FILE RESULT" or
//                        "remove KIND NAME RESULT"
//
// Package files (".aip" and the others) are zip or 7-Zip archives, optionally followed by a
// signing trailer of OS_SIGN_TRAILER_SIZE bytes: the RSA signature (PKCS#1 v1.5, SHA-256) of the
// archive bytes, 256 bytes; 12 reserved zero bytes; 16 bytes "SIGNED_VER:" and the signing
// format's version, zero-filled. A signed file whose signature verifies with none of the
// installed keys is refused with OS_ERR_SIGNATURE. Main thread.
#pragma once

// Kinds of OsInstallFile and OsUninstallFile.
enum {
    OS_INSTALL_APP = 1,       // an application package (uninstall: the application id)
    OS_INSTALL_APPDATA = 2,   // data of the application named by the id
    OS_INSTALL_PACKAGE = 3,   // an OS package (uninstall: the package file's path)
    OS_INSTALL_KEY = 4,       // a public key
    OS_INSTALL_UPGRADE = 5,   // an upgrade of an installed application
};

// Result codes (0 is success); their texts are those of Os_errorText.
enum {
    OS_ERR_FILE_NOT_FOUND = -2201,   // the file, application or package is not there
    OS_ERR_SIGNATURE = -2204,        // the signing trailer does not verify
    OS_ERR_NO_SPACE = -2205,         // writing the installed files failed
    OS_ERR_BAD_PACKAGE = -2207,      // not an archive, no "appinfo", unsafe entry, wrong id
    OS_ERR_INSTALL = -2208,          // bad arguments or kind
};

enum { OS_SIGN_TRAILER_SIZE = 284, OS_SIGN_TAG_SIZE = 16, OS_SIGN_SIGNATURE_SIZE = 256 };
#define OS_SIGN_TAG "SIGNED_VER:"

// Installs the file at the terminal path `path` as `kind`. `id`: for OS_INSTALL_APP and
// OS_INSTALL_UPGRADE the expected application id (null or empty: the "id" of the package's
// "appinfo"; a package whose "id" differs is refused); for OS_INSTALL_APPDATA the application
// the data belongs to. 0 on success, else an OS_ERR_ code; nothing is changed on a failure.
int OsInstallFile(const char *id, const char *path, int kind);
// Removes an OS package (kind 3, `name` is the package file's path; the record of the same file
// name goes) or an application (kind 1, `name` is its id). 0, or an OS_ERR_ code.
int OsUninstallFile(const char *name, int kind);
// Accepts an OS firmware image for installation at the next reboot. 0, or an OS_ERR_ code.
int OsFirmwareUpgrade(const char *path);
// Installs the image accepted by OsFirmwareUpgrade (called by OsReboot). 1 when one was
// installed, 0 when none was pending.
int OsFirmware_applyPending();

// Size in bytes of the file at the terminal path, -1 when it is missing or not a regular file.
long _SYS_FILE_SIZE_NAME(const char *path);
