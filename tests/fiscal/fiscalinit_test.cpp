// Fiscal start-up against the emulator, without a UI: the loaded cache, the state after a
// firmware update and its recovery, an unusable FN, an open document, the "startsession" rule,
// and the reprint of an interrupted document.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "fiscal/backup.h"
#include "fiscal/fiscal.h"
#include "fiscal/fiscalinit.h"
#include "foundation/settings.h"
#include "platform/qf/qf.h"
#include "tests/fiscal/emu_fixture.h"

// Drives fiscal start-up against the emulated controller with no UI. Where a test needs a special
// state it first plants it, through faults(), a real command or a file on disk, and then calls
// Fiscal_loadState, Fiscal_recoverAfterUpdate or Fiscal_init. The outcome is read from the return
// value and from the cached getters, or by asking the controller again with a fresh QFCommand. The
// steps of a test depend on their order: what recovery has to bring back must be saved or loaded
// before faults() puts the controller into the updated state.
class FiscalStartup : public FiscalEmuTest {};

TEST_F(FiscalStartup, WorkingControllerFillsTheCache)
{
    // The expected values belong to the emulator's set-up, so a change to its serials, INN or
    // firmware build has to be repeated here.
    EXPECT_EQ(Fiscal_loadState(nullptr), 0);
    EXPECT_STREQ(Fiscal_getKktSerial(), "0001234567890123");
    EXPECT_STRNE(Fiscal_getRegNumber(), "");
    EXPECT_STREQ(Fiscal_getInn(), "7701234567");
    EXPECT_STREQ(Fiscal_getFnSerial(), "9999078900012345");
    EXPECT_EQ(Fiscal_getFirmwareBuild(), 412);
    EXPECT_EQ(Fiscal_getParam1(), 0x0010);
    EXPECT_EQ(Fiscal_getFfdVersion(), 4);
    EXPECT_NE(Fiscal_getHardStatus() & FISCAL_HARD_REGISTERED, 0);
}

TEST_F(FiscalStartup, FullStartWithoutUiReturnsTheRestoreResult)
{
    EXPECT_EQ(Fiscal_init(nullptr), 0);
    EXPECT_STRNE(Fiscal_getKktSerial(), "");
}

TEST_F(FiscalStartup, StateAfterFirmwareUpdateIsReportedAndRecovered)
{
    // Saved before the header is changed, so the saved set still holds the old header. Saving
    // after the change would make a restored header look the same as one left alone.
    ASSERT_EQ(Fiscal_saveKfnSettings(nullptr), 0);
    std::vector<const char *> lines = {"CHANGED"};
    QFCommand set;
    ASSERT_GT(set.CmdSetHeaderExt(lines.data(), 1), 0);
    ASSERT_EQ(Fiscal_execCommand(nullptr, &set, FISCAL_TIMEOUT_COMMAND), 0);

    faults("fwupdate 2\n");
    // Two numbers packed into one result: 0x44 in the upper byte and 2 in the lower, 0x4402 or
    // 17410.
    EXPECT_EQ(Fiscal_loadState(nullptr), 0x44 * 256 + 2);
    EXPECT_EQ(Fiscal_recoverAfterUpdate(nullptr), 0);
    // A second load shows that the controller itself has left the updated state, not just that
    // recovery returned 0.
    EXPECT_EQ(Fiscal_loadState(nullptr), 0);
    // The settings saved before the update are back, and their file is gone.
    QFCommand get;
    ASSERT_GT(get.CmdGetHeader(), 0);
    ASSERT_EQ(Fiscal_execCommand(nullptr, &get, FISCAL_TIMEOUT_COMMAND), 0);
    char line[128];
    get.GetFieldString(5, line, sizeof line);
    EXPECT_STRNE(line, "CHANGED");
    EXPECT_FALSE(exists("/data/app/VODUVIR/data/kfn_saved_sets"));
}

