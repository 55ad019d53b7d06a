// The FTP and implicit-FTPS client: control connection, whole-reply reading, passive data
// connections to the control peer, TLS with session resumption on data connections, and the
// file operations of the auto-update.
#include "comms/clientftp.h"

#include "foundation/str.h"
#include "platform/os/os.h"
#include "platform/os/sandbox.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <ne_uri.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Speaks FTP over a control connection, m_ctrl, that lasts as long as the session, and opens a
// second, passive connection for each transfer. Open parses the URL, prepares TLS for ftps and
// logs in; each file operation then goes through StartOperation and either sends commands directly
// or lets Transfer run the sequence TYPE, PASV, verb, data, final reply. Commands and replies must
// stay in step, because a reply carries nothing that names its command, so after a failed transfer
// Resync reads the outstanding reply or closes the session. Server lines land in m_err and double
// as error texts.
const char kBoxTitle[] = "СОЕДИНЕНИЕ";
const char kCancelled[] = "ОБМЕН ПРЕРВАН";
const char kLost[] = "СОЕДИНЕНИЕ РАЗОРВАНО СЕРВЕРОМ ИЛИ СОЕДИНЕНИЕ ПОТЕРЯНО";
const uint32_t kCommandIdleMs = 1000;
const size_t kBlock = 4096;

// FTPS handshakes of all clients, and the client the verification callback serves.
std::mutex g_tlsMutex;
// OpenSSL's verification callback is given no client pointer, so the client in its handshake is
// published here while g_tlsMutex is held.
ClientFtp *g_verifyClient = nullptr;

// Key files are never unlocked by asking on the terminal.
int noPassphrase(char *, int, int, void *)
{
    // A length of 0 gives OpenSSL an empty passphrase, so a key encrypted under a real one fails
    // to load and InitSsl returns CLIENT_ERR_KEY.
    return 0;
}

// Waits up to ms for the descriptor to become readable, without touching the error text.
void pollRead(int fd, int ms)
{
    pollfd p = {fd, POLLIN, 0};
    poll(&p, 1, ms);
}

// Tests the characters from left to right and stops at the first non-digit, so a line shorter than
// three characters is not read past its terminator. 0 stands for "no code"; "227 Entering" gives 2
// * 100 + 2 * 10 + 7 = 227.
int replyCode(const char *line)
{
    if (!isdigit(static_cast<unsigned char>(line[0])) || !isdigit(static_cast<unsigned char>(line[1])) ||
        !isdigit(static_cast<unsigned char>(line[2])))
        return 0;
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

// The size a 150 answer announces, "... (1234 bytes)", or -1.
long long announcedSize(const char *line)
{
    // The last parenthesis is taken because a file name may contain one too: "a(1).bin (1234
    // bytes)" gives 1234. A value such as -5 wraps to a huge unsigned number, which the comparison
    // with LLONG_MAX turns into -1.
    const char *open = strrchr(line, '(');
    if (!open)
        return -1;
    char *end = nullptr;
    errno = 0;
    unsigned long long n = strtoull(open + 1, &end, 10);
    if (errno || end == open + 1 || strncmp(end, " bytes)", 7) != 0 || n > LLONG_MAX)
        return -1;
    return static_cast<long long>(n);
}

} // namespace

int ClientFtp_verifyCallback(int preverify, X509_STORE_CTX *ctx)
{
    // Called from inside a handshake, which runs under g_tlsMutex.
    return g_verifyClient ? g_verifyClient->VerifyCertificate(preverify, ctx) : preverify;
}

// --- Life cycle ------------------------------------------------------------------------------

ClientFtp::ClientFtp(sem_t *cancel, char *errBuf, size_t errSize)
    : ClientProto(cancel, errBuf, errSize), m_caPath(), m_certPath(), m_keyPath(), m_ctrl(-1),
      m_ctrlSsl(nullptr), m_tls(false), m_ctx(nullptr), m_server(), m_announced(-1)
{
    m_type = CLIENT_TYPE_FTP;
}

// QUIT is a courtesy whose result is ignored, but its answer line is written to the error buffer,
// so that buffer must still exist here. After a failed Open m_ctrl is already -1, the exchange is
// skipped and the reason for the failure stays in the buffer.
ClientFtp::~ClientFtp()
{
    if (m_ctrl != -1) {
        static const char quit[] = "QUIT\r\n";
        if (SendCommand(quit, sizeof quit - 1, kCommandIdleMs) >= 0) {
            char reply[REPLY_SIZE];
            ReadReply(reply, sizeof reply, 1000);
        }
    }
    CloseConnection(m_ctrl, m_ctrlSsl);
    if (m_ctx)
        SSL_CTX_free(m_ctx);
    m_ctx = nullptr;
    ERR_clear_error();
    std::lock_guard<std::mutex> lock(g_tlsMutex);
    if (g_verifyClient == this)
        g_verifyClient = nullptr;
}

const char *ClientFtp::NoSessionText() const
{
    return m_ctrl == -1 ? "СЕССИЯ FTP НЕ ОТКРЫТА" : nullptr;
}

// m_err is both an input and the destination, so the joined text is built aside first. When the
// whole grows too long its end is cut and the prefix survives.
void ClientFtp::Prefix(const char *prefix)
{
    char text[CLIENT_ERROR_SIZE];
    Str_format(text, sizeof text, "%s%s", prefix, m_err);
    Str_copy(m_err, text, m_errSize);
}

// --- TLS -------------------------------------------------------------------------------------

const char *ClientFtp::AppendSslErrors()
{
    unsigned long e;
    // Errors are taken off the queue even when they no longer fit, so it ends empty. The 1 counts
    // the line break: with m_errSize 512 and 500 characters present, a text of 10 fits (511) and
    // one of 11 is left out.
    while ((e = ERR_get_error()) != 0) {
        char text[256];
        ERR_error_string_n(e, text, sizeof text);
        size_t have = strlen(m_err);
        if (strlen(text) + have + 1 < m_errSize) {
            Str_cat(m_err, "\n", m_errSize);
            Str_cat(m_err, text, m_errSize);
        }
    }
    return m_err;
}

