// The link layer: the one ConnState record, the Ethernet / Wi-Fi / GPRS bring-up and IP on a link,
// the default route, the tear-down and the measured link quality. Profiles, the choice of a
// profile and the connection mutex's callers are in connprofile.cpp; Bluetooth starts in bt.cpp.
#include "comms/conn.h"

#include "comms/bt.h"
#include "comms/connui.h"
#include "foundation/str.h"
#include "platform/os/os.h"
#include "platform/os/sandbox.h"
#include "foundation/log.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

// Brings up one network link on a ConnState given by the caller, reports on it and takes it down,
// with g_state as the record that the accessors read. Wi-Fi hands over to Conn_startTCPIP for its
// address, while GPRS sets the route and reads the address back itself. The starts write what they
// learn into the record they are given, so a caller can pass g_state or a copy of it. Conn_reset
// picks the tear-down by g_state.type and clears the record last. Link quality sits in a cache
// with its own mutex, so it can be read while a bring-up holds the connection mutex.
static ConnState g_state;
// Kept outside g_state because Conn_reset zeroes the whole record and the name must outlive the
// link.
static char g_lastName[CONN_NAME_SIZE];
static int g_ipLink;
// No start function and not Conn_reset takes this mutex. They run inside a section that the caller
// has already locked, and locking again on the same thread would hang.
static std::mutex g_connMutex;

ConnState *Conn_state()
{
    return &g_state;
}

void Conn_lock()
{
    g_connMutex.lock();
}

void Conn_unlock()
{
    g_connMutex.unlock();
}

void Conn_setLastName(const char *name)
{
    Str_copy(g_lastName, name ? name : "", sizeof g_lastName);
}

// The type is set as soon as the profile has been read into g_state, so this already gives 1 while
// the bring-up is still running. A failed start goes back to 0 when the record is cleared.
int Conn_isUp()
{
    return g_state.type != CONN_NONE ? 1 : 0;
}

int Conn_isGprs()
{
    return g_state.type == CONN_GPRS ? 1 : 0;
}

int Conn_getTimeout()
{
    return g_state.type != CONN_NONE ? g_state.timeout : 0;
}

// Points into g_state itself, so the text changes under the reader when a link is brought up or
// reset. Copy it if it must last.
const char *Conn_getIp()
{
    return g_state.ip;
}

const char *Conn_getName()
{
    return g_lastName;
}

// --- Helpers ----------------------------------------------------------------------------------

static uint32_t elapsedSince(uint32_t start)
{
    // The unsigned subtraction stays right when the tick counter wraps: a start of 0xFFFFFFF0 and
    // a present count of 0x10 give 0x20, which is 32 ms.
    return OsGetTickCount() - start;
}

static uint32_t waitLimit(const ConnState *st)
{
    // A time-out below one second, including the 0 of a cleared record, is replaced by the
    // default: 999 gives 45000, 1000 stays 1000.
    return st->timeout >= 1000 ? (uint32_t)st->timeout : (uint32_t)CONN_DEFAULT_TIMEOUT;
}

// "ОШИБКА" box (flags 9) with a formatted text; nothing without a UI.
static void errorBox(igUI *ui, const char *text)
{
    if (ui)
        ConnUi_box(ui, "ОШИБКА", text, 9);
}

// The text of an OS code after a line feed, or nothing when the OS has no text for it.
static void appendOsText(char *text, size_t size, int code)
{
    const char *os = ConnUi_osErrorText(code);
    if (os && *os)
        Str_appendFormat(text, size, "\n%s", os);
}

// The format must take exactly one int, the code. The OS text for that code follows on a line of
// its own when there is one.
static void codeBox(igUI *ui, const char *format, int code)
{
    if (!ui)
        return;
    char text[256];
    Str_format(text, sizeof text, format, code);
    appendOsText(text, sizeof text, code);
    errorBox(ui, text);
}

