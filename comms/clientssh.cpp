// The SFTP client over libssh2 in non-blocking mode: connect, handshake, host-key check against
// the known-hosts file, password or key-pair log-in, and the file operations of the auto-update.
// Every call that would block is repeated after a wait on the socket in the direction the
// session asks for, bounded by the client's time-out.
#include "comms/clientssh.h"

#include "foundation/str.h"
#include "platform/os/os.h"
#include "platform/os/sandbox.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <ne_uri.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kBoxTitle[] = "СОЕДИНЕНИЕ";
const char kNoSession[] = "СЕССИЯ SFTP НЕ ОТКРЫТА";
// Open joins this name under certDir, so the file of accepted server keys lies beside the client's
// own key files.
const char kKnownHosts[] = "known_hosts";
// The size of the stack block through which file uploads and downloads pass, so memory use does
// not grow with the file.
const size_t kBlock = 8192;

// libssh2_init sets up state shared by the whole process, so all clients share one flag and only
// the first constructor runs it.
std::once_flag g_initOnce;

// The host-key types and the known-hosts key bits are two separate numberings in libssh2, so a key
// type cannot be passed to the check as it is. A type not listed here becomes UNKNOWN.
int knownHostKeyType(int hostKeyType)
{
    switch (hostKeyType) {
    case LIBSSH2_HOSTKEY_TYPE_RSA: return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
    case LIBSSH2_HOSTKEY_TYPE_DSS: return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256: return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384: return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521: return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
    case LIBSSH2_HOSTKEY_TYPE_ED25519: return LIBSSH2_KNOWNHOST_KEY_ED25519;
    default: return LIBSSH2_KNOWNHOST_KEY_UNKNOWN;
    }
}

} // namespace

// --- Life cycle ------------------------------------------------------------------------------

ClientSsh::ClientSsh(sem_t *cancel, char *errBuf, size_t errSize)
    : ClientProto(cancel, errBuf, errSize), m_caPath(), m_pubPath(), m_keyPath(), m_knownHosts(),
      m_fd(-1), m_session(nullptr), m_sftp(nullptr), m_server(), m_stalled(false), m_waitText(),
      m_pending(nullptr)
{
    m_type = CLIENT_TYPE_SFTP;
    std::call_once(g_initOnce, [] { libssh2_init(0); });
}

ClientSsh::~ClientSsh()
{
    CloseSession();
}

// Ends whatever Open has built so far, in the reverse order: a file left half closed, the SFTP
// session, the SSH session, then the socket. Each pointer is cleared as it goes, so a second call
// finds nothing to release. Open calls it both before a new connection and after a failed one.
void ClientSsh::CloseSession()
{
    if (m_session) {
        // The farewell runs in blocking mode, each step bounded by the time-out; once a step runs
        // out, the socket is shut so that the rest fail at once. libssh2 frees what it holds for
        // a file or the SFTP session only when their close completes.
        libssh2_session_set_timeout(m_session, m_timeoutMs ? static_cast<long>(m_timeoutMs) : 1000);
        // Everywhere else the session is non-blocking. Here no call is repeated, so each one has
        // to finish, or run into the time-out, by itself. libssh2 takes a time-out of 0 as no
        // limit, which is why 0 becomes 1000 ms above.
        libssh2_session_set_blocking(m_session, 1);
        // Without a socket there is nothing to shut down and nobody to send the disconnect message
        // to. This happens when Open fails at the TCP connection.
        bool dead = m_fd == -1;
        auto step = [&](int rc) {
            if (rc == LIBSSH2_ERROR_TIMEOUT && !dead) {
                shutdown(m_fd, SHUT_RDWR);
                dead = true;
            }
        };
        // The file handle belongs to the SFTP session, and that belongs to the SSH session, so the
        // close has to follow this order.
        if (m_pending)
            step(libssh2_sftp_close_handle(m_pending));
        m_pending = nullptr;
        if (m_sftp)
            step(libssh2_sftp_shutdown(m_sftp));
        m_sftp = nullptr;
        // After a time-out the socket is already shut, so the disconnect message is left out.
        if (!dead)
            step(libssh2_session_disconnect_ex(m_session, SSH_DISCONNECT_BY_APPLICATION, "", ""));
        libssh2_session_free(m_session);
        m_session = nullptr;
    }
    // The socket goes last because the steps above still send and receive through it.
    CloseSocket(m_fd);
    m_stalled = false;
}

// A stalled session counts as not open even though m_sftp is still set: an exchange was abandoned
// half way, so it is not to be used until Open builds a new one.
const char *ClientSsh::NoSessionText() const
{
    return !m_sftp || m_stalled ? kNoSession : nullptr;
}

