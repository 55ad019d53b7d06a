// Sockets and TLS: the active profile's socket settings, the endpoint and connection classes of
// the session and the fiscal bridge, the TLS context factory, and the free socket helpers of the
// FN-server transports. Protocol versions are mapped onto OpenSSL 3's TLS_method family with
// version limits; no SSLv3 or DTLS on these TCP streams.
#include "comms/sock.h"

#include "comms/conn.h"
#include "foundation/log.h"
#include "foundation/str.h"
#include "platform/os/os.h"
#include "platform/os/sandbox.h"
#include "foundation/path.h"
#include "comms/connui.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

// ConnServ and ConnSslSocket keep no copy of these settings but read them again at each step, and
// no lock guards them. They must therefore change only while no connection is being created or
// shaken hands with: GetConnection, for example, casts to ConnSslSocket on the strength of the
// same tlsOn that wrap saw a moment earlier.
static ConnSettings g_settings;

// Waits that have no profile to follow (a socket used before any link is brought up, as on
// loopback) use the profile default.
static uint32_t profileTimeout()
{
    int t = Conn_getTimeout();
    return t > 0 ? (uint32_t)t : 45000u;
}

static uint32_t elapsedSince(uint32_t start)
{
    // The unsigned subtraction stays right when the tick counter wraps: a start of 0xFFFFFFF0 and
    // a present tick of 0x10 give 0x20, that is 32 ms.
    return OsGetTickCount() - start;
}

static bool onMainThread()
{
    // On Linux the thread id of the first thread equals the process id; every other thread has a
    // different one.
    return (pid_t)syscall(SYS_gettid) == getpid();
}

// --- Settings ---------------------------------------------------------------------------------

const ConnSettings *ConnSettings_get()
{
    // The pointer leads to the live settings, not to a snapshot: its contents change with the next
    // ConnSettings_clear or ConnSettings_read.
    return &g_settings;
}

void ConnSettings_clear()
{
    memset(&g_settings, 0, sizeof g_settings);
}

static long attrNumber(mxml_node_t *e, const char *name)
{
    // A missing attribute and one without leading digits both give 0, so callers cannot tell
    // "absent" from "0".
    const char *v = mxmlElementGetAttr(e, name);
    return v ? strtol(v, nullptr, 10) : 0;
}

void ConnSettings_read(mxml_node_t *profile)
{
    // Clearing comes first so that nothing of the previous profile survives. A null profile thus
    // leaves everything zero: server mode without TLS.
    ConnSettings_clear();
    if (!profile)
        return;
    // Only "client", in any letter case, selects client mode; a missing or different value leaves
    // the server role.
    const char *mode = mxmlElementGetAttr(profile, "mode");
    if (mode && Str_caseCmp(mode, "client") == 0)
        g_settings.clientMode = 1;
    if (attrNumber(profile, "ssl") != 0) {
        g_settings.tlsOn = 1;
        ConnSettings_readTls(profile);
    }
}

void ConnSettings_readTls(mxml_node_t *profile)
{
    if (!profile)
        return;
    // Without "ssl_type" nothing below is read: the file names and verifyPeer stay as they were,
    // which after ConnSettings_read means empty and 0, while tlsOn remains set.
    const char *type = mxmlElementGetAttr(profile, "ssl_type");
    if (!type)
        return;
    // The index in this table is stored as the type, so its order must match the CONN_ constants
    // that Ssl_createContext switches on: "TLS12" stores 4. The comparison is case-sensitive, and
    // an unknown name keeps CONN_SSL23.
    static const char *const kTypes[] = {"SSL23", "SSL3", "TLS1", "TLS11", "TLS12", "DTLS1"};
    g_settings.sslType = CONN_SSL23;
    for (uint16_t i = 0; i < sizeof kTypes / sizeof kTypes[0]; i++)
        if (strcmp(type, kTypes[i]) == 0)
            g_settings.sslType = i;
    const char *v;
    if ((v = mxmlElementGetAttr(profile, "ssl_cacert")))
        Str_copy(g_settings.caFile, v, sizeof g_settings.caFile);
    if ((v = mxmlElementGetAttr(profile, "ssl_servercert")))
        Str_copy(g_settings.certFile, v, sizeof g_settings.certFile);
    if ((v = mxmlElementGetAttr(profile, "ssl_serverkey")))
        Str_copy(g_settings.keyFile, v, sizeof g_settings.keyFile);
    // Unlike "ssl", where any nonzero number counts, this attribute must be exactly 1; a value of
    // 2 leaves verifyPeer off.
    if (attrNumber(profile, "ssl_verifyclient") == 1)
        g_settings.verifyPeer = 1;
}

