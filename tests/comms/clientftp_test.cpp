// The FTP client against a real vsftpd on loopback: plain FTP with a multi-line greeting and a
// checked anonymous password (the seven file operations, the listing, an 8 MiB file byte-exact,
// refused names, a missing file), and implicit FTPS that requires a client certificate (session
// resumption on every data connection, wrong CA, expired and wrong-name server certificates, a
// key that is not the certificate's). The cases no real server produces (501 to PBSZ, a PASV
// answer naming a foreign host, multi-line and over-long replies, a server that falls silent or
// resets mid-transfer, a short transfer) run against a scripted fake server of the test's own.
// The vsftpd servers (tests/support/ftp_server.h) are stopped when the suite ends.
#include "comms/client.h"
#include "comms/clientftp.h"
#include "foundation/path.h"
#include "foundation/str.h"
#include "platform/ig/ig.h"
#include "platform/os/os.h"
#include "tests/support/ftp_server.h"
#include "tests/support/loopback.h"
#include "tests/support/peer.h"
#include "tests/support/sandbox_fixture.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <openssl/evp.h>
#include <poll.h>
#include <random>
#include <sys/stat.h>
#include <thread>

namespace {

// This one value is both the clients' time-out and the base of the elapsed-time limits, so a
// change here moves both: the silent-greeting test accepts 3000 to 4499 ms, and a broken transfer
// must end in under 5500 ms.
const uint32_t kTimeoutMs = 3000;

// Large payloads are compared by digest, so a mismatch prints two strings of 64 hex digits and not
// megabytes of binary.
std::string sha256(const std::string &data)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        // The high nibble goes first: the byte 0x4f becomes '4' and then 'f'.
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

// The seed fixes the byte sequence, so a failing transfer can be repeated with the same data. The
// low byte of each generator value spans 0 to 255, so a payload of megabytes holds NULs, CRs and
// LFs, which a text-mode or string-based transfer would damage.
std::string randomBytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(gen() & 0xff);
    return s;
}

// Created in SetUpTestSuite and deleted in TearDownTestSuite, so the tests share one server
// directory. Files that a test leaves there are still present for the next one; the tag passed to
// allOperations keeps the plain and TLS runs apart.
Vsftpd *g_ftp = nullptr;

} // namespace

// The servers live as long as the suite, while the sandbox and the client are made anew for a
// test. A client stored in client_ is owned by the fixture, and its error text goes to err_, which
// can still be read after a failed open has returned null.
class FtpTest : public SandboxTest {
protected:
    static void SetUpTestSuite()
    {
        g_ftp = new Vsftpd;
        // A false result with an empty failure text is not reported here: SetUp looks at the skip
        // text and turns that case into a skipped test.
        if (!g_ftp->start() && !g_ftp->failure.empty())
            ADD_FAILURE() << "vsftpd: " << g_ftp->failure;
    }
    static void TearDownTestSuite()
    {
        g_ftp->stop();
        delete g_ftp;
        g_ftp = nullptr;
    }
    void SetUp() override
    {
        SandboxTest::SetUp();
        // Both the skip and the assertion below return from SetUp, and GoogleTest then leaves out
        // the test body but still runs TearDown. That is why client_ starts as null.
        if (!g_ftp->skip.empty())
            GTEST_SKIP() << g_ftp->skip;
        ASSERT_TRUE(g_ftp->failure.empty()) << g_ftp->failure;
        // The certificates and keys are copied into the sandbox's data folder because the clients
        // are given bare file names together with PATH_DATA_DIR. other.pem serves the wrong-CA
        // case, and server.key the key that does not belong to client.pem.
        for (const char *f : {"ca.pem", "ca.p7b", "other.pem", "client.pem", "client.key", "server.key"})
            writeFile(std::string(PATH_DATA_DIR) + f, Peer_slurp(g_ftp->dir + "/" + f));
    }
    void TearDown() override
    {
        // The client goes before the sandbox is torn down. A test that deletes its client early
        // must set client_ to null or assign a new one, or this would delete it twice.
        delete client_;
        client_ = nullptr;
        SandboxTest::TearDown();
    }
    // The file's place on the server's own disk. Checks made through it do not depend on the
    // client, so an upload and a download that were wrong in the same way could not hide each
    // other.
    std::string pub(const std::string &name) const { return g_ftp->dir + "/root/pub/" + name; }

    // The password and the directory can be varied because both are tested during log-in: the
    // server checks the anonymous password, and the path of the URL becomes a CWD. A failure of
    // either gives null and leaves the server's reply in err_.
    ClientProto *openPlain(const char *password = "terminal@shop", const std::string &path = "/pub")
    {
        std::string url = "ftp://127.0.0.1:" + std::to_string(g_ftp->plain) + path;
        return Client_create(nullptr, url.c_str(), "anonymous", password, PATH_DATA_DIR, nullptr, nullptr,
                             nullptr, nullptr, kTimeoutMs, err_, sizeof err_);
    }
    // The host is a parameter of its own because the server's certificate is checked against it.
    // Null for cert and key opens the connection without a client certificate.
    ClientProto *openTls(uint16_t port, const char *host = "127.0.0.1", const char *ca = "ca.pem",
                         const char *cert = "client.pem", const char *key = "client.key")
    {
        std::string url = std::string("ftps://") + host + ":" + std::to_string(port) + "/pub";
        return Client_create(nullptr, url.c_str(), "anonymous", "terminal@shop", PATH_DATA_DIR, ca, cert, key,
                             nullptr, kTimeoutMs, err_, sizeof err_);
    }