// Adds the reason to the message already in m_err, so SetError comes first. The text of a failed
// socket wait takes precedence over libssh2's last error, which at that point would say no more
// than that the call would block. The text is cleared once used, so it cannot turn up in a later
// message.
const char *ClientSsh::AppendSessionError()
{
    if (m_waitText[0]) {
        Str_cat(m_err, m_waitText, m_errSize);
        m_waitText[0] = '\0';
        return m_err;
    }
    // With the last argument 0, the text stays the property of the session and must not be freed
    // here.
    char *msg = nullptr;
    int len = 0;
    if (m_session)
        libssh2_session_last_error(m_session, &msg, &len, 0);
    if (msg && len > 0)
        Str_cat(m_err, msg, m_errSize);
    return m_err;
}

// The second half of every retry loop in this class. LIBSSH2_ERROR_EAGAIN means the socket is
// ready and the same call is to be made again; anything else ends the loop and is the error to
// report. A failed wait also marks the session as stalled.
int ClientSsh::WaitSession()
{
    // Called after a call reported would-block; not every call records that as the last error,
    // so 0 counts as would-block too (returning it would read as success).
    int err = m_session ? libssh2_session_last_errno(m_session) : -1;
    if (err != LIBSSH2_ERROR_EAGAIN && err != 0)
        return err;
    // Which way the socket must be ready is known only to libssh2: during a key exchange, for
    // instance, a write may first have to receive.
    int dir = libssh2_session_block_directions(m_session);
    int rc;
    if (dir & LIBSSH2_SESSION_BLOCK_INBOUND)
        rc = WaitSocket(m_fd, 0, static_cast<int>(m_timeoutMs));
    else if (dir & LIBSSH2_SESSION_BLOCK_OUTBOUND)
        rc = WaitSocket(m_fd, 1, static_cast<int>(m_timeoutMs));
    else
        return -1;
    if (rc == 0)
        return LIBSSH2_ERROR_EAGAIN;
    // The wait's message is saved here because the caller puts its own text into m_err next;
    // AppendSessionError then adds this one behind it.
    Str_copy(m_waitText, m_err, sizeof m_waitText);
    m_stalled = true;
    return -1;
}

// --- Open ------------------------------------------------------------------------------------

int ClientSsh::CheckHostKey()
{
    size_t len = 0;
    int type = 0;
    // The key is memory of the session and is valid only as long as the session is; it is not
    // freed here.
    const char *key = libssh2_session_hostkey(m_session, &len, &type);
    const char *host = m_uri.host;
    if (!key || len == 0) {
        SetError("НЕ УДАЛОСЬ ПОЛУЧИТЬ КЛЮЧ СЕРВЕРА '%s'\n", host);
        AppendSessionError();
        return CLIENT_ERR_CONNECT;
    }
    LIBSSH2_KNOWNHOSTS *known = libssh2_knownhost_init(m_session);
    if (!known) {
        SetError("НЕ УДАЛОСЬ ПРОВЕРИТЬ КЛЮЧ СЕРВЕРА '%s'", host);
        return CLIENT_ERR_CONNECT;
    }
    char path[SANDBOX_PATH_MAX];
    // A file that is absent or unreadable leaves the collection empty. The check below then finds
    // no entry and the server is refused as unknown.
    if (Sandbox_path(m_knownHosts, path, sizeof path) && Sandbox_access(m_knownHosts, R_OK) == 0)
        libssh2_knownhost_readfile(known, path, LIBSSH2_KNOWNHOST_FILE_OPENSSH);
    struct libssh2_knownhost *entry = nullptr;
    // The key comes from the session as raw bytes, hence KEYENC_RAW, and the host name is given
    // unhashed, hence TYPE_PLAIN. The port is passed too, because known-hosts files can hold
    // separate entries for a host on a port other than 22.
    int check = libssh2_knownhost_checkp(known, host, m_uri.port, key, len,
                                         LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW |
                                             knownHostKeyType(type),
                                         &entry);
    libssh2_knownhost_free(known);
    if (check == LIBSSH2_KNOWNHOST_CHECK_MATCH)
        return CLIENT_OK;
    if (check == LIBSSH2_KNOWNHOST_CHECK_MISMATCH)
        SetError("КЛЮЧ СЕРВЕРА '%s' НЕ СОВПАДАЕТ С ИЗВЕСТНЫМ", host);
    else
        SetError("НЕИЗВЕСТНЫЙ КЛЮЧ СЕРВЕРА '%s'", host);
    return CLIENT_ERR_CONNECT;
}

