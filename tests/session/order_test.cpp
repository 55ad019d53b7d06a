// Order files in a sandbox: the saved document, the temporary copy, a failed write, the loader.
#include "session/order.h"

#include <gtest/gtest.h>
#include <mxml.h>
#include <string>
#include <sys/stat.h>

#include "tests/support/sandbox_fixture.h"

namespace {

// Order_saveState gets just the base name "cheque_log"; the directory comes from
// Order_setReportDir and the suffix from the state being saved.
const char *kXml = "/data/app/VODUVIR/data/cheque_log.xml";
const char *kTmp = "/data/app/VODUVIR/data/cheque_log.tmp";

class OrderFiles : public SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        Order_setReportDir("/data/app/VODUVIR/data/");
        // The order is deliberately followed by a sibling: it is not the last child at first, so a
        // later check can tell that saving took it out and put it back, and that the sibling
        // stayed out of the file.
        doc_ = mxmlLoadString(nullptr,
                              "<REQUEST><VALUES><order type='sale'><goods><item name='A'/></goods></order>"
                              "<other/></VALUES></REQUEST>",
                              MXML_OPAQUE_CALLBACK);
        values_ = mxmlFindElement(doc_, doc_, "VALUES", nullptr, nullptr, MXML_DESCEND);
        order_ = mxmlFindElement(doc_, doc_, "order", nullptr, nullptr, MXML_DESCEND);
        // Belongs to the tree under doc_ and is freed with it.
        mxml_node_t *cheque = mxmlNewElement(order_, "cheque");
        mxmlElementSetAttr(cheque, "fd", "12");
        mxmlElementSetAttr(cheque, "fp", "3456");
    }
    void TearDown() override
    {
        // Frees values_ and order_ too, as long as the order is still attached to the tree.
        mxmlDelete(doc_);
        SandboxTest::TearDown();
    }
    mxml_node_t *doc_ = nullptr, *values_ = nullptr, *order_ = nullptr;
};

// The two saves must run in this order: the paid save has to find the temporary copy in place for
// its removal to be tested.
TEST_F(OrderFiles, TemporaryCopyThenPaidFile)
{
    ASSERT_EQ(Order_saveState(nullptr, order_, "cheque_log", ORDER_TEMP), 0);
    ASSERT_TRUE(exists(kTmp));
    EXPECT_FALSE(exists(kXml));
    std::string tmp = readFile(kTmp);
    EXPECT_EQ(tmp.find("state="), std::string::npos);
    EXPECT_NE(tmp.find("<?xml version=\"1.0\""), std::string::npos);
    EXPECT_EQ(mxmlGetParent(order_), values_);
    EXPECT_EQ(mxmlGetLastChild(values_), order_);  // back as the last child

    ASSERT_EQ(Order_saveState(nullptr, order_, "cheque_log", ORDER_PAID), 0);
    EXPECT_FALSE(exists(kTmp));
    std::string xml = readFile(kXml);
    EXPECT_NE(xml.find("<order type=\"sale\" state=\"paid\">"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<cheque fd=\"12\" fp=\"3456\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("<item name=\"A\""), std::string::npos);
    EXPECT_EQ(xml.find("other"), std::string::npos);

    // the loader reads it back into an element
    mxml_node_t *holder = mxmlNewElement(MXML_NO_PARENT, "holder");
    // The holder has no parent, so the loaded elements live apart from doc_ and go with the
    // holder's own mxmlDelete.
    ASSERT_NE(Xml_loadFileInto(holder, kXml), nullptr);
    mxml_node_t *cheque = mxmlFindElement(holder, holder, "cheque", nullptr, nullptr, MXML_DESCEND);
    ASSERT_NE(cheque, nullptr);
    EXPECT_STREQ(mxmlElementGetAttr(cheque, "fp"), "3456");
    mxmlDelete(holder);
}

// The constant says returned, but the attribute written to the file is "reversed"; readers of the
// file must look for that word.
TEST_F(OrderFiles, ReturnedState)
{
    ASSERT_EQ(Order_saveState(nullptr, order_, "cheque_log", ORDER_RETURNED), 0);
    EXPECT_NE(readFile(kXml).find("state=\"reversed\""), std::string::npos);
}

TEST_F(OrderFiles, FailedWriteKeepsTheEarlierFile)
{
    writeFile(kXml, "<order state=\"paid\"><cheque fd=\"1\"/></order>");
    // the write goes through a temporary file next to it; make its write fail
    {
        // 16 bytes is less than the order's opening tag alone, so the write must fail. The inner
        // block ends the limit before the file is compared.
        FileSizeLimit limit(16);
        EXPECT_EQ(Order_saveState(nullptr, order_, "cheque_log", ORDER_PAID), -1);
    }
    EXPECT_EQ(readFile(kXml), "<order state=\"paid\"><cheque fd=\"1\"/></order>");
    // The order must return to the tree on the failure path as well, or the caller would lose it
    // from the document.
    EXPECT_EQ(mxmlGetLastChild(values_), order_);
}

TEST_F(OrderFiles, MissingArgumentsAndFiles)
{
    EXPECT_EQ(Order_saveState(nullptr, nullptr, "cheque_log", ORDER_PAID), -1);
    EXPECT_EQ(Order_saveState(nullptr, order_, nullptr, ORDER_PAID), -1);
    mxml_node_t *holder = mxmlNewElement(MXML_NO_PARENT, "holder");
    EXPECT_EQ(Xml_loadFileInto(holder, "/data/app/VODUVIR/data/none.xml"), nullptr);
    EXPECT_EQ(Xml_loadFileInto(nullptr, kXml), nullptr);
    mxmlDelete(holder);
    // Longer than the path can be, so the save must refuse it and still leave the order under its
    // parent.
    std::string longName(1200, 'n');
    EXPECT_EQ(Order_saveState(nullptr, order_, longName.c_str(), ORDER_PAID), -1);
    EXPECT_EQ(mxmlGetParent(order_), values_);
}

}  // namespace
