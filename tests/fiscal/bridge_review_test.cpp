// The fiscal TCP bridge when its peer goes away in the middle of a logo or a print stream: the
// next peer's frames are frames again, not picture or printer data of the peer that left.
// The peer helper and fixture follow those of bridge_test.cpp. Every wait is bounded.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "comms/conn.h"
#include "comms/sock.h"
#include "fiscal/bridge.h"
#include "fiscal/fiscalinit.h"
#include "fiscal/ofd.h"
#include "fiscal/oism.h"
#include "platform/ig/ig.h"
#include "platform/qf/qfframe.h"
#include "tests/fiscal/emu_fixture.h"
#include "tests/fiscal/fake_fnserver.h"
#include "tests/fiscal/oism_peer.h"

namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t ESC = 0x1B;

uint16_t freePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr *)&a, sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd, (sockaddr *)&a, &l);
    close(fd);
    return ntohs(a.sin_port);
}

// A command frame built by the codec: code and text fields (null = an empty field).
Bytes frame(int code, std::vector<const char *> fields = {}, uint8_t id = 'a',
            const char *password = nullptr)
{
    uint8_t buf[QF_FRAME_MAX];
    QfWriter w;
    QfFrame_beginCommand(&w, buf, sizeof buf, password ? password : QFInterface::GetPassword(), id,
                         code);
    for (const char *f : fields)
        QfFrame_addText(&w, f);
    int n = QfFrame_end(&w);
    EXPECT_GT(n, 0);
    return Bytes(buf, buf + (n > 0 ? n : 0));
}

// The answer of a frame: code, main error, packet id (or -1 each for a lone byte).
struct Answer {
    Bytes raw;
    int code = -1, mainError = -1, id = -1;
    QfFrameView view;
};

// The terminal's cash program: a plain TCP client of the bridge.
class Peer {
public:
    ~Peer() { closeIt(); }
    bool connectTo(uint16_t port, unsigned ms = 5000)
    {
        for (unsigned waited = 0; waited < ms; waited += 50) {
            fd_ = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd_, (sockaddr *)&a, sizeof a) == 0)
                return true;
            closeIt();
            usleep(50000);
        }
        return false;
    }
    void closeIt()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }
    void send(const Bytes &b) { ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), (ssize_t)b.size()); }
    // The next answer frame (or single byte), or an empty answer after ms.
    Answer next(unsigned ms = 5000)
    {
        for (unsigned waited = 0;; waited += 20) {
            Answer a;
            if (take(a))
                return a;
            if (waited >= ms || !fill(20))
                return Answer();
        }
    }
    // True when the bridge closed the connection within ms.
    bool closedWithin(unsigned ms)
    {
        for (unsigned waited = 0; waited < ms; waited += 20) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                uint8_t b[256];
                ssize_t n = recv(fd_, b, sizeof b, 0);
                if (n <= 0)
                    return true;
                in_.insert(in_.end(), b, b + n);
            }
        }
        return false;
    }
    int fd() const { return fd_; }

private:
    bool fill(int ms)
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return true;
        uint8_t b[8192];
        ssize_t n = recv(fd_, b, sizeof b, 0);
        if (n <= 0)
            return false;
        in_.insert(in_.end(), b, b + n);
        return true;
    }
    bool take(Answer &a)
    {
        if (in_.empty())
            return false;
        int n = in_[0] == QF_STX ? QfFrame_complete(in_.data(), (int)in_.size()) : 1;
        if (n <= 0)
            return false;
        a.raw.assign(in_.begin(), in_.begin() + n);
        in_.erase(in_.begin(), in_.begin() + n);
        if (n > 1 && QfFrame_parse(a.raw.data(), n, &a.view) == 0 && a.view.answer) {
            a.code = a.view.code;
            a.id = a.view.packetId;
            a.mainError = (int)QfFrame_hexValue(a.raw.data() + a.view.off[2], a.view.flen[2]);
        }
        return true;
    }
    int fd_ = -1;
    Bytes in_;
};

class BridgeReview : public FiscalEmuTest {
protected:
    void SetUp() override
    {
        FiscalEmuTest::SetUp();
        if (HasFatalFailure())
            return;
        port_ = freePort();
        settings("<fiscal_proto port=\"" + std::to_string(port_) + "\"/>");
        linkUp(true);
        Conn_state()->type = CONN_ETH1;
        Conn_forgetMeasurement();
        ConnSettings_clear();
        ASSERT_EQ(Fiscal_loadState(nullptr), 0);
    }
    void TearDown() override
    {
        FiscalBridge_stop(nullptr);
        Ofd_resetParams();
        Oism_resetParams();
        Conn_state()->type = CONN_NONE;
        Conn_forgetMeasurement();
        ConnSettings_clear();
        FiscalEmuTest::TearDown();
    }
    void linkUp(bool up)
    {
        std::filesystem::create_directories(hostPath("/sys/class/net/eth1"));
        writeFile("/sys/class/net/eth1/carrier", up ? "1\n" : "0\n");
        Conn_forgetMeasurement();
    }
    // Points the emulator's OFD server at a port, with a period of ten minutes.
    void ofdServer(uint16_t port)
    {
        QFCommand c;
        ASSERT_GT(c.CmdOFDSetParam("127.0.0.1", port, 600, 2, 2), 0);
        ASSERT_EQ(run(c), 0);
        Ofd_resetParams();
    }
    void start(Peer &peer)
    {
        ASSERT_EQ(FiscalBridge_start(nullptr), 0);
        ASSERT_TRUE(peer.connectTo(port_));
    }
    // Sends a frame and returns the next answer.
    Answer ask(Peer &peer, const Bytes &f)
    {
        peer.send(f);
        return peer.next();
    }
    uint16_t port_ = 0;
};


TEST_F(BridgeReview, APeerLeavingDuringALogoDoesNotHandTheLogoToTheNextPeer)
{
    Peer one, two;
    start(one);
    Answer a = ask(one, frame(0x4F, {"00", "01", "01"}, 'g'));
    ASSERT_EQ(a.code, 0x4F);
    // the first peer goes before sending any of its 8 logo bytes
    one.closeIt();
    ASSERT_TRUE(two.connectTo(port_));
    Answer b = ask(two, frame(0x41, {}, 'h'));
    EXPECT_EQ(b.code, 0x41) << "the new peer's frame was taken as logo data";
    EXPECT_EQ(b.id, 'h');
    // and the background work is not held back by the abandoned logo
    EXPECT_EQ(ask(two, frame(0x3C, {}, 'i')).code, 0x3C);
}

TEST_F(BridgeReview, APeerLeavingDuringAPrintStreamLeavesNoStreamBehind)
{
    Peer one, two;
    start(one);
    Answer a = ask(one, frame(0x70, {}, 'p'));
    ASSERT_EQ(a.code, 0x70);
    one.closeIt();
    ASSERT_TRUE(two.connectTo(port_));
    // bytes outside frames are discarded again, and no saved answer of the old stream comes
    Bytes junk = {'x', 'y', ESC, ESC};
    two.send(junk);
    EXPECT_TRUE(two.next(300).raw.empty()) << "the old stream's answer reached the new peer";
    EXPECT_EQ(ask(two, frame(0x41, {}, 'q')).code, 0x41);
}

}  // namespace
