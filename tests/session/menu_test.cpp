// The service menu tree driven by keys: where the description comes from (settings, "main.xml",
// broken or missing files), the picture of a level, hidden and locked items, the login asked by
// a protected level and refused for the wrong rights, leaving every level logged out, the update
// refused while the shift is open; and the version information with its screen text.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "comms/conn.h"
#include "comms/connprofile.h"
#include "fiscal/fiscal.h"
#include "foundation/settings.h"
#include "platform/ig/ig.h"
#include "platform/os/sandbox.h"
#include "session/menu.h"
#include "ui/user.h"
#include "session/version.h"
#include "tests/fiscal/emu_fixture.h"
#include "tests/support/sandbox_fixture.h"

namespace {

// Runs the menu by script: a test writes a description, lists the keys and starts the menu, which
// returns when the keys have led out of it. A tick hook records every new picture and feeds the
// next key once the previous one has been taken, so the tests judge the recorded pictures, the
// keys used up and the rights left afterwards. A key list must therefore close each box and leave
// each level it opens. The rights are bit masks: 6 contains both 2 and 4, while 1 shares no bit
// with either.
const char kAuth[] =
    u8"<auth>"
    u8"<u mask=\"2\" login=\"two\" pass=\"2\"/>"
    u8"<u mask=\"6\" login=\"six\" pass=\"6\"/>"
    u8"<u mask=\"1\" login=\"one\" pass=\"1\"/>"
    u8"</auth>";

// Keys handed to the toolkit one at a time, each when the queue is empty; every picture seen is
// kept.
struct KeyScript {
    std::vector<uint8_t> keys;
    size_t next = 0;
    std::vector<std::string> seen;

    // Searches all recorded pictures, since a box or a level may be long gone when the menu
    // returns.
    bool saw(const std::string &utf8) const
    {
        for (const std::string &s : seen)
            if (s.find(utf8) != std::string::npos)
                return true;
        return false;
    }
    // Counts pictures, not occurrences inside one. A picture that comes back after a different one
    // was recorded again and counts again.
    int count(const std::string &utf8) const
    {
        int n = 0;
        for (const std::string &s : seen)
            if (s.find(utf8) != std::string::npos)
                n++;
        return n;
    }
    std::string all() const
    {
        std::string out;
        for (const std::string &s : seen)
            out += s + "\n----\n";
        return out;
    }
};

// The context is the KeyScript given with the hook.
void onTick(void *ctx)
{
    KeyScript *k = static_cast<KeyScript *>(ctx);
    std::string now = igSim_screenText();
    // Only a change from the last picture is kept, otherwise a waiting screen would fill the list
    // with copies.
    if (k->seen.empty() || k->seen.back() != now)
        k->seen.push_back(now);
    // The picture is recorded before the key is pushed, so the screen a key acts on is in the
    // list. With one key at a time, a key meant for the next box cannot be swallowed by the
    // present one.
    if (igSim_queueSize() == 0 && k->next < k->keys.size())
        igSim_pushKey(k->keys[k->next++]);
}

// A file that cannot be opened gives an empty string, which the callers assert against.
std::string sourceFile(const char *name)
{
    std::ifstream in(std::string(VODUVIR_SOURCE_DIR) + "/res/default/res/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class MenuTest : public SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        // The logged-in user is process-wide and could be left over from another test.
        User_logout();
        settings("");
        igSim_reset();
        igSim_setInputMode(IG_INPUT_QUEUE);
        igSim_setIdleLimit(100);
        igSim_setScreenSize(240, 320);
        ui_ = igUI::Init(0x8000);
        ASSERT_NE(ui_, nullptr);
        // The hook keeps the address of script_. Tests that start over assign a fresh KeyScript to
        // it, which leaves that address valid.
        igSim_setTickHook(onTick, &script_);
        std::string dialog = sourceFile("zentrova_dlg_auth_user.xml");
        ASSERT_FALSE(dialog.empty());
        // The dialog is copied from the source tree because the sandbox starts without it, and a
        // protected level needs it to ask for a login.
        writeFile("/data/app/VODUVIR/res/zentrova_dlg_auth_user.xml", dialog);
    }
    void TearDown() override
    {
        igSim_setTickHook(nullptr, nullptr);
        igSim_reset();
        igSim_setScreenSize(0, 0);
        User_logout();
        Settings_free();
        // The update test sets this shared status, and the next test must not find the shift still
        // open.
        Fiscal_state()->dynStatus = 0;
        SandboxTest::TearDown();
    }

    // Settings with the users and the given body below the root; loaded at once.
    void settings(const std::string &body)
    {
        writeFile("/data/app/VODUVIR/data/settings.xml",
                  std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><zentrova>") + kAuth +
                      body + "</zentrova>");
        ASSERT_NE(Settings_load(nullptr), nullptr);
    }
    void keys(std::initializer_list<uint8_t> k) { script_.keys.insert(script_.keys.end(), k); }
    // Enter after the name moves on to the password, Enter after the password confirms the dialog.
    // Names and passwords are plain ASCII, one key for each byte.
    void login(const char *name, const char *pass)
    {
        for (const char *p = name; *p; p++)
            script_.keys.push_back((uint8_t)*p);
        script_.keys.push_back(IG_KEY_ENTER);
        for (const char *p = pass; *p; p++)
            script_.keys.push_back((uint8_t)*p);
        script_.keys.push_back(IG_KEY_ENTER);
    }
    // Logs in the user of that login as the current user before the menu opens.
    void asUser(const char *name, const char *pass) { ASSERT_NE(User_authenticate(name, pass), 0u); }
    // A key left over means the menu ended earlier than the script expected.
    bool allKeysUsed() const { return script_.next == script_.keys.size(); }

    igUI *ui_ = nullptr;
    KeyScript script_;
};

} // namespace

