// The terminal's one network link: the process-wide record `ConnState` that a connection profile
// fills, the bring-up of Ethernet, Wi-Fi and the mobile modem (GPRS) and of IP on a link, the
// default route, the tear-down, and the link quality that the status line shows and the worker
// threads read to learn whether the link is alive.
//
// Threads: bring-up and tear-down run on the main thread under the connection mutex, which the
// profile operations of connprofile.h take (never the starts themselves). The accessors and
// Conn_getLinkState are read without the mutex, also from the bridge and announcer threads.
//
// The link functions take the UI object or null; with null they show nothing and only return
// their codes. Each step is logged with a line that begins with the function's name.
#pragma once

#include <cstdint>

#include "platform/os/os_net.h"

class igUI;

// Link types (the first field of ConnState).
enum ConnType : uint16_t {
    CONN_NONE = 0,
    CONN_WIFI = 1,   // "WIFI", OS link 4
    CONN_GPRS = 2,   // "GPRS", OS link 3
    CONN_ETH1 = 3,   // "ETH1", OS link 2
    CONN_BT_PAN = 5, // "Bluetooth", OS link 9
    CONN_BT_COM = 6, // "BluetoothCOM", OS link 9
};

enum { CONN_DEFAULT_TIMEOUT = 45000, CONN_NAME_SIZE = 64 };

// The indicator word: 1..100 working link of that quality; this bit = not connected; 0 = never set.
enum { CONN_SIGNAL_NOT_CONNECTED = 0x1000 };

struct ConnState {
    uint16_t type;      // ConnType
    int32_t timeout;    // ms, limit for each wait of the bring-up (at least 1000)
    uint8_t dhcp;       // 1 = address by DHCP
    char ip[16];        // after bring-up: the address in use
    char mask[16];
    char gateway[16];
    char dns[16];
    OsWifiParam wifi;   // handed to OsWifiConnect unchanged
    uint8_t simSlot;    // 0-based
    char simPin[48];
    char apn[48];
    char apnUser[48];
    char apnPassword[48];
    char btPin[20];
    uint16_t btScanTime;
    int32_t btConnectWait; // ms
    char btAddress[32];
    char btName[64];
    char name[CONN_NAME_SIZE]; // the profile's "name"
};

// The one record of the process. Written only under the connection mutex on the main thread.
ConnState *Conn_state();

// --- Accessors (no lock) -----------------------------------------------------------------------
int Conn_isUp();                // 1 when a link type is set
int Conn_isGprs();              // 1 on the modem link
int Conn_getTimeout();          // profile time-out in ms, 0 when no link
const char *Conn_getIp();       // the address in use
const char *Conn_getName();     // the last profile brought up ("" before the first)
uint16_t Conn_getSignal();      // the indicator word
// Link quality 1..100, or -1 when the link is down or not yet measured. Measures the link itself
// (the OS is asked at most once a second), so it is live with or without a status-line indicator.
// Any thread.
int Conn_getLinkState();

// --- Link operations (main thread; codes below 0 are failures) -------------------------------
// IP on a link: DHCP (when the record asks for it or has no address) or the static configuration,
// then the default route and the read-back. 0, -10 DHCP not started, -11 DHCP failed or timed out,
// -12 static configuration refused, -13 route refused.
int Conn_startTCPIP(igUI *ui, int link, ConnState *st);
// 0, -1 key needed without a UI (or no password dialog), -5 password dialog cancelled,
// -20 module not opened, -21 no access point, -22 SSID not found, -23 association failed,
// or a code of Conn_startTCPIP.
int Conn_startWiFi(igUI *ui, ConnState *st);
// 0, -13 route refused, -30 modem not reserved, -31 SIM slot not selected, -32 SIM not ready,
// -33 log-in failed (5 tries or the time-out).
int Conn_startGPRS(igUI *ui, ConnState *st);
// Points the default route at the current link (failures are only logged).
void Conn_SetRoute();
// Tears the current link down and clears the record (the last name and the indicator stay).
void Conn_reset();
// Value callback of the status-line object "netlevel": sets its text and returns the indicator
// word. `indicator` is the status-line object (may be null: only the word is computed).
class igStatusObj;
uint16_t Conn_drawIndicator(igStatusObj *indicator);

// --- Internal to the connection layer (connprofile.cpp) ---------------------------------------
// The connection mutex (plain, not recursive).
void Conn_lock();
void Conn_unlock();
// Remembers the name of the profile just brought up.
void Conn_setLastName(const char *name);
// Marks the current link as not alive until it is measured again (after a failed repeat).
void Conn_markLinkLost();
// Forgets the last measurement so that the next read asks the OS at once.
void Conn_forgetMeasurement();
// The link was (re)started successfully: it is measured afresh.
void Conn_clearLinkLost();
