// Controller firmware update: the dialog, the firmware list and file over HTTP(S) with neon, the
// choice and version checks, "update.bin" with its digest, and the YMODEM sender that talks to
// the controller through the bypass channel.
#include "fiscal/fwupdate.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ne_request.h>
#include <ne_uri.h>
#include <openssl/evp.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "comms/connprofile.h"
#include "comms/conn.h"
#include "comms/neonext.h"
#include "fiscal/backup.h"
#include "fiscal/fiscal.h"
#include "fiscal/fiscalinit.h"
#include "fiscal/svc.h"
#include "foundation/settings.h"
#include "foundation/str.h"
#include "foundation/text.h"
#include "platform/ig/ig.h"
#include "platform/os/os.h"
#include "platform/os/sandbox.h"
#include "platform/qf/qf.h"
#include "foundation/path.h"
#include "ui/dialog.h"
#include "ui/msgbox.h"

namespace {

// Finds, downloads and sends new firmware to the fiscal controller. Fw_updateDialog first saves
// the controller's settings, then runs Fw_update for each confirmed start and
// Fiscal_recoverAfterUpdate after it. Fw_update goes from the list to the chosen item, the version
// check, the download and Fw_transfer, each step depending on the one before. httpGet feeds
// response bodies into a Sink: ListSink keeps the XML in memory, FileSink writes update.bin and
// hashes it on the way. The file stays with its digest record after a transfer that did not
// complete, and is removed after one that did.
const char kError[] = "ОШИБКА";
const char kWait[] = "ПОДОЖДИТЕ";
const char kDigestSuffix[] = ".sha256";
// Longest wait of one read for the answer to a block or to EOT. Each further read starts the 15
// seconds again.
const unsigned kBlockWaitMs = 15000;
// Control bytes of the YMODEM protocol: block accepted, block to be repeated, end of file.
const unsigned char ACK = 0x06, NAK = 0x15, EOT = 0x04;

int box(igUI *ui, const char *title, const char *text, unsigned flags)
{
    // Without a UI nothing is shown and the result is a fixed 2. Where a question is asked, the
    // caller must look at ui as well, as Fw_update does, or a run without a UI would count as
    // refused.
    return ui ? MsgBox_show(ui, title, text, flags) : 2;
}

void errorBox(igUI *ui, const char *text) { box(ui, kError, text, MSGBOX_OK | MSGBOX_ALERT); }

void logLine(char *log, int logSize, const char *text)
{
    // logSize is the size of the whole buffer, not the room left. A null log is allowed and drops
    // the text.
    if (log && logSize > 0)
        Str_cat(log, text, (size_t)logSize);
}

std::string digestPath() { return std::string(Fw_getUpdatePath()) + kDigestSuffix; }

std::string hex(const unsigned char *d, unsigned n)
{
    // Lower-case digits, two for a byte, so a SHA-256 digest gives 64 characters.
    // Fw_checkUpdateFile compares this text as it stands with the one in the record, so a change
    // of the format would make existing records fail.
    std::string out;
    char b[3];
    for (unsigned i = 0; i < n; i++) {
        std::snprintf(b, sizeof b, "%02x", d[i]);
        out += b;
    }
    return out;
}

// ---- HTTP ------------------------------------------------------------------------------------

struct Sink {
    virtual ~Sink() {}
    // false stops the body (an error of the sink's own, its text in `error`)
    virtual bool take(const char *data, size_t n) = 0;
    // Filled by take() before it returns false; httpGet shows it in the error box.
    std::string error;
};

struct ListSink : Sink {
    char buf[FW_LIST_SIZE];
    size_t used = 0;
    bool take(const char *data, size_t n) override
    {
        // One byte of the buffer is reserved for the terminator. A list that does not fit is
        // refused as a whole, since a cut XML text could not be parsed.
        if (used + n > sizeof buf - 1) {
            char t[160];
            Str_format(t, sizeof t, "ПЕРЕЧЕНЬ ПРОШИВОК БОЛЬШЕ %u БАЙТ\n\nОБНОВЛЕНИЕ НЕВОЗМОЖНО",
                       (unsigned)(sizeof buf - 1));
            error = t;
            return false;
        }
        std::memcpy(buf + used, data, n);
        used += n;
        // Terminated after every piece, because Fw_downloadList hands the buffer to mxmlLoadString
        // as a C string.
        buf[used] = 0;
        return true;
    }
};

struct FileSink : Sink {
    int fd = -1;
    long size = 0;
    EVP_MD_CTX *md = nullptr;
    bool take(const char *data, size_t n) override
    {
        // The file is made when the first piece of a body arrives, so a failed request or a status
        // such as 404 leaves no file behind.
        if (fd < 0) {
            // The mode 0600 takes effect only when open creates the file, hence the removal of an
            // old one first.
            Sandbox_unlink(Fw_getUpdatePath());
            fd = Sandbox_open(Fw_getUpdatePath(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            md = EVP_MD_CTX_new();
            if (fd < 0 || !md || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) {
                error = "ОШИБКА СОЗДАНИЯ ФАЙЛА ОБНОВЛЕНИЯ ККТ";
                return false;
            }
        }
        size_t off = 0;
        while (off < n) {
            // write may take fewer bytes than offered, so the rest is offered again from off; an
            // interrupted call is repeated, and a result of 0 counts as a failure, which keeps the
            // loop from spinning.
            ssize_t w = write(fd, data + off, n - off);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                error = "ОШИБКА СОЗДАНИЯ ФАЙЛА ОБНОВЛЕНИЯ ККТ";
                return false;
            }
            off += (size_t)w;
        }
        // Hashed only after the whole piece was written, so digest and size describe the bytes
        // that went to the file. Fw_downloadFile finishes the digest.
        EVP_DigestUpdate(md, data, n);
        size += (long)n;
        return true;
    }
    ~FileSink() override
    {
        // Closes the file when the sink goes out of scope, on success and failure alike.
        // EVP_MD_CTX_free accepts null, so a sink that never received data needs no special case.
        if (fd >= 0)
            close(fd);
        EVP_MD_CTX_free(md);
    }
};

// GET of `url` into the sink, with the error boxes of the list (file null) or of a file.
// true when the whole body arrived.
bool httpGet(igUI *ui, const char *url, Sink &sink, const char *file)
{
    char text[1024];
    ne_uri uri;
    std::memset(&uri, 0, sizeof uri);
    // Scheme and host are both needed to create the session; a relative address parses but is
    // refused here.
    if (ne_uri_parse(url, &uri) != 0 || !uri.host || !uri.host[0] || !uri.scheme) {
        ne_uri_free(&uri);
        errorBox(ui, "URL НЕ УДАЛОСЬ РАЗОБРАТЬ\n\nURL НЕ КОРРЕКТЕН");
        return false;
    }
    unsigned port = uri.port ? uri.port : ne_uri_defaultport(uri.scheme);
    ne_session *s = NeExt_createSession(uri.scheme, uri.host, port);
    if (!s) {
        ne_uri_free(&uri);
        errorBox(ui, "НЕ УДАЛОСЬ СДЕЛАТЬ ЗАПРОС\n\nURL НЕ КОРРЕКТЕН");
        return false;
    }
    ne_set_read_timeout(s, 30);
    ne_set_connect_timeout(s, 30);
    // For https the default certificate authorities are trusted, plus one file named in the
    // settings. That file is looked for in the data directory only: a name containing '/' is
    // ignored.
    if (std::strcmp(uri.scheme, "https") == 0) {
        ne_ssl_trust_default_ca(s);
        const char *ca = Settings_getAttr("fwupdate", "ca");
        if (ca && ca[0] && !std::strchr(ca, '/')) {
            char path[256];
            Path_getDataDir(path, sizeof path);
            Str_cat(path, ca, sizeof path);
            NeExt_trustCaFile(s, path);
        }
    }
    // An empty path becomes "/", which a GET request needs, and the query is put back behind its
    // "?". The text is copied because uri is freed just below.
    std::string path = uri.path && uri.path[0] ? uri.path : "/";
    if (uri.query)
        path += std::string("?") + uri.query;
    ne_uri_free(&uri);
    bool ok = false;
    ne_request *req = nullptr;
    int rc = NeExt_prepareRequest(s);
    if (rc == NE_OK)
        req = ne_request_create(s, "GET", path.c_str());
    // Covers only a request that could not be created. A failed NeExt_prepareRequest goes into the
    // loop instead, where the first check reports its code and leaves.
    if (rc == NE_OK && !req) {
        errorBox(ui, "НЕ УДАЛОСЬ СДЕЛАТЬ ЗАПРОС\n\nURL НЕ КОРРЕКТЕН");
    } else {
        // neon's begin, read and end cycle. ne_end_request may answer NE_RETRY, which means that
        // the same request has to be sent again; each break leaves the loop with ok still false.
        do {
            if (rc == NE_OK)
                rc = ne_begin_request(req);
            if (rc != NE_OK) {
                Str_format(text, sizeof text, "СБОЙ ОБРАБОТКИ ЗАПРОСА GET [%i]\n\n%s", rc, ne_get_error(s));
                errorBox(ui, text);
                break;
            }
            const ne_status *st = ne_get_status(req);
            // Any status outside 200 to 299 is an error. The body is discarded so that it never
            // reaches the sink; a 404 for a firmware file gets a text of its own that names the
            // file.
            if (st->klass != 2) {
                if (file && st->code == 404)
                    Str_format(text, sizeof text, "Ошибка.\n\nФайла:\n%s\nнет на сервере", file);
                else
                    Str_format(text, sizeof text,
                               file ? "Неверный статус выполнения запроса GET [%i]\n\n%s"
                                    : "НЕВЕРНЫЙ СТАТУС ВЫПОЛНЕНИЯ ЗАПРОСА GET [%i]\n\n%s",
                               st->code, st->reason_phrase ? st->reason_phrase : "");
                ne_discard_response(req);
                ne_end_request(req);
                errorBox(ui, text);
                break;
            }
            char buf[4096];
            ssize_t n;
            bool stopped = false;
            // A positive n is a piece of the body, 0 its end and a negative value a receive
            // failure. The sink may stop the reading early, and then its own text is shown instead
            // of neon's.
            while ((n = ne_read_response_block(req, buf, sizeof buf)) > 0) {
                if (!sink.take(buf, (size_t)n)) {
                    stopped = true;
                    break;
                }
            }
            if (stopped) {
                errorBox(ui, sink.error.c_str());
                break;
            }
            if (n < 0) {
                Str_format(text, sizeof text, "СБОЙ ПРИЕМА ДАННЫХ ОТВЕТА [%i]:\n\n%s", (int)n, ne_get_error(s));
                errorBox(ui, text);
                break;
            }
            // Receiving the last byte is not enough: the result is true only when neon also ends
            // the request without an error.
            rc = ne_end_request(req);
            if (rc == NE_OK)
                ok = true;
        } while (rc == NE_RETRY);
    }
    // req is null when the preparation failed. The request goes before the session because it
    // belongs to it.
    if (req)
        ne_request_destroy(req);
    ne_session_destroy(s);
    return ok;
}

// ---- versions --------------------------------------------------------------------------------

// New version newer than the current one (major above, or same major and minor above).
bool newer(unsigned curMaj, unsigned curMin, unsigned newMaj, unsigned newMin)
{
    // Equal versions are not newer. The minor number counts only when the major numbers are equal:
    // 102/900 to 103/001 is newer, 103/001 to 102/900 is not.
    return newMaj > curMaj || (newMaj == curMaj && newMin > curMin);
}

std::string toCp1251(const char *utf8)
{
    char buf[512];
    // The list is UTF-8 while the menu texts are CP1251. A missing attribute becomes an empty
    // text, and the result is limited by the buffer of 512 bytes.
    Text_utf8ToCp1251(utf8 ? utf8 : "", buf, sizeof buf);
    return buf;
}

// ---- the bypass exchange ---------------------------------------------------------------------

struct Channel {
    igUI *ui;
    char *log;
    int logSize;
    // Holds the latest read only; the next one overwrites it. last() and the text after the final
    // ACK in Fw_transfer rely on buf and n staying together.
    unsigned char buf[4096];
    int n = 0;

