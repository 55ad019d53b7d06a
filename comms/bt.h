// Bluetooth links of the connection layer: the network link (PAN, IP over it) and the serial
// link (SPP, the terminal as master), through the terminal's Bluetooth library
// "/data/opt/lib/libbt.so". The library is loaded at start-up with dlopen and every one of its
// functions is looked up by name (never linked); the program registers its callback sets with
// it, and the library calls them from its own thread.
//
// Threads: the loader, the starts, the tear-down and the serial helpers run on the main thread
// under the connection mutex (taken by the profile operations of connprofile.h). The callbacks
// run on the library's thread: they copy what they are given under this component's own mutex
// and raise atomic flags, which the starts poll. Bt_isAvailable and Bt_panLinkUp may be read
// from any thread.
//
// Settings: "bluetooth" "pin" is the pairing PIN of profiles whose "btPinCode" is empty
// (default "7391"). No PIN ever reaches a log.
#pragma once

#include <cstddef>

class igUI;
struct ConnState;

enum { BT_DEVICE_NAME_SIZE = 64 };

// Loads the library (unless the terminal property "ro.fac.bt" is the number 0) and looks up its
// 37 functions. 1 when Bluetooth can be used, else 0 (the reason is logged). Called once at
// start-up; a later call starts over (tests load several libraries in one process).
int Bt_loadLibrary();
// 1 when the library was loaded with every function.
int Bt_isAvailable();
// OsBluetoothOpen (name, mode), or -1004 when Bluetooth is not available.
int Bt_open(const char *name, int mode);
// The menu "ВЫБОР BLUETOOTH" of the process's UI object with one item "%d %s" a device (names
// are 64-byte CP1251 texts). The chosen index (also written to *index when given), or -1 when
// nothing was chosen or there is no UI object.
int Bt_chooseDevice(const char (*names)[BT_DEVICE_NAME_SIZE], int count, int *index);

// "Bluetooth" link: adapter, callbacks, PIN, scan and device menu (unless the profile names the
// device in "btmac"), PAN connection, then IP on link 9. 0 or a failure code: -1006 adapter not
// opened, -41 a step failed or nothing was chosen, -3 scan or connection time-out, or a code of
// Conn_startTCPIP. A failed start closes the PAN side again (Bt_closePan).
int Conn_startBT_PAN(igUI *ui, ConnState *st);
// "BluetoothCOM" link: adapter, callbacks, PIN, scan, device (chosen, or the profile's "btmac"),
// pairing and the serial connection. 0 or a failure code: -1006 adapter not opened, -41 callback
// registration refused, -3 scan time-out, -1 nothing found or chosen, the connection refused,
// the device out of reach or no connection in time, or the library's own code.
int Conn_startBT_BrEdrMaster_COM(igUI *ui, ConnState *st);
// Closes the PAN side: disconnects the PAN link, stops DHCP on link 9, closes the adapter (and
// with it a serial link and its byte stream); clears the scan-finished and link-connected flags.
void Bt_closePan();

// 1 while the library reports the PAN link connected (the link layer's measure of a PAN link).
int Bt_panLinkUp();

// --- The serial link's byte stream (main thread) ------------------------------------------------
// Opens the stream of the serial link that is up (once; later calls give the same descriptor).
// The descriptor stays this component's: it is closed by Bt_serialClose, by Bt_closePan and when
// the library reports the link closed. -1 when no serial link is up.
int Bt_serialOpen();
// Writes all of data within timeoutMs. The number of bytes written, or -1 (no link, or it broke).
int Bt_serialWrite(const void *data, size_t size, int timeoutMs);
// Reads what arrives within timeoutMs (at most size bytes): the count, 0 when nothing came in
// time, -1 when there is no link or the device closed it.
int Bt_serialRead(void *buf, size_t size, int timeoutMs);
void Bt_serialClose();
