// Receipt operations: one "FORM_ORDER" becomes one fiscal receipt. The cheque element is built,
// the marking codes checked, the receipt opened, the goods registered, the payment phase of a sale
// (request tenders, then the payment dialog for what is left) or of a return run, the receipt
// closed and its fiscal document read back into the cheque element and the order file; anything
// that fails after the opening cancels the receipt.
//
// A close whose answer was lost (exchange error) is settled by asking the FN for its last document
// before anything else: a receipt the FN closed is reported closed, and one whose fate cannot be
// learnt is neither cancelled nor closed again (the marker file stays for the next start).
//
// Main thread only; each fiscal command takes the fiscal IO mutex inside Fiscal_execCommand.
#include <cstring>
#include <ctime>

#include "fiscal/fiscal.h"
#include "fiscal/prn.h"
#include "foundation/datetime.h"
#include "foundation/dec.h"
#include "foundation/log.h"
#include "foundation/settings.h"
#include "foundation/str.h"
#include "foundation/text.h"
#include "platform/ig/ig.h"
#include "platform/os/sandbox.h"
#include "payments/card.h"
#include "platform/qf/qf.h"
#include "session/cheque.h"
#include "fiscal/fiscalflag.h"
#include "session/itemmark.h"
#include "session/order.h"
#include "session/proto.h"
#include "session/receipt.h"
#include "session/shiftreq.h"
#include "ui/dialog.h"
#include "ui/msgbox.h"

namespace {

const unsigned kFlagsError = 12;
const char *const kPayDialog = "zentrova_dlg_make_sale.xml";

// Owned here: Cheque_run detaches the element from the order once the receipt has closed and
// deletes it when the next receipt starts.
mxml_node_t *g_lastCheque;  // the cheque element of the last receipt that closed
// Set by Cheque_executeClose and read by every step that would undo a receipt: while it is true
// the marker file stays, no card payment is reversed and no cancel is sent. Cheque_run and each
// new close clear it.
bool g_closeUnknown;        // the last close command's answer was lost and the FN could not tell

// A null node gives a null value, so the result of child() can be passed in without a check of its
// own.
const char *attr(mxml_node_t *node, const char *name)
{
    return node ? mxmlElementGetAttr(node, name) : nullptr;
}

// Looks at direct children only and returns the first match; text nodes between the elements are
// skipped by the type check.
mxml_node_t *child(mxml_node_t *node, const char *name)
{
    if (!node)
        return nullptr;
    for (mxml_node_t *n = mxmlGetFirstChild(node); n; n = mxmlGetNextSibling(n))
        if (mxmlGetType(n) == MXML_ELEMENT && mxmlGetElement(n) && strcmp(mxmlGetElement(n), name) == 0)
            return n;
    return nullptr;
}

// The callback returns false to end the walk early. The next sibling is read after the callback
// has run, so the callback must not delete or detach the item it was given.
template <typename F> void eachItem(mxml_node_t *group, F f)
{
    if (!group)
        return;
    for (mxml_node_t *n = mxmlGetFirstChild(group); n; n = mxmlGetNextSibling(n))
        if (mxmlGetType(n) == MXML_ELEMENT && mxmlGetElement(n) && strcmp(mxmlGetElement(n), "item") == 0)
            if (!f(n))
                return;
}

void setUInt(mxml_node_t *node, const char *name, unsigned value)
{
    char text[16];
    Str_format(text, sizeof text, "%u", value);
    mxmlElementSetAttr(node, name, text);
}

// A CP1251 field into the tree as UTF-8, only when not empty.
void setUtf8(mxml_node_t *node, const char *name, const char *cp1251)
{
    if (!cp1251 || !cp1251[0])
        return;
    char text[1024];
    Text_cp1251ToUtf8(cp1251, text, sizeof text);
    mxmlElementSetAttr(node, name, text);
}

// A UTF-8 text of the request kept as it came, cut to the field at a character boundary (a
// character that does not fit whole is left out, never half kept).
void keepUtf8(char *dst, const char *src, size_t size)
{
    Str_copy(dst, src, size);
    size_t len = Str_len(dst);
    // Equal lengths mean nothing was cut, so the last character is whole and the check below is
    // not needed.
    if (len == Str_len(src))
        return;
    // Steps back over the continuation bytes (10xxxxxx) so that start - 1 is the lead byte of the
    // last character, or a plain ASCII byte, which is left alone.
    size_t start = len;
    while (start > 0 && ((unsigned char)dst[start - 1] & 0xC0) == 0x80)
        start--;
    if (start > 0 && ((unsigned char)dst[start - 1] & 0x80)) {
        unsigned char lead = (unsigned char)dst[start - 1];
        // The lead byte tells how many bytes its character needs. Example: "aбв" is 1 + 2 + 2
        // bytes; cut to 4 bytes it ends in the first byte of "в". That lead needs 2 bytes and only
        // 1 is there, so it is zeroed and "aб" remains.
        size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (len - (start - 1) < need)
            dst[start - 1] = 0;
    }
}

// A text kept from the request as it came (UTF-8), when not empty.
void setKept(mxml_node_t *node, const char *name, const char *utf8)
{
    if (utf8 && utf8[0])
        mxmlElementSetAttr(node, name, utf8);
}

void report(igUI *ui, const char *title, unsigned flags, int code, const char *text)
{
    Cheque_reportFailure(ui, title, flags, code, text);
}

// "%02X:%02X:%02X ОШИБКА КОМАНДЫ" of a failed command, shown and sent.
void reportCommand(igUI *ui, QFCommand &cmd, unsigned flags, int code)
{
    // The codes are read from the command object itself, so this must get the very object that was
    // executed. The masks keep each code to two hex digits.
    char text[128];
    Str_format(text, sizeof text, "%02X:%02X:%02X %s", cmd.GetCmdCode() & 0xFF, cmd.GetMainError() & 0xFF,
               cmd.GetSubError() & 0xFF, "ОШИБКА КОМАНДЫ");
    report(ui, "ОШИБКА", flags, code, text);
}

// The format must hold exactly one "%02X", which takes the command code; the rest of it names the
// operation that could not be prepared.
void reportBuild(igUI *ui, QFCommand &cmd, const char *format, unsigned flags, int code)
{
    char text[128];
    Str_format(text, sizeof text, format, cmd.GetCmdCode() & 0xFF);
    report(ui, "ОШИБКА", flags, code, text);
}

// The masked status bits, not a plain yes or no: 0 means no document is open, and Cheque_run also
// tells the value 1 apart after the goods.
int docState() { return Fiscal_getDynStatus() & FISCAL_DYN_DOC_OPEN; }

// Nothing is put between directory and name, so the report directory has to end with its
// separator.
void tmpChequePath(char *buf, size_t size) { Str_format(buf, size, "%stmp.cheque", Order_getReportDir()); }

void removeTmpCheque()
{
    char path[512];
    tmpChequePath(path, sizeof path);
    Sandbox_unlink(path);
}

// The zero tender of a receipt with nothing to pay. 1, or -1 after its failure was reported.
int zeroTender(igUI *ui, mxml_node_t *payments, bool withType, unsigned buildFlags)
{
    // Used when the amount to pay is zero and no other tender was registered. A sale asks for the
    // "type" attribute in the stored item, a return does not.
    QFCommand cmd;
    if (cmd.CmdReceiptTender(0, "0.00", "", "") <= 0) {
        reportBuild(ui, cmd, "ОШИБКА ПОДГОТОВКИ КОМАНДЫ %02X\n'РАСЧЕТ ПО ЧЕКУ'", buildFlags, PROTO_ERR_CMD_BUILD);
        return -1;
    }
    if (Fiscal_execCommand(ui, &cmd, FISCAL_TIMEOUT_COMMAND) != 0) {
        reportCommand(ui, cmd, kFlagsError, PROTO_ERR_CMD_FAILED);
        return -1;
    }
    // The item is added only after the command succeeded, so the tree never shows a tender that
    // was not registered. If the element cannot be made the result is still 1, because the tender
    // itself stands.
    mxml_node_t *item = mxmlNewElement(payments, "item");
    if (item) {
        if (withType)
            setUInt(item, "type", 0);
        mxmlElementSetAttr(item, "mode", "1");
        mxmlElementSetAttr(item, "amount", "0.00");
        mxmlElementSetAttr(item, "summa", "0.00");
        mxmlElementSetAttr(item, "topay", "0.00");
    }
    return 1;
}

// Writes the document data of a closed receipt into the cheque element.
void addDocAttrs(mxml_node_t *cheque, uint32_t docNumber)
{
    ChequeState *st = Cheque_getState();
    // A number of 0 makes the reader ask the FN for its last document. The number is stored in the
    // state before the document is read, so "fn" and "fd" can be written even when the sign and
    // date could not be had.
    const bool read = Cheque_readFiscalDoc(docNumber) == 0;
    if (st->lastDocNumber == 0)
        return;
    mxmlElementSetAttr(cheque, "fn", Fiscal_getFnSerial());
    setUInt(cheque, "fd", st->lastDocNumber);
    // A sign that was not read is left out; Order_recover reads it once the FN answers again.
    if (!read)
        return;
    setUInt(cheque, "fp", st->lastFiscalSign);
    if (st->lastDocDateTime[0])
        mxmlElementSetAttr(cheque, "fdt", st->lastDocDateTime);
}

void addTotals(mxml_node_t *cheque)
{
    ChequeState *st = Cheque_getState();
    mxmlElementSetAttr(cheque, "total", st->total);
    mxmlElementSetAttr(cheque, "totalgoods", st->totalGoods);
    mxmlElementSetAttr(cheque, "totalpay", st->totalPay);
}

// Closing a sale. 1 closed, -1 failed.
int closeSale(igUI *ui, mxml_node_t *order, mxml_node_t *cheque)
{
    // The order of steps matters: the contact goes into the still open receipt, the order is
    // saved, the marker file is made, and only then is the close sent. A power loss after the
    // marker therefore finds the order on disk.
    ChequeState *st = Cheque_getState();
    Cheque_addBuyerContact();
    QFCommand cmd;
    if (cmd.CmdReceiptClose() <= 0) {
        report(ui, "ВНИМАНИЕ", kFlagsError, PROTO_ERR_CHEQUE, "ОШИБКА ПОДГОТОВКИ КОМАНДЫ\n'ЗАКРЫТИЕ ЧЕКА'");
        return -1;
    }
    // Put in before the save below so that the temporary order file already carries the totals.
    addTotals(cheque);
    // The document the close is to make: how the next start tells a close that ran from one that
    // did not.
    setUInt(order, "next_fd", st->lastDocNumber);
    // Example: if the FN's last document was 41 when the receipt was opened, lastDocNumber is 42
    // and the file says next_fd 42. The attribute is removed again right after the save, so it is
    // in the temporary file but not in the paid one.
    Order_saveState(ui, order, st->orderName, ORDER_TEMP);
    mxmlElementDeleteAttr(order, "next_fd");
    // Made only after the command was built and the order saved, so that the marker stands for a
    // close that may have been sent.
    FiscalFlag_create();
    uint32_t docNumber;
    int rc = Cheque_executeClose(&cmd, &docNumber, nullptr);
    int result = -1;
    if (rc != 0) {
        reportCommand(ui, cmd, kFlagsError, PROTO_ERR_CMD_FAILED);
    } else {
        // The document data must be in the tree before the order is saved as paid, or the paid
        // file would lack it.
        addDocAttrs(cheque, docNumber);
        Order_saveState(ui, order, st->orderName, ORDER_PAID);
        removeTmpCheque();
        result = 1;
    }
    // A definite result, good or bad, needs no settling at the next start, so marker and temporary
    // order go. With an unknown result both stay.
    if (!g_closeUnknown) {
        FiscalFlag_remove();
        Order_removeTemp(st->orderName);
    }
    return result;
}

}  // namespace

