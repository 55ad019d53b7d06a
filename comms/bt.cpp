// Bluetooth links: the run-time loaded Bluetooth library, the callbacks the program gives it,
// pairing, device discovery and choice, the PAN and serial starts, the PAN tear-down and the
// serial link's byte stream. The library's records and function types are in
// platform/bt/btlib.h; the library itself is never linked.
#include "comms/bt.h"

#include "comms/conn.h"
#include "comms/connui.h"
#include "foundation/settings.h"
#include "foundation/str.h"
#include "platform/bt/btlib.h"
#include "platform/os/os.h"
#include "platform/os/sandbox.h"
#include "foundation/log.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Bt_loadLibrary sends this through Sandbox_path before dlopen, while its log lines print the path
// as written here.
const char LIBRARY_PATH[] = "/data/opt/lib/libbt.so";
// Last resort of pinOf, used when neither the connection state nor the settings give a PIN.
const char DEFAULT_PIN[] = "7391";

// --- The library's functions ------------------------------------------------------------------

struct BtApi {
    // A new function needs a member here, a row in SYMBOLS and a new count in the static_assert
    // below. A member without a row would stay null even after a successful load.
    OsBluetoothOpen_t open;
    OsBluetoothSetName_t setName;
    OsBluetoothCheck_t check;
    OsBluetoothSetSecurityCallback_t setSecurityCallback;
    OsBluetoothSetPairAuth_t setPairAuth;
    OsBluetoothGetPairedList_t getPairedList;
    OsBluetoothRemovePaired_t removePaired;
    OsBluetoothGetBaseInfo_t getBaseInfo;
    OsBluetoothClose_t close;
    OsBluetoothIoctl_t ioctl;
    OsBREDRSetCallback_t bredrSetCallback;
    OsBREDRBroadcast_t bredrBroadcast;
    OsBREDRStartScan_t bredrStartScan;
    OsBREDRStopScan_t bredrStopScan;
    OsBREDRStartPair_t bredrStartPair;
    OsBREDRStartSPPConnect_t bredrStartSppConnect;
    OsBREDRSPPDisconnect_t bredrSppDisconnect;
    OsBREDRGetSPPDevice_t bredrGetSppDevice;
    OsBREDRGetSPPConnectionList_t bredrGetSppConnectionList;
    OsBleGetConnectionList_t bleGetConnectionList;
    OsBleGetDevice_t bleGetDevice;
    OsBleRegisterClient_t bleRegisterClient;
    OsBleUnregisterClient_t bleUnregisterClient;
    OsBleClientConnect_t bleClientConnect;
    OsBleClientDisconnect_t bleClientDisconnect;
    OsBleStartScan_t bleStartScan;
    OsBleStopScan_t bleStopScan;
    OsBleRegisterServer_t bleRegisterServer;
    OsBleUnregisterServer_t bleUnregisterServer;
    OsBleServerDisconnect_t bleServerDisconnect;
    OsBleBroadcast_t bleBroadcast;
    OsPanSetCallback_t panSetCallback;
    OsPanSetRole_t panSetRole;
    OsPanStartScan_t panStartScan;
    OsPanConnect_t panConnect;
    OsPanDisconnect_t panDisconnect;
    OsPanCheck_t panCheck;
};

// The slots are null after a failed load, so a call through one must follow a test of g_available
// or a Bt_open that returned 0.
BtApi g_api;
// Bt_loadLibrary clears this before it touches the slots and sets it after the last one is filled,
// so a reader that sees true also sees a complete g_api.
std::atomic<bool> g_available{false};

