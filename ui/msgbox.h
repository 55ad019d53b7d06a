// Message boxes: every notice, question and error the program shows on its own. A box is a form
// with a title, a multi-line text ("msg") and zero, one or two buttons ("ok" answers Enter,
// "cancel" answers Esc), laid out in code from the flag word, shown modally and removed again.
// Also the beeping alert notice and the network-error box, which share the layout.
//
// Title and text are CP1251; the text may hold LF line breaks. Main thread only.
#pragma once

#include <cstdint>

#include "platform/ig/ig.h"

// The flag word of a box (other bits have no effect).
enum MsgBoxFlags : uint16_t {
    MSGBOX_OK = 0x0001,        // an OK button
    MSGBOX_CANCEL = 0x0002,    // a cancel button (with MSGBOX_OK: both)
    MSGBOX_VIEW = 0x0004,      // drawn without a modal loop and without buttons; result 1 at once
    MSGBOX_ALERT = 0x0008,     // alert colours: form option 0x20, background 0x8000
    MSGBOX_FONT0 = 0x0010,     // the text in font 0
    MSGBOX_YESNO = 0x0040,     // labels "ДА" and "НЕТ"
    MSGBOX_HALF = 0x0080,      // a centred child form of half the width and height
    MSGBOX_JUSTIFY1 = 0x0100,  // text justification mode 1
    MSGBOX_JUSTIFY2 = 0x0200,  // text justification mode 2 (only without MSGBOX_JUSTIFY1)
    MSGBOX_RAW = 0x1000,       // return the form's raw result; no buttons
};

// Results of MsgBox_showEx without MSGBOX_RAW.
enum {
    MSGBOX_RESULT_NONE = 0,      // no answer: the box was not built, timed out, or was ended by
                                 // code (igUI::EndModal, or a callback value other than -1 / 10)
    MSGBOX_RESULT_OK = 1,        // OK or yes: only a real confirmation (Enter / the OK button),
                                 // and a view-only box that was drawn
    MSGBOX_RESULT_CANCEL = 2,    // cancel or no (form result -1)
    MSGBOX_RESULT_SHORTCUT = 32, // the form ended with result 10 (its first shortcut code)
};

// MsgBox_showEx with no time-out and no callback.
int MsgBox_show(igUI *ui, const char *title, const char *text, uint16_t flags);
// Builds the box, adds and prepares it; view only: draws it and returns 1; otherwise shows it
// modally (timeoutMs: 0 = none; callback: the toolkit's form callback, or null, whose non-zero
// return ends the box with that value), waits, and returns the raw form result with MSGBOX_RAW,
// else a MSGBOX_RESULT_ value. The box is removed in every case.
int MsgBox_showEx(igUI *ui, const char *title, const char *text, uint16_t flags,
                  uint32_t timeoutMs, igCallback callback);
// MsgBox_showEx with no time-out.
int MsgBox_showFiltered(igUI *ui, const char *title, const char *text, uint16_t flags,
                        igCallback callback);
// The built box, not added or shown (the time-out is taken as none): the caller adds, shows and
// removes it. Null without a UI object.
igForm *MsgBox_build(igUI *ui, const char *title, const char *text, uint16_t flags);

// A beeping alert notice with an OK button whose first shortcut code is the MENU key (139):
// returns the raw form result (below 2: OK; 10: the MENU key; 0: not shown).
int Dlg_beepMessage(igUI *ui, const char *title, const char *text);
// The network-error box "ОШИБКА СЕТИ" with the caller's detail text, shown until OK.
void Dlg_showNetworkError(igUI *ui, const char *detail);