// The element stays owned by this module and is valid until the next Cheque_run; null when the
// last run closed no receipt.
mxml_node_t *Cheque_lastClosed() { return g_lastCheque; }

// 0 when the receipt is closed, with its number in *docNumber; a positive code when the command
// was refused; -1 when the exchange failed and the receipt is still open or its fate is unknown.
// *docNumber is 0 unless the result is 0. The caller must have set lastDocNumber to the expected
// number before the close.
int Cheque_executeClose(QFCommand *cmdp, uint32_t *docNumber, int *unknown)
{
    QFCommand &cmd = *cmdp;
    *docNumber = 0;
    g_closeUnknown = false;
    if (unknown)
        *unknown = 0;
    int rc = Fiscal_execCommand(nullptr, &cmd, FISCAL_TIMEOUT_COMMAND);
    if (rc == 0) {
        char f5[16];
        // A double word in hex is 8 digits long. When field 5 has another length it is not the
        // document number, and field 6 is read instead.
        cmd.GetFieldValue(5, f5, sizeof f5);
        *docNumber = Str_len(f5) == 8 ? cmd.GetFieldHexDW(5) : cmd.GetFieldHexDW(6);
        return 0;
    }
    // A positive code is an answer, so there is nothing to ask the FN about; only a negative one
    // goes on to the check below.
    if (rc > 0)
        return rc;
    // The answer was lost: the FN knows whether the receipt was closed.
    ChequeState *st = Cheque_getState();
    // Example with 42 expected: last document 42 and nothing open means closed; a document still
    // open means not closed; last document 41 with nothing open, or no answer to this query, means
    // unknown.
    QFCommand status;
    if (status.CmdFNGetStatus() > 0 && Fiscal_execCommand(nullptr, &status, FISCAL_TIMEOUT_STATUS) == 0) {
        uint32_t last = status.GetFieldHexDW(12);
        // An expected number of 0 means the FN could not be asked at opening, so no last number
        // can prove the close.
        if (st->lastDocNumber != 0 && last == st->lastDocNumber && docState() == 0) {
            *docNumber = last;
            return 0;
        }
        if (docState() != 0)
            return -1;  // still open: not closed, the caller cancels it
    }
    g_closeUnknown = true;
    if (unknown)
        *unknown = 1;
    return -1;
}


