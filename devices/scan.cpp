// Barcode scanner: detection of the scanner, the reader thread (built-in scanner through the
// terminal OS, or a USB HID keyboard scanner on "/dev/hidraw0" decoded report by report) and the
// scan buffer the forms poll.
#include "devices/scan.h"

#include "foundation/str.h"
#include "platform/ig/ig.h"
#include "platform/os/os.h"
#include "platform/os/os_devices.h"
#include "platform/os/sandbox.h"
#include "foundation/log.h"

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

namespace {

const char kHidDevice[] = "/dev/hidraw0";

// HID scanner kinds by the first row whose text occurs in the device name.
const struct {
    const char *text;
    int kind;
} kHidKinds[] = {
    {"WCM HIDKeyBoard", 11},
    {"Manufacturer Barcode Reader", 9},
    {"HID 0581:011c", 8},
    {"LWTEK Barcode Scanner", 7},
    {"Barcode Scanner Barcode Scanner", 4},
    {"2D BarCode Scanner", 1},
};

enum {
    BUILTIN_READ_MS = 5000,
    IDLE_SLEEP_MS = 50,
    HID_POLL_MS = 5,          // polling of the HID device while enabled
    HID_END_PAUSE_MS = 250,   // pause that ends a scan (every kind but 1)
    HID_DROP_PAUSE_MS = 500,  // pause that drops a partial scan
    SCAN_ADD_LIMIT = 4093,    // nothing more is added once the buffer holds this many bytes
};

char g_buf[SCAN_BUFFER_SIZE];
int g_len;
std::atomic<int> g_status{-1};
std::atomic<int> g_enabled{0};
std::atomic<int> g_lastResult{0};
int g_kind = SCAN_KIND_NONE;
char g_devName[64];
unsigned char g_alt[SCAN_BUFFER_SIZE];
int g_altLen;
pthread_t g_thread;
bool g_started;
sem_t g_stop;

void addByte(unsigned char c)
{
    if (g_len >= SCAN_ADD_LIMIT)
        return;
    g_buf[g_len++] = (char)c;
    g_buf[g_len] = 0;
}

void clearScan()
{
    memset(g_buf, 0, sizeof g_buf);
    g_len = 0;
}

// Trailing control bytes go, enabled is cleared, one beep, and the status becomes 1 (last, so
// whoever sees the code complete also finds the beep done).
void completeScan()
{
    size_t n = strlen(g_buf);
    while (n > 0 && (unsigned char)g_buf[n - 1] >= 0x01 && (unsigned char)g_buf[n - 1] <= 0x1F)
        g_buf[--n] = 0;
    g_len = (int)n;
    g_enabled = 0;
    OsBeep(4, 200);
    g_status.store(1, std::memory_order_release);
}

// The keypad digits collected while Alt was held, as one character of the scan.
void finishAlt()
{
    if (g_altLen == 0)
        return;
    long n = 0;
    int digits = 0;
    bool valid = true;
    for (int i = 0; i < g_altLen; i++) {
        unsigned char k = g_alt[i];
        if (k >= 0x59 && k <= 0x62 && digits < 9) {
            n = n * 10 + (k == 0x62 ? 0 : k - 0x58);
            digits++;
        } else {
            valid = false;
        }
    }
    g_altLen = 0;
    if (!valid)
        return;
    if (n == 29 && digits == 2)
        addByte(0x1D);
    else if (n >= 53392 && n <= 53439)
        addByte((unsigned char)(n - 53200));
    else if (n >= 53632 && n <= 53647)
        addByte((unsigned char)(n - 53392));
    else if (n == 53377)
        addByte(0xA8);
    else if (n == 53649)
        addByte(0xB8);
    else if (n == 57988)
        addByte(0xB9);
    else if (n == 38459)
        addByte(';');
}

// Key without modifier; 0 for a code that gives nothing.
unsigned char plainKey(unsigned char k)
{
    if (k >= 0x04 && k <= 0x1D)
        return (unsigned char)('a' + (k - 0x04));
    if (k >= 0x1E && k <= 0x26)
        return (unsigned char)('1' + (k - 0x1E));
    if (k >= 0x3A && k <= 0x40)
        return (unsigned char)(17 + (k - 0x3A));   // F1..F7
    switch (k) {
    case 0x27: return '0';
    case 0x28: return '\n';
    case 0x29: return 27;
    case 0x2A: return 8;
    case 0x2B: return 9;
    case 0x2C: return ' ';
    case 0x2D: return '-';
    case 0x2E: return '=';
    case 0x2F: return '[';
    case 0x30: return ']';
    case 0x31: return '\\';
    case 0x32: return 0xB9;   // "No" sign in CP1251
    case 0x33: return ';';
    case 0x34: return '\'';
    case 0x35: return '`';
    case 0x36: return ',';
    case 0x37: return '.';
    case 0x38: return '/';
    case 0x41: return 29;     // F8: group separator
    case 0x42: return 25;     // F9
    case 0x43: return 26;     // F10
    case 0x44: return 28;     // F11
    case 0x45: return 29;     // F12: group separator
    case 0x49: return 14;     // Insert
    case 0x4A: return 11;     // Home
    case 0x4B: return 5;      // Page Up
    case 0x4C: return 15;     // Delete
    case 0x4D: return 12;     // End
    case 0x4E: return 6;      // Page Down
    case 0x4F: return 4;      // Right
    case 0x50: return 3;      // Left
    case 0x51: return 2;      // Down
    case 0x52: return 1;      // Up
    default: return 0;
    }
}

// Key with Left Shift; 0 for a code that gives nothing.
unsigned char shiftedKey(unsigned char k)
{
    if (k >= 0x04 && k <= 0x1D)
        return (unsigned char)('A' + (k - 0x04));
    static const char kDigits[] = "!@#$%^&*()";
    if (k >= 0x1E && k <= 0x27)
        return (unsigned char)kDigits[k - 0x1E];
    switch (k) {
    case 0x2C: return ' ';
    case 0x2D: return '_';
    case 0x2E: return '+';
    case 0x2F: return '{';
    case 0x30: return '}';
    case 0x31: return '|';
    case 0x32: return '~';
    case 0x35: return '~';
    case 0x33: return ':';
    case 0x34: return '"';
    case 0x36: return '<';
    case 0x37: return '>';
    case 0x38: return '?';
    default: return 0;
    }
}

// One 8-byte keyboard report: byte 0 the modifier bits, byte 2 the first key code.
void decodeReport(const unsigned char *r)
{
    if (g_len >= SCAN_ADD_LIMIT)
        return;
    unsigned char mod = r[0], key = r[2];
    if (mod != 0x04)
        finishAlt();
    unsigned char c = 0;
    if (mod == 0x00)
        c = plainKey(key);
    else if (mod == 0x02)
        c = shiftedKey(key);
    else if (mod == 0x04 && key != 0 && g_altLen < (int)sizeof g_alt)
        g_alt[g_altLen++] = key;
    if (c)
        addByte(c);
}

bool stopPosted() { return !Sem_isBusy(&g_stop); }

void readBuiltin()
{
    int rc = OsScanOpen();
    if (rc != 0) {
        g_lastResult = rc;
        g_status = -1;
        return;
    }
    while (!stopPosted()) {
        if (!g_enabled) {
            OsSleep(IDLE_SLEEP_MS);
            continue;
        }
        int n = OsScanRead(g_buf, SCAN_BUFFER_SIZE - 1, BUILTIN_READ_MS);
        g_lastResult = n;
        if (n > 0 && g_enabled) {
            g_buf[n] = 0;
            g_len = n;
            Log_printf("### Scan Read Line ###");
            Log_printf("%s", g_buf);
            completeScan();
        } else if (n < 0) {
            OsSleep(IDLE_SLEEP_MS);   // a device error: do not spin
        }
    }
    OsScanClose();
}

void readHid()
{
    int fd = Sandbox_open(kHidDevice, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        g_lastResult = OS_ERR_DEV_NOT_FOUND;
        g_status = -1;
        return;
    }
    bool drained = false;
    while (!stopPosted()) {
        if (!g_enabled) {
            drained = false;
            OsSleep(IDLE_SLEEP_MS);
            continue;
        }
        // a pass: one scan, or input dropped
        clearScan();
        g_altLen = 0;
        bool seen = false, prevNonEmpty = true;
        uint32_t last = OsGetTickCount();
        while (g_enabled && !stopPosted()) {
            unsigned char r[8];
            ssize_t n = read(fd, r, sizeof r);
            if (n != (ssize_t)sizeof r) {
                uint32_t idle = OsGetTickCount() - last;
                if (drained && g_kind != SCAN_KIND_HID_2D && seen && idle > HID_END_PAUSE_MS) {
                    finishAlt();
                    completeScan();
                    break;
                }
                if (!drained) {
                    drained = true;   // what came before the device was first idle is stale
                    break;
                }
                if (!seen || idle > HID_DROP_PAUSE_MS)
                    break;
                OsSleep(HID_POLL_MS);
                continue;
            }
            bool nonEmpty = false;
            for (unsigned char b : r)
                nonEmpty = nonEmpty || b != 0;
            if (nonEmpty)
                seen = true;
            if (g_kind == SCAN_KIND_HID_2D && !nonEmpty && !prevNonEmpty) {
                completeScan();
                break;
            }
            if (nonEmpty)
                decodeReport(r);
            else
                finishAlt();
            prevNonEmpty = nonEmpty;
            last = OsGetTickCount();
        }
        if (g_enabled && !seen)
            OsSleep(HID_POLL_MS);
    }
    close(fd);
}

void *readerThread(void *)
{
    if (g_kind == SCAN_KIND_BUILTIN)
        readBuiltin();
    else
        readHid();
    return nullptr;
}

} // namespace

