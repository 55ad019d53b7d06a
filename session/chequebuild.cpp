// Cheque assembly: the server's "order" element copied into a normalised "cheque" element
// (prices with two decimals, sums, totals), bonus payments turned into lower item prices, the
// ordinary payments with the part of each still needed; then the steps that talk to the fiscal
// module: the goods items registered one by one, the bonus lines printed, the request's tenders.
//
// The cheque element holds UTF-8 like the request; texts for the fiscal module are converted to
// CP1251 on the way. Amounts are decimal text (foundation/dec.h); an amount or quantity that does
// not fit its field is refused, never cut.
#include <cstdlib>
#include <cstring>

#include "fiscal/fiscal.h"
#include "foundation/dec.h"
#include "foundation/str.h"
#include "foundation/text.h"
#include "foundation/xml.h"
#include "platform/qf/qf.h"
#include "session/cheque.h"
#include "session/itemmark.h"
#include "session/money.h"
#include "session/proto.h"
#include "ui/msgbox.h"

namespace {

// Works in two stages around the cheque element. Cheque_build copies and sums the items, lets
// bonus payments lower the item prices, then gives the ordinary payments what is left, with
// totalPay shrinking from payment to payment. The registration functions send the goods to the
// fiscal module and take its own remaining figure into the state, from which the tenders are
// worked out. Bonus payments have to come before ordinary ones, because the spread takes totalPay
// as the total of the item sums. Amounts pass between the steps as text in buffers of
// CHEQUE_AMOUNT_SIZE bytes, updated in place.
const size_t kAmt = CHEQUE_AMOUNT_SIZE;
const unsigned kFailFlags = 12;  // view-only box in alert colours

const char *attr(mxml_node_t *node, const char *name)
{
    // A null node counts as one without attributes, so the result of child() can be passed
    // untested. The text belongs to the node and is valid until that attribute is set again or the
    // node is deleted.
    return node ? mxmlElementGetAttr(node, name) : nullptr;
}

bool isItem(mxml_node_t *node)
{
    // Sibling lists in Mini-XML can also hold text nodes, such as the whitespace between tags, so
    // the node type is tested before the element name is compared.
    return node && mxmlGetType(node) == MXML_ELEMENT && mxmlGetElement(node) &&
           strcmp(mxmlGetElement(node), "item") == 0;
}

mxml_node_t *firstItem(mxml_node_t *group)
{
    if (!group)
        return nullptr;
    for (mxml_node_t *n = mxmlGetFirstChild(group); n; n = mxmlGetNextSibling(n))
        if (isItem(n))
            return n;
    return nullptr;
}

mxml_node_t *nextItem(mxml_node_t *item)
{
    for (mxml_node_t *n = mxmlGetNextSibling(item); n; n = mxmlGetNextSibling(n))
        if (isItem(n))
            return n;
    return nullptr;
}

// The first direct child element of the name.
mxml_node_t *child(mxml_node_t *node, const char *name)
{
    if (!node)
        return nullptr;
    for (mxml_node_t *n = mxmlGetFirstChild(node); n; n = mxmlGetNextSibling(n))
        if (mxmlGetType(n) == MXML_ELEMENT && mxmlGetElement(n) && strcmp(mxmlGetElement(n), name) == 0)
            return n;
    return nullptr;
}

void copyAttr(mxml_node_t *from, mxml_node_t *to, const char *name)
{
    // A missing attribute stays missing in the copy and does not become an empty one, because
    // later steps decide by presence, as registration does with "comment".
    const char *v = attr(from, name);
    if (v)
        mxmlElementSetAttr(to, name, v);
}

// The signed "type" of a payment item; *present 0 when it has none.
long paymentType(mxml_node_t *item, bool *present)
{
    // An empty text counts as no type. A missing type also returns 0, which is a valid ordinary
    // type, so callers have to test present as well. The sign sorts the payments: below zero is a
    // bonus, zero or more an ordinary payment.
    const char *t = attr(item, "type");
    *present = t && t[0];
    return *present ? strtol(t, nullptr, 10) : 0;
}

// ---- decimal helpers: each writes a whole result or reports false ----

bool decOp(int (*op)(const char *, const char *, char *, size_t), const char *a, const char *b,
           char *out, size_t size)
{
    // The result is built in tmp, so out may be one of the operands, as in add(acc, sum, acc), and
    // keeps its old text on failure. With the default size a result longer than 15 characters is
    // refused.
    char tmp[48];
    if (op(a, b, tmp, sizeof tmp) != DEC_OK || Str_len(tmp) + 1 > size)
        return false;
    Str_copy(out, tmp, size);
    return true;
}
bool add(const char *a, const char *b, char *out, size_t size = kAmt) { return decOp(Dec_add, a, b, out, size); }
bool sub(const char *a, const char *b, char *out, size_t size = kAmt) { return decOp(Dec_sub, a, b, out, size); }

// cent(a × b): the product with two fraction digits.
bool cent(const char *a, const char *b, char *out, size_t size = kAmt)
{
    char tmp[48];
    if (Dec_mul(a, b, tmp, sizeof tmp) != DEC_OK || Dec_setFracDigits(tmp, sizeof tmp, 2) != DEC_OK ||
        Str_len(tmp) + 1 > size)
        return false;
    Str_copy(out, tmp, size);
    return true;
}

// text with two fraction digits into out; amounts below zero are refused (the fiscal module
// takes none).
bool money(const char *text, char *out, size_t size = kAmt)
{
    char tmp[48];
    // The margin of 4 leaves room for a ".00" added to a whole number: 43 characters grow to 46,
    // which fit tmp with the terminating zero.
    if (!text || Str_len(text) >= sizeof tmp - 4 || Dec_compare(text, "0") == -1)
        return false;
    Str_copy(tmp, text, sizeof tmp);
    if (Dec_setFracDigits(tmp, sizeof tmp, 2) != DEC_OK || Str_len(tmp) + 1 > size)
        return false;
    Str_copy(out, tmp, size);
    return true;
}

bool zero(const char *text) { return Dec_isZero(text) == 1; }
// a < b (false when either is no decimal text).
bool less(const char *a, const char *b) { return Dec_compare(a, b) == -1; }

// The lot divisor of a goods item whose quantity is registered as a part of a lot ("%s/%u"): the
// lot size for a marked piece-goods item with a lot size above 0, else 0.
unsigned lotDivisor(mxml_node_t *item)
{
    if (!Item_hasMarkCode(item))
        return 0;
    const char *lot = attr(item, "lotsize");
    unsigned size = lot ? Str_toUInt(lot) : 0;
    if (size == 0)
        return 0;
    char unit[32] = "";
    const char *u = attr(item, "unit");
    // An item without a unit counts as pieces, the same default that copyItem writes into the
    // cheque, so an order item and its copy are treated alike here.
    if (u)
        Text_utf8ToCp1251(u, unit, sizeof unit);
    else
        Str_copy(unit, "шт.", sizeof unit);
    return Unit_codeFromText(unit) == UNIT_PIECES ? size : 0;
}

// cent(price × quantity / divisor), half away from zero like Dec_setFracDigits.
bool lotSum(const char *price, const char *quantity, unsigned divisor, char *out)
{
    char prod[48];
    if (Dec_mul(price, quantity, prod, sizeof prod) != DEC_OK)
        return false;
    int64_t v;
    int frac;
    // With frac at most 16 the divisor below stays under 4.3e25 and the hundredfold product under
    // 1e21. Both fit 128 bits, while 64 bits could overflow.
    if (Dec_parse(prod, &v, &frac) != DEC_OK || frac > 16)
        return false;
    // v / 10^frac / divisor in hundredths
    __int128 num = (__int128)v * 100;
    __int128 den = (__int128)divisor;
    for (int i = 0; i < frac; i++)
        den *= 10;
    bool neg = num < 0;
    if (neg)
        num = -num;
    // Integer rounding on the absolute value. A product of 200.00 with divisor 3 gives 2000000 /
    // 300 = 6666, remainder 200; doubled, that is 400 and reaches 300, so q becomes 6667 and the
    // text 66.67.
    __int128 q = num / den;
    if ((num % den) * 2 >= den)
        q += 1;
    if (q > INT64_MAX)
        return false;
    char buf[48];
    // The minus sign is written just for a non-zero q, so a tiny negative sum that rounds to
    // nothing does not come out as a negative zero.
    Str_format(buf, sizeof buf, "%s%lld", neg && q ? "-" : "", (long long)q);
    if (Dec_insertPoint(buf, sizeof buf, 2) != DEC_OK || Str_len(buf) + 1 > kAmt)
        return false;
    Str_copy(out, buf, kAmt);
    return true;
}

// The sum the fiscal module registers for price x quantity of a goods item: with the lot divisor
// of a marked lot item, cent(price x quantity / lot size), else cent(price x quantity). Every step
// that prices a goods item goes through it, so the cheque holds the sums that are registered.
bool itemSum(mxml_node_t *item, const char *price, const char *quantity, char *out)
{
    unsigned lot = lotDivisor(item);
    return lot ? lotSum(price, quantity, lot, out) : cent(price, quantity, out);
}

// The amount to absorb as the bonus formulas see it for an item: a price change on the pieces of
// a lot moves the sum by only 1 / lot size of it, so the formulas get the amount times the lot
// size.
bool lotAmount(mxml_node_t *item, const char *amount, char *out)
{
    // With a lot size of 10, two pieces lowered by 1.00 change the sum by 0.20 and not by 2.00. An
    // amount of 5.00 is therefore passed on as 50.00. The caller skips the item when the scaled
    // amount does not fit its field.
    unsigned lot = lotDivisor(item);
    if (!lot) {
        Str_copy(out, amount, kAmt);
        return true;
    }
    char size[16];
    Str_format(size, sizeof size, "%u", lot);
    return cent(amount, size, out);
}

int fail(igUI *ui, const char *text)
{
    // Returning -1 here lets callers report and leave in one statement.
    Cheque_reportFailure(ui, "ОШИБКА", kFailFlags, PROTO_ERR_CHEQUE, text);
    return -1;
}

int failPos(igUI *ui, const char *format, int pos)
{
    char text[256];
    Str_format(text, sizeof text, format, pos);
    return fail(ui, text);
}

// Shared copy of a goods or services item.
int copyItem(igUI *ui, mxml_node_t *item, mxml_node_t *group, char *acc, int pos, bool goods)
{
    // When present, "editquantity" replaces "quantity". At zero the item is dropped without an
    // error, though Cheque_build still counts it in its result and in the position numbers.
    const char *edit = attr(item, "editquantity");
    if (edit && zero(edit))
        return 0;
    const char *loadFail = goods ? "ОШИБКА ЗАГРУЗКИ %i ПОЗИЦИИ ТОВАРОВ!\nНЕ УКАЗАНА ЦЕНА ИЛИ КОЛИЧЕСТВО"
                                 : "ОШИБКА ЗАГРУЗКИ %i ПОЗИЦИИ СЕРВИСA!\nНЕ УКАЗАНА ЦЕНА ИЛИ КОЛИЧЕСТВО";
    const char *priceText = attr(item, "price");
    if (!priceText || Str_len(priceText) > 13)
        return failPos(ui, loadFail, pos);

    const char *quantity = edit ? edit : attr(item, "quantity");
    if (!quantity)
        quantity = "1";
    char price[kAmt], sum[kAmt];
    // The price gets its two decimals before its length is tested. A price of 10000000 has 8
    // characters, but becomes 10000000.00 with 11, and is therefore refused by the limit of 10
    // below.
    if (!money(priceText, price) || Dec_parse(quantity, nullptr, nullptr) != DEC_OK)
        return failPos(ui, loadFail, pos);
    // What the fiscal module cannot take is refused here, before the receipt is opened: a
    // negative price or quantity, and fields longer than its commands carry.
    if (Dec_compare(priceText, "0") == -1 || Dec_compare(quantity, "0") == -1 || Str_len(price) > 10 ||
        Str_len(quantity) > 7) {
        char name[129], text[400];
        const char *n = attr(item, "name");
        Text_utf8ToCp1251(n ? n : "", name, sizeof name);
        Str_format(text, sizeof text,
                   goods ? "ОШИБКА ЗАГРУЗКИ %i ПОЗИЦИИ ТОВАРОВ!\nНЕДОПУСТИМАЯ ЦЕНА ИЛИ КОЛИЧЕСТВО\n%s"
                         : "ОШИБКА ЗАГРУЗКИ %i ПОЗИЦИИ СЕРВИСA!\nНЕДОПУСТИМАЯ ЦЕНА ИЛИ КОЛИЧЕСТВО\n%s",
                   pos, name);
        return fail(ui, text);
    }
    // Lots exist for goods alone, so a service is priced by plain multiplication.
    if (!(goods ? itemSum(item, price, quantity, sum) : cent(price, quantity, sum)))
        return failPos(ui, loadFail, pos);
    // A non-zero "nofiscal" keeps the sum out of the running total, but the item is still copied
    // so that it can be printed later.
    const char *nofiscal = attr(item, "nofiscal");
    if (!(nofiscal && Str_toUInt(nofiscal) != 0)) {
        if (!add(acc, sum, acc))
            return failPos(ui, loadFail, pos);
    }

    mxml_node_t *out = mxmlNewElement(group, "item");
    if (!out)
        return failPos(ui, goods ? "ОШИБКА ЗАПИСИ %i ПОЗИЦИИ ИЗ ТОВАРОВ В ЧЕК!\nОШИБКА ПАМЯТИ"
                                 : "ОШИБКА ЗАПИСИ %i ПОЗИЦИИ СЕРВИСА!\nОШИБКА ПАМЯТИ",
                       pos);
    copyAttr(item, out, "nofiscal");
    copyAttr(item, out, "name");
    copyAttr(item, out, "article");
    // These three are written from the checked local values and not copied: the price in its
    // two-decimal form, the quantity after the "editquantity" choice, and the sum that went into
    // the total.
    mxmlElementSetAttr(out, "price", price);
    mxmlElementSetAttr(out, "quantity", quantity);
    mxmlElementSetAttr(out, "sum", sum);
    static const char *const common[] = {"tax", "depname", "dep", "id", "barcode", "tag",
                                         "comment", "calcmethod", "calcobject", "agent"};
    for (const char *name : common)
        copyAttr(item, out, name);
    if (!goods)
        return 0;
    // The copy carries one form of the mark code: "markcodex" is taken over just when "markcode"
    // is missing.
    const char *mark = attr(item, "markcode");
    if (mark)
        mxmlElementSetAttr(out, "markcode", mark);
    else
        copyAttr(item, out, "markcodex");
    static const char *const marking[] = {"mark", "marktype", "statuskm", "planstatuskm", "lotsize"};
    for (const char *name : marking)
        copyAttr(item, out, name);
    const char *unit = attr(item, "unit");
    // The default needs the u8 prefix because the cheque holds UTF-8. The plain literal in
    // lotDivisor stands in for text already converted to CP1251.
    mxmlElementSetAttr(out, "unit", unit ? unit : u8"шт.");
    if (attr(item, "utm")) {
        copyAttr(item, out, "utm");
        copyAttr(item, out, "volume");
    }
    return 0;
}

bool skipBonus(mxml_node_t *item)
{
    // Such an item is not part of the total the bonus is shared over, so lowering its price would
    // absorb nothing of what is to be paid.
    const char *nf = attr(item, "nofiscal");
    return nf && Str_toUInt(nf) == 1;
}

const char *kPaymentLoadFail =
    "ОШИБКА ЗАГРУЗКИ %i ПОЗИЦИИ ПЛАТЕЖА!\nНЕ УКАЗАНО ПОЛЕ 'AMOUNT' ИЛИ ЕГО ЗНАЧЕНИЕ СЛИШКОМ БОЛЬШОЕ";
const char *kPaymentNegative = "ОШИБКА ЗАГРУЗКИ %i ПОЗИЦИИ ПЛАТЕЖА!\nОТРИЦАТЕЛЬНАЯ СУММА ПЛАТЕЖА";
const char *kPaymentInconsistent = "ОШИБКА РАСЧЕТА %i ПОЗИЦИИ ПЛАТЕЖА!\nСУММА ПЛАТЕЖА ВНЕ СУММЫ ЧЕКА";

}  // namespace

