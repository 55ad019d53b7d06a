// The file-transfer client base: error text, cancel test, the socket helpers the FTP and SFTP
// clients share, the factory that picks a client by URL scheme, the helpers every client uses
// (certificate-path join, download temporary name, full write, CA bundle preparation) and the
// PKCS#7-to-PEM converter used for CA bundles. The protocols live in their own files.
#include "comms/client.h"

#include "comms/clientftp.h"
#include "comms/clienthttp.h"
#include "comms/clientssh.h"
#include "comms/hosts.h"
#include "foundation/str.h"
#include "platform/os/os.h"
#include "platform/os/sandbox.h"
#include "ui/dialog.h"
#include "ui/msgbox.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <new>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// Turns a URL into an opened transfer client and supplies the ground its subclasses stand on.
// Client_create matches the scheme, and openClient constructs the subclass, calls its Open and
// deletes it again if that fails, so a caller holds either an opened client or null. Inside a
// client, failure texts meet in one buffer, m_err, while the return value carries the code. The
// socket helpers take the descriptor by reference and set it to -1 when they close it, which
// callers test before going on. A CA bundle in PKCS#7 form passes through PrepareCaFile, which has
// a PEM copy written beside it.
static const char kUnsupported[] = "ПРОТОКОЛ НЕ ПОДДЕРЖИВАЕТСЯ ПРИЛОЖЕНИЕМ";
static const char kBoxTitle[] = "СОЕДИНЕНИЕ";

// --- ClientProto -----------------------------------------------------------------------------

ClientProto::ClientProto(sem_t *cancel, char *errBuf, size_t errSize)
    : m_type(CLIENT_TYPE_BASE), m_uri(), m_errInternal(), m_lastStatus(0), m_err(m_errInternal),
      m_errSize(CLIENT_ERROR_SIZE), m_cancel(cancel), m_timeoutMs(0)
{
    // m_err points at the internal buffer unless both a caller buffer and a non-zero size are
    // given, so later code writes through it without a null test. The value-initialised m_uri lets
    // FreeUri run on a client that has not parsed a URL.
    if (errBuf && errSize) {
        m_err = errBuf;
        m_errSize = errSize > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(errSize);
    }
}

ClientProto::~ClientProto()
{
    FreeUri();
}

// Formats into a local buffer first and copies afterwards, so an argument may itself point into
// m_err. Two limits apply in turn: 1023 characters here, then m_errSize in the copy.
void ClientProto::SetError(const char *format, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    Str_copy(m_err, text, m_errSize);
}

void ClientProto::ClearError()
{
    m_err[0] = '\0';
}

void ClientProto::FreeUri()
{
    ne_uri_free(&m_uri);
    // Leaves host, scheme and path null whatever ne_uri_free does with them, so the destructor can
    // call FreeUri again after a failed Open has already done so.
    memset(&m_uri, 0, sizeof m_uri);
}

// The order of the tests decides what the caller learns: missing arguments are reported even when
// no session is open, and the box appears only after both tests have passed. The FTP operations
// return at once on any code but CLIENT_OK, before they touch the network.
int ClientProto::StartOperation(igUI *ui, bool argsMissing, const char *argsText, const char *what,
                                const char *name)
{
    ClearError();
    if (argsMissing) {
        SetError("%s", argsText);
        return CLIENT_ERR_ARGS;
    }
    if (const char *closed = NoSessionText()) {
        SetError("%s", closed);
        return CLIENT_ERR_NO_SESSION;
    }
    if (what) {
        char text[1024];
        if (name)
            Str_format(text, sizeof text, "%s:\n%s", what, name);
        else
            Str_copy(text, what, sizeof text);
        ShowBox(ui, kBoxTitle, text);
    }
    return CLIENT_OK;
}

void ClientProto::ShowBox(igUI *ui, const char *title, const char *text)
{
    if (!ui)
        return;
    MsgBox_show(ui, title, text, MSGBOX_VIEW);
    Ui_keepAwake();
}

