// The HTTP client against a real nginx on loopback: plain HTTP (text requests, paths, statuses,
// Basic authentication, WebDAV-style file operations), HTTPS with a CA file (PEM and PKCS#7),
// HTTPS that requires a client certificate (PEM pair and PKCS#12), a wrong CA, a host-name
// mismatch, a refused port, a silent peer for the time-out, the resolver hook and the debug log.
// nginx runs in the foreground with the suite's own configuration in a temporary folder, bounded
// by "timeout", and is stopped when the suite ends. Certificates are made with the openssl command.
#include "comms/client.h"
#include "comms/clienthttp.h"
#include "comms/neonext.h"
#include "foundation/settings.h"
#include "foundation/str.h"
#include "platform/ig/ig.h"
#include "platform/os/sandbox.h"
#include "foundation/path.h"
#include "tests/support/loopback.h"
#include "tests/support/peer.h"
#include "tests/support/sandbox_fixture.h"

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netdb.h>
#include <netinet/in.h>
#include <ne_request.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {


// The test's own one-connection peer: answers one request with a fixed text after reading its
// head, or stays silent; closes after at most `lifeMs`.
struct RawPeer {
    // Listening socket, opened in the constructor and closed in the destructor once the thread has
    // ended.
    int fd = -1;
    // Port picked by the kernel, in host byte order, ready to be put into a URL.
    uint16_t port = 0;
    std::thread th;
    // The socket is bound and listening before the thread starts, so a client may connect as soon
    // as the constructor returns; the backlog holds it until accept. An empty answer selects the
    // silent mode.
    RawPeer(std::string answer, int lifeMs)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa = {};
        // sin_port stays zero from the initializer, which asks the kernel for a free port;
        // getsockname below reads back the one it chose.
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, (sockaddr *)&sa, sizeof sa);
        listen(fd, 2);
        socklen_t len = sizeof sa;
        getsockname(fd, (sockaddr *)&sa, &len);
        port = ntohs(sa.sin_port);
        // The thread captures this and uses fd, so the object must stay where it was built until
        // the destructor has joined the thread. The answer is captured by value and does not
        // depend on the caller's string.
        th = std::thread([this, answer, lifeMs] {
            // Waiting with a limit before accept lets the thread end when no client ever connects;
            // a bare accept would block and the join in the destructor would hang with it.
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, lifeMs) != 1)
                return;
            int c = accept(fd, nullptr, nullptr);
            std::string head;
            char buf[1024];
            pollfd q = {c, POLLIN, 0};
            // Reads until the blank line that ends the request head, which may arrive in several
            // pieces. A request body is not waited for. lifeMs bounds each wait separately, not
            // their sum.
            while (head.find("\r\n\r\n") == std::string::npos && poll(&q, 1, lifeMs) == 1) {
                ssize_t n = read(c, buf, sizeof buf);
                // Zero means the client has closed, a negative value a read error; either way no
                // more of the head will come.
                if (n <= 0)
                    break;
                head.append(buf, n);
            }
            if (!answer.empty()) {
                ssize_t w = write(c, answer.data(), answer.size());
                (void)w;
            } else {
                // The wait ends early when the client closes its side, because end of file also
                // makes the socket readable.
                poll(&q, 1, lifeMs); // silent until the client gives up or the life ends
            }
            close(c);
        });
    }
    // Join first, close second: the thread may still be polling or accepting on fd.
    ~RawPeer()
    {
        th.join();
        close(fd);
    }
};

// One nginx for the whole suite.
struct Nginx {
    // Temporary folder without a trailing slash; empty until mkdtemp has succeeded, and stop()
    // relies on that.
    std::string dir;
    // Loopback ports of the three servers: plain, TLS, and TLS that demands a client certificate.
    uint16_t http = 0, https = 0, mtls = 0;
    PeerProcess proc;
    // Reason for the last failed start, printed by the suite set-up and by each test's SetUp.
    std::string failure;

