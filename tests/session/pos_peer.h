// A test peer that plays the point-of-sale server against the session's sockets on loopback:
// the terminal's endpoint listens on a free port, the peer connects to it, sends raw bytes and
// reads the documents the terminal writes back (plain NUL framing or HTTP framing).
#pragma once

#include <string>
#include <vector>

class ConnServ;

class PosPeer {
public:
    // Creates the terminal's endpoint (server mode, a free port) in ProtoState.
    static ConnServ *listen(unsigned short *port);

    PosPeer() = default;
    ~PosPeer();
    bool connect(unsigned short port);
    void close();
    bool sendRaw(const std::string &bytes);
    bool sendPlain(const std::string &doc) { return sendRaw(doc + std::string(1, '\0')); }
    bool sendHttp(const std::string &doc);
    // The next plain document (without its NUL), "" when none came within waitMs.
    std::string readPlain(int waitMs = 2000);
    // The next HTTP answer: its header in *header, its body (Content-Length bytes) returned.
    std::string readHttp(std::string *header = nullptr, int waitMs = 2000);
    // True when the terminal closed the connection (reads end of file within waitMs).
    bool closedByTerminal(int waitMs = 2000);

private:
    bool fill(int waitMs);
    int fd_ = -1;
    std::string buf_;
};

// The text of the first element `name` in an XML text ("" when absent).
std::string xmlText(const std::string &doc, const std::string &name);
// True when the XML text holds an element `name`.
bool xmlHas(const std::string &doc, const std::string &name);
