// Sockets and TLS against real peers on loopback: a plain TCP peer of the test's own, and
// OpenSSL's own "openssl s_server" / "openssl s_client" for TLS as client and server, with and
// without client certificates. Certificates are made by the test with the openssl command.
// Every peer is bounded by "timeout" and stops by itself.
#include "comms/sock.h"
#include "comms/conn.h"
#include "foundation/str.h"
#include "platform/os/os.h"
#include "tests/support/sandbox_fixture.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A free loopback port (bound once and released).
uint16_t freePort()
{
    // The address is bound with port 0, which makes the kernel choose a free port; getsockname
    // then tells which. The number is needed in advance because both ConnServ_create and the
    // openssl command line take it as an argument.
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

// The test's own plain peer: a listening socket on loopback.
struct PlainListener {
    int fd = -1;
    uint16_t port = 0;
    PlainListener()
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, (sockaddr *)&sa, sizeof sa);
        // Once the socket listens, the kernel completes connections into the backlog by itself. A
        // test can therefore connect first and call acceptOne afterwards on the same thread
        // without blocking.
        listen(fd, 4);
        socklen_t len = sizeof sa;
        getsockname(fd, (sockaddr *)&sa, &len);
        port = ntohs(sa.sin_port);
    }
    // Returns -1 if no client arrives within the wait, so a failed connect ends the test instead
    // of hanging it. The caller closes the returned descriptor.
    int acceptOne(int waitMs = 5000)
    {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, waitMs) != 1)
            return -1;
        return accept(fd, nullptr, nullptr);
    }
    ~PlainListener() { close(fd); }
};

