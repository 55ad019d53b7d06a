// The SFTP client against a real OpenSSH sshd on loopback: a key-pair user (the seven file
// operations, an 8 MiB file byte-exact, statuses of the SFTP server), a password user without
// root's rights (a refused upload, a wrong password), the host-key check against the known-hosts
// file (unknown and changed keys), ECDSA and Ed25519 keys and a locked key, a refused port, a
// peer that never speaks SSH, and a server that falls silent mid-transfer (through a relay the
// test can freeze).
//
// sshd (tests/support/ssh_server.h) runs in a private mount namespace with the suite's own user
// database and is stopped when the suite ends.
#include "comms/client.h"
#include "comms/clientssh.h"
#include "foundation/path.h"
#include "foundation/str.h"
#include "platform/ig/ig.h"
#include "platform/os/os.h"
#include "platform/os/sandbox.h"
#include "tests/support/loopback.h"
#include "tests/support/peer.h"
#include "tests/support/sandbox_fixture.h"
#include "tests/support/ssh_server.h"

#include <atomic>
#include <cstring>
#include <openssl/evp.h>
#include <poll.h>
#include <random>
#include <sys/stat.h>
#include <thread>

namespace {

// Handed to each Client_create call here, and the timing checks derive from it: a silent peer, for
// example, must hold the open for at least 2900 ms and less than 4500 ms.
const uint32_t kTimeoutMs = 3000;

// Large files are compared by digest, so a mismatch prints two 64-character strings instead of
// megabytes of binary.
std::string sha256(const std::string &data)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        // High nibble first: a byte 0xa7 becomes "a7".
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

// The seed is fixed by the caller, so a failing transfer can be repeated with the same bytes. Each
// generator step gives one byte, zero included, so the data can't pass through code that treats it
// as a C string.
std::string randomBytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(gen() & 0xff);
    return s;
}

// One server for the whole suite: created before the first test, deleted and nulled after the
// last. The fixture's helpers dereference it without a check, so they work only between those two
// points.
Sshd *g_sshd = nullptr;

// A TCP relay from a loopback port to the sshd; frozen, it stops passing bytes either way
// (a server that falls silent without closing).
struct Relay {
    int lfd = -1;
    uint16_t port = 0;
    // Written by the test's threads and read by the relay thread, hence atomic. A freeze can be
    // lifted again; stop ends the thread for good.
    std::atomic<bool> frozen{false}, stop{false};
    // Bytes read from both sides since the connection began, handshake included. To measure a
    // single transfer, take a difference from a starting value.
    std::atomic<long long> passed{0};
    std::thread th;
    explicit Relay(uint16_t target)
    {
        lfd = Loopback_listen(&port);
        // The thread serves a single connection and then ends, so a second client needs a new
        // Relay. It captures this, so the object must outlive the thread; the destructor's join
        // sees to that.
        th = std::thread([this, target] {
            pollfd a = {lfd, POLLIN, 0};
            // Waits in 50 ms slices rather than blocking in accept, so that the destructor can end
            // a relay nobody ever connected to.
            while (!stop && poll(&a, 1, 50) != 1) {
            }
            if (stop)
                return;
            int c = accept(lfd, nullptr, nullptr);
            int s = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in sa = {};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            sa.sin_port = htons(target);
            if (connect(s, (sockaddr *)&sa, sizeof sa) != 0) {
                close(c);
                close(s);
                return;
            }
            char buf[16384];
            while (!stop) {
                // Neither socket is read or closed while frozen: bytes pile up in the kernel's
                // buffers and each end sees an open but silent connection. The loop condition
                // still tests stop on each pass, so a frozen relay can be destroyed.
                if (frozen) {
                    usleep(20000);
                    continue;
                }
                pollfd p[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
                // The short time-out brings the loop back to look at frozen and stop even when no
                // traffic flows.
                if (poll(p, 2, 50) <= 0)
                    continue;
                bool done = false;
                for (int i = 0; i < 2 && !done; ++i) {
                    // Hang-up and error also lead to the read, whose result of 0 or -1 then ends
                    // the relay and closes both sides.
                    if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                        continue;
                    ssize_t n = read(p[i].fd, buf, sizeof buf);
                    if (n <= 0) {
                        done = true;
                        break;
                    }
                    ssize_t w = write(i == 0 ? s : c, buf, static_cast<size_t>(n));
                    (void)w;
                    passed += n;
                }
                if (done)
                    break;
            }
            close(c);
            close(s);
        });
    }
    // The order matters: stop lets the thread leave its loops, join waits until it no longer uses
    // lfd, and only then is the descriptor closed.
    ~Relay()
    {
        stop = true;
        th.join();
        close(lfd);
    }
};

} // namespace

