// The simulated OS layer: sandbox mapping, atomic file replacement, properties, clock, reboot.
#include "platform/os/os.h"
#include "platform/os/sandbox.h"
#include "tests/support/sandbox_fixture.h"

#include <cstdlib>
#include <sys/stat.h>

class OsTest : public SandboxTest {};

TEST_F(OsTest, PathsMapIntoTheRoot)
{
    char buf[SANDBOX_PATH_MAX];
    EXPECT_EQ(std::string(Sandbox_path("/data/tmp/reqid", buf, sizeof buf)), root_ + "/data/tmp/reqid");
    // Relative names and names already inside the root stay as they are.
    EXPECT_STREQ(Sandbox_path("battery.xml", buf, sizeof buf), "battery.xml");
    std::string inside = root_ + "/sim/keys";
    EXPECT_EQ(std::string(Sandbox_path(inside.c_str(), buf, sizeof buf)), inside);
    // A result that does not fit is refused, never cut.
    char small[8];
    EXPECT_EQ(Sandbox_path("/data/tmp/reqid", small, sizeof small), nullptr);
    EXPECT_STREQ(small, "");
    unsetenv("VODUVIR_ROOT");
    EXPECT_STREQ(Sandbox_path("/data/tmp/reqid", buf, sizeof buf), "/data/tmp/reqid");
}

TEST_F(OsTest, AtomicWriteReplacesWholeAndSetsMode)
{
    writeFile("/data/tmp/f", "old content that is longer");
    ASSERT_EQ(Sandbox_writeFileAtomic("/data/tmp/f", "new", 3, 0600), 0);
    EXPECT_EQ(readFile("/data/tmp/f"), "new");
    EXPECT_FALSE(exists("/data/tmp/f.tmp"));
    struct stat st;
    ASSERT_EQ(Sandbox_stat("/data/tmp/f", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A folder that does not exist: failure, and nothing half-written.
    EXPECT_EQ(Sandbox_writeFileAtomic("/nowhere/f", "x", 1, 0600), -1);
}

TEST_F(OsTest, PropertiesReadWriteAndReplace)
{
    char v[OS_PROP_VALUE_MAX];
    EXPECT_EQ(OsRegGetValue("ro.fac.sn", v), 0);
    writeFile("/sim/properties", "ro.fac.sn=00012345\nro.fac.pn=PN-1\n");
    EXPECT_EQ(OsRegGetValue("ro.fac.sn", v), 8);
    EXPECT_STREQ(v, "00012345");
    EXPECT_EQ(OsRegGetValue("ro.fac", v), 0);  // a prefix is not a name
    EXPECT_EQ(OsRegSetValue("persist.sys.sleepwaittime", "3"), 0);
    EXPECT_EQ(OsRegSetValue("ro.fac.sn", "999"), 0);
    EXPECT_EQ(OsRegGetValue("ro.fac.sn", v), 3);
    EXPECT_STREQ(v, "999");
    EXPECT_EQ(OsRegGetValue("ro.fac.pn", v), 4);
    EXPECT_EQ(readFile("/sim/properties"), "ro.fac.pn=PN-1\npersist.sys.sleepwaittime=3\nro.fac.sn=999\n");
    // Names and values that would break the file are refused.
    EXPECT_EQ(OsRegSetValue("a=b", "1"), -1);
    EXPECT_EQ(OsRegSetValue("a", "1\nb=2"), -1);
    EXPECT_EQ(OsRegGetValue(nullptr, v), -1);
    char tiny[3];
    EXPECT_EQ(OsRegGetValue("ro.fac.sn", tiny, sizeof tiny), 2);  // cut to the buffer
}

TEST_F(OsTest, ClockCanBeSetWithoutTouchingTheMachine)
{
    OsTime t = {2031, 2, 28, 13, 45, 15, 0};
    ASSERT_EQ(OsSetTime(&t), 0);
    OsTime now;
    OsGetTime(&now);
    EXPECT_EQ(now.Year, 2031);
    EXPECT_EQ(now.Month, 2);
    EXPECT_EQ(now.Day, 28);
    EXPECT_EQ(now.Hour, 13);
    EXPECT_EQ(now.Minute, 45);
    EXPECT_NEAR(now.Second, 15, 2);
    OsTime bad = {2031, 13, 1, 0, 0, 0, 0};
    EXPECT_EQ(OsSetTime(&bad), -1);
}

TEST_F(OsTest, TicksAdvanceWithSleep)
{
    uint32_t a = OsGetTickCount();
    OsSleep(30);
    EXPECT_GE(OsGetTickCount() - a, 30u);
}

TEST_F(OsTest, RebootIsADistinctExit)
{
    EXPECT_EXIT(OsReboot(), ::testing::ExitedWithCode(OS_REBOOT_EXIT_STATUS), "");
}
