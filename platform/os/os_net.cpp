// Simulated network part of the terminal OS library: links on loopback, DHCP that works after a
// few polls, a recorded default route, and scripted Wi-Fi access points and modem (files under
// sim/ in the sandbox; see os_net.h for their keys). Nothing here touches the machine's network.
#include "platform/os/os_net.h"
#include "platform/os/sandbox.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

// One link's recorded addressing and DHCP progress. OsNetStartDhcp leaves `configured` and the
// texts alone, so an earlier address stays in use while a renewal runs and also after one fails.
struct LinkConfig {
    bool configured = false;
    std::string ip, mask, gw, dns;
    bool dhcpRunning = false;
    int dhcpPolls = 0;
};

// OsWlLogin and OsWlLogout enter the two pending states; OsWlCheck is what finishes them, so a
// caller has to keep polling for the modem to reach WL_IN or WL_OUT.
enum WlState { WL_OUT, WL_IN, WL_LOGGING_IN, WL_LOGGING_OUT };

// The whole simulator state. state() resets it by assigning a default NetState, so a new field
// needs an initialiser that describes a freshly started terminal.
struct NetState {
    std::string root;
    std::map<int, LinkConfig> links;
    int route = -1;
    // Wi-Fi
    bool wifiOpen = false;
    bool wifiAssociating = false;
    bool wifiUp = false;
    // Answers of 1 still to give, counted down, whereas LinkConfig::dhcpPolls counts up to its
    // limit.
    int wifiPolls = 0;
    // Result fixed by OsWifiConnect and held back until the polls are used up.
    int wifiOutcome = 0;
    std::string wifiSsid;
    // modem
    bool wlInitDone = false;
    bool wlLocked = false;
    bool wlSimReady = false;
    int wlSlot = 0;
    WlState wl = WL_OUT;
    // Polls left in the pending state; log-in and log-out share it, as one of them at most is
    // pending.
    int wlBusy = 0;
    int wlLoginCalls = 0;
};

// Guards g_state. The public calls take it first and the helpers expect it held; it is not
// recursive, so calling one public function from another here would deadlock.
std::mutex g_mutex;
NetState g_state;

// The simulator state of the current sandbox root; a new root starts a fresh terminal.
NetState &state()
{
    std::string root = Sandbox_root();
    if (root != g_state.root) {
        // The reset assigns in place and drops the old root, which is why the new one is stored
        // right after; otherwise the next call would reset again.
        g_state = NetState();
        g_state.root = root;
    }
    return g_state;
}

// A parsed script file. A repeated key keeps its last value, while `ap` lines are collected in
// file order because several are expected.
struct SimFile {
    std::map<std::string, std::string> keys;
    std::vector<std::string> aps;

    bool has(const char *k) const { return keys.count(k) != 0; }
    int num(const char *k, int def) const
    {
        auto it = keys.find(k);
        // An empty value counts as absent here but as present for has() and text(). So "check="
        // makes has("check") true while num("check", 0) gives 0.
        if (it == keys.end() || it->second.empty())
            return def;
        return (int)strtol(it->second.c_str(), nullptr, 10);
    }
    std::string text(const char *k, const char *def) const
    {
        auto it = keys.find(k);
        return it == keys.end() ? std::string(def) : it->second;
    }
};

SimFile readSim(const char *path)
{
    SimFile s;
    FILE *f = Sandbox_fopen(path, "r");
    // A missing file gives an empty SimFile, so callers fall back to their default for every key.
    if (!f)
        return s;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        size_t n = strlen(line);
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
            line[--n] = 0;
        if (line[0] == '#' || line[0] == 0)
            continue;
        // The split is at the first '=', so a value may contain more of them. Blanks are not
        // trimmed: "sim = 0" sets the key "sim ", which no lookup finds.
        char *eq = strchr(line, '=');
        if (!eq)
            continue;
        *eq = 0;
        std::string key = line, value = eq + 1;
        if (key == "ap")
            s.aps.push_back(value);
        else
            s.keys[key] = value;
    }
    fclose(f);
    return s;
}