    // Builds folder, keys, certificates, password file and configuration in that order, then
    // launches nginx. Each step needs files from the earlier ones, and the first failure ends the
    // start with its reason in failure. What was created by then stays until stop().
    bool start()
    {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable
        // array, not a pointer to a literal.
        char tmpl[] = "/tmp/voduvir-nginx-XXXXXX";
        if (!mkdtemp(tmpl)) {
            failure = "mkdtemp";
            return false;
        }
        dir = tmpl;
        const std::string d = dir + "/";
        if (Peer_sh("mkdir -p " + d + "www/dav " + d + "tmp") != 0)
            return fail("mkdir");
        // CA, another CA, the server (localhost only) and a client signed by the CA.
        auto req = [&](const std::string &name, const std::string &cn) {
            return Peer_sh("openssl req -newkey rsa:2048 -nodes -subj /CN=" + cn + " -keyout " + d + name +
                      ".key -out " + d + name + ".csr");
        };
        // Needs name.csr from req() and the CA's key and certificate. The extensions go through a
        // file because openssl x509 takes them from there; ext may hold several lines, as it does
        // for the server.
        auto sign = [&](const std::string &name, const std::string &ext) {
            Peer_spit(d + name + ".ext", ext + "\n");
            return Peer_sh("openssl x509 -req -in " + d + name + ".csr -CA " + d + "ca.pem -CAkey " + d +
                      "ca.key -CAcreateserial -days 2 -extfile " + d + name + ".ext -out " + d + name + ".pem");
        };
        // The || chain runs left to right and stops at the first command that fails. The order
        // matters: the CA exists before anything is signed, and client.pem before it is packed
        // into client.p12. other.pem signs nothing, which makes it the wrong CA for the tests.
        if (Peer_sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=TestCA -keyout " + d +
               "ca.key -out " + d + "ca.pem") != 0 ||
            Peer_sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=OtherCA -keyout " + d +
               "other.key -out " + d + "other.pem") != 0 ||
            req("server", "localhost") != 0 ||
            sign("server", "subjectAltName=DNS:localhost,DNS:terminal.test\nextendedKeyUsage=serverAuth") != 0 ||
            req("client", "Terminal") != 0 || sign("client", "extendedKeyUsage=clientAuth") != 0 ||
            Peer_sh("openssl pkcs12 -export -in " + d + "client.pem -inkey " + d + "client.key -passout pass:s3cret -out " +
               d + "client.p12") != 0 ||
            Peer_sh("openssl crl2pkcs7 -nocrl -certfile " + d + "ca.pem -out " + d + "ca.p7b") != 0)
            return fail("certificates");
        std::string htpasswd;
        {
            FILE *p = popen("openssl passwd -apr1 pa55word", "r");
            char line[256] = {};
            // fgets keeps the newline that openssl prints after the hash, and that newline also
            // ends the line of the password file.
            if (!p || !fgets(line, sizeof line, p))
                return fail("openssl passwd");
            pclose(p);
            htpasswd = std::string("cashier:") + line;
        }
        // One user, cashier, with the password pa55word stored as an apr1 hash, a form nginx's
        // auth_basic_user_file accepts.
        Peer_spit(d + "htpasswd", htpasswd);
        if (Peer_sh("mkdir -p " + d + "www/secure") != 0)
            return fail("mkdir");
        Peer_spit(d + "www/secure/x", "welcome"); // a file: "return" would run before the access check

        // The ports are chosen before the text is built, because the configuration embeds them and
        // /echo/ also proxies to the http one.
        http = Loopback_freePort();
        https = Loopback_freePort();
        mtls = Loopback_freePort();
        // With master and daemon off, nginx stays one foreground process that can be stopped
        // directly. The temp paths keep it out of system folders an ordinary user may not write
        // to. /echo/ proxies to /api/ on the same server because nginx fills $request_body when it
        // passes a body on, not for a plain return. The "location =" entries match exactly and so
        // win over the /api/ prefix. The last server reports the subject of the client certificate
        // it received.
        std::string conf =
            "master_process off;\n"
            "daemon off;\n"
            "pid " + d + "nginx.pid;\n"
            "error_log " + d + "error.log info;\n"
            "events { worker_connections 64; }\n"
            "http {\n"
            "  access_log off;\n"
            "  client_body_temp_path " + d + "tmp/body;\n"
            "  proxy_temp_path " + d + "tmp/proxy;\n"
            "  fastcgi_temp_path " + d + "tmp/fastcgi;\n"
            "  uwsgi_temp_path " + d + "tmp/uwsgi;\n"
            "  scgi_temp_path " + d + "tmp/scgi;\n"
            "  default_type text/plain;\n"
            "  log_format bodies '$request_method $request_uri [$request_body]';\n"
            "  server {\n"
            "    listen 127.0.0.1:" + std::to_string(http) + ";\n"
            "    root " + d + "www;\n"
            "    location /api/ { return 200 'uri=$uri method=$request_method'; }\n"
            "    location = /api/pay/missing { default_type application/json; return 404 '{\"error\":\"no order\"}'; }\n"
            "    location = /api/pay/empty404 { return 404; }\n"
            "    location /echo/ { access_log " + d + "bodies.log bodies; proxy_pass http://127.0.0.1:" +
            std::to_string(http) + "/api/; }\n"
            "    location /hdr/ { return 200 'order=$http_x_order'; }\n"
            "    location /secure/ { auth_basic \"terminal\"; auth_basic_user_file " + d + "htpasswd; }\n"
            "    location /dav/ { dav_methods PUT DELETE MOVE; create_full_put_path on; }\n"
            "  }\n"
            "  server {\n"
            "    listen 127.0.0.1:" + std::to_string(https) + " ssl;\n"
            "    ssl_certificate " + d + "server.pem;\n"
            "    ssl_certificate_key " + d + "server.key;\n"
            "    location / { return 200 'tls ok'; }\n"
            "  }\n"
            "  server {\n"
            "    listen 127.0.0.1:" + std::to_string(mtls) + " ssl;\n"
            "    ssl_certificate " + d + "server.pem;\n"
            "    ssl_certificate_key " + d + "server.key;\n"
            "    ssl_client_certificate " + d + "ca.pem;\n"
            "    ssl_verify_client on;\n"
            "    location / { return 200 'client=$ssl_client_s_dn'; }\n"
            "  }\n"
            "}\n";
        Peer_spit(d + "nginx.conf", conf);

        // /usr/sbin is often absent from an ordinary user's PATH, so the full path is tried before
        // the bare name.
        const char *bin = access("/usr/sbin/nginx", X_OK) == 0 ? "/usr/sbin/nginx" : "nginx";
        // nginx opens all its listening sockets before it serves: one answering port is enough.
        if (!proc.start({bin, "-p", d, "-e", d + "error.log", "-c", d + "nginx.conf"}, http, d + "nginx.out",
                        240) ||
            !Peer_canConnect(https) || !Peer_canConnect(mtls))
            return fail("nginx did not listen: " + Peer_slurp(d + "error.log"));
        return true;
    }
    // Returns false in every case, so a step can record its reason and leave start() in one
    // statement.
    bool fail(const std::string &what)
    {
        failure = what;
        return false;
    }
    // Also works after a start that failed half-way. The process is stopped before its folder
    // goes, so that nginx does not write into a tree being deleted.
    void stop()
    {
        proc.stop();
        // rfind with position 0 is a "starts with" test. It guards the recursive delete: with dir
        // still empty, or set to some other path, nothing is removed.
        if (dir.rfind("/tmp/voduvir-nginx-", 0) == 0)
            Peer_sh("rm -rf '" + dir + "'");
    }
};

// Created by SetUpTestSuite and deleted by TearDownTestSuite; the tests read its ports and folder
// in between.
Nginx *g_nginx = nullptr;

struct hostent *testResolver(const char *name)
{
    static struct in_addr addr;
    static char *list[2];
    static struct hostent he;
    if (strcmp(name, "terminal.test") != 0)
        return nullptr;
    addr.s_addr = htonl(INADDR_LOOPBACK);
    // An address list holds pointers to raw addresses in network byte order, ended by a null
    // pointer.
    list[0] = reinterpret_cast<char *>(&addr);
    list[1] = nullptr;
    he.h_name = const_cast<char *>("terminal.test");
    // Points at the null that ends the address list, which reads as an empty list of aliases.
    he.h_aliases = &list[1];
    he.h_addrtype = AF_INET;
    he.h_length = 4;
    he.h_addr_list = list;
    return &he;
}

// Request hook handed to Get and Post, which lets a caller add headers of its own before the
// request is sent. The /hdr/ location answers with the value of X-Order, so its arrival can be
// checked.
void addHeader(ne_request *req)
{
    ne_add_request_header(req, "X-Order", "A-17");
}

} // namespace

