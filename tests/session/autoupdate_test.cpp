// The auto-update against real servers: nginx over HTTPS (test CA) and HTTP, vsftpd over plain
// FTP, OpenSSH's sshd over SFTP with a key pair. Over HTTP(S): certificates, settings, the
// fiscal-core service and the program installed from the service menu's "Update" with one reboot
// and the new version on the version screen; older, foreign, misnamed, unsigned and leftover
// files refused; certificates missing on the server skipped; operations without a URL or with a
// server that cannot be verified logged while the others still run. Over FTP and SFTP: the same
// installation and reboot; older and missing files, a refused log-in and an unknown host key
// logged with nothing installed.
#include "session/autoupdate.h"

#include "foundation/settings.h"
#include "platform/os/os.h"
#include "platform/os/sandbox.h"
#include "session/menu.h"
#include "session/package.h"
#include "foundation/path.h"
#include "session/version.h"
#include "tests/support/ftp_server.h"
#include "tests/support/nginx_server.h"
#include "tests/support/package_builder.h"
#include "tests/support/ssh_server.h"
#include "tests/ui/ui_fixture.h"

#include "comms/connprofile.h"

namespace {

NginxServer *g_web = nullptr;
Vsftpd *g_ftp = nullptr;
Sshd *g_sshd = nullptr;
EVP_PKEY *g_key = nullptr;
std::string g_pub;

const char kEth[] = "<connections><conn name=\"ETH1\" type=\"ETH1\" dhcp=\"0\" ip=\"127.0.0.1\" mask=\"255.0.0.0\" "
                    "gw=\"127.0.0.1\" dns=\"127.0.0.1\"/></connections>";

// A terminal whose OS and settings know the vendor's signing key (made once per suite), with a
// screen and the helpers to write its settings and read what it showed.
class AutoUpdateBase : public UiTest {
protected:
    static void newKey() { g_key = Pkg_newKey(&g_pub); }
    static void freeKey()
    {
        EVP_PKEY_free(g_key);
        g_key = nullptr;
    }
    void SetUp() override
    {
        UiTest::SetUp();
        igSim_setIdleLimit(20);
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
    std::string screen() { return readFile("/sim/screen.txt"); }
    igUI *ui_ = nullptr;
};

class AutoUpdateTest : public AutoUpdateBase {
protected:
    static void SetUpTestSuite()
    {
        g_web = new NginxServer;
        if (!g_web->start())
            ADD_FAILURE() << "nginx: " << g_web->failure;
        newKey();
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
        freeKey();
    }
    void SetUp() override
    {
        AutoUpdateBase::SetUp();
        ASSERT_TRUE(g_web->running()) << g_web->failure;
        sh("rm -rf '" + g_web->www + "'/*");
        writeFile(std::string(PATH_DATA_DIR) + "upd_ca.pem", g_web->ca());
    }
    std::string op(const char *name, const std::string &path, const std::string &extra = "")
    {
        return std::string("<") + name + " url=\"" + g_web->url(true, path) + "\" ca=\"upd_ca.pem\" " + extra + "/>";
    }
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

// A file below a server's folder (parents made; readable by all, which vsftpd's anonymous
// downloads need).
void put(const std::string &path, const std::string &bytes)
{
    Peer_sh("mkdir -p -m 755 '" + path.substr(0, path.rfind('/')) + "'");
    Peer_spit(path, bytes);
    chmod(path.c_str(), 0644);
}

// What a full update offers: a CA, newer settings, the fiscal-core service and the program, below
// root + "/upd" (folders "cert", "conf", "kkt", "app").
struct Offer {
    std::string ca = "# rotated CA\n", conf = newSettings("2026-03-02 00:00:00");
    std::string appInfo = Pkg_appInfo("VODUVIR", "VODUVIR", "3.3.0", "01.05.2026");
    std::string svcInfo = Pkg_appInfo("VOZUDIZ", "VOZUdiz", "2.5.0", "01.05.2026");