int ClientProto::PrepareCaFile(char *ca, size_t size)
{
    size_t n = strlen(ca);
    // Compares the last three characters, case-sensitively and without the dot; the copy then gets
    // them overwritten, so "certs/ca.p7b" becomes "certs/ca.pem". The length test also keeps the
    // pointer arithmetic inside a shorter name.
    if (n < 3 || memcmp(ca + n - 3, "p7b", 3) != 0)
        return CLIENT_OK;
    char pem[CLIENT_PATH_SIZE];
    Str_copy(pem, ca, sizeof pem);
    memcpy(pem + strlen(pem) - 3, "pem", 3);
    if (Ssl_convertPkcs7ToPem(ca, pem, m_err, m_errSize) != 0) {
        // The converter gives no text for a bundle without certificates, so a general one is
        // filled in here. The test relies on m_err being empty on entry; an older text would be
        // taken for the converter's own.
        if (!m_err[0]) {
            const char *slash = strrchr(ca, '/');
            SetError("СБОЙ КОНВЕРТАЦИИ PKCS7 '%s'", slash ? slash + 1 : ca);
        }
        return CLIENT_ERR_CA;
    }
    Str_copy(ca, pem, size);
    return CLIENT_OK;
}

int ClientProto::GetType()
{
    return m_type;
}

int ClientProto::IsCancelled()
{
    if (!m_cancel)
        return 0;
    // sem_trywait does not block, so transfer loops can call this on each pass. Because a cancel
    // is reported once, the loop that sees the 1 must itself end the operation; the next call
    // returns 0 and the work would go on.
    if (sem_trywait(m_cancel) != 0 && errno == EAGAIN)
        return 0;
    // Taken, or any other failure: report the cancel once and forget the semaphore.
    m_cancel = nullptr;
    return 1;
}

const char *ClientProto::GetError()
{
    return m_err;
}

int ClientProto::GetStatusCode()
{
    return m_lastStatus;
}

int ClientProto::WaitSocket(int &fd, int forWrite, int waitMs)
{
    pollfd p = {fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    // poll ignores a negative descriptor and would report no event for it, which reads as ready
    // when waitMs is 0. The call is therefore skipped and the result set as for an invalid
    // descriptor, so it ends in the hang-up branch below.
    int r = fd < 0 ? 1 : poll(&p, 1, waitMs);
    if (fd < 0)
        p.revents = POLLNVAL;
    if (r < 0) {
        SetError("СБОЙ poll (err=%i)", errno);
        return -1;
    }
    if (r == 0) {
        // ConnectTcp waits in 100 ms slices and takes this -1 as "not finished yet". It tells a
        // time-out from a hang-up by the descriptor, which stays open here.
        if (waitMs != 0) {
            SetError("ПРЕВЫШЕН ТАЙМАУТ ОЖИДАНИЯ ОТВЕТА СЕРВЕРА (poll)");
            return -1;
        }
        return 0;
    }
    if (p.revents & (POLLNVAL | POLLHUP | POLLERR)) {
        SetError("СОЕДИНЕНИЕ РАЗОРВАНО СЕРВЕРОМ");
        CloseSocket(fd);
        return -1;
    }
    return 0;
}

void ClientProto::CloseSocket(int &fd)
{
    if (fd != -1) {
        shutdown(fd, SHUT_RDWR);
        close(fd);
        fd = -1;
    }
}

// Works as a small state machine: connectNow asks for a connect call, otherwise the loop waits for
// writability and reads the outcome from SO_ERROR. err holds the latest outcome; EINPROGRESS and
// EHOSTUNREACH keep the loop going, and any other value, 0 included, ends it.
int ClientProto::ConnectTcp(struct sockaddr_in *addr, const char *host, uint16_t port)
{
    if (!addr)
        return -1;
    memset(addr, 0, sizeof *addr);
    addr->sin_family = AF_INET;
    addr->sin_port = htons(port);
    if (!host || inet_pton(AF_INET, host, &addr->sin_addr) != 1) {
        struct hostent *he = Hosts_resolve(host);
        if (!he || he->h_length != 4 || !he->h_addr_list || !he->h_addr_list[0]) {
            SetError("ОШИБКА ПОЛУЧЕНИЯ АДРЕСА ХОСТА '%s'", host ? host : "");
            return -1;
        }
        memcpy(&addr->sin_addr, he->h_addr_list[0], 4);
    }

    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        SetError("ОШИБКА СОЗДАНИЯ СОКЕТА (err=%i)", errno);
        return -1;
    }

    uint32_t start = OsGetTickCount();
    int unreachable = 0;
    int err = 0;
    bool connectNow = true;
    for (;;) {
        if (fd == -1)
            return -1; // a wait saw a hang-up; its text is set
        if (connectNow) {
            connectNow = false;
            err = connect(fd, reinterpret_cast<sockaddr *>(addr), sizeof *addr) == 0 ? 0 : errno;
        } else if (WaitSocket(fd, 1, 100) == 0) {
            int soErr = 0;
            socklen_t len = sizeof soErr;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) == 0)
                err = soErr;
            else
                err = errno;
        }
        if (err == EHOSTUNREACH) {
            // The third answer breaks out before its pause, so the pauses add 1000 ms in all. This
            // count, not m_timeoutMs, ends the retries for an unreachable host.
            if (++unreachable >= 3)
                break;
            Ui_keepAwake();
            OsSleep(500);
            connectNow = true;
        } else if (err != 0 && OsGetTickCount() - start > m_timeoutMs) {
            // A connection that has succeeded is kept even past the time-out, because this branch
            // needs a non-zero err.
            err = ETIME;
        }
        if (err != EINPROGRESS && err != EHOSTUNREACH)
            break;
    }
    if (fd == -1)
        return -1;
    if (err == 0)
        return fd;
    CloseSocket(fd);
    SetError("ОШИБКА СОЕДИНЕНИЯ С СЕРВЕРОМ (err=%i)", err);
    return -1;
}

