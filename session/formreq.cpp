// Form requests: one handler shows the screen a "FORM", "MENU", "FORM_BARCODE", "FORM_MIFARE" or
// "FORM_MSR" request describes, with the device of its kind opened for as long as the screen is
// up, and answers with the form's result, what the device read and the values the user entered.
// While the form waits, the protocol's idle callback watches the connection, the link, the
// back-menu keys and (through FormReq_pollDevice) the device.
#include "session/formreq.h"

#include <cstring>

#include "devices/mifare.h"
#include "devices/msr.h"
#include "devices/scan.h"
#include "foundation/str.h"
#include "platform/os/os.h"
#include "platform/ig/ig.h"
#include "session/proto.h"
#include "session/session.h"
#include "ui/msgbox.h"
#include "ui/uibuilder.h"

namespace {

const char *const TEXT_NO_FORM = "НЕ УДАЛОСЬ СОЗДАТЬ ФОРМУ НА ОСНОВЕ ДАННЫХ ЗАПРОСА";
const char *const TEXT_NO_ANSWER = "НЕ УДАЛОСЬ СОЗДАТЬ ОТВЕТ";

// Error answer of a form request, without a box.
void answerError(int *error, int code, const char *text)
{
    *error = code;
    Proto_sendMessage(code, Proto_getRequestId(), text);
}

bool isOn(const char *v) { return v && (strcmp(v, "on") == 0 || strcmp(v, "ON") == 0); }
bool isOff(const char *v) { return v && (strcmp(v, "off") == 0 || strcmp(v, "OFF") == 0); }

void stopScanner(igUI *ui)
{
    MsgBox_show(ui, "ПОДОЖДИТЕ", "ВЫКЛЮЧЕНИЕ СКАНЕРА ШТРИХКОДА", MSGBOX_VIEW);
    Scan_stop();
}

// The success answer: header, "STATE", and "VALUES" with the device's result and the form's
// values. 0 when it was sent, -1 when its text could not be produced.
int sendFormAnswer(igForm *form, uint16_t kind, int result)
{
    mxml_node_t *xml = mxmlNewXML("1.0");
    mxml_node_t *response = mxmlNewElement(xml, "RESPONSE");
    Proto_addHeader(response, PROTO_OK, Proto_getRequestId());
    char text[16];
    Str_format(text, sizeof text, "%i", result);
    mxmlNewOpaque(mxmlNewElement(response, "STATE"), text);
    mxml_node_t *values = mxmlNewElement(response, "VALUES");
    if (kind == REQ_FORM_BARCODE) {
        mxml_node_t *barcode = mxmlNewElement(values, "BARCODE");
        int state = Scan_getStatus();
        Str_format(text, sizeof text, "%i", state);
        mxmlElementSetAttr(barcode, "state", text);
        if (state > 0)
            mxmlNewOpaque(barcode, Scan_getBuffer()); // the code goes out as it was read
    } else if (kind == REQ_FORM_MIFARE) {
        MifareReq_attachResult(values);
    } else if (kind == REQ_FORM_MSR) {
        Msr_attachResult(values);
    }
    Ui_readForm(form, values);
    int rc = Proto_sendTree(xml);
    mxmlDelete(xml);
    return rc;
}

} // namespace

