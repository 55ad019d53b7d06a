// Order files of closed receipts and the temporary copy of a sale being closed; the loader of
// saved XML answers.
#include "session/order.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "fiscal/fiscal.h"
#include "foundation/str.h"
#include "platform/os/os_sha.h"
#include "platform/os/sandbox.h"
#include "platform/qf/qf.h"
#include "ui/msgbox.h"

namespace {

// Keeps receipt orders as XML files in one folder, so that a finished sale can be answered again
// and an interrupted one settled. A sale under way lives in a .tmp file; saving it in a mode other
// than ORDER_TEMP writes the .xml and drops the .tmp. Order_stampRequest puts the request's number
// and digest on the order, and Order_isCompletedRetry compares them with a repeated request.
// Order_recover uses the number of the FN's last document to decide what became of a .tmp left
// behind. The mutex covers the writing of files, not the folder name.
std::mutex g_orderMutex;
char g_reportDir[256] = "/data/app/VODUVIR/data/";

const size_t kPathMax = 1152;

// Reads the whole file back and checks that it is the document just written.
bool sameOnDisk(const char *path, const char *text)
{
    FILE *f = Sandbox_fopen(path, "rb");
    if (!f)
        return false;
    size_t len = strlen(text);
    char *buf = (char *)malloc(len + 1);
    bool ok = false;
    if (buf) {
        // One byte more than expected is asked for, so a longer file gives len + 1 and fails
        // instead of passing on its matching start.
        size_t got = fread(buf, 1, len + 1, f);
        ok = got == len && memcmp(buf, text, len) == 0;
        free(buf);
    }
    fclose(f);
    return ok;
}

}  // namespace

const char *Order_getReportDir() { return g_reportDir; }

void Order_setReportDir(const char *dir) { Str_copy(g_reportDir, dir ? dir : "", sizeof g_reportDir); }

int Order_path(const char *name, const char *ext, char *buf, unsigned size)
{
    if (!name || !ext || !buf || size == 0)
        return -1;
    const char *dir = g_reportDir;
    size_t dirLen = Str_len(dir);
    // The folder ends in "/"; a name is joined without doubling it.
    const char *sep = dirLen > 0 && dir[dirLen - 1] == '/' ? "" : "/";
    int len = Str_format(buf, size, "%s%s%s.%s", dir, sep, name, ext);
    // A path cut short would name a different file, so it is an error and leaves the buffer empty.
    if (len < 0 || (unsigned)len >= size || (unsigned)len >= kPathMax) {
        buf[0] = 0;
        return -1;
    }
    return 0;
}

int Order_saveState(igUI *ui, mxml_node_t *order, const char *name, int mode)
{
    if (!order || !name)
        return -1;
    mxml_node_t *doc = mxmlNewXML("1.0");
    if (!doc) {
        if (ui) {
            char text[256];
            Str_format(text, sizeof text, "ОШИБКА КОМПОНОВКИ ДАННЫХ ОТЧЕТА!\n%s.xml", name);
            MsgBox_show(ui, "ОШИБКА", text, 9);
        }
        return -1;
    }
    // The order is moved, not copied, into a document of its own, so that it is written as the
    // root below the XML declaration. Its parent is remembered for the way back.
    mxml_node_t *parent = mxmlGetParent(order);
    mxmlRemove(order);
    mxmlAdd(doc, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, order);
    // The attribute stays on the caller's order after the save. ORDER_TEMP leaves "state" as it
    // is.
    if (mode == ORDER_PAID)
        mxmlElementSetAttr(order, "state", "paid");
    else if (mode == ORDER_RETURNED)
        mxmlElementSetAttr(order, "state", "reversed");

    int result = -1;
    char path[kPathMax];
    if (Order_path(name, mode == ORDER_TEMP ? "tmp" : "xml", path, sizeof path) == 0) {
        // A margin of 0 turns off Mini-XML's line wrapping.
        mxmlSetWrapMargin(0);
        char *text = mxmlSaveAllocString(doc, MXML_NO_CALLBACK);
        if (text) {
            // Held over both the write and the read-back; otherwise another save could replace the
            // file in between and make the comparison fail.
            std::lock_guard<std::mutex> lock(g_orderMutex);
            if (Sandbox_writeFileAtomic(path, text, strlen(text), 0600) == 0 && sameOnDisk(path, text))
                result = 0;
            free(text);
        }
    }
    if (result != 0 && ui) {
        char text[256];
        Str_format(text, sizeof text, "ОШИБКА СОХРАНЕНИЯ ДАННЫХ ОТЧЕТА!\n%s.xml", name);
        MsgBox_show(ui, "ОШИБКА", text, 9);
    }

    // Has to come before mxmlDelete(doc), which would free the order along with the document. The
    // order returns as the last child of its parent, whatever its place was before; one without a
    // parent stays detached and remains the caller's to free.
    mxmlRemove(order);
    if (parent)
        mxmlAdd(parent, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, order);
    if (mode != ORDER_TEMP)
        Order_removeTemp(name);
    mxmlDelete(doc);
    return result;
}

