// Online payment framework: the provider registry, the per-terminal settings merge from the
// link file, OnlinePay_pay and the provider menu, and the helpers shared by the providers.
#include "payments/onlinepay.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cstring>
#include <string>

#include "comms/client.h"
#include "comms/clienthttp.h"
#include "fiscal/fiscal.h"
#include "foundation/settings.h"
#include "foundation/str.h"
#include "foundation/text.h"
#include "foundation/xml.h"
#include "payments/card.h"
#include "platform/ig/ig.h"
#include "platform/os/os.h"
#include "platform/os/sandbox.h"
#include "foundation/path.h"
#include "ui/dialog.h"
#include "ui/msgbox.h"

// Providers are deleted through this base class, in registerProvider and OnlinePay_freeAll.
OnlinePay::~OnlinePay() = default;

// Asked once by registerProvider; a provider that is not enabled at that moment never enters the
// registry.
int OnlinePay::IsEnabled() { return m_enabled; }

namespace {

// Only the first g_count entries are valid, and the registry owns them. Their order matters: entry
// 0 is the default provider in OnlinePay_find.
OnlinePay *g_providers[ONLINEPAY_MAX_PROVIDERS];
int g_count = 0;

const char kNotConfigured[] = "ОНЛАЙН ПЛАТЕЖИ НЕ НАСТРОЕНЫ";

// Keys in the order of the settings merge.
const char *const kMergeKeys[] = {"sberqr", "raiffeisenqr", "sendy", "tinkoffqr"};

// An empty or null value never matches, so a device with an unknown serial does not pick up an
// item whose attribute is empty too.
bool attrIs(mxml_node_t *e, const char *name, const char *value)
{
    const char *v = mxmlElementGetAttr(e, name);
    return Str_notEmpty(value) && v && strcmp(v, value) == 0;
}

// The first "item" child of section whose attribute name equals value.
mxml_node_t *findItem(mxml_node_t *section, const char *name, const char *value)
{
    // Looks only at direct children, and the first match wins; findLinked searches the whole tree
    // and keeps the last.
    for (mxml_node_t *c = mxmlGetFirstChild(section); c; c = mxmlGetNextSibling(c)) {
        const char *n = mxmlGetElement(c);
        if (n && strcmp(n, "item") == 0 && attrIs(c, name, value))
            return c;
    }
    return nullptr;
}

// The last element of the tree (depth first, document order) under an element named key that
// matches the KKT serial by "sn" or the terminal serial by "possn".
mxml_node_t *findLinked(mxml_node_t *top, const char *key, const char *kkt, const char *pos)
{
    mxml_node_t *found = nullptr;
    for (mxml_node_t *n = mxmlWalkNext(top, top, MXML_DESCEND); n;
         n = mxmlWalkNext(n, top, MXML_DESCEND)) {
        // Text and other nodes have no element name or attributes to compare.
        if (mxmlGetType(n) != MXML_ELEMENT)
            continue;
        mxml_node_t *parent = mxmlGetParent(n);
        const char *pn = parent ? mxmlGetElement(parent) : nullptr;
        // The direct parent must carry the provider's key, so an item with a matching serial under
        // another provider's element is passed over.
        if (!pn || strcmp(pn, key) != 0)
            continue;
        // Either serial is enough, and the walk goes on after a match, so a later entry overrides
        // an earlier one.
        if (attrIs(n, "sn", kkt) || attrIs(n, "possn", pos))
            found = n;
    }
    return found;
}

// Every attribute of item with a name and a value onto section; values of the link file are
// CP1251 and become UTF-8 like the rest of the settings tree.
void mergeItem(mxml_node_t *item, mxml_node_t *section, bool fromCp1251)
{
    int count = mxmlElementGetAttrCount(item);
    for (int i = 0; i < count; i++) {
        const char *name = nullptr;
        const char *value = mxmlElementGetAttrByIndex(item, i, &name);
        // An attribute with an empty value is still copied and overwrites the section's own; only
        // those without any value are skipped.
        if (!Str_notEmpty(name) || !value)
            continue;
        if (fromCp1251) {
            // A CP1251 character takes at most three bytes in UTF-8, plus one byte for the
            // terminator.
            std::string utf(strlen(value) * 3 + 1, '\0');
            Text_cp1251ToUtf8(value, &utf[0], utf.size());
            // Passed with c_str because the buffer is usually longer than the converted text,
            // which ends at its terminator.
            mxmlElementSetAttr(section, name, utf.c_str());
        } else {
            mxmlElementSetAttr(section, name, value);
        }
    }
}

// Reads the file named by the section's "link", or onlinepay.xml, from the data directory. Returns
// null when it cannot be opened or parsed; otherwise the caller must release the tree with
// mxmlDelete.
mxml_node_t *loadLinkFile(mxml_node_t *section)
{
    const char *link = mxmlElementGetAttr(section, "link");
    char path[512];
    Str_format(path, sizeof path, "%s%s", Path_getDataDir(),
               Str_notEmpty(link) ? link : "onlinepay.xml");
    int fd = Sandbox_open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    // Loaded as plain 8-bit text, so the values stay in CP1251 and mergeItem has to convert them.
    mxml_node_t *doc = Xml_saxLoadFdEncoded(nullptr, fd, MXML_OPAQUE_CALLBACK, nullptr, nullptr,
                                            XML_ENCODING_8BIT);
    close(fd);
    return doc;
}

// Takes ownership of p: a provider that is disabled or no longer fits in the table is deleted
// here, so the caller must not use it afterwards.
void registerProvider(OnlinePay *p)
{
    if (!p)
        return;
    if (p->IsEnabled() && g_count < ONLINEPAY_MAX_PROVIDERS)
        g_providers[g_count++] = p;
    else
        delete p;
}

// Secret members never written to the payment log.
const char *const kSecretMembers[] = {"access_token", "refresh_token", "Token", "Password",
                                      "Secret"};

// Walks nested objects and arrays and changes obj itself, so pass only a tree made for logging.
// Names must match exactly. A JSON null arrives as a null pointer, matches neither type and ends
// the recursion.
void redact(json_object *obj)
{
    if (json_object_is_type(obj, json_type_object)) {
        json_object_object_foreach(obj, name, value) {
            bool secret = false;
            for (const char *s : kSecretMembers)
                secret = secret || strcmp(name, s) == 0;
            if (secret)
                json_object_object_add(obj, name, json_object_new_string("***"));
            else
                redact(value);
        }
    } else if (json_object_is_type(obj, json_type_array)) {
        size_t n = json_object_array_length(obj);
        for (size_t i = 0; i < n; i++)
            redact(json_object_array_get_idx(obj, i));
    }
}

} // namespace

