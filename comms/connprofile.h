// Connection profiles (the "conn" elements of settings section "connections"), the choice of a
// profile, its bring-up and tear-down under the connection mutex, and the connection bracket by
// which jobs borrow the link:
//
//     int was = Conn_ensure(ui, 0);          // 1 already up, 0 brought up now, -1 failed
//     if (Conn_isUp()) { ...work... }
//     Conn_routeOrClose(was);                // re-route a link that was up, close one we opened
//
// A job never closes a link that was up before it started. Jobs that bring a link up by hand do
// the same: remember Conn_isUp(); when it was 0, Conn_open(ui, nullptr) and give up on failure;
// after the work call Conn_close() only when it was 0.
//
// Threads: everything here runs on the main thread. Conn_open, Conn_openProfile, Conn_close and
// Conn_check take the connection mutex (not recursive; none of them calls another while holding
// it). Worker threads only read Conn_isUp, Conn_isGprs and Conn_getLinkState.
#pragma once

#include <mxml.h>

#include "comms/conn.h"

class igUI;

// Milliseconds of a time-out text: leading digits, optional blanks, then "ms" (milliseconds), "s"
// (seconds) or the end (seconds below 1000, else milliseconds). A malformed or empty text gives
// `def` (45000 when def <= 0). Never below 1000.
int Str_parseTimeout(const char *text, int def);

// Clears the record (time-out 45000, DHCP 1) and fills it from the profile element. -1 when there
// is no element, the type is missing or unknown, or a Wi-Fi profile has no SSID ("apn").
int ConnState_read(mxml_node_t *profile, ConnState *st);

// Number of "conn" elements in "connections" (0 without the section).
int Conn_countProfiles();
// Chooses a profile: by name, the first one, or (with a UI and no matching name) from the menu
// "ВЫБОР СОЕДИНЕНИЯ". `menuTimeoutMs` 0 = no menu time-out. Null when none.
mxml_node_t *Conn_selectProfile(igUI *ui, const char *name, int menuTimeoutMs);
// Reads the element into the one ConnState and starts its link. 0 or a start code (-1 for an
// unreadable profile). A failed start tears down what it started.
int Conn_startProfile(igUI *ui, mxml_node_t *profile);
// Brings up the named profile (or the chosen one); only while no link is up. 0 or a failure code.
int Conn_open(igUI *ui, const char *name);
// Like Conn_open for a given element (-1 for none).
int Conn_openProfile(igUI *ui, mxml_node_t *profile);
// Removes the status-line indicator, then tears the link down.
void Conn_close();
// -1 no link; else 0 or the code of a repeated start (GPRS / Wi-Fi when forced or found down,
// Bluetooth PAN when forced). A failed repeat leaves the record as it was, and the link is then
// reported lost (Conn_getLinkState -1) until a start succeeds.
int Conn_check(igUI *ui, int force);
// 1 a link was up already (it was checked), 0 a link was brought up now (profile of "shift/ofd",
// else of "cardmodule", else the first or the chosen one), -1 failure. With a UI it first shows a
// TLS error kept from another thread (Ssl_showPendingError), as Conn_chooseMenu does.
int Conn_ensure(igUI *ui, int force);
int Conn_ensureDefault(igUI *ui);
// With the value Conn_ensure gave: not 0 re-points the default route at the link, 0 closes it.
void Conn_routeOrClose(int ensured);
// Applies a profile for the session: its socket settings, its link, and for a TLS profile a trial
// TLS context. 0 or a failure code (-1 when the TLS context cannot be built; the link stays up).
int Conn_apply(igUI *ui, mxml_node_t *profile);
// The connection chooser of the main loop ("СОЕДИНЕНИЕ", 5 s time-out, a last item
// "МЕНЮ НАСТРОЕК"); returns 0 once a profile has been applied. With no UI object it makes one
// attempt with the first named profile and returns its result.
int Conn_chooseMenu(igUI *ui, int mode);
