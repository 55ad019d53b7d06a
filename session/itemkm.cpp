// Item marking codes: the FN and OISM check of each marked goods item before a receipt is opened
// (refusing the receipt for a DataMatrix-kind code that is not accepted) and the transfer of an
// item's code to the fiscal module just before the item is registered. Marking mode only.
#include "session/itemmark.h"

#include <cstdlib>
#include <cstring>

#include "fiscal/fiscal.h"
#include "fiscal/km.h"
#include "fiscal/oism.h"
#include "foundation/dec.h"
#include "foundation/str.h"
#include "foundation/text.h"
#include "platform/qf/qf.h"
#include "session/cheque.h"
#include "session/money.h"

namespace {

const char *attr(mxml_node_t *e, const char *name) { return e ? mxmlElementGetAttr(e, name) : nullptr; }
bool filled(const char *t) { return t && *t; }

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// "markcodex": two hexadecimal digits a byte, up to the first pair that is not one (or a byte 0).
size_t decodeHex(const char *hex, char *buf)
{
    size_t n = 0;
    // Both digits of a pair are tested before use, so an odd last digit is dropped, and one place
    // is kept for the terminator. "30311D" gives three bytes, "3031G0" only the two of "01".
    for (const char *p = hex; p[0] && p[1] && n < ITEM_MARKCODE_SIZE - 1; p += 2) {
        if (hexDigit(p[0]) < 0 || hexDigit(p[1]) < 0)
            break;
        uint8_t b = QFCommand::HexToByte(p);
        // A zero byte would end the string early for callers that use strlen; stopping here keeps
        // the returned length equal to what strlen finds.
        if (b == 0)
            break;
        buf[n++] = (char)b;
    }
    buf[n] = 0;
    return n;
}

// The item's code as it came: "markcode" copied, else "markcodex" decoded; the length.
size_t rawCode(mxml_node_t *item, char *buf)
{
    buf[0] = 0;
    const char *mc = attr(item, "markcode");
    if (filled(mc)) {
        Str_copy(buf, mc, ITEM_MARKCODE_SIZE);
        return strlen(buf);
    }
    const char *hex = attr(item, "markcodex");
    return filled(hex) ? decodeHex(hex, buf) : 0;
}

mxml_node_t *child(mxml_node_t *parent, const char *name)
{
    for (mxml_node_t *n = parent ? mxmlGetFirstChild(parent) : nullptr; n; n = mxmlGetNextSibling(n))
        if (mxmlGetType(n) == MXML_ELEMENT && strcmp(mxmlGetElement(n), name) == 0)
            return n;
    return nullptr;
}

bool isItem(mxml_node_t *n)
{
    return mxmlGetType(n) == MXML_ELEMENT && strcmp(mxmlGetElement(n), "item") == 0;
}

// Both absent, or both present and equal.
bool sameOptional(const char *a, const char *b)
{
    if (!a || !b)
        return !a && !b;
    return strcmp(a, b) == 0;
}

void restartOism()
{
    Oism_stop(nullptr);
    Oism_startBackground(nullptr);
}

}  // namespace

int Item_hasMarkCode(mxml_node_t *item)
{
    // Outside marking mode the answer is 0 even for an item with a code, which also makes
    // Item_transferMarkCode do nothing there.
    if (!item || !Fiscal_isMarkingMode())
        return 0;
    return filled(attr(item, "markcode")) || filled(attr(item, "markcodex")) ? 1 : 0;
}

size_t Item_getMarkCode(mxml_node_t *item, char *buf)
{
    if (!buf)
        return 0;
    if (!rawCode(item, buf))
        return 0;
    // Unescaped in place, buf being both source and target; the length returned is the one after
    // the escapes are undone.
    return Km_unescapeGs(buf, buf);
}

