// The HTTP and HTTPS client over neon: session set-up with server authentication, CA file and
// client certificates, the text requests of the payment APIs, the file operations of the
// auto-update, and neon's debug log "neon_client.log". The calls neon lacks come from our own
// layer in neonext.cpp.
#include "comms/clienthttp.h"

#include "comms/neonext.h"
#include "foundation/settings.h"
#include "foundation/str.h"
#include "platform/os/os.h"
#include "platform/os/sandbox.h"
#include "foundation/path.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <ne_auth.h>
#include <ne_string.h>
#include <ne_uri.h>
#include <ne_utils.h>
#include <new>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kBoxTitle[] = "СОЕДИНЕНИЕ";
// Shared by TextRequest and NoSessionText, so text requests and file operations report a closed
// session in the same words.
const char kNoSession[] = "СЕССИЯ HTTP НЕ ОТКРЫТА";
const char kLogName[] = "neon_client.log";

// neon's debug output, shared by the clients alive at one time.
std::mutex g_logMutex;
// Both variables are guarded by g_logMutex. g_logUsers counts the clients whose m_ownsLog is set;
// the last of them to go closes the file.
FILE *g_log = nullptr;
int g_logUsers = 0;

// Every channel but the one that writes plain-text credentials.
const int kLogMask = NE_DBG_SOCKET | NE_DBG_HTTP | NE_DBG_XML | NE_DBG_HTTPAUTH | NE_DBG_LOCKS |
                     NE_DBG_XMLPARSE | NE_DBG_HTTPBODY | NE_DBG_SSL | NE_DBG_FLUSH;

// Channels that show an exchange's content; left out while secret traffic is held.
const int kContentMask = NE_DBG_HTTP | NE_DBG_HTTPBODY | NE_DBG_HTTPAUTH | NE_DBG_XML | NE_DBG_XMLPARSE;
// A count rather than a flag, so holds can nest or come from several clients: after two holds and
// one release the content channels are still off. Guarded by g_logMutex.
int g_secretHolds = 0;

// Reads g_secretHolds, so call it with g_logMutex held. A log opened while a hold is active starts
// with the reduced mask straight away.
int currentMask() { return g_secretHolds > 0 ? (kLogMask & ~kContentMask) : kLogMask; }

bool debugLogWanted()
{
    if (!Settings_findNode("debuglog"))
        return false;
    // A missing node, a missing attribute and a value that reads as 0 all leave the log off. The
    // setting is looked up each time a client is constructed.
    const char *v = Settings_getAttr("debuglog", "neon_client");
    return v && Str_toUInt(v) != 0;
}

// Accepts every answer's body and starts the collection anew for it: neon may send a request
// more than once (authentication), and only the last answer's body is the caller's.
int acceptAndReset(void *userdata, ne_request *, const ne_status *)
{
    // Emptying the buffer here keeps the body of a 401 answer from being glued in front of the
    // body of the answer that follows it.
    ne_buffer_clear(static_cast<ne_buffer *>(userdata));
    // Non-zero tells neon to pass the body to the reader. It is returned for any status, so
    // TextRequest can also hand the body of an error answer to its caller.
    return 1;
}

// No pass phrase for the client key: never prompt on the terminal.
int noPassphrase(char *, int, int, void *)
{
    // Zero is the length of the pass phrase. A key file that needs one therefore fails to load,
    // and Open reports CLIENT_ERR_KEY instead of hanging on a prompt.
    return 0;
}

} // namespace

// neon takes timeouts in whole seconds and needs them above zero. The division rounds down and the
// result is raised to at least 1: 2999 ms gives 2, 400 ms gives 1 and 0 ms also gives 1.
int ClientHttp_timeoutSeconds(uint32_t ms)
{
    uint32_t s = ms / 1000;
    return s < 1 ? 1 : static_cast<int>(s);
}

// neon calls plain functions with a userdata pointer, so this function and the next two forward to
// the object that Open or SimpleRequest registered as userdata. That object must stay at the same
// address for as long as its session lives.
ssize_t ClientHttp_bodyProvider(void *userdata, char *buf, size_t len)
{
    return userdata ? static_cast<ClientHttp *>(userdata)->ReadBody(buf, len) : 0;
}

int ClientHttp_authCallback(void *userdata, const char *realm, int attempt, char *user, char *password)
{
    return userdata ? static_cast<ClientHttp *>(userdata)->GetCredentials(realm, attempt, user, password) : 0;
}

int ClientHttp_verifyCallback(void *userdata, int failures, const ne_ssl_certificate *cert)
{
    return userdata ? static_cast<ClientHttp *>(userdata)->VerifyCertificate(failures, cert) : 0;
}

// Called once per block, so the body grows in the ne_buffer that TextRequest owns.
int ClientHttp_collectBody(void *userdata, const char *block, size_t len)
{
    if (userdata && len)
        ne_buffer_append(static_cast<ne_buffer *>(userdata), block, len);
    // Zero lets neon go on reading; a non-zero value would abort the answer.
    return 0;
}

// --- Life cycle ------------------------------------------------------------------------------

ClientHttp::ClientHttp(sem_t *cancel, char *errBuf, size_t errSize)
    : ClientProto(cancel, errBuf, errSize), m_caPath(), m_certPath(), m_keyPath(), m_url(),
      m_user(), m_password(), m_session(nullptr), m_upFd(-1), m_upRemote(nullptr), m_upSize(0),
      m_upSent(0), m_upTick(0), m_upUi(nullptr), m_accepted(), m_p12Set(false), m_acceptExpired(0),
      m_acceptNotYetValid(0), m_acceptUntrusted(0), m_ownsLog(false)
{
    m_type = CLIENT_TYPE_HTTP;
    // The first client that wants the log opens it with "w", which drops the previous contents;
    // later clients share the open file. If opening fails, g_log stays null, this client is not
    // counted and the next one tries again.
    if (debugLogWanted()) {
        std::lock_guard<std::mutex> lock(g_logMutex);
        if (!g_log) {
            char path[SANDBOX_PATH_MAX];
            Str_format(path, sizeof path, "%s%s", Path_getDataDir(), kLogName);
            g_log = Sandbox_fopen(path, "w");
            if (g_log)
                ne_debug_init(g_log, currentMask());
        }
        if (g_log) {
            ++g_logUsers;
            // Remembered per object, because the setting may change or the file may fail to open.
            // The destructor must lower the count only for a client that raised it.
            m_ownsLog = true;
        }
    }
}