TEST_F(MenuTest, WithoutAnyDescriptionTheFileBoxThenTheMissingMenuBox)
{
    // One Enter for each of the two boxes.
    keys({IG_KEY_ENTER, IG_KEY_ENTER});
    EXPECT_EQ(Menu_runMain(ui_, nullptr, 0), 0);
    // The screen text shows a line break inside a control as a backslash and an "n", hence the
    // doubled backslash.
    EXPECT_TRUE(script_.saw(u8"ФАЙЛ:\\n/data/app/VODUVIR/res/main.xml\\nНЕ НАЙДЕН")) << script_.all();
    EXPECT_TRUE(script_.saw(u8"НЕ НАЙДЕНО ОПИСАНИЕ МЕНЮ\\n/data/app/VODUVIR/res/main.xml"))
        << script_.all();
    EXPECT_TRUE(allKeysUsed());
}

TEST_F(MenuTest, BrokenOrEmptyMenuFile)
{
    struct Case {
        const char *file;
        const char *box;   // the first box, or null when only the missing-menu box comes
    } cases[] = {
        {"<?xml version=\"1.0\"?><main><menu name=\"A\"></main>", u8"НАРУШЕНА XML СТРУКТУРА"},
        {"<?xml version=\"1.0\"?><other><menu name=\"A\"/></other>", nullptr},
        // A "main" deeper than right below the top does not count.
        {"<?xml version=\"1.0\"?><other><x><main><menu name=\"A\"/></main></x></other>", nullptr},
    };
    for (const Case &c : cases) {
        script_ = KeyScript();
        writeFile("/data/app/VODUVIR/res/main.xml", c.file);
        keys({IG_KEY_ENTER, IG_KEY_ENTER});
        // A file that parses but holds no usable menu shows one box instead of two, so one Enter
        // is taken back.
        if (!c.box)
            script_.keys.pop_back();
        Menu_runMain(ui_, nullptr, 0);
        if (c.box) {
            EXPECT_TRUE(script_.saw(c.box)) << c.file << script_.all();
        }
        EXPECT_TRUE(script_.saw(u8"НЕ НАЙДЕНО ОПИСАНИЕ МЕНЮ")) << c.file << script_.all();
        // A level's picture starts with "MENU ", so this shows that none was opened.
        EXPECT_FALSE(script_.saw(u8"MENU ")) << c.file;
        EXPECT_TRUE(allKeysUsed()) << c.file;
    }
}

