// Message boxes laid out in code from their flag word, shown through the toolkit's modal loop.
// A box only answers "yes" when the user confirmed it: a box that could not be built, timed out
// or was ended by code gives MSGBOX_RESULT_NONE.
#include "ui/msgbox.h"

#include <vector>

#include "platform/os/os.h"

namespace {

// Button labels (CP1251 bytes spelled out where Latin and Cyrillic letters look alike).
const char *const LABEL_OK_LATIN = "\x4F\x4B";                   // "OK", Latin letters
const char *const LABEL_OK_CYRILLIC = "\xCE\xCA";                // "ОК", Cyrillic letters
const char *const LABEL_CANCEL = "\x4F\xD2\xCC\xC5\xCD\xC0";     // Latin "O" + Cyrillic "ТМЕНА"
const char *const LABEL_YES = "ДА";
const char *const LABEL_NO = "НЕТ";

enum {
    FORM_OPTION_MESSAGE = 0x08,
    FORM_OPTION_ALERT = 0x20,
    ALERT_BACK = 0x8000,
    KEY_MENU = 139,
    FORM_RESULT_SHORTCUT0 = 10,
};

// The user's callback of each box being waited for (innermost last), and whether it ended it.
struct Waiting {
    igCallback callback;
    bool endedByCallback;
};
// A stack, because a callback may itself open a box while the outer one is still waiting. The
// toolkit callback receives no box of its own, so the last entry must always belong to the
// innermost box.
std::vector<Waiting> g_waiting;

// Stands between the toolkit and the user's callback to note who ended the box. Returning 0 keeps
// the box open; a non-zero value is passed through unchanged.
int boxCallback(igEvent *event, int value)
{
    if (g_waiting.empty() || !g_waiting.back().callback)
        return 0;
    int r = g_waiting.back().callback(event, value);
    // back() is evaluated afresh instead of being held across the call: a box opened inside the
    // callback pushes an entry and may move the vector's storage. That entry is popped again by
    // now, so this is the right box.
    if (r)
        g_waiting.back().endedByCallback = true;
    return r;
}

// Replaces only the background; the form's current text colour is read and passed back.
void alertColours(igForm *form)
{
    form->SetOptions(FORM_OPTION_ALERT);
    form->SetColors(form->GetTextColor(), ALERT_BACK);
}

igObject *button(int x, int y, int w, int h, const char *name, const char *label, uint8_t key)
{
    igButton *b = new igButton((int16_t)x, (int16_t)y, (uint16_t)w, (uint16_t)h, label, nullptr, key);
    b->SetName(name);
    return b;
}

// The box of the flags; timeoutMs only decides whether a box without button flags gets OK.
igForm *buildBox(igUI *ui, const char *title, const char *text, uint16_t flags, uint32_t timeoutMs)
{
    if (!ui)
        return nullptr;
    int W = ui->GetClientWidth();
    int H = ui->GetClientHeight();
    igForm *form;
    if (flags & MSGBOX_HALF) {
        // From here W and H mean the size of the box, so the layout below serves both forms. On a
        // 320 by 240 client area the child form sits at 80, 60 and measures 160 by 120.
        form = new igChildForm((int16_t)(W / 4), (int16_t)(H / 4), (uint16_t)(W / 2),
                               (uint16_t)(H / 2), title);
        W /= 2;
        H /= 2;
    } else {
        form = new igForm(title);
    }
    // Objects are placed below the header, so its height is subtracted from every vertical size.
    // With H = 240 and a header of 20 the text is 145 high and ends at 147, the buttons start at
    // 170 and end at 200.
    const int hdr = form->GetHeaderHeight();
    form->SetOptions(FORM_OPTION_MESSAGE);
    if (flags & MSGBOX_ALERT)
        alertColours(form);

    const bool noButtons = flags & (MSGBOX_VIEW | MSGBOX_RAW);
    igMultiLine *msg = new igMultiLine(2, 2, (uint16_t)(W - 6),
                                       (uint16_t)(noButtons ? H - 6 - hdr : H - 75 - hdr), 1, text);
    msg->SetName("msg");
    if (flags & MSGBOX_FONT0)
        msg->SetFont(0);
    if (flags & MSGBOX_JUSTIFY1)
        msg->SetJustify(1);
    else if (flags & MSGBOX_JUSTIFY2)
        msg->SetJustify(2);
    form->AddObject(msg);
    // View and raw boxes stop here, whatever button flags they carry; their text has taken the
    // space of the button row.
    if (noButtons)
        return form;

    const bool yesNo = flags & MSGBOX_YESNO;
    const int y = H - 50 - hdr;
    // Confirmation is on the right, cancel on the left: with W = 320 they start at 180 and 20,
    // each 120 wide. A single button is centred at 80 with width 160.
    if ((flags & MSGBOX_CANCEL) && (flags & MSGBOX_OK)) {
        form->AddObject(button(9 * W / 16, y, 6 * W / 16, 30, "ok",
                               yesNo ? LABEL_YES : LABEL_OK_CYRILLIC, IG_KEY_ENTER));
        form->AddObject(button(W / 16, y, 6 * W / 16, 30, "cancel",
                               yesNo ? LABEL_NO : LABEL_CANCEL, IG_KEY_ESC));
    } else if (flags & MSGBOX_CANCEL) {
        form->AddObject(button(W / 4, y, W / 2, 30, "cancel", yesNo ? LABEL_NO : LABEL_CANCEL,
                               IG_KEY_ESC));
    } else if ((flags & MSGBOX_OK) || timeoutMs == 0) {
        form->AddObject(button(W / 4, y, W / 2, 30, "ok", yesNo ? LABEL_YES : LABEL_OK_LATIN,
                               IG_KEY_ENTER));
    }
    // neither button flag and a time-out: no button, the box ends by its time-out or callback
    return form;
}

} // namespace