// Builds the context from which control and data channels are made. Each step runs only while rc
// is CLIENT_OK, so the first failure sets the code and the text, and the common exit frees the
// half-built context and nulls m_ctx. The local variable host holds a file path here, not a server
// name.
int ClientFtp::InitSsl(const char *certPath, const char *keyPath, const char *caPath)
{
    ERR_clear_error();
    m_ctx = SSL_CTX_new(TLS_client_method());
    if (!m_ctx) {
        SetError("СБОЙ SSL_CTX_new");
        AppendSslErrors();
        return CLIENT_ERR_NO_SESSION;
    }
    SSL_CTX_set_options(m_ctx, SSL_OP_ALL);
    SSL_CTX_set_default_passwd_cb(m_ctx, noPassphrase);
    SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER, ClientFtp_verifyCallback);

    int rc = CLIENT_OK;
    char host[SANDBOX_PATH_MAX];
    if (Str_notEmpty(certPath)) {
        if (!Sandbox_path(certPath, host, sizeof host) ||
            SSL_CTX_use_certificate_file(m_ctx, host, SSL_FILETYPE_PEM) != 1) {
            SetError("СБОЙ SSL_CTX_use_certificate_file");
            AppendSslErrors();
            rc = CLIENT_ERR_CERT;
        }
    }
    // Loaded behind the certificate, the key is checked against it: one that is not the
    // certificate's fails here rather than later inside a handshake.
    if (rc == CLIENT_OK && Str_notEmpty(keyPath)) {
        if (!Sandbox_path(keyPath, host, sizeof host) ||
            SSL_CTX_use_PrivateKey_file(m_ctx, host, SSL_FILETYPE_PEM) != 1) {
            SetError("СБОЙ SSL_CTX_use_RSAPrivateKey_file");
            AppendSslErrors();
            rc = CLIENT_ERR_KEY;
        }
    }
    if (rc == CLIENT_OK && Str_notEmpty(caPath)) {
        char ca[CLIENT_PATH_SIZE];
        Str_copy(ca, caPath, sizeof ca);
        rc = PrepareCaFile(ca, sizeof ca);
        if (rc == CLIENT_OK && (!Sandbox_path(ca, host, sizeof host) ||
                                SSL_CTX_load_verify_locations(m_ctx, host, nullptr) != 1)) {
            SetError("СБОЙ SSL_CTX_load_verify_locations");
            AppendSslErrors();
            rc = CLIENT_ERR_CA;
        }
    } else if (rc == CLIENT_OK) {
        SSL_CTX_set_default_verify_paths(m_ctx);
    }
    if (rc != CLIENT_OK) {
        SSL_CTX_free(m_ctx);
        m_ctx = nullptr;
    }
    ERR_clear_error();
    return rc;
}

// Passing preverify through leaves the decision to OpenSSL: a 0 ends the handshake, and
// OpenConnection then adds the verification text.
int ClientFtp::VerifyCertificate(int preverify, X509_STORE_CTX *)
{
    return preverify;
}

// --- Channels --------------------------------------------------------------------------------

void ClientFtp::CloseConnection(int &fd, SSL *&ssl)
{
    // SSL_free does not close the descriptor attached by SSL_set_fd, so the socket is closed
    // separately. The close alert is sent only while the descriptor is open, since a failed wait
    // may have set it to -1 with ssl still allocated. Both references come back empty, so a
    // repeated call does nothing.
    if (ssl) {
        if (fd != -1)
            SSL_shutdown(ssl);
        SSL_free(ssl);
        ssl = nullptr;
        ERR_clear_error();
    }
    CloseSocket(fd);
}

// Gives a connected channel, with TLS negotiated when m_tls is set, or leaves fd at -1 and ssl
// null. Both references are overwritten, so they must be empty on entry. On the control channel
// the handshake comes before the first FTP line, as implicit FTPS requires.
int ClientFtp::OpenConnection(int &fd, SSL *&ssl, const char *host, uint16_t port)
{
    // ConnectTcp refills m_server for data connections too. ParsePasv takes the address from there
    // and Transfer hands it back as host, so the control peer's address carries over from one
    // transfer to the next and only the port changes.
    fd = ConnectTcp(&m_server, host, port);
    if (fd < 0) {
        fd = -1;
        return -1;
    }
    if (!m_tls)
        return 0;

    ERR_clear_error();
    bool failed = false;
    ssl = m_ctx ? SSL_new(m_ctx) : nullptr;
    if (!ssl) {
        SetError("СБОЙ SSL_new");
        AppendSslErrors();
        CloseConnection(fd, ssl);
        return -1;
    }
    // The server certificate must name the host of the URL.
    const char *name = m_uri.host ? m_uri.host : host;
    // m_uri.host is used for data channels as well, where the host argument is just the numeric
    // address from ParsePasv; a certificate issued for a name would not match that.
    X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    in_addr probe;
    // An address is matched against the certificate's IP entries, a name against its host names.
    // Only a name is sent as SNI, which does not admit literal addresses.
    if (inet_pton(AF_INET, name, &probe) == 1)
        X509_VERIFY_PARAM_set1_ip_asc(param, name);
    else {
        X509_VERIFY_PARAM_set1_host(param, name, 0);
        SSL_set_tlsext_host_name(ssl, name);
    }

    {
        // Held for the whole handshake, waits included, because the callback runs inside
        // SSL_connect and must find this client. Handshakes of other FTPS clients wait meanwhile.
        std::lock_guard<std::mutex> lock(g_tlsMutex);
        g_verifyClient = this;
        SSL_set_verify(ssl, SSL_VERIFY_PEER, ClientFtp_verifyCallback);
        if (SSL_set_fd(ssl, fd) != 1) {
            SetError("СБОЙ SSL_set_fd");
            AppendSslErrors();
            failed = true;
        }
        // Comparing addresses tells a data channel from the control channel, so the latter must be
        // passed as m_ctrl itself and not as a copy. Data channels offer the control session for
        // resumption, which some FTPS servers demand before they accept the connection.
        if (!failed && &fd != &m_ctrl && m_ctrlSsl) {
            SSL_SESSION *session = SSL_get_session(m_ctrlSsl);
            if (session && SSL_set_session(ssl, session) != 1) {
                SetError("СБОЙ SSL_set_session");
                AppendSslErrors();
                failed = true;
            }
        }
        // start is not moved during the handshake, so the limit covers all its rounds. A single
        // wait may last m_timeoutMs too, so one begun just before the limit can bring the total to
        // nearly twice that.
        uint32_t start = OsGetTickCount();
        while (!failed) {
            if (IsCancelled()) {
                SetError("%s", kCancelled);
                failed = true;
                break;
            }
            int r = SSL_connect(ssl);
            if (r == 1)
                break;
            int e = SSL_get_error(ssl, r);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                if (OsGetTickCount() - start > m_timeoutMs) {
                    SetError("СБОЙ SSL_connect\nПРЕВЫШЕН ТАЙМАУТ ОЖИДАНИЯ ОТВЕТА СЕРВЕРА");
                    failed = true;
                } else if (WaitSocket(fd, e == SSL_ERROR_WANT_WRITE, static_cast<int>(m_timeoutMs)) != 0) {
                    failed = true;
                }
            } else if (e == SSL_ERROR_SSL) {
                SetError("СБОЙ SSL_connect");
                long v = SSL_get_verify_result(ssl);
                if (v != X509_V_OK)
                    Str_appendFormat(m_err, m_errSize, "\n%s", X509_verify_cert_error_string(v));
                AppendSslErrors();
                failed = true;
            } else {
                SetError("СБОЙ SSL_connect\nerror code %i (errno %i)", e, errno);
                failed = true;
            }
        }
    }
    if (failed) {
        ERR_clear_error();
        if (ssl) {
            SSL_free(ssl); // no close alert after a failed handshake
            ssl = nullptr;
        }
        CloseSocket(fd);
        return -1;
    }
    return 0;
}