// ---- payment dialog ----

namespace {

// The list is rebuilt by PayType_load, and an entry's index is also the value of its line in the
// dialog's menu.
PayType g_payTypes[PAYTYPE_MAX];
int g_payTypeCount;
// Decides whether leaving the dialog is harmless or needs a question; PayDialog_fill sets it back
// to 0.
int g_dialogTenders;  // tenders taken in the dialog of the receipt being paid

// Card payments approved for the receipt being paid: reversed when the receipt is not closed.
struct ApprovedCard {
    char amount[CHEQUE_AMOUNT_SIZE];
    char ref[CARD_REF_SIZE];
    char rrn[CARD_RRN_SIZE];
    char auth[CARD_AUTH_SIZE];
    char trans[CARD_TRANS_SIZE];
};
// Filled in step with the payment rows: each card here also has a row counted in paymentCount,
// which dialogTender holds below CHEQUE_MAX_PAYMENTS, so this array cannot overflow.
ApprovedCard g_cards[CHEQUE_MAX_PAYMENTS];
int g_cardCount;

const char *const kAmountDialog = "common_dlg_card_oper.xml";

// A control missing from the dialog file is passed over, so a form without it still works.
void setControlText(igForm *dialog, const char *name, const char *text)
{
    igObject *o = dialog->FindObject(name);
    if (o)
        o->SetText(text);
}

// Entries beyond PAYTYPE_MAX are dropped without a message, and a name too long for its field is
// cut.
void addPayType(uint8_t type, uint8_t kind, const char *cp1251)
{
    if (g_payTypeCount >= PAYTYPE_MAX)
        return;
    PayType *pt = &g_payTypes[g_payTypeCount++];
    pt->type = type;
    pt->kind = kind;
    Str_copy(pt->name, cp1251, sizeof pt->name);
}

// Reverses one approved card payment; a reversal that fails is reported (the money stays taken).
void reverseCard(igUI *ui, ApprovedCard *c)
{
    char outAmount[CARD_AMOUNT_SIZE] = "", card[CARD_NUMBER_SIZE] = "", auth[CARD_AUTH_SIZE] = "",
         trans[CARD_TRANS_SIZE] = "";
    // The same call as the payment in dialogTender, with the fourth argument 1 instead of 0 and
    // the ref and rrn of the approved payment. The other outputs go to local buffers and are not
    // used.
    int rc = Card_operation(ui, c->amount, 0, 1, outAmount, card, c->ref, auth, c->rrn, trans, nullptr);
    // The failure is reported but not returned, so a caller with several cards goes on to the next
    // one.
    if (rc != 0) {
        char text[160];
        Str_format(text, sizeof text, "ОПЛАТА КАРТОЙ НА СУММУ %s НЕ ОТМЕНЕНА (КОД %i)\n\nОТМЕНИТЕ ЕЁ В БАНКОВСКОМ МЕНЮ!",
                   c->amount, rc);
        report(ui, "ОШИБКА", kFlagsError, PROTO_ERR_DECLINED, text);
    }
}

// The amount the cashier takes for a cash entry: asked in the amount dialog with the rest as its
// default (more than the rest gives change). false when the cashier goes back to the choice.
bool askAmount(igUI *ui, const PayType &pt, const char *rest, char *amount, size_t size)
{
    // Preset to the rest, so that the ways out without a dialog already hold a valid amount.
    Str_copy(amount, rest, size);
    if (!ui)
        return true;
    igForm *form = Dlg_load(ui, kAmountDialog);
    if (!form)
        return true;  // no dialog file: the whole rest
    form->SetTitle(pt.name);
    setControlText(form, "oper", "ПОЛУЧЕНО:");
    igObject *sum = form->FindObject("sum");
    if (sum)
        sum->SetText(rest);
    ui->Add(form);
    form->Prepare();
    bool ok = false;
    // The same form is shown again after a bad entry; only a valid amount or going back ends the
    // loop.
    for (;;) {
        ui->Show(form);
        int r = ui->WaitEndModal(form);
        if (r == IG_RESULT_CANCEL || r == -1)
            break;
        char text[CHEQUE_AMOUNT_SIZE] = "";
        Str_copy(text, sum ? sum->GetText() : rest, sizeof text);
        Str_trim(text);
        // Text that is no number, a negative amount and zero all get the same message. There is no
        // upper limit: with a rest of 350.00 an entry of 500.00 is accepted and the excess comes
        // back as change.
        if (Dec_setFracDigits(text, sizeof text, 2) != DEC_OK || text[0] == '-' || Dec_isZero(text) == 1) {
            MsgBox_show(ui, "ВНИМАНИЕ", "ВВЕДЕНА НУЛЕВАЯ СУММА\n\nПОВТОРИТЕ ВВОД", MSGBOX_OK);
            continue;
        }
        Str_copy(amount, text, size);
        ok = true;
        break;
    }
    ui->Del(form);
    return ok;
}

// A tender of the payment type taken in the dialog: the whole rest (a card payment through the
// card module first), or for cash the amount taken.
int dialogTender(igUI *ui, igForm *dialog, ChequeState *st, const PayType &pt, mxml_node_t *payments)
{
    // A full table ends the payment: PAYDIALOG_LEAVE makes Cheque_paySale give up, and Cheque_run
    // then cancels the receipt.
    if (st->paymentCount >= CHEQUE_MAX_PAYMENTS) {
        report(ui, "ВНИМАНИЕ", kFlagsError, PROTO_ERR_CHEQUE,
               "ПРЕВЫШЕНО КОЛИЧЕСТВО ДОПУСТИМЫХ ОПЛАТ\n\nЧЕК БУДЕТ АННУЛИРОВАН!");
        return PAYDIALOG_LEAVE;
    }
    // Every kind but cash pays the whole rest, so only cash can split the sum or give change.
    char amount[CHEQUE_AMOUNT_SIZE];
    Str_copy(amount, st->rest, sizeof amount);
    if (pt.kind == PAYTYPE_CASH && !askAmount(ui, pt, st->rest, amount, sizeof amount))
        return PAYDIALOG_AGAIN;
    // Only a warning, the tender still goes on: after this row no further one would fit, and a
    // rest left over could not be paid.
    if (st->paymentCount == CHEQUE_MAX_PAYMENTS - 1)
        report(ui, "ВНИМАНИЕ", kFlagsError, PROTO_ERR_CHEQUE,
               "ПОСЛЕДНЯЯ ДОПУСТИМАЯ ОПЛАТА\n\nПРИМИТЕ ОПЛАТУ НА ВЕСЬ ОСТАТОК СУММЫ!");
    // The row is filled in place but not counted yet, so leaving before the count is raised, as
    // after a refused card, leaves no trace of it.
    ChequePayment *row = &st->payments[st->paymentCount];
    memset(row, 0, sizeof *row);
    row->type = pt.type;
    row->mode = pt.kind;
    Str_copy(row->toPay, st->rest, sizeof row->toPay);
    Str_copy(row->amount, amount, sizeof row->amount);

    ApprovedCard *card = nullptr;
    if (pt.kind == PAYTYPE_CARD) {
        // Built in a local copy and put into g_cards only after the approval, so a refused payment
        // is never reversed.
        ApprovedCard c;
        memset(&c, 0, sizeof c);
        Str_copy(c.amount, row->amount, sizeof c.amount);
        char outAmount[CARD_AMOUNT_SIZE] = "", number[CARD_NUMBER_SIZE] = "", flag[CARD_FLAG_SIZE] = "";
        int rc = Card_operation(ui, row->amount, 0, 0, outAmount, number, c.ref, c.auth, c.rrn, c.trans, flag);
        if (rc != 0) {
            char text[160];
            Str_format(text, sizeof text, "ОПЛАТА КАРТОЙ НЕ ПРОВЕДЕНА (КОД %i)\n\nЧЕК БУДЕТ АННУЛИРОВАН!", rc);
            report(ui, "ОШИБКА", kFlagsError, PROTO_ERR_DECLINED, text);
            return PAYDIALOG_LEAVE;
        }
        g_cards[g_cardCount] = c;
        card = &g_cards[g_cardCount++];
        Str_copy(row->rrn, c.rrn, sizeof row->rrn);
        Str_copy(row->trx, c.trans, sizeof row->trx);
        Str_copy(row->cardAuth, c.auth, sizeof row->cardAuth);
        // The row, and so the order's tree, gets the masked card number; the full one stays in the
        // local buffer.
        Card_maskNumber(number, row->cardData, sizeof row->cardData);
    }
    // Counted before the state file is saved so that the file includes this row, with its card
    // data, before the tender command is sent.
    st->paymentCount++;
    char path[512];
    tmpChequePath(path, sizeof path);
    Cheque_saveStateFile(path);
    if (card)
        Card_printSlip(ui, -1, 0, 1);  // the bank's slip comes before the receipt's tender

    QFCommand cmd;
    // The top bit of the tender code marks rounding and the low seven bits are the payment type.
    // The row was zeroed above, so here the code is the plain type.
    unsigned code = row->type + (row->round ? 0x80 : 0);
    bool ok = false;
    if (cmd.CmdReceiptTender(code & 0xFF, row->amount, "", row->comment) <= 0)
        report(ui, "ОШИБКА", kFlagsError, PROTO_ERR_CHEQUE, "ОШИБКА ПОДГОТОВКИ КОМАНДЫ\n'РАСЧЕТ ПО ЧЕКУ'");
    else if (Fiscal_execCommand(ui, &cmd, FISCAL_TIMEOUT_COMMAND) == 0)
        ok = true;
    // The dialog stays usable after a failed tender: the cashier can choose again, with the rest
    // unchanged.
    if (!ok) {
        st->paymentCount--;  // a failed tender takes its row back, and a card payment its money
        if (card) {
            // The reversal comes before the count goes down because card points into g_cards.
            // Taking the entry off afterwards keeps Cheque_paySale from reversing the same payment
            // twice.
            reverseCard(ui, card);
            g_cardCount--;
        }
        return PAYDIALOG_AGAIN;
    }
    // Rest and change come from the command's answer and are not computed here; the new rest is
    // what the loop in Cheque_paySale tests for zero.
    cmd.GetFieldValue(5, st->rest, sizeof st->rest);
    cmd.GetFieldValue(6, st->change, sizeof st->change);
    setControlText(dialog, "remind", st->rest);
    mxml_node_t *item = mxmlNewElement(payments, "item");
    // The tender is already registered at this point, so the receipt has to be given up. A card
    // payment is still listed in g_cards and is reversed by Cheque_paySale.
    if (!item) {
        report(ui, "ОШИБКА", kFlagsError, PROTO_ERR_CHEQUE, "ОШИБКА СОХРАНЕНИЯ ПЛАТЕЖА В ВЕТКУ ЧЕКА");
        return PAYDIALOG_LEAVE;
    }
    setUInt(item, "type", row->type);
    if (row->mode)
        setUInt(item, "mode", row->mode);
    setUtf8(item, "name", pt.name);
    mxmlElementSetAttr(item, "amount", row->amount);
    // "summa" is what really went towards the receipt. Example: rest 350.00, 500.00 taken, change
    // 150.00 gives amount 500.00, summa 350.00 and topay 350.00. Without change, summa equals
    // amount. A later return pays back summa.
    char summa[CHEQUE_AMOUNT_SIZE];
    if (Dec_isZero(st->change) != 1 && Dec_sub(row->amount, st->change, summa, sizeof summa) == DEC_OK)
        mxmlElementSetAttr(item, "summa", summa);
    else
        mxmlElementSetAttr(item, "summa", row->amount);
    mxmlElementSetAttr(item, "topay", row->toPay);
    setUtf8(item, "rrn", row->rrn);
    setUtf8(item, "trx", row->trx);
    setUtf8(item, "carddata", row->cardData);
    setUtf8(item, "cardauth", row->cardAuth);
    g_dialogTenders++;
    return PAYDIALOG_TENDERED;
}

}  // namespace

