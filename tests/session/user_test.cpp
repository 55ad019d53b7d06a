// Users and rights: logins against the "auth" settings (plain and SHA-1 entries, masks, order),
// the current user's record, the login dialog driven by keys, and the service functions of the
// fiscal module reached with a service-engineer login and left logged out again.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "devices/scan.h"
#include "fiscal/fiscal.h"
#include "fiscal/fiscalinit.h"
#include "fiscal/fiscaltime.h"
#include "fiscal/fwentry.h"
#include "fiscal/svc.h"
#include "foundation/settings.h"
#include "platform/ig/ig.h"
#include "platform/os/sandbox.h"
#include "platform/qf/qf.h"
#include "session/startup.h"
#include "ui/user.h"
#include "tests/fiscal/emu_fixture.h"
#include "tests/support/sandbox_fixture.h"

namespace {

// SHA-1 of "eng^4321" in upper case, and of "admin^pa ss" in lower case with two more digits.
const char kAuth[] =
    u8"<auth>"
    u8"<user mask=\"x00F0\" login=\"eng\" pass=\"1111\" name=\"Иванов И.И.\" inn=\"7700112233445566\" mode=\"Sx\"/>"
    u8"<cashier mask=\"1\" login=\"kassa\" pass=\"1\"/>"
    u8"<u mask=\"0x10\" login=\"zero0x\" pass=\"p\"/>"
    u8"<u mask=\"0\" login=\"nobody\" pass=\"p\"/>"
    u8"<u login=\"nomask\" pass=\"p\"/>"
    u8"<u mask=\"x10000\" login=\"wide\" pass=\"p\"/>"
    u8"<u mask=\"1\" login=\"dup\" pass=\"same\"/>"
    u8"<u mask=\"2\" login=\"dup\" pass=\"same\"/>"
    u8"<u mask=\"x100\" type=\"SHA1\" hash=\"954a44815dfff9ff435843b8705e3a64ca8e5df\"/>"
    u8"<u mask=\"x200\" type=\"SHA1\" login=\"nohash\"/>"
    u8"<u mask=\"65535\" type=\"SHA1\" login=\"not-read\" hash=\"954A44815DFFF9FF435843B8705E3A64CA8E5DF2\"/>"
    u8"<u mask=\"4\" type=\"SHA1\" hash=\"4422dd0f9de97ec8ffa7c7965e2b21c514449ba5ff\"/>"
    u8"<u mask=\"8\" type=\"MD5\" login=\"md5\" pass=\"x\"/>"
    u8"<u mask=\"32\" login=\"nopass\"/>"
    u8"<u mask=\"64\" login=\"abcdefghijklmnop\" pass=\"1\"/>"
    u8"<u mask=\"x1000\" type=\"SHA1\" hash=\"5a084fc8f1816be303dc54a7a837c4a2d51d90d7\"/>"
    u8"</auth>";

class UserTest : public SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        Startup_installHooks(); // the login dialog hears the scanner through its hook
        User_logout();
        writeFile("/data/app/VODUVIR/data/settings.xml",
                  std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><zentrova>") + kAuth +
                      "</zentrova>");
        ASSERT_NE(Settings_load(nullptr), nullptr);
    }
    void TearDown() override
    {
        User_logout();
        Settings_free();
        SandboxTest::TearDown();
    }
};

} // namespace