void Item_copyMarkCode(mxml_node_t *from, mxml_node_t *to)
{
    if (!from || !to)
        return;
    const char *mc = attr(from, "markcode");
    if (filled(mc)) {
        mxmlElementSetAttr(to, "markcode", mc);
        return;
    }
    const char *hex = attr(from, "markcodex");
    if (!filled(hex))
        return;
    // Six characters is the longest form one byte can take, so 2334 bytes need at most 14004 plus
    // the terminator, and text holds 14010. Being static, both buffers are shared by all calls, so
    // the function is not reentrant.
    static char code[ITEM_MARKCODE_SIZE];
    static char text[ITEM_MARKCODE_SIZE * 6];
    size_t n = decodeHex(hex, code), out = 0;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)code[i];
        if (c < 0x20 || c == '\\') {
            Str_format(text + out, sizeof text - out, "\\u%04x", c);
            out += 6;
        } else {
            text[out++] = (char)c;
        }
    }
    text[out] = 0;
    mxmlElementSetAttr(to, "markcode", text);
}

int Item_transferMarkCode(igUI *ui, mxml_node_t *item)
{
    if (!Item_hasMarkCode(item))
        return 0;
    static char code[ITEM_MARKCODE_SIZE];
    size_t len = Item_getMarkCode(item, code);
    if (!len)
        return 0;
    // Item_checkMarkCode writes these two attributes, so its results reach the fiscal module only
    // if the check ran before the transfer. An absent attribute is sent as 0, and each value is
    // cut to one byte.
    const char *s = attr(item, "statuskm"), *p = attr(item, "planstatuskm");
    unsigned status = (unsigned)(s ? atoi(s) : 0) & 0xFF;
    unsigned planned = (unsigned)(p ? atoi(p) : 0) & 0xFF;
    QFCommand cmd;
    int built = cmd.CmdKMTransfer(Km_ffdTag(code), code, len, Km_idPartLength(code), 0,
                                  (unsigned)Km_tailKind(code) & 0xFF, planned, 0, status);
    if (built <= 0) {
        Fiscal_showBuildError(ui, &cmd, built);
        return -1;
    }
    return Fiscal_execCommand(ui, &cmd, FISCAL_TIMEOUT_COMMAND) == 0 ? 0 : -1;
}

int Item_checkMarkCode(igUI *ui, ChequeState *state, mxml_node_t *item)
{
    // The status already carried is not returned: 0 comes back whatever it says, so a caller that
    // needs it reads "statuskm" itself, as Cheque_checkMarkCodes does.
    if (!item || filled(attr(item, "statuskm")))
        return 0;
    static char code[ITEM_MARKCODE_SIZE];
    const char *unitAttr = attr(item, "unit"), *qtyAttr = attr(item, "quantity");
    if (!rawCode(item, code) || !unitAttr || !qtyAttr)
        return 0;

    const char *lotAttr = attr(item, "lotsize");
    unsigned lot = lotAttr ? Str_toUInt(lotAttr) : 0;
    char unitText[32];
    Text_utf8ToCp1251(unitAttr, unitText, sizeof unitText);
    int unit = Unit_codeFromText(unitText);

    unsigned planned;
    // A planned status given with the item wins over the computed one. A null state counts as no
    // return, so pieces then give 1.
    const char *plan = attr(item, "planstatuskm");
    if (filled(plan))
        planned = Str_toUInt(plan);
    else if (state && state->kind == CHEQUE_RETURN)
        planned = unit == UNIT_PIECES ? 3 : 2;
    else
        planned = unit == UNIT_PIECES ? 1 : 2;

    char quantity[16], sent[26];
    Str_copy(quantity, qtyAttr, sizeof quantity);
    // Pieces with a lot size are sent as a fraction: quantity "1" and lotsize "20" give "1/20". A
    // lot size that is absent or reads as 0 leaves the quantity alone.
    if (unit == UNIT_PIECES && lot > 0)
        Str_format(sent, sizeof sent, "%s/%s", quantity, lotAttr);
    else
        Str_copy(sent, quantity, sizeof sent);

    Km_unescapeGs(code, code);
    unsigned kind = Km_codeKindChecked(code);
    int result = 0;
    if (Fiscal_isMarkingMode() && (kind == KM_KIND_DATAMATRIX || kind == KM_KIND_UNKNOWN)) {
        restartOism();
        result = Km_checkCode(ui, code, planned, (unsigned)unit & 0xFF, sent,
                              lot > 0 ? lotAttr : "0", Km_tailKind(code), 1);
    }
    // Written even when the kind or the mode skipped the check, so a second call stops at the
    // first test. With no plan given, a code of another kind sold by the piece leaves "statuskm" 0
    // and "planstatuskm" 1.
    mxmlElementSetAttrf(item, "statuskm", "%i", result);
    mxmlElementSetAttrf(item, "planstatuskm", "%i", (int)planned);
    return result;
}

