// Controller firmware update against the fiscal-core emulator, whose update mode hands the bytes
// to lrzsz's rb, and a real nginx serving the firmware list and files over HTTP and HTTPS (test
// CA): versions and their warnings, the list's filter and choice, list and file downloads with
// their failures, the YMODEM transfer (with a dropped and a corrupted block the sender repeats),
// the whole run, and a transfer killed mid-way and resumed by the start-up in mode 4.
#include "fiscal/fwupdate.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "foundation/str.h"

#include "comms/connprofile.h"
#include "fiscal/fiscalinit.h"
#include "platform/ig/ig.h"
#include "platform/os/sandbox.h"
#include "foundation/path.h"
#include "tests/fiscal/emu_fixture.h"
#include "tests/support/nginx_server.h"

namespace {

NginxServer *g_web = nullptr;

// Every picture the modal loops showed since the last clear (the boxes that came and went).
std::string g_screens;
void collect(void *)
{
    std::string now = igSim_screenText();
    if (g_screens.size() < now.size() || g_screens.compare(g_screens.size() - now.size(), now.size(), now) != 0)
        g_screens += now;
}

const char kEth[] = "<connections><conn name=\"ETH1\" type=\"ETH1\" dhcp=\"0\" ip=\"127.0.0.1\" mask=\"255.0.0.0\" "
                    "gw=\"127.0.0.1\" dns=\"127.0.0.1\"/></connections>";

// A firmware image: the version line the emulator reads, then pseudo-random bytes.
std::string image(const std::string &ver, size_t size)
{
    std::string s = "KFNFW:" + ver + "\n";
    unsigned x = 12345;
    while (s.size() < size) {
        x = x * 1103515245u + 12345u;
        s.push_back((char)(x >> 16));
    }
    s.resize(size);
    return s;
}

std::string listXml(const std::string &items)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><firmware>" + items + "</firmware>";
}

std::string item(const std::string &type, const std::string &model, const std::string &ver, const std::string &file,
                 size_t size)
{
    return "<item type=\"" + type + "\" model=\"" + model + "\" ver=\"" + ver + "\" file=\"" + file + "\" size=\"" +
           std::to_string(size) + "\"/>";
}

class FwUpdateTest : public FiscalEmuTest {
protected:
    FwUpdateTest() { conf_ = "fw_version V003150\n"; }
    static void SetUpTestSuite()
    {
        g_web = new NginxServer;
        if (!g_web->start())
            ADD_FAILURE() << "nginx: " << g_web->failure;
    }
    static void TearDownTestSuite()
    {
        delete g_web;
        g_web = nullptr;
    }
    void SetUp() override
    {
        FiscalEmuTest::SetUp();
        ASSERT_TRUE(g_web->running()) << g_web->failure;
        Peer_sh("rm -rf '" + g_web->www + "'/*");
        Fiscal_setTimeout(FISCAL_TIMEOUT_COMMAND, 8000);   // rb takes a second to come up
        writeFile(std::string(PATH_DATA_DIR) + "fw_ca.pem", g_web->ca());
        settings(std::string(kEth) + "<fwupdate ca=\"fw_ca.pem\"/>");
    }
    void TearDown() override
    {
        igSim_setTickHook(nullptr, nullptr);
        igSim_reset();
        igSim_setScreenSize(0, 0);
        Conn_close();
        FiscalEmuTest::TearDown();
    }
    igUI *makeUi()
    {
        igSim_reset();
        igSim_setInputMode(IG_INPUT_QUEUE);
        igSim_setIdleLimit(25);
        igSim_setScreenSize(240, 320);
        g_screens.clear();
        igSim_setTickHook(collect, nullptr);
        return igUI::Init(0x8000);
    }
    // Puts the image in place as a finished download would.
    void downloaded(const std::string &bytes)
    {
        g_web->serve("fw/x.bin", bytes);
        g_web->serve("fw/list.xml", listXml(item("ZT-01F", "ARM9", "V003199", "x.bin", bytes.size())));
        mxml_node_t *list = Fw_downloadList(nullptr, g_web->url(true, "/fw/list.xml").c_str());
        ASSERT_NE(list, nullptr);
        mxml_node_t *it = mxmlFindElement(list, list, "item", nullptr, nullptr, MXML_DESCEND);
        ASSERT_EQ(Fw_downloadFile(nullptr, g_web->url(true, "/fw/list.xml").c_str(), "x.bin", it), (long)bytes.size());
        mxmlDelete(list);
    }
    std::string version()
    {
        QFCommand c;
        EXPECT_GT(c.CmdGetInfo(), 0);
        EXPECT_EQ(Fiscal_execCommand(nullptr, &c, FISCAL_TIMEOUT_COMMAND), 0);
        char v[16] = "";
        c.GetFieldValue(10, v, sizeof v);
        return v;
    }
};