void Cheque_reportFailure(igUI *ui, const char *title, unsigned flags, int code, const char *text)
{
    // The box depends on having a UI, but the server gets the notice either way.
    if (ui)
        MsgBox_show(ui, title, text, flags);
    Proto_sendMessage(code, Proto_getRequestId(), text);
}

int Cheque_copyGoodsItem(igUI *ui, mxml_node_t *item, mxml_node_t *group, char *sum, int pos)
{
    return copyItem(ui, item, group, sum, pos, true);
}

int Cheque_copyServiceItem(igUI *ui, mxml_node_t *item, mxml_node_t *group, char *sum, int pos)
{
    return copyItem(ui, item, group, sum, pos, false);
}

// Takes the smaller of the offered amount and what is still to pay. With 100.00 to pay, payments
// of 30.00 and 100.00 give "summa" 30.00 with "topay" 100.00, then "summa" 70.00 with "topay"
// 70.00, and totalPay ends at 0.00. "amount" keeps what was offered. A payment without a type,
// with a negative type, or after the total is covered is passed over with 0.
int Cheque_addPayment(igUI *ui, mxml_node_t *item, mxml_node_t *payments, char *totalPay,
                      char *accumulator, int pos)
{
    bool present;
    long type = paymentType(item, &present);
    if (zero(totalPay) || !present || type < 0)
        return 0;
    const char *amountText = attr(item, "amount");
    char amount[kAmt];
    if (!amountText || Str_len(amountText) >= 15 || !money(amountText, amount))
        return failPos(ui, kPaymentLoadFail, pos);
    if (less(amount, "0"))
        return failPos(ui, kPaymentNegative, pos);
    if (less(totalPay, "0"))
        return failPos(ui, kPaymentInconsistent, pos);
    char summa[kAmt], topay[kAmt];
    Str_copy(topay, totalPay, sizeof topay);
    Str_copy(summa, less(amount, topay) ? amount : topay, sizeof summa);

    mxml_node_t *out = mxmlNewElement(payments, "item");
    if (!out)
        return failPos(ui, "ОШИБКА ЗАПИСИ %i ПОЗИЦИИ ФИСК. ПРЕДОПЛАТЫ!\nОШИБКА ПАМЯТИ", pos);
    copyAttr(item, out, "name");
    copyAttr(item, out, "comment");
    copyAttr(item, out, "id");
    copyAttr(item, out, "type");
    mxmlElementSetAttr(out, "amount", amount);
    mxmlElementSetAttr(out, "summa", summa);
    mxmlElementSetAttr(out, "topay", topay);
    if (!add(accumulator, summa, accumulator) || !sub(totalPay, summa, totalPay))
        return failPos(ui, kPaymentLoadFail, pos);
    return 0;
}

