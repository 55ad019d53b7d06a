// Raiffeisen QR provider ("raiffeisenqr", "Raiffeisen QR"): the bank's SBP QR API. A sale
// registers a dynamic QR for the amount, shows it and polls its status until it is paid; an
// abandoned sale deletes the QR, and a QR that was paid meanwhile is refunded. Refunds and
// cancellations of earlier sales, and a QR left over by an interruption, go the same way. The QR
// id travels in URL paths and is escaped there.
#include "payments/onlinepay.h"

#include <openssl/crypto.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <ne_request.h>

#include "comms/clienthttp.h"
#include "comms/conn.h"
#include "comms/connprofile.h"
#include "foundation/dec.h"
#include "foundation/settings.h"
#include "foundation/str.h"
#include "platform/ig/ig.h"
#include "platform/os/os.h"
#include "ui/dialog.h"
#include "ui/msgbox.h"

namespace {

const char kKey[] = "raiffeisenqr";
const char kTitle[] = "Raiffeisen QR";
// The record size equals the size of g_qrId, so an id of up to 40 characters fits with its NUL.
const size_t kOrderIdRecord = 41;

// ST_NONE covers both a failed request and an answer without a recognised status. The bank's own
// "UNKNOWN" has its separate value 255, because reverse treats it as settled while ST_NONE leads
// to a retry. refundPoll returns these codes with 100 added.
enum {
    ST_NONE = 0, ST_NEW = 1, ST_CANCELLED = 2, ST_EXPIRED = 3, ST_PAID = 4, ST_IN_PROGRESS = 5,
    ST_COMPLETED = 6, ST_DECLINED = 7, ST_NO_INFO = 8, ST_SUCCESS = 9, ST_UNKNOWN = 255,
};

// Filled by getPaymentInfo from a successful payment; createRefund and getRefundStatus build their
// requests from it, so getPaymentInfo has to run before them.
struct Payment {
    char qrId[41];
    char order[41];
    char amount[17];
    char transactionId[17];
};

struct Settings {
    char url[256];
    char id[128];
    char key[256];
    char account[64];
    char currency[8];
    // Both times are in seconds and are multiplied by 1000 where they are used. The values here
    // stay in force when the section gives none or one outside its range.
    uint32_t timeout = 30;
    uint32_t period = 2;
};

Settings g_set;
int g_log = 0;
// The QR that the status, delete and payment-info requests act on. It is set by registerQr for a
// sale, by Pay from payData for a refund and by the constructor from the order-id file, before the
// request functions run.
char g_qrId[41];
char g_payload[257];
ClientHttp *g_client = nullptr;
char g_clientErr[ONLINEPAY_ERROR_SIZE];
// Tick of the last restart of the waiting period, shared by poll and refundPoll. It must be set
// before either wait begins, so that the first request goes out after a full period.
uint32_t g_pollTick = 0;
Payment g_payment;
char g_bearer[300];

const char kMissing[] = "В ответе сервера отсутствуют обязательные поля.";

// Reads the section into g_set and returns 1 only when "url", "id" and "sec" are all present.
// "account" may stay empty, and a missing currency becomes RUB. openClient and the request
// builders read g_set, so this has to succeed before them.
int loadSettings(igUI *ui)
{
    mxml_node_t *s = Settings_findNode(kKey);
    if (!s) {
        MsgBox_show(ui, "ОШИБКА", "Raiffeisen QR\n\nНЕТ СЕКЦИИ НАСТРОЕК", MSGBOX_OK | MSGBOX_ALERT);
        return 0;
    }
    OnlinePay_setting(s, "url", g_set.url, sizeof g_set.url);
    OnlinePay_setting(s, "id", g_set.id, sizeof g_set.id);
    OnlinePay_setting(s, "sec", g_set.key, sizeof g_set.key);
    OnlinePay_setting(s, "account", g_set.account, sizeof g_set.account);
    if (!OnlinePay_setting(s, "currency", g_set.currency, sizeof g_set.currency))
        Str_copy(g_set.currency, "RUB", sizeof g_set.currency);
    g_set.timeout = OnlinePay_settingInRange(s, "timeout", 1, 60, g_set.timeout);
    g_set.period = OnlinePay_settingInRange(s, "period", 1, 10, g_set.period);
    char buf[8];
    if (OnlinePay_setting(s, "log", buf, sizeof buf) && strcmp(buf, "1") == 0)
        g_log = 1;
    if (!g_set.url[0] || !g_set.id[0] || !g_set.key[0]) {
        MsgBox_show(ui, "ОШИБКА", "Raiffeisen QR\n\nНЕ ЗАДАНЫ ОБЯЗАТЕЛЬНЫЕ ПАРАМЕТРЫ",
                    MSGBOX_OK | MSGBOX_ALERT);
        return 0;
    }
    return 1;
}

// Passed to the client as the callback that sets the headers of each request. The longest key
// gives 7 + 255 characters and a NUL, which fits g_bearer.
void addHeaders(ne_request *req)
{
    ne_add_request_header(req, "Content-Type", "application/json");
    Str_format(g_bearer, sizeof g_bearer, "Bearer %s", g_set.key);
    ne_add_request_header(req, "Authorization", g_bearer);
    // neon keeps its own copy of the header value, so the buffer with the key can be wiped as soon
    // as the header is added.
    OPENSSL_cleanse(g_bearer, sizeof g_bearer);
}

// The three kinds of answer carry their status under different names; the first non-empty one is
// taken, in the order QR, payment, refund. A text not in the table gives ST_NONE, just as a
// missing one does.
int statusOf(json_object *a)
{
    static const struct {
        const char *name;
        int code;
    } names[] = {{"NEW", ST_NEW},         {"CANCELLED", ST_CANCELLED}, {"EXPIRED", ST_EXPIRED},
                 {"PAID", ST_PAID},       {"IN_PROGRESS", ST_IN_PROGRESS},
                 {"COMPLETED", ST_COMPLETED}, {"DECLINED", ST_DECLINED},
                 {"NO_INFO", ST_NO_INFO}, {"SUCCESS", ST_SUCCESS}, {"UNKNOWN", ST_UNKNOWN}};
    const char *s = OnlinePay_jsonStr(a, "qrStatus");
    if (!s[0])
        s = OnlinePay_jsonStr(a, "paymentStatus");
    if (!s[0])
        s = OnlinePay_jsonStr(a, "refundStatus");
    for (const auto &n : names)
        if (strcmp(n.name, s) == 0)
            return n.code;
    return ST_NONE;
}

// A path with the id put in as one escaped path segment ("%s" in format): every byte but the
// unreserved ones becomes %XX, so an id cannot reach another path.
void escapedPath(char *buf, size_t size, const char *format, const char *id)
{
    std::string esc;
    // The bytes are read as unsigned because isalnum is undefined for negative values other than
    // EOF. As an example, the id "a/b" becomes "a%2Fb".
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(id ? id : ""); *c; c++) {
        if (isalnum(*c) || *c == '-' || *c == '_' || *c == '.' || *c == '~') {
            esc += (char)*c;
        } else {
            char hex[4];
            Str_format(hex, sizeof hex, "%%%02X", *c);
            esc += hex;
        }
    }
    // The escaped id goes in as an argument, not as part of the format, so its percent signs are
    // not interpreted. A 40-character id grows to at most 120 characters, which leaves room for
    // the fixed parts in the callers' 200-byte buffers.
    Str_format(buf, size, format, esc.c_str());
}