    // One read: its length (0 nothing within ms, negative a failure).
    int read(unsigned ms)
    {
        Ui_keepAwake();
        n = QFInterface::RecvBypassResponse(buf, sizeof buf, ms);
        return n;
    }
    int send(const void *bytes, size_t count)
    {
        Ui_keepAwake();
        return QFInterface::SendBypassRequest(bytes, count);
    }
    // The controller's prompts are recognised by the final byte of a read, whatever text came
    // before it. After an empty or failed read the result is 0, which matches none of them.
    unsigned char last() const { return n > 0 ? buf[n - 1] : 0; }
    void line(const char *text) { logLine(log, logSize, text); }
    // Returns -1 so that a caller can log, show the box and leave in one statement. The log and
    // the box get different wordings of the same failure.
    int fail(const char *logText, const char *boxText)
    {
        line(logText);
        errorBox(ui, boxText);
        return -1;
    }
};

uint16_t crc16(const unsigned char *p, size_t n)
{
    // CRC-16 with polynomial 0x1021, start value 0 and the highest bit first, as YMODEM uses it.
    // The text "123456789" gives 0x31C3, a handy check after a change.
    uint16_t c = 0;
    for (size_t i = 0; i < n; i++) {
        c ^= (uint16_t)(p[i] << 8);
        for (int b = 0; b < 8; b++)
            c = (c & 0x8000) ? (uint16_t)((c << 1) ^ 0x1021) : (uint16_t)(c << 1);
    }
    return c;
}

// A block: 01 (128 payload bytes) or 02 (1024), number, complement, payload, CRC high first.
size_t buildBlock(unsigned char *out, unsigned number, const unsigned char *payload, size_t len, size_t size)
{
    out[0] = size == 128 ? 0x01 : 0x02;
    // Only the low byte of the number is sent, so block 256 goes out as 00 FF and block 257 as 01
    // FE. The third byte lets the receiver check the second.
    out[1] = (unsigned char)number;
    out[2] = (unsigned char)(255 - (number & 0xFF));
    // Zeros fill whatever the payload leaves free. len must not exceed size, and out needs size +
    // 5 bytes: 133 for a small block, 1029 for a large one.
    std::memset(out + 3, 0, size);
    if (len)
        std::memcpy(out + 3, payload, len);
    // The CRC covers the payload with its padding but not the three header bytes.
    uint16_t c = crc16(out + 3, size);
    out[3 + size] = (unsigned char)(c >> 8);
    out[4 + size] = (unsigned char)c;
    return 5 + size;
}

// The answer to a header, EOT or end block: 1 accepted (ACK then another byte, or 'C'), 2 NAK,
// 0 nothing, -1 read failure; with `ackEnds` an ACK alone accepts.
int waitAnswer(Channel &ch, bool ackEnds, int *ackAt)
{
    // Outlives a single read, since the ACK and the byte after it may arrive in separate ones.
    bool acked = false;
    for (;;) {
        int r = ch.read(kBlockWaitMs);
        // Without ackEnds, an ACK followed by silence counts as no answer (0), so the caller does
        // not send the next step.
        if (r <= 0)
            return r < 0 ? -1 : (acked && ackEnds ? 1 : 0);
        // The bytes are judged in order and the first decisive one wins. ACK followed by 'C' gives
        // 1 and ACK followed by NAK gives 2, while a 'C' is enough without an ACK. Other bytes
        // before an ACK are skipped.
        for (int i = 0; i < r; i++) {
            unsigned char b = ch.buf[i];
            if (b == ACK) {
                acked = true;
                // The position refers to ch.buf and holds only until the next read.
                if (ackAt)
                    *ackAt = i;
                if (ackEnds)
                    return 1;
            } else if (b == NAK) {
                return 2;
            } else if (b == 'C' || acked) {
                return 1;
            }
        }
    }
}

} // namespace

const char *Fw_getUpdatePath()
{
    // One buffer shared by all callers and rewritten on each call with the same path; callers must
    // not free it. The name is appended without a separator, so the directory text has to end in
    // one.
    static char path[256];
    Path_getDataDir(path, sizeof path);
    Str_cat(path, "update.bin", sizeof path);
    return path;
}

void Fw_removeUpdateFile()
{
    // File and record go together, because a record left alone would describe a file that is no
    // longer there.
    Sandbox_unlink(Fw_getUpdatePath());
    Sandbox_unlink(digestPath().c_str());
}

int Fw_checkUpdateFile()
{
    // The record is one line, the digest in hex and the size in bytes, as Fw_downloadFile writes
    // it. A missing or incomplete record means 0, just like a missing update file.
    FILE *f = Sandbox_fopen(digestPath().c_str(), "r");
    if (!f)
        return 0;
    // %79s leaves one byte for the terminator; the two sizes must change together.
    char want[80] = "";
    long wantSize = -1;
    int got = std::fscanf(f, "%79s %ld", want, &wantSize);
    std::fclose(f);
    if (got != 2)
        return 0;
    f = Sandbox_fopen(Fw_getUpdatePath(), "rb");
    if (!f)
        return 0;
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    char buf[8192];
    size_t n;
    long size = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        EVP_DigestUpdate(md, buf, n);
        size += (long)n;
    }
    std::fclose(f);
    unsigned char d[32];
    unsigned dl = 0;
    EVP_DigestFinal_ex(md, d, &dl);
    EVP_MD_CTX_free(md);
    // Both size and digest must match the record for a result of 1.
    return size == wantSize && hex(d, dl) == want ? 1 : 0;
}