ClientHttp::~ClientHttp()
{
    // The session goes before the log, since neon may still write debug lines while it closes the
    // connection.
    if (m_session)
        ne_session_destroy(m_session);
    m_session = nullptr;
    if (m_ownsLog) {
        std::lock_guard<std::mutex> lock(g_logMutex);
        if (--g_logUsers == 0 && g_log) {
            ne_debug_init(nullptr, 0); // neon stops writing before the file goes
            fclose(g_log);
            g_log = nullptr;
        }
    }
}

// Call it before sending secrets and pair it with ClientHttp_releaseSecretTraffic. It switches the
// mask of the one log for the whole process, so the content of other clients' exchanges is left
// out too while the hold lasts. It works without an open log as well: the count is then applied
// when the log opens.
void ClientHttp_holdSecretTraffic()
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    ++g_secretHolds;
    if (g_log)
        ne_debug_init(g_log, currentMask());
}

void ClientHttp_releaseSecretTraffic()
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    // A release without a matching hold is ignored; a negative count would swallow the next hold.
    if (g_secretHolds > 0)
        --g_secretHolds;
    if (g_log)
        ne_debug_init(g_log, currentMask());
}

// --- Open ------------------------------------------------------------------------------------

int ClientHttp::Open(igUI *ui, const char *url, const char *user, const char *password,
                     const char *certDir, const char *caFile, const char *certFile,
                     const char *keyFile, uint32_t timeoutMs)
{
    // The three paths are kept in members because PrepareCaFile, the loading steps and the error
    // texts below use them. An empty result is what later means "not configured".
    Client_joinName(certDir, caFile, m_caPath, sizeof m_caPath);
    Client_joinName(certDir, certFile, m_certPath, sizeof m_certPath);
    Client_joinName(certDir, keyFile, m_keyPath, sizeof m_keyPath);
    ClearError();
    m_lastStatus = 0;
    m_timeoutMs = timeoutMs;
    // Open may be called again on the same object. The old session and the old URI parts are
    // released first, so a failure further down leaves no session instead of the previous one.
    if (m_session) {
        ne_session_destroy(m_session);
        m_session = nullptr;
    }
    FreeUri();

    if (!url) {
        SetError("НЕ ЗАДАН URL ДЛЯ HTTP СОЕДИНЕНИЯ");
        return CLIENT_ERR_ARGS;
    }
    bool parsed = ne_uri_parse(url, &m_uri) == 0;
    if (parsed && m_uri.port == 0 && m_uri.scheme)
        m_uri.port = ne_uri_defaultport(m_uri.scheme);
    // A successful parse is not enough. Text such as "host/path" is a valid relative reference,
    // but it has neither scheme nor host to connect to.
    if (!parsed || !Str_notEmpty(m_uri.scheme) || !Str_notEmpty(m_uri.host)) {
        SetError("НЕ УДАЛОСЬ РАЗОБРАТЬ URL:\n%s", url);
        FreeUri();
        return CLIENT_ERR_BAD_URL;
    }

    ShowBox(ui, kBoxTitle, "ИНИЦИАЛИЗАЦИЯ HTTP СОЕДИНЕНИЯ");

    m_session = NeExt_createSession(m_uri.scheme, m_uri.host, m_uri.port);
    if (!m_session) {
        SetError("НЕ УДАЛОСЬ ОТКРЫТЬ HTTP СЕССИЮ\nne_session_create fail");
        FreeUri();
        return CLIENT_ERR_CONNECT;
    }

    Str_copy(m_url, url, sizeof m_url);
    // Cleared first, so that credentials of an earlier Open cannot be sent to the new server. They
    // are stored only as a pair; with one of them missing both stay empty.
    m_user[0] = m_password[0] = '\0';
    if (user && password) {
        Str_copy(m_user, user, sizeof m_user);
        Str_copy(m_password, password, sizeof m_password);
    }

    int secs = ClientHttp_timeoutSeconds(m_timeoutMs);
    ne_set_read_timeout(m_session, secs);
    ne_set_connect_timeout(m_session, secs);

    bool https = strcmp(m_uri.scheme, "https") == 0;
    int rc = CLIENT_OK;
    // SetClientCertificate has to be called before Open, because its data is read only here. The
    // data stays in the object and is used again by each later Open until it is replaced or
    // cleared.
    if (m_p12Set || !m_p12Password.empty()) {
        // In-memory client certificate: no server authentication, CA or certificate files.
        if (https && !m_p12.empty()) {
            ne_ssl_client_cert *cc = ne_ssl_clicert_import(m_p12.data(), m_p12.size());
            if (cc) {
                // A bundle without a pass phrase is used as it is; an encrypted one must be
                // decrypted before it can be given to the session.
                bool ok = !ne_ssl_clicert_encrypted(cc) ||
                          ne_ssl_clicert_decrypt(cc, m_p12Password.c_str()) == 0;
                if (ok)
                    ne_ssl_set_clicert(m_session, cc);
                ne_ssl_clicert_free(cc);
            }
        }
        ne_ssl_set_verify(m_session, ClientHttp_verifyCallback, this);
    } else {
        // The same callback serves every scheme registered here, so whichever one the server asks
        // for, the answer is m_user and m_password.
        ne_set_server_auth(m_session, ClientHttp_authCallback, this);
        ne_add_server_auth(m_session, NE_AUTH_BASIC, ClientHttp_authCallback, this);
        ne_add_server_auth(m_session, NE_AUTH_DIGEST, ClientHttp_authCallback, this);
        ne_add_server_auth(m_session, NE_AUTH_NEGOTIATE, ClientHttp_authCallback, this);
        ne_add_server_auth(m_session, NE_AUTH_NTLM, ClientHttp_authCallback, this);
        if (https) {
            // A configured CA file is used in place of the TLS library's default CA set, not in
            // addition to it. If PrepareCaFile fails, its code is kept in rc, the steps below are
            // skipped and the session is destroyed at the end.
            if (m_caPath[0]) {
                rc = PrepareCaFile(m_caPath, sizeof m_caPath);
                if (rc == CLIENT_OK)
                    NeExt_trustCaFile(m_session, m_caPath); // reports nothing: see neonext.h
            } else {
                ne_ssl_trust_default_ca(m_session);
            }
            // neon calls this only when it finds something wrong with the server's certificate.
            // VerifyCertificate then decides by the tolerance flags as they are at that moment.
            if (rc == CLIENT_OK)
                ne_ssl_set_verify(m_session, ClientHttp_verifyCallback, this);
            // Two layouts are supported. With a key path, m_certPath is a certificate and
            // m_keyPath its PEM private key; without one, m_certPath is a PKCS#12 file that holds
            // both.
            if (rc == CLIENT_OK && m_certPath[0]) {
                // Holds a file path, not the server's name. neon opens certificate files itself
                // and does not go through Sandbox_fopen, so it needs the path that Sandbox_path
                // writes here.
                char host[SANDBOX_PATH_MAX];
                if (m_keyPath[0]) {
                    EVP_PKEY *key = nullptr;
                    FILE *kf = Sandbox_fopen(m_keyPath, "r");
                    if (kf) {
                        key = PEM_read_PrivateKey(kf, nullptr, noPassphrase, nullptr);
                        fclose(kf);
                    }
                    // A failed PEM read leaves entries in OpenSSL's error queue for this thread.
                    // Left there, they could be taken for an error of a later TLS call.
                    ERR_clear_error();
                    if (!key) {
                        SetError("ОШИБКА ЗАГРУЗКИ КЛЮЧА КЛИЕНТА:\n%s", m_keyPath);
                        rc = CLIENT_ERR_KEY;
                    } else {
                        ne_ssl_certificate *cert = Sandbox_path(m_certPath, host, sizeof host)
                                                       ? ne_ssl_cert_read(host)
                                                       : nullptr;
                        if (!cert) {
                            SetError("ОШИБКА ЗАГРУЗКИ СЕРТИФИКАТА КЛИЕНТА:\n%s", m_certPath);
                            rc = CLIENT_ERR_CERT;
                        } else {
                            if (ne_ssl_set_clicert_ext(m_session, cert, key) != 0) {
                                // The pair cannot be presented (the key is not the certificate's).
                                SetError("ОШИБКА ЗАГРУЗКИ КЛЮЧА КЛИЕНТА:\n%s", m_keyPath);
                                rc = CLIENT_ERR_KEY;
                            }
                            // The certificate and the key belong to this function and are freed
                            // whether or not the session took the pair.
                            ne_ssl_cert_free(cert);
                        }
                        EVP_PKEY_free(key);
                    }
                } else {
                    ne_ssl_client_cert *cc = Sandbox_path(m_certPath, host, sizeof host)
                                                 ? ne_ssl_clicert_read(host)
                                                 : nullptr;
                    if (!cc) {
                        SetError("ОШИБКА ЗАГРУЗКИ СЕРТИФИКАТА КЛИЕНТА:\n%s", m_certPath);
                        rc = CLIENT_ERR_CERT;
                    } else {
                        if (ne_ssl_clicert_encrypted(cc)) {
                            // Here the password argument is the pass phrase of the PKCS#12 file.
                            // It is taken from the parameter and not from m_password, which stays
                            // empty when no user is given, so a caller may pass a password alone
                            // just to unlock the certificate.
                            if (!Str_notEmpty(password)) {
                                SetError("ОШИБКА НЕ УКАЗАН ПАРОЛЬ КЛЮЧА ДЛЯ СЕРТИФИКАТА КЛИЕНТА");
                                rc = CLIENT_ERR_CERT;
                            } else if (ne_ssl_clicert_decrypt(cc, password) != 0) {
                                SetError("ОШИБКА ПАРОЛЬ КЛЮЧА НЕ ПОДХОДИТ ДЛЯ СЕРТИФИКАТА КЛИЕНТА");
                                rc = CLIENT_ERR_CERT;
                            }
                        }
                        if (rc == CLIENT_OK)
                            ne_ssl_set_clicert(m_session, cc);
                        ne_ssl_clicert_free(cc);
                    }
                }
            }
        }
    }

    // Each failure after the session was created ends here. A half-configured session must not
    // remain, because the request methods take a non-null m_session as proof that Open succeeded.
    if (rc != CLIENT_OK) {
        ne_session_destroy(m_session);
        m_session = nullptr;
        FreeUri();
    }
    return rc;
}

