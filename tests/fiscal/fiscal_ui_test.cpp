// The fiscal module with a UI object (the simulated toolkit, keys from the in-process queue):
// the boxes of command execution, the start-up paths that end in boxes and the terminal command
// menu, the rights box of the service hand-over, and the reboot.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fiscal/backup.h"
#include "fiscal/fiscal.h"
#include "fiscal/fiscalinit.h"
#include "fiscal/fiscaltime.h"
#include "fiscal/fwentry.h"
#include "fiscal/kktinfo.h"
#include "fiscal/prn.h"
#include "foundation/datetime.h"
#include "fiscal/svc.h"
#include "foundation/text.h"
#include "platform/ig/ig.h"
#include "platform/os/sandbox.h"
#include "platform/qf/qf.h"
#include "tests/fiscal/emu_fixture.h"

namespace {

// Screens seen while modal loops wait (one entry each time the picture changed).
struct ScreenLog {
    std::vector<std::string> seen;
    std::vector<uint8_t> keys; // fed one a tick, so that every modal screen is seen first
    size_t next = 0;
    bool (*onTick)(ScreenLog *) = nullptr;
    void *owner = nullptr;

    bool saw(const std::string &utf8) const
    {
        for (const std::string &s : seen)
            if (s.find(utf8) != std::string::npos)
                return true;
        return false;
    }
};

void tick(void *ctx)
{
    ScreenLog *log = static_cast<ScreenLog *>(ctx);
    std::string now = igSim_screenText();
    if (log->seen.empty() || log->seen.back() != now)
        log->seen.push_back(now);
    if (log->onTick)
        log->onTick(log);
    if (igSim_queueSize() == 0 && log->next < log->keys.size())
        igSim_pushKey(log->keys[log->next++]);
}

const char kMenu[] = u8""
    u8"<?xml version=\"1.0\" encoding=\"UTF-8\"?><MENU><TEXT>КОМАНДЫ</TEXT>"
    u8"<ITEM name=\"reboot\"><TEXT>ПЕРЕЗАГРУЗКА</TEXT></ITEM>"
    u8"<ITEM name=\"fn_terminal\"><TEXT>ТЕРМИНАЛ ФН</TEXT></ITEM>"
    u8"<ITEM name=\"card_module\"><TEXT>КАРТОЧНЫЙ МОДУЛЬ</TEXT></ITEM></MENU>";

} // namespace

class FiscalUi : public FiscalEmuTest {
public:
    // For the tick hooks, which act from inside the modal loops.
    using FiscalEmuTest::faults;
    using QfCoreTest::startCore;
    using QfCoreTest::stopCore;
    using SandboxTest::writeFile;

protected:
    void SetUp() override
    {
        FiscalEmuTest::SetUp();
        igSim_reset();
        igSim_setInputMode(IG_INPUT_QUEUE);
        igSim_setIdleLimit(100);
        igSim_setScreenSize(240, 320);
        ui_ = igUI::Init(0x8000);
        ASSERT_NE(ui_, nullptr);
        igSim_setTickHook(tick, &log_);
        writeFile("/data/app/VODUVIR/res/common_menu_no_fn.xml", kMenu);
    }
    void TearDown() override
    {
        igSim_setTickHook(nullptr, nullptr);
        igSim_reset();
        igSim_setScreenSize(0, 0);
        FiscalEmuTest::TearDown();
    }
    std::string screen() { return igSim_screenText(); }
    void script(std::initializer_list<uint8_t> keys) { log_.keys.assign(keys); }

    igUI *ui_ = nullptr;
    ScreenLog log_;
};

TEST_F(FiscalUi, MainErrorShowsTheAnswerBoxWithStatuses)
{
    faults("error 0x3A 0x44 5\n");
    script({IG_KEY_ENTER});
    QFCommand cmd;
    ASSERT_GT(cmd.CmdGetInfo(), 0);
    EXPECT_EQ(Fiscal_execCommand(ui_, &cmd, FISCAL_TIMEOUT_COMMAND), 0x44);
    EXPECT_TRUE(log_.saw(u8"ОШИБКА при выполнении команды 3A:")) << screen();
    EXPECT_TRUE(log_.saw(u8"44:05")) << screen();
    EXPECT_EQ(log_.next, 1u);
    EXPECT_EQ(igSim_queueSize(), 0) << "the box took the Enter key";
}