// Connects in fixed steps: TCP, SSH handshake, host key, log-in, SFTP session. Each step runs only
// while rc is still CLIENT_OK, so the first failure skips the rest and reaches the one clean-up at
// the end. caFile takes no part in the log-in; certFile is the public key and keyFile the private
// one.
int ClientSsh::Open(igUI *ui, const char *url, const char *user, const char *password,
                    const char *certDir, const char *caFile, const char *certFile,
                    const char *keyFile, uint32_t timeoutMs)
{
    Client_joinName(certDir, caFile, m_caPath, sizeof m_caPath);
    Client_joinName(certDir, certFile, m_pubPath, sizeof m_pubPath);
    Client_joinName(certDir, keyFile, m_keyPath, sizeof m_keyPath);
    Client_joinName(certDir, kKnownHosts, m_knownHosts, sizeof m_knownHosts);
    ClearError();
    m_lastStatus = 0;
    m_timeoutMs = timeoutMs;
    // The previous session is ended before FreeUri and before the new URL is read, so a failed
    // Open never leaves the old connection in use. m_timeoutMs already holds the new value, which
    // therefore bounds this farewell as well.
    CloseSession();
    FreeUri();
    m_waitText[0] = '\0';

    if (!url) {
        SetError("НЕ ЗАДАН URL ДЛЯ SFTP СОЕДИНЕНИЯ");
        return CLIENT_ERR_ARGS;
    }
    ShowBox(ui, kBoxTitle, "ИНИЦИАЛИЗАЦИЯ SFTP СОЕДИНЕНИЯ");
    bool parsed = ne_uri_parse(url, &m_uri) == 0;
    if (parsed && m_uri.port == 0)
        m_uri.port = 22;
    if (!parsed || !Str_notEmpty(m_uri.scheme) || !Str_notEmpty(m_uri.host)) {
        SetError("НЕ УДАЛОСЬ РАЗОБРАТЬ URL:\n%s", url);
        FreeUri();
        return CLIENT_ERR_BAD_URL;
    }

    int rc = CLIENT_OK;
    m_session = libssh2_session_init();
    if (!m_session) {
        SetError("НЕ УДАЛОСЬ ИНИЦИАЛИЗИРВОАТЬ СЕССИЮ\nСБОЙ libssh2_session_init");
        rc = CLIENT_ERR_NO_SESSION;
    }
    if (rc == CLIENT_OK) {
        m_fd = ConnectTcp(&m_server, m_uri.host, static_cast<uint16_t>(m_uri.port));
        if (m_fd < 0) {
            // Any negative result is stored as -1, the value CloseSession takes to mean that there
            // is no socket.
            m_fd = -1;
            rc = CLIENT_ERR_CONNECT;
        }
    }
    if (rc == CLIENT_OK) {
        // Set before the handshake, so that from here on libssh2 returns LIBSSH2_ERROR_EAGAIN
        // instead of blocking and each wait stays under the client's own time-out.
        libssh2_session_set_blocking(m_session, 0);
        int err;
        // The pattern of the retry loops: the call is repeated while both it and the wait give
        // EAGAIN. Since err is overwritten by the wait, after the loop it holds 0 for success, the
        // library's error, or the reason the wait failed.
        while ((err = libssh2_session_handshake(m_session, m_fd)) == LIBSSH2_ERROR_EAGAIN &&
               (err = WaitSession()) == LIBSSH2_ERROR_EAGAIN) {
        }
        if (err != 0) {
            SetError("НЕ УДАЛОСЬ ИНИЦИАЛИЗИРОВАТЬ SSH (err=%i)\n", err);
            AppendSessionError();
            rc = CLIENT_ERR_CONNECT;
        }
    }
    if (rc == CLIENT_OK)
        rc = CheckHostKey();
    if (rc == CLIENT_OK) {
        const char *u = user ? user : "";
        const char *pw = password ? password : "";
        int err;
        // With both key paths set only the key pair is tried, and the password serves as its pass
        // phrase. A failure there does not fall back to a password log-in.
        if (m_pubPath[0] && m_keyPath[0]) {
            char pub[SANDBOX_PATH_MAX], priv[SANDBOX_PATH_MAX];
            if (!Sandbox_path(m_pubPath, pub, sizeof pub) || !Sandbox_path(m_keyPath, priv, sizeof priv)) {
                err = LIBSSH2_ERROR_FILE;
            } else {
                // The pass phrase is always given (empty when none), so that a locked key fails
                // instead of asking on the terminal.
                while ((err = libssh2_userauth_publickey_fromfile_ex(
                            m_session, u, static_cast<unsigned>(strlen(u)), pub, priv, pw)) ==
                           LIBSSH2_ERROR_EAGAIN &&
                       (err = WaitSession()) == LIBSSH2_ERROR_EAGAIN) {
                }
            }
        } else {
            // The null argument is the callback for a password change: if the server demands a new
            // password, the log-in fails.
            while ((err = libssh2_userauth_password_ex(m_session, u, static_cast<unsigned>(strlen(u)), pw,
                                                       static_cast<unsigned>(strlen(pw)), nullptr)) ==
                       LIBSSH2_ERROR_EAGAIN &&
                   (err = WaitSession()) == LIBSSH2_ERROR_EAGAIN) {
            }
        }
        if (err != 0) {
            SetError("АУТЕНТИФИКАЦИЯ НА СЕРВЕРЕ НЕ УДАЛАСЬ (err=%i)\n", err);
            AppendSessionError();
            rc = CLIENT_ERR_CONNECT;
        }
    }
    if (rc == CLIENT_OK) {
        int err = 0;
        // libssh2_sftp_init returns a pointer, not a code, so the reason for a null has to be
        // fetched from the session before deciding whether to wait.
        while (!(m_sftp = libssh2_sftp_init(m_session))) {
            err = libssh2_session_last_errno(m_session);
            if (err != LIBSSH2_ERROR_EAGAIN || (err = WaitSession()) != LIBSSH2_ERROR_EAGAIN)
                break;
        }
        if (!m_sftp || m_stalled) {
            SetError("СБОЙ СОЗДАНИЯ SFTP СЕССИИ (err=%i)\n", err);
            AppendSessionError();
            rc = CLIENT_ERR_CONNECT;
        }
    }
    // The messages were completed above because AppendSessionError reads from the session, which
    // is freed here.
    if (rc != CLIENT_OK) {
        CloseSession();
        FreeUri();
    }
    return rc;
}

