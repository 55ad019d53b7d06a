// Cheque assembly: orders of the point-of-sale server copied into the cheque element, with
// totals, payments and the bonus spread. No fiscal module is involved.
#include <gtest/gtest.h>
#include <cmath>
#include <cstdint>
#include <mxml.h>
#include <random>
#include <string>
#include <vector>

#include "fiscal/fiscal.h"
#include "session/cheque.h"

namespace {

// Holds one parsed document and what the build wrote for it. The order and cheque pointers are
// nodes inside doc, so deleting doc frees them too, and they must not outlive this object. Pass it
// by reference: a copy would share doc, and both destructors would delete it.
struct Built {
    mxml_node_t *doc = nullptr;
    mxml_node_t *order = nullptr;
    mxml_node_t *cheque = nullptr;
    int result = 0;
    char goods[CHEQUE_AMOUNT_SIZE] = "", total[CHEQUE_AMOUNT_SIZE] = "", pay[CHEQUE_AMOUNT_SIZE] = "";
    ~Built() { mxmlDelete(doc); }
};

// The gtest ASSERT macros need a void function, so the results go back through b. A failed
// assertion leaves only this function, not the test that called it: the caller goes on with result
// still 0.
void build(Built &b, const char *xml)
{
    b.doc = mxmlLoadString(nullptr, xml, MXML_OPAQUE_CALLBACK);
    ASSERT_NE(b.doc, nullptr) << xml;
    // mxmlFindElement never matches the node it starts from, so a document whose root is already
    // "order" has to be tested by name first. The search serves documents where "order" lies below
    // the root, such as after an XML declaration.
    b.order = std::string(mxmlGetElement(b.doc)) == "order"
                  ? b.doc
                  : mxmlFindElement(b.doc, b.doc, "order", nullptr, nullptr, MXML_DESCEND);
    ASSERT_NE(b.order, nullptr);
    // The cheque becomes a child of the order, beside the order's own "goods" and "payments".
    // Checks must therefore search from the cheque, or they would find the source groups instead.
    b.cheque = mxmlNewElement(b.order, "cheque");
    b.result = Cheque_build(nullptr, b.order, b.cheque, b.goods, b.total, b.pay);
}

// Returns the element children of one group in document order. A missing group gives an empty
// vector, so check the size before indexing.
std::vector<mxml_node_t *> items(mxml_node_t *cheque, const char *group)
{
    std::vector<mxml_node_t *> out;
    // MXML_DESCEND_FIRST compares only the direct children of the cheque, so a deeper element of
    // the same name cannot match.
    mxml_node_t *g = mxmlFindElement(cheque, cheque, group, nullptr, nullptr, MXML_DESCEND_FIRST);
    for (mxml_node_t *n = g ? mxmlGetFirstChild(g) : nullptr; n; n = mxmlGetNextSibling(n))
        if (mxmlGetType(n) == MXML_ELEMENT)
            out.push_back(n);
    return out;
}

std::string a(mxml_node_t *n, const char *name)
{
    const char *v = mxmlElementGetAttr(n, name);
    return v ? v : "<none>";
}

// Joins the names in stored order, so one string comparison catches a wrong order, a missing
// attribute and an extra one.
std::string attrNames(mxml_node_t *n)
{
    std::string out;
    for (int i = 0; i < mxmlElementGetAttrCount(n); i++) {
        const char *name;
        mxmlElementGetAttrByIndex(n, i, &name);
        out += std::string(out.empty() ? "" : " ") + name;
    }
    return out;
}

// Marked goods with a lot size count only in marking mode; the cache is set directly, no fiscal
// module is asked.
struct MarkingMode {
    MarkingMode() { Fiscal_state()->markingMode = 1; }
    // The state is shared by the whole process, so the destructor puts the mode back to 0 even
    // when an ASSERT leaves the test early. Otherwise later tests would count lots as well.
    ~MarkingMode() { Fiscal_state()->markingMode = 0; }
};

// Hundredths of a decimal text with at most three fraction digits: value * 1000.
int64_t thousandths(const std::string &t)
{
    int64_t whole = 0, frac = 0;
    size_t i = 0;
    // The sign is set aside and applied at the end, so that it covers the fraction too: "-1.25"
    // gives -1250.
    bool neg = !t.empty() && t[0] == '-';
    if (neg)
        i++;
    for (; i < t.size() && t[i] != '.'; i++)
        whole = whole * 10 + (t[i] - '0');
    int digits = 0;
    if (i < t.size())
        for (i++; i < t.size() && digits < 3; i++, digits++)
            frac = frac * 10 + (t[i] - '0');
    for (; digits < 3; digits++)
        frac *= 10;
    int64_t v = whole * 1000 + frac;
    return neg ? -v : v;
}

// Cuts the third digit off instead of rounding: "2.345" gives 234. Amounts with two fraction
// digits come through exactly.
int64_t cents(const std::string &t) { return thousandths(t) / 10; }

// What the fiscal module registers for price x quantity, or x quantity/lot for the part of a lot:
// in hundredths, rounded half up. Written from the lot rule, not from the assembly code.
int64_t registeredCents(const std::string &price, const std::string &quantity, unsigned lot)
{
    // Hundredths times thousandths, so the divisor starts at 1000 and grows by the lot size; lot 0
    // means no lot. The 128-bit type keeps the product from overflowing.
    __int128 num = (__int128)cents(price) * thousandths(quantity);
    __int128 den = (__int128)1000 * (lot ? lot : 1);
    // Adding half the divisor before the division rounds half up, for values that are not
    // negative. For 0.07 x 30 in lots of 4, num is 210000 and den 4000, so 424000 / 8000 gives 53
    // where the exact value is 52.5.
    return (int64_t)((num * 2 + den) / (den * 2));
}

TEST(ChequeBuild, PricesSumsAndTotals)
{
    Built b;
    build(b, "<order><goods>"
             "<item name='A' price='10' quantity='1.5' unit='kg' zz='1'/>"
             "<item name='B' price='2.345' editquantity='2' quantity='9'/>"
             "<item name='C' price='5' editquantity='0'/>"
             "<item name='D' price='7' quantity='0'/>"
             "<item name='E' price='100' nofiscal='1'/>"
             "</goods><services><item name='S' price='3.5'/><item name='T' price='1' nofiscal='2'/></services></order>");
    // The result counts the seven lines of the order, including C, which is not copied because its
    // "editquantity" is 0.
    ASSERT_EQ(b.result, 7);
    auto g = items(b.cheque, "goods");
    ASSERT_EQ(g.size(), 4u);
    EXPECT_EQ(a(g[0], "price"), "10.00");
    EXPECT_EQ(a(g[0], "quantity"), "1.5");
    EXPECT_EQ(a(g[0], "sum"), "15.00");
    EXPECT_EQ(a(g[0], "unit"), "kg");
    EXPECT_EQ(a(g[0], "zz"), "<none>");
    EXPECT_EQ(a(g[1], "price"), "2.35");  // half away from zero
    // "editquantity" wins over "quantity". The sum comes from the rounded price: 2.35 x 2 is 4.70,
    // while 2.345 x 2 would be 4.69.
    EXPECT_EQ(a(g[1], "quantity"), "2");
    EXPECT_EQ(a(g[1], "sum"), "4.70");
    EXPECT_EQ(a(g[2], "name"), "D");
    EXPECT_EQ(a(g[2], "sum"), "0.00");
    // Goods without a unit get this default; services get none, as the check on s[0] shows.
    EXPECT_EQ(a(g[2], "unit"), u8"шт.");
    EXPECT_EQ(a(g[3], "nofiscal"), "1");
    auto s = items(b.cheque, "services");
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(a(s[0], "unit"), "<none>");
    // Lines with "nofiscal" 1 or 2 are copied but not counted: 15.00 + 4.70 + 0.00 is 19.70. S has
    // no quantity and counts as one, adding 3.50 for 23.20, and with no payments all of it is
    // still to pay.
    EXPECT_STREQ(b.goods, "19.70");
    EXPECT_STREQ(b.total, "23.20");
    EXPECT_STREQ(b.pay, "23.20");
}

TEST(ChequeBuild, AttributeOrderOfGoodsAndServices)
{
    Built b;
    build(b, "<order><goods><item volume='1' utm='u' unit='kg' lotsize='3' planstatuskm='1' statuskm='2'"
             " marktype='t' mark='m' markcodex='AB' agent='1' calcobject='1' calcmethod='4' comment='c'"
             " tag='g' barcode='b' id='7' dep='2' depname='d' tax='1' quantity='1' price='1' article='ar'"
             " name='n' nofiscal='0'/><item name='x' price='1' markcode='MC' markcodex='AB' volume='9'/></goods>"
             "<services><item agent='1' unit='kg' name='s' price='2' tag='t' id='1'/></services></order>");
    ASSERT_EQ(b.result, 3);
    auto g = items(b.cheque, "goods");
    // The source lists its attributes in a quite different order, so this order must come from the
    // build itself. "markcodex" is copied here because the item has no "markcode"; the second item
    // has both and keeps only "markcode".
    EXPECT_EQ(attrNames(g[0]), "nofiscal name article price quantity sum tax depname dep id barcode tag comment "
                               "calcmethod calcobject agent markcodex mark marktype statuskm planstatuskm lotsize "
                               "unit utm volume");
    EXPECT_EQ(attrNames(g[1]), "name price quantity sum markcode unit");  // no "volume" without "utm"
    EXPECT_EQ(a(g[1], "markcode"), "MC");
    auto s = items(b.cheque, "services");
    // The service's "unit" is left out although the order gives one.
    EXPECT_EQ(attrNames(s[0]), "name price quantity sum id tag agent");
}

TEST(ChequeBuild, RefusesMissingOrOversizedPrices)
{
    // Each order has one fault, so a refusal can be traced to it: no price, a price too long, a
    // price or quantity that is no number, a sum too large, and a payment amount of 15 digits
    // beside valid goods.
    const char *orders[] = {
        "<order><goods><item name='A' quantity='1'/></goods></order>",
        "<order><goods><item name='A' price='12345678901.00' quantity='1'/></goods></order>",  // 14 chars
        "<order><services><item name='A' price='abc'/></services></order>",
        "<order><goods><item name='A' price='1' quantity='x'/></goods></order>",
        // a sum that does not fit the total field is refused, not cut
        "<order><goods><item name='A' price='9999999999.99' quantity='99999'/></goods></order>",
        "<order><goods><item price='1'/></goods><payments><item type='0' amount='123456789012345'/></payments></order>",
    };
    for (const char *o : orders) {
        // A new object for each order frees the previous document and starts again from result 0,
        // so an earlier -1 cannot carry over.
        Built b;
        build(b, o);
        EXPECT_EQ(b.result, -1) << o;
    }
}

TEST(ChequeBuild, ZeroTotalCopiesNoPayments)
{
    Built b;
    build(b, "<order><goods><item name='A' price='0' quantity='1'/></goods>"
             "<payments><item type='0' amount='10'/><item type='-1' amount='5'/></payments></order>");
    ASSERT_EQ(b.result, 1);
    EXPECT_TRUE(items(b.cheque, "payments").empty());
    // The check above would also pass for an empty "payments" element; this one makes sure that
    // none was created.
    EXPECT_EQ(mxmlFindElement(b.cheque, b.cheque, "payments", nullptr, nullptr, MXML_DESCEND), nullptr);
    EXPECT_STREQ(b.pay, "0.00");
}

TEST(ChequeBuild, PaymentsTakeWhatIsStillNeeded)
{
    Built b;
    build(b, "<order><goods><item name='A' price='250' quantity='1'/></goods>"
             "<payments><item type='1' amount='300' name='card' id='9'/><item type='0' amount='5'/></payments></order>");
    auto p = items(b.cheque, "payments");
    // The card already covers the 250.00, so the cash line after it is dropped.
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(a(p[0], "amount"), "300.00");
    // "topay" is what was still owed before this payment, and "summa" is the part taken from it:
    // the smaller of "amount" and "topay", here 250.00 of 300.00.
    EXPECT_EQ(a(p[0], "summa"), "250.00");
    EXPECT_EQ(a(p[0], "topay"), "250.00");
    EXPECT_EQ(attrNames(p[0]), "name id type amount summa topay");
    EXPECT_STREQ(b.pay, "0.00");

    Built c;
    build(c, "<order><goods><item name='A' price='250' quantity='1'/></goods>"
             "<payments><item type='0' amount='100'/><item amount='1'/><item type='1' amount='200'/></payments></order>");
    p = items(c.cheque, "payments");
    // The payment without a type is skipped. Cash takes 100.00, so the next line starts from
    // 250.00 - 100.00 and takes 150.00 of its 200.00.
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(a(p[0], "summa"), "100.00");
    EXPECT_EQ(a(p[1], "topay"), "150.00");
    EXPECT_EQ(a(p[1], "summa"), "150.00");
}

TEST(ChequeBuild, BonusWithSummaIsCopiedUnchanged)
{
    Built b;
    build(b, "<order><goods><item name='A' price='100' quantity='1'/></goods>"
             "<payments><item type='-1' amount='10' summa='10' name='bonus'/><item type='-2' amount='3' summa='0'/>"
             "</payments></order>");
    auto p = items(b.cheque, "payments");
    // The second bonus has "summa" 0 and no part in the result, so it is not copied.
    ASSERT_EQ(p.size(), 1u);
    // Still "10" and not "10.00": a bonus that brings its own sum is not reformatted. It gets no
    // "topay", and neither the item price nor the amount to pay goes down.
    EXPECT_EQ(a(p[0], "amount"), "10");
    EXPECT_EQ(a(p[0], "summa"), "10");
    EXPECT_EQ(a(p[0], "topay"), "<none>");
    EXPECT_STREQ(b.pay, "100.00");
    EXPECT_EQ(a(items(b.cheque, "goods")[0], "price"), "100.00");
}

TEST(ChequeBuild, BonusSpreadSplitsAnItem)
{
    Built b;
    build(b, "<order><goods><item name='A' price='33.33' quantity='3'/></goods>"
             "<payments><item type='-1' amount='10.00' name='B'/><item type='0' amount='100'/></payments></order>");
    auto g = items(b.cheque, "goods");
    // 99.99 less 10.00 leaves 89.99, which three equal prices in whole cents cannot make. The line
    // is split into 1 x 29.99 and 2 x 30.00, which add up exactly.
    ASSERT_EQ(g.size(), 2u);
    EXPECT_EQ(a(g[0], "quantity"), "1");
    EXPECT_EQ(a(g[0], "price"), "29.99");
    EXPECT_EQ(a(g[0], "sum"), "29.99");
    EXPECT_EQ(a(g[0], "cost"), "33.33");
    // "bonus" is the cut for one piece and "cost" the price before it: 33.33 - 29.99 is 3.34. Over
    // both lines, 3.34 + 2 x 3.33 gives back the 10.00.
    EXPECT_EQ(a(g[0], "bonus"), "3.34");
    EXPECT_EQ(a(g[1], "quantity"), "2");
    EXPECT_EQ(a(g[1], "price"), "30.00");
    EXPECT_EQ(a(g[1], "sum"), "60.00");
    EXPECT_EQ(a(g[1], "bonus"), "3.33");
    auto p = items(b.cheque, "payments");
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(a(p[0], "amount"), "10.00");
    EXPECT_EQ(a(p[0], "summa"), "10.00");
    EXPECT_EQ(a(p[0], "topay"), "99.99");
    EXPECT_EQ(a(p[1], "topay"), "89.99");
    EXPECT_EQ(a(p[1], "summa"), "89.99");
    // The total stays at its value before the bonus; the bonus is accounted for as a payment, so
    // cash starts from 89.99.
    EXPECT_STREQ(b.total, "99.99");
    EXPECT_STREQ(b.pay, "0.00");
}

TEST(ChequeBuild, BonusSpreadKeepsEveryCent)
{
    // Whatever the spread does, every item sum is what the fiscal module registers for its price
    // and quantity (a part of a lot for marked lot goods), and the item sums and the bonus add up
    // to the goods total again.
    MarkingMode marking;
    const char *orders[] = {
        "<order><goods><item name='A' price='33.33' quantity='3'/><item name='B' price='10' quantity='2'/>"
        "</goods><payments><item type='-1' amount='7.77'/></payments></order>",
        "<order><goods><item name='A' price='1.99' quantity='7'/><item name='N' price='50' nofiscal='1'/>"
        "<item name='C' price='0.5' quantity='3'/></goods><payments><item type='-1' amount='3'/></payments></order>",
        "<order><goods><item name='A' price='100' quantity='1'/></goods><services><item name='S' price='20'/>"
        "</services><payments><item type='-5' amount='200'/></payments></order>",
        // marked goods sold as a part of a lot
        "<order><goods><item name='L' price='100' quantity='2' lotsize='10' markcode='4600439931256'/></goods>"
        "<payments><item type='-1' amount='5'/></payments></order>",
        "<order><goods><item name='L' price='99.99' quantity='3' lotsize='7' markcode='4600439931256'/>"
        "<item name='B' price='12.34' quantity='2'/></goods><payments><item type='-1' amount='4.44'/></payments></order>",
        "<order><goods><item name='L' price='0.07' quantity='30' lotsize='4' markcode='4600439931256'/>"
        "</goods><payments><item type='-1' amount='0.11'/></payments></order>",
        "<order><goods><item name='L' price='250' quantity='1' lotsize='3' markcode='4600439931256'/>"
        "<item name='M' price='10' quantity='9' lotsize='10' markcode='4600439931256'/></goods>"
        "<services><item name='S' price='3.33'/></services><payments><item type='-1' amount='50'/></payments></order>",
    };
    for (const char *o : orders) {
        Built b;
        build(b, o);
        ASSERT_GE(b.result, 0) << o;
        int64_t itemCents = 0;
        for (const char *group : {"goods", "services"})
            for (mxml_node_t *it : items(b.cheque, group)) {
                // Lines outside the totals must not take a share of the bonus, and adding their
                // sums would break the balance below.
                if (a(it, "nofiscal") == "1") {
                    EXPECT_EQ(a(it, "bonus"), "<none>");
                    continue;
                }
                unsigned lot = a(it, "lotsize") == "<none>" ? 0 : std::stoul(a(it, "lotsize"));
                EXPECT_EQ(cents(a(it, "sum")), registeredCents(a(it, "price"), a(it, "quantity"), lot))
                    << o << " item " << a(it, "name");
                itemCents += cents(a(it, "sum"));
            }
        auto p = items(b.cheque, "payments");
        ASSERT_EQ(p.size(), 1u) << o;
        // Read from "summa", the part really spread, and not from "amount": the order with a bonus
        // of 200 has only 120.00 to take it from.
        int64_t bonus = cents(a(p[0], "summa"));
        EXPECT_GE(bonus, 0) << o;
        EXPECT_EQ(itemCents + bonus, cents(b.total)) << o;
        // The bonus is the only payment in these orders, so what remains to pay is exactly the
        // reduced item sums.
        EXPECT_EQ(cents(b.pay), itemCents) << o;
    }
}

TEST(ChequeBuild, BonusOnALotItemChargesThePartOfTheLot)
{
    // 2 pieces of a lot of 10 at 100.00 are worth 20.00: a bonus of 5.00 leaves 15.00 to pay.
    MarkingMode marking;
    Built b;
    build(b, u8"<order><goods><item name='L' price='100' quantity='2' lotsize='10' unit='шт.'"
             u8" markcode='4600439931256'/></goods>"
             u8"<payments><item type='-1' amount='5.00' name='B'/><item type='0' amount='100'/></payments></order>");
    ASSERT_EQ(b.result, 1);
    auto g = items(b.cheque, "goods");
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(a(g[0], "quantity"), "2");
    // The price is for the whole lot, so taking 5.00 off 2 pieces of 10 needs a price cut of 5.00
    // x 10 / 2 = 25.00. Then 75.00 x 2 / 10 gives the 15.00.
    EXPECT_EQ(a(g[0], "price"), "75.00");
    EXPECT_EQ(a(g[0], "sum"), "15.00");
    EXPECT_EQ(a(g[0], "cost"), "100.00");
    // This is the cut in the lot price, while the payment's "summa" below is the money, 5.00.
    EXPECT_EQ(a(g[0], "bonus"), "25.00");
    auto p = items(b.cheque, "payments");
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(a(p[0], "summa"), "5.00");
    EXPECT_EQ(a(p[0], "topay"), "20.00");
    EXPECT_EQ(a(p[1], "topay"), "15.00");
    EXPECT_EQ(a(p[1], "summa"), "15.00");
    EXPECT_STREQ(b.total, "20.00");
    EXPECT_STREQ(b.pay, "0.00");
}

TEST(ChequeBuild, NegativePaymentAmountsAreRefused)
{
    // The three cases cover an ordinary payment, the amount of a bonus and a bonus's own "summa".
    // The item is valid without a quantity, so only the negative value can cause the refusal.
    const char *orders[] = {
        "<order><goods><item name='A' price='10'/></goods><payments><item type='0' amount='-5'/></payments></order>",
        "<order><goods><item name='A' price='10'/></goods><payments><item type='-1' amount='-5'/></payments></order>",
        "<order><goods><item name='A' price='10'/></goods>"
        "<payments><item type='-1' amount='1' summa='-1'/></payments></order>",
    };
    for (const char *o : orders) {
        Built b;
        build(b, o);
        EXPECT_EQ(b.result, -1) << o;
    }
}

// Random orders of the shapes servers send: goods and services with whole and fractional
// quantities, marked goods sold as parts of a lot, lines outside the totals, bonuses spread over
// the items or given with their own sum, and cash. Seeded, so a failure repeats.
TEST(ChequeBuild, RandomOrdersKeepTheirMoney)
{
    MarkingMode marking;
    // The generator's sequence is fixed by the C++ standard but the distribution's mapping is not,
    // so a failure repeats with the same standard library. Adding or moving a pick changes all
    // orders after it.
    std::mt19937 rng(20261219);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto amount = [&](int maxCents) {
        // Works in whole cents and pads the fraction: 305 gives "3.05", where plain joining would
        // give "3.5". Zero is possible, so free items and empty payments occur too.
        int c = pick(0, maxCents);
        return std::to_string(c / 100) + "." + (c % 100 < 10 ? "0" : "") + std::to_string(c % 100);
    };
    for (int round = 0; round < 3000; round++) {
        std::string xml = "<order><goods>";
        int goods = pick(1, 4);
        for (int i = 0; i < goods; i++) {
            xml += "<item name='G" + std::to_string(i) + "' price='" + amount(30000) + "'";
            // Out of ten values, three give lot goods, two fractional quantities, one a line
            // outside the totals and four whole quantities. The fraction is not padded, so 5 means
            // .5.
            int kind = pick(0, 9);
            if (kind <= 2)
                xml += " quantity='" + std::to_string(pick(1, 30)) + "' lotsize='" + std::to_string(pick(1, 20)) +
                       "' markcode='4600439931256'";
            else if (kind <= 4)
                xml += " quantity='" + std::to_string(pick(1, 5)) + "." + std::to_string(pick(0, 999)) + "'";
            else if (kind == 5)
                xml += " nofiscal='1'";
            else
                xml += " quantity='" + std::to_string(pick(1, 12)) + "'";
            xml += "/>";
        }
        xml += "</goods>";
        if (pick(0, 2) == 0)
            xml += "<services><item name='S' price='" + amount(5000) + "' quantity='" + std::to_string(pick(1, 3)) +
                   "'/></services>";
        xml += "<payments>";
        // These bonuses have no "summa" and are spread over the items; the "-9" line below brings
        // its own and must leave the prices alone.
        int bonuses = pick(0, 2);
        for (int i = 0; i < bonuses; i++)
            xml += "<item type='-" + std::to_string(i + 1) + "' amount='" + amount(20000) + "'/>";
        if (pick(0, 4) == 0)
            xml += "<item type='-9' amount='1.00' summa='1.00'/>";
        xml += "<item type='0' amount='" + amount(200000) + "'/></payments></order>";

        Built b;
        build(b, xml.c_str());
        ASSERT_GE(b.result, 0) << xml;
        int64_t itemCents = 0;
        for (const char *group : {"goods", "services"})
            for (mxml_node_t *it : items(b.cheque, group)) {
                if (a(it, "nofiscal") == "1")
                    continue;
                unsigned lot = a(it, "lotsize") == "<none>" ? 0 : std::stoul(a(it, "lotsize"));
                ASSERT_EQ(cents(a(it, "sum")), registeredCents(a(it, "price"), a(it, "quantity"), lot))
                    << xml << " item " << a(it, "name");
                ASSERT_GE(cents(a(it, "price")), 0) << xml;
                // "cost" is not on every item, so it is tested before it is read as a number.
                // Where it is present, the bonus may only have lowered the price.
                if (a(it, "cost") != "<none>") {
                    ASSERT_LE(cents(a(it, "price")), cents(a(it, "cost"))) << xml;
                }
                itemCents += cents(a(it, "sum"));
            }
        int64_t spread = 0, paid = 0;
        for (mxml_node_t *p : items(b.cheque, "payments")) {
            ASSERT_GE(cents(a(p, "summa")), 0) << xml;
            if (a(p, "type")[0] == '-') {
                // Only a spread bonus carries "topay". The one with its own sum has reduced no
                // item, and counting it would upset the balance.
                if (a(p, "topay") != "<none>")
                    spread += cents(a(p, "summa"));
            } else {
                ASSERT_LE(cents(a(p, "summa")), cents(a(p, "amount"))) << xml;
                paid += cents(a(p, "summa"));
            }
        }
        // No cent may be lost or added: the reduced items plus the spread bonuses give the total
        // before bonuses, and what is left to pay is the items less the ordinary payments.
        ASSERT_EQ(itemCents + spread, cents(b.total)) << xml;
        ASSERT_EQ(cents(b.pay), itemCents - paid) << xml;
        ASSERT_GE(cents(b.pay), 0) << xml;
    }
}

}  // namespace
