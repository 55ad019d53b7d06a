// Marking-code request handlers: the request's "km" element gives the code (escapes undone), its
// FFD tag and tail kind (computed and written back when missing), and for the OISM check the
// planned status, unit, quantity and lot size; the handler runs the FN commands and answers with
// the element as it left it. The OISM container of the last check is kept until the next one.
#include "session/kmreq.h"

#include <cstring>

#include "fiscal/fiscal.h"
#include "fiscal/km.h"
#include "fiscal/oism.h"
#include "fiscal/transport.h"
#include "foundation/str.h"
#include "platform/ig/ig.h"
#include "platform/qf/qf.h"
#include "session/itemmark.h"
#include "session/proto.h"
#include "session/reqcommon.h"
#include "session/shiftreq.h"
#include "ui/msgbox.h"
#include "ui/uibuilder.h"

namespace {

// Owned here and kept after the handler returns; it is freed only when the next check has its
// notification ready to replace it.
TransportContainer *g_lastContainer;   // of the last OISM check
// Filled by takeKm and read by the handler that called it; each request overwrites it.
char g_code[ITEM_MARKCODE_SIZE];

mxml_node_t *firstChild(mxml_node_t *parent, const char *name)
{
    for (mxml_node_t *n = parent ? mxmlGetFirstChild(parent) : nullptr; n; n = mxmlGetNextSibling(n))
        if (mxmlGetType(n) == MXML_ELEMENT && strcmp(mxmlGetElement(n), name) == 0)
            return n;
    return nullptr;
}

// Looks at direct children only and accepts both opaque and text nodes. Blanks, tabs and line
// breaks do not count, so an element that is merely indented is still empty.
bool hasText(mxml_node_t *e)
{
    for (mxml_node_t *n = mxmlGetFirstChild(e); n; n = mxmlGetNextSibling(n)) {
        const char *t = mxmlGetType(n) == MXML_OPAQUE ? mxmlGetOpaque(n)
                        : mxmlGetType(n) == MXML_TEXT ? mxmlGetText(n, nullptr)
                                                       : nullptr;
        for (; t && *t; t++)
            if (*t != ' ' && *t != '\t' && *t != '\r' && *t != '\n')
                return true;
    }
    return false;
}

unsigned numAttr(mxml_node_t *e, const char *name)
{
    const char *v = mxmlElementGetAttr(e, name);
    return v ? Str_toUInt(v) : 0;
}

// The "km" element of the request with its code in g_code (escapes undone) and "tagkm" and
// "typekm" completed; null after ERROR 31 was answered.
mxml_node_t *takeKm(mxml_node_t *values, unsigned *tag, unsigned *type, int *error)
{
    mxml_node_t *km = firstChild(values, "km");
    // The code must come in the "markcode" attribute: a "km" with text inside is refused just like
    // a missing one.
    if (!km || hasText(km)) {
        Req_answerError(PROTO_ERR_NO_KM, "Ошибка не найден элемент km со строкой для проверки", error);
        return nullptr;
    }
    const char *mc = mxmlElementGetAttr(km, "markcode");
    // A missing attribute becomes an empty code and is not refused here.
    Str_copy(g_code, mc ? mc : "", sizeof g_code);
    Km_unescapeGs(g_code, g_code);
    *tag = numAttr(km, "tagkm") & 0xFFFF;
    *type = numAttr(km, "typekm") & 0xFF;
    // Zero stands for "not given", whether the attribute is absent or holds "0". The mask is
    // applied first, so 65536 also ends up here. The computed value is written back so that the
    // answer carries it.
    if (*tag == 0) {
        *tag = Km_ffdTag(g_code) & 0xFFFF;
        mxmlElementSetAttrf(km, "tagkm", "%d", (int)*tag);
    }
    if (*type == 0) {
        *type = (unsigned)Km_tailKind(g_code) & 0xFF;
        mxmlElementSetAttrf(km, "typekm", "%d", (int)*type);
    }
    return km;
}

}  // namespace

int Req_checkKmLocal(igUI *ui, mxml_node_t *values, mxml_node_t *kindElem, int *error)
{
    ReqForm form;
    if (!form.show(ui, kindElem, false, error))
        return 0;
    unsigned tag, type;
    mxml_node_t *km = takeKm(values, &tag, &type, error);
    if (!km)
        return 0;
    QFCommand cmd;
    // The argument is evaluated before the call, so cmd already holds the built command when
    // Req_runCommand uses it. The status command must succeed before the check is tried.
    if (!Req_runCommand(cmd, cmd.CmdKMGetStatus(), 0x20, PROTO_ERR_KM_STATUS, FISCAL_TIMEOUT_COMMAND, error))
        return 0;
    // Room for two hexadecimal digits and the terminator: 5 becomes "05", 31 becomes "1F".
    char ai91[3], ai92[3];
    Str_format(ai91, sizeof ai91, "%02X", Km_findAi91(g_code));
    Str_format(ai92, sizeof ai92, "%02X", Km_findAi92(g_code));
    int built = cmd.CmdKMCheck(type, g_code, strlen(g_code), ai91, ai92);
    if (!Req_runCommand(cmd, built, 0x26, PROTO_ERR_KM_CHECK, FISCAL_TIMEOUT_COMMAND, error))
        return 0;
    // cmd now holds the reply to the check, so both fields must be read before the object is used
    // for another command.
    mxmlElementSetAttrf(km, "resultfn", "%d", (int)cmd.GetFieldHexB(5));
    mxmlElementSetAttrf(km, "reasonfn", "%d", (int)cmd.GetFieldHexB(6));
    Req_sendFiscalResult(ui, km, FISCAL_RESULT_KM_LOCAL, error);
    return 0;
}

