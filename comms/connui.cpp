// Toolkit side of the link layer (see connui.h). Until the message box, dialog loader and status
// line of the UI layer are in the tree, a UI object is treated as showing nothing: boxes return
// 0, the password dialog counts as not loaded, menus end without a choice.
#include "comms/connui.h"

#include "comms/conn.h"
#include "foundation/str.h"
#include "platform/os/os.h"

igUI *ConnUi_currentUi()
{
    return nullptr;
}

int ConnUi_box(igUI *, const char *, const char *, uint16_t)
{
    return 0;
}

void ConnUi_refresh(igUI *) {}

int ConnUi_askWifiKey(igUI *ui, const char *, char *, size_t)
{
    return ui ? -1 : -1;
}

int ConnUi_menu(igUI *, const char *, uint16_t, const char *const *, int, int)
{
    return -1;
}

void ConnUi_installIndicator(igUI *) {}

void ConnUi_removeIndicator() {}

void ConnUi_setIndicatorText(igStatusObj *, const char *) {}

void ConnUi_showIp(igUI *, const char *) {}

void ConnUi_runMainMenu(igUI *) {}

const char *ConnUi_osErrorText(int)
{
    return "";
}

int ConnUi_simSocketCount()
{
    char value[OS_PROP_VALUE_MAX];
    if (OsRegGetValue("ro.fac.simsocket", value, sizeof value) <= 0)
        return 1;
    uint32_t n = Str_toUInt(value);
    return n < 1 ? 1 : (int)n;
}
