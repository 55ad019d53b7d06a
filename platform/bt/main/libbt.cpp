// The simulated terminal's Bluetooth library, built as the shared object "libbt.so" that the
// program loads at run time from the sandbox's "/data/opt/lib/libbt.so" (see platform/bt/btlib.h
// for the interface). It plays a radio from the script "sim/bt" of the sandbox (read again on
// every call, so a test or a person may change it while the program runs):
//
//   open_result=CODE     result of OsBluetoothOpen (default 0)
//   scan_ms=N            how long a scan takes before its list is reported (default 300)
//   connect_ms=N         how long pairing and connecting to a device in range take (default 200)
//   page_ms=N            how long a connection to a device out of range tries (default 1000)
//   stray_pair=ADDRESS   another device that asks to pair (and reports itself paired) at the
//                        start of every connection attempt
//   device=ADDRESS;NAME;CLASS;PIN;PAIR;PAN;SPP   one device in range a line, in scan order:
//       CLASS  the device class (hexadecimal, e.g. 0x5a020c)
//       PIN    the PIN it expects (empty: any)
//       PAIR   the status it answers a pairing with (default 0; a wrong PIN always gives 5)
//       PAN    the IPv4 address its network access point hands out over a PAN link; empty: it
//              offers no network and refuses PAN connections
//       SPP    its serial port: a sandbox path of a Unix stream socket that plays the device's
//              end of the link; "refuse" or empty: it refuses serial connections (so does a
//              socket nobody listens on)
//
// A device whose line disappears has gone out of range: its link is dropped and reported. A PAN
// link that is up leaves its lease in "sim/bt.pan" (ip=ADDRESS), which the OS library's DHCP on
// link 9 hands out; the file goes when the link does. What the program asked for is appended to
// "sim/bt.log", one line each (never a PIN).
//
// Callbacks are called from the library's own thread, started by OsBluetoothOpen and joined by
// OsBluetoothClose; no callback runs after OsBluetoothClose has returned.
#include "platform/bt/btlib.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <poll.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#define BT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// --- Sandbox files ----------------------------------------------------------------------------

std::string hostPath(const std::string &path)
{
    const char *root = getenv("VODUVIR_ROOT");
    return std::string(root ? root : "") + path;
}

void appendLog(const std::string &line)
{
    mkdir(hostPath("/sim").c_str(), 0755);
    FILE *f = fopen(hostPath("/sim/bt.log").c_str(), "a");
    if (f) {
        fprintf(f, "%s\n", line.c_str());
        fclose(f);
    }
}

void writeLease(const std::string &ip)
{
    mkdir(hostPath("/sim").c_str(), 0755);
    std::string tmp = hostPath("/sim/bt.pan.tmp");
    FILE *f = fopen(tmp.c_str(), "w");
    if (!f)
        return;
    fprintf(f, "ip=%s\n", ip.c_str());
    fflush(f);
    fsync(fileno(f));
    fclose(f);
    rename(tmp.c_str(), hostPath("/sim/bt.pan").c_str());
}

void removeLease()
{
    unlink(hostPath("/sim/bt.pan").c_str());
}

void putText(char *dst, size_t size, const std::string &s)
{
    snprintf(dst, size, "%s", s.c_str());
}

// A fixed-size text field of a caller's structure (not always terminated) as a string.
std::string fieldText(const char *field, size_t size) { return std::string(field, strnlen(field, size)); }

// --- The script -------------------------------------------------------------------------------

struct Device {
    std::string address, name, pin, pan, spp;
    uint32_t cls = 0;
    int pair = 0;
};

struct Script {
    int openResult = 0;
    int scanMs = 300, connectMs = 200, pageMs = 1000;
    std::string stray;
    std::vector<Device> devices;

    const Device *find(const std::string &address) const;
};

// Addresses are read by their hexadecimal digits: "00:11:..." and "00-11-..." name one device.
std::string digitsOf(const std::string &address)
{
    std::string out;
    for (char c : address)
        if (isxdigit((unsigned char)c))
            out += (char)tolower((unsigned char)c);
    return out;
}

