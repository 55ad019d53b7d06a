// Sendy provider ("sendy", "Sendy"): the customer presents a 26-digit payment code, which the
// scanner reads; the terminal pays an invoice of its own numbering with it. Every request is a
// JSON document signed with the terminal's ECDSA P-256 key (registered once by the activation).
// An invoice is always asked for before it is paid again, so a payment that went through is found
// rather than repeated. Sales only; no order-id file and no QR dialog.
#include "payments/onlinepay.h"

#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <ne_request.h>

#include "comms/clienthttp.h"
#include "comms/conn.h"
#include "comms/connprofile.h"
#include "devices/scan.h"
#include "fiscal/fiscal.h"
#include "fiscal/prn.h"
#include "foundation/datetime.h"
#include "foundation/path.h"
#include "foundation/settings.h"
#include "foundation/str.h"
#include "foundation/text.h"
#include "platform/ig/ig.h"
#include "platform/os/os.h"
#include "platform/os/sandbox.h"
#include "ui/dialog.h"
#include "ui/msgbox.h"

namespace {

const char kKey[] = "sendy";
const char kTitle[] = "Sendy";
const char kErrTitle[] = "ОШИБКА SENDY";
const char kPrivate[] = "sendy_private.pem";
const char kPublic[] = "sendy_public.pem";
const char kInvoiceFile[] = "sendy_invoice";
// A payment the service still processes is asked for again this often, this many times.
const unsigned kProcessingWaitMs = 2000;
const int kProcessingPolls = 5;

// Nonzero makes the next requestSynced call send a settings request first. The provider's
// constructor sets it, so the first synced request after start is preceded by a refresh, and an
// Errno 405 sets it again.
int g_resync = 0;
// Outcome of the last request call: -1 while no usable answer has come, 0 on success, else the
// Errno of the answer. Pay chooses its next step by it, so it must be read before another request
// overwrites it.
int g_errno = -1;
int g_log = 0;
char g_code[32];
// Passed through a global because the addHeaders callback receives nothing but the ne_request. It
// is filled by sign just before the Post and wiped right after it.
char g_signature[200];
char g_timeoutText[16];
// Hand-over buffer from the scanIdle callback to scanCode and then to Pay. It has room for 31
// characters, so a code longer than 26 can still be told apart by Pay's length check.
char g_scanned[32];

// Fallback text for an Errno when the answer has no message of its own. Exact codes are looked up
// before the ranges, so 503 gives its own line while 650 gives the general receipt text. A code
// that matches neither, such as the -1 of a failed transfer, gives an empty string, never null.
const char *errnoText(int e)
{
    static const struct {
        int code;
        const char *text;
    } table[] = {
        {300, "ОШИБКА ПРИ АКТИВАЦИИ POS ТЕРМИНАЛА. НЕПРАВИЛЬНЫЙ НОМЕР ИЛИ КОД АКТИВАЦИИ."},
        {301, "POS ТЕРМИНАЛ УЖЕ АКТИВИРОВАН"},
        {302, "POS ТЕРМИНАЛ ЗАБЛОКИРОВАН"},
        {303, "POS ТЕРМИНАЛ ДЕАКТИВИРОВАН. ЗАПРОСИТЕ АКТИВАЦИЮ ТЕРМИНАЛА."},
        {304, "АКТИВАЦИЯ ЗАБЛОКИРОВАНА. СГЕНЕРИРУЙТЕ НОВЫЙ КОД АКТИВАЦИИ."},
        {400, "СИНТАКСИЧЕСКАЯ ОШИБКА ЗАПРОСА"},
        {401, "ТЕРМИНАЛ НЕ НАЙДЕН ИЛИ НЕ АВТОРИЗОВАН"},
        {403, "ТЕРМИНАЛ ВРЕМЕННО ЗАБЛОКИРОВАН"},
        {405, "ЗАПРОС НЕ РАЗРЕШЁН ДЛЯ ТЕРМИНАЛА"},
        {408, "ТАЙМ-АУТ ЗАПРОСА"},
        {429, "ОГРАНИЧЕНИЕ НА ЧИСЛО ЗАПРОСОВ С ТЕРМИНАЛА"},
        {500, "ВНУТРЕННЯЯ ОШИБКА СЕРВЕРА"},
        {503, "СЕРВЕР ВРЕМЕННО НЕДОСТУПЕН"},
    };
    if (e == 0)
        return "ПРОИЗОШЛА ОШИБКА";
    for (const auto &t : table)
        if (t.code == e)
            return t.text;
    if (e >= 600 && e <= 699)
        return "ОШИБКА ЧЕКА";
    if (e >= 700 && e <= 799)
        return "ОШИБКА ТРАНЗАКЦИИ";
    return "";
}

// Joins directory and name without putting a separator between them, so the data directory has to
// end with its own slash.
void dataPath(const char *name, char *buf, size_t size)
{
    Str_format(buf, size, "%s%s", Path_getDataDir(), name);
}

void addHeaders(ne_request *req)
{
    ne_add_request_header(req, "Content-Type", "application/json");
    ne_add_request_header(req, "X-Signature", g_signature);
    ne_add_request_header(req, "Accept-Language", "ru");
    ne_add_request_header(req, "X-Timeout", g_timeoutText);
}

// Base64 of the DER ECDSA SHA-256 signature of body with the key of the PEM file; 0 or -1.
int sign(const char *keyFile, const std::string &body, char *out, size_t size)
{
    // Emptied first, so a failure on the way leaves an empty string rather than the signature of
    // an earlier request.
    out[0] = '\0';
    char path[512];
    dataPath(keyFile, path, sizeof path);
    FILE *f = Sandbox_fopen(path, "r");
    if (!f)
        return -1;
    EVP_PKEY *key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    int rc = -1;
    EVP_MD_CTX *ctx = key ? EVP_MD_CTX_new() : nullptr;
    unsigned char der[160];
    // Goes in as the capacity of der and comes back as the real length, which varies from one
    // ECDSA signature to the next because DER drops leading zero bytes.
    size_t derLen = sizeof der;
    // The size test leaves room for the Base64 text and its terminator: a 71-byte signature gives
    // 4 * ((71 + 2) / 3) = 96 characters, so at least 97 bytes are needed. EVP_EncodeBlock takes
    // no buffer size of its own, so the test must come before it.
    if (ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestSign(ctx, der, &derLen, reinterpret_cast<const unsigned char *>(body.data()),
                       body.size()) == 1 &&
        size > 4 * ((derLen + 2) / 3)) {
        EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out), der, (int)derLen);
        rc = 0;
    }
    // Both free functions accept null, so this one exit serves a key that could not be read as
    // well as a finished signature. The error queue is cleared so that a failure here is not taken
    // for one of a later OpenSSL call in this thread.
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    ERR_clear_error();
    return rc;
}

