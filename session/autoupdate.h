// Automatic update of the certificates, the settings, the fiscal-core service and the program
// from the servers of settings section "client" (one child element per operation: "updatecert",
// "updateconfig", "updatekkt", "updateapp", each with "url" and optionally "login", "pass", "ca",
// "cc", "pkey"), run in that order over the file-transfer clients. Main thread only.
//
// Only what this run downloaded is installed: every file comes in under a temporary name, is
// checked, and is renamed over the old file. Packages are checked for their application id, their
// version against the installed copy and their signature (package.h) before the OS installs them.
// A new settings file is not loaded under the running program: the terminal reboots.
#pragma once

#include <mxml.h>

class igUI;

// The whole update; each result is logged in the box "АВТООБНОВЛЕНИЕ"; reboots the terminal when
// something was installed (returns only when nothing was).
void AutoUpdate_run(igUI *ui);

// The element of operation `op` in section "client" and its attributes (pointers into the settings
// tree, null when absent); none when the section or the operation is missing (outputs untouched).
// Any output may be null.
mxml_node_t *Settings_getClientOp(const char *op, const char **url, const char **login, const char **pass,
                                 const char **ca, const char **cc, const char **pkey);