void Order_removeTemp(const char *name)
{
    char path[kPathMax];
    if (Order_path(name, "tmp", path, sizeof path) == 0)
        Sandbox_unlink(path);
}

mxml_node_t *Xml_loadFileInto(mxml_node_t *element, const char *path)
{
    if (!element || !path)
        return nullptr;
    int fd = Sandbox_open(path, O_RDONLY);
    if (fd < 0)
        return nullptr;
    // The nodes are added under element, which owns them from then on. The result is element's
    // first child, so element has to come in empty for that to be a node of this file. Where the
    // file starts with a declaration, it is the "?xml" node, not the root.
    mxml_node_t *loaded = mxmlLoadFd(element, fd, MXML_NO_CALLBACK);
    close(fd);
    return loaded ? mxmlGetFirstChild(element) : nullptr;
}

// ---- retries and interrupted closes ----

namespace {

// SHA-256 of the element as Mini-XML writes it, in hex; false when it cannot be written.
bool orderDigest(mxml_node_t *order, char *hex, size_t size)
{
    // 32 digest bytes make 64 hex digits, plus the terminator.
    if (!order || size < 65)
        return false;
    mxmlSetWrapMargin(0);
    // The digest covers the written form, so the order of attributes counts as well as their
    // values.
    char *text = mxmlSaveAllocString(order, MXML_NO_CALLBACK);
    if (!text)
        return false;
    uint8_t d[OS_SHA_MAX_DIGEST];
    int n = OsSHA(256, text, strlen(text), d);
    free(text);
    if (n != 32)
        return false;
    for (int i = 0; i < n; i++)
        Str_format(hex + 2 * i, 3, "%02x", d[i]);
    return true;
}

// The order element of the saved file `name`.`ext`, loaded under holder; null when there is none.
mxml_node_t *loadSaved(mxml_node_t *holder, const char *name, const char *ext)
{
    char path[kPathMax];
    if (!holder || Order_path(name, ext, path, sizeof path) != 0 || !Xml_loadFileInto(holder, path))
        return nullptr;
    // Loaded under a holder, the declaration and the order become siblings, so a search of the
    // direct children finds the order. It belongs to holder and is freed with it.
    return mxmlFindElement(holder, holder, "order", nullptr, nullptr, MXML_DESCEND_FIRST);
}

mxml_node_t *chequeOf(mxml_node_t *order)
{
    return order ? mxmlFindElement(order, order, "cheque", nullptr, nullptr, MXML_DESCEND_FIRST) : nullptr;
}

// Reads FN document `number`: its fiscal sign and date-time onto the cheque. false when the FN did
// not answer, or the document is not there.
bool readDocInto(mxml_node_t *cheque, uint32_t number)
{
    QFCommand doc;
    // Attributes are set only after the FN has answered, so a failure leaves the cheque unchanged.
    if (number == 0 || doc.CmdFNGetDoc(number, 0) <= 0 || Fiscal_execCommand(nullptr, &doc, FISCAL_TIMEOUT_STATUS) != 0)
        return false;
    char dt[64], text[16];
    doc.GetFieldValue(7, dt, sizeof dt);
    // Limits the date-time to its first 12 characters.
    dt[12] = 0;
    if (Fiscal_getFnSerial()[0])
        mxmlElementSetAttr(cheque, "fn", Fiscal_getFnSerial());
    Str_format(text, sizeof text, "%u", number);
    mxmlElementSetAttr(cheque, "fd", text);
    Str_format(text, sizeof text, "%u", doc.GetFieldHexDW(9));
    mxmlElementSetAttr(cheque, "fp", text);
    if (dt[0])
        mxmlElementSetAttr(cheque, "fdt", dt);
    return true;
}

}  // namespace

int Order_stampRequest(mxml_node_t *order, uint32_t requestId)
{
    char digest[65];
    // The digest is taken before the two attributes are added, because a repeated request comes
    // without them and has to give the same digest. For the same reason the order must be stamped
    // before anything else in it is changed. On failure it is left as it was.
    if (!orderDigest(order, digest, sizeof digest))
        return -1;
    char id[16];
    Str_format(id, sizeof id, "%u", requestId);
    mxmlElementSetAttr(order, "request_id", id);
    mxmlElementSetAttr(order, "request_digest", digest);
    return 0;
}

