// Terminal clock reading with its field normalisation, local-time helpers and the build date.
#include "foundation/datetime.h"
#include "platform/os/os.h"

OsDateTime *Time_normalise(OsDateTime *t)
{
    if (!t)
        return nullptr;
    while (t->second >= 60) {
        t->second -= 60;
        t->minute += 1;
    }
    while (t->minute >= 60) {
        t->minute -= 60;
        t->hour += 1;
    }
    while (t->hour > 23) {
        t->hour -= 24;
        t->day += 1;
        t->weekday += 1;
    }
    while (t->day >= 32) {
        t->day -= 31;
        t->month += 1;
    }
    while (t->month > 12) {
        t->month -= 12;
        t->year += 1;
    }
    while (t->weekday > 6)
        t->weekday -= 7;
    return t;
}

OsDateTime *Time_getOsTime(OsDateTime *out)
{
    if (!out)
        return nullptr;
    OsTime os = {};
    OsGetTime(&os);
    out->year = os.Year;
    out->month = os.Month;
    out->day = os.Day;
    out->hour = os.Hour;
    out->minute = os.Minute;
    out->second = os.Second;
    out->weekday = os.DayOfWeek;
    return Time_normalise(out);
}

time_t Time_now()
{
    return time(nullptr);
}

struct tm *Time_getLocalNow(struct tm *out)
{
    if (!out)
        return nullptr;
    time_t now = time(nullptr);
    return localtime_r(&now, out);
}

struct tm *Time_addSeconds(struct tm *out, struct tm value, long seconds)
{
    if (!out)
        return nullptr;
    time_t t = mktime(&value) + seconds;
    return localtime_r(&t, out);
}

// Formats t (or now) with fmt into buf.
static const char *formatTm(char *buf, size_t size, const char *fmt, const struct tm *t)
{
    struct tm now;
    if (!t)
        t = Time_getLocalNow(&now);
    if (strftime(buf, size, fmt, t) == 0)
        buf[0] = 0;
    return buf;
}

const char *Time_formatDate(const struct tm *t)
{
    static char buf[32];
    return formatTm(buf, sizeof buf, "%d.%m.%Y", t);
}

const char *Time_formatTime(const struct tm *t)
{
    static char buf[32];
    return formatTm(buf, sizeof buf, "%T", t);
}

const char *Build_dateText()
{
    // Fixed with the release rather than taken from the compiler, so that every build of this
    // version reports the same date.
    return "Apr 17 2026";
}
