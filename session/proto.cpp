// The thin-client protocol over the session's one TCP connection: reading a request in blocks
// and taking it in small steps (plain NUL framing or HTTP framing), sending documents with the session's framing, the
// "HELLO" document, the common "RESPONSE" header and the error answers, taking a new connection,
// the idle callback of request forms and the back-menu key hook. What a request means is the
// dispatcher's business (dispatch.cpp); the sockets are comms/sock.h's.
#include "session/proto.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "comms/conn.h"
#include "comms/sock.h"
#include "devices/batt.h"
#include "fiscal/fiscal.h"
#include "foundation/datetime.h"
#include "foundation/str.h"
#include "foundation/text.h"
#include "platform/ig/ig.h"
#include "platform/os/os.h"
#include "platform/os/sandbox.h"
#include "session/formreq.h"

namespace {

ProtoState g_proto = {};

enum {
    RECV_FIRST_WAIT_MS = 50,  // wait for the first byte when nothing has come
    RECV_BODY_WAIT_MS = 500,  // wait for a whole HTTP body
    HTTP_HEADER_MAX = 512,    // answer header, terminator included
};

// Version of the program as "HELLO" reports it.
const unsigned PROG_VERSION[3] = {3, 2, 2};

// Forgets the bytes received from a connection that is gone or replaced.
void clearInput()
{
    g_proto.inPos = g_proto.inLen = 0;
}

// Drops the client connection (after a failed send or a broken HTTP body).
void dropClient()
{
    delete g_proto.client;
    g_proto.client = nullptr;
    g_proto.fill = 0;
    g_proto.contentLength = 0;
    g_proto.discarding = 0;
    clearInput();
}

// Refills the read-ahead when it is empty: what has come, else what comes within `waitMs`.
// 1 when bytes are there, 0 when none came, -1 when the connection failed or is missing.
int fillInput(unsigned waitMs)
{
    ProtoState &p = g_proto;
    if (p.inPos < p.inLen)
        return 1;
    clearInput();
    if (!p.client)
        return -1;
    int n = p.client->Recv(p.in, sizeof p.in, 0);
    if (n == 0 && waitMs) {
        // Sleep on the socket, not on a clock: the first byte ends the wait.
        if (p.client->Wait(0, waitMs) != 0)
            return p.client && p.client->IsOpen() ? 0 : -1;
        n = p.client->Recv(p.in, sizeof p.in, 0);
    }
    if (n <= 0)
        return n < 0 ? -1 : 0;
    p.inLen = (uint32_t)n;
    return 1;
}

// "Content-Length" value: a decimal number 1..8191, leading zeros allowed ("000245" is 245); 0
// for "0" (nothing to read); -1 for anything else (too long, or not only digits: "12abc" or "-5"
// never passes as a length).
int32_t parseContentLength(const char *value)
{
    size_t n = strlen(value);
    if (n == 0)
        return -1;
    while (n > 1 && value[0] == '0') {
        value++;
        n--;
    }
    if (n > 5)
        return -1;
    uint32_t v = 0;
    for (size_t i = 0; i < n; i++) {
        if (value[i] < '0' || value[i] > '9')
            return -1;
        v = v * 10 + (uint32_t)(value[i] - '0');
    }
    if (v >= PROTO_BUF_SIZE)
        return -1;
    return (int32_t)v;
}

// Receives exactly `count` body bytes into the start of the buffer within the body wait.
// The count received (count when complete).
int recvBody(unsigned count)
{
    ProtoState &p = g_proto;
    unsigned got = 0;
    uint32_t start = OsGetTickCount();
    while (got < count && p.client) {
        if (p.inPos < p.inLen) {
            unsigned take = p.inLen - p.inPos;
            if (take > count - got)
                take = count - got;
            memcpy(p.buf + got, p.in + p.inPos, take);
            p.inPos += take;
            got += take;
            continue;
        }
        uint32_t spent = OsGetTickCount() - start;
        if (spent > RECV_BODY_WAIT_MS)
            break;
        if (fillInput(RECV_BODY_WAIT_MS - spent) < 0)
            break;
    }
    return (int)got;
}

// One HTTP byte has been stored: handles a completed header line. Returns the request length
// when the empty line ended a header and the body came whole, -1 otherwise.
int httpLineDone()
{
    ProtoState &p = g_proto;
    if (p.fill < 2 || p.buf[p.fill - 2] != '\r' || p.buf[p.fill - 1] != '\n')
        return -1;
    if (p.fill > 2) {
        // A header line: only "content-length" counts (case and spaces were already dropped).
        p.buf[p.fill - 2] = '\0';
        char name[32] = "", value[32] = "";
        if (sscanf(p.buf, "%31[^:]:%31s", name, value) == 2 && value[0] &&
            strcmp(name, "content-length") == 0) {
            // A value longer than its 31 characters was cut by the split: never read a length
            // from a part of it.
            const char *colon = strchr(p.buf, ':');
            p.contentLength = colon && strlen(colon + 1) == strlen(value) ? parseContentLength(value) : -1;
        }
        p.fill = 0;
        return -1;
    }
    // The empty line: the body follows.
    int32_t length = p.contentLength;
    p.fill = 0;
    p.contentLength = 0;
    if (length < 0) {
        // A length that is not a number 1..8191: its body cannot be skipped safely, so the
        // connection goes rather than having the body read as header lines.
        dropClient();
        return -1;
    }
    if (length == 0)
        return -1; // no length: nothing to read, the request is dropped
    int got = recvBody((unsigned)length);
    if (got != length) {
        // An incomplete body is never dispatched; what is left of it would break the framing.
        dropClient();
        return -1;
    }
    p.buf[length] = '\0';
    return length;
}

} // namespace

