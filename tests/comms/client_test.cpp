// The file-transfer client base and factory: scheme choice, the error buffer, the cancel test,
// the socket helpers against the test's own loopback peer, the certificate-path join, and the
// PKCS#7-to-PEM converter on bundles made by the openssl command and by OpenSSL itself.
#include "comms/client.h"
#include "comms/clienthttp.h"
#include "foundation/str.h"
#include "foundation/path.h"
#include "tests/support/sandbox_fixture.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A listening socket on loopback that never accepts by itself.
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    Listener()
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, (sockaddr *)&sa, sizeof sa);
        listen(fd, 4);
        socklen_t len = sizeof sa;
        getsockname(fd, (sockaddr *)&sa, &len);
        port = ntohs(sa.sin_port);
    }
    ~Listener() { close(fd); }
};

// A loopback port nobody listens on (bound once and released).
uint16_t closedPort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr *)&sa, sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, (sockaddr *)&sa, &len);
    close(fd);
    return ntohs(sa.sin_port);
}

int sh(const std::string &cmd)
{
    return system((cmd + " >/dev/null 2>&1").c_str());
}

} // namespace

class ClientTest : public SandboxTest {
protected:
    // A client whose time-out (used by ConnectTcp) is set by its Open.
    ClientHttp *opened(uint32_t timeoutMs = 5000)
    {
        ClientHttp *c = new ClientHttp(nullptr, err_, sizeof err_);
        EXPECT_EQ(c->Open(nullptr, "http://127.0.0.1:1/", nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, timeoutMs),
                  0);
        return c;
    }
    char err_[512] = {};
};

TEST_F(ClientTest, SchemesTheApplicationDoesNotServe)
{
    // Case matters; explicit-TLS FTP ("ftpes") and other look-alikes of the served schemes are
    // refused rather than spoken as plain FTP.
    const char *urls[] = {nullptr, "HTTPS://localhost/", "Ftp://localhost/", "SFTP://localhost/",
                          "ftpes://localhost/", "ftpx://localhost/", "sftps://localhost/",
                          "gopher://localhost/", ""};
    for (const char *url : urls) {
        Str_copy(err_, "old", sizeof err_);
        ClientProto *c = Client_create(nullptr, url, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, 1000, err_, sizeof err_);
        EXPECT_EQ(c, nullptr) << (url ? url : "(null)");
        EXPECT_STREQ(err_, "ПРОТОКОЛ НЕ ПОДДЕРЖИВАЕТСЯ ПРИЛОЖЕНИЕМ") << (url ? url : "(null)");
    }
    // Without an error buffer (or with size 0) nothing is written.
    EXPECT_EQ(Client_create(nullptr, "ftpes://x/", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, 1000, nullptr, 0),
              nullptr);
    Str_copy(err_, "kept", sizeof err_);
    EXPECT_EQ(Client_openWithError(nullptr, "gopher://x/", nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, 1000, err_, 0),
              nullptr);
    EXPECT_STREQ(err_, "kept");
}

TEST_F(ClientTest, HttpSchemesGiveTheHttpClientWhichDecidesOnTheUrl)
{
    ClientProto *c = Client_openWithError(nullptr, "http://127.0.0.1:1/x", nullptr, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, 1000, err_, sizeof err_);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->GetType(), CLIENT_TYPE_HTTP);
    EXPECT_EQ(c->GetStatusCode(), 0);
    EXPECT_STREQ(c->GetError(), "");
    EXPECT_EQ(c->GetError(), err_); // the caller's buffer is the error text
    delete c;

    // A URL without a host reaches Open, which refuses it; the reason stays in the buffer.
    c = Client_create(nullptr, "http:///nohost", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                      nullptr, 1000, err_, sizeof err_);
    EXPECT_EQ(c, nullptr);
    EXPECT_STREQ(err_, "НЕ УДАЛОСЬ РАЗОБРАТЬ URL:\nhttp:///nohost");

    // A cut error buffer holds the start of the text, terminated.
    char small[12];
    c = Client_create(nullptr, "http:///nohost", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                      nullptr, 1000, small, sizeof small);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(std::string(small), std::string("НЕ УДАЛОСЬ РАЗОБРАТЬ URL").substr(0, 11));
}

TEST_F(ClientTest, InternalErrorBufferWhenTheCreatorGivesNone)
{
    ClientHttp c(nullptr, nullptr, 100);
    EXPECT_EQ(c.Open(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0), CLIENT_ERR_ARGS);
    EXPECT_STREQ(c.GetError(), "НЕ ЗАДАН URL ДЛЯ HTTP СОЕДИНЕНИЯ");
    ClientHttp d(nullptr, err_, 0);
    EXPECT_NE(d.GetError(), err_);
}