// --- Remote files ----------------------------------------------------------------------------

bool ClientSsh::RemotePath(const char *name, char *out, size_t size)
{
    m_waitText[0] = '\0'; // each operation starts here: no reason left from an earlier one
    const char *base = m_uri.path ? m_uri.path : "";
    int n = *name ? Str_format(out, size, "%s/%s", base, name) : Str_format(out, size, "%s", base);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        SetError("СЛИШКОМ ДЛИННОЕ ИМЯ ФАЙЛА\n%s", name);
        return false;
    }
    return true;
}

// Returns the handle, which the caller must give to CloseRemote, or null with the message set and
// the code in *rc. On success *rc is left alone, so callers set it to CLIENT_OK beforehand.
LIBSSH2_SFTP_HANDLE *ClientSsh::OpenRemote(const char *path, const char *remote, unsigned long flags,
                                           long mode, int *rc)
{
    LIBSSH2_SFTP_HANDLE *h;
    int err = 0;
    while (!(h = libssh2_sftp_open_ex(m_sftp, path, static_cast<unsigned>(strlen(path)), flags, mode,
                                      LIBSSH2_SFTP_OPENFILE))) {
        err = libssh2_session_last_errno(m_session);
        if (err != LIBSSH2_ERROR_EAGAIN || (err = WaitSession()) != LIBSSH2_ERROR_EAGAIN)
            break;
    }
    if (h)
        return h;
    // This error means that the server answered and refused, for example because the file does not
    // exist; its status number is kept by the SFTP session. Other errors mean that the exchange
    // itself failed.
    if (err == LIBSSH2_ERROR_SFTP_PROTOCOL) {
        SetError("НЕВЕРНЫЙ СТАТУС ОТКРЫТИЯ ФАЙЛА %lu\n%s", libssh2_sftp_last_error(m_sftp), remote);
        *rc = CLIENT_ERR_STATUS;
    } else {
        SetError("СБОЙ ОТКРЫТИЯ ФАЙЛА (err=%i)\n", err);
        AppendSessionError();
        *rc = CLIENT_ERR_SEND;
    }
    return nullptr;
}

// Sends the whole block, however little each call takes. If 8192 bytes are given and 5000
// accepted, the next turn sends the remaining 3192. A count of 0 succeeds without sending.
int ClientSsh::WriteRemote(LIBSSH2_SFTP_HANDLE *h, const char *data, size_t count)
{
    while (count > 0) {
        ssize_t w = libssh2_sftp_write(h, data, count);
        // After a would-block, libssh2 expects the same data and length again, so neither is moved
        // before the retry.
        if (w == LIBSSH2_ERROR_EAGAIN) {
            int err = WaitSession();
            if (err == LIBSSH2_ERROR_EAGAIN)
                continue;
            w = err;
        }
        // A result of 0 is treated as a failure too; otherwise the loop could turn for ever
        // without progress.
        if (w <= 0) {
            SetError("СБОЙ ЗАПИСИ В ФАЙЛ (err=%i)\n", static_cast<int>(w));
            AppendSessionError();
            return CLIENT_ERR_SEND_DATA;
        }
        data += w;
        count -= static_cast<size_t>(w);
    }
    return CLIENT_OK;
}