ProtoState *Proto_state() { return &g_proto; }

int Proto_readRequest() { return Proto_readRequestWithin(RECV_FIRST_WAIT_MS); }

int Proto_hasPendingInput() { return g_proto.inPos < g_proto.inLen ? 1 : 0; }

int Proto_readRequestWithin(unsigned waitMs)
{
    ProtoState &p = g_proto;
    // At most a buffer's worth of bytes a call: a peer that keeps sending must not keep the
    // screen and the session loop waiting (the rest is read by the next calls).
    for (unsigned taken = 0; taken < PROTO_BUF_SIZE; taken++) {
        if (!p.client)
            return -1;
        if (fillInput(waitMs) <= 0)
            return -1;
        char byte = p.in[p.inPos++];
        if (!p.http) {
            if (p.discarding) {
                // The rest of a request longer than the buffer: dropped up to its NUL, then
                // delivered as an empty text, which the dispatcher answers with ERROR 2.
                if (byte == '\0') {
                    p.discarding = 0;
                    p.buf[0] = '\0';
                    p.fill = 1;
                    return 1;
                }
                continue;
            }
            p.buf[p.fill++] = byte;
            if (byte == '\0')
                return (int)p.fill;
            if (p.fill >= PROTO_BUF_SIZE) {
                p.fill = 0;
                p.discarding = 1;
            }
            continue;
        }
        if (byte == ' ')
            continue;
        if (byte >= 'A' && byte <= 'Z')
            byte = (char)(byte - 'A' + 'a');
        p.buf[p.fill++] = byte;
        if (p.fill >= PROTO_BUF_SIZE) {
            p.fill = 0; // an over-long header line wraps and is read as a shorter one
            continue;
        }
        int length = httpLineDone();
        if (length >= 0)
            return length;
    }
    return -1;
}

void Proto_send(const char *text, unsigned length)
{
    ProtoState &p = g_proto;
    if (!p.client || !text)
        return;
    if (p.http) {
        char header[HTTP_HEADER_MAX];
        Str_format(header, sizeof header,
                   "HTTP/1.1 200\r\nContent-Type: application/xml\r\nContent-Length: %d\r\n"
                   "Connection: keep-alive\r\n\r\n",
                   (int)length);
        if (p.client->Send(header, (unsigned)strlen(header)) != 0) {
            dropClient();
            return;
        }
    }
    if (p.client && p.client->Send(text, length) != 0)
        dropClient();
}