// --- Settings of an open client --------------------------------------------------------------

void ClientHttp::SetTimeout(uint32_t ms)
{
    if (!m_session)
        return;
    // Zero returns to the timeout given to Open. m_timeoutMs itself is not changed, so
    // SetTimeout(60000) followed by SetTimeout(0) restores the original value.
    int secs = ClientHttp_timeoutSeconds(ms ? ms : m_timeoutMs);
    ne_set_read_timeout(m_session, secs);
    ne_set_connect_timeout(m_session, secs);
}

// Mind the order of the arguments: three ints in a row, with "untrusted" in the middle. The flags
// are read when a certificate is checked, so they may be set before or after Open, and Open does
// not reset them.
void ClientHttp::SetCertificateTolerance(int acceptExpired, int acceptUntrusted, int acceptNotYetValid)
{
    m_acceptExpired = acceptExpired;
    m_acceptUntrusted = acceptUntrusted;
    m_acceptNotYetValid = acceptNotYetValid;
}

// Makes IsSuccess treat a status outside 2xx as success: after SetStatusAccepted(404, 1) an answer
// 404 is no longer an error. Clearing a 2xx status has no effect, as that range is tested first.
// The table survives Open; numbers outside 0 to 999 are ignored.
void ClientHttp::SetStatusAccepted(int status, int flag)
{
    if (status >= 0 && status < 1000)
        m_accepted[status] = flag ? 1 : 0;
}