// Walks the items once and lowers their prices so that together they come close to R. For each
// settled item T2 loses its old sum, R loses its new sum and S gains the difference. Two items of
// 50.00 with R 70.00: if the first settles at 35.00, T2 becomes 50.00, R 35.00 and S 15.00, and
// the second item is worked out from those figures.
void Bonus_spreadByPrice(mxml_node_t *group, char *R, char *T2, char *S)
{
    for (mxml_node_t *item = firstItem(group); item; item = nextItem(item)) {
        if (skipBonus(item))
            continue;
        const char *price = attr(item, "price");
        const char *qty = attr(item, "quantity");
        // T2 is used up once the items before have covered the whole total; there is then nothing
        // left to take a share of.
        if (!price || !qty || zero(qty) || zero(price) || zero(T2))
            continue;
        const char *cost = attr(item, "cost");
        char P[kAmt], old[kAmt];
        // P is just a proposal, and the loop below moves it by single cents until the rounded sums
        // agree. The original "cost" is passed next to the current price, since an earlier bonus
        // payment may have lowered the price already.
        if (Dec_maxShareOrDiscount(price, cost ? cost : price, "100", R, T2, P, sizeof P) != DEC_OK ||
            !itemSum(item, price, qty, old))
            continue;
        // Once P has been moved down, the upward correction is barred. Otherwise the two
        // corrections could undo each other endlessly.
        bool lowered = false;
        while (Dec_compare(price, P) >= 0) {
            char nw[kAmt], d[kAmt];
            // d is the old sum minus the new one plus R. Comparing it with T2 asks whether R - nw,
            // the money left for the other items, exceeds T2 - old, their present worth.
            if (!itemSum(item, P, qty, nw) || !sub(old, nw, d) || !add(d, R, d))
                break;
            // The item would pay more than is left to pay, so its price drops by a cent. Three
            // units at 6.67 make 20.01 against an R of 20.00; at 6.66 they make 19.98 and pass.
            if (!zero(R) && less(R, nw) && !zero(P)) {
                if (!sub(P, "0.01", P))
                    break;
                lowered = true;
                continue;
            }
            // The opposite case: the other items would have to pay more than they cost. With T2
            // 100.00, old 50.00, R 99.99 and nw 49.98, they would be left with 50.01 for goods
            // worth 50.00, so the price goes up to 49.99. When this item is all that remains of
            // T2, no correction is made here.
            if (less(T2, d) && less(old, T2) && !lowered) {
                if (!add(P, "0.01", P))
                    break;
                continue;
            }
            // settled
            char t2[kAmt], r[kAmt], s[kAmt], gain[kAmt];
            // The new figures are worked out in temporaries first, so an arithmetic failure leaves
            // R, T2 and S as they were for the next item.
            if (!sub(T2, old, t2) || !sub(old, nw, gain) || !add(S, gain, s))
                break;
            if (!zero(R)) {
                if (less(nw, R)) {
                    if (!sub(R, nw, r))
                        break;
                } else {
                    Str_copy(r, "0.00", sizeof r);
                }
                Str_copy(R, r, kAmt);
            }
            Str_copy(T2, t2, kAmt);
            Str_copy(S, s, kAmt);
            if (less(P, price)) {
                char oldPrice[kAmt], bonus[kAmt];
                Str_copy(oldPrice, price, sizeof oldPrice);
                // "cost" is set once, at the first reduction, and keeps the original price through
                // later bonus payments. If 100.00 falls to 90.00 and then to 85.00, "cost" stays
                // 100.00 and "bonus" goes from 10.00 to 15.00.
                if (!cost)
                    mxmlElementSetAttr(item, "cost", oldPrice);
                const char *base = attr(item, "cost");
                if (sub(base ? base : oldPrice, P, bonus))
                    mxmlElementSetAttr(item, "bonus", bonus);
                mxmlElementSetAttr(item, "price", P);
                mxmlElementSetAttr(item, "sum", nw);
            }
            break;
        }
    }
}

