// The wire protocol between the terminal and the point-of-sale server, over the one TCP
// connection of the session: the documents "HELLO", "REQUEST" and "RESPONSE", the two framings
// (plain: XML text and one NUL byte; HTTP: a header with "Content-Length", then the XML text),
// reading a request byte by byte without blocking the screen, sending answers and the common
// answer header, the error answers, and the idle callback and key hook of request forms.
//
// Threads: everything here runs on the main thread (session loop, dispatcher, handlers and the
// form idle callback called from the toolkit's modal wait). There are no locks.
//
// Texts: documents travel in UTF-8. Texts given here in CP1251 (messages) are converted when they
// are put into the tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mxml.h>

class igUI;
class ConnSocket;
class ConnServ;
struct igEvent;

// Code of the request-kind element of a "REQUEST" (the dispatcher's vocabulary).
enum RequestKind : uint16_t {
    REQ_FORM = 0,
    REQ_MENU = 1,
    REQ_FORM_GET_PARAM = 2,
    REQ_FORM_BARCODE = 10,
    REQ_FORM_MIFARE = 11,
    REQ_FORM_MSR = 12,
    REQ_PAYCARD = 100,
    REQ_PAYMODULE = 101,
    REQ_FORM_SHIFT_OPEN = 200,
    REQ_FORM_SHIFT_CLOSE = 201,
    REQ_FORM_ORDER = 202,
    REQ_FORM_EL_REPORT = 203,
    REQ_FORM_CHECK_KM_LOCAL = 204,
    REQ_FORM_CHECK_KM_OISM = 205,
    REQ_FORM_CHECK_KM_SAVE = 206,
    REQ_FORM_CLEAN_KM_FN = 208,
    REQ_FORM_SCAN_MOBILECARD = 300,
    REQ_FORM_PAIR_MOBILECARD = 301,
    REQ_FORM_STATUS_MOBILECARD = 302,
    REQ_FORM_SAVE_MOBILECARD = 303,
};

// "ERROR" codes of "RESPONSE" (0: success, "STATE" and "VALUES" follow).
enum ProtoError {
    PROTO_OK = 0,
    PROTO_ERR_NEW_REQUEST = 1,    // "ПОЛУЧЕН НОВЫЙ ЗАПРОС"
    PROTO_ERR_BAD_REQUEST = 2,    // request not usable, or its form cannot be built
    PROTO_ERR_ANSWER = 3,         // "НЕ УДАЛОСЬ СОЗДАТЬ ОТВЕТ"
    PROTO_ERR_DECLINED = 4,       // card or pay-module operation refused or failed
    PROTO_ERR_BACK_MENU = 5,      // "РАБОТАЕТ ФОНОВОЕ МЕНЮ НАСТРОЕК"
    PROTO_ERR_NO_SCANNER = 6,     // "НЕ ПОДДЕРЖИВАЕТСЯ СКАНЕР ШТРИХКОДА"
    PROTO_ERR_MIFARE = 7,         // "ОШИБКА ИНИЦИАЛИЗАЦИИ БЕЗКОНТАКТНОГО СЧИТЫВАТЕЛЯ"
    PROTO_ERR_MSR = 8,            // "ОШИБКА ИНИЦИАЛИЗАЦИИ CЧИТЫВАТЕЛЯ МАГН.КАРТ"
    PROTO_ERR_CANCELLED = 9,      // "ОТМЕНЕНО ПОЛЬЗОВАТЕЛЕМ"
    PROTO_ERR_NO_CASHIER = 10,    // "НЕ ВВЕДЕНО ИМЯ КАССИРА!"
    PROTO_ERR_CMD_BUILD = 11,     // "%02X ОШИБКА СОЗДАНИЯ КОМАНДЫ"
    PROTO_ERR_CMD_FAILED = 12,    // "%02X:%02X:%02X ОШИБКА КОМАНДЫ"
    PROTO_ERR_SHIFT_CLOSED = 13,  // "СМЕНА НЕ ОТКРЫТА"
    PROTO_ERR_CHEQUE = 15,
    PROTO_ERR_KM_STATUS = 21,
    PROTO_ERR_KM_CHECK = 22,
    PROTO_ERR_KM_NOTIFY = 23,
    PROTO_ERR_KM_SAVE = 25,
    PROTO_ERR_OISM_EXCHANGE = 26,
    PROTO_ERR_OISM_TO_FN = 30,
    PROTO_ERR_NO_KM = 31,
    PROTO_ERR_KM_NOT_ACCEPTED = 33,
    PROTO_ERR_NO_BT_DEVICE = 34,
    PROTO_ERR_NOT_PAIRED = 35,
};

// Results of the form idle callback (besides 0, the form goes on, and the device results).
enum {
    PROTO_IDLE_NEW_REQUEST = 101,    // a complete new request is in the buffer
    PROTO_IDLE_NEW_CLIENT = 102,     // a new connection replaced the old one
    PROTO_IDLE_LINK_LOST = 103,      // link down, or in client mode the server connection lost
    PROTO_IDLE_BACK_MENU = 104,      // the back-menu keys were pressed
};