void appendLog(const char *path, const std::string &line)
{
    Sandbox_mkdirs("/sim");
    FILE *f = Sandbox_fopen(path, "a");
    if (f) {
        fprintf(f, "%s\n", line.c_str());
        fclose(f);
    }
}

void putText(char *dst, size_t size, const std::string &s)
{
    if (dst)
        snprintf(dst, size, "%s", s.c_str());
}

bool validIp(const char *s)
{
    in_addr a;
    return s && inet_pton(AF_INET, s, &a) == 1;
}

bool validOptionalIp(const char *s)
{
    return !s || !*s || validIp(s);
}

// The Ethernet carrier file appears (cable plugged) the first time Ethernet gets an address.
void plugEthernet()
{
    static const char kCarrier[] = "/sys/class/net/eth1/carrier";
    // An existing file is left as it is, so a "0" written to pull the cable survives a later
    // configuration of the link.
    if (Sandbox_access(kCarrier, 0) == 0)
        return;
    Sandbox_mkdirs("/sys/class/net/eth1");
    Sandbox_writeFileAtomic(kCarrier, "1\n", 2, 0644);
}

// The initial values stand for fields left out of the line; auth 0 is in neither kind set below,
// so such a point accepts a connection without credentials.
struct Ap {
    std::string ssid, key;
    int auth = 0, encrypt = 0, signal = -50;
};

std::vector<Ap> accessPoints(const SimFile &s)
{
    std::vector<Ap> out;
    for (const std::string &line : s.aps) {
        std::vector<std::string> f;
        size_t pos = 0;
        // Splits at ';' and yields at least one field, so f[0] exists even for a bare "ap=".
        // "cafe;9;16;abcd1234;-60" gives ssid cafe, auth 9, encrypt 16, key abcd1234, signal -60.
        // A key therefore cannot contain ';'.
        while (true) {
            size_t semi = line.find(';', pos);
            f.push_back(line.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos));
            if (semi == std::string::npos)
                break;
            pos = semi + 1;
        }
        Ap ap;
        ap.ssid = f[0];
        if (f.size() > 1)
            ap.auth = atoi(f[1].c_str());
        if (f.size() > 2)
            ap.encrypt = atoi(f[2].c_str());
        if (f.size() > 3)
            ap.key = f[3];
        if (f.size() > 4)
            ap.signal = atoi(f[4].c_str());
        if (!ap.ssid.empty())
            out.push_back(ap);
    }
    return out;
}

// The result points into `aps`, so the caller must keep that vector alive while using it. With
// duplicate SSIDs the first line wins.
const Ap *findAp(const std::vector<Ap> &aps, const std::string &ssid)
{
    for (const Ap &ap : aps)
        if (ap.ssid == ssid)
            return &ap;
    return nullptr;
}

bool pskKind(int auth)
{
    return auth == 5 || auth == 7 || auth == 9;
}

bool eapKind(int auth)
{
    return auth == 6 || auth == 8 || auth == 10;
}

} // namespace

// --- IP on a link -------------------------------------------------------------------------

int OsNetStopDhcp(int link)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    state().links[link].dhcpRunning = false;
    return 0;
}

int OsNetStartDhcp(int link)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    SimFile net = readSim("/sim/net");
    int rc = net.num("start_dhcp_result", 0);
    if (rc != 0)
        return rc;
    LinkConfig &c = state().links[link];
    c.dhcpRunning = true;
    c.dhcpPolls = 0;
    return 0;
}

