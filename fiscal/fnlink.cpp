// Socket steps of the OFD and OISM workers (connect, send all, receive exactly), with the
// worker's own failure texts.
#include "fiscal/fnlink.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "comms/hosts.h"
#include "comms/sock.h"
#include "foundation/str.h"
#include "platform/os/os.h"

namespace {

// Opens a TCP connection and moves bytes over it in short waits, so that a stop request or a time
// limit is noticed between them. FnLink_connect must succeed first; FnLink_sendAll and
// FnLink_receive then use the same fd and leave it open when they fail, so closing it is up to the
// caller. Times are measured by unsigned subtraction, which survives a wrap of the tick counter:
// from 0xFFFFFFF0 to 0x10 gives 32 ms.
uint32_t since(uint32_t start) { return OsGetTickCount() - start; }

int resolve(const char *host, uint32_t *address)
{
    struct in_addr a;
    if (inet_aton(host, &a)) {
        *address = a.s_addr;
        return 0;
    }
    struct hostent *he = Hosts_resolve(host);
    // Only a 4-byte IPv4 answer fits the sockaddr_in that startConnect fills, so other address
    // families are refused.
    if (!he || he->h_addrtype != AF_INET || he->h_length != 4 || !he->h_addr_list ||
        !he->h_addr_list[0])
        return -1;
    std::memcpy(address, he->h_addr_list[0], 4);
    return 0;
}

int startConnect(FnLink *l, uint32_t address, unsigned port)
{
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = address;
    // Gives errno rather than -1, so that the loop in FnLink_connect can tell EINPROGRESS, a
    // connection still under way, from a real failure.
    return connect(l->fd, (sockaddr *)&sa, sizeof sa) == 0 ? 0 : errno;
}

}  // namespace

void FnLink_close(FnLink *l)
{
    if (l->fd != -1)
        Sock_close(l);
}

int FnLink_connect(FnLink *l, const char *host, unsigned port, unsigned limitMs)
{
    uint32_t address = 0;
    if (!host || resolve(host, &address) != 0) {
        Str_format(l->err, l->errSize, "СБОЙ ПОЛУЧЕНИЯ АДР. ХОСТА '%s'", host ? host : "");
        return -1;
    }
    if (l->serverAddress)
        *l->serverAddress = address;
    // The old socket is closed only after the host was resolved; a failed lookup leaves fd as it
    // was.
    FnLink_close(l);
    l->fd = Sock_create(AF_INET, SOCK_STREAM, 0);
    if (l->fd < 0) {
        l->fd = -1;
        Str_format(l->err, l->errSize, "СОЗДАНИЯ СОКЕТА %i (socket)", errno);
        return -1;
    }
    uint32_t start = OsGetTickCount();
    int unreachable = 0;
    bool fresh = true;
    int pending = 0;
    do {
        if (!l->keepRunning()) {
            FnLink_close(l);
            Str_copy(l->err, "ПРЕРВАНО ПОЛЬЗОВАТЕЛЕМ (connect)", l->errSize);
            return -1;
        }
        if (l->fd == -1)
            return -1;
        if (fresh) {
            pending = startConnect(l, address, port);
            fresh = false;
        } else {
            // The end of a pending connect shows up as writability; SO_ERROR then tells success
            // (0) from failure. A poll that times out or is interrupted keeps the old pending
            // value, so the loop goes round again.
            pollfd p = {l->fd, POLLOUT, 0};
            int rc = poll(&p, 1, (int)l->connectPollMs);
            if (rc > 0) {
                int soErr = 0;
                socklen_t sl = sizeof soErr;
                if (getsockopt(l->fd, SOL_SOCKET, SO_ERROR, &soErr, &sl) != 0)
                    soErr = errno;
                pending = soErr;
            } else if (rc < 0 && errno != EINTR) {
                pending = errno;
            }
        }
        if (pending == EHOSTUNREACH) {
            // The first two unreachable results pause 500 ms and retry on a new socket, the third
            // leaves the loop with EHOSTUNREACH. start is not reset, so the tries share one
            // limitMs.
            if (++unreachable >= 3)
                break;
            OsSleep(500);
            // A fresh socket for the next try; the address is kept, not resolved again.
            FnLink_close(l);
            l->fd = Sock_create(AF_INET, SOCK_STREAM, 0);
            if (l->fd < 0) {
                l->fd = -1;
                Str_format(l->err, l->errSize, "СОЗДАНИЯ СОКЕТА %i (socket)", errno);
                return -1;
            }
            fresh = true;
        } else if (pending != 0 && since(start) > limitMs) {
            // ETIME is not among the codes that repeat the loop, so it ends the wait and its
            // number appears in the error text.
            pending = ETIME;
        }
    } while (pending == EINPROGRESS || pending == EALREADY || pending == EHOSTUNREACH);
    if (pending == 0)
        return 0;
    FnLink_close(l);
    Str_format(l->err, l->errSize, "СОЕДИНЕНИЯ С СЕРВЕРОМ %i (connect)", pending);
    return -1;
}

