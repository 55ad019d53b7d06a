// Fuzz target: an FN server's answer to a transport container (the 30-byte header, then the body
// its length announces), read by Container_exchange from a loopback peer that sends the input
// and closes.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "comms/sock.h"
#include "fiscal/transport.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/loopback.h"

namespace {

int g_listen = -1;
uint16_t g_port;
std::mutex g_mutex;
std::condition_variable g_cv;
std::vector<uint8_t> g_answer;
bool g_ready;

// The peer: takes each connection, reads the request (header and body), sends the answer of the
// input being run, and closes.
void peer()
{
    for (;;) {
        int c = accept(g_listen, nullptr, nullptr);
        if (c < 0)
            continue;
        std::vector<uint8_t> answer;
        {
            std::unique_lock<std::mutex> lock(g_mutex);
            g_cv.wait(lock, [] { return g_ready; });
            answer = g_answer;
            g_ready = false;
        }
        uint8_t req[64];
        size_t got = 0;
        while (got < 33) {
            pollfd p = {c, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0)
                break;
            ssize_t n = recv(c, req + got, sizeof req - got, 0);
            if (n <= 0)
                break;
            got += (size_t)n;
        }
        if (!answer.empty())
            send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        close(c);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    Fuzz_sandbox();
    g_listen = Loopback_listen(&g_port, 64);
    if (g_listen < 0)
        abort();
    std::thread(peer).detach();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_answer.assign(data, data + size);
        g_ready = true;
    }
    g_cv.notify_all();
    TransportContainer *c = (TransportContainer *)calloc(1, sizeof *c);
    c->body = (uint8_t *)malloc(3);
    memcpy(c->body, "\x01\x02\x03", 3);
    TransportHeader_fill(&c->header, TRANSPORT_OFD, 0x0105, "9999078900012345", 3);
    DeadlineSocket s;
    memset(&s, 0, sizeof s);
    s.fd = -1;
    s.deadlineMs = 200;
    s.port = g_port;
    s.address = htonl(INADDR_LOOPBACK);
    snprintf(s.host, sizeof s.host, "127.0.0.1");
    int n = Container_exchange(nullptr, c, &s, "T");
    const unsigned len = TransportHeader_bodyLength(&c->header);
    if (n >= 0 ? (unsigned)n != len : (len != 0 && !c->body))
        abort();   // the header must announce exactly the body held
    if (c->body && len > 0)
        (void)c->body[len - 1];
    Sock_close(&s);
    Container_free(c);
    {
        // a peer that never took the connection must not take the next input's answer
        std::lock_guard<std::mutex> lock(g_mutex);
        g_ready = false;
    }
    return 0;
}