// Fixture that shares one nginx among its tests but gives each test its own sandbox, certificate
// copies and client. A test calls open() with a URL from url(), sends requests through client_ and
// reads the error text from err_. Files reach the server's side through www() and the Peer_
// helpers, the terminal's side through the sandbox helpers.
class HttpTest : public SandboxTest {
protected:
    // A failed start is reported here but does not end the suite; g_nginx is kept so that SetUp
    // can stop each test and repeat the reason.
    static void SetUpTestSuite()
    {
        g_nginx = new Nginx;
        if (!g_nginx->start())
            ADD_FAILURE() << "nginx: " << g_nginx->failure;
    }
    static void TearDownTestSuite()
    {
        g_nginx->stop();
        delete g_nginx;
        g_nginx = nullptr;
    }
    // A fatal failure here makes gtest skip the test body, while TearDown still runs.
    void SetUp() override
    {
        SandboxTest::SetUp();
        ASSERT_GT(g_nginx->proc.pid, 0) << g_nginx->failure;
        // The resolver hook is global to the process, so each test begins and ends with it
        // cleared.
        ne_set_localgethostbyname(nullptr);
        // The certificates go where the terminal keeps them: the data folder.
        for (const char *f : {"ca.pem", "ca.p7b", "other.pem", "client.pem", "client.key", "client.p12",
                              "server.key"})
            writeFile(std::string(PATH_DATA_DIR) + f, Peer_slurp(g_nginx->dir + "/" + f));
    }
    // The client goes first, while the settings and the sandbox it was opened with still exist;
    // the base class comes last.
    void TearDown() override
    {
        delete client_;
        client_ = nullptr;
        ne_set_localgethostbyname(nullptr);
        Settings_free();
        SandboxTest::TearDown();
    }
    std::string url(uint16_t port, const std::string &path, const char *scheme = "http",
                     const char *host = "127.0.0.1")
    {
        return std::string(scheme) + "://" + host + ":" + std::to_string(port) + path;
    }
    // Replaces the fixture's client; the one from an earlier open() is deleted first, so pointers
    // to it become invalid. Returns null on failure with the reason in err_. The fixture owns the
    // result. ca, cert and key are file names inside the data folder, and password doubles as the
    // PKCS#12 password.
    ClientHttp *open(const std::string &u, const char *ca = nullptr, const char *cert = nullptr,
                     const char *key = nullptr, const char *user = nullptr, const char *password = nullptr,
                     uint32_t timeoutMs = 5000)
    {
        delete client_;
        client_ = static_cast<ClientHttp *>(Client_create(nullptr, u.c_str(), user, password, PATH_DATA_DIR,
                                                          ca, cert, key, nullptr, timeoutMs, err_, sizeof err_));
        return client_;
    }
    // Host path of a file under the server's document root, for the Peer_ helpers. A name like
    // "dav/x" is reachable through a client opened on /dav as "x".
    std::string www(const std::string &rel) { return g_nginx->dir + "/www/" + rel; }

    // The current client or null; owned here and released by open() or TearDown.
    ClientHttp *client_ = nullptr;
    // Clients keep writing to this buffer on later requests, not just while being opened, so it
    // has to outlive them.
    char err_[512] = {};
};

// Milliseconds are cut down to whole seconds, with a floor of one: 1999 gives 1, 2500 gives 2,
// 61999 gives 61, while 0 and 999 are raised to 1.
TEST(HttpTimeout, WholeSecondsAtLeastOne)
{
    const struct {
        uint32_t ms;
        int s;
    } cases[] = {{0, 1}, {1, 1}, {999, 1}, {1000, 1}, {1999, 1}, {2500, 2}, {60000, 60}, {61999, 61}};
    for (auto &c : cases)
        EXPECT_EQ(ClientHttp_timeoutSeconds(c.ms), c.s) << c.ms;
}

// Pins how each method joins the session's path with the request's. POST appends the text as it
// stands, so "orders" on /api/pay becomes /api/payorders. GET puts a slash in between, so "orders"
// becomes /api/pay/orders and an empty path /api/pay/.
TEST_F(HttpTest, TextRequestsFollowTheUrlPath)
{
    ASSERT_NE(open(url(g_nginx->http, "/api/pay")), nullptr) << err_;
    // uri is the joined path before nginx normalizes it; the double slash in the third row is
    // collapsed before the comparison.
    const struct {
        const char *method;
        const char *path;
        const char *uri;
    } cases[] = {
        {"POST", "/orders", "/api/pay/orders"}, {"GET", "orders", "/api/pay/orders"},
        {"GET", "/orders", "/api/pay//orders"}, {"POST", "orders", "/api/payorders"},
        {"PUT", "/x", "/api/pay/x"},           {"DELETE", "/x", "/api/pay/x"},
        {"GET", "", "/api/pay/"},
    };
    for (auto &c : cases) {
        char *resp = nullptr;
        int rc;
        std::string m = c.method;
        if (m == "POST")
            rc = client_->Post(nullptr, c.path, "amount=100", &resp, nullptr);
        else if (m == "GET")
            rc = client_->Get(nullptr, c.path, &resp, nullptr);
        else if (m == "PUT")
            rc = client_->Put(nullptr, c.path, "a", &resp, nullptr);
        else
            rc = client_->Delete(nullptr, c.path, nullptr, &resp, nullptr);
        EXPECT_EQ(rc, 0) << m << " " << c.path << ": " << err_;
        EXPECT_EQ(client_->GetStatusCode(), 200);
        ASSERT_NE(resp, nullptr);
        // nginx merges double slashes in $uri.
        std::string want = std::string("uri=") + c.uri + " method=" + m;
        size_t pos;
        // One slash is erased per pass until no pair is left: /api/pay//orders becomes
        // /api/pay/orders, and longer runs would shrink the same way.
        while ((pos = want.find("//")) != std::string::npos)
            want.erase(pos, 1);
        EXPECT_EQ(std::string(resp), want) << m << " " << c.path;
        // The answer text is allocated with new[] and belongs to the caller, here and in the other
        // text requests.
        delete[] resp;
    }
    // Post needs a body; nothing is sent without one.
    EXPECT_EQ(client_->Post(nullptr, "/orders", nullptr, nullptr, nullptr), CLIENT_ERR_ARGS);
    EXPECT_STREQ(err_, "НЕ ЗАДАНЫ ПАРАМЕТРЫ ДЛЯ ЗАПРОСА POST");
}

// The answer of /echo/ shows that the request got through, the access log shows the body nginx
// received, and /hdr/ shows the header added by the hook.
TEST_F(HttpTest, PostSendsItsBodyAndTheHookHeaders)
{
    ASSERT_NE(open(url(g_nginx->http, "/echo")), nullptr) << err_;
    char *resp = nullptr;
    EXPECT_EQ(client_->Post(nullptr, "/pay", "amount=100&order=A1", &resp, addHeader), 0) << err_;
    ASSERT_NE(resp, nullptr);
    // proxy_pass replaces the matched prefix, so /echo/pay arrives at the inner location as
    // /api/pay.
    EXPECT_STREQ(resp, "uri=/api/pay method=POST");
    delete[] resp;
    usleep(100000); // the access log line is written when the request ends
    EXPECT_NE(Peer_slurp(g_nginx->dir + "/bodies.log").find("POST /echo/pay [amount=100&order=A1]"), std::string::npos)
        << Peer_slurp(g_nginx->dir + "/bodies.log");

    ASSERT_NE(open(url(g_nginx->http, "/hdr")), nullptr) << err_;
    resp = nullptr;
    EXPECT_EQ(client_->Get(nullptr, "x", &resp, addHeader), 0) << err_;
    ASSERT_NE(resp, nullptr);
    EXPECT_STREQ(resp, "order=A-17");
    delete[] resp;
}