TEST_F(FiscalUi, ExchangeErrorShowsTheIoBox)
{
    stopEmulator();
    script({IG_KEY_ENTER});
    QFCommand cmd;
    ASSERT_GT(cmd.CmdGetSerialNo(), 0);
    EXPECT_LT(Fiscal_execCommand(ui_, &cmd, 1000), 0);
    EXPECT_TRUE(log_.saw(u8"при обращении к КФН (команда 3C)")) << screen();
}

TEST_F(FiscalUi, ServiceModeNeedsServiceRights)
{
    // Nobody is logged in and no login succeeds: only the rights box, the service never runs.
    script({IG_KEY_ENTER});
    Fiscal_callService(ui_, 1);
    EXPECT_TRUE(log_.saw(u8"НЕОБХОДИМЫ ПРАВА СЕРВИС-ИНЖЕНЕРА")) << screen();
    EXPECT_EQ(readFile("/data/qf/qfserver.log").find("service program"), std::string::npos);
}

namespace {
FiscalUi *g_test;
bool startCoreOnce(ScreenLog *log)
{
    if (log->owner)
        return false;
    log->owner = g_test;
    return true;
}
} // namespace

// The service is unreachable: the box says so, the user declines the reboot and picks the card
// module from the terminal command menu (refused without rights); meanwhile the service comes
// up and the next attempt brings the controller into service.
TEST_F(FiscalUi, UnreachableServiceOffersTheMenuAndRetries)
{
    stopEmulator();
    // Enter: the unreachable box; Esc: no reboot; Down Down Enter: card module; Enter: rights box.
    script({IG_KEY_ENTER, IG_KEY_ESC, IG_KEY_DOWN, IG_KEY_DOWN, IG_KEY_ENTER, IG_KEY_ENTER});
    g_test = this;
    log_.onTick = [](ScreenLog *log) {
        if (log->saw(u8"МОДУЛЮ РАБОТЫ С КОНТРОЛЛЕРОМ") && startCoreOnce(log))
            g_test->startCore();
        return true;
    };
    EXPECT_EQ(Fiscal_init(ui_), 0);
    EXPECT_TRUE(log_.saw(u8"ДОСТУПА К МОДУЛЮ РАБОТЫ С КОНТРОЛЛЕРОМ ФН!")) << screen();
    EXPECT_TRUE(log_.saw(u8"БУДЕТ СДЕЛАНА ПЕРЕЗАГРУЗКА")) << screen();
    EXPECT_TRUE(log_.saw(u8"КАРТОЧНЫЙ МОДУЛЬ")) << screen();
    EXPECT_TRUE(log_.saw(u8"Не достаточно прав для запуска карточного модуля")) << screen();
    EXPECT_STRNE(Fiscal_getKktSerial(), "");
}

// The controller waits for its firmware (no "update.bin" to resume): the error boxes, then the
// reboot question; once the fault is gone the next attempt succeeds.
TEST_F(FiscalUi, ControllerWaitingForFirmwareOffersRebootOrMenu)
{
    faults("activate -9\n");
    g_test = this;
    log_.onTick = [](ScreenLog *log) {
        if (log->saw(u8"БУДЕТ СДЕЛАНА ПЕРЕЗАГРУЗКА") && startCoreOnce(log))
            g_test->faults("");
        return true;
    };
    // Enter: error -9; Enter: not initialised; Esc: no reboot; Down Enter: FN terminal (refused).
    script({IG_KEY_ENTER, IG_KEY_ENTER, IG_KEY_ESC, IG_KEY_DOWN, IG_KEY_ENTER, IG_KEY_ENTER});
    EXPECT_EQ(Fiscal_init(ui_), 0);
    EXPECT_TRUE(log_.saw(u8"ОШИБКА -9 ИНИЦИАЛИЗАЦИИ КОНТРОЛЛЕРА ФН!")) << screen();
    EXPECT_TRUE(log_.saw(u8"КОНТРОЛЛЕР ФН НЕ УДАЛОСЬ ИНИЦИАЛИЗИРОВАТЬ!")) << screen();
    EXPECT_TRUE(log_.saw(u8"ТЕРМИНАЛ ФН")) << screen();
    EXPECT_TRUE(log_.saw(u8"Недостаточно прав для перехода в режим сервисного обслуживания ККТ")) << screen();
}

