// Toolkit side of the link layer (see connui.h): boxes, screen refresh, the Wi-Fi password dialog,
// the profile menus and the status-line objects "netlevel" and "ip". With a null UI object every
// function shows nothing.
#include "comms/connui.h"

#include "comms/conn.h"
#include "foundation/str.h"
#include "platform/ig/ig.h"
#include "ui/dialog.h"
#include "foundation/log.h"
#include "ui/msgbox.h"

#include <cstdint>

// The indicator object in use (only while a link is up and the status line has "netlevel").
static igStatusObj *g_indicator;
// The main menu of ConnUi_setMainMenuHook; null: there is none.
static ConnUiHook g_mainMenuHook;

igUI *ConnUi_currentUi()
{
    return igUI::GetUI();
}

int ConnUi_box(igUI *ui, const char *title, const char *text, uint16_t flags)
{
    if (!ui)
        return 0;
    return MsgBox_show(ui, title, text, flags);
}

void ConnUi_refresh(igUI *ui)
{
    if (ui && (ui->GetOption() & 0x8000))
        ui->Refresh();
}

int ConnUi_askWifiKey(igUI *ui, const char *ssid, char *key, size_t size)
{
    if (!ui)
        return -1;
    igForm *form = Dlg_load(ui, "common_conn_dlg_wifi_pass.xml");
    if (!form)
        return -1;
    if (igObject *name = form->FindObject("name"))
        name->SetText(ssid);
    ui->Add(form);
    form->Prepare();
    ui->Show(form);
    ui->WaitEndModal(form);
    int result = form->GetResult();
    if (result == IG_RESULT_OK) {
        igObject *pass = form->FindObject("pass");
        Str_copy(key, pass ? pass->GetText() : "", size);
    }
    ui->Del(form);
    return result == IG_RESULT_OK ? 1 : 0;
}

int ConnUi_menu(igUI *ui, const char *title, uint16_t options, const char *const *items, int count,
                int timeoutMs)
{
    if (!ui)
        return -1;
    igMenu *menu = new igMenu(title, nullptr, 0);
    menu->SetOptions(options);
    for (int i = 0; i < count; i++)
        menu->AddItem(items[i], nullptr, (void *)(intptr_t)i);
    if (timeoutMs > 0)
        menu->SetTimeout((uint32_t)timeoutMs);
    ui->Add(menu);
    menu->Prepare();
    ui->Show(menu);
    ui->WaitEndModal(menu);
    int result = menu->GetResult();
    int index = menu->GetSelectedIndex();
    ui->Del(menu);
    if (result == IG_RESULT_OK && index >= 0 && index < count)
        return index;
    if (result == IG_RESULT_SHORTCUT)
        return CONNUI_MENU_RESULT10;
    return -1;
}

void ConnUi_installIndicator(igUI *ui)
{
    igStatusObject *o = Ui_findNetLevel(ui);
    if (!o)
        return;
    g_indicator = o;
    o->SetDrawCallback(Conn_drawIndicator);
    o->Show();
}

void ConnUi_removeIndicator()
{
    if (!g_indicator)
        return;
    // Touched only while it is still the status line's object (a new UI may have replaced it).
    igStatusObj *current = Ui_findNetLevel(igUI::GetUI());
    if (current == g_indicator) {
        current->Hide();
        current->SetDrawCallback(nullptr);
    }
    g_indicator = nullptr;
}

void ConnUi_setIndicatorText(igStatusObj *indicator, const char *text)
{
    if (indicator)
        indicator->SetText(text);
}

void ConnUi_showIp(igUI *ui, const char *ip)
{
    igStatusLine *line = ui ? ui->GetStatusLine() : nullptr;
    if (!line)
        return;
    if (igStatusObject *o = line->FindObject("ip"))
        o->SetText(ip);
}

void ConnUi_setMainMenuHook(ConnUiHook hook)
{
    g_mainMenuHook = hook;
}

void ConnUi_runMainMenu(igUI *ui)
{
    if (ui && g_mainMenuHook)
        g_mainMenuHook(ui);
}

const char *ConnUi_osErrorText(int code)
{
    return Os_errorText(code);
}

int ConnUi_simSocketCount()
{
    return Os_getSimSocketCount();
}
