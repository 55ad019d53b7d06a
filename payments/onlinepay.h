// Online payment framework: the base class of the banks' online payment providers (QR orders
// and presented payment codes), the registry of enabled providers filled at start-up, the
// per-terminal settings merged from the link file "onlinepay.xml", the entry OnlinePay_pay of the
// pay-module requests, the provider menu, and the helpers every provider shares (amounts in
// kopecks, the order-id file, the payment log without secrets, the HTTPS client, JSON fields,
// the QR dialog loop).
//
// Every provider is configured by its own section of "settings.xml" and keeps its working state
// process-wide; the registry's objects live until the process ends. Texts are CP1251 inside;
// JSON travels in UTF-8.
//
// Threads: main thread only (the QR dialog's poll callbacks run inside its modal loop).
#pragma once

#include <cstddef>
#include <cstdint>

#include <json-c/json.h>
#include <mxml.h>

class igUI;
class ClientHttp;
struct igEvent;

// Sizes of the texts handed to Pay (terminator included).
enum {
    ONLINEPAY_ORDER_SIZE = 65,   // order number
    ONLINEPAY_INFO_SIZE = 129,   // order information
    ONLINEPAY_AMOUNT_SIZE = 25,  // out amount
    ONLINEPAY_DATA_SIZE = 73,    // payment data (in and out)
    ONLINEPAY_AUTH_SIZE = 17,    // out authorisation code
    ONLINEPAY_RRN_SIZE = 17,     // RRN (in and out)
    ONLINEPAY_KEY_SIZE = 256,    // provider key of OnlinePay_pay
    ONLINEPAY_MAX_PROVIDERS = 8,
    ONLINEPAY_ERROR_SIZE = 512,  // the HTTP client's error text
};

// Operations of Pay.
enum { ONLINEPAY_OP_SALE = 0, ONLINEPAY_OP_REFUND = 2, ONLINEPAY_OP_OTHER = 0xFFFF };

// Abstract provider. The only data is the enabled flag (0 after construction; a provider sets it
// to 1 when its settings section exists).
class OnlinePay {
public:
    OnlinePay() : m_enabled(0) {}
    virtual ~OnlinePay();

    // The provider key: the name of its settings section and the "proto" of the server's request.
    virtual const char *GetName() = 0;
    // The title shown to users (CP1251).
    virtual const char *GetTitle() = 0;
    // A payment. orderNum (ONLINEPAY_ORDER_SIZE), orderInfo (ONLINEPAY_INFO_SIZE), total (decimal
    // text, two fraction digits), operation (ONLINEPAY_OP_), cancel (not 0: cancel the earlier
    // payment named by payData), outAmount (ONLINEPAY_AMOUNT_SIZE), payData in/out
    // (ONLINEPAY_DATA_SIZE), auth out (ONLINEPAY_AUTH_SIZE), rrn in/out (ONLINEPAY_RRN_SIZE).
    // 0 done; -1 failed (the provider has shown why).
    virtual int Pay(igUI *ui, const char *orderNum, const char *orderInfo, const char *total,
                    uint16_t operation, uint16_t cancel, char *outAmount, char *payData,
                    char *auth, char *rrn) = 0;
    // The provider's own service menu.
    virtual void Service(igUI *ui) = 0;
    virtual int IsEnabled();

    OnlinePay(const OnlinePay &) = delete;
    OnlinePay &operator=(const OnlinePay &) = delete;

protected:
    int32_t m_enabled;
};

// The providers, each from its own file; the constructors finish an order left over in the
// provider's order-id file (with boxes on ui).
OnlinePay *OnlinePay_newSberQR(igUI *ui);
OnlinePay *OnlinePay_newTinkoffQR(igUI *ui);
OnlinePay *OnlinePay_newRaiffeisenQR(igUI *ui);
OnlinePay *OnlinePay_newSendyQR(igUI *ui);

// --- Registry and entry points -------------------------------------------------------------