// --- Registry ----------------------------------------------------------------------------

void OnlinePay_loadSettings()
{
    char pos[OS_PROP_VALUE_MAX];
    // Without a terminal serial the whole merge is skipped, including matches by the KKT serial.
    if (OsRegGetValue("ro.fac.sn", pos, sizeof pos) <= 0)
        return;
    const char *kkt = Fiscal_getKktSerial();
    for (const char *key : kMergeKeys) {
        mxml_node_t *section = Settings_findNode(key);
        if (!section)
            continue;
        // Items inside the section come first, by KKT serial and then by terminal serial. The link
        // file is read only when neither matches.
        mxml_node_t *item = findItem(section, "sn", kkt);
        if (!item)
            item = findItem(section, "possn", pos);
        if (item) {
            // These values come from the settings tree itself and are already UTF-8, so they are
            // copied unchanged.
            mergeItem(item, section, false);
            continue;
        }
        mxml_node_t *doc = loadLinkFile(section);
        if (!doc)
            continue;
        item = findLinked(doc, key, kkt, pos);
        if (item)
            mergeItem(item, section, true);
        // Mini-XML copies the attribute values it is given, so nothing in the section points into
        // this document any more.
        mxmlDelete(doc);
    }
}

int OnlinePay_initAll(igUI *ui)
{
    // Resets only the count and deletes nothing; providers of an earlier call must have been
    // released with OnlinePay_freeAll first.
    g_count = 0;
    // Comes before the providers are created, so that the values for this terminal are already in
    // their sections by then.
    OnlinePay_loadSettings();
    // The order of registration decides which enabled provider is the default and how the menu is
    // sorted.
    registerProvider(OnlinePay_newSberQR(ui));
    registerProvider(OnlinePay_newTinkoffQR(ui));
    registerProvider(OnlinePay_newRaiffeisenQR(ui));
    registerProvider(OnlinePay_newSendyQR(ui));
    return g_count;
}