// Points at the static list, whose entries the next PayType_load overwrites.
PayType *PayType_list() { return g_payTypes; }
int PayType_count() { return g_payTypeCount; }

int PayType_load()
{
    g_payTypeCount = 0;
    // Without one of these two card modules no card entry gets into the list, neither from the
    // settings nor as a default.
    bool haveCard = Card_getModuleType() == CARD_KIND_SBER || Card_getModuleType() == CARD_KIND_UNIPOS;
    mxml_node_t *section = Settings_findNode("paytypes");
    for (mxml_node_t *n = section ? mxmlGetFirstChild(section) : nullptr; n; n = mxmlGetNextSibling(n)) {
        if (mxmlGetType(n) != MXML_ELEMENT || !mxmlGetElement(n) || strcmp(mxmlGetElement(n), "paytype") != 0)
            continue;
        const char *code = attr(n, "code"), *kind = attr(n, "kind"), *name = attr(n, "name");
        if (!code || !kind || !name || !name[0])
            continue;
        unsigned k = Str_toUInt(kind), type = Str_toUInt(code);
        // A type above 0x7F would run into the rounding bit of the tender code, and a kind above
        // 255 would not fit its byte. Such entries are skipped, not corrected.
        if (type > 0x7F || k > 255 || (k == PAYTYPE_CARD && !haveCard))
            continue;
        char cp[sizeof g_payTypes[0].name];
        Text_utf8ToCp1251(name, cp, sizeof cp);
        addPayType((uint8_t)type, (uint8_t)k, cp);
    }
    // Also reached when the settings have entries but none was usable, so there is something to
    // choose even with bad settings.
    if (g_payTypeCount == 0) {
        addPayType(0, PAYTYPE_CASH, "НАЛИЧНЫЕ");
        if (haveCard)
            addPayType(1, PAYTYPE_CARD, "БАНКОВСКАЯ КАРТА");
    }
    return g_payTypeCount;
}

