// Battery monitor: "battery.xml", the detection of the charge source, the 500 ms measuring
// thread, the discharge curves and the status-line indicator.
#include "devices/batt.h"

#include "foundation/str.h"
#include "platform/ig/ig.h"
#include "platform/os/os.h"
#include "platform/os/os_devices.h"
#include "platform/os/sandbox.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mxml.h>
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

namespace {

// Reduces one of three charge sources to a single 16-bit status word, measured on a thread of its
// own and shown by the status line. Batt_start resets the shared state and starts the thread,
// which picks the source once and then repeats measure and store until Batt_stop posts the
// semaphore. Readers such as the draw callback only load the atomic word and never touch a device.
// The other measuring globals have no lock: they are set before the thread is created and belong
// to it until it is joined.
enum Source { SRC_OS_LEVELS = 1, SRC_BMS = 2, SRC_VOLTAGE = 3 };

const char kVoltageMax[] = "/sys/class/power_supply/battery/voltage_max";
const char kVoltageMin[] = "/sys/class/power_supply/battery/voltage_min";
const char kVoltageNow[] = "/sys/class/power_supply/battery/voltage_now";

const uint16_t kNormalColor = 0xFFFF;
const uint16_t kLowColor = 0xFC10;

std::atomic<uint16_t> g_status{BATT_STATUS_INITIAL};
int g_forceType;
int g_vMin, g_vMax;
int g_source = SRC_OS_LEVELS;
bool g_skipDetect;
int g_defaultCurve = BATT_CURVE_LINEAR;
// Last voltage fraction returned, used as a ceiling for the next one; it counts only while
// g_hasLastFraction is true.
int g_lastFraction = 10000;
bool g_hasLastFraction;
igStatusObj *g_indicator;
pthread_t g_thread;
bool g_running;
sem_t g_stop;

// First line of a sysfs file as a number (0 when it cannot be read).
int readNumber(const char *path)
{
    int fd = Sandbox_open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char line[16] = {};
    int ok = Fd_readLine(fd, line, sizeof line);
    close(fd);
    // An unreadable file and a stored 0 look the same, so callers accept only values above 0 as a
    // real voltage.
    return ok ? atoi(line) : 0;
}

int loadForceType()
{
    FILE *f = Sandbox_fopen("battery.xml", "r");
    if (!f)
        return 0;
    mxml_node_t *top = mxmlLoadFile(nullptr, f, MXML_OPAQUE_CALLBACK);
    fclose(f);
    if (!top)
        return 0;
    int type = 0;
    for (mxml_node_t *n = mxmlGetFirstChild(top); n; n = mxmlGetNextSibling(n)) {
        const char *name = mxmlGetElement(n);
        if (name && strcmp(name, "battery") == 0) {
            const char *v = mxmlElementGetAttr(n, "force_type");
            type = v ? atoi(v) : 0;
            // Only the first "battery" child counts, even when it has no force_type and so gives
            // 0.
            break;
        }
    }
    mxmlDelete(top);
    return type;
}

int defaultCurve()
{
    char value[OS_PROP_VALUE_MAX];
    if (OsRegGetValue("ro.fac.hwver", value, sizeof value) <= 0)
        return BATT_CURVE_LINEAR;
    // Only the first two characters decide: "30" selects IS135 and "31" selects IS509. Text that
    // is not a number counts as 0 and selects IS135.
    char two[3] = {value[0], value[1], 0};
    return atoi(two) < 31 ? BATT_CURVE_IS135 : BATT_CURVE_IS509;
}

void readVoltageRange()
{
    g_vMax = readNumber(kVoltageMax);
    g_vMin = readNumber(kVoltageMin);
}

void detectSource()
{
    int remaining = 0, full = 0;
    // The chip takes precedence; the voltage range is read only when it does not answer. Voltage
    // then needs both limits above 0, otherwise the OS levels remain.
    if (OsCheckBMSMode(&remaining, &full) >= 0) {
        g_source = SRC_BMS;
        return;
    }
    readVoltageRange();
    g_source = g_vMax > 0 && g_vMin > 0 ? SRC_VOLTAGE : SRC_OS_LEVELS;
}

int bmsPercent()
{
    int remaining = 0, full = 0;
    if (OsCheckBMSMode(&remaining, &full) < 0)
        return 0;
    if (full < remaining)
        return 100;
    if (full <= 0)
        return 0;   // the chip knows no capacity yet
    // The product is formed in 64 bits so that large capacities cannot overflow an int; 1500 of
    // 2000 gives 75.
    return (int)((long long)remaining * 100 / full);
}

int osLevelPercent()
{
    // Each coarse level stands for one fixed percent. Any unlisted answer, 5 included, becomes 0,
    // the only result here that measure marks as low.
    switch (OsCheckBattery()) {
    case 0: return 5;
    case 1: return 15;
    case 2: return 40;
    case 3: return 70;
    case 4: return 95;
    case 6: return 100;
    default: return 0;
    }
}

// The voltage as a fraction of the range in 1/10000; on battery power it never rises.
int voltageFraction()
{
    int now = readNumber(kVoltageNow);
    int fraction = 0;
    if (now > 0 && g_vMax > g_vMin && now >= g_vMin) {
        // With a range of 800000 one step is 80, so a voltage 400000 above the minimum gives 5000.
        // Ranges below 10000 would make that step 0, hence the separate formula that multiplies
        // first.
        int range = g_vMax - g_vMin;
        if (now >= g_vMax)
            fraction = 10000;   // at or above the top of the range: full
        else if (range >= 10000)
            fraction = (now - g_vMin) / (range / 10000);
        else
            fraction = (int)((long long)(now - g_vMin) * 10000 / range);
        // The step is rounded down, so the quotient can overshoot: with a range of 15000 it is 1,
        // and 12000 above the minimum would give 12000.
        if (fraction > 10000)
            fraction = 10000;
    }
    // After 6000 a reading of 6200 still returns 6000, while 5900 lowers the ceiling. Only
    // external power or a new start lifts it.
    if (g_hasLastFraction && g_lastFraction < fraction)
        fraction = g_lastFraction;
    g_lastFraction = fraction;
    g_hasLastFraction = true;
    return fraction;
}

uint16_t measure()
{
    // A forced type overrides only this local copy, so g_source keeps what was detected; values
    // outside 1 to 5 change nothing.
    int source = g_source;
    if (g_forceType == 1)
        source = SRC_OS_LEVELS;
    else if (g_forceType == 2)
        source = SRC_BMS;
    else if (g_forceType >= 3 && g_forceType <= 5)
        source = SRC_VOLTAGE;

    uint16_t flags = 0;
    int p = OsCheckPowerSupply();
    if (p == 1 || p == 2) {
        flags |= BATT_EXTERNAL;
        // Forgets the ceiling while power is connected, so that the charge gained can show after
        // unplugging.
        g_lastFraction = 10000;
        g_hasLastFraction = false;
        if (source == SRC_VOLTAGE)
            source = SRC_OS_LEVELS;   // the charger lifts the voltage
    }

    uint16_t word = 0;
    if (source == SRC_BMS) {
        word = (uint16_t)bmsPercent();
    } else if (source == SRC_OS_LEVELS) {
        word = (uint16_t)osLevelPercent();
    } else {
        int curve = g_defaultCurve;
        if (g_forceType == 3)
            curve = BATT_CURVE_LINEAR;
        else if (g_forceType == 4)
            curve = BATT_CURVE_IS135;
        else if (g_forceType == 5)
            curve = BATT_CURVE_IS509;
        word = Batt_curvePercent(curve, voltageFraction());
    }
    // The linear curve, the chip and the OS levels set no flag themselves. It also extends IS135:
    // fraction 4500 gives 4 percent without a flag from the curve, and becomes low here.
    if ((word & BATT_PERCENT_MASK) <= 4)
        word |= BATT_LOW;
    return (uint16_t)(word | flags);
}

void *monitorThread(void *)
{
    // Runs here, so Batt_start returns without waiting for the chip or the files.
    if (!g_skipDetect)
        detectSource();
    if (g_vMax <= 0 && g_vMin <= 0 && g_forceType >= 3 && g_forceType <= 5)
        readVoltageRange();   // voltage forced without a detected range
    for (;;) {
        g_status.store(measure());
        // Sleeps on the stop semaphore between two measurements: Batt_stop wakes it at once.
        if (Sem_waitMs(&g_stop, 500))
            return nullptr;
    }
}

} // namespace

