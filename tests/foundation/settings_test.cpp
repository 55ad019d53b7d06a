// The settings document: load, path reads, changes under the mutex, safe save, the "terminal"
// section and the reboot when there are no settings.
#include "foundation/settings.h"
#include "foundation/xml.h"
#include "platform/ig/ig.h"
#include "platform/os/os.h"
#include "platform/os/sandbox.h"
#include "session/startup.h"
#include "tests/support/sandbox_fixture.h"

#include <cstring>
#include <csignal>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

namespace {

// Runs the settings document through its whole life: a file is written into the sandbox, loaded
// into one process-wide tree, read by slash paths, changed, saved and loaded again. Saving is
// tested under failure, a leftover temporary file, a kill and parallel changes. Loading also has
// effects outside the tree, on terminal properties, the background image and the reboot, and these
// go through hooks that must be installed first. Since tree and hooks outlive a test, the fixtures
// free or reset them in TearDown.
const char kFile[] = "/data/app/VODUVIR/data/settings.xml";

// Written as Mini-XML writes a tree (an empty element as "<name />"), so that a save gives the
// same bytes back.
const char kSample[] =
    u8"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<zentrova dt=\"2026-4-17 10:20:30\" info=\"pilot\">\n"
    "  <printer width=\"48\" />\n"
    "  <shift round=\"0\"><ofd host=\"ofd.example\" port=\"7777\" /><oism host=\"oism\" /></shift>\n"
    "  <shift><ofd host=\"second\" /></shift>\n"
    "  <auth login=\"admin\" password=\"s3cr&amp;t\" />\n"
    "  <init><backimage>back.png</backimage></init>\n"
    "  <note>  text with  spaces\n kept ф</note>\n"
    "</zentrova>\n";

class Settings : public SandboxTest {
protected:
    // The loader's import, reboot, backlight and hosts steps are the session's hooks.
    void SetUp() override
    {
        SandboxTest::SetUp();
        Startup_installHooks();
    }
    void TearDown() override
    {
        // The tree is process-wide, so it is dropped here; otherwise the test that expects no
        // document would find the one of an earlier test.
        Settings_free();
        SandboxTest::TearDown();
    }
    // Gives an empty string both for a property that is not set and for one set to nothing,
    // because the read must return a positive length.
    std::string prop(const char *name)
    {
        char v[OS_PROP_VALUE_MAX];
        return OsRegGetValue(name, v, sizeof v) > 0 ? v : "";
    }
};

TEST_F(Settings, LoadsAndReadsBySlashPath)
{
    writeFile(kFile, kSample);
    mxml_node_t *root = Settings_load(nullptr);
    ASSERT_NE(root, nullptr);
    // The loader hands out the module's own tree, not a copy. It is released through
    // Settings_free, so the tests do not delete it themselves.
    EXPECT_EQ(root, Settings_root());
    EXPECT_STREQ(mxmlGetElement(root), "zentrova");

    EXPECT_STREQ(Settings_getAttr("printer", "width"), "48");
    EXPECT_STREQ(Settings_getAttr("shift/ofd", "host"), "ofd.example"); // the first "shift" only
    // Entities are decoded on reading: the file holds "s3cr&amp;t".
    EXPECT_STREQ(Settings_getAttr("auth", "password"), "s3cr&t");
    EXPECT_EQ(Settings_getShiftOfd(), Settings_findNode("shift/ofd"));
    EXPECT_STREQ(mxmlElementGetAttr(Settings_getShiftOism(), "host"), "oism");
    EXPECT_STREQ(mxmlGetOpaque(Settings_findNode("note")), u8"  text with  spaces\n kept ф");
    EXPECT_STREQ(Settings_getDt(), "2026-4-17 10:20:30");
    EXPECT_STREQ(Settings_getInfo(), "pilot");

    // A path with an empty part finds nothing instead of stopping at the parent, and names are
    // case-sensitive.
    EXPECT_EQ(Settings_findNode("shift/"), nullptr);
    EXPECT_EQ(Settings_findNode(""), nullptr);
    EXPECT_EQ(Settings_findNode(nullptr), nullptr);
    EXPECT_EQ(Settings_findNode("Printer"), nullptr);
    EXPECT_EQ(Settings_getAttr("printer", nullptr), nullptr);
    EXPECT_EQ(Settings_getAttr("printer", "height"), nullptr);
    EXPECT_EQ(Settings_getAttr("nosuch", "width"), nullptr);
}

TEST_F(Settings, GettersWithoutDocument)
{
    EXPECT_EQ(Settings_root(), nullptr);
    EXPECT_EQ(Settings_findNode("printer"), nullptr);
    EXPECT_EQ(Settings_getAttr("printer", "width"), nullptr);
    // These two getters return an empty string when there is nothing to give, while
    // Settings_getAttr returns null. Callers may print the former unchecked but must test the
    // latter.
    ASSERT_NE(Settings_getDt(), nullptr);
    EXPECT_STREQ(Settings_getDt(), "");
    EXPECT_STREQ(Settings_getInfo(), "");
    Settings_setAttr("printer", "width", "1"); // nothing to change
    EXPECT_EQ(Settings_root(), nullptr);
    // Saving without a document fails and must not create an empty file, which the next load would
    // treat as unusable settings.
    EXPECT_EQ(Settings_save(), -1);
    EXPECT_FALSE(exists(kFile));

    writeFile(kFile, "<?xml version=\"1.0\"?><zentrova/>");
    ASSERT_NE(Settings_load(nullptr), nullptr);
    EXPECT_STREQ(Settings_getDt(), "");
    EXPECT_STREQ(Settings_getInfo(), "");
}

TEST_F(Settings, SaveWritesTheTreeBackUnchanged)
{
    writeFile(kFile, kSample);
    ASSERT_NE(Settings_load(nullptr), nullptr);
    ASSERT_EQ(Settings_save(), 0);
    EXPECT_EQ(readFile(kFile), kSample);
}

TEST_F(Settings, SaveReplacesTheFileOwnerOnly)
{
    writeFile(kFile, kSample);
    // The wide mode shows that a save sets 0600 itself and does not take over the rights of the
    // file it replaces.
    chmod(hostPath(kFile).c_str(), 0777);
    ASSERT_NE(Settings_load(nullptr), nullptr);
    Settings_setAttr("auth", "token", "abc");
    ASSERT_EQ(Settings_save(), 0);
    struct stat st;
    ASSERT_EQ(Sandbox_stat(kFile, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(exists(std::string(kFile) + ".tmp"));
    EXPECT_NE(readFile(kFile).find("token=\"abc\""), std::string::npos);
}

TEST_F(Settings, FailedSaveKeepsTheOldFile)
{
    writeFile(kFile, kSample);
    ASSERT_NE(Settings_load(nullptr), nullptr);
    Settings_setAttr("printer", "width", "32");
    // The temporary file cannot be written.
    {
        // Sixteen bytes are far less than the document, so the write breaks off part way. The
        // block ends the limit before the file is read again.
        FileSizeLimit limit(16);
        EXPECT_EQ(Settings_save(), -1);
    }
    EXPECT_EQ(readFile(kFile), kSample);
}

TEST_F(Settings, LeftoverOfAnInterruptedSaveDoesNotMatter)
{
    // A power cut during a save leaves at most a torn temporary file beside the old one.
    writeFile(kFile, kSample);
    // The loader must ignore this torn file, and the next save must succeed although the name is
    // already taken.
    writeFile(std::string(kFile) + ".tmp", "<?xml version=\"1.0\"?><zentrova><print");
    ASSERT_NE(Settings_load(nullptr), nullptr);
    EXPECT_STREQ(Settings_getAttr("printer", "width"), "48");
    Settings_setAttr("printer", "width", "32");
    ASSERT_EQ(Settings_save(), 0);
    Settings_free();
    ASSERT_NE(Settings_load(nullptr), nullptr);
    EXPECT_STREQ(Settings_getAttr("printer", "width"), "32");
}

TEST_F(Settings, KilledSaveNeverLeavesABrokenFile)
{
    // A big document, so that a save takes a while; a child process saves it again and again and
    // is killed at some moment. Each time the file on disk must be one whole document.
    std::string doc = "<?xml version=\"1.0\"?>\n<zentrova><big";
    // Gives about 75 KB of attributes, enough for a kill to land in the middle of a write.
    for (int i = 0; i < 3000; i++)
        doc += " k" + std::to_string(i) + "=\"value number " + std::to_string(i) + "\"";
    doc += " /></zentrova>\n";
    writeFile(kFile, doc);
    ASSERT_NE(Settings_load(nullptr), nullptr);
    for (int round = 0; round < 15; round++) {
        // The child works on its own copy of the loaded tree. The parent's tree stays as it was,
        // so each round starts from the same document.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The loop has no exit: the child ends by the signal alone and so never returns into
            // the test framework.
            for (unsigned n = 0;; n++) {
                Settings_setAttr("big", "counter", std::to_string(n).c_str());
                Settings_save();
            }
        }
        // The delay grows from 2 ms in round 0 to 23 ms in round 14, which spreads the kills over
        // different moments of a save.
        usleep(2000 + 1500 * round);
        kill(pid, SIGKILL);
        int status = 0;
        // Waiting for the child makes sure that nothing is still writing when the file is opened.
        waitpid(pid, &status, 0);
        FILE *f = fopen(hostPath(kFile).c_str(), "r");
        ASSERT_NE(f, nullptr);
        // Parsed directly, not by Settings_load, which would reboot on a broken file instead of
        // letting the test report the round.
        mxml_node_t *top = mxmlLoadFile(nullptr, f, MXML_OPAQUE_CALLBACK);
        fclose(f);
        ASSERT_NE(top, nullptr) << "round " << round;
        mxml_node_t *big = Xml_findPath(top, "zentrova/big");
        ASSERT_NE(big, nullptr) << "round " << round;
        // The file holds 3000 attributes before the first completed save and 3001 after it, when
        // "counter" has been added; both are whole documents.
        EXPECT_GE(mxmlElementGetAttrCount(big), 3000) << "round " << round;
        mxmlDelete(top);
    }
}

TEST_F(Settings, SetAttrCreatesAMissingSectionOnce)
{
    writeFile(kFile, kSample);
    mxml_node_t *root = Settings_load(nullptr);
    ASSERT_NE(root, nullptr);
    Settings_setAttr("client", "url", "http://a");
    mxml_node_t *client = Settings_findNode("client");
    ASSERT_NE(client, nullptr);
    // A missing section is appended as the last child of the root.
    EXPECT_EQ(mxmlGetLastChild(root), client);
    Settings_setAttr("client", "url", "http://b");
    Settings_setAttr("client", "period", "60");
    EXPECT_EQ(Settings_findNode("client"), client);
    // Looks at the neighbour before "client" to catch a second section of that name, which a
    // lookup by path would hide because it stops at the first match. The null check comes first,
    // as there may be no neighbour.
    EXPECT_EQ(mxmlGetPrevSibling(client) && mxmlGetType(mxmlGetPrevSibling(client)) == MXML_ELEMENT &&
                  strcmp(mxmlGetElement(mxmlGetPrevSibling(client)), "client") == 0,
              false);
    EXPECT_STREQ(Settings_getAttr("client", "url"), "http://b");

    // Null arguments and names that are not one element name change nothing.
    Settings_setAttr(nullptr, "a", "b");
    Settings_setAttr("client", nullptr, "b");
    Settings_setAttr("client", "a", nullptr);
    Settings_setAttr("", "a", "b");
    Settings_setAttr("new/section", "a", "b");
    // Had "new/section" or the empty name created an element, it would now be the last child.
    EXPECT_EQ(mxmlGetLastChild(root), client);
    EXPECT_EQ(Settings_getAttr("client", "a"), nullptr);

    // The change survives save and reload.
    ASSERT_EQ(Settings_save(), 0);
    // Freeing first makes sure that the value read below comes from the file and not from the old
    // tree.
    Settings_free();
    EXPECT_EQ(Settings_root(), nullptr);
    ASSERT_NE(Settings_load(nullptr), nullptr);
    EXPECT_STREQ(Settings_getAttr("client", "period"), "60");
}

TEST_F(Settings, ConcurrentChangesAreAllKept)
{
    writeFile(kFile, kSample);
    ASSERT_NE(Settings_load(nullptr), nullptr);
    // Four threads make 200 changes each, 800 in all, every thread in a section of its own.
    const int kThreads = 4, kRounds = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([t] {
            std::string section = "worker" + std::to_string(t);
            for (int i = 0; i < kRounds; i++) {
                std::string attr = "a" + std::to_string(i);
                Settings_setAttr(section.c_str(), attr.c_str(), std::to_string(i * t).c_str());
            }
        });
    // These saves run while the threads are changing the tree, so writing it out and changing it
    // must exclude each other.
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(Settings_save(), 0);
    // The last save has to come after the joins, or late changes would be missing from the file.
    for (auto &th : threads)
        th.join();
    ASSERT_EQ(Settings_save(), 0);
    Settings_free();
    ASSERT_NE(Settings_load(nullptr), nullptr);
    for (int t = 0; t < kThreads; t++) {
        std::string section = "worker" + std::to_string(t);
        // A lost change shows up as a count below 200, and a section created twice would split the
        // count.
        EXPECT_EQ(mxmlElementGetAttrCount(Settings_findNode(section.c_str())), kRounds) << section;
        // The last attribute holds 199 times the thread number, 597 for thread 3, so values that
        // went to the wrong section are noticed too.
        EXPECT_STREQ(Settings_getAttr(section.c_str(), "a199"), std::to_string(199 * t).c_str());
    }
}

TEST_F(Settings, TerminalSectionSetsKnownPropertiesOnly)
{
    writeFile(kFile, "<?xml version=\"1.0\"?>\n"
                     "<zentrova><terminal>\n"
                     "<item var=\"persist.sys.lcd.brightness\" value=\"5\"/>\n"
                     "<anything var=\"persist.sys.backlighttime\" value=\"60\"/>\n"
                     "<item var=\"persist.sys.sleeptime\"/>\n"
                     "<item value=\"7\"/>\n"
                     "<item var=\"persist.sys.sleepwaittime\" value=\"9\"/>\n"
                     "<item var=\"persist.sys.delayshutdown\" value=\"0\"/>\n"
                     "<item var=\"net.dns1\" value=\"10.0.0.1\"/>\n"
                     "<item var=\"persist.sys.lcd.brightnessx\" value=\"1\"/>\n"
                     "</terminal></zentrova>\n");
    // The properties are set as part of the load; no further call is needed.
    ASSERT_NE(Settings_load(nullptr), nullptr);
    EXPECT_EQ(prop("persist.sys.lcd.brightness"), "5");
    EXPECT_EQ(prop("persist.sys.backlighttime"), "60"); // any element name
    EXPECT_EQ(prop("persist.sys.sleeptime"), "");       // no "value"
    EXPECT_EQ(prop("persist.sys.sleepwaittime"), "3");  // the fixed values win
    EXPECT_EQ(prop("persist.sys.delayshutdown"), "3");
    EXPECT_EQ(prop("net.dns1"), "");                    // not a property of ours
    // Names are compared in full, so a known name with one more letter is not accepted.
    EXPECT_EQ(prop("persist.sys.lcd.brightnessx"), "");
}

TEST_F(Settings, TerminalPropertyTable)
{
    // This is the complete name list of the accepted kind; a bare prefix, a name one letter short
    // and the empty name are refused below.
    for (const char *name : {"persist.sys.backlighttime", "persist.sys.delayshutdown", "persist.sys.lcd.brightness",
                             "persist.sys.prolin", "persist.sys.sleeptime", "persist.sys.sleepwaiting",
                             "persist.sys.sleepwaittime"})
        EXPECT_TRUE(Settings_isTerminalProperty(name)) << name;
    // The factory identity is read-only: a settings file cannot change the serial the terminal reports.
    for (const char *name : {"", "persist.sys.", "ro.fac.", "persist.sys.sleeptim", "sys.powerctl", "RO.FAC.SN",
                             "ro.fac.sn", "ro.fac.pn", "ro.fac.hwver"})
        EXPECT_FALSE(Settings_isTerminalProperty(name)) << name;
    EXPECT_FALSE(Settings_isTerminalProperty(nullptr));
}

TEST_F(Settings, ReloadReplacesTheTree)
{
    writeFile(kFile, kSample);
    ASSERT_NE(Settings_load(nullptr), nullptr);
    writeFile(kFile, "<?xml version=\"1.0\"?><zentrova info=\"new\"><printer width=\"32\"/></zentrova>");
    ASSERT_NE(Settings_load(nullptr), nullptr);
    EXPECT_STREQ(Settings_getInfo(), "new");
    EXPECT_STREQ(Settings_getAttr("printer", "width"), "32");
    // A reload replaces the tree instead of merging into it, so sections absent from the new file
    // are gone. Node pointers taken before a reload must not be used after it.
    EXPECT_EQ(Settings_findNode("auth"), nullptr);
}

TEST_F(Settings, BackgroundImageFromInit)
{
    igUI *ui = igUI::Init(0x8000);
    ASSERT_NE(ui, nullptr);
    // The BMP signature followed by zero bytes; the test needs an image object with the right
    // source, not a picture.
    writeFile("/data/app/VODUVIR/data/back.bmp", std::string("BM") + std::string(60, '\0'));
    writeFile(kFile, "<?xml version=\"1.0\"?><zentrova><init><backimage>back.bmp</backimage></init></zentrova>");
    ASSERT_NE(Settings_load(ui), nullptr);
    igImage *image = ui->GetBackgroundImage();
    ASSERT_NE(image, nullptr);
    // The setting gives a bare file name, which is looked up in the data folder.
    EXPECT_STREQ(image->GetSource(), "/data/app/VODUVIR/data/back.bmp");

    // A missing image file, or no text, leaves the background as it was, also on a reload
    // without a UI object.
    for (const char *init : {"<init><backimage>missing.bmp</backimage></init>", "<init><backimage></backimage></init>",
                             "<init/>"}) {
        writeFile(kFile, std::string("<?xml version=\"1.0\"?><zentrova>") + init + "</zentrova>");
        ASSERT_NE(Settings_load(nullptr), nullptr) << init;
        // Comparing the pointers shows that the old image object itself was kept, not replaced by
        // an equal one.
        EXPECT_EQ(ui->GetBackgroundImage(), image) << init;
    }
    // A reload without a UI object sets a new image on the process's UI.
    writeFile("/data/app/VODUVIR/data/other.bmp", std::string("BM") + std::string(60, '\0'));
    writeFile(kFile, "<?xml version=\"1.0\"?><zentrova><init><backimage>other.bmp</backimage></init></zentrova>");
    ASSERT_NE(Settings_load(nullptr), nullptr);
    ASSERT_NE(ui->GetBackgroundImage(), nullptr);
    EXPECT_STREQ(ui->GetBackgroundImage()->GetSource(), "/data/app/VODUVIR/data/other.bmp");
}

// Without usable settings the terminal reboots (exit status of a reboot), with no UI object
// without any question.
using SettingsDeathTest = Settings;

// Google Test runs suites whose name ends in "DeathTest" before the others, hence the alias for
// the fixture.
TEST_F(SettingsDeathTest, NoUsableSettingsReboots)
{
    struct Case {
        const char *what;
        const char *content; // null: no file
    } cases[] = {
        {"no file", nullptr},
        {"root without declaration", "<zentrova><printer width=\"48\"/></zentrova>"},
        {"other root", "<?xml version=\"1.0\"?><settings/>"},
        {"does not parse", "<?xml version=\"1.0\"?><zentrova><printer></zentrova>"},
        {"empty", ""},
        {"not UTF-8", "<?xml version=\"1.0\"?><zentrova><auth login=\"\xC0\"/></zentrova>"},
    };
    for (const Case &c : cases) {
        // Removes the file of the previous case, so that the case without content really has none.
        Sandbox_unlink(kFile);
        if (c.content)
            writeFile(kFile, c.content);
        // The load runs in a child process, so the reboot ends that child and the test goes on to
        // the next case. The exit status tells a reboot from a crash, and the empty pattern
        // accepts whatever is printed.
        EXPECT_EXIT(Settings_load(nullptr), ::testing::ExitedWithCode(OS_REBOOT_EXIT_STATUS), "") << c.what;
    }
}

// The loader's steps that belong to the layers above are hooks: each runs at its step, and
// without hooks a load without usable settings just returns null.
class SettingsHooks : public SandboxTest {
protected:
    // Static because the hooks are plain functions without a context argument; each one adds its
    // name, so the string records the order as well as the calls.
    static std::string calls;
    static void onMissing(igUI *ui) { calls += ui ? "missing(ui) " : "missing "; }
    static void onApplied() { calls += "applied "; }
    static void onBacklight() { calls += "backlight "; }
    void TearDown() override
    {
        // Hooks belong to the process, so they are cleared here, before later tests could record
        // into this string.
        Settings_setMissingHook(nullptr);
        Settings_setAppliedHook(nullptr);
        Settings_setBacklightHook(nullptr);
        Settings_free();
        SandboxTest::TearDown();
    }
};
std::string SettingsHooks::calls;

TEST_F(SettingsHooks, EachRunsAtItsStepAndNoneMeansNothing)
{
    Settings_setMissingHook(onMissing);
    Settings_setAppliedHook(onApplied);
    Settings_setBacklightHook(onBacklight);
    calls.clear();
    writeFile(kFile, "<?xml version=\"1.0\"?><zentrova/>");
    ASSERT_NE(Settings_load(nullptr), nullptr);
    // The backlight step comes last, after the settings have been applied.
    EXPECT_EQ(calls, "applied backlight ");

    calls.clear();
    Sandbox_unlink(kFile);
    EXPECT_EQ(Settings_load(nullptr), nullptr);
    // Without a file the missing step takes the place of the applied step, but the backlight step
    // still runs.
    EXPECT_EQ(calls, "missing backlight ");

    Settings_setMissingHook(nullptr);
    Settings_setAppliedHook(nullptr);
    Settings_setBacklightHook(nullptr);
    calls.clear();
    // With no hook set there is no reboot: the load returns null, and the caller has to deal with
    // it.
    EXPECT_EQ(Settings_load(nullptr), nullptr);
    writeFile(kFile, "<?xml version=\"1.0\"?><zentrova/>");
    EXPECT_NE(Settings_load(nullptr), nullptr);
    EXPECT_EQ(calls, "");
}

} // namespace