int Fw_parseVersion(const char *ver, unsigned *major, unsigned *minor)
{
    *major = *minor = 0;
    if (!ver || std::strlen(ver) != 7)
        return -1;
    // Exactly seven characters: the first is not looked at, the next three are the major and the
    // last three the minor number, so "V102015" gives 102 and 15. On a wrong length both stay 0
    // and the result is -1.
    char a[4] = {ver[1], ver[2], ver[3], 0}, b[4] = {ver[4], ver[5], ver[6], 0};
    *major = Str_toUInt(a);
    *minor = Str_toUInt(b);
    return 0;
}

mxml_node_t *Fw_downloadList(igUI *ui, const char *url)
{
    box(ui, kWait, "ИДЕТ ЗАГРУЗКА ПЕРЕЧНЯ ПРОШИВОК", MSGBOX_VIEW);
    ListSink sink;
    // Keeps the buffer a valid empty string if the server sends a body without any bytes, in which
    // case take() is never called.
    sink.buf[0] = 0;
    if (!httpGet(ui, url, sink, nullptr))
        return nullptr;
    // Below a node of our own, so that what a broken list leaves half-built is freed with it.
    mxml_node_t *tree = mxmlNewElement(MXML_NO_PARENT, "list");
    if (!tree || !mxmlLoadString(tree, sink.buf, MXML_OPAQUE_CALLBACK)) {
        mxmlDelete(tree);
        errorBox(ui, "ПЕРЕЧЕНЬ ПРОШИВОК НЕ РАСПОЗНАН\n\nОБНОВЛЕНИЕ НЕВОЗМОЖНО");
        return nullptr;
    }
    // The tree now belongs to the caller, who frees it with mxmlDelete. Items chosen from it are
    // pointers into this tree.
    return tree;
}

