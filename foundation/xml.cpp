// Slash-path lookup, attribute copying and the 8-bit input mode of the Mini-XML loader.
//
// Mini-XML itself reads UTF-8 (or UTF-16) only, and drops bytes that do not form UTF-8 sequences;
// the UTF-8 mode checks the input first so that such a document fails. The 8-bit mode hands Mini-XML a transcoded copy of the input in which each byte 0x80-0xFF is
// the private-use character U+E000+byte, and turns those characters back into the single bytes
// on every node as the loader reports it (before the caller's SAX callback sees the node). Only
// a character reference to U+E080..U+E0FF in the input could be mistaken for such a byte; no
// document of ours writes one.
#include "foundation/xml.h"
#include "foundation/str.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

mxml_node_t *Xml_findPath(mxml_node_t *node, const char *path)
{
    if (!node || !path)
        return nullptr;
    for (;;) {
        const char *slash = strchr(path, '/');
        size_t len = slash ? (size_t)(slash - path) : strlen(path);
        mxml_node_t *found = nullptr;
        for (mxml_node_t *c = mxmlGetFirstChild(node); c; c = mxmlGetNextSibling(c)) {
            if (mxmlGetType(c) != MXML_ELEMENT)
                continue;
            const char *name = mxmlGetElement(c);
            if (name && strlen(name) == len && memcmp(name, path, len) == 0) {
                found = c;
                break;
            }
        }
        if (!found)
            return nullptr;
        if (!slash)
            return found;
        node = found;
        path = slash + 1;
    }
}

int Xml_copyAttrs(mxml_node_t *src, mxml_node_t *dst)
{
    if (!src || !dst || mxmlGetType(src) != MXML_ELEMENT || mxmlGetType(dst) != MXML_ELEMENT)
        return -1;
    int count = mxmlElementGetAttrCount(src);
    for (int i = 0; i < count; i++) {
        const char *name = nullptr;
        const char *value = mxmlElementGetAttrByIndex(src, i, &name);
        if (name && value)
            mxmlElementSetAttr(dst, name, value);
    }
    return count;
}

// ---- 8-bit input mode ----

namespace {

// Reads the descriptor to its end.
bool readAll(int fd, std::string &out)
{
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out.append(buf, (size_t)n);
    }
}

// True when s is well-formed UTF-8 with no NUL byte (shortest forms only, no surrogates, at
// most U+10FFFF).
bool validUtf8(const std::string &s)
{
    const unsigned char *p = (const unsigned char *)s.data(), *end = p + s.size();
    while (p < end) {
        unsigned c = *p;
        if (c == 0)
            return false;
        if (c < 0x80) {
            p++;
            continue;
        }
        int more;
        unsigned cp, min;
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1, cp = c & 0x1F, min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2, cp = c & 0x0F, min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3, cp = c & 0x07, min = 0x10000;
        } else {
            return false;
        }
        if (end - p <= more)
            return false;
        for (int i = 1; i <= more; i++) {
            if ((p[i] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        p += more + 1;
    }
    return true;
}

// Input bytes to the UTF-8 text Mini-XML reads. Stops after the first control byte that XML
// does not allow (Mini-XML then reports it) and says so in `bad`; a NUL byte ends the text.
std::string encode8bit(const std::string &in, bool &bad)
{
    std::string out;
    out.reserve(in.size() + in.size() / 2);
    bad = false;
    for (unsigned char b : in) {
        if (b >= 0x80) {
            out += (char)0xEE;
            out += (char)(0x80 | (b >> 6));
            out += (char)(0x80 | (b & 0x3F));
        } else if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') {
            bad = true;
            if (b != 0)
                out += (char)b;
            break;
        } else {
            out += (char)b;
        }
    }
    return out;
}

// Turns the private-use characters of encode8bit back into bytes. True when s changed.
bool decode8bit(const char *s, std::string &out)
{
    out.clear();
    bool changed = false;
    for (const unsigned char *p = (const unsigned char *)s; *p; p++) {
        if (p[0] == 0xEE && (p[1] == 0x82 || p[1] == 0x83) && (p[2] & 0xC0) == 0x80) {
            out += (char)(((p[1] & 0x03) << 6) | (p[2] & 0x3F));
            p += 2;
            changed = true;
        } else {
            out += (char)*p;
        }
    }
    return changed;
}

struct Load8bit {
    mxml_sax_cb_t userCb;
    void *userData;
};

void fixElement(mxml_node_t *node)
{
    std::string tmp;
    const char *name = mxmlGetElement(node);
    if (name && decode8bit(name, tmp))
        mxmlSetElement(node, tmp.c_str());

    int count = mxmlElementGetAttrCount(node);
    std::vector<std::pair<std::string, std::string>> attrs;
    bool nameChanged = false, valueChanged = false;
    for (int i = 0; i < count; i++) {
        const char *an = nullptr;
        const char *av = mxmlElementGetAttrByIndex(node, i, &an);
        std::string n2, v2;
        if (an)
            nameChanged |= decode8bit(an, n2);
        if (av)
            valueChanged |= decode8bit(av, v2);
        attrs.emplace_back(n2, av ? v2 : std::string());
    }
    if (nameChanged) {
        // Attribute names change: rebuild the list in its order.
        std::vector<std::string> old;
        for (int i = 0; i < count; i++) {
            const char *an = nullptr;
            mxmlElementGetAttrByIndex(node, i, &an);
            old.emplace_back(an ? an : "");
        }
        for (const std::string &an : old)
            mxmlElementDeleteAttr(node, an.c_str());
        for (const auto &a : attrs)
            mxmlElementSetAttr(node, a.first.c_str(), a.second.c_str());
    } else if (valueChanged) {
        for (const auto &a : attrs)
            mxmlElementSetAttr(node, a.first.c_str(), a.second.c_str());
    }
}

void sax8bit(mxml_node_t *node, mxml_sax_event_t event, void *data)
{
    Load8bit *ctx = static_cast<Load8bit *>(data);
    if (event != MXML_SAX_ELEMENT_CLOSE) {
        std::string tmp;
        switch (mxmlGetType(node)) {
        case MXML_ELEMENT: // elements, and also declarations, comments and CDATA sections
            fixElement(node);
            break;
        case MXML_OPAQUE: {
            const char *s = mxmlGetOpaque(node);
            if (s && decode8bit(s, tmp))
                mxmlSetOpaque(node, tmp.c_str());
            break;
        }
        case MXML_TEXT: {
            int ws = 0;
            const char *s = mxmlGetText(node, &ws);
            if (s && decode8bit(s, tmp))
                mxmlSetText(node, ws, tmp.c_str());
            break;
        }
        default:
            break;
        }
    }
    if (ctx->userCb)
        ctx->userCb(node, event, ctx->userData);
    else if (event != MXML_SAX_ELEMENT_CLOSE)
        mxmlRetain(node); // no SAX callback: keep the whole tree, as a plain load does
}

thread_local char t_lastError[256];

// The first error of a load is its cause; what Mini-XML reports after it follows from it.
void keepError(const char *message)
{
    if (!t_lastError[0])
        Str_copy(t_lastError, message ? message : "", sizeof t_lastError);
}

void watchErrors()
{
    static std::once_flag once;
    std::call_once(once, [] { mxmlSetErrorCallback(keepError); });
    t_lastError[0] = 0;
}

} // namespace

