// The simulated OS layer: sandbox mapping, atomic file replacement, properties, clock, reboot.
#include "platform/os/os.h"
#include "platform/os/os_apps.h"
#include "platform/os/sandbox.h"
#include "tests/support/sandbox_fixture.h"

#include <cstdlib>
#include <dirent.h>
#include <unistd.h>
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

// Links planted where the temporary file used to be, or at the file itself, never take the
// write anywhere else, and no temporary file stays behind.
TEST_F(OsTest, AtomicWriteFollowsNoPlantedLink)
{
    writeFile("/data/tmp/victim", "untouched");
    const std::string victim = hostPath("/data/tmp/victim");
    ASSERT_EQ(symlink(victim.c_str(), hostPath("/data/tmp/order.xml.tmp").c_str()), 0);
    ASSERT_EQ(Sandbox_writeFileAtomic("/data/tmp/order.xml", "order", 5, 0600), 0);
    EXPECT_EQ(readFile("/data/tmp/victim"), "untouched");
    EXPECT_EQ(readFile("/data/tmp/order.xml"), "order");
    // a link at the file's own name is replaced by the file
    ASSERT_EQ(symlink(victim.c_str(), hostPath("/data/tmp/link.xml").c_str()), 0);
    ASSERT_EQ(Sandbox_writeFileAtomic("/data/tmp/link.xml", "new", 3, 0644), 0);
    EXPECT_EQ(readFile("/data/tmp/victim"), "untouched");
    struct stat st;
    ASSERT_EQ(lstat(hostPath("/data/tmp/link.xml").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    int entries = 0;
    DIR *d = Sandbox_opendir("/data/tmp");
    ASSERT_NE(d, nullptr);
    while (struct dirent *e = readdir(d))
        entries += e->d_name[0] != '.';
    closedir(d);
    EXPECT_EQ(entries, 4);   // victim, order.xml.tmp (the planted link), order.xml, link.xml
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

TEST_F(OsTest, RunAppPassesTheArgumentsAsTheyStandWithoutAShell)
{
    ASSERT_EQ(Sandbox_mkdirs("/data/app/PROG"), 0);
    writeFile("/data/app/PROG/run",
              "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$VODUVIR_ROOT/sim/args\"\n"
              "ls /proc/self/fd > \"$VODUVIR_ROOT/sim/fds\"\nexit 3\n");
    ASSERT_EQ(chmod(hostPath("/data/app/PROG/run").c_str(), 0700), 0);
    const char *args[] = {"1", "$(touch gotcha)", "a b;c", "*"};
    EXPECT_EQ(OsRunApp("PROG", args, 4), 3);
    EXPECT_EQ(readFile("/sim/args"), "[1]\n[$(touch gotcha)]\n[a b;c]\n[*]\n");
    // the program gets no descriptor of ours beyond 0-2 (ls itself holds one more)
    std::string fds = readFile("/sim/fds");
    EXPECT_EQ(fds, "0\n1\n2\n3\n") << fds;

    EXPECT_EQ(OsRunApp("NONE", nullptr, 0), -1);
    EXPECT_EQ(OsRunApp("../PROG", nullptr, 0), -1);
    EXPECT_EQ(OsRunApp("PROG/x", nullptr, 0), -1);
    EXPECT_EQ(OsRunApp("PROG", args, OS_RUNAPP_ARGS_MAX + 1), -1);
    // the terminal keeps its own key without a sandbox, each sandbox has another
    int here = Sandbox_ipcKey(7721);
    EXPECT_NE(here, 7721);
    unsetenv("VODUVIR_ROOT");
    EXPECT_EQ(Sandbox_ipcKey(7721), 7721);
}
