// USB storage against the simulated disks of the OS layer: a disk is the folder sim/usb/<name>/
// of the sandbox; mounting shows its files under /mnt/<name>/.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "devices/usb.h"
#include "platform/os/os.h"
#include "platform/os/os_storage.h"
#include "platform/os/sandbox.h"
#include "tests/support/sandbox_fixture.h"

namespace {

// Exercises stick mounting, the OS mount calls beneath it, file copying and reading, and the check
// that a path lies on the stick. A disk is a sandbox folder, and a mount appears as a symbolic
// link in place of the mount directory, so isLink tells a real mount from a plain directory.
// Usb_mountStick refuses when /mnt/sda1 exists, and Usb_unmountStick clears it whether or not a
// disk is mounted there, which lets the teardown run it after each test. The copy and read tests
// need no mount.
class UsbTest : public SandboxTest {
protected:
    void TearDown() override
    {
        Usb_unmountStick();
        SandboxTest::TearDown();
    }

    // Plugs in the disk /dev/block/<name> holding one file (a path on the disk).
    void plugDisk(const std::string &name, const std::string &file = "", const std::string &body = "")
    {
        // The folder alone makes the disk, so a call with just a name plugs in an empty one.
        ASSERT_EQ(Sandbox_mkdirs(("/sim/usb/" + name).c_str()), 0);
        if (!file.empty()) {
            std::string path = "/sim/usb/" + name + "/" + file;
            // Creates the parent folders first: for "zentrova/settings.xml" on sda1 this is
            // /sim/usb/sda1/zentrova.
            ASSERT_EQ(Sandbox_mkdirs(path.substr(0, path.rfind('/')).c_str()), 0);
            writeFile(path, body);
        }
    }