// The server lives for the suite, while keys, known-hosts file and client are set up afresh for
// each test. Files left in the server's folders therefore remain visible to later tests.
class SftpTest : public SandboxTest {
protected:
    static void SetUpTestSuite()
    {
        g_sshd = new Sshd;
        // A start that fails without a failure text is not reported here; SetUp looks at the skip
        // reason and skips each test instead.
        if (!g_sshd->start() && !g_sshd->failure.empty())
            ADD_FAILURE() << "sshd: " << g_sshd->failure;
    }
    static void TearDownTestSuite()
    {
        g_sshd->stop();
        delete g_sshd;
        g_sshd = nullptr;
    }
    void SetUp() override
    {
        SandboxTest::SetUp();
        // Skipping returns from SetUp at once, so no keys are copied and the test body doesn't
        // run. TearDown still does, with client_ null.
        if (!g_sshd->skip.empty())
            GTEST_SKIP() << g_sshd->skip;
        ASSERT_TRUE(g_sshd->failure.empty()) << g_sshd->failure;
        // The client is given PATH_DATA_DIR and bare key names, so the pairs generated beside the
        // server have to be copied there.
        for (const char *f : {"user_key", "user_key.pub", "locked_key", "locked_key.pub", "ed_key", "ed_key.pub"})
            writeFile(std::string(PATH_DATA_DIR) + f, Peer_slurp(g_sshd->dir + "/" + f));
        // The entry is tied to the port as well as the key. A test that connects through another
        // port and expects success must rewrite this file.
        writeFile(std::string(PATH_DATA_DIR) + "known_hosts", g_sshd->knownLine("host_key.pub", g_sshd->port));
    }
    void TearDown() override
    {
        // Tests that deleted their client themselves must have nulled or replaced the pointer, or
        // this would free it twice.
        delete client_;
        client_ = nullptr;
        SandboxTest::TearDown();
    }
    std::string url(const std::string &folder, uint16_t port = 0) const
    {
        return "sftp://127.0.0.1:" + std::to_string(port ? port : g_sshd->port) + g_sshd->dir + "/" + folder;
    }
    // Logs in as root by key; pass is the passphrase of the private key, null for none. The caller
    // owns the returned client. On failure the result is null and err_ holds the reason.
    ClientProto *openKey(const std::string &folder = "files", const char *key = "user_key",
                         const char *pass = nullptr, uint16_t port = 0)
    {
        std::string pub = std::string(key) + ".pub";
        return Client_create(nullptr, url(folder, port).c_str(), "root", pass, PATH_DATA_DIR, nullptr, pub.c_str(),
                             key, nullptr, kTimeoutMs, err_, sizeof err_);
    }
    // No key names are passed, which leaves the password as the only way in.
    ClientProto *openPassword(const char *password, const std::string &folder = "home", uint16_t port = 0)
    {
        return Client_create(nullptr, url(folder, port).c_str(), "cashier", password, PATH_DATA_DIR, nullptr,
                             nullptr, nullptr, nullptr, kTimeoutMs, err_, sizeof err_);
    }
    // A path for looking at the server's files directly on disk, so an upload is not judged by the
    // client's own answer alone.
    std::string remote(const std::string &folder, const std::string &name) const
    {
        return g_sshd->dir + "/" + folder + "/" + name;
    }
    ClientProto *client_ = nullptr;
    // Also receives errors of later operations, not just of the open, so it must live as long as
    // the client.
    char err_[512] = {};
};

