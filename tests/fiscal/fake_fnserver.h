// A fake FN server (OFD or OISM) on loopback for the exchange tests: it takes one request per
// connection (30-byte header and the body it announces), records it, and answers as its mode
// says: a whole answer, nothing, an answer dripped byte by byte, a body cut off by a close, a
// header announcing an empty body, or (ACK) an OFD's acknowledgement of the document received,
// as an OFD writes it from the public exchange format. Every wait is bounded and the thread ends with the object.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include "tests/support/ffd_decoder.h"
#include "tests/support/loopback.h"

class FakeFnServer {
public:
    enum Mode { ANSWER, SILENT, DRIP, CLOSE_MID_BODY, ZERO_BODY, ACK, CLOSE_MID_HEADER };

    struct Request {
        std::vector<uint8_t> header;
        std::vector<uint8_t> body;
    };

    explicit FakeFnServer(Mode mode, std::vector<uint8_t> answer = {0xA5, 0x01, 0x02, 0x03})
        : mode_(mode), answer_(std::move(answer))
    {
        fd_ = Loopback_listen(&port_);
        thread_ = std::thread([this] { run(); });
    }
    ~FakeFnServer()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
    }

    uint16_t port() const { return port_; }
    void setDripMs(int ms) { dripMs_ = ms; }
    // The OFD's answer code in the acknowledgements (0 = accepted).
    void setAckCode(unsigned code) { ackCode_ = code; }
    // Acknowledgements in place of the fixed answer in any mode (DRIP, CLOSE_MID_BODY).
    void setAck() { ack_ = true; }
    std::vector<Request> requests()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

    // A loopback port on which nobody listens.
    static uint16_t closedPort() { return Loopback_freePort(); }

private:
    // Reads exactly n bytes; false on close, error or stop.
    bool readAll(int c, uint8_t *p, size_t n)
    {
        size_t got = 0;
        while (got < n && !stop_) {
            pollfd pf = {c, POLLIN, 0};
            if (poll(&pf, 1, 50) <= 0)
                continue;
            ssize_t r = recv(c, p + got, n - got, 0);
            if (r <= 0)
                return false;
            got += (size_t)r;
        }
        return got == n;
    }
    bool sendAll(int c, const uint8_t *p, size_t n)
    {
        return n == 0 || send(c, p, n, MSG_NOSIGNAL) == (ssize_t)n;
    }
    // Waits until the peer closes or the server stops.
    void hold(int c)
    {
        while (!stop_) {
            pollfd pf = {c, POLLIN, 0};
            if (poll(&pf, 1, 50) > 0) {
                uint8_t b;
                if (recv(c, &b, 1, 0) <= 0)
                    return;
            }
        }
    }
    void serve(int c)
    {
        Request r;
        r.header.resize(30);
        if (!readAll(c, r.header.data(), 30))
            return;
        size_t n = r.header[24] | (r.header[25] << 8);
        r.body.resize(n);
        if (!readAll(c, r.body.data(), n))
            return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(r);
        }
        std::vector<uint8_t> h = r.header;
        std::vector<uint8_t> answer = mode_ == ACK || ack_ ? Ffd::ackFor(r.body, ackCode_) : answer_;
        size_t len = mode_ == ZERO_BODY ? 0 : answer.size();
        h[24] = (uint8_t)len;
        h[25] = (uint8_t)(len >> 8);
        std::vector<uint8_t> all = h;
        all.insert(all.end(), answer.begin(), answer.end());
        switch (mode_) {
        case ANSWER:
        case ACK:
            sendAll(c, all.data(), all.size());
            hold(c);
            break;
        case SILENT:
            hold(c);
            break;
        case DRIP:
            for (size_t i = 0; i < all.size() && !stop_; i++) {
                if (!sendAll(c, &all[i], 1))
                    return;
                usleep((useconds_t)dripMs_ * 1000);
            }
            hold(c);
            break;
        case CLOSE_MID_BODY:
            sendAll(c, all.data(), 30 + answer.size() / 2);
            break;
        case CLOSE_MID_HEADER:
            sendAll(c, all.data(), 12);
            break;
        case ZERO_BODY:
            sendAll(c, h.data(), h.size());
            hold(c);
            break;
        }
    }
    void run()
    {
        while (!stop_) {
            pollfd pf = {fd_, POLLIN, 0};
            if (poll(&pf, 1, 50) <= 0)
                continue;
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                continue;
            serve(c);
            close(c);
        }
    }

    Mode mode_;
    std::vector<uint8_t> answer_;
    int fd_ = -1;
    uint16_t port_ = 0;
    int dripMs_ = 20;
    std::atomic<unsigned> ackCode_{0};
    std::atomic<bool> ack_{false};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Request> requests_;
    std::thread thread_;
};
