// Battery monitor against the simulated battery (sim/battery, the voltage files under
// sys/class/power_supply/battery/ and "battery.xml" in the working directory, here the sandbox
// root). Every monitor is stopped through Batt_stop; waits are bounded.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "devices/batt.h"
#include "platform/ig/ig.h"
#include "platform/os/sandbox.h"
#include "tests/support/sandbox_fixture.h"

namespace {

// Writes the simulated battery's files and waits for the monitor to publish a matching status
// word, a percentage combined with the BATT_LOW and BATT_EXTERNAL flags. The curve test calls the
// conversion directly, while the others start a monitor that follows the files as they change.
// Such a test writes its files and builds an indicator first, because the start looks for both,
// and a stop returns the word to BATT_STATUS_INITIAL.
const int kVMin = 3400000, kVMax = 4200000;   // a range of 80 units per 1/10000

class BattTest : public SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
        // battery.xml is looked up in the working directory, so the test moves into the sandbox;
        // the old directory was saved just before for TearDown.
        ASSERT_EQ(chdir(root_.c_str()), 0);
        ui_ = igUI::Init(0);
        ASSERT_NE(ui_, nullptr);
        // This line holds no battery object, so a test that skips indicator() sees Batt_start
        // refuse.
        ui_->SetStatusLine(new igStatusLine(20, 0));
    }
    void TearDown() override
    {
        // The monitor stops first, while its status line and files still exist, and the directory
        // change leaves the sandbox before the base class tears it down.
        Batt_stop();
        ui_->SetStatusLine(nullptr);
        ASSERT_EQ(chdir(cwd_), 0);
        SandboxTest::TearDown();
    }

    // Puts a new status line with an object named "batlevel" in place and returns that object. It
    // has to run before Batt_start, which returns 0 without it.
    igStatusObject *indicator()
    {
        igStatusLine *line = new igStatusLine(20, 0);
        igBatLevel *bat = new igBatLevel(200, 0, 40, 20, nullptr);
        bat->SetName("batlevel");
        line->AddObject(bat);
        ui_->SetStatusLine(line);
        return line->FindObject("batlevel");
    }

    void forceType(int type)
    {
        writeFile("/battery.xml", "<?xml version=\"1.0\"?>\n<battery force_type=\"" +
                                      std::to_string(type) + "\"/>\n");
    }
    // Both limits are needed to turn voltage_now into a fraction: 3832000 lies 432000 above the
    // minimum in a range of 800000, which is 5400.
    void voltageRange()
    {
        ASSERT_EQ(Sandbox_mkdirs("/sys/class/power_supply/battery"), 0);
        writeFile("/sys/class/power_supply/battery/voltage_min", std::to_string(kVMin) + "\n");
        writeFile("/sys/class/power_supply/battery/voltage_max", std::to_string(kVMax) + "\n");
    }
    // The voltage of a fraction of the range (1/10000).
    void voltage(int fraction)
    {
        writeFile("/sys/class/power_supply/battery/voltage_now",
                  std::to_string(kVMin + fraction * 80) + "\n");
    }

    // Waits (bounded) for the status word.
    bool waitStatus(uint16_t word)
    {
        // 500 rounds of 10 ms give the monitor about five seconds; the check after the loop covers
        // a change during the last sleep.
        for (int i = 0; i < 500; i++) {
            if (Batt_getStatus() == word)
                return true;
            usleep(10000);
        }
        return Batt_getStatus() == word;
    }

    char cwd_[1024];
    igUI *ui_ = nullptr;
};

TEST(BattCurve, CurvesGivePercentAndLowFlag)
{
    // The low flag goes by the fraction and not the percentage: 4000 and 4001 both give 4, but
    // just the first is low. The linear curve cuts off, so 5099 gives 50.
    const struct {
        int curve, fraction;
        uint16_t word;
    } cases[] = {
        {BATT_CURVE_IS135, 6500, 52},
        {BATT_CURVE_IS135, 4000, 4 | BATT_LOW},
        {BATT_CURVE_IS135, 4001, 4},   // the curve's own low mark ends at 4000
        {BATT_CURVE_IS135, 5000, 5},
        {BATT_CURVE_IS135, 999, 0 | BATT_LOW},
        {BATT_CURVE_IS135, 9300, 100},
        {BATT_CURVE_IS135, 9301, 100},
        {BATT_CURVE_IS509, 5400, 10 | BATT_LOW},
        {BATT_CURVE_IS509, 6100, 28},
        {BATT_CURVE_IS509, 6800, 60},
        {BATT_CURVE_IS509, 2399, 0 | BATT_LOW},
        {BATT_CURVE_IS509, 9301, 100},
        {BATT_CURVE_LINEAR, 5099, 50},
        {BATT_CURVE_LINEAR, 10000, 100},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Batt_curvePercent(c.curve, c.fraction), c.word)
            << "curve " << c.curve << " fraction " << c.fraction;
}