    bool isLink(const std::string &terminalPath) const
    {
        struct stat st;
        // lstat looks at the link itself, so a link whose disk folder is gone still counts as one.
        return lstat(hostPath(terminalPath).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    }
};

TEST_F(UsbTest, MountShowsTheDiskAndUnmountRemovesTheDirectory)
{
    plugDisk("sda1", "zentrova/settings.xml", "<?xml version=\"1.0\"?><zentrova/>");
    ASSERT_EQ(Usb_mountStick(), USB_MOUNTED);
    EXPECT_STREQ(Usb_getMountPath(), "/mnt/sda1/");
    EXPECT_EQ(readFile("/mnt/sda1/zentrova/settings.xml"), "<?xml version=\"1.0\"?><zentrova/>");

    // A write through the mount reaches the disk, like a real one.
    writeFile("/mnt/sda1/note.txt", "kept");
    EXPECT_EQ(readFile("/sim/usb/sda1/note.txt"), "kept");

    // Mounted already: the directory exists, nothing more is tried.
    EXPECT_EQ(Usb_mountStick(), USB_DIR_EXISTS);

    Usb_unmountStick();
    EXPECT_FALSE(exists("/mnt/sda1")) << "the mount directory is removed";
    EXPECT_FALSE(isLink("/mnt/sda1"));
    EXPECT_EQ(readFile("/sim/usb/sda1/zentrova/settings.xml"), "<?xml version=\"1.0\"?><zentrova/>")
        << "the disk keeps its files";
    Usb_unmountStick(); // nothing mounted: nothing happens
    EXPECT_STREQ(Usb_getMountPath(), "/mnt/sda1/") << "the last successful mount is remembered";

    // And it mounts again.
    EXPECT_EQ(Usb_mountStick(), USB_MOUNTED);
}

TEST_F(UsbTest, NoStickGivesOneAndLeavesNoDirectory)
{
    EXPECT_EQ(Usb_mountStick(), USB_NO_DEVICE);
    // The failed attempt must leave nothing behind, because a remaining directory would make the
    // next one return USB_DIR_EXISTS.
    EXPECT_FALSE(exists("/mnt/sda1"));
    // The SD card does not count as the stick.
    plugDisk("mmcblk0p1");
    EXPECT_EQ(Usb_mountStick(), USB_NO_DEVICE);
    EXPECT_FALSE(exists("/mnt/sda1"));
}

TEST_F(UsbTest, StickPluggedInDuringTheWaitIsMounted)
{
    // The disk appears 150 ms after the thread starts, while Usb_mountStick is still waiting for a
    // device.
    std::thread later([this] {
        OsSleep(150);
        plugDisk("sda1", "a.txt", "A");
    });
    int rc = Usb_mountStick();
    // Joining before the checks makes sure a.txt is written, even if the mount succeeded as soon
    // as the disk folder appeared.
    later.join();
    EXPECT_EQ(rc, USB_MOUNTED);
    EXPECT_EQ(readFile("/mnt/sda1/a.txt"), "A");
}

TEST_F(UsbTest, LeftoverMountDirectoryRefusesTheMount)
{
    plugDisk("sda1", "a.txt", "A");
    ASSERT_EQ(Sandbox_mkdirs("/mnt/sda1"), 0);
    EXPECT_EQ(Usb_mountStick(), USB_DIR_EXISTS);
    EXPECT_FALSE(isLink("/mnt/sda1")) << "no mount was tried";
    EXPECT_FALSE(exists("/mnt/sda1/a.txt"));

    // Unmounting clears the leftover, and the next mount works.
    Usb_unmountStick();
    EXPECT_FALSE(exists("/mnt/sda1"));
    EXPECT_EQ(Usb_mountStick(), USB_MOUNTED);
}

TEST_F(UsbTest, MountWhoseDiskWentAwayStillCountsAsMounted)
{
    plugDisk("sda1", "a.txt", "A");
    ASSERT_EQ(Usb_mountStick(), USB_MOUNTED);
    // Removing the folder leaves the mount as a link to nothing. The next attempt must still see
    // it, which a test that follows links would not.
    ASSERT_EQ(system(("rm -rf '" + hostPath("/sim/usb/sda1") + "'").c_str()), 0);
    EXPECT_EQ(Usb_mountStick(), USB_DIR_EXISTS);
    Usb_unmountStick();
    EXPECT_FALSE(isLink("/mnt/sda1"));
    EXPECT_FALSE(exists("/mnt/sda1"));
}

TEST_F(UsbTest, OsMountChecksItsArguments)
{
    plugDisk("sda1");
    plugDisk("mmcblk0p1", "card.txt", "SD");
    ASSERT_EQ(Sandbox_mkdirs("/mnt/x"), 0);
    ASSERT_EQ(Sandbox_mkdirs("/mnt/full"), 0);
    writeFile("/mnt/full/f", "f");
    writeFile("/mnt/file", "f");

    // Each row spoils one argument of a valid call. The device has to be a single name directly
    // under /dev/block/, so ".." and "a/b" are refused, and the directory must be absolute, not
    // the root, existing and empty.
    struct Case {
        const char *device, *dir, *fs;
        int rc;
    } cases[] = {
        {"/dev/block/sda1", "/mnt/x/", "ntfs", OS_ERR_USB_MOUNT},
        {"/dev/block/sdb1", "/mnt/x/", "vfat", OS_ERR_USB_NOT_FOUND},
        {"/dev/block/..", "/mnt/x/", "vfat", OS_ERR_BAD_POINTER},
        {"/dev/block/a/b", "/mnt/x/", "vfat", OS_ERR_BAD_POINTER},
        {"/tmp/sda1", "/mnt/x/", "vfat", OS_ERR_BAD_POINTER},
        {nullptr, "/mnt/x/", "vfat", OS_ERR_BAD_POINTER},
        {"/dev/block/sda1", "mnt/x", "vfat", OS_ERR_BAD_POINTER},
        {"/dev/block/sda1", "/", "vfat", OS_ERR_BAD_POINTER},
        {"/dev/block/sda1", "/mnt/missing/", "vfat", OS_ERR_USB_MOUNT},
        {"/dev/block/sda1", "/mnt/file", "vfat", OS_ERR_USB_MOUNT},
        {"/dev/block/sda1", "/mnt/full/", "vfat", OS_ERR_USB_BUSY},
    };
    for (const Case &c : cases)
        EXPECT_EQ(OsMount(c.device, c.dir, c.fs, 144, nullptr), c.rc)
            << (c.device ? c.device : "null") << " on " << c.dir << " as " << c.fs;
    // None of the refused calls may have turned the directory into a mount.
    EXPECT_FALSE(isLink("/mnt/x"));

    // The SD card mounts the same way; a second mount on the directory is refused.
    ASSERT_EQ(OsMount("/dev/block/mmcblk0p1", "/mnt/x/", "vfat", 144, nullptr), 0);
    EXPECT_EQ(readFile("/mnt/x/card.txt"), "SD");
    EXPECT_EQ(OsMount("/dev/block/sda1", "/mnt/x/", "vfat", 144, nullptr), OS_ERR_USB_BUSY);
    EXPECT_EQ(OsUmount("/mnt/x/", 2), 0);
    EXPECT_FALSE(isLink("/mnt/x"));
    EXPECT_TRUE(exists("/mnt/x")) << "the empty directory stays after the unmount";
    EXPECT_EQ(OsUmount("/mnt/x/", 2), OS_ERR_USB_NOT_MOUNTED);

    // A link that OsMount did not make is not a mount.
    ASSERT_EQ(symlink("/etc", hostPath("/mnt/other").c_str()), 0);
    EXPECT_EQ(OsUmount("/mnt/other", 2), OS_ERR_USB_NOT_MOUNTED);
    // The foreign link must survive the refused unmount.
    EXPECT_TRUE(isLink("/mnt/other"));
}

TEST_F(UsbTest, CopyFile)
{
    // The i / 256 term shifts the pattern in each run of 256 bytes, so lost or swapped blocks
    // show: byte 0 is 0, byte 256 is 1 and byte 4096 is 16.
    std::string big(10000, 0);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (char)(i * 7 + i / 256);
    // The result is the number of bytes copied. The sizes 4096 and 4097 lie on both sides of a
    // likely buffer limit, where a last short piece is easily lost.
    struct Case {
        std::string body;
        int rc;
    } cases[] = {
        {"", 0},
        {"x", 1},
        {std::string(4096, 'b'), 4096},
        {std::string(4097, 'c'), 4097},
        {big, 10000},
    };
    for (const Case &c : cases) {
        writeFile("/data/tmp/src", c.body);
        // Without this the target of the previous round could be mistaken for one made by this
        // copy.
        Sandbox_unlink("/data/tmp/dst");
        EXPECT_EQ(Usb_copyFile("/data/tmp/src", "/data/tmp/dst"), c.rc) << c.body.size();
        if (c.rc == 0)
            EXPECT_FALSE(exists("/data/tmp/dst")) << "an empty source creates no target";
        else
            EXPECT_EQ(readFile("/data/tmp/dst"), c.body) << c.body.size();
    }

    // A longer old target is truncated.
    writeFile("/data/tmp/dst", std::string(20000, 'o'));
    writeFile("/data/tmp/src", "new");
    EXPECT_EQ(Usb_copyFile("/data/tmp/src", "/data/tmp/dst"), 3);
    EXPECT_EQ(readFile("/data/tmp/dst"), "new");
    // The target is removed so that the next copy creates it and the mode checked is the one given
    // at creation.
    Sandbox_unlink("/data/tmp/dst");
    EXPECT_EQ(Usb_copyFile("/data/tmp/src", "/data/tmp/dst"), 3);
    // 0133 covers execute for everyone and write for group and others: 0644 passes, while 0755
    // would leave 0111.
    EXPECT_EQ(fileMode("/data/tmp/dst") & 0133, 0) << "readable by the installer, executable by nobody";

    // A missing source gives 0, the same as an empty one, so callers cannot tell the two apart by
    // the result.
    EXPECT_EQ(Usb_copyFile("/data/tmp/missing", "/data/tmp/dst2"), 0);
    EXPECT_FALSE(exists("/data/tmp/dst2"));
    EXPECT_EQ(Usb_copyFile("/data/tmp/src", "/data/nofolder/dst"), USB_COPY_TARGET);
    EXPECT_EQ(Usb_copyFile(nullptr, "/data/tmp/dst"), 0);
    // A source that opens but cannot be read (a folder, when its file system gives it a size).
    struct stat st;
    ASSERT_EQ(Sandbox_stat("/data/app", &st), 0);
    // The size of a folder depends on the file system. With a size of 0 it is treated like an
    // empty file, otherwise the read fails.
    EXPECT_EQ(Usb_copyFile("/data/app", "/data/tmp/dst3"), st.st_size > 0 ? USB_COPY_READ : 0);
}

TEST_F(UsbTest, CopyFromAnUnreadableSource)
{
    // Permission bits do not stop root, so the open would succeed and the test would prove
    // nothing.
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads every file";
    writeFile("/data/tmp/locked", "secret");
    ASSERT_EQ(chmod(hostPath("/data/tmp/locked").c_str(), 0), 0);
    // Unlike a missing source, one that exists but cannot be opened is reported as an error.
    EXPECT_EQ(Usb_copyFile("/data/tmp/locked", "/data/tmp/dst"), USB_COPY_SOURCE);
    EXPECT_FALSE(exists("/data/tmp/dst"));
}

TEST_F(UsbTest, ReadFile)
{
    std::string out = "old";
    writeFile("/data/tmp/src", std::string(5000, 'r'));
    EXPECT_EQ(Usb_readFile("/data/tmp/src", &out, 5000), 5000);
    EXPECT_EQ(out, std::string(5000, 'r'));
    // The limit is inclusive: 5000 bytes fit in 5000 but not in 4999, and then the output is
    // emptied instead of holding a part.
    EXPECT_EQ(Usb_readFile("/data/tmp/src", &out, 4999), USB_COPY_TOO_LARGE);
    EXPECT_EQ(out, "");
    EXPECT_EQ(Usb_readFile("/data/tmp/missing", &out, 100), 0);
    EXPECT_EQ(Usb_readFile("/data/tmp/missing/deeper", &out, 100), 0);
    writeFile("/data/tmp/empty", "");
    EXPECT_EQ(Usb_readFile("/data/tmp/empty", &out, 100), 0);
    // The limit is generous here, so the refusal is due to the kind of file and not its size.
    EXPECT_EQ(Usb_readFile("/data/app", &out, 100000), USB_COPY_SOURCE) << "a folder";
    ASSERT_EQ(symlink(hostPath("/data/tmp/src").c_str(), hostPath("/data/tmp/link").c_str()), 0);
    EXPECT_EQ(Usb_readFile("/data/tmp/link", &out, 100000), USB_COPY_SOURCE) << "a link";
}

TEST_F(UsbTest, IsInsideResolvesLinks)
{
    plugDisk("sda1", "zentrova/settings.xml", "x");
    writeFile("/data/tmp/outside", "o");
    ASSERT_EQ(Usb_mountStick(), USB_MOUNTED);
    ASSERT_EQ(symlink(hostPath("/data/tmp").c_str(), hostPath("/sim/usb/sda1/escape").c_str()), 0);
    // The link lies in sim/usb/sda1/zentrova, so four steps up reach the sandbox root and the
    // target is data/tmp/outside.
    ASSERT_EQ(symlink("../../../../data/tmp/outside", hostPath("/sim/usb/sda1/zentrova/up").c_str()), 0);

    // Paths are judged by where they really lead, through "..", a linked folder or a linked file.
    // The mount directory itself is not inside, and a path that does not exist gives 0.
    struct Case {
        const char *path;
        int inside;
    } cases[] = {
        {"/mnt/sda1/zentrova/settings.xml", 1},
        {"/mnt/sda1//zentrova/settings.xml", 1},
        {"/mnt/sda1/zentrova", 1},
        {"/mnt/sda1/", 0},
        {"/mnt/sda1/zentrova/../../../data/tmp/outside", 0},
        {"/mnt/sda1/escape/outside", 0},
        {"/mnt/sda1/zentrova/up", 0},
        {"/mnt/sda1/zentrova/missing.xml", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Usb_isInside("/mnt/sda1/", c.path), c.inside) << c.path;
    EXPECT_EQ(Usb_isInside(nullptr, "/mnt/sda1/zentrova"), 0);
}

} // namespace
