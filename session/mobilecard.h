// Request handlers of the mobile card module ("FORM_SCAN_MOBILECARD", "FORM_PAIR_MOBILECARD",
// "FORM_STATUS_MOBILECARD", "FORM_SAVE_MOBILECARD"). No module is driven by this terminal: each
// shows the request's form, answers at once and removes the form again. Scan and status answer
// ERROR 34, pairing ERROR 35 (also for a request without "btpair", so that the server is never
// left waiting), saving the success code 303 (its "btpair" values are not kept).
//
// Handlers follow the contract of ReqHandler (session/session.h): each sends its answer itself,
// stores the "ERROR" code it used in *error and returns 0. Main thread only.
#pragma once

#include <mxml.h>

class igUI;

int Req_scanMobileCard(igUI *ui, mxml_node_t *values, mxml_node_t *kindElem, int *error);
int Req_pairMobileCard(igUI *ui, mxml_node_t *values, mxml_node_t *kindElem, int *error);
int Req_statusMobileCard(igUI *ui, mxml_node_t *values, mxml_node_t *kindElem, int *error);
int Req_saveMobileCard(igUI *ui, mxml_node_t *values, mxml_node_t *kindElem, int *error);