void ClientHttp::SetClientCertificate(const unsigned char *data, size_t len, const char *password)
{
    // The bytes are copied, so the caller may release its buffer afterwards. A null pointer or
    // zero length gives an empty range and so removes an earlier certificate.
    m_p12.assign(data && len ? data : nullptr, data && len ? data + len : nullptr);
    m_p12Set = !m_p12.empty();
    m_p12Password = password ? password : "";
}

bool ClientHttp::IsSuccess(int status) const
{
    if (status >= 200 && status <= 299)
        return true;
    // The range test must come before the table access: m_accepted is indexed by the status
    // itself, and the status comes from the server.
    return status >= 0 && status < 1000 && m_accepted[status];
}

// --- Callbacks -------------------------------------------------------------------------------

int ClientHttp::GetCredentials(const char *, int attempt, char *user, char *password)
{
    // NE_ABUFSIZ is the size neon guarantees for both buffers.
    if (user)
        Str_copy(user, m_user, NE_ABUFSIZ);
    if (password)
        Str_copy(password, m_password, NE_ABUFSIZ);
    // neon counts attempts from 0 and gives up on a non-zero result. The credentials are thus
    // offered once; when the server rejects them, attempt is 1 and the request ends with an
    // authentication error instead of looping.
    return attempt;
}

// Clears the tolerated bits from neon's failure mask and refuses if one is left. With only
// m_acceptExpired set, NE_SSL_EXPIRED alone gives 0 (accepted), while NE_SSL_EXPIRED together with
// NE_SSL_IDMISMATCH leaves the second bit and gives 1. No flag exists for a host name mismatch, so
// that is refused in every setting.
int ClientHttp::VerifyCertificate(int failures, const ne_ssl_certificate *)
{
    int rest = failures;
    if (m_acceptNotYetValid)
        rest &= ~NE_SSL_NOTYETVALID;
    if (m_acceptExpired)
        rest &= ~NE_SSL_EXPIRED;
    if (m_acceptUntrusted)
        rest &= ~NE_SSL_UNTRUSTED;
    return rest ? 1 : 0;
}

ssize_t ClientHttp::ReadBody(char *buf, size_t len)
{
    // neon asks for zero bytes to announce that the body starts from the beginning, also when it
    // sends the request again after an authentication challenge. File position and counter must go
    // back together, or the second sending would begin in the middle or stop early.
    if (len == 0) {
        m_upSent = 0;
        if (m_upFd >= 0 && lseek(m_upFd, 0, SEEK_SET) < 0) {
            // The text set on the session is what SimpleRequest reads back with ne_get_error for
            // the message to the user.
            if (m_session)
                ne_set_error(m_session, "ОШИБКА ЧТЕНИЯ ФАЙЛА");
            return CLIENT_ERR_LOCAL_READ;
        }
        return 0;
    }
    if (m_upSent < m_upSize) {
        // Never more than the announced length is read, even if the file has grown since its size
        // was taken. With m_upSize 10000 and len 8192, full reads give 8192 and then 1808 bytes,
        // and the next call falls through to the end of the body.
        uint64_t want = m_upSize - m_upSent;
        if (want > len)
            want = len;
        ssize_t n = read(m_upFd, buf, static_cast<size_t>(want));
        if (n <= 0) { // an early end of the file is as bad as a read error: the length is promised
            if (m_session)
                ne_set_error(m_session, "ОШИБКА ЧТЕНИЯ ФАЙЛА");
            return CLIENT_ERR_LOCAL_READ;
        }
        m_upSent += static_cast<uint64_t>(n);
        // At most about one screen update per second, so that drawing does not slow the transfer.
        if (m_upUi && OsGetTickCount() - m_upTick > 1000) {
            char text[512];
            Str_format(text, sizeof text, "%s\n\nВЫГРУЖЕНО:\n%u\nБАЙТ", m_upRemote ? m_upRemote : "",
                       static_cast<unsigned>(m_upSent));
            ShowBox(m_upUi, "ВЫГРУЗКА", text);
            m_upTick = OsGetTickCount();
        }
        return n;
    }
    // Reached when neon asks for more after the last byte. Returning 0 ends the body, and the wait
    // for the server's answer begins, hence the change of text.
    if (m_upUi) {
        char text[512];
        Str_format(text, sizeof text, "%s\nВЫГРУЖЕН ПОЛНОСТЬЮ\nЖДУ ОТВЕТА СЕРВЕРА", m_upRemote ? m_upRemote : "");
        ShowBox(m_upUi, "ЗАГРУЗКА", text);
    }
    return 0;
}

// --- Text requests ---------------------------------------------------------------------------

