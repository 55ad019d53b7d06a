// The session with the point-of-sale server and its request dispatcher. The session loop keeps
// the endpoint and the one client connection, shows what the terminal is waiting for, notices a
// lost link or server and opens the service menu on the back-menu keys; each complete request is
// parsed here, checked for its required parts and handed to the handler of its kind, which
// answers the server itself.
#include "session/session.h"

#include <cerrno>
#include <cstring>
#include <poll.h>

#include "comms/conn.h"
#include "comms/sock.h"
#include "fiscal/bridge.h"
#include "foundation/settings.h"
#include "foundation/log.h"
#include "foundation/str.h"
#include "foundation/xml.h"
#include "platform/ig/ig.h"
#include "platform/os/os.h"
#include "session/cardreq.h"
#include "session/formreq.h"
#include "session/kmreq.h"
#include "session/menu.h"
#include "session/mobilecard.h"
#include "session/paymodule.h"
#include "session/proto.h"
#include "session/shiftreq.h"
#include "session/udp.h"
#include "ui/dialog.h"
#include "ui/msgbox.h"

namespace {

const char *const TEXT_NOT_XML = "ЗАПРОС НЕ РАСПОЗНАН КАК XML ДОКУМЕНТ";
const char *const TEXT_NO_REQUEST = "НЕ НАЙДЕН В ЗАПРОСЕ ТЭГ 'REQUEST'";
const char *const TEXT_NO_TAG = "НЕ НАЙДЕН ОБЯЗАТЕЛЬНЫЙ ТЭГ В ЗАПРОСЕ";

// "FORM_GET_PARAM": the "HELLO" document is the answer.
int Req_getParam(igUI *, mxml_node_t *, mxml_node_t *, int *)
{
    Proto_sendHello();
    return -1;
}

// One request kind: its element, its code (-1: the element keeps the code set so far), its
// handler, and whether the handler's end code is the dispatcher's.
struct KindEntry {
    const char *element;
    int code;
    ReqHandler handler;
    bool endCode;
};

const KindEntry KINDS[] = {
    {"FORM", -1, Req_showForm, true},
    {"MENU", REQ_MENU, Req_showForm, true},
    {"FORM_GET_PARAM", REQ_FORM_GET_PARAM, Req_getParam, false},
    {"FORM_BARCODE", REQ_FORM_BARCODE, Req_showForm, true},
    {"FORM_MIFARE", REQ_FORM_MIFARE, Req_showForm, true},
    {"FORM_MSR", REQ_FORM_MSR, Req_showForm, true},
    {"PAYCARD", REQ_PAYCARD, Req_payCard, true},
    {"PAYMODULE", REQ_PAYMODULE, Req_payModule, true},
    {"FORM_SHIFT_OPEN", REQ_FORM_SHIFT_OPEN, Req_shiftOpen, true},
    {"FORM_SHIFT_CLOSE", REQ_FORM_SHIFT_CLOSE, Req_shiftClose, true},
    {"FORM_ORDER", REQ_FORM_ORDER, Req_order, true},
    {"FORM_EL_REPORT", REQ_FORM_EL_REPORT, Req_elReport, true},
    {"FORM_CHECK_KM_LOCAL", REQ_FORM_CHECK_KM_LOCAL, Req_checkKmLocal, false},
    {"FORM_CHECK_KM_OISM", REQ_FORM_CHECK_KM_OISM, Req_checkKmOism, false},
    {"FORM_CHECK_KM_SAVE", REQ_FORM_CHECK_KM_SAVE, Req_saveKmCheck, false},
    {"FORM_CLEAN_KM_FN", REQ_FORM_CLEAN_KM_FN, Req_cleanKmFn, false},
    {"FORM_SCAN_MOBILECARD", REQ_FORM_SCAN_MOBILECARD, Req_scanMobileCard, false},
    {"FORM_PAIR_MOBILECARD", REQ_FORM_PAIR_MOBILECARD, Req_pairMobileCard, false},
    {"FORM_STATUS_MOBILECARD", REQ_FORM_STATUS_MOBILECARD, Req_statusMobileCard, false},
    {"FORM_SAVE_MOBILECARD", REQ_FORM_SAVE_MOBILECARD, Req_saveMobileCard, false},
};

const KindEntry *findKind(const char *element)
{
    if (!element)
        return nullptr;
    for (const KindEntry &k : KINDS)
        if (strcmp(k.element, element) == 0)
            return &k;
    return nullptr;
}

// The leading run of decimal digits as an unsigned number (no sign, wraps).
uint32_t decimalValue(const char *text)
{
    uint32_t v = 0;
    for (; text && *text >= '0' && *text <= '9'; text++)
        v = v * 10 + (uint32_t)(*text - '0');
    return v;
}

// A request that cannot be used: shown, and answered with ERROR 2.
void rejectRequest(igUI *ui, uint32_t requestId, const char *text)
{
    MsgBox_show(ui, "ОШИБКА", text, MSGBOX_VIEW);
    Proto_sendMessage(PROTO_ERR_BAD_REQUEST, requestId, text);
}

// One pass of the dispatcher over the request in the buffer. Returns the end code.
int dispatchOnce(igUI *ui)
{
    ProtoState *p = Proto_state();
    mxml_node_t *tree = Xml_loadString(p->buf, MXML_OPAQUE_CALLBACK);
    p->fill = 0;
    int error = 0;
    int endCode = -1;
    Ui_keepAwake();

    if (!tree) {
        // Nothing of it could be read, not even an id: the answer carries ID 0.
        p->requestId = 0;
        rejectRequest(ui, 0, TEXT_NOT_XML);
        return -1;
    }
    mxml_node_t *request = Xml_findPath(tree, "REQUEST");
    if (!request || !mxmlGetFirstChild(request)) {
        p->requestId = 0;
        rejectRequest(ui, 0, TEXT_NO_REQUEST);
        mxmlDelete(tree);
        return -1;
    }

    p->requestId = 0;
    p->requestKind = 0;
    const char *td = nullptr;
    mxml_node_t *values = nullptr;
    mxml_node_t *kindElem = nullptr;
    const KindEntry *kind = nullptr;
    for (mxml_node_t *e = mxmlGetFirstChild(request); e; e = mxmlGetNextSibling(e)) {
        const char *name = mxmlGetElement(e);
        if (!name)
            continue;
        if (strcmp(name, "ID") == 0) {
            const char *text = mxmlGetOpaque(e);
            if (Str_notEmpty(text))
                p->requestId = decimalValue(text);
        } else if (strcmp(name, "TD") == 0) {
            const char *text = mxmlGetOpaque(e);
            if (Str_notEmpty(text))
                td = text;
        } else if (strcmp(name, "VALUES") == 0) {
            values = e;
        } else if (const KindEntry *k = findKind(name)) {
            kindElem = e;
            kind = k;
            if (k->code >= 0)
                p->requestKind = (uint16_t)k->code;
        }
    }
    if (p->requestId == 0 || !kindElem || !td || !values) {
        rejectRequest(ui, p->requestId, TEXT_NO_TAG);
        mxmlDelete(tree);
        return -1;
    }

    if (Session_formsNeedResize(ui))
        mxmlElementSetAttr(kindElem, "resize", "1");

    // The handler follows the code, which "FORM" leaves as an earlier element set it. A
    // "FORM_ORDER" handler prepares its cheque itself (Cheque_prepareOrder).
    const KindEntry *byCode = kind;
    for (const KindEntry &k : KINDS)
        if (k.code == (int)p->requestKind || (k.code < 0 && p->requestKind == REQ_FORM)) {
            byCode = &k;
            break;
        }
    int rc = byCode->handler(ui, values, kindElem, &error);
    if (byCode->endCode)
        endCode = rc;

    mxmlDelete(tree);
    return endCode;
}

} // namespace

