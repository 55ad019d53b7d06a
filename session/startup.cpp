// Start-up and the main loop of the terminal application. Each step is done by the subsystem
// that owns it, which also reports its own failures; only the UI step decides whether the
// program goes on. Reboots happen inside the steps (settings, update script) and in the service
// functions of the menus, never here.
#include "session/startup.h"

#include <csignal>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "comms/bt.h"
#include "comms/connprofile.h"
#include "comms/connui.h"
#include "comms/hosts.h"
#include "comms/sock.h"
#include "devices/batt.h"
#include "devices/scan.h"
#include "fiscal/bridge.h"
#include "fiscal/fiscal.h"
#include "fiscal/fiscalinit.h"
#include "fiscal/fiscaltime.h"
#include "fiscal/svc.h"
#include "foundation/path.h"
#include "foundation/settings.h"
#include "payments/card.h"
#include "payments/onlinepay.h"
#include "platform/ig/ig.h"
#include "session/menu.h"
#include "session/order.h"
#include "session/script.h"
#include "session/session.h"
#include "session/udp.h"
#include "session/usbimport.h"
#include "ui/dialog.h"
#include "ui/uifile.h"
#include "ui/user.h"

namespace {

// No usable settings: with a UI object they are imported from a USB disk; then, with or without
// one, the terminal reboots without asking.
void onSettingsMissing(igUI *ui)
{
    if (ui)
        Usb_importSettings(ui, Path_getDataDir(), SETTINGS_ROOT_NAME);
    Svc_reboot(nullptr);
}

// The "terminal" settings are applied: the backlight, then the hosts table.
void onSettingsApplied()
{
    Ui_applyBrightness();
    Hosts_load();
}

// The status line's count: documents waiting for the OFD plus notifications for the OISM.
unsigned waitingDocuments()
{
    return (unsigned)(Fiscal_getWaitingDocs() + Fiscal_getWaitingNotifs());
}

void runServiceMenu(igUI *ui)
{
    Menu_runMain(ui, nullptr, 0);
}

} // namespace

void Startup_installHooks()
{
    Settings_setMissingHook(onSettingsMissing);
    Settings_setAppliedHook(onSettingsApplied);
    Settings_setBacklightHook(Ui_applyBrightness);
    Ui_setWaitCountHook(waitingDocuments);
    User_setScannerHooks(Scan_pollEvent, Scan_clear);
    ConnUi_setMainMenuHook(runServiceMenu);
    Fiscal_setCardModuleHook(Card_init);
    Card_setScriptHook(Script_run);
}

void Startup_initProcess()
{
    signal(SIGPIPE, SIG_IGN);
    SSL_library_init();
    SSL_load_error_strings();
}

void Ui_afterLoad(igUI *) {}

void Startup_run(igUI *ui)
{
    Ui_afterLoad(ui);
    Bt_loadLibrary();
    Settings_load(ui);
    Batt_start(ui, nullptr);
    Script_run(ui, nullptr);
    Fiscal_init(ui);
    Order_recover("cheque_log");   // a receipt an interruption left half recorded
    Card_init(ui);
    OnlinePay_initAll(ui);
    Fiscal_syncTerminalClock(ui);
    ConnSettings_clear();
}

int Startup_runLoopPass(igUI *ui)
{
    Conn_chooseMenu(ui, 1);
    FiscalBridge_start(ui);
    Udp_start();
    int rc = Proto_runSession(ui);
    Udp_stop();
    FiscalBridge_stop(ui);
    Conn_close();
    return rc;
}

int Startup_main()
{
    Startup_initProcess();
    igUI *ui = Ui_load(STARTUP_UI_FILE);
    if (!ui)
        return 0;
    Startup_run(ui);
    for (;;)
        Startup_runLoopPass(ui);
}