    // Every file operation, the listing and a byte-exact large file over an open client.
    void allOperations(ClientProto *c, const std::string &tag)
    {
        // ListDirectory is called through the derived type, hence the cast. A failed assertion in
        // this helper ends the helper alone; the calling test continues with its next statement.
        ClientFtp *ftp = dynamic_cast<ClientFtp *>(c);
        ASSERT_NE(ftp, nullptr);
        EXPECT_EQ(c->GetType(), CLIENT_TYPE_FTP);
        const std::string a = tag + "-a.txt", b = tag + "-b.txt", big = tag + "-big.bin";

        // The length is given without the terminator: "hello ftp" is 9 bytes, and the same 9 comes
        // back from the size query and the download.
        EXPECT_EQ(c->UploadBuffer(nullptr, a.c_str(), "hello ftp", 9), 0) << c->GetError();
        EXPECT_EQ(Peer_slurp(pub(a)), "hello ftp");
        EXPECT_EQ(c->GetFileSize(nullptr, a.c_str()), 9) << c->GetError();

        char buf[64] = {};
        EXPECT_EQ(c->DownloadBuffer(nullptr, a.c_str(), buf, sizeof buf), 9) << c->GetError();
        EXPECT_STREQ(buf, "hello ftp");

        // The size is 8388608 + 123 = 8388731 bytes, an odd number, so the last block is a partial
        // one for a transfer in blocks of any even size.
        const std::string payload = randomBytes(8 * 1024 * 1024 + 123, 7);
        writeFile("/data/tmp/up.bin", payload);
        EXPECT_EQ(c->UploadFile(nullptr, big.c_str(), "/data/tmp/up.bin"), 0) << c->GetError();
        EXPECT_EQ(sha256(Peer_slurp(pub(big))), sha256(payload));
        // A download returns the number of bytes received, whereas an upload returns 0 on success.
        EXPECT_EQ(c->DownloadFile(nullptr, big.c_str(), "/data/tmp/down.bin"), static_cast<int>(payload.size()))
            << c->GetError();
        EXPECT_EQ(sha256(readFile("/data/tmp/down.bin")), sha256(payload));
        EXPECT_FALSE(exists("/data/tmp/down.bin.tmp"));
        struct stat sb;
        ASSERT_EQ(stat(hostPath("/data/tmp/down.bin").c_str(), &sb), 0);
        // 0133 is the part of 0777 outside 0644. Mode 0600 passes as well, while 0664 fails on the
        // group's write bit, 0020.
        EXPECT_EQ(sb.st_mode & 0133, 0u); // 0644 under the usual umask; never writable by others

        // The listing is searched for the two names and not compared as a whole, since the shared
        // directory may hold files of other tests. It has to run before the move and the deletes
        // below, which take both names away.
        int listed = ftp->ListDirectory(nullptr, "/data/tmp/list.txt");
        EXPECT_GT(listed, 0) << c->GetError();
        std::string list = readFile("/data/tmp/list.txt");
        EXPECT_NE(list.find(a), std::string::npos) << list;
        EXPECT_NE(list.find(big), std::string::npos) << list;

        // The steps build on each other: a becomes b, b is deleted, and the size query at the end
        // asks for b again to get a definite 550.
        EXPECT_EQ(c->MoveFile(nullptr, a.c_str(), b.c_str()), 0) << c->GetError();
        EXPECT_EQ(Peer_slurp(pub(b)), "hello ftp");
        EXPECT_EQ(access(pub(a).c_str(), F_OK), -1);

        EXPECT_EQ(c->DeleteFile(nullptr, b.c_str()), 0) << c->GetError();
        EXPECT_EQ(access(pub(b).c_str(), F_OK), -1);
        EXPECT_EQ(c->DeleteFile(nullptr, big.c_str()), 0) << c->GetError();

        // The session answers on, after every kind of operation.
        EXPECT_EQ(c->GetFileSize(nullptr, b.c_str()), CLIENT_ERR_STATUS);
        // rfind with position 0 can match at the start alone, so it is a prefix test: 0 means that
        // the text begins this way. Here it pins the client's own heading line and the server's
        // code on the line after it.
        EXPECT_EQ(std::string(c->GetError()).rfind("ОШИБКА ПРИ ПОЛУЧЕНИИ РАЗМЕРА ФАЙЛА\n550", 0), 0u)
            << c->GetError();
    }

    ClientProto *client_ = nullptr;
    char err_[512] = {};
};

TEST_F(FtpTest, PlainFtpFileOperationsAndALargeFileByteExact)
{
    client_ = openPlain();
    ASSERT_NE(client_, nullptr) << err_;
    // The greeting of several lines was read whole: the client is in step with the server.
    allOperations(client_, "plain");
}

TEST_F(FtpTest, ProgressBoxesWithAUiObject)
{
    igSim_setInputMode(IG_INPUT_QUEUE);
    igUI *ui = igUI::Init(0x8000);
    ASSERT_NE(ui, nullptr);
    std::string url = "ftp://127.0.0.1:" + std::to_string(g_ftp->plain) + "/pub";
    client_ = Client_create(ui, url.c_str(), "anonymous", "terminal@shop", PATH_DATA_DIR, nullptr, nullptr, nullptr,
                            nullptr, kTimeoutMs, err_, sizeof err_);
    ASSERT_NE(client_, nullptr) << err_;
    const std::string content = randomBytes(300000, 4);
    writeFile("/data/tmp/ui.bin", content);
    EXPECT_EQ(client_->UploadFile(ui, "ui.bin", "/data/tmp/ui.bin"), 0) << err_;
    EXPECT_EQ(client_->GetFileSize(ui, "ui.bin"), static_cast<int>(content.size())) << err_;
    EXPECT_EQ(client_->DownloadFile(ui, "ui.bin", "/data/tmp/ui-back.bin"), static_cast<int>(content.size())) << err_;
    EXPECT_EQ(readFile("/data/tmp/ui-back.bin"), content);
    // The screen is read after the transfers are over, so the upload or download heading must
    // still be found in the recorded text. On failure the whole screen is printed.
    EXPECT_NE(readFile("/sim/screen.txt").find(u8"ЗАГРУЗКА ФАЙЛА:"), std::string::npos) << readFile("/sim/screen.txt");
    EXPECT_EQ(client_->DeleteFile(ui, "ui.bin"), 0) << err_;
    // The client was created with the UI object, so it is deleted before the UI simulation is
    // reset. Setting the pointer to null keeps TearDown from deleting it again.
    delete client_;
    client_ = nullptr;
    igSim_reset();
}