// Gives back what the first step took too much. An R above zero means the items now pay too
// little, so prices that were lowered are raised again towards their cost, and both R and S shrink
// by the increase. With R 0.02, two units going from 5.00 to 5.01 raise the sum from 10.00 to
// 10.02 and bring R to 0.00.
int Bonus_spreadByCost(mxml_node_t *group, char *R, char *S)
{
    for (mxml_node_t *item = firstItem(group); item; item = nextItem(item)) {
        if (skipBonus(item))
            continue;
        const char *cost = attr(item, "cost");
        const char *price = attr(item, "price");
        const char *qty = attr(item, "quantity");
        char diff[kAmt];
        // An item without "cost", or still at its cost, was not lowered and so has nothing to give
        // back.
        if (!cost || !price || !qty || zero(qty) || zero(cost) || !sub(cost, price, diff) || zero(diff))
            continue;
        char N[kAmt], x[kAmt];
        if (!lotAmount(item, R, x) || Dec_addQuotientCapped(price, cost, qty, x, N, sizeof N) != DEC_OK)
            continue;
        // A candidate equal to the price would change nothing, and a lower one would enlarge the
        // bonus; just a real raise goes on.
        if (Dec_compare(N, price) != 1)
            continue;
        // Results are gathered in locals and stored after the whole chain has succeeded, so a
        // skipped item leaves the totals and its own attributes consistent.
        char old[kAmt], nw[kAmt], inc[kAmt], r[kAmt], s[kAmt], bonus[kAmt];
        if (!itemSum(item, price, qty, old) || !itemSum(item, N, qty, nw) || !sub(nw, old, inc) ||
            less(R, inc) || !sub(R, inc, r) || !sub(S, inc, s) || !sub(cost, N, bonus))
            continue;  // (a raise that would take more than is left to absorb is not made)
        Str_copy(R, r, kAmt);
        Str_copy(S, s, kAmt);
        mxmlElementSetAttr(item, "bonus", bonus);
        mxmlElementSetAttr(item, "price", N);
        mxmlElementSetAttr(item, "sum", nw);
        if (zero(R))
            return 1;
    }
    return 0;
}

