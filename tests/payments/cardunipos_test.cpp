// The UniPos card module against the simulated "UNIPOS" program over its message queue: the
// queue's key and permissions, payments and their outputs, text and bitmap slips on the fiscal
// printer, refusals, a program that crashes or stops talking, keep-alives, messages cut into
// parts, cancellation by reference and the reconciliation.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <chrono>
#include <string>

#include "payments/card.h"
#include "payments/cardunipos.h"
#include "payments/saproto.h"
#include "tests/support/cardsim_fixture.h"

namespace {

class CardUniPos : public CardSimTest {
protected:
    void SetUp() override
    {
        CardSimTest::SetUp();
        install("UNIPOS");
    }
    void TearDown() override
    {
        // The program ends with this process; stop it now so that its queue goes with the sandbox.
        if (exists("/sim/unipos.pid")) {
            pid_t pid = (pid_t)atoi(readFile("/sim/unipos.pid").c_str());
            if (pid > 0 && kill(pid, SIGTERM) == 0)
                for (int i = 0; i < 200 && kill(pid, 0) == 0; i++)
                    usleep(10000);
        }
        CardSimTest::TearDown();
    }
};

long long msSince(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

TEST_F(CardUniPos, SaleThroughAnOwnerOnlyQueueOfThisSandbox)
{
    script("unipos", "card 5536910012349876\nslip text\n");
    ASSERT_EQ(init(), CARD_KIND_UNIPOS);
    EXPECT_NE(CardUniPos_queueKey(), 7721);
    int q = msgget((key_t)CardUniPos_queueKey(), 0);
    ASSERT_GE(q, 0);
    struct msqid_ds ds;
    ASSERT_EQ(msgctl(q, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_perm.mode & 0777, 0600u);

    Out o;
    ASSERT_EQ(pay("1.45", 0, 0, &o), 0);
    EXPECT_STREQ(o.amount, "1.45");
    EXPECT_STREQ(o.card, "553691******9876");
    EXPECT_EQ(std::string(o.rrn).size(), 12u);
    EXPECT_NE(o.ref[0], '\0');
    EXPECT_STREQ(o.flag, "");
    std::string j = lastJournal();
    EXPECT_EQ(j.rfind("sale 145 ", 0), 0u) << j;
    EXPECT_NE(j.find("ref=" + std::string(o.ref)), std::string::npos);
    std::string log = cardLog();
    EXPECT_EQ(log.find("5536910012349876"), std::string::npos) << log;
    EXPECT_NE(log.find("RESP"), std::string::npos);

    // the text slip: its printable record on the tape, the others not
    ASSERT_TRUE(exists("/data/tmp/uni_check.dat"));
    Card_printSlip(ui_, -1, 0, 1);
    std::string t = tape();
    EXPECT_NE(t.find(u8"БАНК-СИМУЛЯТОР"), std::string::npos) << t;
    EXPECT_NE(t.find(u8"КАРТА 553691******9876"), std::string::npos) << t;
    EXPECT_EQ(t.find(u8"служебная"), std::string::npos);
    EXPECT_FALSE(exists("/data/tmp/uni_check.dat"));

    // a bitmap slip
    script("unipos", "slip bitmap\n");
    ASSERT_EQ(pay("2.00", 0, 0, &o), 0);
    EXPECT_EQ(Card_printPendingSlip(), 0);
    EXPECT_NE(tape().find(u8"[ИЗОБРАЖЕНИЕ 192x24]"), std::string::npos);
    EXPECT_FALSE(exists("/data/public/cheque_1.bmp"));
}

TEST_F(CardUniPos, RefusalsCrashesAndSilenceEndTheOperation)
{
    ASSERT_EQ(init("log=\"1\" answer_timeout=\"1500\""), CARD_KIND_UNIPOS);
    Out o;
    script("unipos", "result decline 51 НЕДОСТАТОЧНО СРЕДСТВ\n");
    EXPECT_EQ(pay("10.00", 0, 0, &o), 51);
    EXPECT_STREQ(o.card, "");

    // keep-alives keep the module waiting beyond its answer time-out
    script("unipos", "delay 2500\nkeepalive 400\n");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(pay("3.00", 0, 0, &o), 0);
    EXPECT_GE(msSince(start), 2400);

    // a program that stops talking: the time-out ends it
    script("unipos", "silent 1\n");
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(pay("4.00", 0, 0, &o), -1);
    EXPECT_LT(msSince(start), 8000);
    EXPECT_NE(cardLog().find("ERROR -1"), std::string::npos);

    // a program that crashes mid-way: an error at once, long before the answer time-out (the
    // link error box is part of the time); the next operation starts it again
    ASSERT_EQ(init("log=\"1\" answer_timeout=\"30000\""), CARD_KIND_UNIPOS);
    script("unipos", "result crash\n");
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(pay("5.00", 0, 0, &o), -1);
    EXPECT_LT(msSince(start), 10000);
    EXPECT_NE(lastJournal().find("sale 500 "), std::string::npos);
    script("unipos", "");
    EXPECT_EQ(pay("6.00", 0, 0, &o), 0);
    EXPECT_EQ(lastJournal().rfind("sale 600 ", 0), 0u) << lastJournal();
}

TEST_F(CardUniPos, CancelByReferenceIsDoneOnlyWhenTheAnswerSaysSo)
{
    ASSERT_EQ(init(), CARD_KIND_UNIPOS);
    Out o;
    ASSERT_EQ(pay("7.00", 0, 0, &o), 0);
    CardModule_UniPos module(ui_, nullptr);  // the program runs already: it is not started twice
    EXPECT_NE(module.CancelByReference(ui_, "7.00", "999999", "", "", ""), 0);
    EXPECT_NE(lastJournal().find("status=declined"), std::string::npos) << lastJournal();
    EXPECT_EQ(module.CancelByReference(ui_, "7.00", o.ref, o.auth, o.rrn, o.trans), 0);
    EXPECT_NE(lastJournal().find("orig=" + std::string(o.ref)), std::string::npos) << lastJournal();
    EXPECT_NE(lastJournal().find("status=approved"), std::string::npos);
    // a refund, and a cancellation of a sale named by its reference
    Out r;
    ASSERT_EQ(pay("1.00", 2, 0, &r), 0);
    EXPECT_EQ(lastJournal().rfind("refund 100 ", 0), 0u);
    Out s;
    ASSERT_EQ(pay("8.00", 0, 0, &s), 0);
    Out c;
    strcpy(c.ref, s.ref);
    EXPECT_EQ(pay("8.00", 0, 1, &c), 0);
    EXPECT_NE(lastJournal().find("orig=" + std::string(s.ref)), std::string::npos) << lastJournal();
    EXPECT_EQ(Card_reconcile(ui_), 0);
    EXPECT_EQ(lastJournal().rfind("reconcile 0 count=", 0), 0u) << lastJournal();
}

TEST_F(CardUniPos, ARequestTooLongForOneFrameTravelsInParts)
{
    ASSERT_EQ(init(), CARD_KIND_UNIPOS);
    SAproto msg;
    msg.AddField(25, "26", 2);
    std::string big(9000, 'A');
    msg.AddField(50, big.data(), (uint32_t)big.size());
    ASSERT_EQ(Card_exchange(ui_, &msg, 0), 0);
    EXPECT_EQ(msg.GetFieldInt(25), 26);
    EXPECT_EQ(msg.GetFieldInt(39), 1);
    EXPECT_EQ(lastJournal().rfind("check 0 ", 0), 0u) << lastJournal();

    // the answer's card number is masked before it reaches the caller
    SAproto sale;
    sale.AddField(25, "1", 1);
    sale.AddField(0, "100", 3);
    ASSERT_EQ(Card_exchange(ui_, &sale, 0), 0);
    uint32_t len = 0;
    const uint8_t *card = sale.FindField(10, &len);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(std::string((const char *)card, len), "427638******5678");
}

TEST_F(CardUniPos, TheServiceMenuRunsTheProgramsServiceOperations)
{
    ASSERT_EQ(init("mode=\"active\""), CARD_KIND_UNIPOS);  // no link to bring up around the menu
    CardModule_UniPos module(ui_, nullptr);
    EXPECT_EQ(module.Report(ui_, 1), 0);
    EXPECT_EQ(lastJournal().rfind("service 0 sub=21 ", 0), 0u) << lastJournal();
    // "СВЕРКА ИТОГОВ" is the fourth entry; Esc leaves the menu
    for (uint8_t key : {2, 2, 2, 13})
        igSim_pushKey(key);
    igSim_pushKey(27);
    Card_serviceMenu(ui_);
    EXPECT_EQ(lastJournal().rfind("reconcile 0 ", 0), 0u) << lastJournal();
}
