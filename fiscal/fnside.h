// FN side of the OFD exchange: reading the next outgoing message out of the FN and handing the
// OFD server's answer back to it, keeping the FN's record of the connection state in step.
//
// Runs on the thread that polls the OFD worker (fiscal bridge thread, or the main thread in the
// sending dialog). Each command takes the fiscal mutex for its own exchange only; nothing here
// touches the network. Boxes only with a UI (main thread).
#pragma once

#include <cstddef>

class igUI;

// Reads the next message for the OFD into out (never beyond outSize); *count gets the bytes
// read. Returns the message length (> 0), 0 when none is waiting, -1 after an error answer of
// the FN (or a message that does not fit, or a chunk of the wrong size), or the negative
// exchange error. On failure msg (msgSize bytes) holds a one-line description; the reading is
// then cancelled in the FN and the connection state reset.
int Fiscal_readOfdMessage(igUI *ui, char *msg, size_t msgSize, void *out, size_t outSize,
                          int *count);

// Hands the OFD server's answer to the FN. 0 when accepted; -1 for an empty answer, a build
// failure, an error answer of the FN or an error code of the OFD server; or the negative
// exchange error. reply (replySize bytes) receives the FN's reply text (field 6); msg a one-line
// description on failure. Always resets the connection state and refreshes the waiting count.
int Fiscal_saveOfdAnswer(igUI *ui, char *msg, size_t msgSize, char *reply, size_t replySize,
                         const void *answer, size_t length);