int Bonus_splitItem(mxml_node_t *group, char *R, char *S)
{
    for (mxml_node_t *item = firstItem(group); item; item = nextItem(item)) {
        if (skipBonus(item))
            continue;
        const char *cost = attr(item, "cost");
        const char *price = attr(item, "price");
        const char *qty = attr(item, "quantity");
        char diff[kAmt];
        if (!cost || !price || !qty || zero(qty) || zero(cost) || !sub(cost, price, diff) || zero(diff))
            continue;
        char N[kAmt], q[kAmt], x[kAmt];
        // N and q, the price and quantity of the new part, are used just when the helper returns
        // 1; with another result the next item is tried.
        if (!lotAmount(item, R, x) || Dec_splitBounded(price, cost, qty, x, N, sizeof N, q, sizeof q) != 1)
            continue;
        char restQty[kAmt], restSum[kAmt], newSum[kAmt], bonus[kAmt], inc[kAmt], r[kAmt], s[kAmt];
        const char *oldSum = attr(item, "sum");
        // inc is the growth of the two parts together over the old sum. It is measured on the
        // rounded sums, so R and S follow what the items really show.
        if (!sub(qty, q, restQty) || !itemSum(item, price, restQty, restSum) || !itemSum(item, N, q, newSum) ||
            !sub(cost, N, bonus) || !add(newSum, restSum, inc) || !sub(inc, oldSum ? oldSum : "0", inc) ||
            !sub(R, inc, r) || !sub(S, inc, s))
            continue;
        // Created without a parent because a parent given here would append the part at the end of
        // the group. mxmlAdd then places it directly after the item it was taken from.
        mxml_node_t *part = mxmlNewElement(MXML_NO_PARENT, "item");
        if (!part)
            return 0;
        // The copy comes first and the four differing values overwrite it, so the part keeps
        // "cost" and the other descriptive attributes of its source.
        Xml_copyAttrs(item, part);
        mxmlElementSetAttr(part, "bonus", bonus);
        mxmlElementSetAttr(part, "price", N);
        mxmlElementSetAttr(part, "quantity", q);
        mxmlElementSetAttr(part, "sum", newSum);
        mxmlAdd(group, MXML_ADD_AFTER, item, part);
        // Rounding two sums can add slightly more than R. The remainder is then stored as zero,
        // while S still drops by the full increase.
        if (Dec_compare(r, "0") == -1)
            Str_copy(r, "0.00", sizeof r);
        Str_copy(R, r, kAmt);
        Str_copy(S, s, kAmt);
        mxmlElementSetAttr(item, "quantity", restQty);
        mxmlElementSetAttr(item, "sum", restSum);
        // Returning after the first split keeps the walk from meeting the part just inserted.
        return 1;
    }
    return 0;
}

