// Shift, order and cash-report request handlers, the fiscal success answer they share, and the
// time text of receipts.
#include "session/shiftreq.h"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fiscal/fiscal.h"
#include "fiscal/okp.h"
#include "foundation/settings.h"
#include "foundation/str.h"
#include "foundation/text.h"
#include "foundation/xml.h"
#include "platform/ig/ig.h"
#include "platform/os/sandbox.h"
#include "platform/qf/qf.h"
#include "session/cheque.h"
#include "session/order.h"
#include "session/proto.h"
#include "session/reqcommon.h"
#include "session/receipt.h"
#include "ui/msgbox.h"
#include "ui/uibuilder.h"

namespace {

// Answers the server's requests to open or close a shift, register an order or report the cash
// totals. A handler shows the request's form, checks its input, runs the fiscal work and ends with
// an answer: Req_sendFiscalResult for a result, Req_answerError otherwise. Values travel from
// command to answer through the static counters and totals here, or through ChequeState for an
// order, so they must be in place before the answer is built. The handlers return 0 after an error
// too; the outcome is in *error.
unsigned g_counters[SHIFT_COUNTERS];
char g_cash[CASH_TOTALS][20];

char g_timeFormat[32];
char g_timeText[32];

struct ResultText {
    int code;
    const char *text;
};
// The texts are CP1251 and become UTF-8 when the answer is built. A code needs an entry here,
// because Req_sendFiscalResult answers an error for a code it cannot find.
const ResultText kResultTexts[] = {
    {200, "СМЕНА ОТКРЫТА"},
    {201, "СМЕНА ЗАКРЫТА"},
    {202, "ЧЕК СОЗДАН"},
    {203, "ЭЛЕКТРОННЫЙ ОТЧЕТ"},
    {204, "ПРОВЕРКА КМ В ФН"},
    {205, "ПРОВЕРКА КМ В ОИСМ"},
    {206, "СОХРАНЕНИЕ РЕЗУЛЬТАТОВ ПРОВЕРКИ КМ"},
    {207, "СТАТУС ПРОВЕРКИ КМ В ОИСМ НЕ М+"},
    {208, "ОЧИСТКА РЕЗУЛЬТАТОВ ПРОВЕРКИ КМ"},
    {300, "ПОИСК МОБИЛЬНОГО КАРТОЧНОГО МОДУЛЯ ПО BLUETOOTH"},
    {301, "СОПРЯЖЕНИЕ С МОБИЛЬНЫМ КАРТОЧНЫМ МОДУЛЕМ ПО BLUETOOTH"},
    {302, "ПРОВЕРКА СТАТУСА СВЯЗЫВАНИЯ С МОБИЛЬНЫМ КАРТОЧНЫМ МОДУЛЕМ ПО BLUETOOH"},
    {303, "СОПРЯЖЕННЫЙ КАРТОЧНЫЙ МОДУЛЬ СОХРАНЕН"},
};

// Position ties the parts together: name i goes out with g_counters[i], which came from field 5 +
// i of the counters command. CntDocsShift is field 5, and CntCollectionsShift, index 15, is field
// 20. The names are sent as they stand, so spelling and order are part of the answer's format.
const char *const kCounterNames[SHIFT_COUNTERS] = {
    "CntDocsShift",       "CntChecksShift",     "CntCancelChecksShift", "CntPDocsShift",
    "CntCancelPDocsShift", "CntRepDocsShift",   "CntUniverPDocsShift",  "CntCorrChecksShift",
    "CntArrivDocsShift",  "CntReturnsShift",    "CntExpensesShift",     "CntRetundsShift",
    "CntIncomeCorrShift", "CntFlowDocsShift",   "CntReinfforceShift",   "CntCollectionsShift",
};

// The same rule holds for g_cash and the money command: index 0 is field 5, and index 26,
// CashAmount, is field 31.
const char *const kCashNames[CASH_TOTALS] = {
    "CashComming",        "CashRefundReceipt",    "CashFlow",           "CashRefund",
    "CashArrivalEl",      "CashReturnEl",         "CashConsumEl",       "CashretExpEl",
    "CashArrivalAdv",     "CashRefundArrivalAdv", "CashConsumAdv",      "CashAdvExpRefund",
    "CashCommingCredit",  "CashRefReciptCredit",  "CashCreditExp",      "CashReimCredit",
    "CashArrivalOtherPay", "CashRefRecOtherPay",  "CashConsumOtherPay", "CashRetExpOtherPay",
    "CashTotalIncome",    "CashTotalRetIncome",   "CashTotalConsum",    "CashTotalExpRefund",
    "CashReinforcement",  "CashCollection",       "CashAmount",
};

// Looks at direct children only and skips text nodes, which have no element name. A null node
// gives null, so a lookup can use the result of another without a check in between.
mxml_node_t *child(mxml_node_t *node, const char *name)
{
    if (!node)
        return nullptr;
    for (mxml_node_t *n = mxmlGetFirstChild(node); n; n = mxmlGetNextSibling(n))
        if (mxmlGetType(n) == MXML_ELEMENT && mxmlGetElement(n) && strcmp(mxmlGetElement(n), name) == 0)
            return n;
    return nullptr;
}

// The shift request fields of "cmdfields", CP1251, cut to their fields.
struct ShiftFields {
    char cashier[70] = "";
    char inn[20] = "";
    char msg[255] = "";
    char add[255] = "";
    char comment[255] = "";
    uint8_t print = 0;
};

// Without "cmdfields" the fields keep their empty defaults, and the empty cashier then makes the
// shift handlers answer PROTO_ERR_NO_CASHIER.
void readShiftFields(mxml_node_t *values, ShiftFields *f)
{
    mxml_node_t *c = child(values, "cmdfields");
    if (!c)
        return;
    Xml_getAttrCp1251(c, "kassir", f->cashier, sizeof f->cashier);
    Xml_getAttrCp1251(c, "innkassir", f->inn, sizeof f->inn);
    Xml_getAttrCp1251(c, "msg", f->msg, sizeof f->msg);
    Xml_getAttrCp1251(c, "add", f->add, sizeof f->add);
    Xml_getAttrCp1251(c, "comment", f->comment, sizeof f->comment);
    const char *p = mxmlElementGetAttr(c, "isprint");
    f->print = (uint8_t)Str_toUInt(p);
}

// The saved order file's "order/cheque", when it is the file of the receipt just closed.
bool chequeFromFile(mxml_node_t *into)
{
    ChequeState *st = Cheque_getState();
    char path[256];
    if (Str_format(path, sizeof path, "%s%s.%s", Order_getReportDir(), st->orderName, "xml") >= 100)
        return false;
    mxml_node_t *holder = mxmlNewElement(MXML_NO_PARENT, "file");
    bool ok = false;
    if (holder && Xml_loadFileInto(holder, path)) {
        mxml_node_t *cheque = nullptr;
        mxml_node_t *order = mxmlFindElement(holder, holder, "order", nullptr, nullptr, MXML_DESCEND);
        if (order)
            cheque = child(order, "cheque");
        char doc[16], shift[16], fd[16];
        // The numbers are compared as text, so the file must hold them without leading zeros: "12"
        // matches document number 12, "012" does not.
        Str_format(doc, sizeof doc, "%u", st->documentNumber);
        Str_format(shift, sizeof shift, "%u", st->shiftNumber);
        Str_format(fd, sizeof fd, "%u", st->lastDocNumber);
        const char *d = cheque ? mxmlElementGetAttr(cheque, "doc") : nullptr;
        const char *s = cheque ? mxmlElementGetAttr(cheque, "shift") : nullptr;
        const char *f = cheque ? mxmlElementGetAttr(cheque, "fd") : nullptr;
        // Document and shift must both match, or the file belongs to another receipt. The "fd"
        // attribute is compared only when lastDocNumber is not 0.
        if (cheque && d && s && strcmp(d, doc) == 0 && strcmp(s, shift) == 0 &&
            (st->lastDocNumber == 0 || (f && strcmp(f, fd) == 0))) {
            Xml_copyAttrs(cheque, into);
            ok = true;
        }
    }
    mxmlDelete(holder);
    return ok;
}

void setText(mxml_node_t *parent, const char *name, const char *text)
{
    mxml_node_t *e = mxmlNewElement(parent, name);
    if (e)
        mxmlNewOpaque(e, text);
}

}  // namespace