TEST_F(FtpTest, WrongPasswordAndRefusedPortFailTheOpen)
{
    // The clock covers the three failing opens together. Their limit of 9000 ms equals three full
    // time-outs, so they cannot all have waited one out.
    uint32_t t0 = OsGetTickCount();
    EXPECT_EQ(openPlain("intruder@elsewhere"), nullptr);
    EXPECT_NE(std::string(err_).find("530"), std::string::npos) << err_;

    EXPECT_EQ(Client_create(nullptr, ("ftp://127.0.0.1:" + std::to_string(Loopback_freePort()) + "/").c_str(),
                            "anonymous", "terminal@shop", nullptr, nullptr, nullptr, nullptr, nullptr, kTimeoutMs,
                            err_, sizeof err_),
              nullptr);
    // Error 111 is ECONNREFUSED on Linux. A non-blocking connect may report it at once or let it
    // surface while waiting for the socket, and the two paths word it differently.
    std::string e = err_;
    EXPECT_TRUE(e == "ОШИБКА СОЕДИНЕНИЯ С СЕРВЕРОМ (err=111)" || e == "СОЕДИНЕНИЕ РАЗОРВАНО СЕРВЕРОМ") << e;

    // A directory that does not exist fails the log-in's CWD.
    EXPECT_EQ(openPlain("terminal@shop", "/nowhere"), nullptr);
    EXPECT_NE(std::string(err_).find("550"), std::string::npos) << err_;
    EXPECT_LT(OsGetTickCount() - t0, 3 * kTimeoutMs);
}

TEST_F(FtpTest, MissingRemoteFileLeavesNoLocalFileAndKeepsAnOldOne)
{
    client_ = openPlain();
    ASSERT_NE(client_, nullptr) << err_;
    EXPECT_EQ(client_->DownloadFile(nullptr, "absent.bin", "/data/tmp/absent.bin"), CLIENT_ERR_STATUS);
    EXPECT_EQ(std::string(client_->GetError()).rfind("ОШИБКА ПРИ ЗАГРУЗКЕ ФАЙЛА\n550 ", 0), 0u)
        << client_->GetError();
    EXPECT_FALSE(exists("/data/tmp/absent.bin"));
    EXPECT_FALSE(exists("/data/tmp/absent.bin.tmp"));

    // The failed download must not touch a file already present under the target name: an update
    // that cannot be fetched leaves the previous one usable.
    writeFile("/data/tmp/kept.bin", "the old update");
    EXPECT_EQ(client_->DownloadFile(nullptr, "absent.bin", "/data/tmp/kept.bin"), CLIENT_ERR_STATUS);
    EXPECT_EQ(readFile("/data/tmp/kept.bin"), "the old update");

    // A buffer the file does not fit is an error, never a cut file.
    Peer_spit(pub("ten.txt"), "0123456789");
    char small[4];
    EXPECT_EQ(client_->DownloadBuffer(nullptr, "ten.txt", small, sizeof small), CLIENT_ERR_RECV);
    EXPECT_NE(std::string(client_->GetError()).find("ФАЙЛ НЕ ПОМЕЩАЕТСЯ В БУФЕР"), std::string::npos);
    // Ten bytes fit a ten-byte buffer exactly, so the download needs no room for a terminator and
    // does not add one. The string is therefore built with an explicit length.
    char exact[10];
    EXPECT_EQ(client_->DownloadBuffer(nullptr, "ten.txt", exact, sizeof exact), 10) << client_->GetError();
    EXPECT_EQ(std::string(exact, 10), "0123456789");
}

// FTP commands end at a line break, so a name with CR or LF inside could be read by the server as
// two commands. Each operation must fail with CLIENT_ERR_SEND, and victim.txt, which the smuggled
// DELE would remove, must keep its content. The 300-character names check that an over-long
// command is refused and not cut.
TEST_F(FtpTest, NamesThatWouldCarryASecondCommandAreRefusedUnsent)
{
    client_ = openPlain();
    ASSERT_NE(client_, nullptr) << err_;
    Peer_spit(pub("victim.txt"), "still here");
    const std::string tooLong(300, 'x');
    struct Case {
        const char *what;
        std::function<int()> op;
    } cases[] = {
        {"delete with CR LF", [&] { return client_->DeleteFile(nullptr, "none\r\nDELE victim.txt"); }},
        {"delete with LF", [&] { return client_->DeleteFile(nullptr, "none\nDELE victim.txt"); }},
        {"download with CR", [&] { return client_->DownloadFile(nullptr, "victim.txt\rDELE victim.txt", "/data/tmp/x"); }},
        {"move target with LF", [&] { return client_->MoveFile(nullptr, "victim.txt", "y\nDELE victim.txt"); }},
        {"size of a long name", [&] { return client_->GetFileSize(nullptr, tooLong.c_str()); }},
        {"upload to a long name", [&] { return client_->UploadBuffer(nullptr, tooLong.c_str(), "x", 1); }},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.op(), CLIENT_ERR_SEND) << c.what;
        EXPECT_EQ(Peer_slurp(pub("victim.txt")), "still here") << c.what;
    }
    // Nothing half-sent: the next operation gets its own answer.
    EXPECT_EQ(client_->GetFileSize(nullptr, "victim.txt"), 10) << client_->GetError();

    // The log-in fields are checked before connecting.
    uint16_t port = 0;
    // This socket listens but accepts nothing. The kernel would still complete a connection into
    // its backlog and make the socket readable, so the poll below detects even a connect that sent
    // no data.
    int lfd = Loopback_listen(&port);
    ASSERT_GE(lfd, 0);
    std::string url = "ftp://127.0.0.1:" + std::to_string(port) + "/";
    EXPECT_EQ(Client_create(nullptr, url.c_str(), "anonymous\r\nDELE x", "p", nullptr, nullptr, nullptr, nullptr,
                            nullptr, kTimeoutMs, err_, sizeof err_),
              nullptr);
    EXPECT_STREQ(err_, "НЕДОПУСТИМЫЙ СИМВОЛ В ПАРАМЕТРАХ FTP СОЕДИНЕНИЯ");
    pollfd p = {lfd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 100), 0) << "the client connected";
    close(lfd);

    // An empty local file is refused before any command.
    writeFile("/data/tmp/empty", "");
    // The refusal must come before the server creates anything, which the check of its disk on the
    // next line confirms.
    EXPECT_EQ(client_->UploadFile(nullptr, "empty", "/data/tmp/empty"), CLIENT_ERR_LOCAL_EMPTY);
    EXPECT_EQ(access(pub("empty").c_str(), F_OK), -1);
}

