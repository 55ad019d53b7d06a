// Battery monitor: a thread that measures the battery every 500 ms and keeps the battery status
// word that the status-line indicator "batlevel" draws and the answers to the server carry.
//
// The charge comes from the battery-management chip, the OS's coarse battery levels or the
// battery voltage through a discharge curve; "battery.xml" in the working directory
// (<battery force_type="N"/>) can force the source: 0 automatic, 1 OS levels, 2 the chip,
// 3 voltage linear, 4 voltage curve "IS135", 5 voltage curve "IS509".
//
// Threads: the monitor thread writes the word; any thread reads it. Batt_start, Batt_stop and
// the draw callback belong to the main thread.
#pragma once

#include <cstdint>

class igUI;
class igStatusObj;

enum {
    BATT_PERCENT_MASK = 0x00FF,
    BATT_LOW = 0x1000,        // low charge
    BATT_EXTERNAL = 0x2000,   // external power present
    BATT_STATUS_INITIAL = 22, // before the first measurement, and for good without a monitor
};

// Loads "battery.xml", finds the status-line object "batlevel" of ui and, when there is one,
// starts the monitor thread and installs Batt_drawIndicator as the object's draw callback.
// skipDetect: a non-zero number as text skips the detection of the source (OS levels unless
// force_type says otherwise); the start-up passes null. 1 when the monitor runs (also when it
// already ran), 0 when it did not start (no UI, no "batlevel", the thread did not start).
int Batt_start(igUI *ui, const char *skipDetect = nullptr);
// The battery status word: charge percent in the low 8 bits, BATT_LOW, BATT_EXTERNAL; 22 until
// the first measurement. Any thread.
uint16_t Batt_getStatus();
// Draw callback of the indicator: no text on external power, else the percent ("%u") in the low
// colour (0xFC10) when BATT_LOW is set, else in the normal colour (0xFFFF). Returns the word.
uint16_t Batt_drawIndicator(igStatusObj *object);
// The monitor runs for the life of the process; this stops it (posts its semaphore and joins
// it) for the tests and an orderly exit. The status word returns to 22; the indicator keeps its
// draw callback.
void Batt_stop();

// Percent and BATT_LOW of a voltage fraction (1/10000 of the range) for curve 0 linear,
// 1 "IS135", 2 "IS509". Any thread.
enum { BATT_CURVE_LINEAR = 0, BATT_CURVE_IS135 = 1, BATT_CURVE_IS509 = 2 };
uint16_t Batt_curvePercent(int curve, int fraction);
