// Settings import from a USB disk: the checks of the file taken over, and the whole dialog up to
// the reboot (exit status 75), driven by a script that answers what the screen shows. A disk is
// the folder sim/usb/sda1/ of the sandbox.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "devices/usb.h"
#include "foundation/settings.h"
#include "platform/ig/ig.h"
#include "platform/os/os.h"
#include "platform/os/sandbox.h"
#include "session/startup.h"
#include "session/usbimport.h"
#include "tests/ui/ui_fixture.h"

namespace {

const char kData[] = "/data/app/VODUVIR/data/";
const char kTarget[] = "/data/app/VODUVIR/data/settings.xml";
const char kOld[] = "<?xml version=\"1.0\"?>\n<zentrova info=\"old\"/>\n";
const char kNew[] = u8"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    u8"<zentrova dt=\"2026-12-19 10:00:00\" info=\"с флешки\">"
                    u8"<connections><c1 type=\"eth\" password=\"p@ss\"/></connections></zentrova>\n";

class UsbImportTest : public UiTest {
protected:
    void SetUp() override
    {
        UiTest::SetUp();
        Startup_installHooks(); // the settings load reaches the import through its hook
        std::ifstream f(std::string(VODUVIR_SOURCE_DIR) + "/res/default/res/" USB_IMPORT_DIALOG);
        std::stringstream s;
        s << f.rdbuf();
        ASSERT_FALSE(s.str().empty());
        writeFile(std::string("/data/app/VODUVIR/res/") + USB_IMPORT_DIALOG, s.str());
    }
    void TearDown() override
    {
        Usb_unmountStick();
        igSim_setTickHook(nullptr, nullptr);
        UiTest::TearDown();
    }