// Merges the settings, creates the providers in their fixed order and registers the enabled
// ones (at most 8). Returns the number registered. Runs once at start-up.
int OnlinePay_initAll(igUI *ui);
// The per-terminal settings merge: an "item" of a provider's section, or an element of the link
// file, whose "sn" is the KKT serial (or "possn" the terminal serial) gives its attributes to the
// section (in memory; converted to UTF-8 from the link file's CP1251). Nothing without the
// terminal serial "ro.fac.sn"; an empty serial never matches.
void OnlinePay_loadSettings();
// With no key or an empty key the first provider; else the one whose key is exactly key; null
// when none (or no provider is registered).
OnlinePay *OnlinePay_find(const char *key);
// Finds the provider (none: box "ОНЛАЙН ПЛАТЕЖИ НЕ НАСТРОЕНЫ", -1), copies its key into key
// (ONLINEPAY_KEY_SIZE bytes, may be null) and returns its Pay.
int OnlinePay_pay(igUI *ui, const char *orderNum, const char *orderInfo, const char *total,
                  unsigned operation, unsigned cancel, char *outAmount, char *payData, char *auth,
                  char *rrn, char *key);
// The provider menu "ОНЛАЙН ПЛАТЕЖИ" (one provider: its Service directly).
void OnlinePay_showMenu(igUI *ui);
// Number of registered providers and the one at index (null beyond).
int OnlinePay_count();
OnlinePay *OnlinePay_at(int index);
// Deletes every registered provider and empties the registry (tests; a terminal never does).
void OnlinePay_freeAll();

// --- Helpers shared by the providers -----------------------------------------------------

// The total as kopecks: an optional run of digits with at most two fraction digits after one
// ".", above zero, at most 15 characters ("100" 10000, "1.5" 150, "1.45" 145). No sign, no
// exponent, no blanks; a third fraction digit is refused, never rounded. 0, or -1 refused
// (*kopecks untouched).
int OnlinePay_toKopecks(const char *total, int64_t *kopecks);
// OnlinePay_toKopecks with the box "ОШИБКА" / "<title>\n\nНЕВЕРНАЯ СУММА: <total>" on ui when
// the total is refused.
int OnlinePay_checkAmount(igUI *ui, const char *title, const char *total, int64_t *kopecks);
// The operations a QR provider takes: a sale, or a refund that is not a cancellation. Anything
// else shows the box "ОШИБКА" / "<title>\n\nОПЕРАЦИЯ НЕ ПОДДЕРЖИВАЕТСЯ" on ui and gives -1.
// Taken, total (or "") is copied into outAmount (ONLINEPAY_AMOUNT_SIZE, may be null) and 0 is
// returned.
int OnlinePay_acceptOperation(igUI *ui, const char *title, uint16_t operation, uint16_t cancel,
                              const char *total, char *outAmount);

// The order-id file "<key>_order_id" in the data folder: id padded with NUL bytes to recordSize,
// written atomically (temporary file, fsync, rename), owner-only. 0 or -1.
int OnlinePay_saveOrderId(const char *key, const char *id, size_t recordSize);
// 1 when the file's first byte is not NUL (id receives the text, at most size - 1 bytes), else 0.
int OnlinePay_loadOrderId(const char *key, char *id, size_t size);
void OnlinePay_removeOrderId(const char *key);

// The terminal serial (OS property "ro.fac.sn") into buf; "" when it is not set. Returns buf.
const char *OnlinePay_terminalSerial(char *buf, size_t size);

// A number setting within lo..hi (decimal, or hexadecimal after "x"); current when missing or
// outside.
uint32_t OnlinePay_settingInRange(mxml_node_t *section, const char *name, uint32_t lo,
                                  uint32_t hi, uint32_t current);
// A setting as CP1251 into buf ("" when missing); 1 when it is present and not empty.
int OnlinePay_setting(mxml_node_t *section, const char *name, char *buf, size_t size);

