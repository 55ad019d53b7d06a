// Connection profiles of "settings.xml" and the operations around them: reading a profile into the
// link record, choosing one (by name or by menu), bringing it up and down under the connection
// mutex, the connection bracket of the jobs, and the main loop's connection chooser.
#include "comms/connprofile.h"

#include "comms/bt.h"
#include "comms/connui.h"
#include "comms/hosts.h"
#include "comms/sock.h"
#include "foundation/settings.h"
#include "foundation/str.h"
#include "foundation/text.h"
#include "foundation/path.h"
#include "foundation/log.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <openssl/ssl.h>
#include <string>
#include <vector>

// --- Time-out text ----------------------------------------------------------------------------

int Str_parseTimeout(const char *text, int def)
{
    // Turns a time-out text into milliseconds of at least 1000. A text that does not start with a
    // digit or has an unknown unit gives the default, itself raised to 1000 if smaller: a default
    // of 0 becomes 45000, one of 500 becomes 1000.
    int fallback = def > 0 ? def : CONN_DEFAULT_TIMEOUT;
    if (fallback < 1000)
        fallback = 1000;
    if (!text || *text < '0' || *text > '9')
        return fallback;
    long long n = 0;
    const char *p = text;
    while (*p >= '0' && *p <= '9') {
        // Stops growing once INT_MAX is reached but still walks over the remaining digits, so the
        // unit is found. The largest value left, about 21 billion, can be multiplied by 1000
        // without overflowing a long long.
        if (n < INT_MAX)
            n = n * 10 + (*p - '0');
        p++;
    }
    while (*p == ' ' || *p == '\t')
        p++;
    bool seconds;
    // "ms" is tested before "s". Without a unit the size decides: "30" is taken as seconds and
    // gives 30000, "1500" as milliseconds and stays 1500, while "500ms" is raised to 1000.
    if ((p[0] == 'm' || p[0] == 'M') && (p[1] == 's' || p[1] == 'S'))
        seconds = false;
    else if (p[0] == 's' || p[0] == 'S')
        seconds = true;
    else if (p[0] == 0)
        seconds = n < 1000;
    else
        return fallback;
    if (seconds)
        n *= 1000;
    if (n > INT_MAX)
        n = INT_MAX;
    return n < 1000 ? 1000 : (int)n;
}

// --- Profile reader ---------------------------------------------------------------------------

static const char *attr(mxml_node_t *e, const char *name)
{
    return mxmlElementGetAttr(e, name);
}

static void copyAttr(mxml_node_t *e, const char *name, char *dst, size_t size)
{
    // A missing attribute leaves the target as it was, which is empty here because ConnState_read
    // zeroes the record first.
    const char *v = attr(e, name);
    if (v)
        Str_copy(dst, v, size);
}

// A file of the data folder as a full path.
static void copyDataPath(mxml_node_t *e, const char *name, char *dst, size_t size)
{
    const char *v = attr(e, name);
    // Returning early keeps the field empty. Otherwise a missing file name would leave the bare
    // folder path, which looks like a configured certificate.
    if (!v)
        return;
    Str_copy(dst, Path_getDataDir(), size);
    Str_cat(dst, v, size);
}

static uint16_t typeOf(const char *text)
{
    static const struct {
        const char *text;
        uint16_t type;
    } kTypes[] = {{"WIFI", CONN_WIFI}, {"GPRS", CONN_GPRS}, {"ETH1", CONN_ETH1},
                  {"Bluetooth", CONN_BT_PAN}, {"BluetoothCOM", CONN_BT_COM}};
    // The match is exact and case-sensitive. An unknown or missing type gives CONN_NONE, on which
    // ConnState_read rejects the profile.
    if (!text)
        return CONN_NONE;
    for (const auto &t : kTypes)
        if (strcmp(text, t.text) == 0)
            return t.type;
    return CONN_NONE;
}

static int32_t authOf(const char *text)
{
    static const struct {
        const char *text;
        int32_t auth;
    } kAuth[] = {{"WPA", 5}, {"WPA_EAP", 6}, {"WPA_WPA2", 7}, {"WPA_WPA2_EAP", 8}, {"WPA2", 9}, {"WPA2_EAP", 10}};
    // 0 for a missing or unknown name makes Conn_startWiFi scan for the access point and take both
    // authentication and encryption from it, so the profile's "encrypt" value is then replaced.
    if (!text)
        return 0;
    for (const auto &a : kAuth)
        if (strcmp(text, a.text) == 0)
            return a.auth;
    return 0;
}