// The names in lookup order, each with the slot its address goes to.
struct Symbol {
    const char *name;
    // Address of a g_api member seen as a plain pointer slot, so that one loop can store what
    // dlsym returns whatever the function type.
    void **slot;
};
// The cast drops the member's function type, so a name set against the wrong member still compiles
// and would show only when it is called.
#define BT_SYMBOL(field, name) {name, reinterpret_cast<void **>(&g_api.field)}
const Symbol SYMBOLS[] = {
    BT_SYMBOL(open, "OsBluetoothOpen"),
    BT_SYMBOL(setName, "OsBluetoothSetName"),
    BT_SYMBOL(check, "OsBluetoothCheck"),
    BT_SYMBOL(setSecurityCallback, "OsBluetoothSetSecurityCallback"),
    BT_SYMBOL(setPairAuth, "OsBluetoothSetPairAuth"),
    BT_SYMBOL(getPairedList, "OsBluetoothGetPairedList"),
    BT_SYMBOL(removePaired, "OsBluetoothRemovePaired"),
    BT_SYMBOL(getBaseInfo, "OsBluetoothGetBaseInfo"),
    BT_SYMBOL(close, "OsBluetoothClose"),
    BT_SYMBOL(ioctl, "OsBluetoothIoctl"),
    BT_SYMBOL(bredrSetCallback, "OsBREDRSetCallback"),
    BT_SYMBOL(bredrBroadcast, "OsBREDRBroadcast"),
    BT_SYMBOL(bredrStartScan, "OsBREDRStartScan"),
    BT_SYMBOL(bredrStopScan, "OsBREDRStopScan"),
    BT_SYMBOL(bredrStartPair, "OsBREDRStartPair"),
    BT_SYMBOL(bredrStartSppConnect, "OsBREDRStartSPPConnect"),
    BT_SYMBOL(bredrSppDisconnect, "OsBREDRSPPDisconnect"),
    BT_SYMBOL(bredrGetSppDevice, "OsBREDRGetSPPDevice"),
    BT_SYMBOL(bredrGetSppConnectionList, "OsBREDRGetSPPConnectionList"),
    BT_SYMBOL(bleGetConnectionList, "OsBleGetConnectionList"),
    BT_SYMBOL(bleGetDevice, "OsBleGetDevice"),
    BT_SYMBOL(bleRegisterClient, "OsBleRegisterClient"),
    BT_SYMBOL(bleUnregisterClient, "OsBleUnregisterClient"),
    BT_SYMBOL(bleClientConnect, "OsBleClientConnect"),
    BT_SYMBOL(bleClientDisconnect, "OsBleClientDisconnect"),
    BT_SYMBOL(bleStartScan, "OsBleStartScan"),
    BT_SYMBOL(bleStopScan, "OsBleStopScan"),
    BT_SYMBOL(bleRegisterServer, "OsBleRegisterServer"),
    BT_SYMBOL(bleUnregisterServer, "OsBleUnregisterServer"),
    BT_SYMBOL(bleServerDisconnect, "OsBleServerDisconnect"),
    BT_SYMBOL(bleBroadcast, "OsBleBroadcast"),
    BT_SYMBOL(panSetCallback, "OsPanSetCallback"),
    BT_SYMBOL(panSetRole, "OsPanSetRole"),
    BT_SYMBOL(panStartScan, "OsPanStartScan"),
    BT_SYMBOL(panConnect, "OsPanConnect"),
    BT_SYMBOL(panDisconnect, "OsPanDisconnect"),
    BT_SYMBOL(panCheck, "OsPanCheck"),
};
#undef BT_SYMBOL
static_assert(sizeof SYMBOLS / sizeof SYMBOLS[0] == 37, "the library has 37 functions");

// --- What the callbacks report ----------------------------------------------------------------

// Raised by the callbacks, polled by the starts; cleared at the start of every attempt.
std::atomic<bool> g_scanDone{false};
// Shared by the PAN and the serial link: onConnected raises it for the chosen device, and a
// refused or closed link lowers it.
std::atomic<bool> g_linkConnected{false};
// The status of the last failed connection or pairing of the chosen device (-1: none yet).
std::atomic<int> g_connectFailure{-1};
// Goes back to -1 when a later pairing of the same device succeeds.
std::atomic<int> g_pairFailure{-1};

// Guards the records below, written by the library's thread and read by the main thread.
std::mutex g_mutex;
BtPanScanList g_panList;
BtBrEdrScanList g_bredrList;
// Its Handle is what Bt_closePan disconnects; after resetReports it is 0 until a connection is
// reported.
BtConnRecord g_panRecord;
BtConnRecord g_serialRecord;
char g_chosen[BT_ADDR_SIZE];        // the device pairing is answered for ("" = none)
char g_peerName[BT_NAME_SIZE];      // its name as its pairing request gave it
// Closed only through closeSerialFd, which also puts -1 back.
int g_serialFd = -1;                // the serial link's byte stream, when opened

// Addresses compare by their hexadecimal digits, whatever the case and the separators.
bool sameAddress(const char *a, const char *b)
{
    // An empty address equals nothing, not even another empty one. While g_chosen is "", pairing
    // requests, pairing results and connection reports are therefore all turned away.
    if (!a || !b || !*a || !*b)
        return false;
    while (true) {
        // Both sides skip to their next hexadecimal digit, so "00:1A:2b" and "001a2B" are compared
        // as the same six digits and match.
        while (*a && !isxdigit((unsigned char)*a))
            a++;
        while (*b && !isxdigit((unsigned char)*b))
            b++;
        // One side has run out of digits. They are equal only if the other has too: "00:1A" does
        // not match "00:1A:2B".
        if (!*a || !*b)
            return !*a && !*b;
        if (tolower((unsigned char)*a) != tolower((unsigned char)*b))
            return false;
        a++;
        b++;
    }
}

// Brings a count from outside into 0..BT_SCAN_MAX, the range the fixed arrays can hold: -1 gives
// 0, and BT_SCAN_MAX + 5 gives BT_SCAN_MAX.
int clampCount(int count)
{
    return count < 0 ? 0 : count > BT_SCAN_MAX ? BT_SCAN_MAX : count;
}

// Returns 0 for the chosen device and 1 for any other, so choose must run before pairing or
// connecting is asked for.
int onPairRequest(const char *address, const char *name)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!sameAddress(address, g_chosen))
        return 1; // not the device this terminal is connecting to
    Str_copy(g_peerName, name ? name : "", sizeof g_peerName);
    return 0;
}

void onPairResult(const char *address, int result)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!sameAddress(address, g_chosen))
        return;
    // A later success wipes out an earlier failure: results 5 and then 0 leave -1. A failure kept
    // here does not end a start's wait; the starts look at it once the time is up.
    g_pairFailure = result != 0 ? result : -1;
}