TEST_F(FiscalUi, InterruptedDocumentIsOfferedAndTheMarkerRemoved)
{
    writeFile("/data/tmp/flag_fiscal", "");
    script({IG_KEY_ENTER}); // yes, print it
    EXPECT_EQ(Fiscal_init(ui_), 0);
    EXPECT_TRUE(log_.saw(u8"ОБНАРУЖЕН НЕРАСПЕЧАТАННЫЙ ЧЕК!")) << screen();
    EXPECT_FALSE(exists("/data/tmp/flag_fiscal"));
}

TEST_F(FiscalUi, ReceiptNeverClosedIsNotOfferedForPrintingButCancelled)
{
    QFCommand open;
    ASSERT_GT(open.CmdShiftOpen("Кассир", "", "", "", ""), 0);
    ASSERT_EQ(Fiscal_execCommand(nullptr, &open, FISCAL_TIMEOUT_PRINT), 0);
    struct tm local;
    Time_getLocalNow(&local);
    QFCommand r;
    ASSERT_GT(r.CmdReceiptOpen(&local, 0, "Кассир", "", "", "", 1, 0, "", ""), 0);
    ASSERT_EQ(Fiscal_execCommand(nullptr, &r, FISCAL_TIMEOUT_COMMAND), 0);
    // the program stopped after the marker was made, before the close ran
    writeFile("/data/tmp/flag_fiscal", "");
    EXPECT_EQ(Fiscal_init(ui_), 0);
    EXPECT_FALSE(log_.saw(u8"ОБНАРУЖЕН НЕРАСПЕЧАТАННЫЙ ЧЕК!")) << screen();
    EXPECT_FALSE(exists("/data/tmp/flag_fiscal"));
    EXPECT_EQ(Fiscal_getDynStatus() & FISCAL_DYN_DOC_OPEN, 0);
}

TEST_F(FiscalUi, UnregisteredFnIsReportedAndServiceModeOffered)
{
    stopEmulator();
    writeFile("/sim/qfcore.conf", "phase 1\n");
    Sandbox_unlink("/data/qf/state");
    startCore();
    g_test = this;
    log_.onTick = [](ScreenLog *log) {
        // Registration happens in the service program; here the FN is put back into fiscal mode.
        if (log->saw(u8"ФН НЕ ЗАРЕГИСТРИРОВАН") && startCoreOnce(log)) {
            g_test->stopCore();
            g_test->writeFile("/sim/qfcore.conf", "phase 3\n");
            Sandbox_unlink("/data/qf/state");
            g_test->startCore();
        }
        return true;
    };
    // Enter: not registered; Enter: the date dialog file is missing; Enter: the login dialog file
    // is missing; Enter: the rights box of the service mode; Esc: no reboot; Down Down Enter: card
    // module; Enter: no login dialog; Enter: its rights box.
    script({IG_KEY_ENTER, IG_KEY_ENTER, IG_KEY_ENTER, IG_KEY_ENTER, IG_KEY_ESC, IG_KEY_DOWN, IG_KEY_DOWN,
            IG_KEY_ENTER, IG_KEY_ENTER, IG_KEY_ENTER});
    int rc = Fiscal_init(ui_);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(log_.saw(u8"ФН НЕ ЗАРЕГИСТРИРОВАН, ДЛЯ РАБОТЫ ТРЕБУЕТСЯ РЕГИСТРАЦИЯ!!!")) << screen();
}

TEST_F(FiscalUi, InformationScreenTextWithoutMarking)
{
    ASSERT_EQ(Fiscal_loadState(nullptr), 0);
    char text[3072];
    char qr[1024];
    KktInfo_buildText("ВЕРСИЯ\n", "", text, sizeof text, qr, sizeof qr);
    char utf8[8192];
    ASSERT_EQ(Text_cp1251ToUtf8(text, utf8, sizeof utf8), 0);
    std::string s = utf8;
    EXPECT_EQ(s.rfind(u8"ВЕРСИЯ\n", 0), 0u);
    for (const char *line : {u8"ЗН: 0001234567890123\n", u8"ИНН: 7701234567\n", u8"РЕГИСТРАЦИЯ: ФФД 1.2 (",
                             u8"ФН: 9999078900012345\n", u8"ОФД: ", u8"ДЛЯ ОФД: ", u8"ФН ЗАРЕГИСТРИРОВАН\n",
                             u8"КАРТЫ НЕ ПОДДЕРЖИВАЮТСЯ"})
        EXPECT_NE(s.find(line), std::string::npos) << line << " in\n" << s;
    for (const char *line : {u8"ОИСМ", u8"АС ОКП", u8"КЛЮЧ", u8"ДЛЯ ОИСМ"})
        EXPECT_EQ(s.find(line), std::string::npos) << line << " outside marking mode";
    EXPECT_EQ(std::string(qr).rfind("\n<QR>0001234567890123 ", 0), 0u) << qr;
}