static int32_t encryptOf(const char *text)
{
    if (!text)
        return 0;
    if (strcmp(text, "WEP") == 0)
        return 0x04;
    if (strcmp(text, "AES") == 0)
        return 0x10;
    if (strcmp(text, "TKIP") == 0)
        return 0x20;
    return 0;
}

static long number(mxml_node_t *e, const char *name, long def)
{
    const char *v = attr(e, name);
    // A value without digits reads as 0, not as the default: dhcp="yes" turns DHCP off, though
    // Conn_startTCPIP turns it on again if the profile has no address.
    return v ? strtol(v, nullptr, 10) : def;
}

int ConnState_read(mxml_node_t *profile, ConnState *st)
{
    if (!st)
        return -1;
    // Zeroed before anything can fail, so no field of an earlier profile survives. After -1 the
    // record may still be partly filled, for example with type Wi-Fi but no SSID, and the caller
    // has to clear it.
    memset(st, 0, sizeof *st);
    st->timeout = CONN_DEFAULT_TIMEOUT;
    st->dhcp = 1;
    if (!profile)
        return -1;
    st->type = typeOf(attr(profile, "type"));
    if (st->type == CONN_NONE)
        return -1;
    copyAttr(profile, "name", st->name, sizeof st->name);
    st->timeout = Str_parseTimeout(attr(profile, "timeout"), CONN_DEFAULT_TIMEOUT);
    st->dhcp = number(profile, "dhcp", 1) != 0 ? 1 : 0;
    copyAttr(profile, "ip", st->ip, sizeof st->ip);
    copyAttr(profile, "mask", st->mask, sizeof st->mask);
    copyAttr(profile, "gw", st->gateway, sizeof st->gateway);
    copyAttr(profile, "dns", st->dns, sizeof st->dns);

    switch (st->type) {
    case CONN_WIFI: {
        OsWifiParam &w = st->wifi;
        // For Wi-Fi the network name is in the attribute "apn", the same one that holds the access
        // point name of a GPRS profile.
        const char *ssid = attr(profile, "apn");
        if (!Str_notEmpty(ssid))
            return -1;
        // 33 is the longest SSID, 32 bytes, plus the terminator.
        Str_copy(w.Ssid, ssid, 33);
        w.Auth = authOf(attr(profile, "auth"));
        w.Encrypt = encryptOf(attr(profile, "encrypt"));
        // The authentication decides where "pass" goes: the EAP password or the pre-shared key.
        // With Auth 0, not known before the scan, it is stored as a pre-shared key.
        if (w.Auth == 6 || w.Auth == 8 || w.Auth == 10) {
            OsWifiEapKey &k = w.Key.Eap;
            copyAttr(profile, "pass", k.Password, sizeof k.Password);
            k.Method = (int32_t)number(profile, "eap_type", 0);
            copyAttr(profile, "eap_id", k.Identity, sizeof k.Identity);
            copyDataPath(profile, "eap_ca", k.CaCert, sizeof k.CaCert);
            copyDataPath(profile, "eap_client", k.ClientCert, sizeof k.ClientCert);
            copyDataPath(profile, "eap_pkey", k.PrivateKey, sizeof k.PrivateKey);
            copyAttr(profile, "eap_pkey_pass", k.PrivateKeyPass, sizeof k.PrivateKeyPass);
        } else {
            copyAttr(profile, "pass", w.Key.Psk.Key, sizeof w.Key.Psk.Key);
            w.Key.Psk.KeyLen = (int32_t)strlen(w.Key.Psk.Key);
        }
        break;
    }
    case CONN_GPRS:
        copyAttr(profile, "apn", st->apn, sizeof st->apn);
        copyAttr(profile, "login", st->apnUser, sizeof st->apnUser);
        copyAttr(profile, "pass", st->apnPassword, sizeof st->apnPassword);
        copyAttr(profile, "pin", st->simPin, sizeof st->simPin);
        // On a terminal with one SIM socket the "slot" attribute is ignored and slot 0 stays
        // selected.
        if (ConnUi_simSocketCount() > 1)
            st->simSlot = (uint8_t)number(profile, "slot", 0);
        break;
    case CONN_BT_PAN:
    case CONN_BT_COM: {
        st->btScanTime = (uint16_t)Str_toUInt(attr(profile, "btTimeScan"));
        // Only PAN limits the scan time, to 1..45 with 10 for anything else. The COM variant keeps
        // the value as read.
        if (st->type == CONN_BT_PAN && (st->btScanTime < 1 || st->btScanTime > 45))
            st->btScanTime = 10;
        // Given in seconds and kept in milliseconds. 20 gives 20000, while 3 or 90 fall outside 5
        // to 60 seconds and give 30000.
        uint32_t wait = Str_toUInt(attr(profile, "btTimeWaitConnect")) * 1000u;
        st->btConnectWait = wait >= 5000 && wait <= 60000 ? (int32_t)wait : 30000;
        copyAttr(profile, "btPinCode", st->btPin, sizeof st->btPin);
        copyAttr(profile, "btmac", st->btAddress, sizeof st->btAddress);
        copyAttr(profile, "btname", st->btName, sizeof st->btName);
        break;
    }
    default:
        break;
    }
    return 0;
}