int ClientHttp::TextRequest(igUI *ui, const char *method, const char *label, const char *path,
                            bool slash, bool bodyRequired, const char *body, char **response,
                            ClientHttpHeaderHook headers)
{
    // Cleared before the argument checks, so that a text left over from an earlier request is not
    // taken for this one's.
    ClearError();
    if (bodyRequired && !body) {
        SetError("НЕ ЗАДАНЫ ПАРАМЕТРЫ ДЛЯ ЗАПРОСА %s", label);
        return CLIENT_ERR_ARGS;
    }
    if (!m_session) {
        SetError("%s", kNoSession);
        return CLIENT_ERR_NO_SESSION;
    }
    ShowBox(ui, kBoxTitle, "ОБРАЩЕНИЕ К СЕРВЕРУ");

    const char *uriPath = m_uri.path ? m_uri.path : "";
    const char *arg = path ? path : "";
    char reqPath[1024];
    Str_copy(reqPath, uriPath, sizeof reqPath);
    // With slash set, exactly one separator stands between the URL's path and the argument: "/api"
    // or "/api/" with "pay" gives "/api/pay". Without it the two are simply joined, so "/api"
    // needs "/pay"; "pay" would give "/apipay".
    if (slash) {
        size_t n = strlen(reqPath);
        if (n == 0 || reqPath[n - 1] != '/')
            Str_cat(reqPath, "/", sizeof reqPath);
    }
    // One byte is kept for the terminator, so up to 1023 characters fit: 1000 from the URL plus 23
    // pass, 1000 plus 24 do not. The decision is kept in fits, and the request is refused below.
    bool fits = strlen(reqPath) + strlen(arg) <= sizeof reqPath - 1;
    if (*arg && fits)
        Str_cat(reqPath, arg, sizeof reqPath);
    if (!reqPath[0])
        Str_copy(reqPath, "/", sizeof reqPath); // a request line needs a target
    if (!fits) {
        // Sending the request without its path would reach another resource.
        SetError("СБОЙ СОЗДАНИЯ ЗАПРОСА:\n%s %s/%s", label, uriPath, arg);
        return CLIENT_ERR_SEND;
    }

    // A failure here is not reported at once. The request is still created, but not dispatched, so
    // this case shares the error text and the clean-up with a failed dispatch.
    int prep = NeExt_prepareRequest(m_session);
    ne_request *req = ne_request_create(m_session, method, reqPath);
    if (!req) {
        SetError("СБОЙ СОЗДАНИЯ ЗАПРОСА:\n%s %s/%s", label, uriPath, arg);
        return CLIENT_ERR_SEND;
    }
    ne_buffer *answer = ne_buffer_create();
    if (!answer) {
        SetError("ЗАПРОС %s СБОЙ ПРИЕМА БЛОКА ДАННЫХ:\nСБОЙ ПАМЯТИ", label);
        ne_request_destroy(req);
        return CLIENT_ERR_MEMORY;
    }
    // The hook runs before the dispatch, as headers added later would not be sent. It must not
    // destroy the request, which is released below.
    if (headers)
        headers(req);
    ne_add_response_body_reader(req, acceptAndReset, ClientHttp_collectBody, answer);
    // The body is text: its length is taken with strlen, so it ends at the first zero byte. neon
    // reads the caller's buffer while sending, which is fine here because the dispatch finishes
    // before this function returns.
    if (body)
        ne_set_request_body_buffer(req, body, strlen(body));

    int rc = prep != NE_OK ? prep : ne_request_dispatch(req);
    // st points into the request, so it may be used only until ne_request_destroy below.
    const ne_status *st = ne_get_status(req);
    m_lastStatus = st ? st->code : 0;

    int result = CLIENT_OK;
    if (rc != NE_OK) {
        SetError("ОШИБКА %i ВЫПОЛНЕНИЯ ЗАПРОСА %s: %s", rc, label, ne_get_error(m_session));
        result = CLIENT_ERR_REPLY;
    } else {
        if (!IsSuccess(m_lastStatus)) {
            SetError("НЕВЕРНЫЙ СТАТУС ВЫПОЛНЕНИЯ ЗАПРОСА %s %i: %s", label, m_lastStatus,
                     st && st->reason_phrase ? st->reason_phrase : "");
            result = CLIENT_ERR_STATUS;
        }
        size_t len = ne_buffer_size(answer);
        // The body is handed over for a refused status too, so a caller can read the server's
        // explanation together with CLIENT_ERR_STATUS. The copy is zero-terminated, comes from
        // new[] and belongs to the caller, who frees it with delete[]. For an empty body or a
        // failed exchange *response is not touched, so the caller should set it to null
        // beforehand.
        if (len > 0 && response) {
            char *copy = new (std::nothrow) char[len + 1];
            if (!copy) {
                SetError("ЗАПРОС %s СБОЙ ПРИЕМА БЛОКА ДАННЫХ:\nСБОЙ ПАМЯТИ (%u bytes)", label,
                         static_cast<unsigned>(len));
                result = CLIENT_ERR_MEMORY;
            } else {
                memcpy(copy, answer->data, len);
                copy[len] = '\0';
                *response = copy;
            }
        }
    }
    ne_buffer_destroy(answer);
    ne_request_destroy(req);
    return result;
}

// The only text request that insists on a body: null gives CLIENT_ERR_ARGS, an empty string is
// accepted. The path is joined to the URL's path without a separator.
int ClientHttp::Post(igUI *ui, const char *path, const char *body, char **response,
                     ClientHttpHeaderHook headers)
{
    return TextRequest(ui, "POST", "POST", path, false, true, body, response, headers);
}

// Unlike Post, Put and Delete, this inserts a missing slash before the path. The body may be null,
// which is how Get uses it.
int ClientHttp::GetWithBody(igUI *ui, const char *path, const char *body, char **response,
                            ClientHttpHeaderHook headers)
{
    return TextRequest(ui, "GET", "GET", path, true, false, body, response, headers);
}

int ClientHttp::Get(igUI *ui, const char *path, char **response, ClientHttpHeaderHook headers)
{
    return GetWithBody(ui, path, nullptr, response, headers);
}