int Proto_dispatch(igUI *ui)
{
    int endCode;
    do {
        endCode = dispatchOnce(ui);
    } while (endCode == PROTO_IDLE_NEW_REQUEST);
    return endCode;
}

int Session_formsNeedResize(igUI *ui)
{
    if (!ui)
        return 0;
    if (ui->GetHeight() == 320 && ui->GetWidth() == 240)
        return 0;
    mxml_node_t *fs = Settings_findNode("formsetting");
    if (fs && Str_toUInt(mxmlElementGetAttr(fs, "noresize")) != 0)
        return 0;
    return 1;
}

void Session_readSettings(SessionSettings *out)
{
    ProtoState *p = Proto_state();
    mxml_node_t *proto = Settings_findNode("protocol");
    const char *v;

    v = proto ? mxmlElementGetAttr(proto, "port") : nullptr;
    out->port = (uint16_t)Str_toUInt(v);
    if (out->port == 0)
        out->port = 4001;
    v = proto ? mxmlElementGetAttr(proto, "ip") : nullptr;
    Str_copy(out->ip, v ? v : "", sizeof out->ip);
    v = proto ? mxmlElementGetAttr(proto, "timeout") : nullptr;
    out->timeoutMs = v ? Str_toUInt(v) : 10000;
    v = proto ? mxmlElementGetAttr(proto, "reqmsg_time") : nullptr;
    out->reqMsgMs = v ? Str_toUInt(v) : 2000;
    v = proto ? mxmlElementGetAttr(proto, "type") : nullptr;
    if (v && strcmp(v, "http") == 0)
        p->http = 1; // any other value leaves the framing as it was
    v = proto ? mxmlElementGetAttr(proto, "backmenukey") : nullptr;
    p->backMenuMask = Str_toUInt(v);
    if (p->backMenuMask == 0)
        p->backMenuMask = PROTO_DEFAULT_BACKMENU;
}