    void plugDisk() { ASSERT_EQ(Sandbox_mkdirs("/sim/usb/sda1"), 0); }
    void putOnDisk(const std::string &path, const std::string &body)
    {
        plugDisk();
        std::string full = "/sim/usb/sda1/" + path;
        ASSERT_EQ(Sandbox_mkdirs(full.substr(0, full.rfind('/')).c_str()), 0);
        writeFile(full, body);
    }
    mode_t modeOf(const char *terminalPath) const
    {
        struct stat st;
        return stat(hostPath(terminalPath).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
};

// ---- the checks of one file ------------------------------------------------------------------

TEST_F(UsbImportTest, ImportFileTakesOverOnlyAUsableSettingsDocument)
{
    const std::string notFound = u8"Файл zentrova/settings.xml не найден!";
    const std::string notSettings = u8"Файл zentrova/settings.xml не является файлом настроек!";
    struct Case {
        const char *what;
        const char *diskFile;  // path on the disk, null: none
        std::string body;
        std::string box;       // the error box, empty: taken over
    } cases[] = {
        {"no folder", nullptr, "", notFound},
        {"other folder", "other/settings.xml", kNew, notFound},
        {"empty file", "zentrova/settings.xml", "", notFound},
        {"not XML", "zentrova/settings.xml", "settings, honestly", notSettings},
        {"cut short", "zentrova/settings.xml", "<?xml version=\"1.0\"?><zentrova><a>", notSettings},
        {"other root", "zentrova/settings.xml", "<?xml version=\"1.0\"?><other/>", notSettings},
        {"root without declaration", "zentrova/settings.xml", "<zentrova/>", notSettings},
        {"broken UTF-8", "zentrova/settings.xml", "<?xml version=\"1.0\"?><zentrova info=\"\xC0\xFF\"/>",
         notSettings},
        {"too large", "zentrova/settings.xml",
         "<?xml version=\"1.0\"?><zentrova>" + std::string(USB_IMPORT_MAX_SIZE, ' ') + "</zentrova>",
         notSettings},
        {"usable", "zentrova/settings.xml", kNew, ""},
    };
    igUI *ui = makeUi();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(system(("rm -rf '" + hostPath("/sim/usb") + "'").c_str()), 0);
        plugDisk();
        if (c.diskFile)
            putOnDisk(c.diskFile, c.body);
        writeFile(kTarget, kOld);
        ASSERT_EQ(Usb_mountStick(), USB_MOUNTED);
        igSim_pushKey(IG_KEY_ENTER); // closes the box, when there is one
        int rc = Usb_importFile(ui, "settings.xml", kData, "zentrova");
        Usb_unmountStick();
        if (c.box.empty()) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(readFile(kTarget), c.body);
            EXPECT_EQ(modeOf(kTarget), 0600u) << "the settings hold passwords";
            EXPECT_FALSE(exists(std::string(kTarget) + ".tmp"));
            igSim_clearQueue();
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(readFile(kTarget), kOld) << "the old settings stay";
            std::string screen = igSim_screenText();
            EXPECT_NE(screen.find(u8"FORM ОШИБКА [ALERT]"), std::string::npos) << screen;
            EXPECT_NE(screen.find(c.box), std::string::npos) << screen;
            EXPECT_EQ(igSim_queueSize(), 0) << "the box took the key";
        }
    }
}

TEST_F(UsbImportTest, ImportFileStaysOnTheDisk)
{
    writeFile("/data/tmp/settings.xml", kNew);
    putOnDisk("zentrova/real.xml", kNew);
    ASSERT_EQ(symlink(hostPath("/data/tmp").c_str(), hostPath("/sim/usb/sda1/away").c_str()), 0);
    ASSERT_EQ(symlink(hostPath("/data/tmp/settings.xml").c_str(),
                      hostPath("/sim/usb/sda1/zentrova/settings.xml").c_str()), 0);
    ASSERT_EQ(symlink("real.xml", hostPath("/sim/usb/sda1/zentrova/inner.xml").c_str()), 0);
    ASSERT_EQ(Usb_mountStick(), USB_MOUNTED);
    struct Case {
        const char *file, *folder;
    } cases[] = {
        {"settings.xml", "zentrova"},      // a link to a file off the disk
        {"settings.xml", "away"},          // a folder link off the disk
        {"inner.xml", "zentrova"},         // a link, even one that stays on the disk
        {"../zentrova/real.xml", "zentrova"},
        {"real.xml", ".."},
        {"real.xml", "."},
        {"", "zentrova"},
        {"real.xml", ""},
        {nullptr, "zentrova"},
        {"real.xml", nullptr},
    };
    for (const Case &c : cases) {
        writeFile(kTarget, kOld);
        EXPECT_EQ(Usb_importFile(nullptr, c.file, kData, c.folder), -1)
            << (c.folder ? c.folder : "null") << "/" << (c.file ? c.file : "null");
        EXPECT_EQ(readFile(kTarget), kOld);
    }
    // The plain name works, and "real.xml" lands under its own name.
    EXPECT_EQ(Usb_importFile(nullptr, "real.xml", kData, "zentrova"), 0);
    EXPECT_EQ(readFile("/data/app/VODUVIR/data/real.xml"), kNew);
}

TEST_F(UsbImportTest, ImportFileMakesTheDataFolder)
{
    ASSERT_EQ(system(("rm -rf '" + hostPath("/data/app/VODUVIR/data") + "'").c_str()), 0);
    putOnDisk("zentrova/settings.xml", kNew);
    ASSERT_EQ(Usb_mountStick(), USB_MOUNTED);
    EXPECT_EQ(Usb_importFile(nullptr, "settings.xml", kData, "zentrova"), 0);
    EXPECT_EQ(readFile(kTarget), kNew);
}

TEST_F(UsbImportTest, ImportFileWithoutAMountFindsNothing)
{
    putOnDisk("zentrova/settings.xml", kNew);
    writeFile(kTarget, kOld);
    // Nothing mounted in this process yet, or the disk unmounted since.
    if (!*Usb_getMountPath()) {
        EXPECT_EQ(Usb_importFile(nullptr, "settings.xml", kData, "zentrova"), -1);
    }
    ASSERT_EQ(Usb_mountStick(), USB_MOUNTED);
    Usb_unmountStick();
    EXPECT_EQ(Usb_importFile(nullptr, "settings.xml", kData, "zentrova"), -1);
    EXPECT_EQ(readFile(kTarget), kOld);
}

TEST_F(UsbImportTest, NoDialogNoImport)
{
    Sandbox_unlink((std::string("/data/app/VODUVIR/res/") + USB_IMPORT_DIALOG).c_str());
    EXPECT_EQ(Usb_importSettings(nullptr, kData, "zentrova"), -1);
    igUI *ui = makeUi();
    igSim_pushKey(IG_KEY_ENTER); // the loader's error box
    EXPECT_EQ(Usb_importSettings(ui, kData, "zentrova"), -1);
    EXPECT_NE(igSim_screenText().find(u8"НЕ УДАЛОСЬ СОЗДАТЬ ДИАЛОГ"), std::string::npos);
}

// ---- the whole dialog ------------------------------------------------------------------------

// A script of the child process of a death test: each step waits until the screen shows `expect`
// (and not `reject`), then acts. Every screen seen is appended to a file in the sandbox, so the
// parent can check the order after the child's exit; a script that waits too long ends the child
// with status 3.
struct Step {
    const char *expect;
    const char *reject;
    void (*act)(const std::string &root);
};

struct Script {
    std::vector<Step> steps;
    size_t next = 0;
    int idle = 0;
    std::string root, last;

