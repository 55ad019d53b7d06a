// File-transfer clients: the abstract base `ClientProto` behind which the HTTP, FTP and SFTP
// clients live, the factory that picks one by the URL scheme and opens it, the shared result
// codes, the certificate-path join and the PKCS#7-to-PEM converter.
//
// A caller names the server by URL. `Client_create` gives a ready, opened client or null with the
// reason in the caller's error buffer. The caller owns the client and deletes it through the
// virtual destructor; the error buffer belongs to the caller and must outlive the client.
//
// Every operation returns 0 or a positive count on success, else one of the CLIENT_ codes below,
// with its text (CP1251, cut to the error buffer's size) in the error text. Operations clear the
// error text at their start. Nothing is shown by the base class.
//
// Threads: a client is used by one thread at a time. The cancel semaphore may be posted from any
// thread; IsCancelled is its only reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ne_uri.h>
#include <semaphore.h>

class igUI;
struct sockaddr_in;

// Result codes of every client operation and of Open (0 or a positive count is success).
enum ClientResult {
    CLIENT_OK = 0,
    CLIENT_ERR_ARGS = -1,          // a required argument is missing (URL, names, buffer, size)
    CLIENT_ERR_MEMORY = -4,        // no memory for the copy of an HTTP response body
    CLIENT_ERR_LOCAL_OPEN = -50,   // the local file cannot be opened or created
    CLIENT_ERR_LOCAL_WRITE = -51,  // writing the local file failed
    CLIENT_ERR_LOCAL_READ = -52,   // reading the local file failed
    CLIENT_ERR_LOCAL_EMPTY = -53,  // the local file to upload is missing or empty
    CLIENT_ERR_REMOTE_CLOSE = -54, // closing the remote file failed (SFTP)
    CLIENT_ERR_CANCELLED = -60,    // cancelled during an FTP data reception
    CLIENT_ERR_NO_SESSION = -100,  // no open session; TLS context or SSH session not created
    CLIENT_ERR_BAD_URL = -101,     // the URL cannot be parsed (no scheme or no host)
    CLIENT_ERR_CONNECT = -102,     // connect, handshake, login or session creation failed
    CLIENT_ERR_SEND = -103,        // a command or request cannot be sent or created
    CLIENT_ERR_REPLY = -104,       // no usable reply (transport failure, unparseable reply...)
    CLIENT_ERR_STATUS = -105,      // the server answered with a status that is not accepted
    CLIENT_ERR_RECV = -106,        // receiving a data block failed or timed out
    CLIENT_ERR_SEND_DATA = -107,   // sending data failed
    CLIENT_ERR_CA = -110,          // the CA file cannot be converted or loaded
    CLIENT_ERR_CERT = -111,        // the client certificate cannot be loaded, or its password
    CLIENT_ERR_KEY = -112,         // the client private key cannot be loaded
};

// Client types (GetType).
enum ClientType { CLIENT_TYPE_BASE = -1, CLIENT_TYPE_HTTP = 0, CLIENT_TYPE_FTP = 1, CLIENT_TYPE_SFTP = 2 };

enum {
    CLIENT_ERROR_SIZE = 512, // the internal error buffer
    CLIENT_PATH_SIZE = 1024, // each of the CA, certificate and key path texts of a subclass
};

class ClientProto {
public:
    // cancel: semaphore whose post cancels, or null. errBuf/errSize: the caller's buffer for the
    // error text; when either is null/0 the client's own 512-byte buffer is used.
    ClientProto(sem_t *cancel, char *errBuf, size_t errSize);

    // Waits up to waitMs for the descriptor to become writable (forWrite non-zero) or readable.
    // 0 ready (with waitMs 0: nothing pending, a non-waiting hang-up test); -1 on a poll error,
    // a time-out, or a hang-up/error/invalid descriptor (the descriptor is then closed, set -1).
    virtual int WaitSocket(int &fd, int forWrite, int waitMs);
    // Shuts both directions down and closes the descriptor unless it is -1; sets it to -1.
    virtual void CloseSocket(int &fd);
    // Connects a new non-blocking IPv4 TCP socket to host (dotted IPv4, or a name through
    // Hosts_resolve) and port, filling addr. Three unreachable answers in a row (500 ms apart)
    // give up; other pending errors become ETIME after the client's time-out. Returns the
    // connected descriptor or -1 with the error text set.
    virtual int ConnectTcp(struct sockaddr_in *addr, const char *host, uint16_t port);
    // Frees the parsed URL (each subclass first ends its own session).
    virtual ~ClientProto();

    virtual int GetType();
    // 1 once after the cancel semaphore was posted (the semaphore is then forgotten), else 0.
    virtual int IsCancelled();
    virtual const char *GetError();
    // Status code of the last HTTP request; 0 after Open.
    virtual int GetStatusCode();

