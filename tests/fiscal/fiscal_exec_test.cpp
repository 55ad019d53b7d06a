// Fiscal command execution and the state cache against the running fiscal-core emulator:
// answers, main errors, lost answers and a stopped service; the FFD version and marking mode;
// the waiting counts.
#include <gtest/gtest.h>

#include "fiscal/fiscal.h"
#include "platform/qf/qf.h"
#include "tests/fiscal/emu_fixture.h"

class FiscalExec : public FiscalEmuTest {};

TEST_F(FiscalExec, AnswerRefreshesTheStatusesAndKeepsTheFields)
{
    Fiscal_setStatus(0xFF, 0xFFFF);
    QFCommand cmd;
    ASSERT_GT(cmd.CmdGetInfo(), 0);
    EXPECT_EQ(Fiscal_execCommand(nullptr, &cmd, FISCAL_TIMEOUT_COMMAND), 0);
    EXPECT_EQ(Fiscal_getHardStatus(), cmd.GetHardStatus());
    EXPECT_EQ(Fiscal_getDynStatus(), cmd.GetDinamicStatus());
    EXPECT_NE(Fiscal_getHardStatus(), 0xFF);
    char serial[32];
    EXPECT_GT(cmd.GetFieldValue(7, serial, sizeof serial), 0);
}

TEST_F(FiscalExec, MainErrorIsReturnedAndTheStatusesAreStillCached)
{
    faults("error 0x3A 0x44 5\n");
    Fiscal_setStatus(0xFF, 0xFFFF);
    QFCommand cmd;
    ASSERT_GT(cmd.CmdGetInfo(), 0);
    EXPECT_EQ(Fiscal_execCommand(nullptr, &cmd, FISCAL_TIMEOUT_COMMAND), 0x44);
    EXPECT_EQ(cmd.GetSubError(), 0x05);
    EXPECT_EQ(Fiscal_getHardStatus(), cmd.GetHardStatus());
    EXPECT_NE(Fiscal_getDynStatus(), 0xFFFF);
}

TEST_F(FiscalExec, LostAnswerAndStoppedServiceGiveNegativeCodesAndCacheNothing)
{
    Fiscal_setTimeout(FISCAL_TIMEOUT_COMMAND, 1000);
    faults("noanswer 0x3A\n");
    Fiscal_setStatus(0x5A, 0x1234);
    {
        QFCommand cmd;
        ASSERT_GT(cmd.CmdGetInfo(), 0);
        EXPECT_LT(Fiscal_execCommand(nullptr, &cmd, FISCAL_TIMEOUT_COMMAND), 0);
    }
    stopEmulator();
    {
        QFCommand cmd;
        ASSERT_GT(cmd.CmdGetSerialNo(), 0);
        EXPECT_LT(Fiscal_execCommand(nullptr, &cmd, 1000), 0);
    }
    EXPECT_EQ(Fiscal_getHardStatus(), 0x5A);
    EXPECT_EQ(Fiscal_getDynStatus(), 0x1234);
    // The mutex was released on every path: a direct lock does not block.
    Fiscal_lock();
    Fiscal_unlock();
}

TEST_F(FiscalExec, FailedFfdReadIsTriedAgainOnTheNextUse)
{
    faults("error 0x3E 1 0 once\n");
    EXPECT_EQ(Fiscal_getFfdVersion(), 0);
    EXPECT_EQ(Fiscal_state()->ffdVersion, -1);
    EXPECT_EQ(Fiscal_getFfdVersion(), 4);
    EXPECT_EQ(Fiscal_state()->ffdVersion, 4);
}

TEST_F(FiscalExec, WaitingCountsAreCached)
{
    EXPECT_EQ(Fiscal_readWaitingDocs(), Fiscal_getWaitingDocs());
    // Outside marking mode nothing is asked and the cached count stays.
    Fiscal_state()->markingMode = 0;
    Fiscal_state()->oismWaiting = 7;
    EXPECT_EQ(Fiscal_readWaitingNotifs(), 7);
}

class FiscalFfd11 : public FiscalEmuTest {
protected:
    FiscalFfd11() { conf_ = "ffd 3\nmarking 1\n"; }
};

TEST_F(FiscalFfd11, MarkingModeIsOffAndParameter1290NeverAsked)
{
    EXPECT_EQ(Fiscal_getFfdVersion(), 3);
    // Any further register parameter read would be lost and leave the mode unknown.
    faults("noanswer 0x3E\n");
    EXPECT_EQ(Fiscal_isMarkingMode(), 0);
    EXPECT_EQ(Fiscal_state()->markingMode, 0);
}

class FiscalMarking : public FiscalEmuTest {
protected:
    FiscalMarking() { conf_ = "ffd 4\nmarking 1\n"; }
};

TEST_F(FiscalMarking, MarkingModeFromParameter1290AndRetriedAfterAFailure)
{
    EXPECT_EQ(Fiscal_getFfdVersion(), 4);
    faults("error 0x3E 1 0 once\n");
    EXPECT_EQ(Fiscal_isMarkingMode(), 0);
    EXPECT_EQ(Fiscal_state()->markingMode, -1);
    EXPECT_EQ(Fiscal_isMarkingMode(), 1);
    EXPECT_EQ(Fiscal_state()->markingMode, 1);
    // In marking mode the OISM count is asked (the emulator has none waiting).
    Fiscal_state()->oismWaiting = 9;
    EXPECT_EQ(Fiscal_readWaitingNotifs(), 0);
}
