// The socket steps shared by the OFD and OISM workers: connect within a limit, send everything
// with an idle time-out, receive an exact count with an idle time-out. Each step writes its
// failure text into the worker's error buffer and gives up at once when the worker is told to
// stop. Used only on the worker threads.
#pragma once

#include <cstddef>
#include <cstdint>

struct FnLink {
    int fd;                    // first field: the Sock_ helpers take the record; -1 = closed
    char *err;                 // the worker's error text
    size_t errSize;
    int (*keepRunning)();      // 0 once a stop was requested
    unsigned connectPollMs;    // wait for writability per pass while connecting
    uint32_t *serverAddress;   // where the resolved address is kept (network order), or null
};

// Resolves host (dotted IPv4, else the first 4-byte address of Hosts_resolve), creates the
// socket and connects within limitMs. An unreachable host is tried three times, 500 ms apart,
// without resolving it again. 0 with fd open, or -1 with the text in err.
int FnLink_connect(FnLink *l, const char *host, unsigned port, unsigned limitMs);
// Sends length bytes; the idle clock restarts with every byte taken. The length, or -1.
int FnLink_sendAll(FnLink *l, const void *buf, size_t length, unsigned idleMs);
// Receives exactly count bytes (at least one, even for 0); each byte restarts the idle clock.
// Positive on success; 0 when the server closed the connection; -1 on other failures.
int FnLink_receive(FnLink *l, void *buf, size_t count, unsigned idleMs);
void FnLink_close(FnLink *l);