int Conn_isClientMode()
{
    return g_settings.clientMode;
}

// --- TLS context ------------------------------------------------------------------------------

static std::mutex g_pendingMutex;
// Holds one message. A newer worker error replaces one not yet shown, and an empty first byte
// means that nothing is waiting.
static char g_pendingError[600];

// Boxes only on the main thread; a worker's error waits for Ssl_showPendingError.
static void sslError(const char *text, uint16_t flags)
{
    if (onMainThread()) {
        ConnUi_box(ConnUi_currentUi(), "ОШИБКА", text, flags);
        return;
    }
    // The flags are not kept with the text; Ssl_showPendingError later shows every stored message
    // with CONN_BOX_TLS_ERROR.
    std::lock_guard<std::mutex> lock(g_pendingMutex);
    Str_copy(g_pendingError, text, sizeof g_pendingError);
}

int Ssl_takePendingError(char *text, size_t size)
{
    // Copying and emptying happen under one lock, so a message goes to a single caller even if two
    // ask at once. When nothing waits, the caller's buffer is left untouched.
    std::lock_guard<std::mutex> lock(g_pendingMutex);
    if (!g_pendingError[0])
        return 0;
    Str_copy(text, g_pendingError, size);
    g_pendingError[0] = 0;
    return 1;
}

int Ssl_showPendingError(igUI *ui)
{
    char text[sizeof g_pendingError];
    // The text is taken into a local buffer first, so the mutex is already released while the box
    // is on screen and a worker can still report an error meanwhile.
    if (!Ssl_takePendingError(text, sizeof text))
        return 0;
    ConnUi_box(ui ? ui : ConnUi_currentUi(), "ОШИБКА", text, CONN_BOX_TLS_ERROR);
    return 1;
}

// Host path of a file of the data folder (the TLS library opens it directly).
static void dataFile(char *out, size_t size, const char *name)
{
    char path[512];
    Str_copy(path, Path_getDataDir(), sizeof path);
    // The name is appended without a separator, so the data folder path has to end with one. If
    // the sandbox gives no host path, the unmapped path is used as it is.
    Str_cat(path, name, sizeof path);
    if (!Sandbox_path(path, out, size))
        Str_copy(out, path, size);
}

static bool loadCa(SSL_CTX *ctx, const ConnSettings &s)
{
    char path[512];
    dataFile(path, sizeof path, s.caFile);
    return SSL_CTX_load_verify_locations(ctx, path, nullptr) == 1;
}