bool sameAddress(const std::string &a, const std::string &b)
{
    std::string da = digitsOf(a);
    return !da.empty() && da == digitsOf(b);
}

const Device *Script::find(const std::string &address) const
{
    for (const Device &d : devices)
        if (sameAddress(d.address, address))
            return &d;
    return nullptr;
}

std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (true) {
        size_t at = s.find(sep, pos);
        out.push_back(s.substr(pos, at == std::string::npos ? std::string::npos : at - pos));
        if (at == std::string::npos)
            return out;
        pos = at + 1;
    }
}

Script readScript()
{
    Script s;
    FILE *f = fopen(hostPath("/sim/bt").c_str(), "r");
    if (!f)
        return s;
    char line[1024];
    while (fgets(line, sizeof line, f)) {
        size_t n = strlen(line);
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
            line[--n] = 0;
        char *eq = strchr(line, '=');
        if (line[0] == '#' || !eq)
            continue;
        *eq = 0;
        std::string key = line, value = eq + 1;
        if (key == "open_result")
            s.openResult = atoi(value.c_str());
        else if (key == "scan_ms")
            s.scanMs = atoi(value.c_str());
        else if (key == "connect_ms")
            s.connectMs = atoi(value.c_str());
        else if (key == "page_ms")
            s.pageMs = atoi(value.c_str());
        else if (key == "stray_pair")
            s.stray = value;
        else if (key == "device") {
            std::vector<std::string> f7 = split(value, ';');
            f7.resize(7);
            if (f7[0].empty())
                continue;
            Device d;
            d.address = f7[0];
            d.name = f7[1];
            d.cls = (uint32_t)strtoul(f7[2].c_str(), nullptr, 16);
            d.pin = f7[3];
            d.pair = atoi(f7[4].c_str());
            d.pan = f7[5];
            d.spp = f7[6];
            s.devices.push_back(d);
        }
    }
    fclose(f);
    return s;
}

// --- The radio --------------------------------------------------------------------------------

enum LinkState { LINK_IDLE, LINK_CONNECTING, LINK_UP };

struct Job {
    uint64_t due;
    std::function<void()> run;
};

struct Radio {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    bool stop = false;
    std::thread worker;
    std::vector<Job> jobs;
    std::string name;
    std::string pin;
    BtSecurityCallbacks security{};
    BtPanCallbacks pan{};
    BtBrEdrCallbacks bredr{};
    bool scanning = false;
    std::set<std::string> paired; // by their digits
    int nextHandle = 1;
    LinkState panState = LINK_IDLE;
    std::string panAddress;
    int panHandle = 0;
    LinkState sppState = LINK_IDLE;
    std::string sppAddress;
    int sppHandle = 0;
    int sppFd = -1;
};

// Never destroyed: a process that ends with the adapter open must not join or kill its thread.
Radio &g_radio = *new Radio;

