// The "PAYMODULE" request: card payments, refunds and reconciliation through the card module and
// QR payments and refunds through the online payment providers, with the last answer kept for
// "RESPLAST".
#include "session/paymodule.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "foundation/str.h"
#include "foundation/text.h"
#include "payments/card.h"
#include "payments/onlinepay.h"
#include "platform/ig/ig.h"
#include "platform/os/sandbox.h"
#include "session/proto.h"
#include "session/reqcommon.h"
#include "ui/msgbox.h"

namespace {

// The index of a name is the request type that the PAYMODULE_ constants are compared with, so the
// order here must agree with them, and the bound 4 in typeOf with the number of names.
const char *const kTypes[] = {"PAY", "REVERSE", "RESPLAST", "TOTAL"};

// Attribute as CP1251 (converted from UTF-8) or as it stands, bounded; "" when missing.
void attr(mxml_node_t *e, const char *name, char *buf, size_t size, bool convert)
{
    // Emptied first, so a missing attribute reads as "" and the callers need no null checks.
    // `size` must be at least 1.
    buf[0] = '\0';
    const char *v = mxmlElementGetAttr(e, name);
    if (!v)
        return;
    if (convert)
        Text_utf8ToCp1251(v, buf, size);
    else
        Str_copy(buf, v, size);
}

void setUtf8(mxml_node_t *e, const char *name, const char *cp1251)
{
    // Bounds the attribute in bytes, not letters: a Cyrillic letter takes two bytes in UTF-8, so
    // 127 of them fill the buffer.
    char utf[255];
    Text_cp1251ToUtf8(cp1251, utf, sizeof utf);
    mxmlElementSetAttr(e, name, utf);
}

int typeOf(mxml_node_t *e)
{
    // The comparison is case-sensitive. A null element, a missing attribute and an unknown name
    // all give -1.
    const char *t = e ? mxmlElementGetAttr(e, "type") : nullptr;
    for (int i = 0; t && i < 4; i++)
        if (strcmp(t, kTypes[i]) == 0)
            return i;
    return -1;
}


// Returns the document and hands out its RESPONSE element separately. The caller owns the
// document, and deleting it frees the response too. On failure both are null and nothing is left
// allocated.
mxml_node_t *newResponse(mxml_node_t **response)
{
    mxml_node_t *xml = mxmlNewXML("1.0");
    *response = xml ? mxmlNewElement(xml, "RESPONSE") : nullptr;
    if (!*response) {
        mxmlDelete(xml);
        return nullptr;
    }
    Proto_addHeader(*response, PROTO_OK, Proto_getRequestId());
    return xml;
}

} // namespace

int PayModule_printCardSlip(igUI *, int *result)
{
    // -1 means there is no card module, and *result is then untouched. Otherwise the return value
    // is 0 even if printing failed; the outcome of the print itself is in *result.
    if (Card_getModuleType() == CARD_KIND_NONE)
        return -1;
    int r = Card_printPendingSlip();
    if (result)
        *result = r;
    return 0;
}