int OnlinePay_count() { return g_count; }

OnlinePay *OnlinePay_at(int index)
{
    return index >= 0 && index < g_count ? g_providers[index] : nullptr;
}

void OnlinePay_freeAll()
{
    for (int i = 0; i < g_count; i++)
        delete g_providers[i];
    // With the count at zero, OnlinePay_find and OnlinePay_at return null and do not hand out
    // deleted providers.
    g_count = 0;
}

// An empty key selects the first registered provider. An unknown one gives null and does not fall
// back to the default, so an operation meant for one provider is not sent to another.
OnlinePay *OnlinePay_find(const char *key)
{
    if (g_count == 0)
        return nullptr;
    if (!Str_notEmpty(key))
        return g_providers[0];
    for (int i = 0; i < g_count; i++)
        if (strcmp(g_providers[i]->GetName(), key) == 0)
            return g_providers[i];
    return nullptr;
}

int OnlinePay_pay(igUI *ui, const char *orderNum, const char *orderInfo, const char *total,
                  unsigned operation, unsigned cancel, char *outAmount, char *payData, char *auth,
                  char *rrn, char *key)
{
    OnlinePay *p = OnlinePay_find(key);
    if (!p) {
        MsgBox_show(ui, "ВНИМАНИЕ", kNotConfigured, MSGBOX_OK | MSGBOX_ALERT);
        return -1;
    }
    // Tells the caller which provider was used, which matters when key came in empty. key must
    // therefore be a writable buffer and not a literal.
    if (key)
        Str_copy(key, p->GetName(), ONLINEPAY_KEY_SIZE - 1);
    return p->Pay(ui, orderNum, orderInfo, total, (uint16_t)operation, (uint16_t)cancel,
                  outAmount, payData, auth, rrn);
}

void OnlinePay_showMenu(igUI *ui)
{
    if (g_count == 0) {
        MsgBox_show(ui, "ВНИМАНИЕ", kNotConfigured, MSGBOX_OK | MSGBOX_ALERT);
        return;
    }
    // With a single provider the choice is skipped and its service screen opens directly.
    if (g_count == 1) {
        g_providers[0]->Service(ui);
        return;
    }
    if (!ui)
        return;
    igMenu *menu = new igMenu("ОНЛАЙН ПЛАТЕЖИ", nullptr, 0);
    // Each item carries its provider pointer as data, so the selection needs no lookup. The
    // providers must stay registered while the menu is open.
    for (int i = 0; i < g_count; i++)
        menu->AddItem(g_providers[i]->GetTitle(), (uint32_t)i, 1, 0, nullptr, 0,
                      g_providers[i]->GetName(), g_providers[i]);
    ui->Add(menu);
    for (;;) {
        menu->Prepare();
        ui->Show(menu);
        ui->WaitEndModal(menu);
        // The same menu is shown again after each service screen, until the operator leaves it.
        if (menu->GetResult() != IG_RESULT_OK)
            break;
        const igMenuItem *item = menu->GetSelectedItem();
        if (item && item->data)
            static_cast<OnlinePay *>(item->data)->Service(ui);
    }
    ui->Del(menu);
}

// --- Amounts -----------------------------------------------------------------------------