TEST(HexEqualsBytes, DigitsCaseLengthAndValue)
{
    const uint8_t b[] = {0x01, 0xAB, 0xF0};
    struct Case {
        const char *hex;
        int expected;
    } cases[] = {
        {"01abf0", 1},   {"01ABF0", 1},  {"01aBf0", 1}, {"01abf0zz", 1}, // only 2n are read
        {"01abf", 0},    {"", 0},        {"01abf1", 0}, {"11abf0", 0},
        {"01agf0", 0},   {"01 abf0", 0}, {"x1abf0", 0}, {"0\0abf0", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Hex_equalsBytes(c.hex, b, 3), c.expected) << c.hex;
    EXPECT_EQ(Hex_equalsBytes(nullptr, b, 3), 0);
    EXPECT_EQ(Hex_equalsBytes("", b, 0), 1);
    // Longer than one block of the comparison: a difference in the last byte still counts.
    uint8_t many[40];
    std::string hex;
    for (int i = 0; i < 40; i++) {
        many[i] = (uint8_t)(i * 7);
        char d[3];
        std::snprintf(d, sizeof d, "%02X", many[i]);
        hex += d;
    }
    EXPECT_EQ(Hex_equalsBytes(hex.c_str(), many, 40), 1);
    hex[79] = hex[79] == '0' ? '1' : '0';
    EXPECT_EQ(Hex_equalsBytes(hex.c_str(), many, 40), 0);
}

TEST_F(UserTest, LoginsAgainstTheAuthEntries)
{
    struct Case {
        const char *login, *pass;
        unsigned rights;
    } cases[] = {
        {"eng", "1111", 0x00F0},        // plain entry, hexadecimal mask after "x"
        {"eng", "111", 0},              // a prefix of the password
        {"eng", "11111", 0},
        {"ENG", "1111", 0},             // logins are exact
        {"eng", "4321", 0xFFFF},        // SHA-1 upper case; the 39-digit hash before it never matches
        {"admin", "pa ss", 4},          // SHA-1 lower case, digits beyond 40 not compared
        {"admin", "pass", 0},
        {"dup", "same", 1},             // the first of two equal entries wins
        {"nobody", "p", 0},             // mask 0
        {"nomask", "p", 0},             // no mask
        {"zero0x", "p", 0},             // "0x10" reads as 0
        {"wide", "p", 0},               // 0x10000 kept as 16 bits is 0
        {"nohash", "", 0},              // SHA-1 without a hash
        {"md5", "x", 0},                // unknown type
        {"nopass", "", 0},              // plain entry without "pass"
        {"", "", 0},
    };
    for (const Case &c : cases) {
        User_logout();
        EXPECT_EQ(User_authenticate(c.login, c.pass), c.rights) << c.login << "/" << c.pass;
        EXPECT_EQ(User_getRights(), c.rights) << c.login;
    }
    EXPECT_EQ(User_authenticate(nullptr, "1111"), 0u);
    EXPECT_EQ(User_authenticate("eng", nullptr), 0u);
}

TEST_F(UserTest, DigestTextIsBoundedTo255Characters)
{
    // The hash of the last entry is of the first 255 characters of 200 "x" + "^" + 100 "y".
    std::string login(200, 'x'), pass(100, 'y');
    EXPECT_EQ(User_authenticate(login.c_str(), pass.c_str()), 0x1000u);
    EXPECT_EQ(User_authenticate(login.c_str(), (pass + "more").c_str()), 0x1000u);
    User_logout();
    EXPECT_EQ(User_authenticate(login.c_str(), std::string(53, 'y').c_str()), 0u);
}

TEST_F(UserTest, CurrentUserRecordAndFailedLogins)
{
    ASSERT_EQ(User_authenticate("eng", "1111"), 0xF0u);
    CurrentUser u;
    User_getCurrent(&u);
    EXPECT_EQ(u.mode, 'S');
    EXPECT_EQ(u.rights, 0xF0);
    EXPECT_STREQ(u.login, "eng");
    EXPECT_STREQ(u.name, "Иванов И.И."); // CP1251 inside
    EXPECT_STREQ(u.inn, "770011223344556");
    EXPECT_TRUE(User_hasRights(FISCAL_RIGHTS_SERVICE));
    EXPECT_FALSE(User_hasRights(0x000F));
    EXPECT_TRUE(User_hasRights(0));

    // A failed login leaves the current user as it was.
    EXPECT_EQ(User_authenticate("eng", "bad"), 0u);
    EXPECT_EQ(User_getRights(), 0xF0u);

    // Without a login of its own the entry's login is taken.
    mxml_node_t *entry = mxmlGetNextSibling(mxmlGetFirstChild(Settings_findNode("auth")));
    User_set(nullptr, entry);
    User_getCurrent(&u);
    EXPECT_STREQ(u.login, "kassa");
    EXPECT_EQ(u.rights, 1);
    EXPECT_EQ(u.mode, 0);
    EXPECT_STREQ(u.name, "");

    User_logout();
    User_getCurrent(&u);
    EXPECT_EQ(User_getRights(), 0u);
    EXPECT_EQ(u.rights, 0);
    EXPECT_STREQ(u.login, "");
}

namespace {

// Keys fed one at a time on the idle ticks of the modal loops, and the screens seen meanwhile.
struct KeyScript {
    std::vector<uint8_t> keys;
    size_t next = 0;
    std::vector<std::string> seen;
    void (*onTick)(KeyScript *) = nullptr; // runs on each tick after the screen was noted

    bool saw(const std::string &utf8) const
    {
        for (const std::string &s : seen)
            if (s.find(utf8) != std::string::npos)
                return true;
        return false;
    }
};

void onTick(void *ctx)
{
    KeyScript *k = static_cast<KeyScript *>(ctx);
    std::string now = igSim_screenText();
    if (k->seen.empty() || k->seen.back() != now)
        k->seen.push_back(now);
    if (k->onTick)
        k->onTick(k);
    if (igSim_queueSize() == 0 && k->next < k->keys.size())
        igSim_pushKey(k->keys[k->next++]);
}

std::string shippedDialog()
{
    std::ifstream in(std::string(VODUVIR_SOURCE_DIR) + "/res/default/res/zentrova_dlg_auth_user.xml");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Adds the keys of a typed ASCII text to a key list.
void type(std::vector<uint8_t> &keys, const char *text)
{
    for (const char *p = text; *p; p++)
        keys.push_back((uint8_t)*p);
}

// The UI object with keys from the test queue and the shipped login dialog in the sandbox.
template <class Base> class WithUi : public Base {
protected:
    void startUi()
    {
        igSim_reset();
        igSim_setInputMode(IG_INPUT_QUEUE);
        igSim_setIdleLimit(100);
        igSim_setScreenSize(240, 320);
        ui_ = igUI::Init(0x8000);
        ASSERT_NE(ui_, nullptr);
        igSim_setTickHook(onTick, &script_);
        std::string dialog = shippedDialog();
        ASSERT_FALSE(dialog.empty());
        this->writeFile("/data/app/VODUVIR/res/zentrova_dlg_auth_user.xml", dialog);
    }
    void stopUi()
    {
        igSim_setTickHook(nullptr, nullptr);
        igSim_reset();
        igSim_setScreenSize(0, 0);
    }
    // Keys: the login, Enter (the focus goes to the password), the password, Enter.
    void login(const char *name, const char *pass)
    {
        type(script_.keys, name);
        script_.keys.push_back(IG_KEY_ENTER);
        type(script_.keys, pass);
        script_.keys.push_back(IG_KEY_ENTER);
    }
    void keys(std::initializer_list<uint8_t> k) { script_.keys.insert(script_.keys.end(), k); }

    igUI *ui_ = nullptr;
    KeyScript script_;
};

class UserDialog : public WithUi<UserTest> {
protected:
    void SetUp() override
    {
        UserTest::SetUp();
        if (HasFatalFailure())
            return;
        startUi();
    }
    void TearDown() override
    {
        stopUi();
        UserTest::TearDown();
    }
};

} // namespace

TEST_F(UserDialog, ServiceEngineerLogsInAndThePasswordIsNeverShown)
{
    login("eng", "1111");
    EXPECT_EQ(User_loginDialog(ui_, "СЕРВИС-ИНЖЕНЕР"), 0xF0);
    EXPECT_EQ(User_getRights(), 0xF0u);
    EXPECT_TRUE(script_.saw(u8"FORM СЕРВИС-ИНЖЕНЕР")) << igSim_screenText();
    EXPECT_TRUE(script_.saw(u8"INPUT [pass] \"****\"")) << igSim_screenText();
    EXPECT_TRUE(script_.saw(u8"> INPUT [pass]")); // Enter on the login moved the focus
    for (const std::string &s : script_.seen)
        EXPECT_EQ(s.find("1111"), std::string::npos) << s;
}

TEST_F(UserDialog, WrongPasswordIsToldAndNobodyIsLoggedIn)
{
    ASSERT_EQ(User_authenticate("kassa", "1"), 1u);
    login("eng", "2222");
    keys({IG_KEY_ENTER});
    EXPECT_EQ(User_loginDialog(ui_, "АУТЕНТИФИКАЦИЯ"), 0);
    EXPECT_EQ(User_getRights(), 0u);
    EXPECT_TRUE(script_.saw(u8"ВВЕДЕН НЕПРАВИЛЬНЫЙ ПАРОЛЬ ИЛИ ЛОГИН!")) << igSim_screenText();
    EXPECT_EQ(script_.next, script_.keys.size()); // the dialog was not offered again
}

TEST_F(UserDialog, CancelLogsOutWhoeverWasLoggedIn)
{
    ASSERT_EQ(User_authenticate("eng", "1111"), 0xF0u);
    type(script_.keys, "eng");
    keys({IG_KEY_ESC});
    EXPECT_EQ(User_loginDialog(ui_, "T"), 0);
    EXPECT_EQ(User_getRights(), 0u);
}

TEST_F(UserDialog, EmptyLoginIsRefusedAndThePasswordFirstOrderWorks)
{
    // Enter on the empty form: the box (Latin E in "ПОЛE"); OK. Then the password first: Enter
    // with only a password while it has the focus takes the focus to the login.
    keys({IG_KEY_ENTER, IG_KEY_ENTER});
    script_.keys.push_back(IG_KEY_ENTER); // empty login, empty password: the box again
    script_.keys.push_back(IG_KEY_ENTER);
    keys({IG_KEY_DOWN});
    type(script_.keys, "1111");
    keys({IG_KEY_ENTER});
    type(script_.keys, "eng");
    keys({IG_KEY_ENTER});
    EXPECT_EQ(User_loginDialog(ui_, "T"), 0xF0);
    EXPECT_TRUE(script_.saw(u8"ПОЛE \"ЛОГИН\" НЕ МОЖЕТ БЫТЬ ПУСТЫМИ!")) << igSim_screenText();
}

TEST_F(UserDialog, FieldsTakeSixteenCharacters)
{
    login("abcdefghijklmnopqrst", "1");
    EXPECT_EQ(User_loginDialog(ui_, "T"), 64);
    CurrentUser u;
    User_getCurrent(&u);
    EXPECT_STREQ(u.login, "abcdefghijklmnop");
}

TEST_F(UserDialog, MissingDialogFileGivesNoLogin)
{
    ASSERT_EQ(User_authenticate("eng", "1111"), 0xF0u);
    Sandbox_unlink("/data/app/VODUVIR/res/zentrova_dlg_auth_user.xml");
    keys({IG_KEY_ENTER});
    EXPECT_EQ(User_loginDialog(ui_, "T"), 0);
    EXPECT_EQ(User_getRights(), 0u);
    EXPECT_TRUE(script_.saw(u8"НЕ УДАЛОСЬ СОЗДАТЬ ДИАЛОГ")) << igSim_screenText();
    EXPECT_EQ(User_loginDialog(nullptr, "T"), 0);

    // A dialog file without the password field is refused, not used half.
    writeFile("/data/app/VODUVIR/res/zentrova_dlg_auth_user.xml",
              "<?xml version=\"1.0\"?><FORM><TEXT>X</TEXT><INPUT name=\"login\"/></FORM>");
    script_ = KeyScript();
    login("eng", "1111");
    EXPECT_EQ(User_loginDialog(ui_, "T"), 0);
    EXPECT_EQ(User_getRights(), 0u);
}

TEST_F(UserDialog, ScannedCodeWaitingDoesNotKeepEndingTheDialog)
{
    // A running built-in scanner holds a code read before the dialog opened.
    writeFile("/sim/properties", "ro.fac.barcode=1\n");
    ASSERT_EQ(mkfifo(hostPath("/sim/scanner").c_str(), 0600), 0);
    int writer = open(hostPath("/sim/scanner").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(Scan_detect(), 1);
    ASSERT_EQ(Scan_start(), 0);
    Scan_clear();
    Scan_enable();
    const char code[] = "4607001234567\n";
    ASSERT_EQ(write(writer, code, sizeof code - 1), (ssize_t)(sizeof code - 1));
    for (int i = 0; i < 500 && Scan_getStatus() != 1; i++)
        usleep(10000);
    ASSERT_EQ(Scan_getStatus(), 1);

    login("eng", "1111");
    EXPECT_EQ(User_loginDialog(ui_, "T"), 0xF0);
    EXPECT_EQ(Scan_getStatus(), 0); // the code was dropped
    Scan_disable();
    Scan_stop();
    close(writer);
}

// ---- the fiscal module's service functions with real logins ------------------------------------

namespace {

const char kDateDialog[] =
    u8"<?xml version=\"1.0\" encoding=\"UTF-8\"?><FORM><TEXT>ДАТА И ВРЕМЯ</TEXT>"
    u8"<STATIC name=\"term\" frame=\"0,0,240,20\"/><STATIC name=\"fr\" frame=\"0,20,240,20\"/>"
    u8"<STATIC name=\"fn\" frame=\"0,40,240,20\"/>"
    u8"<INPUT name=\"date\" frame=\"0,60,120,20\"/><INPUT name=\"time\" frame=\"0,80,120,20\"/></FORM>";

class UserService : public WithUi<FiscalEmuTest> {
protected:
    void SetUp() override
    {
        FiscalEmuTest::SetUp();
        if (HasFatalFailure())
            return;
        User_logout();
        settings(kAuth);
        if (HasFatalFailure())
            return;
        startUi();
        writeFile("/data/app/VODUVIR/res/common_dlg_fr_set_date_time.xml", kDateDialog);
    }
    void TearDown() override
    {
        stopUi();
        User_logout();
        FiscalEmuTest::TearDown();
    }
    // Puts the controller's clock far from the terminal's.
    void setControllerClock(const char *date, const char *time)
    {
        QFCommand set;
        ASSERT_GT(set.CmdSetDateTime(date, time), 0);
        ASSERT_EQ(Fiscal_execCommand(nullptr, &set, FISCAL_TIMEOUT_COMMAND), 0);
    }
    std::string controllerDate()
    {
        EXPECT_EQ(Fiscal_readControllerTime(nullptr), 0);
        return Fiscal_controllerDate();
    }
    std::string serviceLog() { return readFile("/data/qf/qfserver.log"); }
};

} // namespace

TEST_F(UserService, ServiceEngineerSetsTheControllerClockAndIsLoggedOutAfter)
{
    setControllerClock("150631", "0930");
    // Up: the controller clock from the terminal's; Enter: yes; the login; then leave.
    keys({IG_KEY_UP, IG_KEY_ENTER});
    login("eng", "1111");
    keys({IG_KEY_ESC, IG_KEY_ESC});
    Fiscal_dateTimeDialog(ui_);
    EXPECT_TRUE(script_.saw(u8"FORM СЕРВИС-ИНЖЕНЕР")) << igSim_screenText();
    EXPECT_FALSE(script_.saw(u8"НЕДОСТАТОЧНО ПРАВ")) << igSim_screenText();
    std::string date = controllerDate();
    EXPECT_NE(date, "150631");
    EXPECT_EQ(date, Fiscal_terminalDate());
    EXPECT_EQ(User_getRights(), 0u); // the login was made for this one action
}

TEST_F(UserService, CashierCannotSetTheControllerClock)
{
    setControllerClock("150631", "0930");
    keys({IG_KEY_UP, IG_KEY_ENTER});
    login("kassa", "1");
    keys({IG_KEY_ENTER, IG_KEY_ESC, IG_KEY_ESC});
    Fiscal_dateTimeDialog(ui_);
    EXPECT_TRUE(script_.saw(u8"НЕДОСТАТОЧНО ПРАВ ДЛЯ ПРОДОЛЖЕНИЯ РАБОТЫ")) << igSim_screenText();
    EXPECT_EQ(controllerDate(), "150631");
    EXPECT_EQ(User_getRights(), 0u);
}

TEST_F(UserService, ServiceModeRunsForAServiceEngineerOnly)
{
    // A cashier's login: the rights box; the service program never gets the screen.
    login("kassa", "1");
    keys({IG_KEY_ENTER});
    Fiscal_callService(ui_, 1);
    EXPECT_TRUE(script_.saw(u8"НЕОБХОДИМЫ ПРАВА СЕРВИС-ИНЖЕНЕРА")) << igSim_screenText();
    EXPECT_EQ(serviceLog().find("service program"), std::string::npos);
    EXPECT_EQ(User_getRights(), 0u);

    // The engineer's login: the service program runs in the FN terminal mode, then logged out.
    script_ = KeyScript();
    login("eng", "1111");
    Fiscal_callService(ui_, 2);
    EXPECT_NE(serviceLog().find("service program, mode 2"), std::string::npos) << serviceLog();
    EXPECT_FALSE(script_.saw(u8"НЕОБХОДИМЫ ПРАВА")) << igSim_screenText();
    EXPECT_EQ(User_getRights(), 0u);
}

TEST_F(UserService, EngineerAlreadyLoggedInIsNotAskedAndStaysLoggedIn)
{
    // A login the caller made before is the caller's to end.
    ASSERT_EQ(User_authenticate("eng", "4321"), 0xFFFFu);
    Fiscal_callService(ui_, 1);
    EXPECT_FALSE(script_.saw(u8"FORM СЕРВИС-ИНЖЕНЕР"));
    EXPECT_NE(serviceLog().find("service program, mode 1"), std::string::npos) << serviceLog();
    EXPECT_EQ(User_getRights(), 0xFFFFu);
}

TEST_F(UserService, CardModuleFromTheCommandMenuNeedsTheEngineer)
{
    login("eng", "1111");
    Fiscal_runCardModule(ui_);
    EXPECT_TRUE(script_.saw(u8"FORM СЕРВИС.ИНЖЕНЕР")) << igSim_screenText();
    EXPECT_FALSE(script_.saw(u8"Не достаточно прав")) << igSim_screenText();
    EXPECT_EQ(User_getRights(), 0u);
}

TEST_F(UserService, FirmwareUpdateEntryChecksTheServiceBits)
{
    // Cashier levels only (low nibble): refused.
    ASSERT_EQ(User_authenticate("kassa", "1"), 1u);
    keys({IG_KEY_ENTER});
    Fiscal_firmwareUpdateMenu(ui_);
    EXPECT_TRUE(script_.saw(u8"ТРЕБУЕТСЯ УРОВЕНЬ ДОСТУПА АДМИНИСТРАТОР")) << igSim_screenText();
    // An engineer reaches the update: the address is kept in the settings.
    script_ = KeyScript();
    ASSERT_EQ(User_authenticate("eng", "1111"), 0xF0u);
    Fiscal_firmwareUpdateMenu(ui_);
    EXPECT_FALSE(script_.saw(u8"ТРЕБУЕТСЯ УРОВЕНЬ ДОСТУПА")) << igSim_screenText();
    EXPECT_NE(Settings_getAttr("fwupdate", "url"), nullptr);
}

namespace {

const char kCommandMenu[] =
    u8"<?xml version=\"1.0\" encoding=\"UTF-8\"?><MENU><TEXT>КОМАНДЫ</TEXT>"
    u8"<ITEM name=\"reboot\"><TEXT>ПЕРЕЗАГРУЗКА</TEXT></ITEM>"
    u8"<ITEM name=\"fn_terminal\"><TEXT>ТЕРМИНАЛ ФН</TEXT></ITEM>"
    u8"<ITEM name=\"card_module\"><TEXT>КАРТОЧНЫЙ МОДУЛЬ</TEXT></ITEM></MENU>";

class UserStartup : public UserService {
public:
    static UserStartup *current;
    bool cleared = false;
    void clearFaults() { faults(""); }
};
UserStartup *UserStartup::current = nullptr;

} // namespace

// Start-up cannot bring the controller up (it waits for its firmware): from the terminal command
// menu the engineer logs in for the firmware update, which is reached and ends logged out; the
// next attempt brings the controller into service.
TEST_F(UserStartup, FirmwareUpdateFromTheCommandMenuWithAnEngineersLogin)
{
    writeFile("/data/app/VODUVIR/res/common_menu_no_fn.xml", kCommandMenu);
    faults("activate -9\n");
    current = this;
    script_.onTick = [](KeyScript *k) {
        if (!current->cleared && k->saw(u8"FORM СЕРВИС.ИНЖЕНЕР")) {
            current->cleared = true;
            current->clearFaults();
        }
    };
    // Enter: error -9; Enter: not initialised; Esc: no reboot; Down x4 Enter: firmware update.
    keys({IG_KEY_ENTER, IG_KEY_ENTER, IG_KEY_ESC, IG_KEY_DOWN, IG_KEY_DOWN, IG_KEY_DOWN, IG_KEY_DOWN,
          IG_KEY_ENTER});
    login("eng", "1111");
    EXPECT_EQ(Fiscal_init(ui_), 0);
    EXPECT_TRUE(script_.saw(u8"ОБНОВЛЕНИЕ ПРОШИВКИ")) << igSim_screenText();
    EXPECT_TRUE(script_.saw(u8"FORM СЕРВИС.ИНЖЕНЕР")) << igSim_screenText();
    EXPECT_FALSE(script_.saw(u8"ТРЕБУЕТСЯ УРОВЕНЬ ДОСТУПА")) << igSim_screenText();
    EXPECT_NE(Settings_getAttr("fwupdate", "url"), nullptr); // the update entry ran
    EXPECT_EQ(User_getRights(), 0u);
}