// ---- time text ----

const char *Time_formatNow(const struct tm *t)
{
    // The setting is looked up until a format is accepted and then kept for the life of the
    // process, so a later change has no effect. A format of 32 characters or more does not fit and
    // is passed over for the default.
    if (!g_timeFormat[0]) {
        mxml_node_t *n = Settings_findNode("common/timefmt");
        const char *f = n ? mxmlGetOpaque(n) : nullptr;
        if (f && f[0] && Str_len(f) < sizeof g_timeFormat)
            Str_copy(g_timeFormat, f, sizeof g_timeFormat);
    }
    struct tm now;
    if (!t) {
        time_t secs = time(nullptr);
        localtime_r(&secs, &now);
        t = &now;
    }
    // strftime returns 0 when the text and its terminator do not fit, and the buffer's content is
    // then undefined, so it is emptied. The default format gives 19 characters.
    if (strftime(g_timeText, sizeof g_timeText, g_timeFormat[0] ? g_timeFormat : "%F %T", t) == 0)
        g_timeText[0] = 0;
    return g_timeText;
}

// ---- fiscal success answer ----

unsigned *Shift_counters() { return g_counters; }

const char *Cash_total(int index) { return index >= 0 && index < CASH_TOTALS ? g_cash[index] : ""; }

// Builds the answer tree, adds the part that depends on the code, sends it and frees it on both
// the success and the failure path. When error is given, it receives err after a successful send;
// a tree that cannot be built or sent goes through Req_answerError instead. element may be null
// for codes that take nothing from the request.
void Req_sendFiscalResult(igUI *ui, mxml_node_t *element, int code, int *error)
{
    const char *text = nullptr;
    for (const ResultText &r : kResultTexts)
        if (r.code == code)
            text = r.text;
    int err = code == FISCAL_RESULT_KM_NOT_ACCEPTED ? PROTO_ERR_KM_NOT_ACCEPTED : PROTO_OK;
    mxml_node_t *xml = mxmlNewXML("1.0");
    mxml_node_t *response = xml ? mxmlNewElement(xml, "RESPONSE") : nullptr;
    if (!text || !response) {
        // xml may be null here; mxmlDelete does nothing with a null node.
        mxmlDelete(xml);
        Req_answerError(PROTO_ERR_ANSWER, "НЕ УДАЛОСЬ СОЗДАТЬ ОТВЕТ", error);
        return;
    }
    Proto_addHeader(response, err, Proto_getRequestId());
    setText(response, "STATE", "1");
    mxml_node_t *values = mxmlNewElement(response, "VALUES");
    mxml_node_t *result = mxmlNewElement(values, "result");
    // A Cyrillic letter takes one byte in CP1251 and two in UTF-8. The longest text in
    // kResultTexts has under 80 characters, so it needs less than 160 bytes.
    char utf8[500];
    Text_cp1251ToUtf8(text, utf8, sizeof utf8);
    mxmlNewOpaque(result, utf8);

    char num[24];
    switch (code) {
    case FISCAL_RESULT_SHIFT_CLOSE:
        for (int i = 0; i < SHIFT_COUNTERS; i++) {
            Str_format(num, sizeof num, "%d", (int)g_counters[i]);
            mxmlElementSetAttr(result, kCounterNames[i], num);
        }
        break;
    case FISCAL_RESULT_EL_REPORT:
        for (int i = 0; i < CASH_TOTALS; i++)
            mxmlElementSetAttr(result, kCashNames[i], g_cash[i]);
        break;
    case FISCAL_RESULT_ORDER: {
        // The saved order file of this receipt; when it is missing or belongs to another
        // receipt, the cheque element the receipt was closed with (the same attributes).
        mxml_node_t *cheque = mxmlNewElement(result, "cheque");
        // The file comes first because its numbers are checked against ChequeState. With neither
        // source, the cheque element goes out without attributes.
        if (!chequeFromFile(cheque) && Cheque_lastClosed())
            Xml_copyAttrs(Cheque_lastClosed(), cheque);
        break;
    }
    case FISCAL_RESULT_KM_LOCAL:
    case FISCAL_RESULT_KM_OISM: {
        mxml_node_t *km = mxmlNewElement(result, "km");
        if (element)
            Xml_copyAttrs(element, km);
        break;
    }
    case FISCAL_RESULT_KM_NOT_ACCEPTED: {
        mxml_node_t *km = mxmlNewElement(result, "km");
        mxml_node_t *goods = child(element, "goods");
        for (mxml_node_t *it = goods ? mxmlGetFirstChild(goods) : nullptr; it; it = mxmlGetNextSibling(it)) {
            // The type test must come first: a text node between the items has no element name,
            // and strcmp must not be given null.
            if (mxmlGetType(it) != MXML_ELEMENT || strcmp(mxmlGetElement(it), "item") != 0)
                continue;
            const char *status = mxmlElementGetAttr(it, "statuskm");
            // An item without "statuskm" is passed over like one whose status is 15.
            if (status && Str_toUInt(status) != 15)
                Xml_copyAttrs(it, km);
        }
        break;
    }
    default:
        break;
    }

    if (Proto_sendTree(xml) != 0) {
        if (ui)
            MsgBox_show(ui, "ОШИБКА", "НЕ УДАЛОСЬ СОЗДАТЬ ОТВЕТ", MSGBOX_VIEW);
        Req_answerError(PROTO_ERR_ANSWER, "НЕ УДАЛОСЬ СОЗДАТЬ ОТВЕТ", error);
    } else if (error) {
        *error = err;
    }
    mxmlDelete(xml);
}