enum {
    PROTO_BUF_SIZE = 8192,            // request buffer; a request holds at most 8191 bytes
    PROTO_DEFAULT_BACKMENU = 0x222,   // default back-menu key mask (546)
    PROTO_MSG_MAX = 512,              // "MSG" text after conversion, terminator included
};

// The one protocol state of the process (main thread only).
struct ProtoState {
    char buf[PROTO_BUF_SIZE];  // bytes of the request being received; NUL-terminated when complete
    uint32_t fill;             // next write position, 0..8191
    int32_t contentLength;     // HTTP framing: "Content-Length" of the header being read; 0 none
    ConnSocket *client;        // the connection to the server (owned), or null
    ConnServ *server;          // the listening endpoint / remote address (owned), or null
    uint32_t requestId;        // "ID" of the request being handled; 0 until one was parsed
    uint16_t requestKind;      // RequestKind of the request being handled
    uint8_t http;              // HTTP framing; set by a session start with "type" "http"
    uint32_t backMenuMask;     // key-state bits that together call the service menu
    uint8_t backMenuFlag;      // set by the key hook, cleared by the session loop
    uint32_t prevKeyState;     // key-state word of the last key-state event
    char timeText[16];         // the last "TD" text formatted
    uint8_t discarding;        // plain framing: dropping an over-long request up to its NUL
    char in[PROTO_BUF_SIZE];   // bytes received from the client but not yet taken into buf
    uint32_t inPos, inLen;     // the untaken bytes are in[inPos..inLen)
};

// The record itself (session loop, dispatcher, tests).
ProtoState *Proto_state();

// Reads the request being received, as far as bytes come but at most one buffer (8192 bytes) a
// call, so a peer that keeps sending cannot hold the main thread. Bytes are received in blocks
// into the read-ahead (`in`) and taken from there one request at a time; when nothing is there
// the call waits at most 50 ms for more. -1 while no complete request is in the buffer (the bytes so far stay for the next call);
// otherwise the request's length: plain framing the bytes up to and including the NUL, HTTP
// framing the body bytes (a NUL is put after them). The caller resets `fill` after parsing.
// Plain framing: a request longer than the buffer is dropped up to its NUL and delivered as an
// empty text (length 1), so the dispatcher answers it with ERROR 2 and nothing of it runs.
// HTTP framing: only "Content-Length" counts (case and blanks do not matter). Without it, or with
// 0, the request is dropped without an answer. A value that is not a decimal number 1..8191, or a
// body that is not complete within 500 ms, drops the request and the connection (what is left of
// the body could not be told from header lines); a partial body is never delivered.
int Proto_readRequest();
// The same with its own wait for the first byte (0: only what has already come).
int Proto_readRequestWithin(unsigned waitMs);
// 1 when received bytes wait in the read-ahead (the next read needs no new input).
int Proto_hasPendingInput();

// Sends one document (`length` bytes; callers pass the text length plus 1 so that the NUL goes
// too) with the framing of the session. A failed send deletes the client connection. Nothing is
// sent without a connection.
void Proto_send(const char *text, unsigned length);

// Builds and sends "HELLO" (terminal time, program, version, KKT serial, terminal serial and part
// number, screen).
void Proto_sendHello();

// Appends "ID" ("%u"), "TD" (time text), "BT" (battery word) and "ERROR" ("%u") to `response`.
void Proto_addHeader(mxml_node_t *response, int error, uint32_t requestId);

// Replaces the texts of the children "ID", "TD", "ERROR" and "BT" of `response`, whatever their
// order; other children stay.
void Proto_updateHeader(mxml_node_t *response, int error, uint32_t requestId);

// Builds "RESPONSE" with the header and, when `text` (CP1251) is given, "MSG" holding it in UTF-8
// (at most 511 bytes), and sends it at once.
void Proto_sendMessage(int error, uint32_t requestId, const char *text);

// Writes the document `tree` (its top node) as text and sends it with `Proto_send`. 0 when the
// text was produced (and handed to Proto_send), -1 when it could not be (nothing is sent).
int Proto_sendTree(mxml_node_t *tree);

// "hhmm DDMMYY" of the terminal clock, in ProtoState (valid until the next call).
const char *Proto_timeText();

// The request id of ProtoState.
uint32_t Proto_getRequestId();

// Takes a new connection from the endpoint: 1 when one was taken (the old one is deleted; in
// plain framing "HELLO" is sent on it; the request buffer starts afresh), else 0.
int Proto_acceptClient();

// Deletes the client connection and the server endpoint (each when present).
void Proto_closeSockets();

// Idle callback of request forms: 102 new connection, 101 new complete request, 103 link or
// server lost, 104 back-menu keys, then the device results of the request kind, else 0.
int Proto_formIdle(igEvent *event, int value);

// Keyboard hook of the session: raises the back-menu flag when a key-state event (flag 0x10)
// completes the back-menu key combination.
void Proto_keyHook(uint8_t flags, uint8_t unused, uint32_t keyState);

// Writes `tree` as text to the file `path` (a terminal path), replacing it safely (temporary file,
// flush, rename) and owner-only (mode 0600). 0 on success; -1 when there is no tree or the file
// cannot be written (the old file is then kept).
int Xml_saveFile(mxml_node_t *tree, const char *path);