// One request with the log around it: 0 answered (*answer parsed or null), -1 transfer failure
// (with the network error box on ui). status receives the client's result.
int exchange(igUI *ui, const char *method, const char *path, json_object *body, json_object **answer,
             int *rcOut = nullptr, std::string *rawOut = nullptr)
{
    *answer = nullptr;
    const char *text = body ? OnlinePay_jsonText(body) : nullptr;
    char head[300];
    Str_format(head, sizeof head, "REQ %s %s\n", method, path);
    OnlinePay_log(g_log, head, text);
    char *resp = nullptr;
    // This value stands as the result when there is no client, so the request functions can be
    // called after a failed reconnection.
    int rc = CLIENT_ERR_NO_SESSION;
    if (g_client) {
        if (strcmp(method, "POST") == 0)
            rc = g_client->Post(ui, path, text, &resp, addHeaders);
        else if (strcmp(method, "GET") == 0)
            rc = g_client->Get(ui, path, &resp, addHeaders);
        else
            rc = g_client->Delete(ui, path, nullptr, &resp, addHeaders);
    }
    if (rcOut)
        *rcOut = rc;
    // The raw body is copied before the failure branch frees it, because deleteQr needs the bank's
    // error text from a failed request. Asking for it also turns off the network error box here;
    // the caller then decides whether to show one.
    if (rawOut)
        *rawOut = resp ? resp : "";
    Str_format(head, sizeof head, "RESP %s\n", path);
    if (rc < 0) {
        OnlinePay_logError(g_log, rc, g_client ? g_client->GetError() : "");
        delete[] resp;
        if (!rawOut)
            Dlg_showNetworkError(ui, g_client ? g_client->GetError() : "");
        return -1;
    }
    OnlinePay_log(g_log, head, strcmp(method, "DELETE") == 0 && !resp ? "DELETE OK" : resp);
    *answer = resp ? json_tokener_parse(resp) : nullptr;
    // The body is freed here on success and above on failure. The parsed answer belongs to the
    // caller, who releases it with json_object_put; a body that is not JSON gives a null answer
    // although the result is 0.
    delete[] resp;
    return 0;
}