TEST_F(FtpTest, ImplicitFtpsWithAClientCertificate)
{
    client_ = openTls(g_ftp->ftps);
    ASSERT_NE(client_, nullptr) << err_;
    // Every data connection resumed the control connection's session: vsftpd requires it.
    allOperations(client_, "tls");
    // The pointer is not set to null here because the next statement assigns it, with null if the
    // open fails.
    delete client_;

    // The CA as a PKCS#7 bundle, the host by name.
    client_ = openTls(g_ftp->ftps, "localhost", "ca.p7b");
    ASSERT_NE(client_, nullptr) << err_;
    EXPECT_EQ(client_->UploadBuffer(nullptr, "p7.txt", "p7", 2), 0) << client_->GetError();
    EXPECT_EQ(client_->GetFileSize(nullptr, "p7.txt"), 2) << client_->GetError();
}

// Each row spoils one aspect of trust and leaves the rest valid: the issuer, the validity period
// or the host name. Testing for OpenSSL's reason text as well as for null proves that the open
// failed for the intended cause and not, say, for a server that was down.
TEST_F(FtpTest, FtpsServersThatMustNotBeTrusted)
{
    struct Case {
        const char *what;
        uint16_t port;
        const char *host;
        const char *ca;
        const char *reason;
    } cases[] = {
        {"another CA", g_ftp->ftps, "127.0.0.1", "other.pem", "certificate verify failed"},
        {"expired", g_ftp->expired, "127.0.0.1", "ca.pem", "certificate has expired"},
        {"wrong name", g_ftp->wrongName, "localhost", "ca.pem", "hostname mismatch"},
    };
    for (const Case &c : cases) {
        uint32_t t0 = OsGetTickCount();
        EXPECT_EQ(openTls(c.port, c.host, c.ca), nullptr) << c.what;
        std::string e = err_;
        EXPECT_EQ(e.rfind("СБОЙ SSL_connect", 0), 0u) << c.what << ": " << e;
        EXPECT_NE(e.find(c.reason), std::string::npos) << c.what << ": " << e;
        // A rejected certificate has to end the open straight away; reaching 3000 ms would mean
        // that the client had waited for its time-out.
        EXPECT_LT(OsGetTickCount() - t0, kTimeoutMs) << c.what;
    }
}

TEST_F(FtpTest, ClientCertificateProblems)
{
    // The server requires a certificate: none fails the handshake.
    // Under TLS 1.3 the server's refusal arrives behind the handshake: as its alert at the first
    // reply, or as the connection's end when the server has already closed it.
    EXPECT_EQ(openTls(g_ftp->ftps, "127.0.0.1", "ca.pem", nullptr, nullptr), nullptr);
    std::string refused = err_;
    EXPECT_TRUE(refused.rfind("СБОЙ SSL_", 0) == 0 || refused.rfind("СОЕДИНЕНИЕ РАЗОРВАНО СЕРВЕРОМ", 0) == 0)
        << refused;

    // A key that is not the certificate's is refused before connecting.
    ClientFtp ftp(nullptr, err_, sizeof err_);
    std::string url = "ftps://127.0.0.1:" + std::to_string(g_ftp->ftps) + "/pub";
    EXPECT_EQ(ftp.Open(nullptr, url.c_str(), "anonymous", "terminal@shop", PATH_DATA_DIR, "ca.pem", "client.pem",
                       "server.key", kTimeoutMs),
              CLIENT_ERR_KEY);
    EXPECT_EQ(std::string(err_).rfind("СБОЙ SSL_CTX_use_RSAPrivateKey_file", 0), 0u) << err_;
    EXPECT_NE(std::string(err_).find("key values mismatch"), std::string::npos) << err_;

    // Each row names one absent file and expects the code for its role. The two CA rows take
    // different routes: the .pem name fails in OpenSSL's loader, while the .p7b name fails in the
    // PKCS#7 converter, which has its own message.
    struct Case {
        const char *ca, *cert, *key;
        int code;
        const char *text;
    } cases[] = {
        {"ca.pem", "missing.pem", "client.key", CLIENT_ERR_CERT, "СБОЙ SSL_CTX_use_certificate_file"},
        {"ca.pem", "client.pem", "missing.key", CLIENT_ERR_KEY, "СБОЙ SSL_CTX_use_RSAPrivateKey_file"},
        {"missing.pem", "client.pem", "client.key", CLIENT_ERR_CA, "СБОЙ SSL_CTX_load_verify_locations"},
        {"missing.p7b", "client.pem", "client.key", CLIENT_ERR_CA, "НЕ МОГУ ОТКРЫТЬ ФАЙЛ 'missing.p7b'"},
    };
    for (const Case &c : cases) {
        ClientFtp f(nullptr, err_, sizeof err_);
        EXPECT_EQ(f.Open(nullptr, url.c_str(), "anonymous", "terminal@shop", PATH_DATA_DIR, c.ca, c.cert, c.key,
                         kTimeoutMs),
                  c.code)
            << c.ca << " " << c.cert << " " << c.key;
        EXPECT_EQ(std::string(err_).rfind(c.text, 0), 0u) << err_;
    }

    // An encrypted key is never unlocked by a prompt: it just fails.
    std::string d = g_ftp->dir + "/";
    // The encrypted key is made from client.key and so still belongs to client.pem. The encryption
    // is then the one difference from a set of files that works.
    ASSERT_EQ(Peer_sh("openssl pkey -in " + d + "client.key -aes256 -passout pass:secret -out " +
                      hostPath(std::string(PATH_DATA_DIR) + "locked.key")),
              0);
    ClientFtp locked(nullptr, err_, sizeof err_);
    EXPECT_EQ(locked.Open(nullptr, url.c_str(), "anonymous", "terminal@shop", PATH_DATA_DIR, "ca.pem",
                          "client.pem", "locked.key", kTimeoutMs),
              CLIENT_ERR_KEY);
}