// The request: the parsed answer (json_object_put) on success, else null. keyFile signs it.
json_object *request(igUI *ui, json_object *obj, const char *keyFile = kPrivate)
{
    // Reset before the first check, so that an early return for a missing setting or connection
    // does not leave the Errno of the previous request for the caller to act on.
    g_errno = -1;
    mxml_node_t *s = Settings_findNode(kKey);
    char server[256], uid[64], buf[16];
    if (!s) {
        MsgBox_show(ui, kErrTitle, "НЕТ СЕКЦИИ НАСТРОЕК SENDY", MSGBOX_OK | MSGBOX_ALERT);
        return nullptr;
    }
    if (!OnlinePay_setting(s, "server", server, sizeof server)) {
        MsgBox_show(ui, kErrTitle, "СЕРВЕР SENDY НЕ НАСТРОЕН", MSGBOX_OK | MSGBOX_ALERT);
        return nullptr;
    }
    if (!OnlinePay_setting(s, "uid", uid, sizeof uid)) {
        MsgBox_show(ui, kErrTitle, "НЕ УСТАНОВЛЕН UID ТЕРМИНАЛА SENDY", MSGBOX_OK | MSGBOX_ALERT);
        return nullptr;
    }
    uint32_t timeout = 10;
    if (OnlinePay_setting(s, "timeout", buf, sizeof buf))
        timeout = Str_toUInt(buf);
    Str_format(g_timeoutText, sizeof g_timeoutText, "%u", timeout);

    // From here on, every way out hands ensured back through Conn_routeOrClose. A new early return
    // has to do the same.
    int ensured = Conn_ensureDefault(ui);
    if (ensured < 0 || Conn_isUp() != 1) {
        Conn_routeOrClose(ensured);
        return nullptr;
    }
    char err[ONLINEPAY_ERROR_SIZE];
    ClientHttp *client = OnlinePay_openClient(ui, s, server, nullptr, nullptr, timeout * 1000, err,
                                              sizeof err);
    if (!client) {
        Conn_routeOrClose(ensured);
        return nullptr;
    }
    client->SetTimeout(timeout * 1000);
    // The caller's object is changed but stays the caller's, who releases it afterwards. Subject
    // is read from the settings at each call, so a new uid must be stored there before a request
    // is to carry it.
    json_object_object_add(obj, "Subject", json_object_new_string(uid));
    // The signature covers these exact bytes, so the same string is both signed and posted.
    // Serialising the object a second time, or changing it in between, could make the two differ.
    std::string body = OnlinePay_jsonText(obj);
    OnlinePay_log(g_log, "REQ\n", body.c_str());
    json_object *result = nullptr;
    if (sign(keyFile, body, g_signature, sizeof g_signature) != 0) {
        MsgBox_show(ui, kErrTitle, "НЕ УДАЛОСЬ ПОДПИСАТЬ ЗАПРОС", MSGBOX_OK | MSGBOX_ALERT);
    } else {
        char *answer = nullptr;
        int rc = client->Post(ui, "", body.c_str(), &answer, addHeaders);
        // The headers were added during Post, so the signature is no longer needed. Wiping it any
        // earlier would send an empty X-Signature.
        OPENSSL_cleanse(g_signature, sizeof g_signature);
        if (rc < 0) {
            OnlinePay_logError(g_log, rc, client->GetError());
            OnlinePay_log(g_log, "RESP\n", answer);
            Dlg_showNetworkError(ui, client->GetError());
        } else {
            OnlinePay_log(g_log, "RESP\n", answer);
            json_object *a = answer ? json_tokener_parse(answer) : nullptr;
            json_object *e = OnlinePay_jsonGet(a, "Errno");
            if (!a || !e) {
                MsgBox_show(ui, kErrTitle, "НЕВЕРНЫЙ ОТВЕТ СЕРВЕРА", MSGBOX_OK | MSGBOX_ALERT);
            } else {
                g_errno = json_object_get_int(e);
                if (g_errno == 0) {
                    // Ownership passes to the caller. Clearing a turns the json_object_put below
                    // into a no-op for this answer, while a refused one is still released there.
                    result = a;
                    a = nullptr;
                } else if (ui) {
                    // Reached only with a ui. With a null ui a refused request shows no message
                    // here and the caller judges it by g_errno, which is how Pay can treat 404 as
                    // a normal answer.
                    char text[600], msg[400];
                    if (!OnlinePay_jsonCp1251(a, "Error", msg, sizeof msg))
                        Str_copy(msg, errnoText(g_errno), sizeof msg);
                    Str_format(text, sizeof text, "ОШИБКА %i\n%s", g_errno, msg);
                    MsgBox_show(ui, kErrTitle, text, MSGBOX_OK | MSGBOX_ALERT);
                }
            }
            json_object_put(a);
        }
        delete[] answer;
    }
    OnlinePay_closeClient(client);
    Conn_routeOrClose(ensured);
    return result;
}

