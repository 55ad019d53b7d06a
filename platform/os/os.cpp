// Simulated terminal OS services: clock, ticks, properties, brightness, beeps and reboot.
#include "platform/os/os.h"
#include "platform/os/sandbox.h"
#include "platform/os/os_install.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <unistd.h>

static std::mutex g_propMutex;

static const char kProps[] = "/sim/properties";
static const char kClockOffset[] = "/sim/clock_offset";

uint32_t OsGetTickCount()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint32_t)((uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u);
}

void OsSleep(unsigned ms)
{
    if (ms == 0) {
        sched_yield();
        return;
    }
    timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

static long clockOffset()
{
    long off = 0;
    FILE *f = Sandbox_fopen(kClockOffset, "r");
    if (f) {
        if (fscanf(f, "%ld", &off) != 1)
            off = 0;
        fclose(f);
    }
    return off;
}

void OsGetTime(OsTime *t)
{
    if (!t)
        return;
    time_t now = time(nullptr) + clockOffset();
    struct tm tm;
    localtime_r(&now, &tm);
    t->Year = tm.tm_year + 1900;
    t->Month = tm.tm_mon + 1;
    t->Day = tm.tm_mday;
    t->Hour = tm.tm_hour;
    t->Minute = tm.tm_min;
    t->Second = tm.tm_sec;
    t->DayOfWeek = tm.tm_wday;
}

int OsSetTime(const OsTime *t)
{
    if (!t || t->Year < 1970 || t->Year > 2099 || t->Month < 1 || t->Month > 12 || t->Day < 1 ||
        t->Day > 31 || t->Hour < 0 || t->Hour > 23 || t->Minute < 0 || t->Minute > 59 ||
        t->Second < 0 || t->Second > 59)
        return -1;
    struct tm tm = {};
    tm.tm_year = t->Year - 1900;
    tm.tm_mon = t->Month - 1;
    tm.tm_mday = t->Day;
    tm.tm_hour = t->Hour;
    tm.tm_min = t->Minute;
    tm.tm_sec = t->Second;
    tm.tm_isdst = -1;
    time_t want = mktime(&tm);
    if (want == (time_t)-1)
        return -1;
    char text[32];
    int n = snprintf(text, sizeof text, "%ld\n", (long)(want - time(nullptr)));
    Sandbox_mkdirs("/sim");
    return Sandbox_writeFileAtomic(kClockOffset, text, (size_t)n, 0644);
}

// Reads the whole properties file; missing file gives an empty text.
static std::string readProps()
{
    std::string all;
    FILE *f = Sandbox_fopen(kProps, "r");
    if (!f)
        return all;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        all.append(buf, n);
    fclose(f);
    return all;
}

static bool validName(const char *name)
{
    if (!name || !*name || strlen(name) >= 64)
        return false;
    for (const char *p = name; *p; p++)
        if (*p == '=' || *p == '\n' || *p == '\r')
            return false;
    return true;
}

int OsRegGetValue(const char *name, char *value, size_t size)
{
    if (!validName(name) || !value || size == 0)
        return -1;
    value[0] = 0;
    std::lock_guard<std::mutex> lock(g_propMutex);
    std::string all = readProps();
    size_t nlen = strlen(name);
    size_t pos = 0;
    while (pos < all.size()) {
        size_t end = all.find('\n', pos);
        if (end == std::string::npos)
            end = all.size();
        if (end - pos > nlen && all.compare(pos, nlen, name) == 0 && all[pos + nlen] == '=') {
            std::string v = all.substr(pos + nlen + 1, end - pos - nlen - 1);
            snprintf(value, size, "%s", v.c_str());
            return (int)strlen(value);
        }
        pos = end + 1;
    }
    return 0;
}

int OsRegSetValue(const char *name, const char *value)
{
    if (!validName(name) || !value || strlen(value) >= OS_PROP_VALUE_MAX || strchr(value, '\n'))
        return -1;
    std::lock_guard<std::mutex> lock(g_propMutex);
    std::string all = readProps(), out;
    size_t nlen = strlen(name);
    size_t pos = 0;
    while (pos < all.size()) {
        size_t end = all.find('\n', pos);
        if (end == std::string::npos)
            end = all.size();
        bool same = end - pos > nlen && all.compare(pos, nlen, name) == 0 && all[pos + nlen] == '=';
        if (!same && end > pos)
            out.append(all, pos, end - pos).append("\n");
        pos = end + 1;
    }
    out.append(name).append("=").append(value).append("\n");
    Sandbox_mkdirs("/sim");
    return Sandbox_writeFileAtomic(kProps, out.data(), out.size(), 0644);
}

int OsScrBrightness(int level)
{
    if (level < 1)
        level = 1;
    if (level > 10)
        level = 10;
    char text[16];
    int n = snprintf(text, sizeof text, "%d\n", level);
    Sandbox_mkdirs("/sim");
    return Sandbox_writeFileAtomic("/sim/brightness", text, (size_t)n, 0644);
}

void OsBeep(int tone, int ms)
{
    Sandbox_mkdirs("/sim");
    FILE *f = Sandbox_fopen("/sim/beeps", "a");
    if (f) {
        fprintf(f, "%d %d\n", tone, ms);
        fclose(f);
    }
}

void OsReboot()
{
    OsFirmware_applyPending();   // an accepted OS image is installed while the terminal restarts
    fflush(nullptr);
    _exit(OS_REBOOT_EXIT_STATUS);
}