mxml_node_t *Fw_chooseFirmware(igUI *ui, mxml_node_t *list, const char *kktType, const char *current)
{
    mxml_node_t *fw = list ? mxmlFindElement(list, list, "firmware", nullptr, nullptr, MXML_DESCEND) : nullptr;
    // Also accepts a list whose own top node is the "firmware" element, since the search above
    // looks below the given node.
    if (!fw && list && mxmlGetElement(list) && std::strcmp(mxmlGetElement(list), "firmware") == 0)
        fw = list;
    if (!fw) {
        errorBox(ui, "НЕВЕРНАЯ СТРУКТУРА ПЕРЕЧНЯ ПРОШИВОК\n\nОБНОВЛЕНИЕ НЕВОЗМОЖНО");
        return nullptr;
    }
    unsigned curMaj = 0, curMin = 0;
    bool haveCur = current && Fw_parseVersion(current, &curMaj, &curMin) == 0;
    // With a known type the list itself is thinned out: deleted items are gone from the caller's
    // tree too. Without one, everything with a type is offered.
    if (kktType && kktType[0]) {
        char type[64];
        // The type comes as CP1251 and the list is UTF-8, so the type is converted once for the
        // comparisons below.
        Text_cp1251ToUtf8(kktType, type, sizeof type);
        mxml_node_t *next;
        for (mxml_node_t *it = mxmlGetFirstChild(fw); it; it = next) {
            // Taken before the item may be deleted, because a deleted node has no next sibling to
            // ask for.
            next = mxmlGetNextSibling(it);
            const char *name = mxmlGetElement(it);
            if (mxmlGetType(it) != MXML_ELEMENT || !name || std::strcmp(name, "item") != 0)
                continue;
            const char *t = mxmlElementGetAttr(it, "type");
            if (!t)
                continue;
            const char *model = mxmlElementGetAttr(it, "model");
            unsigned maj, min;
            // An item counts as old only if both versions can be read. One with an unreadable
            // version stays in the menu and is left to Fw_confirmVersion. Equal versions count as
            // old.
            bool old = haveCur && Fw_parseVersion(mxmlElementGetAttr(it, "ver"), &maj, &min) == 0 &&
                       !newer(curMaj, curMin, maj, min);
            // The type must match exactly, whereas the model only has to contain "ARM9".
            if (old || std::strcmp(t, type) != 0 || !model || !std::strstr(model, "ARM9"))
                mxmlDelete(it);
        }
    }
    char title[64];
    if (kktType && kktType[0])
        Str_format(title, sizeof title, "KKT %s", kktType);
    else
        Str_copy(title, "ВЫБЕРИТЕ ТИП ККТ", sizeof title);
    igMenu *menu = ui ? new igMenu(title, nullptr, 0) : nullptr;
    int entries = 0;
    mxml_node_t *only = nullptr;
    for (mxml_node_t *it = mxmlGetFirstChild(fw); it; it = mxmlGetNextSibling(it)) {
        const char *name = mxmlGetElement(it);
        if (mxmlGetType(it) != MXML_ELEMENT || !name || std::strcmp(name, "item") != 0 ||
            !mxmlElementGetAttr(it, "type"))
            continue;
        const char *model = mxmlElementGetAttr(it, "model"), *ver = mxmlElementGetAttr(it, "ver");
        std::string text = toCp1251(mxmlElementGetAttr(it, "type")) + "\n" + toCp1251(model) + "\n" + toCp1251(ver);
        // The node travels as the data of the menu entry and is read back from the selected one,
        // so the entry texts need not be unique.
        if (menu)
            menu->AddItem(text.c_str(), nullptr, it);
        only = it;
        entries++;
    }
    if (entries == 0) {
        // The menu was not yet handed to the UI, so it is deleted here; without a UI the pointer
        // is null and delete does nothing.
        delete menu;
        errorBox(ui, "Нет доступных обновлений для вашей ККТ");
        return nullptr;
    }
    // Nobody can choose without a UI, so only a single remaining entry is taken; two or more give
    // null and end the update.
    if (!menu)
        return entries == 1 ? only : nullptr;
    ui->Add(menu);
    menu->Prepare();
    ui->Show(menu);
    mxml_node_t *chosen = nullptr;
    // The node is fetched before the menu is removed, because the selected entry belongs to the
    // menu. Leaving the menu in any other way keeps chosen null.
    if (ui->WaitEndModal(menu) == IG_RESULT_OK && menu->GetSelectedItem())
        chosen = static_cast<mxml_node_t *>(menu->GetSelectedItem()->data);
    ui->Del(menu);
    return chosen;
}

int Fw_confirmVersion(igUI *ui, mxml_node_t *item, const char *current)
{
    const char *ver = item ? mxmlElementGetAttr(item, "ver") : nullptr;
    if (!ver || std::strlen(ver) != 7) {
        errorBox(ui, "В ОПИСАНИИ ПРОШИВКИ НЕВЕРНЫЙ АТРИБУТ ver");
        return 0;
    }
    unsigned curMaj, curMin, newMaj, newMin;
    // A current version that cannot be read counts as 0/0, so nearly every offered version is
    // newer than it and brings the warning for a new major number.
    Fw_parseVersion(current, &curMaj, &curMin);
    Fw_parseVersion(ver, &newMaj, &newMin);
    // Cleared first, so that a mark from an earlier run does not carry over to an update that
    // needs no warning.
    Fiscal_setFfdUpgrade(0);
    if (!newer(curMaj, curMin, newMaj, newMin)) {
        char text[128];
        Str_format(text, sizeof text, "ОБНОВЛЕНИЕ НЕ ТРЕБУЕТСЯ\n\nCUR: %s\nNEW: %s", current ? current : "", ver);
        box(ui, "ВНИМАНИЕ", text, MSGBOX_OK);
        return 0;
    }
    const char *warning = nullptr;
    // A higher major number gets the stronger warning. Within the same major, only the hundreds of
    // the minor number matter: 150 to 210 warns (1 < 2), 210 to 250 does not (2 = 2).
    if (newMaj > curMaj)
        warning = "НОВАЯ ПРОШИВКА ПЕРЕВОДИТ ККТ НА НОВУЮ ВЕРСИЮ ФФД.\nПРОГРАММЫ МОГУТ НЕ РАБОТАТЬ С НОВОЙ "
                  "ПРОШИВКОЙ.\nОБНОВЛЕНИЕ СОГЛАСУЙТЕ С СЕРВИСНЫМ ЦЕНТРОМ.\n\nКНОПКА ОТМЕНЫ ПРЕРЫВАЕТ ОБНОВЛЕНИЕ.";
    else if (curMin / 100 < newMin / 100)
        warning = "НОВАЯ ПРОШИВКА ДОБАВЛЯЕТ НОВЫЕ ФУНКЦИИ.\nПРОГРАММЫ МОГУТ НЕ РАБОТАТЬ С НОВОЙ ПРОШИВКОЙ.\n"
                  "ОБНОВЛЕНИЕ СОГЛАСУЙТЕ С СЕРВИСНЫМ ЦЕНТРОМ.\n\nКНОПКА ОТМЕНЫ ПРЕРЫВАЕТ ОБНОВЛЕНИЕ.";
    if (!warning)
        return 1;
    // Without a UI there is nobody to ask, and the fixed 1 stands for consent.
    int answer = ui ? MsgBox_show(ui, "ВНИМАНИЕ", warning, MSGBOX_OK | MSGBOX_CANCEL | MSGBOX_FONT0) : 1;
    // Set whenever a warning was due, whatever the answer was.
    Fiscal_setFfdUpgrade(1);
    return answer == MSGBOX_RESULT_OK ? 1 : 0;
}