// The steps build on each other: a.txt becomes b.txt, big.bin serves as the occupied rename
// target, and both are gone at the end. Uploads, moves and deletes return 0 on success, whereas
// downloads and size queries return a byte count.
TEST_F(SftpTest, KeyPairFileOperationsAndALargeFileByteExact)
{
    client_ = openKey();
    ASSERT_NE(client_, nullptr) << err_;
    EXPECT_EQ(client_->GetType(), CLIENT_TYPE_SFTP);
    ClientProto *c = client_;

    EXPECT_EQ(c->UploadBuffer(nullptr, "a.txt", "hello sftp", 10), 0) << c->GetError();
    EXPECT_EQ(Peer_slurp(remote("files", "a.txt")), "hello sftp");
    EXPECT_EQ(c->GetFileSize(nullptr, "a.txt"), 10) << c->GetError();
    // Zeroed so that the string comparison finds a terminator after the 10 downloaded bytes.
    char buf[64] = {};
    EXPECT_EQ(c->DownloadBuffer(nullptr, "a.txt", buf, sizeof buf), 10) << c->GetError();
    EXPECT_STREQ(buf, "hello sftp");

    // The extra 77 bytes give 8388685, not a multiple of any power-of-two block size, so the last
    // piece of the transfer is a short one.
    const std::string payload = randomBytes(8 * 1024 * 1024 + 77, 11);
    writeFile("/data/tmp/up.bin", payload);
    EXPECT_EQ(c->UploadFile(nullptr, "big.bin", "/data/tmp/up.bin"), 0) << c->GetError();
    EXPECT_EQ(sha256(Peer_slurp(remote("files", "big.bin"))), sha256(payload));
    EXPECT_EQ(c->DownloadFile(nullptr, "big.bin", "/data/tmp/down.bin"), static_cast<int>(payload.size()))
        << c->GetError();
    EXPECT_EQ(sha256(readFile("/data/tmp/down.bin")), sha256(payload));
    EXPECT_FALSE(exists("/data/tmp/down.bin.tmp"));
    struct stat sb;
    ASSERT_EQ(stat(hostPath("/data/tmp/down.bin").c_str(), &sb), 0);
    // The mask covers execute for the owner, and write and execute for group and others: mode 0644
    // passes, 0664 does not.
    EXPECT_EQ(sb.st_mode & 0133, 0u);

    EXPECT_EQ(c->MoveFile(nullptr, "a.txt", "b.txt"), 0) << c->GetError();
    EXPECT_EQ(Peer_slurp(remote("files", "b.txt")), "hello sftp");
    EXPECT_EQ(access(remote("files", "a.txt").c_str(), F_OK), -1);
    // OpenSSH's SFTP server does not replace an existing name: the rename fails, both files stay.
    EXPECT_EQ(c->MoveFile(nullptr, "b.txt", "big.bin"), CLIENT_ERR_REPLY);
    // rfind with position 0 compares only the beginning, so the text after the newline is left
    // open.
    EXPECT_EQ(std::string(c->GetError()).rfind("СБОЙ ПЕРЕИМЕНОВАНИЯ ФАЙЛА (err=-31)\n", 0), 0u) << c->GetError();
    EXPECT_EQ(Peer_slurp(remote("files", "b.txt")), "hello sftp");

    EXPECT_EQ(c->DeleteFile(nullptr, "b.txt"), 0) << c->GetError();
    EXPECT_EQ(access(remote("files", "b.txt").c_str(), F_OK), -1);
    // Deleting the same name twice must be reported: status 2 is SFTP's "no such file".
    EXPECT_EQ(c->DeleteFile(nullptr, "b.txt"), CLIENT_ERR_STATUS);
    EXPECT_STREQ(c->GetError(), "НЕВЕРНЫЙ СТАТУС УДАЛЕНИЯ ФАЙЛА 2\nb.txt");
    EXPECT_EQ(c->GetFileSize(nullptr, "b.txt"), CLIENT_ERR_STATUS);
    EXPECT_STREQ(c->GetError(), "НЕВЕРНЫЙ СТАТУС ПРОВЕРКИ ФАЙЛА 2\nb.txt");

    // A missing remote file leaves an old local file as it was; a buffer too small is an error.
    writeFile("/data/tmp/kept.bin", "the old update");
    EXPECT_EQ(c->DownloadFile(nullptr, "absent.bin", "/data/tmp/kept.bin"), CLIENT_ERR_STATUS);
    EXPECT_STREQ(c->GetError(), "НЕВЕРНЫЙ СТАТУС ОТКРЫТИЯ ФАЙЛА 2\nabsent.bin");
    EXPECT_EQ(readFile("/data/tmp/kept.bin"), "the old update");
    Peer_spit(remote("files", "2k.bin"), std::string(2048, 'k'));
    char small[1024];
    EXPECT_EQ(c->DownloadBuffer(nullptr, "2k.bin", small, sizeof small), CLIENT_ERR_RECV);
    EXPECT_NE(std::string(c->GetError()).find("ФАЙЛ НЕ ПОМЕЩАЕТСЯ В БУФЕР"), std::string::npos);
    // A buffer of exactly the file's size is enough; no room for a terminator is demanded.
    char exact[2048];
    EXPECT_EQ(c->DownloadBuffer(nullptr, "2k.bin", exact, sizeof exact), 2048) << c->GetError();

    writeFile("/data/tmp/empty", "");
    // An empty local file and a missing one give the same error, and the refusal comes before
    // anything is created on the server.
    EXPECT_EQ(c->UploadFile(nullptr, "empty", "/data/tmp/empty"), CLIENT_ERR_LOCAL_EMPTY);
    EXPECT_EQ(c->UploadFile(nullptr, "none", "/data/tmp/none"), CLIENT_ERR_LOCAL_EMPTY);
    EXPECT_EQ(access(remote("files", "empty").c_str(), F_OK), -1);
    EXPECT_EQ(c->DeleteFile(nullptr, "big.bin"), 0) << c->GetError();
}

