// The update script "system.list": actions left by an update, carried out at the next chance.
#pragma once

class igUI;

// Carries out the named script (null: the pending "system.list"); may reboot the terminal.
// Returns the number of successful actions (0 when there is no script, -1 when it cannot be
// opened).
int Script_run(igUI *ui, const char *name);
