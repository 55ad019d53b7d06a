// Tinkoff QR provider ("tinkoffqr", "Tinkoff EACQ"): payments of the bank's e-acquiring JSON API.
// A sale creates a payment (/Init), shows its QR code (/GetQr) and polls its state (/GetState)
// until it is confirmed; an unpaid sale, a refund and a cancellation cancel the payment
// (/Cancel, with the amount for a refund). Every request carries a SHA-256 token of its own
// members and the terminal's password. A payment left over by an interruption is cancelled at
// the next start.
#include "payments/onlinepay.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include <ne_request.h>

#include "comms/clienthttp.h"
#include "comms/conn.h"
#include "comms/connprofile.h"
#include "fiscal/fiscal.h"
#include "foundation/settings.h"
#include "foundation/str.h"
#include "platform/ig/ig.h"
#include "platform/os/os.h"
#include "platform/os/os_sha.h"
#include "ui/dialog.h"
#include "ui/msgbox.h"

namespace {

const char kKey[] = "tinkoffqr";
const char kTitle[] = "Tinkoff EACQ";
// Length of the record that holds a payment id on disk. The constructor's buffer adds one byte for
// the terminator.
const size_t kOrderIdRecord = 37;

// ST_NONE is what stateNumber gives for a name it does not know, and request treats it as a failed
// answer. ST_UNKNOWN is different: it is a state the service names itself, so the request succeeds
// and poll ends on it.
enum {
    ST_NONE = 0, ST_NEW = 1, ST_CANCELED = 2, ST_PREAUTHORIZING = 3, ST_FORM_SHOWED = 4,
    ST_3DS_CHECKING = 6, ST_3DS_CHECKED = 7, ST_AUTH_FAIL = 8, ST_AUTHORIZED = 9,
    ST_REVERSING = 10, ST_REVERSED = 11, ST_CONFIRMING = 12, ST_CONFIRMED = 13,
    ST_REFUNDING = 14, ST_PARTIAL_REFUNDING = 15, ST_REFUNDED = 16, ST_REJECTED = 17,
    ST_PARTIAL_REFUNDED = 18, ST_DEADLINE_EXPIRED = 19, ST_UNKNOWN = 255,
};
const struct {
    const char *name;
    int number;
} kStates[] = {
    {"NEW", ST_NEW}, {"CANCELED", ST_CANCELED}, {"PREAUTHORIZING", ST_PREAUTHORIZING},
    {"FORM_SHOWED", ST_FORM_SHOWED}, {"3DS_CHECKING", ST_3DS_CHECKING},
    {"3DS_CHECKED", ST_3DS_CHECKED}, {"AUTH_FAIL", ST_AUTH_FAIL}, {"AUTHORIZED", ST_AUTHORIZED},
    {"REVERSING", ST_REVERSING}, {"REVERSED", ST_REVERSED}, {"CONFIRMING", ST_CONFIRMING},
    {"CONFIRMED", ST_CONFIRMED}, {"REFUNDING", ST_REFUNDING},
    {"PARTIAL_REFUNDING", ST_PARTIAL_REFUNDING}, {"REFUNDED", ST_REFUNDED},
    {"REJECTED", ST_REJECTED}, {"PARTIAL_REFUNDED", ST_PARTIAL_REFUNDED},
    {"DEADLINE_EXPIRED", ST_DEADLINE_EXPIRED}, {"UNKNOWN", ST_UNKNOWN},
};

struct StateRecord {
    char paymentId[51];
    char amount[16];
};

struct Settings {
    char url[256];
    char id[128];
    char sec[128];
    char currency[8];
    uint32_t timeout;
    uint32_t period;
};

Settings g_set;
int g_log = 0;
// The payment being worked on. Init and GetQr answers set it, a refund takes it from the stored
// payment data, and a restart takes it from the order-id file. byPaymentId sends whatever is here,
// so it must be set first.
char g_paymentId[37];
ClientHttp *g_client = nullptr;
char g_clientErr[ONLINEPAY_ERROR_SIZE];
char g_error[8];
uint32_t g_pollTick = 0;
char g_qr[257];
char g_paymentUrl[257];
StateRecord g_state;

// Called once, by the constructor. loadSettings later passes the values already in g_set as
// fallbacks, so these defaults must be in place before it first runs.
void setDefaults()
{
    OPENSSL_cleanse(&g_set, sizeof g_set);
    Str_copy(g_set.currency, "643", sizeof g_set.currency);
    g_set.timeout = 30;
    g_set.period = 2;
}

// Returns 1 when the provider can work and 0 otherwise, unlike the functions here that use 0 for
// success. Address, terminal id and password are required; currency, timeout and period have
// defaults.
int loadSettings(igUI *ui)
{
    mxml_node_t *s = Settings_findNode(kKey);
    if (!s) {
        MsgBox_show(ui, "ОШИБКА", "Tinkoff EACQ\n\nНЕТ СЕКЦИИ НАСТРОЕК", MSGBOX_OK | MSGBOX_ALERT);
        return 0;
    }
    OnlinePay_setting(s, "url", g_set.url, sizeof g_set.url);
    OnlinePay_setting(s, "id", g_set.id, sizeof g_set.id);
    OnlinePay_setting(s, "sec", g_set.sec, sizeof g_set.sec);
    char buf[16];
    if (OnlinePay_setting(s, "currency", buf, sizeof buf))
        Str_copy(g_set.currency, buf, sizeof g_set.currency);
    g_set.timeout = OnlinePay_settingInRange(s, "timeout", 1, 60, g_set.timeout);
    g_set.period = OnlinePay_settingInRange(s, "period", 1, 10, g_set.period);
    if (OnlinePay_setting(s, "log", buf, sizeof buf) && Str_toUInt(buf) == 1)
        g_log = 1;
    if (!g_set.url[0] || !g_set.id[0] || !g_set.sec[0]) {
        MsgBox_show(ui, "ОШИБКА", "Tinkoff EACQ\n\nНЕ ЗАДАНЫ ОБЯЗАТЕЛЬНЫЕ ПАРАМЕТРЫ",
                    MSGBOX_OK | MSGBOX_ALERT);
        return 0;
    }
    return 1;
}

void addHeaders(ne_request *req) { ne_add_request_header(req, "content-type", "application/json"); }

// The "Token" member: SHA-256 of the values of the string and boolean members and the password,
// ordered by member name.
void addToken(json_object *obj)
{
    // For a state query with TerminalKey "T1", PaymentId "7" and password "pw", the names sort as
    // Password, PaymentId, TerminalKey, so "pw7T1" is hashed. The names decide the order but are
    // not hashed themselves.
    std::vector<std::pair<std::string, std::string>> pairs;
    json_object_object_foreach(obj, name, value) {
        if (pairs.size() >= 255)
            break;
        if (json_object_is_type(value, json_type_string))
            pairs.emplace_back(name, json_object_get_string(value));
        else if (json_object_is_type(value, json_type_boolean))
            pairs.emplace_back(name, json_object_get_boolean(value) ? "true" : "false");
    }
    pairs.emplace_back("Password", g_set.sec);
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    std::string joined;
    for (const auto &p : pairs)
        joined += p.second;
    uint8_t digest[32];
    char hex[65] = "";
    if (OsSHA(256, joined.data(), joined.size(), digest) == 32)
        for (int i = 0; i < 32; i++)
            Str_appendFormat(hex, sizeof hex, "%02x", digest[i]);
    // Both the joined text and the pairs hold copies of the password, so they are overwritten
    // before their memory is released.
    OPENSSL_cleanse(&joined[0], joined.size());
    for (auto &p : pairs)
        OPENSSL_cleanse(&p.second[0], p.second.size());
    // Added after the hash, so the token does not cover itself. A second call on the same object
    // would take the old Token in as a string member and give a different value.
    json_object_object_add(obj, "Token", json_object_new_string(hex));
}

int stateNumber(const char *s)
{
    for (const auto &st : kStates)
        if (strcmp(st.name, s) == 0)
            return st.number;
    return ST_NONE;
}

// These values index kPaths and kLabels, so the three lists have to keep the same order and
// length.
enum { REQ_INIT, REQ_GETQR, REQ_GETSTATE, REQ_CANCEL };
const char *const kPaths[] = {"/Init", "/GetQr", "/GetState", "/Cancel"};
const char *const kLabels[] = {"ОШИБКА СОЗДАНИЯ ОПЛАТЫ", "ОШИБКА ПОЛУЧЕНИЯ QR",
                               "ОШИБКА ПОЛУЧЕНИЯ СОСТОЯНИЯ", "ОШИБКА ОТМЕНЫ ПЛАТЕЖА"};

// Outcome of one request: the answer succeeded (state number for /GetState in *state).
enum { R_OK = 0, R_TRANSFER = -1, R_ANSWER = -2 };

int request(igUI *ui, int kind, json_object *obj, int *state)
{
    if (kind == REQ_GETSTATE || kind == REQ_CANCEL)
        g_error[0] = '\0';
    // Takes ownership of obj and releases it on both the failure and the answer path, so callers
    // must not touch it afterwards. It has to be complete by now, since a member added after the
    // token would not be covered by it.
    addToken(obj);
    const char *path = kPaths[kind];
    char head[64];
    Str_format(head, sizeof head, "REQ %s\n", path);
    const char *body = OnlinePay_jsonText(obj);
    OnlinePay_log(g_log, head, body);
    char *answer = nullptr;
    // Without a client an error code stands in for the Post, which is why the failure branch
    // checks g_client before asking it for its text. obj is released only after Post has returned,
    // since body was made from it.
    int rc = g_client ? g_client->Post(ui, path, body, &answer, addHeaders) : CLIENT_ERR_NO_SESSION;
    Str_format(head, sizeof head, "RESP %s\n", path);
    if (rc < 0) {
        OnlinePay_logError(g_log, rc, g_client ? g_client->GetError() : "");
        OnlinePay_log(g_log, head, answer);
        delete[] answer;
        json_object_put(obj);
        Dlg_showNetworkError(ui, g_client ? g_client->GetError() : "");
        return R_TRANSFER;
    }
    json_object_put(obj);
    OnlinePay_log(g_log, head, answer);
    json_object *a = answer ? json_tokener_parse(answer) : nullptr;
    delete[] answer;
    json_object *success = OnlinePay_jsonGet(a, "Success");
    // Success must be a JSON boolean that is true. The string "true", a missing member or an
    // answer that does not parse all count as failure.
    bool ok = success && json_object_is_type(success, json_type_boolean) &&
              json_object_get_boolean(success);
    char errText[1024] = "";
    if (ok) {
        if (kind == REQ_INIT) {
            Str_copy(g_paymentId, OnlinePay_jsonStr(a, "PaymentId"), sizeof g_paymentId);
            Str_copy(g_paymentUrl, OnlinePay_jsonStr(a, "PaymentURL"), sizeof g_paymentUrl);
            // A successful answer without the id or the URL is turned into a failure, because the
            // following steps cannot work without them. The GetQr branch does the same for its
            // code.
            ok = g_paymentId[0] && g_paymentUrl[0];
        } else if (kind == REQ_GETQR) {
            Str_copy(g_paymentId, OnlinePay_jsonStr(a, "PaymentId"), sizeof g_paymentId);
            Str_copy(g_qr, OnlinePay_jsonStr(a, "Data"), sizeof g_qr);
            ok = g_paymentId[0] && g_qr[0];
        } else if (kind == REQ_GETSTATE) {
            int st = stateNumber(OnlinePay_jsonStr(a, "Status"));
            if (state)
                *state = st;
            if (st == ST_CONFIRMED) {
                json_object *amount = OnlinePay_jsonGet(a, "Amount");
                Str_copy(g_state.paymentId, OnlinePay_jsonStr(a, "PaymentId"), sizeof g_state.paymentId);
                Str_copy(g_state.amount, amount ? json_object_get_string(amount) : "", sizeof g_state.amount);
            }
            // A status name missing from kStates makes the request fail even though the service
            // reported success, so callers never act on a state they cannot interpret.
            ok = st != ST_NONE;
        }
    } else {
        json_object *code = OnlinePay_jsonGet(a, "ErrorCode");
        Str_copy(g_error, code ? json_object_get_string(code) : "", sizeof g_error);
        char msg[512], details[512];
        OnlinePay_jsonCp1251(a, "Message", msg, sizeof msg);
        OnlinePay_jsonCp1251(a, "Details", details, sizeof details);
        if (msg[0] || details[0])
            Str_format(errText, sizeof errText, "%s\n%s", msg, details);
        if (!a)
            Str_copy(errText, "НЕВЕРНЫЙ ОТВЕТ СЕРВЕРА", sizeof errText);
    }
    json_object_put(a);
    // With a null ui the failure is only returned. poll relies on this, since it runs while the QR
    // dialog is open.
    if (!ok && ui) {
        char text[1400];
        Str_format(text, sizeof text, "%s\n\n%s\n", kTitle, kLabels[kind]);
        if (g_error[0])
            Str_appendFormat(text, sizeof text, "%s\n", g_error);
        Str_cat(text, errText, sizeof text);
        MsgBox_show(ui, "ОШИБКА", text, MSGBOX_OK | MSGBOX_ALERT);
    }
    return ok ? R_OK : R_ANSWER;
}

json_object *newRequest()
{
    json_object *o = json_object_new_object();
    json_object_object_add(o, "TerminalKey", json_object_new_string(g_set.id));
    return o;
}

int init(igUI *ui, const char *orderId, const char *info, int64_t kopecks)
{
    json_object *o = newRequest();
    json_object_object_add(o, "OrderId", json_object_new_string(orderId));
    json_object_object_add(o, "Currency", json_object_new_string(g_set.currency));
    OnlinePay_jsonAddCp1251(o, "Description", info);
    json_object_object_add(o, "Amount", json_object_new_int64(kopecks));
    return request(ui, REQ_INIT, o, nullptr);
}

// An amount of 0 or less is left out. The default of -1 therefore gives a plain query or a
// cancellation of the whole payment, while 15000 on a /Cancel asks for 150 roubles back.
int byPaymentId(igUI *ui, int kind, int *state, int64_t amount = -1)
{
    json_object *o = newRequest();
    json_object_object_add(o, "PaymentId", json_object_new_string(g_paymentId));
    if (amount > 0)
        json_object_object_add(o, "Amount", json_object_new_int64(amount));
    return request(ui, kind, o, state);
}

void dropClient()
{
    OnlinePay_closeClient(g_client);
}

// Closes the previous connection before opening another, so g_client refers to one client at most.
// The timeout is kept in seconds and passed in milliseconds: 30 becomes 30000. Returns 1 or 0.
int openClient(igUI *ui)
{
    dropClient();
    g_client = OnlinePay_openClient(ui, Settings_findNode(kKey), g_set.url, nullptr, nullptr,
                                    g_set.timeout * 1000, g_clientErr, sizeof g_clientErr);
    return g_client ? 1 : 0;
}

// Settles the payment g_paymentId: nothing when it is cancelled, reversed or refunded already,
// else /Cancel (with amount when above 0). 1 done; 0 the user gave up.
int recover(igUI *ui, int64_t amount)
{
    for (;;) {
        if (g_client || openClient(ui)) {
            // The state is asked for in every round before anything is cancelled. If the answer to
            // a full cancellation was lost, the next round sees the payment as cancelled or
            // refunded and finishes without sending it again.
            int state = ST_NONE;
            int r = byPaymentId(ui, REQ_GETSTATE, &state);
            if (r == R_OK && (state == ST_CANCELED || state == ST_REVERSED || state == ST_REFUNDED))
                return 1;
            if (r == R_OK && byPaymentId(ui, REQ_CANCEL, nullptr, amount) == R_OK)
                return 1;
            // A failed step drops the connection, so a retry starts with a new one instead of the
            // one that has just failed.
            dropClient();
        }
        if (!OnlinePay_askRetry(ui, kTitle))
            return 0;
    }
}

void restartPoll() { g_pollTick = OsGetTickCount(); }

// Idle callback of the QR dialog: 0 keeps waiting, 1 means confirmed, 100 a failed query and 101 a
// state that ends the payment without money, such as REJECTED or DEADLINE_EXPIRED. With a period
// of 2 it sends nothing until more than 2000 ms have passed since restartPoll.
int poll(igEvent *, int)
{
    if (OsGetTickCount() - g_pollTick <= g_set.period * 1000)
        return 0;
    int state = ST_NONE;
    if (byPaymentId(nullptr, REQ_GETSTATE, &state) != R_OK)
        return 100;
    switch (state) {
    case ST_CONFIRMED:
        return 1;
    case ST_NEW:
    case ST_PREAUTHORIZING:
    case ST_FORM_SHOWED:
    case ST_3DS_CHECKING:
    case ST_3DS_CHECKED:
    case ST_AUTHORIZED:
    // AUTHORIZED and CONFIRMING still count as waiting: the sale is accepted on CONFIRMED alone.
    // The timer restarts after the answer, so a slow query does not lead straight into the next
    // one.
    case ST_CONFIRMING:
        // Not final yet: the buyer or the bank is still at it.
        restartPoll();
        return 0;
    default:
        return 101;
    }
}

int reconnect() { return openClient(nullptr); }

class OnlinePay_TinkoffQR : public OnlinePay {
public:
    explicit OnlinePay_TinkoffQR(igUI *ui)
    {
        setDefaults();
        if (!Settings_findNode(kKey))
            return;
        m_enabled = 1;
        char id[kOrderIdRecord + 1];
        // The settings are loaded here only if a payment was left over, otherwise Pay or Service
        // loads them. m_enabled is already set, so a failed clean-up does not take the provider
        // out of use.
        if (!OnlinePay_loadOrderId(kKey, id, sizeof id) || !loadSettings(ui))
            return;
        int ensured = Conn_ensure(ui, 1);
        if (Conn_isUp() == 1) {
            Str_copy(g_paymentId, id, sizeof g_paymentId);
            // The -1 cancels the whole payment. If the user gives up or there is no connection,
            // the file stays and the next start tries again.
            if (recover(ui, -1))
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
        loadSettings(nullptr);
        OnlinePay_settingsDialog(ui, kKey, "tinkoffqr_dlg_edit_sets.xml", nullptr, g_set.timeout,
                                 g_set.period, g_log);
    }
};

int OnlinePay_TinkoffQR::Pay(igUI *ui, const char *orderNum, const char *orderInfo,
                             const char *total, uint16_t operation, uint16_t cancel,
                             char *outAmount, char *payData, char *auth, char *)
{
    if (OnlinePay_acceptOperation(ui, kTitle, operation, cancel, total, outAmount) != 0)
        return -1;
    if (!loadSettings(ui))
        return -1;
    int64_t kopecks = 0;
    if (OnlinePay_checkAmount(ui, kTitle, total, &kopecks) != 0)
        return -1;
    // Settings and amount are checked first, so bad input ends the call before any connection is
    // made. Past this point each exit passes ensured to Conn_routeOrClose.
    int ensured = Conn_ensure(ui, 1);
    if (ensured < 0 || Conn_isUp() != 1) {
        Conn_routeOrClose(ensured);
        return -1;
    }
    int result = -1;
    if (openClient(ui)) {
        MsgBox_show(ui, "ПОДОЖДИТЕ", "Tinkoff EACQ\n\nСОЕДИНЕНИЕ С СЕРВИСОМ", MSGBOX_VIEW);
        if (operation == ONLINEPAY_OP_REFUND || cancel) {
            // For a refund or cancellation payData is an input: the payment id that the sale put
            // there. Null is turned into an empty id.
            Str_copy(g_paymentId, payData ? payData : "", sizeof g_paymentId);
            // The amount goes with the cancellation, so a partial refund stays partial.
            if (recover(ui, kopecks))
                result = 0;
        } else {
            char orderId[ONLINEPAY_ORDER_SIZE];
            if (Str_notEmpty(orderNum)) {
                Str_copy(orderId, orderNum, sizeof orderId);
            } else {
                // Without an order number one is made from the register's serial number and the
                // local time, for example 240315143005 for 14:30:05 on 15 March 2024. These 12
                // digits and the terminator fit in stamp.
                time_t now = time(nullptr);
                struct tm tmv;
                char stamp[16];
                strftime(stamp, sizeof stamp, "%y%m%d%H%M%S", localtime_r(&now, &tmv));
                Str_format(orderId, sizeof orderId, "%s%s", Fiscal_getKktSerial(), stamp);
            }
            g_paymentId[0] = '\0';
            if (init(ui, orderId, orderInfo, kopecks) == R_OK) {
                bool paid = false;
                bool filed = false;
                if (byPaymentId(ui, REQ_GETQR, nullptr) == R_OK) {
                    if (payData)
                        Str_copy(payData, g_paymentId, ONLINEPAY_DATA_SIZE);
                    // Written before the dialog opens, so if the program stops while the customer
                    // is paying, the constructor finds the id at the next start and cancels the
                    // payment. filed records whether there is a file to remove later.
                    filed = OnlinePay_saveOrderId(kKey, g_paymentId, kOrderIdRecord) == 0;
                    memset(&g_state, 0, sizeof g_state);
                    Str_copy(g_state.paymentId, g_paymentId, sizeof g_state.paymentId);
                    paid = OnlinePay_runQrDialog(ui, kTitle, g_qr, poll, restartPoll, reconnect) ==
                           ONLINEPAY_QR_PAID;
                }
                if (paid) {
                    if (auth)
                        auth[0] = '\0';
                    result = 0;
                    // Removed as soon as the payment is confirmed; a file left here would make the
                    // next start cancel a paid sale.
                    OnlinePay_removeOrderId(kKey);
                } else {
                    // The dialog may have ended with the connection lost, so a new one is opened
                    // for the cancellation. This branch also handles a failed GetQr, where the
                    // payment already exists at the bank but no file has been written.
                    if (!g_client)
                        openClient(ui);
                    // The file goes only once the bank has cancelled the payment.
                    if (byPaymentId(ui, REQ_CANCEL, nullptr) == R_OK && filed)
                        OnlinePay_removeOrderId(kKey);
                }
            }
        }
    }
    dropClient();
    Conn_routeOrClose(ensured);
    return result;
}

} // namespace

OnlinePay *OnlinePay_newTinkoffQR(igUI *ui) { return new OnlinePay_TinkoffQR(ui); }
