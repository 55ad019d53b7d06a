// Start-up and the main loop of the terminal application. Each step is done by the subsystem
// that owns it, which also reports its own failures; only the UI step decides whether the
// program goes on. Reboots happen inside the steps (settings, update script) and in the service
// functions of the menus, never here.
#include "session/startup.h"

#include <csignal>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "comms/connprofile.h"
#include "comms/sock.h"
#include "devices/batt.h"
#include "fiscal/bridge.h"
#include "fiscal/fiscalinit.h"
#include "fiscal/fiscaltime.h"
#include "foundation/settings.h"
#include "payments/card.h"
#include "platform/ig/ig.h"
#include "session/session.h"
#include "session/udp.h"
#include "ui/uifile.h"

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
    // Bt_loadLibrary () goes here once the Bluetooth library loader exists.
    Settings_load(ui);
    Batt_start(ui, nullptr);
    // Script_run (ui, none) goes here once the update script exists.
    Fiscal_init(ui);
    Card_init(ui);
    // OnlinePay_initAll (ui) goes here once the QR payment providers exist.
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