uint64_t nowMs()
{
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Under the radio's lock.
void schedule(int delayMs, std::function<void()> run)
{
    g_radio.jobs.push_back(Job{nowMs() + (uint64_t)(delayMs > 0 ? delayMs : 0), std::move(run)});
    g_radio.cv.notify_all();
}

BtConnRecord record(int handle, int kind, const std::string &address, int status, int reason)
{
    BtConnRecord r;
    memset(&r, 0, sizeof r);
    r.Handle = handle;
    r.Kind = kind;
    putText(r.Address, sizeof r.Address, address);
    r.Status = status;
    r.Reason = reason;
    return r;
}

template <class List> void fillList(List *list, const Script &s)
{
    memset(list, 0, sizeof *list);
    int n = 0;
    for (const Device &d : s.devices) {
        if (n < BT_SCAN_MAX) {
            putText(list->Entries[n].Address, sizeof list->Entries[n].Address, d.address);
            putText(list->Entries[n].Name, sizeof list->Entries[n].Name, d.name);
            list->Entries[n].DeviceClass = d.cls;
            list->Entries[n].Rssi = -60;
        }
        n++;
    }
    // The number of devices heard, which may pass the 32 entries of the list.
    list->Count = n;
}

// Pairs with a device of the script on the worker thread (no lock held): the program's security
// callbacks are asked and told. Returns 0 or the BT_STATUS_ code of the failure.
int pairWith(const Script &s, const std::string &address)
{
    BtSecurityCallbacks sec;
    std::string pin;
    {
        std::lock_guard<std::mutex> lock(g_radio.m);
        sec = g_radio.security;
        pin = g_radio.pin;
    }
    if (!s.stray.empty()) {
        int answer = sec.PairRequest ? sec.PairRequest(s.stray.c_str(), "Stray device") : 0;
        appendLog("pair-request " + s.stray + " answered " + std::to_string(answer));
        if (sec.PairResult)
            sec.PairResult(s.stray.c_str(), 0);
    }
    const Device *d = s.find(address);
    if (!d)
        return BT_STATUS_PAGE_TIMEOUT;
    int answer = sec.PairRequest ? sec.PairRequest(address.c_str(), d->name.c_str()) : 0;
    appendLog("pair-request " + address + " answered " + std::to_string(answer));
    int result = BT_STATUS_OK;
    if (answer != 0 || (!d->pin.empty() && d->pin != pin))
        result = BT_STATUS_AUTH_FAILURE;
    else if (d->pair != 0)
        result = d->pair;
    appendLog("pair-result " + address + " " + std::to_string(result));
    if (result == 0) {
        std::lock_guard<std::mutex> lock(g_radio.m);
        g_radio.paired.insert(digitsOf(address));
    }
    if (sec.PairResult)
        sec.PairResult(address.c_str(), result);
    return result;
}

int connectUnix(const std::string &path)
{
    sockaddr_un sa;
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    std::string host = hostPath(path);
    if (host.size() >= sizeof sa.sun_path)
        return -1;
    memcpy(sa.sun_path, host.c_str(), host.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, (const sockaddr *)&sa, sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// --- Link jobs (worker thread, no lock held on entry) -----------------------------------------

void panConnectJob(std::string address)
{
    Script s = readScript();
    int status = pairWith(s, address);
    const Device *d = s.find(address);
    if (status == 0 && (!d || d->pan.empty()))
        status = BT_STATUS_REJECTED;
    BtPanCallbacks cb;
    BtConnRecord rec;
    {
        std::lock_guard<std::mutex> lock(g_radio.m);
        if (g_radio.panState != LINK_CONNECTING || g_radio.panAddress != address)
            return; // given up meanwhile
        cb = g_radio.pan;
        if (status == 0) {
            g_radio.panState = LINK_UP;
            g_radio.panHandle = g_radio.nextHandle++;
            writeLease(d->pan);
        } else {
            g_radio.panState = LINK_IDLE;
        }
        rec = record(status == 0 ? g_radio.panHandle : 0, BT_CONN_PAN, address, status, 0);
    }
    appendLog("pan-connected " + address + " status " + std::to_string(status));
    if (cb.Connected)
        cb.Connected(&rec);
}

void sppConnectJob(std::string address)
{
    Script s = readScript();
    const Device *d = s.find(address);
    int status = BT_STATUS_OK;
    bool paired;
    {
        std::lock_guard<std::mutex> lock(g_radio.m);
        paired = g_radio.paired.count(digitsOf(address)) != 0;
    }
    int fd = -1;
    if (!d)
        status = BT_STATUS_PAGE_TIMEOUT;
    else if (!paired)
        status = BT_STATUS_AUTH_FAILURE;
    else if (d->spp.empty() || d->spp == "refuse" || (fd = connectUnix(d->spp)) < 0)
        status = BT_STATUS_REJECTED;
    BtBrEdrCallbacks cb;
    BtConnRecord rec;
    {
        std::lock_guard<std::mutex> lock(g_radio.m);
        if (g_radio.sppState != LINK_CONNECTING || g_radio.sppAddress != address) {
            if (fd >= 0)
                close(fd);
            return;
        }
        cb = g_radio.bredr;
        if (status == 0) {
            g_radio.sppState = LINK_UP;
            g_radio.sppHandle = g_radio.nextHandle++;
            g_radio.sppFd = fd;
        } else {
            g_radio.sppState = LINK_IDLE;
        }
        rec = record(status == 0 ? g_radio.sppHandle : 0, BT_CONN_SPP, address, status, 0);
    }
    appendLog("spp-connected " + address + " status " + std::to_string(status));
    if (cb.Connected)
        cb.Connected(&rec);
}

// Ends the PAN link (under the lock); returns the record to report.
BtConnRecord dropPanLocked(int reason)
{
    BtConnRecord rec = record(g_radio.panHandle, BT_CONN_PAN, g_radio.panAddress, 0, reason);
    g_radio.panState = LINK_IDLE;
    g_radio.panHandle = 0;
    removeLease();
    return rec;
}

BtConnRecord dropSppLocked(int reason)
{
    BtConnRecord rec = record(g_radio.sppHandle, BT_CONN_SPP, g_radio.sppAddress, 0, reason);
    if (g_radio.sppFd >= 0) {
        shutdown(g_radio.sppFd, SHUT_RDWR);
        close(g_radio.sppFd);
    }
    g_radio.sppFd = -1;
    g_radio.sppState = LINK_IDLE;
    g_radio.sppHandle = 0;
    return rec;
}

// A link whose device left the script, or whose serial peer hung up, is dropped and reported.
void watchLinks()
{
    bool panUp, sppUp;
    std::string panAddress, sppAddress;
    int sppFd;
    {
        std::lock_guard<std::mutex> lock(g_radio.m);
        panUp = g_radio.panState == LINK_UP;
        sppUp = g_radio.sppState == LINK_UP;
        panAddress = g_radio.panAddress;
        sppAddress = g_radio.sppAddress;
        sppFd = g_radio.sppFd;
    }
    if (!panUp && !sppUp)
        return;
    Script s = readScript();
    int sppReason = 0;
    if (sppUp) {
        if (!s.find(sppAddress)) {
            sppReason = 0x08; // connection timeout: the device went out of range
        } else {
            pollfd p{sppFd, POLLRDHUP, 0};
            if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))
                sppReason = BT_STATUS_REMOTE_CLOSED;
        }
    }
    bool panGone = panUp && !s.find(panAddress);
    if (!panGone && !sppReason)
        return;
    BtPanCallbacks pcb;
    BtBrEdrCallbacks bcb;
    BtConnRecord panRec{}, sppRec{};
    {
        std::lock_guard<std::mutex> lock(g_radio.m);
        pcb = g_radio.pan;
        bcb = g_radio.bredr;
        panGone = panGone && g_radio.panState == LINK_UP && g_radio.panAddress == panAddress;
        if (panGone)
            panRec = dropPanLocked(0x08);
        if (sppReason && g_radio.sppState == LINK_UP && g_radio.sppAddress == sppAddress)
            sppRec = dropSppLocked(sppReason);
        else
            sppReason = 0;
    }
    if (panGone) {
        appendLog("pan-lost " + panAddress);
        if (pcb.Disconnected)
            pcb.Disconnected(&panRec);
    }
    if (sppReason) {
        appendLog("spp-lost " + sppAddress + " reason " + std::to_string(sppReason));
        if (bcb.Closed)
            bcb.Closed(&sppRec);
    }
}

void workerLoop()
{
    uint64_t nextWatch = nowMs() + 200;
    std::unique_lock<std::mutex> lock(g_radio.m);
    while (!g_radio.stop) {
        uint64_t now = nowMs();
        size_t first = g_radio.jobs.size();
        for (size_t i = 0; i < g_radio.jobs.size(); i++)
            if (first == g_radio.jobs.size() || g_radio.jobs[i].due < g_radio.jobs[first].due)
                first = i;
        if (first < g_radio.jobs.size() && g_radio.jobs[first].due <= now) {
            std::function<void()> run = std::move(g_radio.jobs[first].run);
            g_radio.jobs.erase(g_radio.jobs.begin() + (long)first);
            lock.unlock();
            run();
            lock.lock();
            continue;
        }
        if (now >= nextWatch) {
            nextWatch = now + 200;
            lock.unlock();
            watchLinks();
            lock.lock();
            continue;
        }
        uint64_t until = nextWatch;
        if (first < g_radio.jobs.size() && g_radio.jobs[first].due < until)
            until = g_radio.jobs[first].due;
        g_radio.cv.wait_for(lock, std::chrono::milliseconds(until - now));
    }
}

void resetLocked()
{
    g_radio.jobs.clear();
    g_radio.security = BtSecurityCallbacks{};
    g_radio.pan = BtPanCallbacks{};
    g_radio.bredr = BtBrEdrCallbacks{};
    g_radio.scanning = false;
    g_radio.pin.clear();
    g_radio.panState = LINK_IDLE;
    g_radio.panAddress.clear();
    g_radio.panHandle = 0;
    if (g_radio.sppFd >= 0)
        close(g_radio.sppFd);
    g_radio.sppFd = -1;
    g_radio.sppState = LINK_IDLE;
    g_radio.sppAddress.clear();
    g_radio.sppHandle = 0;
}

// A callback set handed in by the program: kept while the radio is open.
template <class Callbacks> int setCallbacks(Callbacks Radio::*slot, const Callbacks *callbacks)
{
    std::lock_guard<std::mutex> lock(g_radio.m);
    if (!g_radio.open)
        return BT_ERR_NOT_OPEN;
    if (!callbacks)
        return BT_ERR_PARAM;
    g_radio.*slot = *callbacks;
    return 0;
}

} // namespace