// --- IP on a link -----------------------------------------------------------------------------

int Conn_startTCPIP(igUI *ui, int link, ConnState *st)
{
    Log_printf("Conn_startTCPIP: initializing");
    g_ipLink = link;
    // Stopped before either branch, so that a DHCP client from an earlier bring-up does not keep
    // working on a link that now gets a fixed address or a new request.
    OsNetStopDhcp(link);

    // A static profile without an address falls back to DHCP, and the record is changed to say so.
    // The old addresses are wiped, so a failed request does not leave them looking valid.
    if (st->dhcp || !st->ip[0]) {
        st->dhcp = 1;
        st->ip[0] = st->mask[0] = st->gateway[0] = st->dns[0] = 0;
        if (ui)
            ConnUi_box(ui, "СОЕДИНЕНИЕ", "Получение адреса (DHCP)", 4);
        int rc = OsNetStartDhcp(link);
        if (rc != 0) {
            Log_printf("Conn_startTCPIP: fail OsNetStartDhcp %d", rc);
            codeBox(ui, "Ошибка StartDHCP\nerror %i", rc);
            return -10;
        }
        uint32_t start = OsGetTickCount();
        // Code 1 means the request is still running. The first check comes after 200 ms, and the
        // loop ends on success, on an error or when the profile's limit has passed.
        do {
            OsSleep(200);
            ConnUi_refresh(ui);
            rc = OsNetCheckDhcp(link);
        } while (rc == 1 && elapsedSince(start) < waitLimit(st));
        if (rc != 0) {
            // A code that is still 1 here means the limit ran out, so it is turned into a real OS
            // error that has a text for the log and the box.
            if (rc == 1)
                rc = OS_ERR_TIMEOUT;
            Log_printf("Conn_startTCPIP: fail OsNetCheckDhcp %d", rc);
            codeBox(ui, "Ошибка CheckDHCP\nerror %i", rc);
            return -11;
        }
    } else {
        int rc = OsNetSetConfig(link, st->ip, st->mask, st->gateway, st->dns);
        if (rc != 0) {
            Log_printf("Conn_startTCPIP: fail OsNetSetConfig %d", rc);
            codeBox(ui, "Ошибка NetSetConfig\nerror %i", rc);
            return -12;
        }
    }

    int rc = OsNetSetRoute(link);
    if (rc != 0) {
        Log_printf("Conn_startTCPIP: fail OsNetSetRoute %d", rc);
        codeBox(ui, "Ошибка OsNetSetRoute\n(err = %i)", rc);
        return -13;
    }
    // Read back for both branches: this is how the address assigned by DHCP gets into the record,
    // where Conn_getIp finds it.
    OsNetGetConfig(link, st->ip, st->mask, st->gateway, st->dns);
    Log_printf("Conn_startTCPIP: success %s,%s,%s,%s", st->ip, st->mask, st->gateway, st->dns);
    return 0;
}

// --- Wi-Fi ------------------------------------------------------------------------------------

static bool eapKind(int auth)
{
    // These are the values authOf in connprofile.cpp gives the three _EAP names. ConnState_read
    // makes the same test to decide which key structure it fills, so both lists must change
    // together.
    return auth == 6 || auth == 8 || auth == 10;
}

