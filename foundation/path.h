// The two fixed folders every file name of the application is built from.
#pragma once

#include <cstddef>

// The program's own folder "/data/app/VODUVIR/" (relative resource names are taken inside it).
#define PATH_APP_DIR "/data/app/VODUVIR/"
// Data folder "/data/app/VODUVIR/data/" (settings, orders, certificates, logs).
#define PATH_DATA_DIR "/data/app/VODUVIR/data/"
// Resource folder "/data/app/VODUVIR/res/" (forms, dialogs, images).
#define PATH_RES_DIR "/data/app/VODUVIR/res/"

// Return the constant folder text (with its trailing "/"). When buf is given, the text is also
// copied into it with Str_copy (at most size-1 bytes, always terminated). Any thread.
const char *Path_getDataDir(char *buf = nullptr, size_t size = 0);
const char *Path_getResDir(char *buf = nullptr, size_t size = 0);