int Cheque_applyBonusPayment(igUI *ui, mxml_node_t *item, mxml_node_t *goods,
                             mxml_node_t *services, mxml_node_t *payments, char *totalPay,
                             char *accumulator, int pos)
{
    const char *amountText = attr(item, "amount");
    char A[kAmt];
    if (!amountText || Str_len(amountText) >= 15 || !money(amountText, A))
        return failPos(ui, kPaymentLoadFail, pos);
    if (less(A, "0"))
        return failPos(ui, kPaymentNegative, pos);
    const char *summa = attr(item, "summa");
    // A given "summa" means the item is taken over as it stands: prices, totalPay and the
    // accumulator do not move. A zero one leaves no payment item at all.
    if (summa) {
        if (zero(summa))
            return 0;
        if (less(summa, "0"))
            return failPos(ui, kPaymentNegative, pos);
        mxml_node_t *out = mxmlNewElement(payments, "item");
        if (!out)
            return failPos(ui, "ОШИБКА ЗАПИСИ %i ПОЗИЦИИ ИЗ ПЛАТЕЖЕЙ В ЧЕК!\nОШИБКА ПАМЯТИ", pos);
        copyAttr(item, out, "name");
        copyAttr(item, out, "type");
        copyAttr(item, out, "id");
        copyAttr(item, out, "amount");
        copyAttr(item, out, "summa");
        return 0;
    }
    if (zero(totalPay))
        return 0;
    char R[kAmt], S[kAmt] = "0.00", T2[kAmt];
    // A bonus that covers the whole amount leaves nothing to be paid, so R is held at zero and
    // does not go negative.
    if (less(A, totalPay)) {
        if (!sub(totalPay, A, R))
            return failPos(ui, kPaymentLoadFail, pos);
    } else {
        Str_copy(R, "0.00", sizeof R);
    }
    // Goods and services share R, T2 and S. The services continue with what the goods left, so
    // both calls have to see the same buffers, and T2 has to start as the total of both groups.
    Str_copy(T2, totalPay, sizeof T2);
    Bonus_spreadByPrice(goods, R, T2, S);
    Bonus_spreadByPrice(services, R, T2, S);
    // The corrections run just while something is left to give back, and the services are tried
    // when the goods could not finish it.
    if (!zero(R) && !Bonus_spreadByCost(goods, R, S))
        Bonus_spreadByCost(services, R, S);
    if (!zero(R) && !Bonus_splitItem(goods, R, S))
        Bonus_splitItem(services, R, S);
    if (zero(S))
        return 0;
    // What the spread absorbed lies between nothing and what was to pay; anything else would be
    // a payment the receipt cannot carry.
    if (less(S, "0") || less(totalPay, S))
        return failPos(ui, kPaymentInconsistent, pos);
    mxml_node_t *out = mxmlNewElement(payments, "item");
    if (!out)
        return failPos(ui, "ОШИБКА ЗАПИСИ %i ПОЗИЦИИ ИЗ ПЛАТЕЖЕЙ В ЧЕК!\nОШИБКА ПАМЯТИ", pos);
    copyAttr(item, out, "name");
    copyAttr(item, out, "type");
    copyAttr(item, out, "id");
    mxmlElementSetAttr(out, "amount", A);
    mxmlElementSetAttr(out, "summa", S);
    // Records the amount due before this bonus, so it has to be written ahead of the subtraction
    // below.
    mxmlElementSetAttr(out, "topay", totalPay);
    if (!sub(totalPay, S, totalPay) || !add(accumulator, S, accumulator))
        return failPos(ui, kPaymentLoadFail, pos);
    return 0;
}

int Cheque_build(igUI *ui, mxml_node_t *order, mxml_node_t *cheque, char *totalGoods,
                 char *total, char *totalPay)
{
    // Set before the first possible failure, so the caller finds valid amounts in the three
    // buffers even after -1.
    Str_copy(totalGoods, "0.00", kAmt);
    Str_copy(total, "0.00", kAmt);
    Str_copy(totalPay, "0.00", kAmt);
    char services[kAmt] = "0.00", payAcc[kAmt] = "0.00", bonusAcc[kAmt] = "0.00";
    int seen = 0;

    mxml_node_t *goodsOut = nullptr, *servicesOut = nullptr, *paymentsOut = nullptr;
    int pos = 0;
    for (mxml_node_t *it = firstItem(child(order, "goods")); it; it = nextItem(it)) {
        seen++;
        // A group is created with its first item. Without items the pointer stays null, which
        // firstItem accepts, so the bonus steps then find nothing to do in that group.
        if (!goodsOut && !(goodsOut = mxmlNewElement(cheque, "goods")))
            return fail(ui, "ОШИБКА СОЗДАНИЯ ГРУППЫ ТОВАРА\nОШИБКА ПАМЯТИ");
        // The position goes up for dropped items too, so the number in a failure message matches
        // the place in the order.
        if (Cheque_copyGoodsItem(ui, it, goodsOut, totalGoods, ++pos) < 0)
            return -1;
    }
    pos = 0;
    for (mxml_node_t *it = firstItem(child(order, "services")); it; it = nextItem(it)) {
        seen++;
        if (!servicesOut && !(servicesOut = mxmlNewElement(cheque, "services")))
            return fail(ui, "ОШИБКА СОЗДАНИЯ ГРУППЫ СЕРВИСОВ\nОШИБКА ПАМЯТИ");
        if (Cheque_copyServiceItem(ui, it, servicesOut, services, ++pos) < 0)
            return -1;
    }
    // Services were summed in a buffer of their own, which leaves totalGoods with the goods alone.
    if (!add(totalGoods, services, total))
        return fail(ui, "ОШИБКА ЗАГРУЗКИ ПОЗИЦИЙ\nСУММА ЧЕКА СЛИШКОМ БОЛЬШАЯ");
    Str_copy(totalPay, total, kAmt);
    // With nothing to pay, the payments of the order are not looked at, but the item count is
    // still returned.
    if (zero(total))
        return seen;

    mxml_node_t *orderPayments = child(order, "payments");
    pos = 0;
    // First pass: bonus payments alone, while totalPay still stands for the item sums. An ordinary
    // payment taken earlier would lower totalPay without touching prices and so spoil the shares.
    for (mxml_node_t *it = firstItem(orderPayments); it && !zero(totalPay); it = nextItem(it)) {
        bool present;
        if (paymentType(it, &present) >= 0 || !present)
            continue;
        if (!paymentsOut && !(paymentsOut = mxmlNewElement(cheque, "payments")))
            return fail(ui, "ОШИБКА СОЗДАНИЯ ГРУППЫ ПЛАТЕЖЕЙ\nОШИБКА ПАМЯТИ");
        if (Cheque_applyBonusPayment(ui, it, goodsOut, servicesOut, paymentsOut, totalPay, bonusAcc,
                                     ++pos) < 0)
            return -1;
    }
    pos = 0;
    // Second pass over the same list. The position restarts, so messages count ordinary payments
    // by themselves and not by their place in the order's list.
    for (mxml_node_t *it = firstItem(orderPayments); it && !zero(totalPay); it = nextItem(it)) {
        bool present;
        // The call has to stay on the left, because it is what sets present.
        if (paymentType(it, &present) < 0 || !present)
            continue;
        if (!paymentsOut && !(paymentsOut = mxmlNewElement(cheque, "payments")))
            return fail(ui, "ОШИБКА СОЗДАНИЯ ГРУППЫ ПЛАТЕЖЕЙ\nОШИБКА ПАМЯТИ");
        if (Cheque_addPayment(ui, it, paymentsOut, totalPay, payAcc, ++pos) < 0)
            return -1;
    }
    return seen;
}