using FiscalUiDeathTest = FiscalUi;

TEST_F(FiscalUiDeathTest, RebootWithoutUiDoesNotAsk)
{
    EXPECT_EXIT(Svc_reboot(nullptr), ::testing::ExitedWithCode(75), "");
}

class FiscalUiMarking : public FiscalUi {
protected:
    FiscalUiMarking() { conf_ = "ffd 4\nmarking 1\n"; }
};

TEST_F(FiscalUiMarking, InformationScreenShowsTheMarkingLines)
{
    ASSERT_EQ(Fiscal_loadState(nullptr), 0);
    char text[3072];
    KktInfo_buildText("", "SBER", text, sizeof text, nullptr, 0);
    char utf8[8192];
    ASSERT_EQ(Text_cp1251ToUtf8(text, utf8, sizeof utf8), 0);
    std::string s = utf8;
    for (const char *line : {u8"ОИСМ", u8"АС ОКП", u8"КЛЮЧ", u8"ДЛЯ ОИСМ: 0\n", u8"Б.МОД: SBER"})
        EXPECT_NE(s.find(line), std::string::npos) << line << " in\n" << s;
}

// The information screen prints on the key "0": framed by the header, with the QR text.
TEST_F(FiscalUi, InformationScreenPrintsOnKeyZero)
{
    writeFile("/data/app/VODUVIR/res/common_dlg_info.xml",
              u8"<?xml version=\"1.0\" encoding=\"UTF-8\"?><FORM><TEXT>ИНФО</TEXT>"
              u8"<MULTILINE name=\"info\" frame=\"0,0,240,200\"/></FORM>");
    ASSERT_EQ(Fiscal_loadState(nullptr), 0);
    size_t before = tape().size();
    script({'0'});
    KktInfo_show(ui_, "ПРОГРАММА 1.0\n", "", "common_dlg_info.xml", 1);
    std::string printed = tape().substr(before);
    EXPECT_TRUE(log_.saw(u8"ЗН: 0001234567890123")) << screen();
    EXPECT_NE(printed.find(u8"ИНФОРМАЦИЯ О КАССЕ"), std::string::npos) << printed;
    EXPECT_NE(printed.find(u8"ПРОГРАММА 1.0"), std::string::npos) << printed;
    EXPECT_NE(printed.find("</QR>"), std::string::npos) << printed;

    // Leaving with Esc prints nothing.
    before = tape().size();
    log_.keys.clear();
    log_.next = 0;
    script({IG_KEY_ESC});
    KktInfo_show(ui_, "", "", "common_dlg_info.xml", 0);
    EXPECT_EQ(tape().substr(before).find(u8"ИНФОРМАЦИЯ О КАССЕ"), std::string::npos);
}

TEST_F(FiscalUi, FirmwareUpdateNeedsAdministratorLevel)
{
    script({IG_KEY_ENTER});
    Fiscal_firmwareUpdateMenu(ui_);
    EXPECT_TRUE(log_.saw(u8"ТРЕБУЕТСЯ УРОВЕНЬ ДОСТУПА АДМИНИСТРАТОР")) << screen();
}

namespace {

const char kDateDialog[] =
    u8"<?xml version=\"1.0\" encoding=\"UTF-8\"?><FORM><TEXT>ДАТА И ВРЕМЯ</TEXT>"
    u8"<STATIC name=\"term\" frame=\"0,0,240,20\"/><STATIC name=\"fr\" frame=\"0,20,240,20\"/>"
    u8"<STATIC name=\"fn\" frame=\"0,40,240,20\"/>"
    u8"<INPUT name=\"date\" frame=\"0,60,120,20\"/><INPUT name=\"time\" frame=\"0,80,120,20\"/></FORM>";

} // namespace

class FiscalDateDialog : public FiscalUi {
protected:
    void SetUp() override
    {
        FiscalUi::SetUp();
        writeFile("/data/app/VODUVIR/res/common_dlg_fr_set_date_time.xml", kDateDialog);
    }
    std::string controllerDate()
    {
        EXPECT_EQ(Fiscal_readControllerTime(nullptr), 0);
        return Fiscal_controllerDate();
    }
};

