// The auto-update against a real nginx over HTTPS (test CA) and HTTP: certificates, settings, the
// fiscal-core service and the program installed from the service menu's "Update" with one reboot
// and the new version on the version screen; older, foreign, misnamed, unsigned and leftover
// files refused; certificates missing on the server skipped; operations without a URL or with a
// server that cannot be verified logged while the others still run.
#include "session/autoupdate.h"

#include "foundation/settings.h"
#include "platform/os/os.h"
#include "platform/os/sandbox.h"
#include "session/menu.h"
#include "session/package.h"
#include "foundation/path.h"
#include "session/version.h"
#include "tests/support/nginx_server.h"
#include "tests/support/package_builder.h"
#include "tests/ui/ui_fixture.h"

#include "comms/connprofile.h"

namespace {

NginxServer *g_web = nullptr;
EVP_PKEY *g_key = nullptr;
std::string g_pub;

const char kEth[] = "<connections><conn name=\"ETH1\" type=\"ETH1\" dhcp=\"0\" ip=\"127.0.0.1\" mask=\"255.0.0.0\" "
                    "gw=\"127.0.0.1\" dns=\"127.0.0.1\"/></connections>";

class AutoUpdateTest : public UiTest {
protected:
    static void SetUpTestSuite()
    {
        g_web = new NginxServer;
        if (!g_web->start())
            ADD_FAILURE() << "nginx: " << g_web->failure;
        g_key = Pkg_newKey(&g_pub);
        // A client certificate of the terminal (nginx asks for none; the client loads it).
        if (g_web->running() &&
            sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=Terminal -keyout " + g_web->dir +
               "/client.key -out " + g_web->dir + "/client.pem") != 0)
            ADD_FAILURE() << "client certificate";
    }
    static void TearDownTestSuite()
    {
        delete g_web;
        g_web = nullptr;
        EVP_PKEY_free(g_key);
    }
    void SetUp() override
    {
        UiTest::SetUp();
        ASSERT_TRUE(g_web->running()) << g_web->failure;
        sh("rm -rf '" + g_web->www + "'/*");
        igSim_setIdleLimit(20);
        writeFile(std::string(PATH_DATA_DIR) + "upd_ca.pem", g_web->ca());
        writeFile(std::string(PATH_DATA_DIR) + "update.pem", g_pub);
        ASSERT_EQ(Sandbox_mkdirs("/sim/os_keys"), 0);   // the OS knows the vendor's key
        writeFile("/sim/os_keys/vendor.pem", g_pub);
        ui_ = makeUi();
        ASSERT_NE(ui_, nullptr);
    }
    void TearDown() override
    {
        Conn_close();
        Settings_free();
        UiTest::TearDown();
    }
    static int sh(const std::string &cmd) { return Peer_sh(cmd); }
    // Settings of the given date with the link, the signing key and the "client" section.
    void settings(const std::string &client, const std::string &dt = "2026-03-01 10:00:00")
    {
        writeFile(SETTINGS_FILE, "<?xml version=\"1.0\"?><zentrova dt=\"" + dt + "\">" + kEth +
                                     "<update key=\"update.pem\"/><client>" + client + "</client></zentrova>");
        ASSERT_NE(Settings_load(nullptr), nullptr);
    }
    std::string op(const char *name, const std::string &path, const std::string &extra = "")
    {
        return std::string("<") + name + " url=\"" + g_web->url(true, path) + "\" ca=\"upd_ca.pem\" " + extra + "/>";
    }
    std::string screen() { return readFile("/sim/screen.txt"); }
    igUI *ui_ = nullptr;
};

std::string newSettings(const std::string &dt)
{
    return "<?xml version=\"1.0\"?><zentrova dt=\"" + dt + "\"><menu name=\"NEW\"/></zentrova>";
}

