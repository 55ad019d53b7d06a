// The program's own version and build date (carried by "HELLO", the UDP announcement and the
// update checks) and the information screen of the service menu.
// Main thread for Func_infoView; the other functions are pure and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ig/ig.h"

// Program version 3.2.2.
enum { VERSION_MAJOR = 3, VERSION_MINOR = 2, VERSION_BUILD = 2 };

// The build date text "Apr 17 2026" (month abbreviation, day, year; a day below 10 has a space
// in place of its first digit). Static text.
const char *Version_getBuildDate();
// Day and year read from the build date text (a space as the day's first character counts as
// 0); the month is the build's month number. Null pointers are skipped.
void Version_getBuildDateParts(uint16_t *day, uint16_t *month, uint16_t *year);

// The information screen: versions of the program, of its settings, of the fiscal-core service
// and of the TLS library, fiscal time-outs that differ from their defaults and the card module,
// shown with KktInfo_show. keyCallback is kept for the callers' sake (none pass one). Holds the
// fiscal IO mutex only around its three exchanges with the service. Nothing without a UI.
void Func_infoView(igUI *ui, igCallback keyCallback);
// The text of the screen's first part (at most size bytes, size at most 4096 is what the
// screen uses); what Func_infoView shows before the KKT lines.
void Version_buildInfoText(char *text, size_t size);