// Opens the HTTPS client of a provider: refuses a URL that is not "https://" (the reason in err),
// trusts the CA file named by the section's "ca" (in the data folder) or the system's CAs, with
// the data folder as certificate directory. Shows Dlg_showNetworkError on ui when it fails.
// The caller deletes the client.
ClientHttp *OnlinePay_openClient(igUI *ui, mxml_node_t *section, const char *url,
                                 const char *certPassword, const char *certFile,
                                 uint32_t timeoutMs, char *err, size_t errSize);

// Deletes a client of OnlinePay_openClient (null allowed) and sets the pointer to null. While a
// provider's client lives, the HTTP debug log leaves out the exchange's content.
void OnlinePay_closeClient(ClientHttp *&client);

// The payment log (Card_log) while on is not 0: head with the time, then text (or "NULL") and a
// line feed. A JSON text is logged with the values of secret members ("access_token", "Token",
// "Password", "Secret", "refresh_token") replaced by "***".
void OnlinePay_log(int on, const char *head, const char *text);
// "ERROR <rc> : <err>\n" with the time.
void OnlinePay_logError(int on, int rc, const char *err);

// Member name of a JSON object (or a slash path "a/b") or null.
json_object *OnlinePay_jsonGet(json_object *obj, const char *path);
// A string member as UTF-8 ("" when missing or not a string).
const char *OnlinePay_jsonStr(json_object *obj, const char *path);
// A string member converted to CP1251 into buf (bounded); 1 when it was a non-empty string.
int OnlinePay_jsonCp1251(json_object *obj, const char *path, char *buf, size_t size);
// Adds a string member given in CP1251 (converted to UTF-8).
void OnlinePay_jsonAddCp1251(json_object *obj, const char *name, const char *cp1251);
// Compact JSON text of obj, "/" not escaped (belongs to obj).
const char *OnlinePay_jsonText(json_object *obj);

// Outcomes of OnlinePay_runQrDialog.
enum {
    ONLINEPAY_QR_PAID = 1,
    ONLINEPAY_QR_USER_CANCEL = -1,   // the user left the dialog and confirmed
    ONLINEPAY_QR_NOT_ACCEPTED = 101, // the bank did not accept the payment
    ONLINEPAY_QR_GAVE_UP = 100,      // the connection could not be renewed and the user gave up
    ONLINEPAY_QR_OTHER = 0,          // the dialog ended otherwise (not loaded)
};
// The QR dialog loop of a sale: before each showing restart() is called (the poll clock); shows
// "onlinepay_dlg_qr.xml" with poll and qrText; on -1 asks "ПОДТВЕРДИТЕ ОТМЕНУ ОПЛАТЫ ЧЕРЕЗ
// <title>?" (no shows it again); on 100 calls reconnect() until it returns 1 or the user
// declines "НЕ УДАЛОСЬ СВЯЗАТЬСЯ С СЕРВИСОМ <title>\nПОВТОРИТЬ ПОПЫТКУ"; on 101 shows "ОПЛАТА
// <title> НЕ ПРИНЯТА". Returns an ONLINEPAY_QR_ outcome.
int OnlinePay_runQrDialog(igUI *ui, const char *title, const char *qrText,
                          int (*poll)(igEvent *, int), void (*restart)(), int (*reconnect)());
// The settings dialog of a provider (file in the resource folder) with the inputs "url", "id",
// "sec" (starts empty: a stored secret is never shown, and is kept when nothing is typed),
// "timeout", "period", the check box "log", and the further inputs named by extra (null-ended;
// each stored only when not empty). Shown again after "ВНИМАНИЕ" boxes while "url", "id" or a
// secret is missing or "timeout" or "period" is 0; on OK the section (created when missing) is
// written and "settings.xml" saved. timeout and period are the values in use. 1 saved, 0 not.
int OnlinePay_settingsDialog(igUI *ui, const char *key, const char *file, const char *const *extra,
                             uint32_t timeout, uint32_t period, int logOn);

// The question "НЕ УДАЛОСЬ СВЯЗАТЬСЯ С СЕРВИСОМ <title>\nПОВТОРИТЬ ПОПЫТКУ" (OK and cancel): 1 for
// OK. Without a UI 0.
int OnlinePay_askRetry(igUI *ui, const char *title);