// --- Choosing a profile -----------------------------------------------------------------------

static std::vector<mxml_node_t *> profiles(mxml_node_t *section)
{
    // Collects the direct "conn" children of the section in document order; the searches do not go
    // into nested elements. The nodes still belong to the settings tree, so they must not be freed
    // and are valid only as long as it is.
    std::vector<mxml_node_t *> out;
    for (mxml_node_t *n = mxmlFindElement(section, section, "conn", nullptr, nullptr, MXML_DESCEND_FIRST); n;
         n = mxmlFindElement(n, section, "conn", nullptr, nullptr, MXML_NO_DESCEND))
        out.push_back(n);
    return out;
}

int Conn_countProfiles()
{
    mxml_node_t *section = Settings_findNode("connections");
    return section ? (int)profiles(section).size() : 0;
}

static void errorBox(igUI *ui, const char *text)
{
    if (ui)
        ConnUi_box(ui, "ОШИБКА", text, 9);
}

mxml_node_t *Conn_selectProfile(igUI *ui, const char *name, int menuTimeoutMs)
{
    mxml_node_t *section = Settings_findNode("connections");
    if (!section) {
        errorBox(ui, "НЕ НАЙДЕН РАЗДЕЛ 'connections' В ФАЙЛЕ НАСТРОЕК\nsettings.xml");
        return nullptr;
    }
    std::vector<mxml_node_t *> list = profiles(section);
    // Without a UI this block always returns: the named profile, or the first one when the name is
    // missing or unknown, or null for an empty list. With a UI an unknown name falls through to
    // the choice below.
    if (!ui || name) {
        mxml_node_t *match = nullptr;
        for (mxml_node_t *e : list) {
            if (!name || Str_cmp(attr(e, "name"), name) == 0) {
                match = e;
                break;
            }
        }
        if (!match && !ui && !list.empty())
            match = list[0];
        if (!ui || match)
            return match;
    }
    if (list.empty()) {
        errorBox(ui, "В ФАЙЛЕ НАСТРОЕК НЕ НАЙДЕНО ОПИСАНИЙ СОЕДИНЕНИЙ (РАЗДЕЛ 'conn')\nsettings.xml");
        return nullptr;
    }
    // A single profile is taken without a menu, even when the caller asked for another name.
    if (list.size() == 1)
        return list[0];
    std::vector<std::string> texts;
    for (size_t i = 0; i < list.size(); i++) {
        const char *n = attr(list[i], "name");
        char text[256];
        // The menu needs CP1251, while the name comparison above uses the text as stored in the
        // settings. A profile without a name is listed by its position, so the second becomes
        // "СОЕДИНЕНИЕ 2".
        if (n)
            Text_utf8ToCp1251(n, text, sizeof text);
        else
            Str_format(text, sizeof text, "СОЕДИНЕНИЕ %u", (unsigned)(i + 1));
        texts.push_back(text);
    }
    // The pointers are collected only after texts is complete, because adding a string can move
    // the others and leave earlier pointers dangling.
    std::vector<const char *> items;
    for (const std::string &t : texts)
        items.push_back(t.c_str());
    int r = ConnUi_menu(ui, "ВЫБОР СОЕДИНЕНИЯ", 0x600E, items.data(), (int)items.size(), menuTimeoutMs);
    if (r >= 0 && r < (int)list.size())
        return list[(size_t)r];
    if (r == CONNUI_MENU_RESULT10)
        return list[0];
    return nullptr;
}