void PayDialog_fill(igUI *ui, igForm *dialog, ChequeState *st)
{
    // Call this once for each receipt, before the first PayDialog_run: a second call during
    // payment would forget the tenders and the approved cards that may have to be reversed.
    g_dialogTenders = 0;
    g_cardCount = 0;
    // Read anew for each receipt, so the menu and the list that PayDialog_run searches are the
    // same.
    PayType_load();
    char title[64];
    Str_format(title, sizeof title, "РАСЧЁТ %s", Str_digitSuffix(st->orderName));
    dialog->SetTitle(title);
    dialog->SetOptions(10);
    setControlText(dialog, "cheque", Cheque_kindTitle(CHEQUE_SALE));
    setControlText(dialog, "total", st->totalPay);
    setControlText(dialog, "remind", st->rest);
    igObject *menu = dialog->FindObject("menu");
    igMenuBox *box = menu ? dynamic_cast<igMenuBox *>(menu) : nullptr;
    // The second argument is the item's value, the index by which PayDialog_run finds the payment
    // type again.
    if (box)
        for (int i = 0; i < g_payTypeCount; i++)
            box->AddItem(g_payTypes[i].name, i, 0, 0, nullptr, 0, "");
    if (ui) {
        ui->Add(dialog);
        dialog->Prepare();
    }
}

// One showing of the dialog: PAYDIALOG_TENDERED after a registered tender, PAYDIALOG_AGAIN to show
// it once more, PAYDIALOG_LEAVE to give up the payment. The caller does the looping.
int PayDialog_run(igUI *ui, igForm *dialog, ChequeState *st, mxml_node_t *payments)
{
    ui->Show(dialog);
    ui->WaitEndModal(dialog);
    int r = dialog->GetResult();
    if (r == -1) {
        // Closing the dialog is refused once money was taken in it; before the first tender it
        // simply ends the payment.
        if (g_dialogTenders > 0) {
            MsgBox_show(ui, "ВНИМАНИЕ", "ОПЛАТА ЧЕКА НЕ ЗАВЕРШЕНА\n\nЗАВЕРШИТЕ ОПЛАТУ ИЛИ АННУЛИРУЙТЕ ЧЕК!", 9);
            return PAYDIALOG_AGAIN;
        }
        return PAYDIALOG_LEAVE;
    }
    igObject *menu = dialog->FindObject("menu");
    const igMenuItem *chosen = menu ? menu->GetSelectedItem() : nullptr;
    if (!chosen)
        return PAYDIALOG_AGAIN;
    const PayType *pt = nullptr;
    for (int i = 0; i < g_payTypeCount; i++)
        if ((uint32_t)i == chosen->value)
            pt = &g_payTypes[i];
    if (!pt)
        return PAYDIALOG_LEAVE;
    // An entry of kind 0 is no payment but the way out. With tenders already taken it asks first,
    // and any answer but 1 returns to the choice.
    if (pt->kind == 0) {
        if (g_dialogTenders > 0 &&
            MsgBox_show(ui, "ВНИМАНИЕ", "ОПЛАТА ЧЕКА НЕ ЗАВЕРШЕНА\n\nВЫЙТИ ИЗ РЕЖИМА ОПЛАТЫ?", 3) != 1)
            return PAYDIALOG_AGAIN;
        return PAYDIALOG_LEAVE;
    }
    return dialogTender(ui, dialog, st, *pt, payments);
}

// Phone and e-mail go under the same tag, so one of them is sent: the phone, or the e-mail when
// there is no phone or its command failed. Failures are not reported, and the receipt is then
// closed without a contact.
void Cheque_addBuyerContact()
{
    ChequeState *st = Cheque_getState();
    if (st->buyerPhone[0]) {
        QFCommand cmd;
        if (cmd.CmdReceiptAddTLV(1008, st->buyerPhone) > 0 && Fiscal_execCommand(nullptr, &cmd, FISCAL_TIMEOUT_COMMAND) == 0)
            return;
    }
    if (st->buyerEmail[0]) {
        QFCommand cmd;
        if (cmd.CmdReceiptAddTLV(1008, st->buyerEmail) > 0)
            Fiscal_execCommand(nullptr, &cmd, FISCAL_TIMEOUT_COMMAND);
    }
}

// Reads date and sign of a document into the state; 0 on success, -1 otherwise. Number 0 stands
// for the last document of the FN.
int Cheque_readFiscalDoc(uint32_t number)
{
    ChequeState *st = Cheque_getState();
    if (number == 0) {
        QFCommand status;
        if (status.CmdFNGetStatus() > 0 && Fiscal_execCommand(nullptr, &status, FISCAL_TIMEOUT_STATUS) == 0)
            number = status.GetFieldHexDW(12);
    }
    if (number == 0)
        return -1;
    // Stored before the document is read: after -1 the number may be new while the date and the
    // sign are still the old ones, which is why addDocAttrs leaves those two out.
    st->lastDocNumber = number;
    QFCommand doc;
    if (doc.CmdFNGetDoc(number, 0) > 0 && Fiscal_execCommand(nullptr, &doc, FISCAL_TIMEOUT_STATUS) == 0) {
        char dt[64];
        doc.GetFieldValue(7, dt, sizeof dt);
        // The size of 13 includes the terminator, so at most 12 characters are kept.
        Str_copy(st->lastDocDateTime, dt, 13);
        st->lastFiscalSign = doc.GetFieldHexDW(9);
        return 0;
    }
    return -1;
}