TEST_F(ClientTest, PostedCancelIsReportedOnce)
{
    sem_t sem;
    sem_init(&sem, 0, 0);
    ClientHttp c(&sem, err_, sizeof err_);
    EXPECT_EQ(c.IsCancelled(), 0); // not posted
    EXPECT_EQ(c.IsCancelled(), 0);
    sem_post(&sem);
    EXPECT_EQ(c.IsCancelled(), 1);
    sem_post(&sem); // forgotten after the first cancel
    EXPECT_EQ(c.IsCancelled(), 0);
    sem_destroy(&sem);

    ClientHttp none(nullptr, err_, sizeof err_);
    EXPECT_EQ(none.IsCancelled(), 0);
}

TEST_F(ClientTest, ConnectTcpToALoopbackPeer)
{
    Listener peer;
    std::unique_ptr<ClientHttp> client(opened());
    ClientHttp &c = *client;
    sockaddr_in sa;
    for (const char *host : {"127.0.0.1", "localhost"}) {
        int fd = c.ConnectTcp(&sa, host, peer.port);
        ASSERT_GE(fd, 0) << host << ": " << err_;
        EXPECT_EQ(sa.sin_family, AF_INET);
        EXPECT_EQ(ntohs(sa.sin_port), peer.port);
        EXPECT_EQ(ntohl(sa.sin_addr.s_addr), INADDR_LOOPBACK);
        EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        // Nothing pending: the non-waiting test passes; a short wait for data times out.
        EXPECT_EQ(c.WaitSocket(fd, 0, 0), 0);
        EXPECT_EQ(c.WaitSocket(fd, 0, 50), -1);
        EXPECT_STREQ(err_, "ПРЕВЫШЕН ТАЙМАУТ ОЖИДАНИЯ ОТВЕТА СЕРВЕРА (poll)");
        EXPECT_EQ(c.WaitSocket(fd, 1, 100), 0); // writable
        c.CloseSocket(fd);
        EXPECT_EQ(fd, -1);
        c.CloseSocket(fd); // a second close does nothing
        EXPECT_EQ(fd, -1);
    }
}

TEST_F(ClientTest, ConnectTcpToARefusedPort)
{
    std::unique_ptr<ClientHttp> c(opened());
    sockaddr_in sa;
    EXPECT_EQ(c->ConnectTcp(&sa, "127.0.0.1", closedPort()), -1);
    // The refusal shows either at once or during the wait.
    std::string e = err_;
    EXPECT_TRUE(e == "ОШИБКА СОЕДИНЕНИЯ С СЕРВЕРОМ (err=111)" || e == "СОЕДИНЕНИЕ РАЗОРВАНО СЕРВЕРОМ") << e;
}

TEST_F(ClientTest, WaitSocketOnADeadDescriptorClosesIt)
{
    ClientHttp c(nullptr, err_, sizeof err_);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    int stale = fds[0];
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(c.WaitSocket(stale, 0, 100), -1);
    EXPECT_STREQ(err_, "СОЕДИНЕНИЕ РАЗОРВАНО СЕРВЕРОМ");
    EXPECT_EQ(stale, -1);
    int none = -1;
    EXPECT_EQ(c.WaitSocket(none, 1, 100), -1);
    EXPECT_EQ(none, -1);
}

TEST_F(ClientTest, JoinPath)
{
    char buf[64];
    EXPECT_STREQ(Client_joinPath(PATH_DATA_DIR, "ca.pem", buf, sizeof buf), PATH_DATA_DIR "ca.pem");
    EXPECT_STREQ(Client_joinPath(PATH_DATA_DIR, "", buf, sizeof buf), PATH_DATA_DIR);
    const char *rel = "certs/ca.pem";
    EXPECT_EQ(Client_joinPath(nullptr, rel, buf, sizeof buf), rel);
    EXPECT_EQ(Client_joinPath(PATH_DATA_DIR, nullptr, buf, sizeof buf), nullptr);
    char tiny[8];
    EXPECT_STREQ(Client_joinPath("/data/", "abcdef", tiny, sizeof tiny), "/data/a");
}

