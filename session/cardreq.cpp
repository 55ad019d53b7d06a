// "PAYCARD": the point-of-sale server's own card operations through the card module, the slip
// of the last one printed again, and the last card answer fetched again (see cardreq.h).
#include "session/cardreq.h"

#include <cstring>
#include <new>
#include <string>

#include "comms/conn.h"
#include "foundation/str.h"
#include "foundation/text.h"
#include "payments/card.h"
#include "payments/saproto.h"
#include "platform/ig/ig.h"
#include "session/order.h"
#include "session/proto.h"
#include "ui/msgbox.h"

namespace {

// Turns a PAYCARD request into card-module calls and a RESPONSE document for the server.
// Req_payCard is the entry: CardReq_getType sorts the request, then a slip is printed, the stored
// answer is loaded, or CardReq_run packs the fields, exchanges them and writes the reply into the
// answer tree. One SAproto object carries the request out and the reply back. An operation's reply
// is also saved under this path, from which a later RESPLAST is served.
const char kLastAnswer[] = "/data/tmp/tc_resp_card.dat";

// Looks at direct children and returns the first match; a null node gives null, so lookups can be
// chained without a test.
mxml_node_t *childElement(mxml_node_t *node, const char *name)
{
    for (mxml_node_t *n = node ? mxmlGetFirstChild(node) : nullptr; n; n = mxmlGetNextSibling(n))
        if (mxmlGetType(n) == MXML_ELEMENT && mxmlGetElement(n) && strcmp(mxmlGetElement(n), name) == 0)
            return n;
    return nullptr;
}

// The whole text of an element (opaque or white-space separated text nodes), "" when none.
std::string elementText(mxml_node_t *element)
{
    std::string out;
    for (mxml_node_t *n = element ? mxmlGetFirstChild(element) : nullptr; n; n = mxmlGetNextSibling(n)) {
        if (mxmlGetType(n) == MXML_OPAQUE && mxmlGetOpaque(n)) {
            out += mxmlGetOpaque(n);
        } else if (mxmlGetType(n) == MXML_TEXT) {
            int ws = 0;
            const char *t = mxmlGetText(n, &ws);
            // Text nodes hold one word each, with ws set when white space came before it. "A" and
            // then "B" with ws set give "A B"; space before the first word is dropped.
            if (ws && !out.empty())
                out += ' ';
            if (t)
                out += t;
        }
    }
    return out;
}

void setText(mxml_node_t *parent, const char *name, const char *text)
{
    mxmlNewOpaque(mxmlNewElement(parent, name), text);
}

void setState(mxml_node_t *response, const char *text)
{
    mxml_node_t *state = childElement(response, "STATE");
    if (!state) {
        setText(response, "STATE", text);
        return;
    }
    // mxmlDelete unlinks the node, so the next child becomes the first and the loop ends.
    while (mxmlGetFirstChild(state))
        mxmlDelete(mxmlGetFirstChild(state));
    mxmlNewOpaque(state, text);
}

// ERROR 4 with the text of code, also shown.
void answerDeclined(igUI *ui, int code, int *error)
{
    const char *text = CardReq_resultText(code);
    MsgBox_show(ui, "ОШИБКА", text, MSGBOX_VIEW);
    Proto_sendMessage(PROTO_ERR_DECLINED, Proto_getRequestId(), text);
    if (error)
        *error = PROTO_ERR_DECLINED;
}

void answerNotBuilt(igUI *ui, int *error)
{
    const char *text = "НЕ УДАЛОСЬ СОЗДАТЬ ОТВЕТ";
    MsgBox_show(ui, "ОШИБКА", text, MSGBOX_VIEW);
    Proto_sendMessage(PROTO_ERR_ANSWER, Proto_getRequestId(), text);
    if (error)
        *error = PROTO_ERR_ANSWER;
}

// A new answer document with "RESPONSE", its header and "STATE"; null when it cannot be made.
mxml_node_t *newAnswer(const char *state, mxml_node_t **response)
{
    mxml_node_t *xml = mxmlNewXML("1.0");
    *response = xml ? mxmlNewElement(xml, "RESPONSE") : nullptr;
    // A null response covers both failures, and mxmlDelete accepts null. On success the response
    // belongs to xml and is freed with it.
    if (!*response) {
        mxmlDelete(xml);
        return nullptr;
    }
    Proto_addHeader(*response, PROTO_OK, Proto_getRequestId());
    setText(*response, "STATE", state);
    return xml;
}

// Sends the answer with a fresh header; false when its text could not be made.
bool send(mxml_node_t *xml, mxml_node_t *response)
{
    Proto_updateHeader(response, PROTO_OK, Proto_getRequestId());
    return Proto_sendTree(xml) == 0;
}

}  // namespace

