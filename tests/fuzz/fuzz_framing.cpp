// Fuzz target: both framings of the point-of-sale protocol (NUL-terminated plain requests, and
// HTTP with Content-Length), read from a connection that delivers the input and then closes.
// The first byte chooses the framing (bit 0) and how many bytes each receive hands over.
#include <cstring>

#include "comms/sock.h"
#include "session/proto.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

class FeedSocket : public ConnSocket {
public:
    FeedSocket(const uint8_t *data, size_t size, unsigned chunk) : data_(data), left_(size), chunk_(chunk) {}
    void Close() override { left_ = 0; }
    int Send(const void *, unsigned) override { return 0; }
    int Recv(void *buf, unsigned size, unsigned) override
    {
        if (left_ == 0)
            return -1;   // the peer has gone
        unsigned n = size < chunk_ ? size : chunk_;
        if (n > left_)
            n = (unsigned)left_;
        memcpy(buf, data_, n);
        data_ += n;
        left_ -= n;
        return (int)n;
    }
    int IsOpen() override { return left_ > 0; }

private:
    const uint8_t *data_;
    size_t left_;
    unsigned chunk_;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    Fuzz_sandbox();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    ProtoState *p = Proto_state();
    p->fill = 0;
    p->contentLength = 0;
    p->discarding = 0;
    p->http = data[0] & 1;
    const unsigned chunk = 1 + (data[0] >> 1);
    FeedSocket *s = new FeedSocket(data + 1, size - 1, chunk);
    p->client = s;
    for (int i = 0; i < 64 && p->client == s && s->IsOpen(); i++) {
        int n = Proto_readRequest();
        if (n >= 0) {
            if (p->buf[(n > 0 ? n : 1) - 1] != 0 && !p->http)
                abort();   // a plain request ends with its NUL
            p->fill = 0;
        }
    }
    if (p->client == s) {
        delete s;
        p->client = nullptr;
    }
    p->http = 0;
    return 0;
}