int Req_showForm(igUI *ui, mxml_node_t *values, mxml_node_t *kindElem, int *error)
{
    int dummy = 0;
    if (!error)
        error = &dummy;
    *error = PROTO_OK;
    if (!ui || !kindElem)
        return -1;
    const uint16_t kind = Proto_state()->requestKind;

    if (Session_formsNeedResize(ui))
        mxmlElementSetAttr(kindElem, "resize", "1");

    const char *name = mxmlGetElement(kindElem);
    igForm *form = (name && strcmp(name, "MENU") == 0) ? Ui_buildMenu(kindElem)
                                                       : Ui_buildForm(kindElem);
    if (!form) {
        MsgBox_show(ui, "ОШИБКА", TEXT_NO_FORM, MSGBOX_VIEW);
        answerError(error, PROTO_ERR_BAD_REQUEST, TEXT_NO_FORM);
        return -1;
    }
    ui->Add(form);

    // The device of the kind, opened before the form is shown; a missing one ends here.
    if (kind == REQ_FORM_BARCODE && !Scan_detect()) {
        answerError(error, PROTO_ERR_NO_SCANNER, "НЕ ПОДДЕРЖИВАЕТСЯ СКАНЕР ШТРИХКОДА");
        ui->Del(form);
        return -1;
    }
    if (kind == REQ_FORM_MIFARE && MifareReq_begin(values) != 0) {
        answerError(error, PROTO_ERR_MIFARE, "ОШИБКА ИНИЦИАЛИЗАЦИИ БЕЗКОНТАКТНОГО СЧИТЫВАТЕЛЯ");
        ui->Del(form);
        return -1;
    }
    if (kind == REQ_FORM_MSR && Msr_open() != 0) {
        // The first letter of the third word is the Latin C, as the servers know the text.
        answerError(error, PROTO_ERR_MSR, "ОШИБКА ИНИЦИАЛИЗАЦИИ CЧИТЫВАТЕЛЯ МАГН.КАРТ");
        ui->Del(form);
        return -1;
    }

    const char *barscan = mxmlElementGetAttr(kindElem, "barscan");
    if (isOn(barscan) && Scan_detect() && !Scan_isStarted())
        Scan_start();
    bool startedScanner = false;
    if (kind == REQ_FORM_BARCODE) {
        if (!Scan_isStarted()) {
            Scan_start();
            startedScanner = true;
        }
        Scan_enable();
    }

    form->Prepare();
    Ui_fillForm(form, values);
    ui->Flush();
    ui->Show(form, Proto_formIdle);
    ui->WaitEndModal(form);
    int result = form->GetResult();

    switch (result) {
    case PROTO_IDLE_NEW_CLIENT:
        break; // the old client is gone: nobody to answer
    case PROTO_IDLE_LINK_LOST:
        MsgBox_show(ui, "ВНИМАНИЕ", "ПОТЕРЯНО СОЕДИНЕНИЕ С СЕТЬЮ", MSGBOX_VIEW);
        break;
    case PROTO_IDLE_NEW_REQUEST:
        answerError(error, PROTO_ERR_NEW_REQUEST, "ПОЛУЧЕН НОВЫЙ ЗАПРОС");
        break;
    case PROTO_IDLE_BACK_MENU:
        answerError(error, PROTO_ERR_BACK_MENU, "РАБОТАЕТ ФОНОВОЕ МЕНЮ НАСТРОЕК");
        break;
    default:
        if (sendFormAnswer(form, kind, result) != 0) {
            MsgBox_show(ui, "ОШИБКА", TEXT_NO_ANSWER, MSGBOX_VIEW);
            answerError(error, PROTO_ERR_ANSWER, TEXT_NO_ANSWER);
        }
        break;
    }

    if (kind == REQ_FORM_MIFARE) {
        MifareReq_end();
    } else if (kind == REQ_FORM_MSR) {
        Msr_close();
    } else if (kind == REQ_FORM_BARCODE) {
        Scan_clear();
        Scan_disable();
        if (startedScanner)
            stopScanner(ui);
    }
    if (isOff(barscan) && Scan_detect() && Scan_isStarted())
        stopScanner(ui);

    ui->Del(form);
    return result;
}

int FormReq_pollDevice(uint16_t kind)
{
    switch (kind) {
    case REQ_FORM_BARCODE:
        return Scan_getStatus() != 0 ? 1 : 0;
    case REQ_FORM_MIFARE:
        return MifareReq_poll();
    case REQ_FORM_MSR:
        return Msr_poll();
    default:
        return 0;
    }
}

// --- The MIFARE job of one "FORM_MIFARE" request ---------------------------------------------

namespace {

struct MifareJob {
    mxml_node_t *request = nullptr; // the request's "MIFARE" element (belongs to the request)
    MifareCtx *ctx = nullptr;       // the reader context, owned
    mxml_node_t *result = nullptr;  // the result element being built, owned until attached
};
MifareJob g_mifare;

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return 0;
}

// Up to `count` bytes from pairs of hexadecimal digits; bytes not given stay 0.
void hexToBytes(const char *hex, uint8_t *out, size_t count)
{
    memset(out, 0, count);
    for (size_t i = 0; i < count && hex[2 * i] && hex[2 * i + 1]; i++)
        out[i] = (uint8_t)(hexDigit(hex[2 * i]) << 4 | hexDigit(hex[2 * i + 1]));
}

void bytesToHex(const uint8_t *in, size_t count, char *out)
{
    static const char digits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < count; i++) {
        out[2 * i] = digits[in[i] >> 4];
        out[2 * i + 1] = digits[in[i] & 15];
    }
    out[2 * count] = '\0';
}

// The 6 key bytes of one key: the raw attribute wins over the hexadecimal one.
bool readKey(mxml_node_t *sector, const char *raw, const char *hex, uint8_t key[6])
{
    const char *r = mxmlElementGetAttr(sector, raw);
    const char *h = mxmlElementGetAttr(sector, hex);
    memset(key, 0, 6);
    if (r) {
        size_t n = strlen(r);
        memcpy(key, r, n < 6 ? n : 6);
        return true;
    }
    if (h) {
        hexToBytes(h, key, 6);
        return true;
    }
    return false;
}

void setIntAttr(mxml_node_t *e, const char *name, const char *format, int value)
{
    char text[16];
    Str_format(text, sizeof text, format, value);
    mxmlElementSetAttr(e, name, text);
}

mxml_node_t *addResultSector(unsigned num, char oper)
{
    mxml_node_t *e = mxmlNewElement(g_mifare.result, "SECTOR");
    setIntAttr(e, "num", "%u", (int)num);
    setIntAttr(e, "oper", "%c", oper);
    return e;
}