long Fw_downloadFile(igUI *ui, const char *listUrl, const char *file, mxml_node_t *item)
{
    const char *sizeText = item ? mxmlElementGetAttr(item, "size") : nullptr;
    uint32_t want = Str_toUInt(sizeText);
    // Checked before anything is downloaded: the size is needed both to judge the received file
    // and for the header block of the transfer.
    if (want < 1 || want > FW_MAX_FILE_SIZE) {
        errorBox(ui, "В ОПИСАНИИ ПРОШИВКИ НЕВЕРНЫЙ АТРИБУТ size");
        return 0;
    }
    char url[1024];
    // The file is expected beside the list, so the last part of the list address is replaced:
    // ".../fw/list.xml" and "a.bin" give ".../fw/a.bin". keep counts the slash too.
    const char *slash = std::strrchr(listUrl, '/');
    size_t keep = slash ? (size_t)(slash - listUrl) + 1 : 0;
    // The >= leaves room for the terminator, so an address that is too long is refused instead of
    // being cut to a different one.
    if (keep + std::strlen(file) >= sizeof url) {
        errorBox(ui, "URL НЕ УДАЛОСЬ РАЗОБРАТЬ\n\nURL НЕ КОРРЕКТЕН");
        return 0;
    }
    Str_format(url, sizeof url, "%.*s%s", (int)keep, listUrl, file);
    box(ui, kWait, "ИДЕТ ЗАГРУЗКА ФАЙЛА ОБНОВЛЕНИЯ КФН", MSGBOX_VIEW);
    // Old file and record go before the download starts, so that a broken download cannot be
    // mistaken for the earlier file.
    Fw_removeUpdateFile();
    long size = 0;
    std::string digest;
    {
        // The inner block ends the sink's life, and with it closes the file, before the file is
        // removed or its record written below.
        FileSink sink;
        bool ok = httpGet(ui, url, sink, file);
        if (ok && sink.fd < 0)
            ok = sink.take("", 0);   // an empty body still makes the (empty) file
        // The data must be on the storage before a record vouches for it; otherwise a power cut
        // could leave a record without the matching content.
        if (ok && fsync(sink.fd) != 0)
            ok = false;
        if (ok) {
            unsigned char d[32];
            unsigned dl = 0;
            EVP_DigestFinal_ex(sink.md, d, &dl);
            digest = hex(d, dl);
            // Set only when everything succeeded. A failed request therefore arrives below as size
            // 0, which never equals want, and takes the same cleanup as a file of the wrong
            // length.
            size = sink.size;
        }
    }
    if (size != (long)want) {
        Fw_removeUpdateFile();
        char text[128];
        Str_format(text, sizeof text, "НЕ ПРАВИЛЬНЫЙ РАЗМЕР ФАЙЛА [%li]\n\n", size);
        errorBox(ui, text);
        return 0;
    }
    std::string rec = digest + " " + std::to_string(size) + "\n";
    // Written last and in one step, so the record exists only for a complete file. If it cannot be
    // written, the file is dropped as well.
    if (Sandbox_writeFileAtomic(digestPath().c_str(), rec.data(), rec.size(), 0600) != 0) {
        Fw_removeUpdateFile();
        errorBox(ui, "ОШИБКА СОЗДАНИЯ ФАЙЛА ОБНОВЛЕНИЯ ККТ");
        return 0;
    }
    return size;
}