int Scan_detect()
{
    int fd = Sandbox_open(kHidDevice, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        char name[64];
        int rc = OsHidGetRawName(fd, name, sizeof name);
        close(fd);
        if (rc == 0) {
            Str_copy(g_devName, name, sizeof g_devName);
            for (const auto &row : kHidKinds) {
                if (strstr(g_devName, row.text)) {
                    g_kind = row.kind;
                    return 1;
                }
            }
        }
    }
    g_devName[0] = 0;
    char value[OS_PROP_VALUE_MAX];
    if (OsRegGetValue("ro.fac.barcode", value, sizeof value) > 0) {
        g_kind = SCAN_KIND_BUILTIN;
        return 1;
    }
    g_kind = SCAN_KIND_NONE;
    return 0;
}

int Scan_getKind() { return g_kind; }

int Scan_getLastResult() { return g_lastResult; }

int Scan_start()
{
    if (g_started)
        return 0;
    clearScan();
    g_altLen = 0;
    g_enabled = 0;
    g_status = 0;
    Log_printf("### Start scaner ###");
    sem_init(&g_stop, 0, 0);
    int rc = pthread_create(&g_thread, nullptr, readerThread, nullptr);
    if (rc != 0) {
        sem_destroy(&g_stop);
        g_status = -1;
        return rc;
    }
    g_started = true;
    return 0;
}

void Scan_stop()
{
    if (!g_started)
        return;
    sem_post(&g_stop);
    pthread_join(g_thread, nullptr);
    sem_destroy(&g_stop);
    g_started = false;
    g_status = -1;
    Log_printf("### Stop scaner ###");
}

int Scan_isStarted() { return g_started ? 1 : 0; }

void Scan_enable() { g_enabled = 1; }

void Scan_disable() { g_enabled = 0; }

void Scan_clear()
{
    int one = 1;
    g_status.compare_exchange_strong(one, 0);
    clearScan();
}

int Scan_getStatus() { return g_status.load(std::memory_order_acquire); }

char *Scan_getBuffer() { return g_buf; }

int Scan_pollEvent(igEvent *, int)
{
    return g_started && Scan_getStatus() == 1 ? 600 : 0;
}