const char *Xml_lastError() { return t_lastError; }

namespace {

// Mini-XML 3 keeps what it built of a document that fails when it loads without a parent, and a
// close tag in the document that names the given parent ends that parent (and, with a SAX
// callback, frees it). So every load goes under a holder element of its own, whose name no close
// tag can spell (it holds a space): a failed load is freed with the holder, and what loaded is
// handed on afterwards.
const char *const kHolderName = "xml holder";

// The loaded nodes of `holder`, handed on: added to `parent` (which is returned), or, with no
// parent, the top node as a load without a parent gives it (a leading XML declaration holds the
// nodes that follow it). Null (and the holder emptied) when there is no top node or a second one.
mxml_node_t *handOn(mxml_node_t *holder, mxml_node_t *parent)
{
    if (parent) {
        while (mxml_node_t *c = mxmlGetFirstChild(holder))
            mxmlAdd(parent, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, c);
        return parent;
    }
    mxml_node_t *top = mxmlGetFirstChild(holder);
    if (!top)
        return nullptr;
    const char *name = mxmlGetType(top) == MXML_ELEMENT ? mxmlGetElement(top) : nullptr;
    if (name && name[0] == '?') {
        while (mxml_node_t *c = mxmlGetNextSibling(top))
            mxmlAdd(top, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, c);
    } else if (mxmlGetNextSibling(top)) {
        keepError("a second root element");
        return nullptr;
    }
    mxmlRemove(top);
    return top;
}

} // namespace

mxml_node_t *Xml_loadString(const char *text, mxml_load_cb_t typeCb)
{
    if (!text)
        return nullptr;
    watchErrors();
    mxml_node_t *holder = mxmlNewElement(MXML_NO_PARENT, kHolderName);
    if (!holder)
        return nullptr;
    mxml_node_t *top = mxmlLoadString(holder, text, typeCb) ? handOn(holder, nullptr) : nullptr;
    mxmlDelete(holder);
    return top;
}

mxml_node_t *Xml_saxLoadFdEncoded(mxml_node_t *parent, int fd, mxml_load_cb_t typeCb,
                                  mxml_sax_cb_t saxCb, void *saxData, int encoding)
{
    watchErrors();
    if (fd < 0)
        return nullptr;
    if (encoding != XML_ENCODING_UTF8 && encoding != XML_ENCODING_8BIT)
        return nullptr;

    off_t start = lseek(fd, 0, SEEK_CUR);
    std::string raw;
    if (!readAll(fd, raw))
        return nullptr;

    mxml_node_t *holder = mxmlNewElement(MXML_NO_PARENT, kHolderName);
    if (!holder)
        return nullptr;
    mxml_node_t *loaded = nullptr;
    if (encoding == XML_ENCODING_UTF8) {
        // Mini-XML 3 drops a malformed UTF-8 sequence without a word (an attribute value may
        // come out empty), so such a document is refused here, as a document that does not
        // parse. UTF-16 with its byte-order mark is left to Mini-XML.
        bool utf16 = raw.size() >= 2 && (((unsigned char)raw[0] == 0xFE && (unsigned char)raw[1] == 0xFF) ||
                                         ((unsigned char)raw[0] == 0xFF && (unsigned char)raw[1] == 0xFE));
        if (utf16 && start >= 0 && lseek(fd, start, SEEK_SET) == start)
            loaded = mxmlSAXLoadFd(holder, fd, typeCb, saxCb, saxData);
        else if (!utf16 && !validUtf8(raw))
            keepError("not well-formed UTF-8");
        else if (!utf16)
            loaded = mxmlSAXLoadString(holder, raw.c_str(), typeCb, saxCb, saxData);
    } else {
        // A control byte fails the load, although Mini-XML may hand back what it read before it.
        bool bad = false;
        std::string text = encode8bit(raw, bad);
        Load8bit ctx = {saxCb, saxData};
        loaded = mxmlSAXLoadString(holder, text.c_str(), typeCb, sax8bit, &ctx);
        if (bad)
            loaded = nullptr;
    }
    mxml_node_t *result = loaded ? handOn(holder, parent) : nullptr;
    mxmlDelete(holder);
    return result;
}
