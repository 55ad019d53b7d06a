// The simulated installation calls: application, upgrade and data packages unpacked into the
// sandbox, OS packages and public keys recorded under sim/, signed packages checked against the
// installed keys, the OS image installed at the reboot, removals, and the file-size call.
#include "platform/os/os_apps.h"
#include "platform/os/os_install.h"
#include "tests/support/package_builder.h"
#include "tests/support/sandbox_fixture.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "platform/os/os.h"
#include "platform/os/sandbox.h"

namespace {

// Each test starts with its own key pair: key_ signs packages, and pub_ is the matching public
// text that installKey() places in the sandbox. No key is installed until a test asks for it, so a
// test can look at signed packages both before and after the key is there.
class OsInstallTest : public SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        key_ = Pkg_newKey(&pub_);
    }
    void TearDown() override
    {
        EVP_PKEY_free(key_);
        SandboxTest::TearDown();
    }
    // Writes a package file into the public folder; its terminal path.
    std::string put(const std::string &name, const std::string &bytes)
    {
        writeFile("/data/public/" + name, bytes);
        return "/data/public/" + name;
    }
    // ASSERT_EQ returns from the function it stands in, so a failure here ends this helper but not
    // the test that called it.
    void installKey()
    {
        ASSERT_EQ(Sandbox_mkdirs("/sim/os_keys"), 0);
        writeFile("/sim/os_keys/vendor.pem", pub_);
    }
    // Owned by the fixture, which makes it in SetUp() and frees it in TearDown(). Tests lend it to
    // Pkg_sign() and must not free it.
    EVP_PKEY *key_ = nullptr;
    std::string pub_;
};

// The id carries the format, SBERzip and then SBER7z, so the second pass cannot succeed on the
// folder left by the first.
TEST_F(OsInstallTest, ApplicationPackagesOfBothFormatsAreUnpackedWithTheirRecord)
{
    for (const char *format : {"zip", "7z"}) {
        std::string id = std::string("SBER") + format;
        std::string pkg = Pkg_archive({{"appinfo", Pkg_appInfo(id, "Sber", "1.4.0", "02.03.2026")},
                                       {"bin/", ""},
                                       {"bin/sber", "ELF..."}},
                                      format);
        ASSERT_EQ(OsInstallFile(nullptr, put("sber.aip", pkg).c_str(), OS_INSTALL_APP), 0) << format;
        EXPECT_EQ(readFile("/data/app/" + id + "/bin/sber"), "ELF...");
        OsAppInfo apps[8];
        // The entry is looked up by id because the list may hold other applications and its order
        // is not part of the test.
        int n = OsGetAppInfo(apps, 8);
        bool seen = false;
        for (int i = 0; i < n; i++)
            if (id == apps[i].Id) {
                seen = true;
                EXPECT_STREQ(apps[i].Name, "Sber");
                // Version holds the date from the package, while the number 1.4.0 appears behind
                // the name in Info.
                EXPECT_STREQ(apps[i].Version, "02.03.2026");
                EXPECT_STREQ(apps[i].Info, "Sber 1.4.0");
            }
        EXPECT_TRUE(seen) << format;
    }
    // The call passed a null id, which the log shows as a dash; the last figure is the returned 0.
    EXPECT_NE(readFile("/sim/install.log").find("install 1 - /data/public/sber.aip 0"), std::string::npos);
}

TEST_F(OsInstallTest, AnInstallOverAnApplicationKeepsItsOtherFiles)
{
    writeFile("/data/app/VODUVIR/data/settings.xml", "<keep/>");
    std::string pkg = Pkg_archive({{"appinfo", Pkg_appInfo("VODUVIR", "VODUVIR", "3.3.0", "01.05.2026")},
                                   {"res/main.xml", "<menu/>"}});
    ASSERT_EQ(OsInstallFile("VODUVIR", put("VODUVIR.aip", pkg).c_str(), OS_INSTALL_APP), 0);
    EXPECT_EQ(readFile("/data/app/VODUVIR/data/settings.xml"), "<keep/>");
    EXPECT_EQ(readFile("/data/app/VODUVIR/res/main.xml"), "<menu/>");
    // Files the package does carry are written, so the record now describes 3.3.0, while
    // settings.xml, which it does not carry, stays as it was.
    EXPECT_NE(readFile("/data/app/VODUVIR/appinfo").find("desc=VODUVIR 3.3.0"), std::string::npos);
}