TEST_F(FwUpdateTest, VersionsAndTheirWarnings)
{
    unsigned maj, min;
    EXPECT_EQ(Fw_parseVersion("V003150", &maj, &min), 0);
    EXPECT_EQ(maj * 1000 + min, 3150u);
    EXPECT_EQ(Fw_parseVersion("V00315", &maj, &min), -1);
    struct {
        const char *ver;
        int go, ffdFlag;
    } cases[] = {
        {"V003199", 1, 0},   // same hundreds of the minor number: no warning
        {"V003210", 1, 1},   // new functions: warned (without a UI taken as agreed)
        {"V004000", 1, 1},   // a new FFD version: warned
        {"V003150", 0, 0},   // the same version is not needed
        {"V002999", 0, 0},
        {"V00320", 0, 0},    // 6 characters
        {"V0032100", 0, 0},  // 8 characters
    };
    mxml_node_t *doc = mxmlNewXML("1.0");
    for (const auto &c : cases) {
        mxml_node_t *it = mxmlNewElement(doc, "item");
        mxmlElementSetAttr(it, "ver", c.ver);
        Fiscal_setFfdUpgrade(7);
        EXPECT_EQ(Fw_confirmVersion(nullptr, it, "V003150"), c.go) << c.ver;
        if (strlen(c.ver) == 7) {
            EXPECT_EQ(Fiscal_isFfdUpgrade(), c.ffdFlag) << c.ver;
        }
    }
    mxmlDelete(doc);
}