// A connection report of the chosen device: kept and raised on success, its status kept otherwise.
void onConnected(const BtConnRecord *r, BtConnRecord *keep)
{
    if (!r)
        return;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!sameAddress(r->Address, g_chosen))
        return;
    if (r->Status == 0) {
        *keep = *r;
        // Raised after the record is copied, so that a main thread that sees the flag finds the
        // matching Handle in place.
        g_linkConnected = true;
    } else {
        g_linkConnected = false;
        // The starts poll this value beside the connected flag, so a refusal ends their wait at
        // once instead of running to the time limit.
        g_connectFailure = r->Status;
    }
}

void onPanConnected(const BtConnRecord *r)
{
    onConnected(r, &g_panRecord);
}

void onPanDisconnected(const BtConnRecord *)
{
    // The record is not looked at. g_panRecord keeps its Handle, which Bt_closePan still passes to
    // the library.
    g_linkConnected = false;
}

void onPanScan(const BtPanScanList *list)
{
    // A null list does not count as a finished scan: g_scanDone stays down and the start waits on
    // until its limit.
    if (!list)
        return;
    std::lock_guard<std::mutex> lock(g_mutex);
    // Copied whole under the mutex, because the main thread reads the list later through scanNames
    // and scanEntry.
    memcpy(&g_panList, list, sizeof g_panList);
    g_panList.Count = clampCount(g_panList.Count);
    // Raised last, so that the list is complete and its count clamped before the waiting start
    // goes on to read it.
    g_scanDone = true;
}

void onSerialConnected(const BtConnRecord *r)
{
    onConnected(r, &g_serialRecord);
}

// The stream is only shut down here (reads then end at once); the main thread closes it, so
// that a descriptor it is using is never closed under it.
void onSerialClosed(const BtConnRecord *r)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (r)
        g_serialRecord = *r;
    // Lowered while the mutex is held. Bt_serialOpen tests the flag under the same mutex before it
    // stores a descriptor, so a close reported during the opening is noticed there.
    g_linkConnected = false;
    if (g_serialFd >= 0)
        shutdown(g_serialFd, SHUT_RDWR);
}

// Does for the serial link what onPanScan does for PAN. Both raise the same g_scanDone, which is
// why resetReports has to come before a scan is started.
void onBrEdrScan(const BtBrEdrScanList *list)
{
    if (!list)
        return;
    std::lock_guard<std::mutex> lock(g_mutex);
    memcpy(&g_bredrList, list, sizeof g_bredrList);
    g_bredrList.Count = clampCount(g_bredrList.Count);
    g_scanDone = true;
}

// The callback sets, assembled before main runs.
const BtSecurityCallbacks SECURITY_CALLBACKS = {onPairRequest, onPairResult};
const BtPanCallbacks PAN_CALLBACKS = {onPanConnected, onPanDisconnected, onPanScan, nullptr};
const BtBrEdrCallbacks BREDR_CALLBACKS = {onSerialConnected, onSerialClosed, onBrEdrScan};

// The descriptor is closed and forgotten in one locked step. A second call then does nothing, and
// onSerialClosed cannot shut down a descriptor number that has since been given to something else.
void closeSerialFd()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_serialFd >= 0)
        close(g_serialFd);
    g_serialFd = -1;
}

// A new attempt: nothing the callbacks reported before counts.
void resetReports()
{
    // Has to come before the lock below: closeSerialFd takes g_mutex itself, and a std::mutex
    // cannot be locked twice by one thread.
    closeSerialFd();
    std::lock_guard<std::mutex> lock(g_mutex);
    g_scanDone = false;
    g_linkConnected = false;
    g_connectFailure = -1;
    g_pairFailure = -1;
    // With no device chosen, a late pairing or connection report of the previous attempt matches
    // nothing and is dropped.
    g_chosen[0] = 0;
    g_peerName[0] = 0;
    memset(&g_panList, 0, sizeof g_panList);
    memset(&g_bredrList, 0, sizeof g_bredrList);
    memset(&g_panRecord, 0, sizeof g_panRecord);
    memset(&g_serialRecord, 0, sizeof g_serialRecord);
}

// The callbacks drop connection reports of any other address, so this must precede the call that
// starts pairing or connecting. Otherwise an early report would be lost and the wait would run
// out.
void choose(const char *address)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    Str_copy(g_chosen, address, sizeof g_chosen);
}

// --- Helpers of the starts --------------------------------------------------------------------

void adapterName(char *out, size_t size)
{
    // Both buffers start empty, so a property that yields no text adds nothing: "X1" with no
    // second value gives "X1_".
    char mach[OS_PROP_VALUE_MAX] = "", sn[OS_PROP_VALUE_MAX] = "";
    OsRegGetValue("ro.fac.mach", mach, sizeof mach);
    OsRegGetValue("ro.fac.sn", sn, sizeof sn);
    Str_format(out, size, "%s_%s", mach, sn);
}

const char *pinOf(const ConnState *st)
{
    // The first source that is not empty wins: the connection state, then the setting, then the
    // default. An empty setting counts as missing. The result points into its source and is not a
    // copy.
    if (st->btPin[0])
        return st->btPin;
    const char *setting = Settings_getAttr("bluetooth", "pin");
    return Str_notEmpty(setting) ? setting : DEFAULT_PIN;
}