// --- The scripted fake server ----------------------------------------------------------------

namespace {

// One control connection at a time, answered from a small script: greeting, log-in, TYPE, PASV
// with the address the test chooses, and RETR in the behaviour the test chooses. Records every
// command line it receives.
struct FakeFtp {
    // These choose how RETR ends, except NEVER_GREET, which acts before the greeting. SEND_ALL and
    // ABORTED deliver the same bytes and differ in the closing reply, 226 or 426. SHORT delivers
    // half and still claims 226, so the client has to notice the shortfall by itself.
    enum Retr { SEND_ALL, GO_SILENT, RESET, SHORT, ABORTED, NEVER_GREET };
    int lfd = -1;
    uint16_t port = 0;
    std::thread th;
    // Set by the destructor and read by the server thread, hence atomic. The loops in line and
    // idle look at it about every 50 ms.
    std::atomic<bool> stop{false};
    std::mutex mu;
    // Guarded by mu, because the server thread appends while the test reads through seen. The
    // options below have no such guard and must be set before run starts the thread.
    std::vector<std::string> commands;
    std::string pasvHost = "127,0,0,1";
    std::string payload = "fake payload";
    Retr retr = SEND_ALL;
    bool pbsz501 = false;
    bool multiLine = false;

    // Listening starts in the constructor, so the port is known and a client can already queue in
    // the backlog before the server thread is running.
    FakeFtp() { lfd = Loopback_listen(&port); }
    ~FakeFtp()
    {
        // The order matters: the flag ends the thread's loops, the join waits until it has stopped
        // using the members, and the listening socket is closed last. A fake that was never run
        // has no thread to join.
        stop = true;
        if (th.joinable())
            th.join();
        close(lfd);
    }
    std::vector<std::string> seen()
    {
        std::lock_guard<std::mutex> lock(mu);
        return commands;
    }
    void run()
    {
        th = std::thread([this] { serve(); });
    }

