// Dialog files with an error box on failure, the waiting-documents indicator of the status line,
// the backlight and the small hooks of the user interface.
#include "ui/dialog.h"

#include "foundation/path.h"
#include "foundation/str.h"
#include "platform/os/os.h"
#include "ui/msgbox.h"
#include "ui/uibuilder.h"

namespace {

UiCountHook g_waitCountHook = nullptr; // Ui_setWaitCountHook; null: nothing is waiting

} // namespace

igForm *Dlg_load(igUI *ui, const char *file)
{
    int error = 0;
    igForm *form = Ui_loadForm(Path_getResDir(), file, &error);
    // A loaded form goes straight to the caller; the box below is reached only on failure, with
    // the code that Ui_loadForm left in error.
    if (form)
        return form;
    char text[256];
    Str_format(text, sizeof text, "НЕ УДАЛОСЬ СОЗДАТЬ ДИАЛОГ (%i)\n\n%s", error, file ? file : "");
    // Flag word 9 is MSGBOX_OK (1) plus MSGBOX_ALERT (8): one OK button on the alert background.
    MsgBox_show(ui, "ОШИБКА", text, 9);
    return nullptr;
}

void Ui_setWaitCountHook(UiCountHook hook)
{
    g_waitCountHook = hook;
}

void Ui_showWaitCount(igUI *ui)
{
    igStatusLine *line = ui ? ui->GetStatusLine() : nullptr;
    igStatusObject *wait = line ? line->FindObject("wait") : nullptr;
    if (!wait)
        return;
    // The cast limits the count to 65535, so at most five digits and the terminator go into the 8
    // bytes of text.
    const uint16_t count = (uint16_t)(g_waitCountHook ? g_waitCountHook() : 0);
    char text[8] = "";
    if (count)
        Str_format(text, sizeof text, "%u", (unsigned)count);
    // Text and border change together while the status line is disabled; every path from here must
    // reach the enabling call below.
    ui->EnableStatusLine(0);
    wait->SetText(text);
    wait->SetBorder(count ? 1 : 0);
    ui->EnableStatusLine(1);
}

igStatusObject *Ui_findNetLevel(igUI *ui)
{
    igStatusLine *line = ui ? ui->GetStatusLine() : nullptr;
    return line ? line->FindObject("netlevel") : nullptr;
}

void Ui_applyBrightness()
{
    // Level 8 remains when the property cannot be read or is empty. A stored 0 is raised to 1,
    // while other values are passed on without an upper limit.
    int level = 8;
    char value[OS_PROP_VALUE_MAX];
    if (OsRegGetValue("persist.sys.lcd.brightness", value, sizeof value) > 0) {
        level = (int)Str_toUInt(value);
        if (level == 0)
            level = 1;
    }
    OsScrBrightness(level);
}

void Ui_keepAwake()
{
    OsSleep(0);
    Ui_applyBrightness();
}

void Ui_afterFiscalCommand(igUI *) {}

void Ui_afterLogin(igUI *) {}

int Os_getSimSocketCount()
{
    char value[OS_PROP_VALUE_MAX];
    int count = 0;
    if (OsRegGetValue("ro.fac.simsocket", value, sizeof value) > 0)
        count = (int)Str_toUInt(value);
    // An unreadable property leaves count at 0, so it ends as 1 just like a stored "0"; "2" gives
    // 2.
    return count < 1 ? 1 : count;
}