// ---- handlers ----

int Req_shiftOpen(igUI *ui, mxml_node_t *values, mxml_node_t *kindElem, int *error)
{
    // The destructor removes the form at whichever return is taken, so the form stays up until the
    // answer has been sent.
    ReqForm form;
    // When show returns false it has already answered, so the handler must not send a second
    // answer.
    if (!form.show(ui, kindElem, true, error))
        return 0;
    ShiftFields f;
    readShiftFields(values, &f);
    const char *keys = nullptr;
    // Keys are requested only when the marking mode is on and the registered flag is set;
    // otherwise keys stays null and the request's comment is used below.
    if (Fiscal_isMarkingMode() && (Fiscal_getHardStatus() & FISCAL_HARD_REGISTERED))
        keys = Okp_updateKeys(ui);
    if (!f.cashier[0])
        return Req_answerError(PROTO_ERR_NO_CASHIER, "НЕ ВВЕДЕНО ИМЯ КАССИРА!", error);
    QFCommand cmd;
    // The key text and the request's comment share one parameter of the command, so a non-empty
    // key text means the comment is not sent.
    int built = cmd.CmdShiftOpen(f.cashier, f.inn, f.msg, f.add, keys && keys[0] ? keys : f.comment);
    if (Req_runCommand(cmd, built, 0x02, PROTO_ERR_CMD_FAILED, FISCAL_TIMEOUT_COMMAND, error))
        Req_sendFiscalResult(ui, nullptr, FISCAL_RESULT_SHIFT_OPEN, error);
    return 0;
}