// The error box of an answer that lacks what is needed.
void answerError(igUI *ui, json_object *a, const char *what)
{
    // The polls pass a null ui, so a bad answer during a wait opens no box on top of the dialog.
    if (!ui)
        return;
    char err[512];
    if (!OnlinePay_jsonCp1251(a, "code", err, sizeof err))
        Str_copy(err, kMissing, sizeof err);
    char text[800];
    Str_format(text, sizeof text, "Raiffeisen QR\n\n%s\n%s", what, err);
    MsgBox_show(ui, "ОШИБКА", text, MSGBOX_OK | MSGBOX_ALERT);
}

// A decimal JSON number of kopecks.
json_object *amountNumber(int64_t kopecks)
{
    char text[32];
    // The text is built from whole kopecks and kept with the number, so the JSON shows exactly two
    // fraction digits and no binary rounding: 12345 gives 123.45 and 5 gives 0.05.
    Str_format(text, sizeof text, "%lld.%02lld", (long long)(kopecks / 100), (long long)(kopecks % 100));
    return json_object_new_double_s((double)kopecks / 100.0, text);
}

// Registers the QR and leaves its id in g_qrId and the text to display in g_payload. Both must be
// present in the answer for the result to be 1; otherwise the sale does not go on to the dialog.
int registerQr(igUI *ui, int64_t kopecks, const char *orderNum, const char *info)
{
    json_object *b = json_object_new_object();
    if (g_set.account[0])
        json_object_object_add(b, "account", json_object_new_int64(Dec_toInt64(g_set.account)));
    if (Str_notEmpty(info))
        OnlinePay_jsonAddCp1251(b, "additionalInfo", info);
    json_object_object_add(b, "amount", amountNumber(kopecks));
    json_object_object_add(b, "currency", json_object_new_string(g_set.currency));
    char order[100];
    // The time in seconds is appended so that another attempt with the same order number, made in
    // a later second, gets a different order at the bank. Order "15" at time 1000 becomes
    // "15_1000".
    Str_format(order, sizeof order, "%s_%ld", Str_notEmpty(orderNum) ? orderNum : "1", (long)time(nullptr));
    OnlinePay_jsonAddCp1251(b, "order", order);
    json_object_object_add(b, "qrType", json_object_new_string("QRDynamic"));
    json_object_object_add(b, "sbpMerchantId", json_object_new_string(g_set.id));
    json_object *a = nullptr;
    int rc = exchange(ui, "POST", "/sbp/v1/qr/register", b, &a);
    // The members were handed over to the object when they were added, so this one call releases
    // them too.
    json_object_put(b);
    if (rc != 0)
        return 0;
    Str_copy(g_qrId, OnlinePay_jsonStr(a, "qrId"), sizeof g_qrId);
    Str_copy(g_payload, OnlinePay_jsonStr(a, "payload"), sizeof g_payload);
    int ok = g_qrId[0] && g_payload[0];
    if (!ok)
        answerError(ui, a, "ОШИБКА РЕГИСТРАЦИИ ОПЛАТЫ");
    json_object_put(a);
    return ok;
}