TEST_F(MenuTest, ShippedMainMenuShowsItsItemsAndTheServiceLevelAsksForALogin)
{
    std::string shipped = sourceFile("main.xml");
    ASSERT_FALSE(shipped.empty());
    writeFile("/data/app/VODUVIR/res/main.xml", shipped);
    // Down twice to "СЕРВИС", Enter: the login dialog, which we leave; then leave the menu.
    keys({IG_KEY_DOWN, IG_KEY_DOWN, IG_KEY_ENTER, IG_KEY_ESC, IG_KEY_ESC});
    Menu_runMain(ui_, nullptr, 0);
    EXPECT_TRUE(script_.saw(u8"MENU СЕРВИСНОЕ МЕНЮ")) << script_.all();
    for (const char *item : {u8"ИНФОРМАЦИЯ", u8"ОТПРАВКА ДОКУМЕНТОВ В ОФД", u8"СЕРВИС",
                             u8"ПЕРЕЗАГРУЗКА"})
        EXPECT_TRUE(script_.saw(item)) << item << script_.all();
    EXPECT_TRUE(script_.saw(u8"FORM АУТЕНТИФИКАЦИЯ")) << script_.all();
    // The line break is needed: without it the title of the main level, which begins with the same
    // letters, would match.
    EXPECT_FALSE(script_.saw(u8"MENU СЕРВИС\n")) << script_.all();
    EXPECT_TRUE(allKeysUsed());
}

TEST_F(MenuTest, SettingsMenuWinsOverTheFileAndNamesItsItemsInAnyCase)
{
    writeFile("/data/app/VODUVIR/res/main.xml",
              "<?xml version=\"1.0\"?><main name=\"FROM FILE\"><menu name=\"X\"/></main>");
    // The element names differ in case and all count as items, the name may be an attribute or a
    // child element, and an "item" element is ignored. The menu itself has no name, which gives
    // the title NONAME MENU.
    settings(u8"<menu><MENU name=\"Первый\" func=\"NoSuchThing\"/><Menu><name>Второй</name></Menu>"
             u8"<menu func=\"Info_View\"/><item name=\"Не пункт\"/></menu>");
    // Enter on the first: its box; then leave.
    keys({IG_KEY_ENTER, IG_KEY_ENTER, IG_KEY_ESC});
    Menu_runMain(ui_, nullptr, 0);
    EXPECT_TRUE(script_.saw(u8"MENU NONAME MENU")) << script_.all();
    EXPECT_FALSE(script_.saw(u8"FROM FILE"));
    EXPECT_TRUE(script_.saw(u8"Первый")) << script_.all();
    EXPECT_TRUE(script_.saw(u8"Второй")) << script_.all();
    EXPECT_FALSE(script_.saw(u8"Не пункт")) << script_.all();
    EXPECT_TRUE(script_.saw(u8"ФУНКЦИЯ:\\nNoSuchThing\\nНЕ РЕАЛИЗОВАНА")) << script_.all();
    EXPECT_TRUE(script_.saw(u8"FORM ОШИБКА [ALERT]")) << script_.all();
    EXPECT_TRUE(allKeysUsed());
}

TEST_F(MenuTest, ProtectedLevelAsksForALoginAndChecksTheRights)
{
    // The level needs rights 4; "two" (rights 2) is logged in.
    struct Case {
        const char *login, *pass;
        bool entered;
    } cases[] = {{"six", "6", true}, {"one", "1", false}};
    for (const Case &c : cases) {
        script_ = KeyScript();
        settings(u8"<menu name=\"ГЛАВНОЕ\"><menu name=\"ЗАКРЫТО\" login=\"4\">"
                 u8"<menu name=\"ВНУТРИ\"/></menu></menu>");
        asUser("two", "2");
        keys({IG_KEY_ENTER});
        login(c.login, c.pass);
        // When the login succeeds, one Esc leaves the inner level and one the main level. When it
        // is refused, Enter closes the message and a single Esc is enough.
        if (c.entered)
            keys({IG_KEY_ESC, IG_KEY_ESC});
        else
            keys({IG_KEY_ENTER, IG_KEY_ESC});
        Menu_runMain(ui_, nullptr, 0);
        EXPECT_TRUE(script_.saw(u8"FORM АУТЕНТИФИКАЦИЯ")) << c.login << script_.all();
        EXPECT_EQ(script_.saw(u8"MENU ЗАКРЫТО"), c.entered) << c.login << script_.all();
        EXPECT_EQ(script_.saw(u8"НЕДОСТАТОЧНО ПРАВ ДЛЯ ПРОДОЛЖЕНИЯ РАБОТЫ"), !c.entered)
            << c.login << script_.all();
        EXPECT_EQ(User_getRights(), 0u) << c.login;   // leaving the main level logs out
        EXPECT_TRUE(allKeysUsed()) << c.login;
    }
}