int OnlinePay_toKopecks(const char *total, int64_t *kopecks)
{
    if (!total || !kopecks)
        return -1;
    size_t len = strlen(total);
    // Fifteen characters keep the sum far below the int64_t limit: 999999999999999 * 100 is about
    // 10^17, so the arithmetic below needs no overflow checks.
    if (len == 0 || len > 15)
        return -1;
    int64_t whole = 0, frac = 0;
    int fracDigits = -1; // -1: no point seen
    int digits = 0;
    // "12.5" gives whole = 12, frac = 5 and fracDigits = 1; frac then becomes 50 and the result is
    // 1250. Signs, spaces and commas are refused.
    for (const char *c = total; *c; c++) {
        if (*c == '.') {
            if (fracDigits >= 0)
                return -1;
            fracDigits = 0;
        } else if (*c >= '0' && *c <= '9') {
            if (fracDigits >= 0) {
                // A third decimal is refused, even a zero, and never rounded.
                if (++fracDigits > 2)
                    return -1;
                frac = frac * 10 + (*c - '0');
            } else {
                whole = whole * 10 + (*c - '0');
            }
            digits++;
        } else {
            return -1;
        }
    }
    // Catches a lone point. "12." and ".5" do pass, as 1200 and 50 kopecks.
    if (digits == 0)
        return -1;
    if (fracDigits == 1)
        frac *= 10;
    int64_t value = whole * 100 + frac;
    // Zero is not a payable amount. On every failure *kopecks keeps its old value.
    if (value <= 0)
        return -1;
    *kopecks = value;
    return 0;
}

int OnlinePay_checkAmount(igUI *ui, const char *title, const char *total, int64_t *kopecks)
{
    if (OnlinePay_toKopecks(total, kopecks) == 0)
        return 0;
    char text[256];
    // The rejected text is cut to 24 characters, so long input cannot crowd the message.
    Str_format(text, sizeof text, "%s\n\nНЕВЕРНАЯ СУММА: %.24s", title, total ? total : "");
    MsgBox_show(ui, "ОШИБКА", text, MSGBOX_OK | MSGBOX_ALERT);
    return -1;
}

int OnlinePay_acceptOperation(igUI *ui, const char *title, uint16_t operation, uint16_t cancel,
                              const char *total, char *outAmount)
{
    // A sale is accepted with or without the cancel flag, a refund only without it.
    if (!(operation == ONLINEPAY_OP_SALE || (operation == ONLINEPAY_OP_REFUND && !cancel))) {
        char text[256];
        Str_format(text, sizeof text, "%s\n\nОПЕРАЦИЯ НЕ ПОДДЕРЖИВАЕТСЯ", title);
        MsgBox_show(ui, "ОШИБКА", text, MSGBOX_OK | MSGBOX_ALERT);
        return -1;
    }
    // Reports the requested total back as the amount before the provider has done anything, so it
    // does not prove that a payment went through.
    if (outAmount)
        Str_copy(outAmount, total ? total : "", ONLINEPAY_AMOUNT_SIZE);
    return 0;
}

// --- Order-id file -----------------------------------------------------------------------

namespace {
void orderIdPath(const char *key, char *buf, size_t size)
{
    Str_format(buf, size, "%s%s_order_id", Path_getDataDir(), key);
}
} // namespace

int OnlinePay_saveOrderId(const char *key, const char *id, size_t recordSize)
{
    if (!key || !id || recordSize == 0)
        return -1;
    // The record always has recordSize bytes, padded with zeros. With a size of 8, "12345" is
    // stored with three zero bytes; a longer id is cut to 7 characters, so a terminator always
    // remains.
    std::string record(recordSize, '\0');
    memcpy(&record[0], id, strnlen(id, recordSize - 1));
    char path[512];
    orderIdPath(key, path, sizeof path);
    return Sandbox_writeFileAtomic(path, record.data(), record.size(), 0600);
}