// Returns the bytes read, which may be fewer than n, 0 at the end of the file, or a negative
// error. A wait error that is not negative is turned into -1, so that it cannot pass for data or
// for the end of the file.
ssize_t ClientSsh::ReadRemote(LIBSSH2_SFTP_HANDLE *h, char *buf, size_t n)
{
    for (;;) {
        ssize_t r = libssh2_sftp_read(h, buf, n);
        if (r != LIBSSH2_ERROR_EAGAIN)
            return r;
        int err = WaitSession();
        if (err != LIBSSH2_ERROR_EAGAIN)
            return err < 0 ? err : -1;
    }
}

int ClientSsh::CloseRemote(LIBSSH2_SFTP_HANDLE *h)
{
    int err;
    // Once the session has stalled no further wait is made: one attempt is enough, and the caller
    // is not held up for a second time-out.
    while ((err = libssh2_sftp_close_handle(h)) == LIBSSH2_ERROR_EAGAIN && !m_stalled &&
           (err = WaitSession()) == LIBSSH2_ERROR_EAGAIN) {
    }
    if (err != 0 && m_stalled)
        m_pending = h; // the server went quiet: the close is finished when the session ends
    return err;
}

// Does the work for both upload methods: a non-null localPath selects the file, a null one the
// buffer. The local side is checked before the remote file is opened, because opening with TRUNC
// empties that file at once.
int ClientSsh::Upload(igUI *ui, const char *remote, const char *localPath, const char *data, size_t count)
{
    // An empty remote name is allowed, as RemotePath then uses the URL's own path; only null
    // counts as missing. An empty buffer is refused, just as an empty local file is below.
    bool missing = !remote || (localPath ? !Str_notEmpty(localPath) : (!data || count == 0));
    int start = StartOperation(ui, missing, "НЕ ЗАДАНЫ ПАРАМЕТРЫ ДЛЯ ВЫГРУЗКИ ФАЙЛА", nullptr, nullptr);
    if (start != CLIENT_OK)
        return start;
    int in = -1;
    long long size = static_cast<long long>(count);
    if (localPath) {
        struct stat sb;
        if (Sandbox_stat(localPath, &sb) != 0 || sb.st_size <= 0) {
            SetError("НЕ НАЙДЕН ФАЙЛ ИЛИ ФАЙЛ ПУСТОЙ\n%s", localPath);
            return CLIENT_ERR_LOCAL_EMPTY;
        }
        in = Sandbox_open(localPath, O_RDONLY);
        if (in < 0) {
            SetError("ОШИБКА ОТКРЫТИЯ ФАЙЛА\n%s", localPath);
            return CLIENT_ERR_LOCAL_OPEN;
        }
        // The size is fixed here. Bytes appended to the file later are not sent, and a file that
        // becomes shorter ends in the read error below.
        size = sb.st_size;
    }
    char text[512];
    Str_format(text, sizeof text, "ВЫГРУЗКА ФАЙЛА:\n%s", remote);
    ShowBox(ui, kBoxTitle, text);

    char path[8192];
    int rc = CLIENT_OK;
    LIBSSH2_SFTP_HANDLE *h = nullptr;
    if (!RemotePath(remote, path, localPath ? sizeof path : 1024))
        rc = CLIENT_ERR_SEND;
    else
        h = OpenRemote(path, remote, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC, 0666, &rc);
    if (h && !localPath) {
        rc = WriteRemote(h, data, count);
    } else if (h) {
        char block[kBlock];
        long long left = size;
        uint32_t lastBox = OsGetTickCount();
        while (left > 0 && rc == CLIENT_OK) {
            // Asks for no more than is left: 20000 bytes are read as 8192, 8192 and 3616.
            size_t want = left > static_cast<long long>(sizeof block) ? sizeof block : static_cast<size_t>(left);
            ssize_t n = read(in, block, want);
            // A signal interrupted the read before any data came; nothing was consumed, so the
            // same block is asked for again.
            if (n < 0 && errno == EINTR)
                continue;
            // The end of the file is an error here, since left says that bytes are still due. It
            // is reported with err=0, as errno means nothing in that case.
            if (n <= 0) {
                SetError("СБОЙ ЧТЕНИЯ ФАЙЛА (err=%i)\n", n < 0 ? errno : 0);
                rc = CLIENT_ERR_LOCAL_READ;
                break;
            }
            rc = WriteRemote(h, block, static_cast<size_t>(n));
            left -= n;
            // Redraws at most about once a second. The difference is taken in unsigned arithmetic,
            // so it stays right when the tick counter wraps.
            if (ui && OsGetTickCount() - lastBox > 1000) {
                Str_format(text, sizeof text, "ОСТАЛОСЬ ВЫГРУЗИТЬ:\n%lli\nБАЙТ", left);
                ShowBox(ui, "ВЫГРУЗКА", text);
                lastBox = OsGetTickCount();
            }
        }
    }
    if (h) {
        // The handle is closed after a failed write as well, but an error of the close is reported
        // only if nothing failed before, so that the first cause stays in the message. For an
        // upload it matters, since the server may report trouble with the written data only now.
        int err = CloseRemote(h);
        if (err != 0 && rc == CLIENT_OK) {
            SetError("СБОЙ ЗАКРЫТИЯ ФАЙЛА (err=%i)\n", err);
            AppendSessionError();
            rc = CLIENT_ERR_REMOTE_CLOSE;
        }
    }
    if (in >= 0)
        close(in);
    return rc;
}