// --- Adapter ----------------------------------------------------------------------------------

BT_EXPORT int OsBluetoothOpen(const char *name, int mode)
{
    Script s = readScript();
    std::lock_guard<std::mutex> lock(g_radio.m);
    if (g_radio.open)
        return BT_ERR_BUSY;
    appendLog(std::string("open ") + (name ? name : "") + " mode " + std::to_string(mode) + " result " +
              std::to_string(s.openResult));
    if (s.openResult != 0)
        return s.openResult;
    resetLocked();
    g_radio.name = name ? name : "";
    g_radio.open = true;
    g_radio.stop = false;
    g_radio.worker = std::thread(workerLoop);
    return 0;
}

BT_EXPORT int OsBluetoothClose(void)
{
    std::thread worker;
    {
        std::lock_guard<std::mutex> lock(g_radio.m);
        if (!g_radio.open)
            return BT_ERR_NOT_OPEN;
        g_radio.stop = true;
        g_radio.cv.notify_all();
        worker = std::move(g_radio.worker);
    }
    worker.join();
    std::lock_guard<std::mutex> lock(g_radio.m);
    if (g_radio.panState == LINK_UP)
        removeLease();
    resetLocked();
    g_radio.open = false;
    appendLog("close");
    return 0;
}

BT_EXPORT int OsBluetoothSetName(const char *name)
{
    std::lock_guard<std::mutex> lock(g_radio.m);
    if (!g_radio.open)
        return BT_ERR_NOT_OPEN;
    g_radio.name = name ? name : "";
    appendLog("name " + g_radio.name);
    return 0;
}