// Sends the whole block, over TLS when ssl is set and over plain TCP otherwise. last moves with
// each partial success, so idleMs limits the time without progress and not the whole transfer. The
// result is clamped to INT_MAX, and callers test only its sign.
int ClientFtp::SendData(int &fd, SSL *&ssl, const char *data, size_t count, uint32_t idleMs)
{
    size_t sent = 0;
    uint32_t last = OsGetTickCount();
    while (sent < count) {
        if (fd == -1 || WaitSocket(fd, 1, 0) != 0) {
            SetError("%s", kLost);
            return -1;
        }
        if (IsCancelled()) {
            SetError("%s", kCancelled);
            return -1;
        }
        size_t chunk = count - sent;
        if (chunk > INT_MAX)
            chunk = INT_MAX;
        if (ssl) {
            int r = SSL_write(ssl, data + sent, static_cast<int>(chunk));
            if (r > 0) {
                sent += static_cast<size_t>(r);
                last = OsGetTickCount();
                continue;
            }
            int e = SSL_get_error(ssl, r);
            // The next round repeats the call with the same pointer and length, as OpenSSL
            // requires: sent has not moved, so chunk comes out the same. TLS may need to read in
            // the middle of a write, which is why the direction of the wait follows e.
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                if (OsGetTickCount() - last > idleMs) {
                    SetError("СБОЙ SSL_write\nПРЕВЫШЕН ТАЙМАУТ ОТПРАВКИ ДАННЫХ НА СЕРВЕР");
                    return -1;
                }
                if (WaitSocket(fd, e == SSL_ERROR_WANT_WRITE, static_cast<int>(idleMs)) != 0)
                    return -1;
                continue;
            }
            SetError("СБОЙ SSL_write\nerror code %i", e);
            ERR_clear_error();
            return -1;
        }
        // MSG_NOSIGNAL turns sending on a broken connection into an EPIPE error instead of a
        // SIGPIPE, which by default ends the process.
        ssize_t r = send(fd, data + sent, chunk, MSG_NOSIGNAL);
        if (r > 0) {
            sent += static_cast<size_t>(r);
            last = OsGetTickCount();
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p = {fd, POLLOUT, 0};
            poll(&p, 1, 50);
            if (idleMs != 0 && OsGetTickCount() - last > idleMs) {
                SetError("ПРЕВЫШЕН ТАЙМАУТ ОТПРАВКИ ДАННЫХ НА СЕРВЕР");
                return -1;
            }
            continue;
        }
        SetError("ОШИБКА ОТПРАВКИ ДАННЫХ (send %i)", errno);
        return -1;
    }
    return static_cast<int>(sent > INT_MAX ? INT_MAX : sent);
}

// --- Control channel -------------------------------------------------------------------------

int ClientFtp::SendCommand(const char *text, size_t len, uint32_t idleMs)
{
    return SendData(m_ctrl, m_ctrlSsl, text, len, idleMs);
}

// Returns the code, 0 when the server closed the connection or the line has no code, and -1 on
// failure. Reading byte by byte leaves whatever follows the newline for the next call, so no
// buffer has to survive between replies. On a returned code, line holds the last line of the reply
// without its line end.
int ClientFtp::ReadReply(char *line, size_t size, uint32_t idleMs)
{
    if (!line || size < 2)
        return -1;
    // One reply: a single "NNN text" line, or "NNN-" lines up to the line "NNN text".
    size_t n = 0;
    int multi = 0; // the code of an open multi-line reply
    uint32_t last = OsGetTickCount();
    line[0] = '\0';
    for (;;) {
        if (m_ctrl == -1 || WaitSocket(m_ctrl, 1, 0) != 0) {
            SetError("%s", kLost);
            return -1;
        }
        if (IsCancelled()) {
            SetError("%s", kCancelled);
            return -1;
        }
        char c;
        if (m_ctrlSsl) {
            int r = SSL_read(m_ctrlSsl, &c, 1);
            if (r <= 0) {
                int e = SSL_get_error(m_ctrlSsl, r);
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                    if (OsGetTickCount() - last > idleMs) {
                        SetError("СБОЙ SSL_read: ПРЕВЫШЕН ТАЙМАУТ ОЖИДАНИЯ ОТВЕТА СЕРВЕРА");
                        return -1;
                    }
                    if (WaitSocket(m_ctrl, e == SSL_ERROR_WANT_WRITE, static_cast<int>(idleMs)) != 0)
                        return -1;
                    continue;
                }
                if (e == SSL_ERROR_ZERO_RETURN) {
                    SetError("СОЕДИНЕНИЕ РАЗОРВАНО СЕРВЕРОМ");
                    return 0;
                }
                SetError("СБОЙ SSL_read: (error code %i)", e);
                ERR_clear_error();
                return -1;
            }
        } else {
            ssize_t r = recv(m_ctrl, &c, 1, MSG_DONTWAIT);
            if (r == 0) {
                SetError("СОЕДИНЕНИЕ РАЗОРВАНО СЕРВЕРОМ");
                return 0;
            }
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    if (OsGetTickCount() - last > idleMs) {
                        SetError("СБОЙ ОЖИДАНИЯ ОТВЕТА НА КОМАНДУ: ПРЕВЫШЕН ТАЙМАУТ ОЖИДАНИЯ ОТВЕТА СЕРВЕРА");
                        return -1;
                    }
                    pollRead(m_ctrl, 50);
                    continue;
                }
                SetError("ОШИБКА ПОЛУЧЕНИЯ ОТВЕТА СЕРВЕРА (err %i)", errno);
                return -1;
            }
        }
        last = OsGetTickCount();
        if (c != '\n') {
            if (n + 1 < size) // the rest of an over-long line is read and dropped
                line[n++] = c;
            continue;
        }
        if (n > 0 && line[n - 1] == '\r')
            --n;
        line[n] = '\0';
        n = 0;
        int code = replyCode(line);
        if (multi) {
            // For example, "230-Hello" sets multi to 230, "230-more" and free text are skipped,
            // and "230 Done" resets multi and is returned as 230. A line with a different code
            // inside the reply does not end it.
            if (code == multi && line[3] != '-')
                multi = 0; // the closing line
            else
                continue;
        } else if (code && line[3] == '-') {
            multi = code;
            continue;
        }
        if (code == 220)
            continue; // the greeting, read behind the first command
        // The server's line becomes the error text even for a positive answer, so a caller that
        // finds the code unacceptable already has its message. It also means that a text in m_err
        // is no sign of failure by itself; the return code decides.
        if (code > 0)
            Str_copy(m_err, line, m_errSize);
        return code;
    }
}

