// Order files of closed receipts and the temporary copy of a sale being closed; the loader of
// saved XML answers.
#include "session/order.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "foundation/str.h"
#include "platform/os/sandbox.h"
#include "ui/msgbox.h"

namespace {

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
    mxml_node_t *parent = mxmlGetParent(order);
    mxmlRemove(order);
    mxmlAdd(doc, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, order);
    if (mode == ORDER_PAID)
        mxmlElementSetAttr(order, "state", "paid");
    else if (mode == ORDER_RETURNED)
        mxmlElementSetAttr(order, "state", "reversed");

    int result = -1;
    char path[kPathMax];
    if (Order_path(name, mode == ORDER_TEMP ? "tmp" : "xml", path, sizeof path) == 0) {
        mxmlSetWrapMargin(0);
        char *text = mxmlSaveAllocString(doc, MXML_NO_CALLBACK);
        if (text) {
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
    mxml_node_t *loaded = mxmlLoadFd(element, fd, MXML_NO_CALLBACK);
    close(fd);
    return loaded ? mxmlGetFirstChild(element) : nullptr;
}