int ClientSsh::UploadBuffer(igUI *ui, const char *remote, const char *data, size_t count)
{
    return Upload(ui, remote, nullptr, data, count);
}

int ClientSsh::UploadFile(igUI *ui, const char *remote, const char *localPath)
{
    // Upload would take a null localPath as a request to send a buffer, so it is caught here.
    if (!localPath) {
        ClearError();
        SetError("НЕ ЗАДАНЫ ПАРАМЕТРЫ ДЛЯ ВЫГРУЗКИ ФАЙЛА");
        return CLIENT_ERR_ARGS;
    }
    return Upload(ui, remote, localPath, nullptr, 0);
}

// Writes to a temporary name and renames it at the end, so localPath is replaced only by a
// complete file. The remote file is opened first: if that fails, no local file has been touched.
// Returns the number of bytes, 0 for an empty file.
int ClientSsh::DownloadFile(igUI *ui, const char *remote, const char *localPath)
{
    int start = StartOperation(ui, !remote || !Str_notEmpty(localPath),
                               "НЕ ЗАДАНЫ ПАРАМЕТРЫ ДЛЯ ЗАГРУЗКИ ФАЙЛА", "ЗАГРУЗКА ФАЙЛА", remote);
    if (start != CLIENT_OK)
        return start;
    char path[8192];
    if (!RemotePath(remote, path, sizeof path))
        return CLIENT_ERR_SEND;
    int rc = CLIENT_OK;
    LIBSSH2_SFTP_HANDLE *h = OpenRemote(path, remote, LIBSSH2_FXF_READ, 0, &rc);
    if (!h)
        return rc;

    char tmp[SANDBOX_PATH_MAX];
    // A temporary name that cannot be built is treated like a failed open, with the same message.
    int out = Client_tempPath(localPath, tmp, sizeof tmp) ? Sandbox_open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644) : -1;
    long long total = 0;
    if (out < 0) {
        SetError("ОШИБКА ОТКРЫТИЯ ФАЙЛА\n%s", localPath);
        rc = CLIENT_ERR_LOCAL_OPEN;
    }
    char block[kBlock];
    uint32_t lastBox = OsGetTickCount();
    while (rc == CLIENT_OK) {
        ssize_t n = ReadRemote(h, block, sizeof block);
        if (n == 0)
            break;
        if (n < 0) {
            SetError("СБОЙ ЧТЕНИЯ ИЗ ФАЙЛА (err=%i)\n", static_cast<int>(n));
            AppendSessionError();
            rc = CLIENT_ERR_RECV;
            break;
        }
        if (!Client_writeAll(out, block, static_cast<size_t>(n))) {
            SetError("ОШИБКА ЗАПИСИ В ФАЙЛ\n%s", localPath);
            rc = CLIENT_ERR_LOCAL_WRITE;
            break;
        }
        total += n;
        if (ui && OsGetTickCount() - lastBox > 1000) {
            char text[1024];
            Str_format(text, sizeof text, "%s\n\nЗАГРУЖЕНО:\n%u\nБАЙТ", remote, static_cast<unsigned>(total));
            ShowBox(ui, "ЗАГРУЗКА", text);
            lastBox = OsGetTickCount();
        }
    }
    // The byte count is returned as an int, so a file of 2147483648 bytes or more is refused, and
    // the temporary file is then removed below.
    if (rc == CLIENT_OK && total > INT_MAX) {
        SetError("СЛИШКОМ БОЛЬШОЙ ФАЙЛ\n%s", localPath);
        rc = CLIENT_ERR_RECV;
    }
    if (out >= 0) {
        // The data are synced before the rename; otherwise a power failure could leave the final
        // name on a file whose contents never reached the disk. The result of close counts too, as
        // a write error may show only there.
        if (rc == CLIENT_OK && (fsync(out) != 0 || close(out) != 0)) {
            SetError("ОШИБКА ЗАПИСИ В ФАЙЛ\n%s", localPath);
            rc = CLIENT_ERR_LOCAL_WRITE;
        } else if (rc != CLIENT_OK) {
            close(out);
        }
        if (rc == CLIENT_OK && Sandbox_rename(tmp, localPath) != 0) {
            SetError("ОШИБКА ЗАПИСИ В ФАЙЛ\n%s", localPath);
            rc = CLIENT_ERR_LOCAL_WRITE;
        }
        // Also reached when the rename failed, so no temporary file stays behind after an error.
        if (rc != CLIENT_OK)
            Sandbox_unlink(tmp);
    }
    CloseRemote(h); // the data are in; a failed close changes nothing
    return rc == CLIENT_OK ? static_cast<int>(total) : rc;
}