// Gives the first text node alone, so "A B" split into words comes back as "A"; elementText joins
// them. The pointer belongs to the tree and lasts no longer than its node.
const char *Xml_childText(mxml_node_t *element, const char *name)
{
    mxml_node_t *c = childElement(element, name);
    if (!c)
        return nullptr;
    for (mxml_node_t *n = mxmlGetFirstChild(c); n; n = mxmlGetNextSibling(n)) {
        if (mxmlGetType(n) == MXML_OPAQUE)
            return mxmlGetOpaque(n);
        if (mxmlGetType(n) == MXML_TEXT)
            return mxmlGetText(n, nullptr);
    }
    return nullptr;
}

const char *CardReq_resultText(int code)
{
    switch (code) {
    case CARDREQ_NO_MODULE: return "МОДУЛЬ ПОДДЕРЖКИ ПЛАТЕЖНЫХ КАРТ НЕ УСТАНОВЛЕН ИЛИ НЕ АКТИВИРОВАН";
    case CARDREQ_BAD_FORMAT: return "НЕПРАВИЛЬНЫЙ ФОРМАТ ЗАПРОСА";
    case CARDREQ_BAD_TYPE: return "НЕПРАВИЛЬНЫЙ ТИП ЗАПРОСА";
    case CARDREQ_NO_FIELDS: return "НЕ НАЙДЕНЫ ТЭГИ PACKET/FIELDS В ЗАПРОСЕ";
    case CARDREQ_NOT_SENT: return "ЗАПРОС НЕ УДАЛОСЬ ПЕРЕДАТЬ МОДУЛЮ ПОДДЕРЖКИ ПЛАТЕЖНЫХ КАРТ";
    case CARDREQ_INTERNAL: return "ВНУТРЕННЯЯ ОШИБКА МОДУЛЯ PAYCARD";
    default: return "НЕИЗВЕСТНАЯ ОШИБКА";
    }
}

int CardReq_getType(mxml_node_t *payCard)
{
    if (Card_getModuleType() == CARD_KIND_NONE)
        return CARDREQ_NO_MODULE;
    if (!payCard || mxmlElementGetAttr(payCard, "type"))
        return CARDREQ_BAD_FORMAT;
    const char *type = Xml_childText(payCard, "TYPE");
    if (!type || !type[0])
        return CARDREQ_BAD_FORMAT;
    // The test above needs just a first word, but the comparison takes the whole text, so "PRINT
    // LAST" is a bad type.
    std::string t = elementText(childElement(payCard, "TYPE"));
    if (t == "OPERATION")
        return CARDREQ_OPERATION;
    if (t == "PRINTLAST")
        return CARDREQ_PRINTLAST;
    if (t == "RESPLAST")
        return CARDREQ_RESPLAST;
    return CARDREQ_BAD_TYPE;
}

// Adds the FIELD children of PACKET to msg. A field's name points to a child of values, whose text
// is used unless empty; otherwise the FIELD's own text is. Fields without a code or a value are
// skipped, and the call fails when none could be added. A null values is allowed.
int CardReq_fillPacket(mxml_node_t *payCard, mxml_node_t *values, SAproto *msg)
{
    mxml_node_t *packet = childElement(payCard, "PACKET");
    int added = 0;
    for (mxml_node_t *f = packet ? mxmlGetFirstChild(packet) : nullptr; f; f = mxmlGetNextSibling(f)) {
        if (mxmlGetType(f) != MXML_ELEMENT || !mxmlGetElement(f) || strcmp(mxmlGetElement(f), "FIELD") != 0)
            continue;
        const char *code = mxmlElementGetAttr(f, "code");
        if (!code)
            continue;
        const char *name = mxmlElementGetAttr(f, "name");
        std::string value;
        if (name) {
            mxml_node_t *named = childElement(values, name);
            if (named)
                value = elementText(named);
        }
        if (value.empty())
            value = elementText(f);
        if (value.empty())
            continue;
        // CP1251 takes one byte per character and UTF-8 at least one, so the source length plus a
        // terminator is enough: five Cyrillic letters are 10 bytes in and 5 out.
        std::string cp(value.size() + 1, '\0');
        Text_utf8ToCp1251(value.c_str(), &cp[0], cp.size());
        cp.resize(strlen(cp.c_str()));
        if (cp.empty())
            continue;
        // The tag is the low eight bits of code, so "260" would become 4. The length leaves out
        // the terminator.
        if (msg->AddField((int)(Str_toUInt(code) & 0xFF), cp.data(), (uint32_t)cp.size()) == 0)
            added++;
    }
    return added > 0 ? 0 : CARDREQ_NO_FIELDS;
}