bool Order_isCompletedRetry(mxml_node_t *order, uint32_t requestId, const char *name, mxml_node_t *cheque)
{
    char digest[65], id[16];
    // Request number 0 never counts as a retry. The digest is taken of the order as it stands, so
    // the call has to come before the order is stamped or changed.
    if (requestId == 0 || !orderDigest(order, digest, sizeof digest))
        return false;
    Str_format(id, sizeof id, "%u", requestId);
    mxml_node_t *holder = mxmlNewElement(MXML_NO_PARENT, "file");
    mxml_node_t *saved = loadSaved(holder, name, "xml");
    const char *state = saved ? mxmlElementGetAttr(saved, "state") : nullptr;
    const char *savedId = saved ? mxmlElementGetAttr(saved, "request_id") : nullptr;
    const char *savedDigest = saved ? mxmlElementGetAttr(saved, "request_digest") : nullptr;
    mxml_node_t *savedCheque = chequeOf(saved);
    // The same number with other content is not a retry, and neither is a match with a file that
    // lacks a final state or a cheque, since it holds no result to repeat.
    bool same = state && (strcmp(state, "paid") == 0 || strcmp(state, "reversed") == 0) && savedId &&
                strcmp(savedId, id) == 0 && savedDigest && strcmp(savedDigest, digest) == 0 && savedCheque;
    if (same && cheque) {
        // Mini-XML copies the strings, so they outlive the holder deleted below. Attributes of the
        // same name already on the cheque are overwritten.
        for (int i = mxmlElementGetAttrCount(savedCheque) - 1; i >= 0; i--) {
            const char *an = nullptr;
            const char *av = mxmlElementGetAttrByIndex(savedCheque, i, &an);
            if (an && av)
                mxmlElementSetAttr(cheque, an, av);
        }
    }
    mxmlDelete(holder);
    return same;
}

void Order_recover(const char *name)
{
    // The FN's last document.
    QFCommand status;
    // Without the last document's number nothing can be decided, so no file is touched.
    if (status.CmdFNGetStatus() <= 0 || Fiscal_execCommand(nullptr, &status, FISCAL_TIMEOUT_STATUS) != 0)
        return;
    const uint32_t last = status.GetFieldHexDW(12);

    mxml_node_t *holder = mxmlNewElement(MXML_NO_PARENT, "file");
    if (mxml_node_t *tmp = loadSaved(holder, name, "tmp")) {
        const char *next = mxmlElementGetAttr(tmp, "next_fd");
        mxml_node_t *cheque = chequeOf(tmp);
        const uint32_t fd = next ? (uint32_t)strtoul(next, nullptr, 10) : 0;
        // With last at 120, a next_fd of 120 means that the document was closed, and 121 that it
        // was not, so the .tmp is removed. With 119 the FN has moved on and the file is left
        // alone. A missing next_fd reads as 0 and the file is removed.
        if (fd != 0 && fd == last && cheque) {
            // Closed, but the program stopped before it wrote the result down.
            readDocInto(cheque, fd);
            const char *type = mxmlElementGetAttr(cheque, "type");
            // The expected number belongs to the .tmp only, so it is taken off before the order is
            // written as .xml. That save also removes the .tmp.
            mxmlElementDeleteAttr(tmp, "next_fd");
            Order_saveState(nullptr, tmp, name, type && strcmp(type, "reverse") == 0 ? ORDER_RETURNED : ORDER_PAID);
        } else if (fd == 0 || last < fd) {
            Order_removeTemp(name);   // never closed: the start-up cancelled it
        }
    }
    mxmlDelete(holder);

    holder = mxmlNewElement(MXML_NO_PARENT, "file");
    mxml_node_t *saved = loadSaved(holder, name, "xml");
    mxml_node_t *cheque = chequeOf(saved);
    const char *fd = cheque ? mxmlElementGetAttr(cheque, "fd") : nullptr;
    // Completes a saved order whose cheque has a document number but no fiscal sign yet. The FN is
    // asked in that case only, and the file is rewritten only when it answers.
    if (fd && !mxmlElementGetAttr(cheque, "fp") && readDocInto(cheque, (uint32_t)strtoul(fd, nullptr, 10))) {
        const char *state = mxmlElementGetAttr(saved, "state");
        // The mode comes from the stored state, so completing a reversed order does not turn it
        // into a paid one.
        Order_saveState(nullptr, saved, name, state && strcmp(state, "reversed") == 0 ? ORDER_RETURNED : ORDER_PAID);
    }
    mxmlDelete(holder);
}
