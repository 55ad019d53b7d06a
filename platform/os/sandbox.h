// The sandbox root: every absolute path of the terminal ("/data/app/VODUVIR/data/settings.xml",
// "/data/tmp/reqid", "/mnt/...", "/dev/block/...") is resolved here against the environment
// variable VODUVIR_ROOT. Unset (as on a real terminal), paths stay as they are. Tests and the
// simulated terminal give each run its own root, so runs never touch the machine's /data.
//
// Every file name the program opens, creates, renames or removes goes through one of these.
#pragma once

#include <cstddef>
#include <cstdio>
#include <sys/stat.h>
#include <sys/types.h>
#include <dirent.h>

enum { SANDBOX_PATH_MAX = 1024 };

// The root in use ("" when none). Read from the environment on each call.
const char *Sandbox_root();

// Writes the sandboxed form of `path` into buf (size bytes, always terminated) and returns buf.
// Relative paths and paths already under the root are copied unchanged. Returns null when the
// result does not fit (the buffer then holds an empty text) or an argument is null.
const char *Sandbox_path(const char *path, char *buf, size_t size);

// The usual calls, taking terminal paths.
FILE *Sandbox_fopen(const char *path, const char *mode);
int Sandbox_open(const char *path, int flags, mode_t mode = 0600);
int Sandbox_unlink(const char *path);
int Sandbox_rename(const char *from, const char *to);
int Sandbox_stat(const char *path, struct stat *st);
int Sandbox_access(const char *path, int how);
DIR *Sandbox_opendir(const char *path);
// Creates the folder and every missing parent (mode 0755); 0 on success or when it exists.
int Sandbox_mkdirs(const char *path);

// The System V IPC key of a terminal's queue: `terminalKey` as it stands without a sandbox (a
// real terminal), else a key derived from the sandbox root and terminalKey, so that terminals of
// different roots on one machine never share a queue.
int Sandbox_ipcKey(int terminalKey);

// Replaces the file at `path` with `len` bytes of `data`: written to a new temporary file beside
// it ("<path>.XXXXXX", created exclusively, so no file or link planted there is written through),
// flushed to disk, renamed over the old file, and the folder flushed, so a crash or power cut
// leaves the old or the new file, never a torn one. A link at `path` itself is replaced, not
// followed. The file gets `mode`. 0 on success, -1 on failure (the old file is then untouched).
int Sandbox_writeFileAtomic(const char *path, const void *data, size_t len, mode_t mode);
// After an append to the open file `fd` (whose sandbox path is `path`): when it has grown past
// `limit` bytes and the path still names it, it becomes `path` + ".1" (replacing an older one)
// and the next append starts a new file. 1 when it was rotated, else 0.
int Sandbox_rotateAt(const char *path, int fd, off_t limit);