// Needs RESPONSE with a VALUES child already in answer and returns -1 otherwise. Reply fields
// without data are left out.
int CardReq_writeResponse(mxml_node_t *answer, const SAproto *reply)
{
    mxml_node_t *response = answer ? mxmlFindPath(answer, "RESPONSE") : nullptr;
    mxml_node_t *values = response ? childElement(response, "VALUES") : nullptr;
    if (!values)
        return -1;
    for (int i = 0; i < reply->GetFieldCount(); i++) {
        uint32_t len = 0;
        uint8_t tag = 0;
        const uint8_t *v = reply->GetFieldAt((uint32_t)i, &len, &tag);
        if (!v || len == 0)
            continue;
        std::string cp((const char *)v, len);
        // The conversion takes a C string, which a zero byte would end early; hex 41 00 42 becomes
        // "A B".
        for (char &c : cp)
            if (c == '\0')
                c = ' ';
        // A CP1251 character can need three bytes in UTF-8, as "№" does, so 10 bytes get room for
        // 31.
        std::string utf8(cp.size() * 3 + 1, '\0');
        Text_cp1251ToUtf8(cp.c_str(), &utf8[0], utf8.size());
        mxml_node_t *field = mxmlNewElement(values, "FIELD");
        char num[16];
        Str_format(num, sizeof num, "%u", (unsigned)tag);
        mxmlElementSetAttr(field, "code", num);
        mxmlNewOpaque(field, utf8.c_str());
    }
    // The stored answer keeps "STATE" "0" whatever the operation's answer says.
    mxml_node_t *state = childElement(response, "STATE");
    // Must be a copy, because setState deletes the nodes that hold the text. It is put back after
    // saving, so the answer still to be sent keeps its own state.
    std::string kept = elementText(state);
    setState(response, "0");
    Xml_saveFile(response, kLastAnswer);
    setState(response, kept.empty() ? "0" : kept.c_str());
    return 0;
}

mxml_node_t *CardReq_loadLastResponse(mxml_node_t *element) { return Xml_loadFileInto(element, kLastAnswer); }

int CardReq_printLastSlip(igUI *, int *result)
{
    int rc = Card_printPendingSlip();
    if (result)
        *result = rc;
    return 0;
}

int CardReq_run(igUI *ui, mxml_node_t *payCard, mxml_node_t *values, mxml_node_t *answer)
{
    if (!payCard || !answer)
        return CARDREQ_BAD_FORMAT;
    SAproto *msg = new (std::nothrow) SAproto;
    if (!msg)
        return CARDREQ_INTERNAL;
    // Fields are packed before the module is looked for, so an empty packet is reported as such
    // even without a module.
    int rc = CardReq_fillPacket(payCard, values, msg);
    if (rc == 0 && Card_getModuleType() == CARD_KIND_NONE)
        rc = CARDREQ_NO_MODULE;
    if (rc == 0) {
        rc = Card_exchange(ui, msg, 0);
        if (rc < 0) {
            rc = CARDREQ_NOT_SENT;
        } else {
            Card_printPendingSlip();
            if (CardReq_writeResponse(answer, msg) != 0)
                rc = CARDREQ_NO_MODULE;
        }
        Conn_SetRoute();
    }
    delete msg;
    return rc;
}

// Returns 0 on every path; the outcome goes into error, which may be null, and into the message
// sent to the server.
int Req_payCard(igUI *ui, mxml_node_t *values, mxml_node_t *payCard, int *error)
{
    int type = CardReq_getType(payCard);
    if (ui)
        ui->Flush();
    if (error)
        *error = PROTO_OK;
    if (type < 0) {
        answerDeclined(ui, type, error);
        return 0;
    }
    mxml_node_t *response = nullptr;
    mxml_node_t *xml = nullptr;
    if (type == CARDREQ_PRINTLAST) {
        MsgBox_show(ui, "ПОДОЖДИТЕ", "ИДЕТ ПЕЧАТЬ БАНКОВСКОГО СЛИПА", MSGBOX_VIEW);
        int result = -1;
        CardReq_printLastSlip(ui, &result);
        char text[16];
        Str_format(text, sizeof text, "%i", result);
        xml = newAnswer(text, &response);
    } else if (type == CARDREQ_RESPLAST) {
        // The "-1" stays in STATE when the stored answer cannot be loaded.
        xml = newAnswer("-1", &response);
        if (xml) {
            mxml_node_t *v = mxmlNewElement(response, "VALUES");
            if (CardReq_loadLastResponse(v))
                setState(response, "0");
        }
    } else {
        xml = newAnswer("0", &response);
        if (xml) {
            mxmlNewElement(response, "VALUES");
            int rc = CardReq_run(ui, payCard, values, xml);
            // The unfinished document is dropped and an error message goes out in its place.
            if (rc < 0) {
                mxmlDelete(xml);
                answerDeclined(ui, rc, error);
                return 0;
            }
            // A positive result replaces the "0" set above, so 5 goes out as "5".
            if (rc != 0) {
                char text[16];
                Str_format(text, sizeof text, "%u", (unsigned)rc);
                setState(response, text);
            }
        }
    }
    // A document that could not be made and one that could not be sent end in the same error
    // message.
    if (!xml || !send(xml, response))
        answerNotBuilt(ui, error);
    mxmlDelete(xml);
    return 0;
}