// --- Bring-up and tear-down -------------------------------------------------------------------

int Conn_startProfile(igUI *ui, mxml_node_t *profile)
{
    // The caller must hold the connection mutex. The starts work directly on the shared record, so
    // the address, a scanned authentication and a typed key stay in it for later repeats.
    ConnState *st = Conn_state();
    if (ConnState_read(profile, st) != 0) {
        memset(st, 0, sizeof *st);
        errorBox(ui, "НЕПРАВИЛЬНЫЕ ПАРАМЕТРЫ СОЕДИНЕНИЯ");
        return -1;
    }
    int rc;
    switch (st->type) {
    case CONN_WIFI: rc = Conn_startWiFi(ui, st); break;
    case CONN_GPRS: rc = Conn_startGPRS(ui, st); break;
    case CONN_ETH1: rc = Conn_startTCPIP(ui, OS_NET_LINK_ETH, st); break;
    case CONN_BT_PAN: rc = Conn_startBT_PAN(ui, st); break;
    case CONN_BT_COM: rc = Conn_startBT_BrEdrMaster_COM(ui, st); break;
    default:
        st->type = CONN_NONE;
        errorBox(ui, "НЕ ЗАДАН ТИП СОЕДИНЕНИЯ");
        return -1;
    }
    // Undoes a half-finished start, such as an opened Wi-Fi module or a reserved modem, and clears
    // the record. With the type already cleared, Conn_reset would find no link to take down.
    if (rc != 0 && st->type != CONN_NONE)
        Conn_reset();
    return rc;
}

static void linkUp(igUI *ui)
{
    Conn_setLastName(Conn_state()->name);
    // Without this, a lost mark left by an earlier link would make the new one read as dead.
    Conn_clearLinkLost();
    if (ui)
        ConnUi_installIndicator(ui);
}

int Conn_open(igUI *ui, const char *name)
{
    // Held through the menu and the whole bring-up, so this must not be called by code that
    // already has the mutex.
    Conn_lock();
    mxml_node_t *profile = Conn_selectProfile(ui, name, 0);
    int rc = profile ? Conn_startProfile(ui, profile) : -1;
    if (rc != 0) {
        // Also covers the case where no profile was chosen and Conn_startProfile never ran.
        memset(Conn_state(), 0, sizeof(ConnState));
        DnsCache_clear();
    } else {
        linkUp(ui);
    }
    Conn_unlock();
    return rc;
}

int Conn_openProfile(igUI *ui, mxml_node_t *profile)
{
    if (!profile)
        return -1;
    Conn_lock();
    int rc = Conn_startProfile(ui, profile);
    if (rc != 0)
        memset(Conn_state(), 0, sizeof(ConnState));
    else
        linkUp(ui);
    Conn_unlock();
    return rc;
}

void Conn_close()
{
    // The indicator goes first, before the record behind it is torn down and cleared.
    ConnUi_removeIndicator();
    Conn_lock();
    Conn_reset();
    Conn_unlock();
}

int Conn_check(igUI *ui, int force)
{
    if (!Conn_isUp())
        return -1;
    ConnState *st = Conn_state();
    uint16_t type = st->type;
    // Ethernet and Bluetooth COM links are never checked or restarted here; they report 0 even
    // when force is set.
    if (type != CONN_GPRS && type != CONN_WIFI && type != CONN_BT_PAN)
        return 0;
    Conn_lock();
    bool repeat = false;
    if (type == CONN_GPRS) {
        repeat = force || OsWlCheck() != 0;
    } else if (type == CONN_WIFI) {
        char ssid[64], bssid[32];
        int signal = 0;
        // Any code but 0 asks for a repeat, so a Wi-Fi link that is still associating (1) is
        // restarted as well.
        repeat = force || OsWifiCheck(ssid, bssid, &signal) != 0;
    } else {
        // A PAN link is repeated only on force; its state is not asked for.
        repeat = force != 0;
    }
    int rc = 0;
    if (repeat) {
        // The repeat works on a copy: a failure leaves the record as it was.
        ConnState copy = *st;
        if (type == CONN_GPRS)
            rc = Conn_startGPRS(ui, &copy);
        else if (type == CONN_WIFI)
            rc = Conn_startWiFi(ui, &copy);
        else
            rc = Conn_startBT_PAN(ui, &copy);
        if (rc == 0) {
            *st = copy;
            Conn_clearLinkLost();
        } else {
            Log_printf("Conn_check: repeated start failed %d", rc);
            Conn_markLinkLost();
        }
    }
    Conn_unlock();
    return rc;
}

