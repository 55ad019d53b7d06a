// Calls the HTTP layer offers beyond neon's published interface.
#pragma once

struct hostent;

// Resolver of host names for HTTP connections: host name to an IPv4 host entry, or null for a
// host that cannot be found (the request fails).
typedef struct hostent *(*ne_localgethostbyname_fn)(const char *name);

// Installs the one process-wide resolver used for every HTTP connection from then on (null goes
// back to the library's own resolver). Main thread, before HTTP sessions are created.
void ne_set_localgethostbyname(ne_localgethostbyname_fn fn);