// Builds the context in the order protocol limits, own certificate and key, then CA. The first
// step that fails clears ok, which skips the later ones and leads to the common error exit. The
// caller owns the result and releases it with SSL_CTX_free, as ConnSslSocket::Close does.
SSL_CTX *Ssl_createContext(int client, uint16_t type)
{
    // The TLS library writes with a plain send: a peer that has gone would raise SIGPIPE and end
    // the program, where a failed write is what the callers expect.
    static std::once_flag noSigpipe;
    std::call_once(noSigpipe, [] { signal(SIGPIPE, SIG_IGN); });
    // Errors left in this thread's OpenSSL queue by earlier calls would otherwise show up in the
    // message collected at the end.
    ERR_clear_error();
    if (type > CONN_DTLS1) {
        sslError("SSL ERROR\nНЕИЗВЕСТНЫЙ ТИП СОЕДИНЕНИЯ", CONN_BOX_ERROR);
        return nullptr;
    }
    if (type == CONN_DTLS1) {
        // Datagram TLS cannot run over the TCP streams of the session and the bridge.
        sslError("SSL ERROR\nDTLS1 НЕ ПОДДЕРЖИВАЕТСЯ ДЛЯ TCP СОЕДИНЕНИЯ", CONN_BOX_ERROR);
        return nullptr;
    }
    SSL_CTX *ctx = SSL_CTX_new(client ? TLS_client_method() : TLS_server_method());
    if (!ctx)
        return nullptr;
    // Zero stands for no fixed version: CONN_SSL23 takes the default branch and the range is left
    // to the TLS library. For the other types minimum and maximum become the same, so CONN_TLS12
    // accepts neither 1.1 nor 1.3.
    int version = 0;
    switch (type) {
    case CONN_SSL3: version = SSL3_VERSION; break;
    case CONN_TLS1: version = TLS1_VERSION; break;
    case CONN_TLS11: version = TLS1_1_VERSION; break;
    case CONN_TLS12: version = TLS1_2_VERSION; break;
    default: break;
    }
    if (version) {
        SSL_CTX_set_min_proto_version(ctx, version);
        SSL_CTX_set_max_proto_version(ctx, version);
    }
    // TLS 1.0 and 1.1 need the legacy security level; only a profile that names them gets it.
    if (type == CONN_TLS1 || type == CONN_TLS11)
        SSL_CTX_set_security_level(ctx, 0);

    const ConnSettings &s = g_settings;
    bool ok = true;
    // A server always presents its certificate; a client only when the profile names one.
    if (!client || s.certFile[0] || s.keyFile[0]) {
        char cert[512], key[512];
        dataFile(cert, sizeof cert, s.certFile);
        dataFile(key, sizeof key, s.keyFile);
        ok = SSL_CTX_use_certificate_file(ctx, cert, SSL_FILETYPE_PEM) == 1;
        if (!ok)
            Log_problem("TLS certificate %s cannot be read (a PEM certificate in the data folder, "
                        "named by the profile's \"ssl_servercert\")", cert);
        if (ok && SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1) {
            ok = false;
            Log_problem("TLS key %s cannot be read (a PEM key in the data folder, named by the "
                        "profile's \"ssl_serverkey\")", key);
        }
        if (ok && SSL_CTX_check_private_key(ctx) != 1) {
            ok = false;
            Log_problem("TLS key %s does not match the certificate %s", key, cert);
        }
    }
    // In server mode this makes a client certificate mandatory for the whole context, so Handshake
    // need not load the CA again for a single connection.
    if (ok && s.verifyPeer) {
        ok = loadCa(ctx, s);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE,
                           nullptr);
    }
    // A client needs the CA file even without verifyPeer, because Handshake turns on verification
    // of the server for every client session. An unreadable CA file therefore already fails here.
    if (ok && client && !s.verifyPeer)
        ok = loadCa(ctx, s);
    if (ok)
        return ctx;

    char text[512] = "";
    unsigned long e;
    // ERR_get_error removes what it returns, oldest first, so the loop lists the causes in order
    // and leaves the queue empty.
    while ((e = ERR_get_error()) != 0) {
        char one[256];
        ERR_error_string_n(e, one, sizeof one);
        Str_cat(text, one, sizeof text);
        Str_cat(text, "\n", sizeof text);
    }
    sslError(text, CONN_BOX_TLS_ERROR);
    SSL_CTX_free(ctx);
    return nullptr;
}

// --- Plain connection -------------------------------------------------------------------------

static void shutClose(int &fd)
{
    // The descriptor is passed by reference and set to -1, so a second close does nothing and
    // cannot hit a number the system has since given to another file.
    if (fd != -1) {
        shutdown(fd, SHUT_RDWR);
        close(fd);
        fd = -1;
    }
}

