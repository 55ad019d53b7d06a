// The SFTP client: one TCP connection, an SSH session over it with libssh2 in non-blocking mode,
// log-in with a password or with a key pair from files, and the file operations through the SFTP
// subsystem. The auto-update reaches it through Client_create for "sftp" URLs.
//
// The server's host key must be listed for the URL's host (and port, "[host]:port" when it is not
// 22) in the OpenSSH-format file "known_hosts" under the certificate directory (the data folder
// for every caller). An unknown key and a key that differs from the listed one both end the open
// with -102; nothing is ever added to the file by the client.
//
// Key-pair log-in: with both key file names given, the password is the private key's pass phrase
// (never sent as a password); a key is never unlocked by a prompt on the terminal.
//
// Remote paths are the URL's path, "/" and the remote name. Downloads to a file are written under
// "<path>.tmp" and renamed over the path (mode 0644) only when complete; a download into a buffer
// that the file does not fit is -106, nothing is cut silently.
//
// A server that stays silent for the time-out fails the step with the wait's reason; the session
// is then spent (later operations give -100), and deleting the client ends it within the
// time-out per step.
//
// Threads: a client is used by one thread at a time; its SSH session is never shared.
#pragma once

#include "comms/client.h"

#include <libssh2.h>
#include <libssh2_sftp.h>
#include <netinet/in.h>

class ClientSsh : public ClientProto {
public:
    ClientSsh(sem_t *cancel, char *errBuf, size_t errSize);
    // Ends the SFTP session, disconnects, frees the session and closes the socket.
    ~ClientSsh() override;

    // File operations (see ClientProto). Downloads return the bytes received, GetFileSize the
    // size from the remote attributes, the others 0.
    int DownloadFile(igUI *ui, const char *remote, const char *localPath) override;
    int DownloadBuffer(igUI *ui, const char *remote, char *buf, size_t size) override;
    int UploadFile(igUI *ui, const char *remote, const char *localPath) override;
    int UploadBuffer(igUI *ui, const char *remote, const char *data, size_t count) override;
    int DeleteFile(igUI *ui, const char *remote) override;
    int GetFileSize(igUI *ui, const char *remote) override;
    int MoveFile(igUI *ui, const char *remote, const char *newRemote) override;

    // Appends the reason of a failed wait, or else the SSH library's last error message (when it
    // has one), to the error text.
    virtual const char *AppendSessionError();
    // For a would-block session: waits in the direction the session is blocked in, with the
    // client's time-out, and returns LIBSSH2_ERROR_EAGAIN; -1 when the wait fails or the session
    // names no direction. Otherwise the session's last error number.
    virtual int WaitSession();
    // Opens the session (see the file comment). keyFile is the private key, certFile the public
    // one. 0, -1, -100, -101 or -102.
    virtual int Open(igUI *ui, const char *url, const char *user, const char *password,
                     const char *certDir, const char *caFile, const char *certFile,
                     const char *keyFile, uint32_t timeoutMs);

protected:
    // Checks the server's host key against the known-hosts file. 0, or -102 with the text set.
    int CheckHostKey();
    // "<URL path>/<name>" (the URL path alone for an empty name) into out; false when it does
    // not fit.
    bool RemotePath(const char *name, char *out, size_t size);
    // Opens a remote file (flags and mode of libssh2_sftp_open_ex); null with the result in *rc.
    LIBSSH2_SFTP_HANDLE *OpenRemote(const char *path, const char *remote, unsigned long flags,
                                    long mode, int *rc);
    // Writes all count bytes to the handle. 0, or -107 with the text set.
    int WriteRemote(LIBSSH2_SFTP_HANDLE *h, const char *data, size_t count);
    // Closes the handle; the error number of the close (0 on success).
    int CloseRemote(LIBSSH2_SFTP_HANDLE *h);
    // Reads up to n bytes: count, 0 at the end of the file, or the error number (negative).
    ssize_t ReadRemote(LIBSSH2_SFTP_HANDLE *h, char *buf, size_t n);
    int Upload(igUI *ui, const char *remote, const char *localPath, const char *data, size_t count);
    const char *NoSessionText() const override;
    void CloseSession();

    char m_caPath[CLIENT_PATH_SIZE];
    char m_pubPath[CLIENT_PATH_SIZE];
    char m_keyPath[CLIENT_PATH_SIZE];
    char m_knownHosts[CLIENT_PATH_SIZE];
    int m_fd;
    LIBSSH2_SESSION *m_session;
    LIBSSH2_SFTP *m_sftp;
    struct sockaddr_in m_server;
    // Set when a wait for the server ran out: closing the operation's remote file then tries once
    // without waiting, and the close is finished (bounded) when the session ends.
    bool m_stalled;
    char m_waitText[256]; // the failed wait's text, for the step's error
    LIBSSH2_SFTP_HANDLE *m_pending; // a remote file whose close the server left unanswered
};