// Reads six numbers of 0 to 255 separated by commas. The last two give the port, high byte first:
// 195,149 means 195 * 256 + 149 = 50069. Port 0 is refused, and the address is returned as numeric
// text, which ConnectTcp takes without asking the resolver.
int ClientFtp::ParsePasv(const char *reply, char *host, size_t hostSize, uint16_t *port)
{
    if (!reply || !host || !port)
        return -1;
    const char *p = strchr(reply, '(');
    p = p ? p + 1 : reply;
    unsigned long v[6];
    for (int i = 0; i < 6; ++i) {
        while (*p == ' ')
            ++p;
        if (!isdigit(static_cast<unsigned char>(*p)))
            return -1;
        char *end = nullptr;
        v[i] = strtoul(p, &end, 10);
        if (v[i] > 255)
            return -1;
        p = end;
        if (i < 5) {
            while (*p == ' ')
                ++p;
            if (*p != ',')
                return -1;
            ++p;
        }
    }
    unsigned long pt = v[4] * 256 + v[5];
    if (pt == 0)
        return -1;
    // The four address numbers are not used: the data connection goes to the control peer.
    char text[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &m_server.sin_addr, text, sizeof text))
        return -1;
    Str_copy(host, text, hostSize);
    *port = static_cast<uint16_t>(pt);
    return 0;
}

// Produces a complete line with its CR LF and returns the length, or CLIENT_ERR_SEND with nothing
// sent. A line break inside arg would end the command early and make the rest a second one; a cut
// line would lack its end. The error texts name only the verb, so a password passed as arg does
// not show up in them.
int ClientFtp::FormatCommand(char *out, const char *verb, const char *arg)
{
    if (arg && strpbrk(arg, "\r\n")) {
        SetError("НЕДОПУСТИМЫЙ СИМВОЛ В КОМАНДЕ %s", verb);
        return CLIENT_ERR_SEND;
    }
    int len = arg ? Str_format(out, CMD_SIZE, "%s %s\r\n", verb, arg) : Str_format(out, CMD_SIZE, "%s\r\n", verb);
    if (len < 0 || len >= CMD_SIZE) {
        SetError("СЛИШКОМ ДЛИННАЯ КОМАНДА %s", verb);
        return CLIENT_ERR_SEND;
    }
    return len;
}

// The result mixes three kinds of value: a code from the server, the 0 or -1 of ReadReply when
// there is no usable answer, and CLIENT_ERR_SEND when the command did not go out. The file
// operations single out the last and judge the others with accepted and Refused. reply must hold
// REPLY_SIZE bytes.
int ClientFtp::Command(const char *verb, const char *arg, char *reply)
{
    char cmd[CMD_SIZE];
    int len = FormatCommand(cmd, verb, arg);
    if (len < 0)
        return len;
    if (SendCommand(cmd, static_cast<size_t>(len), kCommandIdleMs) < 0)
        return CLIENT_ERR_SEND;
    return ReadReply(reply, REPLY_SIZE, m_timeoutMs);
}

int ClientFtp::Refused(int code)
{
    return code >= 100 ? CLIENT_ERR_STATUS : CLIENT_ERR_REPLY;
}

// Takes in 1xx and 3xx as well as 2xx, because 150 opens a transfer and 331 or 350 asks for the
// next command.
static bool accepted(int code)
{
    return code >= 100 && code <= 399;
}

// A chain in which each command needs the one before it accepted, so code and m_err keep the
// refusal that stopped it. The greeting is not awaited; ReadReply skips it while looking for the
// answer to USER. PASS is sent even when USER alone was answered with 230.
int ClientFtp::Login(const char *host, uint16_t port, const char *dir, const char *user,
                     const char *password)
{
    if (OpenConnection(m_ctrl, m_ctrlSsl, host, port) != 0)
        return -1;
    char reply[REPLY_SIZE];
    int code = Command("USER", user ? user : "", reply);
    if (accepted(code))
        code = Command("PASS", password ? password : "", reply);
    if (accepted(code) && m_tls) {
        // PROT is valid only after PBSZ. A server that rejects the size 4096 with 501 is asked
        // again with 0. PROT P then makes it expect TLS on data connections, matching what
        // OpenConnection does when m_tls is set.
        code = Command("PBSZ", "4096", reply);
        if (code == 501)
            code = Command("PBSZ", "0", reply);
        if (accepted(code))
            code = Command("PROT", "P", reply);
    }
    if (accepted(code) && Str_notEmpty(dir))
        code = Command("CWD", dir, reply);
    if (accepted(code))
        return 0;

    // A code of 100 or more means that the server is still answering, so QUIT can be sent. Its
    // reply would overwrite m_err, so the refusal is set aside and put back.
    if (m_ctrl != -1 && code >= 100) {
        char kept[CLIENT_ERROR_SIZE];
        Str_copy(kept, m_err, sizeof kept);
        static const char quit[] = "QUIT\r\n";
        if (SendCommand(quit, sizeof quit - 1, kCommandIdleMs) >= 0)
            ReadReply(reply, sizeof reply, 1000);
        Str_copy(m_err, kept, m_errSize);
    }
    CloseConnection(m_ctrl, m_ctrlSsl);
    return -1;
}

// --- Open ------------------------------------------------------------------------------------