int Cheque_checkMarkCodes(igUI *ui, ChequeState *state, mxml_node_t *cheque, mxml_node_t *order)
{
    if (!cheque || !Fiscal_isMarkingMode())
        return 0;
    restartOism();
    static char code[ITEM_MARKCODE_SIZE];
    for (mxml_node_t *item = mxmlGetFirstChild(child(cheque, "goods")); item;
         item = mxmlGetNextSibling(item)) {
        if (!isItem(item))
            continue;
        // an item that came with its status is not checked again: the status it carries counts
        const char *given = attr(item, "statuskm");
        int r = filled(given) ? atoi(given) : Item_checkMarkCode(ui, state, item);
        if (r == KM_RESULT_ACCEPTED)
            continue;
        // An item without a code is let through by the test below, because its order counterpart
        // has no code either or is not found.
        mxml_node_t *same = Cheque_findSameItem(order, item, 0);
        if (!same || !Item_getMarkCode(same, code))
            continue;
        unsigned tag = Km_ffdTag(code);
        // Only these three tags refuse the receipt; a code with another tag passes whatever its
        // result.
        if (tag == 1300 || tag == 1305 || tag == 1306) {
            // The result goes on the order item, not the cheque item, and the walk ends at the
            // first refusal, so later items stay unchecked.
            mxmlElementSetAttrf(same, "tagkm", "%i", (int)tag);
            mxmlElementSetAttrf(same, "typekm", "%i", Km_tailKind(code));
            mxmlElementSetAttrf(same, "statuskm", "%i", r);
            return -4;
        }
    }
    return 0;
}

mxml_node_t *Cheque_findSameItem(mxml_node_t *order, mxml_node_t *chequeItem, int group)
{
    mxml_node_t *g = child(order, group == 0 ? "goods" : "services");
    const char *name = attr(chequeItem, "name"), *price = attr(chequeItem, "price");
    if (!g || !name || !price)
        return nullptr;
    const char *mark = attr(chequeItem, "markcode"), *id = attr(chequeItem, "id");
    const char *article = attr(chequeItem, "article"), *cost = attr(chequeItem, "cost");
    for (mxml_node_t *o = mxmlGetFirstChild(g); o; o = mxmlGetNextSibling(o)) {
        if (!isItem(o))
            continue;
        const char *om = attr(o, "markcode");
        // Codes are compared as raw attribute text, and only when both sides have "markcode";
        // otherwise the remaining attributes decide.
        if (mark && om && strcmp(mark, om) != 0)
            continue;
        if (!sameOptional(id, attr(o, "id")) || !sameOptional(article, attr(o, "article")))
            continue;
        const char *on = attr(o, "name"), *op = attr(o, "price");
        if (!on || strcmp(on, name) != 0 || !op)
            continue;
        // The order price may equal either the price or the cost of the cheque item. The first
        // match in document order is returned, so identical lines resolve to the earliest.
        if (Dec_compare(op, price) == 0 || (cost && Dec_compare(op, cost) == 0))
            return o;
    }
    return nullptr;
}