int Fw_transfer(igUI *ui, const char *name, long size, int mode, char *log, int logSize)
{
    Channel ch{ui, log, logSize, {}, 0};
    char text[512];
    // Time-out for the dialogue that leads into update mode; the blocks themselves use
    // kBlockWaitMs.
    const unsigned cmdMs = (unsigned)Fiscal_getTimeout(FISCAL_TIMEOUT_COMMAND);
    // Modes 3 and 4 skip the way through the service monitor and begin directly with the request
    // for update mode. For the others the controller has to accept the monitor command first.
    if (mode != 3 && mode != 4) {
        QFCommand cmd;
        int rc = cmd.CmdStartMonitor() > 0 ? Fiscal_execCommand(nullptr, &cmd, FISCAL_TIMEOUT_COMMAND) : -1;
        if (rc != 0) {
            Str_format(text, sizeof text, "\nОШИБКА: ВЫПОЛНЕНИЯ КОМАНДЫ ВЫХОДА В МОНИТОР %i (%i)", rc,
                       rc > 0 ? cmd.GetSubError() : 0);
            return ch.fail(text, "ОШИБКА ВЫХОДА В СЕРВИСНЫЙ МОНИТОР\n\nОШИБКА КОМАНДЫ");
        }
        const unsigned char xoff = 0x13;
        ch.send(&xoff, 1);
        ch.line("\nКФН ПЕРЕВЕДЕН В РЕЖИМ СЕРВИСНОГО МОНИТОРА");
        box(ui, kWait, "КФН ПЕРЕВЕДЕН В РЕЖИМ СЕРВИСНОГО МОНИТОРА", MSGBOX_VIEW);
        // Waits for the '>' prompt with at most four reads and three repeated bytes between them.
        // Silence, a failed read or a missing prompt does not stop the update; the later wait for
        // 'C' is what decides.
        for (int more = 0;;) {
            int r = ch.read(cmdMs);
            if (r < 0)
                ch.line("\nСЕРВИСНЫЙ РЕЖИМ, НЕ ПОЛУЧЕНО ПРИГЛАШЕНИЕ ОТ КФН");
            if (r <= 0 || ch.last() == '>' || more++ >= 3)
                break;
            ch.send(&xoff, 1);
        }
    }
    // Leaves the monitor again. The loop ends at a read whose last byte is 'Q' or at silence; only
    // a failed read gives up.
    if (mode >= 0 && mode <= 2) {
        ch.send("Q", 1);
        for (;;) {
            int r = ch.read(cmdMs);
            if (r < 0)
                return ch.fail("\nОШИБКА: ВХОДА В РЕЖИМ ОБНОВЛЕНИЯ, КФН НЕ ВЫШЕЛ ИЗ МОНИТОРА",
                               "ОШИБКА ВХОДА В РЕЖИМ ОБНОВЛЕНИЯ\n\nКФН НЕ ВЫШЕЛ ИЗ МОНИТОРА");
            if (r == 0 || ch.last() == 'Q')
                break;
        }
        // Gives the controller two seconds between leaving the monitor and the byte that asks for
        // update mode.
        OsSleep(2000);
    }
    ch.send(" ", 1);
    ch.line("\nКФН ПЕРЕВЕДЕН В РЕЖИМ ОБНОВЛЕНИЯ ПРОШИВКИ");
    box(ui, kWait, "ПЕРЕВОЖУ КФН В РЕЖИМ ОБНОВЛЕНИЯ\n\nОЖИДАНИЕ ПОДТВЕРЖДЕНИЯ ОТ КФН", MSGBOX_VIEW);
    // A YMODEM receiver sends 'C' to ask for blocks with a CRC. Two reads ending in 'C' are
    // required, not necessarily in a row, and a single silent or failed read aborts.
    for (int cs = 0; cs < 2;) {
        if (ch.read(cmdMs) <= 0)
            return ch.fail("\nОШИБКА: ПОДТВЕРЖДЕНИЕ ОТ КФН НЕ ПОЛУЧЕНО, ВОЗМОЖНО КФН НЕ ПОДДЕРЖИВАЕТ ОБНОВЛЕНИЕ",
                           "ПОДТВЕРЖДЕНИЕ ОТ КФН НЕ ПОЛУЧЕНО\n\nВОЗМОЖНО КФН НЕ ПОДДЕРЖИВАЕТ ОБНОВЛЕНИЕ");
        if (ch.last() == 'C')
            cs++;
    }
    ch.line("\nПОДТВЕРЖДЕНИЕ ОТ КФН ПОЛУЧЕНО, НАЧИНАЮ ПРОЦЕДУРУ ОБНОВЛЕНИЯ");
    box(ui, kWait, "ПОДТВЕРЖДЕНИЕ ОТ КФН\n\nНАЧИНАЮ ПРОЦЕДУРУ ОБНОВЛЕНИЯ", MSGBOX_VIEW);

    FILE *f = Sandbox_fopen(Fw_getUpdatePath(), "rb");
    if (!f) {
        errorBox(ui, "ОШИБКА ОТКРЫТИЯ ФАЙЛА ОБНОВЛЕНИЯ\n\nФАЙЛ НЕ НАЙДЕН");
        ch.line("\nОШИБКА: СБОЙ ОТКРЫТИЯ ФАЙЛА ОБНОВЛЕНИЯ");
        return -1;
    }
    // Starts as failure, so the error branches only need goto done; 0 means that the controller
    // fell silent and 1 that the update went through. The steps below stand in braces of their own
    // because C++ does not let a goto jump past initialised variables that are still in scope.
    int result = -1;
    unsigned char block[3 + 1024 + 2];
    // Block 0: the last path part of the name, cut so that the NUL, the size and its NUL fit.
    {
        const char *base = name ? std::strrchr(name, '/') : nullptr;
        base = base ? base + 1 : (name ? name : "");
        char sizeText[24];
        Str_format(sizeText, sizeof sizeText, "%lu", (unsigned long)size);
        unsigned char payload[128] = {};
        // With the size "123456" there are 128 - 6 - 2 = 120 characters left for the name; a
        // longer name is cut and the size is kept whole.
        size_t room = 128 - std::strlen(sizeText) - 2, nl = std::strlen(base);
        if (nl > room)
            nl = room;
        std::memcpy(payload, base, nl);
        // The payload was filled with zeros, so skipping one byte after the name leaves its NUL,
        // and the size is followed by one as well.
        std::memcpy(payload + nl + 1, sizeText, std::strlen(sizeText));
        size_t len = buildBlock(block, 0, payload, 128, 128);
        // Starting with 2, the value for NAK, gets the loop going. Only a NAK repeats the header;
        // silence and read failures end the tries at once.
        int a = 2;
        for (int tries = 0; a == 2 && tries < FW_BLOCK_TRIES; tries++) {
            ch.send(block, len);
            a = waitAnswer(ch, false, nullptr);
        }
        if (a == 2) {
            ch.fail("\nОШИБКА: СБОЙ ПРИ ОТПРАВКЕ ЗАГОЛОВКА ОБНОВЛЕНИЯ В КФН", "СБОЙ ПРИ ОТПРАВКЕ ЗАГОЛОВКА ОБНОВЛЕНИЯ В КФН");
            goto done;
        }
        if (a < 0) {
            ch.fail("\nОШИБКА: СБОЙ ПОЛУЧЕНИЯ ОТВЕТА ОТ КФН НА ЗАГОЛОВОК ОБНОВЛЕНИЯ",
                    "СБОЙ ВО ВРЕМЯ ПРИЕМА ОТВЕТА КФН ПРИ ОБНОВЛЕНИИ");
            goto done;
        }
        // Silence is no error here: the transfer ends with 0 and without a box.
        if (a == 0) {
            result = 0;
            goto done;
        }
        ch.line("\nОТПРАВЛЕН ЗАГОЛОВОК ОБНОВЛЕНИЯ В КФН");
    }
    {
        // Rounds up: 2500 bytes give 3523 / 1024 = 3 blocks, the last with 452 bytes of data and
        // zeros after them. The size in the header block tells the receiver where the file ends.
        const unsigned total = (unsigned)((size + 1023) / 1024);
        for (unsigned k = 1; k <= total; k++) {
            unsigned char data[1024];
            size_t got = std::fread(data, 1, sizeof data, f);
            size_t len = buildBlock(block, k, data, got, 1024);
            bool acked = false, nak = false;
            // Data blocks are repeated after silence as well as after a NAK, unlike the header,
            // but a failed read ends the transfer at once.
            for (int tries = 0; !acked && tries < FW_BLOCK_TRIES; tries++) {
                ch.send(block, len);
                // Reset for every try, so that after the last one it tells whether the controller
                // refused the block or did not answer, which selects the message below.
                nak = false;
                for (;;) {
                    int r = ch.read(kBlockWaitMs);
                    if (r < 0) {
                        Str_format(text, sizeof text, "\nОШИБКА: СБОЙ ПОЛУЧЕНИЯ ОТВЕТА ОТ КФН НА %i ПАКЕТ ОБНОВЛЕНИЯ", k - 1);
                        ch.fail(text, "СБОЙ ВО ВРЕМЯ ПРИЕМА ОТВЕТА КФН ПРИ ОБНОВЛЕНИИ");
                        goto done;
                    }
                    if (r == 0)
                        break;   // silence: the same block again
                    // Stops at the first ACK or NAK of the read. If neither is in it, the bytes
                    // are ignored and the wait goes on without sending the block again.
                    for (int i = 0; i < r && !acked && !nak; i++) {
                        acked = ch.buf[i] == ACK;
                        nak = ch.buf[i] == NAK;
                    }
                    if (acked || nak)
                        break;
                }
            }
            if (!acked) {
                if (nak) {
                    Str_format(text, sizeof text, "\nОШИБКА: СБОЙ ПРИ ОТПРАВКЕ %i ПАКЕТА ОБНОВЛЕНИЯ В КФН", k - 1);
                    ch.fail(text, "СБОЙ ПРИ ОТПРАВКЕ ДАННЫХ ОБНОВЛЕНИЯ В КФН");
                } else {
                    Str_format(text, sizeof text, "\nОШИБКА: СБОЙ ПОЛУЧЕНИЯ ОТВЕТА ОТ КФН НА %i ПАКЕТ ОБНОВЛЕНИЯ", k - 1);
                    ch.fail(text, "СБОЙ ВО ВРЕМЯ ПРИЕМА ОТВЕТА КФН ПРИ ОБНОВЛЕНИИ");
                }
                goto done;
            }
            Str_format(text, sizeof text, "ОБНОВЛЕНИЕ\n\nУСТАНОВЛЕН %u\nИЗ %u ПАКЕТОВ", k - 1, (unsigned)(size / 1024));
            box(ui, kWait, text, MSGBOX_VIEW);
        }
        Str_format(text, sizeof text, "\nУСТАНОВЛЕНО %i ПАКЕТОВ ОБНОВЛЕНИЯ В КФН", (int)(size / 1024));
        ch.line(text);
    }
    {
        int a = 2;
        // EOT is repeated while the controller answers NAK, up to the same number of tries as a
        // block. An ACK alone is not enough here: another byte has to follow, or the result is 0.
        for (int tries = 0; a == 2 && tries < FW_BLOCK_TRIES; tries++) {
            ch.send(&EOT, 1);
            a = waitAnswer(ch, false, nullptr);
        }
        if (a == 2) {
            ch.fail("\nОШИБКА: СБОЙ ПРИ ОТПРАВКЕ EOT В КФН", "СБОЙ ПРИ ОТПРАВКЕ EOT В КФН");
            goto done;
        }
        if (a < 0) {
            ch.fail("\nОШИБКА: СБОЙ ПРИ ОТПРАВКЕ EOT В КФН", "СБОЙ ВО ВРЕМЯ ПРИЕМА ОТВЕТА НА EOT ОТ КФН");
            goto done;
        }
        if (a == 0) {
            result = 0;
            goto done;
        }
    }
    {
        ch.line("\nОТПРАВКА ЗАВЕРШЕНИЯ ОБНОВЛЕНИЯ В КФН");
        // A header block with an empty name ends a YMODEM session: block number 0, 128 zero bytes
        // and the CRC.
        size_t len = buildBlock(block, 0, nullptr, 0, 128);
        int a = 2, ackAt = -1;
        for (int tries = 0; a == 2 && tries < FW_BLOCK_TRIES; tries++) {
            ch.send(block, len);
            // Nothing needs to follow the ACK this time, so it alone is accepted and its position
            // is kept for the text behind it.
            a = waitAnswer(ch, true, &ackAt);
        }
        if (a == 2) {
            ch.fail("\nОШИБКА: СБОЙ ПРИ ОТПРАВКЕ ЗАВЕРШЕНИЯ ОБНОВЛЕНИЯ В КФН", "СБОЙ ПРИ ОТПРАВКЕ ЗАВЕРШЕНИЯ ОБНОВЛЕНИЯ В КФН");
            goto done;
        }
        if (a < 0) {
            ch.fail("\nОШИБКА: СБОЙ ПРИ ПОЛУЧЕНИИ ОТВЕТА ОТ КФН ПРИ ЗАВЕРШЕНИИ ОБНОВЛЕНИЯ",
                    "СБОЙ ВО ВРЕМЯ ПРИЕМА ОТВЕТА КФН ПРИ ОБНОВЛЕНИИ");
            goto done;
        }
        if (a == 0) {
            result = 0;
            goto done;
        }
        ch.line("\nКФН УСПЕШНО ОБНОВЛЕН");
        QFInterface::SendRequest(1, nullptr, 0);
        // Bytes that came behind the ACK in the same read are the controller's own text, in CP866.
        // With the ACK at index 3 of 10 bytes, the 6 bytes from index 4 are shown and logged.
        // ackAt stays -1 when a 'C' was accepted without an ACK.
        if (ackAt >= 0 && ackAt + 1 < ch.n) {
            std::string after((const char *)ch.buf + ackAt + 1, (size_t)(ch.n - ackAt - 1));
            Text_cp866ToCp1251(&after[0], after.size());
            box(ui, "УСПЕШНО", after.c_str(), MSGBOX_OK | MSGBOX_FONT0);
            logLine(log, logSize, after.c_str());
        }
        result = 1;
    }
// Every path after the file was opened ends here, so the file is closed once.
done:
    std::fclose(f);
    return result;
}

