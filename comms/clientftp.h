// The FTP client: plain FTP and implicit FTPS (TLS from the first byte of the control connection
// and of every data connection), passive mode and image type only, on non-blocking sockets and
// OpenSSL. The auto-update reaches it through Client_create for "ftp" and "ftps" URLs.
//
// Every command is one line built in a 256-byte buffer: a name holding CR or LF, or a line that
// would not fit, is refused before anything is sent (-103, or -102 for the log-in). Replies are
// read whole as RFC 959 says ("NNN-" lines up to the closing "NNN "), so the client never gets
// out of step with the server; when a failed transfer leaves a reply it cannot collect, the
// control connection is closed and later operations give -100.
//
// Data connections go to the control connection's peer and the port of the PASV answer; the
// address in the answer is never used. A transfer ends only with an orderly close of the data
// connection (a reset, or fewer bytes than the server announced, is -106). Downloads to a file
// are written under "<path>.tmp" and renamed over the path (mode 0644) only when complete; a
// download into a buffer that the file does not fit is -106, nothing is cut silently.
//
// FTPS: the server certificate is verified against the CA file (PEM, or a PKCS#7 bundle ".p7b"
// converted next to it) or the system's trust store, and must name the URL's host; a client
// certificate is presented with its key, which must belong to it. Key files are never unlocked
// by a prompt. Data connections resume the control connection's TLS session.
//
// Threads: a client is used by one thread at a time. FTPS handshakes of all clients are
// serialised by one process-wide mutex, which also guards the client that the verification
// callback serves.
#pragma once

#include "comms/client.h"

#include <netinet/in.h>
#include <openssl/ssl.h>

class ClientFtp : public ClientProto {
public:
    ClientFtp(sem_t *cancel, char *errBuf, size_t errSize);
    // Sends QUIT when the control connection is open, closes it and frees the TLS context.
    ~ClientFtp() override;

    // File operations (see ClientProto). Downloads return the bytes received, GetFileSize the
    // size from the SIZE answer, the others 0.
    int DownloadFile(igUI *ui, const char *remote, const char *localPath) override;
    int DownloadBuffer(igUI *ui, const char *remote, char *buf, size_t size) override;
    int UploadFile(igUI *ui, const char *remote, const char *localPath) override;
    int UploadBuffer(igUI *ui, const char *remote, const char *data, size_t count) override;
    int DeleteFile(igUI *ui, const char *remote) override;
    int GetFileSize(igUI *ui, const char *remote) override;
    int MoveFile(igUI *ui, const char *remote, const char *newRemote) override;