TEST_F(OsInstallTest, BadPackagesAreRefusedAndChangeNothing)
{
    // One refused call: the id asked for (null for whatever the package says), the package bytes,
    // the kind and the expected code. Empty bytes mean that there is to be no file at all.
    struct Case {
        const char *what, *id;
        std::string bytes;
        int kind, rc;
    } cases[] = {
        {"missing file", nullptr, "", OS_INSTALL_APP, OS_ERR_FILE_NOT_FOUND},
        {"not an archive", nullptr, "plain text, not an archive", OS_INSTALL_APP, OS_ERR_BAD_PACKAGE},
        {"no appinfo", nullptr, Pkg_archive({{"x", "1"}}), OS_INSTALL_APP, OS_ERR_BAD_PACKAGE},
        {"another id than asked", "VODUVIR", Pkg_archive({{"appinfo", "id=EVIL\n"}}), OS_INSTALL_APP,
         OS_ERR_BAD_PACKAGE},
        {"id with a slash", nullptr, Pkg_archive({{"appinfo", "id=../VODUVIR\n"}}), OS_INSTALL_APP,
         OS_ERR_BAD_PACKAGE},
        {"entry out of the folder", nullptr,
         Pkg_archive({{"appinfo", "id=EVIL\n"}, {"../../VODUVIR/data/settings.xml", "x"}}), OS_INSTALL_APP,
         OS_ERR_BAD_PACKAGE},
        {"absolute entry", nullptr, Pkg_archive({{"appinfo", "id=EVIL\n"}, {"/etc/x", "x"}}), OS_INSTALL_APP,
         OS_ERR_BAD_PACKAGE},
        {"upgrade of a missing app", nullptr, Pkg_archive({{"appinfo", "id=NOAPP\n"}}), OS_INSTALL_UPGRADE,
         OS_ERR_FILE_NOT_FOUND},
        {"data of a missing app", "NOAPP", Pkg_archive({{"a", "1"}}), OS_INSTALL_APPDATA, OS_ERR_FILE_NOT_FOUND},
        {"unknown kind", nullptr, Pkg_archive({{"appinfo", "id=EVIL\n"}}), 9, OS_ERR_INSTALL},
    };
    for (const Case &c : cases) {
        std::string path = "/data/public/bad.aip";
        // All rows share one path, so a row without bytes has to remove the file or it would
        // install a leftover.
        if (!c.bytes.empty())
            put("bad.aip", c.bytes);
        else
            unlink(hostPath(path).c_str());
        EXPECT_EQ(OsInstallFile(c.id, path.c_str(), c.kind), c.rc) << c.what;
    }
    // EVIL is the id inside several of the refused packages; a folder of that name would mean that
    // a refusal left something behind.
    EXPECT_FALSE(exists("/data/app/EVIL"));
    EXPECT_FALSE(exists("/data/app/VODUVIR/data/settings.xml"));
    EXPECT_FALSE(exists("/etc/x"));
}

TEST_F(OsInstallTest, SignedPackagesMustVerifyWithAnInstalledKey)
{
    std::string archive = Pkg_archive({{"appinfo", "id=SIGNED\n"}});
    std::string good = Pkg_sign(archive, key_);
    std::string tampered = good;
    // One bit changes inside the archive while the trailer at the end stays intact, so the refusal
    // comes from comparing signature and content.
    tampered[10] ^= 0x20;
    std::string other;
    EVP_PKEY *otherKey = Pkg_newKey(&other);
    // This signature is correct in itself, but its public key is not among the installed ones.
    std::string foreign = Pkg_sign(archive, otherKey);
    EVP_PKEY_free(otherKey);

    // No key installed yet: a signed package cannot be verified.
    EXPECT_EQ(OsInstallFile(nullptr, put("s.aip", good).c_str(), OS_INSTALL_APP), OS_ERR_SIGNATURE);
    installKey();
    EXPECT_EQ(OsInstallFile(nullptr, put("s.aip", tampered).c_str(), OS_INSTALL_APP), OS_ERR_SIGNATURE);
    EXPECT_EQ(OsInstallFile(nullptr, put("s.aip", foreign).c_str(), OS_INSTALL_APP), OS_ERR_SIGNATURE);
    // This has to be checked before the good package goes in, since that one creates the same
    // folder.
    EXPECT_FALSE(exists("/data/app/SIGNED"));
    EXPECT_EQ(OsInstallFile(nullptr, put("s.aip", good).c_str(), OS_INSTALL_APP), 0);
    EXPECT_TRUE(exists("/data/app/SIGNED/appinfo"));
    // A short file that only ends in the tag is no package.
    EXPECT_EQ(OsInstallFile(nullptr, put("t.aip", std::string("SIGNED_VER:1\0\0\0\0", 16)).c_str(), OS_INSTALL_APP),
              OS_ERR_BAD_PACKAGE);
}