TEST_F(FwUpdateTest, TheListIsFilteredForThisKktAndTheUserChooses)
{
    std::string xml = listXml(item("ZT-01F", "ARM9 rev2", "V003199", "a.bin", 10) +   // offered
                              item("ZT-01F", "ARM7", "V003300", "b.bin", 10) +        // other model
                              item("ZT-02", "ARM9", "V003300", "c.bin", 10) +         // other type
                              item("ZT-01F", "ARM9", "V003100", "d.bin", 10) +        // older
                              item("ZT-01F", "ARM9", "V004001", "e.bin", 10) +        // offered
                              "<item model=\"ARM9\" ver=\"V009999\" file=\"f.bin\"/>");  // no type
    mxml_node_t *list = mxmlLoadString(nullptr, xml.c_str(), MXML_OPAQUE_CALLBACK);
    igUI *ui = makeUi();
    ASSERT_NE(ui, nullptr);
    igSim_pushKey(IG_KEY_DOWN);
    igSim_pushKey(IG_KEY_ENTER);
    mxml_node_t *chosen = Fw_chooseFirmware(ui, list, "ZT-01F", "V003150");
    ASSERT_NE(chosen, nullptr);
    EXPECT_STREQ(mxmlElementGetAttr(chosen, "file"), "e.bin");
    std::string screen = igSim_screenText();
    EXPECT_NE(screen.find("MENU KKT ZT-01F"), std::string::npos) << screen;
    EXPECT_NE(screen.find("ARM9 rev2"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("b.bin"), std::string::npos);
    EXPECT_EQ(screen.find("V003300"), std::string::npos) << screen;
    mxmlDelete(list);

    // Unfiltered (other modes) every typed item is offered; nothing left gives the error box.
    list = mxmlLoadString(nullptr, xml.c_str(), MXML_OPAQUE_CALLBACK);
    igSim_pushKey(IG_KEY_ESC);
    EXPECT_EQ(Fw_chooseFirmware(ui, list, nullptr, "V003150"), nullptr);
    EXPECT_NE(igSim_screenText().find("V003300"), std::string::npos);
    EXPECT_EQ(Fw_chooseFirmware(ui, list, "ZT-09", "V003150"), nullptr);
    EXPECT_NE(igSim_screenText().find(u8"Нет доступных обновлений для вашей ККТ"), std::string::npos);
    mxmlDelete(list);
}

TEST_F(FwUpdateTest, ListAndFileDownloadsAndTheirFailures)
{
    std::string big = listXml(std::string(4100, ' ') + item("ZT-01F", "ARM9", "V003199", "a.bin", 10));
    g_web->serve("fw/list.xml", listXml(item("ZT-01F", "ARM9", "V003199", "a.bin", 2500)));
    g_web->serve("fw/big.xml", big);
    g_web->serve("fw/bad.xml", "<firmware></item>");
    g_web->serve("fw/a.bin", image("V003199", 2500));
    igUI *ui = makeUi();
    struct {
        std::string url;
        bool ok;
        const char *text;
    } lists[] = {
        {g_web->url(true, "/fw/list.xml"), true, ""},
        {g_web->url(false, "/fw/list.xml"), true, ""},
        {g_web->url(true, "/fw/big.xml"), false, u8"ПЕРЕЧЕНЬ ПРОШИВОК БОЛЬШЕ 4095 БАЙТ"},
        {g_web->url(true, "/fw/bad.xml"), false, u8"ПЕРЕЧЕНЬ ПРОШИВОК НЕ РАСПОЗНАН"},
        {g_web->url(true, "/fw/none.xml"), false, u8"НЕВЕРНЫЙ СТАТУС ВЫПОЛНЕНИЯ ЗАПРОСА GET [404]"},
        {g_web->url(true, "/fw/list.xml", "localhost.localdomain"), false, u8"СБОЙ ОБРАБОТКИ ЗАПРОСА GET"},
        {"http:///x", false, u8"URL НЕ УДАЛОСЬ РАЗОБРАТЬ"},
    };
    for (const auto &c : lists) {
        mxml_node_t *l = Fw_downloadList(ui, c.url.c_str());
        EXPECT_EQ(l != nullptr, c.ok) << c.url << "\n" << igSim_screenText();
        if (l)
            mxmlDelete(l);
        else
            EXPECT_NE(igSim_screenText().find(c.text), std::string::npos) << c.url << "\n" << igSim_screenText();
    }
    // Without the test CA the HTTPS server is not trusted.
    settings(kEth);
    EXPECT_EQ(Fw_downloadList(ui, g_web->url(true, "/fw/list.xml").c_str()), nullptr);
    settings(std::string(kEth) + "<fwupdate ca=\"fw_ca.pem\"/>");

    mxml_node_t *doc = mxmlNewXML("1.0");
    mxml_node_t *it = mxmlNewElement(doc, "item");
    std::string listUrl = g_web->url(true, "/fw/list.xml");
    for (const char *size : {"0", "4194305", ""}) {
        mxmlElementSetAttr(it, "size", size);
        EXPECT_EQ(Fw_downloadFile(ui, listUrl.c_str(), "a.bin", it), 0) << size;
        EXPECT_NE(igSim_screenText().find(u8"В ОПИСАНИИ ПРОШИВКИ НЕВЕРНЫЙ АТРИБУТ size"), std::string::npos);
    }
    mxmlElementSetAttr(it, "size", "2501");
    EXPECT_EQ(Fw_downloadFile(ui, listUrl.c_str(), "a.bin", it), 0);
    EXPECT_NE(igSim_screenText().find(u8"НЕ ПРАВИЛЬНЫЙ РАЗМЕР ФАЙЛА [2500]"), std::string::npos);
    EXPECT_FALSE(exists(Fw_getUpdatePath()));
    g_screens.clear();
    EXPECT_EQ(Fw_downloadFile(ui, listUrl.c_str(), "z.bin", it), 0);
    EXPECT_NE(g_screens.find(u8"Файла:\\nz.bin\\nнет на сервере"), std::string::npos) << g_screens;

    mxmlElementSetAttr(it, "size", "2500");
    ASSERT_EQ(Fw_downloadFile(ui, listUrl.c_str(), "a.bin", it), 2500);   // /fw/a.bin beside the list
    EXPECT_TRUE(readFile(Fw_getUpdatePath()) == image("V003199", 2500));
    struct stat st;
    ASSERT_EQ(stat(hostPath(std::string(Fw_getUpdatePath()) + ".sha256").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Fw_checkUpdateFile(), 1);
    writeFile(Fw_getUpdatePath(), image("V003199", 2499) + "X");
    EXPECT_EQ(Fw_checkUpdateFile(), 0);
    mxmlDelete(doc);
}

TEST_F(FwUpdateTest, TheTransferThroughRbRecoversADroppedAndACorruptedBlock)
{
    std::string fw = image("V003199", 2500);
    downloaded(fw);
    faults("ymodem drop 2\nymodem corrupt 3\n");
    char log[FW_LOG_SIZE] = "";
    ASSERT_EQ(Fw_transfer(nullptr, "x.bin", (long)fw.size(), 0, log, sizeof log), 1) << log;
    EXPECT_TRUE(readFile("/data/qf/fwupdate/x.bin") == fw);   // what rb received, byte for byte
    std::string l = log;
    for (const char *line : {"\nКФН ПЕРЕВЕДЕН В РЕЖИМ СЕРВИСНОГО МОНИТОРА", "\nКФН ПЕРЕВЕДЕН В РЕЖИМ ОБНОВЛЕНИЯ ПРОШИВКИ",
                             "\nОТПРАВЛЕН ЗАГОЛОВОК ОБНОВЛЕНИЯ В КФН", "\nУСТАНОВЛЕНО 2 ПАКЕТОВ ОБНОВЛЕНИЯ В КФН",
                             "\nКФН УСПЕШНО ОБНОВЛЕН", "FIRMWARE V003199 INSTALLED (2500 BYTES)"})
        EXPECT_NE(l.find(line), std::string::npos) << line << "\n" << l;
    std::string emu = readFile("/data/qf/qfserver.log");
    EXPECT_NE(emu.find("YMODEM block 2 dropped"), std::string::npos);
    EXPECT_NE(emu.find("YMODEM block 3 corrupted"), std::string::npos);
    // The controller wants its service mode, then reports the new version.
    EXPECT_EQ(Fiscal_recoverAfterUpdate(nullptr), 0);
    EXPECT_EQ(version(), "V003199");
}

TEST_F(FwUpdateTest, AControllerThatNeverEntersTheUpdateModeFailsTheTransfer)
{
    downloaded(image("V003199", 1500));
    char log[FW_LOG_SIZE] = "";
    // Mode 3 skips the monitor and 'Q' steps; with the file gone the transfer fails after 'C'.
    Fw_removeUpdateFile();
    EXPECT_EQ(Fw_transfer(nullptr, "x.bin", 1500, 3, log, sizeof log), -1);
    EXPECT_NE(std::string(log).find("\nОШИБКА: СБОЙ ОТКРЫТИЯ ФАЙЛА ОБНОВЛЕНИЯ"), std::string::npos) << log;
    faults("error 0x9B 0x01 0x02\n");
    log[0] = 0;
    EXPECT_EQ(Fw_transfer(nullptr, "x.bin", 1500, 1, log, sizeof log), -1);
    EXPECT_NE(std::string(log).find("\nОШИБКА: ВЫПОЛНЕНИЯ КОМАНДЫ ВЫХОДА В МОНИТОР 1 (2)"), std::string::npos) << log;
}

TEST_F(FwUpdateTest, AWholeRunFromTheListToTheNewVersion)
{
    std::string fw = image("V003199", 3000);
    g_web->serve("fw/x.bin", fw);
    g_web->serve("fw/list.xml", listXml(item("ZT-01F", "ARM9", "V003199", "x.bin", fw.size())));
    igUI *ui = makeUi();
    igSim_pushKey(IG_KEY_ENTER);   // the only firmware of the menu
    igSim_pushKey(IG_KEY_ENTER);   // "Продолжить?"
    char log[FW_LOG_SIZE] = "";
    ASSERT_EQ(Fw_update(ui, g_web->url(true, "/fw/list.xml").c_str(), 1, log, sizeof log), 1) << log;
    EXPECT_FALSE(exists(Fw_getUpdatePath()));
    EXPECT_FALSE(exists(std::string(Fw_getUpdatePath()) + ".sha256"));
    EXPECT_TRUE(readFile("/data/qf/fwupdate/x.bin") == fw);
    EXPECT_EQ(Conn_isUp(), 0);   // the link it brought up is down again

    // With an open shift mode 1 downloads nothing.
    QFCommand open;
    ASSERT_GT(open.CmdShiftOpen("Кассир", "", "", "", ""), 0);
    ASSERT_EQ(Fiscal_execCommand(nullptr, &open, FISCAL_TIMEOUT_PRINT), 0);
    g_web->unserve("fw/list.xml");
    log[0] = 0;
    EXPECT_EQ(Fw_update(nullptr, g_web->url(true, "/fw/list.xml").c_str(), 1, log, sizeof log), -1);
    EXPECT_NE(std::string(log).find("СМЕНА ДОЛЖНА БЫТЬ ЗАКРЫТА"), std::string::npos) << log;
}

TEST_F(FwUpdateTest, ATransferKilledMidWayIsResumedAtTheNextStartInMode4)
{
    std::string fw = image("V003201", 120 * 1024);
    downloaded(fw);
    pid_t child = fork();
    if (child == 0) {
        char log[FW_LOG_SIZE] = "";
        _exit(Fw_transfer(nullptr, "x.bin", (long)fw.size(), 0, log, sizeof log) == 1 ? 0 : 1);
    }
    // Killed once the receiver has some of the file.
    for (int i = 0; i < 400; i++) {
        struct stat st;
        if (stat(hostPath("/data/qf/fwupdate/x.bin").c_str(), &st) == 0 && st.st_size >= 8192)
            break;
        usleep(25000);
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(exists("/data/qf/fwupdate/pending"));
    EXPECT_EQ(QFInterface::Activate(1, 2000), -9);

    // The next start: activation reports -9, the start-up sends update.bin again in mode 4.
    igUI *ui = makeUi();
    ASSERT_NE(ui, nullptr);
    EXPECT_EQ(Fiscal_init(ui), 0);
    // Announced by its own name this time: the file of the start-up resume is "update.bin".
    EXPECT_TRUE(readFile("/data/qf/fwupdate/update.bin") == fw);
    EXPECT_FALSE(exists(Fw_getUpdatePath()));
    EXPECT_EQ(version(), "V003201");
}

TEST_F(FwUpdateTest, ADamagedUpdateFileIsNotResumed)
{
    downloaded(image("V003201", 4000));
    writeFile(Fw_getUpdatePath(), image("V003201", 3999) + "!");
    // An update mode entered and left unfinished: the controller waits for its firmware.
    ASSERT_EQ(Sandbox_mkdirs("/data/qf/fwupdate"), 0);
    writeFile("/data/qf/fwupdate/pending", "1\n");
    igUI *ui = makeUi();
    pid_t child = fork();
    if (child == 0) {
        alarm(20);
        Fiscal_init(ui);   // keeps offering the recovery menu: ends by the alarm
        _exit(0);
    }
    for (int i = 0; i < 200 && exists(Fw_getUpdatePath()); i++)
        usleep(25000);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(exists(Fw_getUpdatePath()));
    EXPECT_FALSE(exists("/data/qf/fwupdate/x.bin"));
}

} // namespace

namespace {

class FwDialogTest : public FwUpdateTest {
protected:
    void SetUp() override
    {
        FwUpdateTest::SetUp();
        std::ifstream in(std::string(VODUVIR_SOURCE_DIR) + "/res/default/res/common_dlg_update_firmware.xml");
        std::stringstream s;
        s << in.rdbuf();
        writeFile("/data/app/VODUVIR/res/common_dlg_update_firmware.xml", s.str());
    }
};

TEST_F(FwDialogTest, NothingRunsWhenTheSettingsBackupFails)
{
    igUI *ui = makeUi();
    faults("noanswer -1\n");
    char url[FW_URL_SIZE] = "https://127.0.0.1:1/fw/list.xml";
    EXPECT_EQ(Fw_updateDialog(ui, u8"ОБНОВЛЕНИЕ КФН", url, sizeof url), -1);
    EXPECT_NE(g_screens.find(u8"НЕ УДАЛОСЬ СОХРАНИТЬ НАСТРОЙКИ КФН"), std::string::npos) << g_screens;
    EXPECT_EQ(g_screens.find("MENUBOX [mode]"), std::string::npos) << g_screens;
}

TEST_F(FwDialogTest, TheDialogRunsAnUpdateAndShowsItsLog)
{
    std::string fw = image("V003199", 2048);
    g_web->serve("fw/x.bin", fw);
    g_web->serve("fw/list.xml", listXml(item("ZT-01F", "ARM9", "V003199", "x.bin", fw.size())));
    igUI *ui = makeUi();
    char url[FW_URL_SIZE] = "";
    Str_copy(url, g_web->url(true, "/fw/list.xml").c_str(), sizeof url);
    // Enter runs mode 1 (the preselected one), Enter takes the only firmware, Enter confirms;
    // afterwards the dialog is shown again and Esc leaves it.
    for (uint8_t k : {IG_KEY_ENTER, IG_KEY_ENTER, IG_KEY_ENTER})
        igSim_pushKey(k);
    int rc = Fw_updateDialog(ui, "KFN", url, sizeof url);
    EXPECT_EQ(rc, 1) << g_screens.substr(g_screens.size() > 3000 ? g_screens.size() - 3000 : 0);
    EXPECT_NE(g_screens.find("FORM KFN"), std::string::npos);
    EXPECT_NE(g_screens.find(u8"КФН УСПЕШНО ОБНОВЛЕН"), std::string::npos);
    // The settings saved before the transfer were loaded back by the recovery and their file removed.
    EXPECT_NE(readFile("/data/qf/qfserver.log").find("firmware update done"), std::string::npos);
    EXPECT_FALSE(exists("/data/app/VODUVIR/data/kfn_saved_sets"));
    EXPECT_EQ(version(), "V003199");
}

} // namespace