int Req_shiftClose(igUI *ui, mxml_node_t *values, mxml_node_t *kindElem, int *error)
{
    ReqForm form;
    if (!form.show(ui, kindElem, false, error))
        return 0;
    ShiftFields f;
    readShiftFields(values, &f);
    if (!f.cashier[0])
        return Req_answerError(PROTO_ERR_NO_CASHIER, "НЕ ВВЕДЕНО ИМЯ КАССИРА!", error);
    // Cleared first, so that a failed read leaves zeros for Shift_counters rather than the counts
    // of an earlier shift.
    memset(g_counters, 0, sizeof g_counters);
    QFCommand counters;
    // The counters are read before the close; if that fails, the handler ends without sending the
    // close command. The builder runs while the arguments are evaluated, so the command is built
    // by the time Req_runCommand starts.
    if (!Req_runCommand(counters, counters.CmdGetDocCounters(), 0x3D, PROTO_ERR_CMD_FAILED, FISCAL_TIMEOUT_COMMAND, error))
        return 0;
    for (int i = 0; i < SHIFT_COUNTERS; i++)
        g_counters[i] = counters.GetFieldHexW(5 + i);
    QFCommand close;
    int built = close.CmdShiftClose(f.cashier, f.inn, f.msg, f.add, f.print);
    if (Req_runCommand(close, built, 0x31, PROTO_ERR_CMD_FAILED, FISCAL_TIMEOUT_PRINT, error))
        Req_sendFiscalResult(ui, nullptr, FISCAL_RESULT_SHIFT_CLOSE, error);
    return 0;
}

