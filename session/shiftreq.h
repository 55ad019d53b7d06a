// Request handlers that run fiscal work for the point-of-sale server: shift opening and closing,
// the receipt of an order, the electronic cash report; the common fiscal success answer; and the
// receipts' time text. The marker file of a fiscal document in progress is in
// fiscal/fiscalflag.h.
//
// Handlers follow the contract of ReqHandler (session/session.h): each sends its answer itself,
// stores the "ERROR" code it used in *error and returns 0. Main thread only.
#pragma once

#include <ctime>
#include <mxml.h>

class igUI;

int Req_shiftOpen(igUI *ui, mxml_node_t *values, mxml_node_t *kindElem, int *error);
int Req_shiftClose(igUI *ui, mxml_node_t *values, mxml_node_t *kindElem, int *error);
int Req_order(igUI *ui, mxml_node_t *values, mxml_node_t *kindElem, int *error);
int Req_elReport(igUI *ui, mxml_node_t *values, mxml_node_t *kindElem, int *error);

// Result codes of the fiscal success answer.
enum FiscalResultCode {
    FISCAL_RESULT_SHIFT_OPEN = 200,
    FISCAL_RESULT_SHIFT_CLOSE = 201,
    FISCAL_RESULT_ORDER = 202,
    FISCAL_RESULT_EL_REPORT = 203,
    FISCAL_RESULT_KM_LOCAL = 204,
    FISCAL_RESULT_KM_OISM = 205,
    FISCAL_RESULT_KM_SAVE = 206,
    FISCAL_RESULT_KM_NOT_ACCEPTED = 207,
    FISCAL_RESULT_KM_CLEAN = 208,
    FISCAL_RESULT_BT_SCAN = 300,
    FISCAL_RESULT_BT_PAIR = 301,
    FISCAL_RESULT_BT_STATUS = 302,
    FISCAL_RESULT_BT_SAVE = 303,
};

// Builds and sends the fiscal success answer of `code`: "RESPONSE" with the header (ERROR 33 for
// 207, else 0), "STATE" "1" and "VALUES" with "result" (the code's text, UTF-8) and what the code
// adds: the shift counters (201), the cash totals (203), the saved cheque (202), the request's
// "km" element (204, 205; `element` is that element) or the refused items of the order (207;
// `element` is the "order" element). When no answer can be made, ERROR 3 is sent instead.
void Req_sendFiscalResult(igUI *ui, mxml_node_t *element, int code, int *error);

// The process-wide values the last shift close and cash report stored for their answers.
enum { SHIFT_COUNTERS = 16, CASH_TOTALS = 27 };
unsigned *Shift_counters();
const char *Cash_total(int index);

// Before every "FORM_ORDER": the last shift number read, ChequeState reset, its kind (2 when the
// "order" child of values has "type" "reverse", else 0), the order folder and the order file name
// "cheque_log".
void Cheque_prepareOrder(igUI *ui, mxml_node_t *values);

// The time as text ("common/timefmt" of the settings, else "%F %T"), of t or of the local time
// now when t is null, in a 32-byte buffer of this component overwritten by the next call.
const char *Time_formatNow(const struct tm *t);
