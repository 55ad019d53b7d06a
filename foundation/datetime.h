// Date and time: the terminal-OS clock as calendar fields (OsDateTime), the system library's
// calendar time for time stamps and log lines, and the program's build date.
//
// Main thread, apart from Time_now, Time_getLocalNow and Time_addSeconds, which any thread may
// call. Time_formatDate and Time_formatTime return static buffers (one each).
#pragma once

#include <cstdint>
#include <ctime>

// The terminal clock as seven fields, in this order: year (four digits), month 1-12, day 1-31,
// hour, minute, second, weekday 0-6.
struct OsDateTime {
    int32_t year;
    int32_t month;
    int32_t day;
    int32_t hour;
    int32_t minute;
    int32_t second;
    int32_t weekday;
};

// Carries overflowing fields upwards, in this order: seconds >= 60 into minutes, minutes >= 60
// into hours, hours > 23 into days (and weekday), days >= 32 into months (31 days each), months
// > 12 into years, then weekday > 6 wraps. Months are not given their real lengths. Returns t.
OsDateTime *Time_normalise(OsDateTime *t);

// Reads the terminal-OS clock into *out and normalises it. Returns out (null when out is null).
OsDateTime *Time_getOsTime(OsDateTime *out);

// Calendar time in seconds (time()).
time_t Time_now();

// Local time now into *out (localtime_r). Returns out.
struct tm *Time_getLocalNow(struct tm *out);

// *out = local time of (mktime(value) + seconds). Returns out.
struct tm *Time_addSeconds(struct tm *out, struct tm value, long seconds);

// "dd.mm.yyyy" of t, or of now when t is null, in a static 32-byte buffer overwritten by the
// next call.
const char *Time_formatDate(const struct tm *t);

// "hh:mm:ss" of t, or of now when t is null, in a second static 32-byte buffer.
const char *Time_formatTime(const struct tm *t);

// The program's build date: "Apr 17 2026" (month abbreviation, day, year; a day below 10 has a
// space for its first digit).
const char *Build_dateText();