// The request with the re-sync rule: after an Errno 405 the next request first refreshes the
// service settings.
json_object *requestSynced(igUI *ui, json_object *obj, const char *keyFile = kPrivate)
{
    // The flag is cleared before the refresh is sent, and the refresh goes through request rather
    // than this function, so it neither recurses nor repeats itself when it fails. Its answer is
    // dropped, and its g_errno is replaced by the real request that follows.
    if (g_resync) {
        g_resync = 0;
        json_object *s = json_object_new_object();
        json_object_object_add(s, "Request", json_object_new_string("pos/service/settings"));
        json_object_put(request(nullptr, s, keyFile));
        json_object_put(s);
    }
    json_object *a = request(ui, obj, keyFile);
    if (!a && g_errno == 405)
        g_resync = 1;
    return a;
}

// The caller owns the object and releases it after the request, since neither request nor
// requestSynced does.
json_object *newRequest(const char *name)
{
    json_object *o = json_object_new_object();
    json_object_object_add(o, "Request", json_object_new_string(name));
    return o;
}

// The invoice number: the clock packed one field a byte (year % 100, month, day, hour, minute,
// second), and above the last one used (kept in the data folder), so two sales in one second
// or after the clock went back never share a number.
uint64_t nextInvoice()
{
    OsDateTime t;
    Time_getOsTime(&t);
    // Fields 24, 3, 15, 14, 30 and 5 pack to 0x18030F0E1E05. The most significant field is the
    // year, so later clocks give larger numbers within a century, and the value stays below 2^47,
    // which leaves the later cast to int64_t exact.
    uint64_t clock = ((uint64_t)(t.year % 100) << 40) | ((uint64_t)t.month << 32) |
                     ((uint64_t)t.day << 24) | ((uint64_t)t.hour << 16) |
                     ((uint64_t)t.minute << 8) | (uint64_t)t.second;
    char path[512];
    dataPath(kInvoiceFile, path, sizeof path);
    // Stays 0 when the file is missing, empty or does not start with a number, and then the clock
    // value wins.
    uint64_t last = 0;
    int fd = Sandbox_open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buf[32] = "";
        ssize_t n = read(fd, buf, sizeof buf - 1);
        close(fd);
        if (n > 0) {
            buf[n] = '\0';
            last = strtoull(buf, nullptr, 10);
        }
    }
    // A second sale within the same second finds clock equal to last and takes last + 1: after
    // 0x18030F0E1E05 comes 0x18030F0E1E06. The number is written to the file before it is
    // returned, so a sale that is broken off does not give its number to the next one.
    uint64_t invoice = clock > last ? clock : last + 1;
    char text[32];
    Str_format(text, sizeof text, "%llu", (unsigned long long)invoice);
    Sandbox_writeFileAtomic(path, text, strlen(text), 0600);
    return invoice;
}