BT_EXPORT int OsBluetoothCheck(void)
{
    std::lock_guard<std::mutex> lock(g_radio.m);
    if (!g_radio.open)
        return BT_CHECK_CLOSED;
    return g_radio.sppState == LINK_UP ? BT_CHECK_SPP_CONNECTED : BT_CHECK_OPEN;
}

BT_EXPORT int OsBluetoothSetSecurityCallback(const BtSecurityCallbacks *callbacks)
{
    return setCallbacks(&Radio::security, callbacks);
}

BT_EXPORT int OsBluetoothSetPairAuth(BtPairAuth auth)
{
    std::lock_guard<std::mutex> lock(g_radio.m);
    if (!g_radio.open)
        return BT_ERR_NOT_OPEN;
    g_radio.pin = auth.PinEnabled ? fieldText(auth.Pin, BT_PIN_SIZE) : "";
    appendLog(std::string("pair-auth mode ") + std::to_string(auth.Mode) +
              (g_radio.pin.empty() ? " without PIN" : " with PIN"));
    return 0;
}

BT_EXPORT int OsBluetoothGetPairedList(BtPairedEntry *list, int max)
{
    Script s = readScript();
    std::lock_guard<std::mutex> lock(g_radio.m);
    if (!list || max < 0)
        return BT_ERR_PARAM;
    int n = 0;
    for (const std::string &a : g_radio.paired) {
        if (n >= max)
            break;
        memset(&list[n], 0, sizeof list[n]);
        const Device *d = s.find(a);
        putText(list[n].Address, sizeof list[n].Address, d ? d->address : a);
        putText(list[n].Name, sizeof list[n].Name, d ? d->name : "");
        n++;
    }
    return n;
}