int OsNetCheckDhcp(int link)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    LinkConfig &c = state().links[link];
    // With no client running the answer depends on whether the link already has an address, from
    // an earlier lease or from OsNetSetConfig.
    if (!c.dhcpRunning)
        return c.configured ? 0 : OS_ERR_DHCP;
    SimFile net = readSim("/sim/net");
    // With dhcp_busy=3, the first three polls answer 1 and the fourth goes on to the result. The
    // limit is read anew on each poll, so editing the file can shorten or lengthen a wait in
    // progress.
    if (c.dhcpPolls < net.num("dhcp_busy", 3)) {
        c.dhcpPolls++;
        return 1;
    }
    int rc = net.num("dhcp_result", 0);
    // The attempt ends here whatever the result. A scripted error is thus returned once; later
    // polls take the branch for a stopped client above.
    c.dhcpRunning = false;
    if (rc != 0)
        return rc;
    if (link == OS_NET_LINK_BT) {
        // The Bluetooth link has an address only while the Bluetooth library's PAN link is up.
        SimFile pan = readSim("/sim/bt.pan");
        std::string ip = pan.text("ip", "");
        if (!validIp(ip.c_str()))
            return OS_ERR_DHCP;
        c.configured = true;
        c.ip = ip;
        c.mask = "255.0.0.0";
        c.gw = ip;
        c.dns = "127.0.0.1";
        return 0;
    }
    c.configured = true;
    c.ip = net.text("dhcp_ip", "127.0.0.1");
    c.mask = net.text("dhcp_mask", "255.0.0.0");
    c.gw = net.text("dhcp_gw", "127.0.0.1");
    c.dns = net.text("dhcp_dns", "127.0.0.1");
    if (link == OS_NET_LINK_ETH)
        plugEthernet();
    return 0;
}

int OsNetSetConfig(int link, const char *ip, const char *mask, const char *gateway, const char *dns)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    SimFile net = readSim("/sim/net");
    int rc = net.num("setconfig_result", 0);
    if (rc != 0)
        return rc;
    // All four texts are checked before the link is touched, so a refused call leaves the previous
    // configuration intact.
    if (!validIp(ip) || !validOptionalIp(mask) || !validOptionalIp(gateway) || !validOptionalIp(dns))
        return OS_ERR_NET_PARAM;
    LinkConfig &c = state().links[link];
    c.configured = true;
    // Ends a running DHCP attempt, whose completion in OsNetCheckDhcp would otherwise overwrite
    // the static addresses.
    c.dhcpRunning = false;
    c.ip = ip;
    c.mask = mask ? mask : "";
    c.gw = gateway ? gateway : "";
    c.dns = dns ? dns : "";
    if (link == OS_NET_LINK_ETH)
        plugEthernet();
    return 0;
}

int OsNetSetRoute(int link)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    SimFile net = readSim("/sim/net");
    int rc = net.num("route_result", 0);
    if (rc != 0)
        return rc;
    NetState &s = state();
    // find() rather than operator[], so asking about an unknown link does not create an entry for
    // it.
    auto it = s.links.find(link);
    if (it == s.links.end() || !it->second.configured)
        return OS_ERR_NO_CONNECTION;
    s.route = link;
    char text[16];
    int n = snprintf(text, sizeof text, "%d\n", link);
    Sandbox_mkdirs("/sim");
    Sandbox_writeFileAtomic("/sim/route", text, (size_t)n, 0644);
    return 0;
}

int OsNetGetConfig(int link, char *ip, char *mask, char *gateway, char *dns)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    NetState &s = state();
    // Stays empty for an unconfigured link, so the outputs are cleared even when the call returns
    // an error.
    LinkConfig c;
    auto it = s.links.find(link);
    if (it != s.links.end() && it->second.configured)
        c = it->second;
    putText(ip, 16, c.ip);
    putText(mask, 16, c.mask);
    putText(gateway, 16, c.gw);
    putText(dns, 16, c.dns);
    return c.configured ? 0 : OS_ERR_NO_CONNECTION;
}

int OsNetGetRoute()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return state().route;
}

// --- Wi-Fi ----------------------------------------------------------------------------------