void notice(igUI *ui, const char *text)
{
    // Without a UI object the starts run with no boxes, and their outcome shows in the return code
    // and the log.
    if (ui)
        ConnUi_box(ui, "СОЕДИНЕНИЕ", text, CONN_BOX_NOTICE);
}

// The format may hold one %d for value. Texts without one are passed with 0, which is then
// ignored.
void errorBox(igUI *ui, const char *format, int value)
{
    if (!ui)
        return;
    char text[256];
    Str_format(text, sizeof text, format, value);
    ConnUi_box(ui, "ОШИБКА", text, CONN_BOX_ERROR);
}

// Waits (refreshing the screen) until done() or limitMs has passed. true when done.
template <class Done> bool waitFor(igUI *ui, uint32_t limitMs, Done done)
{
    uint32_t start = OsGetTickCount();
    while (!done()) {
        // Asks once more at the limit, so that a report which came in during the last sleep or
        // refresh still counts as success.
        if (OsGetTickCount() - start > limitMs)
            return done();
        OsSleep(100);
        ConnUi_refresh(ui);
    }
    return true;
}

// The wait for a scan: the scan time that was asked for, and the connect wait on top of it for
// the library to report.
uint32_t scanWait(const ConnState *st)
{
    // The scan time is in seconds and is capped at 300 before it is used in milliseconds: 10 gives
    // 10000 and 400 gives 300000. With a connect wait of 30000, a scan time of 10 allows 40000 ms
    // in all.
    uint32_t scanMs = st->btScanTime > 300 ? 300000u : st->btScanTime * 1000u;
    return scanMs + (uint32_t)st->btConnectWait;
}

// The box of a connection that the library reported failed, or that did not come in time after
// a failed pairing.
void failureBox(igUI *ui)
{
    // A refused connection outranks a failed pairing. Callers make sure that at least one of the
    // two is 0 or more, so the -1 for "none yet" is not shown as a status.
    int status = g_connectFailure >= 0 ? g_connectFailure.load() : g_pairFailure.load();
    if (status == BT_STATUS_AUTH_FAILURE)
        errorBox(ui, "Сопряжение с устройством Bluetooth не удалось\n(неверный PIN?)", 0);
    else if (status == BT_STATUS_PAGE_TIMEOUT)
        errorBox(ui, "Устройство Bluetooth не отвечает\n(не включено или вне зоны действия)", 0);
    else
        errorBox(ui, "Устройство Bluetooth отклонило соединение\n(status = %d)", status);
}

int chooseFrom(igUI *ui, const char (*names)[BT_DEVICE_NAME_SIZE], int count)
{
    // No menu is possible without a UI object, so a start run without one needs the device address
    // in its connection state.
    if (!ui || count <= 0)
        return -1;
    // Static because list points into it while the menu is open; the 16 extra bytes hold the
    // number and the space before the name. The shared buffer allows one menu at a time, which
    // holds as long as callers stay on the main thread.
    static char items[BT_SCAN_MAX][BT_DEVICE_NAME_SIZE + 16];
    const char *list[BT_SCAN_MAX];
    count = clampCount(count);
    for (int i = 0; i < count; i++) {
        char name[BT_DEVICE_NAME_SIZE];
        Str_copy(name, names[i], sizeof name);
        // The menu counts from 1 and the indexes from 0: the second device is shown as "2 NAME"
        // and returned as 1.
        Str_format(items[i], sizeof items[i], "%d %s", i + 1, name);
        list[i] = items[i];
    }
    int r = ConnUi_menu(ui, "ВЫБОР BLUETOOTH", 0x600E, list, count, 0);
    // Whatever the menu returns outside the list, such as a cancel code, becomes the single answer
    // -1.
    return r >= 0 && r < count ? r : -1;
}

// Copies the names of the last scan list (already clamped) for the menu; returns the count.
template <class List> int scanNames(const List &list, char (*names)[BT_DEVICE_NAME_SIZE])
{
    // The names are copied out so that the mutex is free again while the menu is open; holding it
    // that long would block the library's callbacks.
    std::lock_guard<std::mutex> lock(g_mutex);
    int n = clampCount(list.Count);
    for (int i = 0; i < n; i++)
        Str_copy(names[i], list.Entries[i].Name, BT_DEVICE_NAME_SIZE);
    return n;
}

// The index must be below the count scanNames returned, as it is not checked here. The caller's
// buffers must hold BT_ADDR_SIZE and BT_NAME_SIZE bytes.
template <class List> void scanEntry(const List &list, int i, char *address, char *name)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    Str_copy(address, list.Entries[i].Address, BT_ADDR_SIZE);
    Str_copy(name, list.Entries[i].Name, BT_NAME_SIZE);
}

} // namespace

// --- Loading ----------------------------------------------------------------------------------

