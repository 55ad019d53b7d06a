// Saving the fiscal controller's settings into "kfn_saved_sets" before a firmware update and
// loading them back once the controller works again after it.
#include "fiscal/backup.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mxml.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fiscal/fiscal.h"
#include "foundation/str.h"
#include "foundation/text.h"
#include "foundation/xml.h"
#include "platform/os/sandbox.h"
#include "platform/qf/qf.h"
#include "ui/msgbox.h"

namespace {

// Attribute of the kfn element that tells restoring whether the firmware update has run:
// Fiscal_noteFirmwareUpdateRan sets it to "1", and Fiscal_restoreKfnSettings sends nothing to the
// controller without it. Each save builds a new document without the mark, so fresh settings start
// as not yet due for loading.
const char kMarkAttr[] = "fwupdate";
const unsigned kAlert = MSGBOX_OK | MSGBOX_ALERT;

// Lets saving and loading run without a UI: nothing is shown then and the result is 2, which
// differs from the 1 that stands for a confirmed box.
int box(igUI *ui, const char *title, const char *text, unsigned flags)
{
    return ui ? MsgBox_show(ui, title, text, flags) : 2;
}

void memoryError(igUI *ui)
{
    box(ui, "ОШИБКА", "ОШИБКА СОХРАНЕНИЯ НАСТРОЕК КФН\n\nОШИБКА ПАМЯТИ", kAlert);
}

void setUIntAttr(mxml_node_t *el, const char *name, unsigned v)
{
    // 16 bytes hold the longest 32-bit value, 4294967295, with its NUL. Mini-XML copies the
    // attribute text, so a local buffer is enough.
    char text[16];
    Str_format(text, sizeof text, "%u", v);
    mxmlElementSetAttr(el, name, text);
}

// "ofd" / "oism" element from an answer of the server-parameter read.
bool addServer(mxml_node_t *root, const char *name, QFCommand &cmd)
{
    // The new node hangs under root from the start, so deleting the document also frees it when a
    // later step fails.
    mxml_node_t *el = mxmlNewElement(root, name);
    if (!el)
        return false;
    char host[256] = "";
    cmd.GetFieldValue(9, host, sizeof host);
    // Without a host the attribute is left out, and restoreServer later skips such an element as a
    // whole.
    if (host[0]) {
        // Up to 255 CP1251 characters of at most 3 UTF-8 bytes each make 765 bytes, so the
        // converted host fits.
        char utf8[1024];
        Text_cp1251ToUtf8(host, utf8, sizeof utf8);
        mxmlElementSetAttr(el, "host", utf8);
    }
    setUIntAttr(el, "port", cmd.GetFieldHexW(5));
    setUIntAttr(el, "period", cmd.GetFieldHexW(6));
    setUIntAttr(el, "recvtime", cmd.GetFieldHexW(7));
    setUIntAttr(el, "sendtime", cmd.GetFieldHexW(8));
    return true;
}

// "header" / "tail" element: one "item" per answer field from 5 on.
bool addLines(mxml_node_t *root, const char *name, QFCommand &cmd)
{
    mxml_node_t *el = mxmlNewElement(root, name);
    if (!el)
        return false;
    // The count is taken as the number of fields from 5 on: a count of 3 reads fields 5, 6 and 7.
    int count = cmd.CalcFields();
    for (int f = 5; f < 5 + count; f++) {
        char line[1024] = "";
        cmd.GetFieldString(f, line, sizeof line);
        char utf8[3072];
        Text_cp1251ToUtf8(line, utf8, sizeof utf8);
        mxml_node_t *item = mxmlNewElement(el, "item");
        if (!item)
            return false;
        // An empty line still gets its item element, only without a text node; restoreLines passes
        // over such items.
        if (utf8[0] && !mxmlNewOpaque(item, utf8))
            return false;
    }
    return true;
}

// Writes the document atomically, owner-only. 0 or -1.
int writeDoc(mxml_node_t *doc)
{
    // Turns off Mini-XML's line wrapping, which would otherwise break long output at its margin.
    // This is a library setting, not one of the document, so it stays in force for later saves
    // too.
    mxmlSetWrapMargin(0);
    char *text = mxmlSaveAllocString(doc, MXML_NO_CALLBACK);
    if (!text)
        return -1;
    int rc = Sandbox_writeFileAtomic(FISCAL_KFN_SETTINGS_FILE, text, std::strlen(text), 0600);
    std::free(text);
    return rc == 0 ? 0 : -1;
}

// Loads the file; *root is its "kfn" element. Null when it cannot be opened or parsed.
mxml_node_t *loadDoc(mxml_node_t **root)
{
    *root = nullptr;
    int fd = Sandbox_open(FISCAL_KFN_SETTINGS_FILE, O_RDONLY);
    if (fd < 0)
        return nullptr;
    // The opaque callback keeps the text of an item as one string with its spaces; restoreLines
    // reads it with mxmlGetOpaque, which gives nothing for nodes loaded as separate words.
    mxml_node_t *top = mxmlLoadFd(nullptr, fd, MXML_OPAQUE_CALLBACK);
    close(fd);
    if (!top)
        return nullptr;
    // The first node is the XML declaration when the file has one, otherwise it may be kfn itself;
    // both forms are accepted. The caller deletes only the returned node, since *root points into
    // the same tree, and must expect a null *root beside a non-null result.
    const char *name = mxmlGetElement(top);
    *root = (name && std::strcmp(name, "kfn") == 0) ? top : Xml_findPath(top, "kfn");
    return top;
}

// Called with built at 0 or below and always returns a negative code: -3 stays -3, while 0 becomes
// -1, because callers would take 0 for success.
int buildFailure(igUI *ui, const char *text, int built)
{
    box(ui, "ОШИБКА", text, kAlert);
    return built < 0 ? built : -1;
}

// One server element back into the controller (ext: 0 OFD, 1 OISM).
int restoreServer(igUI *ui, mxml_node_t *el, int ext)
{
    const char *port = mxmlElementGetAttr(el, "port");
    const char *period = mxmlElementGetAttr(el, "period");
    const char *recv = mxmlElementGetAttr(el, "recvtime");
    const char *send = mxmlElementGetAttr(el, "sendtime");
    char host[256] = "";
    bool haveHost = Xml_getAttrCp1251(el, "host", host, sizeof host) >= 0 && host[0];
    // An incomplete element, or one with a zero number, counts as nothing to restore: no command
    // is sent, the controller keeps its present values, and loading goes on with the next element.
    if (!haveHost || !Str_toUInt(port) || !Str_toUInt(period) || !Str_toUInt(recv) || !Str_toUInt(send))
        return 0;
    QFCommand cmd;
    // The final 1 of the Ext command matches the one that saving passes to CmdOFDGetParamExt.
    int built = ext ? cmd.CmdOFDSetParamExt(host, Str_toUInt(port), Str_toUInt(period), Str_toUInt(recv),
                                            Str_toUInt(send), 1)
                    : cmd.CmdOFDSetParam(host, Str_toUInt(port), Str_toUInt(period), Str_toUInt(recv),
                                         Str_toUInt(send));
    if (built <= 0)
        return buildFailure(ui, ext ? "Ошибка подготовки команды OFDSetParamExt"
                                    : "Ошибка подготовки команды OFDSetParam",
                            built);
    // -2 tells a command that was built but failed in execution; a failed build gives -1 or the
    // builder's own negative code.
    return Fiscal_execCommand(ui, &cmd, FISCAL_TIMEOUT_STATUS) == 0 ? 0 : -2;
}

// Sends exactly three words, although saving writes as many paramN attributes as the controller
// answered. Zero is passed on as an ordinary value here, unlike in restoreServer.
int restoreParams(igUI *ui, mxml_node_t *el)
{
    unsigned p[3];
    const char *names[3] = {"param0", "param1", "param2"};
    for (int i = 0; i < 3; i++)
        p[i] = Str_toUInt(mxmlElementGetAttr(el, names[i]));
    QFCommand cmd;
    int built = cmd.CmdSetParams(p[0], p[1], p[2]);
    if (built <= 0)
        return buildFailure(ui, "Ошибка подготовки команды SetParams", built);
    return Fiscal_execCommand(ui, &cmd, FISCAL_TIMEOUT_STATUS) == 0 ? 0 : -2;
}

// "header" (at most 6 lines) or "tail" (at most 4).
int restoreLines(igUI *ui, mxml_node_t *el, bool header)
{
    // Neither limit may exceed 6, the size of both arrays below.
    const int maxLines = header ? 6 : 4;
    char lines[6][256];
    const char *ptrs[6];
    int n = 0;
    // The first search steps down to the children of el, the later ones move along the siblings,
    // so items nested deeper are not taken.
    for (mxml_node_t *it = mxmlFindElement(el, el, "item", nullptr, nullptr, MXML_DESCEND_FIRST);
         it && n < maxLines; it = mxmlFindElement(it, el, "item", nullptr, nullptr, MXML_NO_DESCEND)) {
        const char *text = mxmlGetOpaque(it);
        // Empty items use no slot and do not count towards the limit: "A", "", "B" gives two
        // lines, A and B.
        if (!text || !text[0])
            continue;
        Text_utf8ToCp1251(text, lines[n], sizeof lines[n]);
        // The pointers refer to the local lines array, which therefore has to live until the
        // command is built.
        ptrs[n] = lines[n];
        n++;
    }
    // With no text at all the controller's own lines stay as they are.
    if (n == 0)
        return 0;
    QFCommand cmd;
    int built = header ? cmd.CmdSetHeaderExt(ptrs, n) : cmd.CmdSetTail(ptrs, n);
    if (built <= 0)
        return buildFailure(ui, header ? "Ошибка подготовки команды SetHeaderExt"
                                       : "Ошибка подготовки команды SetTail",
                            built);
    return Fiscal_execCommand(ui, &cmd, FISCAL_TIMEOUT_STATUS) == 0 ? 0 : -2;
}

} // namespace

