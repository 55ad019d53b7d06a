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
#include <sys/stat.h>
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

// A small file read again only when it changed: the same host path, device, inode, size and
// modification time as when it was read. A file changed within the last two seconds is read
// every time, since a rewrite of the same size inside the file system's time step would keep
// its modification time.
struct CachedFile {
    std::string host; // host path of the last read ("" none)
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime = {0, 0};
    std::string text;
};

static bool sameFile(const CachedFile &c, const std::string &host, const struct stat *st, bool exists)
{
    if (c.host != host || c.exists != exists)
        return false;
    if (!exists)
        return true;
    if (st->st_dev != c.dev || st->st_ino != c.ino || st->st_size != c.size ||
        st->st_mtim.tv_sec != c.mtime.tv_sec || st->st_mtim.tv_nsec != c.mtime.tv_nsec)
        return false;
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec - st->st_mtim.tv_sec > 2;
}

// The text of a sandbox file ("" when missing), from the cache when the file has not changed.
// The caller serialises calls on one cache.
static const std::string &cachedRead(CachedFile &c, const char *path)
{
    char host[SANDBOX_PATH_MAX];
    if (!Sandbox_path(path, host, sizeof host)) {
        c = CachedFile();
        return c.text;
    }
    struct stat st;
    bool exists = stat(host, &st) == 0;
    if (sameFile(c, host, &st, exists))
        return c.text;
    c = CachedFile();
    c.host = host;
    c.exists = exists;
    if (!exists)
        return c.text;
    c.dev = st.st_dev;
    c.ino = st.st_ino;
    c.size = st.st_size;
    c.mtime = st.st_mtim;
    if (FILE *f = fopen(host, "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            c.text.append(buf, n);
        fclose(f);
    }
    return c.text;
}

static std::mutex g_clockMutex;
static CachedFile g_clockFile;

static long clockOffset()
{
    std::lock_guard<std::mutex> lock(g_clockMutex);
    const std::string &text = cachedRead(g_clockFile, kClockOffset);
    return text.empty() ? 0 : strtol(text.c_str(), nullptr, 10);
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

static CachedFile g_propsFile; // guarded by g_propMutex

// The whole properties file (with g_propMutex held); a missing file gives an empty text.
static std::string readProps()
{
    return cachedRead(g_propsFile, kProps);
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
    // The level is written only when it changes (or the file is not what was written): the
    // screen is kept awake on every request, and a write with its fsync each time costs more
    // than the request.
    static std::mutex mutex;
    static CachedFile written;
    std::lock_guard<std::mutex> lock(mutex);
    if (cachedRead(written, "/sim/brightness") == text)
        return 0;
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