int ClientFtp::Open(igUI *ui, const char *url, const char *user, const char *password,
                    const char *certDir, const char *caFile, const char *certFile,
                    const char *keyFile, uint32_t timeoutMs)
{
    // Whatever an earlier Open left is dropped before the new URL is parsed, so a client can be
    // opened again. After a failure m_ctrl is -1, m_ctx null and m_uri empty, and NoSessionText
    // makes later file operations fail until another Open succeeds.
    Client_joinName(certDir, caFile, m_caPath, sizeof m_caPath);
    Client_joinName(certDir, certFile, m_certPath, sizeof m_certPath);
    Client_joinName(certDir, keyFile, m_keyPath, sizeof m_keyPath);
    ClearError();
    m_lastStatus = 0;
    m_timeoutMs = timeoutMs;
    CloseConnection(m_ctrl, m_ctrlSsl);
    if (m_ctx) {
        SSL_CTX_free(m_ctx);
        m_ctx = nullptr;
    }
    FreeUri();

    if (!url) {
        SetError("НЕ ЗАДАН URL ДЛЯ FTP СОЕДИНЕНИЯ");
        return CLIENT_ERR_ARGS;
    }
    ShowBox(ui, kBoxTitle, "ИНИЦИАЛИЗАЦИЯ FTP СОЕДИНЕНИЯ");
    bool parsed = ne_uri_parse(url, &m_uri) == 0;
    if (parsed && m_uri.port == 0)
        m_uri.port = m_uri.scheme && strcmp(m_uri.scheme, "ftps") == 0 ? 990 : 21;
    if (!parsed || !Str_notEmpty(m_uri.scheme) || !Str_notEmpty(m_uri.host)) {
        SetError("НЕ УДАЛОСЬ РАЗОБРАТЬ URL:\n%s", url);
        FreeUri();
        return CLIENT_ERR_BAD_URL;
    }
    if (strcmp(m_uri.scheme, "ftp") != 0 && strcmp(m_uri.scheme, "ftps") != 0) {
        // Explicit TLS ("ftpes") and the like are not served, never spoken as plain FTP.
        SetError("ПРОТОКОЛ НЕ ПОДДЕРЖИВАЕТСЯ ПРИЛОЖЕНИЕМ");
        FreeUri();
        return CLIENT_ERR_BAD_URL;
    }
    // The log-in lines must not carry a second command.
    for (const char *field : {user, password, static_cast<const char *>(m_uri.path)}) {
        if (field && strpbrk(field, "\r\n")) {
            SetError("НЕДОПУСТИМЫЙ СИМВОЛ В ПАРАМЕТРАХ FTP СОЕДИНЕНИЯ");
            FreeUri();
            return CLIENT_ERR_CONNECT;
        }
    }

    int rc = CLIENT_OK;
    m_tls = strcmp(m_uri.scheme, "ftps") == 0;
    if (m_tls)
        rc = InitSsl(m_certPath, m_keyPath, m_caPath);
    if (rc == CLIENT_OK) {
        // The URL's path names the directory to change to; "/" alone changes nothing.
        const char *dir = m_uri.path && strcmp(m_uri.path, "/") != 0 ? m_uri.path : "";
        if (Login(m_uri.host, static_cast<uint16_t>(m_uri.port), dir, user, password) < 0)
            rc = CLIENT_ERR_CONNECT;
    }
    if (rc != CLIENT_OK) {
        if (m_ctx) {
            SSL_CTX_free(m_ctx);
            m_ctx = nullptr;
        }
        FreeUri();
    }
    return rc;
}

// --- Data transfers --------------------------------------------------------------------------

ssize_t ClientFtp::ReadData(int &fd, SSL *ssl, char *into, size_t room, uint32_t idleMs, uint32_t last)
{
    // Gives a byte count, 0 at the regular end of the data, or a CLIENT_ code with its text set.
    // last comes from the caller and marks the previous block, so the idle limit runs on through
    // the retries here and is renewed only when data arrive.
    for (;;) {
        if (fd == -1)
            return CLIENT_ERR_RECV; // a wait saw the connection fail; its text is set
        if (IsCancelled()) {
            SetError("%s", kCancelled);
            return CLIENT_ERR_CANCELLED;
        }
        if (ssl) {
            int r = SSL_read(ssl, into, static_cast<int>(room));
            if (r > 0)
                return r;
            int e = SSL_get_error(ssl, r);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                if (OsGetTickCount() - last > idleMs) {
                    SetError("СБОЙ SSL_read\nПРЕВЫШЕН ТАЙМАУТ ОЖИДАНИЯ ДАННЫХ СЕРВЕРА");
                    return CLIENT_ERR_RECV;
                }
                if (WaitSocket(fd, e == SSL_ERROR_WANT_WRITE, static_cast<int>(idleMs)) != 0)
                    return CLIENT_ERR_RECV;
                continue;
            }
            // Over TLS only the close alert counts as the end; a connection dropped without it
            // falls through to the error below, so a truncated file is not taken for a whole one.
            // Plain FTP has no such mark, and there the receivers compare the count with
            // m_announced when the server gave one.
            if (e == SSL_ERROR_ZERO_RETURN)
                return 0; // the server's close alert: the data are complete
            SetError("СБОЙ SSL_read: ОБРЫВ СОЕДИНЕНИЯ ДАННЫХ (error code %i)", e);
            ERR_clear_error();
            return CLIENT_ERR_RECV;
        }
        ssize_t r = recv(fd, into, room, MSG_DONTWAIT);
        if (r >= 0)
            return r; // 0: orderly close
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            SetError("ОБРЫВ СОЕДИНЕНИЯ ДАННЫХ (err %i)", errno);
            return CLIENT_ERR_RECV;
        }
        if (OsGetTickCount() - last > idleMs) {
            SetError("ПРЕВЫШЕН ТАЙМАУТ ОЖИДАНИЯ ДАННЫХ СЕРВЕРА");
            return CLIENT_ERR_RECV;
        }
        pollRead(fd, 100);
    }
}

// Writes to the temporary name and leaves the file there on success; Transfer renames it once the
// server has confirmed. A failure after opening removes it, so localPath keeps its old content.
// The data channel is closed on both exits.
int ClientFtp::ReceiveToFile(igUI *ui, int &fd, SSL *&ssl, const char *localPath, uint32_t idleMs)
{
    char tmp[SANDBOX_PATH_MAX];
    int out = Client_tempPath(localPath, tmp, sizeof tmp) ? Sandbox_open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644) : -1;
    if (out < 0) {
        SetError("ОШИБКА ОТКРЫТИЯ ФАЙЛА\n%s", localPath);
        CloseConnection(fd, ssl);
        return CLIENT_ERR_LOCAL_OPEN;
    }
    char block[kBlock];
    long long total = 0;
    int result = CLIENT_OK;
    uint32_t last = OsGetTickCount(), lastBox = last;
    for (;;) {
        ssize_t got = ReadData(fd, ssl, block, sizeof block, idleMs, last);
        if (got <= 0) {
            result = static_cast<int>(got); // 0: the data are complete
            break;
        }
        if (!Client_writeAll(out, block, static_cast<size_t>(got))) {
            SetError("ОШИБКА ЗАПИСИ В ФАЙЛ\n%s", localPath);
            result = CLIENT_ERR_LOCAL_WRITE;
            break;
        }
        total += got;
        last = OsGetTickCount();
        if (ui && last - lastBox > 1000) {
            char text[256];
            Str_format(text, sizeof text, "ЗАГРУЖЕНО:\n%u\nБАЙТ", static_cast<unsigned>(total));
            ShowBox(ui, "ЗАГРУЗКА", text);
            lastBox = OsGetTickCount();
        }
    }
    // An early close of a plain connection looks like a normal end. If 1234 bytes were announced
    // and 1000 came, this is where it shows.
    if (result == CLIENT_OK && m_announced >= 0 && total != m_announced) {
        SetError("ПОЛУЧЕНО %lld ИЗ %lld БАЙТ", total, m_announced);
        result = CLIENT_ERR_RECV;
    }
    if (result == CLIENT_OK && total > INT_MAX) {
        SetError("СЛИШКОМ БОЛЬШОЙ ФАЙЛ\n%s", localPath);
        result = CLIENT_ERR_RECV;
    }
    if (result == CLIENT_OK && (fsync(out) != 0 || close(out) != 0)) {
        out = -1;
        SetError("ОШИБКА ЗАПИСИ В ФАЙЛ\n%s", localPath);
        result = CLIENT_ERR_LOCAL_WRITE;
    } else if (out >= 0 && result != CLIENT_OK) {
        close(out);
    }
    if (result != CLIENT_OK)
        Sandbox_unlink(tmp);
    CloseConnection(fd, ssl);
    return result == CLIENT_OK ? static_cast<int>(total) : result;
}

