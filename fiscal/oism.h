// OISM exchange: `OismWorker`, the OISM twin of the OFD worker, carrying one notification of
// sold marked goods at a time to the OISM server and bringing its receipt back; the FN side
// (reading a notification, storing a receipt), the sending dialog and the parameters dialog.
//
// The worker owns the socket and the header, message and answer buffers in states 1-3; the
// poller (fiscal bridge thread, or the main thread in the dialog) uses them in the other states
// and sets state 1 last. FN commands run on the polling thread only.
//
// A failed exchange (time-out, failed connect) is reported by Oism_poll and kept for a back-off
// that starts at the exchange period and doubles with each failure in a row (at most eight
// periods); after it the worker is idle again, so the background sending goes on by itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mxml.h>

class igUI;

enum {
    OISM_IDLE = 0, OISM_CONNECT = 1, OISM_SEND = 2, OISM_RECEIVE = 3, OISM_DONE = 4,
    OISM_TIMEOUT = 5, OISM_CONNECT_FAILED = 6
};

// Loads the parameter set when incomplete (controller, then the element's overrides), starts
// the worker. 0, or -1 (boxes with a UI).
int Oism_start(igUI *ui, mxml_node_t *settings);
void Oism_stop(igUI *ui);
// Brings a link up (Conn_ensureDefault) and starts the worker with "shift/oism".
void Oism_startBackground(igUI *ui);
// Reads the next notification and starts its exchange: its length, or -1.
int Oism_loadNextNotification(igUI *ui);
// 1 idle; 0 busy; for a finished exchange -1 failed (error box with a UI) or the receipt's
// outcome (1 stored, else 0 or negative); -1 while a time-out is kept, -2 while a failed
// connect is kept (see the back-off above).
int Oism_poll(igUI *ui);
// Abandons a started notification read in the FN.
void Oism_cancelRead();

// FN side. Reads the next notification into buf: its size, 0 when none waits, or negative
// (text in err, 256 bytes). Stores a receipt: its length, or 0 / negative.
int Oism_readNotification(igUI *ui, char *err, void *buf, size_t size, int *length);
int Oism_saveReceipt(igUI *ui, char *err, const void *answer, size_t length);

uint32_t Oism_getPeriod();
const char *Oism_getErrorText();
int Oism_getThread();
int Oism_getState();
struct OismParams {
    char host[256];
    uint16_t port;
    uint32_t periodMs, sendTimeoutMs, recvTimeoutMs;
};
const OismParams *Oism_getParams();
void Oism_resetParams();
uint32_t Oism_getServerAddress();   // network order
// The endpoint for the marking-code check's own exchange (times in ms). While no worker runs and
// the set is incomplete they load it from the controller first.
const char *Oism_getHost();
unsigned Oism_getPort();
int Oism_getSendTimeout();
int Oism_getRecvTimeout();

// The sending dialog "common_dlg_oism.xml" (marking mode, waiting notifications). Its result,
// or the failure of Oism_start; 0 when there was nothing to do.
int Oism_exchangeDialog(igUI *ui, unsigned waiting, mxml_node_t *settings);
// The twin of Ofd_paramsDialog for the OISM server (settings element "shift/oism" or null).
int Oism_paramsDialog(igUI *ui, mxml_node_t *settings);