// A null body is allowed and sends the request without one. The path has to bring its own leading
// slash if the URL's path does not end in one.
int ClientHttp::Put(igUI *ui, const char *path, const char *body, char **response,
                    ClientHttpHeaderHook headers)
{
    return TextRequest(ui, "PUT", "PUT", path, false, false, body, response, headers);
}

int ClientHttp::Delete(igUI *ui, const char *path, const char *body, char **response,
                       ClientHttpHeaderHook headers)
{
    return TextRequest(ui, "DELETE", "DELETE", path, false, false, body, response, headers);
}

// --- File operations -------------------------------------------------------------------------

const char *ClientHttp::NoSessionText() const
{
    // Null means that a session is open.
    return m_session ? nullptr : kNoSession;
}

// The name for messages. An empty remote stands for the URL itself, so its last path part is
// shown: "/upd/fw.bin" gives "fw.bin". The result points into remote or m_uri and is not to be
// freed or kept past the next Open.
const char *ClientHttp::DisplayName(const char *remote) const
{
    if (Str_notEmpty(remote))
        return remote;
    const char *path = m_uri.path ? m_uri.path : "";
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Shared by DownloadFile and DownloadBuffer; a null buf selects the file. An empty remote fetches
// the URL given to Open, while a null one is an argument error. Returns the number of bytes
// received or a CLIENT_ERR code.
int ClientHttp::Download(igUI *ui, const char *remote, const char *localPath, char *buf, size_t size)
{
    bool toFile = buf == nullptr;
    int start = StartOperation(ui, !remote || (toFile ? !Str_notEmpty(localPath) : size == 0),
                               "НЕ ЗАДАНЫ ПАРАМЕТРЫ ДЛЯ ЗАПРОСА GET", nullptr, nullptr);
    if (start != CLIENT_OK)
        return start;
    const char *uriPath = m_uri.path ? m_uri.path : "";
    const char *name = DisplayName(remote);
    char reqPath[4096];
    size_t pathSize = toFile ? sizeof reqPath : 1024;
    if (*remote)
        Str_format(reqPath, pathSize, "%s/%s", uriPath, remote);
    else
        Str_copy(reqPath, uriPath, pathSize);
    if (!reqPath[0])
        Str_copy(reqPath, "/", pathSize);

    char text[1024];
    Str_format(text, sizeof text, "ЗАГРУЗКА ФАЙЛА:\n%s", name);
    ShowBox(ui, kBoxTitle, text);

    int prep = NeExt_prepareRequest(m_session);
    ne_request *req = ne_request_create(m_session, "GET", reqPath);
    if (!req) {
        SetError("СБОЙ СОЗДАНИЯ ЗАПРОСА:\nGET %s/%s", uriPath, name);
        return CLIENT_ERR_SEND;
    }

    // A file is received under "<localPath>.tmp" and replaces localPath only when complete.
    char tmp[SANDBOX_PATH_MAX] = "";
    bool tmpFits = toFile && Client_tempPath(localPath, tmp, sizeof tmp);
    int result = CLIENT_OK;
    int rc = prep;
    bool readFailed = false;
    int fd = -1;
    size_t total = 0;
    uint32_t lastBox = OsGetTickCount();
    // Goes round again only after NE_RETRY. Each other outcome leaves through a break, with rc,
    // result and readFailed telling the code below what happened.
    while (rc == NE_OK) {
        rc = ne_begin_request(req);
        if (rc != NE_OK)
            break;
        const ne_status *st = ne_get_status(req);
        m_lastStatus = st->code;
        if (!IsSuccess(m_lastStatus)) {
            // The body of a refused answer has to be read off before the request can be ended, and
            // it is ne_end_request that tells whether neon wants the request repeated with
            // credentials.
            rc = ne_discard_response(req);
            if (rc == NE_OK)
                rc = ne_end_request(req);
            if (rc == NE_RETRY) {
                rc = NE_OK; // authentication: send again
                continue;
            }
            if (rc == NE_OK) {
                SetError("НЕВЕРНЫЙ СТАТУС ВЫПОЛНЕНИЯ ЗАПРОСА GET %i: %s\n%s", m_lastStatus,
                         st->reason_phrase ? st->reason_phrase : "", name);
                result = CLIENT_ERR_STATUS;
            }
            break;
        }
        if (toFile) {
            // Opened only after an accepted status, so a refused request creates no file. O_TRUNC
            // removes what an interrupted earlier download may have left. A temporary name that
            // did not fit is reported as a failure to open.
            fd = tmpFits ? Sandbox_open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644) : -1;
            if (fd < 0) {
                SetError("ОШИБКА ОТКРЫТИЯ ФАЙЛА\n%s", localPath);
                result = CLIENT_ERR_LOCAL_OPEN;
                // The answer's body is still unread. On a kept connection it would be taken for
                // the beginning of the next answer.
                ne_close_connection(m_session);
                break;
            }
        }
        char block[4096];
        char spare; // a byte behind a full buffer means the file does not fit
        for (;;) {
            // Once the buffer is full, one more byte is requested into spare to tell an exact fit
            // from an overflow. With size 100, a body of 100 bytes ends with n == 0 and succeeds;
            // a body of 101 puts a byte into spare and fails. No terminator is added to buf.
            char *into = toFile ? block : total < size ? buf + total : &spare;
            size_t room = toFile ? sizeof block : total < size ? size - total : 1;
            // The cap applies to a large caller's buffer as well, so that control returns between
            // blocks and the progress box can be updated.
            if (room > sizeof block)
                room = sizeof block;
            ssize_t n = ne_read_response_block(req, into, room);
            if (n < 0) {
                readFailed = true;
                break;
            }
            if (n == 0)
                break;
            if (into == &spare) {
                SetError("ФАЙЛ НЕ ПОМЕЩАЕТСЯ В БУФЕР (%u БАЙТ)", static_cast<unsigned>(size));
                result = CLIENT_ERR_RECV;
                break;
            }
            if (toFile && !Client_writeAll(fd, block, static_cast<size_t>(n))) {
                SetError("ОШИБКА ЗАПИСИ В ФАЙЛ\n%s", localPath);
                result = CLIENT_ERR_LOCAL_WRITE;
                break;
            }
            total += static_cast<size_t>(n);
            if (ui && OsGetTickCount() - lastBox > 1000) {
                char progress[1024];
                Str_format(progress, sizeof progress, "%s\n\nЗАГРУЖЕНО:\n%u\nБАЙТ", name,
                           static_cast<unsigned>(total));
                ShowBox(ui, "ЗАГРУЗКА", progress);
                lastBox = OsGetTickCount();
            }
        }
        // ne_end_request is valid only after the whole body was read. Its result counts too: an
        // error there turns a complete body into a failed download.
        if (!readFailed && result == CLIENT_OK)
            rc = ne_end_request(req);
        else
            ne_close_connection(m_session); // a failure: the rest is not read
        break;
    }
    m_lastStatus = ne_get_status(req)->code; // also when the exchange failed
    // Tested first, because a failed block read leaves rc at NE_OK and would otherwise pass for
    // success.
    if (readFailed) {
        SetError("ЗАПРОС GET СБОЙ ПРИЕМА БЛОКА ФАЙЛА:\n%s\n%s", ne_get_error(m_session), name);
        result = CLIENT_ERR_RECV;
    } else if (result == CLIENT_OK && rc != NE_OK) {
        SetError("ОШИБКА %i ВЫПОЛНЕНИЯ ЗАПРОСА GET:\n%s\n%s", rc, ne_get_error(m_session), name);
        result = CLIENT_ERR_REPLY;
    }
    if (fd >= 0) {
        // The file replaces localPath only when it is complete and on the disk.
        bool written = result == CLIENT_OK && fsync(fd) == 0;
        if (close(fd) != 0)
            written = false;
        // The data is synced and closed before the rename. In the other order a power loss could
        // leave localPath pointing at a file whose contents never reached the disk.
        if (result == CLIENT_OK && (!written || Sandbox_rename(tmp, localPath) != 0)) {
            SetError("ОШИБКА ЗАПИСИ В ФАЙЛ\n%s", localPath);
            result = CLIENT_ERR_LOCAL_WRITE;
        }
        if (result != CLIENT_OK)
            Sandbox_unlink(tmp); // no partial file stays behind; localPath is as it was
    }
    ne_request_destroy(req);
    return result == CLIENT_OK ? static_cast<int>(total) : result;
}