TEST_F(AutoUpdateTest, EverythingNewerIsInstalledFromTheMenuThenTheTerminalReboots)
{
    std::string appInfo = Pkg_appInfo("VODUVIR", "VODUVIR", "3.3.0", "01.05.2026");
    std::string svcInfo = Pkg_appInfo("VOZUDIZ", "VOZUdiz", "2.5.0", "01.05.2026");
    std::string rotated = "# rotated\n" + g_web->ca();
    g_web->serve("cert/upd_ca.pem", rotated);
    g_web->serve("conf/settings.xml", newSettings("2026-03-02 00:00:00"));
    g_web->serve("kkt/appinfo", svcInfo);
    g_web->serve("kkt/vozudiz.aip", Pkg_sign(Pkg_archive({{"appinfo", svcInfo}, {"bin/qfcore", "svc"}}), g_key));
    g_web->serve("app/appinfo", appInfo);
    g_web->serve("app/VODUVIR.aip", Pkg_sign(Pkg_archive({{"appinfo", appInfo}, {"bin/voduvir", "new"}}), g_key));
    settings(op("updatecert", "/cert/") + op("updateconfig", "/conf/") +
             op("updatekkt", "/kkt/") + op("updateapp", "/app/"));
    EXPECT_EXIT(Menu_runFunction(ui_, "Update", nullptr), ::testing::ExitedWithCode(OS_REBOOT_EXIT_STATUS), "");

    std::string shown = screen();
    for (const char *line : {"ОБРАБОТКА updatecert", "ЗАГРУЖЕН upd_ca.pem", "УСТАНОВЛЕН upd_ca.pem",
                             "ОБРАБОТКА updateconfig", "ЗАГРУЖЕН settings.xml", "ОБРАБОТКА updatekkt",
                             "ЗАГРУЖЕН vozudiz.aip", "ОБРАБОТКА updateapp", "ЗАГРУЖЕН VODUVIR.aip",
                             "ПРИЛОЖЕНИЕ УСПЕШНО ОБНОВЛЕНО", "НЕОБХОДИМА ПЕРЕЗАГРУЗКА"})
        EXPECT_NE(shown.find(utf8(line)), std::string::npos) << line << "\n" << shown;
    EXPECT_EQ(readFile(std::string(PATH_DATA_DIR) + "upd_ca.pem"), rotated);
    EXPECT_EQ(readFile(SETTINGS_FILE), newSettings("2026-03-02 00:00:00"));
    EXPECT_EQ(readFile("/data/app/VOZUDIZ/bin/qfcore"), "svc");
    EXPECT_EQ(readFile("/data/app/VODUVIR/bin/voduvir"), "new");
    for (const char *left : {"settings.tmp", "upd_ca.pemtmp", "VODUVIR.aip", "VODUVIR.aip.tmp", "vozudiz.aip"})
        EXPECT_FALSE(exists(std::string(PATH_DATA_DIR) + left)) << left;

    // After the restart the version screen shows the installed program, and the same package is
    // no longer needed.
    ASSERT_NE(Settings_load(nullptr), nullptr);
    char text[4096];
    Version_buildInfoText(text, sizeof text);
    EXPECT_NE(std::string(text).find("ПРОГ: 01.05.2026"), std::string::npos) << text;
    EXPECT_EQ(Package_checkAppInfo("VODUVIR", appInfo.data(), (int)appInfo.size(), nullptr), 0);
}

TEST_F(AutoUpdateTest, OlderForeignMisnamedUnsignedAndLeftoverFilesAreNotInstalled)
{
    struct Case {
        const char *what;
        std::string appinfo, package;
        const char *logLine;
    } cases[] = {
        {"older", Pkg_appInfo("VODUVIR", "VODUVIR", "3.2.1", "01.05.2026"), "",
         "ОБНОВЛЕНИЕ НЕ ТРЕБУЕТСЯ: ТЕКУЩАЯ 3.2.2 ОБНОВЛ. 3.2.1"},
        {"foreign", Pkg_appInfo("SBER", "VODUVIR", "9.0.0", "01.05.2026"), "",
         "ОШИБКА: ПАКЕТ ДРУГОГО ПРИЛОЖЕНИЯ 'SBER' 'VODUVIR'"},
        {"misnamed", "id=VODUVIR\ndesc=X 3.3.0\nname=OTHER\n", "",
         "ОШИБКА: ИМЯ ОБНОВЛЕНИЯ НЕ СООТВЕТСТВУЕТ ПРИЛОЖЕНИЮ 'OTHER' 'VODUVIR'"},
        // The package on the server differs from its announced appinfo.
        {"package older than announced", Pkg_appInfo("VODUVIR", "VODUVIR", "3.3.0", "01.05.2026"),
         Pkg_sign(Pkg_archive({{"appinfo", Pkg_appInfo("VODUVIR", "VODUVIR", "3.1.0", "01.05.2026")}}), g_key),
         "ОБНОВЛ. 3.1.0"},
        {"unsigned", Pkg_appInfo("VODUVIR", "VODUVIR", "3.3.0", "01.05.2026"),
         Pkg_archive({{"appinfo", Pkg_appInfo("VODUVIR", "VODUVIR", "3.3.0", "01.05.2026")}}),
         "ОШИБКА: ФАЙЛ ОБНОВЛЕНИЯ НЕ ПОДПИСАН"},
        {"no package on the server", Pkg_appInfo("VODUVIR", "VODUVIR", "3.3.0", "01.05.2026"), "",
         "НЕ НАЙДЕН VODUVIR.aip"},
    };
    for (const Case &c : cases) {
        sh("rm -rf '" + g_web->www + "'/*");
        g_web->serve("app/appinfo", c.appinfo);
        if (!c.package.empty())
            g_web->serve("app/VODUVIR.aip", c.package);
        g_web->serve("conf/settings.xml", newSettings("2026-03-01 10:00:00"));   // the same date
        // Leftovers of an earlier, failed run.
        std::string good = Pkg_sign(Pkg_archive({{"appinfo", Pkg_appInfo("VODUVIR", "VODUVIR", "3.9.0", "01.05.2026")}}), g_key);
        writeFile(std::string(PATH_DATA_DIR) + "VODUVIR.aip", good);
        writeFile(std::string(PATH_DATA_DIR) + "VODUVIR.aip.tmp", good);
        writeFile(std::string(PATH_DATA_DIR) + "settings.tmp", newSettings("2030-01-01 00:00:00"));
        settings(op("updateconfig", "/conf/") + op("updateapp", "/app/"));
        AutoUpdate_run(ui_);   // returns: nothing was installed
        std::string shown = screen();
        EXPECT_NE(shown.find(utf8(c.logLine)), std::string::npos) << c.what << "\n" << shown;
        EXPECT_NE(shown.find(utf8("ОБНОВЛЕНИЕ НЕ ТРЕБУЕТСЯ  TEK:2026-03-01 10:00:00 НОВ:2026-03-01 10:00:00")),
                  std::string::npos) << c.what << "\n" << shown;
        EXPECT_EQ(shown.find(utf8("ПЕРЕЗАГРУЗКА")), std::string::npos) << c.what;
        EXPECT_FALSE(exists("/data/app/VODUVIR/appinfo")) << c.what;
        EXPECT_EQ(Settings_getDt(), std::string("2026-03-01 10:00:00"));
        EXPECT_EQ(readFile("/sim/install.log"), "") << c.what;
    }
}