// Idle callback of the scan form. Its 1 is the form result that scanCode looks for, and the code
// is copied out first because scanCode disables the scanner before it uses the text.
int scanIdle(igEvent *, int)
{
    if (Scan_getStatus() == 1) {
        Str_copy(g_scanned, Scan_getBuffer(), sizeof g_scanned);
        return 1;
    }
    return 0;
}

// Shows the scan dialog until a code is read (1) or the user leaves it (-1).
int scanCode(igUI *ui)
{
    if (!ui)
        return -1;
    // Remembers whether the scanner was started here, so that one already running for somebody
    // else is not stopped at the end.
    bool started = false;
    if (!Scan_isStarted() && Scan_detect())
        started = Scan_start() == 0;
    int result = -1;
    for (;;) {
        igForm *form = Dlg_load(ui, "sendyqr_dlg_scan.xml");
        if (!form)
            break;
        ui->Add(form);
        // The hand-over buffer and the scanner's own are emptied before reading is enabled, so a
        // code left from an earlier scan cannot end the new dialog. A result that is neither a
        // cancel nor a code brings a fresh form.
        g_scanned[0] = '\0';
        Scan_clear();
        Scan_enable();
        form->Prepare();
        ui->Show(form, scanIdle);
        ui->WaitEndModal(form);
        int r = form->GetResult();
        Scan_disable();
        ui->Del(form);
        if (r == IG_RESULT_CANCEL)
            break;
        if (r == 1 && g_scanned[0]) {
            result = 1;
            break;
        }
    }
    if (started)
        Scan_stop();
    return result;
}

// A member that is absent counts as false, so Pay and the status text need no separate check for
// it.
bool isTrue(json_object *a, const char *name)
{
    json_object *v = OnlinePay_jsonGet(a, name);
    return v && json_object_get_boolean(v);
}

void settingsText(json_object *a, char *text, size_t size);
// Declared ahead because Service, defined inside the class below, calls activate and status before
// their bodies appear.
void activate(igUI *ui);
void status(igUI *ui);

class OnlinePay_SendyQR : public OnlinePay {
public:
    explicit OnlinePay_SendyQR(igUI *)
    {
        mxml_node_t *s = Settings_findNode(kKey);
        if (!s)
            return;
        // Without a settings section the constructor has already returned, so the provider is not
        // enabled and no refresh is requested.
        m_enabled = 1;
        g_resync = 1;
        char buf[16];
        g_log = OnlinePay_setting(s, "log", buf, sizeof buf) && Str_toUInt(buf) != 0;
    }
    const char *GetName() override { return kKey; }
    const char *GetTitle() override { return kTitle; }
    int Pay(igUI *ui, const char *orderNum, const char *orderInfo, const char *total,
            uint16_t operation, uint16_t cancel, char *outAmount, char *payData, char *auth,
            char *rrn) override;
    void Service(igUI *ui) override
    {
        if (!ui)
            return;
        for (;;) {
            igMenu *menu = new igMenu("СЕРВИС SENDY", nullptr, 0);
            menu->AddItem("АКТИВАЦИЯ", 0, 1, 0, nullptr, 0, "activate");
            menu->AddItem("СТАТУС", 1, 1, 0, nullptr, 0, "status");
            ui->Add(menu);
            menu->Prepare();
            ui->Show(menu);
            ui->WaitEndModal(menu);
            int r = menu->GetResult();
            const igMenuItem *item = menu->GetSelectedItem();
            // The item belongs to the menu, so its name is compared before ui->Del(menu). Only the
            // resulting flag is used afterwards.
            bool act = item && strcmp(item->name, "activate") == 0;
            ui->Del(menu);
            if (r != IG_RESULT_OK)
                return;
            if (act)
                activate(ui);
            else
                status(ui);
        }
    }
};

