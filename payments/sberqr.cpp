// Sber QR provider ("sberqr", "ПлатиQR"): orders of the bank's QR order service. A sale creates
// an order, shows its payment link as a QR code and polls its state until it is paid or
// abandoned (then revoked or cancelled); refunds and cancellations of earlier payments; an order
// left over by an interruption is reversed at the next start. Every API call is authorised by an
// OAuth token of the client-credentials grant fetched just before it. Service menu: the settings
// dialog and the day's payments.
#include "payments/onlinepay.h"

#include <openssl/evp.h>

#include <cstring>
#include <ctime>
#include <string>

#include <ne_request.h>

#include "comms/clienthttp.h"
#include "comms/connprofile.h"
#include "comms/conn.h"
#include "fiscal/fiscal.h"
#include "foundation/dec.h"
#include "foundation/settings.h"
#include "foundation/str.h"
#include "foundation/text.h"
#include "platform/ig/ig.h"
#include "platform/os/os.h"
#include "ui/dialog.h"
#include "ui/msgbox.h"

namespace {

// Runs each bank operation as the same chain: a token for its scope, a JSON body, one POST, and a
// verdict on the answer's error code. The current order, token, request id and HTTP session live
// in globals, because the header hook and the QR dialog's callbacks get no context of their own.
// One order is therefore handled at a time, and a caller must set g_orderId before asking for a
// status, revocation or cancellation. Pay and the payment list open the session and close it at
// the end, while reverse() may replace it on the way. A sale writes its order id to a file before
// the link is shown and removes it once the order is paid or reversed, which lets the constructor
// finish an interrupted one.
const char kKey[] = "sberqr";
const char kTitle[] = "ПлатиQR";
// Host of the OAuth scope texts.
const char kScopeHost[] = "https://api.sberqr.ru";
const size_t kOrderIdRecord = 37;

enum { PATHS_V1 = 1, PATHS_V3 = 3, PATHS_STUB = 4 };
// These values index both kOpNames and kScopeNames, so a new operation must be added at the same
// position in the three lists.
enum { OP_CREATE, OP_REVOKE, OP_STATUS, OP_CANCEL, OP_REGISTRY };
const char *const kOpNames[] = {"creation", "revocation", "status", "cancel", "registry"};
const char *const kScopeNames[] = {"order.create", "order.revoke", "order.status", "order.cancel",
                                   "order.registry"};

// stateOf() computes these from the position of a name in its table; the numbers and that table
// must stay in step.
enum { ST_NONE = 0, ST_PAID = 1, ST_CREATED = 2, ST_REVERSED = 3, ST_REFUNDED = 4, ST_REVOKED = 5 };

struct Settings {
    char url[256];
    char id[128];
    char sec[128];
    char cc[128];
    char pass[128];
    char idqr[21];
    char member[32];
    // Takes "terminalid", but a set "sbpid" replaces it, as loadSettings reads that one later.
    char tid[64];
    char currency[8];
    char sbpid[64];
    // Chooses the shape of bodies, answers and headers through v1Shapes(), while paths chooses the
    // URL family and the scope texts. loadSettings sets the two separately.
    int version;
    int paths;
    uint32_t timeout;
    uint32_t period;
};

// Text fields of one bank operation, kept as received. orderStatus fills them from a paid order,
// cancelOrder sends them back and then overwrites most of them with the data of the cancellation.
struct Operation {
    char id[51];
    char auth[9];
    char rrn[13];
    char sum[16];
    char currency[4];
    char time[21];
};

Settings g_set;
int g_log = 0;
// Holds 36 characters and the terminator, the same 37 bytes as kOrderIdRecord.
char g_orderId[37];
char g_orderNumber[37];
char g_token[65];
char g_error[8];
// The open session, or null. post() and reverse() take a non-null pointer as usable.
ClientHttp *g_client = nullptr;
char g_clientErr[ONLINEPAY_ERROR_SIZE];
uint32_t g_pollTick = 0;
char g_qrText[257];
// Filled by poll() while the QR dialog runs and read by Pay after it returns.
Operation g_op;

// Header hook state: the hook has no user data, so it reads these.
bool g_hdrToken = false;
// Written by makeRqUid(); it goes into the header of a request and, through baseBody(), into JSON
// bodies.
char g_rquid[33];
char g_basic[400];

// Runs before each reading of the section, so an attribute that has been removed falls back to its
// default instead of keeping the value read earlier.
void setDefaults()
{
    memset(&g_set, 0, sizeof g_set);
    Str_copy(g_set.member, "1", sizeof g_set.member);
    Str_copy(g_set.currency, "643", sizeof g_set.currency);
    g_set.timeout = 30;
    g_set.period = 2;
    g_set.version = 1;
    g_set.paths = PATHS_V1;
}

// Reads the section; 1 when "url", "id" and "sec" are present. Boxes only with a UI.
int loadSettings(igUI *ui)
{
    setDefaults();
    mxml_node_t *s = Settings_findNode(kKey);
    if (!s) {
        MsgBox_show(ui, "ОШИБКА", "ПлатиQR\n\nНЕТ СЕКЦИИ НАСТРОЕК", MSGBOX_OK | MSGBOX_ALERT);
        return 0;
    }
    OnlinePay_setting(s, "url", g_set.url, sizeof g_set.url);
    OnlinePay_setting(s, "id", g_set.id, sizeof g_set.id);
    OnlinePay_setting(s, "sec", g_set.sec, sizeof g_set.sec);
    OnlinePay_setting(s, "cc", g_set.cc, sizeof g_set.cc);
    OnlinePay_setting(s, "pass", g_set.pass, sizeof g_set.pass);
    char buf[128];
    // The terminal's serial number is the default id; the setting replaces it only when it fits
    // the 20 characters of the field.
    OnlinePay_terminalSerial(g_set.idqr, sizeof g_set.idqr);
    if (OnlinePay_setting(s, "idqr", buf, sizeof buf) && strlen(buf) <= 20)
        Str_copy(g_set.idqr, buf, sizeof g_set.idqr);
    if (OnlinePay_setting(s, "member", buf, sizeof buf))
        Str_copy(g_set.member, buf, sizeof g_set.member);
    if (OnlinePay_setting(s, "terminalid", buf, sizeof buf))
        Str_copy(g_set.tid, buf, sizeof g_set.tid);
    if (OnlinePay_setting(s, "currency", buf, sizeof buf))
        Str_copy(g_set.currency, buf, sizeof g_set.currency);
    // Must come after "terminalid": when "sbpid" is present it also becomes the tid.
    if (OnlinePay_setting(s, "sbpid", buf, sizeof buf)) {
        Str_copy(g_set.sbpid, buf, sizeof g_set.sbpid);
        Str_copy(g_set.tid, buf, sizeof g_set.tid);
    }
    if (OnlinePay_setting(s, "version", buf, sizeof buf)) {
        g_set.version = (int)Str_toUInt(buf);
        // "3s" is tested before the number, because it needs the stub paths and not those of a
        // plain 3.
        if (Str_caseCmp(buf, "3s") == 0)
            g_set.paths = PATHS_STUB;
        else if (g_set.version == 3)
            g_set.paths = PATHS_V3;
    }
    g_set.timeout = OnlinePay_settingInRange(s, "timeout", 1, 60, 30);
    g_set.period = OnlinePay_settingInRange(s, "period", 1, 10, 2);
    if (OnlinePay_setting(s, "log", buf, sizeof buf) && strcmp(buf, "1") == 0)
        g_log = 1;
    if (!g_set.url[0] || !g_set.id[0] || !g_set.sec[0]) {
        MsgBox_show(ui, "ОШИБКА", "ПлатиQR\n\nНЕ ЗАДАНЫ ОБЯЗАТЕЛЬНЫЕ ПАРАМЕТРЫ",
                    MSGBOX_OK | MSGBOX_ALERT);
        return 0;
    }
    return 1;
}

bool v1Shapes() { return g_set.version == 1; }

// With OP_STATUS this gives "/order/v1/status" for version 1, "/qr/order/v3/status" for 3 and
// "/qr/order/stub/v3/status" for "3s".
void apiPath(int op, char *buf, size_t size)
{
    if (g_set.paths == PATHS_V3)
        Str_format(buf, size, "/qr/order/v3/%s", kOpNames[op]);
    else if (g_set.paths == PATHS_STUB)
        Str_format(buf, size, "/qr/order/stub/v3/%s", kOpNames[op]);
    else
        Str_format(buf, size, "/order/v1/%s", kOpNames[op]);
}

// The scope must belong to the same operation as the path called afterwards, which is why callers
// fetch a token again when they pass from status to cancel or revoke. Outside the v1 paths the
// registry has a fixed text of its own, without the scope host.
void scopeText(int op, char *buf, size_t size)
{
    if (g_set.paths == PATHS_V1)
        Str_format(buf, size, "%s/%s", kScopeHost, kScopeNames[op]);
    else if (op == OP_REGISTRY)
        Str_copy(buf, "auth://qr/order.registry", size);
    else
        Str_format(buf, size, "%s/qr/%s", kScopeHost, kScopeNames[op]);
}

// Joins the last 8 characters of the terminal serial, the serial of the cash register and a
// 14-digit time. The time is added only if the result stays within 32 characters: with a
// 10-character register serial, 8 + 10 + 14 = 32 still takes it.
void makeRqUid()
{
    char sn[OS_PROP_VALUE_MAX];
    OnlinePay_terminalSerial(sn, sizeof sn);
    size_t n = strlen(sn);
    char id[64];
    Str_format(id, sizeof id, "%s%s", n > 8 ? sn + n - 8 : sn, Fiscal_getKktSerial());
    char stamp[16];
    time_t now = time(nullptr);
    struct tm tmv;
    strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", localtime_r(&now, &tmv));
    if (strlen(id) + strlen(stamp) <= 32)
        Str_cat(id, stamp, sizeof id);
    Str_copy(g_rquid, id, sizeof g_rquid);
}

void timeText(char *buf, size_t size, time_t t)
{
    struct tm tmv;
    strftime(buf, size, "%Y-%m-%dT%H:%M:%SZ", localtime_r(&t, &tmv));
}

// Called by the HTTP client while it builds a request. g_hdrToken separates the two kinds: the
// token request is a form with Basic authorisation, the others are JSON with the bearer token from
// g_token. Version 1 also names the request id header differently and adds the client id.
void addHeaders(ne_request *req)
{
    if (g_hdrToken) {
        ne_add_request_header(req, "content-type", "application/x-www-form-urlencoded");
        ne_add_request_header(req, "accept", "application/json");
        ne_add_request_header(req, "x-ibm-client-id", g_set.id);
        ne_add_request_header(req, "rquid", g_rquid);
        ne_add_request_header(req, "authorization", g_basic);
        return;
    }
    ne_add_request_header(req, "content-type", "application/json");
    ne_add_request_header(req, "accept", "application/json");
    if (v1Shapes())
        ne_add_request_header(req, "x-ibm-client-id", g_set.id);
    ne_add_request_header(req, v1Shapes() ? "x-Introspect-RqUID" : "RqUID", g_rquid);
    // "Bearer " and the 64 characters g_token can hold make 71, so the text fits.
    char bearer[80];
    Str_format(bearer, sizeof bearer, "Bearer %s", g_token);
    ne_add_request_header(req, "authorization", bearer);
}

// One POST with the log around it; the answer text (delete[]) or null after a transfer failure.
char *post(igUI *ui, const char *path, const char *body)
{
    char head[160];
    Str_format(head, sizeof head, "REQ %s\n", path);
    OnlinePay_log(g_log, head, body);
    char *answer = nullptr;
    // A missing session is turned into an error code, so it takes the same path as a failed
    // transfer: logged, shown, null returned.
    int rc = g_client ? g_client->Post(ui, path, body, &answer, addHeaders) : CLIENT_ERR_NO_SESSION;
    if (rc < 0) {
        OnlinePay_logError(g_log, rc, g_client ? g_client->GetError() : "");
        delete[] answer;
        Dlg_showNetworkError(ui, g_client ? g_client->GetError() : "");
        return nullptr;
    }
    Str_format(head, sizeof head, "RESP %s\n", path);
    OnlinePay_log(g_log, head, answer);
    return answer;
}

// The token of the operation's scope into g_token. 1 or 0.
int fetchToken(igUI *ui, int op)
{
    // Cleared first, so that after a failure no token of another scope is left behind.
    g_token[0] = '\0';
    makeRqUid();
    // The sizes follow from the settings: id and sec have at most 127 characters, so the pair has
    // at most 255. Base64 makes 340 of them, and "Basic " in front gives 346, within the 400 bytes
    // of b64 and g_basic.
    char pair[300];
    Str_format(pair, sizeof pair, "%s:%s", g_set.id, g_set.sec);
    unsigned char b64[400];
    EVP_EncodeBlock(b64, reinterpret_cast<const unsigned char *>(pair), (int)strlen(pair));
    Str_format(g_basic, sizeof g_basic, "Basic %s", reinterpret_cast<char *>(b64));
    char scope[128], body[200];
    scopeText(op, scope, sizeof scope);
    Str_format(body, sizeof body, "grant_type=client_credentials&scope=%s", scope);
    // Raised only for this one request; left on, it would send the JSON calls with the token
    // headers.
    g_hdrToken = true;
    char *answer = post(ui, "/tokens/v3/oauth", body);
    g_hdrToken = false;
    OPENSSL_cleanse(pair, sizeof pair);
    OPENSSL_cleanse(g_basic, sizeof g_basic);
    if (!answer)
        return 0;
    json_object *obj = json_tokener_parse(answer);
    delete[] answer;
    Str_copy(g_token, OnlinePay_jsonStr(obj, "access_token"), sizeof g_token);
    json_object_put(obj);
    // An answer that is not JSON and one without "access_token" both end here with an empty token.
    if (!g_token[0]) {
        MsgBox_show(ui, "ОШИБКА", "ПлатиQR\n\nОШИБКА ПОЛУЧЕНИЯ ТОКЕНА", MSGBOX_OK | MSGBOX_ALERT);
        return 0;
    }
    return 1;
}

// The fields of an answer: inside "status" for version 1, at the top otherwise.
json_object *fields(json_object *answer)
{
    if (!v1Shapes())
        return answer;
    // Falling back to the answer itself matters for the error object built by apiCall, which has
    // no "status" and carries its code at the top.
    json_object *s = OnlinePay_jsonGet(answer, "status");
    return s ? s : answer;
}

// Judges an answer by "error_code" (or errorCode): 1 success; 0 with the box on ui.
int judge(igUI *ui, json_object *f, const char *label, const char *codeName,
          const char *descName)
{
    // The code name is a parameter because the registry answers with "errorCode" and the other
    // calls with "error_code". g_error keeps the code as text.
    json_object *code = OnlinePay_jsonGet(f, codeName);
    g_error[0] = '\0';
    if (code)
        Str_copy(g_error, json_object_get_string(code), sizeof g_error);
    // A missing or zero code is success; a code such as "-1", or no object at all, is a failure.
    // So a caller that needs certain fields must check them itself, as createOrder does.
    if (!f || (g_error[0] && !Dec_isZero(g_error))) {
        char desc[512];
        OnlinePay_jsonCp1251(f, descName, desc, sizeof desc);
        char text[800];
        Str_format(text, sizeof text, "ОШИБКА %s\n\n%s\n", kTitle, label);
        if (g_error[0])
            Str_appendFormat(text, sizeof text, "%s\n", g_error);
        Str_cat(text, desc, sizeof text);
        MsgBox_show(ui, "ОШИБКА", text, MSGBOX_OK | MSGBOX_ALERT);
        return 0;
    }
    return 1;
}

// A JSON API call: the answer object (json_object_put) or null.
json_object *apiCall(igUI *ui, int op, json_object *body)
{
    makeRqUid();
    char path[80];
    apiPath(op, path, sizeof path);
    char *answer = post(ui, path, OnlinePay_jsonText(body));
    // Released only after post(), because the text sent belongs to this object.
    json_object_put(body);
    if (!answer)
        return nullptr;
    json_object *obj = json_tokener_parse(answer);
    delete[] answer;
    if (!obj || !json_object_is_type(obj, json_type_object)) {
        // An answer that is not a JSON object counts as an answered error.
        json_object_put(obj);
        obj = json_object_new_object();
        // The error is stored under both spellings, so judge() finds it whichever names its caller
        // passes.
        json_object_object_add(obj, "error_code", json_object_new_string("-1"));
        json_object_object_add(obj, "error_description",
                               json_object_new_string(u8"НЕВЕРНЫЙ ОТВЕТ СЕРВЕРА"));
        json_object_object_add(obj, "errorCode", json_object_new_string("-1"));
        json_object_object_add(obj, "errorDescription",
                               json_object_new_string(u8"НЕВЕРНЫЙ ОТВЕТ СЕРВЕРА"));
    }
    return obj;
}

// Copies the current g_rquid, so makeRqUid() has to run before it. camel selects the spelling that
// the registry call uses.
json_object *baseBody(bool camel)
{
    json_object *b = json_object_new_object();
    char tm[32];
    timeText(tm, sizeof tm, time(nullptr));
    json_object_object_add(b, camel ? "rqUid" : "rq_uid", json_object_new_string(g_rquid));
    json_object_object_add(b, camel ? "rqTm" : "rq_tm", json_object_new_string(tm));
    return b;
}

// Returns the position plus one: "CREATED" is at index 1 and gives ST_CREATED, 2. An unknown name
// gives ST_NONE, which orderStatus reports as a failure.
int stateOf(const char *s)
{
    static const char *const names[] = {"PAID", "CREATED", "REVERSED", "REFUNDED", "REVOKED"};
    for (int i = 0; i < 5; i++)
        if (strcmp(s, names[i]) == 0)
            return i + 1;
    return ST_NONE;
}

// A missing field and a JSON null both become an empty string. Numbers are accepted too, as
// json_object_get_string returns their text.
void copyField(json_object *f, const char *name, char *buf, size_t size)
{
    json_object *v = OnlinePay_jsonGet(f, name);
    Str_copy(buf, v && !json_object_is_type(v, json_type_null) ? json_object_get_string(v) : "",
             size);
}

// Expects g_orderNumber to be set by the caller. On success g_orderId names the new order and
// g_qrText holds the link for the QR code.
int createOrder(igUI *ui, int64_t kopecks, const char *info)
{
    makeRqUid();
    json_object *b = baseBody(false);
    char tm[32];
    timeText(tm, sizeof tm, time(nullptr));
    json_object_object_add(b, "order_create_date", json_object_new_string(tm));
    json_object_object_add(b, "member_id", json_object_new_string(g_set.member));
    json_object_object_add(b, "order_number", json_object_new_string(g_orderNumber));
    json_object_object_add(b, "currency", json_object_new_string(g_set.currency));
    if (Str_notEmpty(info))
        OnlinePay_jsonAddCp1251(b, "description", info);
    json_object_object_add(b, "order_sum", json_object_new_int64(kopecks));
    // With "sbpid" set, the order goes out under that id with a fixed member id beside it;
    // otherwise it carries the terminal's own id.
    if (!v1Shapes() && g_set.sbpid[0]) {
        json_object_object_add(b, "sbp_member_id", json_object_new_string("110000000111"));
        json_object_object_add(b, "id_qr", json_object_new_string(g_set.sbpid));
    } else {
        json_object_object_add(b, "id_qr", json_object_new_string(g_set.idqr));
    }
    json_object *a = apiCall(ui, OP_CREATE, b);
    json_object *f = fields(a);
    int ok = a && judge(ui, f, "СОЗДАНИЯ ОПЛАТЫ", "error_code", "error_description");
    if (ok) {
        copyField(f, "order_id", g_orderId, sizeof g_orderId);
        copyField(f, "order_form_url", g_qrText, sizeof g_qrText);
        // Without the id the order could not be polled or reversed, and without the link there is
        // nothing to show, so lacking either counts as a failure.
        if (!g_orderId[0] || !g_qrText[0]) {
            MsgBox_show(ui, "ОШИБКА", "ОШИБКА ПлатиQR\n\nСОЗДАНИЯ ОПЛАТЫ\n",
                        MSGBOX_OK | MSGBOX_ALERT);
            ok = 0;
        }
    }
    json_object_put(a);
    return ok;
}

// The order's state (ST_), or -1 when the call failed; fills op when paid and op is given.
int orderStatus(igUI *ui, Operation *op)
{
    makeRqUid();
    json_object *b = baseBody(false);
    json_object_object_add(b, "order_id", json_object_new_string(g_orderId));
    // The newer shapes identify the order by the shop's number and terminal as well; version 1
    // sends the bank's id alone.
    if (!v1Shapes()) {
        json_object_object_add(b, "partner_order_number", json_object_new_string(g_orderNumber));
        json_object_object_add(b, "tid", json_object_new_string(g_set.tid));
    }
    json_object *a = apiCall(ui, OP_STATUS, b);
    json_object *f = fields(a);
    int state = -1;
    if (a && judge(ui, f, "ПРОВЕРКИ СТАТУСА", "error_code", "error_description")) {
        state = stateOf(OnlinePay_jsonStr(f, "order_state"));
        if (state == ST_NONE) {
            MsgBox_show(ui, "ОШИБКА", "ОШИБКА ПлатиQR\n\nПРОВЕРКИ СТАТУСА\n",
                        MSGBOX_OK | MSGBOX_ALERT);
            // An unknown state is treated like a failed call, so callers have one value to test.
            state = -1;
        } else {
            const char *idqr = OnlinePay_jsonStr(f, "id_qr");
            // The id reported for this order replaces the configured one, so that a following
            // cancelOrder sends the id the order really belongs to. The next loadSettings restores
            // the configured value.
            if (idqr[0] && strlen(idqr) <= 20)
                Str_copy(g_set.idqr, idqr, sizeof g_set.idqr);
            json_object *ops = OnlinePay_jsonGet(f, "order_operation_params");
            if (state == ST_PAID && op && ops && json_object_is_type(ops, json_type_array) &&
                json_object_array_length(ops) > 0) {
                // The last entry of the list is used. When a paid order comes without operations,
                // op keeps what the caller put there, which is why callers zero it first.
                json_object *last = json_object_array_get_idx(ops, json_object_array_length(ops) - 1);
                copyField(last, "operation_id", op->id, sizeof op->id);
                copyField(last, "auth_code", op->auth, sizeof op->auth);
                copyField(last, "rrn", op->rrn, sizeof op->rrn);
                copyField(last, "operation_sum", op->sum, sizeof op->sum);
                copyField(last, "operation_currency", op->currency, sizeof op->currency);
                copyField(last, "operation_date_time", op->time, sizeof op->time);
            }
        }
    }
    json_object_put(a);
    return state;
}

int revokeOrder(igUI *ui)
{
    makeRqUid();
    json_object *b = baseBody(false);
    json_object_object_add(b, "order_id", json_object_new_string(g_orderId));
    json_object *a = apiCall(ui, OP_REVOKE, b);
    int ok = a && judge(ui, fields(a), "СОЗДАНИЯ ОТМЕНЫ", "error_code", "error_description");
    json_object_put(a);
    return ok;
}

// op works both ways: it must come in with the payment's id, authorisation code, sum and currency,
// and on success leaves with those of the cancellation. After a failure it is unchanged.
int cancelOrder(igUI *ui, Operation *op)
{
    makeRqUid();
    json_object *b = baseBody(false);
    json_object_object_add(b, "order_id", json_object_new_string(g_orderId));
    json_object_object_add(b, "id_qr", json_object_new_string(g_set.sbpid[0] && !v1Shapes() ? g_set.sbpid : g_set.idqr));
    json_object_object_add(b, "operation_id", json_object_new_string(op->id));
    json_object_object_add(b, "auth_code", json_object_new_string(op->auth));
    json_object_object_add(b, "operation_currency", json_object_new_string(op->currency));
    // Only the digits of the sum are sent: "150.00" becomes 15000, and a sum already written as
    // "15000" stays the same.
    char digits[16] = "";
    for (const char *c = op->sum; *c && strlen(digits) < sizeof digits - 1; c++)
        if (*c >= '0' && *c <= '9')
            Str_appendFormat(digits, sizeof digits, "%c", *c);
    json_object_object_add(b, "cancel_operation_sum", json_object_new_int64(Dec_toInt64(digits)));
    if (!v1Shapes()) {
        json_object_object_add(b, "tid", json_object_new_string(g_set.tid));
        // The type follows the same setting as id_qr above: REFUND for an order made under
        // "sbpid", REVERSE for the others.
        json_object_object_add(b, "operation_type",
                               json_object_new_string(g_set.sbpid[0] ? "REFUND" : "REVERSE"));
    }
    json_object *a = apiCall(ui, OP_CANCEL, b);
    json_object *f = fields(a);
    int ok = a && judge(ui, f, "СОЗДАНИЯ ВОЗВРАТА", "error_code", "error_description");
    if (ok) {
        copyField(f, "operation_id", op->id, sizeof op->id);
        copyField(f, "auth_code", op->auth, sizeof op->auth);
        copyField(f, "rrn", op->rrn, sizeof op->rrn);
        copyField(f, "operation_sum", op->sum, sizeof op->sum);
        copyField(f, "operation_currency", op->currency, sizeof op->currency);
    }
    json_object_put(a);
    return ok;
}

void dropClient()
{
    OnlinePay_closeClient(g_client);
}

// Closes the previous session first, so it also serves as a reconnect. The timeout is kept in
// seconds and passed on in milliseconds: 30 becomes 30000.
int openClient(igUI *ui)
{
    dropClient();
    mxml_node_t *s = Settings_findNode(kKey);
    g_client = OnlinePay_openClient(ui, s, g_set.url, g_set.pass, g_set.cc, g_set.timeout * 1000,
                                    g_clientErr, sizeof g_clientErr);
    return g_client ? 1 : 0;
}

// Reverses the current order: cancels a paid one (amountKop >= 0 replaces the sum), revokes one
// that is not paid. 1 done (also when already refunded or revoked); 0 the user gave up.
int reverse(igUI *ui, int64_t amountKop, Operation *op)
{
    for (;;) {
        if (g_client || openClient(ui)) {
            // Zeroed in each round, so that nothing from a failed attempt reaches the next one.
            memset(op, 0, sizeof *op);
            if (fetchToken(ui, OP_STATUS)) {
                // The state is asked again in each round, because a request that seemed to fail
                // may have been carried out. Paying and giving up can also cross, and the answer
                // decides between cancelling and revoking.
                int state = orderStatus(ui, op);
                if (state == ST_PAID) {
                    // A sum of 15000 kopecks is written as "15000", which passes the digit filter
                    // of cancelOrder unchanged. With -1 the sum reported by the bank is cancelled.
                    if (amountKop >= 0)
                        Str_format(op->sum, sizeof op->sum, "%lld", (long long)amountKop);
                    if (fetchToken(ui, OP_CANCEL) && cancelOrder(ui, op))
                        return 1;
                    // Dropping the session makes the next round open a new one instead of
                    // repeating the request on a connection that may be broken.
                    dropClient();
                } else if (state == ST_REFUNDED || state == ST_REVOKED) {
                    // Nothing is left to do at the bank; op stays zeroed, so the caller gets an
                    // empty authorisation code and RRN.
                    return 1;
                } else {
                    if (fetchToken(ui, OP_REVOKE) && revokeOrder(ui))
                        return 1;
                    dropClient();
                }
            } else {
                dropClient();
            }
        }
        if (!OnlinePay_askRetry(ui, kTitle))
            return 0;
    }
}

void restartPoll() { g_pollTick = OsGetTickCount(); }

// Called again and again by the QR dialog, it asks the bank only when the period has passed: with
// 2, after more than 2000 ms. It returns 0 to go on waiting, 1 when paid, 100 when the status call
// failed and 101 when the order is in some other state. Passing no ui keeps a failed poll from
// using the dialog's screen for its own box.
int poll(igEvent *, int)
{
    if (OsGetTickCount() - g_pollTick <= g_set.period * 1000)
        return 0;
    int state = orderStatus(nullptr, &g_op);
    if (state < 0)
        return 100;
    if (state == ST_PAID)
        return 1;
    if (state == ST_CREATED) {
        // The period is counted from the answer, not from the request, so a slow reply does not
        // cause the next poll to follow at once.
        restartPoll();
        return 0;
    }
    return 101;
}

// A new session comes with a new status token, since poll() uses the one in g_token and does not
// fetch its own.
int reconnect()
{
    return openClient(nullptr) && fetchToken(nullptr, OP_STATUS);
}

// --- The payment list ----------------------------------------------------------------------

void paymentList(igUI *ui);
void settingsDialog(igUI *ui);

class OnlinePay_SberQR : public OnlinePay {
public:
    explicit OnlinePay_SberQR(igUI *ui)
    {
        setDefaults();
        if (!Settings_findNode(kKey))
            return;
        // The provider counts as enabled as soon as its section exists, even if the settings turn
        // out to be incomplete or the left-over order cannot be reversed.
        m_enabled = 1;
        char id[kOrderIdRecord + 1];
        if (!OnlinePay_loadOrderId(kKey, id, sizeof id) || !loadSettings(ui))
            return;
        int ensured = Conn_ensure(ui, 1);
        if (Conn_isUp() == 1) {
            Str_copy(g_orderId, id, sizeof g_orderId);
            // The file keeps the bank's id alone, so the number is emptied to keep one from
            // another order out of the status request.
            g_orderNumber[0] = '\0';
            Operation op;
            // The file goes only once the bank has settled the order; else the next start tries.
            if (reverse(ui, -1, &op))
                OnlinePay_removeOrderId(kKey);
            dropClient();
        }
        // Undoes what Conn_ensure did, so it runs even when the connection did not come up.
        Conn_routeOrClose(ensured);
    }
    const char *GetName() override { return kKey; }
    const char *GetTitle() override { return kTitle; }
    int Pay(igUI *ui, const char *orderNum, const char *orderInfo, const char *total,
            uint16_t operation, uint16_t cancel, char *outAmount, char *payData, char *auth,
            char *rrn) override;
    void Service(igUI *ui) override;
};

// The checks that need no network come first: operation, settings, amount. result stays -1 until
// the payment or the reversal is confirmed, and the code after the branches closes the session and
// the connection either way.
int OnlinePay_SberQR::Pay(igUI *ui, const char *, const char *orderInfo, const char *total,
                          uint16_t operation, uint16_t cancel, char *outAmount, char *payData,
                          char *auth, char *rrn)
{
    if (OnlinePay_acceptOperation(ui, kTitle, operation, cancel, total, outAmount) != 0)
        return -1;
    if (!loadSettings(ui))
        return -1;
    if (!v1Shapes() && (!g_set.tid[0] || !g_set.idqr[0])) {
        MsgBox_show(ui, "ВНИМАНИЕ", "Заполнены не все настройки ПлатиQR v3",
                    MSGBOX_OK | MSGBOX_CANCEL);
        return -1;
    }
    int64_t kopecks = 0;
    if (OnlinePay_checkAmount(ui, kTitle, total, &kopecks) != 0)
        return -1;
    int ensured = Conn_ensure(ui, 1);
    if (ensured < 0) {
        Conn_routeOrClose(ensured);
        return -1;
    }
    int result = -1;
    if (openClient(ui)) {
        MsgBox_show(ui, "ПОДОЖДИТЕ", "ПлатиQR\n\nСОЕДИНЕНИЕ С СЕРВИСОМ", MSGBOX_VIEW);
        Operation op;
        memset(&op, 0, sizeof op);
        if (operation == ONLINEPAY_OP_REFUND || cancel) {
            // payData of a finished sale is "id|number". For "abc|123" the bar is at 3, so a size
            // of 4 copies "abc" and the terminator, and "123" becomes the order number.
            const char *bar = payData ? strchr(payData, '|') : nullptr;
            if (bar) {
                Str_copy(g_orderNumber, bar + 1, sizeof g_orderNumber);
                size_t n = (size_t)(bar - payData);
                Str_copy(g_orderId, payData, n + 1 < sizeof g_orderId ? n + 1 : sizeof g_orderId);
            } else {
                // Without a bar payData is taken as the bank's id alone, and the number is put
                // together from the register's serial and the RRN.
                Str_format(g_orderNumber, sizeof g_orderNumber, "%s%s", Fiscal_getKktSerial(),
                           Str_notEmpty(rrn) ? rrn : "");
                Str_copy(g_orderId, payData ? payData : "", sizeof g_orderId);
            }
            // The amount of this operation replaces the sum of the original payment.
            if (reverse(ui, kopecks, &op) == 1) {
                if (auth)
                    Str_copy(auth, op.auth, ONLINEPAY_AUTH_SIZE);
                if (rrn)
                    Str_copy(rrn, op.rrn, ONLINEPAY_RRN_SIZE);
                result = 0;
            }
        } else {
            time_t now = time(nullptr);
            struct tm tmv;
            char stamp[16];
            // Twelve digits, from year to second, after the register's serial make the shop's
            // order number.
            strftime(stamp, sizeof stamp, "%y%m%d%H%M%S", localtime_r(&now, &tmv));
            Str_format(g_orderNumber, sizeof g_orderNumber, "%s%s", Fiscal_getKktSerial(), stamp);
            if (fetchToken(ui, OP_CREATE) && createOrder(ui, kopecks, orderInfo)) {
                if (payData)
                    Str_copy(payData, g_orderId, ONLINEPAY_DATA_SIZE);
                // Saved before the customer can see the link: if the program stops from here on,
                // the constructor finds the id at the next start and reverses the order.
                OnlinePay_saveOrderId(kKey, g_orderId, kOrderIdRecord);
                // poll() needs a token of the status scope, while g_token still has the one for
                // creation. The result is not tested here; the dialog is given reconnect(), which
                // fetches the token again.
                fetchToken(nullptr, OP_STATUS);
                memset(&g_op, 0, sizeof g_op);
                int r = OnlinePay_runQrDialog(ui, kTitle, g_qrText, poll, restartPoll, reconnect);
                if (r == ONLINEPAY_QR_PAID) {
                    if (auth)
                        Str_copy(auth, g_op.auth, ONLINEPAY_AUTH_SIZE);
                    if (rrn)
                        Str_copy(rrn, g_op.rrn, ONLINEPAY_RRN_SIZE);
                    // The number is added now, so that a later refund can send both. Until this
                    // point payData had the id alone.
                    if (payData)
                        Str_format(payData, ONLINEPAY_DATA_SIZE, "%s|%s", g_orderId, g_orderNumber);
                    OnlinePay_removeOrderId(kKey);
                    // A reversal below leaves result at -1 even when it succeeds, since no payment
                    // took place.
                    result = 0;
                } else if (reverse(ui, kopecks, &op)) {
                    OnlinePay_removeOrderId(kKey);
                }
            }
        }
    }
    dropClient();
    Conn_routeOrClose(ensured);
    return result;
}

void OnlinePay_SberQR::Service(igUI *ui)
{
    if (!ui)
        return;
    // The menu is built anew for each round and leaves the loop only on cancel.
    for (;;) {
        igMenu *menu = new igMenu("Сбер QR", nullptr, 0);
        menu->AddItem("Сервис", 0, 1, 0, nullptr, 0, "service");
        menu->AddItem("Список оплат", 1, 1, 0, nullptr, 0, "list");
        ui->Add(menu);
        menu->Prepare();
        ui->Show(menu);
        ui->WaitEndModal(menu);
        int result = menu->GetResult();
        const igMenuItem *item = menu->GetSelectedItem();
        // The choice is read before the menu is deleted, as the item belongs to it.
        bool list = item && strcmp(item->name, "list") == 0;
        ui->Del(menu);
        if (result == IG_RESULT_CANCEL)
            return;
        if (list && result == IG_RESULT_OK)
            paymentList(ui);
        else
            settingsDialog(ui);
    }
}

// Texts of a form control (CP1251).
void controlText(igForm *form, const char *name, char *buf, size_t size)
{
    // A missing control or one without text gives an empty string, which the checks in
    // settingsDialog then treat as not filled in.
    buf[0] = '\0';
    igObject *o = form->FindObject(name);
    if (o && o->GetText())
        Str_copy(buf, o->GetText(), size);
}

void setControl(igForm *form, const char *name, const char *text)
{
    igObject *o = form->FindObject(name);
    if (o)
        o->SetText(text);
}

void settingsDialog(igUI *ui)
{
    // The result is ignored and no boxes are shown: this dialog is where a missing or incomplete
    // section gets filled in.
    loadSettings(nullptr);
    char keptSec[128];
    Str_copy(keptSec, g_set.sec, sizeof keptSec);
    igForm *form = Dlg_load(ui, "sberqr_dlg_edit_sets.xml");
    if (!form)
        return;
    ui->Add(form);
    char num[16];
    setControl(form, "url", g_set.url);
    setControl(form, "id", g_set.id);
    // The stored secret is not put on the screen. An empty field on OK means that keptSec is
    // written back, so it is required only when there is no earlier one.
    setControl(form, "sec", "");
    setControl(form, "member", g_set.member);
    setControl(form, "idqr", g_set.idqr);
    Str_format(num, sizeof num, "%d", (int)g_set.timeout);
    setControl(form, "timeout", num);
    Str_format(num, sizeof num, "%d", (int)g_set.period);
    setControl(form, "period", num);
    if (igObject *lg = form->FindObject("log"))
        lg->SetSelection(g_log ? 1 : 0);
    // The same form is shown again after a rejected input, so what the user typed is still there
    // to correct.
    for (;;) {
        form->Prepare();
        ui->Show(form);
        if (ui->WaitEndModal(form) != IG_RESULT_OK)
            break;
        char url[256], id[128], sec[128], member[32], idqr[64], tmo[16], per[16];
        controlText(form, "url", url, sizeof url);
        controlText(form, "id", id, sizeof id);
        controlText(form, "sec", sec, sizeof sec);
        controlText(form, "member", member, sizeof member);
        controlText(form, "idqr", idqr, sizeof idqr);
        controlText(form, "timeout", tmo, sizeof tmo);
        controlText(form, "period", per, sizeof per);
        if (!url[0] || !id[0] || (!sec[0] && !keptSec[0])) {
            MsgBox_show(ui, "ВНИМАНИЕ",
                        "ПАРАМЕТРЫ:\nURL, ID,\nSEC (для нового соединения)\nОБЯЗАТЕЛЬНЫ ДЛЯ "
                        "ВВОДА!\n\nСКОРРЕКТИРУЙТЕ ВВОД",
                        MSGBOX_OK);
            continue;
        }
        // Zero is refused, and so is an empty field or plain text that reads as zero.
        if (Dec_toInt64(tmo) == 0 || Dec_toInt64(per) == 0) {
            MsgBox_show(ui, "ВНИМАНИЕ",
                        "ПАРАМЕТРЫ:\nТАЙМАУТ, ПЕРИОД\nНЕ МОГУТ БЫТЬ НУЛЕВЫМИ\n\nСКОРРЕКТИРУЙТЕ ВВОД",
                        MSGBOX_OK);
            continue;
        }
        igObject *lg = form->FindObject("log");
        bool logOn = lg && lg->GetSelection() != 0;
        char utf[512];
        // Control texts are CP1251 while the settings are stored in UTF-8, so values pass through
        // this conversion before they are written.
        auto set = [&](const char *attr, const char *cp) {
            Text_cp1251ToUtf8(cp, utf, sizeof utf);
            Settings_setAttr(kKey, attr, utf);
        };
        set("url", url);
        set("id", id);
        set("sec", sec[0] ? sec : keptSec);
        mxml_node_t *s = Settings_findNode(kKey);
        // An emptied field removes the attribute instead of storing an empty one, so loadSettings
        // goes back to the terminal serial here and to "1" for the member.
        if (idqr[0])
            set("idqr", idqr);
        else if (s)
            mxmlElementDeleteAttr(s, "idqr");
        if (member[0])
            set("member", member);
        else if (s)
            mxmlElementDeleteAttr(s, "member");
        if (logOn)
            set("log", "1");
        else if (s)
            mxmlElementDeleteAttr(s, "log");
        // Going through the number tidies the text: "05" is stored as "5".
        Str_format(num, sizeof num, "%d", (int)Dec_toInt64(tmo));
        set("timeout", num);
        Str_format(num, sizeof num, "%d", (int)Dec_toInt64(per));
        set("period", num);
        // Saved once, after the attributes are complete. g_set still has the old values; Pay and
        // paymentList read the section again when they start.
        Settings_save();
        break;
    }
    OPENSSL_cleanse(keptSec, sizeof keptSec);
    ui->Del(form);
}

// The operations of a listed order as text; 1 when the last one is a payment ("PAY").
int operationsText(json_object *order, char *text, size_t size)
{
    text[0] = '\0';
    json_object *ops = OnlinePay_jsonGet(order, "orderOperationParams/orderOperationParam");
    int lastPay = 0;
    size_t n = ops && json_object_is_type(ops, json_type_array) ? json_object_array_length(ops) : 0;
    for (size_t i = 0; i < n; i++) {
        json_object *o = json_object_array_get_idx(ops, i);
        json_object *sum = OnlinePay_jsonGet(o, "operationSum");
        const char *dt = OnlinePay_jsonStr(o, "operationDateTime");
        const char *type = OnlinePay_jsonStr(o, "operationType");
        const char *resp = OnlinePay_jsonStr(o, "responseCode");
        // Entries lacking one of the four fields are passed over and do not affect lastPay. An
        // empty response code is accepted as long as the field is there.
        if (!sum || !dt[0] || !type[0] || !OnlinePay_jsonGet(o, "responseCode"))
            continue;
        // Sums come in kopecks: 15000 is shown as 150.00.
        Str_appendFormat(text, size, "Дата: %s\nСумма: %.2fруб\nОперация: %s\nОтвет: %s\n\n", dt,
                         json_object_get_double(sum) / 100.0, type, resp);
        lastPay = strcmp(type, "PAY") == 0;
    }
    if (lastPay)
        Str_cat(text, "ОК - Отмена платежа\nCancel - выход", size);
    return lastPay;
}

void paymentList(igUI *ui)
{
    if (!loadSettings(nullptr))
        return;
    int ensured = Conn_ensure(ui, 1);
    if (openClient(ui) && fetchToken(ui, OP_REGISTRY)) {
        makeRqUid();
        json_object *b = baseBody(true);
        // Version 1 sends no period. The other shapes ask for the last 24 hours: from now - 86399
        // to now is 86400 seconds with both ends counted.
        if (!v1Shapes()) {
            json_object_object_add(b, "idQR", json_object_new_string(g_set.sbpid[0] ? g_set.sbpid : g_set.idqr));
            time_t now = time(nullptr);
            char tm[32];
            timeText(tm, sizeof tm, now - 86399);
            json_object_object_add(b, "startPeriod", json_object_new_string(tm));
            timeText(tm, sizeof tm, now);
            json_object_object_add(b, "endPeriod", json_object_new_string(tm));
            json_object_object_add(b, "registryType", json_object_new_string("REGISTRY"));
        }
        json_object *a = apiCall(ui, OP_REGISTRY, b);
        // The answer is judged directly and not through fields(), because the registry's error
        // code is read from the top level in either version.
        if (a && judge(ui, a, "СОЗДАНИЯ ОПЛАТЫ", "errorCode", "errorDescription")) {
            json_object *orders = OnlinePay_jsonGet(a, "registryData/orderParams/orderParam");
            size_t n = orders && json_object_is_type(orders, json_type_array)
                           ? json_object_array_length(orders)
                           : 0;
            if (n == 0) {
                MsgBox_show(ui, "УСПЕШНО", "Нет оплат за текущие сутки.", MSGBOX_OK);
            } else {
                igMenu *menu = new igMenu("Сбер QR", nullptr, 0);
                for (size_t i = 0; i < n; i++) {
                    json_object *o = json_object_array_get_idx(orders, i);
                    json_object *amount = OnlinePay_jsonGet(o, "amount");
                    const char *dt = OnlinePay_jsonStr(o, "orderCreateDate");
                    char line[128];
                    if (amount && dt[0])
                        Str_format(line, sizeof line, "%s %.2fруб", dt,
                                   json_object_get_double(amount) / 100.0);
                    else
                        Str_copy(line, "ОШИБКА ПОЛУЧЕНИЯ ДАННЫХ", sizeof line);
                    // The item points into the answer and does not own the order, so the answer
                    // must outlive the menu. That is why json_object_put(a) comes after the menu
                    // is deleted.
                    menu->AddItem(line, (uint32_t)i, 1, 0, nullptr, 0, nullptr, o);
                }
                ui->Add(menu);
                for (;;) {
                    menu->Prepare();
                    ui->Show(menu);
                    ui->WaitEndModal(menu);
                    if (menu->GetResult() != IG_RESULT_OK)
                        break;
                    const igMenuItem *item = menu->GetSelectedItem();
                    json_object *o = item ? static_cast<json_object *>(item->data) : nullptr;
                    if (!o)
                        continue;
                    char text[2048];
                    int payable = operationsText(o, text, sizeof text);
                    // Without a payment to cancel, the operations are only shown and the list
                    // comes back.
                    if (!payable) {
                        MsgBox_show(ui, kTitle, text[0] ? text : "НЕТ ОПЕРАЦИЙ", MSGBOX_OK);
                        continue;
                    }
                    if (MsgBox_show(ui, kTitle, text, MSGBOX_OK | MSGBOX_CANCEL) != MSGBOX_RESULT_OK)
                        continue;
                    Str_copy(g_orderId, OnlinePay_jsonStr(o, "orderId"), sizeof g_orderId);
                    Operation op;
                    // The -1 cancels the sum that the bank reports for the order. reverse() reads
                    // the state again first, so an order settled since the list was fetched is
                    // handled by its present state.
                    if (reverse(ui, -1, &op))
                        MsgBox_show(ui, "УСПЕШНО", "Отмена успешно проведена", MSGBOX_OK);
                }
                ui->Del(menu);
            }
        }
        json_object_put(a);
    }
    Conn_routeOrClose(ensured);
    dropClient();
}

} // namespace

// Construction may already reverse a left-over order, so this call can take as long as a network
// exchange and can show retry boxes on ui.
OnlinePay *OnlinePay_newSberQR(igUI *ui) { return new OnlinePay_SberQR(ui); }