int ClientHttp::DownloadFile(igUI *ui, const char *remote, const char *localPath)
{
    return Download(ui, remote, localPath, nullptr, 0);
}

int ClientHttp::DownloadBuffer(igUI *ui, const char *remote, char *buf, size_t size)
{
    // Has to be checked here, because Download would take a null buf as a request to write a file.
    if (!buf) {
        ClearError();
        SetError("НЕ ЗАДАНЫ ПАРАМЕТРЫ ДЛЯ ЗАПРОСА GET");
        return CLIENT_ERR_ARGS;
    }
    return Download(ui, remote, nullptr, buf, size);
}

// One request of a file operation, dispatched whole: the body (a buffer, or the upload state's
// file when fileLen is non-zero), an optional "Destination" header, and for HEAD the answer's
// "content-length" into *length.
int ClientHttp::SimpleRequest(igUI *ui, const char *method, const char *label, const char *reqPath,
                              const char *boxText, const char *name, const char *body, size_t bodyLen,
                              bool bodyFromFile, const char *destination, bool wantLength)
{
    const char *uriPath = m_uri.path ? m_uri.path : "";
    ShowBox(ui, kBoxTitle, boxText);

    int prep = NeExt_prepareRequest(m_session);
    // A request line needs a target, so an empty path becomes "/".
    ne_request *req = ne_request_create(m_session, method, reqPath[0] ? reqPath : "/");
    if (!req) {
        SetError("СБОЙ СОЗДАНИЯ ЗАПРОСА:\n%s %s/%s", method, uriPath, name);
        return CLIENT_ERR_SEND;
    }
    if (destination)
        ne_add_request_header(req, "Destination", destination);
    // The length announced to the server is m_upSize, and the bytes come from ReadBody. UploadFile
    // must therefore have filled in the upload state before calling.
    if (bodyFromFile)
        ne_set_request_body_provider(req, static_cast<ne_off_t>(m_upSize), ClientHttp_bodyProvider, this);
    else if (body)
        ne_set_request_body_buffer(req, body, bodyLen);

    int rc = prep != NE_OK ? prep : ne_request_dispatch(req);
    const ne_status *st = ne_get_status(req);
    m_lastStatus = st ? st->code : 0;
    int result = CLIENT_OK;
    if (rc != NE_OK) {
        SetError("ОШИБКА %i ВЫПОЛНЕНИЯ ЗАПРОСА %s:\n%s\n%s", rc, label, ne_get_error(m_session), name);
        result = CLIENT_ERR_REPLY;
    } else if (!IsSuccess(m_lastStatus)) {
        SetError("НЕВЕРНЫЙ СТАТУС ВЫПОЛНЕНИЯ ЗАПРОСА %s %i: %s\n%s", label, m_lastStatus,
                 st && st->reason_phrase ? st->reason_phrase : "", name);
        result = CLIENT_ERR_STATUS;
    } else if (wantLength) {
        // The length is returned in place of CLIENT_OK. An answer without the header gives 0,
        // which the caller cannot tell from an empty file.
        const char *cl = ne_get_response_header(req, "content-length");
        result = cl ? static_cast<int>(strtoul(cl, nullptr, 10)) : 0;
    }
    ne_request_destroy(req);
    return result;
}