// A GET answering a status; 0 when it failed.
int getStatus(igUI *ui, const char *path, const char *what, json_object **keep = nullptr)
{
    json_object *a = nullptr;
    if (exchange(ui, "GET", path, nullptr, &a) != 0)
        return ST_NONE;
    int s = statusOf(a);
    if (s == ST_NONE)
        answerError(ui, a, what);
    if (keep)
        *keep = a;
    else
        json_object_put(a);
    return s;
}

int getQrStatus(igUI *ui)
{
    char path[200];
    escapedPath(path, sizeof path, "/sbp/v2/qrs/%s", g_qrId);
    return getStatus(ui, path, "ОШИБКА ПОЛУЧЕНИЯ СОСТОЯНИЯ");
}

// 1 deleted; -1 the bank says the QR is paid already; 0 another failure.
int deleteQr(igUI *ui)
{
    char path[200];
    escapedPath(path, sizeof path, "/sbp/v2/qrs/%s", g_qrId);
    json_object *a = nullptr;
    std::string raw;
    int rc = 0;
    exchange(ui, "DELETE", path, nullptr, &a, &rc, &raw);
    json_object_put(a);
    if (rc >= 0)
        return 1;
    // A payment can arrive between the status query and the deletion. The bank then refuses to
    // delete, and both words in its error text tell this case from other failures. No error box is
    // shown, since reverse goes on to refund the payment.
    if (raw.find("ERROR_WRONG_QR_STATUS") != std::string::npos && raw.find("PAID") != std::string::npos) {
        getQrStatus(nullptr);
        return -1;
    }
    Dlg_showNetworkError(ui, g_client ? g_client->GetError() : "");
    return 0;
}

int getPaymentInfo(igUI *ui)
{
    char path[200];
    escapedPath(path, sizeof path, "/sbp/v1/qr/%s/payment-info", g_qrId);
    json_object *a = nullptr;
    int s = getStatus(ui, path, "ОШИБКА ПОЛУЧЕНИЯ ИНФОРМАЦИИ ОБ ОПЛАТЕ", &a);
    // g_payment is filled only for a successful payment; with another status it keeps its earlier
    // content, which is why refundPaid clears it first.
    if (s == ST_SUCCESS) {
        Str_copy(g_payment.qrId, OnlinePay_jsonStr(a, "qrId"), sizeof g_payment.qrId);
        Str_copy(g_payment.order, OnlinePay_jsonStr(a, "order"), sizeof g_payment.order);
        json_object *amount = OnlinePay_jsonGet(a, "amount");
        // The number is taken as text so that refundPaid can turn it into kopecks with
        // OnlinePay_toKopecks, without arithmetic on a double.
        Str_copy(g_payment.amount, amount ? json_object_get_string(amount) : "", sizeof g_payment.amount);
        json_object *t = OnlinePay_jsonGet(a, "transactionId");
        Str_format(g_payment.transactionId, sizeof g_payment.transactionId, "%lld",
                   t ? (long long)json_object_get_int64(t) : 0LL);
    }
    json_object_put(a);
    return s;
}

