// The HTTP and HTTPS client over neon: JSON requests to the banks' APIs for the QR payment
// providers (Post, Get, GetWithBody, Put, Delete, SetTimeout) and the file operations of the
// auto-update (GetFileSize, DownloadFile, DownloadBuffer, and the WebDAV-style uploads, deletes
// and moves). Host names are resolved through the resolver hook (comms/neonext.h).
//
// Time-outs are handed to neon in whole seconds: the milliseconds divided by 1000, the remainder
// dropped, at least 1.
//
// A status counts as success when it lies in 200-299 or was marked with SetStatusAccepted. Every
// request stores the response status as the last status (GetStatusCode), also when it failed.
//
// Debug log: while the settings element "debuglog" has a non-zero decimal "neon_client", clients
// write neon's debug output to "neon_client.log" in the data folder. The log is shared by the
// clients alive at one time: the first one creates it anew, the last one switches neon's output
// off and closes it. Plain-text credentials are never logged.
//
// Threads: a client is used by one thread at a time; the log handle is touched only by
// constructors and destructors (under its own lock).
#pragma once

#include "comms/client.h"

#include <ne_request.h>
#include <ne_session.h>
#include <ne_ssl.h>
#include <string>
#include <vector>

// Called once with the request after it is created and before anything is sent: the caller adds
// its headers there with ne_add_request_header.
typedef void (*ClientHttpHeaderHook)(ne_request *req);

class ClientHttp : public ClientProto {
public:
    ClientHttp(sem_t *cancel, char *errBuf, size_t errSize);
    ~ClientHttp() override;

    // File operations (see ClientProto). Downloads return the bytes received, GetFileSize the
    // "content-length" of a HEAD answer (0 when absent), the others 0. A download into a buffer
    // that the file does not fit is -106, nothing is cut silently. A download to a file is
    // written under "<localPath>.tmp" (mode 0644), synced and renamed over localPath only when
    // complete; on failure localPath stays as it was.
    int DownloadFile(igUI *ui, const char *remote, const char *localPath) override;
    int DownloadBuffer(igUI *ui, const char *remote, char *buf, size_t size) override;
    int UploadFile(igUI *ui, const char *remote, const char *localPath) override;
    int UploadBuffer(igUI *ui, const char *remote, const char *data, size_t count) override;
    int DeleteFile(igUI *ui, const char *remote) override;
    int GetFileSize(igUI *ui, const char *remote) override;
    int MoveFile(igUI *ui, const char *remote, const char *newRemote) override;

    // neon callbacks (through the ClientHttp_ functions below).
    // Upload body from the local file: bytes supplied, 0 at the end, -52 on a read error; a
    // length of 0 rewinds.
    virtual ssize_t ReadBody(char *buf, size_t len);
    // Copies the stored user and password (256-byte buffers) and returns the attempt number, so
    // the credentials are offered once.
    virtual int GetCredentials(const char *realm, int attempt, char *user, char *password);
    // 0 accepts the server certificate when every reported failure is tolerated, else 1.
    virtual int VerifyCertificate(int failures, const ne_ssl_certificate *cert);

    // Opens the session: certificate file names are joined under certDir; user and password are
    // kept for server authentication when both are given (the password also decrypts a PKCS#12
    // client certificate); timeoutMs is the read and connect time-out. 0 or a CLIENT_ code.
    virtual int Open(igUI *ui, const char *url, const char *user, const char *password,
                     const char *certDir, const char *caFile, const char *certFile,
                     const char *keyFile, uint32_t timeoutMs);