// Takes over the descriptor, which Close or the destructor closes. The host stays empty for an
// accepted connection; Connect fills it in.
ConnSocket::ConnSocket(int fd) : m_fd(fd)
{
    m_host[0] = 0;
}

ConnSocket::~ConnSocket()
{
    ConnSocket::Close();
}

void ConnSocket::Close()
{
    shutClose(m_fd);
}

int ConnSocket::IsOpen()
{
    return m_fd != -1 ? 1 : 0;
}

// Zero has two meanings. With a nonzero waitMs it says the socket is ready, and a timeout gives
// -1. With waitMs 0 it says merely that no error was seen, ready or not, which is how the Send
// loops and the TLS Recv use it as a check for a dead connection.
int ConnSocket::Wait(int direction, unsigned waitMs)
{
    if (m_fd == -1)
        return -1;
    pollfd p = {m_fd, (short)(direction ? POLLOUT : POLLIN), 0};
    int rc = poll(&p, 1, (int)waitMs);
    if (rc < 0)
        return -1;
    if (rc == 0)
        return waitMs ? -1 : 0;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
        // Only the descriptor: a TLS session on it is freed by Close later.
        shutClose(m_fd);
        return -1;
    }
    return 0;
}

// IPv4 address of a dotted text or a host name (through the system resolver).
static bool resolveIpv4(const char *host, in_addr *out)
{
    // Dotted text is tried first, so an address needs no lookup; otherwise the first IPv4 result
    // is taken and the rest are not tried.
    if (inet_pton(AF_INET, host, out) == 1)
        return true;
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res)
        return false;
    bool ok = false;
    for (addrinfo *a = res; a; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
            *out = ((const sockaddr_in *)a->ai_addr)->sin_addr;
            ok = true;
            break;
        }
    }
    freeaddrinfo(res);
    return ok;
}

int ConnSocket::Connect(const char *host, uint16_t port)
{
    if (!host || !*host || port == 0 || m_fd == -1)
        return -1;
    // Remembered before the lookup because the TLS handshake later checks the server's certificate
    // against this very text.
    Str_copy(m_host, host, sizeof m_host);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (!resolveIpv4(host, &sa.sin_addr))
        return -1;

    // The descriptors made in this file are non-blocking, so connect normally reports EINPROGRESS
    // and the loop polls in steps of 100 ms until the outcome is known. The clock starts after
    // name resolution, whose time does not count towards the limit.
    uint32_t start = OsGetTickCount();
    uint32_t limit = profileTimeout();
    int err = connect(m_fd, (const sockaddr *)&sa, sizeof sa) == 0 ? 0 : errno;
    int unreachable = 0;
    while (err == EINPROGRESS || err == EHOSTUNREACH) {
        if (m_fd == -1)
            return -1;
        if (Wait(1, 100) == 0) {
            // Writable means that the attempt has ended, not that it succeeded; SO_ERROR tells
            // which. Zero leaves the loop as connected, and an error such as ECONNREFUSED leaves
            // it as failed.
            int soerr = 0;
            socklen_t len = sizeof soerr;
            if (getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0)
                soerr = errno;
            err = soerr;
        }
        if (err == EHOSTUNREACH) {
            if (++unreachable >= 3)
                break;
            if (m_fd == -1)
                return -1;
            err = connect(m_fd, (const sockaddr *)&sa, sizeof sa) == 0 ? 0 : errno;
            if (err == EALREADY)
                err = EINPROGRESS;
        } else if (err != 0 && elapsedSince(start) > limit) {
            // ETIME is not among the loop's conditions, so setting it ends the loop and the call
            // returns -1.
            err = ETIME;
        }
    }
    return err == 0 && m_fd != -1 ? 0 : -1;
}