TEST_F(MenuTest, RightsAlreadyHeldOpenTheLevelWithoutALogin)
{
    // The rights may be written in hex with a leading x. One common bit is enough: the level asks
    // for 6, the user holds 2, and 2 & 6 is not 0.
    settings(u8"<menu name=\"ГЛАВНОЕ\"><menu name=\"ЗАКРЫТО\" login=\"x6\">"
             u8"<menu name=\"ВНУТРИ\"/></menu></menu>");
    asUser("two", "2");
    keys({IG_KEY_ENTER, IG_KEY_ESC, IG_KEY_ESC});
    Menu_runMain(ui_, nullptr, 0);
    EXPECT_TRUE(script_.saw(u8"MENU ЗАКРЫТО")) << script_.all();
    EXPECT_FALSE(script_.saw(u8"АУТЕНТИФИКАЦИЯ")) << script_.all();
    EXPECT_EQ(User_getRights(), 0u);
}

TEST_F(MenuTest, ShowModeHidesLockedItemsOrListsThemBehindALogin)
{
    const char *body = u8"<menu name=\"M\" showmode=\"%s\"><menu name=\"СВОБОДНО\"/>"
                       u8"<menu name=\"ДЛЯ ЧЕТЫРЕХ\" login=\"4\" func=\"NoSuchThing\"/></menu>";
    char xml[512];
    // showmode 1: the locked item is not listed.
    snprintf(xml, sizeof xml, body, "1");
    settings(xml);
    asUser("two", "2");
    keys({IG_KEY_ESC});
    Menu_runMain(ui_, nullptr, 0);
    // The text runs from the title through the first item to the end of its line, with "> " at the
    // selected item and its index counted from 0 after "=".
    EXPECT_TRUE(script_.saw(u8"MENU M\n> 1. СВОБОДНО =0\n")) << script_.all();
    EXPECT_FALSE(script_.saw(u8"ДЛЯ ЧЕТЫРЕХ")) << script_.all();

    // showmode 0: listed; choosing it asks for a login, "six" gets in and runs its function.
    script_ = KeyScript();
    snprintf(xml, sizeof xml, body, "0");
    settings(xml);
    asUser("two", "2");
    // Down reaches the locked item, and Enter brings the login because the user's 2 does not
    // contain 4. After the login, Enter closes the box of the unknown function and Esc leaves the
    // menu.
    keys({IG_KEY_DOWN, IG_KEY_ENTER});
    login("six", "6");
    keys({IG_KEY_ENTER, IG_KEY_ESC});
    Menu_runMain(ui_, nullptr, 0);
    EXPECT_TRUE(script_.saw(u8"MENU M\n  1. СВОБОДНО =0\n> 2. ДЛЯ ЧЕТЫРЕХ =1\n")) << script_.all();
    EXPECT_TRUE(script_.saw(u8"FORM АУТЕНТИФИКАЦИЯ")) << script_.all();
    EXPECT_TRUE(script_.saw(u8"НЕ РЕАЛИЗОВАНА")) << script_.all();
    EXPECT_TRUE(allKeysUsed());
    EXPECT_EQ(User_getRights(), 0u);
}

TEST_F(MenuTest, EveryLevelLeftLogsOutSoTheNextProtectedLevelAsksAgain)
{
    settings(u8"<menu name=\"M\"><menu name=\"A\" login=\"2\" func=\"NoSuchThing\"/></menu>");
    // Twice: Enter on "A", login, the box; the second time the login is asked again.
    keys({IG_KEY_ENTER});
    login("two", "2");
    // The first Enter closes the box and the second opens "A" again. If the rights had been kept,
    // no dialog would come and the keys of the second login would go to the wrong screens.
    keys({IG_KEY_ENTER, IG_KEY_ENTER});
    login("two", "2");
    keys({IG_KEY_ENTER, IG_KEY_ESC});
    Menu_runMain(ui_, nullptr, 0);
    // The box is the same both times, but other pictures lie between, so it is recorded twice.
    EXPECT_EQ(script_.count(u8"НЕ РЕАЛИЗОВАНА"), 2) << script_.all();
    EXPECT_TRUE(allKeysUsed()) << script_.all();
    EXPECT_EQ(User_getRights(), 0u);
}