int connectTo(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    if (connect(fd, (sockaddr *)&sa, sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Owns the parsed document; the element handed out by profileXml lives inside it.
mxml_node_t *g_tree;

// A profile element from attribute text, kept until the next call.
mxml_node_t *profileXml(const std::string &attrs)
{
    // This frees the element returned by the previous call, so a test must have read its settings
    // from it before asking for another.
    if (g_tree)
        mxmlDelete(g_tree);
    // The attribute text goes in unescaped, so it must already be valid XML. The outer element
    // gives the search a root to descend from.
    std::string xml = "<r><conn " + attrs + "/></r>";
    g_tree = mxmlLoadString(nullptr, xml.c_str(), MXML_OPAQUE_CALLBACK);
    return mxmlFindElement(g_tree, g_tree, "conn", nullptr, nullptr, MXML_DESCEND);
}

} // namespace

class SockTest : public SandboxTest {
protected:
    // The connection settings are shared by the whole process; without the clear, client mode or
    // TLS would leak into the next test.
    void TearDown() override
    {
        ConnSettings_clear();
        SandboxTest::TearDown();
    }
};

TEST_F(SockTest, SettingsFromTheProfile)
{
    // The upper-case mode is accepted here and the lower-case one in later tests, so its case does
    // not matter, unlike that of the TLS type.
    ConnSettings_read(profileXml("mode=\"CLIENT\" ssl=\"1\" ssl_type=\"TLS12\" ssl_cacert=\"ca.pem\" "
                                 "ssl_servercert=\"c.pem\" ssl_serverkey=\"c.key\" ssl_verifyclient=\"1\""));
    // The pointer is fetched once and stays good: each later read refills the same object,
    // starting from defaults, so values of an earlier profile do not survive.
    const ConnSettings *s = ConnSettings_get();
    EXPECT_EQ(s->clientMode, 1);
    EXPECT_EQ(Conn_isClientMode(), 1);
    EXPECT_EQ(s->tlsOn, 1);
    EXPECT_EQ(s->sslType, CONN_TLS12);
    EXPECT_STREQ(s->caFile, "ca.pem");
    EXPECT_STREQ(s->certFile, "c.pem");
    EXPECT_STREQ(s->keyFile, "c.key");
    EXPECT_EQ(s->verifyPeer, 1);

    // Case matters for the TLS type; without "ssl_type" the TLS keys are not read.
    ConnSettings_read(profileXml("ssl=\"1\" ssl_type=\"tls12\" ssl_verifyclient=\"2\""));
    EXPECT_EQ(s->sslType, CONN_SSL23);
    EXPECT_EQ(s->verifyPeer, 0);
    EXPECT_EQ(s->clientMode, 0);
    ConnSettings_read(profileXml("ssl=\"1\" ssl_cacert=\"ca.pem\" ssl_verifyclient=\"1\""));
    EXPECT_EQ(s->tlsOn, 1);
    EXPECT_STREQ(s->caFile, "");
    EXPECT_EQ(s->verifyPeer, 0);
    // With TLS off the type is not read either, so it stays 0 although the profile names one.
    ConnSettings_read(profileXml("ssl=\"0\" ssl_type=\"TLS1\""));
    EXPECT_EQ(s->tlsOn, 0);
    EXPECT_EQ(s->sslType, 0);
    // A name of 300 characters is cut to 127 and remains terminated.
    std::string longName(300, 'a');
    ConnSettings_read(profileXml("ssl=\"1\" ssl_type=\"DTLS1\" ssl_cacert=\"" + longName + "\""));
    EXPECT_EQ(s->sslType, CONN_DTLS1);
    EXPECT_EQ(strlen(s->caFile), 127u);
    ConnSettings_read(nullptr);
    EXPECT_EQ(s->tlsOn, 0);
}

TEST_F(SockTest, ServerModeAcceptsWithoutWaiting)
{
    uint16_t port = freePort();
    ConnServ *serv = ConnServ_create(nullptr, port);
    ASSERT_NE(serv, nullptr);
    // The first call also starts the listening, so it has to come before connectTo, which would
    // otherwise be refused.
    EXPECT_EQ(serv->GetConnection(nullptr), nullptr) << "no client pending";

    int peer = connectTo(port);
    ASSERT_NE(peer, -1);
    ConnSocket *conn = nullptr;
    // GetConnection does not wait for a client, so the test polls it, for up to 50 * 20 ms = 1 s.
    for (int i = 0; i < 50 && !conn; i++) {
        conn = serv->GetConnection(nullptr);
        if (!conn)
            OsSleep(20);
    }
    ASSERT_NE(conn, nullptr);
    char buf[64];
    // A result of 0 means that nothing has arrived yet, and -1 that the connection is gone. Unlike
    // plain recv, 0 is not the end of the stream.
    EXPECT_EQ(conn->Recv(buf, sizeof buf, 0), 0) << "idle and open";
    EXPECT_EQ(conn->IsOpen(), 1);
    ASSERT_EQ(send(peer, "hello", 5, 0), 5);
    EXPECT_EQ(conn->Recv(buf, 5, 2000), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    // Send reports success as 0, not as a number of bytes.
    ASSERT_EQ(conn->Send("answer", 6), 0);
    char got[6];
    ASSERT_EQ(recv(peer, got, 6, MSG_WAITALL), 6);
    EXPECT_EQ(std::string(got, 6), "answer");

    close(peer);
    EXPECT_EQ(conn->Recv(buf, sizeof buf, 0), -1) << "peer has closed";
    EXPECT_EQ(conn->IsOpen(), 0);
    // The accepted connection is not owned by its ConnServ; both are deleted by the caller.
    delete conn;
    delete serv;
}

TEST_F(SockTest, ClientModeConnectsOnceAndRefusals)
{
    ConnSettings_read(profileXml("mode=\"client\""));
    PlainListener peer;
    ConnServ *serv = ConnServ_create("127.0.0.1", peer.port);
    ASSERT_NE(serv, nullptr);
    EXPECT_EQ(serv->m_fd, -1) << "client mode only records the address";
    // The connect succeeds before acceptOne is called, because the listener's backlog takes it.
    ConnSocket *conn = serv->GetConnection(nullptr);
    ASSERT_NE(conn, nullptr);
    // Passing the current connection lets the server object see that it is still open, so no
    // second one is made.
    EXPECT_EQ(serv->GetConnection(conn), nullptr) << "the current connection is open";
    int fd = peer.acceptOne();
    ASSERT_NE(fd, -1);
    ASSERT_EQ(conn->Send("ping", 4), 0);
    char buf[8];
    ASSERT_EQ(recv(fd, buf, 4, MSG_WAITALL), 4);
    send(fd, "pong", 4, 0);
    EXPECT_EQ(conn->Recv(buf, 4, 3000), 4);
    EXPECT_EQ(std::string(buf, 4), "pong");
    close(fd);
    delete conn;
    delete serv;

    // A refused port, a missing host and port 0.
    uint16_t closedPort = freePort();
    serv = ConnServ_create("127.0.0.1", closedPort);
    EXPECT_EQ(serv->GetConnection(nullptr), nullptr);
    delete serv;
    // Creation succeeds even without a host; the failure shows only when a connection is asked
    // for.
    serv = ConnServ_create(nullptr, 1);
    EXPECT_EQ(serv->GetConnection(nullptr), nullptr);
    delete serv;
    ConnSocket s(Sock_create(AF_INET, SOCK_STREAM, 0));
    EXPECT_EQ(s.Connect("127.0.0.1", 0), -1);
    EXPECT_EQ(s.Connect("name.invalid", 80), -1);
}

TEST_F(SockTest, SendToAPeerThatStopsReadingGivesUp)
{
    PlainListener peer;
    ConnSocket conn(Sock_create(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(conn.Connect("127.0.0.1", peer.port), 0);
    int fd = peer.acceptOne();
    ASSERT_NE(fd, -1);
    // 64u << 20 is 67,108,864 bytes, more than the socket buffers of both ends take. As the peer
    // accepts but never reads, the send cannot finish and has to give up.
    std::vector<char> big(64u << 20, 'x');
    EXPECT_EQ(conn.Send(big.data(), (unsigned)big.size()), -1);
    EXPECT_EQ(conn.IsOpen(), 0);
    close(fd);
}

TEST_F(SockTest, FreeSocketHelpers)
{
    PlainListener peer;
    // The helpers take the address of a record whose first member is the descriptor. The second
    // member is there to show that they write nothing beyond it.
    struct {
        int fd;
        int other;
    } rec = {Sock_create(AF_INET, SOCK_STREAM, 0), 7};
    ASSERT_NE(rec.fd, -1);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(peer.port);
    int rc = connect(rec.fd, (sockaddr *)&sa, sizeof sa);
    // A socket that does not block may report the connect as still in progress; the wait for
    // writing below then covers its completion.
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS);
    char err[128] = "";
    EXPECT_EQ(Sock_wait(&rec, 1, 2000, err, sizeof err), 0);
    int fd = peer.acceptOne();
    ASSERT_NE(fd, -1);
    // Nothing has been sent yet, so the socket is not readable, and still a wait of 0 gives 0. The
    // same state with 100 gives the timeout code and its text.
    EXPECT_EQ(Sock_wait(&rec, 0, 0, err, sizeof err), 0) << "a wait of 0 only tests";
    EXPECT_EQ(Sock_wait(&rec, 0, 100, err, sizeof err), -2);
    EXPECT_STREQ(err, "ПРЕВЫШЕН ТАЙМАУТ ОЖИДАНИЯ ОТВЕТА СЕРВЕРА");

    send(fd, "abc", 3, 0);
    char buf[16];
    // Three bytes come back although the buffer holds sixteen: the call returns what has arrived
    // when its time is up.
    EXPECT_EQ(Sock_recvTimed(rec.fd, 300, buf, sizeof buf), 3);
    EXPECT_EQ(Sock_recvTimed(-1, 300, buf, sizeof buf), 0);
    // Data sent before the close is still delivered, so the reader gets two bytes and not an
    // error.
    send(fd, "de", 2, 0);
    close(fd);
    EXPECT_EQ(Sock_recvTimed(rec.fd, 3000, buf, sizeof buf), 2) << "ends when the peer closes";

    Sock_close(&rec);
    EXPECT_EQ(rec.fd, -1);
    EXPECT_EQ(rec.other, 7);
    // Closing an already closed record does nothing, as its descriptor is -1. Waiting on it gives
    // -3, which is distinct from the timeout's -2.
    Sock_close(&rec);
    EXPECT_EQ(Sock_wait(&rec, 0, 0, err, sizeof err), -3);
}

// --- TLS against OpenSSL's own peers ----------------------------------------------------------

namespace {

// Set once for the suite and read by each test's SetUp, which copies the files into its own
// sandbox.
std::string g_certDir;

// Returns the status from system(), in which 0 means that the command ran and succeeded.
int sh(const std::string &cmd)
{
    return system(cmd.c_str());
}

} // namespace

class TlsTest : public SandboxTest {
protected:
    // Runs once for all TLS tests, because making the RSA keys is slow. Two authorities are
    // created: TestCA signs the three leaf certificates, while OtherCA signs nothing and serves as
    // the one that must not match.
    static void SetUpTestSuite()
    {
        // mkdtemp writes the final name into this text, so it has to be a writable array.
        char tmpl[] = "/tmp/voduvir-certs-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        g_certDir = tmpl;
        std::string d = g_certDir;
        std::string q = " >/dev/null 2>&1";
        // Only builds the command text; sh runs it. The result is a key and a signing request
        // named after the first argument.
        auto req = [&](const std::string &name, const std::string &cn) {
            return "openssl req -newkey rsa:2048 -nodes -keyout " + d + "/" + name + ".key -out " + d + "/" +
                   name + ".csr -subj /CN=" + cn + q;
        };
        // The extensions are given at signing time through a file, because the openssl x509
        // command does not take them from the request by default.
        auto sign = [&](const std::string &name, const std::string &ext) {
            std::string extFile = d + "/" + name + ".ext";
            return "printf '" + ext + "\\n' > " + extFile + " && openssl x509 -req -in " + d + "/" + name +
                   ".csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -days 2 -out " + d + "/" +
                   name + ".pem -extfile " + extFile + q;
        };
        ASSERT_EQ(sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=TestCA -keyout " + d +
                     "/ca.key -out " + d + "/ca.pem" + q),
                  0);
        ASSERT_EQ(sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=OtherCA -keyout " + d +
                     "/wrongca.key -out " + d + "/wrongca.pem" + q),
                  0);
        ASSERT_EQ(sh(req("server", "localhost")), 0);
        ASSERT_EQ(sh(sign("server", "subjectAltName=IP:127.0.0.1,DNS:localhost")), 0);
        ASSERT_EQ(sh(req("other", "other.example")), 0);
        ASSERT_EQ(sh(sign("other", "subjectAltName=DNS:other.example")), 0);
        ASSERT_EQ(sh(req("client", "terminal")), 0);
        ASSERT_EQ(sh(sign("client", "extendedKeyUsage=clientAuth")), 0);
    }
    static void TearDownTestSuite()
    {
        // The prefix is checked before the recursive delete, so an empty or unexpected folder name
        // is never handed to rm.
        if (g_certDir.rfind("/tmp/voduvir-certs-", 0) == 0)
            sh("rm -rf '" + g_certDir + "'");
    }
    void SetUp() override
    {
        SandboxTest::SetUp();
        // The profiles use bare file names, which are looked up in the data folder, so the copies
        // must be there before a context is made. The authorities' keys are not needed after
        // signing.
        for (const char *f : {"ca.pem", "wrongca.pem", "server.pem", "server.key", "other.pem", "other.key",
                              "client.pem", "client.key"})
            ASSERT_EQ(sh("cp " + g_certDir + "/" + f + " " + hostPath("/data/app/VODUVIR/data/")), 0);
    }
    void TearDown() override
    {
        // Covers tests that ended early on a failed assertion. A peer that has already stopped
        // makes kill fail, which is ignored.
        for (pid_t pid : peers_)
            sh("kill " + std::to_string(pid) + " 2>/dev/null");
        ConnSettings_clear();
        SandboxTest::TearDown();
    }
    // Starts a bounded openssl peer in the background; its output goes to `out`.
    void peer(const std::string &args, const std::string &stdinCmd, const std::string &out)
    {
        // The shell prints the process number of "timeout", the last command of the pipeline, and
        // timeout passes a kill on to openssl. The peer's own output goes to the file, so the
        // number is all that fscanf finds here.
        std::string cmd = "(" + stdinCmd + ") | timeout 20 openssl " + args + " > " + out + " 2>&1 & echo $!";
        FILE *p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        int pid = 0;
        if (fscanf(p, "%d", &pid) == 1 && pid > 0)
            peers_.push_back(pid);
        pclose(p);
    }
    // Client mode: connects once the s_server writing to `out` says it accepts.
    ConnSocket *connectClient(ConnServ *serv, const std::string &out)
    {
        // Connecting earlier would be refused, as openssl needs a moment to start. The wait is at
        // most 200 * 50 ms = 10 s, after which the connect is tried anyway.
        for (int i = 0; i < 200 && readFile(out).find("ACCEPT") == std::string::npos; i++)
            OsSleep(50);
        return serv->GetConnection(nullptr);
    }
    // The peer's file names: absolute paths in the data folder.
    std::string peerFiles(const std::string &args)
    {
        // openssl runs in the test's working folder and not in the sandbox, so words ending in
        // .pem or .key get the folder put in front. In "-cert server.pem" the option stays as it
        // is and only the second word changes.
        std::string d = hostPath("/data/app/VODUVIR/data/"), outArgs;
        size_t pos = 0;
        while (pos < args.size()) {
            size_t sp = args.find(' ', pos);
            std::string w = args.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos);
            if (w.size() > 4 && (w.compare(w.size() - 4, 4, ".pem") == 0 || w.compare(w.size() - 4, 4, ".key") == 0))
                w = d + w;
            outArgs += w + " ";
            if (sp == std::string::npos)
                break;
            pos = sp + 1;
        }
        return outArgs;
    }
    std::vector<pid_t> peers_;
};

TEST_F(TlsTest, ClientAgainstOpensslServer)
{
    // Each refusal has a single cause. The "other" certificate comes from the right authority, so
    // only the host check can reject it; the wrong authority is paired with a certificate whose
    // address fits.
    struct {
        const char *what;
        std::string profile;
        std::string serverArgs;
        const char *host;
        bool ok;
    } cases[] = {
        {"chain and address verified", "ssl_cacert=\"ca.pem\"", "-cert server.pem -key server.key", "127.0.0.1", true},
        {"TLS 1.2 only", "ssl_cacert=\"ca.pem\" ssl_type=\"TLS12\"", "-cert server.pem -key server.key", "127.0.0.1", true},
        {"wrong CA refused", "ssl_cacert=\"wrongca.pem\"", "-cert server.pem -key server.key", "127.0.0.1", false},
        {"certificate of another host refused", "ssl_cacert=\"ca.pem\"", "-cert other.pem -key other.key",
         "127.0.0.1", false},
        {"server asks for a client certificate", "ssl_cacert=\"ca.pem\" ssl_servercert=\"client.pem\" "
                                                 "ssl_serverkey=\"client.key\"",
         "-cert server.pem -key server.key -Verify 1 -verify_return_error -CAfile ca.pem", "127.0.0.1", true},
        {"client certificate required but none", "ssl_cacert=\"ca.pem\"",
         "-cert server.pem -key server.key -Verify 1 -verify_return_error -CAfile ca.pem", "127.0.0.1", false},
        {"host name checked", "ssl_cacert=\"ca.pem\"", "-cert server.pem -key server.key", "localhost", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string attrs = "mode=\"client\" ssl=\"1\" " + c.profile;
        // Without a type the certificate keys of the profile would be ignored. The TLS 1.2 row
        // brings its own, and adding a second would repeat the attribute.
        if (c.profile.find("ssl_type") == std::string::npos)
            attrs += " ssl_type=\"SSL23\"";
        ConnSettings_read(profileXml(attrs));
        uint16_t port = freePort();
        // Empties the output of the previous round; an old "ACCEPT" in it would end the wait
        // before the new server listens.
        writeFile("/sim/s_server.out", "");
        // The server takes one connection and sends each line back reversed. The sleep keeps its
        // standard input open during the exchange.
        peer("s_server -accept " + std::to_string(port) + " -naccept 1 -rev " + peerFiles(c.serverArgs), "sleep 8",
             hostPath("/sim/s_server.out"));
        ConnServ *serv = ConnServ_create(c.host, port);
        ASSERT_NE(serv, nullptr);
        ConnSocket *conn = connectClient(serv, "/sim/s_server.out");
        if (!c.ok) {
            // Refused in the handshake; with TLS 1.3 a server's refusal of the client's
            // certificate arrives only after it, and the first exchange fails instead.
            if (conn) {
                // The request may still be accepted for sending, so the loop reads until the
                // refusal arrives as -1. No data may come before it.
                char buf[64];
                int rc = conn->Send("hello\n", 6);
                for (int i = 0; i < 50 && rc >= 0; i++) {
                    rc = conn->Recv(buf, sizeof buf, 100);
                    EXPECT_LE(rc, 0);
                    OsSleep(50);
                }
                EXPECT_EQ(rc, -1);
                EXPECT_EQ(conn->IsOpen(), 0);
            }
            // May be null when the handshake itself failed; delete accepts that.
            delete conn;
            delete serv;
            continue;
        }
        ASSERT_NE(conn, nullptr) << readFile("/sim/s_server.out");
        char buf[64];
        EXPECT_EQ(conn->Recv(buf, sizeof buf, 50), 0) << "nothing buffered: no wait for the first byte";
        ASSERT_EQ(conn->Send("hello\n", 6), 0);
        // The reply can arrive in pieces, so each read asks only for what is left of the six bytes
        // and appends it.
        int got = 0;
        for (int i = 0; i < 50 && got < 6; i++) {
            int n = conn->Recv(buf + got, (unsigned)(6 - got), 100);
            ASSERT_GE(n, 0);
            got += n;
            if (got < 6)
                OsSleep(50);
        }
        // The server reverses the text of the line but leaves the newline at its end.
        EXPECT_EQ(std::string(buf, (size_t)got), "olleh\n");
        // The server goes away: writes fail (no SIGPIPE) and leave the connection closed.
        for (pid_t pid : peers_)
            sh("kill " + std::to_string(pid) + " 2>/dev/null");
        // Forgets the stopped processes, so that TearDown does not signal numbers that may have
        // been given to others.
        peers_.clear();
        int rc = 0;
        // The first writes after the peer's end can still succeed, since the kernel takes the data
        // before it learns that nobody is there. The loop goes on until the failure shows.
        for (int i = 0; i < 100 && rc == 0; i++) {
            OsSleep(20);
            rc = conn->Send("more\n", 5);
        }
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(conn->IsOpen(), 0);
        delete conn;
        delete serv;
    }
}

TEST_F(TlsTest, ServerAgainstOpensslClient)
{
    struct {
        const char *what;
        std::string profile;
        std::string clientArgs;
        bool ok;
    } cases[] = {
        {"plain TLS server", "", "", true},
        {"client certificate verified", "ssl_verifyclient=\"1\" ssl_cacert=\"ca.pem\"",
         "-cert client.pem -key client.key", true},
        {"client without certificate refused", "ssl_verifyclient=\"1\" ssl_cacert=\"ca.pem\"", "", false},
        {"client certificate of another CA refused", "ssl_verifyclient=\"1\" ssl_cacert=\"wrongca.pem\"",
         "-cert client.pem -key client.key", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The server's certificate and key are the same in each row; the row's own text adds only
        // the checking of the client.
        ConnSettings_read(profileXml("ssl=\"1\" ssl_type=\"SSL23\" ssl_servercert=\"server.pem\" "
                                     "ssl_serverkey=\"server.key\" " +
                                     c.profile));
        uint16_t port = freePort();
        ConnServ *serv = ConnServ_create(nullptr, port);
        ASSERT_NE(serv, nullptr);
        ASSERT_EQ(serv->GetConnection(nullptr), nullptr); // starts listening
        // "-quiet" would make the client ignore the end of its input, and "-no_ign_eof" undoes
        // that. So it sends "ping", stays for about two seconds and then leaves, which the end of
        // the test relies on.
        peer("s_client -connect 127.0.0.1:" + std::to_string(port) + " " +
                 peerFiles("-CAfile ca.pem -verify_return_error -quiet -no_ign_eof " + c.clientArgs),
             "echo ping; sleep 2", hostPath("/sim/s_client.out"));
        ConnSocket *conn = nullptr;
        // A connection is handed out only after its handshake, so this covers the client's start
        // as well: up to 60 * 50 ms = 3 s.
        for (int i = 0; i < 60 && !conn; i++) {
            conn = serv->GetConnection(nullptr);
            if (!conn)
                OsSleep(50);
        }
        if (!c.ok) {
            // All the tries above came back empty. As that would also happen if the client had
            // never started, the alert in its output is checked next.
            EXPECT_EQ(conn, nullptr);
            // The peer did reach us and was turned away in the handshake.
            std::string seen;
            for (int i = 0; i < 60 && seen.find("alert") == std::string::npos; i++) {
                OsSleep(50);
                seen = readFile("/sim/s_client.out");
            }
            EXPECT_NE(seen.find("alert"), std::string::npos) << seen;
            delete conn;
            delete serv;
            continue;
        }
        ASSERT_NE(conn, nullptr);
        char buf[16];
        int got = 0;
        for (int i = 0; i < 50 && got < 5; i++) {
            int n = conn->Recv(buf + got, (unsigned)(5 - got), 100);
            ASSERT_GE(n, 0);
            got += n;
            if (got < 5)
                OsSleep(50);
        }
        EXPECT_EQ(std::string(buf, (size_t)got), "ping\n");
        // The answer must go out while the client's input is still open, within its two seconds of
        // sleep.
        ASSERT_EQ(conn->Send("pong\n", 5), 0);
        std::string seen;
        for (int i = 0; i < 60 && seen.find("pong") == std::string::npos; i++) {
            OsSleep(50);
            seen = readFile("/sim/s_client.out");
        }
        EXPECT_NE(seen.find("pong"), std::string::npos) << seen;
        // The peer goes away: the connection notices and closes.
        int rc = 0;
        // Idle reads give 0 and keep the loop going; the client's departure turns the result to
        // -1.
        for (int i = 0; i < 100 && rc >= 0; i++) {
            rc = conn->Recv(buf, sizeof buf, 100);
            OsSleep(50);
        }
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(conn->IsOpen(), 0);
        delete conn;
        delete serv;
    }
}

TEST_F(TlsTest, ContextFactoryRefusals)
{
    ConnSettings_read(profileXml("mode=\"client\" ssl=\"1\" ssl_type=\"SSL23\" ssl_cacert=\"ca.pem\""));
    SSL_CTX *ctx = Ssl_createContext(1, CONN_SSL23);
    EXPECT_NE(ctx, nullptr);
    // The context belongs to the caller, who frees it.
    SSL_CTX_free(ctx);
    EXPECT_EQ(Ssl_createContext(1, CONN_DTLS1), nullptr);
    EXPECT_EQ(Ssl_createContext(1, 9), nullptr);

    // A client must have the CA file; a server its certificate and key.
    ConnSettings_read(profileXml("mode=\"client\" ssl=\"1\" ssl_type=\"SSL23\" ssl_cacert=\"none.pem\""));
    EXPECT_EQ(Ssl_createContext(1, CONN_SSL23), nullptr);
    // Both files exist and can be read; only the match between certificate and key fails.
    ConnSettings_read(profileXml("ssl=\"1\" ssl_type=\"SSL23\" ssl_servercert=\"server.pem\" ssl_serverkey=\"client.key\""));
    EXPECT_EQ(Ssl_createContext(0, CONN_SSL23), nullptr) << "key of another certificate";

    // From another thread the error is kept for the main thread, with the library's texts.
    ConnSettings_read(profileXml("ssl=\"1\" ssl_type=\"SSL23\" ssl_servercert=\"missing.pem\""));
    char text[600] = "";
    // Takes out an error that an earlier step may have left, so the one found below must come from
    // the thread.
    Ssl_takePendingError(text, sizeof text);
    // Starts as a value that is not null, so the null checked below can only have been written by
    // the thread.
    SSL_CTX *fromThread = reinterpret_cast<SSL_CTX *>(1);
    std::thread t([&] { fromThread = Ssl_createContext(0, CONN_SSL23); });
    // The join has to come before the result is read, as the thread writes it without a lock.
    t.join();
    EXPECT_EQ(fromThread, nullptr);
    ASSERT_EQ(Ssl_takePendingError(text, sizeof text), 1);
    EXPECT_NE(strstr(text, "\n"), nullptr) << text;
    // Taking the error also removes it, so a second call finds nothing.
    EXPECT_EQ(Ssl_takePendingError(text, sizeof text), 0);
    // On the main thread nothing is kept (with no UI object nothing is shown either).
    EXPECT_EQ(Ssl_createContext(0, CONN_SSL23), nullptr);
    EXPECT_EQ(Ssl_takePendingError(text, sizeof text), 0);
}

TEST_F(TlsTest, DtlsProfileCannotHandshake)
{
    ConnSettings_read(profileXml("mode=\"client\" ssl=\"1\" ssl_type=\"DTLS1\" ssl_cacert=\"ca.pem\""));
    // The listener is reachable and a plain profile would get a connection from it, as the client
    // mode test shows. The null therefore comes from the DTLS type, for which no context is made.
    PlainListener peer;
    ConnServ *serv = ConnServ_create("127.0.0.1", peer.port);
    EXPECT_EQ(serv->GetConnection(nullptr), nullptr);
    delete serv;
}