TEST_F(AutoUpdateTest, CertificatesMissingOnTheServerAreSkippedAndKept)
{
    std::string cert = Peer_slurp(g_web->dir + "/client.pem"), key = Peer_slurp(g_web->dir + "/client.key");
    writeFile(std::string(PATH_DATA_DIR) + "client.pem", cert);
    writeFile(std::string(PATH_DATA_DIR) + "client.key", key);
    g_web->serve("cert/client.pem", cert + "# renewed\n");
    // "ca" names the client's CA file and "pkey" its key; the server has neither.
    settings(op("updatecert", "/cert/", "cc=\"client.pem\" pkey=\"client.key\""));
    AutoUpdate_run(ui_);
    std::string shown = screen();
    EXPECT_NE(shown.find(utf8("УСТАНОВЛЕН client.pem")), std::string::npos) << shown;
    EXPECT_EQ(shown.find("upd_ca.pem"), std::string::npos) << shown;
    EXPECT_EQ(readFile(std::string(PATH_DATA_DIR) + "client.pem"), cert + "# renewed\n");
    EXPECT_EQ(readFile(std::string(PATH_DATA_DIR) + "upd_ca.pem"), g_web->ca());
    EXPECT_EQ(readFile(std::string(PATH_DATA_DIR) + "client.key"), key);
}

TEST_F(AutoUpdateTest, OperationsThatCannotRunAreLoggedAndTheOthersGoOn)
{
    g_web->serve("conf/settings.xml", newSettings("2026-04-01 00:00:00"));
    // No URL; a server the client cannot verify (no CA given: the system's CAs do not know the
    // test CA); an unknown scheme; then a plain HTTP download that works.
    settings("<updatecert ca=\"x.pem\"/>"
             "<updatekkt url=\"" + g_web->url(true, "/kkt/") + "\"/>"
             "<updateapp url=\"gopher://127.0.0.1/\"/>"
             "<updateconfig url=\"" + g_web->url(false, "/conf/") + "\"/>");
    EXPECT_EXIT(AutoUpdate_run(ui_), ::testing::ExitedWithCode(OS_REBOOT_EXIT_STATUS), "");
    std::string shown = screen();
    size_t a = shown.find(utf8("НЕ НАЙДЕН 'url' ДЛЯ updatecert")), b = shown.find(utf8("ОБРАБОТКА updateconfig")),
           c = shown.find(utf8("ОБРАБОТКА updatekkt")), d = shown.find(utf8("ОБРАБОТКА updateapp"));
    ASSERT_NE(a, std::string::npos) << shown;
    EXPECT_TRUE(a < b && b < c && c < d) << shown;   // the fixed order, not the settings' order
    EXPECT_NE(shown.find(utf8("ПРОТОКОЛ НЕ ПОДДЕРЖИВАЕТСЯ")), std::string::npos) << shown;
    EXPECT_EQ(shown.find(utf8("ЗАГРУЖЕН appinfo")), std::string::npos) << shown;
    EXPECT_EQ(readFile(SETTINGS_FILE), newSettings("2026-04-01 00:00:00"));
}

TEST_F(AutoUpdateTest, WithoutAClientSectionTheBoxSaysSo)
{
    writeFile(SETTINGS_FILE, std::string("<?xml version=\"1.0\"?><zentrova dt=\"2026-01-01 00:00:00\">") + kEth +
                                 "</zentrova>");
    ASSERT_NE(Settings_load(nullptr), nullptr);
    AutoUpdate_run(ui_);
    EXPECT_NE(screen().find(utf8("В ФАЙЛЕ НАСТРОЕК НЕ НАСТРОЕН РАЗДЕЛ: client")), std::string::npos) << screen();
    EXPECT_EQ(Conn_isUp(), 0);   // the link it brought up is down again
}

} // namespace
