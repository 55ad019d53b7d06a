// The service menu tree of the terminal.
#pragma once

#include "platform/ig/ig.h"

// Opens the main menu and returns when the user leaves it. keyCallback: the menu's form callback
// or null; mode 0. Main thread.
int Menu_runMain(igUI *ui, igCallback keyCallback, int mode);
