// Sockets and TLS of the terminal's long-lived TCP services (the session with the point-of-sale
// server and the fiscal bridge): the process-wide socket and TLS settings of the active connection
// profile (`ConnSettings`), the endpoint that hands out connections (`ConnServ`), one plain TCP
// connection (`ConnSocket`) and the same over TLS (`ConnSslSocket`); plus the free socket helpers
// (`Sock_`) that the FN-server transports use on their own records.
//
// All sockets are IPv4 TCP and non-blocking; every wait is a poll with a time-out measured with
// OsGetTickCount. Connect, send and receive report failure only by -1 (or null), never by a box.
//
// Threads: the session (main thread) and the fiscal bridge thread each own their endpoint and
// connections; no object is shared between threads. ConnSettings is written only on the main
// thread while neither service runs, and read without a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mxml.h>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

// TLS protocol choice of a profile ("ssl_type", compared with case).
enum ConnSslType : uint16_t {
    CONN_SSL23 = 0, // "SSL23": any version the library offers
    CONN_SSL3 = 1,  // "SSL3": no longer offered by the TLS library; handshakes fail
    CONN_TLS1 = 2,  // "TLS1": TLS 1.0 only
    CONN_TLS11 = 3, // "TLS11": TLS 1.1 only
    CONN_TLS12 = 4, // "TLS12": TLS 1.2 only
    CONN_DTLS1 = 5, // "DTLS1": datagram TLS, refused on the TCP streams
};

enum { CONN_SSL_NAME_SIZE = 128 };

// The socket and TLS settings of the active profile. File names are relative to the data folder.
struct ConnSettings {
    uint8_t clientMode; // 1: the terminal connects out ("mode" = "client", any case)
    uint8_t tlsOn;      // 1: "ssl" is a non-zero number
    uint8_t verifyPeer; // 1: "ssl_verifyclient" is 1
    uint16_t sslType;   // ConnSslType
    char keyFile[CONN_SSL_NAME_SIZE];  // "ssl_serverkey"
    char certFile[CONN_SSL_NAME_SIZE]; // "ssl_servercert"
    char caFile[CONN_SSL_NAME_SIZE];   // "ssl_cacert"
};

// The one record of the process (read-only for everybody but ConnSettings_read).
const ConnSettings *ConnSettings_get();
// Zeroes the record (start-up, and before each profile is read).
void ConnSettings_clear();
// Clears the record, then reads "mode", "ssl" and (when "ssl" is a non-zero number) the TLS keys
// of the profile element. A null element leaves the record cleared.
void ConnSettings_read(mxml_node_t *profile);
// Reads the TLS keys: only when "ssl_type" is present; then "ssl_cacert", "ssl_servercert",
// "ssl_serverkey" (each when present, cut to 127 characters) and "ssl_verifyclient".
void ConnSettings_readTls(mxml_node_t *profile);
// 1 when the active profile is in client mode.
int Conn_isClientMode();

// A new TLS context for the client or server side following ConnSettings, or null. The caller
// owns the context (SSL_CTX_free). Errors are shown in a box ("ОШИБКА") on the main thread; a call
// from another thread only keeps the text for Ssl_showPendingError.
SSL_CTX *Ssl_createContext(int client, uint16_t type);
// Main thread: shows (with the given UI object, or the one of igUI::GetUI when null) and forgets
// a TLS context error kept from another thread. Returns 1 when a text was pending, else 0.
class igUI;
int Ssl_showPendingError(igUI *ui);
// Copies and forgets the pending text (size bytes, terminated); 1 when there was one.
int Ssl_takePendingError(char *text, size_t size);

// --- Connections ------------------------------------------------------------------------------

