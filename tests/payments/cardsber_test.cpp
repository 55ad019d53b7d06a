// The Sber card module against the simulated "SBER" program: payments with their outputs and
// the answer codes of a refusing program, the arguments the program is given (checked values,
// QSELECT), the SAproto mapping, the slip on the fiscal printer, the payment log without card
// data, and the request-id recovery after an interrupted payment.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "payments/card.h"
#include "payments/saproto.h"
#include "platform/os/os.h"
#include "tests/support/cardsim_fixture.h"

namespace {

class CardSber : public CardSimTest {
protected:
    void SetUp() override
    {
        CardSimTest::SetUp();
        install("SBER");
    }
};

}  // namespace

TEST_F(CardSber, ApprovedSaleFillsTheOutputsWithTheCardNumberMasked)
{
    script("sber", "merchant 780000111222\ncard 2202201234567890\n");
    ASSERT_EQ(init("log=\"1\" use_request_id=\"1\""), CARD_KIND_SBER);
    Out o;
    ASSERT_EQ(pay("1.5", 0, 0, &o), 0);
    EXPECT_STREQ(o.amount, "1.5");
    EXPECT_STREQ(o.card, "220220******7890");
    EXPECT_EQ(std::string(o.rrn).size(), 12u);
    EXPECT_EQ(std::string(o.auth).size(), 6u);
    EXPECT_NE(o.ref[0], '\0');
    EXPECT_NE(o.trans[0], '\0');  // with request ids only
    EXPECT_STREQ(o.flag, "1");
    std::string j = lastJournal();
    EXPECT_EQ(j.rfind("sale 150 id=", 0), 0u) << j;
    EXPECT_NE(j.find("ref=" + std::string(o.ref)), std::string::npos) << j;
    EXPECT_FALSE(exists("/data/tmp/reqid"));  // removed once the answer was read

    // The merchant id came from the program at start-up; the log has no card data in full.
    std::string log = cardLog();
    EXPECT_NE(log.find("REQ 10 40726"), std::string::npos) << log;
    EXPECT_NE(log.find("REQ 1 150 /q="), std::string::npos) << log;
    EXPECT_EQ(log.find("2202201234567890"), std::string::npos) << log;
    EXPECT_EQ(log.find("12/29"), std::string::npos) << log;
    struct stat st;
    ASSERT_EQ(stat(hostPath("/data/app/VODUVIR/data/card.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(hostPath("/data/tmp/e").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);

    // The slip the payment left goes to the fiscal printer, then away.
    ASSERT_TRUE(exists("/data/tmp/check.bmp"));
    Card_printSlip(ui_, -1, 0, 1);
    EXPECT_NE(tape().find(u8"[ИЗОБРАЖЕНИЕ 200x24]"), std::string::npos);
    EXPECT_FALSE(exists("/data/tmp/check.bmp"));
}

TEST_F(CardSber, ARefusingProgramGivesItsCodeOrAFailure)
{
    ASSERT_EQ(init(), CARD_KIND_SBER);
    struct Case {
        const char *script;
        int result;
        const char *journal;  // start of the journal's last line, "" when the bank saw nothing
    } cases[] = {
        {"result decline 51 НЕДОСТАТОЧНО СРЕДСТВ\n", 51, "sale 10000 status=declined code=51"},
        {"limit 5000\n", 121, "sale 10000 status=declined code=121"},
        {"result timeout\ndelay 100\n", 2000, "sale 10000 status=declined code=2000"},
        {"result noanswer\n", -1, ""},
        {"result crash\n", -1, "sale 10000 ref="},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        script("sber", c.script);
        size_t before = journal("sber").size();
        Out o;
        EXPECT_EQ(pay("100.00", 0, 0, &o), c.result);
        EXPECT_STREQ(o.card, "");
        auto j = journal("sber");
        if (c.journal[0]) {
            ASSERT_EQ(j.size(), before + 1);
            EXPECT_EQ(j.back().rfind(c.journal, 0), 0u) << j.back();
        } else {
            EXPECT_EQ(j.size(), before);
        }
    }
}

TEST_F(CardSber, RefundsAndCancellationsNameTheOperationAndBadValuesNeverReachTheProgram)
{
    ASSERT_EQ(init("log=\"1\" use_qselect=\"1\""), CARD_KIND_SBER);
    Out sale;
    ASSERT_EQ(pay("12.34", 0, 0, &sale), 0);
    // a refund with the reference names it even with use_qselect; an empty one sends QSELECT
    Out r;
    strcpy(r.ref, sale.ref);
    ASSERT_EQ(pay("1.00", 2, 0, &r), 0);
    EXPECT_NE(cardLog().find(std::string("REQ 3 100 0 ") + sale.ref), std::string::npos);
    Out r2;
    ASSERT_EQ(pay("1.00", 2, 0, &r2), 0);
    EXPECT_NE(cardLog().find("REQ 3 100 0 QSELECT"), std::string::npos);
    // a cancellation with use_qselect sends QSELECT: the program takes the last sale of the amount
    Out c;
    strcpy(c.ref, sale.ref);
    ASSERT_EQ(pay("12.34", 0, 1, &c), 0);
    EXPECT_NE(cardLog().find("REQ 8 1234 0 QSELECT"), std::string::npos);
    EXPECT_NE(lastJournal().find("orig=" + std::string(sale.ref)), std::string::npos) << lastJournal();

    // values that are no reference, RRN or amount are refused before the program runs
    size_t before = journal("sber").size();
    const char *badRefs[] = {"1 2", "/q=00000001", "00012;rm", "ЧЕК"};
    for (const char *bad : badRefs) {
        Out b;
        strcpy(b.ref, bad);
        EXPECT_EQ(pay("1.00", 2, 0, &b), -1) << bad;
    }
    Out b;
    EXPECT_EQ(pay("1,00", 0, 0, &b), -1);
    EXPECT_EQ(pay("-1", 0, 0, &b), -1);
    EXPECT_EQ(journal("sber").size(), before);
    EXPECT_EQ(cardLog().find("REQ 3 100 0 1 2"), std::string::npos);
}

TEST_F(CardSber, ExchangeMapsTheRequestAndAnswersInTagOrder)
{
    ASSERT_EQ(OsRegSetValue("ro.fac.sn", "00112233"), 0);
    script("sber", "merchant 780000111222\n");
    ASSERT_EQ(init(), CARD_KIND_SBER);
    SAproto msg;
    msg.AddField(25, "1", 1);
    msg.AddField(0, "2500", 4);
    msg.AddField(4, "643", 3);
    ASSERT_EQ(Card_exchange(ui_, &msg, 0), 0);
    std::vector<int> tags;
    for (int i = 0; i < msg.GetFieldCount(); i++) {
        uint32_t len;
        uint8_t tag;
        msg.GetFieldAt((uint32_t)i, &len, &tag);
        tags.push_back(tag);
    }
    EXPECT_EQ(tags, (std::vector<int>{25, 0, 15, 19, 39, 10, 11, 13, 26, 63, 62, 27, 6, 14, 12, 28, 24}));
    uint32_t len;
    const uint8_t *card = msg.FindField(10, &len);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(std::string((const char *)card, len), "427638******5678");
    const uint8_t *exp = msg.FindField(11, &len);
    EXPECT_EQ(std::string((const char *)exp, len), "2912");
    EXPECT_EQ(msg.GetFieldInt(39), 1);
    EXPECT_EQ(lastJournal().rfind("sale 2500 ", 0), 0u);

    // a foreign currency or an unknown operation never starts the program
    size_t before = journal("sber").size();
    SAproto usd;
    usd.AddField(25, "1", 1);
    usd.AddField(0, "100", 3);
    usd.AddField(4, "840", 3);
    EXPECT_EQ(Card_exchange(ui_, &usd, 0), -1);
    SAproto odd;
    odd.AddField(25, "77", 2);
    EXPECT_EQ(Card_exchange(ui_, &odd, 0), -1);
    SAproto bad;
    bad.AddField(25, "29", 2);
    bad.AddField(0, "1e3", 3);
    EXPECT_EQ(Card_exchange(ui_, &bad, 0), -1);
    EXPECT_EQ(journal("sber").size(), before);

    // a reconciliation through the front end; the log never shows card data tags
    EXPECT_EQ(Card_reconcile(ui_), 0);
    EXPECT_EQ(lastJournal().rfind("reconcile 0 count=", 0), 0u) << lastJournal();
}

TEST_F(CardSber, AnInterruptedPaymentIsReversedAtTheNextStart)
{
    // the bank approved, the program died before answering: the request id stays behind
    script("sber", "result crash\n");
    ASSERT_EQ(init("log=\"1\" use_request_id=\"1\""), CARD_KIND_SBER);
    Out o;
    EXPECT_EQ(pay("55.00", 0, 0, &o), -1);
    ASSERT_TRUE(exists("/data/tmp/reqid"));
    std::string reqid = readFile("/data/tmp/reqid");
    EXPECT_EQ(reqid.rfind("1\n55.00\n", 0), 0u) << reqid;
    struct stat st;
    ASSERT_EQ(stat(hostPath("/data/tmp/reqid").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string sale = lastJournal();
    std::string ref = sale.substr(sale.find("ref=") + 4, 6);

    // a program that cannot tell keeps the file for the start after
    script("sber", "result noanswer\n");
    init("log=\"1\" use_request_id=\"1\"");
    EXPECT_TRUE(exists("/data/tmp/reqid"));

    script("sber", "");
    init("log=\"1\" use_request_id=\"1\"");
    EXPECT_FALSE(exists("/data/tmp/reqid"));
    auto j = journal("sber");
    bool reversed = false;
    for (const std::string &l : j)
        reversed = reversed || (l.rfind("cancel 5500 ", 0) == 0 && l.find("orig=" + ref) != std::string::npos &&
                                l.find("status=approved") != std::string::npos);
    EXPECT_TRUE(reversed) << j.back();
    // a second start finds nothing more to do
    size_t count = journal("sber").size();
    init("log=\"1\" use_request_id=\"1\"");
    EXPECT_EQ(journal("sber").size(), count);
}