int createRefund(igUI *ui, int64_t kopecks)
{
    json_object *b = json_object_new_object();
    json_object_object_add(b, "amount", amountNumber(kopecks));
    json_object_object_add(b, "order", json_object_new_string(g_payment.order));
    char refundId[64];
    // The refund id is derived from the order alone, and getRefundStatus builds it the same way.
    // This is how a refund begun before a restart is found again, so the two must be changed
    // together: order "15_1000" has refund "15_1000_r".
    Str_format(refundId, sizeof refundId, "%s_r", g_payment.order);
    json_object_object_add(b, "refundId", json_object_new_string(refundId));
    json_object_object_add(b, "transactionId", json_object_new_string(g_payment.transactionId));
    json_object *a = nullptr;
    int rc = exchange(ui, "POST", "/sbp/v1/refund", b, &a);
    json_object_put(b);
    if (rc != 0)
        return ST_NONE;
    int s = statusOf(a);
    if (s == ST_NONE)
        answerError(ui, a, "ОШИБКА СОЗДАНИЯ ВОЗВРАТА");
    json_object_put(a);
    return s;
}

int getRefundStatus(igUI *ui)
{
    char id[64], path[200];
    Str_format(id, sizeof id, "%s_r", g_payment.order);
    escapedPath(path, sizeof path, "/sbp/v1/refund/%s", id);
    return getStatus(ui, path, "ОШИБКА ПОЛУЧЕНИЯ СОСТОЯНИЯ");
}

// Callback of the waiting box: 0 keeps waiting, 1 means completed, and another status ends the
// wait with 100 added so that it cannot be mistaken for 1. A declined refund gives 107 and a
// failed query 100.
int refundPoll(igEvent *, int)
{
    if (OsGetTickCount() - g_pollTick <= g_set.period * 1000)
        return 0;
    int r = getRefundStatus(nullptr);
    if (r == ST_IN_PROGRESS) {
        g_pollTick = OsGetTickCount();
        return 0;
    }
    if (r == ST_COMPLETED)
        return 1;
    return r + 100;
}

void dropClient()
{
    OnlinePay_closeClient(g_client);
}

// Replaces the current client, closing the old one first so that it does not leak. It uses the
// address and timeout from g_set. On failure g_client is null, which reverse and Pay test before
// they send anything.
int openClient(igUI *ui)
{
    dropClient();
    g_client = OnlinePay_openClient(ui, Settings_findNode(kKey), g_set.url, nullptr, nullptr,
                                    g_set.timeout * 1000, g_clientErr, sizeof g_clientErr);
    return g_client ? 1 : 0;
}

// refundPaid has a third result, -2, which reverse takes as a reason to reconnect and ask the
// user; the values from 0 up are final.
enum { REV_DONE = 1, REV_FAILED = 0 };

// Refunds the paid QR g_qrId (wantKop > 0: only when that is the paid amount). REV_DONE only when
// the bank reports the refund completed; -2 to retry after a connection failure.
int refundPaid(igUI *ui, int64_t wantKop)
{
    memset(&g_payment, 0, sizeof g_payment);
    if (getPaymentInfo(ui) != ST_SUCCESS)
        return -2;
    int64_t paid = 0;
    if (OnlinePay_toKopecks(g_payment.amount, &paid) != 0) {
        answerError(ui, nullptr, "ОШИБКА ПОЛУЧЕНИЯ ИНФОРМАЦИИ ОБ ОПЛАТЕ");
        return REV_FAILED;
    }
    // Only the full amount can be refunded: a request for 5000 kopecks of a payment of 10000 ends
    // here. With wantKop 0 the check is left out and whatever was paid goes back.
    if (wantKop > 0 && wantKop != paid) {
        MsgBox_show(ui, "ОШИБКА", "Raiffeisen QR\n\nЧАСТИЧНЫЙ ВОЗВРАТ НЕ ПОДДЕРЖИВАЕТСЯ",
                    MSGBOX_OK | MSGBOX_ALERT);
        return REV_FAILED;
    }
    // A refund asked for before (an interrupted one) is followed, not made twice.
    int r = getRefundStatus(nullptr);
    if (r != ST_IN_PROGRESS && r != ST_COMPLETED)
        r = createRefund(ui, paid);
    if (r == ST_IN_PROGRESS) {
        // Without a ui there is no waiting box, so a refund still in progress counts as not done.
        if (!ui)
            return REV_FAILED;
        g_pollTick = OsGetTickCount();
        int w = MsgBox_showEx(ui, "ПОДОЖДИТЕ",
                              "Raiffeisen QR\n\nОЖИДАНИЕ ПОДТВЕРЖДЕНИЯ ВОЗРАТА ОТ БАНКА",
                              MSGBOX_CANCEL | MSGBOX_RAW, 0, refundPoll);
        // Undoes the coding of refundPoll: 107 becomes ST_DECLINED and 100 becomes ST_NONE, which
        // falls through to -2 and so to a retry.
        if (w == 1)
            r = ST_COMPLETED;
        else if (w > 99)
            r = w - 100;
        else
            return REV_FAILED; // the user stopped waiting: the refund is not confirmed
    }
    if (r == ST_COMPLETED)
        return REV_DONE;
    if (r == ST_DECLINED) {
        MsgBox_show(ui, "ВНИМАНИЕ", "Raiffeisen QR\n\nВОЗВРАТ ОТКЛОНЕН БАНКОМ", MSGBOX_OK);
        return REV_FAILED;
    }
    return -2;
}

