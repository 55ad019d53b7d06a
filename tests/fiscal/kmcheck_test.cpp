// The marking-code check dialogue against the fiscal-core emulator and a fake OISM server on
// loopback: accepted, refused, OISM unreachable (the FN's own result is still saved), autonomous
// mode, no exchange of the terminal, a notification without a body (main error 0x81), a failed
// status request; and the total time-out on the modem link.
#include <gtest/gtest.h>

#include <mxml.h>
#include <string>
#include <vector>

#include "fiscal/fiscal.h"
#include "fiscal/km.h"
#include "fiscal/oism.h"
#include "platform/ig/ig.h"
#include "platform/qf/qf.h"
#include "tests/fiscal/emu_fixture.h"
#include "tests/fiscal/oism_peer.h"

namespace {

const std::string kCode = std::string("0104601234567891215vV4sF\x1d") + "93dGVz";

class KmCheck : public FiscalEmuTest {
protected:
    KmCheck() { conf_ = "marking 1\n"; }
    void TearDown() override
    {
        Oism_stop(nullptr);
        Oism_resetParams();
        if (oism_)
            mxmlDelete(oism_);
        FiscalEmuTest::TearDown();
    }
    // OISM endpoint of the exchange: the peer's port (or a closed one) with a short deadline.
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
        refreshStatus();
    }
    void refreshStatus()
    {
        QFCommand c;
        ASSERT_GT(c.CmdKMGetStatus(), 0);
        ASSERT_EQ(Fiscal_execCommand(nullptr, &c, FISCAL_TIMEOUT_COMMAND), 0);
    }
    int check(int exchange = 1)
    {
        return Km_checkCode(nullptr, kCode.c_str(), 1, 0, "1", "0", Km_tailKind(kCode.c_str()),
                            exchange);
    }
    // Saved check results in the FN (field 6 of the status).
    int savedResults()
    {
        QFCommand c;
        EXPECT_GT(c.CmdKMGetStatus(), 0);
        EXPECT_EQ(Fiscal_execCommand(nullptr, &c, FISCAL_TIMEOUT_COMMAND), 0);
        return c.GetFieldHexW(6);
    }
    static unsigned closedPort()
    {
        OismPeer p;   // a port that was free a moment ago and is closed again
        return p.port();
    }
    mxml_node_t *oism_ = nullptr;
};

TEST_F(KmCheck, AcceptedByTheOism)
{
    OismPeer peer(OismPeer::ACCEPT);
    useOism(peer.port());
    EXPECT_EQ(check(), 15);
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_NE(peer.requests()[0].find(kCode), std::string::npos) << "the code goes to the OISM";
    std::string h = peer.headers()[0];
    EXPECT_EQ(h.substr(0, 8), std::string("\xDD\x80\xCA\xA1\x82\xA2\x00\x01", 8));
    EXPECT_EQ(savedResults(), 1);
}

TEST_F(KmCheck, RefusedByTheOism)
{
    OismPeer peer(OismPeer::REFUSE);
    useOism(peer.port());
    EXPECT_EQ(check(), 7) << "checked by the OISM with a negative result";
    EXPECT_EQ(savedResults(), 1);
}

TEST_F(KmCheck, FnRefusalSurvivesTheOismApproval)
{
    faults("kmcheck 1\n");
    OismPeer peer(OismPeer::ACCEPT);
    useOism(peer.port());
    EXPECT_EQ(check(), 13);
}

TEST_F(KmCheck, UnreachableOismStillSavesTheFnResult)
{
    useOism(closedPort());
    EXPECT_EQ(check(), 15);
    EXPECT_EQ(savedResults(), 1);
}

TEST_F(KmCheck, OismClosingWithoutAnAnswerStillSavesTheFnResult)
{
    faults("kmcheck 3\n");
    OismPeer peer(OismPeer::SILENT_CLOSE);
    useOism(peer.port());
    EXPECT_EQ(check(), 3);
    EXPECT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(savedResults(), 1);
}

TEST_F(KmCheck, WithoutTheOismExchangeTheFnResultIsSaved)
{
    OismPeer peer(OismPeer::ACCEPT);
    useOism(peer.port());
    faults("kmcheck 3\n");
    EXPECT_EQ(check(0), 3);
    EXPECT_EQ(peer.connections(), 0);
    EXPECT_EQ(savedResults(), 1);
}

TEST_F(KmCheck, NotificationWithoutBodyCountsAsAFailedExchange)
{
    // main error 0x81: no container can be made; nothing is sent and nothing dereferenced
    OismPeer peer(OismPeer::ACCEPT);
    useOism(peer.port());
    faults("error 0x24 0x81\n");
    EXPECT_EQ(check(), 15);
    EXPECT_EQ(peer.connections(), 0);
    EXPECT_EQ(savedResults(), 1);
}

TEST_F(KmCheck, FailedNotificationEndsWithoutAResult)
{
    OismPeer peer(OismPeer::ACCEPT);
    useOism(peer.port());
    faults("error 0x24 0x30\n");
    EXPECT_EQ(check(), -1);
    EXPECT_EQ(peer.connections(), 0);
    EXPECT_EQ(savedResults(), 0);
}