// Sends all of count or fails; 0 means the kernel has taken every byte, not that the peer has read
// them. Every failure closes the socket, since part of the data may already be out and the stream
// could not be continued sensibly.
int ConnSocket::Send(const void *data, unsigned count)
{
    const char *p = (const char *)data;
    unsigned sent = 0;
    uint32_t lastProgress = OsGetTickCount();
    while (sent < count) {
        if (m_fd == -1 || Wait(1, 0) != 0) {
            Close();
            return -1;
        }
        ssize_t n = send(m_fd, p + sent, count - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += (unsigned)n;
            lastProgress = OsGetTickCount();
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The peer's window is full: wait until it takes more, at most 5000 ms since the
            // last progress.
            uint32_t spent = elapsedSince(lastProgress);
            if (spent > 5000) {
                Close();
                return -1;
            }
            pollfd pw = {m_fd, POLLOUT, 0};
            // At this point spent is at most 5000, so the wait lies between 1 and 5001 ms and
            // never becomes a busy loop. After a fruitless wait the next pass finds more than 5000
            // ms spent and gives up.
            poll(&pw, 1, (int)(5001 - spent));
            continue;
        }
        Close();
        return -1;
    }
    return 0;
}

// 1 when the peer has closed a socket that has nothing readable.
static bool peerClosed(int fd)
{
    char c;
    // MSG_PEEK leaves a byte that has just arrived in the socket for SSL_read. Only a result of 0
    // means closed; -1, as when nothing has come yet, does not.
    return recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Receives what is readable and, while the wait lasts and the buffer has room, sleeps in poll
// until more comes: no fixed sleeps, and one receive takes everything that is there.
int ConnSocket::Recv(void *buf, unsigned size, unsigned waitMs)
{
    char *p = (char *)buf;
    uint32_t start = OsGetTickCount();
    unsigned count = 0;
    for (;;) {
        if (m_fd == -1)
            return -1;
        if (count >= size)
            break;
        ssize_t n = recv(m_fd, p + count, size - count, MSG_DONTWAIT);
        if (n > 0) {
            count += (unsigned)n;
            continue;
        }
        if (n == 0) {
            Close(); // the peer has closed
            return -1;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            Close(); // reset or broken: the connection cannot be used again
            return -1;
        }
        // The wait covers the whole call and does not end with the first data. With size 100 and
        // waitMs 200, 40 bytes arriving after 50 ms are kept, poll sleeps the remaining 150 ms,
        // and the call returns 40 unless the buffer fills earlier.
        uint32_t spent = elapsedSince(start);
        if (spent >= waitMs)
            break;
        pollfd pr = {m_fd, POLLIN, 0};
        if (poll(&pr, 1, (int)(waitMs - spent)) < 0 && errno != EINTR)
            return -1;
        if (pr.revents & POLLNVAL) {
            // The system no longer knows this descriptor, so it is forgotten rather than closed.
            m_fd = -1;
            return -1;
        }
    }
    return (int)count;
}

// --- TLS connection ---------------------------------------------------------------------------

ConnSslSocket::ConnSslSocket(int fd) : ConnSocket(fd) {}

ConnSslSocket::~ConnSslSocket()
{
    ConnSslSocket::Close();
}

void ConnSslSocket::Close()
{
    // The TLS objects go before the descriptor. SSL_set_fd does not hand the descriptor to the
    // session, so SSL_free leaves it open for the base class to shut down and close.
    if (m_ssl) {
        SSL_free(m_ssl);
        m_ssl = nullptr;
    }
    if (m_ctx) {
        SSL_CTX_free(m_ctx);
        m_ctx = nullptr;
    }
    ConnSocket::Close();
}

// Runs the handshake in the role the settings give. The returned session still belongs to this
// object; null means failure, after which the caller is expected to delete the connection, as
// GetConnection does. A server must pass its listening descriptor, a client passes -1.
SSL *ConnSslSocket::Handshake(int listenFd, bool requireClientCert)
{
    const ConnSettings &s = g_settings;
    if (!m_ctx)
        m_ctx = Ssl_createContext(s.clientMode, s.sslType);
    if (!m_ctx || m_fd == -1)
        return nullptr;
    bool client = s.clientMode != 0;
    if (!client && listenFd == -1)
        return nullptr;
    m_ssl = SSL_new(m_ctx);
    if (!m_ssl)
        return nullptr;
    if (client) {
        SSL_set_verify(m_ssl, SSL_VERIFY_PEER, nullptr);
        // The chain alone proves nothing about who answered: the server must be the one we
        // asked for, by address or by name.
        if (m_host[0]) {
            in_addr a;
            if (inet_pton(AF_INET, m_host, &a) == 1) {
                X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_ssl), m_host);
            } else {
                // Besides the check of the certificate, the name is sent in the handshake so that
                // a server with several names can pick its certificate. This extension carries
                // host names, not addresses, hence the separate branch above.
                SSL_set1_host(m_ssl, m_host);
                SSL_set_tlsext_host_name(m_ssl, m_host);
            }
        }
    } else {
        // OpenSSL needs a session id context on a server that verifies clients, or resumed
        // sessions are refused. The listening descriptor's number serves as the value, so it is
        // the same for all connections of one endpoint.
        SSL_set_session_id_context(m_ssl, (const unsigned char *)&listenFd, sizeof listenFd);
        if (requireClientCert && !s.verifyPeer) {
            // the context has no CA yet: only a profile that asked for client checks loads it
            if (!loadCa(m_ctx, s)) {
                SSL_free(m_ssl);
                m_ssl = nullptr;
                return nullptr;
            }
            SSL_set_verify(m_ssl, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        }
    }
    SSL_set_fd(m_ssl, m_fd);

    uint32_t start = OsGetTickCount();
    uint32_t limit = profileTimeout();
    for (;;) {
        int rc = client ? SSL_connect(m_ssl) : SSL_accept(m_ssl);
        if (rc == 1)
            return m_ssl;
        int e = SSL_get_error(m_ssl, rc);
        // The limit is tested before each wait, so the last wait can run past it: a server with
        // the default 45000 ms may take about 50000 ms in all. A client that stays silent for 5000
        // ms is dropped earlier.
        if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) || elapsedSince(start) > limit)
            break;
        if (Wait(e == SSL_ERROR_WANT_WRITE, client ? limit : 5000) != 0)
            break;
    }
    SSL_free(m_ssl);
    m_ssl = nullptr;
    return nullptr;
}