// Returns 1 only when a non-empty id was read. Otherwise id is an empty string, provided the
// buffer itself is valid.
int OnlinePay_loadOrderId(const char *key, char *id, size_t size)
{
    if (!key || !id || size == 0)
        return 0;
    id[0] = '\0';
    char path[512];
    orderIdPath(key, path, sizeof path);
    int fd = Sandbox_open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    // One byte is kept back for the terminator. The zero padding of the record ends the string
    // earlier.
    ssize_t n = read(fd, id, size - 1);
    close(fd);
    if (n <= 0) {
        id[0] = '\0';
        return 0;
    }
    id[n] = '\0';
    // A record that starts with a zero byte counts as having no id.
    return id[0] != '\0' ? 1 : 0;
}

void OnlinePay_removeOrderId(const char *key)
{
    char path[512];
    orderIdPath(key, path, sizeof path);
    Sandbox_unlink(path);
}

// --- Settings ----------------------------------------------------------------------------

const char *OnlinePay_terminalSerial(char *buf, size_t size)
{
    // The result is never null: either buf, possibly empty, or an empty literal when there is no
    // buffer to fill.
    if (!buf || size == 0)
        return "";
    char value[OS_PROP_VALUE_MAX];
    if (OsRegGetValue("ro.fac.sn", value, sizeof value) > 0)
        Str_copy(buf, value, size);
    else
        buf[0] = '\0';
    return buf;
}

uint32_t OnlinePay_settingInRange(mxml_node_t *section, const char *name, uint32_t lo,
                                  uint32_t hi, uint32_t current)
{
    const char *v = section ? mxmlElementGetAttr(section, name) : nullptr;
    if (!Str_notEmpty(v))
        return current;
    uint32_t n = Str_toUInt(v);
    // A value outside the limits is ignored and not clamped: with limits 10 and 60, a setting of
    // "100" leaves current unchanged.
    return n >= lo && n <= hi ? n : current;
}

// Returns the value in CP1251, ready for the controls and messages. The result is 0 both for a
// missing and for an empty attribute, and buf is then empty.
int OnlinePay_setting(mxml_node_t *section, const char *name, char *buf, size_t size)
{
    if (!buf || size == 0)
        return 0;
    buf[0] = '\0';
    if (!section)
        return 0;
    Xml_getAttrCp1251(section, name, buf, size);
    return buf[0] != '\0';
}

// --- HTTPS client ------------------------------------------------------------------------

ClientHttp *OnlinePay_openClient(igUI *ui, mxml_node_t *section, const char *url,
                                 const char *certPassword, const char *certFile,
                                 uint32_t timeoutMs, char *err, size_t errSize)
{
    if (err && errSize)
        err[0] = '\0';
    // Checked before any connection is opened; the scheme may be written in either case.
    if (!url || strncasecmp(url, "https://", 8) != 0) {
        Str_format(err, errSize, "АДРЕС СЕРВИСА ДОЛЖЕН НАЧИНАТЬСЯ С https://\n%s", url ? url : "");
        Dlg_showNetworkError(ui, err);
        return nullptr;
    }
    char ca[256] = "";
    OnlinePay_setting(section, "ca", ca, sizeof ca);
    ClientProto *c = Client_openWithError(ui, url, nullptr, Str_notEmpty(certPassword) ? certPassword : nullptr,
                                          Path_getDataDir(), ca[0] ? ca : nullptr,
                                          Str_notEmpty(certFile) ? certFile : nullptr, nullptr,
                                          timeoutMs, err, errSize);
    // Null both when the connection failed and when the client is of another kind. Deleting c
    // covers the two cases, as deleting null does nothing.
    ClientHttp *h = dynamic_cast<ClientHttp *>(c);
    if (!h) {
        delete c;
        Dlg_showNetworkError(ui, err);
    } else {
        // Each successful open takes one hold, which OnlinePay_closeClient gives back. A client
        // from here must be closed there and not with a plain delete.
        ClientHttp_holdSecretTraffic();
    }
    return h;
}

void OnlinePay_closeClient(ClientHttp *&client)
{
    if (!client)
        return;
    delete client;
    // Clears the caller's pointer, so a second call returns at once and the hold is not released
    // twice.
    client = nullptr;
    ClientHttp_releaseSecretTraffic();
}

