// The terminal OS library's device part as the program calls it: the built-in barcode scanner,
// the battery gauge and power supply, the magnetic-stripe reader and the contactless (PICC /
// MIFARE Classic) reader.
//
// On the simulated terminal each device is fed from the sandbox (see sandbox.h):
//   sim/scanner   FIFO, one scanned code a line (bytes as they stand, CP1251 for non-ASCII);
//                 made by OsScanOpen when missing
//   sim/battery   "percent charging" on the first line (charging: 0 on battery, 1 external power
//                 and charging, 2 external power and full); optional further lines
//                 "bms REMAINING FULL" (a battery-management chip answers) and "level N" (the
//                 coarse level OsCheckBattery gives instead of the one from the percent). Without
//                 the file the terminal runs on external power, full. Read at every call.
//   sim/msr       FIFO (or file), one swipe a line: three track fields separated by "|"; a field
//                 is the track text, or "!N" for a track read with status N and no data; a line
//                 "ERR N" makes the whole read fail with N. The terminal has the reader while
//                 the FIFO or file exists.
//   sim/picc      the contactless reader (there while the file exists) and its card (in the
//                 field while the file has a "uid" line): lines "uid HEX", "type N" (default 4),
//                 "key SECTOR A|B HEX12" (default six 0xFF), "block N HEX32" (default zeros),
//                 "open_result N" (OsPiccOpen fails with N). Writes to a block rewrite the file.
//   dev/hidraw0 + sim/hidraw0_name: a USB HID scanner (see OsHidGetRawName).
//
// Threads: the scanner calls belong to the scanner's reader thread, the battery calls to the
// battery monitor; the reader calls to the main thread. Each group keeps its own state.
#pragma once

#include <cstddef>
#include <cstdint>

// Result codes of the device calls (the OS's general numbering, and the simulator's own for the
// contactless reader).
enum {
    OS_ERR_DEV_BAD_ARGS = -1000,     // a null or malformed argument
    OS_ERR_DEV_NOT_FOUND = -1004,    // the device is not there
    OS_ERR_DEV_NOT_OPEN = -1005,     // the device was not opened
    OS_ERR_DEV_NO_DATA = -1006,      // nothing to read
    OS_ERR_PICC_NO_CARD = -3901,     // no card in the field
    OS_ERR_PICC_AUTH = -3902,        // authentication refused
    OS_ERR_PICC_NOT_AUTH = -3903,    // block of a sector that is not authenticated
};

// ---- barcode scanner --------------------------------------------------------------------------

// Opens the scanner: 0, or an OS_ERR_ code.
int OsScanOpen();
// Waits up to timeoutMs for one scan and copies at most size bytes of it into buf (not
// terminated; the code's own line end included). Returns the byte count, 0 on time-out, or an
// OS_ERR_ code (not open, bad arguments).
int OsScanRead(char *buf, int size, int timeoutMs);
void OsScanClose();

// Name of a HID raw device (the HID raw-name request) into name (size bytes, terminated).
// For a descriptor that is not a HID raw device (the simulator's dev/hidraw0 FIFO) the name
// comes from the file sim/hidraw0_name (first line). 0, or -1 when no name can be had.
int OsHidGetRawName(int fd, char *name, size_t size);

// ---- battery ----------------------------------------------------------------------------------

// Coarse battery level: 0 (critical) to 4 (full), 6 on external power with a full battery; -1
// when unknown.
int OsCheckBattery();
// 0 on battery, 1 external power and charging, 2 external power and full.
int OsCheckPowerSupply();
// Battery-management chip: remaining and full charge (mAh) into the two words; 0 when the chip
// answered, -1 when the terminal has none.
int OsCheckBMSMode(int *remaining, int *full);

// ---- magnetic-stripe reader ---------------------------------------------------------------------

// One track of a read: data (CP1251), number of valid bytes (at most 256), status (0 read well).
struct OsMsrTrack {
    uint8_t data[256];
    int32_t length;
    int32_t status;
};

// 0, or an OS_ERR_ code.
int OsMsrOpen();
// > 0 when a card was swiped and its tracks wait to be read, 0 when not, < 0 not open.
int OsMsrSwiped();
// Reads the tracks of the last swipe into the three records; 0, or the read's error (the
// records are then left as they were).
int OsMsrRead(OsMsrTrack *track1, OsMsrTrack *track2, OsMsrTrack *track3);
// Forgets swipes not yet read.
void OsMsrReset();
void OsMsrClose();

// ---- contactless reader ------------------------------------------------------------------------

int OsPiccOpen();
void OsPiccClose();
// Looks for a card: 0 with its type in cardType, or an OS_ERR_ code.
int OsPiccPoll(uint8_t *cardType);
// Anticollision and selection of the card of that type: 0 with its UID in uid (16 bytes, unused
// bytes zero), or an OS_ERR_ code.
int OsPiccAntiSel(uint8_t cardType, uint8_t uid[16]);
// MIFARE Classic authentication of the sector of block number blockNo (0-63) with key B ('B')
// or key A (any other type). 0, or an OS_ERR_ code.
int OsMifareAuthority(const uint8_t uid[16], int blockNo, char keyType, const uint8_t key[6]);
// 'R' reads block blockNo into data, 'W' writes data to it (16 bytes); the block's sector must be
// the one authenticated last. 0, or an OS_ERR_ code.
int OsMifareOperate(char op, int blockNo, uint8_t data[16]);