int Req_elReport(igUI *ui, mxml_node_t *, mxml_node_t *kindElem, int *error)
{
    ReqForm form;
    if (!form.show(ui, kindElem, true, error))
        return 0;
    QFCommand cmd;
    if (!Req_runCommand(cmd, cmd.CmdGetMoney(0), 0x34, PROTO_ERR_CMD_FAILED, FISCAL_TIMEOUT_COMMAND, error))
        return 0;
    // The first 24 totals are read with a limit of 15 and the last three with 20, the full size of
    // a g_cash row, so a larger limit would not fit. A failed command has returned above and
    // leaves the totals of the previous report in place.
    for (int i = 0; i < CASH_TOTALS; i++)
        cmd.GetFieldValue(5 + i, g_cash[i], i < 24 ? 15 : 20);
    Req_sendFiscalResult(ui, nullptr, FISCAL_RESULT_EL_REPORT, error);
    return 0;
}

void Cheque_prepareOrder(igUI *ui, mxml_node_t *values)
{
    Shift_readLastNumber(ui);
    Cheque_resetState();
    ChequeState *st = Cheque_getState();
    mxml_node_t *order = child(values, "order");
    const char *type = order ? mxmlElementGetAttr(order, "type") : nullptr;
    // A missing order or type counts as a sale, which lets Req_order call this before it has
    // checked that the order exists.
    st->kind = type && strcmp(type, "reverse") == 0 ? CHEQUE_RETURN : CHEQUE_SALE;
    Order_setReportDir("/data/app/VODUVIR/data/");
    Str_copy(st->orderName, "cheque_log", sizeof st->orderName);
}

int Req_order(igUI *ui, mxml_node_t *values, mxml_node_t *kindElem, int *error)
{
    // Runs before the checks, so the state of the previous receipt is replaced even when this
    // request is then refused.
    Cheque_prepareOrder(ui, values);
    ReqForm form;
    if (!form.show(ui, kindElem, false, error))
        return 0;
    if (!(Fiscal_getDynStatus() & FISCAL_DYN_SHIFT_OPEN))
        return Req_answerError(PROTO_ERR_SHIFT_CLOSED, "СМЕНА НЕ ОТКРЫТА", error);
    mxml_node_t *order = child(values, "order");
    if (!order)
        return Req_answerError(PROTO_ERR_BAD_REQUEST, "НЕ НАЙДЕН В ЗАПРОСЕ ТЭГ 'order'", error);
    // The same request again (its answer was lost): answered from the receipt already closed.
    ChequeState *st = Cheque_getState();
    Order_recover(st->orderName);
    mxml_node_t *saved = mxmlNewElement(MXML_NO_PARENT, "cheque");
    // Depends on the order name that Cheque_prepareOrder has just set. For a repeat, the
    // attributes of the closed receipt are taken from saved.
    const bool retry = Order_isCompletedRetry(order, Proto_getRequestId(), st->orderName, saved);
    if (retry) {
        // Cheque_prepareOrder has reset the state, and chequeFromFile compares the saved file with
        // these three numbers. Without them it would not recognise the file of the receipt being
        // repeated.
        st->documentNumber = (uint16_t)Str_toUInt(mxmlElementGetAttr(saved, "doc"));
        st->shiftNumber = (uint16_t)Str_toUInt(mxmlElementGetAttr(saved, "shift"));
        st->lastDocNumber = (uint32_t)Str_toUInt(mxmlElementGetAttr(saved, "fd"));
    }
    mxmlDelete(saved);
    if (retry) {
        Req_sendFiscalResult(ui, order, FISCAL_RESULT_ORDER, error);
        return 0;
    }
    // The id has to be on the order before Cheque_run works from it, since the check for a
    // repeated request is made with the same id.
    Order_stampRequest(order, Proto_getRequestId());
    int rc = Cheque_run(ui, order, order);
    if (rc == 0)
        Req_sendFiscalResult(ui, order, FISCAL_RESULT_ORDER, error);
    else if (rc == -4)
        Req_sendFiscalResult(ui, order, FISCAL_RESULT_KM_NOT_ACCEPTED, error);
    else
        Req_answerError(PROTO_ERR_CHEQUE, "СБОЙ СОЗДАНИЯ ЧЕКА \nПОПРОБУЙТЕ ПОВТОРИТЬ ОПЕРАЦИЮ", error);
    return 0;
}