    // Text requests: path is appended to the URL's path ("/" inserted for Get and GetWithBody
    // when needed; Post, Put and Delete append it as it is, so it begins with "/"). body is a
    // NUL-terminated text (required for Post). When the answer has a body, *response receives a
    // new[] copy of it with a terminating zero (the caller delete[]s it), also with a failing
    // status; an empty body leaves *response untouched. response may be null. headers may be null.
    virtual int Post(igUI *ui, const char *path, const char *body, char **response,
                     ClientHttpHeaderHook headers);
    virtual int GetWithBody(igUI *ui, const char *path, const char *body, char **response,
                            ClientHttpHeaderHook headers);
    virtual int Get(igUI *ui, const char *path, char **response, ClientHttpHeaderHook headers);
    virtual int Put(igUI *ui, const char *path, const char *body, char **response,
                    ClientHttpHeaderHook headers);
    virtual int Delete(igUI *ui, const char *path, const char *body, char **response,
                       ClientHttpHeaderHook headers);
    // Read and connect time-outs of the open session (0: the time-out given to Open). Nothing
    // happens without a session; the stored time-out stays.
    virtual void SetTimeout(uint32_t ms);
    virtual void SetCertificateTolerance(int acceptExpired, int acceptUntrusted, int acceptNotYetValid);
    // Marks status 0-999 as success (flag non-zero) or not; other statuses are ignored.
    virtual void SetStatusAccepted(int status, int flag);
    // An in-memory PKCS#12 client certificate (copied) and its password for the next Open; with
    // one set, Open uses neither server authentication nor the certificate files.
    virtual void SetClientCertificate(const unsigned char *data, size_t len, const char *password);

protected:
    // One text request (method "POST", "GET", "PUT", "DELETE").
    int TextRequest(igUI *ui, const char *method, const char *label, const char *path,
                    bool slash, bool bodyRequired, const char *body, char **response,
                    ClientHttpHeaderHook headers);
    int Download(igUI *ui, const char *remote, const char *localPath, char *buf, size_t size);
    int SimpleRequest(igUI *ui, const char *method, const char *label, const char *reqPath,
                      const char *boxText, const char *name, const char *body, size_t bodyLen,
                      bool bodyFromFile, const char *destination, bool wantLength);
    bool IsSuccess(int status) const;
    // The name a file operation shows: remote, or the last part of the URL path when empty.
    const char *NoSessionText() const override;
    const char *DisplayName(const char *remote) const;

    char m_caPath[CLIENT_PATH_SIZE];
    char m_certPath[CLIENT_PATH_SIZE];
    char m_keyPath[CLIENT_PATH_SIZE];
    char m_url[1024];
    char m_user[256];
    char m_password[256];
    ne_session *m_session;
    // Upload state (ReadBody during UploadFile).
    int m_upFd;
    const char *m_upRemote;
    uint64_t m_upSize;
    uint64_t m_upSent;
    uint32_t m_upTick;
    igUI *m_upUi;
    unsigned char m_accepted[1000];
    std::vector<unsigned char> m_p12;
    std::string m_p12Password;
    bool m_p12Set;
    int m_acceptExpired;
    int m_acceptNotYetValid;
    int m_acceptUntrusted;
    bool m_ownsLog;
};

// neon callbacks with the client as user data; 0 when it is null.
ssize_t ClientHttp_bodyProvider(void *userdata, char *buf, size_t len);
int ClientHttp_authCallback(void *userdata, const char *realm, int attempt, char *user, char *password);
int ClientHttp_verifyCallback(void *userdata, int failures, const ne_ssl_certificate *cert);
// Response-body reader: appends the block to the ne_buffer given as user data; 0.
int ClientHttp_collectBody(void *userdata, const char *block, size_t len);

// While held (a count: every hold needs its release), the debug log leaves out what carries the
// exchange's content - bodies and headers - so requests with secrets (payment tokens, keys,
// signatures) never reach it; connection and TLS events are still written. Main thread.
void ClientHttp_holdSecretTraffic();
void ClientHttp_releaseSecretTraffic();

// Seconds handed to neon for a time-out in ms: whole seconds, the remainder dropped, at least 1.
int ClientHttp_timeoutSeconds(uint32_t ms);