int ConnSslSocket::Send(const void *data, unsigned count)
{
    const char *p = (const char *)data;
    unsigned sent = 0;
    uint32_t lastProgress = OsGetTickCount();
    while (sent < count) {
        if (m_fd == -1 || !m_ssl || Wait(1, 0) != 0) {
            Close();
            return -1;
        }
        // On a retry OpenSSL expects the same data again. This holds because sent moves only after
        // a successful write, so the next pass offers the same pointer and length.
        int n = SSL_write(m_ssl, p + sent, (int)(count - sent));
        if (n > 0) {
            sent += (unsigned)n;
            lastProgress = OsGetTickCount();
            continue;
        }
        int e = SSL_get_error(m_ssl, n);
        if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) &&
            elapsedSince(lastProgress) <= 5000 && Wait(e == SSL_ERROR_WANT_WRITE, 5000) == 0)
            continue;
        // After a failed TLS write the session cannot be used again.
        Close();
        return -1;
    }
    return 0;
}

int ConnSslSocket::Recv(void *buf, unsigned size, unsigned waitMs)
{
    char *p = (char *)buf;
    // Here waitMs does not make the call wait for a first byte: with nothing to read it returns at
    // once. It bounds the completion of a record that has begun to arrive, and is raised to at
    // least 5000, so 200 becomes 5000.
    uint32_t limit = waitMs < 5000 ? 5000 : waitMs;
    uint32_t start = OsGetTickCount();
    unsigned count = 0;
    while (count < size) {
        if (m_fd == -1 || !m_ssl || Wait(0, 0) != 0) {
            Close();
            return -1;
        }
        // SSL_pending counts bytes already decrypted, which poll and FIONREAD cannot see; FIONREAD
        // counts encrypted bytes still in the socket. Both have to be zero before the call may
        // conclude that nothing is there. The number itself is not used as a read size.
        int avail = SSL_pending(m_ssl);
        if (avail <= 0) {
            if (ioctl(m_fd, FIONREAD, &avail) != 0)
                avail = 0;
            if (avail <= 0) {
                if (peerClosed(m_fd)) {
                    Close();
                    return -1;
                }
                return (int)count;
            }
        }
        int n = SSL_read(m_ssl, p + count, (int)(size - count));
        if (n > 0) {
            count += (unsigned)n;
        } else {
            int e = SSL_get_error(m_ssl, n);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                // Records without application data (TLS 1.3 session tickets) were all there
                // was: nothing came, and the call does not wait for the first byte.
                int more = 0;
                if (e == SSL_ERROR_WANT_READ && count == 0 && SSL_pending(m_ssl) <= 0 &&
                    ioctl(m_fd, FIONREAD, &more) == 0 && more <= 0)
                    return 0;
                if (elapsedSince(start) > limit || Wait(e == SSL_ERROR_WANT_WRITE, limit) != 0)
                    return -1;
                continue;
            }
            // The peer's close notification, or a broken session: neither can be read again.
            Close();
            return -1;
        }
        if (elapsedSince(start) >= limit)
            break;
    }
    return (int)count;
}