TEST_F(SftpTest, ProgressBoxesWithAUiObject)
{
    igSim_setInputMode(IG_INPUT_QUEUE);
    igUI *ui = igUI::Init(0x8000);
    ASSERT_NE(ui, nullptr);
    client_ = Client_create(ui, url("files").c_str(), "root", nullptr, PATH_DATA_DIR, nullptr, "user_key.pub",
                            "user_key", nullptr, kTimeoutMs, err_, sizeof err_);
    ASSERT_NE(client_, nullptr) << err_;
    const std::string content = randomBytes(300000, 6);
    writeFile("/data/tmp/ui.bin", content);
    EXPECT_EQ(client_->UploadFile(ui, "ui.bin", "/data/tmp/ui.bin"), 0) << err_;
    EXPECT_EQ(client_->MoveFile(ui, "ui.bin", "ui2.bin"), 0) << err_;
    EXPECT_EQ(client_->DownloadFile(ui, "ui2.bin", "/data/tmp/ui-back.bin"), static_cast<int>(content.size())) << err_;
    EXPECT_EQ(readFile("/data/tmp/ui-back.bin"), content);
    EXPECT_NE(readFile("/sim/screen.txt").find(u8"ЗАГРУЗКА ФАЙЛА:"), std::string::npos) << readFile("/sim/screen.txt");
    EXPECT_EQ(client_->DeleteFile(ui, "ui2.bin"), 0) << err_;
    // The client was opened with the UI object, so it goes before the simulator is reset. Nulling
    // the pointer keeps TearDown from deleting it again.
    delete client_;
    client_ = nullptr;
    igSim_reset();
}

TEST_F(SftpTest, PasswordUserAndItsRights)
{
    uint32_t t0 = OsGetTickCount();
    EXPECT_EQ(openPassword("wrong"), nullptr);
    EXPECT_EQ(std::string(err_).rfind("АУТЕНТИФИКАЦИЯ НА СЕРВЕРЕ НЕ УДАЛАСЬ (err=-18)\n", 0), 0u) << err_;
    EXPECT_LT(OsGetTickCount() - t0, 2 * kTimeoutMs);

    client_ = openPassword("pa55word");
    ASSERT_NE(client_, nullptr) << err_;
    EXPECT_EQ(client_->UploadBuffer(nullptr, "mine.txt", "cashier", 7), 0) << client_->GetError();
    EXPECT_EQ(Peer_slurp(remote("home", "mine.txt")), "cashier");
    struct stat sb;
    ASSERT_EQ(stat(remote("home", "mine.txt").c_str(), &sb), 0);
    // The owner on disk shows that the server wrote the file with the logged-in user's identity.
    EXPECT_EQ(static_cast<int>(sb.st_uid), kCashierUid);
    delete client_;

    // Not this user's folder: the server's "permission denied" status.
    client_ = openPassword("pa55word", "ro");
    // Opening succeeds even for a folder the user may not write to; the refusal appears only with
    // the upload.
    ASSERT_NE(client_, nullptr) << err_;
    EXPECT_EQ(client_->UploadBuffer(nullptr, "x.txt", "x", 1), CLIENT_ERR_STATUS);
    EXPECT_STREQ(client_->GetError(), "НЕВЕРНЫЙ СТАТУС ОТКРЫТИЯ ФАЙЛА 3\nx.txt");
}