int ClientFtp::ReceiveToBuffer(igUI *ui, int &fd, SSL *&ssl, char *buf, size_t size, uint32_t idleMs)
{
    size_t total = 0;
    int result = CLIENT_OK;
    uint32_t last = OsGetTickCount(), lastBox = last;
    char spare; // a byte behind a full buffer means the file does not fit
    for (;;) {
        // With a 10-byte buffer and total at 10, the next read goes to spare: 0 means that the
        // file fitted exactly, 1 that it was longer. Otherwise the two cases could not be told
        // apart.
        char *into = total < size ? buf + total : &spare;
        size_t room = total < size ? size - total : 1;
        if (room > kBlock)
            room = kBlock;
        ssize_t got = ReadData(fd, ssl, into, room, idleMs, last);
        if (got <= 0) {
            result = static_cast<int>(got); // 0: the data are complete
            break;
        }
        if (into == &spare) {
            SetError("ФАЙЛ НЕ ПОМЕЩАЕТСЯ В БУФЕР (%u БАЙТ)", static_cast<unsigned>(size));
            result = CLIENT_ERR_RECV;
            break;
        }
        total += static_cast<size_t>(got);
        last = OsGetTickCount();
        if (ui && last - lastBox > 1000) {
            char text[256];
            Str_format(text, sizeof text, "ЗАГРУЖЕНО:\n%u\nБАЙТ", static_cast<unsigned>(total));
            ShowBox(ui, "ЗАГРУЗКА", text);
            lastBox = OsGetTickCount();
        }
    }
    if (result == CLIENT_OK && m_announced >= 0 && static_cast<long long>(total) != m_announced) {
        SetError("ПОЛУЧЕНО %u ИЗ %lld БАЙТ", static_cast<unsigned>(total), m_announced);
        result = CLIENT_ERR_RECV;
    }
    CloseConnection(fd, ssl);
    return result == CLIENT_OK ? static_cast<int>(total > INT_MAX ? INT_MAX : total) : result;
}

// Closing the data connection is what marks the end of the file for the server. There is no result
// to return, since the 226 that Transfer reads afterwards decides whether the upload succeeded.
void ClientFtp::FinishUpload(int &fd, SSL *&ssl, uint32_t idleMs)
{
    if (ssl) {
        if (fd != -1)
            SSL_shutdown(ssl);
        SSL_free(ssl);
        ssl = nullptr;
        ERR_clear_error();
    }
    if (fd == -1)
        return;
    // Our FIN after the last byte; then wait for the server's close, so that nothing it has not
    // read yet is lost to a reset caused by data of its own that we leave unread.
    shutdown(fd, SHUT_WR);
    uint32_t start = OsGetTickCount();
    char sink[512];
    // start stays fixed, so a server that keeps sending cannot hold the loop much beyond idleMs.
    // Received bytes, a TLS close alert among them, are thrown away.
    while (OsGetTickCount() - start <= idleMs) {
        ssize_t r = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            break;
        if (r < 0)
            pollRead(fd, 100);
    }
    close(fd);
    fd = -1;
}

int ClientFtp::SendFile(igUI *ui, int &fd, SSL *&ssl, const char *localPath, uint32_t idleMs)
{
    struct stat sb;
    // UploadFile has made this test already, but the file can vanish or be emptied while the
    // commands in between are exchanged.
    if (Sandbox_stat(localPath, &sb) != 0 || sb.st_size <= 0) {
        SetError("НЕ НАЙДЕН ФАЙЛ ИЛИ ФАЙЛ ПУСТОЙ\n%s", localPath);
        CloseConnection(fd, ssl);
        return CLIENT_ERR_LOCAL_EMPTY;
    }
    int in = Sandbox_open(localPath, O_RDONLY);
    if (in < 0) {
        SetError("ОШИБКА ОТКРЫТИЯ ФАЙЛА\n%s", localPath);
        CloseConnection(fd, ssl);
        return CLIENT_ERR_LOCAL_OPEN;
    }
    // The amount is fixed at the size just found: bytes appended later are not sent, and a file
    // that shrinks makes read return 0, which ends in CLIENT_ERR_LOCAL_READ.
    long long left = sb.st_size;
    int result = CLIENT_OK;
    uint32_t lastBox = OsGetTickCount();
    char block[kBlock];
    while (left > 0) {
        size_t want = left > static_cast<long long>(sizeof block) ? sizeof block : static_cast<size_t>(left);
        ssize_t n = read(in, block, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            SetError("ОШИБКА ЧТЕНИЯ ФАЙЛА\n%s", localPath);
            result = CLIENT_ERR_LOCAL_READ;
            break;
        }
        if (SendData(fd, ssl, block, static_cast<size_t>(n), idleMs) < 0) {
            result = CLIENT_ERR_SEND_DATA;
            break;
        }
        left -= n;
        if (ui && OsGetTickCount() - lastBox > 1000) {
            char text[256];
            Str_format(text, sizeof text, "ОСТАЛОСЬ ВЫГРУЗИТЬ:\n%u\nБАЙТ", static_cast<unsigned>(left));
            ShowBox(ui, "ВЫГРУЗКА", text);
            lastBox = OsGetTickCount();
        }
    }
    close(in);
    if (result == CLIENT_OK)
        FinishUpload(fd, ssl, idleMs);
    else
        CloseConnection(fd, ssl);
    return result;
}

