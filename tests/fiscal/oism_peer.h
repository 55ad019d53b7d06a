// A fake OISM server on loopback for the marking-code tests: it accepts connections one after
// the other, reads a 30-byte transport header and its body (the FN's request for one code), and
// answers with a header and a body of the emulated FN's answer layout (length of the rest,
// request number, code status) - or closes without an answer. It stops by itself when the test
// ends (destructor). Header only; used by the fiscal and the session tests.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include "tests/support/loopback.h"

class OismPeer {
public:
    enum Mode { ACCEPT, REFUSE, SILENT_CLOSE };

    explicit OismPeer(Mode mode = ACCEPT) : mode_(mode)
    {
        fd_ = Loopback_listen(&port_, 4);
        thread_ = std::thread([this] { run(); });
    }
    ~OismPeer()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    unsigned port() const { return port_; }
    void setMode(Mode m) { mode_ = m; }
    int connections() const { return connections_; }
    // The bodies of the requests received so far.
    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> l(mu_);
        return requests_;
    }
    std::vector<std::string> headers()
    {
        std::lock_guard<std::mutex> l(mu_);
        return headers_;
    }

private:
    static bool readAll(int fd, void *buf, size_t n)
    {
        size_t got = 0;
        while (got < n) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0)
                return false;
            ssize_t r = recv(fd, (char *)buf + got, n - got, 0);
            if (r <= 0)
                return false;
            got += (size_t)r;
        }
        return true;
    }

    void serve(int c)
    {
        uint8_t h[30];
        if (!readAll(c, h, sizeof h))
            return;
        size_t n = (size_t)(h[24] | h[25] << 8);
        std::string body(n, '\0');
        if (n && !readAll(c, &body[0], n))
            return;
        {
            std::lock_guard<std::mutex> l(mu_);
            requests_.push_back(body);
            headers_.push_back(std::string((char *)h, sizeof h));
        }
        if (mode_ == SILENT_CLOSE || n < 6)
            return;
        uint8_t answer[7] = {5, 0, 0, 0, 0, 0, (uint8_t)(mode_ == ACCEPT ? 0 : 1)};
        memcpy(answer + 2, body.data() + 2, 4);   // the request number
        uint8_t rh[30];
        memcpy(rh, h, sizeof rh);
        rh[24] = sizeof answer;
        rh[25] = 0;
        send(c, rh, sizeof rh, MSG_NOSIGNAL);
        send(c, answer, sizeof answer, MSG_NOSIGNAL);
    }

    void run()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                continue;
            connections_++;
            serve(c);
            close(c);
        }
    }

    std::atomic<Mode> mode_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::mutex mu_;
    std::vector<std::string> requests_, headers_;
};