// --- Payment log -------------------------------------------------------------------------

void OnlinePay_log(int on, const char *head, const char *text)
{
    if (!on)
        return;
    Card_log(1, head, (int)strlen(head));
    if (!text) {
        Card_log(0, "NULL\n", 5);
        return;
    }
    std::string out;
    // Parsed so that redact can mask members by name. The log then holds the compact re-serialised
    // form, not the original spacing.
    json_object *obj = json_tokener_parse(text);
    if (obj) {
        redact(obj);
        // The returned text belongs to obj, so it is copied into out before obj is released.
        out = json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN |
                                                      JSON_C_TO_STRING_NOSLASHESCAPE);
        json_object_put(obj);
    } else {
        out = text;
    }
    out += "\n";
    Card_log(0, out.data(), (int)out.size());
}

void OnlinePay_logError(int on, int rc, const char *err)
{
    if (!on)
        return;
    char line[700];
    Str_format(line, sizeof line, "%s %i : %s\n", "ERROR", rc, err ? err : "");
    Card_log(1, line, (int)strlen(line));
}

// --- JSON --------------------------------------------------------------------------------

json_object *OnlinePay_jsonGet(json_object *obj, const char *path)
{
    // Follows a path such as "data/order/id" one object at a time; an empty path returns obj
    // itself. The result is borrowed from obj, so the caller must not release it and must not use
    // it after obj is gone.
    if (!obj || !path)
        return nullptr;
    char step[128];
    const char *p = path;
    json_object *cur = obj;
    while (*p && cur) {
        const char *slash = strchr(p, '/');
        size_t n = slash ? (size_t)(slash - p) : strlen(p);
        // A step name of 128 bytes or more is treated as not found, never shortened, because a cut
        // name could match another member.
        if (n >= sizeof step)
            return nullptr;
        memcpy(step, p, n);
        step[n] = '\0';
        json_object *next = nullptr;
        // Only objects can be entered; a path cannot index into an array.
        if (!json_object_is_type(cur, json_type_object) ||
            !json_object_object_get_ex(cur, step, &next))
            return nullptr;
        cur = next;
        // After the last step p lands on the terminator, which ends the loop.
        p = slash ? slash + 1 : p + n;
    }
    return cur;
}

const char *OnlinePay_jsonStr(json_object *obj, const char *path)
{
    json_object *v = OnlinePay_jsonGet(obj, path);
    // Never null: a missing member, a number or any other type gives an empty string. The text
    // lives only as long as obj.
    return v && json_object_is_type(v, json_type_string) ? json_object_get_string(v) : "";
}

int OnlinePay_jsonCp1251(json_object *obj, const char *path, char *buf, size_t size)
{
    if (!buf || size == 0)
        return 0;
    buf[0] = '\0';
    const char *s = OnlinePay_jsonStr(obj, path);
    Text_utf8ToCp1251(s, buf, size);
    return buf[0] != '\0';
}

void OnlinePay_jsonAddCp1251(json_object *obj, const char *name, const char *cp1251)
{
    const char *src = cp1251 ? cp1251 : "";
    std::string utf(strlen(src) * 3 + 1, '\0');
    Text_cp1251ToUtf8(src, &utf[0], utf.size());
    // The object takes ownership of the new string, and a member that already has this name is
    // replaced. A null input is stored as an empty string.
    json_object_object_add(obj, name, json_object_new_string(utf.c_str()));
}

const char *OnlinePay_jsonText(json_object *obj)
{
    // The text belongs to obj and is valid only until obj is serialised again, changed or
    // released; do not free it.
    return json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN |
                                                   JSON_C_TO_STRING_NOSLASHESCAPE);
}

// --- QR dialog loop ----------------------------------------------------------------------

