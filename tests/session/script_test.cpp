// The update script: the INI reader, the six steps in their order through the OS installation
// calls (real archives, the sandbox's records), refused names and unsigned keys, failing steps
// that leave the rest running, the log window and closing form, the deleted script and the one
// reboot.
#include "session/script.h"

#include "foundation/settings.h"
#include "platform/os/os.h"
#include "platform/os/sandbox.h"
#include "foundation/path.h"
#include "tests/support/package_builder.h"
#include "tests/ui/ui_fixture.h"

namespace {

// Each test lays package files and an update script into the public folder, hands control to
// Script_run and then judges the outcome from the install log, the files left on disk and, when a
// UI is passed, the text on the screen. The fixture holds a new signing key for each test, but the
// code under test learns of it only after signingKeyInSettings has written and loaded settings
// that name it. Success of the full script ends the process, so that run needs a child process,
// while the other runs return 0.
class ScriptTest : public UiTest {
protected:
    void SetUp() override
    {
        UiTest::SetUp();
        key_ = Pkg_newKey(&pub_);
    }
    void TearDown() override
    {
        // EVP_PKEY_free accepts null, so this also holds when no key was made.
        EVP_PKEY_free(key_);
        Settings_free();
        UiTest::TearDown();
    }
    void put(const std::string &name, const std::string &bytes) { writeFile("/data/public/" + name, bytes); }
    void script(const std::string &text) { put("system.list", text); }
    // Must return void, because ASSERT_NE leaves the function without a value.
    void signingKeyInSettings()
    {
        writeFile(std::string(PATH_DATA_DIR) + "update.pem", pub_);
        writeFile(SETTINGS_FILE, "<?xml version=\"1.0\"?><zentrova dt=\"2026-01-01 00:00:00\">"
                                 "<update key=\"update.pem\"/></zentrova>");
        ASSERT_NE(Settings_load(nullptr), nullptr);
    }
    std::string log() { return readFile("/sim/install.log"); }
    EVP_PKEY *key_ = nullptr;
    std::string pub_;
};

TEST_F(ScriptTest, IniValues)
{
    // The text packs in the awkward cases: a key ahead of any section, blanks around name and
    // value, a carriage return, and an id given twice, first empty.
    writeFile("/data/public/x.ini", "key=outside\n[os]\n  package = os.img \r\n[app0]\nid=\nid=SBER\n"
                                    "[app1]\nlong=0123456789\n");
    // A size of 5 leaves room for four characters and the terminator, so "0123456789" comes back
    // as "0123" with result 4. The early "key" does not belong to [os], the empty id is passed
    // over for SBER, and "OS" does not match "os".
    struct {
        const char *section, *key, *value;
        size_t size;
    } cases[] = {
        {"os", "package", "os.img", 512}, {"os", "key", "", 512},      {"app0", "id", "SBER", 512},
        {"app1", "long", "0123", 5},      {"none", "package", "", 512}, {"OS", "package", "", 512},
    };
    for (const auto &c : cases) {
        // The junk shows that a miss really writes an empty string instead of leaving the buffer
        // alone.
        char v[512] = "junk";
        EXPECT_EQ(Ini_getValue("/data/public/x.ini", c.section, c.key, v, c.size), (int)strlen(c.value))
            << c.section << "/" << c.key;
        EXPECT_STREQ(v, c.value);
    }
    char v[8];
    EXPECT_EQ(Ini_getValue("/data/public/none.ini", "os", "package", v, sizeof v), 0);
}

TEST_F(ScriptTest, TheSixStepsRunInTheirOrderThenTheTerminalReboots)
{
    signingKeyInSettings();
    ASSERT_EQ(Sandbox_mkdirs("/data/app/OLDAPP"), 0);
    ASSERT_EQ(Sandbox_mkdirs("/data/app/SBER"), 0);
    // Registers old.ipk beforehand, so that the removal step has a package to remove.
    writeFile("/sim/os_packages", "old.ipk 00\n");
    put("os.img", "IMAGE");
    put("vendor.pem", Pkg_sign(pub_, key_));
    put("net.ipk", Pkg_archive({{"control", "net"}}));
    put("new.aip", Pkg_archive({{"appinfo", Pkg_appInfo("NEWAPP", "New", "1.0.0", "01.01.2026")}}));
    put("sber.upg", Pkg_archive({{"appinfo", Pkg_appInfo("SBER", "Sber", "2.0.0", "01.01.2026")}}));
    put("sber.dat", Pkg_archive({{"tid.cfg", "1"}}));
    // Sections in another order than the steps: the steps decide.
    script("[app0]\npackage=new.aip\n[app1]\nupgrade1=sber.upg\n[app2]\nid=SBER\nappdata1=sber.dat\n"
           "[ipkg-install]\nfile1=net.ipk\n[us_puk]\npuk0=vendor.pem\n[os]\npackage=os.img\n"
           "[app-remove]\napp1=OLDAPP\n[ipkg-remove]\npkg1=old.ipk\n");
    // The reboot ends only the child process. Its work is checked through files, since changes it
    // makes in memory never reach this process.
    EXPECT_EXIT(Script_run(nullptr, nullptr), ::testing::ExitedWithCode(OS_REBOOT_EXIT_STATUS), "");
    // The final number on the install and remove lines is the result. Firmware is handed over
    // third but takes effect last, at the reboot, and the data archive's line carries the id SBER
    // where the others have a dash.
    EXPECT_EQ(log(), "remove 3 /data/public/old.ipk 0\n"
                     "remove 1 OLDAPP 0\n"
                     "install firmware - /data/public/os.img 0\n"
                     "install 4 - /data/public/vendor.pem 0\n"
                     "install 3 - /data/public/net.ipk 0\n"
                     "install 1 - /data/public/new.aip 0\n"
                     "install 5 - /data/public/sber.upg 0\n"
                     "install 2 SBER /data/public/sber.dat 0\n"
                     "firmware installed at reboot\n");
    EXPECT_TRUE(exists("/data/app/NEWAPP/appinfo"));
    EXPECT_TRUE(exists("/data/app/SBER/data/tid.cfg"));
    EXPECT_FALSE(exists("/data/app/OLDAPP"));
    // What gets installed is the bare key, without the signature that Pkg_sign added.
    EXPECT_EQ(readFile("/sim/os_keys/vendor.pem"), pub_);
    // rfind from position 0 is a prefix test, so the rest of the record is left open.
    EXPECT_EQ(readFile("/sim/os_firmware").rfind("installed os.img", 0), 0u);
    // The script and every file it installed are gone from the public folder.
    for (const char *f : {"system.list", "os.img", "vendor.pem", "net.ipk", "new.aip", "sber.upg", "sber.dat"})
        EXPECT_FALSE(exists(std::string("/data/public/") + f)) << f;
}

TEST_F(ScriptTest, FailuresAndRefusalsAreLoggedTheRestRunsAndNothingReboots)
{
    igUI *ui = makeUi();
    ASSERT_NE(ui, nullptr);
    put("plain.pem", pub_);   // a key without a signature
    writeFile("/data/app/VODUVIR/data/keep.aip", "keep");
    script("[ipkg-remove]\npkg1=../../app/VODUVIR/data/keep.aip\n"
           "[app-remove]\napp1=VODUVIR/data\n"
           "[us_puk]\npuk0=plain.pem\n"
           "[ipkg-install]\nfile1=missing.ipk\n"
           "[app0]\npackage=/data/app/VODUVIR/data/keep.aip\n");
    // Called directly, without a child process: a reboot here would end the whole test program.
    EXPECT_EQ(Script_run(ui, nullptr), 0);
    std::string screen = igSim_screenText();
    EXPECT_NE(screen.find(utf8("FORM ОБНОВЛЕНИЕ ЗАВЕРШЕНО")), std::string::npos) << screen;
    for (const char *line : {"СКРИПТ: /data/public/system.list",
                             "ОТКЛОНЕНО '../../app/VODUVIR/data/keep.aip': НЕДОПУСТИМОЕ ИМЯ",
                             "ОТКЛОНЕНО 'VODUVIR/data': НЕДОПУСТИМОЕ ИМЯ",
                             "СБОЙ (-2204) установки puk0\\nНЕ ЗАДАН КЛЮЧ ПРОВЕРКИ ПОДПИСИ ОБНОВЛЕНИЙ",
                             "СБОЙ (-2201) установки missing.ipk\\nФайл не найден.",
                             "ОТКЛОНЕНО '/data/app/VODUVIR/data/keep.aip'", "\\nОБНОВЛЕНИЕ ЗАВЕРШЕНО"})
        EXPECT_NE(screen.find(utf8(line)), std::string::npos) << line << "\n" << screen;
    EXPECT_EQ(readFile("/data/app/VODUVIR/data/keep.aip"), "keep");
    EXPECT_TRUE(exists("/data/app/VODUVIR/data"));
    EXPECT_FALSE(exists("/data/public/system.list"));
    // A key file that failed to install is deleted all the same, unlike keep.aip, whose name was
    // refused.
    EXPECT_FALSE(exists("/data/public/plain.pem"));
    // Only missing.ipk got as far as the installation call. The refused names and the unsigned key
    // were stopped earlier and so left no record.
    EXPECT_EQ(log(), "install 3 - /data/public/missing.ipk -2201\n");
}

TEST_F(ScriptTest, ListsEndAtTheFirstEmptyKeyAndMissingScriptsDoNothing)
{
    ASSERT_EQ(Sandbox_mkdirs("/data/app/OLDAPP"), 0);
    put("d.aip", Pkg_archive({{"x", "1"}}));
    // The empty app1 ends the removal list, so app2 is never acted on and OLDAPP stays.
    script("[app-remove]\napp1=\napp2=OLDAPP\n[app0]\nid=OLDAPP\n[app1]\npackage=d.aip\n");
    EXPECT_EQ(Script_run(nullptr, nullptr), 0);
    EXPECT_TRUE(exists("/data/app/OLDAPP"));
    EXPECT_TRUE(exists("/data/public/d.aip"));   // app0 yields nothing: step 6 ends before app1
    EXPECT_FALSE(exists("/data/public/system.list"));
    EXPECT_EQ(log(), "");

    igUI *ui = makeUi();
    // Counted after makeUi, so drawing done while the UI is set up does not matter.
    unsigned before = igSim_drawCount();
    // Relies on the first run having deleted system.list, the script used when no name is given.
    EXPECT_EQ(Script_run(ui, nullptr), 0);       // no script: no window
    put("empty.list", "");
    EXPECT_EQ(Script_run(ui, "empty.list"), 0);
    EXPECT_EQ(igSim_drawCount(), before);
}

TEST_F(ScriptTest, TheLogKeepsWithinItsSize)
{
    char log[SCRIPT_LOG_SIZE] = "";
    std::string entry(500, 'x');
    // Eight entries make 4000 characters. A ninth would not fit and is dropped whole rather than
    // cut, as are the remaining eleven.
    for (int i = 0; i < 20; i++)
        Update_logf(nullptr, log, "%s", entry.c_str());
    EXPECT_EQ(strlen(log), 8u * 500);
    // 4000 + 95 = 4095 fills the log to its last usable character, so the single "z" after it is
    // dropped.
    Update_logf(nullptr, log, "%s", std::string(95, 'y').c_str());
    EXPECT_EQ(strlen(log), 4095u);
    Update_logf(nullptr, log, "z");
    EXPECT_EQ(strlen(log), 4095u);
    // With neither window nor log the call must simply return.
    Update_logf(nullptr, nullptr, "z");
}

} // namespace