    void log(const std::string &line) const
    {
        std::ofstream f(root + "/sim/usbimport.log", std::ios::app);
        f << line << "\n";
    }
};

void runScript(void *context)
{
    Script *s = static_cast<Script *>(context);
    if (igSim_queueSize() > 0)
        return;
    std::string screen = igSim_screenText();
    if (screen != s->last) {
        s->last = screen;
        s->log("SCREEN\n" + screen);
    }
    if (s->next < s->steps.size()) {
        const Step &st = s->steps[s->next];
        if (screen.find(st.expect) != std::string::npos
            && (!st.reject || screen.find(st.reject) == std::string::npos)) {
            s->log("STEP " + std::to_string(s->next));
            s->next++;
            s->idle = 0;
            st.act(s->root);
            return;
        }
    }
    if (++s->idle > 2000) {
        s->log("STUCK at step " + std::to_string(s->next));
        _exit(3);
    }
}

void pressEnter(const std::string &) { igSim_pushKey(IG_KEY_ENTER); }
void pressEsc(const std::string &) { igSim_pushKey(IG_KEY_ESC); }
void plugEmptyDisk(const std::string &root)
{
    (void)system(("mkdir -p '" + root + "/sim/usb/sda1'").c_str());
    igSim_pushKey(IG_KEY_ENTER);
}
void putSettings(const std::string &root)
{
    (void)system(("mkdir -p '" + root + "/sim/usb/sda1/zentrova'").c_str());
    std::ofstream(root + "/sim/usb/sda1/zentrova/settings.xml", std::ios::binary) << kNew;
    igSim_pushKey(IG_KEY_ENTER);
}

const char kAsk[] = u8"в папке zentrova";
const char kDone[] = u8"[info2]";

class UsbImportFlowTest : public UsbImportTest {
protected:
    std::string log() const { return readFile("/sim/usbimport.log"); }

    // In the child of a death test: runs the import (or the settings loader that calls it) with
    // the script; returns only when the import came back instead of rebooting.
    void runImport(const std::vector<Step> &steps, bool viaSettingsLoad)
    {
        igUI *ui = makeUi();
        static Script script;
        script.root = root_;
        script.steps = steps;
        igSim_setTickHook(runScript, &script);
        if (viaSettingsLoad)
            Settings_load(ui);
        else
            Usb_importSettings(ui, kData, "zentrova");
    }

    // The steps found in the log in order, each once.
    void expectSteps(size_t count) const
    {
        std::string text = log();
        size_t at = 0;
        for (size_t i = 0; i < count; i++) {
            at = text.find("STEP " + std::to_string(i) + "\n", at);
            ASSERT_NE(at, std::string::npos) << "step " << i << " not reached:\n" << text;
        }
        EXPECT_EQ(text.find("STUCK"), std::string::npos) << text;
    }
};

TEST_F(UsbImportFlowTest, AsksUntilADiskWithSettingsIsThenReboots)
{
    writeFile(kTarget, "not settings");
    const std::vector<Step> steps = {
        {kAsk, kDone, pressEsc},                                      // not 1: asked again
        {kAsk, kDone, pressEnter},                                    // no disk
        {u8"ВНЕШНИЙ USB-ДИСК НЕ ПОДКЛЮЧЕН\\n\\nПОДСОЕДИНИТЕ USB-ДИСК", nullptr,
         plugEmptyDisk},
        {kAsk, kDone, pressEnter},                                    // no folder
        {u8"Файл zentrova/settings.xml не найден!", nullptr, putSettings},
        {kAsk, kDone, pressEnter},                                    // taken over
        {kDone, "[info1]", pressEnter},
    };
    EXPECT_EXIT((runImport(steps, false), _exit(4)), ::testing::ExitedWithCode(OS_REBOOT_EXIT_STATUS), "")
        << log();
    expectSteps(7);
    EXPECT_EQ(readFile(kTarget), kNew);
    EXPECT_EQ(modeOf(kTarget), 0600u);
    EXPECT_FALSE(exists("/mnt/sda1")) << "the disk is unmounted before the reboot";
    EXPECT_EQ(readFile("/sim/usb/sda1/zentrova/settings.xml"), kNew) << "the disk keeps its file";
    // The request names the folder after the dialog's own text.
    EXPECT_NE(log().find(u8"с файлом settings.xml в папке zentrova\""), std::string::npos) << log();
    // And the loader takes the imported file.
    EXPECT_NE(Settings_load(nullptr), nullptr);
    EXPECT_STREQ(Settings_getDt(), "2026-12-19 10:00:00");
    Settings_free();
}

TEST_F(UsbImportFlowTest, SettingsLoadWithoutSettingsImportsAndReboots)
{
    // No settings file at all, the disk plugged in, and a mount directory left over from an
    // interrupted run: the first try clears it, the second mounts.
    Sandbox_unlink(kTarget);
    putOnDisk("zentrova/settings.xml", kNew);
    ASSERT_EQ(Sandbox_mkdirs("/mnt/sda1"), 0);
    const std::vector<Step> steps = {
        {kAsk, kDone, pressEnter},
        {u8"ВНЕШНИЙ USB-ДИСК НЕ ПОДКЛЮЧЕН", nullptr, pressEnter},
        {kAsk, kDone, pressEnter},
        {kDone, "[info1]", pressEnter},
    };
    EXPECT_EXIT((runImport(steps, true), _exit(4)), ::testing::ExitedWithCode(OS_REBOOT_EXIT_STATUS), "")
        << log();
    expectSteps(4);
    EXPECT_EQ(readFile(kTarget), kNew);
    EXPECT_FALSE(exists("/mnt/sda1"));
}

} // namespace