int Conn_startWiFi(igUI *ui, ConnState *st)
{
    OsWifiParam &w = st->wifi;
    w.Ssid[sizeof w.Ssid - 1] = 0;
    if (ui)
        ConnUi_box(ui, "СОЕДИНЕНИЕ", "Инициализация соединения с точкой доступа WIFI", 4);
    Log_printf("Conn_startWiFi: initializing %s", w.Ssid);

    char text[384];
    // The module is closed and given a pause before it is opened, so a start repeated by
    // Conn_check does not build on the state of the earlier one.
    OsWifiClose();
    OsSleep(200);
    int rc = OsWifiOpen();
    if (rc < 0) {
        Log_printf("Conn_startWiFi: fail OsWifiOpen %d", rc);
        if (ui) {
            Str_format(text, sizeof text, "WiFi модуль не открыт (%i)\n\n%s", rc, ConnUi_osErrorText(rc));
            errorBox(ui, text);
        }
        return -20;
    }

    // Auth 0 means the profile named no known authentication, so it is taken from the air. The
    // values found are stored in the record, and a later repeat with a non-zero Auth skips the
    // scan.
    if (w.Auth == 0) {
        // Static storage is shared by all calls, so two starts must not overlap. The connection
        // mutex held by the callers ensures that.
        static OsWifiScanEntry list[OS_WIFI_SCAN_MAX];
        int n = OsWifiScan(list, OS_WIFI_SCAN_MAX);
        if (n <= 0) {
            Log_printf("Conn_startWiFi: fail OsWifiScan %d", n);
            if (ui) {
                Str_format(text, sizeof text, "Не найдены WiFi AP (%i)\n\n%s", n, ConnUi_osErrorText(n));
                errorBox(ui, text);
            }
            return -21;
        }
        int found = -1;
        // The first entry with exactly the same name wins, even when several access points share
        // the SSID. Each name is terminated before it is compared.
        for (int i = 0; i < n && found < 0; i++) {
            list[i].Ssid[sizeof list[i].Ssid - 1] = 0;
            if (strcmp(list[i].Ssid, w.Ssid) == 0)
                found = i;
        }
        if (found < 0) {
            Log_printf("Conn_startWiFi: fail SSID %s not found", w.Ssid);
            return -22;
        }
        w.Auth = list[found].Auth;
        w.Encrypt = list[found].Encrypt;
    }

    // A missing key is asked for only where a pre-shared key is used: WPA2 (9) with no key opens
    // the dialog, while WPA2_EAP (10) goes on with its own credentials.
    if (w.Auth != 1 && !eapKind(w.Auth) && w.Key.Psk.Key[0] == 0) {
        if (!ui)
            return -1;
        char key[OS_WIFI_KEY_MAX] = "";
        int asked = ConnUi_askWifiKey(ui, w.Ssid, key, sizeof key);
        if (asked < 0)
            return -1;
        if (asked == 0)
            return -5;
        // The typed key goes into the record, so a repeated start from a copy of that record does
        // not ask the user again.
        Str_copy(w.Key.Psk.Key, key, sizeof w.Key.Psk.Key);
        w.Key.Psk.KeyLen = (int32_t)strlen(w.Key.Psk.Key);
        memset(key, 0, sizeof key);
    }

    if (ui) {
        Str_format(text, sizeof text, "Соединяемся с AP\n%s", w.Ssid);
        ConnUi_box(ui, "СОЕДИНЕНИЕ", text, 4);
    }
    rc = OsWifiConnect(&w, 0);
    uint32_t start = OsGetTickCount();
    // Only code 1, association in progress, is polled. An immediate 0 or an error from
    // OsWifiConnect skips the loop.
    while (rc == 1 && elapsedSince(start) < waitLimit(st)) {
        OsSleep(200);
        char ssid[64], bssid[32];
        int signal = 0;
        rc = OsWifiCheck(ssid, bssid, &signal);
        ConnUi_refresh(ui);
    }
    if (rc != 0) {
        Log_printf("Conn_startWiFi: fail OsWifiConnect %d,%s", rc, w.Ssid);
        if (rc == 1)
            rc = OS_ERR_TIMEOUT;
        if (ui) {
            Str_format(text, sizeof text, "Ошибка соединения с AP (%i)\n%s\n%s", rc, w.Ssid, ConnUi_osErrorText(rc));
            errorBox(ui, text);
        }
        return -23;
    }
    Log_printf("Conn_startWiFi: success, now starting TCPIP %s", w.Ssid);
    return Conn_startTCPIP(ui, OS_NET_LINK_WIFI, st);
}

