// Battery monitor.
#pragma once

#include <cstdint>

// The battery status word: charge percent in the low 8 bits, 0x1000 low charge, 0x2000 external
// power; 22 until the first measurement. Any thread.
uint16_t Batt_getStatus();
