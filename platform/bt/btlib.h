// The interface of the terminal's Bluetooth library "/data/opt/lib/libbt.so": the records it
// takes and delivers, the callback sets, and the type of each of its 37 functions. The program
// never links the library: it loads it at run time and looks every function up by its name
// (comms/bt.cpp), so this header only describes what is behind those names.
//
// Conventions of the library: functions return 0 on success and a negative BT_ERR_ code
// otherwise; callbacks are called from the library's own thread (never from inside a call of
// the program), one at a time, and must only copy what they are given and return quickly.
// Connection results carry the Bluetooth controller's status numbers (0 success,
// BT_STATUS_PAGE_TIMEOUT when the device did not answer, BT_STATUS_AUTH_FAILURE when pairing
// failed, BT_STATUS_REJECTED when the device refused the connection).
#pragma once

#include <cstddef>
#include <cstdint>

enum {
    BT_ADDR_SIZE = 32,
    BT_NAME_SIZE = 64,
    BT_PIN_SIZE = 20,
    BT_SCAN_MAX = 32,           // entries of a scan list
    BT_OPEN_MODE = 8,           // the mode word of OsBluetoothOpen
    BT_PAN_ROLE_USER = 1,       // OsPanSetRole: the terminal is a PAN user
    BT_PAN_SERVICES_NAP = 4,    // OsPanStartScan: look for network access points
    BT_CHECK_CLOSED = 0,        // OsBluetoothCheck: no adapter open
    BT_CHECK_OPEN = 1,          //   adapter open, no serial link
    BT_CHECK_SPP_CONNECTED = 3, //   the serial link is connected
    BT_PAN_CHECK_IDLE = 0,      // OsPanCheck: no PAN link
    BT_PAN_CHECK_CONNECTING = 1,
    BT_PAN_CHECK_CONNECTED = 10,
};

enum {
    BT_ERR_NOT_OPEN = -4001,      // no adapter open
    BT_ERR_BUSY = -4002,          // a scan or a connection is already running
    BT_ERR_PARAM = -4003,         // a missing or malformed argument
    BT_ERR_NOT_CONNECTED = -4004, // no such link
    BT_ERR_NOT_SUPPORTED = -4005, // the function is not offered by this radio
};

enum {
    BT_STATUS_OK = 0,
    BT_STATUS_PAGE_TIMEOUT = 0x04,
    BT_STATUS_AUTH_FAILURE = 0x05,
    BT_STATUS_REJECTED = 0x0D,
    BT_STATUS_REMOTE_CLOSED = 0x13,
};

// One device found by a PAN scan (364 bytes) or a classic scan (360 bytes): address text at 0,
// name text at 32.
struct BtPanScanEntry {
    char Address[BT_ADDR_SIZE];
    char Name[BT_NAME_SIZE];
    uint32_t DeviceClass;
    int32_t Rssi;
    char Reserved[364 - 104];
};
struct BtBrEdrScanEntry {
    char Address[BT_ADDR_SIZE];
    char Name[BT_NAME_SIZE];
    uint32_t DeviceClass;
    int32_t Rssi;
    char Reserved[360 - 104];
};
// A scan list: 32 entries, then the number of devices heard. That number may be larger than 32;
// only the first 32 devices are in the entries.
struct BtPanScanList {
    BtPanScanEntry Entries[BT_SCAN_MAX];
    int32_t Count;
};
struct BtBrEdrScanList {
    BtBrEdrScanEntry Entries[BT_SCAN_MAX];
    int32_t Count;
};
static_assert(sizeof(BtPanScanEntry) == 364, "PAN scan entry layout");
static_assert(sizeof(BtBrEdrScanEntry) == 360, "classic scan entry layout");
static_assert(offsetof(BtPanScanList, Count) == 32 * 364, "PAN scan list layout");
static_assert(offsetof(BtBrEdrScanList, Count) == 32 * 360, "classic scan list layout");

// A connection as the connect and disconnect callbacks report it: the link's handle first, the
// status as the ninth 32-bit word.
struct BtConnRecord {
    int32_t Handle;
    int32_t Kind; // 1 PAN, 2 serial
    char Address[24];
    int32_t Status;
    int32_t Reason; // why a link ended (BT_STATUS_ code), 0 while it is up
};
static_assert(offsetof(BtConnRecord, Status) == 8 * 4, "the status is the ninth word");

enum { BT_CONN_PAN = 1, BT_CONN_SPP = 2 };