uint16_t Batt_curvePercent(int curve, int f)
{
    // The pieces meet at 5000 (5 percent), 6500 (52) and 9300 (100); integer division rounds down
    // in between. The low flag follows the fraction, not the percent.
    if (curve == BATT_CURVE_IS135) {
        uint16_t low = f <= 4000 ? BATT_LOW : 0;
        int p;
        if (f >= 9301)
            p = 100;
        else if (f >= 6500)
            p = (48 * f - 312000) / 2800 + 52;
        else if (f >= 5000)
            p = (47 * f - 235000) / 1500 + 5;
        else if (f >= 1000)
            p = (4 * f - 4000) / 4000 + 1;
        else
            p = 0;
        return (uint16_t)(p | low);
    }
    // Here the pieces meet at 5200 (5 percent), 6100 (28), 6800 (60) and 9300 (100). The flag
    // reaches up to 5400, which is already 10 percent.
    if (curve == BATT_CURVE_IS509) {
        uint16_t low = f <= 5400 ? BATT_LOW : 0;
        int p;
        if (f >= 9301)
            p = 100;
        else if (f >= 6800)
            p = (40 * f - 272000) / 2500 + 60;
        else if (f >= 6100)
            p = (32 * f - 195200) / 700 + 28;
        else if (f >= 5200)
            p = (23 * f - 119600) / 900 + 5;
        else if (f >= 2400)
            p = (4 * f - 9600) / 2800 + 1;
        else
            p = 0;
        return (uint16_t)(p | low);
    }
    int p = f / 100;
    return (uint16_t)(p < 0 ? 0 : (p > 100 ? 100 : p));
}