// --- GPRS -------------------------------------------------------------------------------------

// The PIN never reaches the log.
static const char *maskedPin(const char *pin)
{
    return pin && *pin ? "****" : "";
}

int Conn_startGPRS(igUI *ui, ConnState *st)
{
    char text[384];
    if (ui)
        ConnUi_box(ui, "СОЕДИНЕНИЕ", "Инициализация соединения с оператором связи GPRS/GSM", 4);
    Log_printf("Conn_startGPRS: initializing %d,%s,%s", st->simSlot, maskedPin(st->simPin), st->apn);
    uint32_t limit = waitLimit(st);

    // A modem that is already connected keeps its session: reserving, SIM selection and log-in are
    // skipped, and only the route and the address are renewed.
    int rc = OsWlCheck();
    if (rc == 0) {
        Log_printf("Conn_startGPRS: OsWlCheck returned OK (already connected)");
    } else {
        rc = OsWlLock();
        if (rc != 0) {
            Log_printf("Conn_startGPRS: fail OsWlLock %d", rc);
            if (ui) {
                Str_format(text, sizeof text, "GPRS модуль не открыт (%i)\n\n%s", rc, ConnUi_osErrorText(rc));
                errorBox(ui, text);
            }
            return -30;
        }
        rc = OsWlSelSim(st->simSlot);
        if (rc != 0) {
            Log_printf("Conn_startGPRS: fail OsWlSelSim(%d) %d", st->simSlot, rc);
            if (ui) {
                // The record counts slots from 0 and the message from 1, so slot 0 is shown as
                // SIM1.
                Str_format(text, sizeof text, "Ошибка выбора слота SIM%u (%i)\n\n%s", st->simSlot + 1u, rc,
                           ConnUi_osErrorText(rc));
                errorBox(ui, text);
            }
            return -31;
        }
        // An empty PIN is passed as null rather than as an empty string.
        rc = OsWlInit(st->simPin[0] ? st->simPin : nullptr);
        if (rc != 0) {
            Log_printf("Conn_startGPRS: fail OsWlInit(%s) %d", maskedPin(st->simPin), rc);
            if (ui) {
                Str_format(text, sizeof text, "Не удалось инициализировать SIM карту (%i)\n\n%s", rc,
                           ConnUi_osErrorText(rc));
                errorBox(ui, text);
            }
            return -32;
        }
        // A modem still logging out is waited for, but not for longer than the profile allows.
        uint32_t start = OsGetTickCount();
        while ((rc = OsWlCheck()) == 2 && elapsedSince(start) < limit) {
            OsSleep(200);
            ConnUi_refresh(ui);
        }
        if (ui)
            ConnUi_box(ui, "СОЕДИНЕНИЕ", "Соединяемся с провайдером", 4);

        int tries = 0;
        start = OsGetTickCount();
        // Each round either logs in or, while the code is 1 or 2, only asks for the state again. A
        // log-in that follows a "refused, no try" answer is not counted, so such refusals are
        // bounded by the time limit alone. Five counted log-ins that all fail end the loop with
        // tries at 5.
        do {
            OsSleep(200);
            ConnUi_refresh(ui);
            if (rc != 1 && rc != 2) {
                if (rc != OS_ERR_WL_REFUSED_NO_TRY)
                    tries++;
                rc = OsWlLogin(st->apn, st->apnUser, st->apnPassword, 255, 0, 60000, 0);
            } else {
                rc = OsWlCheck();
            }
        } while (rc != 0 && tries < 5 && elapsedSince(start) < limit);
        if (rc != 0) {
            Log_printf("Conn_startGPRS: fail after %d attempts OsWlLogin %d", tries, rc);
            // The log line above keeps the modem's own code. Only the box shows the time-out, and
            // the caller gets -33 in both cases.
            if (elapsedSince(start) >= limit)
                rc = OS_ERR_TIMEOUT;
            if (ui) {
                Str_format(text, sizeof text, "Ошибка соединения с провайдером (%i)\n\n%s", rc, ConnUi_osErrorText(rc));
                errorBox(ui, text);
            }
            return -33;
        }
    }

    rc = OsNetSetRoute(OS_NET_LINK_WL);
    if (rc != 0) {
        Log_printf("Conn_startGPRS: fail OsNetSetRoute(NET_LINK_WL) %d", rc);
        codeBox(ui, "Ошибка OsNetSetRoute\n(err = %i)", rc);
        return -13;
    }
    OsNetGetConfig(OS_NET_LINK_WL, st->ip, st->mask, st->gateway, st->dns);
    Log_printf("Conn_startGPRS: success %s,%s,%s,%s", st->ip, st->mask, st->gateway, st->dns);
    return 0;
}