// OsBluetoothSetPairAuth, by value: mode 0, PIN enabled 1, the PIN.
struct BtPairAuth {
    int32_t Mode;
    int32_t PinEnabled;
    char Pin[BT_PIN_SIZE];
};
// OsPanSetRole, by value: the role and the adapter name.
struct BtPanRole {
    int32_t Role;
    char Name[BT_NAME_SIZE];
};
// OsPanConnect, by value: the device address, then 1 and 4.
struct BtPanConnect {
    char Address[BT_ADDR_SIZE];
    int32_t Role;
    int32_t Services;
};
// OsBluetoothGetBaseInfo: the adapter's own name and address.
struct BtBaseInfo {
    char Name[BT_NAME_SIZE];
    char Address[BT_ADDR_SIZE];
};
// OsBluetoothGetPairedList: one paired device.
struct BtPairedEntry {
    char Address[BT_ADDR_SIZE];
    char Name[BT_NAME_SIZE];
};

// Callback sets. Every pointer may be null (nothing is reported then).
struct BtSecurityCallbacks {
    // A device asks to pair: its address and name. 0 accepts, anything else refuses.
    int (*PairRequest)(const char *address, const char *name);
    // Pairing with a device ended: 0 paired, else a BT_STATUS_ code.
    void (*PairResult)(const char *address, int result);
};
struct BtPanCallbacks {
    void (*Connected)(const BtConnRecord *record);    // Status 0: the PAN link is up
    void (*Disconnected)(const BtConnRecord *record);
    void (*ScanResult)(const BtPanScanList *list);
    void *Reserved;                                   // 0
};
struct BtBrEdrCallbacks {
    void (*Connected)(const BtConnRecord *record);    // Status 0: the serial link is up
    void (*Closed)(const BtConnRecord *record);
    void (*ScanResult)(const BtBrEdrScanList *list);
};

// --- The library's functions, by the types the program looks them up with ----------------------
extern "C" {
// adapter
typedef int (*OsBluetoothOpen_t)(const char *name, int mode);
typedef int (*OsBluetoothSetName_t)(const char *name);
typedef int (*OsBluetoothCheck_t)(void);
typedef int (*OsBluetoothSetSecurityCallback_t)(const BtSecurityCallbacks *callbacks);
typedef int (*OsBluetoothSetPairAuth_t)(BtPairAuth auth);
typedef int (*OsBluetoothGetPairedList_t)(BtPairedEntry *list, int max);
typedef int (*OsBluetoothRemovePaired_t)(const char *address);
typedef int (*OsBluetoothGetBaseInfo_t)(BtBaseInfo *info);
typedef int (*OsBluetoothClose_t)(void);
typedef int (*OsBluetoothIoctl_t)(int request, void *argument);
// classic (BR/EDR)
typedef int (*OsBREDRSetCallback_t)(const BtBrEdrCallbacks *callbacks);
typedef int (*OsBREDRBroadcast_t)(int on);
typedef int (*OsBREDRStartScan_t)(int seconds);
typedef int (*OsBREDRStopScan_t)(void);
typedef int (*OsBREDRStartPair_t)(const char *address);
typedef int (*OsBREDRStartSPPConnect_t)(const char *address);
typedef int (*OsBREDRSPPDisconnect_t)(const char *address);
// The serial link's byte stream as a new descriptor that the caller owns and closes, or a
// BT_ERR_ code when the device has no serial link up.
typedef int (*OsBREDRGetSPPDevice_t)(const char *address);
typedef int (*OsBREDRGetSPPConnectionList_t)(BtConnRecord *list, int max);
// low energy (not offered by the simulated radio: BT_ERR_NOT_SUPPORTED)
typedef int (*OsBleGetConnectionList_t)(BtConnRecord *list, int max);
typedef int (*OsBleGetDevice_t)(const char *address, void *device);
typedef int (*OsBleRegisterClient_t)(void *callbacks);
typedef int (*OsBleUnregisterClient_t)(int client);
typedef int (*OsBleClientConnect_t)(int client, const char *address);
typedef int (*OsBleClientDisconnect_t)(int client, const char *address);
typedef int (*OsBleStartScan_t)(int seconds);
typedef int (*OsBleStopScan_t)(void);
typedef int (*OsBleRegisterServer_t)(void *callbacks);
typedef int (*OsBleUnregisterServer_t)(int server);
typedef int (*OsBleServerDisconnect_t)(int server, const char *address);
typedef int (*OsBleBroadcast_t)(int on, const void *data, int length);
// network (PAN)
typedef int (*OsPanSetCallback_t)(const BtPanCallbacks *callbacks);
typedef int (*OsPanSetRole_t)(BtPanRole role);
typedef int (*OsPanStartScan_t)(int seconds, int services);
typedef int (*OsPanConnect_t)(BtPanConnect param);
typedef int (*OsPanDisconnect_t)(int handle);
typedef int (*OsPanCheck_t)(void);
}