int Conn_ensure(igUI *ui, int force)
{
    // A TLS error met on the bridge thread is shown here, on the main thread.
    if (ui)
        Ssl_showPendingError(ui);
    if (Conn_isUp()) {
        // The result is dropped on purpose of the return value: 1 says only that the link was
        // there before. A failed repeat shows up through the lost mark, which makes
        // Conn_getLinkState give -1.
        Conn_check(ui, force);
        return 1;
    }
    // With neither setting present the name stays null, and Conn_open then shows the menu, or
    // takes the first profile when there is no UI.
    const char *name = Settings_getAttr("shift/ofd", "name");
    if (!name)
        name = Settings_getAttr("cardmodule", "name");
    char copy[CONN_NAME_SIZE];
    if (name) {
        Str_copy(copy, name, sizeof copy);
        name = copy;
    }
    return Conn_open(ui, name) == 0 ? 0 : -1;
}

int Conn_ensureDefault(igUI *ui)
{
    return Conn_ensure(ui, 0);
}

void Conn_routeOrClose(int ensured)
{
    // Takes the result of Conn_ensure. 0 means the job opened the link itself, so it is closed
    // again; 1 means it was already there, so it stays and only gets the route back. For -1 the
    // record is empty and Conn_SetRoute does nothing.
    if (ensured != 0)
        Conn_SetRoute();
    else
        Conn_close();
}

// --- Session profile --------------------------------------------------------------------------

int Conn_apply(igUI *ui, mxml_node_t *profile)
{
    ConnSettings_read(profile);
    int rc = Conn_openProfile(ui, profile);
    if (rc == 0 && ConnSettings_get()->tlsOn) {
        // A trial run: the context is freed at once and only shows whether the TLS settings can be
        // used. On failure the link is still up, and the loop in Conn_chooseMenu closes it before
        // its next menu.
        SSL_CTX *ctx = Ssl_createContext(ConnSettings_get()->clientMode, ConnSettings_get()->sslType);
        if (!ctx)
            return -1;
        SSL_CTX_free(ctx);
    }
    return rc;
}

int Conn_chooseMenu(igUI *ui, int)
{
    if (ui)
        Ssl_showPendingError(ui);
    std::vector<mxml_node_t *> named;
    std::vector<std::string> texts;
    mxml_node_t *section = Settings_findNode("connections");
    if (section) {
        for (mxml_node_t *e : profiles(section)) {
            const char *n = attr(e, "name");
            // Profiles without a name are left out here, unlike in Conn_selectProfile, which
            // numbers them.
            if (!Str_notEmpty(n))
                continue;
            char text[256];
            Text_utf8ToCp1251(n, text, sizeof text);
            named.push_back(e);
            texts.push_back(text);
        }
    }
    // The last entry has no profile behind it. With two named profiles, 0 and 1 connect, and 2
    // lies past the end of named and opens the main menu.
    texts.push_back("МЕНЮ НАСТРОЕК");
    std::vector<const char *> items;
    for (const std::string &t : texts)
        items.push_back(t.c_str());
    mxml_node_t *first = named.empty() ? nullptr : named[0];

    int rc = -1;
    // A single named profile is tried at once, and the menu appears only if that fails.
    if (named.size() == 1)
        rc = Conn_apply(ui, first);
    else if (!ui)
        rc = first ? Conn_apply(ui, first) : -1;
    // With a UI this repeats until a link is up. Each round first closes what the last attempt
    // left behind, and after the main menu rc is still negative, so the choice is offered again.
    while (rc < 0 && ui) {
        mxml_node_t *chosen = first;
        Conn_close();
        int r = ConnUi_menu(ui, "СОЕДИНЕНИЕ", 0x600A, items.data(), (int)items.size(), 5000);
        // A negative result, with no entry chosen, keeps the first named profile, so an unattended
        // terminal goes on trying to connect. If there is none, the main menu opens.
        if (r >= 0)
            chosen = r < (int)named.size() ? named[(size_t)r] : nullptr;
        if (chosen)
            rc = Conn_apply(ui, chosen);
        else
            ConnUi_runMainMenu(ui);
    }
    if (rc == 0)
        ConnUi_showIp(ui, Conn_getIp());
    return ui ? 0 : rc;
}