TEST_F(FiscalDateDialog, ShowsTheThreeClocksAndRefusesABadDate)
{
    std::string before = controllerDate();
    // Clear the date input, type 30.02.26, confirm; the refusal box; then leave.
    script({IG_KEY_BACKSPACE, IG_KEY_BACKSPACE, IG_KEY_BACKSPACE, IG_KEY_BACKSPACE, IG_KEY_BACKSPACE,
            IG_KEY_BACKSPACE, '3', '0', '0', '2', '2', '6', IG_KEY_ENTER, IG_KEY_ENTER, IG_KEY_ESC});
    Fiscal_dateTimeDialog(ui_);
    EXPECT_TRUE(log_.saw(u8"STATIC [fn]")) << screen();
    EXPECT_TRUE(log_.saw(u8"ДАТА 30.02.2026 НЕ КОРРЕКTHА!")) << screen();
    EXPECT_EQ(controllerDate(), before);
}

TEST_F(FiscalDateDialog, SettingTheControllerClockNeedsServiceRights)
{
    std::string before = controllerDate();
    script({IG_KEY_BACKSPACE, IG_KEY_BACKSPACE, IG_KEY_BACKSPACE, IG_KEY_BACKSPACE, IG_KEY_BACKSPACE,
            IG_KEY_BACKSPACE, '0', '1', '0', '1', '3', '0', IG_KEY_ENTER, IG_KEY_ENTER, IG_KEY_ESC});
    Fiscal_dateTimeDialog(ui_);
    EXPECT_TRUE(log_.saw(u8"НЕДОСТАТОЧНО ПРАВ ДЛЯ ПРОДОЛЖЕНИЯ РАБОТЫ")) << screen();
    EXPECT_EQ(controllerDate(), before);
}

TEST_F(FiscalDateDialog, ControllerClockKeyIsRefusedWhileAShiftIsOpen)
{
    QFCommand open;
    ASSERT_GT(open.CmdShiftOpen("К", "", "", "", ""), 0);
    ASSERT_EQ(Fiscal_execCommand(nullptr, &open, FISCAL_TIMEOUT_PRINT), 0);
    ASSERT_NE(Fiscal_getDynStatus() & FISCAL_DYN_SHIFT_OPEN, 0);
    script({IG_KEY_UP, IG_KEY_ENTER, IG_KEY_ESC});
    Fiscal_dateTimeDialog(ui_);
    EXPECT_TRUE(log_.saw(u8"ПРОВОДИТСЯ ТОЛЬКО ПРИ ЗАКРЫТОЙ СМЕНЕ!")) << screen();
}

TEST_F(FiscalDateDialog, TerminalClockFromTheControllerNeedsNoLogin)
{
    QFCommand set;
    ASSERT_GT(set.CmdSetDateTime("150631", "0930"), 0);
    ASSERT_EQ(Fiscal_execCommand(nullptr, &set, FISCAL_TIMEOUT_COMMAND), 0);
    script({IG_KEY_DOWN, IG_KEY_ENTER, IG_KEY_ESC});
    Fiscal_dateTimeDialog(ui_);
    EXPECT_TRUE(log_.saw(u8"Синхронизировать время терминала по контроллеру ФН?")) << screen();
    OsTime t;
    OsGetTime(&t);
    EXPECT_EQ(t.Year, 2031);
    EXPECT_EQ(t.Month, 6);
    EXPECT_EQ(t.Day, 15);
}

namespace {

// A 1-bit bitmap of 8 x 2 dots, all black.
std::string blackBitmap()
{
    std::string b(70, '\0');
    auto le32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++)
            b[at + i] = (char)(v >> (8 * i));
    };
    b[0] = 'B';
    b[1] = 'M';
    le32(2, 70);
    le32(10, 62);
    le32(14, 40);
    le32(18, 8);
    le32(22, 2);
    b[26] = 1;
    b[28] = 1;
    // palette: 0 white, 1 black
    b[54] = b[55] = b[56] = (char)0xFF;
    b[58] = b[59] = b[60] = 0;
    b[62] = (char)0xFF;
    b[66] = (char)0xFF;
    return b;
}

} // namespace