    // File operations: the remote name first. ui may be null (no progress boxes).
    virtual int DownloadFile(igUI *ui, const char *remote, const char *localPath) = 0;
    virtual int DownloadBuffer(igUI *ui, const char *remote, char *buf, size_t size) = 0;
    virtual int UploadFile(igUI *ui, const char *remote, const char *localPath) = 0;
    virtual int UploadBuffer(igUI *ui, const char *remote, const char *data, size_t count) = 0;
    virtual int DeleteFile(igUI *ui, const char *remote) = 0;
    virtual int GetFileSize(igUI *ui, const char *remote) = 0;
    virtual int MoveFile(igUI *ui, const char *remote, const char *newRemote) = 0;

    ClientProto(const ClientProto &) = delete;
    ClientProto &operator=(const ClientProto &) = delete;

protected:
    // printf-style error text, cut to the buffer's size.
    void SetError(const char *format, ...) __attribute__((format(printf, 2, 3)));
    void ClearError();
    // Frees the parsed URL and empties it again.
    void FreeUri();
    // Starts a file operation: clears the error text; CLIENT_ERR_ARGS with argsText when
    // argsMissing, CLIENT_ERR_NO_SESSION with NoSessionText when the client has no open session;
    // else shows "<what>:\n<name>" in a box (what alone when name is null, no box when what is
    // null) and gives CLIENT_OK.
    int StartOperation(igUI *ui, bool argsMissing, const char *argsText, const char *what,
                       const char *name);
    // Null while the client has an open session, else the text that says it has none.
    virtual const char *NoSessionText() const = 0;
    // Shows text under the title in a view box and keeps the terminal awake; nothing when ui is
    // null.
    static void ShowBox(igUI *ui, const char *title, const char *text);
    // A CA file named "*p7b" is converted into the PEM file of the same name ending in "pem"
    // (replaced), and ca (size bytes) then names that file; other names stay as they are.
    // CLIENT_OK, or CLIENT_ERR_CA with the error text set.
    int PrepareCaFile(char *ca, size_t size);

    int32_t m_type;
    ne_uri m_uri;
    char m_errInternal[CLIENT_ERROR_SIZE];
    int32_t m_lastStatus;
    char *m_err;
    uint32_t m_errSize;
    sem_t *m_cancel;
    uint32_t m_timeoutMs;
};

// Picks the client by the first bytes of the URL (case-sensitive): "http" HTTP and HTTPS, "ftp:"
// and "ftps:" FTP and implicit FTPS, "sftp:" SFTP; any other scheme ("ftpes" among them) is
// refused. Constructs the client with the cancel semaphore and the error buffer and opens it
// (Open with the UI object, URL, user, password, certificate directory, the three file names and
// the time-out in ms). Null when the scheme is not served ("ПРОТОКОЛ НЕ ПОДДЕРЖИВАЕТСЯ
// ПРИЛОЖЕНИЕМ"), memory runs out, or Open fails (its reason stays in errBuf). Texts are written
// into errBuf only when it is given with a non-zero size.
ClientProto *Client_create(igUI *ui, const char *url, const char *user, const char *password,
                           const char *certDir, const char *caFile, const char *certFile,
                           const char *keyFile, sem_t *cancel, uint32_t timeoutMs, char *errBuf,
                           size_t errSize);

// Client_create without a cancel semaphore.
ClientProto *Client_openWithError(igUI *ui, const char *url, const char *user, const char *password,
                                  const char *certDir, const char *caFile, const char *certFile,
                                  const char *keyFile, uint32_t timeoutMs, char *errBuf,
                                  size_t errSize);

// buf holding dir immediately followed by name (no separator: dir ends in "/"), bounded; returns
// buf. When dir or name is null, returns name unchanged (buf untouched).
const char *Client_joinPath(const char *dir, const char *name, char *buf, size_t size);

// name joined under dir (Client_joinPath) into out; an empty or missing name gives an empty out
// (no file). out must hold size bytes.
void Client_joinName(const char *dir, const char *name, char *out, size_t size);

// "<localPath>.tmp" into tmp, where a download is received before it is renamed over localPath.
// false when it does not fit in size bytes (tmp then holds no usable name).
bool Client_tempPath(const char *localPath, char *tmp, size_t size);

// Writes all n bytes to fd, again after EINTR; false on an error or a write of nothing.
bool Client_writeAll(int fd, const char *p, size_t n);

// Converts a PKCS#7 bundle (PEM or DER, signedData or signedAndEnvelopedData) at the terminal
// path p7Path into a file of PEM certificate blocks at pemPath (replaced). 0 when at least one
// certificate was written; -1 otherwise, with a text in errBuf when one is given (files named by
// their base name). A bundle without certificates gives -1 without a text.
int Ssl_convertPkcs7ToPem(const char *p7Path, const char *pemPath, char *errBuf, size_t errSize);