// --- Factory ---------------------------------------------------------------------------------

static void putError(char *errBuf, size_t errSize, const char *text)
{
    if (errBuf && errSize)
        Str_copy(errBuf, text, errSize);
}

// Constructs a client of class T and opens it; null (and the reason in errBuf) on failure.
template <class T>
static ClientProto *openClient(igUI *ui, const char *url, const char *user, const char *password,
                               const char *certDir, const char *caFile, const char *certFile,
                               const char *keyFile, sem_t *cancel, uint32_t timeoutMs,
                               char *errBuf, size_t errSize, const char *noMemory)
{
    T *c = new (std::nothrow) T(cancel, errBuf, errSize);
    if (!c) {
        putError(errBuf, errSize, noMemory);
        return nullptr;
    }
    // Open wrote its reason straight into errBuf, so it survives the delete; without a caller
    // buffer the text goes away with the client.
    if (c->Open(ui, url, user, password, certDir, caFile, certFile, keyFile, timeoutMs) != 0) {
        delete c;
        return nullptr;
    }
    return c;
}

ClientProto *Client_create(igUI *ui, const char *url, const char *user, const char *password,
                           const char *certDir, const char *caFile, const char *certFile,
                           const char *keyFile, sem_t *cancel, uint32_t timeoutMs, char *errBuf,
                           size_t errSize)
{
    if (!url) {
        putError(errBuf, errSize, kUnsupported);
        return nullptr;
    }
    if (strncmp(url, "http", 4) == 0)
        return openClient<ClientHttp>(ui, url, user, password, certDir, caFile, certFile, keyFile,
                                      cancel, timeoutMs, errBuf, errSize,
                                      "СБОЙ ПАМЯТИ ПРИ СОЗДАНИИ HTTP СОЕДИНЕНИЯ");
    // Only "ftp" and implicit "ftps" reach the FTP client: any other scheme beginning with "ftp"
    // ("ftpes", explicit TLS) would otherwise be spoken as plain FTP.
    if (strncmp(url, "ftp:", 4) == 0 || strncmp(url, "ftps:", 5) == 0)
        return openClient<ClientFtp>(ui, url, user, password, certDir, caFile, certFile, keyFile,
                                     cancel, timeoutMs, errBuf, errSize,
                                     "СБОЙ ПАМЯТИ ПРИ СОЗДАНИИ FTP СОЕДИНЕНИЯ");
    if (strncmp(url, "sftp:", 5) == 0)
        return openClient<ClientSsh>(ui, url, user, password, certDir, caFile, certFile, keyFile,
                                     cancel, timeoutMs, errBuf, errSize,
                                     "СБОЙ ПАМЯТИ ПРИ СОЗДАНИИ SSH СОЕДИНЕНИЯ");
    putError(errBuf, errSize, kUnsupported);
    return nullptr;
}

ClientProto *Client_openWithError(igUI *ui, const char *url, const char *user, const char *password,
                                  const char *certDir, const char *caFile, const char *certFile,
                                  const char *keyFile, uint32_t timeoutMs, char *errBuf,
                                  size_t errSize)
{
    return Client_create(ui, url, user, password, certDir, caFile, certFile, keyFile, nullptr,
                         timeoutMs, errBuf, errSize);
}