BT_EXPORT int OsBluetoothRemovePaired(const char *address)
{
    std::lock_guard<std::mutex> lock(g_radio.m);
    if (!address)
        return BT_ERR_PARAM;
    return g_radio.paired.erase(digitsOf(address)) ? 0 : BT_ERR_NOT_CONNECTED;
}

BT_EXPORT int OsBluetoothGetBaseInfo(BtBaseInfo *info)
{
    std::lock_guard<std::mutex> lock(g_radio.m);
    if (!info)
        return BT_ERR_PARAM;
    memset(info, 0, sizeof *info);
    putText(info->Name, sizeof info->Name, g_radio.name);
    putText(info->Address, sizeof info->Address, "02:00:00:00:B7:01");
    return 0;
}

BT_EXPORT int OsBluetoothIoctl(int, void *)
{
    return BT_ERR_NOT_SUPPORTED;
}

// --- Classic (BR/EDR) -------------------------------------------------------------------------

BT_EXPORT int OsBREDRSetCallback(const BtBrEdrCallbacks *callbacks)
{
    return setCallbacks(&Radio::bredr, callbacks);
}

BT_EXPORT int OsBREDRBroadcast(int on)
{
    std::lock_guard<std::mutex> lock(g_radio.m);
    if (!g_radio.open)
        return BT_ERR_NOT_OPEN;
    appendLog("broadcast " + std::to_string(on));
    return 0;
}

namespace {

template <class List, class Callback> void scanJob(Callback pick)
{
    Script s = readScript();
    List *list = new List;
    fillList(list, s);
    decltype(pick(g_radio)) cb;
    {
        std::lock_guard<std::mutex> lock(g_radio.m);
        if (!g_radio.scanning) {
            delete list;
            return;
        }
        g_radio.scanning = false;
        cb = pick(g_radio);
    }
    appendLog("scan-result " + std::to_string(list->Count));
    if (cb)
        cb(list);
    delete list;
}

int startScan(const char *what, int seconds, int services, std::function<void()> job)
{
    Script s = readScript();
    std::lock_guard<std::mutex> lock(g_radio.m);
    if (!g_radio.open)
        return BT_ERR_NOT_OPEN;
    if (g_radio.scanning)
        return BT_ERR_BUSY;
    appendLog(std::string("scan ") + what + " " + std::to_string(seconds) + " s services " + std::to_string(services));
    g_radio.scanning = true;
    schedule(s.scanMs, std::move(job));
    return 0;
}

} // namespace

BT_EXPORT int OsBREDRStartScan(int seconds)
{
    return startScan("classic", seconds, 0, [] {
        scanJob<BtBrEdrScanList>([](Radio &r) { return r.bredr.ScanResult; });
    });
}