TEST_F(SftpTest, HostKeysThatAreNotKnownAreRefused)
{
    // known is the whole content of the known-hosts file, empty meaning no file. The right key
    // listed under port + 1 must count as unknown, while a different key under the right port must
    // count as changed; the two give different texts.
    struct Case {
        const char *what;
        std::string known;
        const char *text;
    } cases[] = {
        {"no file", "", "НЕИЗВЕСТНЫЙ КЛЮЧ СЕРВЕРА '127.0.0.1'"},
        {"another port", g_sshd->knownLine("host_key.pub", static_cast<uint16_t>(g_sshd->port + 1)),
         "НЕИЗВЕСТНЫЙ КЛЮЧ СЕРВЕРА '127.0.0.1'"},
        {"changed key", g_sshd->knownLine("other_host_key.pub", g_sshd->port),
         "КЛЮЧ СЕРВЕРА '127.0.0.1' НЕ СОВПАДАЕТ С ИЗВЕСТНЫМ"},
    };
    for (const Case &c : cases) {
        // SetUp has already written a valid file, so this case has to remove it. The comparison
        // after the open then relies on readFile giving an empty string for a missing file.
        if (c.known.empty())
            Sandbox_unlink(PATH_DATA_DIR "known_hosts");
        else
            writeFile(std::string(PATH_DATA_DIR) + "known_hosts", c.known);
        EXPECT_EQ(openKey(), nullptr) << c.what;
        EXPECT_STREQ(err_, c.text) << c.what;
        // The client never adds the key it saw.
        EXPECT_EQ(readFile(std::string(PATH_DATA_DIR) + "known_hosts"), c.known) << c.what;
    }
}

TEST_F(SftpTest, KeyKindsAndALockedKeyThatNeverAsks)
{
    // A missing passphrase and a wrong one both end as a failed authentication, the same text a
    // wrong password gives.
    EXPECT_EQ(openKey("files", "locked_key", nullptr), nullptr);
    EXPECT_EQ(std::string(err_).rfind("АУТЕНТИФИКАЦИЯ НА СЕРВЕРЕ НЕ УДАЛАСЬ", 0), 0u) << err_;
    EXPECT_EQ(openKey("files", "locked_key", "not it"), nullptr);
    EXPECT_EQ(std::string(err_).rfind("АУТЕНТИФИКАЦИЯ НА СЕРВЕРЕ НЕ УДАЛАСЬ", 0), 0u) << err_;
    client_ = openKey("files", "locked_key", "keypass");
    ASSERT_NE(client_, nullptr) << err_;
    delete client_;

    // An Ed25519 pair in OpenSSH's own key format.
    client_ = openKey("files", "ed_key");
    ASSERT_NE(client_, nullptr) << err_;
    // An empty remote name stands for the URL's own path (here a folder).
    EXPECT_GT(client_->GetFileSize(nullptr, ""), 0) << client_->GetError();
}

TEST_F(SftpTest, PeersThatFailTheOpenWithinTheTimeOut)
{
    uint32_t t0 = OsGetTickCount();
    EXPECT_EQ(openKey("files", "user_key", nullptr, Loopback_freePort()), nullptr);
    std::string e = err_;
    // 111 is ECONNREFUSED on Linux. The limit of 1000 ms lies well below kTimeoutMs, so a refusal
    // has to be noticed as such and not by waiting out the time-out.
    EXPECT_TRUE(e == "ОШИБКА СОЕДИНЕНИЯ С СЕРВЕРОМ (err=111)" || e == "СОЕДИНЕНИЕ РАЗОРВАНО СЕРВЕРОМ") << e;
    EXPECT_LT(OsGetTickCount() - t0, 1000u);

    // A peer that accepts and never speaks.
    uint16_t port = 0;
    // Nobody calls accept on this socket, yet the kernel completes the TCP connection from the
    // listen backlog. The client thus gets connected and waits for an SSH greeting that never
    // comes.
    int lfd = Loopback_listen(&port);
    ASSERT_GE(lfd, 0);
    t0 = OsGetTickCount();
    EXPECT_EQ(openKey("files", "user_key", nullptr, port), nullptr);
    uint32_t took = OsGetTickCount() - t0;
    close(lfd);
    EXPECT_EQ(std::string(err_).rfind("НЕ УДАЛОСЬ ИНИЦИАЛИЗИРОВАТЬ SSH (err=-1)\n", 0), 0u) << err_;
    EXPECT_GE(took, kTimeoutMs - 100);
    EXPECT_LT(took, kTimeoutMs + 1500);
}