int OsWifiOpen()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    int rc = readSim("/sim/wifi").num("open_result", 0);
    // Only negative codes fail; a positive open_result is treated as success and returned as 0.
    if (rc < 0)
        return rc;
    state().wifiOpen = true;
    return 0;
}

int OsWifiClose()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    NetState &s = state();
    s.wifiOpen = s.wifiAssociating = s.wifiUp = false;
    return 0;
}

int OsWifiScan(OsWifiScanEntry *list, int max)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!state().wifiOpen)
        return OS_ERR_NO_DEVICE;
    std::vector<Ap> aps = accessPoints(readSim("/sim/wifi"));
    int n = 0;
    for (const Ap &ap : aps) {
        // A null list or a `max` of 0 ends the loop at once and gives 0, the same answer as when
        // no access point is found.
        if (!list || n >= max)
            break;
        memset(&list[n], 0, sizeof list[n]);
        snprintf(list[n].Ssid, sizeof list[n].Ssid, "%s", ap.ssid.c_str());
        list[n].Auth = ap.auth;
        list[n].Encrypt = ap.encrypt;
        n++;
    }
    return n;
}

int OsWifiConnect(const OsWifiParam *param, int)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    NetState &s = state();
    if (!s.wifiOpen)
        return OS_ERR_NO_DEVICE;
    if (!param)
        return OS_ERR_NET_PARAM;
    // The caller's SSID may fill all 64 bytes without a terminator; the extra byte guarantees one.
    char ssid[sizeof param->Ssid + 1];
    memcpy(ssid, param->Ssid, sizeof param->Ssid);
    ssid[sizeof param->Ssid] = 0;
    SimFile wifi = readSim("/sim/wifi");
    std::vector<Ap> aps = accessPoints(wifi);
    const Ap *ap = findAp(aps, ssid);

    // The verdict is reached now, from the script as it stands, by the access point's own kind and
    // not by param->Auth. A kind in neither set, such as 1, succeeds without a credential check.
    int outcome = 0;
    if (!ap) {
        outcome = OS_ERR_WIFI_NO_AP;
    } else if (pskKind(ap->auth)) {
        int len = param->Key.Psk.KeyLen;
        // The key is taken by length, not up to a terminator. A length outside 0..63 becomes 0,
        // which matches only an access point with an empty key.
        if (len < 0 || len >= OS_WIFI_KEY_MAX)
            len = 0;
        if (std::string(param->Key.Psk.Key, (size_t)len) != ap->key)
            outcome = OS_ERR_WIFI_AUTH;
    } else if (eapKind(ap->auth)) {
        if (param->Key.Eap.Identity[0] == 0)
            outcome = OS_ERR_WIFI_AUTH;
    }
    char line[160];
    snprintf(line, sizeof line, "connect %s auth=%d encrypt=%d", ssid, (int)param->Auth,
             (int)param->Encrypt);
    appendLog("/sim/wifi.log", line);

    s.wifiSsid = ssid;
    // A new attempt replaces the current association, even if it goes on to fail.
    s.wifiUp = false;
    s.wifiAssociating = true;
    s.wifiPolls = wifi.num("connect_polls", 2);
    s.wifiOutcome = outcome;
    // With connect_polls=2 this call answers 1, the next two OsWifiCheck calls answer 1 and the
    // third gives the outcome. With 0 the outcome is returned right here.
    if (s.wifiPolls > 0)
        return 1;
    s.wifiAssociating = false;
    s.wifiUp = outcome == 0;
    return outcome;
}