// Streams the file instead of loading it: the m_up fields describe the transfer, and ReadBody
// works from them while SimpleRequest is running. An empty file is refused before anything is
// sent.
int ClientHttp::UploadFile(igUI *ui, const char *remote, const char *localPath)
{
    int start = StartOperation(ui, !remote || !Str_notEmpty(localPath),
                               "НЕ ЗАДАНЫ ПАРАМЕТРЫ ДЛЯ ЗАПРОСА PUT", nullptr, nullptr);
    if (start != CLIENT_OK)
        return start;
    struct stat sb;
    if (Sandbox_stat(localPath, &sb) != 0 || sb.st_size <= 0) {
        SetError("НЕ НАЙДЕН ФАЙЛ ИЛИ ФАЙЛ ПУСТОЙ\n%s", localPath);
        return CLIENT_ERR_LOCAL_EMPTY;
    }
    int fd = Sandbox_open(localPath, O_RDONLY);
    if (fd < 0) {
        SetError("ОШИБКА ОТКРЫТИЯ ФАЙЛА\n%s", localPath);
        return CLIENT_ERR_LOCAL_OPEN;
    }
    char reqPath[4096];
    Str_format(reqPath, sizeof reqPath, "%s/%s", m_uri.path ? m_uri.path : "", remote);
    char text[1024];
    Str_format(text, sizeof text, "ВЫГРУЗКА ФАЙЛА:\n%s", remote);

    // All of the state must be in place before SimpleRequest starts. m_upRemote only borrows the
    // caller's string, which is why it is reset below.
    m_upFd = fd;
    m_upRemote = remote;
    m_upSize = static_cast<uint64_t>(sb.st_size);
    m_upSent = 0;
    m_upTick = OsGetTickCount();
    m_upUi = ui;
    int result = SimpleRequest(ui, "PUT", "PUT", reqPath, text, remote, nullptr, 0, true, nullptr, false);
    // The dispatch is over by now, so ReadBody is no longer called and the descriptor can go.
    close(fd);
    m_upFd = -1;
    m_upRemote = nullptr;
    m_upUi = nullptr;
    return result;
}

// The length is passed explicitly, so data may contain zero bytes, and a count of 0 sends an empty
// body. The buffer must stay unchanged until the call returns.
int ClientHttp::UploadBuffer(igUI *ui, const char *remote, const char *data, size_t count)
{
    int start = StartOperation(ui, !remote || !data, "НЕ ЗАДАНЫ ПАРАМЕТРЫ ДЛЯ ЗАПРОСА PUT", nullptr, nullptr);
    if (start != CLIENT_OK)
        return start;
    char reqPath[1024];
    Str_format(reqPath, sizeof reqPath, "%s/%s", m_uri.path ? m_uri.path : "", remote);
    char text[1024];
    Str_format(text, sizeof text, "ВЫГРУЗКА ФАЙЛА:\n%s", remote);
    return SimpleRequest(ui, "PUT", "PUT", reqPath, text, remote, data, count, false, nullptr, false);
}

int ClientHttp::DeleteFile(igUI *ui, const char *remote)
{
    int start = StartOperation(ui, !remote, "НЕ ЗАДАНЫ ПАРАМЕТРЫ ДЛЯ ЗАПРОСА DELETE", nullptr, nullptr);
    if (start != CLIENT_OK)
        return start;
    char reqPath[1024];
    Str_format(reqPath, sizeof reqPath, "%s/%s", m_uri.path ? m_uri.path : "", remote);
    char text[1024];
    Str_format(text, sizeof text, "УДАЛЕНИЕ ФАЙЛА:\n%s", remote);
    // "DELETE" is the method sent; "DEL" appears only in the error texts.
    return SimpleRequest(ui, "DELETE", "DEL", reqPath, text, remote, nullptr, 0, false, nullptr, false);
}

// Asks with HEAD, so no file contents are transferred. Returns the announced length or a
// CLIENT_ERR code; an empty remote asks about the URL given to Open.
int ClientHttp::GetFileSize(igUI *ui, const char *remote)
{
    int start = StartOperation(ui, !remote, "НЕ ЗАДАНЫ ПАРАМЕТРЫ ДЛЯ ЗАПРОСА HEAD", nullptr, nullptr);
    if (start != CLIENT_OK)
        return start;
    const char *uriPath = m_uri.path ? m_uri.path : "";
    const char *name = DisplayName(remote);
    char reqPath[1024];
    if (*remote)
        Str_format(reqPath, sizeof reqPath, "%s/%s", uriPath, remote);
    else
        Str_copy(reqPath, uriPath, sizeof reqPath);
    char text[1024];
    Str_format(text, sizeof text, "ПРОВЕРКА ФАЙЛА:\n%s", name);
    return SimpleRequest(ui, "HEAD", "HEAD", reqPath, text, name, nullptr, 0, false, nullptr, true);
}

int ClientHttp::MoveFile(igUI *ui, const char *remote, const char *newRemote)
{
    int start = StartOperation(ui, !remote || !newRemote,
                               "НЕ ЗАДАНЫ ПАРАМЕТРЫ ДЛЯ ЗАПРОСА MOVE", nullptr, nullptr);
    if (start != CLIENT_OK)
        return start;
    char reqPath[1024];
    Str_format(reqPath, sizeof reqPath, "%s/%s", m_uri.path ? m_uri.path : "", remote);
    char dest[2048];
    Str_format(dest, sizeof dest, "%s/%s", m_url, newRemote);
    char text[1024];
    Str_format(text, sizeof text, "ПЕРЕМЕЩЕНИЕ ФАЙЛА:\n%s", remote);
    return SimpleRequest(ui, "MOVE", "MOVE", reqPath, text, remote, nullptr, 0, false, dest, false);
}