TEST_F(SftpTest, AServerThatFallsSilentMidTransferEndsTheDownload)
{
    Relay relay(g_sshd->port);
    // The relay has its own port, so the entry written by SetUp would not match and the open would
    // be refused as an unknown key.
    writeFile(std::string(PATH_DATA_DIR) + "known_hosts", g_sshd->knownLine("host_key.pub", relay.port));
    client_ = openKey("files", "user_key", nullptr, relay.port);
    ASSERT_NE(client_, nullptr) << err_;
    // Far larger than the 2 MiB after which the link freezes, so the download is still under way
    // at that moment.
    Peer_spit(remote("files", "stream.bin"), randomBytes(32 * 1024 * 1024, 5));
    writeFile("/data/tmp/stream.bin", "old");

    std::thread freezer([&] {
        // Counted from here, since the handshake has already gone through the relay.
        long long start = relay.passed;
        while (relay.passed - start < 2 * 1024 * 1024)
            usleep(5000);
        relay.frozen = true;
    });
    uint32_t t0 = 0;
    // Notes when the silence began, to within about a millisecond. t0 is a plain variable: it is
    // read only after join, which makes the write visible to the test's thread.
    std::thread clock([&] {
        while (!relay.frozen)
            usleep(1000);
        t0 = OsGetTickCount();
    });
    int r = client_->DownloadFile(nullptr, "stream.bin", "/data/tmp/stream.bin");
    // Taken before the joins so that waiting for the helper threads doesn't count as client time.
    uint32_t end = OsGetTickCount();
    freezer.join();
    clock.join();
    EXPECT_EQ(r, CLIENT_ERR_RECV) << client_->GetError();
    EXPECT_EQ(std::string(client_->GetError()).rfind("СБОЙ ЧТЕНИЯ ИЗ ФАЙЛА (err=-1)\nПРЕВЫШЕН ТАЙМАУТ", 0), 0u)
        << client_->GetError();
    EXPECT_LT(end - t0, kTimeoutMs + 1500);
    // A broken transfer must leave the earlier local file intact and no partial .tmp file beside
    // it.
    EXPECT_EQ(readFile("/data/tmp/stream.bin"), "old");
    EXPECT_FALSE(exists("/data/tmp/stream.bin.tmp"));
    // The session is spent; once the link moves again, the client ends it in order.
    EXPECT_EQ(client_->GetFileSize(nullptr, "stream.bin"), CLIENT_ERR_NO_SESSION);
    // Thawed before the delete so that the client's closing messages can get through; the limit
    // below checks that the destructor doesn't hang.
    relay.frozen = false;
    uint32_t t1 = OsGetTickCount();
    delete client_;
    client_ = nullptr;
    EXPECT_LT(OsGetTickCount() - t1, kTimeoutMs + 1500);
}

TEST_F(SftpTest, OpenArgumentsAndTheSessionCheck)
{
    // Built directly instead of through Client_create, which makes the state before any Open
    // reachable.
    ClientSsh c(nullptr, err_, sizeof err_);
    EXPECT_EQ(c.GetFileSize(nullptr, "x"), CLIENT_ERR_NO_SESSION);
    EXPECT_STREQ(err_, "СЕССИЯ SFTP НЕ ОТКРЫТА");
    // There is no session here either, yet the null name is what gets reported: arguments are
    // checked before the session.
    EXPECT_EQ(c.MoveFile(nullptr, "x", nullptr), CLIENT_ERR_ARGS);
    EXPECT_STREQ(err_, "НЕ ЗАДАНЫ ПАРАМЕТРЫ ДЛЯ ПЕРЕИМЕНОВАНИЯ ФАЙЛА");
    EXPECT_EQ(c.Open(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 100), CLIENT_ERR_ARGS);
    EXPECT_STREQ(err_, "НЕ ЗАДАН URL ДЛЯ SFTP СОЕДИНЕНИЯ");
    // Three slashes leave the host empty, so the URL is rejected while being parsed, and the error
    // text repeats it.
    EXPECT_EQ(c.Open(nullptr, "sftp:///x", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 100),
              CLIENT_ERR_BAD_URL);
    EXPECT_STREQ(err_, "НЕ УДАЛОСЬ РАЗОБРАТЬ URL:\nsftp:///x");
}