int OsWifiCheck(char *ssid, char *bssid, int *signalDbm)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    NetState &s = state();
    // Outputs are filled before any error return, so on failure the caller still gets the last
    // requested SSID and a signal of -100.
    putText(ssid, 64, s.wifiSsid);
    putText(bssid, 32, s.wifiUp ? "02:00:00:00:00:01" : "");
    if (signalDbm)
        *signalDbm = -100;
    if (!s.wifiOpen)
        return OS_ERR_NO_DEVICE;
    if (s.wifiAssociating) {
        if (s.wifiPolls > 0) {
            s.wifiPolls--;
            return 1;
        }
        s.wifiAssociating = false;
        s.wifiUp = s.wifiOutcome == 0;
        // The stored failure is reported once; after that wifiAssociating is clear and polls
        // answer OS_ERR_NO_CONNECTION.
        if (!s.wifiUp)
            return s.wifiOutcome;
    }
    if (!s.wifiUp)
        return OS_ERR_NO_CONNECTION;
    // The access point may vanish or change its signal while connected.
    std::vector<Ap> aps = accessPoints(readSim("/sim/wifi"));
    const Ap *ap = findAp(aps, s.wifiSsid);
    if (!ap) {
        s.wifiUp = false;
        return OS_ERR_NO_CONNECTION;
    }
    if (signalDbm)
        *signalDbm = ap->signal;
    return 0;
}

int OsWifiDisconnect()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    NetState &s = state();
    bool was = s.wifiUp || s.wifiAssociating;
    s.wifiUp = s.wifiAssociating = false;
    return was ? 0 : OS_ERR_NO_CONNECTION;
}

// --- Mobile modem ---------------------------------------------------------------------------

namespace {

// Returns the state after applying `logged_in` on the first modem call for this root. The flag
// makes that happen once, so a later log-out is not undone while the key is still in the file.
NetState &modem(const SimFile &m)
{
    NetState &s = state();
    if (!s.wlInitDone) {
        s.wlInitDone = true;
        if (m.num("logged_in", 0) != 0) {
            s.wl = WL_IN;
            LinkConfig &c = s.links[OS_NET_LINK_WL];
            c.configured = true;
            c.ip = m.text("ip", "127.0.0.1");
            c.mask = "255.255.255.255";
            c.gw = c.ip;
            c.dns = "127.0.0.1";
        }
    }
    return s;
}

void modemUp(NetState &s, const SimFile &m)
{
    s.wl = WL_IN;
    LinkConfig &c = s.links[OS_NET_LINK_WL];
    c.configured = true;
    c.ip = m.text("ip", "127.0.0.1");
    c.mask = "255.255.255.255";
    c.gw = c.ip;
    c.dns = "127.0.0.1";
}

// Drops the link's address, and the default route if the modem owned it; a route through another
// link is kept.
void modemDown(NetState &s)
{
    s.wl = WL_OUT;
    s.links[OS_NET_LINK_WL] = LinkConfig();
    if (s.route == OS_NET_LINK_WL)
        s.route = -1;
}

} // namespace

int OsWlCheck()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    SimFile m = readSim("/sim/modem");
    NetState &s = modem(m);
    // A scripted `check` overrides the answer and skips the state machine, so a pending log-in or
    // log-out makes no progress while the key is present.
    if (m.has("check"))
        return m.num("check", 0);
    switch (s.wl) {
    case WL_IN:
        return 0;
    case WL_LOGGING_IN:
        // With login_busy=2, two polls answer 1 and the third records the address and answers 0.
        if (s.wlBusy > 0) {
            s.wlBusy--;
            return 1;
        }
        modemUp(s, m);
        return 0;
    case WL_LOGGING_OUT:
        if (s.wlBusy > 0) {
            s.wlBusy--;
            return 2;
        }
        // The address and route last until this point: OsWlLogout only starts the log-out, and
        // they go once the busy polls are used up.
        modemDown(s);
        return OS_ERR_WL_REGISTER;
    default:
        return OS_ERR_WL_REGISTER;
    }
}

int OsWlLock()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    SimFile m = readSim("/sim/modem");
    NetState &s = modem(m);
    int rc = m.num("lock_result", 0);
    if (rc != 0)
        return rc;
    s.wlLocked = true;
    // Rewinds the `login` script, so each successful lock starts again at its first result.
    s.wlLoginCalls = 0;
    return 0;
}

