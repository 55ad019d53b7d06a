// The service menu tree of the terminal: menus described in XML (the settings element "menu",
// else the first "main" or "menu" element of "/data/app/VODUVIR/res/main.xml"), shown with the
// toolkit's menu class; leaves run service functions by name. Levels and items may require
// rights (attribute or child "login", any bit of the mask suffices); the user is asked to log in
// when the current rights lack them, and every level ends with nobody logged in.
// Main thread only.
#pragma once

#include <mxml.h>

#include "platform/ig/ig.h"

// Opens the main menu and returns when the user leaves it. keyCallback: the menu's form callback
// or null; mode 0. Error boxes tell a missing or broken menu file. Returns 0.
int Menu_runMain(igUI *ui, igCallback keyCallback, int mode);
// One level of the tree, recursively: asks for a login when the element's rights are not held,
// shows its named "menu" children as a menu until the user leaves it, or, for a leaf, runs its
// "func". keyCallback goes to the message boxes. Returns 0.
int Menu_run(igUI *ui, mxml_node_t *element, igCallback keyCallback, int mode);
// Runs a service function by its name ("SetDateTime", "ServiceKKT", "ServiceBank",
// "TransferOFD", "Info_View", "Update", "Common_Reboot"); any other name gets the box
// "ФУНКЦИЯ: ... НЕ РЕАЛИЗОВАНА".
void Menu_runFunction(igUI *ui, const char *name, igCallback keyCallback);

// Rights mask required by the element ("login" attribute, else child text; 16 bits); 0 free.
unsigned Menu_getRights(mxml_node_t *element);
// Name of the element ("name" attribute, else child text), UTF-8 as stored; null when none.
const char *Menu_getName(mxml_node_t *element);
// Icon file name (in the resource folder) of the element as an item: "image" attribute, else
// child text; null when none.
const char *Menu_getImage(mxml_node_t *element);

// The service functions of the menu.
void Func_serviceKkt(igUI *ui);
void Func_serviceBank(igUI *ui);
// Sends the documents and notifications waiting in the FN (link brought up when none is, and
// taken down again afterwards; the fiscal bridge is stopped during the exchange).
void Func_transferOfd(igUI *ui);
// The automatic update, refused while the shift is open.
void Func_update(igUI *ui);
