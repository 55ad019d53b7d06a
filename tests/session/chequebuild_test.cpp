// Cheque assembly: orders of the point-of-sale server copied into the cheque element, with
// totals, payments and the bonus spread. No fiscal module is involved.
#include <gtest/gtest.h>
#include <cmath>
#include <mxml.h>
#include <string>
#include <vector>

#include "session/cheque.h"

namespace {

struct Built {
    mxml_node_t *doc = nullptr;
    mxml_node_t *order = nullptr;
    mxml_node_t *cheque = nullptr;
    int result = 0;
    char goods[CHEQUE_AMOUNT_SIZE] = "", total[CHEQUE_AMOUNT_SIZE] = "", pay[CHEQUE_AMOUNT_SIZE] = "";
    ~Built() { mxmlDelete(doc); }
};

void build(Built &b, const char *xml)
{
    b.doc = mxmlLoadString(nullptr, xml, MXML_OPAQUE_CALLBACK);
    ASSERT_NE(b.doc, nullptr) << xml;
    b.order = std::string(mxmlGetElement(b.doc)) == "order"
                  ? b.doc
                  : mxmlFindElement(b.doc, b.doc, "order", nullptr, nullptr, MXML_DESCEND);
    ASSERT_NE(b.order, nullptr);
    b.cheque = mxmlNewElement(b.order, "cheque");
    b.result = Cheque_build(nullptr, b.order, b.cheque, b.goods, b.total, b.pay);
}

std::vector<mxml_node_t *> items(mxml_node_t *cheque, const char *group)
{
    std::vector<mxml_node_t *> out;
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
    ASSERT_EQ(b.result, 7);
    auto g = items(b.cheque, "goods");
    ASSERT_EQ(g.size(), 4u);
    EXPECT_EQ(a(g[0], "price"), "10.00");
    EXPECT_EQ(a(g[0], "quantity"), "1.5");
    EXPECT_EQ(a(g[0], "sum"), "15.00");
    EXPECT_EQ(a(g[0], "unit"), "kg");
    EXPECT_EQ(a(g[0], "zz"), "<none>");
    EXPECT_EQ(a(g[1], "price"), "2.35");  // half away from zero
    EXPECT_EQ(a(g[1], "quantity"), "2");
    EXPECT_EQ(a(g[1], "sum"), "4.70");
    EXPECT_EQ(a(g[2], "name"), "D");
    EXPECT_EQ(a(g[2], "sum"), "0.00");
    EXPECT_EQ(a(g[2], "unit"), u8"шт.");
    EXPECT_EQ(a(g[3], "nofiscal"), "1");
    auto s = items(b.cheque, "services");
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(a(s[0], "unit"), "<none>");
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
    EXPECT_EQ(attrNames(g[0]), "nofiscal name article price quantity sum tax depname dep id barcode tag comment "
                               "calcmethod calcobject agent markcodex mark marktype statuskm planstatuskm lotsize "
                               "unit utm volume");
    EXPECT_EQ(attrNames(g[1]), "name price quantity sum markcode unit");  // no "volume" without "utm"
    EXPECT_EQ(a(g[1], "markcode"), "MC");
    auto s = items(b.cheque, "services");
    EXPECT_EQ(attrNames(s[0]), "name price quantity sum id tag agent");
}

TEST(ChequeBuild, RefusesMissingOrOversizedPrices)
{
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
    EXPECT_EQ(mxmlFindElement(b.cheque, b.cheque, "payments", nullptr, nullptr, MXML_DESCEND), nullptr);
    EXPECT_STREQ(b.pay, "0.00");
}

TEST(ChequeBuild, PaymentsTakeWhatIsStillNeeded)
{
    Built b;
    build(b, "<order><goods><item name='A' price='250' quantity='1'/></goods>"
             "<payments><item type='1' amount='300' name='card' id='9'/><item type='0' amount='5'/></payments></order>");
    auto p = items(b.cheque, "payments");
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(a(p[0], "amount"), "300.00");
    EXPECT_EQ(a(p[0], "summa"), "250.00");
    EXPECT_EQ(a(p[0], "topay"), "250.00");
    EXPECT_EQ(attrNames(p[0]), "name id type amount summa topay");
    EXPECT_STREQ(b.pay, "0.00");

    Built c;
    build(c, "<order><goods><item name='A' price='250' quantity='1'/></goods>"
             "<payments><item type='0' amount='100'/><item amount='1'/><item type='1' amount='200'/></payments></order>");
    p = items(c.cheque, "payments");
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
    ASSERT_EQ(p.size(), 1u);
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
    ASSERT_EQ(g.size(), 2u);
    EXPECT_EQ(a(g[0], "quantity"), "1");
    EXPECT_EQ(a(g[0], "price"), "29.99");
    EXPECT_EQ(a(g[0], "sum"), "29.99");
    EXPECT_EQ(a(g[0], "cost"), "33.33");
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
    EXPECT_STREQ(b.total, "99.99");
    EXPECT_STREQ(b.pay, "0.00");
}

TEST(ChequeBuild, BonusSpreadKeepsEveryCent)
{
    // Whatever the spread does, the item sums and the bonus add up to the goods total again.
    const char *orders[] = {
        "<order><goods><item name='A' price='33.33' quantity='3'/><item name='B' price='10' quantity='2'/>"
        "</goods><payments><item type='-1' amount='7.77'/></payments></order>",
        "<order><goods><item name='A' price='1.99' quantity='7'/><item name='N' price='50' nofiscal='1'/>"
        "<item name='C' price='0.5' quantity='3'/></goods><payments><item type='-1' amount='3'/></payments></order>",
        "<order><goods><item name='A' price='100' quantity='1'/></goods><services><item name='S' price='20'/>"
        "</services><payments><item type='-5' amount='200'/></payments></order>",
    };
    for (const char *o : orders) {
        Built b;
        build(b, o);
        ASSERT_GE(b.result, 0) << o;
        long cents = 0;
        for (const char *group : {"goods", "services"})
            for (mxml_node_t *it : items(b.cheque, group)) {
                if (a(it, "nofiscal") == "1") {
                    EXPECT_EQ(a(it, "bonus"), "<none>");
                    continue;
                }
                cents += std::lround(std::stod(a(it, "sum")) * 100);
            }
        auto p = items(b.cheque, "payments");
        ASSERT_EQ(p.size(), 1u) << o;
        long bonus = std::lround(std::stod(a(p[0], "summa")) * 100);
        EXPECT_EQ(cents + bonus, std::lround(std::stod(b.total) * 100)) << o;
        EXPECT_EQ(std::lround(std::stod(b.pay) * 100), cents) << o;
    }
}

}  // namespace