// Collects everything in memory and writes the file only at the end, so a failed read leaves an
// earlier file untouched. Returns 0 or a negative code; once result or memFail is set, the
// remaining stages are skipped.
int Fiscal_saveKfnSettings(igUI *ui)
{
    mxml_node_t *doc = mxmlNewXML("1.0");
    mxml_node_t *root = doc ? mxmlNewElement(doc, "kfn") : nullptr;
    if (!root) {
        if (doc)
            mxmlDelete(doc);
        memoryError(ui);
        return -1;
    }
    box(ui, "ПОДОЖДИТЕ", "ИДЕТ СОХРАНЕНИЕ НАСТРОЕК КФН", MSGBOX_VIEW);
    int result = 0;
    // Kept apart from result so that an allocation failure in any stage ends in the one message
    // and the -1 further down.
    bool memFail = false;
    // OFD parameters: required.
    {
        QFCommand cmd;
        int built = cmd.CmdOFDGetParam();
        if (built <= 0) {
            box(ui, "ОШИБКА", "Ошибка подготовки команды OFDGetParam", MSGBOX_OK);
            result = built < 0 ? built : -1;
        } else if (Fiscal_execCommand(ui, &cmd, FISCAL_TIMEOUT_STATUS) != 0) {
            result = -1;
        } else if (!addServer(root, "ofd", cmd)) {
            memFail = true;
        }
    }
    // OISM parameters: left out when the read fails.
    if (result == 0 && !memFail) {
        QFCommand cmd;
        // Only a failed execution is tolerated for this optional part; a command that cannot be
        // built still fails the whole save.
        int built = cmd.CmdOFDGetParamExt(1);
        if (built <= 0)
            result = buildFailure(ui, "Ошибка подготовки команды OFDGetParamExt", built);
        else if (Fiscal_execCommand(ui, &cmd, FISCAL_TIMEOUT_STATUS) == 0 && !addServer(root, "oism", cmd))
            memFail = true;
    }
    // Parameter words: required.
    if (result == 0 && !memFail) {
        QFCommand cmd;
        int built = cmd.CmdGetParams();
        if (built <= 0) {
            result = buildFailure(ui, "Ошибка подготовки команды GetParams", built);
        } else if (Fiscal_execCommand(ui, &cmd, FISCAL_TIMEOUT_STATUS) != 0) {
            result = -1;
        } else {
            mxml_node_t *el = mxmlNewElement(root, "params");
            if (!el) {
                memFail = true;
            } else {
                int count = cmd.CalcFields();
                for (int i = 0; i < count; i++) {
                    char name[16];
                    Str_format(name, sizeof name, "param%d", i);
                    // Attribute numbers start at 0 and answer fields at 5, so param0 comes from
                    // field 5 and param2 from field 7.
                    setUIntAttr(el, name, cmd.GetFieldHexW(5 + i));
                }
            }
        }
    }
    // Header and tail lines: left out when the read fails.
    for (int pass = 0; pass < 2 && result == 0 && !memFail; pass++) {
        bool header = pass == 0;
        QFCommand cmd;
        int built = header ? cmd.CmdGetHeader() : cmd.CmdGetTail();
        if (built <= 0)
            result = buildFailure(ui, header ? "Ошибка подготовки команды GetHeader"
                                             : "Ошибка подготовки команды GetTail",
                                  built);
        else if (Fiscal_execCommand(ui, &cmd, FISCAL_TIMEOUT_STATUS) == 0 &&
                 !addLines(root, header ? "header" : "tail", cmd))
            memFail = true;
    }
    // Has to come before the write, so that a document with parts lacking for want of memory never
    // reaches the file.
    if (memFail) {
        memoryError(ui);
        result = -1;
    }
    if (result == 0 && writeDoc(doc) != 0) {
        box(ui, "ОШИБКА", "ОШИБКА СОХРАНЕНИЯ НАСТРОЕК КФН\n\nОШИБКА ЗАПИСИ В ФАЙЛ", kAlert);
        result = -1;
    }
    mxmlDelete(doc);
    return result;
}

