// Item marking codes against the fiscal-core emulator in marking mode and a fake OISM server:
// the check of each marked goods item (accepted, refused, codes that are not checked, quantities
// of a lot, planned statuses), the refusal of the receipt, codes given as "markcodex" (decoded
// for the check, the transfer and the refusal), the matching of cheque and order items.
#include <gtest/gtest.h>

#include <mxml.h>
#include <string>

#include "fiscal/fiscal.h"
#include "fiscal/km.h"
#include "fiscal/oism.h"
#include "platform/qf/qf.h"
#include "session/cheque.h"
#include "session/itemmark.h"
#include "tests/fiscal/emu_fixture.h"
#include "tests/fiscal/oism_peer.h"

namespace {

// Drives the marking path of a receipt on a small XML tree that holds an order and a cheque. A
// test adds the same goods item to both, the code is carried over by Item_copyMarkCode, and the
// check sends it to a peer in this process and writes the outcome back as attributes. The tests
// read those attributes, the bytes the peer received and the number of its connections, which
// shows whether a check went out. The order's item matters as well as the cheque's: a refusal is
// recorded there. The literal is split after \x1d because a hex escape takes in following hex
// digits, here "93d".
const std::string kCode = std::string("0104601234567891215vV4sF\x1d") + "93dGVz";
// The same code as attribute text: the control byte 0x1D is not allowed in XML 1.0, so six plain
// characters stand for it.
const std::string kEscaped = "0104601234567891215vV4sF\\u001d93dGVz";

// Two digits a byte, high half first: 0x1D gives "1D". The loop variable is unsigned so that a
// byte above 0x7F cannot become a negative index.
std::string hexOf(const std::string &s)
{
    static const char *d = "0123456789ABCDEF";
    std::string h;
    for (unsigned char c : s) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

// A missing attribute becomes "(none)", which keeps it apart from an empty one and avoids building
// a string from null.
std::string get(mxml_node_t *e, const char *name)
{
    const char *v = mxmlElementGetAttr(e, name);
    return v ? v : "(none)";
}

class ItemKm : public FiscalEmuTest {
protected:
    // Set in the constructor so that it is in place when the base SetUp runs.
    ItemKm() { conf_ = "marking 1\n"; }
    void SetUp() override
    {
        FiscalEmuTest::SetUp();
        // A zeroed state is the starting point of the tests; the one about returns changes its
        // kind.
        memset(&state_, 0, sizeof state_);
        tree_ = mxmlNewElement(MXML_NO_PARENT, "t");
        order_ = mxmlNewElement(tree_, "order");
        orderGoods_ = mxmlNewElement(order_, "goods");
        cheque_ = mxmlNewElement(tree_, "cheque");
        chequeGoods_ = mxmlNewElement(cheque_, "goods");
    }
    void TearDown() override
    {
        // The exchange is stopped before the element it was started with is freed. Deleting tree_
        // frees the order, the cheque and their items with it, while oism_ is a separate root and
        // exists only after useOism.
        Oism_stop(nullptr);
        Oism_resetParams();
        mxmlDelete(tree_);
        if (oism_)
            mxmlDelete(oism_);
        FiscalEmuTest::TearDown();
    }
    // Must be called before a check that is expected to reach the peer. Parameters left from an
    // earlier start are dropped first, and the element is kept for TearDown.
    void useOism(unsigned port)
    {
        oism_ = mxmlNewElement(MXML_NO_PARENT, "oism");
        mxmlElementSetAttr(oism_, "host", "127.0.0.1");
        mxmlElementSetAttr(oism_, "port", std::to_string(port).c_str());
        mxmlElementSetAttr(oism_, "sendtime", "1");
        mxmlElementSetAttr(oism_, "recvtime", "1");
        mxmlElementSetAttr(oism_, "period", "5");
        Oism_resetParams();
        ASSERT_EQ(Oism_start(nullptr, oism_), 0);
    }
    // One goods item in the order and its copy in the cheque.
    mxml_node_t *addItem(const char *codeAttr, const std::string &code, const char *name = "Обувь",
                         const char *quantity = "1", const char *unit = u8"шт.",
                         const char *lot = nullptr)
    {
        // The unit is given to the cheque's item only, the code to the order's item only. With a
        // null codeAttr the item has no marking at all, and with a null lot neither copy gets a
        // lot size.
        mxml_node_t *o = mxmlNewElement(orderGoods_, "item");
        mxmlElementSetAttr(o, "name", name);
        mxmlElementSetAttr(o, "price", "1990.00");
        mxmlElementSetAttr(o, "quantity", quantity);
        if (codeAttr)
            mxmlElementSetAttr(o, codeAttr, code.c_str());
        if (lot)
            mxmlElementSetAttr(o, "lotsize", lot);
        mxml_node_t *c = mxmlNewElement(chequeGoods_, "item");
        mxmlElementSetAttr(c, "name", name);
        mxmlElementSetAttr(c, "price", "1990.00");
        mxmlElementSetAttr(c, "quantity", quantity);
        mxmlElementSetAttr(c, "unit", unit);
        if (lot)
            mxmlElementSetAttr(c, "lotsize", lot);
        // The cheque's item gets its code the way the program does it, so a code given as
        // "markcodex" arrives there converted by the same routine.
        Item_copyMarkCode(o, c);
        return c;
    }
    ChequeState state_;
    mxml_node_t *tree_ = nullptr, *order_ = nullptr, *orderGoods_ = nullptr;
    mxml_node_t *cheque_ = nullptr, *chequeGoods_ = nullptr, *oism_ = nullptr;
};

TEST_F(ItemKm, AcceptedCodeLetsTheReceiptGoOn)
{
    OismPeer peer(OismPeer::ACCEPT);
    useOism(peer.port());
    mxml_node_t *item = addItem("markcode", kEscaped);
    EXPECT_EQ(Cheque_checkMarkCodes(nullptr, &state_, cheque_, order_), 0);
    EXPECT_EQ(get(item, "statuskm"), "15");
    EXPECT_EQ(get(item, "planstatuskm"), "1");
    // The count is asserted before the first request is indexed, and it also shows that one item
    // causes one exchange.
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_NE(peer.requests()[0].find(kCode), std::string::npos) << "the escape is undone";
}

TEST_F(ItemKm, RefusedDataMatrixStopsTheReceiptAndMarksTheOrderItem)
{
    OismPeer peer(OismPeer::REFUSE);
    useOism(peer.port());
    addItem("markcode", kEscaped);
    // With -4 the receipt does not go on. The computed tag, the kind and the status are looked up
    // in the order's item, not in the cheque's copy that addItem returns.
    EXPECT_EQ(Cheque_checkMarkCodes(nullptr, &state_, cheque_, order_), -4);
    mxml_node_t *o = mxmlGetFirstChild(orderGoods_);
    EXPECT_EQ(get(o, "tagkm"), "1305");
    EXPECT_EQ(get(o, "typekm"), "5");
    EXPECT_EQ(get(o, "statuskm"), "7");
}

TEST_F(ItemKm, HexCodeIsDecodedForTheCheckAndTheRefusal)
{
    OismPeer peer(OismPeer::REFUSE);
    useOism(peer.port());
    mxml_node_t *item = addItem("markcodex", hexOf(kCode));
    char code[ITEM_MARKCODE_SIZE];
    // The returned length leaves out the terminator: 24 characters, the separator and 6 more make
    // 31. The string comparison after it relies on that terminator.
    ASSERT_EQ(Item_getMarkCode(item, code), kCode.size());
    EXPECT_EQ(std::string(code), kCode);
    EXPECT_EQ(Cheque_checkMarkCodes(nullptr, &state_, cheque_, order_), -4);
    ASSERT_EQ(peer.requests().size(), 1u);
    // The peer sees the decoded bytes, neither the 62 hex digits nor the escaped text.
    EXPECT_NE(peer.requests()[0].find(kCode), std::string::npos);
    mxml_node_t *o = mxmlGetFirstChild(orderGoods_);
    EXPECT_EQ(get(o, "tagkm"), "1305") << "the order item's hex code stops the receipt too";
    EXPECT_EQ(get(o, "statuskm"), "7");
}

TEST_F(ItemKm, HexCodeIsTransferredDecoded)
{
    mxml_node_t *item = addItem("markcodex", hexOf(kCode));
    QFCommand c;
    // The commands follow the order a receipt requires: shift, receipt, marking code, item, total,
    // payment, close. A builder returns a positive value when the command could be made, and the
    // command takes effect only when it is executed.
    ASSERT_GT(c.CmdShiftOpen("Кассир", "", "", "", ""), 0);
    ASSERT_EQ(Fiscal_execCommand(nullptr, &c, FISCAL_TIMEOUT_COMMAND), 0);
    struct tm now = {};
    // Months count from 0 and years from 1900, so 127 means 2027.
    now.tm_mday = 1; now.tm_mon = 0; now.tm_year = 127;
    ASSERT_GT(c.CmdReceiptOpen(&now, 0, "Кассир", "", "", "", 1, 0, "", ""), 0);
    ASSERT_EQ(Fiscal_execCommand(nullptr, &c, FISCAL_TIMEOUT_COMMAND), 0);
    // No check is run in this test, so the statuses it would have written are set by hand before
    // the transfer.
    mxmlElementSetAttr(item, "statuskm", "15");
    mxmlElementSetAttr(item, "planstatuskm", "1");
    // The code is handed over before the item it belongs to is sent.
    ASSERT_EQ(Item_transferMarkCode(nullptr, item), 0);
    ASSERT_GT(c.CmdReceiptItem("Обувь", "", "1990.00", "1", "", 1, 4, 33, 0, 1, "", ""), 0);
    ASSERT_EQ(Fiscal_execCommand(nullptr, &c, FISCAL_TIMEOUT_COMMAND), 0);
    ASSERT_GT(c.CmdReceiptTotal(), 0);
    ASSERT_EQ(Fiscal_execCommand(nullptr, &c, FISCAL_TIMEOUT_COMMAND), 0);
    // The payment equals the price of the single item, so the receipt is covered when it is
    // closed.
    ASSERT_GT(c.CmdReceiptTender(1, "1990.00", "", ""), 0);
    ASSERT_EQ(Fiscal_execCommand(nullptr, &c, FISCAL_TIMEOUT_COMMAND), 0);
    ASSERT_GT(c.CmdReceiptClose(), 0);
    ASSERT_EQ(Fiscal_execCommand(nullptr, &c, FISCAL_TIMEOUT_PRINT), 0);
    // the sale's notification for the OISM carries the code as bytes
    ASSERT_GT(c.CmdNotifReadStart(), 0);
    ASSERT_EQ(Fiscal_execCommand(nullptr, &c, FISCAL_TIMEOUT_COMMAND), 0);
    // Field 5 of the first answer is the size of the notification. The buffer is made that long
    // and then filled from offset 0 in a single read.
    unsigned size = c.GetFieldHexW(5);
    ASSERT_GT(size, 0u);
    std::string msg(size, '\0');
    ASSERT_GT(c.CmdNotifReadData(0, size), 0);
    ASSERT_EQ(Fiscal_execCommand(nullptr, &c, FISCAL_TIMEOUT_COMMAND), 0);
    ASSERT_EQ(c.GetFieldBin(5, &msg[0], size), (int)size);
    // Searching a std::string by length works here although the message is binary and may contain
    // zero bytes.
    EXPECT_NE(msg.find(kCode), std::string::npos);
}

TEST_F(ItemKm, TransferWithoutAnOpenReceiptFails)
{
    mxml_node_t *item = addItem("markcode", kEscaped);
    // An item with a code needs an open receipt, so this is -1. The item without a code returns 0
    // in the same situation.
    EXPECT_EQ(Item_transferMarkCode(nullptr, item), -1);
    mxml_node_t *plain = addItem(nullptr, "", "Хлеб");
    EXPECT_EQ(Item_transferMarkCode(nullptr, plain), 0) << "nothing to transfer";
}

TEST_F(ItemKm, CodesOfOtherKindsAreNotCheckedAndDoNotStop)
{
    // The peer would refuse whatever it is asked, so a result of 0 cannot come from an answer; the
    // zero connection count confirms that nobody asked.
    OismPeer peer(OismPeer::REFUSE);
    useOism(peer.port());
    mxml_node_t *ean = addItem("markcode", "4600439931256", "Молоко");
    mxml_node_t *fur = addItem("markcode", "RU-430302-ABC1234567", "Шуба");
    EXPECT_EQ(Cheque_checkMarkCodes(nullptr, &state_, cheque_, order_), 0);
    // Status 0 is written to the item, which differs from leaving the attribute out.
    EXPECT_EQ(get(ean, "statuskm"), "0");
    EXPECT_EQ(get(fur, "statuskm"), "0");
    EXPECT_EQ(peer.connections(), 0);
}

TEST_F(ItemKm, LotQuantityAndPlannedStatuses)
{
    OismPeer peer(OismPeer::ACCEPT);
    useOism(peer.port());
    mxml_node_t *lot = addItem("markcode", kEscaped, "Сигареты", "2", u8"шт.", "10");
    mxml_node_t *kg = addItem("markcode", kEscaped, "Сыр", "0.5", u8"кг");
    // Called for single items here, so the result is the status itself, 15, and not the 0 of the
    // whole-cheque check.
    EXPECT_EQ(Item_checkMarkCode(nullptr, &state_, lot), 15);
    EXPECT_EQ(Item_checkMarkCode(nullptr, &state_, kg), 15);
    // The unit decides the planned status: pieces give 1, even for 2 out of a lot of 10, and a
    // weighed quantity of 0.5 gives 2.
    EXPECT_EQ(get(lot, "planstatuskm"), "1");
    EXPECT_EQ(get(kg, "planstatuskm"), "2");
    ASSERT_EQ(peer.requests().size(), 2u);
    EXPECT_NE(peer.requests()[0].find("2/10"), std::string::npos) << "quantity of the lot";
    EXPECT_EQ(peer.requests()[1].find("/"), std::string::npos);

    // From here on the cheque is a return, which turns the planned status for pieces into 3.
    state_.kind = CHEQUE_RETURN;
    mxml_node_t *ret = addItem("markcode", kEscaped, "Обувь возврат");
    EXPECT_EQ(Item_checkMarkCode(nullptr, &state_, ret), 15);
    EXPECT_EQ(get(ret, "planstatuskm"), "3");
    mxml_node_t *given = addItem("markcode", kEscaped, "Обувь 2");
    // Without this attribute the item would get 3 like the one before it, so reading back 4 proves
    // that a given value is kept.
    mxmlElementSetAttr(given, "planstatuskm", "4");
    Item_checkMarkCode(nullptr, &state_, given);
    EXPECT_EQ(get(given, "planstatuskm"), "4");
}

TEST_F(ItemKm, ItemWithAStatusIsNotCheckedAgainButItsStatusCounts)
{
    OismPeer peer(OismPeer::ACCEPT);
    useOism(peer.port());
    mxml_node_t *ok = addItem("markcode", kEscaped, "Обувь 1");
    // A status that is already there ends the check early with 0. The cheque-wide check still
    // reads it: 15 lets the receipt go on, 7 stops it with -4 although the peer would have
    // accepted the code.
    mxmlElementSetAttr(ok, "statuskm", "15");
    EXPECT_EQ(Item_checkMarkCode(nullptr, &state_, ok), 0);
    EXPECT_EQ(Cheque_checkMarkCodes(nullptr, &state_, cheque_, order_), 0);
    EXPECT_EQ(peer.connections(), 0);
    mxml_node_t *bad = addItem("markcode", kEscaped, "Обувь 2");
    mxmlElementSetAttr(bad, "statuskm", "7");
    EXPECT_EQ(Cheque_checkMarkCodes(nullptr, &state_, cheque_, order_), -4);
    EXPECT_EQ(peer.connections(), 0);
}

TEST_F(ItemKm, ItemWithoutUnitOrQuantityIsNotChecked)
{
    mxml_node_t *item = addItem("markcode", kEscaped);
    // Only the unit is taken away here. The check then returns 0 and leaves the item without a
    // status.
    mxmlElementDeleteAttr(item, "unit");
    EXPECT_EQ(Item_checkMarkCode(nullptr, &state_, item), 0);
    EXPECT_EQ(get(item, "statuskm"), "(none)");
}

TEST_F(ItemKm, FindSameItemTable)
{
    // Items are searched in the order they are added, so the calls below also fix which candidate
    // comes first. A null argument leaves the attribute out.
    auto order = [&](const char *name, const char *price, const char *id, const char *mark) {
        mxml_node_t *o = mxmlNewElement(orderGoods_, "item");
        mxmlElementSetAttr(o, "name", name);
        if (price) mxmlElementSetAttr(o, "price", price);
        if (id) mxmlElementSetAttr(o, "id", id);
        if (mark) mxmlElementSetAttr(o, "markcode", mark);
        return o;
    };
    // The first four candidates differ from the cheque's item in one respect: no price, an id the
    // cheque's item lacks, another code, another amount.
    mxml_node_t *noPrice = order("A", nullptr, nullptr, nullptr);
    mxml_node_t *otherId = order("A", "10", "7", nullptr);
    mxml_node_t *otherMark = order("A", "10", nullptr, "X2");
    mxml_node_t *byCost = order("A", "9.5", nullptr, nullptr);
    mxml_node_t *exact = order("A", "10.00", nullptr, "X1");
    (void)noPrice; (void)otherId; (void)otherMark;

    mxml_node_t *c = mxmlNewElement(chequeGoods_, "item");
    mxmlElementSetAttr(c, "name", "A");
    mxmlElementSetAttr(c, "price", "10");
    mxmlElementSetAttr(c, "markcode", "X1");
    // The amounts are compared as numbers, so "10" matches "10.00", and the code X1 agrees as
    // well.
    EXPECT_EQ(Cheque_findSameItem(order_, c, 0), exact);
    mxmlElementSetAttr(c, "cost", "9.50");
    // With a cost of 9.50 the item priced 9.5 matches and comes before the exact one. It has no
    // code of its own, so a missing code in the order is not a mismatch.
    EXPECT_EQ(Cheque_findSameItem(order_, c, 0), byCost) << "the first match, by cost";
    EXPECT_EQ(Cheque_findSameItem(order_, c, 1), nullptr) << "no services group";
    mxmlElementDeleteAttr(c, "price");
    // The cost is still set, but an item without a price matches nothing.
    EXPECT_EQ(Cheque_findSameItem(order_, c, 0), nullptr);
}

TEST(ItemKmCopy, HexCodeBecomesAnEscapedText)
{
    mxml_node_t *from = mxmlNewElement(MXML_NO_PARENT, "item");
    mxml_node_t *to = mxmlNewElement(MXML_NO_PARENT, "item");
    mxmlElementSetAttr(from, "markcodex", hexOf(kCode + "\\").c_str());
    Item_copyMarkCode(from, to);
    EXPECT_EQ(get(to, "markcode"), kEscaped + "\\u005c");
    mxmlDelete(from);
    mxmlDelete(to);
}

class ItemKmOff : public ItemKm {
protected:
    // Runs after the base constructor and so replaces the marking configuration before SetUp uses
    // it.
    ItemKmOff() { conf_ = ""; }
};

TEST_F(ItemKmOff, OutsideMarkingModeNothingIsCheckedOrWritten)
{
    mxml_node_t *item = addItem("markcode", kEscaped);
    // The attribute is present, yet outside marking mode the item counts as having no code; the
    // check and the transfer then succeed without doing anything.
    EXPECT_EQ(Item_hasMarkCode(item), 0);
    EXPECT_EQ(Cheque_checkMarkCodes(nullptr, &state_, cheque_, order_), 0);
    EXPECT_EQ(Item_transferMarkCode(nullptr, item), 0);
    EXPECT_EQ(get(item, "statuskm"), "(none)");
    EXPECT_EQ(get(item, "planstatuskm"), "(none)");
}

}  // namespace