// 1 when the sale was paid and closed, -1 otherwise. The receipt must be open with its goods
// registered; cancelling it after a failure is left to Cheque_run.
int Cheque_paySale(igUI *ui, mxml_node_t *order, mxml_node_t *payments)
{
    ChequeState *st = Cheque_getState();
    mxml_node_t *cheque = mxmlGetParent(payments);
    int pos = 0;
    // The bonus lines are printed before the total command, and the positions are counted from 1.
    eachItem(payments, [&](mxml_node_t *it) { Cheque_printBonusLine(ui, it, ++pos); return true; });

    char comment[256] = "";
    mxml_node_t *orderPayments = child(order, "payments");
    // Presence is kept apart from content: an empty "comment" is passed on as an empty text, a
    // missing one as null.
    bool hasComment = attr(orderPayments, "comment") != nullptr;
    if (hasComment)
        Text_utf8ToCp1251(attr(orderPayments, "comment"), comment, sizeof comment);
    QFCommand total;
    if (total.CmdReceiptTotal(hasComment ? comment : nullptr) <= 0) {
        reportBuild(ui, total, "ОШИБКА ПОДГОТОВКИ КОМАНДЫ %02X\n'ИТОГ ПО ЧЕКУ'", kFlagsError, PROTO_ERR_CMD_BUILD);
        return -1;
    }
    if (Fiscal_execCommand(ui, &total, FISCAL_TIMEOUT_COMMAND) != 0) {
        reportCommand(ui, total, kFlagsError, PROTO_ERR_CMD_FAILED);
        return -1;
    }
    // From here on the amount to pay is the one the total command answered, in place of the one
    // Cheque_build computed.
    total.GetFieldValue(5, st->totalPay, sizeof st->totalPay);

    // Remembers whether a tender was registered, from the request or from the dialog; only when
    // none was does a zero rest need the zero tender.
    bool tendered = false;
    int failed = 0;
    pos = 0;
    eachItem(payments, [&](mxml_node_t *it) {
        // A negative result stops the walk and fails the sale, 1 means a tender was registered,
        // and anything else passes the item over.
        int r = Cheque_registerTender(ui, st, it, ++pos);
        if (r < 0) {
            failed = 1;
            return false;
        }
        if (r == 1)
            tendered = true;
        return true;
    });
    if (failed)
        return -1;

    Str_copy(st->rest, st->totalPay, sizeof st->rest);
    st->paymentCount = 0;
    removeTmpCheque();

    igForm *dialog = nullptr;
    // Without a ui there is no dialog, and only a receipt whose rest is zero can be closed.
    if (ui) {
        dialog = Dlg_load(ui, kPayDialog);
        if (!dialog)
            return -1;
        PayDialog_fill(ui, dialog, st);
    }

    int result = -1;
    // Each pass tests the rest first, so the tender that brings it to zero leads straight to the
    // close. Example: rest 350.00, cash 200.00 leaves 150.00 and the dialog returns; 150.00 by
    // card leaves zero and the next pass closes.
    for (;;) {
        if (Dec_isZero(st->rest) == 1) {
            result = 1;
            if (!tendered)
                result = zeroTender(ui, payments, true, kFlagsError);
            if (result == 1)
                result = closeSale(ui, order, cheque);
            if (result != 1)
                report(ui, "ОШИБКА", kFlagsError, PROTO_ERR_CHEQUE,
                       "ОШИБКА ЗАКРЫТИЯ ЧЕКА ОПЛАТЫ.\n\nЧЕК БУДЕТ АННУЛИРОВАН!");
            break;
        }
        if (!dialog)
            break;  // nothing to show it on: the rest cannot be paid
        int choice = PayDialog_run(ui, dialog, st, payments);
        if (choice == PAYDIALOG_AGAIN)
            continue;
        if (choice == PAYDIALOG_TENDERED) {
            tendered = true;
            continue;
        }
        break;  // cancelled, or a choice without a payment type
    }
    // A receipt that was not closed takes no card money: what the bank approved is reversed.
    // After a close whose fate is unknown nothing is reversed (the receipt may stand).
    if (result != 1 && !g_closeUnknown)
        for (int i = g_cardCount; i-- > 0;)
            reverseCard(ui, &g_cards[i]);
    // Cleared on every outcome, so that no later receipt can reverse these payments.
    g_cardCount = 0;
    removeTmpCheque();
    if (dialog)
        ui->Del(dialog);
    return result;
}

