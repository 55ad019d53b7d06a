// Automatic update of the certificates, the settings, the fiscal-core service and the program
// from the servers of settings section "client". Main thread only.
#pragma once

class igUI;

// The whole update; reboots the terminal when something was installed.
void AutoUpdate_run(igUI *ui);
