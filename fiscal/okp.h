// AS OKP key update: the key-server record.
#pragma once

// Fills the key-server record (host and port) from the controller or the built-in default.
void Okp_initServer();
const char *Okp_getHost();
unsigned Okp_getPort();
// Renews the FN's verification keys when they are due: the result text (500-byte buffer owned
// here) or null when no update was due or allowed.
class igUI;
const char *Okp_updateKeys(igUI *ui);
// Carries one marking-code check message (a key-server container) to the key server and back;
// the container then holds the answer. The answer length, or -1.
struct TransportContainer;
int Okp_checkMark(igUI *ui, TransportContainer *container);
