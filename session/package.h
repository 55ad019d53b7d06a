// Checks on downloaded updates before they are installed: the "appinfo" description entry of an
// application package (".aip": a zip or 7-Zip archive, optionally followed by the OS signing
// trailer, platform/os/os_install.h), its identity and version against the installed copy of the
// same package, the signing trailer against the key of the settings, and the date of a
// downloaded settings file against the current settings. Main thread; messages are CP1251.
#pragma once

#include <cstddef>
#include <cstdint>

enum { PACKAGE_MSG_SIZE = 512, PACKAGE_APPINFO_SIZE = 1024 };

// Application ids of the two packages the auto-update installs.
#define PACKAGE_APP_ID "VODUVIR"
#define PACKAGE_SERVICE_ID "VOZUDIZ"
// Name the fiscal-core service package carries in its "appinfo".
#define PACKAGE_SERVICE_NAME "VOZUdiz"

// Splits `line` at its first "=" in place: *key the text before it, *value the text after it
// (empty when there is no "="), both trimmed (Str_trim). Null arguments are skipped.
void Kv_split(char *line, char **key, char **value);

// Number of archive bytes of the open package file: its size, less the 284-byte trailer when the
// last 16 bytes begin with "SIGNED_VER:". -1 when the size cannot be taken or a trailer is longer
// than the file. The file position is left at 0.
long Package_dataLength(int fd);

// Reads the "appinfo" entry of the package at the terminal path into buf (at most size - 1 bytes,
// not terminated). Its length, or -1 with a message in msg (PACKAGE_MSG_SIZE bytes).
int Package_readAppInfo(const char *path, char *buf, size_t size, char *msg);

// The installed copy a package is compared with.
struct PackageInstalled {
    unsigned major, minor, build;   // program version x.y.z (0.0.0 when unknown)
    uint16_t day, month, year;      // build date (all 0 when unknown)
};
// The installed copy of application `id` from its OS record ("desc" for the version, "version"
// for the build date); for the program's own id, missing parts are the running program's version
// and build date.
void Package_getInstalled(const char *id, PackageInstalled *out);

// Checks an "appinfo" text for the package of application `id` named `name` (see the auto-update)
// against `installed`. 1 install, 0 not needed, -1 refused (another application's package, another
// name, an unreadable build date), -2 nothing usable in the text; a message for 0, -1 and -2 when
// msg (PACKAGE_MSG_SIZE bytes) is given.
int Package_checkAppInfoFor(const char *id, const char *name, const PackageInstalled *installed,
                            const char *text, int length, char *msg);
// Package_checkAppInfoFor for the program's own package, against its installed copy.
int Package_checkAppInfo(const char *name, const char *text, int length, char *msg);

// The name of the installed application whose id is "VODUVIR", or the empty text. Static buffer.
const char *App_getOwnName();

// The signing trailer of the file at `path` against the public key that settings "update" "key"
// names (a PEM file in the data folder). 1 signed and verified; 0 unsigned while no key is set
// (the OS checks it with its own keys); -1 with a message: the key is set and the file is
// unsigned or its signature does not verify, or the key cannot be read.
int Package_verifySignature(const char *path, char *msg);
// As above, but a file is accepted only when it is signed and verifies (1); 0 never.
int Package_verifySignatureRequired(const char *path, char *msg);

// Date of the downloaded settings file at `path` against the current settings: 1 newer, 0 not
// (with a message), -1 on an unreadable file (with a message). `fileName` names it in messages.
int Package_checkSettingsDate(const char *fileName, const char *path, char *msg);