// Settles g_qrId: deletes a QR not paid, refunds a paid one. 1 nothing more is needed; 0 the
// user gave up or the bank declined.
int reverse(igUI *ui, int64_t wantKop)
{
    for (;;) {
        if (g_client || openClient(ui)) {
            int s = getQrStatus(ui);
            if (s != ST_NONE) {
                int d = 0;
                if (s == ST_CANCELLED || s == ST_UNKNOWN)
                    return REV_DONE;
                // Every status other than paid, cancelled or unknown leads to a deletion, expired
                // and in progress included. wantKop plays no part here; it matters only once money
                // has to be returned.
                if (s != ST_PAID) {
                    d = deleteQr(ui);
                    if (d == 1)
                        return REV_DONE;
                }
                if (s == ST_PAID || d == -1) {
                    int r = refundPaid(ui, wantKop);
                    if (r >= 0)
                        return r;
                }
            }
            // Reached after a failed status query, a failed deletion or -2 from refundPaid.
            // Dropping the client makes the next pass open a new connection. Without a ui the
            // question answers 0, which ends the loop.
            dropClient();
        }
        if (!OnlinePay_askRetry(ui, kTitle))
            return REV_FAILED;
    }
}

void restartPoll() { g_pollTick = OsGetTickCount(); }

// Callback of the QR dialog, with the results OnlinePay_runQrDialog expects: 0 keeps showing the
// QR, 1 is paid, 100 asks for a reconnection and 101 is not accepted. Only "NEW" continues the
// wait, so "IN_PROGRESS" also ends it with 101 and Pay then reverses the sale.
int poll(igEvent *, int)
{
    if (OsGetTickCount() - g_pollTick <= g_set.period * 1000)
        return 0;
    int s = getQrStatus(nullptr);
    if (s == ST_NONE)
        return 100;
    if (s == ST_NEW) {
        restartPoll();
        return 0;
    }
    return s == ST_PAID ? 1 : 101;
}

// Runs without boxes, since OnlinePay_runQrDialog asks the user itself between attempts. The new
// client is stored in g_client, where the next poll picks it up.
int reconnect() { return openClient(nullptr); }

class OnlinePay_RaiffeisenQR : public OnlinePay {
public:
    explicit OnlinePay_RaiffeisenQR(igUI *ui)
    {
        g_set = Settings();
        Str_copy(g_set.currency, "RUB", sizeof g_set.currency);
        if (!Settings_findNode(kKey))
            return;
        m_enabled = 1;
        char id[kOrderIdRecord + 1];
        // The leftover id is looked for first, so a start without an open order brings no boxes
        // about incomplete settings and makes no connection.
        if (!OnlinePay_loadOrderId(kKey, id, sizeof id) || !loadSettings(ui))
            return;
        int ensured = Conn_ensure(ui, 1);
        if (Conn_isUp() == 1) {
            Str_copy(g_qrId, id, sizeof g_qrId);
            // With amount 0 a leftover QR is deleted if unpaid and refunded in full if paid. The
            // file goes only on success; otherwise it stays and the next start tries again.
            if (reverse(ui, 0) == REV_DONE)
                OnlinePay_removeOrderId(kKey);
            dropClient();
        }
        Conn_routeOrClose(ensured);
    }
    const char *GetName() override { return kKey; }
    const char *GetTitle() override { return kTitle; }
    int Pay(igUI *ui, const char *orderNum, const char *orderInfo, const char *total,
            uint16_t operation, uint16_t cancel, char *outAmount, char *payData, char *auth,
            char *rrn) override;
    void Service(igUI *ui) override
    {
        // Refreshes the timeout, period and log flag that the dialog is given. The result is
        // ignored because incomplete settings are just what the dialog is there to fill in.
        loadSettings(nullptr);
        static const char *const extra[] = {"account", nullptr};
        OnlinePay_settingsDialog(ui, kKey, "raiffeisenqr_dlg_edit_sets.xml", extra, g_set.timeout,
                                 g_set.period, g_log);
    }
};