int OnlinePay_askRetry(igUI *ui, const char *title)
{
    // Without an interface nobody can answer, so the reply is "no"; this also ends the retry loop
    // in OnlinePay_runQrDialog.
    if (!ui)
        return 0;
    char text[256];
    Str_format(text, sizeof text, "НЕ УДАЛОСЬ СВЯЗАТЬСЯ С СЕРВИСОМ %s\nПОВТОРИТЬ ПОПЫТКУ", title);
    return MsgBox_show(ui, "ВНИМАНИЕ", text, MSGBOX_OK | MSGBOX_CANCEL) == MSGBOX_RESULT_OK;
}

int OnlinePay_runQrDialog(igUI *ui, const char *title, const char *qrText,
                          int (*poll)(igEvent *, int), void (*restart)(), int (*reconnect)())
{
    char text[256];
    for (;;) {
        // Runs before every showing of the dialog, also after a withdrawn cancellation or a
        // restored connection, so the polling state starts afresh each time.
        if (restart)
            restart();
        int r = Dlg_showQr(ui, "onlinepay_dlg_qr.xml", poll, qrText);
        if (r == 1)
            return ONLINEPAY_QR_PAID;
        if (r == QR_DIALOG_CANCELLED) {
            Str_format(text, sizeof text, "ПОДТВЕРДИТЕ ОТМЕНУ ОПЛАТЫ ЧЕРЕЗ %s?", title);
            if (MsgBox_show(ui, "ВНИМАНИЕ", text, MSGBOX_OK | MSGBOX_CANCEL | MSGBOX_YESNO) ==
                MSGBOX_RESULT_OK)
                return ONLINEPAY_QR_USER_CANCEL;
            // The operator did not confirm the cancellation, so the same QR code is shown again.
            continue;
        }
        if (r == 100) {
            bool again = false;
            while (!again) {
                // Tries to reconnect first and asks only after a failure. Without a reconnect
                // function the question repeats until the operator declines.
                if (reconnect && reconnect())
                    again = true;
                else if (!OnlinePay_askRetry(ui, title))
                    return ONLINEPAY_QR_GAVE_UP;
            }
            continue;
        }
        if (r == 101) {
            Str_format(text, sizeof text, "ОПЛАТА %s НЕ ПРИНЯТА", title);
            MsgBox_show(ui, "ОШИБКА", text, MSGBOX_OK);
            return ONLINEPAY_QR_NOT_ACCEPTED;
        }
        // Any other dialog result ends the loop without a message; telling the operator is left to
        // the caller.
        return ONLINEPAY_QR_OTHER;
    }
}

// --- Settings dialog ---------------------------------------------------------------------

namespace {
// A control missing from the form reads as an empty text, so callers need not test for it.
void controlText(igForm *form, const char *name, char *buf, size_t size)
{
    buf[0] = '\0';
    igObject *o = form->FindObject(name);
    if (o)
        Str_copy(buf, o->GetText(), size);
}
// Controls the form does not have are skipped, which lets providers with different layouts share
// one dialog routine.
void setControl(igForm *form, const char *name, const char *cp1251)
{
    if (igObject *o = form->FindObject(name))
        o->SetText(cp1251);
}
// Control texts are CP1251 while the settings tree is UTF-8, hence the conversion before storing.
void setUtf8Attr(const char *key, const char *attr, const char *cp1251)
{
    std::string utf(strlen(cp1251) * 3 + 1, '\0');
    Text_cp1251ToUtf8(cp1251, &utf[0], utf.size());
    Settings_setAttr(key, attr, utf.c_str());
}
} // namespace