// After a failed transfer the server may still owe a reply, for example 426 or 226. Left unread,
// it would be taken for the answer to the next command, so it is read here with a limit of 1000
// ms. m_err is saved around the read to keep the original cause. When no code arrives the session
// is closed, and later operations report that it is not open.
void ClientFtp::Resync()
{
    if (m_ctrl == -1)
        return;
    char kept[CLIENT_ERROR_SIZE];
    Str_copy(kept, m_err, sizeof kept);
    char reply[REPLY_SIZE];
    int code = ReadReply(reply, sizeof reply, 1000);
    Str_copy(m_err, kept, m_errSize);
    if (code < 100)
        CloseConnection(m_ctrl, m_ctrlSsl); // out of step otherwise: the next reply is unknown
}

// Runs the sequence shared by RETR, STOR and LIST. The pointers choose the local end: data is sent
// from memory, buf receives into memory, and localPath is the file to send for STOR or to write
// for the other verbs. parseText is a format whose %s receives the PASV reply. Downloads return
// their byte count, uploads 0.
int ClientFtp::Transfer(igUI *ui, const char *verb, const char *remote, const char *localPath,
                        char *buf, size_t size, const char *data, size_t count, const char *parseText)
{
    char reply[REPLY_SIZE];
    int code = Command("TYPE", "I", reply);
    // -1 is ReadReply's failure here, not CLIENT_ERR_ARGS, and has to reach Refused to become
    // CLIENT_ERR_REPLY. The other negative value, CLIENT_ERR_SEND, is passed on as it is.
    if (code < 0 && code != -1)
        return code;
    if (!accepted(code))
        return Refused(code);
    code = Command("PASV", nullptr, reply);
    if (code < 0 && code != -1)
        return code;
    if (code != 227)
        return Refused(code);
    char host[INET_ADDRSTRLEN];
    uint16_t port = 0;
    if (ParsePasv(reply, host, sizeof host, &port) != 0) {
        SetError(parseText, reply);
        return CLIENT_ERR_REPLY;
    }
    char cmd[CMD_SIZE];
    int len = FormatCommand(cmd, verb, remote);
    if (len < 0)
        return len;
    if (SendCommand(cmd, static_cast<size_t>(len), kCommandIdleMs) < 0)
        return CLIENT_ERR_SEND;

    bool upload = localPath ? strcmp(verb, "STOR") == 0 : data != nullptr;
    int dfd = -1;
    SSL *dssl = nullptr;
    // The verb has gone out, but its first reply is read only after connecting, because a passive
    // server may hold back the 150 until the client's data connection has arrived.
    int open = OpenConnection(dfd, dssl, host, port);
    if (open != 0 && upload) {
        Resync();
        return CLIENT_ERR_REPLY;
    }
    code = ReadReply(reply, sizeof reply, m_timeoutMs);
    if (!accepted(code)) {
        CloseConnection(dfd, dssl);
        return Refused(code);
    }
    if (open != 0) {
        Resync();
        return CLIENT_ERR_REPLY;
    }
    // Only RETR names a file whose size can be compared; for LIST and STOR the -1 switches the
    // check off. The reset after the transfer keeps one file's size from being applied to the
    // next.
    m_announced = strcmp(verb, "RETR") == 0 ? announcedSize(reply) : -1;

    int result;
    if (upload && data) {
        result = SendData(dfd, dssl, data, count, m_timeoutMs) < 0 ? CLIENT_ERR_SEND_DATA : CLIENT_OK;
        if (result == CLIENT_OK)
            FinishUpload(dfd, dssl, m_timeoutMs);
        else
            CloseConnection(dfd, dssl);
    } else if (upload) {
        result = SendFile(ui, dfd, dssl, localPath, m_timeoutMs);
    } else if (buf) {
        result = ReceiveToBuffer(ui, dfd, dssl, buf, size, m_timeoutMs);
    } else {
        result = ReceiveToFile(ui, dfd, dssl, localPath, m_timeoutMs);
    }
    m_announced = -1;
    if (result < 0) {
        Resync();
        return result;
    }
    code = ReadReply(reply, sizeof reply, m_timeoutMs);
    if (!buf && !upload) {
        // The received file replaces the local one only once the server confirms it complete.
        char tmp[SANDBOX_PATH_MAX];
        Client_tempPath(localPath, tmp, sizeof tmp); // fits: the reception opened it
        // Only 226 lets the temporary file replace localPath; after any other code, or none, it is
        // deleted and the earlier local file remains.
        if (code != 226) {
            Sandbox_unlink(tmp);
        } else if (Sandbox_rename(tmp, localPath) != 0) {
            Sandbox_unlink(tmp);
            SetError("ОШИБКА ЗАПИСИ В ФАЙЛ\n%s", localPath);
            return CLIENT_ERR_LOCAL_WRITE;
        }
    }
    if (code != 226)
        return Refused(code);
    return result;
}

// --- File operations -------------------------------------------------------------------------

int ClientFtp::DownloadFile(igUI *ui, const char *remote, const char *localPath)
{
    int start = StartOperation(ui, !remote || !Str_notEmpty(localPath),
                               "НЕ ЗАДАНЫ ПАРАМЕТРЫ ДЛЯ ЗАГРУЗКИ ФАЙЛА", "ЗАГРУЗКА ФАЙЛА", remote);
    if (start != CLIENT_OK)
        return start;
    int r = Transfer(ui, "RETR", remote, localPath, nullptr, 0, nullptr, 0, "НЕ УДАЛОСЬ РАЗОБРАТЬ ОТВЕТ:\n%s");
    if (r < 0)
        Prefix("ОШИБКА ПРИ ЗАГРУЗКЕ ФАЙЛА\n");
    return r;
}

int ClientFtp::DownloadBuffer(igUI *ui, const char *remote, char *buf, size_t size)
{
    int start = StartOperation(ui, !remote || !buf || size == 0,
                               "НЕ ЗАДАНЫ ПАРАМЕТРЫ ДЛЯ ЗАГРУЗКИ ФАЙЛА", "ЗАГРУЗКА ФАЙЛА", remote);
    if (start != CLIENT_OK)
        return start;
    int r = Transfer(ui, "RETR", remote, nullptr, buf, size, nullptr, 0, "НЕ УДАЛОСЬ РАЗОБРАТЬ ОТВЕТ:\n%s");
    if (r < 0)
        Prefix("ОШИБКА ПРИ ЗАГРУЗКЕ ФАЙЛА\n");
    return r;
}