int OnlinePay_SendyQR::Pay(igUI *ui, const char *, const char *, const char *total,
                           uint16_t operation, uint16_t cancel, char *outAmount, char *payData,
                           char *, char *)
{
    if (operation != ONLINEPAY_OP_SALE || cancel) {
        MsgBox_show(ui, kErrTitle, "ОПЕРАЦИЯ НЕ ПОДДЕРЖИВАЕТСЯ", MSGBOX_OK | MSGBOX_ALERT);
        return -1;
    }
    int64_t kopecks = 0;
    if (OnlinePay_checkAmount(ui, kTitle, total, &kopecks) != 0)
        return -1;
    if (scanCode(ui) != 1)
        return -1;
    // The code moves to g_code, which lives for the whole payment loop, and the scan buffer is
    // wiped. Each way out of Pay from here wipes g_code as well.
    Str_copy(g_code, g_scanned, sizeof g_code);
    OPENSSL_cleanse(g_scanned, sizeof g_scanned);
    bool digits = strlen(g_code) == 26;
    for (const char *c = g_code; digits && *c; c++)
        digits = *c >= '0' && *c <= '9';
    if (!digits) {
        MsgBox_show(ui, kErrTitle, "НЕПРАВИЛЬНЫЙ ФОРМАТ КОДА", MSGBOX_OK | MSGBOX_ALERT);
        OPENSSL_cleanse(g_code, sizeof g_code);
        return -1;
    }
    // Taken once, outside the loop. All queries and payment tries of this sale carry the same
    // number, which lets the service recognise a repeat; a new number per try could charge the
    // customer twice.
    const uint64_t invoice = nextInvoice();
    MsgBox_show(ui, "ВНИМАНИЕ", "ПРОИЗВОДИТСЯ ОПЛАТА ЧЕРЕЗ SENDY", MSGBOX_VIEW);
    // Counts temporary errors of the query and unanswered payments together, so two of each end
    // the sale just as four of one kind do. Answers that say Processing are counted separately.
    int attempts = 0;
    int processing = 0;
    bool paid = false;
    int result = -1;
    for (;;) {
        if (attempts >= 4) {
            MsgBox_show(ui, "ВНИМАНИЕ", "НЕ УДАЛОСЬ ВЫПОЛНИТЬ ЗАПРОС", MSGBOX_OK | MSGBOX_ALERT);
            break;
        }
        json_object *q = newRequest("pos/invoice/get");
        json_object_object_add(q, "Invoice", json_object_new_int64((int64_t)invoice));
        json_object *a = requestSynced(nullptr, q);
        json_object_put(q);
        if (a) {
            bool canceled = isTrue(a, "Canceled"), proc = isTrue(a, "Processing"),
                 isPaid = isTrue(a, "Paid");
            json_object_put(a);
            // A cancelled invoice is final even if it is also marked as processing, so it skips
            // the wait and falls to the failure message below.
            if (proc && !canceled) {
                // Still in the works: asked again a few times, then reported as unknown.
                if (++processing <= kProcessingPolls) {
                    OsSleep(kProcessingWaitMs);
                    continue;
                }
                char text[200];
                Str_format(text, sizeof text,
                           "СОСТОЯНИЕ ОПЛАТЫ НЕИЗВЕСТНО\nСЧЁТ %llu\nПРОВЕРЬТЕ ОПЛАТУ ПОЗЖЕ",
                           (unsigned long long)invoice);
                MsgBox_show(ui, "ВНИМАНИЕ", text, MSGBOX_OK | MSGBOX_ALERT);
                break;
            }
            // The service knows the invoice, it is not being processed and it is not paid, so this
            // is a definite failure. No payment is sent again under that number.
            if (canceled || !isPaid) {
                MsgBox_show(ui, "ВНИМАНИЕ", "ОПЛАТА НЕ УДАЛАСЬ", MSGBOX_OK | MSGBOX_ALERT);
                break;
            }
            paid = true;
            break;
        }
        // Temporary conditions: nothing is known about the invoice yet, so the query is repeated
        // after 10 seconds and no payment is sent.
        if (g_errno == 408 || g_errno == 429 || g_errno == 500 || g_errno == 503) {
            attempts++;
            OsSleep(10000);
            continue;
        }
        // Only 404, an invoice unknown to the service, leads on to the payment. Other codes end
        // the sale, including -1 for a transfer without a usable answer, since paying without
        // knowing the state could charge twice.
        if (g_errno != 404) {
            char text[300];
            Str_format(text, sizeof text, "ОШИБКА %i\n%s", g_errno, errnoText(g_errno));
            MsgBox_show(ui, "ВНИМАНИЕ", text, MSGBOX_OK | MSGBOX_ALERT);
            break;
        }
        // Unknown invoice: pay it. Without an answer the invoice is asked for again; each try
        // counts, so a service that never answers ends the sale.
        json_object *p = newRequest("pos/payment/offline");
        json_object_object_add(p, "Invoice", json_object_new_int64((int64_t)invoice));
        json_object_object_add(p, "Amount", json_object_new_int64(kopecks));
        json_object_object_add(p, "Token", json_object_new_string(g_code));
        json_object *r = requestSynced(nullptr, p);
        json_object_put(p);
        // An answer with Errno 0 is taken as paid without a further query. On failure the loop
        // returns to the query with the same invoice; after a 405 that query is preceded by the
        // settings refresh.
        if (r) {
            json_object_put(r);
            paid = true;
            break;
        }
        attempts++;
    }
    // The output buffers are touched only for a paid sale. The payment data joins code and
    // invoice: 6 characters of prefix, 26 digits, an underscore and up to 15 digits for a number
    // made from the clock, 48 in all. It is built before g_code is wiped.
    if (paid) {
        if (outAmount)
            Str_copy(outAmount, total, ONLINEPAY_AMOUNT_SIZE);
        if (payData)
            Str_format(payData, ONLINEPAY_DATA_SIZE, "SENDY_%s_%llu", g_code,
                       (unsigned long long)invoice);
        result = 0;
    }
    OPENSSL_cleanse(g_code, sizeof g_code);
    return result;
}