int Batt_start(igUI *ui, const char *skipDetect)
{
    // A second call changes nothing: its ui and skipDetect are ignored while the monitor runs.
    if (g_running)
        return 1;
    g_forceType = loadForceType();
    igStatusLine *line = ui ? ui->GetStatusLine() : nullptr;
    igStatusObj *obj = line ? line->FindObject("batlevel") : nullptr;
    if (!obj)
        return 0;
    g_defaultCurve = defaultCurve();
    g_skipDetect = skipDetect && atoi(skipDetect) != 0;
    // Clears what an earlier run left. This must stay ahead of pthread_create, because the thread
    // reads these values without a lock.
    g_source = SRC_OS_LEVELS;
    g_vMin = g_vMax = 0;
    g_lastFraction = 10000;
    g_hasLastFraction = false;
    // Starts at 0 so the thread's wait times out until Batt_stop posts; it must exist before the
    // thread does.
    sem_init(&g_stop, 0, 0);
    if (pthread_create(&g_thread, nullptr, monitorThread, nullptr) != 0) {
        sem_destroy(&g_stop);
        return 0;
    }
    g_running = true;
    g_indicator = obj;
    obj->SetDrawCallback(Batt_drawIndicator);
    return 1;
}

uint16_t Batt_getStatus() { return g_status.load(); }

uint16_t Batt_drawIndicator(igStatusObj *object)
{
    uint16_t word = Batt_getStatus();
    if (!object)
        return word;
    if (word & BATT_EXTERNAL) {
        object->SetText("");
    } else {
        char text[8];
        Str_format(text, sizeof text, "%u", (unsigned)(word & BATT_PERCENT_MASK));
        object->SetText(text);
        object->SetTextColor(word & BATT_LOW ? kLowColor : kNormalColor);
    }
    return word;
}

void Batt_stop()
{
    if (!g_running)
        return;
    // The order matters: the join lets a measurement in progress finish, and only then may the
    // semaphore go. Resetting the word after the join keeps a last measurement from overwriting
    // it.
    sem_post(&g_stop);
    pthread_join(g_thread, nullptr);
    sem_destroy(&g_stop);
    g_running = false;
    g_indicator = nullptr;
    g_status.store(BATT_STATUS_INITIAL);   // nothing measures any more
}