int Req_checkKmOism(igUI *ui, mxml_node_t *values, mxml_node_t *kindElem, int *error)
{
    ReqForm form;
    if (!form.show(ui, kindElem, false, error))
        return 0;
    unsigned tag, type;
    // The tag and type are not passed to any command below; here takeKm only validates and
    // completes the element for the answer.
    mxml_node_t *km = takeKm(values, &tag, &type, error);
    if (!km)
        return 0;
    // Unlike the tag and type, a missing planned status or unit is not computed but sent as 0.
    unsigned planned = numAttr(km, "planstatuskm"), unit = numAttr(km, "unit");
    // At most seven characters of each value are kept.
    char lot[8], quantity[8];
    const char *v = mxmlElementGetAttr(km, "lotsize");
    Str_copy(lot, v ? v : "", sizeof lot);
    v = mxmlElementGetAttr(km, "quantity");
    Str_copy(quantity, v ? v : "", sizeof quantity);

    Oism_stop(nullptr);
    Oism_startBackground(nullptr);

    QFCommand cmd;
    int built = cmd.CmdKMCreateNotif(planned, unit, quantity, lot, 0);
    // Nothing could be built, so Req_runCommand is called only for its error answer; the comma
    // drops its result and the handler returns 0.
    if (built <= 0)
        return Req_runCommand(cmd, built, 0x24, PROTO_ERR_KM_NOTIFY, FISCAL_TIMEOUT_COMMAND, error), 0;
    // Run directly instead of through Req_runCommand, so this branch makes its own message box and
    // error text. Command 24 with errors 1 and 0 starts the text with "24:01:00".
    if (Fiscal_execCommand(nullptr, &cmd, FISCAL_TIMEOUT_COMMAND) != 0) {
        if (ui)
            MsgBox_show(ui, "ОШИБКА", "Ошибка создания уведомления КМ", MSGBOX_VIEW | MSGBOX_ALERT);
        char text[128];
        Str_format(text, sizeof text, "%02X:%02X:%02X %s", cmd.GetCmdCode() & 0xFF,
                   cmd.GetMainError() & 0xFF, cmd.GetSubError() & 0xFF, "ОШИБКА КОМАНДЫ");
        return Req_answerError(PROTO_ERR_KM_NOTIFY, text, error);
    }
    // Freed only after the command succeeded, so a failed notification leaves the container of the
    // previous check in place.
    Container_free(g_lastContainer);
    // null when the FN gave no body: that counts as a failed exchange
    g_lastContainer = Container_fromCommand(&cmd);
    // This test also guards the dereference of the container below, which may be null here.
    if (Km_exchangeOism(ui, g_lastContainer) < 1)
        return Req_answerError(PROTO_ERR_OISM_EXCHANGE, "Ошибка обмена с сервером ОИСМ", error);
    // The same container is read again after the exchange; its length comes from the header, not
    // from strlen, as the body is a counted block.
    built = cmd.CmdKMSendOISMResp(g_lastContainer->body,
                                  TransportHeader_bodyLength(&g_lastContainer->header));
    if (!Req_runCommand(cmd, built, 0x25, PROTO_ERR_OISM_TO_FN, FISCAL_TIMEOUT_COMMAND, error))
        return 0;
    mxmlElementSetAttrf(km, "resultoism", "%d", (int)cmd.GetFieldHexB(5));
    Req_sendFiscalResult(ui, km, FISCAL_RESULT_KM_OISM, error);
    return 0;
}

int Req_saveKmCheck(igUI *ui, mxml_node_t *values, mxml_node_t *kindElem, int *error)
{
    ReqForm form;
    if (!form.show(ui, kindElem, false, error))
        return 0;
    mxml_node_t *flagElem = nullptr;
    for (mxml_node_t *n = values ? mxmlGetFirstChild(values) : nullptr; n; n = mxmlGetNextSibling(n))
        if (mxmlGetType(n) == MXML_ELEMENT && strcmp(mxmlGetElement(n), "saveoismfn") == 0)
            flagElem = n;   // the last one wins
    if (!flagElem)
        return Req_answerError(PROTO_ERR_KM_SAVE, "Ошибка сохранения результатов проверки КМ", error);
    // For an element, mxmlGetOpaque looks at its first child; without opaque text there the flag
    // is 0. Only the low byte is sent, so 257 counts as 1.
    const char *text = mxmlGetOpaque(flagElem);
    unsigned flag = text ? Str_toUInt(text) : 0;
    QFCommand cmd;
    if (Req_runCommand(cmd, cmd.CmdKMSaveCheckResult(flag & 0xFF), 0x22, PROTO_ERR_CMD_FAILED, FISCAL_TIMEOUT_COMMAND, error))
        Req_sendFiscalResult(ui, nullptr, FISCAL_RESULT_KM_SAVE, error);
    return 0;
}

int Req_cleanKmFn(igUI *ui, mxml_node_t *values, mxml_node_t *kindElem, int *error)
{
    (void)values;
    ReqForm form;
    if (!form.show(ui, kindElem, false, error))
        return 0;
    QFCommand cmd;
    // The success answer is sent only when the command went through, and it carries no element,
    // unlike the two check handlers.
    if (Req_runCommand(cmd, cmd.CmdKMClean(), 0x23, PROTO_ERR_CMD_FAILED, FISCAL_TIMEOUT_COMMAND, error))
        Req_sendFiscalResult(ui, nullptr, FISCAL_RESULT_KM_CLEAN, error);
    return 0;
}