// --- Endpoint ---------------------------------------------------------------------------------

ConnServ::ConnServ(const char *host, uint16_t port) : m_fd(-1), m_host(host), m_port(port), m_listening(false)
{
}

ConnServ::~ConnServ()
{
    Close();
}

// After this a server endpoint yields no more connections, because GetConnection does not open a
// new listening socket.
void ConnServ::Close()
{
    if (m_fd != -1) {
        close(m_fd);
        m_fd = -1;
    }
    m_listening = false;
}

// The host text is kept as a pointer and must outlive the endpoint. In client mode no socket is
// made here, since GetConnection opens one per attempt. In server mode the port is bound now, so a
// conflict shows at once, but listening starts with the first GetConnection.
ConnServ *ConnServ_create(const char *host, uint16_t port, const char *bindAddr)
{
    ConnServ *serv = new ConnServ(host, port);
    if (g_settings.clientMode)
        return serv;
    serv->m_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bindAddr && bindAddr[0] && inet_pton(AF_INET, bindAddr, &sa.sin_addr) != 1) {
        delete serv;
        return nullptr;
    }
    sa.sin_port = htons(port);
    if (serv->m_fd == -1 || setsockopt(serv->m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(serv->m_fd, (const sockaddr *)&sa, sizeof sa) != 0) {
        int e = errno; // the caller may tell a foreign address (EADDRNOTAVAIL) from a taken port
        delete serv;
        errno = e;
        return nullptr;
    }
    return serv;
}

static ConnSocket *wrap(int fd)
{
    if (g_settings.tlsOn)
        return new ConnSslSocket(fd);
    return new ConnSocket(fd);
}