// Fills buf with the file's bytes and returns their number; no terminating zero is added. On
// failure buf may already hold part of the file.
int ClientSsh::DownloadBuffer(igUI *ui, const char *remote, char *buf, size_t size)
{
    int start = StartOperation(ui, !remote || !buf || size == 0,
                               "НЕ ЗАДАНЫ ПАРАМЕТРЫ ДЛЯ ЗАГРУЗКИ ФАЙЛА", "ЗАГРУЗКА ФАЙЛА", remote);
    if (start != CLIENT_OK)
        return start;
    char path[1024];
    if (!RemotePath(remote, path, sizeof path))
        return CLIENT_ERR_SEND;
    int rc = CLIENT_OK;
    LIBSSH2_SFTP_HANDLE *h = OpenRemote(path, remote, LIBSSH2_FXF_READ, 0, &rc);
    if (!h)
        return rc;
    size_t total = 0;
    for (;;) {
        char spare; // a byte behind a full buffer means the file does not fit
        // With a size of 4, a file of 4 bytes fills the buffer, then the read into spare returns 0
        // and the result is 4. With 5 bytes that read returns 1 and the call fails with
        // CLIENT_ERR_RECV.
        char *into = total < size ? buf + total : &spare;
        size_t room = total < size ? size - total : 1;
        ssize_t n = ReadRemote(h, into, room);
        if (n == 0)
            break;
        if (n < 0) {
            SetError("СБОЙ ЧТЕНИЯ ИЗ ФАЙЛА (err=%i)\n", static_cast<int>(n));
            AppendSessionError();
            rc = CLIENT_ERR_RECV;
            break;
        }
        if (into == &spare) {
            SetError("ФАЙЛ НЕ ПОМЕЩАЕТСЯ В БУФЕР (%u БАЙТ)", static_cast<unsigned>(size));
            rc = CLIENT_ERR_RECV;
            break;
        }
        total += static_cast<size_t>(n);
    }
    CloseRemote(h);
    return rc == CLIENT_OK ? static_cast<int>(total > INT_MAX ? INT_MAX : total) : rc;
}

int ClientSsh::DeleteFile(igUI *ui, const char *remote)
{
    int start = StartOperation(ui, !remote,
                               "НЕ ЗАДАНЫ ПАРАМЕТРЫ ДЛЯ УДАЛЕНИЯ ФАЙЛА", "УДАЛЕНИЕ ФАЙЛА", remote);
    if (start != CLIENT_OK)
        return start;
    char path[1024];
    if (!RemotePath(remote, path, sizeof path))
        return CLIENT_ERR_SEND;
    int err;
    while ((err = libssh2_sftp_unlink_ex(m_sftp, path, static_cast<unsigned>(strlen(path)))) ==
               LIBSSH2_ERROR_EAGAIN &&
           (err = WaitSession()) == LIBSSH2_ERROR_EAGAIN) {
    }
    if (err == 0)
        return CLIENT_OK;
    // The server's refusal, for instance for a file that is not there, is kept apart from a broken
    // exchange by its own code.
    if (err == LIBSSH2_ERROR_SFTP_PROTOCOL) {
        SetError("НЕВЕРНЫЙ СТАТУС УДАЛЕНИЯ ФАЙЛА %lu\n%s", libssh2_sftp_last_error(m_sftp), remote);
        return CLIENT_ERR_STATUS;
    }
    SetError("СБОЙ УДАЛЕНИЯ ФАЙЛА (err=%i)\n", err);
    AppendSessionError();
    return CLIENT_ERR_REPLY;
}

