// Reading requests from a peer that keeps sending: one call of the request reader takes at most
// a buffer's worth of bytes and gives the screen and the session loop their turn again, so a
// server that streams without ever ending a document cannot freeze the terminal.
#include "session/proto.h"

#include <string>

#include "platform/os/os.h"
#include "tests/session/pos_peer.h"
#include "tests/support/sandbox_fixture.h"

namespace {

class ProtoReviewTest : public SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        ProtoState *p = Proto_state();
        Proto_closeSockets();
        p->fill = 0;
        p->contentLength = 0;
        p->discarding = 0;
        p->http = 0;
        ASSERT_NE(PosPeer::listen(&port_), nullptr);
    }
    void TearDown() override
    {
        Proto_closeSockets();
        Proto_state()->http = 0;
        SandboxTest::TearDown();
    }
    void connectPeer()
    {
        ASSERT_TRUE(peer_.connect(port_));
        bool taken = false;
        for (int i = 0; i < 100 && !taken; i++) {
            taken = Proto_acceptClient() == 1;
            if (!taken)
                OsSleep(10);
        }
        ASSERT_TRUE(taken);
    }

    unsigned short port_ = 0;
    PosPeer peer_;
};

TEST_F(ProtoReviewTest, OneCallTakesAtMostABufferOfBytes)
{
    for (int http = 0; http <= 1; http++) {
        SCOPED_TRACE(http ? "http" : "plain");
        Proto_state()->http = (uint8_t)http;
        connectPeer();
        if (!http)
            peer_.readPlain(); // "HELLO"
        // Four buffers and more of bytes before the end of the document (plain) or of the
        // first header line (HTTP), all waiting in the socket before the reader is called.
        std::string junk(4 * PROTO_BUF_SIZE + 5, 'a');
        ASSERT_TRUE(peer_.sendRaw(http ? junk + "\r\ncontent-length:4\r\n\r\n<a/>"
                                       : junk + std::string(1, '\0')));
        OsSleep(200);
        // The first call gives up after one buffer of bytes, though more are waiting.
        EXPECT_EQ(Proto_readRequest(), -1);
        int n = -1;
        for (int calls = 0; calls < 20 && n == -1; calls++)
            n = Proto_readRequest();
        // The plain document longer than the buffer is delivered empty; the HTTP body whole.
        EXPECT_EQ(n, http ? 4 : 1);
        peer_.close();
        Proto_closeSockets();
        ASSERT_NE(PosPeer::listen(&port_), nullptr);
    }
}

} // namespace
