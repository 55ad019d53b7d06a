// Handing the screen to the fiscal-core service program (KKT service mode, FN terminal mode),
// the terminal reboot, the terminal command menu that start-up offers when the controller cannot
// be brought up, and the rights check of the fiscal module's service functions.
// Main thread only.
#pragma once

class igUI;

// Rights a user needs for the service functions of the fiscal module (KKT service mode, card
// module, controller clock, firmware update): any of these bits of the "auth" mask. The low
// nibble holds the cashier levels; administrators (low byte 0xFF) hold them too.
enum { FISCAL_RIGHTS_SERVICE = 0xFFF0 };

// Choices of Svc_terminalCommandsMenu.
enum {
    SVC_MENU_NONE = -1,         // the menu file could not be loaded
    SVC_MENU_REBOOT = 0,        // "reboot"
    SVC_MENU_FN_TERMINAL = 1,   // "fn_terminal"
    SVC_MENU_CARD_MODULE = 2,   // "card_module"
    SVC_MENU_CMD_MONITOR = 3,   // "cmd_monitor" (extended menu only)
    SVC_MENU_UPDATE_FIRMWARE = 4, // "update_firmware" (extended menu only)
};

// Makes sure the current user holds one of the bits of `need`: when not, asks for a login with
// `title` (which logs out whoever was logged in). Returns 1 when the rights suffice (the hook
// Ui_afterLogin has run), else 0. *loggedIn becomes 1 when this call made a login: the caller
// then logs out (User_logout) after its one action. Without a UI no login is asked.
int Svc_requireRights(igUI *ui, const char *title, unsigned need, int *loggedIn);

// mode 1: KKT service mode, mode 2: FN terminal mode. Asks for a service-engineer login when
// needed, stops the toolkit, holds the fiscal mutex while the service program has the screen,
// then reads the KKT serial and registration number again (and, in mode 1, the waiting count).
void Fiscal_callService(igUI *ui, int mode);

// Reboots the terminal; with a UI only after the user confirms (returns when not confirmed).
void Svc_reboot(igUI *ui);

// Shows "common_menu_no_fn.xml" (with `extended`, two more items) until one item is chosen;
// returns its SVC_MENU_ value, or -1 when the menu cannot be loaded.
int Svc_terminalCommandsMenu(igUI *ui, int extended);