int Fw_update(igUI *ui, const char *url, int mode, char *log, int logSize)
{
    char type[17] = "", current[13] = "";
    // Only mode 1 asks the controller for its type and version. In the other modes, or when the
    // command fails, both stay empty: the list is not filtered, and the version check below is
    // skipped.
    if (mode == 1) {
        QFCommand cmd;
        if (cmd.CmdGetInfo() > 0 && Fiscal_execCommand(nullptr, &cmd, FISCAL_TIMEOUT_COMMAND) == 0) {
            cmd.GetFieldValue(5, type, sizeof type);
            cmd.GetFieldValue(10, current, sizeof current);
            // This status bit is taken as an open shift and ends the update before any connection
            // is made.
            if (cmd.GetDinamicStatus() & 0x800) {
                logLine(log, logSize, "\nВНИМАНИЕ: ПЕРЕД ОПЕРАЦИЕЙ СМЕНА ДОЛЖНА БЫТЬ ЗАКРЫТА");
                box(ui, "ВНИМАНИЕ", "ПЕРЕД ОПЕРАЦИЕЙ СМЕНА ДОЛЖНА БЫТЬ ЗАКРЫТА\n\nЗАКРОЙТЕ СМЕНУ",
                    MSGBOX_OK | MSGBOX_ALERT);
                return -1;
            }
        }
    }
    // A link that was up stays up; one brought up here goes down again.
    bool wasUp = Conn_isUp() != 0;
    if (!wasUp) {
        int rc = Conn_open(ui, nullptr);
        if (rc != 0) {
            char text[128];
            Str_format(text, sizeof text, "\nОШИБКА: СБОЙ ИНИЦИАЛИЗАЦИИ СОЕДИНЕНИЯ (КОД %i)", rc);
            logLine(log, logSize, text);
            return -1;
        }
    }
    int result = -1;
    mxml_node_t *list = Fw_downloadList(ui, url);
    mxml_node_t *item = list ? Fw_chooseFirmware(ui, list, mode == 1 ? type : nullptr, current) : nullptr;
    // Without a known current version there is nothing to compare, so the chosen item is taken as
    // it is.
    if (item && (!current[0] || Fw_confirmVersion(ui, item, current))) {
        const char *file = mxmlElementGetAttr(item, "file");
        if (!file || !file[0]) {
            logLine(log, logSize, "\nОШИБКА: В ОПИСАНИИ ПРОШИВКИ НЕВЕРНЫЙ АТРИБУТ file");
            errorBox(ui, "В ОПИСАНИИ ПРОШИВКИ НЕВЕРНЫЙ АТРИБУТ file");
        } else {
            long size = Fw_downloadFile(ui, url, file, item);
            if (size) {
                const char *ver = mxmlElementGetAttr(item, "ver");
                char text[512];
                if (mode == 1)
                    Str_format(text, sizeof text,
                               "Обновление прошивки\n с версии %s\n до версии %s.\n\nИмя файла прошивки: %s\n\nПродолжить?",
                               current, ver ? ver : "", file);
                else
                    Str_format(text, sizeof text,
                               "Обновление прошивки\nдо версии %s.\n\nИмя файла прошивки: %s\n\nПродолжить?",
                               ver ? ver : "", file);
                // box() does not give an OK without a UI, so the test of ui keeps such a run from
                // being treated as refused. After a real refusal the downloaded file is removed
                // and size 0 skips the transfer.
                if (box(ui, "ВНИМАНИЕ", text, MSGBOX_OK | MSGBOX_CANCEL | MSGBOX_ALERT) != MSGBOX_RESULT_OK && ui) {
                    size = 0;
                    Fw_removeUpdateFile();
                }
            }
            if (size) {
                result = Fw_transfer(ui, file, size, mode, log, logSize);
                if (result == 1) {
                    // Only a completed transfer is noted and clears the file; after 0 or -1
                    // update.bin and its record stay.
                    Fiscal_noteFirmwareUpdateRan();
                    Fw_removeUpdateFile();
                }
            }
        }
    }
    // Not before this point: item, file and ver all point into the list and are used up to the end
    // of the transfer.
    if (list)
        mxmlDelete(list);
    if (!wasUp)
        Conn_close();
    return result;
}