// ---- registration in the fiscal module ----

namespace {

// The attribute in CP1251 into dst (cut to the field; the empty text when missing).
void textAttr(mxml_node_t *node, const char *name, char *dst, size_t size)
{
    dst[0] = 0;
    const char *v = attr(node, name);
    if (v)
        Text_utf8ToCp1251(v, dst, size);
}

void sendComment(igUI *ui, const char *text)
{
    QFCommand cmd;
    // The result is dropped: a comment line that cannot be built or printed does not stop the
    // receipt.
    if (cmd.CmdReceiptComment(text) > 0)
        Fiscal_execCommand(ui, &cmd, FISCAL_TIMEOUT_COMMAND);
}

}  // namespace

// Sends one cheque item and takes the module's figures back. An item with a zero quantity returns
// 0, which the caller treats as success, and "nofiscal" items are printed as a comment line
// without being registered.
int Cheque_registerGoodsItem(igUI *ui, mxml_node_t *item, ChequeState *state, int pos)
{
    const char *edit = attr(item, "editquantity");
    const char *qtyAttr = attr(item, "quantity");
    if ((edit && zero(edit)) || (!edit && qtyAttr && zero(qtyAttr)))
        return 0;

    char name[129], article[21], quantity[8] = "", price[11] = "", unit[4], depName[21], tag[255];
    textAttr(item, "name", name, sizeof name);
    textAttr(item, "article", article, sizeof article);
    const char *q = edit ? edit : qtyAttr;
    // A number too long for its field leaves the buffer empty and ends in the missing-field
    // failure below. Cutting it would register a different quantity or price.
    if (q && Str_len(q) <= 7)
        Str_copy(quantity, q, sizeof quantity);
    const char *p = attr(item, "price");
    if (p && Str_len(p) <= 10)
        Str_copy(price, p, sizeof price);
    // The unit field holds 3 characters; its measure code is looked up from what is registered.
    char unitText[32];
    textAttr(item, "unit", unitText, sizeof unitText);
    Str_copy(unit, unitText, sizeof unit);
    const char *t;
    unsigned tax = (t = attr(item, "tax")) ? Str_toUInt(t) : 0;
    // Unlike the other numeric fields, a missing department becomes 1 and not 0.
    unsigned dep = (t = attr(item, "dep")) ? Str_toUInt(t) : 1;
    textAttr(item, "depname", depName, sizeof depName);
    textAttr(item, "tag", tag, sizeof tag);
    unsigned calcMethod = (t = attr(item, "calcmethod")) ? Str_toUInt(t) : 0;
    unsigned calcObject = (t = attr(item, "calcobject")) ? Str_toUInt(t) : 0;
    unsigned agent = (t = attr(item, "agent")) ? Str_toUInt(t) : 0;

    if (!name[0] || !price[0] || !quantity[0]) {
        char text[512];
        Str_format(text, sizeof text, "ОШИБКА ДОБАВЛЕНИЯ %i ТОВАРА В ЧЕК!\nНЕ УКАЗАНО ОБЯЗАТЕЛЬНОЕ ПОЛЕ\n%s\n%s\n%s",
                   pos, name[0] ? name : "name fail", price[0] ? price : "price fail",
                   quantity[0] ? quantity : "qty fail");
        return fail(ui, text);
    }

    const char *nf = attr(item, "nofiscal");
    if (nf && Str_toUInt(nf) == 1) {
        char line[512], tail[64];
        // The tail is padded to 36 characters before the final 0.00, which makes 40. For quantity
        // 2, "0.00 X 2 " has 9 characters and gets 27 spaces.
        Str_format(tail, sizeof tail, "0.00 X %s ", quantity);
        while (Str_len(tail) < 36)
            Str_cat(tail, " ", sizeof tail);
        Str_cat(tail, "0.00", sizeof tail);
        Str_format(line, sizeof line, "|%s|%s", name, tail);
        QFCommand cmd;
        int built = cmd.CmdReceiptComment(line);
        if (built <= 0) {
            Fiscal_showBuildError(ui, &cmd, built);
            // A build result of 0 is a failure here, but returned as it is it would read as a
            // registered item, so it becomes -1.
            return built < 0 ? built : -1;
        }
        return Fiscal_execCommand(ui, &cmd, FISCAL_TIMEOUT_COMMAND);
    }

    if (Item_hasMarkCode(item)) {
        // The mark code has to be handed over before the item command; if that fails, the item is
        // not registered.
        if (Item_transferMarkCode(ui, item) < 0)
            return -1;
        const char *lot = attr(item, "lotsize");
        unsigned lotSize = lot ? Str_toUInt(lot) : 0;
        if (Unit_codeFromText(unit) == UNIT_PIECES && lotSize > 0) {
            char part[32];
            int len = Str_format(part, sizeof part, "%s/%u", quantity, lotSize);
            // The quantity field holds 7 characters. "2" with lot size 10 gives "2/10" and fits,
            // while "1.000" with 100 gives "1.000/100", 9 characters, and is refused.
            if (len > 7) {
                char text[256];
                Str_format(text, sizeof text,
                           "ОШИБКА ДОБАВЛЕНИЯ %i ТОВАРА В ЧЕК!\nКОЛИЧЕСТВО %s СЛИШКОМ ДЛИННОЕ", pos, part);
                return fail(ui, text);
            }
            Str_copy(quantity, part, sizeof quantity);
        }
    }

    QFCommand cmd;
    int built = cmd.CmdReceiptItem(name, article, price, quantity, Unit_forFiscal(unit), tax, calcMethod,
                                   calcObject, agent, dep, depName, tag);
    if (built <= 0) {
        Fiscal_showBuildError(ui, &cmd, built);
        return built < 0 ? built : -1;
    }
    int rc = Fiscal_execCommand(ui, &cmd, FISCAL_TIMEOUT_COMMAND);
    if (rc != 0)
        return rc;
    char sum[kAmt];
    // In the answer to an item command field 6 is the figure kept as still to pay and field 5 the
    // sum of this item. The first is what Cheque_registerTender later works down.
    cmd.GetFieldValue(6, state->totalPay, sizeof state->totalPay);
    cmd.GetFieldValue(5, sum, sizeof sum);
    if (attr(item, "comment")) {
        char comment[512];
        textAttr(item, "comment", comment, sizeof comment);
        sendComment(nullptr, comment);
    }
    // The module's own sum replaces the one worked out during assembly.
    mxmlElementSetAttr(item, "sum", sum);
    return 0;
}

