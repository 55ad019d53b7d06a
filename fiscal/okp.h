// AS OKP key update: the key-server record.
#pragma once

// Fills the key-server record (host and port) from the controller or the built-in default.
void Okp_initServer();
const char *Okp_getHost();
unsigned Okp_getPort();
