// The three clocks of the terminal (its own, the fiscal controller's, the FN's): start-up
// synchronisation of the terminal clock from the controller, the date and time dialog, and the
// small calendar arithmetic they share. Main thread only.
//
// A date travels as six digits "DDMMYY" (year 2000 + YY), a time as four digits "HHMM".
#pragma once

class igUI;

// At start-up: reads the controller's clock (offering retries); when the terminal clock differs
// by 6 minutes or more, sets it to the controller's date and time with second 15, tells the
// user and opens the date and time dialog.
void Fiscal_syncTerminalClock(igUI *ui);
// The date and time dialog "common_dlg_fr_set_date_time.xml". Setting the controller's clock
// needs a user with service rights; a login made for it ends with the dialog's action.
void Fiscal_dateTimeDialog(igUI *ui);
// Sets the controller's clock (only while no shift is open) and then the terminal clock (second
// 1) to date "DDMMYY" and time "HHMM". The terminal clock is set only when the controller took
// the time (a busy answer, main error 8, is sent once more) or no command was sent because a shift
// is open. Returns 0 when the terminal clock was set; else the negative exchange or build error,
// or the controller's main error.
int Fiscal_setDateTime(igUI *ui, const char *date, const char *time);
// Reads the terminal and controller clocks into the kept terminal and controller pairs. 0 on
// success, -1 when the user gives up (at once without a UI).
int Fiscal_readControllerTime(igUI *ui);
// Absolute difference in minutes of two dates and times; -1 when a month is outside 1..12 (or a
// text is too short).
int Fiscal_compareDateTimes(const char *date1, const char *time1, const char *date2,
                            const char *time2);
// Fiscal_compareDateTimes of the kept terminal pair and controller pair.
int Fiscal_clockDifference();

// The kept pairs (each date 6 digits, each time 4 digits, terminated).
const char *Fiscal_terminalDate();
const char *Fiscal_terminalTime();
const char *Fiscal_controllerDate();
const char *Fiscal_controllerTime();