int OnlinePay_RaiffeisenQR::Pay(igUI *ui, const char *orderNum, const char *orderInfo,
                                const char *total, uint16_t operation, uint16_t cancel,
                                char *outAmount, char *payData, char *, char *)
{
    // The operation, settings and amount are checked before the connection is brought up, so a
    // refused request causes no traffic. Once Conn_ensure has run, each way out passes its result
    // to Conn_routeOrClose.
    if (OnlinePay_acceptOperation(ui, kTitle, operation, cancel, total, outAmount) != 0)
        return -1;
    if (!loadSettings(ui))
        return -1;
    int64_t kopecks = 0;
    if (OnlinePay_checkAmount(ui, kTitle, total, &kopecks) != 0)
        return -1;
    int ensured = Conn_ensure(ui, 1);
    if (ensured < 0 || Conn_isUp() != 1) {
        Conn_routeOrClose(ensured);
        return -1;
    }
    int result = -1;
    if (openClient(ui)) {
        MsgBox_show(ui, "ПОДОЖДИТЕ", "Raiffeisen QR\n\nСОЕДИНЕНИЕ С СЕРВИСОМ", MSGBOX_VIEW);
        if (operation == ONLINEPAY_OP_REFUND || cancel) {
            // For a refund payData holds the QR id that the original sale returned in it. The
            // amount goes along to reverse, so a partial refund of a paid QR is refused.
            Str_copy(g_qrId, payData ? payData : "", sizeof g_qrId);
            if (reverse(ui, kopecks) == REV_DONE)
                result = 0;
        } else if (registerQr(ui, kopecks, orderNum, orderInfo)) {
            if (payData)
                Str_copy(payData, g_qrId, ONLINEPAY_DATA_SIZE);
            // Saved before the QR is shown, so that after an interruption during the dialog the
            // constructor finds the id at the next start and settles it.
            OnlinePay_saveOrderId(kKey, g_qrId, kOrderIdRecord);
            int r = OnlinePay_runQrDialog(ui, kTitle, g_payload, poll, restartPoll, reconnect);
            bool settled = false;
            if (r == ONLINEPAY_QR_PAID) {
                result = 0;
                settled = true;
            } else {
                // The client is null here when the dialog ended after failed reconnections;
                // deleteQr needs an open one.
                if (!g_client)
                    openClient(ui);
                // The buyer was told the sale is off: a QR paid while it was being deleted is
                // refunded by the reversal below, never kept as a sale.
                if (r == ONLINEPAY_QR_USER_CANCEL && deleteQr(ui) == 1)
                    settled = true;
                // The result stays -1 even when the reversal succeeds: settled only says that
                // nothing is open at the bank, not that the sale went through.
                if (!settled)
                    settled = reverse(ui, 0) == REV_DONE;
            }
            // The file goes only once nothing is left open at the bank.
            if (settled)
                OnlinePay_removeOrderId(kKey);
        }
    }
    dropClient();
    Conn_routeOrClose(ensured);
    return result;
}

} // namespace

// An object is returned even when the settings section is missing; its enabled flag then stays 0,
// and that flag, not a null pointer, tells that the provider is off.
OnlinePay *OnlinePay_newRaiffeisenQR(igUI *ui) { return new OnlinePay_RaiffeisenQR(ui); }
