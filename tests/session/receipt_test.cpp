// Receipts against the fiscal-core emulator: shift open, sales and returns through the request
// handlers without a screen, the order file, the FN's documents and the tape; failures inside a
// receipt and an interrupted close.
#include <gtest/gtest.h>
#include <mxml.h>
#include <cstring>
#include <string>

#include "fiscal/fiscal.h"
#include "foundation/datetime.h"
#include "platform/os/sandbox.h"
#include "platform/qf/qf.h"
#include "session/cheque.h"
#include "fiscal/fiscalflag.h"
#include "session/order.h"
#include "session/proto.h"
#include "session/receipt.h"
#include "session/shiftreq.h"
#include "tests/support/qfcore_fixture.h"

namespace {

const char *kOrderFile = "/data/app/VODUVIR/data/cheque_log.xml";

class Receipts : public QfCoreTest {
protected:
    void SetUp() override
    {
        QfCoreTest::SetUp();
        if (HasFatalFailure())
            return;
        Fiscal_loadTimeouts();
        Fiscal_resetRegParams();
        Fiscal_setStatus(0, 0);
    }
    void TearDown() override
    {
        for (mxml_node_t *d : docs_)
            mxmlDelete(d);
        QfCoreTest::TearDown();
    }

    // The "VALUES" element of a request text.
    mxml_node_t *values(const std::string &xml)
    {
        mxml_node_t *doc = mxmlLoadString(nullptr, ("<REQUEST><VALUES>" + xml + "</VALUES></REQUEST>").c_str(),
                                          MXML_OPAQUE_CALLBACK);
        EXPECT_NE(doc, nullptr) << xml;
        docs_.push_back(doc);
        return mxmlFindElement(doc, doc, "VALUES", nullptr, nullptr, MXML_DESCEND);
    }

    int shiftOpen()
    {
        int error = -1;
        Req_shiftOpen(nullptr, values(u8"<cmdfields kassir='Иванов' innkassir='123456789012'/>"), nullptr, &error);
        return error;
    }

    int order(const std::string &xml)
    {
        int error = -1;
        Req_order(nullptr, values(xml), nullptr, &error);
        return error;
    }

    // The saved order file's cheque element attribute.
    std::string chequeAttr(const char *name)
    {
        mxml_node_t *holder = mxmlNewElement(MXML_NO_PARENT, "h");
        docs_.push_back(holder);
        if (!Xml_loadFileInto(holder, kOrderFile))
            return "<no file>";
        mxml_node_t *c = mxmlFindElement(holder, holder, "cheque", nullptr, nullptr, MXML_DESCEND);
        const char *v = c ? mxmlElementGetAttr(c, name) : nullptr;
        return v ? v : "<none>";
    }

    uint32_t fnLastDoc()
    {
        QFCommand c;
        c.CmdFNGetStatus();
        EXPECT_EQ(run(c), 0);
        return c.GetFieldHexDW(12);
    }

    int docStateNow()
    {
        QFCommand c;
        c.CmdFNGetStatus();
        run(c);
        return c.GetFieldHexB(6);
    }