namespace {

int Fw_dialogKey(igEvent *event, int value)
{
    // The key '0' ends the modal wait with 100, which the dialog loop takes as the wish to print
    // the report.
    return event && (event->flags & IG_EVENT_KEY) && value == '0' ? 100 : 0;
}

const char *modeName(int mode)
{
    static const char *const names[4] = {"ВЫБРАН 0", "ОБЫЧНОЕ", "ИЗ СЕРВИСА", "ИЗ ОБНОВЛЕНИЯ"};
    // Numbers outside the table give an empty name; the dialog logs those above 3 by number alone.
    return mode >= 0 && mode <= 3 ? names[mode] : "";
}

void qfLog(const char *text)
{
    char buf[256];
    // Works on a copy because the conversion to CP866 happens in place; longer texts are cut to
    // 255 characters.
    Str_copy(buf, text, sizeof buf);
    QFCommand::CP1251toCP866(buf, std::strlen(buf));
    QFInterface::Log(buf, (int)std::strlen(buf), 30);
}

} // namespace

int Fw_updateDialog(igUI *ui, const char *title, char *url, int size)
{
    if (!ui || !url || size < 1)
        return -1;
    igForm *form = Dlg_load(ui, "common_dlg_update_firmware.xml");
    if (!form)
        return -1;
    igObject *urlCtl = form->FindObject("url"), *modeCtl = form->FindObject("mode"), *msgCtl = form->FindObject("msg");
    // With "noedit" the address cannot be changed: what is typed there is not taken.
    const char *noedit = Settings_getAttr("fwupdate", "noedit");
    bool fixedUrl = noedit && Str_toUInt(noedit) != 0;
    form->SetTitle(title);
    if (urlCtl)
        urlCtl->SetText(url);
    // Nothing can be started unless the controller's settings were saved first. The form is not
    // yet with the UI at this point, so it is deleted directly instead of through ui->Del.
    if (Fiscal_saveKfnSettings(ui) != 0) {
        delete form;
        errorBox(ui, "НЕ УДАЛОСЬ СОХРАНИТЬ НАСТРОЙКИ КФН\n\nОБНОВЛЕНИЕ ПРОШИВКИ НЕВОЗМОЖНО");
        return -1;
    }
    ui->Add(form);
    // Result of the latest run; it stays -1 when the dialog is left without starting one.
    int last = -1;
    static char log[FW_LOG_SIZE];
    for (;;) {
        form->Prepare();
        ui->Show(form, Fw_dialogKey);
        int r = ui->WaitEndModal(form);
        if (r == IG_RESULT_OK) {
            const char *typed = urlCtl && !fixedUrl ? urlCtl->GetText() : url;
            if (std::strlen(typed) <= 7) {
                errorBox(ui, "НЕПРАВИЛЬНЫЙ URL!\n\nСКОРРЕКТИРУЙТЕ URL");
                continue;
            }
            Str_copy(url, typed, (size_t)size);
            int mode = modeCtl ? modeCtl->GetSelectedIndex() : 0;
            // No selection counts as mode 0, the same as a form without the mode field.
            if (mode < 0)
                mode = 0;
            char line[128];
            qfLog("### ЗАПУСК ОБНОВЛЕНИЯ ПРОШИВКИ ###");
            if (mode <= 3)
                Str_format(line, sizeof line, "### ТИП ОБНОВЛЕНИЯ (%d): %s ###", mode, modeName(mode));
            else
                Str_format(line, sizeof line, "### ТИП ОБНОВЛЕНИЯ: %d ###", mode);
            qfLog(line);
            // The buffer is static and outlives each run, so the report of the run before has to
            // be cleared before texts are appended.
            log[0] = 0;
            last = Fw_update(ui, url, mode, log, sizeof log);
            if (msgCtl)
                msgCtl->SetText(log);
            // Asked after every run, whatever its result, since the controller may have been left
            // in another mode. Only an answer of 1 goes on to the service call and closes the
            // dialog; otherwise the form comes back with the log in it for another try.
            if (Fiscal_recoverAfterUpdate(ui) == 1) {
                Fiscal_callService(ui, 2);
                break;
            }
        } else if (r == 100) {
            const char *text = msgCtl ? msgCtl->GetText() : "";
            // Prints only when the message field holds a text.
            if (text[0]) {
                std::string head = "         ОТЧЕТ ОБ ОБНОВЛЕНИИ\n========================================\n";
                std::string body = text;
                // Both code pages use one byte for a character, so the texts can be converted in
                // place without changing their length.
                Text_cp1251ToCp866(&head[0], head.size());
                Text_cp1251ToCp866(&body[0], body.size());
                QFInterface::Print(head.data(), head.size(), 3000);
                QFInterface::Print(body.data(), body.size(), 3000);
                QFCommand cmd;
                if (cmd.CmdPrintHeader() > 0)
                    Fiscal_execCommand(nullptr, &cmd, FISCAL_TIMEOUT_STATUS);
            }
        } else if (r == IG_RESULT_CANCEL) {
            break;
        }
        // any other ending (a time-out) shows the form again
        if (r == 0)
            break;
    }
    ui->Del(form);
    return last;
}
