// FN server transport: header filling, containers from FN answers, and the one-shot exchange of
// a container over a fresh TCP connection under one overall deadline (connect, send, receive).
#include "fiscal/transport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "comms/sock.h"
#include "fiscal/fiscal.h"
#include "platform/os/os.h"
#include "platform/qf/qf.h"
#include "ui/msgbox.h"

namespace {

// Protocol signatures, written to the header byte for byte in this order. Key-server messages
// share the OISM one and differ from it in sVersion.
const uint8_t kSigOfd[4] = {0x2A, 0x08, 0x41, 0x0A};
const uint8_t kSigOism[4] = {0xDD, 0x80, 0xCA, 0xA1};

// Pause between connect attempts: from 50 ms, doubled up to 1 s.
const unsigned kBackoffFirstMs = 50;
const unsigned kBackoffMaxMs = 1000;

// High byte first, used for the version fields: 0x81A2 is stored as 81 A2.
void put16hi(uint8_t *p, unsigned v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

// Low byte first, used for body length, flags and crc: a length of 300 (0x012C) is stored as 2C
// 01. TransportHeader_bodyLength reads the same order.
void put16lo(uint8_t *p, unsigned v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

void showBox(igUI *ui, const char *title, const char *text)
{
    if (ui)
        MsgBox_show(ui, title ? title : "", text, MSGBOX_VIEW);
}

// Resolves the host with the system resolver (dotted text included): 0 and the address in
// network order, or -1.
int resolveSystem(const char *host, uint32_t *address)
{
    struct in_addr a;
    // A dotted address is taken directly and needs no resolver, so it works without DNS.
    if (inet_aton(host, &a)) {
        *address = a.s_addr;
        return 0;
    }
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res)
        return -1;
    int rc = -1;
    for (struct addrinfo *p = res; p; p = p->ai_next) {
        // The first IPv4 entry decides. An address of 0 counts as failure, because 0 in
        // DeadlineSocket means "not resolved yet".
        if (p->ai_family == AF_INET && p->ai_addrlen >= sizeof(sockaddr_in)) {
            *address = ((sockaddr_in *)p->ai_addr)->sin_addr.s_addr;
            rc = *address ? 0 : -1;
            break;
        }
    }
    freeaddrinfo(res);
    return rc;
}

// Sends all bytes before the deadline: 0, or -1 (short send, dead peer, deadline passed).
int sendAll(DeadlineSocket *s, const uint8_t *p, size_t len)
{
    size_t done = 0;
    while (done < len) {
        if (s->fd == -1)
            return -1;
        // MSG_DONTWAIT keeps a full send buffer from blocking past the deadline; MSG_NOSIGNAL
        // turns a closed connection into an error instead of a SIGPIPE that would end the process.
        ssize_t n = send(s->fd, p + done, len - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += (size_t)n;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return -1;
        int left = DeadlineSocket_remaining(s);
        if (left == 0)
            return -1;
        // Waits in slices of at most 100 ms, and the deadline is checked again between them. With
        // 40 ms left the slice is 40 ms.
        int w = Sock_wait(s, 1, (unsigned)(left < 100 ? left : 100), nullptr, 0);
        if (w == -1 || w == -3)
            return -1;   // poll failed or the peer is gone; -2 (no room yet) waits on
    }
    return 0;
}

}  // namespace

// The serial is cut to the field size. For the OFD a short one is padded with spaces; for the
// other kinds the rest stays zero from the memset. pVersion counts for the OFD only, as the others
// carry 0x0001.
void TransportHeader_fill(TransportHeader *h, int kind, unsigned pVersion, const char *fnSerial,
                          unsigned bodyLength)
{
    std::memset(h, 0, sizeof *h);
    const char *serial = fnSerial ? fnSerial : "";
    size_t n = std::strlen(serial);
    if (n > sizeof h->fnNumber)
        n = sizeof h->fnNumber;
    if (kind == TRANSPORT_OFD) {
        std::memcpy(h->signature, kSigOfd, 4);
        put16hi(h->sVersion, 0x81A2);
        put16hi(h->pVersion, pVersion);
        std::memset(h->fnNumber, ' ', sizeof h->fnNumber);
        std::memcpy(h->fnNumber, serial, n);
    } else {
        std::memcpy(h->signature, kSigOism, 4);
        put16hi(h->sVersion, kind == TRANSPORT_KEYS ? 0x82A1 : 0x82A2);
        put16hi(h->pVersion, 0x0001);
        std::memcpy(h->fnNumber, serial, n);
    }
    put16lo(h->bodyLength, bodyLength & 0xFFFF);
    put16lo(h->flags, 0x0014);
    put16lo(h->crc, 0);
}

unsigned TransportHeader_bodyLength(const TransportHeader *h)
{
    return (unsigned)h->bodyLength[0] | ((unsigned)h->bodyLength[1] << 8);
}

// Values other than 2 and 3, unknown ones included, map to 0x0120.
unsigned TransportHeader_ofdVersion(int ffd)
{
    return ffd == 2 ? 0x0105 : ffd == 3 ? 0x0110 : 0x0120;
}

// Accepts only the two commands whose field 5 holds a message for a server. The caller owns the
// result and releases it with Container_free; null means no container was made.
TransportContainer *Container_fromCommand(QFCommand *cmd)
{
    if (!cmd)
        return nullptr;
    int code = cmd->GetCmdCode() & 0xFF;
    int kind;
    if (code == 0x24)
        kind = TRANSPORT_OISM;
    else if (code == 0x9E)
        kind = TRANSPORT_KEYS;
    else
        return nullptr;
    // The field length counts two characters per byte, so 400 characters give a 200-byte body. The
    // upper limit is what the header's 16-bit length can express.
    size_t len = (size_t)cmd->GetFieldLen(5) / 2;
    if (len == 0 || len > 0xFFFF)
        return nullptr;
    TransportContainer *c = (TransportContainer *)std::calloc(1, sizeof *c);
    if (!c)
        return nullptr;
    c->body = (uint8_t *)std::malloc(len);
    if (!c->body) {
        std::free(c);
        return nullptr;
    }
    int got = cmd->GetFieldBin(5, c->body, len);
    if (got <= 0) {
        Container_free(c);
        return nullptr;
    }
    // The header states the bytes really extracted, which may be fewer than were allocated.
    TransportHeader_fill(&c->header, kind, 1, Fiscal_getFnSerial(), (unsigned)got);
    return c;
}

void Container_free(TransportContainer *c)
{
    if (!c)
        return;
    std::free(c->body);
    std::free(c);
}

// Returns 0 only when the time is over. With a 30000 ms deadline, 29990 elapsed gives 10, exactly
// 30000 still gives 1, and 30001 gives 0. Unsigned subtraction carries it over a wrap of the tick
// counter.
int DeadlineSocket_remaining(const DeadlineSocket *s)
{
    uint32_t elapsed = OsGetTickCount() - s->startTick;
    if (s->deadlineMs <= 0 || elapsed > (uint32_t)s->deadlineMs)
        return 0;
    if (elapsed == (uint32_t)s->deadlineMs)
        return 1;
    return s->deadlineMs - (int)elapsed;
}

// One attempt: 0 with s->fd open, otherwise an errno value or -1 with the socket closed again. The
// caller sets startTick beforehand, since the wait below uses what is left of the deadline.
int DeadlineSocket_connect(DeadlineSocket *s)
{
    if (s->port == 0 || s->deadlineMs == 0 || s->host[0] == '\0') {
        // Zero tells Container_exchange that the record is incomplete, so that it gives up instead
        // of retrying until the deadline.
        s->startTick = 0;
        return -1;
    }
    if (s->address == 0) {
        uint32_t a = 0;
        if (resolveSystem(s->host, &a) != 0)
            return -1;
        s->address = a;
    }
    s->fd = Sock_create(AF_INET, SOCK_STREAM, 0);
    if (s->fd < 0) {
        s->fd = -1;
        return -1;
    }
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(s->port);
    sa.sin_addr.s_addr = s->address;
    int rc = connect(s->fd, (sockaddr *)&sa, sizeof sa);
    if (rc == 0)
        return 0;
    int err = errno;
    // EINPROGRESS and EAGAIN mean that the connect goes on in the background; other errors are
    // final for this attempt.
    if (err != EINPROGRESS && err != EAGAIN) {
        Sock_close(s);
        return err ? err : -1;
    }
    int left = DeadlineSocket_remaining(s);
    if (left == 0 || Sock_wait(s, 1, (unsigned)left, nullptr, 0) != 0) {
        Sock_close(s);
        return -1;
    }
    // A socket also becomes writable when the connect has failed, so only SO_ERROR tells success
    // from refusal.
    int soErr = 0;
    socklen_t sl = sizeof soErr;
    if (getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &soErr, &sl) != 0 || soErr != 0) {
        Sock_close(s);
        return soErr ? soErr : -1;
    }
    return 0;
}

// Returns the length of the answer's body, 0 for an answer without one, or -1. The socket stays
// open on every path once connected, so the caller must close it. The caller also sets s->fd to -1
// beforehand: an fd already open is used as it is, without connecting.
int Container_exchange(igUI *ui, TransportContainer *c, DeadlineSocket *s, const char *title)
{
    if (!c || !s)
        return -1;
    s->startTick = OsGetTickCount();
    showBox(ui, title, "Соединение с сервером...");

    // Connect attempts back off between tries; an address once resolved is kept, so the host is
    // not resolved again for every attempt.
    unsigned pause = kBackoffFirstMs;
    while (s->fd == -1 && DeadlineSocket_remaining(s) != 0) {
        if (DeadlineSocket_connect(s) == 0)
            break;
        if (s->startTick == 0)
            break;   // incomplete record: the deadline counts as passed
        int left = DeadlineSocket_remaining(s);
        if (left == 0)
            break;
        // The pauses run 50, 100, 200, 400, 800, then 1000 ms, each cut to the time left so that
        // the last one does not overrun the deadline.
        OsSleep((unsigned)left < pause ? (unsigned)left : pause);
        pause = pause * 2 > kBackoffMaxMs ? kBackoffMaxMs : pause * 2;
    }
    if (s->fd == -1)
        return -1;

    showBox(ui, title, "Обмен с сервером...");
    if (Sock_wait(s, 1, 0, nullptr, 0) != 0)
        return -1;
    // Read before the header is cleared for the answer. A length without a body is refused here,
    // because sendAll would read from null.
    unsigned len = TransportHeader_bodyLength(&c->header);
    if (len > 0 && !c->body)
        return -1;
    if (sendAll(s, (const uint8_t *)&c->header, TRANSPORT_HEADER_SIZE) != 0 ||
        sendAll(s, c->body, len) != 0)
        return -1;

    // Failures up to this point leave the request in the container untouched; after it the request
    // is gone and cannot be sent again from here.
    int left = DeadlineSocket_remaining(s);
    if (left == 0)
        return -1;
    std::memset(&c->header, 0, sizeof c->header);
    // From here on the container is the answer: the request's body goes at once, and a header
    // that did not arrive whole leaves nothing of itself.
    std::free(c->body);
    c->body = nullptr;
    int n = Sock_recvTimed(s->fd, (unsigned)left, &c->header, TRANSPORT_HEADER_SIZE);
    if (n != TRANSPORT_HEADER_SIZE) {
        std::memset(&c->header, 0, sizeof c->header);
        return -1;
    }

    unsigned want = TransportHeader_bodyLength(&c->header);
    if (want > 0) {
        c->body = (uint8_t *)std::malloc(want);
        if (!c->body) {
            // The length is set to 0 so that header and body agree: a nonzero length beside a null
            // body would mislead whoever reads the container next.
            put16lo(c->header.bodyLength, 0);
            return -1;
        }
        left = DeadlineSocket_remaining(s);
        // With no time left the receive is skipped and counts as 0 bytes, so it takes the same
        // short-answer path as a timeout or an error.
        int got = left == 0 ? 0 : Sock_recvTimed(s->fd, (unsigned)left, c->body, want);
        if (got < 0)
            got = 0;
        if ((unsigned)got != want) {
            // Only what arrived is kept; the header says so, never the length the server claimed.
            put16lo(c->header.bodyLength, (unsigned)got);
            return -1;
        }
    }
    showBox(ui, title, "Ответ получен");
    return (int)want;
}
