// Form requests of the point-of-sale server: "FORM", "MENU", "FORM_BARCODE", "FORM_MIFARE" and
// "FORM_MSR" show a screen described by the server and answer with what the user entered or
// chose, together with what a device read while the screen was up. Also the MIFARE card job of
// "FORM_MIFARE" on top of the contactless reader.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <mxml.h>

class igUI;

// The handler of the five form kinds (see ReqHandler in session/session.h): builds, fills and
// shows the form of the kind element, answers the request, and returns the form's result code;
// -1 when the form was not shown; 101 when a newer request arrived while it was shown.
int Req_showForm(igUI *ui, mxml_node_t *values, mxml_node_t *kindElem, int *error);

// The device part of the form idle callback for the request kind: the barcode scanner's status
// for "FORM_BARCODE" (1 when a scan ended), MifareReq_poll for "FORM_MIFARE", Msr_poll for
// "FORM_MSR"; 0 for the other kinds.
int FormReq_pollDevice(uint16_t kind);

// The MIFARE job of one "FORM_MIFARE" request.
// Remembers the first "MIFARE" child of values and opens the reader: 0 when it is open, else the
// reader's error code (the job is then ended).
int MifareReq_begin(mxml_node_t *values);
// 0 no card; 1 a card was handled and every block operation succeeded; -1 at least one failed.
int MifareReq_poll();
// Moves the result element, when there is one, to the end of element's children.
void MifareReq_attachResult(mxml_node_t *element);
// Closes the reader and deletes a result element that was not attached.
void MifareReq_end();