    void serve(const std::string &root) const
    {
        put(root + "/upd/cert/upd_ca.pem", ca);
        put(root + "/upd/conf/settings.xml", conf);
        put(root + "/upd/kkt/appinfo", svcInfo);
        put(root + "/upd/kkt/vozudiz.aip", Pkg_sign(Pkg_archive({{"appinfo", svcInfo}, {"bin/qfcore", "svc"}}), g_key));
        put(root + "/upd/app/appinfo", appInfo);
        put(root + "/upd/app/VODUVIR.aip",
            Pkg_sign(Pkg_archive({{"appinfo", appInfo}, {"bin/voduvir", "new"}}), g_key));
    }
};

// The suites over FTP and SFTP: what a run installed or refused.
class AutoUpdateFileServerTest : public AutoUpdateBase {
protected:
    // The run's log on the screen, the installed files and no file left behind; then, as after
    // the restart, the settings load and the program is the installed one.
    void expectInstalled(const Offer &offer, const std::string &shown)
    {
        for (const char *line : {"ОБРАБОТКА updatecert", "ЗАГРУЖЕН upd_ca.pem", "УСТАНОВЛЕН upd_ca.pem",
                                 "ОБРАБОТКА updateconfig", "ЗАГРУЖЕН settings.xml", "УСТАНОВЛЕН settings.xml",
                                 "ОБРАБОТКА updatekkt", "ЗАГРУЖЕН vozudiz.aip", "ОБРАБОТКА updateapp",
                                 "ЗАГРУЖЕН VODUVIR.aip", "ПРИЛОЖЕНИЕ УСПЕШНО ОБНОВЛЕНО", "НЕОБХОДИМА ПЕРЕЗАГРУЗКА"})
            EXPECT_NE(shown.find(utf8(line)), std::string::npos) << line << "\n" << shown;
        EXPECT_EQ(shown.find(utf8("ОШИБКА")), std::string::npos) << shown;
        EXPECT_EQ(readFile(std::string(PATH_DATA_DIR) + "upd_ca.pem"), offer.ca);
        EXPECT_EQ(readFile(SETTINGS_FILE), offer.conf);
        EXPECT_EQ(readFile("/data/app/VOZUDIZ/bin/qfcore"), "svc");
        EXPECT_EQ(readFile("/data/app/VODUVIR/bin/voduvir"), "new");
        for (const char *left : {"settings.tmp", "upd_ca.pemtmp", "VODUVIR.aip", "VODUVIR.aip.tmp", "vozudiz.aip",
                                 "vozudiz.aip.tmp"})
            EXPECT_FALSE(exists(std::string(PATH_DATA_DIR) + left)) << left;
        ASSERT_NE(Settings_load(nullptr), nullptr);
        EXPECT_EQ(Package_checkAppInfo("VODUVIR", offer.appInfo.data(), (int)offer.appInfo.size(), nullptr), 0);
    }

    // The program of the run's start stays; nothing went to the OS.
    void expectNothingInstalled(const std::string &shown)
    {
        EXPECT_EQ(shown.find(utf8("ПЕРЕЗАГРУЗКА")), std::string::npos) << shown;
        EXPECT_FALSE(exists("/data/app/VODUVIR/appinfo"));
        EXPECT_FALSE(exists("/data/app/VOZUDIZ/appinfo"));
        EXPECT_EQ(readFile("/sim/install.log"), "");
        EXPECT_EQ(Settings_getDt(), std::string("2026-03-01 10:00:00"));
    }