const char *Client_joinPath(const char *dir, const char *name, char *buf, size_t size)
{
    if (!dir || !name)
        return name;
    if (!buf || !size)
        return name;
    Str_copy(buf, dir, size);
    Str_cat(buf, name, size);
    return buf;
}

void Client_joinName(const char *dir, const char *name, char *out, size_t size)
{
    out[0] = '\0';
    if (!Str_notEmpty(name))
        return;
    // A null dir hands back name itself, so the text still has to be copied into out. A pointer
    // equal to out means that the join has already written there.
    const char *p = Client_joinPath(dir, name, out, size);
    if (p != out)
        Str_copy(out, p, size);
}

bool Client_tempPath(const char *localPath, char *tmp, size_t size)
{
    int len = Str_format(tmp, size, "%s.tmp", localPath);
    // The terminating zero needs a byte as well: a path of 6 characters gives a result of 10, so a
    // size of 10 fails and 11 fits.
    return len > 0 && static_cast<size_t>(len) < size;
}

bool Client_writeAll(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// --- PKCS#7 to PEM ---------------------------------------------------------------------------

static const char *baseName(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

static void p7Error(char *errBuf, size_t errSize, const char *format, const char *arg)
{
    if (errBuf && errSize)
        Str_format(errBuf, errSize, format, arg);
}

// Parses the bundle, picks its certificate list and writes the certificates one after another. The
// list is borrowed from p7, so p7 must live until the last one is written; each return behind a
// successful parse frees it first.
int Ssl_convertPkcs7ToPem(const char *p7Path, const char *pemPath, char *errBuf, size_t errSize)
{
    if (!p7Path || !pemPath)
        return -1;
    FILE *in = Sandbox_fopen(p7Path, "rb");
    if (!in) {
        p7Error(errBuf, errSize, "НЕ МОГУ ОТКРЫТЬ ФАЙЛ '%s'", baseName(p7Path));
        return -1;
    }
    PKCS7 *p7 = PEM_read_PKCS7(in, nullptr, nullptr, nullptr);
    if (!p7) {
        rewind(in);
        p7 = d2i_PKCS7_fp(in, nullptr);
    }
    fclose(in);
    // A DER bundle leaves the errors of the PEM attempt in OpenSSL's queue for this thread, where
    // they could be taken for errors of a later TLS call.
    ERR_clear_error();
    if (!p7) {
        p7Error(errBuf, errSize, "СБОЙ КОНВЕРТАЦИИ PKCS7 '%s'", baseName(p7Path));
        return -1;
    }

    STACK_OF(X509) *certs = nullptr;
    int nid = OBJ_obj2nid(p7->type);
    // p7->d is a union whose valid member depends on the type, so the type is settled before
    // either member is read.
    if (nid == NID_pkcs7_signed) {
        if (p7->d.sign)
            certs = p7->d.sign->cert;
    } else if (nid == NID_pkcs7_signedAndEnveloped) {
        if (p7->d.signed_and_enveloped)
            certs = p7->d.signed_and_enveloped->cert;
    } else {
        if (errBuf && errSize)
            Str_format(errBuf, errSize, "PKCS7 СОДЕРЖИМОЕ (код %i) НЕ ПОДДЕРЖИВАЕТСЯ", nid);
        PKCS7_free(p7);
        return -1;
    }

    Sandbox_unlink(pemPath);
    FILE *out = Sandbox_fopen(pemPath, "w");
    if (!out) {
        p7Error(errBuf, errSize, "НЕ МОГУ ОТКРЫТЬ ФАЙЛ '%s'", baseName(pemPath));
        PKCS7_free(p7);
        return -1;
    }
    int written = 0;
    bool failed = false;
    int n = certs ? sk_X509_num(certs) : 0;
    for (int i = 0; i < n; ++i) {
        if (PEM_write_X509(out, sk_X509_value(certs, i)) != 1) {
            failed = true;
            break;
        }
        ++written;
    }
    // Buffered output may reach the file only in fclose, so a failure there counts as a failed
    // write.
    if (fclose(out) != 0)
        failed = true;
    PKCS7_free(p7);
    ERR_clear_error();
    if (failed) {
        p7Error(errBuf, errSize, "СБОЙ СОХРАНЕНИЯ В ФАЙЛ '%s'", baseName(pemPath));
        return -1;
    }
    // A bundle with no certificates gets here without failed being set; the -1 keeps PrepareCaFile
    // from going on with an empty PEM file.
    return written > 0 ? 0 : -1;
}