int ClientFtp::UploadFile(igUI *ui, const char *remote, const char *localPath)
{
    // With what null StartOperation shows no box; the box comes further down, once the local file
    // has been checked.
    int start = StartOperation(ui, !remote || !Str_notEmpty(localPath),
                               "НЕ ЗАДАНЫ ПАРАМЕТРЫ ДЛЯ ВЫГРУЗКИ ФАЙЛА", nullptr, nullptr);
    if (start != CLIENT_OK)
        return start;
    // An empty or missing file is refused before anything goes on the wire.
    struct stat sb;
    if (Sandbox_stat(localPath, &sb) != 0 || sb.st_size <= 0) {
        SetError("НЕ НАЙДЕН ФАЙЛ ИЛИ ФАЙЛ ПУСТОЙ\n%s", localPath);
        Prefix("ОШИБКА ПРИ ВЫГРУЗКЕ ФАЙЛА\n");
        return CLIENT_ERR_LOCAL_EMPTY;
    }
    char text[512];
    Str_format(text, sizeof text, "ВЫГРУЗКА ФАЙЛА:\n%s", remote);
    ShowBox(ui, kBoxTitle, text);
    int r = Transfer(ui, "STOR", remote, localPath, nullptr, 0, nullptr, 0,
                     "PASV, НЕ УДАЛОСЬ РАЗОБРАТЬ ОТВЕТ:\n%s");
    if (r < 0)
        Prefix("ОШИБКА ПРИ ВЫГРУЗКЕ ФАЙЛА\n");
    return r < 0 ? r : 0;
}

int ClientFtp::UploadBuffer(igUI *ui, const char *remote, const char *data, size_t count)
{
    int start = StartOperation(ui, !remote || !data || count == 0,
                               "НЕ ЗАДАНЫ ПАРАМЕТРЫ ДЛЯ ВЫГРУЗКИ ФАЙЛА", "ВЫГРУЗКА ФАЙЛА", remote);
    if (start != CLIENT_OK)
        return start;
    int r = Transfer(ui, "STOR", remote, nullptr, nullptr, 0, data, count, "НЕ УДАЛОСЬ РАЗОБРАТЬ ОТВЕТ:\n%s");
    if (r < 0)
        Prefix("ОШИБКА ПРИ ВЫГРУЗКЕ ФАЙЛА\n");
    return r < 0 ? r : 0;
}

// LIST without an argument lists the server's current directory, the one Login changed to when the
// URL had a path. With a localPath, Transfer treats any verb but STOR as a download, so the
// listing arrives like a file, through the temporary name.
int ClientFtp::ListDirectory(igUI *ui, const char *localPath)
{
    int start = StartOperation(ui, !Str_notEmpty(localPath),
                               "НЕ ЗАДАНЫ ПАРАМЕТРЫ ДЛЯ ЗАГРУЗКИ ФАЙЛА",
                               "ЗАГРУЗКА СПИСКА ФАЙЛОВ КАТАЛОГА", nullptr);
    if (start != CLIENT_OK)
        return start;
    int r = Transfer(ui, "LIST", nullptr, localPath, nullptr, 0, nullptr, 0, "НЕ УДАЛОСЬ РАЗОБРАТЬ ОТВЕТ:\n%s");
    if (r < 0)
        Prefix("ОШИБКА ПРИ ПОЛУЧЕНИИ СПИСКА ФАЙЛОВ\n");
    return r;
}

int ClientFtp::DeleteFile(igUI *ui, const char *remote)
{
    int start = StartOperation(ui, !remote,
                               "НЕ ЗАДАНЫ ПАРАМЕТРЫ ДЛЯ УДАЛЕНИЯ ФАЙЛА", "УДАЛЕНИЕ ФАЙЛА", remote);
    if (start != CLIENT_OK)
        return start;
    char reply[REPLY_SIZE];
    int code = Command("DELE", remote, reply);
    int r = code == CLIENT_ERR_SEND ? code : accepted(code) ? CLIENT_OK : Refused(code);
    if (r < 0)
        Prefix("ОШИБКА ПРИ УДАЛЕНИИ ФАЙЛА\n");
    return r;
}

int ClientFtp::GetFileSize(igUI *ui, const char *remote)
{
    int start = StartOperation(ui, !remote,
                               "НЕ ЗАДАНЫ ПАРАМЕТРЫ ДЛЯ ПРОВЕРКИ ФАЙЛА", "ПРОВЕРКА ФАЙЛА", remote);
    if (start != CLIENT_OK)
        return start;
    char reply[REPLY_SIZE];
    int r;
    // The size a server reports can depend on the transfer type, so binary is selected first to
    // get the plain byte count.
    int code = Command("TYPE", "I", reply);
    if (code == CLIENT_ERR_SEND)
        r = code;
    else if (!accepted(code))
        r = Refused(code);
    else {
        code = Command("SIZE", remote, reply);
        if (code == CLIENT_ERR_SEND)
            r = code;
        else if (code != 213)
            r = Refused(code);
        else {
            char *end = nullptr;
            errno = 0;
            // For "213 1048576" parsing starts at offset 4. The digit test refuses signs and
            // blanks that strtoull would accept; end then stays null, which is reported below as
            // an unreadable reply. "213 0" is valid and gives 0.
            unsigned long long n = reply[3] == ' ' && isdigit(static_cast<unsigned char>(reply[4]))
                                       ? strtoull(reply + 4, &end, 10)
                                       : 0;
            if (!end || errno || n > INT_MAX) {
                SetError("НЕ УДАЛОСЬ РАЗОБРАТЬ ОТВЕТ:\n%s", reply);
                r = CLIENT_ERR_REPLY;
            } else {
                r = static_cast<int>(n);
            }
        }
    }
    if (r < 0)
        Prefix("ОШИБКА ПРИ ПОЛУЧЕНИИ РАЗМЕРА ФАЙЛА\n");
    return r;
}

int ClientFtp::MoveFile(igUI *ui, const char *remote, const char *newRemote)
{
    int start = StartOperation(ui, !remote || !newRemote,
                               "НЕ ЗАДАНЫ ПАРАМЕТРЫ ДЛЯ ПЕРЕМЕЩЕНИЯ ФАЙЛА", "ПЕРЕМЕЩЕНИЕ ФАЙЛА", remote);
    if (start != CLIENT_OK)
        return start;
    char reply[REPLY_SIZE];
    // Both lines are checked before the first goes out: a half-done rename is left to nobody.
    char probe[CMD_SIZE];
    // Only the result counts; probe is thrown away and Command builds the line again. RNTO has to
    // follow RNFR directly, so a new name that is too long or contains a line break must be found
    // before RNFR is sent.
    int r = FormatCommand(probe, "RNTO", newRemote);
    if (r >= 0) {
        int code = Command("RNFR", remote, reply);
        if (code == CLIENT_ERR_SEND)
            r = code;
        else if (!accepted(code))
            r = Refused(code);
        else {
            code = Command("RNTO", newRemote, reply);
            r = code == CLIENT_ERR_SEND ? code : accepted(code) ? CLIENT_OK : Refused(code);
        }
    }
    if (r < 0)
        Prefix("ОШИБКА ПРИ ПЕРЕМЕЩЕНИИ ФАЙЛА\n");
    return r < 0 ? r : 0;
}