BT_EXPORT int OsBREDRStopScan(void)
{
    std::lock_guard<std::mutex> lock(g_radio.m);
    g_radio.scanning = false;
    return 0;
}

BT_EXPORT int OsBREDRStartPair(const char *address)
{
    Script s = readScript();
    std::lock_guard<std::mutex> lock(g_radio.m);
    if (!g_radio.open)
        return BT_ERR_NOT_OPEN;
    if (!address || !*address)
        return BT_ERR_PARAM;
    std::string a = address;
    appendLog("pair " + a);
    schedule(s.find(a) ? s.connectMs : s.pageMs, [a] { pairWith(readScript(), a); });
    return 0;
}

BT_EXPORT int OsBREDRStartSPPConnect(const char *address)
{
    Script s = readScript();
    std::lock_guard<std::mutex> lock(g_radio.m);
    if (!g_radio.open)
        return BT_ERR_NOT_OPEN;
    if (!address || !*address)
        return BT_ERR_PARAM;
    if (g_radio.sppState != LINK_IDLE)
        return BT_ERR_BUSY;
    std::string a = address;
    appendLog("spp-connect " + a);
    g_radio.sppState = LINK_CONNECTING;
    g_radio.sppAddress = a;
    // After the pairing that was started before it.
    schedule(s.find(a) ? 2 * s.connectMs : s.pageMs + s.connectMs, [a] { sppConnectJob(a); });
    return 0;
}

BT_EXPORT int OsBREDRSPPDisconnect(const char *address)
{
    std::lock_guard<std::mutex> lock(g_radio.m);
    if (!g_radio.open)
        return BT_ERR_NOT_OPEN;
    if (!address || g_radio.sppState == LINK_IDLE || !sameAddress(address, g_radio.sppAddress))
        return BT_ERR_NOT_CONNECTED;
    appendLog(std::string("spp-disconnect ") + address);
    if (g_radio.sppState == LINK_CONNECTING) {
        g_radio.sppState = LINK_IDLE;
        return 0;
    }
    BtConnRecord rec = dropSppLocked(0x16); // terminated by the local host
    BtBrEdrCallbacks cb = g_radio.bredr;
    schedule(0, [rec, cb] {
        if (cb.Closed)
            cb.Closed(&rec);
    });
    return 0;
}

BT_EXPORT int OsBREDRGetSPPDevice(const char *address)
{
    std::lock_guard<std::mutex> lock(g_radio.m);
    if (!address || g_radio.sppState != LINK_UP || !sameAddress(address, g_radio.sppAddress))
        return BT_ERR_NOT_CONNECTED;
    int fd = fcntl(g_radio.sppFd, F_DUPFD_CLOEXEC, 0);
    return fd >= 0 ? fd : BT_ERR_NOT_CONNECTED;
}

BT_EXPORT int OsBREDRGetSPPConnectionList(BtConnRecord *list, int max)
{
    std::lock_guard<std::mutex> lock(g_radio.m);
    if (!list || max < 0)
        return BT_ERR_PARAM;
    if (g_radio.sppState != LINK_UP || max == 0)
        return 0;
    list[0] = record(g_radio.sppHandle, BT_CONN_SPP, g_radio.sppAddress, 0, 0);
    return 1;
}

// --- Low energy: not offered by this radio ----------------------------------------------------

