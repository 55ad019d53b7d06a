// Barcode scanner: the built-in scanner through the terminal OS, or a USB scanner that acts as a
// keyboard on "/dev/hidraw0". One reader thread collects one scan at a time into the scan buffer.
//
// Use from a form: Scan_detect; Scan_start unless started; Scan_clear; Scan_enable; poll
// Scan_getStatus (or end the form through Scan_pollEvent); take Scan_getBuffer at status 1;
// Scan_disable; Scan_stop when done.
//
// Threads: the control functions belong to the main thread; the reader thread writes the
// buffer, the status and the enabled flag. The status becomes 1 only after the buffer is whole,
// and a completed scan clears enabled, so the buffer stays still until Scan_clear/Scan_enable.
#pragma once

enum { SCAN_BUFFER_SIZE = 4096 };

// Scanner kinds (Scan_getKind): none, the built-in scanner, and the USB HID scanners by name.
enum {
    SCAN_KIND_NONE = -1,
    SCAN_KIND_BUILTIN = 0,
    SCAN_KIND_HID_2D = 1,   // "2D BarCode Scanner": a scan ends with two all-zero reports
};

// Finds the scanner and sets the kind: a HID device "/dev/hidraw0" of a known name, else the
// built-in scanner when the OS property "ro.fac.barcode" is set. 1 when one is present, 0 when
// none (kind -1).
int Scan_detect();
// The kind found by the last Scan_detect (-1 before).
int Scan_getKind();
// Length of the last built-in read, or the open error; -1004 when the HID device is missing.
int Scan_getLastResult();
// Starts the reader thread for the detected kind (state reset, status 0, logs
// "### Start scaner ###"); 0 on success (also when a reader already runs), else the
// thread-creation error with status -1. A reader whose device does not open ends at once with
// status -1.
int Scan_start();
// Stops a running reader (posts its semaphore and joins it; a built-in read in progress is
// waited for, up to 5 s); the status becomes -1.
void Scan_stop();
// 1 while a reader thread exists.
int Scan_isStarted();
// The reader accepts the next scan only while enabled.
void Scan_enable();
void Scan_disable();
// Status 1 becomes 0; the buffer is cleared.
void Scan_clear();
// -1 none (no scanner or the reader stopped), 0 waiting, 1 a code was read.
int Scan_getStatus();
// The scan buffer: 4096 bytes of CP1251, NUL-terminated.
char *Scan_getBuffer();
// Form callback (igCallback) of forms that take a scanned code: 600 while a reader runs and a
// code was read (status 1), which ends the form with that result; else 0.
int Scan_pollEvent(struct igEvent *event, int value);