// One block operation answered in a result "BLOCK". Returns false when it failed.
bool answerBlock(mxml_node_t *sector, unsigned block, int rc, const uint8_t *data)
{
    mxml_node_t *e = mxmlNewElement(sector, "BLOCK");
    setIntAttr(e, "num", "%u", (int)block);
    if (rc != 0) {
        setIntAttr(e, "err", "%i", Mifare_lastError(g_mifare.ctx));
        setIntAttr(e, "errext", "%i", Mifare_lastOsError(g_mifare.ctx));
        return false;
    }
    char hex[33];
    bytesToHex(data, 16, hex);
    mxmlNewOpaque(e, hex);
    return true;
}

} // namespace

int MifareReq_begin(mxml_node_t *values)
{
    MifareReq_end();
    g_mifare.request = values ? mxmlFindElement(values, values, "MIFARE", nullptr, nullptr,
                                                MXML_DESCEND_FIRST)
                              : nullptr;
    g_mifare.ctx = new MifareCtx();
    Mifare_init(g_mifare.ctx);
    if (Mifare_open(g_mifare.ctx) != 0) {
        int rc = Mifare_lastError(g_mifare.ctx);
        delete g_mifare.ctx; // never opened: nothing to close
        g_mifare.ctx = nullptr;
        MifareReq_end();
        return rc ? rc : MIFARE_NOT_OPEN;
    }
    return 0;
}

int MifareReq_poll()
{
    MifareCtx *ctx = g_mifare.ctx;
    if (!ctx || Mifare_detect(ctx) != 0)
        return 0;
    int result = 1;
    uint8_t uid[16];
    Mifare_getUid(ctx, uid);
    if (g_mifare.result)
        mxmlDelete(g_mifare.result);
    g_mifare.result = mxmlNewElement(MXML_NO_PARENT, "MIFARE");
    char text[16];
    Str_format(text, sizeof text, "%02X%02X%02X%02X", uid[0], uid[1], uid[2], uid[3]);
    mxmlElementSetAttr(g_mifare.result, "uid", text);

    mxml_node_t *job = g_mifare.request;
    for (mxml_node_t *s = job ? mxmlGetFirstChild(job) : nullptr; s; s = mxmlGetNextSibling(s)) {
        const char *name = mxmlGetElement(s);
        if (!name || strcmp(name, "SECTOR") != 0)
            continue;
        const char *num = mxmlElementGetAttr(s, "num");
        const char *oper = mxmlElementGetAttr(s, "oper");
        uint8_t key[6];
        char keyType = 'A';
        if (!num || !oper || !readKey(s, "passa", "passahex", key)) {
            keyType = 'B';
            if (!num || !oper || !readKey(s, "passb", "passbhex", key))
                continue; // not usable
        }
        unsigned sector = Str_toUInt(num);
        Mifare_setKey(ctx, sector, keyType, key);
        if (oper[0] == 'R') {
            mxml_node_t *rs = addResultSector(sector, 'R');
            for (unsigned b = 0; b < 3; b++) {
                uint8_t data[16] = {};
                int rc = Mifare_readBlock(ctx, sector, b, keyType);
                if (rc == 0)
                    Mifare_getBlock(ctx, data);
                if (!answerBlock(rs, b, rc, data))
                    result = -1;
            }
        } else if (oper[0] == 'W') {
            mxml_node_t *ws = nullptr;
            for (mxml_node_t *b = mxmlGetFirstChild(s); b; b = mxmlGetNextSibling(b)) {
                const char *bname = mxmlGetElement(b);
                const char *bnum = bname && strcmp(bname, "BLOCK") == 0
                                       ? mxmlElementGetAttr(b, "num")
                                       : nullptr;
                const char *hex = bnum ? mxmlGetOpaque(b) : nullptr;
                if (!hex || strlen(hex) < 32)
                    continue;
                uint8_t data[16];
                hexToBytes(hex, data, 16);
                Mifare_setBlock(ctx, data);
                if (!ws)
                    ws = addResultSector(sector, 'W');
                unsigned block = Str_toUInt(bnum);
                int rc = Mifare_writeBlock(ctx, sector, block, keyType);
                if (!answerBlock(ws, block, rc, data))
                    result = -1;
            }
        }
        // any other operation only set the key
    }
    OsBeep(result == 1 ? 4 : 1, 200);
    return result;
}

void MifareReq_attachResult(mxml_node_t *element)
{
    if (!g_mifare.result || !element)
        return;
    mxmlAdd(element, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, g_mifare.result);
    g_mifare.result = nullptr;
}

void MifareReq_end()
{
    if (g_mifare.ctx) {
        Mifare_close(g_mifare.ctx);
        delete g_mifare.ctx;
        g_mifare.ctx = nullptr;
    }
    if (g_mifare.result) {
        mxmlDelete(g_mifare.result);
        g_mifare.result = nullptr;
    }
    g_mifare.request = nullptr;
}
