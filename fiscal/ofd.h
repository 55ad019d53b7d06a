// OFD exchange: `OfdWorker`, the thread that carries one FN message at a time to the OFD server
// and brings the answer back, while every read and write of the FN happens on the thread that
// polls it (the fiscal bridge thread in the background, the main thread in the sending dialog);
// the sending dialog and the dialog for the OFD server parameters.
//
// One process-wide exchange state. The worker owns the socket and the header and message
// buffers in states 1-3 (connect, send, receive); the poller uses them in states 0 and 4 and
// sets state 1 last. Only one poller drives the worker at a time.
#pragma once

#include <cstdint>
#include <mxml.h>

class igUI;
class igObject;

enum { OFD_IDLE = 0, OFD_CONNECT = 1, OFD_SEND = 2, OFD_RECEIVE = 3, OFD_DONE = 4 };

// Loads the parameter set when incomplete (controller command with the UI), then starts the
// worker. 0 when the worker runs, -1 otherwise (boxes with a UI).
int Ofd_start(igUI *ui);
// Stops a running worker (view-only notice with a UI) and waits for it.
void Ofd_stop(igUI *ui);
// Reads the next message out of the FN and starts its exchange: the message length, or -1 when
// no worker runs, nothing is waiting or the read failed (text in Ofd_getErrorText).
int Ofd_loadNextDocument(igUI *ui);
// 1 idle, 0 busy, else the outcome of a finished exchange: -1 failed (text in Ofd_getErrorText,
// error box with a UI), or the result of handing the answer to the FN (1 accepted, negative
// refused). The state is idle again after an outcome.
int Ofd_poll(igUI *ui);
uint32_t Ofd_getPeriod();          // exchange period, ms
const char *Ofd_getErrorText();    // text of the last load or poll
const char *Ofd_getMessage();      // text the FN returned for the last answer
int Ofd_getThread();               // 1 while a worker runs
int Ofd_getState();

// FFD version number carried by a message (tag 1209 inside its document), or -1.
int Ofd_findFfdVersion(const uint8_t *message, int length);
// The parameter set (tests and the marking-code check read it): times in ms.
struct OfdParams {
    char host[256];
    uint16_t port;
    uint32_t periodMs, sendTimeoutMs, recvTimeoutMs;
};
const OfdParams *Ofd_getParams();
// Forgets the parameter set so that the next start loads it again (tests, service mode).
void Ofd_resetParams();
// A time value of the controller: above 999 milliseconds, else seconds (kept in 32 bits).
uint32_t Ofd_timeToMs(unsigned value);

// The sending dialog "common_dlg_ofd.xml" for waiting documents: the form result (1 all sent,
// -1 interrupted), or -1 when there was nothing to send or the worker did not start.
int Ofd_exchangeDialog(igUI *ui, unsigned waiting);
// Lets the user enter the OFD server parameters the controller lacks (settings element
// "shift/ofd" or null). The form result, or -1 when the dialog file is missing.
int Ofd_paramsDialog(igUI *ui, mxml_node_t *settings);
// The same form for either server: 0 the OFD ("common_dlg_ofd_param.xml", CmdOFDGetParam /
// CmdOFDSetParam), 1 the OISM ("common_dlg_oism_param.xml", the Ext commands with server 1).
int Ofd_paramsDialogFor(igUI *ui, mxml_node_t *settings, int server);

// Appends a line to a multi-line control, dropping the first lines when it is full; fontHeight
// 0 counts lines of 8 pixels.
void InfoText_append(igObject *control, const char *text, int fontHeight = 0);
// Reads both waiting counts from the FN and shows their sum in the status line's "wait".
void StatusLine_updateWaitCount(igUI *ui);