class Pkcs7Test : public SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        dir_ = hostPath(PATH_DATA_DIR);
        for (const char *n : {"one", "two"})
            ASSERT_EQ(sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + std::string(n) +
                         " -keyout " + dir_ + n + ".key -out " + dir_ + n + ".pem"),
                      0);
    }
    int countCerts(const std::string &terminalPath)
    {
        std::string text = readFile(terminalPath);
        int n = 0;
        for (size_t p = 0; (p = text.find("-----BEGIN CERTIFICATE-----", p)) != std::string::npos; ++p)
            ++n;
        return n;
    }
    std::string dir_;
    char err_[256] = {};
};

TEST_F(Pkcs7Test, PemAndDerBundlesConvertAlike)
{
    for (const char *form : {"PEM", "DER"}) {
        std::string p7 = std::string(PATH_DATA_DIR) + "bundle_" + form + ".p7b";
        ASSERT_EQ(sh("openssl crl2pkcs7 -nocrl -certfile " + dir_ + "one.pem -certfile " + dir_ +
                     "two.pem -outform " + form + " -out " + hostPath(p7)),
                  0);
        std::string pem = std::string(PATH_DATA_DIR) + "out_" + form + ".pem";
        writeFile(pem, "old content that must go\n");
        EXPECT_EQ(Ssl_convertPkcs7ToPem(p7.c_str(), pem.c_str(), err_, sizeof err_), 0) << form << err_;
        EXPECT_EQ(countCerts(pem), 2) << form;
        EXPECT_EQ(readFile(pem).find("old content"), std::string::npos);
        // The certificates come out in list order and read back as the originals.
        EXPECT_EQ(sh("openssl x509 -in " + hostPath(pem) + " -noout -subject | grep -q 'CN *= *one'"), 0);
    }
}

TEST_F(Pkcs7Test, Failures)
{
    const std::string d = PATH_DATA_DIR;
    EXPECT_EQ(Ssl_convertPkcs7ToPem((d + "missing.p7b").c_str(), (d + "x.pem").c_str(), err_, sizeof err_), -1);
    EXPECT_STREQ(err_, "НЕ МОГУ ОТКРЫТЬ ФАЙЛ 'missing.p7b'");

    writeFile(d + "bad.p7b", "this is no PKCS#7 at all");
    EXPECT_EQ(Ssl_convertPkcs7ToPem((d + "bad.p7b").c_str(), (d + "x.pem").c_str(), err_, sizeof err_), -1);
    EXPECT_STREQ(err_, "СБОЙ КОНВЕРТАЦИИ PKCS7 'bad.p7b'");

    // A PKCS#7 of plain data carries no certificate list.
    {
        PKCS7 *p7 = PKCS7_new();
        PKCS7_set_type(p7, NID_pkcs7_data);
        FILE *f = fopen(hostPath(d + "data.p7b").c_str(), "w");
        PEM_write_PKCS7(f, p7);
        fclose(f);
        PKCS7_free(p7);
    }
    EXPECT_EQ(Ssl_convertPkcs7ToPem((d + "data.p7b").c_str(), (d + "x.pem").c_str(), err_, sizeof err_), -1);
    EXPECT_EQ(std::string(err_), "PKCS7 СОДЕРЖИМОЕ (код " + std::to_string(NID_pkcs7_data) + ") НЕ ПОДДЕРЖИВАЕТСЯ");

    // A signed-data bundle without certificates: -1 and no text.
    {
        PKCS7 *p7 = PKCS7_new();
        PKCS7_set_type(p7, NID_pkcs7_signed);
        PKCS7_content_new(p7, NID_pkcs7_data);
        FILE *f = fopen(hostPath(d + "empty.p7b").c_str(), "w");
        PEM_write_PKCS7(f, p7);
        fclose(f);
        PKCS7_free(p7);
    }
    err_[0] = '\0';
    EXPECT_EQ(Ssl_convertPkcs7ToPem((d + "empty.p7b").c_str(), (d + "x.pem").c_str(), err_, sizeof err_), -1);
    EXPECT_STREQ(err_, "");

    // The PEM file cannot be created: its folder is missing.
    ASSERT_EQ(sh("openssl crl2pkcs7 -nocrl -certfile " + dir_ + "one.pem -out " + dir_ + "ok.p7b"), 0);
    EXPECT_EQ(Ssl_convertPkcs7ToPem((d + "ok.p7b").c_str(), (d + "nodir/x.pem").c_str(), err_, sizeof err_), -1);
    EXPECT_STREQ(err_, "НЕ МОГУ ОТКРЫТЬ ФАЙЛ 'x.pem'");
    // Without an error buffer only the result tells.
    EXPECT_EQ(Ssl_convertPkcs7ToPem((d + "missing.p7b").c_str(), (d + "x.pem").c_str(), nullptr, 0), -1);
}