// Null may simply mean that there is no new connection: nobody is waiting, the peer was not
// admitted, or the client's current one is still open. The caller owns a returned object and
// deletes it. In server mode current is not looked at.
ConnSocket *ConnServ::GetConnection(ConnSocket *current, Admit admit, void *ctx)
{
    int one = 1;
    if (!g_settings.clientMode) {
        if (m_fd == -1)
            return nullptr;
        if (!m_listening) {
            if (listen(m_fd, 1) != 0)
                return nullptr;
            m_listening = true;
        }
        sockaddr_in peer = {};
        socklen_t peerLen = sizeof peer;
        // The listening socket is non-blocking, so this returns at once when nobody waits. The
        // flags are given again because on Linux an accepted socket does not inherit them, and the
        // loops above rely on non-blocking calls.
        int c = accept4(m_fd, (sockaddr *)&peer, &peerLen, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c == -1)
            return nullptr;
        if (admit && !admit(ntohl(peer.sin_addr.s_addr), ctx)) {
            close(c);
            return nullptr;
        }
        setsockopt(c, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        ConnSocket *conn = wrap(c);
        if (g_settings.tlsOn && !static_cast<ConnSslSocket *>(conn)->Handshake(m_fd, m_requireClientCert)) {
            delete conn;
            return nullptr;
        }
        return conn;
    }
    if (!m_host || !*m_host || (current && current->IsOpen()))
        return nullptr;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd == -1)
        return nullptr;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ConnSocket *conn = wrap(fd);
    if (conn->Connect(m_host, m_port) != 0 ||
        (g_settings.tlsOn && !static_cast<ConnSslSocket *>(conn)->Handshake(-1))) {
        delete conn;
        return nullptr;
    }
    return conn;
}

// --- Free socket helpers ----------------------------------------------------------------------

int Sock_create(int domain, int type, int protocol)
{
    // Since the socket is non-blocking, a caller's connect may return EINPROGRESS and be completed
    // with Sock_wait.
    int fd = socket(domain, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (fd == -1)
        return -1;
    int one = 1;
    // The result is ignored, so a socket type without this TCP option is still returned.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void Sock_close(void *record)
{
    if (!record)
        return;
    // The record must begin with the int descriptor. It becomes -1 in the caller's own record, so
    // closing twice is harmless and Sock_wait then reports -3.
    int *fd = (int *)record;
    shutClose(*fd);
}

// Returns 0 when ready, -1 when poll fails, -2 on a timeout and -3 when the connection is gone. As
// in ConnSocket::Wait, 0 with waitMs 0 does not prove readiness. A null err is allowed and
// suppresses the text.
int Sock_wait(void *record, int forWrite, unsigned waitMs, char *err, size_t errSize)
{
    int *fd = (int *)record;
    if (!fd || *fd == -1) {
        if (err)
            Str_copy(err, "СОЕДИНЕНИЕ РАЗОРВАНО СЕРВЕРОМ", errSize);
        return -3;
    }
    pollfd p = {*fd, (short)(forWrite ? POLLOUT : POLLIN), 0};
    int rc = poll(&p, 1, (int)waitMs);
    if (rc < 0) {
        if (err)
            Str_format(err, errSize, "СБОЙ poll\nerror code %i", errno);
        return -1;
    }
    if (rc == 0) {
        if (waitMs == 0)
            return 0;
        if (err)
            Str_copy(err, "ПРЕВЫШЕН ТАЙМАУТ ОЖИДАНИЯ ОТВЕТА СЕРВЕРА", errSize);
        return -2;
    }
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
        if (err)
            Str_copy(err, "СОЕДИНЕНИЕ РАЗОРВАНО СЕРВЕРОМ", errSize);
        Sock_close(record);
        return -3;
    }
    return 0;
}

// Collects until the buffer is full, the peer closes or the limit for the whole call has passed.
// The descriptor stays open in every case, and 0 may mean silence, a closed peer or a descriptor
// of -1.
int Sock_recvTimed(int fd, unsigned limitMs, void *buf, size_t size)
{
    if (fd == -1)
        return 0;
    char *p = (char *)buf;
    size_t count = 0;
    uint32_t start = OsGetTickCount();
    while (count < size) {
        ssize_t n = recv(fd, p + count, size - count, MSG_DONTWAIT);
        if (n > 0) {
            count += (size_t)n;
        } else if (n == 0) {
            break;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            OsSleep(10);
        } else {
            // Bytes received before the error are still delivered; -1 is returned only when there
            // are none.
            if (count == 0)
                return -1;
            break;
        }
        // Tested after the receive, so even a limit of 0 makes one attempt. It also ends a call
        // whose peer keeps sending small pieces without filling the buffer.
        if (elapsedSince(start) > limitMs)
            break;
    }
    return (int)count;
}
