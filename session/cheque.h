// The receipt being built: the one process-wide ChequeState that the steps of a "FORM_ORDER"
// hand to each other (numbers, operator and buyer, running totals, tender rows, the fiscal
// document that closed it), the last shift number read from the fiscal module, and the receipt
// titles. Also the cheque assembly and the receipt operations that fill it (their contracts are
// here too, implemented in session/chequebuild.cpp and session/receipt.cpp).
//
// Main thread only; no lock.
//
// Order of use for one "FORM_ORDER" request: Shift_readLastNumber, Cheque_resetState, the
// dispatcher sets `kind` and `orderName`, then Cheque_run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mxml.h>

class igUI;

enum { CHEQUE_SALE = 0, CHEQUE_RETURN = 2 };
enum { CHEQUE_MAX_PAYMENTS = 16, CHEQUE_AMOUNT_SIZE = 16 };

// One tender of the receipt. Texts are CP1251, zero-terminated, always inside their field.
struct ChequePayment {
    uint8_t type;   // fiscal payment type code
    uint8_t mode;   // payment mode of the request (or the kind of the payment type)
    uint8_t round;  // non-zero: the tender is sent with 0x80 added to its type
    char toPay[CHEQUE_AMOUNT_SIZE];
    char amount[CHEQUE_AMOUNT_SIZE];
    char comment[255];
    char rrn[16];
    char trx[16];
    char cardAuth[16];
    char cardData[72];
    char barcode[128];
};

struct ChequeState {
    uint16_t paymentCount;    // rows of `payments` in use
    uint16_t chequeNumber;    // receipt counter of the shift + 1
    uint16_t documentNumber;  // document number given when the receipt was opened
    uint16_t shiftNumber;     // last shift number + 1
    char kktSerial[12];       // KKT serial as reported to the server
    uint8_t kind;             // CHEQUE_SALE or CHEQUE_RETURN
    char operatorName[57];
    char operatorInn[13];
    char orderName[129];      // order file name without its extension
    char buyerPhone[17];
    char buyerEmail[33];
    char buyerAddress[257];
    char totalGoods[CHEQUE_AMOUNT_SIZE];
    char total[CHEQUE_AMOUNT_SIZE];
    char totalPay[CHEQUE_AMOUNT_SIZE];  // still to pay; later the fiscal module's own figure
    char rest[CHEQUE_AMOUNT_SIZE];
    char change[CHEQUE_AMOUNT_SIZE];
    ChequePayment payments[CHEQUE_MAX_PAYMENTS];
    uint32_t lastDocNumber;   // fiscal document of the receipt
    uint32_t lastFiscalSign;
    char lastDocDateTime[16]; // as the FN gives it (at most 12 characters)
};

// The one record (all zero at start).
ChequeState *Cheque_getState();

// The whole record to zero; shiftNumber = last shift number + 1; kktSerial = the serial reported
// to the server (at most 11 characters).
void Cheque_resetState();

// Reads the last shift number from the fiscal module (resources command, answer field 7 when it
// has 4 characters) and keeps it; 0 when the answer gives none. A build failure is shown with the
// UI.
unsigned Shift_readLastNumber(igUI *ui);
// The value kept by the last Shift_readLastNumber (tests and the reset).
unsigned Shift_getLastNumber();
void Shift_setLastNumber(unsigned number);

// "ЧЕК ПРОДАЖИ" for 0, "ЧЕК ВОЗВРАТА" for 2, "ЧЕК" for any other kind.
const char *Cheque_kindTitle(int kind);

// Writes the whole record to the file (terminal path), replaced safely; nothing when it cannot
// be written. Nothing reads it back.
void Cheque_saveStateFile(const char *path);

// ---- cheque assembly (session/chequebuild.cpp) ----
//
// Every failure message of the assembly is shown under "ОШИБКА" (flags 12) and sent at once to
// the server as a notice with code 15; the caller cancels the receipt and answers once more.

// Copies the order element into the cheque element (groups "goods", "services", "payments"),
// spreads bonus payments over the items and copies the payments still needed. The three totals
// (CHEQUE_AMOUNT_SIZE bytes each) start as "0.00". Result: the number of goods and services
// items seen (0 or more), -1 on failure.
int Cheque_build(igUI *ui, mxml_node_t *order, mxml_node_t *cheque, char *totalGoods,
                 char *total, char *totalPay);
// One item of the order into the cheque group; `sum` (CHEQUE_AMOUNT_SIZE) accumulates. 0 / -1.
int Cheque_copyGoodsItem(igUI *ui, mxml_node_t *item, mxml_node_t *group, char *sum, int pos);
int Cheque_copyServiceItem(igUI *ui, mxml_node_t *item, mxml_node_t *group, char *sum, int pos);
// One ordinary payment: the part still needed of it. 0 / -1.
int Cheque_addPayment(igUI *ui, mxml_node_t *item, mxml_node_t *payments, char *totalPay,
                      char *accumulator, int pos);
// One bonus payment spread over the item prices (or copied as it is when it has "summa"). 0 / -1.
int Cheque_applyBonusPayment(igUI *ui, mxml_node_t *item, mxml_node_t *goods,
                             mxml_node_t *services, mxml_node_t *payments, char *totalPay,
                             char *accumulator, int pos);
// The three bonus steps over one cheque group. R: still to be paid after the bonus, T2: the total
// the shares are taken of, S: bonus absorbed so far (each CHEQUE_AMOUNT_SIZE, updated in place).
void Bonus_spreadByPrice(mxml_node_t *group, char *R, char *T2, char *S);
// 1 when R reached zero.
int Bonus_spreadByCost(mxml_node_t *group, char *R, char *S);
// 1 when an item was split.
int Bonus_splitItem(mxml_node_t *group, char *R, char *S);

// Registers every goods item of the cheque: 0, or the first failing item's result.
int Cheque_registerGoods(igUI *ui, ChequeState *state, mxml_node_t *order, mxml_node_t *cheque);
// 0 (also for a skipped item), -1, or the result of the fiscal command.
int Cheque_registerGoodsItem(igUI *ui, mxml_node_t *item, ChequeState *state, int pos);
// Prints the line of a bonus payment item. Always 0.
int Cheque_printBonusLine(igUI *ui, mxml_node_t *item, int pos);
// 1 a tender was registered, 0 none needed, -1 failure.
int Cheque_registerTender(igUI *ui, ChequeState *state, mxml_node_t *item, int pos);

// Shows a failure under `title` with the flags and sends it at once as a notice with `code`.
void Cheque_reportFailure(igUI *ui, const char *title, unsigned flags, int code, const char *text);

// ---- receipt operations (session/receipt.cpp) ----

// One "FORM_ORDER" as a fiscal receipt. 0 success, -4 marking codes not accepted, other values
// failure (-1 or the result of the fiscal command that failed).
int Cheque_run(igUI *ui, mxml_node_t *order, mxml_node_t *source);
// Payment phase and close of a sale / a return: 1 paid and closed, -1 failed.
int Cheque_paySale(igUI *ui, mxml_node_t *order, mxml_node_t *payments);
int Cheque_payReturn(igUI *ui, mxml_node_t *order, mxml_node_t *source, mxml_node_t *payments);
// Sends the buyer's phone, else the e-mail, as FFD tag 1008.
void Cheque_addBuyerContact();
// Reads the fiscal sign and date-time of the document (0: the last one) into the state. 0 when
// the document was read; -1 when it was not (the sign and date-time are then not set).
int Cheque_readFiscalDoc(uint32_t number);