int OsWlUnLock()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    NetState &s = state();
    bool was = s.wlLocked;
    // Releasing the lock also forgets the SIM, so OsWlInit is needed again before the next log-in.
    // An established connection is left up.
    s.wlLocked = false;
    s.wlSimReady = false;
    return was ? 0 : OS_ERR_WL_NOT_LOCKED;
}

int OsWlSelSim(int slot)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    SimFile m = readSim("/sim/modem");
    NetState &s = modem(m);
    if (!s.wlLocked)
        return OS_ERR_WL_NOT_LOCKED;
    int rc = m.num("selsim_result", 0);
    if (rc != 0)
        return rc;
    // Slots count from 0: with slots=2, 0 and 1 are accepted and 2 is refused.
    if (slot < 0 || slot >= m.num("slots", 1))
        return OS_ERR_SIM_MISSING;
    s.wlSlot = slot;
    return 0;
}

int OsWlInit(const char *pin)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    SimFile m = readSim("/sim/modem");
    NetState &s = modem(m);
    if (!s.wlLocked)
        return OS_ERR_WL_NOT_LOCKED;
    if (m.num("sim", 1) == 0)
        return OS_ERR_SIM_MISSING;
    std::string want = m.text("pin", "");
    if (!want.empty()) {
        if (!pin || !*pin)
            return OS_ERR_SIM_PIN_NEEDED;
        if (want != pin)
            return OS_ERR_SIM_BAD_PIN;
    }
    s.wlSimReady = true;
    return 0;
}

int OsWlLogin(const char *apn, const char *user, const char *, int, int, int, int)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    SimFile m = readSim("/sim/modem");
    NetState &s = modem(m);
    // Log-in needs OsWlLock and then a successful OsWlInit. These refusals come before the script
    // is consulted, so they use up none of its results.
    if (!s.wlLocked)
        return OS_ERR_WL_NOT_LOCKED;
    if (!s.wlSimReady)
        return OS_ERR_SIM_MISSING;
    // The scripted results of the successive log-ins; the last one repeats.
    std::vector<int> results;
    std::string list = m.text("login", "0");
    size_t pos = 0;
    // Empty items are skipped: "1,,0" gives the results 1 and 0. A list with no items at all
    // counts as a single 0.
    while (pos <= list.size()) {
        size_t comma = list.find(',', pos);
        std::string item = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (!item.empty())
            results.push_back((int)strtol(item.c_str(), nullptr, 10));
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    if (results.empty())
        results.push_back(0);
    // For login=1,-3510,0 the first three calls get 1, -3510 and 0, and later ones stay at index 2
    // and get 0 again.
    int idx = s.wlLoginCalls < (int)results.size() ? s.wlLoginCalls : (int)results.size() - 1;
    int rc = results[(size_t)idx];
    s.wlLoginCalls++;

    char line[200];
    snprintf(line, sizeof line, "login %s user=%s slot=%d result=%d", apn ? apn : "",
             user ? user : "", s.wlSlot, rc);
    appendLog("/sim/modem.log", line);

    if (rc == 0) {
        modemUp(s, m);
    } else if (rc == 1) {
        // The link gets its address only when OsWlCheck completes the log-in.
        s.wl = WL_LOGGING_IN;
        s.wlBusy = m.num("login_busy", 2);
    } else {
        s.wl = WL_OUT;
    }
    return rc;
}

int OsWlLogout()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    SimFile m = readSim("/sim/modem");
    NetState &s = modem(m);
    // A log-in still in progress can be logged out too; only WL_OUT is refused.
    if (s.wl == WL_OUT)
        return OS_ERR_NO_CONNECTION;
    s.wl = WL_LOGGING_OUT;
    s.wlBusy = m.num("logout_busy", 1);
    appendLog("/sim/modem.log", "logout");
    return 0;
}

int OsWlGetSignal()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    SimFile m = readSim("/sim/modem");
    // Called for its effect: if this is the first modem call, `logged_in` is applied here.
    modem(m);
    return m.num("signal", 4);
}