int Cheque_registerGoods(igUI *ui, ChequeState *state, mxml_node_t *order, mxml_node_t *cheque)
{
    if (ui)
        MsgBox_show(ui, "ПОДОЖДИТЕ", "СБОРКА ЧЕКА", 4);
    int rc = 0, pos = 0;
    mxml_node_t *orderGoods = child(order, "goods");
    for (mxml_node_t *it = firstItem(child(cheque, "goods")); it && rc == 0; it = nextItem(it)) {
        // The comment of the whole goods group is printed once, ahead of the first item.
        if (pos == 0 && attr(orderGoods, "comment")) {
            char comment[256];
            textAttr(orderGoods, "comment", comment, sizeof comment);
            sendComment(nullptr, comment);
        }
        rc = Cheque_registerGoodsItem(ui, it, state, ++pos);
    }
    // Holds the figure after the last item; when registration stopped early the attribute is not
    // set.
    if (rc == 0)
        mxmlElementSetAttr(cheque, "totalpay", state->totalPay);
    return rc;
}

int Cheque_printBonusLine(igUI *ui, mxml_node_t *item, int)
{
    bool present;
    long type = paymentType(item, &present);
    const char *summa = attr(item, "summa");
    if (!present || type >= 0 || !summa)
        return 0;
    char name[129];
    textAttr(item, "name", name, sizeof name);
    // The placeholder goes by the attribute's presence, so a name that is present but empty stays
    // empty on the line.
    if (!attr(item, "name"))
        Str_copy(name, "<БОНУС БЕЗ НАЗВАНИЯ>", sizeof name);
    char used[64];
    Str_copy(used, " использовано ", sizeof used);
    // Pads between the words and the sum so that both together take 40 characters: with 10.00 the
    // first part grows to 35.
    while (Str_len(used) + Str_len(summa) < 40 && Str_len(used) + 1 < sizeof used)
        Str_cat(used, " ", sizeof used);
    char line[256];
    Str_format(line, sizeof line, "|%s|%s%s", name, used, summa);
    sendComment(ui, line);
    return 0;
}

int Cheque_registerTender(igUI *ui, ChequeState *state, mxml_node_t *item, int)
{
    bool present;
    long type = paymentType(item, &present);
    if (!present || type < 0 || zero(state->totalPay))
        return 0;
    const char *amountText = attr(item, "amount");
    char amount[kAmt], topay[kAmt], tender[kAmt];
    if (!amountText || Str_len(amountText) > 19 || !money(amountText, amount)) {
        fail(ui, "ОШИБКА ЗАГРУЗКИ ПОЗИЦИИ ПЛАТЕЖА!\nНЕ УКАЗАНО ПОЛЕ 'AMOUNT' ИЛИ ЕГО ЗНАЧЕНИЕ СЛИШКОМ БОЛЬШОЕ");
        return -1;
    }
    // Copied because the answer overwrites state->totalPay, while "topay" has to show the amount
    // due before this tender.
    Str_copy(topay, state->totalPay, sizeof topay);
    Str_copy(tender, less(amount, topay) ? amount : topay, sizeof tender);
    char comment[255];
    textAttr(item, "comment", comment, sizeof comment);
    QFCommand cmd;
    int built = cmd.CmdReceiptTender((unsigned)type & 0xFF, tender, "", comment);
    if (built <= 0) {
        char text[128];
        Str_format(text, sizeof text, "ОШИБКА ПОДГОТОВКИ КОМАНДЫ %02X", cmd.GetCmdCode() & 0xFF);
        fail(ui, text);
        return -1;
    }
    if (Fiscal_execCommand(ui, &cmd, FISCAL_TIMEOUT_COMMAND) != 0)
        return -1;
    mxmlElementSetAttr(item, "topay", topay);
    // The answer to a tender carries the remaining amount in field 5, whereas the answer to an
    // item has it in field 6.
    cmd.GetFieldValue(5, state->totalPay, sizeof state->totalPay);
    mxmlElementSetAttr(item, "summa", tender);
    return 1;
}