    // MSG_NOSIGNAL turns a write to a client that has already left into an error result, which is
    // ignored here. Without it SIGPIPE would end the whole test program.
    static void put(int fd, const std::string &s)
    {
        ssize_t w = send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        (void)w;
    }
    // A command line, or "" when the peer left or the fake is stopping.
    std::string line(int fd)
    {
        std::string l;
        char c;
        while (!stop) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 50) != 1)
                continue;
            // One byte is read at a time so that nothing after the line break is taken from the
            // socket; a following command stays there for the next call. With the CR dropped,
            // "USER user\r\n" is returned as "USER user".
            if (recv(fd, &c, 1, 0) != 1)
                return "";
            if (c == '\n')
                return l;
            if (c != '\r')
                l += c;
        }
        return "";
    }
    // Gives -1 when nobody connects in time, so a client that fails early cannot leave the server
    // thread blocked in accept.
    int acceptWithin(int fd, int ms)
    {
        pollfd p = {fd, POLLIN, 0};
        return poll(&p, 1, ms) == 1 ? accept(fd, nullptr, nullptr) : -1;
    }
    // Sleeps in steps of 50 ms, 200 of them for 10000 ms, so the destructor need not wait for the
    // full period.
    void idle(int ms)
    {
        for (int i = 0; i < ms / 50 && !stop; ++i)
            usleep(50000);
    }

    void serve()
    {
        int c = acceptWithin(lfd, 10000);
        if (c < 0)
            return;
        // The connection is accepted and then held open without a word. The client sees a working
        // connection and has nothing but its own time-out to end the wait.
        if (retr == NEVER_GREET) {
            idle(10000);
            close(c);
            return;
        }
        // In a multi-line FTP reply "220-" opens the text and "220 " with a space closes it. A
        // client that stopped at the first line would take the remaining ones for the answers to
        // its next commands.
        put(c, "220-fake server\r\n220-second line\r\n220 ready\r\n");
        int dl = -1;
        uint16_t dport = 0;
        for (;;) {
            std::string l = line(c);
            // An empty result stands for a client that left, a stop request or an empty line; each
            // of them ends the session.
            if (l.empty())
                break;
            {
                std::lock_guard<std::mutex> lock(mu);
                // The command is recorded before its reply is sent. Once a client call has
                // returned with the reply, seen is therefore sure to contain that command, and the
                // tests need no extra waiting.
                commands.push_back(l);
            }
            // For a verb without an argument find gives npos, and substr then takes the whole
            // line, as for "PASV".
            std::string verb = l.substr(0, l.find(' '));
            if (verb == "USER")
                put(c, "331 Please specify the password.\r\n");
            else if (verb == "PASS")
                put(c, multiLine ? "230-Welcome\r\n230-  there is a line\r\n  that looks like 230 inside\r\n230 Login successful.\r\n"
                                 : "230 Login successful.\r\n");
            else if (verb == "PBSZ")
                put(c, pbsz501 && l == "PBSZ 4096" ? "501 Not that size.\r\n" : "200 PBSZ set.\r\n");
            else if (verb == "TYPE")
                put(c, multiLine ? "200-Switching\r\n200 Switching to Binary mode.\r\n" : "200 Switching to Binary mode.\r\n");
            else if (verb == "SIZE")
                put(c, "213 1048576\r\n");
            else if (verb == "NOOP")
                put(c, "200 " + std::string(400, 'n') + "\r\n"); // longer than the client's line
            else if (verb == "PASV") {
                // A new PASV replaces the previous data listener, which would otherwise stay open
                // unused.
                if (dl >= 0)
                    close(dl);
                dl = Loopback_listen(&dport);
                // The port is sent as two decimal bytes, high one first: 40000 becomes 156,64,
                // since 156 * 256 + 64 = 40000. The host part is whatever the test chose, though
                // the listener itself is on loopback.
                put(c, "227 Entering Passive Mode (" + pasvHost + "," + std::to_string(dport / 256) + "," +
                           std::to_string(dport % 256) + ").\r\n");
            } else if (verb == "RETR") {
                int d = acceptWithin(dl, 5000);
                if (d < 0) {
                    put(c, "425 No data connection.\r\n");
                    continue;
                }
                // The reply states the full payload size whatever the script does next. With
                // 200000 bytes announced and 100000 sent, a client can tell that the transfer was
                // short.
                put(c, "150 Opening BINARY mode data connection for x (" + std::to_string(payload.size()) +
                           " bytes).\r\n");
                size_t half = payload.size() / 2;
                if (retr == SEND_ALL) {
                    put(d, payload);
                    close(d);
                    put(c, "226 Transfer complete.\r\n");
                } else if (retr == ABORTED) {
                    // The data is complete and closed in the normal way, so the 426 is the sole
                    // sign of failure. It proves that the client waits for the final reply and
                    // does not judge by the bytes alone.
                    put(d, payload);
                    close(d);
                    put(c, "426 Failure writing network stream.\r\n");
                } else if (retr == SHORT) {
                    put(d, payload.substr(0, half));
                    close(d);
                    put(c, "226 Transfer complete.\r\n");
                } else if (retr == RESET) {
                    put(d, payload.substr(0, half));
                    // The pause gives the client time to read the first half, because a reset may
                    // discard data that is still unread. Lingering with a time of 0 then makes
                    // close send a reset in place of the normal end of stream.
                    usleep(100000);
                    linger lg = {1, 0};
                    setsockopt(d, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
                    close(d);
                    idle(500);
                    put(c, "426 Connection closed; transfer aborted.\r\n");
                } else {
                    put(d, payload.substr(0, half));
                    idle(10000); // silent mid-transfer, data and control
                    close(d);
                }
            } else if (verb == "QUIT") {
                put(c, "221 Goodbye.\r\n");
                break;
            } else {
                // Commands without a branch of their own, such as CWD and PROT, succeed with a
                // plain 200.
                put(c, "200 OK.\r\n");
            }
        }
        if (dl >= 0)
            close(dl);
        close(c);
    }
};

} // namespace

class FtpFakeTest : public SandboxTest {
protected:
    void TearDown() override
    {
        delete client_;
        client_ = nullptr;
        SandboxTest::TearDown();
    }
    // Starts the fake's thread, so the script options must be set before this call. On success the
    // fixture owns the client and the returned pointer is a second view of it; a test that opens
    // again must first delete the old one. On failure the client is deleted here and the reason
    // stays in err_.
    ClientFtp *open(FakeFtp &fake, const char *scheme = "ftp", const char *path = "/in")
    {
        fake.run();
        ClientFtp *c = new ClientFtp(nullptr, err_, sizeof err_);
        std::string url = std::string(scheme) + "://127.0.0.1:" + std::to_string(fake.port) + path;
        if (c->Open(nullptr, url.c_str(), "user", "secret", nullptr, nullptr, nullptr, nullptr, kTimeoutMs) != 0) {
            delete c;
            return nullptr;
        }
        client_ = c;
        return c;
    }
    ClientFtp *client_ = nullptr;
    char err_[512] = {};
};

TEST_F(FtpFakeTest, MultiLineRepliesKeepTheClientInStep)
{
    FakeFtp fake;
    fake.multiLine = true;
    ClientFtp *c = open(fake);
    ASSERT_NE(c, nullptr) << err_;
    EXPECT_EQ(c->GetFileSize(nullptr, "f"), 1048576) << c->GetError();
    char buf[64] = {};
    EXPECT_EQ(c->DownloadBuffer(nullptr, "f", buf, sizeof buf), static_cast<int>(fake.payload.size()))
        << c->GetError();
    EXPECT_EQ(std::string(buf), fake.payload);
    std::vector<std::string> seen = fake.seen();
    std::vector<std::string> want = {"USER user", "PASS secret", "CWD /in", "TYPE I", "SIZE f", "TYPE I", "PASV", "RETR f"};
    EXPECT_EQ(seen, want);
    delete client_;
    client_ = nullptr;

    // Without a path in the URL (or with "/" alone) no CWD is sent.
    for (const char *path : {"", "/"}) {
        FakeFtp plain;
        ASSERT_NE(open(plain, "ftp", path), nullptr) << err_;
        EXPECT_EQ(client_->GetFileSize(nullptr, "f"), 1048576) << client_->GetError();
        std::vector<std::string> bare = {"USER user", "PASS secret", "TYPE I", "SIZE f"};
        EXPECT_EQ(plain.seen(), bare) << "path '" << path << "'";
        delete client_;
        client_ = nullptr;
    }
}

