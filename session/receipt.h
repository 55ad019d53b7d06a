// Receipt operations beyond the contracts in session/cheque.h: the cheque element of the last
// receipt that closed, and the payment dialog of a sale. Main thread only.
#pragma once

#include <cstdint>
#include <mxml.h>

class igUI;
class igForm;
class QFCommand;
struct ChequeState;

// The cheque element (with its results) of the last Cheque_run that ended with 0, detached from
// its order and owned here until the next Cheque_run; null when the last run failed.
mxml_node_t *Cheque_lastClosed();

// Executes the built close command of the open receipt and settles a lost answer by asking the
// FN for its last document. 0 closed (*docNumber: the fiscal document, 0 when unknown); a positive
// main error when the FN refused it; -1 when it was not closed, and *unknown (may be null) 1 when
// the FN could not tell: then the receipt must be neither cancelled nor closed again.
int Cheque_executeClose(QFCommand *cmd, uint32_t *docNumber, int *unknown);

// Payment types the payment dialog offers by the value of its "menu" entries, filled from the
// settings section "paytypes" each time the dialog is filled:
//   <paytypes><paytype code="0" kind="1" name="НАЛИЧНЫЕ"/>...</paytypes>
// code: the fiscal payment type (0-127); kind: 0 leaves the payment phase, 1 cash (the amount
// taken is asked, more than the rest gives change), 2 bank card (the rest through the card
// module; entries of kind 2 are left out without a card module), any other kind the whole rest
// as it is; name: UTF-8, at most 64 CP1251 characters. Without the section (or with no usable
// entry): cash (code 0), and bank card (code 1) when a card module is present.
struct PayType {
    uint8_t type;   // fiscal payment type code
    uint8_t kind;   // PAYTYPE_EXIT, PAYTYPE_CASH, PAYTYPE_CARD or another kind
    char name[65];  // CP1251
};
enum { PAYTYPE_MAX = 16, PAYTYPE_EXIT = 0, PAYTYPE_CASH = 1, PAYTYPE_CARD = 2 };
PayType *PayType_list();
int PayType_count();
// Fills the list from the settings (see above); returns the number of entries.
int PayType_load();

// The payment dialog of a sale ("zentrova_dlg_make_sale.xml"): filled once, then shown for as
// long as something is left to pay.
enum { PAYDIALOG_LEAVE = -1, PAYDIALOG_AGAIN = 0, PAYDIALOG_TENDERED = 1 };
void PayDialog_fill(igUI *ui, igForm *dialog, ChequeState *state);
// One round of the dialog: PAYDIALOG_LEAVE (cancelled, or a choice without a payment type),
// PAYDIALOG_AGAIN (nothing chosen), PAYDIALOG_TENDERED (a tender was registered).
int PayDialog_run(igUI *ui, igForm *dialog, ChequeState *state, mxml_node_t *payments);
