// The session with the point-of-sale server while a network link is up: the session loop that
// keeps the endpoint and the one client connection, and the dispatcher that parses each complete
// request, checks its required parts and calls the handler of its kind.
//
// Main thread only. The wire format and ProtoState are those of session/proto.h.
#pragma once

#include <cstdint>
#include <mxml.h>

class igUI;

// Request handler: (UI object, the request's "VALUES" element, the request-kind element,
// address of the error code) -> end code. The handler sends every answer itself, success or
// error, and stores the "ERROR" code it used. End code 101: a newer request became complete in
// the request buffer while the handler waited.
typedef int (*ReqHandler)(igUI *ui, mxml_node_t *values, mxml_node_t *kindElem, int *error);

// Dispatches the complete request in the request buffer (and, while the handler ends with 101,
// the newer one that then fills it). Returns the end code of the last handler called, or -1.
int Proto_dispatch(igUI *ui);

// Serves the point-of-sale server until the link stays down longer than "protocol" "timeout"
// or the endpoint cannot be opened (-1), or in client mode the server stays unreachable and the
// user chooses another connection (-2).
int Proto_runSession(igUI *ui);

// The "protocol" settings of the running session (read at each session start).
struct SessionSettings {
    uint16_t port;       // "port"; 0 or missing gives 4001
    char ip[256];        // "ip": server address in client mode
    uint32_t timeoutMs;  // "timeout"; 10000
    uint32_t reqMsgMs;   // "reqmsg_time"; 2000
};

// Reads section "protocol" into *out and into ProtoState (HTTP framing, back-menu key mask).
void Session_readSettings(SessionSettings *out);

// 1 when forms should be asked to resize on this screen: the screen is not 240 wide and 320
// high, and "formsetting" "noresize" is missing or 0.
int Session_formsNeedResize(igUI *ui);
