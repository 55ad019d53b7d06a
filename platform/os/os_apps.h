// Installed applications of the terminal OS. In the simulator every folder under
// "/data/app/" of the sandbox is one installed application, its folder name the application id;
// an optional text file "appinfo" in the folder gives the rest of the record as lines
// "name=...", "version=..." and "info=..." (CP1251; unknown lines are ignored; without "info" a
// package's "desc" line stands for it). Packages are installed by OsInstallFile (os_install.h).
// The program of an application is the executable file "run" in its folder (the simulator
// installs a link to one of its own programs there).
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

enum { OS_RUNAPP_ARGS_MAX = 16 };
// Runs the application's program with the argument list (count entries, at most
// OS_RUNAPP_ARGS_MAX; each passed as it stands, no shell) and returns when it has ended. The
// program inherits the environment (the sandbox root) but no descriptor beyond 0-2. The three
// trailing words are reserved by the terminal OS and must be 0. Returns the program's exit
// status (0-255), 256 + the signal number when a signal ended it, -1 when it could not be
// started (no such application, bad arguments).
int OsRunApp(const char *appId, const char *const *args, int count, int reserved1 = 0,
             int reserved2 = 0, int reserved3 = 0);