// --- Route and tear-down ----------------------------------------------------------------------

static int linkOf(uint16_t type)
{
    // 0 stands for "no OS link", on which Conn_SetRoute returns without touching the route.
    switch (type) {
    case CONN_WIFI: return OS_NET_LINK_WIFI;
    case CONN_GPRS: return OS_NET_LINK_WL;
    case CONN_ETH1: return OS_NET_LINK_ETH;
    case CONN_BT_PAN:
    case CONN_BT_COM: return OS_NET_LINK_BT;
    default: return 0;
    }
}

void Conn_SetRoute()
{
    int link = linkOf(g_state.type);
    if (!link)
        return;
    int rc = OsNetSetRoute(link);
    if (rc != 0)
        Log_printf("Conn_SetRoute fail OsNetSetRoute(%d) err=%d", g_state.type, rc);
}

// The caller must hold the connection mutex. Each case still needs the type and the time-out, so
// the record is zeroed only after the switch.
void Conn_reset()
{
    switch (g_state.type) {
    case CONN_WIFI: {
        int rc = OsWifiDisconnect();
        OsWifiClose();
        Log_printf("Conn_reset: reset WIFI (OsWifiDisconnect %d)", rc);
        break;
    }
    case CONN_GPRS: {
        if (OsWlCheck() == 0) {
            OsWlLogout();
            uint32_t start = OsGetTickCount();
            uint32_t limit = waitLimit(&g_state);
            // State 2 is a log-out in progress. It is given time to finish before the modem is
            // released below.
            while (OsWlCheck() == 2 && elapsedSince(start) < limit)
                OsSleep(200);
        }
        // Done whether or not the modem was logged in, so a start that failed after OsWlLock also
        // gives the modem back when Conn_startProfile resets the link.
        OsWlUnLock();
        Log_printf("Conn_reset: reset GPRS");
        break;
    }
    case CONN_ETH1:
        Log_printf("Conn_reset: reset ETH1");
        break;
    case CONN_BT_PAN:
        Bt_closePan();
        Log_printf("Conn_reset: reset BT");
        break;
    default:
        break;
    }
    memset(&g_state, 0, sizeof g_state);
}

// --- Link quality -----------------------------------------------------------------------------

static std::mutex g_measureMutex;
// Atomic so that Conn_getSignal can read the last word without waiting for a measurement that
// holds g_measureMutex.
static std::atomic<uint16_t> g_signal{0};
static bool g_measured;
static uint16_t g_measuredType;
static uint32_t g_measuredAt;
static char g_signalText[16];
static std::atomic<bool> g_linkLost{false};

void Conn_markLinkLost()
{
    // The flag is set before the cached answer is dropped. In the other order a thread could
    // measure in between and keep a live-looking word for up to a second.
    g_linkLost = true;
    Conn_forgetMeasurement();
}

void Conn_forgetMeasurement()
{
    std::lock_guard<std::mutex> lock(g_measureMutex);
    g_measured = false;
}

