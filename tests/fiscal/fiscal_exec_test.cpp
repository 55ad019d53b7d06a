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
