// Marking-code request handlers of the point-of-sale server: the check of a code in the FN
// ("FORM_CHECK_KM_LOCAL"), its check with the OISM ("FORM_CHECK_KM_OISM"), saving the check
// results ("FORM_CHECK_KM_SAVE") and clearing them in the FN ("FORM_CLEAN_KM_FN").
//
// Handlers follow the contract of ReqHandler (session/session.h): each shows the request's form
// while it works, sends its answer itself (the fiscal success answer of session/shiftreq.h or an
// error), stores the "ERROR" code it used in *error and returns 0. Main thread only.
#pragma once

#include <mxml.h>

class igUI;

int Req_checkKmLocal(igUI *ui, mxml_node_t *values, mxml_node_t *kindElem, int *error);
int Req_checkKmOism(igUI *ui, mxml_node_t *values, mxml_node_t *kindElem, int *error);
int Req_saveKmCheck(igUI *ui, mxml_node_t *values, mxml_node_t *kindElem, int *error);
int Req_cleanKmFn(igUI *ui, mxml_node_t *values, mxml_node_t *kindElem, int *error);
