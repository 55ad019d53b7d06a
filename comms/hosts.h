// Name resolution through the settings' hosts table, a small answer cache and the system resolver.
#pragma once

// Builds the hosts table from settings section "hosts" and installs the resolver hook; empties
// the answer cache. Called whenever the settings are applied. Main thread.
void Hosts_load();
// Empties the answer cache of the system resolver (also after a failed link bring-up). Any thread.
void DnsCache_clear();
