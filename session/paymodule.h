// The "PAYMODULE" request: a payment outside a receipt through the card module ("proto" "card")
// or an online payment provider (any other "proto", empty for the first provider): pay, reverse,
// reconcile (cards only), and the last answer again. The last answer is kept in
// "/data/tmp/tc_resp_paymodule.dat" so the server can fetch it after a lost connection.
//
// Main thread only.
#pragma once

#include <mxml.h>

class igUI;

// Types of the request's "type" attribute.
enum { PAYMODULE_PAY = 0, PAYMODULE_REVERSE = 1, PAYMODULE_RESPLAST = 2, PAYMODULE_TOTAL = 3 };

#define PAYMODULE_LAST_RESPONSE "/data/tmp/tc_resp_paymodule.dat"

// The request handler (ReqHandler contract): sends its answer, stores its "ERROR" code; 0.
int Req_payModule(igUI *ui, mxml_node_t *values, mxml_node_t *kindElem, int *error);

// Runs the operation of type (PAYMODULE_PAY, _REVERSE, _TOTAL) for the "PAYMODULE" element and
// fills the answer document's "RESPONSE/VALUES" on success; the "RESPONSE" element is then
// stored in the last answer file, also after a failure. 0 success; -3 without element or
// document; -9 the online payment was cancelled by the user (provider result -1); -7 any other
// failure (also "TOTAL" with an online provider, which has no reconciliation).
int PayModule_run(igUI *ui, mxml_node_t *element, int type, mxml_node_t *answer);

// -1 without a card module, else 0 with the result of Card_printPendingSlip in *result.
int PayModule_printCardSlip(igUI *ui, int *result);

// Loads the last answer file into element (as its children); the first node loaded, or null when
// the file is missing, unreadable or empty.
mxml_node_t *PayModule_loadLastResponse(mxml_node_t *element);