class ConnSocket {
public:
    explicit ConnSocket(int fd = -1);
    virtual ~ConnSocket();
    // Resolves the host (dotted IPv4 or a name) and connects within the profile time-out.
    // 0 or -1.
    virtual int Connect(const char *host, uint16_t port);
    virtual void Close();
    // 0 when every byte was sent; -1 on failure (a dead peer leaves the connection closed).
    virtual int Send(const void *data, unsigned count);
    // Bytes received within `waitMs` (0 or more), or -1 (peer gone or the connection broken: it
    // is then closed). Takes everything readable at once and, until the buffer is full or the
    // wait has passed, sleeps in poll for more. A wait of 0 returns at once with what is there
    // (0 when nothing is pending).
    virtual int Recv(void *buf, unsigned size, unsigned waitMs);
    virtual int IsOpen();

    // Polls for writing (direction non-zero) or reading. 0 ready (or, with a wait of 0, nothing
    // wrong); -1 on a poll failure, no event within a non-zero wait, or an error / hang-up (the
    // descriptor is then closed).
    int Wait(int direction, unsigned waitMs);

    int fd() const { return m_fd; }

protected:
    int m_fd;
    char m_host[256]; // the host given to Connect (for the TLS peer name check)
};

class ConnSslSocket : public ConnSocket {
public:
    explicit ConnSslSocket(int fd = -1);
    ~ConnSslSocket() override;
    void Close() override;
    int Send(const void *data, unsigned count) override;
    // Returns what is there without waiting for the first byte; the limit is at least 5000 ms.
    int Recv(void *buf, unsigned size, unsigned waitMs) override;
    // Client mode (listenFd -1): verifies the server's chain against the CA file and its name or
    // address against the host given to Connect. Server mode: the listening descriptor is the
    // session-id context; with requireClientCert the client must present a certificate that the
    // CA file of the profile verifies, whatever "ssl_verifyclient" says. Returns the session
    // (owned by the object) or null.
    virtual SSL *Handshake(int listenFd, bool requireClientCert = false);

private:
    SSL_CTX *m_ctx = nullptr;
    SSL *m_ssl = nullptr;
};

// The endpoint that hands out connections: listens (server mode) or connects out (client mode)
// as ConnSettings says at the moment of ConnServ_create / GetConnection.
class ConnServ {
public:
    ConnServ(const char *host, uint16_t port);
    virtual ~ConnServ();
    // Decides on a client just accepted in server mode, before any TLS handshake: its IPv4
    // address in host byte order; non-zero admits it, 0 closes it at once.
    typedef int (*Admit)(uint32_t peerAddr, void *ctx);
    // A new connection (owned by the caller) or null: server mode accepts one pending client
    // without waiting (and, with `admit`, only one that it admits); client mode connects when
    // `current` is null or closed.
    ConnSocket *GetConnection(ConnSocket *current, Admit admit = nullptr, void *ctx = nullptr);
    void Close();

    int m_fd;           // listening socket, -1 when none
    const char *m_host; // the creator's text; must outlive the object
    uint16_t m_port;
    bool m_requireClientCert = false; // server mode over TLS: clients must prove a certificate
    bool m_listening;   // listen() was called on m_fd (once, by the first GetConnection)
};

// Client mode: records host and port. Server mode: a bound, non-blocking listening socket
// (SO_REUSEADDR) on bindAddr (dotted IPv4) or, when that is null or empty, on every address.
// Null on failure (errno tells why the bind failed). The caller deletes the object.
ConnServ *ConnServ_create(const char *host, uint16_t port, const char *bindAddr = nullptr);

// --- Free socket helpers on records whose first field is the descriptor ------------------------

// Non-blocking socket with TCP_NODELAY; the descriptor or -1.
int Sock_create(int domain, int type, int protocol);
// Shuts down and closes the record's descriptor (when not -1) and sets it to -1.
void Sock_close(void *record);
// 0 ready, -1 poll failed, -2 time-out, -3 peer closed or socket failed (then closed).
// The text for -1..-3 goes into err (size bytes) when err is given. A wait of 0 only tests.
int Sock_wait(void *record, int forWrite, unsigned waitMs, char *err, size_t errSize);
// Receives until the buffer is full, the peer closes or `limitMs` has passed: the count, or -1
// when an error came before any byte. A descriptor of -1 gives 0.
int Sock_recvTimed(int fd, unsigned limitMs, void *buf, size_t size);