TEST_F(FtpFakeTest, AnOverLongReplyLineIsReadToItsEnd)
{
    FakeFtp fake;
    ClientFtp *c = open(fake);
    ASSERT_NE(c, nullptr) << err_;
    // The fake answers NOOP with a 400-byte line: the client keeps what fits, reads the rest to
    // the line's end, and the next reply is still the next command's.
    char reply[256];
    ASSERT_EQ(c->SendCommand("NOOP\r\n", 6, 1000), 6);
    EXPECT_EQ(c->ReadReply(reply, sizeof reply, kTimeoutMs), 200);
    // The reply line has 404 characters, "200 " and 400 letters. 255 of them are kept with a
    // terminator, and the other 149 must be read and dropped.
    EXPECT_EQ(strlen(reply), sizeof reply - 1);
    EXPECT_EQ(c->GetFileSize(nullptr, "f"), 1048576) << c->GetError();
}

TEST_F(FtpFakeTest, PbszAnsweredWith501IsRetriedWithZero)
{
    // The fake speaks no TLS, so the client below connects in plain text and otherwise logs in
    // as an FTPS client does (PBSZ and PROT after PASS).
    FakeFtp fake;
    fake.pbsz501 = true;
    fake.run();
    // Login is shared with plain FTP and sends PBSZ and PROT when m_tls is set. The override
    // clears the flag just while the connection is made, so that no TLS handshake starts, and sets
    // it again before Login goes on.
    struct PlainTls : ClientFtp {
        using ClientFtp::ClientFtp;
        int OpenConnection(int &fd, SSL *&ssl, const char *host, uint16_t port) override
        {
            m_tls = false; // the fake speaks plain text on the wire
            int r = ClientFtp::OpenConnection(fd, ssl, host, port);
            m_tls = true;
            return r;
        }
        // Login is entered without Open, so the time-out and the TLS flag have to be set by hand
        // first.
        int LoginAs(uint16_t port)
        {
            m_timeoutMs = kTimeoutMs;
            m_tls = true;
            return Login("127.0.0.1", port, "", "user", "secret");
        }
    } c(nullptr, err_, sizeof err_);
    EXPECT_EQ(c.LoginAs(fake.port), 0) << err_;
    // 4096 is refused with 501, the client tries again with 0, and only then asks for protected
    // data connections with PROT P.
    std::vector<std::string> want = {"USER user", "PASS secret", "PBSZ 4096", "PBSZ 0", "PROT P"};
    EXPECT_EQ(fake.seen(), want);
}

TEST_F(FtpFakeTest, PasvAddressIsNotTrusted)
{
    FakeFtp fake;
    fake.pasvHost = "192,168,1,5"; // the fake's data port listens on loopback only
    ClientFtp *c = open(fake);
    ASSERT_NE(c, nullptr) << err_;
    char host[32];
    uint16_t port = 0;
    // The host from the reply is replaced by the one the control connection uses, while the port
    // is taken over: 19 * 256 + 137 = 5001. Following the announced address would let a server
    // direct the client to a third machine.
    EXPECT_EQ(c->ParsePasv("227 Entering Passive Mode (192,168,1,5,19,137).", host, sizeof host, &port), 0);
    EXPECT_STREQ(host, "127.0.0.1");
    EXPECT_EQ(port, 5001);
    // Five numbers are not enough for four address bytes and two port bytes, and in the next call
    // 300 does not fit a byte. Both are refused and not turned into some other port.
    EXPECT_EQ(c->ParsePasv("227 Entering Passive Mode (192,168,1,5,19)", host, sizeof host, &port), -1);
    EXPECT_EQ(c->ParsePasv("227 Entering Passive Mode (192,168,1,5,300,1)", host, sizeof host, &port), -1);

    // The same rule over a real transfer: the reply names a host on which the fake does not
    // listen, so the download can succeed only through loopback.
    EXPECT_EQ(c->DownloadFile(nullptr, "f", "/data/tmp/f"), static_cast<int>(fake.payload.size()))
        << c->GetError();
    EXPECT_EQ(readFile("/data/tmp/f"), fake.payload);
}

TEST_F(FtpFakeTest, TransfersThatDoNotEndInOrderAreErrors)
{
    // The rows separate two kinds of failure. The first three break the data stream and give
    // CLIENT_ERR_RECV; in the last one the bytes arrive in full and the server's 426 gives
    // CLIENT_ERR_STATUS.
    struct Case {
        const char *what;
        FakeFtp::Retr retr;
        int code;
        const char *text;
    } cases[] = {
        {"short", FakeFtp::SHORT, CLIENT_ERR_RECV, "ПОЛУЧЕНО"},
        {"reset", FakeFtp::RESET, CLIENT_ERR_RECV, "ОБРЫВ СОЕДИНЕНИЯ ДАННЫХ"},
        {"silent", FakeFtp::GO_SILENT, CLIENT_ERR_RECV, "ПРЕВЫШЕН ТАЙМАУТ ОЖИДАНИЯ ДАННЫХ СЕРВЕРА"},
        {"not confirmed", FakeFtp::ABORTED, CLIENT_ERR_STATUS, "\n426 Failure writing network stream."},
    };
    for (const Case &k : cases) {
        FakeFtp fake;
        fake.payload = randomBytes(200000, 3);
        fake.retr = k.retr;
        ClientFtp *c = open(fake);
        ASSERT_NE(c, nullptr) << err_;
        writeFile("/data/tmp/old.bin", "previous version");
        uint32_t t0 = OsGetTickCount();
        EXPECT_EQ(c->DownloadFile(nullptr, "f", "/data/tmp/old.bin"), k.code) << k.what;
        EXPECT_EQ(std::string(c->GetError()).rfind("ОШИБКА ПРИ ЗАГРУЗКЕ ФАЙЛА\n", 0), 0u) << c->GetError();
        EXPECT_NE(std::string(c->GetError()).find(k.text), std::string::npos) << k.what << ": " << c->GetError();
        // The silent case uses up the 3000 ms time-out while waiting for data. The further 2500 ms
        // leave room for a short wait for the reply still owed on the control connection.
        EXPECT_LT(OsGetTickCount() - t0, kTimeoutMs + 2500) << k.what;
        EXPECT_EQ(readFile("/data/tmp/old.bin"), "previous version") << k.what;
        EXPECT_FALSE(exists("/data/tmp/old.bin.tmp")) << k.what;
        // The buffer is larger than the 200000-byte payload, so a negative result cannot come from
        // a file that does not fit.
        char buf[300000];
        int again = c->DownloadBuffer(nullptr, "f", buf, sizeof buf);
        // Either the session is in step (the fake serves one RETR and then the same behaviour)
        // or it was closed because the owed reply never came.
        EXPECT_TRUE(again == CLIENT_ERR_NO_SESSION || again < 0) << k.what << " " << again;
        delete client_;
        client_ = nullptr;
    }
}