// Server times taken from the settings after an update keep the unit they were typed in: the
// controller's fields are 16 bits, so 70 s must not become 70000 ms.
TEST_F(FiscalStartup, ServerTimesFromTheSettingsKeepTheirUnit)
{
    writeFile("/data/app/VODUVIR/data/settings.xml",
              "<?xml version=\"1.0\"?><zentrova><shift><ofd period=\"120\" sendtime=\"70\" "
              "recvtime=\"1500\"/></shift></zentrova>");
    ASSERT_NE(Settings_load(nullptr), nullptr);
    QFCommand clear;
    // The zeros wipe the three times in the controller while port 7777 stays. Non-zero times after
    // recovery must therefore come from the settings file, and the port from the controller.
    ASSERT_GT(clear.CmdOFDSetParam("ofd.example", 7777, 0, 0, 0), 0);
    ASSERT_EQ(Fiscal_execCommand(nullptr, &clear, FISCAL_TIMEOUT_COMMAND), 0);

    faults("fwupdate 2\n");
    EXPECT_EQ(Fiscal_loadState(nullptr), 0x44 * 256 + 2);
    EXPECT_EQ(Fiscal_recoverAfterUpdate(nullptr), 0);
    QFCommand get;
    ASSERT_GT(get.CmdOFDGetParam(), 0);
    ASSERT_EQ(Fiscal_execCommand(nullptr, &get, FISCAL_TIMEOUT_COMMAND), 0);
    EXPECT_EQ(get.GetFieldHexW(5), 7777u);
    EXPECT_EQ(get.GetFieldHexW(6), 120u);
    // Receive comes before send in the controller's fields, the reverse of the attribute order in
    // the XML: 7 holds recvtime, 8 holds sendtime.
    EXPECT_EQ(get.GetFieldHexW(7), 1500u);
    EXPECT_EQ(get.GetFieldHexW(8), 70u);
    Settings_free();
}

TEST_F(FiscalStartup, FfdUpgradeStepClearsItsUpdateBit)
{
    faults("fwupdate 1\n");
    Fiscal_setFfdUpgrade(0);
    EXPECT_EQ(Fiscal_recoverAfterUpdate(nullptr), 1) << "without the FFD step the bit stays";
    Fiscal_setFfdUpgrade(1);
    EXPECT_EQ(Fiscal_recoverAfterUpdate(nullptr), 0);
    // The switch is global, so it is put back for the tests that follow.
    Fiscal_setFfdUpgrade(0);
}

TEST_F(FiscalStartup, OtherErrorOfTheRecoveryStartIsReported)
{
    // Without "once" the fault stays in force until faults("") clears it. The caller gets a plain
    // 1, not the controller's 0x22.
    faults("error 0x01 0x22 0\n");
    EXPECT_EQ(Fiscal_recoverAfterUpdate(nullptr), 1);
    faults("");
    EXPECT_EQ(Fiscal_recoverAfterUpdate(nullptr), 0);
}

TEST_F(FiscalStartup, OpenDocumentIsCancelled)
{
    QFCommand open;
    ASSERT_GT(open.CmdShiftOpen("Кассир", "", "", "", ""), 0);
    ASSERT_EQ(Fiscal_execCommand(nullptr, &open, FISCAL_TIMEOUT_PRINT), 0);
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    QFCommand r;
    ASSERT_GT(r.CmdReceiptOpen(&local, 0, "Кассир", "", "", "", 1, 0, "", ""), 0);
    ASSERT_EQ(Fiscal_execCommand(nullptr, &r, FISCAL_TIMEOUT_COMMAND), 0);
    // Guards the check at the end: without a document really open, a cleared bit would prove
    // nothing.
    ASSERT_NE(Fiscal_getDynStatus() & FISCAL_DYN_DOC_OPEN, 0);
    EXPECT_EQ(Fiscal_loadState(nullptr), 0);
    EXPECT_EQ(Fiscal_getDynStatus() & FISCAL_DYN_DOC_OPEN, 0);
}

TEST_F(FiscalStartup, ReprintOfTheInterruptedDocumentWithoutUiRemovesTheMarker)
{
    // An empty file will do, because the marker's presence is what counts here.
    writeFile("/data/tmp/flag_fiscal", "");
    EXPECT_EQ(Fiscal_init(nullptr), 0);
    EXPECT_FALSE(exists("/data/tmp/flag_fiscal"));
}