    // Channel operations on a pair (descriptor, TLS connection or null).
    // Closes the pair: TLS close alert when the descriptor is open, then the socket.
    virtual void CloseConnection(int &fd, SSL *&ssl);
    // Connects the pair to host:port (with FTPS: handshake, resuming the control session on a
    // data connection). 0, or -1 with the error text set and the pair closed.
    virtual int OpenConnection(int &fd, SSL *&ssl, const char *host, uint16_t port);
    // Sends all count bytes; gives up after idleMs without progress. count, or -1.
    virtual int SendData(int &fd, SSL *&ssl, const char *data, size_t count, uint32_t idleMs);
    // Appends OpenSSL's queued errors to the error text ("\n" before each) while they fit.
    virtual const char *AppendSslErrors();
    // Builds the TLS context from the joined file names (empty: not used). 0, -100, -110, -111
    // or -112.
    virtual int InitSsl(const char *certPath, const char *keyPath, const char *caPath);
    // SendData on the control pair.
    virtual int SendCommand(const char *text, size_t len, uint32_t idleMs);
    // Reads one whole reply into line (its last line, CR LF removed, cut to size). Returns the
    // reply code (3 digits; below 100 when the line has none), 0 when the server closed the
    // connection, -1 on a transport failure, a time-out or a cancel. Greetings (220) are skipped.
    virtual int ReadReply(char *line, size_t size, uint32_t idleMs);
    // Port of a 227 answer; host is the control connection's peer. 0, or -1 when the answer does
    // not hold six numbers of 0-255.
    virtual int ParsePasv(const char *reply, char *host, size_t hostSize, uint16_t *port);
    // Control connection, USER, PASS, PBSZ/PROT with FTPS, CWD dir when not empty. 0 or -1.
    virtual int Login(const char *host, uint16_t port, const char *dir, const char *user,
                      const char *password);
    // Receives the data pair's stream into "<localPath>.tmp" (synced; removed on failure), which
    // the operation renames over localPath once the server confirms the transfer (226); closes
    // the pair. Bytes received, or -50, -51, -60, -106.
    virtual int ReceiveToFile(igUI *ui, int &fd, SSL *&ssl, const char *localPath, uint32_t idleMs);
    // Receives into buf; the stream must end within size bytes. Bytes received, or -60, -106.
    virtual int ReceiveToBuffer(igUI *ui, int &fd, SSL *&ssl, char *buf, size_t size, uint32_t idleMs);
    // Sends the local file over the data pair and closes it in order. 0, or -50, -52, -53, -107.
    virtual int SendFile(igUI *ui, int &fd, SSL *&ssl, const char *localPath, uint32_t idleMs);
    // TLS verification verdict for the chain (OpenSSL's verdict, unchanged).
    virtual int VerifyCertificate(int preverify, X509_STORE_CTX *ctx);
    // Opens the session (see the file comment). 0, -1, -100, -101, -102, -110, -111 or -112.
    virtual int Open(igUI *ui, const char *url, const char *user, const char *password,
                     const char *certDir, const char *caFile, const char *certFile,
                     const char *keyFile, uint32_t timeoutMs);
    // Writes the server's listing of the current directory (LIST) into localPath. Bytes, or a code.
    virtual int ListDirectory(igUI *ui, const char *localPath);

protected:
    enum { CMD_SIZE = 256, REPLY_SIZE = 256 };

    // Formats "VERB arg\r\n" into out; refuses CR/LF in arg and lines that do not fit (-103 with
    // the text set). Returns the line's length.
    int FormatCommand(char *out, const char *verb, const char *arg);
    // Sends a formatted command (1000 ms idle) and reads its reply with the client's time-out.
    // Returns the reply code, or -103 when the command could not go out, or the ReadReply result.
    int Command(const char *verb, const char *arg, char *reply);
    // The code for a reply a step did not accept: -105 with a code of 100 or more, else -104.
    static int Refused(int code);
    // One block of the data pair into into (room bytes), waiting while nothing comes: the bytes
    // read, 0 at the orderly end (the server's close alert, or its FIN), -60 when cancelled, or
    // -106 on a failure or after idleMs of silence since last (text set).
    ssize_t ReadData(int &fd, SSL *ssl, char *into, size_t room, uint32_t idleMs, uint32_t last);
    // One data transfer (RETR, STOR, LIST).
    int Transfer(igUI *ui, const char *verb, const char *remote, const char *localPath, char *buf,
                 size_t size, const char *data, size_t count, const char *parseText);
    // After a transfer that failed with the reply still owed: read it within a second, or close
    // the control connection.
    void Resync();
    void Prefix(const char *prefix);
    const char *NoSessionText() const override;
    // Ends a data pair in order after an upload: close alert, FIN, wait for the server's close.
    void FinishUpload(int &fd, SSL *&ssl, uint32_t idleMs);

    char m_caPath[CLIENT_PATH_SIZE];
    char m_certPath[CLIENT_PATH_SIZE];
    char m_keyPath[CLIENT_PATH_SIZE];
    int m_ctrl;
    SSL *m_ctrlSsl;
    bool m_tls;
    SSL_CTX *m_ctx;
    struct sockaddr_in m_server;
    // Size the last 150 answer announced ("(N bytes)"), or -1.
    long long m_announced;
};

// The verification callback given to OpenSSL: forwards to the registered client, or returns the
// verdict unchanged when none is registered.
int ClientFtp_verifyCallback(int preverify, X509_STORE_CTX *ctx);