TEST_F(BattTest, WithoutTheIndicatorNothingStarts)
{
    writeFile("/sim/battery", "50 0\n");
    EXPECT_EQ(Batt_start(nullptr), 0);
    EXPECT_EQ(Batt_start(ui_), 0);
    // Leaves time for a monitor started by mistake to change the word.
    usleep(600000);
    EXPECT_EQ(Batt_getStatus(), BATT_STATUS_INITIAL);
}

TEST_F(BattTest, VoltageOnBatteryNeverRisesAndExternalPowerUsesTheOsLevels)
{
    forceType(4);   // curve IS135
    voltageRange();
    voltage(6500);
    writeFile("/sim/battery", "50 0\n");
    igStatusObject *bat = indicator();
    ASSERT_EQ(Batt_start(ui_), 1);
    EXPECT_EQ(bat->GetDrawCallback(), &Batt_drawIndicator);
    ASSERT_TRUE(waitStatus(52));

    voltage(4000);
    ASSERT_TRUE(waitStatus(4 | BATT_LOW));
    // Drawing sets the text and colour as well as returning the word, so it must come before those
    // checks.
    EXPECT_EQ(Batt_drawIndicator(bat), 4 | BATT_LOW);
    EXPECT_STREQ(bat->GetText(), "4");
    EXPECT_EQ(bat->GetTextColor(), 0xFC10);

    voltage(9301);   // a rising reading on battery is not believed
    // The absence of a change cannot be polled for, so this is a fixed wait.
    usleep(1200000);
    EXPECT_EQ(Batt_getStatus(), 4 | BATT_LOW);

    // on external power the OS level counts (50 percent is level 2: 40)
    writeFile("/sim/battery", "50 1\n");
    ASSERT_TRUE(waitStatus(40 | BATT_EXTERNAL));
    EXPECT_EQ(Batt_drawIndicator(bat), 40 | BATT_EXTERNAL);
    EXPECT_STREQ(bat->GetText(), "");

    // back on battery the first reading is taken as it is
    writeFile("/sim/battery", "50 0\n");
    // voltage_now still holds 9301 from the ignored rise, which now gives 100 because the time on
    // external power ended the comparison with the older reading.
    ASSERT_TRUE(waitStatus(100));
    EXPECT_EQ(Batt_drawIndicator(bat), 100);
    EXPECT_STREQ(bat->GetText(), "100");
    EXPECT_EQ(bat->GetTextColor(), 0xFFFF);
}

TEST_F(BattTest, DetectedVoltageSourceFollowsTheDefaultCurve)
{
    writeFile("/sim/properties", "ro.fac.hwver=45.2\n");   // 45: curve IS509
    voltageRange();
    voltage(5400);
    writeFile("/sim/battery", "80 0\n");
    indicator();
    ASSERT_EQ(Batt_start(ui_), 1);
    // The 10 can come from the voltage curve alone, as the OS reports 80 percent.
    ASSERT_TRUE(waitStatus(10 | BATT_LOW));
}

TEST_F(BattTest, ChipAndOsLevels)
{
    // The two bms numbers are a charge and its full value: 300 of 1000 gives 30, 1200 is capped at
    // 100, and a full value of 0 gives 0 with the low flag.
    const struct {
        const char *battery;
        const char *skip;
        uint16_t word;
    } cases[] = {
        {"50 0\nbms 300 1000\n", nullptr, 30},
        {"50 0\nbms 1200 1000\n", nullptr, 100},
        {"50 0\nbms 0 0\n", nullptr, 0 | BATT_LOW},
        {"50 0\nbms 300 1000\n", "1", 40},   // detection skipped: OS levels
        {"50 0\nlevel 5\n", nullptr, 0 | BATT_LOW},
        {"50 0\nlevel 0\n", nullptr, 5},
        {"100 2\n", nullptr, 100 | BATT_EXTERNAL},
    };
    for (const auto &c : cases) {
        writeFile("/sim/battery", c.battery);
        indicator();
        ASSERT_EQ(Batt_start(ui_, c.skip), 1);
        EXPECT_TRUE(waitStatus(c.word)) << c.battery << " gave " << Batt_getStatus();
        Batt_stop();
        // The reset keeps the next round from matching a word left by this one.
        EXPECT_EQ(Batt_getStatus(), BATT_STATUS_INITIAL);
    }
}

TEST_F(BattTest, ForcedOsLevelsWinOverTheChip)
{
    forceType(1);
    writeFile("/sim/battery", "20 0\nbms 900 1000\n");   // 20 percent is level 1: 15
    indicator();
    ASSERT_EQ(Batt_start(ui_), 1);
    // The chip's 900 of 1000 would have given 90.
    ASSERT_TRUE(waitStatus(15));
}

} // namespace
