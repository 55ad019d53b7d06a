// Barcode scanner.
#pragma once

// 1 when a scanner is present, 0 when none.
int Scan_detect();
// Starts the reader thread (state reset, status 0); 0 on success, else the thread-creation error.
int Scan_start();
// Stops a running reader; the status becomes -1.
void Scan_stop();
// 1 while a reader thread exists.
int Scan_isStarted();
void Scan_enable();
void Scan_disable();
// Status 1 becomes 0; the buffer is cleared.
void Scan_clear();
// -1 none (no scanner or the reader stopped), 0 waiting, 1 a code was read.
int Scan_getStatus();
// The scan buffer: 4096 bytes of CP1251, NUL-terminated.
char *Scan_getBuffer();