// A 404 is an error by return code, yet the caller still receives the server's explanation and can
// read the status. Which statuses count as success can be changed on an open client.
TEST_F(HttpTest, FailingStatusStillHandsTheBody)
{
    ASSERT_NE(open(url(g_nginx->http, "/api/pay")), nullptr) << err_;
    char *resp = nullptr;
    EXPECT_EQ(client_->Get(nullptr, "missing", &resp, nullptr), CLIENT_ERR_STATUS);
    EXPECT_EQ(client_->GetStatusCode(), 404);
    EXPECT_STREQ(err_, "НЕВЕРНЫЙ СТАТУС ВЫПОЛНЕНИЯ ЗАПРОСА GET 404: Not Found");
    ASSERT_NE(resp, nullptr);
    EXPECT_STREQ(resp, "{\"error\":\"no order\"}");
    delete[] resp;

    // A status marked as accepted is a success.
    client_->SetStatusAccepted(404, 1);
    client_->SetStatusAccepted(1000, 1); // ignored
    resp = nullptr;
    EXPECT_EQ(client_->Get(nullptr, "missing", &resp, nullptr), 0);
    delete[] resp;
    // Takes the acceptance back; the Post below must fail on 404 again.
    client_->SetStatusAccepted(404, 0);
    // The leading slash is needed because Post appends its path directly: "missing" would ask for
    // /api/paymissing. The null answer pointer says that the body is not wanted.
    EXPECT_EQ(client_->Post(nullptr, "/missing", "{}", nullptr, nullptr), CLIENT_ERR_STATUS);
    EXPECT_STREQ(err_, "НЕВЕРНЫЙ СТАТУС ВЫПОЛНЕНИЯ ЗАПРОСА POST 404: Not Found");
}

// nginx answers the first try with 401, and the client repeats the request with the credentials
// given at open.
TEST_F(HttpTest, BasicAuthenticationOfferedOnce)
{
    ASSERT_NE(open(url(g_nginx->http, "/secure"), nullptr, nullptr, nullptr, "cashier", "pa55word"), nullptr) << err_;
    char *resp = nullptr;
    EXPECT_EQ(client_->Get(nullptr, "x", &resp, nullptr), 0) << err_;
    ASSERT_NE(resp, nullptr);
    EXPECT_STREQ(resp, "welcome"); // only the last answer's body, not the 401 page before it
    delete[] resp;

    // Wrong password: the server asks again and the request ends with the library's error.
    ASSERT_NE(open(url(g_nginx->http, "/secure"), nullptr, nullptr, nullptr, "cashier", "wrong"), nullptr);
    resp = nullptr;
    EXPECT_EQ(client_->Get(nullptr, "x", &resp, nullptr), CLIENT_ERR_REPLY);
    // 3 is neon's NE_AUTH, the result when the server rejects the credentials.
    EXPECT_EQ(std::string(err_).rfind("ОШИБКА 3 ВЫПОЛНЕНИЯ ЗАПРОСА GET: ", 0), 0u) << err_;
    // The status of the last answer stays readable although the request as a whole failed.
    EXPECT_EQ(client_->GetStatusCode(), 401);
    // Whether or not a body was handed over, this is correct, since delete[] accepts null.
    delete[] resp;
}