    std::vector<mxml_node_t *> docs_;
};

TEST_F(Receipts, SaleWithChangeIsRecordedAsTheFnRecordedIt)
{
    ASSERT_EQ(shiftOpen(), 0);
    EXPECT_TRUE(Fiscal_getDynStatus() & FISCAL_DYN_SHIFT_OPEN);
    uint32_t before = fnLastDoc();
    ASSERT_EQ(order(u8"<order operator_name='Петров' phone='+79990001122' email='a@b.c'>"
                    u8"<goods comment='Спасибо'><item name='Хлеб' price='45.50' quantity='2' tax='1' unit='шт.'/>"
                    u8"<item name='Сыр' price='612.30' quantity='0.350' unit='кг' comment='весовой'/></goods>"
                    u8"<payments><item type='0' amount='500'/></payments></order>"),
              0);
    ChequeState *st = Cheque_getState();
    EXPECT_STREQ(st->total, "305.31");  // 91.00 + 214.305 -> 214.31
    EXPECT_EQ(st->lastDocNumber, before + 1);
    EXPECT_EQ(fnLastDoc(), before + 1);
    EXPECT_NE(st->lastFiscalSign, 0u);

    EXPECT_EQ(chequeAttr("fd"), std::to_string(before + 1));
    EXPECT_EQ(chequeAttr("fp"), std::to_string(st->lastFiscalSign));
    EXPECT_EQ(chequeAttr("total"), "305.31");
    EXPECT_EQ(chequeAttr("type"), "sale");
    EXPECT_EQ(chequeAttr("operator_name"), u8"Петров");
    EXPECT_EQ(chequeAttr("shift"), std::to_string(st->shiftNumber));
    EXPECT_NE(chequeAttr("fn"), "<none>");
    EXPECT_NE(chequeAttr("fdt"), "<none>");
    EXPECT_NE(readFile(kOrderFile).find("state=\"paid\""), std::string::npos);
    EXPECT_FALSE(exists("/data/app/VODUVIR/data/cheque_log.tmp"));
    EXPECT_FALSE(FiscalFlag_exists(nullptr));

    std::string tape = readFile("/sim/tape.txt");
    EXPECT_NE(tape.find(u8"Хлеб"), std::string::npos) << tape;
    EXPECT_NE(tape.find(u8"весовой"), std::string::npos);
    EXPECT_NE(tape.find("305.31"), std::string::npos);
    EXPECT_EQ(docStateNow(), 0);
}

TEST_F(Receipts, ReturnRegistersEveryPayment)
{
    ASSERT_EQ(shiftOpen(), 0);
    ASSERT_EQ(order(u8"<order><goods><item name='A' price='100' quantity='1'/></goods>"
                    u8"<payments><item type='0' amount='100'/></payments></order>"),
              0);
    ASSERT_EQ(order(u8"<order type='reverse'><goods><item name='A' price='100' quantity='1'/></goods>"
                    u8"<payments><item type='1' amount='60' summa='60' rrn='R1'/><item type='0' amount='40' summa='40'/>"
                    u8"</payments></order>"),
              0);
    EXPECT_EQ(chequeAttr("type"), "reverse");
    EXPECT_NE(readFile(kOrderFile).find("state=\"reversed\""), std::string::npos);
    EXPECT_NE(readFile(kOrderFile).find("rrn=\"R1\""), std::string::npos);
    EXPECT_EQ(Cheque_getState()->paymentCount, 2);
}

TEST_F(Receipts, ShiftClosedAndMissingOrder)
{
    EXPECT_EQ(order("<order><goods><item name='A' price='1'/></goods></order>"), 13);
    ASSERT_EQ(shiftOpen(), 0);
    EXPECT_EQ(order("<nothing/>"), 2);
}

TEST_F(Receipts, UncoveredSaleWithoutScreenIsCancelled)
{
    ASSERT_EQ(shiftOpen(), 0);
    uint32_t before = fnLastDoc();
    EXPECT_EQ(order("<order><goods><item name='A' price='100' quantity='1'/></goods>"
                    "<payments><item type='0' amount='30'/></payments></order>"),
              15);
    EXPECT_EQ(fnLastDoc(), before);
    EXPECT_EQ(docStateNow(), 0);
    EXPECT_NE(readFile("/sim/tape.txt").find(u8"ЧЕК АННУЛИРОВАН"), std::string::npos);
}

TEST_F(Receipts, FailingItemCancelsTheReceipt)
{
    ASSERT_EQ(shiftOpen(), 0);
    // the second item's price does not fit the item command: refused, receipt cancelled
    EXPECT_EQ(order("<order><goods><item name='A' price='1' quantity='1'/>"
                    "<item name='B' price='1234567890' quantity='1'/></goods>"
                    "<payments><item type='0' amount='9999999999'/></payments></order>"),
              15);
    EXPECT_EQ(docStateNow(), 0);
    // a quantity that does not fit the item command is refused, not cut
    EXPECT_EQ(order("<order><goods><item name='A' price='1' quantity='1.234567'/></goods>"
                    "<payments><item type='0' amount='99'/></payments></order>"),
              15);
    EXPECT_EQ(docStateNow(), 0);
    // a buyer address that would start a tag of its own is refused before the receipt opens
    uint32_t before = fnLastDoc();
    EXPECT_EQ(order(u8"<order address='ул. Ленина|&lt;1008&gt;x@y.z'><goods><item name='A' price='1'/></goods>"
                    u8"<payments><item type='0' amount='1'/></payments></order>"),
              15);
    EXPECT_EQ(fnLastDoc(), before);
}

TEST_F(Receipts, OrderTextsReachTheFiscalModuleAndTheAnswerAsGiven)
{
    ASSERT_EQ(shiftOpen(), 0);
    // The phone and the INN are kept as they came and written back unchanged; the order's and the
    // items' tag texts are lists of tags joined by "|"; the unit's measure code (FFD 1.2) is that
    // of the 3 characters registered.
    ASSERT_EQ(order(u8"<order phone='тел123' operator_inn='№5001' tag='&lt;1192&gt;Z|&lt;1262&gt;W'>"
                    u8"<goods><item name='A' price='1' unit='см2.' tag='&lt;1191&gt;X|&lt;1197&gt;Y'/>"
                    u8"<item name='B' price='2' unit='кВч.'/><item name='C' price='3' unit='м3'/></goods>"
                    u8"<payments><item type='0' amount='6'/></payments></order>"),
              0);
    EXPECT_EQ(chequeAttr("phone"), u8"тел123");
    EXPECT_EQ(chequeAttr("operator_inn"), u8"№5001");
    ASSERT_NE(Cheque_lastClosed(), nullptr);
    EXPECT_STREQ(mxmlElementGetAttr(Cheque_lastClosed(), "phone"), u8"тел123");
    std::string tape = readFile("/sim/tape.txt");
    EXPECT_NE(tape.find(u8"РЕКВ <1191>X|<1197>Y"), std::string::npos) << tape;
    EXPECT_NE(tape.find(u8"МЕРА 1E"), std::string::npos) << tape;  // 30, square centimetres
    EXPECT_NE(tape.find(u8"МЕРА 32"), std::string::npos) << tape;  // 50, kilowatt-hours
    EXPECT_NE(tape.find(u8"МЕРА 2A"), std::string::npos) << tape;  // 42, cubic metres

    // a phone cut to its field never keeps half a character
    ASSERT_EQ(order(u8"<order phone='+7999000112233ж'><goods><item name='A' price='1'/></goods>"
                    u8"<payments><item type='0' amount='1'/></payments></order>"),
              0);
    EXPECT_EQ(chequeAttr("phone"), u8"+7999000112233ж");  // 16 bytes
    ASSERT_EQ(order(u8"<order phone='+79990001122334ж'><goods><item name='A' price='1'/></goods>"
                    u8"<payments><item type='0' amount='1'/></payments></order>"),
              0);
    EXPECT_EQ(chequeAttr("phone"), u8"+79990001122334");
}

TEST_F(Receipts, AnswerOfTheOrderIsThisReceipt)
{
    ASSERT_EQ(shiftOpen(), 0);
    ASSERT_EQ(order("<order><goods><item name='A' price='5' quantity='1'/></goods>"
                    "<payments><item type='0' amount='5'/></payments></order>"),
              0);
    uint32_t first = Cheque_getState()->lastDocNumber;
    // the order file can no longer be replaced: the next answer must not come from it
    {
        FileSizeLimit limit(16);
        ASSERT_EQ(order("<order><goods><item name='B' price='7' quantity='1'/></goods>"
                        "<payments><item type='0' amount='7'/></payments></order>"),
                  0);
    }
    uint32_t second = Cheque_getState()->lastDocNumber;
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(chequeAttr("fd"), std::to_string(first));  // the file is the old one
    ASSERT_NE(Cheque_lastClosed(), nullptr);
    EXPECT_STREQ(mxmlElementGetAttr(Cheque_lastClosed(), "fd"), std::to_string(second).c_str());
}

TEST_F(Receipts, CloseWithoutAnswerIsNotClosedTwice)
{
    ASSERT_EQ(shiftOpen(), 0);
    uint32_t before = fnLastDoc();
    // the close command gets no answer and is not executed: the receipt is still open, so it is
    // cancelled and reported failed
    setFaults("noanswer 0x14\n");
    Fiscal_setTimeout(FISCAL_TIMEOUT_COMMAND, 1000);
    EXPECT_EQ(order("<order><goods><item name='A' price='5' quantity='1'/></goods>"
                    "<payments><item type='0' amount='5'/></payments></order>"),
              15);
    setFaults("");
    EXPECT_EQ(fnLastDoc(), before);
    EXPECT_EQ(docStateNow(), 0);
    EXPECT_FALSE(FiscalFlag_exists(nullptr));
}

TEST_F(Receipts, CloseWhoseFateIsUnknownIsLeftForTheNextStart)
{
    ASSERT_EQ(shiftOpen(), 0);
    // neither the close nor the FN status answers: the receipt is neither cancelled nor closed
    // again, and the marker and the temporary order copy stay for the start-up check
    setFaults("noanswer 0x14\nnoanswer 0x71\n");
    Fiscal_setTimeout(FISCAL_TIMEOUT_COMMAND, 1000);
    Fiscal_setTimeout(FISCAL_TIMEOUT_STATUS, 1000);
    EXPECT_EQ(order("<order><goods><item name='A' price='5' quantity='1'/></goods>"
                    "<payments><item type='0' amount='5'/></payments></order>"),
              15);
    setFaults("");
    EXPECT_TRUE(FiscalFlag_exists(nullptr));
    EXPECT_TRUE(exists("/data/app/VODUVIR/data/cheque_log.tmp"));
    EXPECT_NE(docStateNow(), 0);  // still open: nothing cancelled it
}

TEST_F(Receipts, CloseWhoseAnswerCameTooLateIsReportedClosed)
{
    ASSERT_EQ(shiftOpen(), 0);
    Cheque_getState()->lastDocNumber = fnLastDoc() + 1;
    QFCommand c;
    struct tm now;
    Time_getLocalNow(&now);
    ASSERT_GT(c.CmdReceiptOpen(&now, 0, "", "", "", "", 1, 0, "", ""), 0);
    ASSERT_EQ(run(c), 0);
    c.CmdReceiptItem("A", "", "5.00", "1", "", 0, 0, 0, 0, 1, "", "");
    ASSERT_EQ(run(c), 0);
    c.CmdReceiptTotal();
    ASSERT_EQ(run(c), 0);
    c.CmdReceiptTender(0, "5.00", "", "");
    ASSERT_EQ(run(c), 0);
    // the close is executed but its answer arrives after the command's time-out
    setFaults("delay 1500\n");
    Fiscal_setTimeout(FISCAL_TIMEOUT_COMMAND, 1000);
    QFCommand close;
    ASSERT_GT(close.CmdReceiptClose(), 0);
    uint32_t doc = 0;
    int unknown = 1;
    EXPECT_EQ(Cheque_executeClose(&close, &doc, &unknown), 0);
    EXPECT_EQ(unknown, 0);
    EXPECT_EQ(doc, Cheque_getState()->lastDocNumber);
    setFaults("");
    EXPECT_EQ(docStateNow(), 0);
}

// Each of these is refused before the receipt is opened, with an answer that names the item.
TEST_F(Receipts, ValuesTheFnCannotTakeAreRefusedBeforeTheReceiptOpens)
{
    ASSERT_EQ(shiftOpen(), 0);
    const char *orders[] = {
        "<order><goods><item name='A' price='-1.00' quantity='1'/></goods>"
        "<payments><item type='0' amount='1'/></payments></order>",
        "<order><goods><item name='A' price='1.00' quantity='-2'/></goods>"
        "<payments><item type='0' amount='1'/></payments></order>",
        "<order><services><item name='A' price='-5' quantity='1'/></services>"
        "<payments><item type='0' amount='1'/></payments></order>",
        "<order><goods><item name='A' price='5' quantity='1'/></goods>"
        "<payments><item type='0' amount='-5'/></payments></order>",
        "<order><goods><item name='A' price='5' quantity='1'/></goods>"
        "<payments><item type='-1' amount='-5'/></payments></order>",
        "<order><goods><item name='A' price='123456789.00' quantity='1'/></goods>"
        "<payments><item type='0' amount='1'/></payments></order>",
    };
    const std::string tape = readFile("/sim/tape.txt");
    const uint32_t before = fnLastDoc();
    for (const char *o : orders) {
        EXPECT_EQ(order(o), 15) << o;
        EXPECT_EQ(docStateNow(), 0) << o;
    }
    EXPECT_EQ(fnLastDoc(), before);
    EXPECT_EQ(readFile("/sim/tape.txt"), tape) << "no receipt was opened (nor cancelled)";
}

// The server sends the same request again after it lost the answer: the receipt is not
// registered twice. Another ID, or the same ID with another order, is a new receipt.
TEST_F(Receipts, RetryOfTheLastReceiptIsAnsweredFromItsOrderFile)
{
    ASSERT_EQ(shiftOpen(), 0);
    const char *sale = "<order><goods><item name='A' price='5' quantity='1'/></goods>"
                       "<payments><item type='0' amount='5'/></payments></order>";
    Proto_state()->requestId = 4711;
    ASSERT_EQ(order(sale), 0);
    const uint32_t first = fnLastDoc();
    const std::string fp = chequeAttr("fp");
    Cheque_resetState();
    EXPECT_EQ(order(sale), 0);
    EXPECT_EQ(fnLastDoc(), first) << "registered twice";
    EXPECT_EQ(Cheque_getState()->lastDocNumber, first);
    EXPECT_EQ(chequeAttr("fp"), fp);
    EXPECT_EQ(order("<order><goods><item name='A' price='6' quantity='1'/></goods>"
                    "<payments><item type='0' amount='6'/></payments></order>"),
              0);
    EXPECT_EQ(fnLastDoc(), first + 1) << "the same ID with another order is a new receipt";
    Proto_state()->requestId = 4712;
    EXPECT_EQ(order(sale), 0);
    EXPECT_EQ(fnLastDoc(), first + 2);
    Proto_state()->requestId = 0;
}

// The close succeeded but the document could not be read back: no sign is made up; it is read
// once the FN answers again.
TEST_F(Receipts, SignNotReadIsLeftOutAndReadLater)
{
    ASSERT_EQ(shiftOpen(), 0);
    setFaults("noanswer 0x74\n");
    Fiscal_setTimeout(FISCAL_TIMEOUT_STATUS, 1000);
    ASSERT_EQ(order("<order><goods><item name='A' price='5' quantity='1'/></goods>"
                    "<payments><item type='0' amount='5'/></payments></order>"),
              0);
    EXPECT_EQ(chequeAttr("fd"), std::to_string(fnLastDoc()));
    EXPECT_EQ(chequeAttr("fp"), "<none>");
    EXPECT_EQ(chequeAttr("fdt"), "<none>");
    setFaults("");
    Order_recover("cheque_log");
    QFCommand doc;
    doc.CmdFNGetDoc(fnLastDoc(), 0);
    ASSERT_EQ(run(doc), 0);
    EXPECT_EQ(chequeAttr("fp"), std::to_string(doc.GetFieldHexDW(9)));
    EXPECT_NE(chequeAttr("fp"), "0");
    EXPECT_NE(chequeAttr("fdt"), "<none>");
    EXPECT_NE(readFile(kOrderFile).find("state=\"paid\""), std::string::npos);
}

// The program stopped between the close and the order file: the next start writes the order
// file from the temporary copy and the FN's document, and a retry is answered from it. A copy
// whose close never ran is dropped.
TEST_F(Receipts, InterruptedCloseIsRecordedAtTheNextStart)
{
    ASSERT_EQ(shiftOpen(), 0);
    const char *sale = "<order><goods><item name='A' price='5' quantity='1'/></goods>"
                       "<payments><item type='0' amount='5'/></payments></order>";
    Proto_state()->requestId = 99;
    ASSERT_EQ(order(sale), 0);
    const uint32_t last = fnLastDoc();
    const std::string fp = chequeAttr("fp");
    // as the temporary copy stood just before the close
    std::string text = readFile(kOrderFile);
    for (const char *a : {" state=\"paid\"", " fn=\"", " fd=\"", " fp=\"", " fdt=\""}) {
        size_t at = text.find(a);
        ASSERT_NE(at, std::string::npos) << a;
        const std::string name(a);
        const bool withValue = name.compare(name.size() - 2, 2, "=\"") == 0;
        size_t end = withValue ? text.find('"', at + name.size()) + 1 : at + name.size();
        text.erase(at, end - at);
    }
    text.insert(text.find("<order") + 6, " next_fd=\"" + std::to_string(last) + "\"");
    writeFile("/data/app/VODUVIR/data/cheque_log.tmp", text);
    Sandbox_unlink(kOrderFile);

    Order_recover("cheque_log");
    EXPECT_FALSE(exists("/data/app/VODUVIR/data/cheque_log.tmp"));
    EXPECT_NE(readFile(kOrderFile).find("state=\"paid\""), std::string::npos);
    EXPECT_EQ(chequeAttr("fd"), std::to_string(last));
    EXPECT_EQ(chequeAttr("fp"), fp);
    Cheque_resetState();
    EXPECT_EQ(order(sale), 0);
    EXPECT_EQ(fnLastDoc(), last) << "registered twice";

    // a copy of a close that never ran
    text.replace(text.find("next_fd=\"") + 9, std::to_string(last).size(), std::to_string(last + 1));
    writeFile("/data/app/VODUVIR/data/cheque_log.tmp", text);
    const std::string saved = readFile(kOrderFile);
    Order_recover("cheque_log");
    EXPECT_FALSE(exists("/data/app/VODUVIR/data/cheque_log.tmp"));
    EXPECT_EQ(readFile(kOrderFile), saved);
    Proto_state()->requestId = 0;
}

TEST_F(Receipts, ShiftCloseAnswersTheCountersBeforeTheClose)
{
    int error = -1;
    Req_shiftClose(nullptr, values("<cmdfields kassir=''/>"), nullptr, &error);
    EXPECT_EQ(error, 10);
    ASSERT_EQ(shiftOpen(), 0);
    ASSERT_EQ(order("<order><goods><item name='A' price='5' quantity='1'/></goods>"
                    "<payments><item type='0' amount='5'/></payments></order>"),
              0);
    Req_shiftClose(nullptr, values(u8"<cmdfields kassir='Иванов' isprint='1'/>"), nullptr, &error);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(Shift_counters()[1], 1u);  // one receipt in the shift
    EXPECT_FALSE(Fiscal_getDynStatus() & FISCAL_DYN_SHIFT_OPEN);
    Req_elReport(nullptr, values(""), nullptr, &error);
    EXPECT_EQ(error, 0);
    EXPECT_STREQ(Cash_total(0), "5.00");
}

// Receipts of marked goods: the FN works in marking mode.
class MarkedReceipts : public Receipts {
protected:
    void configure() override { writeFile("/sim/qfcore.conf", "marking 1\n"); }
};

TEST_F(MarkedReceipts, BonusOnALotItemIsChargedOnThePartOfTheLot)
{
    ASSERT_EQ(shiftOpen(), 0);
    // 2 pieces of a lot of 10 at 100.00: 20.00, of which the bonus pays 5.00 and cash 15.00
    ASSERT_EQ(order(u8"<order><goods><item name='Шины' price='100' quantity='2' lotsize='10' unit='шт.'"
                    u8" markcode='4600439931256'/></goods>"
                    u8"<payments><item type='-1' amount='5.00' name='Бонус'/><item type='0' amount='100'/>"
                    u8"</payments></order>"),
              0);
    std::string tape = readFile("/sim/tape.txt");
    EXPECT_NE(tape.find("2/10 X 75.00"), std::string::npos) << tape;
    EXPECT_NE(tape.find("=15.00"), std::string::npos) << tape;
    EXPECT_NE(tape.find(u8"использовано"), std::string::npos) << tape;
    EXPECT_NE(tape.find("5.00"), std::string::npos) << tape;
    EXPECT_EQ(tape.find("185.00"), std::string::npos) << tape;
    EXPECT_EQ(chequeAttr("total"), "20.00");
    std::string file = readFile(kOrderFile);
    EXPECT_NE(file.find("summa=\"5.00\""), std::string::npos) << file;
    EXPECT_NE(file.find("summa=\"15.00\""), std::string::npos) << file;
    EXPECT_EQ(file.find("summa=\"-"), std::string::npos) << file;
}

}  // namespace
