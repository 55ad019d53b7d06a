// The few toolkit calls of the link layer, in one room: boxes, screen refresh in long waits, the
// Wi-Fi password dialog, the menus of the profile choice and the status-line objects "netlevel"
// and "ip". Every function accepts a null UI object and then shows nothing. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

class igUI;
class igStatusObj;

// Box flags in use: error (OK, alert colours), and the TLS library's texts (the same in font 0).
enum { CONN_BOX_ERROR = 9, CONN_BOX_TLS_ERROR = 25, CONN_BOX_NOTICE = 4 };
// The process's UI object (igUI::GetUI), or null.
igUI *ConnUi_currentUi();
// MsgBox_show with the given flags; 0 without a UI object.
int ConnUi_box(igUI *ui, const char *title, const char *text, uint16_t flags);
// Refreshes the screen when the UI options have bit 0x8000 (long waits call it).
void ConnUi_refresh(igUI *ui);
// The dialog "common_conn_dlg_wifi_pass.xml": shows the SSID in "name", takes the key from "pass".
// 1 OK (key copied, at most size-1 bytes), 0 any other answer, -1 dialog not loaded.
int ConnUi_askWifiKey(igUI *ui, const char *ssid, char *key, size_t size);

enum { CONNUI_MENU_RESULT10 = -10 };
// A modal menu of `count` CP1251 items: the 0-based index picked, CONNUI_MENU_RESULT10 when the
// menu ended with result 10 (its time-out), -1 on any other ending. `timeoutMs` 0 = none.
int ConnUi_menu(igUI *ui, const char *title, uint16_t options, const char *const *items, int count,
                int timeoutMs);

// Finds the status-line object "netlevel", makes Conn_drawIndicator its value callback and shows
// it; forgotten again by ConnUi_removeIndicator (which hides it and removes the callback).
void ConnUi_installIndicator(igUI *ui);
void ConnUi_removeIndicator();
// Text of the status-line indicator object.
void ConnUi_setIndicatorText(igStatusObj *indicator, const char *text);
// The status-line object "ip" (when present) shows the text.
void ConnUi_showIp(igUI *ui, const char *ip);
// The main menu (service settings) of the main-menu hook, until the user leaves it; nothing
// without a UI object or a hook.
void ConnUi_runMainMenu(igUI *ui);
// Installs the main menu ConnUi_runMainMenu shows (the session's start-up installs the service
// menu); null, the default, shows none. Main thread.
typedef void (*ConnUiHook)(igUI *ui);
void ConnUi_setMainMenuHook(ConnUiHook hook);

// The Russian text of a terminal-OS result code ("" for codes without one).
const char *ConnUi_osErrorText(int code);
// Number of SIM sockets of the terminal (at least 1).
int ConnUi_simSocketCount();