int Bt_loadLibrary()
{
    // Lowered before the slots are zeroed, so that a repeated load does not leave the flag up over
    // null pointers.
    g_available = false;
    memset(&g_api, 0, sizeof g_api);
    char value[OS_PROP_VALUE_MAX] = "";
    // Only a value that begins with a digit and converts to 0 switches Bluetooth off. "0" does; a
    // missing property, "1" or "no" goes on to load the library.
    if (OsRegGetValue("ro.fac.bt", value, sizeof value) > 0 && value[0] >= '0' && value[0] <= '9' &&
        Str_toUInt(value) == 0) {
        Log_printf("Bt_loadLibrary: Bluetooth is switched off on this terminal (ro.fac.bt=0)");
        return 0;
    }
    char path[512];
    Sandbox_path(LIBRARY_PATH, path, sizeof path);
    // RTLD_NOW resolves the library's own undefined functions at once, so a missing dependency
    // shows up here as a failed load and not later at a first call.
    void *handle = dlopen(path, RTLD_NOW);
    if (!handle) {
        // dlerror may return null, which must not reach the %s below.
        const char *why = dlerror();
        Log_printf("Bt_loadLibrary: Bluetooth not available, cannot load %s: %s", LIBRARY_PATH, why ? why : "");
        return 0;
    }
    // The library stays loaded for the life of the process.
    for (const Symbol &s : SYMBOLS) {
        *s.slot = dlsym(handle, s.name);
        if (!*s.slot) {
            Log_printf("Bt_loadLibrary: Bluetooth not available, %s has no function %s", LIBRARY_PATH, s.name);
            // All or nothing: the slots already filled are emptied again, so a library that lacks
            // one function leaves no usable pointers behind.
            memset(&g_api, 0, sizeof g_api);
            return 0;
        }
    }
    g_available = true;
    Log_printf("Bt_loadLibrary: Bluetooth library loaded");
    return 1;
}

int Bt_isAvailable()
{
    return g_available ? 1 : 0;
}

int Bt_open(const char *name, int mode)
{
    // The starts depend on this code: with no library it makes them leave through their "not
    // opened" branch before they call through a null slot.
    if (!g_available)
        return -1004;
    return g_api.open(name, mode);
}

int Bt_chooseDevice(const char (*names)[BT_DEVICE_NAME_SIZE], int count, int *index)
{
    int i = chooseFrom(ConnUi_currentUi(), names, count);
    if (index)
        *index = i;
    return i;
}

int Bt_panLinkUp()
{
    // Reads only the two flags and does not call the library, which lets threads other than the
    // main one ask.
    return g_available && g_linkConnected ? 1 : 0;
}

void Bt_closePan()
{
    if (g_available) {
        int handle;
        {
            // The handle is copied and the mutex released before the library is called. Some
            // callbacks take this mutex, so a library call made while holding it could leave both
            // sides waiting.
            std::lock_guard<std::mutex> lock(g_mutex);
            handle = g_panRecord.Handle;
        }
        g_api.panDisconnect(handle);
        OsNetStopDhcp(OS_NET_LINK_BT);
        // The adapter goes last, after the PAN link and the DHCP client that run over it.
        g_api.close();
    }
    closeSerialFd();
    // The two failure codes are left as they are on purpose: the PAN start calls this function
    // first and failureBox afterwards, which still has to read them.
    g_scanDone = false;
    g_linkConnected = false;
}

// --- The PAN link -----------------------------------------------------------------------------