TEST_F(MenuTest, ElementAccessors)
{
    settings(u8"<menu name=\"attr\" login=\"x0C\" image=\"a.bmp\"><login>1</login>"
             u8"<name>child</name></menu>"
             u8"<second><name>Имя</name><login>65537</login><image>b.bmp</image></second>");
    mxml_node_t *a = Settings_findNode("menu");
    mxml_node_t *b = Settings_findNode("second");
    // An attribute wins over a child element of the same name: "attr" over "child" here, and for
    // the rights x0C, which is 12, over 1.
    EXPECT_STREQ(Menu_getName(a), "attr");
    EXPECT_EQ(Menu_getRights(a), 0x0Cu);
    EXPECT_STREQ(Menu_getImage(a), "a.bmp");
    EXPECT_STREQ(Menu_getName(b), u8"Имя");
    // 65537 is 0x10001, and its low 16 bits are 1.
    EXPECT_EQ(Menu_getRights(b), 1u);   // kept as 16 bits
    EXPECT_STREQ(Menu_getImage(b), "b.bmp");
    // An element without a name gives null, and a null element gives rights of 0, so callers need
    // no check of their own before asking for the rights.
    EXPECT_EQ(Menu_getName(Settings_findNode("auth")), nullptr);
    EXPECT_EQ(Menu_getRights(nullptr), 0u);
}

TEST_F(MenuTest, UpdateRefusedWhileTheShiftIsOpenWithoutTouchingTheLink)
{
    // Written straight into the shared fiscal state, so the refusal can be tested without an
    // emulator.
    Fiscal_state()->dynStatus = 0x0800;
    settings(u8"<connections><conn name=\"never\" type=\"tcpip\"/></connections>");
    keys({IG_KEY_ENTER});
    Menu_runFunction(ui_, "Update", nullptr);
    EXPECT_TRUE(script_.saw(u8"FORM ВНИМАНИЕ [ALERT]")) << script_.all();
    EXPECT_TRUE(script_.saw(u8"ОБНОВЛЕНИЕ ВОЗМОЖНО ТОЛЬКО ПРИ ЗАКРЫТОЙ СМЕНЕ")) << script_.all();
    EXPECT_EQ(Conn_isUp(), 0);
    // Few pictures mean that the alert was not followed by any progress screens.
    EXPECT_EQ(script_.seen.size() <= 2u, true) << script_.all();
}

// ---- version information ----

TEST(Version, BuildDateAndItsParts)
{
    EXPECT_STREQ(Version_getBuildDate(), "Apr 17 2026");
    uint16_t d = 0, m = 0, y = 0;
    // The month's short name is turned into its number, "Apr" into 4.
    Version_getBuildDateParts(&d, &m, &y);
    EXPECT_EQ(d, 17);
    EXPECT_EQ(m, 4);
    EXPECT_EQ(y, 2026);
    // A caller that needs only some of the parts may pass null for the others.
    Version_getBuildDateParts(nullptr, nullptr, nullptr);
    EXPECT_EQ(VERSION_MAJOR * 100 + VERSION_MINOR * 10 + VERSION_BUILD, 322);
}

class VersionInfo : public FiscalEmuTest {};

TEST_F(VersionInfo, TextWithServiceVersionsSettingsAndNonDefaultTimeouts)
{
    settings(u8"");
    writeFile("/data/app/VODUVIR/appinfo", "name=Terminal\nversion=3.2.2.7\n");
    // Sets the four timeouts to the values that count as defaults; the check for no timeout line
    // below depends on it.
    for (int c = -1; c >= -4; c--)
        Fiscal_setTimeout(c, c == -1 ? 3000 : c == -2 ? 5000 : c == -3 ? 20000 : 60000);
    char text[4096];
    Version_buildInfoText(text, sizeof text);
    std::string t = text;
    EXPECT_NE(t.find("ПРОГ: 3.2.2.7\n"), std::string::npos) << t;
    EXPECT_NE(t.find("СБР.ПРОГ: Apr 17 2026\n"), std::string::npos) << t;
    EXPECT_EQ(t.find("НАСТР.:"), std::string::npos) << t;
    EXPECT_NE(t.find("ВЕР.СЕРВ: "), std::string::npos) << t;
    EXPECT_NE(t.find("OPENSSL: OpenSSL 3"), std::string::npos) << t;
    EXPECT_EQ(t.find("Таймаут"), std::string::npos) << t;

    writeFile("/data/app/VODUVIR/data/settings.xml",
              u8"<?xml version=\"1.0\"?><zentrova dt=\"2026-4-1 10:0:0\" info=\"Магазин\"/>");
    ASSERT_NE(Settings_load(nullptr), nullptr);
    // One timeout is moved off its default, so exactly that one must get a line while the network
    // timeout stays unlisted.
    Fiscal_setTimeout(FISCAL_TIMEOUT_PRINT, 30000);
    Version_buildInfoText(text, sizeof text);
    t = text;
    EXPECT_NE(t.find("НАСТР.: 2026-4-1 10:0:0 'Магазин'\n"), std::string::npos) << t;
    EXPECT_NE(t.find("Таймаут печати КФН: 30000мс\n"), std::string::npos) << t;
    EXPECT_EQ(t.find("Таймаут сети"), std::string::npos) << t;
}