namespace {

// Tick-count timers: 0 is unset.
uint32_t tickNow()
{
    uint32_t t = OsGetTickCount();
    return t ? t : 1;
}

bool passed(uint32_t since, uint32_t limitMs) { return (uint32_t)(OsGetTickCount() - since) > limitMs; }

void showView(igUI *ui, const char *text) { MsgBox_show(ui, "ВНИМАНИЕ", text, MSGBOX_VIEW); }

bool clientMissing()
{
    ProtoState *p = Proto_state();
    return !p->client || !p->client->IsOpen();
}

// The settings of the session, kept for the endpoint (it refers to the host text).
SessionSettings g_session;

// The longest pause between two passes of the session loop while something is being waited
// out (a lost link or server, a connection to make): the time-outs are looked at this often.
const unsigned PASS_WAIT_MS = 100;
// The longest pause of a quiet loop: the link's state is measured at most once a second anyway,
// the status line is redrawn once a second, and the waiting text is due at its own time.
const unsigned QUIET_WAIT_MS = 1000;

// Sleeps until there is something to serve (a client knocking at the endpoint, bytes from the
// client, input for the UI) or at most `ms`. No sleep at all while received bytes wait to be
// taken or the back-menu keys were pressed.
void waitForWork(igUI *ui, unsigned ms)
{
    ProtoState *p = Proto_state();
    if (Proto_hasPendingInput() || p->backMenuFlag)
        return;
    pollfd fds[4];
    nfds_t n = 0;
    if (p->server && p->server->m_fd != -1)
        fds[n++] = {p->server->m_fd, POLLIN, 0};
    if (p->client && p->client->IsOpen())
        fds[n++] = {p->client->fd(), POLLIN, 0};
    // The UI's input only wakes the loop when the pass hands it on (Refresh below).
    if (ui && (ui->GetOption() & 0x8000)) {
        int uiFds[2];
        int k = ui->GetInputFds(uiFds, 2);
        for (int i = 0; i < k; i++)
            fds[n++] = {uiFds[i], POLLIN, 0};
    }
    if (n == 0) {
        OsSleep(ms);
        return;
    }
    poll(fds, n, (int)ms);
}

} // namespace

