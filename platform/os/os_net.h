// The terminal OS library's network part as the program calls it: IP configuration, DHCP and the
// default route of each link, the Wi-Fi module and the mobile modem. All calls run on the caller's
// thread and are safe from several threads (one lock inside).
//
// On the simulated terminal every link is loopback: addresses are recorded, not put on real
// interfaces, and what the links do is scripted by files in the sandbox (read on each call, so a
// test or a person may change them while the program runs):
//   sim/net     DHCP and route behaviour:        dhcp_busy=N (polls answered 1, default 3),
//               dhcp_result=CODE (default 0), dhcp_ip / dhcp_mask / dhcp_gw / dhcp_dns
//               (default 127.0.0.1, 255.0.0.0, 127.0.0.1, 127.0.0.1), setconfig_result=CODE,
//               route_result=CODE, start_dhcp_result=CODE (each default 0)
//   sim/route   written by OsNetSetRoute: the link id that owns the default route
//   sim/bt.pan  the lease of the Bluetooth PAN link (ip=ADDRESS), laid by the Bluetooth library
//               while its PAN link is up: DHCP on link 9 hands out that address, and fails
//               without the file
//   sim/wifi    open_result=CODE, connect_polls=N (OsWifiCheck answers 1 N times, default 2),
//               and one access point a line: ap=SSID;auth;encrypt;key;signal_dBm
//               (auth 1 = open network; the key is compared for the WPA kinds 5, 7, 9)
//   sim/modem   lock_result, selsim_result, slots (default 1), sim (0 = no SIM card),
//               pin (the SIM's PIN, empty = none), login=CODE,CODE,... (results of the successive
//               OsWlLogin calls after each OsWlLock, the last one repeats; default 0), login_busy=N (after a login
//               answered 1, OsWlCheck answers 1 N times, then 0), logout_busy=N (answers 2 after
//               OsWlLogout, default 1), check=CODE (OsWlCheck always answers CODE), logged_in=1
//               (the modem is logged in already when the program first asks), signal=0..5,
//               ip=ADDR (address of the modem link, default 127.0.0.1)
//   sim/wifi.log, sim/modem.log   one line per connect / log-in the program asked for (no keys)
//   /sys/class/net/eth1/carrier   created with "1" when Ethernet (link 2) is first configured;
//               write "0" into it to pull the cable.
// Simulator state (DHCP progress, associations, modem state) starts afresh when the sandbox root
// changes, so each test's root sees a fresh terminal.
#pragma once

#include <cstdint>

// Link ids of the terminal OS.
enum { OS_NET_LINK_ETH = 2, OS_NET_LINK_WL = 3, OS_NET_LINK_WIFI = 4, OS_NET_LINK_BT = 9 };

// Result codes used by the simulated network (the OS's own numbering).
enum {
    OS_ERR_TIMEOUT = -1001,
    OS_ERR_NO_DEVICE = -1004,
    OS_ERR_NO_CONNECTION = -1012,
    OS_ERR_NET_PARAM = -3305,
    OS_ERR_DHCP = -3313,
    OS_ERR_WIFI_AUTH = -3351,
    OS_ERR_WIFI_NO_AP = -3352,
    OS_ERR_WL_NOT_LOCKED = -3501,
    OS_ERR_SIM_PIN_NEEDED = -3504,
    OS_ERR_SIM_BAD_PIN = -3508,
    OS_ERR_SIM_MISSING = -3509,
    OS_ERR_WL_REGISTER = -3510,
    OS_ERR_WL_REFUSED_NO_TRY = -1011,
};

// --- IP on a link -------------------------------------------------------------------------
int OsNetStopDhcp(int link);
// 0 = DHCP client started on the link.
int OsNetStartDhcp(int link);
// 0 = address obtained, 1 = still working, other = error code.
int OsNetCheckDhcp(int link);
// Static configuration: four dotted IPv4 texts (gateway and DNS may be empty). 0 = set.
int OsNetSetConfig(int link, const char *ip, const char *mask, const char *gateway, const char *dns);
// 0 = the default route now goes through the link (the link must have an address).
int OsNetSetRoute(int link);
// Fills four 16-byte texts with the configuration in use (empty texts for an unconfigured link);
// 0, or OS_ERR_NO_CONNECTION when the link has no address. Null outputs are skipped.
int OsNetGetConfig(int link, char *ip, char *mask, char *gateway, char *dns);
// The link that owns the default route, or -1 (simulator read-back).
int OsNetGetRoute();

// --- Wi-Fi ----------------------------------------------------------------------------------
// One scan result entry (76 bytes): SSID at 0, authentication kind at 68, encryption bits at 72.
struct OsWifiScanEntry {
    char Ssid[68];
    int32_t Auth;
    int32_t Encrypt;
};
static_assert(sizeof(OsWifiScanEntry) == 76, "scan entry layout");

enum { OS_WIFI_KEY_MAX = 64, OS_WIFI_EAP_TEXT = 132, OS_WIFI_SCAN_MAX = 32 };

struct OsWifiPskKey {
    char Key[OS_WIFI_KEY_MAX];
    int32_t KeyLen;
};
struct OsWifiEapKey {
    int32_t Method;
    char Password[OS_WIFI_EAP_TEXT];
    char Identity[OS_WIFI_EAP_TEXT];
    char CaCert[OS_WIFI_EAP_TEXT];
    char ClientCert[OS_WIFI_EAP_TEXT];
    char PrivateKey[OS_WIFI_EAP_TEXT];
    char PrivateKeyPass[OS_WIFI_EAP_TEXT];
};
// The parameter block of OsWifiConnect. Auth: 1 open (no key), 5 WPA, 6 WPA-EAP, 7 WPA/WPA2,
// 8 WPA/WPA2-EAP, 9 WPA2, 10 WPA2-EAP, 0 not given. Encrypt bits: 0x04 WEP, 0x10 AES, 0x20 TKIP.
struct OsWifiParam {
    char Ssid[64];
    int32_t Auth;
    int32_t Encrypt;
    union {
        OsWifiPskKey Psk;
        OsWifiEapKey Eap;
    } Key;
};

// Below 0 = the module cannot be used.
int OsWifiOpen();
int OsWifiClose();
// Fills up to `max` entries; returns their number (0 = none found, below 0 = error).
int OsWifiScan(OsWifiScanEntry *list, int max);
// 0 connected, 1 connecting, other = error. The second argument is reserved (0).
int OsWifiConnect(const OsWifiParam *param, int flags);
// Same codes as OsWifiConnect; fills the SSID (64), BSSID (32) and signal in dBm (each may be null).
int OsWifiCheck(char *ssid, char *bssid, int *signalDbm);
int OsWifiDisconnect();

// --- Mobile modem ---------------------------------------------------------------------------
// 0 logged in, 1 logging in, 2 logging out, other = not logged in.
int OsWlCheck();
// 0 = the modem is reserved for this program.
int OsWlLock();
int OsWlUnLock();
// 0 = the 0-based SIM slot is selected.
int OsWlSelSim(int slot);
// PIN or null; 0 = SIM ready.
int OsWlInit(const char *pin);
// 0 logged in, 1 or 2 busy, OS_ERR_WL_REFUSED_NO_TRY (-1011) refused without counting a try,
// other = error.
int OsWlLogin(const char *apn, const char *user, const char *password, int auth, int flags,
              int timeoutMs, int reserved);
int OsWlLogout();
// Signal level 0..5.
int OsWlGetSignal();
