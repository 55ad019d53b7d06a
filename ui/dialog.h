// Dialog loader, QR dialog and the small screen helpers that go with them: the waiting-documents
// indicator of the status line, the network indicator lookup, the backlight, and the hooks run
// after fiscal commands and logins. Main thread only.
#pragma once

#include "platform/ig/ig.h"

// The form of a dialog file of the resource folder "/data/app/VODUVIR/res/" (first under the
// name prefixed with the screen size, then the plain name; see Ui_loadForm). On failure shows the
// error box "НЕ УДАЛОСЬ СОЗДАТЬ ДИАЛОГ (<code>)\n\n<file>" and returns null. The caller owns the
// form (igUI::Add ... igUI::Del).
igForm *Dlg_load(igUI *ui, const char *file);

// Results of Dlg_showQr besides what the poll callback returns (QrDialogPoll: 0 keeps waiting;
// 1 paid, 100 reconnect, 101 not accepted end the dialog with that result).
enum { QR_DIALOG_CANCELLED = -1 };

// Shows the dialog file with a QR code of text (only the part between "<QR>" and "</QR>" when the
// text holds "<QR>") in its control "qr", calling poll while it waits. Returns the dialog's
// result: the poll callback's non-zero value, 1 for Enter, -1 when the user cancelled. 0 without
// a UI object or when the dialog file could not be loaded (Dlg_load has shown its error box). When the form has no "qr"
// control or the code cannot be made (text too long for a QR code or for the control), an error
// box is shown and the result is -1 (cancelled), never the silent 0.
int Dlg_showQr(igUI *ui, const char *file, igCallback poll, const char *text);

// Refreshes the status-line text object "wait" with the count of the wait-count hook (the
// documents waiting for the OFD plus the notifications waiting for the OISM, from the cached
// fiscal state): the count and a border, or the empty text and no border when there are none.
// Nothing without a status line or such an object.
void Ui_showWaitCount(igUI *ui);
// Installs the counter Ui_showWaitCount shows (the session's start-up installs the fiscal one);
// null, the default, counts nothing waiting. Main thread.
typedef unsigned (*UiCountHook)();
void Ui_setWaitCountHook(UiCountHook hook);
// The status-line object named "netlevel", or null (no UI, no status line, no such object).
igStatusObject *Ui_findNetLevel(igUI *ui);

// Sets the screen backlight from the OS property "persist.sys.lcd.brightness" (level 8 when it
// is unset, 1 when it reads as 0).
void Ui_applyBrightness();
// Yields the processor once, then Ui_applyBrightness; long-running loops call it.
void Ui_keepAwake();
// Hooks run after fiscal commands and after successful rights checks; they do nothing.
void Ui_afterFiscalCommand(igUI *ui);
void Ui_afterLogin(igUI *ui);

// The number of SIM sockets: decimal OS property "ro.fac.simsocket", at least 1.
int Os_getSimSocketCount();