TEST_F(OsInstallTest, OsPackagesKeysAndDataAreRecordedAndRemoved)
{
    std::string pkg = Pkg_archive({{"control", "Package: net-tools"}});
    ASSERT_EQ(OsInstallFile(nullptr, put("net.ipk", pkg).c_str(), OS_INSTALL_PACKAGE), 0);
    ASSERT_EQ(OsInstallFile(nullptr, put("net.ipk", pkg).c_str(), OS_INSTALL_PACKAGE), 0);   // again: one record
    std::string rec = readFile("/sim/os_packages");
    // rfind with position 0 matches at the very start or not at all, so this tests for a prefix:
    // the record begins with the bare file name and a space.
    EXPECT_EQ(rec.rfind("net.ipk ", 0), 0u) << rec;
    EXPECT_EQ(std::count(rec.begin(), rec.end(), '\n'), 1);
    // The package is named by its path here although the record holds the file name alone.
    // Applications further down are removed by id.
    EXPECT_EQ(OsUninstallFile("/data/public/net.ipk", OS_INSTALL_PACKAGE), 0);
    EXPECT_EQ(readFile("/sim/os_packages"), "");
    EXPECT_EQ(OsUninstallFile("/data/public/net.ipk", OS_INSTALL_PACKAGE), OS_ERR_FILE_NOT_FOUND);

    EXPECT_EQ(OsInstallFile(nullptr, put("k.pem", "not a key").c_str(), OS_INSTALL_KEY), OS_ERR_BAD_PACKAGE);
    // The PEM text is signed with its own private half; no other key has been installed in this
    // test.
    ASSERT_EQ(OsInstallFile(nullptr, put("k.pem", Pkg_sign(pub_, key_)).c_str(), OS_INSTALL_KEY), 0);
    EXPECT_EQ(readFile("/sim/os_keys/k.pem"), pub_);   // the key without its trailer

    // The application folder must exist first, because a data package for a missing application is
    // refused.
    ASSERT_EQ(Sandbox_mkdirs("/data/app/SBER"), 0);
    ASSERT_EQ(OsInstallFile("SBER", put("d.aip", Pkg_archive({{"terminal.cfg", "tid=1"}})).c_str(),
                            OS_INSTALL_APPDATA), 0);
    EXPECT_EQ(readFile("/data/app/SBER/data/terminal.cfg"), "tid=1");
    EXPECT_EQ(OsUninstallFile("SBER", OS_INSTALL_APP), 0);
    EXPECT_FALSE(exists("/data/app/SBER"));
    EXPECT_EQ(OsUninstallFile("SBER", OS_INSTALL_APP), OS_ERR_FILE_NOT_FOUND);
    // Joined to the folder of applications, both "../app" and the empty id would name that whole
    // folder. They must fail as bad arguments, and the neighbour checked below must still be
    // there.
    EXPECT_EQ(OsUninstallFile("../app", OS_INSTALL_APP), OS_ERR_INSTALL);
    EXPECT_EQ(OsUninstallFile("", OS_INSTALL_APP), OS_ERR_INSTALL);
    EXPECT_TRUE(exists("/data/app/VODUVIR"));
}

TEST_F(OsInstallTest, TheOsImageIsInstalledAtTheNextReboot)
{
    EXPECT_EQ(OsFirmwareUpgrade("/data/public/none.img"), OS_ERR_FILE_NOT_FOUND);
    ASSERT_EQ(OsFirmwareUpgrade(put("os.img", "IMAGE").c_str()), 0);
    EXPECT_EQ(readFile("/sim/os_firmware").rfind("pending os.img ", 0), 0u);
    // OsReboot() ends its process, so it runs in a child. Its effect is seen through the file in
    // the sandbox, which parent and child share.
    pid_t pid = fork();
    if (pid == 0)
        OsReboot();
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), OS_REBOOT_EXIT_STATUS);
    EXPECT_EQ(readFile("/sim/os_firmware").rfind("installed os.img ", 0), 0u);
    // The image is already marked installed, so applying again finds nothing pending and still
    // reports success.
    EXPECT_EQ(OsFirmware_applyPending(), 0);
}

TEST_F(OsInstallTest, FileSize)
{
    writeFile("/data/public/system.list", "12345");
    EXPECT_EQ(_SYS_FILE_SIZE_NAME("/data/public/system.list"), 5);
    // A missing file and a folder both give -1, so a caller can tell them from an empty file.
    EXPECT_EQ(_SYS_FILE_SIZE_NAME("/data/public/none"), -1);
    EXPECT_EQ(_SYS_FILE_SIZE_NAME("/data/public"), -1);
}

} // namespace