// --- Activation and status -----------------------------------------------------------------

// A new P-256 key pair in temporary files beside the key files; the public key's PEM body (the
// Base64 lines joined) into keyBody. 0 or -1 (nothing left behind).
int newKeyPair(char *keyBody, size_t size)
{
    EVP_PKEY *key = EVP_EC_gen("P-256");
    if (!key)
        return -1;
    char priv[512], pub[512];
    dataPath("sendy_private.pem.new", priv, sizeof priv);
    dataPath("sendy_public.pem.new", pub, sizeof pub);
    int rc = -1;
    // Opened by descriptor so that the private key file is created with mode 0600, a mode that
    // fopen has no argument for. Flushing and fsync put the contents on disk before activate
    // renames the file over the old key.
    int fd = Sandbox_open(priv, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (f && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
        fflush(f) == 0 && fsync(fileno(f)) == 0) {
        FILE *g = Sandbox_fopen(pub, "w");
        if (g && PEM_write_PUBKEY(g, key) == 1 && fflush(g) == 0 && fsync(fileno(g)) == 0)
            rc = 0;
        if (g)
            fclose(g);
    }
    // After a successful fdopen the stream owns the descriptor, and fclose closes both. The
    // descriptor is closed directly only when fdopen failed; doing both would close it twice.
    if (f)
        fclose(f);
    else if (fd >= 0)
        close(fd);
    EVP_PKEY_free(key);
    ERR_clear_error();
    keyBody[0] = '\0';
    if (rc == 0) {
        // Read back from the finished file to get the text between the marker lines. A P-256
        // public key is 91 bytes of DER, so 124 Base64 characters on lines of 64 and 60, which
        // become one string without line breaks.
        FILE *g = Sandbox_fopen(pub, "r");
        char line[128];
        while (g && fgets(line, sizeof line, g)) {
            if (strncmp(line, "-----", 5) == 0)
                continue;
            line[strcspn(line, "\r\n")] = '\0';
            Str_cat(keyBody, line, size);
        }
        if (g)
            fclose(g);
        rc = keyBody[0] ? 0 : -1;
    }
    if (rc != 0) {
        Sandbox_unlink(priv);
        Sandbox_unlink(pub);
    }
    return rc;
}

// A control the form lacks gives an empty string, which activate then turns down by its length
// check.
void controlText(igForm *form, const char *name, char *buf, size_t size)
{
    buf[0] = '\0';
    if (igObject *o = form->FindObject(name))
        Str_copy(buf, o->GetText(), size);
}

void activate(igUI *ui)
{
    // A settings request accepted with the present key means the terminal is already active. The
    // null ui keeps the expected refusal of an inactive terminal off the screen.
    json_object *probe = newRequest("pos/service/settings");
    json_object *a = requestSynced(nullptr, probe);
    json_object_put(probe);
    if (a) {
        json_object_put(a);
        MsgBox_show(ui, kErrTitle, "ТЕРМИНАЛ УЖЕ АКТИВЕН", MSGBOX_OK | MSGBOX_ALERT);
        return;
    }
    igForm *form = Dlg_load(ui, "sendyqr_dlg_activate.xml");
    if (!form)
        return;
    ui->Add(form);
    char uid[64] = "", secret[32] = "";
    OnlinePay_setting(Settings_findNode(kKey), "uid", uid, sizeof uid);
    if (igObject *o = form->FindObject("uid"))
        o->SetText(uid);
    bool ok = false;
    for (;;) {
        form->Prepare();
        ui->Show(form);
        if (ui->WaitEndModal(form) != IG_RESULT_OK)
            break;
        controlText(form, "uid", uid, sizeof uid);
        controlText(form, "secret", secret, sizeof secret);
        if (strlen(uid) != 16) {
            MsgBox_show(ui, kErrTitle, "НОМЕР ТЕРМИНАЛА ДОЛЖЕН СОДЕРЖАТЬ 16 ЦИФР", MSGBOX_OK | MSGBOX_ALERT);
            continue;
        }
        if (strlen(secret) != 8) {
            MsgBox_show(ui, kErrTitle, "СЕКРЕТНЫЙ КОД ДОЛЖЕН СОДЕРЖАТЬ 8 ЦИФР", MSGBOX_OK | MSGBOX_ALERT);
            continue;
        }
        ok = true;
        break;
    }
    ui->Del(form);
    if (!ok) {
        OPENSSL_cleanse(secret, sizeof secret);
        return;
    }
    // Stored before the activation request is built, because request takes Subject from the
    // settings and not from this form.
    Settings_setAttr(kKey, "uid", uid);
    Settings_save();
    char keyBody[512];
    if (newKeyPair(keyBody, sizeof keyBody) != 0) {
        MsgBox_show(ui, kErrTitle, "НЕ УДАЛОСЬ СОЗДАТЬ КЛЮЧИ", MSGBOX_OK | MSGBOX_ALERT);
        OPENSSL_cleanse(secret, sizeof secret);
        return;
    }
    json_object *req = newRequest("pos/service/activate");
    json_object_object_add(req, "Secret", json_object_new_string(secret));
    json_object_object_add(req, "Key", json_object_new_string(keyBody));
    json_object_object_add(req, "Serial", json_object_new_string(Fiscal_getKktSerial()));
    // json-c made its own copy of the string when the object was built, so the local buffer can be
    // wiped before the request is sent.
    OPENSSL_cleanse(secret, sizeof secret);
    // Signed with the new key; the key files are replaced only once the service took it.
    a = requestSynced(ui, req, "sendy_private.pem.new");
    json_object_put(req);
    char priv[512], pub[512], privNew[512], pubNew[512];
    dataPath(kPrivate, priv, sizeof priv);
    dataPath(kPublic, pub, sizeof pub);
    dataPath("sendy_private.pem.new", privNew, sizeof privNew);
    dataPath("sendy_public.pem.new", pubNew, sizeof pubNew);
    if (a) {
        json_object_put(a);
        // Each rename puts the new file in place of the old one in a single step. The private key,
        // the one requests are signed with, goes first, and if that fails the public file is left
        // as it was.
        if (Sandbox_rename(privNew, priv) == 0 && Sandbox_rename(pubNew, pub) == 0)
            MsgBox_show(ui, "ВНИМАНИЕ", "АКТИВАЦИЯ ВЫПОЛНЕНА", MSGBOX_OK);
        else
            MsgBox_show(ui, kErrTitle, "НЕ УДАЛОСЬ СОХРАНИТЬ КЛЮЧИ", MSGBOX_OK | MSGBOX_ALERT);
    } else {
        // The present key files have not been touched, so dropping the temporary pair leaves the
        // terminal with the keys it had.
        Sandbox_unlink(privNew);
        Sandbox_unlink(pubNew);
    }
}

const char *yesNo(json_object *a, const char *name) { return isTrue(a, name) ? "Да" : "Нет"; }

void settingsText(json_object *a, char *text, size_t size)
{
    // Shared by the str calls, each of which appends its value to text before the next one
    // overwrites it. The appends get the full size of text, not what is left of it.
    char buf[400];
    text[0] = '\0';
    auto str = [&](const char *fmt, const char *path) {
        OnlinePay_jsonCp1251(a, path, buf, sizeof buf);
        Str_appendFormat(text, size, fmt, buf);
    };
    auto limit = [&](const char *fmt, const char *path) {
        json_object *v = OnlinePay_jsonGet(a, path);
        // A missing limit or one below 1 is shown as unlimited, so 0 gives that wording, while 100
        // is printed as the service wrote it.
        if (!v || json_object_get_double(v) < 1)
            Str_appendFormat(text, size, fmt, "не ограничен");
        else
            Str_appendFormat(text, size, fmt, json_object_get_string(v));
    };
    str("Сер.номер: %s\n", "Serial");
    str("QR: %s\n", "QR");
    Str_appendFormat(text, size, "Статический ID: %s\n", yesNo(a, "Static"));
    str("Валюта: %s\n", "Currency/Brief");
    limit("Мин. платёж: %s\n", "Limits/Minimum");
    limit("Макс. платёж: %s\n", "Limits/Maximum");
    json_object *v = OnlinePay_jsonGet(a, "Invoice");
    Str_appendFormat(text, size, "Последний номер чека: %i\n", v ? json_object_get_int(v) : 0);
    v = OnlinePay_jsonGet(a, "Session");
    Str_appendFormat(text, size, "Текущая сессия: %i\n", v ? json_object_get_int(v) : 0);
    Str_appendFormat(text, size, "Платежи онлайн: %s\n", yesNo(a, "Allowed/Online"));
    Str_appendFormat(text, size, "Платежи оффлайн: %s\n", yesNo(a, "Allowed/Offline"));
    Str_appendFormat(text, size, "Возврат средств: %s\n", yesNo(a, "Allowed/Refund"));
    Str_appendFormat(text, size, "Отмена платежа: %s\n", yesNo(a, "Allowed/Reversal"));
    Str_appendFormat(text, size, "Платежи интернет: %s\n", yesNo(a, "Allowed/Internet"));
    str("Юр. лицо: %s\n", "Description/Business");
    str("Название ТСП: %s\n", "Description/Shop");
    str("Адрес ТСП: %s\n", "Description/Address");
    str("Телефон ТСП: %s\n", "Description/Phone");
}

// Key filter of the info form: the one key it accepts gives 100, which status reads as the wish to
// print. Other events give 0.
int infoKey(igEvent *event, int value)
{
    return event && (event->flags & IG_EVENT_KEY) && value == 139 ? 100 : 0;
}

void status(igUI *ui)
{
    json_object *q = newRequest("pos/service/settings");
    // Sent directly rather than through requestSynced, since this is the very request a refresh
    // would send first. With the ui passed, a refusal shows its reason before the general message
    // below.
    json_object *a = request(ui, q);
    json_object_put(q);
    if (!a) {
        MsgBox_show(ui, kErrTitle, "НЕ УДАЛОСЬ ПОЛУЧИТЬ СТАТУС", MSGBOX_OK | MSGBOX_ALERT);
        return;
    }
    char text[3000];
    settingsText(a, text, sizeof text);
    json_object_put(a);
    igForm *form = Dlg_load(ui, "sendyqr_dlg_info.xml");
    if (!form)
        return;
    ui->Add(form);
    if (igObject *o = form->FindObject("info"))
        o->SetText(text);
    form->Prepare();
    ui->Show(form, infoKey);
    ui->WaitEndModal(form);
    int r = form->GetResult();
    ui->Del(form);
    // The printout uses the local text, so it does not depend on the form, which has already been
    // removed.
    if (r == 100) {
        MsgBox_show(ui, "ПОДОЖДИТЕ", "ИДЕТ ПEЧАТЬ ИНФОРМАЦИИ", MSGBOX_VIEW);
        std::string doc = std::string("ИНФОРМАЦИЯ:\n") + text;
        Prn_headerBeforeDoc();
        Prn_printText(doc.c_str(), nullptr);
        Prn_headerAfterDoc();
    }
}

} // namespace

OnlinePay *OnlinePay_newSendyQR(igUI *ui) { return new OnlinePay_SendyQR(ui); }
