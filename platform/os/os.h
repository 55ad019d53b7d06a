// The terminal OS library as the program calls it: clock, ticks, sleep, properties, screen
// brightness, beeps and reboot. On the simulated terminal every piece of state lives in the
// sandbox (see sandbox.h):
//   sim/properties      one "name=value" a line; read by OsRegGetValue, rewritten by OsRegSetValue
//   sim/clock_offset    seconds between the terminal clock and the machine's (OsSetTime writes it)
//   sim/brightness      the last backlight level set
//   sim/beeps           one "tone ms" line per beep
// Later parts of the OS layer (network, readers, battery, storage, applications) join this header.
#pragma once

#include <cstddef>
#include <cstdint>

// Terminal clock record, filled by OsGetTime: year (four digits), month 1-12, day 1-31, hour,
// minute, second, weekday 0-6 (0 = Sunday).
struct OsTime {
    int32_t Year, Month, Day, Hour, Minute, Second, DayOfWeek;
};

// Milliseconds since an arbitrary start; wraps as unsigned 32-bit.
uint32_t OsGetTickCount();
void OsSleep(unsigned ms);

void OsGetTime(OsTime *t);
// Sets the terminal clock; 0 on success, -1 on an invalid date or time.
int OsSetTime(const OsTime *t);

enum { OS_PROP_VALUE_MAX = 92 };
// Property value into value (size bytes, terminated). Returns the value's length (> 0) when the
// property is set, 0 when it is missing or empty, -1 on bad arguments.
int OsRegGetValue(const char *name, char *value, size_t size = OS_PROP_VALUE_MAX);
// Sets a property; 0 on success, -1 on failure (bad name, value too long, file not writable).
int OsRegSetValue(const char *name, const char *value);

// Backlight level 1..10 (out-of-range values are clamped); 0 on success.
int OsScrBrightness(int level);
void OsBeep(int tone, int ms);

// Exit status of the program when the terminal reboots; the run script starts it again.
enum { OS_REBOOT_EXIT_STATUS = 75 };
[[noreturn]] void OsReboot();