// Pays back the tenders recorded in source, without a dialog; 1 when the return closed, -1
// otherwise. No card operation is run here: the card fields are only carried over into the new
// items.
int Cheque_payReturn(igUI *ui, mxml_node_t *order, mxml_node_t *source, mxml_node_t *payments)
{
    ChequeState *st = Cheque_getState();
    mxml_node_t *cheque = mxmlGetParent(payments);
    int pos = 0;
    eachItem(payments, [&](mxml_node_t *it) { Cheque_printBonusLine(ui, it, ++pos); return true; });

    QFCommand total;
    if (total.CmdReceiptTotal() <= 0) {
        reportBuild(ui, total, "ОШИБКА ПОДГОТОВКИ КОМАНДЫ %02X\n'ИТОГ ПО ЧЕКУ'", kFlagsError, PROTO_ERR_CMD_BUILD);
        return -1;
    }
    if (Fiscal_execCommand(nullptr, &total, FISCAL_TIMEOUT_COMMAND) != 0) {
        reportCommand(ui, total, kFlagsError, PROTO_ERR_CMD_FAILED);
        return -1;
    }
    st->paymentCount = 0;
    Str_copy(st->rest, st->totalPay, sizeof st->rest);
    int result = 1;

    if (Dec_isZero(st->totalPay) == 1) {
        result = zeroTender(ui, payments, false, 9);
    } else {
        eachItem(child(source, "payments"), [&](mxml_node_t *it) {
            const char *type = attr(it, "type"), *summa = attr(it, "summa"), *amount = attr(it, "amount");
            if (type && amount && !summa && type[0] != '-')
                Log_problem("return: the payment of type %s has no \"summa\" and is not registered "
                            "(a return pays back its \"summa\")", type);
            // Items without one of these three attributes, or with a type that starts with "-",
            // are passed over and do not fail the return.
            if (!type || !summa || !amount || type[0] == '-')
                return true;
            if (st->paymentCount >= CHEQUE_MAX_PAYMENTS) {
                report(ui, "ВНИМАНИЕ", kFlagsError, PROTO_ERR_CHEQUE,
                       "ПРЕВЫШЕНО КОЛИЧЕСТВО ДОПУСТИМЫХ ОПЛАТ\n\nЧЕК БУДЕТ АННУЛИРОВАН!");
                result = -1;
                return false;
            }
            // Checked before the copy, because a text cut to fit the field would be a different
            // amount.
            if (Str_len(summa) >= sizeof st->payments[0].amount) {
                report(ui, "ОШИБКА", kFlagsError, PROTO_ERR_CHEQUE,
                       "ОШИБКА ЗАГРУЗКИ ПОЗИЦИИ ПЛАТЕЖА!\nЗНАЧЕНИЕ ПОЛЯ 'SUMMA' СЛИШКОМ БОЛЬШОЕ");
                result = -1;
                return false;
            }
            ChequePayment *row = &st->payments[st->paymentCount];
            memset(row, 0, sizeof *row);
            row->type = (uint8_t)Str_toUInt(type);
            row->mode = (uint8_t)Str_toUInt(attr(it, "mode"));
            row->round = (uint8_t)Str_toUInt(attr(it, "round"));
            // The part that paid for the goods is returned, not the money handed over: for 500.00
            // taken with 150.00 change the tender is 350.00.
            Str_copy(row->amount, summa, sizeof row->amount);
            if (attr(it, "comment"))
                Text_utf8ToCp1251(attr(it, "comment"), row->comment, sizeof row->comment);
            Str_copy(row->rrn, attr(it, "rrn") ? attr(it, "rrn") : "", sizeof row->rrn);
            Str_copy(row->cardData, attr(it, "carddata") ? attr(it, "carddata") : "", sizeof row->cardData);
            Str_copy(row->cardAuth, attr(it, "cardauth") ? attr(it, "cardauth") : "", sizeof row->cardAuth);
            st->paymentCount++;

            QFCommand tender;
            // Type 1 with rounding gives 0x81, without it 0x01.
            unsigned code = row->type + (row->round ? 0x80 : 0);
            if (tender.CmdReceiptTender(code & 0xFF, row->amount, "", row->comment) <= 0) {
                reportBuild(ui, tender, "ОШИБКА ПОДГОТОВКИ КОМАНДЫ %02X\n'РАСЧЕТ ПО ЧЕКУ'", 9, PROTO_ERR_CMD_BUILD);
                result = -1;
                return false;
            }
            if (Fiscal_execCommand(ui, &tender, FISCAL_TIMEOUT_COMMAND) != 0) {
                reportCommand(ui, tender, kFlagsError, PROTO_ERR_CMD_BUILD);
                result = -1;
                return false;
            }
            tender.GetFieldValue(5, st->rest, sizeof st->rest);
            tender.GetFieldValue(6, st->change, sizeof st->change);
            // Written into the payments of the new cheque, a different group from the one being
            // walked, so the walk does not meet its own output.
            mxml_node_t *out = mxmlNewElement(payments, "item");
            if (!out) {
                report(ui, "ОШИБКА", kFlagsError, PROTO_ERR_CHEQUE, "ОШИБКА СОХРАНЕНИЯ ПЛАТЕЖА В ВЕТКУ ЧЕКА");
                result = -1;
                return false;
            }
            // The original "amount" is kept as a record, while "summa" holds what this return
            // registered.
            mxmlElementSetAttr(out, "amount", amount);
            mxmlElementSetAttr(out, "summa", row->amount);
            if (row->round)
                setUInt(out, "round", row->round);
            // These texts are already UTF-8 in the source and are copied without conversion.
            for (const char *name : {"name", "id", "comment", "barcode"})
                if (attr(it, name))
                    mxmlElementSetAttr(out, name, attr(it, name));
            if (row->mode > 0)
                mxmlElementSetAttr(out, "mode", attr(it, "mode"));
            if (row->rrn[0])
                mxmlElementSetAttr(out, "rrn", row->rrn);
            if (row->cardData[0])
                mxmlElementSetAttr(out, "carddata", row->cardData);
            if (row->cardAuth[0])
                mxmlElementSetAttr(out, "cardauth", row->cardAuth);
            return true;
        });
    }

    if (result == 1) {
        Cheque_addBuyerContact();
        QFCommand close;
        if (close.CmdReceiptClose() <= 0) {
            reportBuild(ui, close, "ОШИБКА ПОДГОТОВКИ КОМАНДЫ %02X\n'ЗАКРЫТИЕ ЧЕКА'", 9, PROTO_ERR_CMD_BUILD);
            result = -1;
        } else {
            // As with a sale, the marker is made just before the close is sent. No temporary order
            // is saved for a return.
            FiscalFlag_create();
            uint32_t docNumber;
            if (Cheque_executeClose(&close, &docNumber, nullptr) != 0) {
                reportCommand(ui, close, kFlagsError, PROTO_ERR_CMD_BUILD);
                result = -1;
            } else {
                // Totals and document data go in before the save so that the order file holds the
                // finished cheque.
                addTotals(cheque);
                addDocAttrs(cheque, docNumber);
                Order_saveState(ui, order, st->orderName, ORDER_RETURNED);
            }
            if (!g_closeUnknown)
                FiscalFlag_remove();
        }
    }
    if (result != 1)
        report(ui, "ОШИБКА", kFlagsError, PROTO_ERR_CHEQUE, "ОШИБКА ЗАКРЫТИЯ ЧЕКА ВОЗВРАТА.\n\nЧЕК БУДЕТ АННУЛИРОВАН!");
    return result;
}