BT_EXPORT int OsBleGetConnectionList(BtConnRecord *, int) { return BT_ERR_NOT_SUPPORTED; }
BT_EXPORT int OsBleGetDevice(const char *, void *) { return BT_ERR_NOT_SUPPORTED; }
BT_EXPORT int OsBleRegisterClient(void *) { return BT_ERR_NOT_SUPPORTED; }
BT_EXPORT int OsBleUnregisterClient(int) { return BT_ERR_NOT_SUPPORTED; }
BT_EXPORT int OsBleClientConnect(int, const char *) { return BT_ERR_NOT_SUPPORTED; }
BT_EXPORT int OsBleClientDisconnect(int, const char *) { return BT_ERR_NOT_SUPPORTED; }
BT_EXPORT int OsBleStartScan(int) { return BT_ERR_NOT_SUPPORTED; }
BT_EXPORT int OsBleStopScan(void) { return BT_ERR_NOT_SUPPORTED; }
BT_EXPORT int OsBleRegisterServer(void *) { return BT_ERR_NOT_SUPPORTED; }
BT_EXPORT int OsBleUnregisterServer(int) { return BT_ERR_NOT_SUPPORTED; }
BT_EXPORT int OsBleServerDisconnect(int, const char *) { return BT_ERR_NOT_SUPPORTED; }
BT_EXPORT int OsBleBroadcast(int, const void *, int) { return BT_ERR_NOT_SUPPORTED; }

// --- Network (PAN) ----------------------------------------------------------------------------

BT_EXPORT int OsPanSetCallback(const BtPanCallbacks *callbacks)
{
    return setCallbacks(&Radio::pan, callbacks);
}

BT_EXPORT int OsPanSetRole(BtPanRole role)
{
    std::lock_guard<std::mutex> lock(g_radio.m);
    if (!g_radio.open)
        return BT_ERR_NOT_OPEN;
    appendLog("pan-role " + std::to_string(role.Role) + " " + fieldText(role.Name, BT_NAME_SIZE));
    return role.Role == BT_PAN_ROLE_USER ? 0 : BT_ERR_PARAM;
}

BT_EXPORT int OsPanStartScan(int seconds, int services)
{
    return startScan("pan", seconds, services, [] {
        scanJob<BtPanScanList>([](Radio &r) { return r.pan.ScanResult; });
    });
}

BT_EXPORT int OsPanConnect(BtPanConnect param)
{
    Script s = readScript();
    std::lock_guard<std::mutex> lock(g_radio.m);
    if (!g_radio.open)
        return BT_ERR_NOT_OPEN;
    std::string a = fieldText(param.Address, BT_ADDR_SIZE);
    if (a.empty())
        return BT_ERR_PARAM;
    if (g_radio.panState != LINK_IDLE)
        return BT_ERR_BUSY;
    appendLog("pan-connect " + a + " role " + std::to_string(param.Role) + " services " + std::to_string(param.Services));
    g_radio.panState = LINK_CONNECTING;
    g_radio.panAddress = a;
    schedule(s.find(a) ? s.connectMs : s.pageMs, [a] { panConnectJob(a); });
    return 0;
}

BT_EXPORT int OsPanDisconnect(int handle)
{
    std::lock_guard<std::mutex> lock(g_radio.m);
    if (!g_radio.open)
        return BT_ERR_NOT_OPEN;
    appendLog("pan-disconnect " + std::to_string(handle));
    if (g_radio.panState == LINK_CONNECTING) {
        g_radio.panState = LINK_IDLE;
        return 0;
    }
    if (g_radio.panState != LINK_UP || handle != g_radio.panHandle)
        return BT_ERR_NOT_CONNECTED;
    BtConnRecord rec = dropPanLocked(0x16);
    BtPanCallbacks cb = g_radio.pan;
    schedule(0, [rec, cb] {
        if (cb.Disconnected)
            cb.Disconnected(&rec);
    });
    return 0;
}

// A build of the library without this function stands for a library that lacks one of its
// names (the tests load it to see that the program refuses it).
#ifndef BTSIM_WITHOUT_PAN_CHECK
BT_EXPORT int OsPanCheck(void)
{
    std::lock_guard<std::mutex> lock(g_radio.m);
    switch (g_radio.panState) {
    case LINK_UP: return BT_PAN_CHECK_CONNECTED;
    case LINK_CONNECTING: return BT_PAN_CHECK_CONNECTING;
    default: return BT_PAN_CHECK_IDLE;
    }
}
#endif