// Edits a provider's connection settings. extra is a list of further attribute names ended by a
// null pointer, or null for none. Returns 1 only when the settings were saved, 0 on cancel or
// failure.
int OnlinePay_settingsDialog(igUI *ui, const char *key, const char *file, const char *const *extra,
                             uint32_t timeout, uint32_t period, int logOn)
{
    if (!ui)
        return 0;
    mxml_node_t *s = Settings_findNode(key);
    char kept[128] = "";
    OnlinePay_setting(s, "sec", kept, sizeof kept);
    igForm *form = Dlg_load(ui, file);
    if (!form)
        return 0;
    ui->Add(form);
    char buf[256];
    OnlinePay_setting(s, "url", buf, sizeof buf);
    setControl(form, "url", buf);
    OnlinePay_setting(s, "id", buf, sizeof buf);
    setControl(form, "id", buf);
    // The stored secret is not shown. Leaving the field blank keeps it, which is why it was read
    // into kept beforehand.
    setControl(form, "sec", "");
    for (const char *const *e = extra; e && *e; e++) {
        OnlinePay_setting(s, *e, buf, sizeof buf);
        setControl(form, *e, buf);
    }
    Str_format(buf, sizeof buf, "%d", (int)timeout);
    setControl(form, "timeout", buf);
    Str_format(buf, sizeof buf, "%d", (int)period);
    setControl(form, "period", buf);
    if (igObject *lg = form->FindObject("log"))
        lg->SetSelection(logOn ? 1 : 0);
    int saved = 0;
    for (;;) {
        form->Prepare();
        ui->Show(form);
        if (ui->WaitEndModal(form) != IG_RESULT_OK)
            break;
        char url[256], id[128], sec[128], tmo[16], per[16];
        controlText(form, "url", url, sizeof url);
        controlText(form, "id", id, sizeof id);
        controlText(form, "sec", sec, sizeof sec);
        controlText(form, "timeout", tmo, sizeof tmo);
        controlText(form, "period", per, sizeof per);
        // The secret is required only when none is stored yet. After a message the form comes back
        // with what the operator typed.
        if (!url[0] || !id[0] || (!sec[0] && !kept[0])) {
            MsgBox_show(ui, "ВНИМАНИЕ",
                        "ПАРАМЕТРЫ:\nURL, ID,\nSEC (для нового соединения)\nОБЯЗАТЕЛЬНЫ ДЛЯ "
                        "ВВОДА!\n\nСКОРРЕКТИРУЙТЕ ВВОД",
                        MSGBOX_OK);
            continue;
        }
        uint32_t t = Str_toUInt(tmo), p = Str_toUInt(per);
        // Checked before anything is stored, so a rejected entry leaves the settings untouched.
        if (t == 0 || p == 0) {
            MsgBox_show(ui, "ВНИМАНИЕ",
                        "ПАРАМЕТРЫ:\nТАЙМАУТ, ПЕРИОД\nНЕ МОГУТ БЫТЬ НУЛЕВЫМИ\n\nСКОРРЕКТИРУЙТЕ ВВОД",
                        MSGBOX_OK);
            continue;
        }
        igObject *lg = form->FindObject("log");
        setUtf8Attr(key, "url", url);
        setUtf8Attr(key, "id", id);
        setUtf8Attr(key, "sec", sec[0] ? sec : kept);
        for (const char *const *e = extra; e && *e; e++) {
            controlText(form, *e, buf, sizeof buf);
            // An extra field left blank keeps its stored value; it cannot be cleared from this
            // dialog.
            if (buf[0])
                setUtf8Attr(key, *e, buf);
        }
        // Looked up again because the section may not have existed before the attributes above
        // were set.
        s = Settings_findNode(key);
        if (lg && lg->GetSelection() != 0)
            Settings_setAttr(key, "log", "1");
        else if (s)
            mxmlElementDeleteAttr(s, "log");
        Str_format(buf, sizeof buf, "%u", t);
        Settings_setAttr(key, "timeout", buf);
        Str_format(buf, sizeof buf, "%u", p);
        Settings_setAttr(key, "period", buf);
        // OPENSSL_cleanse is used because a compiler may drop a plain memset of a buffer that is
        // not read again.
        OPENSSL_cleanse(sec, sizeof sec);
        // The dialog closes even when saving fails; the result then tells the caller, although the
        // settings in memory have already changed.
        saved = Settings_save() == 0;
        break;
    }
    OPENSSL_cleanse(kept, sizeof kept);
    ui->Del(form);
    return saved;
}
