/*
 * Drives one client socket and pulls framed documents out of a byte stream. Received bytes go
 * through fill() into buf_, from which readPlain() and readHttp() cut one document per call,
 * leaving the rest for the next. closedByTerminal() reads the socket directly and bypasses buf_,
 * so outstanding answers should be read before it is called. The two XML helpers are plain text
 * searches, not a parser.
 */
#include "tests/session/pos_peer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "comms/sock.h"
#include "session/proto.h"

ConnServ *PosPeer::listen(unsigned short *port)
{
    ConnSettings_clear(); // server mode, no TLS
    ConnServ *serv = ConnServ_create("", 0);
    if (!serv)
        return nullptr;
    // The endpoint listens once GetConnection is called; the bound port is known already.
    sockaddr_in a = {};
    socklen_t len = sizeof a;
    getsockname(serv->m_fd, (sockaddr *)&a, &len);
    *port = ntohs(a.sin_port);
    Proto_state()->server = serv;
    ::listen(serv->m_fd, 1);
    return serv;
}

PosPeer::~PosPeer() { close(); }

bool PosPeer::connect(unsigned short port)
{
    // Drops the old socket and its leftover bytes, so a reconnected peer never reads an answer
    // from the previous connection.
    close();
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, (sockaddr *)&a, sizeof a) == 0;
}

void PosPeer::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    // Makes a second close harmless, such as the destructor after an explicit close().
    fd_ = -1;
    buf_.clear();
}

bool PosPeer::sendRaw(const std::string &bytes)
{
    size_t off = 0;
    while (off < bytes.size()) {
        // send may take only part of the bytes, hence the loop; MSG_NOSIGNAL turns a broken
        // connection into an error instead of a SIGPIPE that would end the test process.
        ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        off += (size_t)n;
    }
    return true;
}

bool PosPeer::sendHttp(const std::string &doc)
{
    return sendRaw("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(doc.size()) +
                   "\r\n\r\n" + doc);
}

// Waits once and receives once; a time-out, an error and end of file all give false. Readers
// restart waitMs for each piece that arrives.
bool PosPeer::fill(int waitMs)
{
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0)
        return false;
    char tmp[4096];
    ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0)
        return false;
    buf_.append(tmp, (size_t)n);
    return true;
}

std::string PosPeer::readPlain(int waitMs)
{
    for (;;) {
        size_t nul = buf_.find('\0');
        if (nul != std::string::npos) {
            std::string doc = buf_.substr(0, nul);
            buf_.erase(0, nul + 1);
            return doc;
        }
        if (!fill(waitMs))
            return "";
    }
}

std::string PosPeer::readHttp(std::string *header, int waitMs)
{
    for (;;) {
        size_t end = buf_.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::string head = buf_.substr(0, end + 4);
            size_t cl = head.find("Content-Length: ");
            if (cl == std::string::npos)
                return "";
            size_t length = std::stoul(head.substr(cl + 16));
            // With the blank line at end = 90 and a length of 101, 195 bytes must be buffered;
            // until then the header stays in buf_ and is parsed again.
            if (buf_.size() >= end + 4 + length) {
                std::string body = buf_.substr(end + 4, length);
                buf_.erase(0, end + 4 + length);
                if (header)
                    *header = head;
                return body;
            }
        }
        if (!fill(waitMs))
            return "";
    }
}

bool PosPeer::closedByTerminal(int waitMs)
{
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0)
        return false;
    char tmp[256];
    ssize_t n = recv(fd_, tmp, sizeof tmp, MSG_DONTWAIT);
    // A reset also counts as closed, since TCP may send one when a socket is closed with unread
    // data.
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

std::string xmlText(const std::string &doc, const std::string &name)
{
    std::string open = "<" + name + ">", close = "</" + name + ">";
    size_t a = doc.find(open);
    if (a == std::string::npos)
        return "";
    a += open.size();
    // For "<ID>42</ID>" a is 4 and b is 6, giving "42".
    size_t b = doc.find(close, a);
    return b == std::string::npos ? "" : doc.substr(a, b - a);
}

bool xmlHas(const std::string &doc, const std::string &name)
{
    // The character after the name keeps "PN" from matching a longer name such as "PNX".
    return doc.find("<" + name + ">") != std::string::npos ||
           doc.find("<" + name + " ") != std::string::npos ||
           doc.find("<" + name + "/>") != std::string::npos;
}