// 0 when the receipt was closed, -4 when the marking check says so, otherwise the failure: -1, or
// the code of the command that opens the receipt. While it runs, the cheque is a child of order,
// so each save of the order includes it.
int Cheque_run(igUI *ui, mxml_node_t *order, mxml_node_t *source)
{
    ChequeState *st = Cheque_getState();
    g_closeUnknown = false;
    // Frees the element that Cheque_lastClosed gave out, even if this run fails before a new
    // cheque exists.
    if (g_lastCheque) {
        mxmlDelete(g_lastCheque);
        g_lastCheque = nullptr;
    }
    if (Fiscal_checkPrinter(ui) != 0)
        return -1;
    mxml_node_t *cheque = mxmlNewElement(order, "cheque");
    if (!cheque) {
        report(ui, "ВНИМАНИЕ", kFlagsError, PROTO_ERR_CHEQUE, "СБОЙ СОЗДАНИЯ ЧЕКА\nПОПРОБУЙТЕ ПОВТОРИТЬ ОПЕРАЦИЮ");
        return -1;
    }
    if (Cheque_build(ui, source, cheque, st->totalGoods, st->total, st->totalPay) < 0) {
        mxmlDelete(cheque);
        return -1;
    }
    if (Cheque_checkMarkCodes(ui, st, cheque, order) == -4)
        return -4;

    // A missing attribute leaves its field in the state as it was. Number and phone stay in UTF-8,
    // the other fields are converted to CP1251, which decides between setKept and setUtf8 when
    // they are written back below.
    const char *v;
    if ((v = attr(order, "operator_name")))
        Text_utf8ToCp1251(v, st->operatorName, sizeof st->operatorName);
    if ((v = attr(order, "operator_inn")))
        keepUtf8(st->operatorInn, v, sizeof st->operatorInn);
    if ((v = attr(order, "phone")))
        keepUtf8(st->buyerPhone, v, sizeof st->buyerPhone);
    if ((v = attr(order, "email")))
        Text_utf8ToCp1251(v, st->buyerEmail, sizeof st->buyerEmail);
    if ((v = attr(order, "address")))
        Text_utf8ToCp1251(v, st->buyerAddress, sizeof st->buyerAddress);
    unsigned taxMode = Str_toUInt(attr(order, "taxmode")) & 0xFF;
    char orderTag[512] = "";
    if ((v = attr(order, "tag")))
        Text_utf8ToCp1251(v, orderTag, sizeof orderTag);

    // The address is the value of one tag: a "|<" inside would start a further tag of its own.
    // The order's "tag" is a list of tags joined by "|" and goes on as it came.
    if (strstr(st->buyerAddress, "|<")) {
        report(ui, "ОШИБКА", kFlagsError, PROTO_ERR_CHEQUE,
               "НЕВОЗМОЖНО СОЗДАТЬ ЧЕК\n\nНЕДОПУСТИМЫЙ ТЕКСТ АДРЕСА ПОКУПАТЕЛЯ");
        mxmlDelete(cheque);
        return -1;
    }

    if (ui)
        MsgBox_show(ui, "ПОДОЖДИТЕ",
                    st->kind == CHEQUE_RETURN ? "ИДЕТ ПОДГОТОВКА ОПЕРАЦИИ ВОЗВРАТА" : "ИДЕТ ПОДГОТОВКА ОПЕРАЦИИ ПРОДАЖИ",
                    4);
    QFInterface::PrintChequeMode(0, 1000);
    {
        QFCommand counters;
        if (counters.CmdGetCurCounters() > 0 && Fiscal_execCommand(nullptr, &counters, FISCAL_TIMEOUT_COMMAND) == 0 &&
            counters.GetFieldLen(5) == 4) {
            // The counter holds the last receipt, so this one is the next: 17 gives 18. If the
            // query fails or the field is not 4 hex digits, the number in the state stays as it
            // was.
            st->chequeNumber = (uint16_t)(counters.GetFieldHexW(5) + 1);
            // The shift the receipt goes into, as the FN counts it (the last shift number read
            // before the order is that same shift while it is open).
            if (counters.GetFieldLen(6) == 4)
                st->shiftNumber = counters.GetFieldHexW(6);
        }
    }
    struct tm now;
    Time_getLocalNow(&now);

    char tags[512] = "";
    if (st->buyerAddress[0]) {
        // Example: an address A and an order tag T give "<1187>A|T"; with only one of them there
        // is no "|".
        Str_format(tags, sizeof tags, "<1187>%s", st->buyerAddress);
        // For these firmware builds the address tag is cut to 134 characters. The order's own tags
        // are appended afterwards and are not cut here; the text is CP1251, so no character is
        // split.
        if (Fiscal_getFirmwareBuild() <= 335 && Str_len(tags) >= 135)
            tags[134] = 0;
    }
    if (orderTag[0]) {
        if (tags[0])
            Str_cat(tags, "|", sizeof tags);
        Str_cat(tags, orderTag, sizeof tags);
    }

    int result;
    QFCommand open;
    if (open.CmdReceiptOpen(&now, st->kind, st->operatorName, st->operatorInn, "", "", 1, taxMode, "", tags) <= 0) {
        reportBuild(ui, open, "ОШИБКА ПОДГОТОВКИ КОМАНДЫ %02X 'ОТКРЫТИЕ ЧЕКА'", kFlagsError, PROTO_ERR_CMD_BUILD);
        result = -1;
    } else {
        result = Fiscal_execCommand(nullptr, &open, FISCAL_TIMEOUT_COMMAND);
    }

    if (result == 0) {
        st->documentNumber = open.GetFieldHexW(5);
        QFCommand status;
        // The number the close is expected to produce: last document 41 gives 42. closeSale saves
        // it as next_fd and Cheque_executeClose compares against it, so it has to be read before
        // the close.
        if (status.CmdFNGetStatus() > 0 && Fiscal_execCommand(nullptr, &status, FISCAL_TIMEOUT_STATUS) == 0)
            st->lastDocNumber = status.GetFieldHexDW(12) + 1;
        mxmlElementSetAttr(cheque, "type", st->kind == CHEQUE_RETURN ? "reverse" : "sale");
        setUInt(cheque, "num", st->chequeNumber);
        setUInt(cheque, "doc", st->documentNumber);
        setUInt(cheque, "shift", st->shiftNumber);
        if (taxMode)
            setUInt(cheque, "taxmode", taxMode);
        mxmlElementSetAttr(cheque, "date", Time_formatDate(&now));
        mxmlElementSetAttr(cheque, "time", Time_formatTime(&now));
        mxmlElementSetAttr(cheque, "dt", Time_formatNow(&now));
        setUtf8(cheque, "operator_name", st->operatorName);
        // kept as they came (UTF-8), so written back unchanged
        setKept(cheque, "operator_inn", st->operatorInn);
        setKept(cheque, "phone", st->buyerPhone);
        setUtf8(cheque, "email", st->buyerEmail);
        setUtf8(cheque, "address", st->buyerAddress);

        result = Cheque_registerGoods(ui, st, order, cheque);
        // The document state is looked at even when the goods reported success, because a receipt
        // with nothing in it must not reach the payment phase.
        int state = docState();
        if (state == 0 || state == 1) {
            report(ui, "ОШИБКА", kFlagsError, PROTO_ERR_CHEQUE,
                   "НЕВОЗМОЖНО СОЗДАТЬ ЧЕК\n\nВ ЧЕКЕ НЕТ НИ ОДНОЙ ПОЗИЦИИ НА ОПЛАТУ");
            result = -1;
        }
        if (result == 0) {
            // Reuses a "payments" element the cheque already has; a second one would not be found
            // by child(), which returns the first.
            mxml_node_t *payments = child(cheque, "payments");
            if (!payments)
                payments = mxmlNewElement(cheque, "payments");
            int paid = st->kind == CHEQUE_RETURN ? Cheque_payReturn(ui, order, source, payments)
                                                 : Cheque_paySale(ui, order, payments);
            if (paid < 0)
                result = -1;
        }
    }

    // The one place where a receipt is cancelled, which is why the payment functions just return
    // -1. Nothing is sent when no document is open or when the close may have succeeded.
    if (result != 0 && docState() != 0 && !g_closeUnknown) {
        QFCommand cancel;
        if (cancel.CmdReceiptCancel() > 0)
            Fiscal_execCommand(ui, &cancel, FISCAL_TIMEOUT_COMMAND);
    }
    // Detached before it is kept or deleted: the order can then be freed by its owner without
    // taking g_lastCheque along.
    mxmlRemove(cheque);
    if (result == 0)
        g_lastCheque = cheque;
    else
        mxmlDelete(cheque);
    return result;
}