int Conn_startBT_PAN(igUI *ui, ConnState *st)
{
    char adapter[BT_NAME_SIZE];
    adapterName(adapter, sizeof adapter);
    notice(ui, "Инициализация соединения с точкой Bluetooth");
    Log_printf("Conn_startBT_PAN: initializing");
    // An adapter in any state but 0 is closed before the new attempt. This has to come before
    // resetReports, which wipes the handle that Bt_closePan disconnects.
    if (g_available && g_api.check() != 0)
        Bt_closePan();
    resetReports();

    int rc = Bt_open(adapter, BT_OPEN_MODE);
    if (rc != 0) {
        Log_printf("Conn_startBT_PAN: fail BT module not open (not found) %d", rc);
        Bt_closePan();
        errorBox(ui, "Bluetooth модуль не открыт (не найден)\n(ret = %d)", rc);
        return -1006;
    }
    rc = g_api.setSecurityCallback(&SECURITY_CALLBACKS);
    if (rc != 0) {
        Log_printf("Conn_startBT_PAN: fail OsBluetoothSetSecurityCallback %d", rc);
        Bt_closePan();
        errorBox(ui, "OsBluetoothSetSecurityCallback(), ret = %d", rc);
        return -41;
    }
    // Registered before the scan and the connection are asked for, because the outcome of both
    // arrives only through these callbacks.
    rc = g_api.panSetCallback(&PAN_CALLBACKS);
    if (rc != 0) {
        Log_printf("Conn_startBT_PAN: fail OsPANSetCallback %d", rc);
        Bt_closePan();
        errorBox(ui, "OsPANSetCallback(), ret = %d", rc);
        return -41;
    }
    const char *pin = pinOf(st);
    BtPairAuth auth;
    memset(&auth, 0, sizeof auth);
    auth.Mode = 0;
    auth.PinEnabled = 1;
    Str_copy(auth.Pin, pin, sizeof auth.Pin);
    rc = g_api.setPairAuth(auth);
    // Clears this copy of the PIN before rc is looked at, so that the failure return is covered
    // too.
    memset(&auth, 0, sizeof auth);
    if (rc != 0) {
        Log_printf("Conn_startBT_PAN: fail OsBluetoothSetPairAuth %d", rc);
        Bt_closePan();
        errorBox(ui, "OsBluetoothSetPairAuth(), ret = %d", rc);
        return -41;
    }

    char address[BT_ADDR_SIZE], name[BT_NAME_SIZE];
    // Without an address the device comes from a scan and the menu. The flag is kept because only
    // then is the device written back to the connection state at the end.
    bool scanned = !st->btAddress[0];
    if (!scanned) {
        Str_copy(address, st->btAddress, sizeof address);
        // A profile without a device name shows the address in its place.
        Str_copy(name, st->btName[0] ? st->btName : st->btAddress, sizeof name);
    } else {
        rc = g_api.panStartScan(st->btScanTime, BT_PAN_SERVICES_NAP);
        if (rc != 0) {
            Log_printf("Conn_startBT_PAN: fail OsPanStartScan %d %d %d", rc, st->btScanTime, BT_PAN_SERVICES_NAP);
            Bt_closePan();
            if (ui) {
                char text[160];
                Str_format(text, sizeof text, "OsPanStartScan ret = %d\nDuration: %d\nServices: %d", rc,
                           st->btScanTime, BT_PAN_SERVICES_NAP);
                ConnUi_box(ui, "ОШИБКА", text, CONN_BOX_ERROR);
            }
            return -41;
        }
        if (!waitFor(ui, scanWait(st), [] { return g_scanDone.load(); })) {
            Log_printf("Conn_startBT_PAN: fail scan by timeout");
            Bt_closePan();
            errorBox(ui, "Время сканирования истекло", 0);
            return -3;
        }
        static char names[BT_SCAN_MAX][BT_DEVICE_NAME_SIZE];
        int count = scanNames(g_panList, names);
        if (count == 0) {
            Log_printf("Conn_startBT_PAN: fail 0 BT devices found");
            Bt_closePan();
            errorBox(ui, "Bluetooth устройства не найдены!", 0);
            return -41;
        }
        int index = chooseFrom(ui, names, count);
        if (index < 0)
            return -41;
        scanEntry(g_panList, index, address, name);
    }
    // From here on the callbacks accept this device, so the line must stay ahead of panConnect.
    choose(address);

    BtPanRole role;
    memset(&role, 0, sizeof role);
    role.Role = BT_PAN_ROLE_USER;
    Str_copy(role.Name, adapter, sizeof role.Name);
    rc = g_api.panSetRole(role);
    if (rc != 0) {
        Log_printf("Conn_startBT_PAN: fail OsPanSetRole %d", rc);
        Bt_closePan();
        errorBox(ui, "OsPanSetRole ret = %d", rc);
        return -41;
    }
    if (ui) {
        char text[160];
        Str_format(text, sizeof text, "Соединяемся с Bluetooth\n%s", name);
        notice(ui, text);
    }
    BtPanConnect param;
    memset(&param, 0, sizeof param);
    Str_copy(param.Address, address, sizeof param.Address);
    param.Role = BT_PAN_ROLE_USER;
    param.Services = BT_PAN_SERVICES_NAP;
    // A 0 here means only that the request was taken; whether the link comes up is reported later
    // and waited for below.
    rc = g_api.panConnect(param);
    if (rc != 0) {
        Log_printf("Conn_startBT_PAN: fail OsPanConnect %d", rc);
        Bt_closePan();
        errorBox(ui, "OsPanConnect ret = %d", rc);
        return -41;
    }
    // Two things end the wait early: a refusal, or a link that both sources confirm. The callback
    // shows that it is the chosen device, and panCheck that the library still holds the link as
    // connected.
    bool up = waitFor(ui, (uint32_t)st->btConnectWait, [] {
        return g_connectFailure >= 0 || (g_linkConnected && g_api.panCheck() == BT_PAN_CHECK_CONNECTED);
    });
    // A true result from waitFor may also mean a refusal, so the failure code has to be tested
    // again before the link counts as up.
    if (!up || g_connectFailure >= 0) {
        if (g_connectFailure >= 0) {
            Log_printf("Conn_startBT_PAN: fail connection refused, status %d", g_connectFailure.load());
            Bt_closePan();
            failureBox(ui);
            return -41;
        }
        Log_printf("Conn_startBT_PAN: fail connection by timeout");
        Bt_closePan();
        // Looked at only after a time-out, where a failed pairing explains more than the bare
        // "time is up" text.
        if (g_pairFailure >= 0)
            failureBox(ui);
        else
            errorBox(ui, "Время ожидания соединения истекло", 0);
        return -3;
    }
    // Written back only after the link is up, so a failed attempt leaves the state as it was. The
    // next start with the same state then goes straight to this device, without scan or menu.
    if (scanned) {
        Str_copy(st->btAddress, address, sizeof st->btAddress);
        Str_copy(st->btName, name, sizeof st->btName);
    }
    Str_copy(st->btPin, pin, sizeof st->btPin);
    Log_printf("Conn_startBT_PAN: success, now starting TCPIP");
    return Conn_startTCPIP(ui, OS_NET_LINK_BT, st);
}

// --- The serial link --------------------------------------------------------------------------