TEST_F(FiscalUi, BitmapPrintBehindACancellableBox)
{
    writeFile("/data/tmp/logo.bmp", blackBitmap());
    size_t before = tape().size();
    int state = -1;
    EXPECT_EQ(Prn_printBitmap(ui_, "ПЕЧАТЬ ЛОГОТИПА", "/data/tmp/logo.bmp", &state), 0);
    EXPECT_EQ(state, 0);
    EXPECT_GT(tape().size(), before);
    EXPECT_EQ(igSim_modalForm(), nullptr) << "the wait box is gone";

    // Refused at once: no such file, and paper out.
    EXPECT_EQ(Fiscal_printBitmap(ui_, "X", "/data/tmp/none.bmp", nullptr), QF_ERR_FILE);
    faults("paper out\n");
    EXPECT_EQ(Fiscal_printBitmap(nullptr, "X", "/data/tmp/logo.bmp", nullptr), QF_ERR_PRINTER);
}

TEST_F(FiscalUi, TerminalCommandMenuOffersTheExtendedItems)
{
    script({IG_KEY_DOWN, IG_KEY_DOWN, IG_KEY_DOWN, IG_KEY_DOWN, IG_KEY_ENTER});
    EXPECT_EQ(Svc_terminalCommandsMenu(ui_, 1), SVC_MENU_UPDATE_FIRMWARE);
    EXPECT_TRUE(log_.saw(u8"КОМАНДЫ ТЕРМИНАЛА")) << screen();
    log_.keys.clear();
    log_.next = 0;
    // The plain menu has three items: Esc is no choice, the menu comes back.
    script({IG_KEY_ESC, IG_KEY_DOWN, IG_KEY_ENTER});
    EXPECT_EQ(Svc_terminalCommandsMenu(ui_, 0), SVC_MENU_FN_TERMINAL);
}

TEST_F(FiscalUi, RebootIsAskedWithAUi)
{
    script({IG_KEY_ESC});
    Svc_reboot(ui_); // declined: returns
    EXPECT_TRUE(log_.saw(u8"Вы уверены, что терминал нужно перезагрузить?")) << screen();
}

// After a firmware update the controller answers 0x44: the recovery brings it back within the
// same start-up, without a menu, and the saved settings go back into it.
TEST_F(FiscalUi, StartupRecoversTheStateAfterAnUpdate)
{
    ASSERT_EQ(Fiscal_saveKfnSettings(nullptr), 0);
    faults("fwupdate 4\n");
    EXPECT_EQ(Fiscal_init(ui_), 0);
    EXPECT_FALSE(log_.saw(u8"БУДЕТ СДЕЛАНА ПЕРЕЗАГРУЗКА")) << screen();
    EXPECT_FALSE(exists("/data/app/VODUVIR/data/kfn_saved_sets"));
}

// A closed FN cannot work: the reason, then the reboot question and the menu, every attempt.
TEST_F(FiscalUi, ClosedFnIsReportedOnEveryAttempt)
{
    stopEmulator();
    writeFile("/sim/qfcore.conf", "phase 15\n");
    Sandbox_unlink("/data/qf/state");
    startCore();
    g_test = this;
    log_.onTick = [](ScreenLog *log) {
        int shown = 0;
        for (const std::string &s : log->seen)
            shown += s.find(u8"ФН ЗАКРЫТ, РАБОТА НЕВОЗМОЖНА!!!") != std::string::npos;
        if (shown >= 2 && startCoreOnce(log)) { // the second attempt said it again: replace the FN
            g_test->stopCore();
            g_test->writeFile("/sim/qfcore.conf", "phase 3\n");
            Sandbox_unlink("/data/qf/state");
            g_test->startCore();
        }
        return true;
    };
    // Enter: closed; Esc: no reboot; Down Down Enter: card module; Enter: the login dialog file is
    // missing; Enter: rights box; again.
    script({IG_KEY_ENTER, IG_KEY_ESC, IG_KEY_DOWN, IG_KEY_DOWN, IG_KEY_ENTER, IG_KEY_ENTER, IG_KEY_ENTER,
            IG_KEY_ENTER, IG_KEY_ESC, IG_KEY_DOWN, IG_KEY_DOWN, IG_KEY_ENTER, IG_KEY_ENTER, IG_KEY_ENTER});
    EXPECT_EQ(Fiscal_init(ui_), 0);
    EXPECT_TRUE(log_.saw(u8"БУДЕТ СДЕЛАНА ПЕРЕЗАГРУЗКА")) << screen();
}