TEST_F(VersionInfo, SilentServiceLeavesOutItsLines)
{
    settings(u8"");
    // Without an answer from the service its two lines are dropped, but the rest of the text is
    // still built.
    stopEmulator();
    char text[4096];
    Version_buildInfoText(text, sizeof text);
    std::string t = text;
    EXPECT_EQ(t.find("СБР.СЕРВ"), std::string::npos) << t;
    EXPECT_EQ(t.find("ВЕР.СЕРВ"), std::string::npos) << t;
    EXPECT_NE(t.find("OPENSSL: "), std::string::npos) << t;
}

// The information screen reached from the menu: the wait notice, then the dialog with the
// program lines first and the card module absent.
TEST_F(VersionInfo, InfoViewFromTheMenuShowsTheProgramLines)
{
    settings(u8"");
    writeFile("/data/app/VODUVIR/res/common_dlg_info.xml",
              u8"<?xml version=\"1.0\" encoding=\"UTF-8\"?><FORM><TEXT>ИНФО</TEXT>"
              u8"<MULTILINE name=\"info\" frame=\"0,0,240,200\"/></FORM>");
    // This fixture brings the emulator but no screen, so the toolkit is set up by hand here and
    // reset by hand below.
    igSim_reset();
    igSim_setInputMode(IG_INPUT_QUEUE);
    igSim_setIdleLimit(100);
    igSim_setScreenSize(240, 320);
    igUI *ui = igUI::Init(0x8000);
    ASSERT_NE(ui, nullptr);
    KeyScript script;
    script.keys = {IG_KEY_ESC};
    igSim_setTickHook(onTick, &script);
    Menu_runFunction(ui, "Info_View", nullptr);
    igSim_setTickHook(nullptr, nullptr);
    // Copied before the toolkit is reset, so the checks run with the screen already put back.
    std::string shown = script.all();
    igSim_reset();
    igSim_setScreenSize(0, 0);
    EXPECT_NE(shown.find(u8"FORM ИНФО"), std::string::npos) << shown;
    EXPECT_NE(shown.find(u8"СБР.ПРОГ: Apr 17 2026\\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find(u8"OPENSSL: "), std::string::npos) << shown;
    // The single Esc was handed over, so the dialog did come up and wait for a key.
    EXPECT_EQ(script.next, 1u);
}

class MenuFiscal : public FiscalEmuTest {};

// Sending to the OFD with nothing waiting: the notice; a link brought up for it is taken down
// again, one that was up stays up.
TEST_F(MenuFiscal, TransferWithNothingWaitingKeepsTheLinkAsItWas)
{
    settings(u8"<connections><conn name=\"ETH1\" type=\"ETH1\" dhcp=\"0\" ip=\"127.0.0.1\" "
             u8"mask=\"255.0.0.0\" gw=\"127.0.0.1\" dns=\"127.0.0.1\"/></connections>");
    igSim_reset();
    igSim_setInputMode(IG_INPUT_QUEUE);
    igSim_setIdleLimit(100);
    igSim_setScreenSize(240, 320);
    igUI *ui = igUI::Init(0x8000);
    ASSERT_NE(ui, nullptr);
    // The pass with the link down comes first, because the second pass opens the link and leaves
    // it open.
    for (int wasUp = 0; wasUp <= 1; wasUp++) {
        if (wasUp) {
            ASSERT_EQ(Conn_open(nullptr, nullptr), 0);
        }
        KeyScript script;
        script.keys = {IG_KEY_ENTER};
        igSim_setTickHook(onTick, &script);
        Menu_runFunction(ui, "TransferOFD", nullptr);
        igSim_setTickHook(nullptr, nullptr);
        EXPECT_TRUE(script.saw(u8"НЕТ ДОКУМЕНТОВ ДЛЯ ОТПРАВКИ!")) << script.all();
        EXPECT_TRUE(script.saw(u8"FORM ВНИМАНИЕ [ALERT]")) << script.all();
        // The expected state is the one before the call: 0 when the function had to open the link
        // itself, 1 when it found it open.
        EXPECT_EQ(Conn_isUp(), wasUp);
    }
    // Needed because the second pass ends with the link still up.
    Conn_close();
    igSim_reset();
    igSim_setScreenSize(0, 0);
}