int Conn_startBT_BrEdrMaster_COM(igUI *ui, ConnState *st)
{
    char adapter[BT_NAME_SIZE];
    adapterName(adapter, sizeof adapter);
    notice(ui, "Инициализация соединения с точкой Bluetooth");
    Log_printf("Conn_startBT_BrEdrMaster_COM: initializing");
    // The same order as in the PAN start: the old link is closed while its handle is still known,
    // and only then are the reports wiped.
    if (g_available && g_api.check() != 0)
        Bt_closePan();
    resetReports();

    int rc = Bt_open(adapter, BT_OPEN_MODE);
    if (rc != 0) {
        Log_printf("Conn_startBT_BrEdrMaster_COM: fail BT module not open (not found) %d", rc);
        Bt_closePan();
        errorBox(ui, "Bluetooth модуль не открыт (не найден)\n(ret = %d)", rc);
        return -1006;
    }
    rc = g_api.setSecurityCallback(&SECURITY_CALLBACKS);
    if (rc != 0) {
        Log_printf("Conn_startBT_BrEdrMaster_COM: fail OsBluetoothSetSecurityCallback %d", rc);
        Bt_closePan();
        errorBox(ui, "OsBluetoothSetSecurityCallback(), ret = %d", rc);
        return -41;
    }
    rc = g_api.bredrSetCallback(&BREDR_CALLBACKS);
    if (rc != 0) {
        Log_printf("Conn_startBT_BrEdrMaster_COM: fail OsBREDRSetCallback %d", rc);
        errorBox(ui, "OsBREDRSetCallback ret = %d", rc);
        return rc;
    }
    BtPairAuth auth;
    memset(&auth, 0, sizeof auth);
    auth.PinEnabled = 1;
    Str_copy(auth.Pin, pinOf(st), sizeof auth.Pin);
    rc = g_api.setPairAuth(auth);
    memset(&auth, 0, sizeof auth);
    if (rc != 0) {
        Log_printf("Conn_startBT_BrEdrMaster_COM: fail OsBluetoothSetPairAuth %d", rc);
        errorBox(ui, "OsBluetoothSetPairAuth ret = %d", rc);
        return rc;
    }

    notice(ui, "Поиск Bluetooth устройств...");
    // Unlike the PAN start, this one scans even when the state already names a device; the list
    // then serves to find that device's name.
    rc = g_api.bredrStartScan(st->btScanTime);
    if (rc != 0) {
        Log_printf("Conn_startBT_BrEdrMaster_COM: fail OsBREDRStartScan %d", rc);
        errorBox(ui, "OsBREDRStartScan ret = %d", rc);
        return rc;
    }
    if (!waitFor(ui, scanWait(st), [] { return g_scanDone.load(); })) {
        Log_printf("Conn_startBT_BrEdrMaster_COM: fail scan by timeout");
        Bt_closePan();
        errorBox(ui, "Время ожидания соединения истекло", 0);
        return -3;
    }
    static char names[BT_SCAN_MAX][BT_DEVICE_NAME_SIZE];
    int count = scanNames(g_bredrList, names);
    // An empty scan ends the start even for a device named in the state, since no connection is
    // tried without scan results.
    if (count == 0) {
        Log_printf("Conn_startBT_BrEdrMaster_COM: fail 0 BT devices found");
        errorBox(ui, "Найдено: %d устройств", 0);
        return -1;
    }

    // The name starts empty and stays so when a device named in the state is not among those
    // found. The connection is still tried, by address alone.
    char address[BT_ADDR_SIZE], name[BT_NAME_SIZE] = "";
    bool fromScan = !st->btAddress[0];
    if (fromScan) {
        int index = chooseFrom(ui, names, count);
        if (index < 0)
            return -1;
        scanEntry(g_bredrList, index, address, name);
    } else {
        Str_copy(address, st->btAddress, sizeof address);
        // The name of the device from the scan, whichever separators the profile used.
        std::lock_guard<std::mutex> lock(g_mutex);
        for (int i = 0; i < count; i++)
            if (sameAddress(g_bredrList.Entries[i].Address, address)) {
                Str_copy(name, g_bredrList.Entries[i].Name, sizeof name);
                break;
            }
    }
    // Needed before the pairing call below, as onPairRequest answers 0 only for the chosen
    // address.
    choose(address);

    if (ui) {
        char text[200];
        Str_format(text, sizeof text, "MAC: %s\nName: %s\nСоединение...", address, name);
        ConnUi_box(ui, "СОЕДИНЕНИЕ", text, CONN_BOX_NOTICE);
    }
    rc = g_api.bredrStartPair(address);
    if (rc != 0) {
        Log_printf("Conn_startBT_BrEdrMaster_COM: fail OsBREDRStartPair %d", rc);
        errorBox(ui, "OsBREDRStartPair ret = %d", rc);
        return rc;
    }
    // Asked for without waiting for onPairResult. A failed pairing is only recorded, and used to
    // explain a time-out.
    rc = g_api.bredrStartSppConnect(address);
    if (rc != 0) {
        Log_printf("Conn_startBT_BrEdrMaster_COM: fail OsBREDRStartSPPConnect %d", rc);
        errorBox(ui, "OsBREDRStartSPPConnect ret = %d", rc);
        return rc;
    }
    // Pairing alone is no link: the serial connection itself must be reported up.
    bool up = waitFor(ui, (uint32_t)st->btConnectWait, [] {
        // The refusal is part of the condition so that it cuts the wait short; the test after the
        // wait tells it apart from success.
        return g_connectFailure >= 0 || (g_linkConnected && g_api.check() == BT_CHECK_SPP_CONNECTED);
    });
    if (!up || g_connectFailure >= 0) {
        if (g_connectFailure >= 0) {
            Log_printf("Conn_startBT_BrEdrMaster_COM: fail connection refused, status %d", g_connectFailure.load());
            failureBox(ui);
        } else {
            Log_printf("Conn_startBT_BrEdrMaster_COM: fail connection by timeout");
            if (g_pairFailure >= 0)
                failureBox(ui);
            else
                errorBox(ui, "Время ожидания соединения истекло", 0);
        }
        return -1;
    }
    if (fromScan)
        Str_copy(st->btAddress, address, sizeof st->btAddress);
    Str_copy(st->btName, name, sizeof st->btName);
    Log_printf("Conn_startBT_BrEdrMaster_COM: success");
    // The link is up but has no byte stream yet; Bt_serialOpen fetches the descriptor when it is
    // first asked for.
    return 0;
}