int FnLink_sendAll(FnLink *l, const void *buf, size_t length, unsigned idleMs)
{
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    size_t done = 0;
    uint32_t idle = OsGetTickCount();
    while (done < length) {
        if (l->fd == -1 || Sock_wait(l, 1, 0, nullptr, 0) != 0) {
            Str_copy(l->err, "СОЕДИНЕНИЕ РАЗОРВАНО СЕРВЕРОМ ИЛИ ПОТЕРЯНО", l->errSize);
            return -1;
        }
        // MSG_DONTWAIT returns at once when the socket buffer is full, which lets the loop reach
        // the stop and idle checks; MSG_NOSIGNAL turns a broken connection into an error code
        // instead of SIGPIPE.
        ssize_t n = send(l->fd, p + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += (size_t)n;
            idle = OsGetTickCount();
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            Str_format(l->err, l->errSize, "ОТПРАВКИ ДАННЫХ %i (send)", errno);
            return -1;
        }
        if (!l->keepRunning()) {
            Str_copy(l->err, "ПРЕРВАНО ПОЛЬЗОВАТЕЛЕМ (send)", l->errSize);
            return -1;
        }
        // An idleMs of 0 switches the idle limit off here, unlike in FnLink_receive.
        if (idleMs && since(idle) > idleMs) {
            Str_copy(l->err, "ПРЕВЫШЕН ТАЙМАУТ ОЖИДАНИЯ ОТВЕТА", l->errSize);
            return -1;
        }
        Sock_wait(l, 1, 100, nullptr, 0);
    }
    return (int)length;
}

int FnLink_receive(FnLink *l, void *buf, size_t count, unsigned idleMs)
{
    uint8_t *p = static_cast<uint8_t *>(buf);
    // Written before anything arrives, so buf needs room for one byte even when count is 0.
    p[0] = 0;
    size_t want = count ? count : 1;
    size_t got = 0;
    uint32_t idle = OsGetTickCount();
    while (got < want) {
        if (l->fd == -1 || Sock_wait(l, 0, 0, nullptr, 0) != 0) {
            Str_copy(l->err, "СОЕДИНЕНИЕ РАЗОРВАНО СЕРВЕРОМ ИЛИ ПОТЕРЯНО", l->errSize);
            return -1;
        }
        if (!l->keepRunning()) {
            Str_copy(l->err, "ПРЕРВАНО ПОЛЬЗОВАТЕЛЕМ (recv)", l->errSize);
            return -1;
        }
        // Asks for no more than is still wanted, so bytes of a following message stay in the
        // socket.
        ssize_t n = recv(l->fd, p + got, want - got, MSG_DONTWAIT);
        if (n > 0) {
            got += (size_t)n;
            idle = OsGetTickCount();
            continue;
        }
        // An orderly close gives 0 even when a part had arrived: 6 of 10 bytes and then a close
        // return 0, not 6.
        if (n == 0) {
            Str_copy(l->err, "СОЕДИНЕНИЕ РАЗОРВАНО СЕРВЕРОМ", l->errSize);
            return 0;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            if (since(idle) > idleMs) {
                Str_copy(l->err, "ПРЕВЫШЕН ТАЙМАУТ ОЖИДАНИЯ ОТВЕТА", l->errSize);
                return -1;
            }
            Sock_wait(l, 0, 100, nullptr, 0);
            continue;
        }
        Str_format(l->err, l->errSize, "ПОЛУЧЕНИЯ ОТВЕТА %i (recv)", errno);
        return -1;
    }
    return (int)got;
}