TEST_F(FtpFakeTest, ACancelStopsADownloadAtOnce)
{
    FakeFtp fake;
    fake.payload = randomBytes(100000, 9);
    fake.retr = FakeFtp::GO_SILENT;
    fake.run();
    // The semaphore starts at 0, meaning not cancelled, and the client keeps a pointer to it. It
    // must outlive the client, which is why the client is deleted before sem_destroy at the end.
    sem_t cancel;
    sem_init(&cancel, 0, 0);
    client_ = new ClientFtp(&cancel, err_, sizeof err_);
    std::string url = "ftp://127.0.0.1:" + std::to_string(fake.port) + "/";
    ASSERT_EQ(client_->Open(nullptr, url.c_str(), "user", "secret", nullptr, nullptr, nullptr, nullptr, kTimeoutMs), 0)
        << err_;
    // The post has to come from another thread because DownloadFile blocks this one. After 300 ms
    // the fake has sent its half and fallen silent, so the cancel arrives while the client waits
    // for data.
    std::thread poster([&] {
        usleep(300000);
        sem_post(&cancel);
    });
    uint32_t t0 = OsGetTickCount();
    EXPECT_EQ(client_->DownloadFile(nullptr, "f", "/data/tmp/f"), CLIENT_ERR_CANCELLED);
    poster.join();
    EXPECT_STREQ(client_->GetError(), "ОШИБКА ПРИ ЗАГРУЗКЕ ФАЙЛА\nОБМЕН ПРЕРВАН");
    // The limit of 1800 ms lies well below the 3000 ms time-out, so an ordinary time-out could not
    // pass for a cancel.
    EXPECT_LT(OsGetTickCount() - t0, 300 + 1500u); // the cancel, then at most a second for the owed reply
    EXPECT_FALSE(exists("/data/tmp/f"));
    EXPECT_FALSE(exists("/data/tmp/f.tmp"));
    delete client_;
    client_ = nullptr;
    sem_destroy(&cancel);
}

TEST_F(FtpFakeTest, ASilentServerEndsTheOpenWithinItsTimeOut)
{
    FakeFtp fake;
    fake.retr = FakeFtp::NEVER_GREET;
    uint32_t t0 = OsGetTickCount();
    EXPECT_EQ(open(fake), nullptr);
    uint32_t took = OsGetTickCount() - t0;
    // The lower bound matters too: a failure before 3000 ms would mean that the open broke off for
    // another reason than the silence.
    EXPECT_GE(took, kTimeoutMs);
    EXPECT_LT(took, kTimeoutMs + 1500);
    EXPECT_STREQ(err_, "СБОЙ ОЖИДАНИЯ ОТВЕТА НА КОМАНДУ: ПРЕВЫШЕН ТАЙМАУТ ОЖИДАНИЯ ОТВЕТА СЕРВЕРА");
}

// None of these calls needs a server: the client must refuse them by its own checks, each with a
// text that names the cause.
TEST_F(FtpFakeTest, DefaultPortsAndTheSessionCheck)
{
    ClientFtp c(nullptr, err_, sizeof err_);
    EXPECT_EQ(c.DownloadFile(nullptr, "f", "/data/tmp/f"), CLIENT_ERR_NO_SESSION);
    EXPECT_STREQ(err_, "СЕССИЯ FTP НЕ ОТКРЫТА");
    // No session is open here either, yet the null name is what gets reported, so the arguments
    // are checked before the session.
    EXPECT_EQ(c.DownloadFile(nullptr, nullptr, "/data/tmp/f"), CLIENT_ERR_ARGS);
    EXPECT_STREQ(err_, "НЕ ЗАДАНЫ ПАРАМЕТРЫ ДЛЯ ЗАГРУЗКИ ФАЙЛА");
    EXPECT_EQ(c.Open(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 100), CLIENT_ERR_ARGS);
    EXPECT_STREQ(err_, "НЕ ЗАДАН URL ДЛЯ FTP СОЕДИНЕНИЯ");
    EXPECT_EQ(c.Open(nullptr, "ftp:///x", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 100), CLIENT_ERR_BAD_URL);
    EXPECT_STREQ(err_, "НЕ УДАЛОСЬ РАЗОБРАТЬ URL:\nftp:///x");
    // The code is the same as for the URL without a host, so the text alone tells an unsupported
    // scheme from a URL that cannot be parsed.
    EXPECT_EQ(c.Open(nullptr, "ftpes://127.0.0.1/", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 100),
              CLIENT_ERR_BAD_URL);
    EXPECT_STREQ(err_, "ПРОТОКОЛ НЕ ПОДДЕРЖИВАЕТСЯ ПРИЛОЖЕНИЕМ");
}