void Conn_clearLinkLost()
{
    g_linkLost = false;
    Conn_forgetMeasurement();
}

static bool ethernetCarrier()
{
    FILE *f = Sandbox_fopen("/sys/class/net/eth1/carrier", "r");
    if (!f)
        return false;
    char line[32] = "";
    // A file that opens but cannot be read counts as no carrier, the same as a content of "0".
    bool up = fgets(line, sizeof line, f) && strtol(line, nullptr, 10) != 0;
    fclose(f);
    return up;
}

// Asks the OS about the current link (at most once a second, and at once when the link type
// changed since the last answer); fills the indicator text when asked for.
static uint16_t measure(char *text, size_t size)
{
    // Held during the OS query too, so threads that ask at the same moment wait and then share one
    // answer. It also guards g_signalText while it is copied out.
    std::lock_guard<std::mutex> lock(g_measureMutex);
    uint16_t type = g_state.type;
    if (!g_measured || g_measuredType != type || elapsedSince(g_measuredAt) >= 1000) {
        // Every case starts from "not connected" with an empty text, so a failed query needs no
        // handling of its own.
        uint16_t word = CONN_SIGNAL_NOT_CONNECTED;
        g_signalText[0] = 0;
        switch (type) {
        case CONN_WIFI: {
            char ssid[64], bssid[32];
            int dbm = -100;
            int rc = OsWifiCheck(ssid, bssid, &dbm);
            // Shifts dBm to a scale from 0: -60 gives 40, and -110 is raised to 0. While
            // association is still running the same 40 becomes 0x1000 + 40 = 4136.
            int level = dbm + 100;
            if (level < 0)
                level = 0;
            if (rc == 0 || rc == 1) {
                snprintf(g_signalText, sizeof g_signalText, "%i", level);
                word = (uint16_t)(level + (rc == 1 ? CONN_SIGNAL_NOT_CONNECTED : 0));
            }
            break;
        }
        case CONN_GPRS: {
            int s = OsWlGetSignal();
            // The modem reports 0 to 5 bars, so 3 becomes 60. No bars count as not connected, and
            // a value outside the range leaves the default word.
            if (s >= 0 && s <= 5) {
                int level = s * 20;
                snprintf(g_signalText, sizeof g_signalText, "%i", level);
                word = (uint16_t)(level + (s == 0 ? CONN_SIGNAL_NOT_CONNECTED : 0));
            }
            break;
        }
        case CONN_ETH1:
            if (ethernetCarrier())
                word = 100;
            break;
        case CONN_BT_PAN:
            // A PAN link whose device has gone (out of range, switched off) is no longer alive.
            if (Bt_panLinkUp()) {
                snprintf(g_signalText, sizeof g_signalText, "BT");
                // A PAN link has no measured strength here, so a live one gets a fixed low quality
                // and the text "BT".
                word = 5;
            }
            break;
        default:
            break;
        }
        // A link whose repeat failed is not alive, whatever its radio says.
        if (g_linkLost)
            word |= CONN_SIGNAL_NOT_CONNECTED;
        g_signal = word;
        g_measured = true;
        g_measuredType = type;
        g_measuredAt = OsGetTickCount();
    }
    if (text)
        Str_copy(text, g_signalText, size);
    return g_signal;
}

uint16_t Conn_getSignal()
{
    return g_signal;
}

int Conn_getLinkState()
{
    uint16_t word = measure(nullptr, 0);
    // Both 0 (never measured) and a word with the not-connected bit, such as 4136, give -1.
    // Callers therefore need no knowledge of the bit.
    return (word & 0xFFFF) != 0 && word <= 100 ? (int)word : -1;
}

uint16_t Conn_drawIndicator(igStatusObj *indicator)
{
    char text[16];
    uint16_t word = measure(text, sizeof text);
    if (indicator)
        ConnUi_setIndicatorText(indicator, text);
    return word;
}