int ClientSsh::GetFileSize(igUI *ui, const char *remote)
{
    int start = StartOperation(ui, !remote,
                               "НЕ ЗАДАНЫ ПАРАМЕТРЫ ДЛЯ ПРОВЕРКИ ФАЙЛА", "ПРОВЕРКА ФАЙЛА", remote);
    if (start != CLIENT_OK)
        return start;
    char path[1024];
    if (!RemotePath(remote, path, sizeof path))
        return CLIENT_ERR_SEND;
    LIBSSH2_SFTP_ATTRIBUTES attrs;
    memset(&attrs, 0, sizeof attrs);
    int err;
    // LIBSSH2_SFTP_STAT follows symbolic links, so the size is that of the target and not of the
    // link.
    while ((err = libssh2_sftp_stat_ex(m_sftp, path, static_cast<unsigned>(strlen(path)), LIBSSH2_SFTP_STAT,
                                       &attrs)) == LIBSSH2_ERROR_EAGAIN &&
           (err = WaitSession()) == LIBSSH2_ERROR_EAGAIN) {
    }
    if (err == LIBSSH2_ERROR_SFTP_PROTOCOL) {
        SetError("НЕВЕРНЫЙ СТАТУС ПРОВЕРКИ ФАЙЛА %lu\n%s", libssh2_sftp_last_error(m_sftp), remote);
        return CLIENT_ERR_STATUS;
    }
    if (err != 0) {
        SetError("СБОЙ ПРОВЕРКИ ФАЙЛА (err=%i)\n", err);
        AppendSessionError();
        return CLIENT_ERR_REPLY;
    }
    // The server chooses which attributes it sends. Without this flag the size is still the 0 set
    // above and would pass for an empty file.
    if (!(attrs.flags & LIBSSH2_SFTP_ATTR_SIZE))
        return CLIENT_ERR_STATUS;
    if (attrs.filesize > INT_MAX) {
        SetError("СЛИШКОМ БОЛЬШОЙ ФАЙЛ\n%s", remote);
        return CLIENT_ERR_REPLY;
    }
    return static_cast<int>(attrs.filesize);
}

// Renames within the server; both names are taken relative to the URL's path. Both paths are built
// and checked before the request, so a name that is too long changes nothing.
int ClientSsh::MoveFile(igUI *ui, const char *remote, const char *newRemote)
{
    int start = StartOperation(ui, !remote || !newRemote,
                               "НЕ ЗАДАНЫ ПАРАМЕТРЫ ДЛЯ ПЕРЕИМЕНОВАНИЯ ФАЙЛА", "ПЕРЕМЕЩЕНИЕ ФАЙЛА", remote);
    if (start != CLIENT_OK)
        return start;
    const char *base = m_uri.path ? m_uri.path : "";
    char from[1024], to[1024];
    int nf = Str_format(from, sizeof from, "%s/%s", base, remote);
    int nt = Str_format(to, sizeof to, "%s/%s", base, newRemote);
    if (nf < 0 || nt < 0 || static_cast<size_t>(nf) >= sizeof from || static_cast<size_t>(nt) >= sizeof to) {
        SetError("СЛИШКОМ ДЛИННОЕ ИМЯ ФАЙЛА\n%s", remote);
        return CLIENT_ERR_SEND;
    }
    int err;
    // The flags ask to replace an existing target and to do so in one step, so that readers of the
    // new name see either the old file or the new one; how far that holds depends on the server.
    while ((err = libssh2_sftp_rename_ex(m_sftp, from, static_cast<unsigned>(strlen(from)), to,
                                         static_cast<unsigned>(strlen(to)),
                                         LIBSSH2_SFTP_RENAME_OVERWRITE | LIBSSH2_SFTP_RENAME_ATOMIC |
                                             LIBSSH2_SFTP_RENAME_NATIVE)) == LIBSSH2_ERROR_EAGAIN &&
           (err = WaitSession()) == LIBSSH2_ERROR_EAGAIN) {
    }
    // Unlike DeleteFile, a refusal by the server is not told apart here: every failure gives
    // CLIENT_ERR_REPLY.
    if (err != 0) {
        SetError("СБОЙ ПЕРЕИМЕНОВАНИЯ ФАЙЛА (err=%i)\n", err);
        AppendSessionError();
        return CLIENT_ERR_REPLY;
    }
    return CLIENT_OK;
}