// Follows files through the WebDAV location in both directions, comparing the client's return
// values with what is really on the server's disk. Later steps use files left by earlier ones, so
// their order matters.
TEST_F(HttpTest, FileOperationsOnTheServer)
{
    std::string content;
    // Numbered lines make a lost, repeated or swapped block visible in the comparison. The 3000
    // lines come to 28890 bytes: 70 for 0 to 9, 720 up to 99, 8100 up to 999 and 20000 for the
    // rest.
    for (int i = 0; i < 3000; ++i)
        content += "line " + std::to_string(i) + "\n";
    Peer_spit(www("dav/update.bin"), content);
    ASSERT_NE(open(url(g_nginx->http, "/dav")), nullptr) << err_;

    EXPECT_EQ(client_->GetFileSize(nullptr, "update.bin"), (int)content.size()) << err_;
    const std::string local = "/data/tmp/update.bin";
    // A successful download returns the number of bytes, not zero, while uploads, moves and
    // deletes return zero.
    EXPECT_EQ(client_->DownloadFile(nullptr, "update.bin", local.c_str()), (int)content.size()) << err_;
    EXPECT_EQ(readFile(local), content);
    // 0133 joins the three execute bits (0111) with write for group and others (0022). 0644
    // passes; 0755 would leave 0111 and 0664 would leave 0020.
    EXPECT_EQ(fileMode(local) & 0133, 0) << "readable by the installer, executable by nobody";

    // A buffer the file does not fit is an error, never a silently cut file.
    char small[100];
    EXPECT_EQ(client_->DownloadBuffer(nullptr, "update.bin", small, sizeof small), CLIENT_ERR_RECV);
    EXPECT_STREQ(err_, "ФАЙЛ НЕ ПОМЕЩАЕТСЯ В БУФЕР (100 БАЙТ)");
    // The tightest refusal: a buffer of 28889 bytes for a file of 28890.
    std::string shortBy1(content.size() - 1, '\0');
    EXPECT_EQ(client_->DownloadBuffer(nullptr, "update.bin", &shortBy1[0], shortBy1.size()), CLIENT_ERR_RECV);
    // The connection dropped for the unread rest does not hurt the next request; a buffer of
    // exactly the file's size is enough.
    std::string exact(content.size(), '\0');
    EXPECT_EQ(client_->DownloadBuffer(nullptr, "update.bin", &exact[0], exact.size()), (int)content.size()) << err_;
    EXPECT_EQ(exact, content);
    std::string big(content.size() + 10, '\0');
    // With room to spare, the return value tells how much of the buffer is file content; the bytes
    // after it are not compared.
    EXPECT_EQ(client_->DownloadBuffer(nullptr, "update.bin", &big[0], big.size()), (int)content.size());
    EXPECT_EQ(big.substr(0, content.size()), content);

    // A missing file: -105, and the local file (from before) is not touched.
    writeFile("/data/tmp/keep.bin", "keep");
    EXPECT_EQ(client_->DownloadFile(nullptr, "nothere.bin", "/data/tmp/keep.bin"), CLIENT_ERR_STATUS);
    // File operations add the remote name on a second line, which the text requests do not.
    EXPECT_STREQ(err_, "НЕВЕРНЫЙ СТАТУС ВЫПОЛНЕНИЯ ЗАПРОСА GET 404: Not Found\nnothere.bin");
    EXPECT_EQ(readFile("/data/tmp/keep.bin"), "keep");
    EXPECT_EQ(client_->GetFileSize(nullptr, "nothere.bin"), CLIENT_ERR_STATUS);
    EXPECT_STREQ(err_, "НЕВЕРНЫЙ СТАТУС ВЫПОЛНЕНИЯ ЗАПРОСА HEAD 404: Not Found\nnothere.bin");

    // Upload from a file and from a buffer, move, delete.
    writeFile("/data/tmp/up.txt", content);
    // The folder "in" does not exist on the server yet; nginx creates it because
    // create_full_put_path is on.
    EXPECT_EQ(client_->UploadFile(nullptr, "in/up.txt", "/data/tmp/up.txt"), 0) << err_;
    EXPECT_EQ(Peer_slurp(www("dav/in/up.txt")), content);
    // The length is passed separately, so a buffer needs no terminating zero.
    EXPECT_EQ(client_->UploadBuffer(nullptr, "buf.txt", "12345", 5), 0) << err_;
    EXPECT_EQ(Peer_slurp(www("dav/buf.txt")), "12345");
    // Both names are relative to the session's URL.
    EXPECT_EQ(client_->MoveFile(nullptr, "buf.txt", "moved.txt"), 0) << err_;
    EXPECT_EQ(access(www("dav/buf.txt").c_str(), F_OK), -1);
    EXPECT_EQ(client_->GetFileSize(nullptr, "moved.txt"), 5);
    EXPECT_EQ(client_->DeleteFile(nullptr, "moved.txt"), 0) << err_;
    EXPECT_EQ(access(www("dav/moved.txt").c_str(), F_OK), -1);
    // Deleting again must fail, which shows that the first delete took effect. The status message
    // says DEL, whereas the argument message further down says DELETE.
    EXPECT_EQ(client_->DeleteFile(nullptr, "moved.txt"), CLIENT_ERR_STATUS);
    EXPECT_STREQ(err_, "НЕВЕРНЫЙ СТАТУС ВЫПОЛНЕНИЯ ЗАПРОСА DEL 404: Not Found\nmoved.txt");

    // Local-file checks.
    writeFile("/data/tmp/empty.txt", "");
    // An empty local file is refused with the same code and text as a missing one.
    EXPECT_EQ(client_->UploadFile(nullptr, "e.txt", "/data/tmp/empty.txt"), CLIENT_ERR_LOCAL_EMPTY);
    EXPECT_STREQ(err_, "НЕ НАЙДЕН ФАЙЛ ИЛИ ФАЙЛ ПУСТОЙ\n/data/tmp/empty.txt");
    EXPECT_EQ(client_->UploadFile(nullptr, "e.txt", "/data/tmp/none.txt"), CLIENT_ERR_LOCAL_EMPTY);
    // The remote file exists, so the missing local folder is what makes this fail.
    EXPECT_EQ(client_->DownloadFile(nullptr, "update.bin", "/data/nodir/x.bin"), CLIENT_ERR_LOCAL_OPEN);
    EXPECT_STREQ(err_, "ОШИБКА ОТКРЫТИЯ ФАЙЛА\n/data/nodir/x.bin");

    // Missing arguments.
    EXPECT_EQ(client_->DownloadFile(nullptr, nullptr, local.c_str()), CLIENT_ERR_ARGS);
    EXPECT_STREQ(err_, "НЕ ЗАДАНЫ ПАРАМЕТРЫ ДЛЯ ЗАПРОСА GET");
    EXPECT_EQ(client_->DownloadBuffer(nullptr, "update.bin", nullptr, 10), CLIENT_ERR_ARGS);
    EXPECT_EQ(client_->UploadBuffer(nullptr, "x", nullptr, 0), CLIENT_ERR_ARGS);
    EXPECT_STREQ(err_, "НЕ ЗАДАНЫ ПАРАМЕТРЫ ДЛЯ ЗАПРОСА PUT");
    EXPECT_EQ(client_->DeleteFile(nullptr, nullptr), CLIENT_ERR_ARGS);
    EXPECT_STREQ(err_, "НЕ ЗАДАНЫ ПАРАМЕТРЫ ДЛЯ ЗАПРОСА DELETE");
    EXPECT_EQ(client_->GetFileSize(nullptr, nullptr), CLIENT_ERR_ARGS);
    EXPECT_STREQ(err_, "НЕ ЗАДАНЫ ПАРАМЕТРЫ ДЛЯ ЗАПРОСА HEAD");
    EXPECT_EQ(client_->MoveFile(nullptr, "a", nullptr), CLIENT_ERR_ARGS);
    EXPECT_STREQ(err_, "НЕ ЗАДАНЫ ПАРАМЕТРЫ ДЛЯ ЗАПРОСА MOVE");
}