// Rewrites the saved file with the mark added and its settings kept. A repeated call finds the
// mark and returns 0 without writing; -1 means no usable file or a failed write.
int Fiscal_noteFirmwareUpdateRan()
{
    mxml_node_t *root;
    mxml_node_t *top = loadDoc(&root);
    if (!top)
        return -1;
    int rc = -1;
    if (root) {
        const char *mark = mxmlElementGetAttr(root, kMarkAttr);
        if (mark && std::strcmp(mark, "1") == 0) {
            rc = 0;
        } else {
            mxmlElementSetAttr(root, kMarkAttr, "1");
            rc = writeDoc(top);
        }
    }
    mxmlDelete(top);
    return rc;
}

// Returns 0 when there was nothing to load, when all was loaded, or when the user gave up; a
// negative result is possible only without a UI.
int Fiscal_restoreKfnSettings(igUI *ui)
{
    struct stat st;
    if (Sandbox_stat(FISCAL_KFN_SETTINGS_FILE, &st) != 0 || st.st_size <= 0)
        return 0;
    mxml_node_t *root;
    mxml_node_t *top = loadDoc(&root);
    // A file that yields no kfn element is removed and treated as nothing to restore.
    if (!top || !root) {
        if (top)
            mxmlDelete(top);
        Sandbox_unlink(FISCAL_KFN_SETTINGS_FILE);
        return 0;
    }
    const char *mark = mxmlElementGetAttr(root, kMarkAttr);
    if (!mark || std::strcmp(mark, "1") != 0) {
        // Saved for an update that has not run: the controller still has its own settings.
        mxmlDelete(top);
        // The file stays in place, so the settings can still be loaded once the update has run and
        // been noted.
        return 0;
    }
    int result;
    // Each round sends all elements again from the first one, also those that succeeded before;
    // the values come from the same unchanged tree.
    for (;;) {
        result = 0;
        box(ui, "ПОДОЖДИТЕ", "ИДЕТ ВОССТАНОВЛЕНИЕ НАСТРОЕК КФН", MSGBOX_VIEW);
        mxml_node_t *el;
        if ((el = Xml_findPath(root, "ofd")))
            result = restoreServer(ui, el, 0);
        // The first failure stops the rest of the round, while an absent element is simply passed
        // over with result still 0.
        if (result >= 0 && (el = Xml_findPath(root, "oism")))
            result = restoreServer(ui, el, 1);
        if (result >= 0 && (el = Xml_findPath(root, "params")))
            result = restoreParams(ui, el);
        if (result >= 0 && (el = Xml_findPath(root, "header")))
            result = restoreLines(ui, el, true);
        if (result >= 0 && (el = Xml_findPath(root, "tail")))
            result = restoreLines(ui, el, false);
        if (ui && result < 0) {
            if (MsgBox_show(ui, "ВНИМАНИЕ",
                            "ПРИ ЗАГРУЗКЕ КОНФИГУРАЦИИ В КФН ВОЗНИКЛИ ОШИБКИ\n\nПОВТОРИТЬ ЗАГРУЗКУ",
                            MSGBOX_OK | MSGBOX_CANCEL) == 1)
                continue;
            // Declining the repeat counts as done: the 0 lets the file be removed below, so these
            // settings are not offered again.
            result = 0;
        }
        break;
    }
    mxmlDelete(top);
    // After a failure without a UI the file is kept with its mark, so a later call can try again.
    if (result >= 0)
        Sandbox_unlink(FISCAL_KFN_SETTINGS_FILE);
    return result;
}