    // Leftovers of an earlier, failed run that a later run must never install.
    void leaveLeftovers()
    {
        std::string good = Pkg_sign(Pkg_archive({{"appinfo", Pkg_appInfo("VODUVIR", "VODUVIR", "3.9.0", "01.05.2026")}}), g_key);
        writeFile(std::string(PATH_DATA_DIR) + "VODUVIR.aip", good);
        writeFile(std::string(PATH_DATA_DIR) + "VODUVIR.aip.tmp", good);
        writeFile(std::string(PATH_DATA_DIR) + "vozudiz.aip.tmp", good);
        writeFile(std::string(PATH_DATA_DIR) + "settings.tmp", newSettings("2030-01-01 00:00:00"));
    }
};

// Over plain FTP: vsftpd's anonymous user with its checked password.
class AutoUpdateFtpTest : public AutoUpdateFileServerTest {
protected:
    static void SetUpTestSuite()
    {
        g_ftp = new Vsftpd;
        if (!g_ftp->start() && !g_ftp->failure.empty())
            ADD_FAILURE() << "vsftpd: " << g_ftp->failure;
        newKey();
    }
    static void TearDownTestSuite()
    {
        delete g_ftp;
        g_ftp = nullptr;
        freeKey();
    }
    void SetUp() override
    {
        AutoUpdateFileServerTest::SetUp();
        if (!g_ftp->skip.empty())
            GTEST_SKIP() << g_ftp->skip;
        ASSERT_TRUE(g_ftp->failure.empty()) << g_ftp->failure;
        sh("rm -rf '" + root() + "/upd'");
        writeFile(std::string(PATH_DATA_DIR) + "upd_ca.pem", "# the CA of before\n");
    }
    static std::string root() { return g_ftp->dir + "/root"; }
    // An operation on folder "/upd/<folder>" of the plain FTP server.
    static std::string op(const char *name, const std::string &folder, const char *password = "terminal@shop")
    {
        return std::string("<") + name + " url=\"ftp://127.0.0.1:" + std::to_string(g_ftp->plain) + "/upd/" + folder +
               "\" login=\"anonymous\" pass=\"" + password + "\" ca=\"upd_ca.pem\"/>";
    }
    // The same on the implicit FTPS server, which wants the terminal's client certificate.
    static std::string tlsOp(const char *name, const std::string &folder)
    {
        return std::string("<") + name + " url=\"ftps://127.0.0.1:" + std::to_string(g_ftp->ftps) + "/upd/" + folder +
               "\" login=\"anonymous\" pass=\"terminal@shop\" ca=\"upd_ca.pem\" cc=\"client.pem\" pkey=\"client.key\"/>";
    }
};

TEST_F(AutoUpdateFtpTest, EverythingNewerIsInstalledOverFtpThenTheTerminalReboots)
{
    Offer offer;
    offer.serve(root());
    // Folder URLs with and without the closing "/".
    settings(op("updatecert", "cert") + op("updateconfig", "conf/") + op("updatekkt", "kkt") + op("updateapp", "app/"));
    EXPECT_EXIT(Menu_runFunction(ui_, "Update", nullptr), ::testing::ExitedWithCode(OS_REBOOT_EXIT_STATUS), "");
    expectInstalled(offer, screen());
}

TEST_F(AutoUpdateFtpTest, EverythingNewerIsInstalledOverFtpsThenTheTerminalReboots)
{
    // The CA that verifies the server is itself renewed first; the later operations verify with
    // the renewed file.
    std::string ca = Peer_slurp(g_ftp->dir + "/ca.pem");
    writeFile(std::string(PATH_DATA_DIR) + "upd_ca.pem", ca);
    for (const char *f : {"client.pem", "client.key"})
        writeFile(std::string(PATH_DATA_DIR) + f, Peer_slurp(g_ftp->dir + "/" + f));
    Offer offer;
    offer.ca = "# rotated CA\n" + ca;
    offer.serve(root());
    settings(tlsOp("updatecert", "cert") + tlsOp("updateconfig", "conf/") + tlsOp("updatekkt", "kkt") +
             tlsOp("updateapp", "app/"));
    EXPECT_EXIT(Menu_runFunction(ui_, "Update", nullptr), ::testing::ExitedWithCode(OS_REBOOT_EXIT_STATUS), "");
    expectInstalled(offer, screen());
}

TEST_F(AutoUpdateFtpTest, ARefusedLogInOlderAndMissingFilesInstallNothingOverFtp)
{
    put(root() + "/upd/cert/upd_ca.pem", "# rotated CA\n");
    put(root() + "/upd/conf/settings.xml", newSettings("2026-03-01 10:00:00"));   // the same date
    put(root() + "/upd/kkt/appinfo", Pkg_appInfo("VOZUDIZ", "VOZUdiz", "2.5.0", "01.05.2026"));   // no package
    std::string older = Pkg_appInfo("VODUVIR", "VODUVIR", "3.2.1", "01.05.2026");
    put(root() + "/upd/app/appinfo", older);
    put(root() + "/upd/app/VODUVIR.aip", Pkg_sign(Pkg_archive({{"appinfo", older}}), g_key));
    leaveLeftovers();
    settings(op("updatecert", "cert", "intruder@elsewhere") + op("updateconfig", "conf") + op("updatekkt", "kkt") +
             op("updateapp", "app"));
    AutoUpdate_run(ui_);   // returns: nothing was installed
    std::string shown = screen();
    size_t refused = shown.find("530"), config = shown.find(utf8("ОБРАБОТКА updateconfig"));
    EXPECT_TRUE(refused != std::string::npos && refused < config) << shown;
    for (const char *line : {"ОБНОВЛЕНИЕ НЕ ТРЕБУЕТСЯ  TEK:2026-03-01 10:00:00 НОВ:2026-03-01 10:00:00",
                             "ЗАГРУЖЕН appinfo", "НЕ НАЙДЕН vozudiz.aip",
                             "ОБНОВЛЕНИЕ НЕ ТРЕБУЕТСЯ: ТЕКУЩАЯ 3.2.2 ОБНОВЛ. 3.2.1"})
        EXPECT_NE(shown.find(utf8(line)), std::string::npos) << line << "\n" << shown;
    EXPECT_EQ(readFile(std::string(PATH_DATA_DIR) + "upd_ca.pem"), "# the CA of before\n");
    expectNothingInstalled(shown);
}

// Over SFTP: sshd's user "root" with an ECDSA key pair, the server's host key in known_hosts.
class AutoUpdateSftpTest : public AutoUpdateFileServerTest {
protected:
    static void SetUpTestSuite()
    {
        g_sshd = new Sshd;
        if (!g_sshd->start() && !g_sshd->failure.empty())
            ADD_FAILURE() << "sshd: " << g_sshd->failure;
        newKey();
    }
    static void TearDownTestSuite()
    {
        delete g_sshd;
        g_sshd = nullptr;
        freeKey();
    }
    void SetUp() override
    {
        AutoUpdateFileServerTest::SetUp();
        if (!g_sshd->skip.empty())
            GTEST_SKIP() << g_sshd->skip;
        ASSERT_TRUE(g_sshd->failure.empty()) << g_sshd->failure;
        for (const char *f : {"user_key", "user_key.pub"})
            writeFile(std::string(PATH_DATA_DIR) + f, Peer_slurp(g_sshd->dir + "/" + f));
        writeFile(std::string(PATH_DATA_DIR) + "known_hosts", g_sshd->knownLine("host_key.pub", g_sshd->port));
        sh("rm -rf '" + g_sshd->dir + "/upd'");
        writeFile(std::string(PATH_DATA_DIR) + "upd_ca.pem", "# the CA of before\n");
    }
    // An operation on folder "<dir>/upd/<folder>" of the server (an absolute path there).
    static std::string op(const char *name, const std::string &folder)
    {
        return std::string("<") + name + " url=\"sftp://127.0.0.1:" + std::to_string(g_sshd->port) + g_sshd->dir +
               "/upd/" + folder + "\" login=\"root\" ca=\"upd_ca.pem\" cc=\"user_key.pub\" pkey=\"user_key\"/>";
    }
};

TEST_F(AutoUpdateSftpTest, EverythingNewerIsInstalledOverSftpThenTheTerminalReboots)
{
    Offer offer;
    offer.serve(g_sshd->dir);
    settings(op("updatecert", "cert") + op("updateconfig", "conf/") + op("updatekkt", "kkt") + op("updateapp", "app/"));
    EXPECT_EXIT(Menu_runFunction(ui_, "Update", nullptr), ::testing::ExitedWithCode(OS_REBOOT_EXIT_STATUS), "");
    std::string shown = screen();
    expectInstalled(offer, shown);
    // The key pair of the log-in is not on the server: it stays as it was.
    EXPECT_EQ(readFile(std::string(PATH_DATA_DIR) + "user_key"), Peer_slurp(g_sshd->dir + "/user_key"));
}

TEST_F(AutoUpdateSftpTest, AChangedHostKeyOrOlderFilesInstallNothingOverSftp)
{
    Offer offer;
    offer.serve(g_sshd->dir);
    leaveLeftovers();
    std::string known = g_sshd->knownLine("other_host_key.pub", g_sshd->port);
    writeFile(std::string(PATH_DATA_DIR) + "known_hosts", known);
    settings(op("updatecert", "cert") + op("updateconfig", "conf") + op("updatekkt", "kkt") + op("updateapp", "app"));
    AutoUpdate_run(ui_);
    std::string shown = screen(), mismatch = utf8("НЕ СОВПАДАЕТ С ИЗВЕСТНЫМ");
    int refusals = 0;
    for (size_t at = shown.find(mismatch); at != std::string::npos; at = shown.find(mismatch, at + 1))
        ++refusals;
    EXPECT_EQ(refusals, 4) << shown;   // each operation refused the server, none downloaded
    EXPECT_EQ(shown.find(utf8("ЗАГРУЖЕН")), std::string::npos) << shown;
    EXPECT_EQ(readFile(std::string(PATH_DATA_DIR) + "known_hosts"), known);
    EXPECT_EQ(readFile(std::string(PATH_DATA_DIR) + "upd_ca.pem"), "# the CA of before\n");
    expectNothingInstalled(shown);

    // With the right host key: the same date and an older program are not needed.
    writeFile(std::string(PATH_DATA_DIR) + "known_hosts", g_sshd->knownLine("host_key.pub", g_sshd->port));
    std::string older = Pkg_appInfo("VODUVIR", "VODUVIR", "3.2.1", "01.05.2026");
    put(g_sshd->dir + "/upd/conf/settings.xml", newSettings("2026-03-01 10:00:00"));
    put(g_sshd->dir + "/upd/app/appinfo", older);
    put(g_sshd->dir + "/upd/app/VODUVIR.aip", Pkg_sign(Pkg_archive({{"appinfo", older}}), g_key));
    sh("rm -rf '" + g_sshd->dir + "/upd/kkt'");
    settings(op("updateconfig", "conf") + op("updatekkt", "kkt") + op("updateapp", "app"));
    AutoUpdate_run(ui_);
    shown = screen();
    for (const char *line : {"ОБНОВЛЕНИЕ НЕ ТРЕБУЕТСЯ  TEK:2026-03-01 10:00:00 НОВ:2026-03-01 10:00:00",
                             "НЕ НАЙДЕН appinfo", "ОБНОВЛЕНИЕ НЕ ТРЕБУЕТСЯ: ТЕКУЩАЯ 3.2.2 ОБНОВЛ. 3.2.1"})
        EXPECT_NE(shown.find(utf8(line)), std::string::npos) << line << "\n" << shown;
    expectNothingInstalled(shown);
}

} // namespace
