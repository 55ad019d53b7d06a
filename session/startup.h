// Start-up of the terminal application and its main loop: the fixed order in which the
// subsystems are brought up once, then for the life of the process: choose and bring up a link,
// start the services that need it, serve the point-of-sale server until the link or the server
// is lost, stop the services, take the link down, and start again.
//
// Main thread only. The one UI object is created here and never deleted.
#pragma once

class igUI;

// The UI description file.
#define STARTUP_UI_FILE "/data/app/VODUVIR/res/zentrova_ui.xml"

// Wires the flows that run upward through the layers to the hooks of the lower layers: the
// settings load (USB import and reboot when no settings are usable; backlight and hosts table
// when they are applied), the status line's waiting-documents count (fiscal), the login dialog's
// scanner (devices), the main menu of the link menus (the service menu), the card-module start
// of the fiscal recovery menu (Card_init) and the update script after card operations
// (Script_run). main calls it first; test fixtures that rely on such a flow call it too.
void Startup_installHooks();

// Process set-up: SIGPIPE ignored (a write to a gone peer returns an error), TLS library ready.
void Startup_initProcess();

// Hook called once right after the UI is loaded; it does nothing.
void Ui_afterLoad(igUI *ui);

// The start-up steps after the UI exists, in their fixed order: the UI hook, settings (a
// terminal without usable settings imports them and reboots inside this step), the fiscal
// module, the terminal clock, and no active connection profile.
void Startup_run(igUI *ui);

// One pass of the main loop: link chosen and up, services started, the session served, services
// stopped, link down. Returns what the session ended with (-1 or -2; both lead to the same
// tear-down).
int Startup_runLoopPass(igUI *ui);

// The whole program: 0 when no UI object can be created; otherwise it never returns.
int Startup_main();