TEST_F(KmCheck, FailedStatusOrCheckEndsTheDialogue)
{
    faults("error 0x20 0x30\n");
    EXPECT_EQ(check(), -1);
    faults("error 0x26 0x30\n");
    EXPECT_EQ(check(), -1);
    faults("");
    EXPECT_EQ(savedResults(), 0);
}

TEST_F(KmCheck, FailedSaveGivesNoResult)
{
    OismPeer peer(OismPeer::ACCEPT);
    useOism(peer.port());
    faults("error 0x22 0x30\n");
    EXPECT_EQ(check(), -1);
}

class KmCheckAutonomous : public KmCheck {
protected:
    KmCheckAutonomous() { conf_ = "marking 1\nautonomous 1\nno_exchange 1\n"; }
};

TEST_F(KmCheckAutonomous, NoNotificationAndNoExchange)
{
    OismPeer peer(OismPeer::ACCEPT);
    useOism(peer.port());
    Fiscal_state()->fnFlags = 0x02;
    // a notification request would fail the dialogue: none is made
    faults("kmcheck 3\nerror 0x24 0x30\n");
    EXPECT_EQ(check(), 3);
    EXPECT_EQ(peer.connections(), 0);
    EXPECT_EQ(savedResults(), 1);
}

class KmCheckNoExchange : public KmCheck {
protected:
    KmCheckNoExchange() { conf_ = "marking 1\nno_exchange 1\n"; }
};

TEST_F(KmCheckNoExchange, FnAnswerOfTheNotificationIsTheResult)
{
    // the terminal does not exchange (dynamic status 0x2000) but the KKT is not autonomous
    OismPeer peer(OismPeer::ACCEPT);
    useOism(peer.port());
    ASSERT_TRUE(Fiscal_getDynStatus() & FISCAL_DYN_NO_EXCHANGE);
    faults("kmcheck 3\n");
    EXPECT_EQ(check(), 3);
    EXPECT_EQ(peer.connections(), 0);
    EXPECT_EQ(savedResults(), 1);
}

// With a screen: the boxes of the dialogue, each error box taken away with Enter.
class KmCheckUi : public KmCheck {
protected:
    void SetUp() override
    {
        KmCheck::SetUp();
        igSim_reset();
        igSim_setInputMode(IG_INPUT_QUEUE);
        igSim_setIdleLimit(100);
        igSim_setScreenSize(240, 320);
        ui_ = igUI::Init(0x8000);
        ASSERT_NE(ui_, nullptr);
        igSim_setTickHook(tick, this);
    }
    void TearDown() override
    {
        igSim_setTickHook(nullptr, nullptr);
        igSim_reset();
        igSim_setScreenSize(0, 0);
        KmCheck::TearDown();
    }
    static void tick(void *ctx)
    {
        KmCheckUi *t = static_cast<KmCheckUi *>(ctx);
        std::string now = igSim_screenText();
        if (t->seen_.empty() || t->seen_.back() != now)
            t->seen_.push_back(now);
        if (igSim_queueSize() == 0 && igSim_modalForm())
            igSim_pushKey(IG_KEY_ENTER);
    }
    bool saw(const std::string &utf8) const
    {
        for (const std::string &s : seen_)
            if (s.find(utf8) != std::string::npos)
                return true;
        return false;
    }
    igUI *ui_ = nullptr;
    std::vector<std::string> seen_;
};

TEST_F(KmCheckUi, UnreachableOismShowsItsBoxAndTheFnResultIsSaved)
{
    useOism(closedPort());
    faults("kmcheck 3\n");
    EXPECT_EQ(Km_checkCode(ui_, kCode.c_str(), 1, 0, "1", "0", Km_tailKind(kCode.c_str()), 1), 3);
    EXPECT_TRUE(saw(u8"Ошибка обмена с сервером ОИСМ")) << igSim_screenText();
    EXPECT_EQ(savedResults(), 1);
}

TEST_F(KmCheckUi, FailedTransferShowsItsBox)
{
    faults("error 0x26 0x30\n");
    EXPECT_EQ(Km_checkCode(ui_, kCode.c_str(), 1, 0, "1", "0", 5, 1), -1);
    EXPECT_TRUE(saw(u8"Ошибка передачи КМ")) << igSim_screenText();
}

TEST(KmOismDeadline, ModemLinkGetsAtLeastTenSeconds)
{
    struct { int ms, gprs, want; } cases[] = {
        {5000, 1, 10000}, {9999, 1, 10000}, {10000, 1, 10000}, {30000, 1, 30000},
        {5000, 0, 5000},  {0, 1, 10000},
    };
    for (auto &c : cases)
        EXPECT_EQ(Km_oismDeadlineMs(c.ms, c.gprs), c.want) << c.ms << " " << c.gprs;
}

TEST(KmOismDeadline, NullContainerIsAFailedExchange)
{
    EXPECT_EQ(Km_exchangeOism(nullptr, nullptr), -1);
}

}  // namespace