// While a download runs, its data may sit in a .tmp file beside the target; neither a finished nor
// a broken download may leave that file behind.
TEST_F(HttpTest, DownloadedFileReplacesTheOldOneOnlyWhenComplete)
{
    Peer_spit(www("dav/update.bin"), "new content");
    ASSERT_NE(open(url(g_nginx->http, "/dav")), nullptr) << err_;
    writeFile("/data/tmp/update.bin", "old");
    // 11 is the length of "new content".
    EXPECT_EQ(client_->DownloadFile(nullptr, "update.bin", "/data/tmp/update.bin"), 11) << err_;
    EXPECT_EQ(readFile("/data/tmp/update.bin"), "new content");
    EXPECT_FALSE(exists("/data/tmp/update.bin.tmp"));
    struct stat sb;
    ASSERT_EQ(stat(hostPath("/data/tmp/update.bin").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0133, 0u); // 0644 under the usual umask; never executable, nor writable by others

    // The answer breaks off inside its body: the file from before stays, nothing half-written
    // stays beside it.
    RawPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part", 5000);
    ASSERT_NE(open(url(peer.port, "/dav")), nullptr) << err_;
    EXPECT_EQ(client_->DownloadFile(nullptr, "update.bin", "/data/tmp/update.bin"), CLIENT_ERR_RECV) << err_;
    // This is the content from the successful download above, not the "old" written at the start.
    EXPECT_EQ(readFile("/data/tmp/update.bin"), "new content");
    EXPECT_FALSE(exists("/data/tmp/update.bin.tmp"));
}

// The URL names the file itself, so nothing may be appended: with a slash added, nginx would look
// for a folder called pkg.aip. 7 is the length of "package".
TEST_F(HttpTest, EmptyRemoteNameMeansTheUrlItself)
{
    Peer_spit(www("dav/pkg.aip"), "package");
    ASSERT_NE(open(url(g_nginx->http, "/dav/pkg.aip")), nullptr) << err_;
    EXPECT_EQ(client_->GetFileSize(nullptr, ""), 7);
    EXPECT_EQ(client_->DownloadFile(nullptr, "", "/data/tmp/pkg.aip"), 7) << err_;
    EXPECT_EQ(readFile("/data/tmp/pkg.aip"), "package");
}

// Without the header the size is reported as 0, not as an error, so a caller cannot tell an
// unknown size from an empty file by this value.
TEST_F(HttpTest, AnswerWithoutContentLengthHasSizeZero)
{
    RawPeer peer("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", 5000);
    ASSERT_NE(open(url(peer.port, "/files")), nullptr) << err_;
    EXPECT_EQ(client_->GetFileSize(nullptr, "f.bin"), 0) << err_;
}

// A client that was constructed but not opened must refuse each request. The other arguments are
// valid, so the missing session is the one reason left for the refusal.
TEST_F(HttpTest, NoSession)
{
    // Built on the stack, outside open(), but writing its errors into the fixture's buffer.
    ClientHttp c(nullptr, err_, sizeof err_);
    char buf[4];
    EXPECT_EQ(c.Get(nullptr, "x", nullptr, nullptr), CLIENT_ERR_NO_SESSION);
    EXPECT_STREQ(err_, "СЕССИЯ HTTP НЕ ОТКРЫТА");
    EXPECT_EQ(c.Post(nullptr, "x", "b", nullptr, nullptr), CLIENT_ERR_NO_SESSION);
    EXPECT_EQ(c.DownloadFile(nullptr, "a", "/data/tmp/a"), CLIENT_ERR_NO_SESSION);
    EXPECT_EQ(c.DownloadBuffer(nullptr, "a", buf, sizeof buf), CLIENT_ERR_NO_SESSION);
    EXPECT_EQ(c.UploadBuffer(nullptr, "a", "b", 1), CLIENT_ERR_NO_SESSION);
    EXPECT_EQ(c.DeleteFile(nullptr, "a"), CLIENT_ERR_NO_SESSION);
    EXPECT_EQ(c.GetFileSize(nullptr, "a"), CLIENT_ERR_NO_SESSION);
    EXPECT_EQ(c.MoveFile(nullptr, "a", "b"), CLIENT_ERR_NO_SESSION);
    c.SetTimeout(1000); // nothing happens without a session
}

// Opening a client does not connect, so open() succeeds on a port where nothing listens and the
// first request brings the error.
TEST_F(HttpTest, RefusedPort)
{
    ASSERT_NE(open(url(Loopback_freePort(), "/api")), nullptr) << err_;
    EXPECT_EQ(client_->Get(nullptr, "x", nullptr, nullptr), CLIENT_ERR_REPLY);
    EXPECT_EQ(std::string(err_).rfind("ОШИБКА 5 ВЫПОЛНЕНИЯ ЗАПРОСА GET: ", 0), 0u) << err_; // NE_CONNECT
    // No answer came, so there is no status to report.
    EXPECT_EQ(client_->GetStatusCode(), 0);
    EXPECT_EQ(client_->DownloadFile(nullptr, "f", "/data/tmp/f"), CLIENT_ERR_REPLY);
    // File operations break the line after the colon where text requests put a space, so the two
    // prefixes are checked separately.
    EXPECT_EQ(std::string(err_).rfind("ОШИБКА 5 ВЫПОЛНЕНИЯ ЗАПРОСА GET:\n", 0), 0u) << err_;
    EXPECT_FALSE(exists("/data/tmp/f"));
}

TEST_F(HttpTest, SilentServerTimesOut)
{
    // The peer stays silent for 8 s: a time-out of 1.5 s (1 s for neon) ends the request with
    // neon's time-out error, not with the peer's close.
    RawPeer peer("", 8000);
    ASSERT_NE(open(url(peer.port, "/api"), nullptr, nullptr, nullptr, nullptr, nullptr, 1500), nullptr) << err_;
    EXPECT_EQ(client_->Get(nullptr, "x", nullptr, nullptr), CLIENT_ERR_REPLY);
    EXPECT_EQ(std::string(err_).rfind("ОШИБКА 6 ВЫПОЛНЕНИЯ ЗАПРОСА GET: ", 0), 0u) << err_; // NE_TIMEOUT
}

// Opened with 60 s, then cut to 900 ms, which neon gets as 1 s. If the change did not reach the
// open session, the peer's close after 8 s would end the request first, with a different error
// number.
TEST_F(HttpTest, SetTimeoutAppliesToTheOpenSession)
{
    RawPeer peer("", 8000);
    ASSERT_NE(open(url(peer.port, "/api"), nullptr, nullptr, nullptr, nullptr, nullptr, 60000), nullptr) << err_;
    client_->SetTimeout(900);
    EXPECT_EQ(client_->Get(nullptr, "x", nullptr, nullptr), CLIENT_ERR_REPLY);
    EXPECT_EQ(std::string(err_).rfind("ОШИБКА 6 ", 0), 0u) << err_;
}

// Runs the same request with the CA as PEM and as a PKCS#7 bundle, which the client converts to
// PEM when it is opened.
TEST_F(HttpTest, HttpsWithACaFile)
{
    // The bundle gets a name of its own because the converted file takes its base name: ca.p7b
    // would land on ca.pem, and the comparison below would then compare that file with itself.
    writeFile(std::string(PATH_DATA_DIR) + "bank.p7b", Peer_slurp(g_nginx->dir + "/ca.p7b"));
    for (const char *ca : {"ca.pem", "bank.p7b"}) {
        ASSERT_NE(open(url(g_nginx->https, "/", "https", "localhost"), ca), nullptr) << ca << ": " << err_;
        char *resp = nullptr;
        EXPECT_EQ(client_->Get(nullptr, "", &resp, nullptr), 0) << ca << ": " << err_;
        ASSERT_NE(resp, nullptr);
        EXPECT_STREQ(resp, "tls ok");
        delete[] resp;
    }
    // The bundle was converted beside itself.
    EXPECT_EQ(readFile(std::string(PATH_DATA_DIR) + "bank.pem"), readFile(std::string(PATH_DATA_DIR) + "ca.pem"));

    // A p7b that is no bundle: -110 and no client.
    writeFile(std::string(PATH_DATA_DIR) + "bad.p7b", "junk");
    // A bundle that cannot be converted fails the opening itself, unlike an unreadable PEM file,
    // which shows up at the first request.
    EXPECT_EQ(open(url(g_nginx->https, "/", "https", "localhost"), "bad.p7b"), nullptr);
    EXPECT_STREQ(err_, "СБОЙ КОНВЕРТАЦИИ PKCS7 'bad.p7b'");
}

// The server certificate is checked during the handshake of a request, so open() succeeds with an
// unsuitable CA and Get reports the refusal.
TEST_F(HttpTest, WrongCaAndTolerance)
{
    ASSERT_NE(open(url(g_nginx->https, "/", "https", "localhost"), "other.pem"), nullptr) << err_;
    EXPECT_EQ(client_->Get(nullptr, "", nullptr, nullptr), CLIENT_ERR_REPLY);
    // A CA file that cannot be read leaves the session without anchors: the same refusal.
    ASSERT_NE(open(url(g_nginx->https, "/", "https", "localhost"), "absent.pem"), nullptr) << err_;
    EXPECT_EQ(client_->Get(nullptr, "", nullptr, nullptr), CLIENT_ERR_REPLY);
    // Tolerating an untrusted certificate lets it through.
    client_->SetCertificateTolerance(0, 1, 0);
    EXPECT_EQ(client_->Get(nullptr, "", nullptr, nullptr), 0) << err_;
}

TEST_F(HttpTest, HostNameMismatchIsRejected)
{
    // This reaches the same server as "localhost" does, but the certificate lists just localhost
    // and terminal.test, so the address in the URL does not match.
    ASSERT_NE(open(url(g_nginx->https, "/", "https", "127.0.0.1"), "ca.pem"), nullptr) << err_;
    client_->SetCertificateTolerance(1, 1, 1); // no tolerance covers a wrong name
    EXPECT_EQ(client_->Get(nullptr, "", nullptr, nullptr), CLIENT_ERR_REPLY);
}

// The answer is the subject nginx saw in the certificate, which proves that the client presented
// it and not merely that the connection was made.
TEST_F(HttpTest, ClientCertificateAsPemPair)
{
    ASSERT_NE(open(url(g_nginx->mtls, "/", "https", "localhost"), "ca.pem", "client.pem", "client.key"), nullptr)
        << err_;
    char *resp = nullptr;
    EXPECT_EQ(client_->Get(nullptr, "", &resp, nullptr), 0) << err_;
    ASSERT_NE(resp, nullptr);
    EXPECT_STREQ(resp, "client=CN=Terminal");
    delete[] resp;
    // A second request on the same session presents it again.
    EXPECT_EQ(client_->Get(nullptr, "again", nullptr, nullptr), 0) << err_;

    // Without a certificate nginx answers 400.
    ASSERT_NE(open(url(g_nginx->mtls, "/", "https", "localhost"), "ca.pem"), nullptr) << err_;
    // nginx completes the handshake and reports the missing certificate as an HTTP answer, hence a
    // status error here and not a failed connection.
    EXPECT_EQ(client_->Get(nullptr, "", nullptr, nullptr), CLIENT_ERR_STATUS);
    EXPECT_EQ(client_->GetStatusCode(), 400);
}

// Problems with the client's own certificate are found while opening, before any request. The
// message tells key from certificate and gives the full path.
TEST_F(HttpTest, ClientCertificateFailures)
{
    const std::string u = url(g_nginx->mtls, "/", "https", "localhost");
    EXPECT_EQ(open(u, "ca.pem", "client.pem", "nokey.key"), nullptr);
    EXPECT_STREQ(err_, "ОШИБКА ЗАГРУЗКИ КЛЮЧА КЛИЕНТА:\n" PATH_DATA_DIR "nokey.key");
    EXPECT_EQ(open(u, "ca.pem", "nocert.pem", "client.key"), nullptr);
    EXPECT_STREQ(err_, "ОШИБКА ЗАГРУЗКИ СЕРТИФИКАТА КЛИЕНТА:\n" PATH_DATA_DIR "nocert.pem");
    // A key that is not the certificate's cannot be presented.
    EXPECT_EQ(open(u, "ca.pem", "client.pem", "server.key"), nullptr);
    // Both files can be read; the pair is refused because the key does not match, and the key is
    // the one blamed.
    EXPECT_STREQ(err_, "ОШИБКА ЗАГРУЗКИ КЛЮЧА КЛИЕНТА:\n" PATH_DATA_DIR "server.key");
}

// The container holds certificate and key together, so no key file is named; its password travels
// in the password argument, with no user set.
TEST_F(HttpTest, ClientCertificateAsPkcs12)
{
    const std::string u = url(g_nginx->mtls, "/", "https", "localhost");
    ASSERT_NE(open(u, "ca.pem", "client.p12", nullptr, nullptr, "s3cret"), nullptr) << err_;
    char *resp = nullptr;
    EXPECT_EQ(client_->Get(nullptr, "", &resp, nullptr), 0) << err_;
    ASSERT_NE(resp, nullptr);
    EXPECT_STREQ(resp, "client=CN=Terminal");
    delete[] resp;

    // A missing password and a wrong one have separate messages, so the two settings mistakes can
    // be told apart.
    EXPECT_EQ(open(u, "ca.pem", "client.p12"), nullptr);
    EXPECT_STREQ(err_, "ОШИБКА НЕ УКАЗАН ПАРОЛЬ КЛЮЧА ДЛЯ СЕРТИФИКАТА КЛИЕНТА");
    EXPECT_EQ(open(u, "ca.pem", "client.p12", nullptr, nullptr, "wrong"), nullptr);
    EXPECT_STREQ(err_, "ОШИБКА ПАРОЛЬ КЛЮЧА НЕ ПОДХОДИТ ДЛЯ СЕРТИФИКАТА КЛИЕНТА");
    // With no key file given, the certificate file is read as PKCS#12, and a PEM key fails that as
    // a loading error, not as a password error.
    EXPECT_EQ(open(u, "ca.pem", "client.key"), nullptr); // no PKCS#12
    EXPECT_STREQ(err_, "ОШИБКА ЗАГРУЗКИ СЕРТИФИКАТА КЛИЕНТА:\n" PATH_DATA_DIR "client.key");
}

// The certificate comes from memory in place of a file. It and the tolerance are set before Open,
// which is called directly here because Client_create would already open the session.
TEST_F(HttpTest, InMemoryClientCertificate)
{
    // Declared before the client, so the bytes are still there when the client is destroyed.
    std::string p12 = Peer_slurp(g_nginx->dir + "/client.p12");
    ClientHttp c(nullptr, err_, sizeof err_);
    // The length is passed along because the container is binary and may contain zero bytes.
    c.SetClientCertificate(reinterpret_cast<const unsigned char *>(p12.data()), p12.size(), "s3cret");
    // No CA file is used on this road: the server is tolerated as untrusted.
    c.SetCertificateTolerance(0, 1, 0);
    ASSERT_EQ(c.Open(nullptr, url(g_nginx->mtls, "/", "https", "localhost").c_str(), nullptr, "s3cret",
                     PATH_DATA_DIR, "ca.pem", nullptr, nullptr, 5000),
              0)
        << err_;
    char *resp = nullptr;
    EXPECT_EQ(c.Get(nullptr, "", &resp, nullptr), 0) << err_;
    ASSERT_NE(resp, nullptr);
    EXPECT_STREQ(resp, "client=CN=Terminal");
    delete[] resp;
}

// The name terminal.test is known to the hook and listed in the server certificate, so it serves
// for both the plain and the TLS request.
TEST_F(HttpTest, ResolverHook)
{
    // Installed before any request; TearDown clears it even if an assertion ends the test early.
    ne_set_localgethostbyname(testResolver);
    ASSERT_NE(open(url(g_nginx->http, "/api/pay", "http", "terminal.test")), nullptr) << err_;
    char *resp = nullptr;
    EXPECT_EQ(client_->Get(nullptr, "orders", &resp, nullptr), 0) << err_;
    ASSERT_NE(resp, nullptr);
    EXPECT_STREQ(resp, "uri=/api/pay/orders method=GET");
    delete[] resp;
    // TLS still checks the name of the URL, not the address.
    ASSERT_NE(open(url(g_nginx->https, "/", "https", "terminal.test"), "ca.pem"), nullptr) << err_;
    EXPECT_EQ(client_->Get(nullptr, "", nullptr, nullptr), 0) << err_;

    // A name the hook does not know fails the request as a lookup failure.
    ASSERT_NE(open(url(g_nginx->http, "/api", "http", "unknown.test")), nullptr) << err_;
    EXPECT_EQ(client_->Get(nullptr, "x", nullptr, nullptr), CLIENT_ERR_REPLY);
    EXPECT_EQ(std::string(err_).rfind("ОШИБКА 2 ВЫПОЛНЕНИЯ ЗАПРОСА GET: ", 0), 0u) << err_; // NE_LOOKUP
    EXPECT_EQ(client_->GetFileSize(nullptr, "x"), CLIENT_ERR_REPLY);
    EXPECT_EQ(std::string(err_).rfind("ОШИБКА 2 ВЫПОЛНЕНИЯ ЗАПРОСА HEAD:\n", 0), 0u) << err_;
}

// The log must show the request line but neither the password nor its encoded form. The test also
// covers sharing the log between clients and turning it off in the settings.
TEST_F(HttpTest, DebugLogWithoutCredentials)
{
    // The settings are written and loaded before open(), because opening the client is what
    // creates the log.
    writeFile(SETTINGS_FILE, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><zentrova><debuglog neon_client=\"1\"/></zentrova>");
    ASSERT_NE(Settings_load(nullptr), nullptr);
    const std::string log = std::string(PATH_DATA_DIR) + "neon_client.log";
    ASSERT_NE(open(url(g_nginx->http, "/secure"), nullptr, nullptr, nullptr, "cashier", "pa55word"), nullptr) << err_;
    ASSERT_TRUE(exists(log));
    {
        // A second client shares the log; closing it leaves the log to the first.
        ClientHttp second(nullptr, nullptr, 0);
    }
    // Sent after the second client is gone: finding this request in the log shows that the first
    // client can still write to it.
    EXPECT_EQ(client_->Get(nullptr, "x", nullptr, nullptr), 0) << err_;
    // The client is closed before its log is read, so that buffered lines are in the file.
    delete client_;
    client_ = nullptr;
    std::string text = readFile(log);
    EXPECT_NE(text.find("GET /secure/x"), std::string::npos);
    EXPECT_EQ(text.find("pa55word"), std::string::npos);
    // The text stands without its trailing padding, so it would be found with or without it.
    EXPECT_EQ(text.find("Y2FzaGllcjpwYTU1d29yZA"), std::string::npos); // base64 of cashier:pa55word

    // Switched off: no log is opened.
    writeFile(SETTINGS_FILE, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><zentrova><debuglog neon_client=\"0\"/></zentrova>");
    ASSERT_NE(Settings_load(nullptr), nullptr);
    // Removes the log of the first half; otherwise its mere presence would make the last check
    // fail.
    Sandbox_unlink(log.c_str());
    ASSERT_NE(open(url(g_nginx->http, "/api")), nullptr);
    EXPECT_FALSE(exists(log));
}

// Repeats the main transfers with a ui object in place of null, so the code paths that show
// progress run; the results must be the same as without one.
TEST_F(HttpTest, ProgressBoxesWithAUiObject)
{
    igSim_setInputMode(IG_INPUT_QUEUE);
    igUI *ui = igUI::Init(0x8000);
    ASSERT_NE(ui, nullptr);
    // Holds no zero byte, so strlen can measure the text answer further down.
    std::string content(200000, 'z');
    writeFile("/data/tmp/big.bin", content);
    // open() passes no ui, so the client is created by hand here, with the same replacement of the
    // previous one.
    delete client_;
    client_ = static_cast<ClientHttp *>(Client_create(ui, url(g_nginx->http, "/dav").c_str(), nullptr, nullptr,
                                                      PATH_DATA_DIR, nullptr, nullptr, nullptr, nullptr, 5000,
                                                      err_, sizeof err_));
    ASSERT_NE(client_, nullptr) << err_;
    EXPECT_EQ(client_->UploadFile(ui, "big.bin", "/data/tmp/big.bin"), 0) << err_;
    EXPECT_EQ(client_->GetFileSize(ui, "big.bin"), (int)content.size()) << err_;
    EXPECT_EQ(client_->DownloadFile(ui, "big.bin", "/data/tmp/back.bin"), (int)content.size()) << err_;
    EXPECT_EQ(readFile("/data/tmp/back.bin"), content);
    char *resp = nullptr;
    EXPECT_EQ(client_->Get(ui, "big.bin", &resp, nullptr), 0) << err_;
    ASSERT_NE(resp, nullptr);
    // The text answer ends with a zero that is not part of the 200000 characters.
    EXPECT_EQ(strlen(resp), content.size());
    delete[] resp;
    EXPECT_EQ(client_->DeleteFile(ui, "big.bin"), 0) << err_;
    // Deleted here and not left to TearDown, so that the client created with ui is gone before the
    // simulator is reset.
    delete client_;
    client_ = nullptr;
    igSim_reset();
}