int Proto_runSession(igUI *ui)
{
    ProtoState *p = Proto_state();
    SessionSettings &s = g_session;
    Session_readSettings(&s);
    p->fill = 0;
    p->contentLength = 0;
    p->discarding = 0;
    p->backMenuFlag = 0;
    p->server = nullptr; // the previous session deleted both on its way out
    p->client = nullptr;

    showView(ui, "ОЖИДАНИЕ СОЕДИНЕНИЯ");
    if (ui)
        ui->SetKeyboard(Proto_keyHook);

    uint32_t serverLost = 0, linkDown = 0, lastRequest = 0;
    int endCode = 0;
    for (;;) {
        if (p->server) {
            Proto_acceptClient();
            if (p->client && Proto_readRequestWithin(0) != -1) {
                Proto_dispatch(ui);
                lastRequest = tickNow();
            }
            if (Conn_isClientMode() && clientMissing()) {
                if (!serverLost) {
                    serverLost = tickNow();
                } else if (passed(serverLost, s.timeoutMs)) {
                    int answer = MsgBox_show(ui, "ОШИБКА",
                                             "ПОТЕРЯНО СОЕДИНЕНИЕ С СЕРВЕРОМ \n\nДЛЯ ВЫБОРА ДРУГОГО "
                                             "СОЕДИНЕНИЯ НАЖМИТЕ 'ОТМЕНА'",
                                             MSGBOX_OK | MSGBOX_CANCEL | MSGBOX_ALERT);
                    if (answer != 1) {
                        endCode = -2;
                        break;
                    }
                    serverLost = tickNow();
                }
            } else {
                serverLost = 0;
            }
        } else {
            serverLost = 0;
        }

        if (Conn_getLinkState() == -1) {
            showView(ui, "ПОТЕРЯНО СОЕДИНЕНИЕ С СЕТЬЮ");
            Proto_closeSockets();
            if (!linkDown) {
                linkDown = tickNow();
            } else if (passed(linkDown, s.timeoutMs)) {
                endCode = -1;
                break;
            }
        } else {
            linkDown = 0;
            if (!p->server) {
                p->server = ConnServ_create(s.ip, s.port);
                if (!p->server) {
                    Log_problem("point-of-sale port %u (settings \"protocol\" \"port\"): cannot listen: %s",
                                (unsigned)s.port, strerror(errno));
                    char text[256];
                    Str_format(text, sizeof text, "CLIENT\nСерверный сокет %i не удалось открыть.",
                               (int)s.port);
                    MsgBox_show(ui, "ОШИБКА", text, MSGBOX_OK);
                    endCode = -1;
                    break;
                }
            }
            if (Conn_isClientMode() && clientMissing()) {
                showView(ui, "НЕТ СОЕДИНЕНИЯ С СЕРВЕРОМ");
            } else if (!p->client) {
                showView(ui, "ОЖИДАНИЕ СОЕДИНЕНИЯ");
            } else if (passed(lastRequest, s.reqMsgMs)) {
                showView(ui, "ОЖИДАНИЕ ЗАПРОСА");
                lastRequest = tickNow();
            }
        }

        if (p->backMenuFlag) {
            Udp_stop();
            FiscalBridge_stop(ui);
            Proto_closeSockets();
            Menu_runMain(ui, nullptr, 0);
            FiscalBridge_start(ui);
            Udp_start();
            showView(ui, "ПОДОЖДИТЕ, ПЕРЕЗАПУСКАЮТСЯ СЕРВИСЫ");
            p->backMenuFlag = 0;
        }

        unsigned wait = PASS_WAIT_MS;
        if (!serverLost && !linkDown && p->server && !(Conn_isClientMode() && clientMissing())) {
            wait = QUIET_WAIT_MS;
            if (p->client && lastRequest) {
                // wake for the waiting text when it falls due
                uint32_t since = OsGetTickCount() - lastRequest;
                uint32_t left = since > s.reqMsgMs ? 0 : s.reqMsgMs - since + 1;
                if (left < wait)
                    wait = left;
            }
        }
        waitForWork(ui, wait);
        Ui_showWaitCount(ui);
        if (ui && (ui->GetOption() & 0x8000))
            ui->Refresh();
    }
    Proto_closeSockets();
    return endCode;
}