mxml_node_t *PayModule_loadLastResponse(mxml_node_t *element)
{
    if (!element)
        return nullptr;
    int fd = Sandbox_open(PAYMODULE_LAST_RESPONSE, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    // Remembers where the old children end, so the loaded node can be told from those already
    // there. If nothing was added, both expressions at the end give null. The node returned
    // belongs to `element` and is freed with it.
    mxml_node_t *before = mxmlGetLastChild(element);
    mxmlLoadFd(element, fd, MXML_OPAQUE_CALLBACK);
    close(fd);
    return before ? mxmlGetNextSibling(before) : mxmlGetFirstChild(element);
}

// Runs one operation and fills VALUES of the prepared answer. Returns 0 when done, -3 when the
// request element or VALUES is missing, -7 when declined and -9 when an online payment was
// cancelled. RESPLAST is handled by the caller and does not come here.
int PayModule_run(igUI *ui, mxml_node_t *element, int type, mxml_node_t *answer)
{
    mxml_node_t *response = answer ? mxmlFindElement(answer, answer, "RESPONSE", nullptr, nullptr,
                                                     MXML_DESCEND)
                                   : nullptr;
    mxml_node_t *values = response ? mxmlFindElement(response, response, "VALUES", nullptr,
                                                     nullptr, MXML_DESCEND_FIRST)
                                   : nullptr;
    // Checked before the card module or a provider is called, so no payment is made whose result
    // could not be stored.
    if (!element || !values)
        return -3;
    char proto[ONLINEPAY_KEY_SIZE], orderNum[ONLINEPAY_ORDER_SIZE], orderInfo[ONLINEPAY_INFO_SIZE],
        total[64], cancel[16], payData[CARD_REF_SIZE], payAuth[CARD_AUTH_SIZE],
        rrn[CARD_RRN_SIZE], trx[CARD_TRANS_SIZE], cardNum[CARD_NUMBER_SIZE],
        amount[CARD_AMOUNT_SIZE] = "", reqType[16];
    // The last argument marks the texts converted to CP1251; setUtf8 turns them back for the
    // answer. The others are copied byte for byte both ways.
    attr(element, "proto", proto, sizeof proto, false);
    attr(element, "ordernum", orderNum, sizeof orderNum, true);
    attr(element, "orderinfo", orderInfo, sizeof orderInfo, true);
    attr(element, "total", total, sizeof total, false);
    attr(element, "cancelflag", cancel, sizeof cancel, false);
    attr(element, "paydata", payData, sizeof payData, false);
    attr(element, "payauth", payAuth, sizeof payAuth, false);
    attr(element, "rrn", rrn, sizeof rrn, false);
    attr(element, "trx", trx, sizeof trx, false);
    attr(element, "cardnum", cardNum, sizeof cardNum, true);
    attr(element, "type", reqType, sizeof reqType, false);
    const int operation = type == PAYMODULE_REVERSE ? 2 : 0;
    const uint16_t cancelValue = (uint16_t)Str_toUInt(cancel);
    const bool card = strcmp(proto, "card") == 0;

    int rc = 0;
    char served[ONLINEPAY_KEY_SIZE];
    Str_copy(served, proto, sizeof served);
    if (card) {
        char cardOut[CARD_NUMBER_SIZE];
        // The card call works on a copy, so "cardnum" in the answer is the number from the
        // request. The payData, payAuth, rrn, trx and amount buffers are passed directly, and the
        // answer takes what they hold after the call.
        Str_copy(cardOut, cardNum, sizeof cardOut);
        if (type == PAYMODULE_TOTAL)
            rc = Card_reconcile(ui);
        else
            rc = Card_operation(ui, total, operation, cancelValue, amount, cardOut, payData,
                                payAuth, rrn, trx, nullptr);
        // Each card failure is folded into -7; the cancelled code -9 arises only in the online
        // branch.
        if (rc != 0)
            rc = -7;
        MsgBox_show(ui, "ПОДОЖДИТЕ", "ИДЕТ ПЕЧАТЬ БАНКОВСКОГО СЛИПА", MSGBOX_VIEW);
        // The slip is attempted after failed operations too. Its result does not touch `rc`: the
        // card operation is already over, and a printing problem must not turn a completed payment
        // into a declined one.
        int printed = 0;
        PayModule_printCardSlip(ui, &printed);
    } else if (type == PAYMODULE_TOTAL) {
        // The online providers have no reconciliation: saying it succeeded would be false.
        rc = -7;
    } else {
        int r = OnlinePay_pay(ui, orderNum, orderInfo, total, (unsigned)operation, cancelValue,
                              amount, payData, payAuth, rrn, served);
        // -1 from the provider call is kept apart as -9, so that the answer can say the user
        // cancelled; other failures become -7.
        rc = r == 0 ? 0 : r == -1 ? -9 : -7;
    }

    if (rc == 0) {
        if (proto[0])
            mxmlElementSetAttr(values, "proto", proto);
        // A reconciliation has no order, amount or references, so its VALUES carry at most
        // "proto".
        if (type != PAYMODULE_TOTAL) {
            setUtf8(values, "ordernum", orderNum);
            setUtf8(values, "orderinfo", orderInfo);
            mxmlElementSetAttr(values, "total", total);
            if (reqType[0])
                mxmlElementSetAttr(values, "type", reqType);
            mxmlElementSetAttr(values, "paydata", payData);
            mxmlElementSetAttr(values, "payauth", payAuth);
            mxmlElementSetAttr(values, "rrn", rrn);
            mxmlElementSetAttr(values, "trx", trx);
            mxmlElementSetAttr(values, "summ", amount);
            if (card)
                setUtf8(values, "cardnum", cardNum);
            else
                mxmlElementSetAttr(values, "cardnum", served);
        }
    }
    // Saved before the caller sends anything, so an answer lost on the way can still be fetched
    // with RESPLAST.
    Xml_saveFile(response, PAYMODULE_LAST_RESPONSE);
    return rc;
}

int Req_payModule(igUI *ui, mxml_node_t *, mxml_node_t *kindElem, int *error)
{
    if (ui)
        ui->Flush();
    int type = typeOf(kindElem);
    if (type < 0) {
        MsgBox_show(ui, "ОШИБКА", "НЕИЗВЕСТНАЯ ОШИБКА", MSGBOX_VIEW);
        return Req_answerError(PROTO_ERR_DECLINED, "НЕИЗВЕСТНАЯ ОШИБКА", error);
    }
    mxml_node_t *response = nullptr;
    mxml_node_t *xml = newResponse(&response);
    if (!xml) {
        MsgBox_show(ui, "ОШИБКА", "НЕ УДАЛОСЬ СОЗДАТЬ ОТВЕТ", MSGBOX_VIEW);
        return Req_answerError(PROTO_ERR_ANSWER, "НЕ УДАЛОСЬ СОЗДАТЬ ОТВЕТ", error);
    }
    // Both elements must exist before PayModule_run, which looks VALUES up in this tree and gives
    // up with -3 without it.
    mxml_node_t *state = mxmlNewElement(response, "STATE");
    mxml_node_t *values = mxmlNewElement(response, "VALUES");
    if (type == PAYMODULE_RESPLAST) {
        // The saved answer is loaded below VALUES. When nothing can be loaded the request still
        // succeeds with an OK header, and STATE "-1" tells the server that no earlier answer is
        // there.
        mxmlNewOpaque(state, PayModule_loadLastResponse(values) ? "0" : "-1");
        Proto_updateHeader(response, PROTO_OK, Proto_getRequestId());
    } else {
        mxmlNewOpaque(state, "0");
        int rc = PayModule_run(ui, kindElem, type, xml);
        if (rc != 0) {
            // The prepared tree already says OK, so it is dropped and a separate error answer goes
            // out in its place.
            mxmlDelete(xml);
            if (rc == -9)
                return Req_answerError(PROTO_ERR_CANCELLED, "ОТМЕНЕНО ПОЛЬЗОВАТЕЛЕМ", error);
            return Req_answerError(PROTO_ERR_DECLINED, "ОПЕРАЦИЯ ОТКЛОНЕНА", error);
        }
        Proto_updateHeader(response, PROTO_OK, Proto_getRequestId());
    }
    // The result is kept in `sent` so that the tree is freed on both paths before the outcome is
    // examined.
    int sent = Proto_sendTree(xml);
    mxmlDelete(xml);
    if (sent != 0) {
        MsgBox_show(ui, "ОШИБКА", "НЕ УДАЛОСЬ СОЗДАТЬ ОТВЕТ", MSGBOX_VIEW);
        return Req_answerError(PROTO_ERR_ANSWER, "НЕ УДАЛОСЬ СОЗДАТЬ ОТВЕТ", error);
    }
    if (error)
        *error = PROTO_OK;
    return 0;
}