int Proto_sendTree(mxml_node_t *tree)
{
    if (!tree)
        return -1;
    mxmlSetWrapMargin(0);
    char *text = mxmlSaveAllocString(tree, MXML_NO_CALLBACK);
    if (!text)
        return -1;
    Proto_send(text, (unsigned)strlen(text) + 1);
    free(text);
    return 0;
}

const char *Proto_timeText()
{
    OsDateTime t;
    Time_getOsTime(&t);
    Str_format(g_proto.timeText, sizeof g_proto.timeText, "%02u%02u %02u%02u%02u",
               (unsigned)t.hour, (unsigned)t.minute, (unsigned)t.day, (unsigned)t.month,
               (unsigned)(t.year % 100));
    return g_proto.timeText;
}

uint32_t Proto_getRequestId() { return g_proto.requestId; }

namespace {

// A child element with one opaque text ("%u" and friends are formatted by the caller).
mxml_node_t *addText(mxml_node_t *parent, const char *name, const char *text)
{
    mxml_node_t *e = mxmlNewElement(parent, name);
    mxmlNewOpaque(e, text ? text : "");
    return e;
}

// The same for a CP1251 text, converted to UTF-8.
mxml_node_t *addTextCp1251(mxml_node_t *parent, const char *name, const char *text)
{
    char utf8[512];
    Text_cp1251ToUtf8(text ? text : "", utf8, sizeof utf8);
    return addText(parent, name, utf8);
}

// Replaces whatever the element holds by one opaque text.
void setText(mxml_node_t *e, const char *text)
{
    mxml_node_t *child;
    while ((child = mxmlGetFirstChild(e)) != nullptr)
        mxmlDelete(child);
    mxmlNewOpaque(e, text);
}

} // namespace

void Proto_sendHello()
{
    mxml_node_t *xml = mxmlNewXML("1.0");
    mxml_node_t *hello = mxmlNewElement(xml, "HELLO");
    char text[128];

    addText(hello, "TD", Proto_timeText());
    addText(hello, "PROG", "ZENTROVA");
    Str_format(text, sizeof text, "%u.%u.%u %s", PROG_VERSION[0], PROG_VERSION[1],
               PROG_VERSION[2], Build_dateText());
    addText(hello, "VERSION", text);
    addTextCp1251(hello, "FR", Fiscal_getKktSerial());
    char prop[OS_PROP_VALUE_MAX];
    if (OsRegGetValue("ro.fac.sn", prop, sizeof prop) > 0)
        addTextCp1251(hello, "SN", prop);
    if (OsRegGetValue("ro.fac.pn", prop, sizeof prop) > 0)
        addTextCp1251(hello, "PN", prop);

    mxml_node_t *scr = mxmlNewElement(hello, "SCR");
    igUI *ui = igUI::GetUI();
    unsigned w = 0, h = 0, cw = 0, ch = 0;
    if (ui) {
        w = ui->GetWidth();
        h = ui->GetHeight();
        cw = ui->GetClientWidth();
        ch = ui->GetClientHeight();
    }
    Str_format(text, sizeof text, "%u", w);
    mxmlElementSetAttr(scr, "w", text);
    Str_format(text, sizeof text, "%u", h);
    mxmlElementSetAttr(scr, "h", text);
    Str_format(text, sizeof text, "%u", cw);
    mxmlElementSetAttr(scr, "cw", text);
    Str_format(text, sizeof text, "%u", ch);
    mxmlElementSetAttr(scr, "ch", text);
    mxmlElementSetAttr(scr, "touch", igTouchPad::IsPresent() ? "1" : "0");

    Proto_sendTree(xml);
    mxmlDelete(xml);
}