igForm *MsgBox_build(igUI *ui, const char *title, const char *text, uint16_t flags)
{
    return buildBox(ui, title, text, flags, 0);
}

int MsgBox_showEx(igUI *ui, const char *title, const char *text, uint16_t flags,
                  uint32_t timeoutMs, igCallback callback)
{
    igForm *form = buildBox(ui, title, text, flags, timeoutMs);
    if (!form)
        return MSGBOX_RESULT_NONE;
    ui->Add(form);
    form->Prepare();
    // A view box is drawn once and removed without waiting, so neither the time-out nor the
    // callback is used.
    if (flags & MSGBOX_VIEW) {
        ui->View(form);
        ui->Del(form);
        return MSGBOX_RESULT_OK;
    }
    if (timeoutMs)
        form->SetTimeout(timeoutMs);
    // Must come before Show: boxCallback reads the last entry, and without this one it would see
    // an outer box's callback or none.
    g_waiting.push_back({callback, false});
    ui->Show(form, callback ? boxCallback : nullptr);
    ui->WaitEndModal(form);
    // Read before the pop, which destroys the entry. The pop in turn makes an outer box's entry
    // the last one again.
    const bool byCallback = g_waiting.back().endedByCallback;
    g_waiting.pop_back();
    // The result is fetched before Del removes the form.
    const int raw = form->GetResult();
    ui->Del(form);
    if (flags & MSGBOX_RAW)
        return raw;
    if (raw == IG_RESULT_CANCEL)
        return MSGBOX_RESULT_CANCEL;
    if (raw == FORM_RESULT_SHORTCUT0)
        return MSGBOX_RESULT_SHORTCUT;
    // A callback that ends the box with the OK value does not count as the user's consent and
    // falls through to MSGBOX_RESULT_NONE. Cancel and shortcut results are accepted from either
    // source.
    if (raw == IG_RESULT_OK && !byCallback)
        return MSGBOX_RESULT_OK;
    return MSGBOX_RESULT_NONE;
}

int MsgBox_show(igUI *ui, const char *title, const char *text, uint16_t flags)
{
    return MsgBox_showEx(ui, title, text, flags, 0, nullptr);
}

int MsgBox_showFiltered(igUI *ui, const char *title, const char *text, uint16_t flags,
                        igCallback callback)
{
    return MsgBox_showEx(ui, title, text, flags, 0, callback);
}

int Dlg_beepMessage(igUI *ui, const char *title, const char *text)
{
    // Built with timeoutMs 0 and shown without a callback, so it needs no entry in g_waiting. The
    // caller gets the raw result, not a MSGBOX_RESULT_ value.
    igForm *form = MsgBox_build(ui, title, text, MSGBOX_OK);
    if (!form)
        return 0;
    alertColours(form);
    form->SetShortcutCode(0, KEY_MENU);
    ui->Add(form);
    form->Prepare();
    OsBeep(4, 200);
    ui->Show(form, nullptr);
    ui->WaitEndModal(form);
    const int raw = form->GetResult();
    ui->Del(form);
    return raw;
}

void Dlg_showNetworkError(igUI *ui, const char *detail)
{
    if (!ui)
        return;
    const int W = ui->GetClientWidth();
    const int H = ui->GetClientHeight();
    igForm *form = new igForm("ОШИБКА СЕТИ");
    const int hdr = form->GetHeaderHeight();
    form->SetOptions(FORM_OPTION_MESSAGE | FORM_OPTION_ALERT);
    form->SetColors(form->GetTextColor(), ALERT_BACK);
    // The detail text covers the lower third of the message area. With H = 240 and a header of 20,
    // d is 145 and 2 * d / 3 is 96, so the detail starts at 98, is 49 high and ends at 147,
    // exactly where the message ends.
    const int d = H - 75 - hdr;
    igMultiLine *msg = new igMultiLine(2, 2, (uint16_t)(W - 6), (uint16_t)d, 1,
                                       "ОШИБКА СЕТИ ИЛИ СОЕДИНЕНИЕ С СЕТЬЮ ОТСУТСТВУЕТ\n\n");
    msg->SetName("msg");
    igMultiLine *more = new igMultiLine((int16_t)(W / 16), (int16_t)(2 + 2 * d / 3),
                                        (uint16_t)(W - 2 * (W / 16)), (uint16_t)(d - 2 * d / 3), 1,
                                        detail);
    more->SetName("detail");
    more->SetFont(0);
    more->SetBorder(0);
    form->AddObject(msg);
    form->AddObject(more);
    form->AddObject(button(W / 4, H - 50 - hdr, W / 2, 30, "ok", LABEL_OK_LATIN, IG_KEY_ENTER));
    form->Prepare();
    ui->Add(form);
    ui->Show(form, nullptr);
    ui->WaitEndModal(form);
    ui->Del(form);
}
