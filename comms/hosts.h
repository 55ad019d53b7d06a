// Name resolution through the settings' hosts table, a small answer cache and the system resolver.
//
// Every outgoing connection that names its server by host name gets the address from
// Hosts_resolve: the file-transfer clients, the FN-server connections and, through the HTTP
// layer's resolver hook, every HTTP connection.
//
// Settings section "hosts": attribute "priority" (decimal 1 = the table goes first) and "item"
// children with "name" (exact, case-sensitive) and "ip" (dotted IPv4). Without "priority" the
// table serves only names the system resolver does not know.
//
// Threads: Hosts_load runs on the main thread when the settings are applied, before any worker
// starts; the table is only read afterwards. Hosts_resolve and the DnsCache_ functions may be
// called from any thread; the cache is guarded by its own mutex, held only inside the DnsCache_
// functions (no other lock is taken under it).
#pragma once

struct hostent;

// Number of answers of the system resolver the cache keeps.
enum { DNS_CACHE_SLOTS = 16 };

// Empties the answer cache, then, once per process (until a call meets an "item" element), builds
// the hosts table from section "hosts", switches hosts-first on for "priority" 1 and installs
// Hosts_resolve as the HTTP layer's resolver. Without the section nothing is installed. Called
// whenever the settings are applied. Main thread.
void Hosts_load();

// Host name (or dotted IPv4 text) to an IPv4 host entry; null for a null or empty name or when no
// source knows it. With hosts-first on: the table, then the cache, then the system resolver;
// otherwise the cache, the system resolver, then the table. An answer of the system resolver is
// stored in the cache. The entry belongs to the resolver and must not be changed or freed by the
// caller: a table entry stays for the process, any other entry is this thread's own copy and stays
// valid until the next Hosts_resolve or DnsCache_lookup on the same thread.
struct hostent *Hosts_resolve(const char *name);

// Empties the answer cache (every settings application, and after a failed link bring-up).
void DnsCache_clear();

// The cached entry whose own name equals name exactly (an alias never matches: the key is the
// canonical name the system resolver gave); null on a miss or for a null or empty name. The result
// is this thread's own copy, valid until the next Hosts_resolve or DnsCache_lookup on the thread.
struct hostent *DnsCache_lookup(const char *name);

// Keeps a deep copy of entry in the cache: the slot with the oldest time stamp (empty slots first,
// then the first in slot order among equal stamps) is replaced. Nothing is stored when name or
// entry is null, when memory runs out, or when every stamp lies 1000 s or more in the future (the
// clock was set back). Entries never expire by age.
void DnsCache_store(const char *name, const struct hostent *entry);

// For tests: forgets the table and the hosts-first flag (as at process start) and empties the
// cache. Not for the program: entries handed out from the table become invalid.
void Hosts_reset();