void Proto_addHeader(mxml_node_t *response, int error, uint32_t requestId)
{
    if (!response)
        return;
    char text[16];
    Str_format(text, sizeof text, "%u", requestId);
    addText(response, "ID", text);
    addText(response, "TD", Proto_timeText());
    Str_format(text, sizeof text, "%u", (unsigned)Batt_getStatus());
    addText(response, "BT", text);
    Str_format(text, sizeof text, "%u", (unsigned)error);
    addText(response, "ERROR", text);
}

void Proto_updateHeader(mxml_node_t *response, int error, uint32_t requestId)
{
    if (!response)
        return;
    char text[16];
    for (mxml_node_t *e = mxmlGetFirstChild(response); e; e = mxmlGetNextSibling(e)) {
        const char *name = mxmlGetElement(e);
        if (!name)
            continue;
        if (strcmp(name, "ID") == 0) {
            Str_format(text, sizeof text, "%u", requestId);
            setText(e, text);
        } else if (strcmp(name, "TD") == 0) {
            setText(e, Proto_timeText());
        } else if (strcmp(name, "ERROR") == 0) {
            Str_format(text, sizeof text, "%i", error);
            setText(e, text);
        } else if (strcmp(name, "BT") == 0) {
            Str_format(text, sizeof text, "%i", (int)Batt_getStatus());
            setText(e, text);
        }
    }
}

void Proto_sendMessage(int error, uint32_t requestId, const char *text)
{
    mxml_node_t *xml = mxmlNewXML("1.0");
    mxml_node_t *response = mxmlNewElement(xml, "RESPONSE");
    Proto_addHeader(response, error, requestId);
    if (text) {
        char utf8[PROTO_MSG_MAX];
        Text_cp1251ToUtf8(text, utf8, sizeof utf8);
        addText(response, "MSG", utf8);
    }
    Proto_sendTree(xml);
    mxmlDelete(xml);
}

int Proto_acceptClient()
{
    ProtoState &p = g_proto;
    if (!p.server)
        return 0;
    ConnSocket *c = p.server->GetConnection(p.client);
    if (!c)
        return 0;
    delete p.client; // a second client takes the place of the first
    p.client = c;
    clearInput();
    if (!p.http)
        Proto_sendHello();
    p.fill = 0;
    p.contentLength = 0;
    p.discarding = 0;
    return 1;
}

void Proto_closeSockets()
{
    clearInput();
    delete g_proto.client;
    g_proto.client = nullptr;
    delete g_proto.server;
    g_proto.server = nullptr;
}

int Proto_formIdle(igEvent *, int)
{
    ProtoState &p = g_proto;
    if (Proto_acceptClient())
        return PROTO_IDLE_NEW_CLIENT;
    if (Proto_readRequest() != -1)
        return PROTO_IDLE_NEW_REQUEST;
    if (Conn_getLinkState() == -1 ||
        (Conn_isClientMode() && (!p.client || !p.client->IsOpen())))
        return PROTO_IDLE_LINK_LOST;
    if (p.backMenuFlag)
        return PROTO_IDLE_BACK_MENU;
    return FormReq_pollDevice(p.requestKind);
}

void Proto_keyHook(uint8_t flags, uint8_t, uint32_t keyState)
{
    ProtoState &p = g_proto;
    if (!(flags & 0x10))
        return;
    uint32_t mask = p.backMenuMask;
    if ((p.prevKeyState & mask) != mask && (keyState & mask) == mask)
        p.backMenuFlag = 1;
    p.prevKeyState = keyState;
}

int Xml_saveFile(mxml_node_t *tree, const char *path)
{
    if (!tree || !path)
        return -1;
    mxmlSetWrapMargin(0);
    char *text = mxmlSaveAllocString(tree, MXML_NO_CALLBACK);
    if (!text)
        return -1;
    int rc = Sandbox_writeFileAtomic(path, text, strlen(text), 0600);
    free(text);
    return rc == 0 ? 0 : -1;
}