// --- The serial link's byte stream ------------------------------------------------------------

int Bt_serialOpen()
{
    if (!g_available || !g_linkConnected)
        return -1;
    char address[BT_ADDR_SIZE];
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // A stream that is already open is handed out again, so repeated calls do not ask the
        // library for a second descriptor.
        if (g_serialFd >= 0)
            return g_serialFd;
        Str_copy(address, g_chosen, sizeof address);
    }
    int fd = g_api.bredrGetSppDevice(address);
    if (fd < 0) {
        Log_printf("Bt_serialOpen: fail OsBREDRGetSPPDevice %d", fd);
        return -1;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    // The link may have closed while the library call ran without the mutex. At that moment
    // g_serialFd was still -1, so onSerialClosed had nothing to shut down and the new descriptor
    // has to be closed here.
    if (!g_linkConnected) {
        close(fd); // closed while it was being opened
        return -1;
    }
    g_serialFd = fd;
    return fd;
}

namespace {

// The mutex covers only the read of the number. The descriptor stays open afterwards because the
// library's thread only shuts it down, and closing is left to the main thread.
int serialFd()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_serialFd;
}

} // namespace

int Bt_serialWrite(const void *data, size_t size, int timeoutMs)
{
    int fd = serialFd();
    if (fd < 0 || !g_linkConnected)
        return -1;
    const char *p = static_cast<const char *>(data);
    size_t done = 0;
    uint32_t start = OsGetTickCount();
    while (done < size) {
        // The limit covers the whole write and not each round: with 1000 ms given and 300 used,
        // the next poll waits 700 at most.
        int left = timeoutMs - (int)(OsGetTickCount() - start);
        pollfd pf{fd, POLLOUT, 0};
        // A time-out is not an error: the bytes sent so far are returned, possibly 0, so a caller
        // must compare the result with size.
        if (left <= 0 || poll(&pf, 1, left) <= 0)
            break;
        // MSG_NOSIGNAL turns a broken link into an error code instead of a SIGPIPE that could end
        // the process. MSG_DONTWAIT keeps a large block from holding the call past its limit.
        ssize_t n = send(fd, p + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == ENOTSOCK)
            n = write(fd, p + done, size - done); // a serial device rather than a socket
        // A full buffer or an interrupting signal is no failure; the loop tries again with the
        // time that is left.
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        // A link that breaks gives -1 even when earlier rounds have sent part of the data.
        if (n <= 0)
            return -1;
        done += (size_t)n;
    }
    return (int)done;
}

int Bt_serialRead(void *buf, size_t size, int timeoutMs)
{
    int fd = serialFd();
    if (fd < 0)
        return -1;
    pollfd pf{fd, POLLIN, 0};
    // A negative time would make poll wait without end, so it becomes 0, a look without waiting.
    int ready = poll(&pf, 1, timeoutMs > 0 ? timeoutMs : 0);
    // An interrupted wait counts as nothing received, so that a signal is not taken for a broken
    // link.
    if (ready < 0)
        return errno == EINTR ? 0 : -1;
    // The flag is asked only when nothing is waiting, so it does not keep bytes that are ready
    // from being read after the link is reported closed.
    if (ready == 0)
        return g_linkConnected ? 0 : -1;
    ssize_t n = recv(fd, buf, size, MSG_DONTWAIT);
    if (n < 0 && errno == ENOTSOCK)
        n = read(fd, buf, size);
    if (n > 0)
        return (int)n;
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return 0;
    // A ready stream that gives 0 bytes has ended, which is also how the shutdown in
    // onSerialClosed shows here. It becomes -1 because 0 already means "nothing yet"; size must
    // therefore be above 0.
    return -1;
}

// Ends the byte stream only. The connected flag is left alone, so Bt_serialOpen can ask for a
// descriptor again while the link is up.
void Bt_serialClose()
{
    closeSerialFd();
}
