// Installed applications of the terminal OS. In the simulator every folder under
// "/data/app/" of the sandbox is one installed application, its folder name the application id;
// an optional text file "appinfo" in the folder gives the rest of the record as lines
// "name=...", "version=..." and "info=..." (CP1251; unknown lines are ignored; without "info" a
// package's "desc" line stands for it). Packages are installed by OsInstallFile (os_install.h).
#pragma once

enum { OS_APP_ID_MAX = 64, OS_APP_TEXT_MAX = 128 };

// One installed application.
struct OsAppInfo {
    char Id[OS_APP_ID_MAX];          // application id ("VODUVIR", "SBER", ...)
    char Name[OS_APP_TEXT_MAX];      // display name (the id when the folder gives none)
    char Version[OS_APP_TEXT_MAX];   // version text ("" when none)
    char Info[OS_APP_TEXT_MAX];      // descriptive text ("" when none)
};

// Fills up to max records (in the order of the ids, byte by byte) and returns how many were
// filled; 0 when there is no application folder, -1 for a null array or max below 1.
int OsGetAppInfo(OsAppInfo *records, int max);
