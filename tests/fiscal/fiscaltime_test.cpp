// The terminal and controller clocks against the emulator: setting both, an open shift that
// keeps the controller's clock, the busy answer sent once more, and the start-up sync.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "fiscal/fiscal.h"
#include "fiscal/fiscaltime.h"
#include "platform/os/os.h"
#include "tests/fiscal/emu_fixture.h"

namespace {

// Checks how the terminal and controller clocks are set from one another. Fiscal_setDateTime goes
// to the controller first and to the terminal after it, so a refusal or a lost answer leaves the
// terminal alone, while an open shift skips just the controller. Fiscal_syncTerminalClock works
// the other way and copies a clearly different controller time to the terminal. The two helpers
// produce the strings the clock commands take: 15 March 2026, 10:30 becomes "150326" and "1030".
std::string dateOf(const OsTime &t)
{
    char b[8];
    std::snprintf(b, sizeof b, "%02d%02d%02d", t.Day, t.Month, t.Year % 100);
    return b;
}

// Seconds are dropped, so a controller set from this string may lag the given time by up to 59
// seconds.
std::string timeOf(const OsTime &t)
{
    char b[8];
    std::snprintf(b, sizeof b, "%02d%02d", t.Hour, t.Minute);
    return b;
}

} // namespace

class FiscalClockSet : public FiscalEmuTest {};

TEST_F(FiscalClockSet, SetsTheControllerAndThenTheTerminal)
{
    ASSERT_EQ(Fiscal_setDateTime(nullptr, "150326", "1030"), 0);
    ASSERT_EQ(Fiscal_readControllerTime(nullptr), 0);
    EXPECT_STREQ(Fiscal_controllerDate(), "150326");
    // Hour and tens of minutes only: the clock may tick on from 10:30 before it is read back.
    EXPECT_EQ(std::string(Fiscal_controllerTime()).substr(0, 3), "103");
    OsTime t;
    OsGetTime(&t);
    EXPECT_EQ(t.Year, 2026);
    EXPECT_EQ(t.Month, 3);
    EXPECT_EQ(t.Day, 15);
    EXPECT_EQ(t.Hour, 10);
}

TEST_F(FiscalClockSet, ControllerBusyOnceIsSentAgain)
{
    // The test does not repeat the call, so the second sending has to happen inside
    // Fiscal_setDateTime.
    faults("busy 0x42\n");
    EXPECT_EQ(Fiscal_setDateTime(nullptr, "010227", "0800"), 0);
    ASSERT_EQ(Fiscal_readControllerTime(nullptr), 0);
    EXPECT_STREQ(Fiscal_controllerDate(), "010227");
}

TEST_F(FiscalClockSet, OpenShiftKeepsTheControllerClock)
{
    ASSERT_EQ(Fiscal_readControllerTime(nullptr), 0);
    // Copied into a string, because the controller's time is read again before the comparison.
    std::string ctrl = Fiscal_controllerDate();
    // Just the cached status is changed; no shift is opened in the emulator. The decision to spare
    // the controller's clock thus rests on the cached bit.
    Fiscal_setStatus(Fiscal_getHardStatus(), FISCAL_DYN_SHIFT_OPEN);
    EXPECT_EQ(Fiscal_setDateTime(nullptr, "010130", "0000"), 0);
    OsTime t;
    OsGetTime(&t);
    EXPECT_EQ(t.Year, 2030) << "the terminal clock is set all the same";
    Fiscal_setStatus(0, 0);
    ASSERT_EQ(Fiscal_readControllerTime(nullptr), 0);
    EXPECT_EQ(std::string(Fiscal_controllerDate()), ctrl);
}

TEST_F(FiscalClockSet, ExchangeErrorLeavesTheTerminalClock)
{
    OsTime before;
    OsGetTime(&before);
    faults("noanswer 0x42\n");
    // Shortened so that the unanswered command gives up sooner.
    Fiscal_setTimeout(FISCAL_TIMEOUT_COMMAND, 1000);
    // A failed exchange is negative, while a refusal by the controller comes back as its positive
    // error code, such as 0x31 in the last test.
    EXPECT_LT(Fiscal_setDateTime(nullptr, "010135", "0000"), 0);
    OsTime after;
    OsGetTime(&after);
    EXPECT_EQ(after.Year, before.Year);
}

TEST_F(FiscalClockSet, StartupSyncTakesTheControllerTimeWithSecondFifteen)
{
    // Controller 30 minutes ahead of the terminal.
    OsTime now;
    OsGetTime(&now);
    OsTime ahead = now;
    ahead.Minute += 30;
    // Carries the minutes into the hour: 10:45 plus 30 gives 75, which becomes 11:15.
    if (ahead.Minute >= 60) {
        ahead.Minute -= 60;
        ahead.Hour += 1;
    }
    if (ahead.Hour > 23) { // keep the test simple near midnight: move both to noon
        now.Hour = 12;
        now.Minute = 0;
        ASSERT_EQ(OsSetTime(&now), 0);
        ahead = now;
        ahead.Minute = 30;
    }
    // Sent as a raw command, because Fiscal_setDateTime would move the terminal too and remove the
    // difference under test.
    QFCommand set;
    ASSERT_GT(set.CmdSetDateTime(dateOf(ahead).c_str(), timeOf(ahead).c_str()), 0);
    ASSERT_EQ(Fiscal_execCommand(nullptr, &set, FISCAL_TIMEOUT_COMMAND), 0);

    Fiscal_syncTerminalClock(nullptr);
    OsTime t;
    OsGetTime(&t);
    EXPECT_EQ(t.Hour, ahead.Hour);
    EXPECT_EQ(t.Minute, ahead.Minute);
    // The sync sets second 15; the five seconds above it allow for the time that passes before the
    // clock is read.
    EXPECT_GE(t.Second, 15);
    EXPECT_LE(t.Second, 20);
}

TEST_F(FiscalClockSet, NoSyncWithinFiveMinutes)
{
    OsTime now;
    OsGetTime(&now);
    QFCommand set;
    ASSERT_GT(set.CmdSetDateTime(dateOf(now).c_str(), timeOf(now).c_str()), 0);
    ASSERT_EQ(Fiscal_execCommand(nullptr, &set, FISCAL_TIMEOUT_COMMAND), 0);
    // The stored offset changes when the terminal clock is set, not as time passes, so comparing
    // it avoids a race with the ticking clock.
    std::string offset = readFile("/sim/clock_offset");
    Fiscal_syncTerminalClock(nullptr);
    EXPECT_EQ(readFile("/sim/clock_offset"), offset);
}

TEST_F(FiscalClockSet, RefusedTimeLeavesTheTerminalClock)
{
    OsTime before;
    OsGetTime(&before);
    faults("error 0x42 0x31 0\n");
    EXPECT_EQ(Fiscal_setDateTime(nullptr, "010135", "0000"), 0x31);
    OsTime after;
    OsGetTime(&after);
    EXPECT_EQ(after.Year, before.Year);
}
