// The fiscal TCP bridge against the real fiscal-core emulator: a peer on loopback sends
// fiscal-core frames (built with the library's frame codec) through the bridge and reads the
// service's answers; the bridge's own commands (clock, print stream, logo, parameter word,
// marking-code answers), the background OFD exchange after a document, a lost and regained
// link, a replaced peer, and TLS with an openssl s_client peer. Every wait is bounded.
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
#include "foundation/str.h"
#include "platform/ig/ig.h"
#include "platform/qf/qfframe.h"
#include "tests/fiscal/emu_fixture.h"
#include "tests/fiscal/fake_fnserver.h"
#include "tests/fiscal/oism_peer.h"
#include "tests/support/loopback.h"

namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t ESC = 0x1B;

uint16_t freePort() { return Loopback_freePort(); }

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

Bytes built(QFCommand &c) { return Bytes(c.GetCmdBuf(), c.GetCmdBuf() + c.GetCmdBufLen()); }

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
    // Connects to the bridge's port at `to`, from the loopback address `from` (any when null).
    bool connectTo(uint16_t port, unsigned ms = 5000, const char *from = nullptr, const char *to = "127.0.0.1")
    {
        for (unsigned waited = 0; waited < ms; waited += 50) {
            fd_ = socket(AF_INET, SOCK_STREAM, 0);
            if (from) {
                sockaddr_in src = {};
                src.sin_family = AF_INET;
                inet_pton(AF_INET, from, &src.sin_addr);
                if (bind(fd_, (sockaddr *)&src, sizeof src) != 0) {
                    closeIt();
                    return false;
                }
            }
            sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            inet_pton(AF_INET, to, &a.sin_addr);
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

class Bridge : public FiscalEmuTest {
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

// ---- Relaying ----------------------------------------------------------------------------------

TEST_F(Bridge, FramesInPiecesAndBackToBackReachTheServiceWhole)
{
    Peer peer;
    start(peer);
    QFCommand c;
    ASSERT_GT(c.CmdGetDateTime(), 0);
    Bytes f = built(c);
    // in three pieces: the ETX arrives without its check first
    size_t etx = f.size() - 5;
    peer.send(Bytes(f.begin(), f.begin() + 6));
    usleep(150000);
    peer.send(Bytes(f.begin() + 6, f.begin() + (long)etx + 2));
    usleep(150000);
    peer.send(Bytes(f.begin() + (long)etx + 2, f.end()));
    Answer a = peer.next();
    ASSERT_EQ(a.code, 0x41) << "a piece reached the service on its own (answered with NAK)";
    EXPECT_EQ(a.mainError, 0);
    EXPECT_EQ(a.id, f[5]);

    // two frames and stray bytes in one send: both answered, in order
    Bytes two = frame(0x3C, {}, 'b');
    Bytes junk = {'x', 'y', 0x03};
    Bytes more = frame(0x41, {}, 'c');
    Bytes all = two;
    all.insert(all.end(), junk.begin(), junk.end());
    all.insert(all.end(), more.begin(), more.end());
    peer.send(all);
    Answer first = peer.next(), second = peer.next();
    EXPECT_EQ(first.code, 0x3C);
    EXPECT_EQ(first.id, 'b');
    EXPECT_EQ(second.code, 0x41);
    EXPECT_EQ(second.id, 'c');
}

TEST_F(Bridge, NakAndDleArePassedOnAtOnce)
{
    Peer peer;
    start(peer);
    Answer a = ask(peer, frame(0x3C, {}, 'k'));
    ASSERT_EQ(a.code, 0x3C);
    // a NAK asks the service for its last answer again
    Answer again = ask(peer, Bytes{QF_NAK});
    EXPECT_EQ(again.raw, a.raw);
    // DLE and its byte: the service's one-byte verdict comes back
    Answer dle = ask(peer, Bytes{QF_DLE, 0x38});
    ASSERT_EQ(dle.raw.size(), 1u);
    EXPECT_EQ(dle.raw[0], 0);
    // and ordinary frames still flow afterwards
    EXPECT_EQ(ask(peer, frame(0x41, {}, 'm')).code, 0x41);
}

TEST_F(Bridge, TheTerminalsOwnCommand1DIsNotRelayed)
{
    Peer peer;
    start(peer);
    // the terminal's own 0x1D goes to the service while the peer has nothing pending
    Bytes own = frame(0x1D, {}, 'T');
    ASSERT_EQ(QFInterface::SendCmdRequest(own.data(), own.size()), 0);
    usleep(300000);
    Answer a = ask(peer, frame(0x41, {}, 'p'));
    EXPECT_EQ(a.code, 0x41) << "the answer to the terminal's 0x1D reached the peer";
    // the peer's own 0x1D is answered
    Answer b = ask(peer, frame(0x1D, {}, 'q'));
    EXPECT_EQ(b.code, 0x1D);
    EXPECT_EQ(b.id, 'q');
}

TEST_F(Bridge, ClockCommandSetsTheTerminalClock)
{
    Peer peer;
    start(peer);
    OsTime before;
    OsGetTime(&before);
    QFCommand c;
    ASSERT_GT(c.CmdSetDateTime("150327", "0945"), 0);
    Answer a = ask(peer, built(c));
    EXPECT_EQ(a.code, 0x42);
    OsTime t;
    OsGetTime(&t);
    EXPECT_EQ(t.Day, 15);
    EXPECT_EQ(t.Month, 3);
    EXPECT_EQ(t.Year, 2027);
    EXPECT_EQ(t.Hour, 9);
    EXPECT_TRUE(t.Minute == 45 || t.Minute == 46);
}

TEST_F(Bridge, ParameterWordFollowsAnAcceptedSetParams)
{
    Peer peer;
    start(peer);
    ASSERT_EQ(Fiscal_getParam1() & FISCAL_PARAM1_HEADER_BEFORE, FISCAL_PARAM1_HEADER_BEFORE);
    QFCommand c;
    ASSERT_GT(c.CmdSetParams(0x0002, 0, 0), 0);
    Answer a = ask(peer, built(c));
    ASSERT_EQ(a.code, 0x4C);
    ASSERT_EQ(a.mainError, 0);
    EXPECT_EQ(Fiscal_getParam1(), 0x0002);

    // a refused 0x4C leaves the word as it is
    faults("error 0x4C 0x02 once\n");
    QFCommand d;
    ASSERT_GT(d.CmdSetParams(0x0010, 0, 0), 0);
    Answer r = ask(peer, built(d));
    ASSERT_EQ(r.code, 0x4C);
    EXPECT_EQ(r.mainError, 2);
    EXPECT_EQ(Fiscal_getParam1(), 0x0002);
}

// ---- Print stream ------------------------------------------------------------------------------

class BridgePrint : public Bridge {
protected:
    // the header after the document (parameter bit 0x10 clear)
    BridgePrint() { conf_ = "param1 0\n"; }
};

TEST_F(BridgePrint, StreamIsAnsweredTwiceAndTheHeaderFollows)
{
    Peer peer;
    start(peer);
    Answer first = ask(peer, frame(0x70, {}, 's'));
    ASSERT_EQ(first.code, 0x70);
    EXPECT_EQ(first.mainError, 0);
    Bytes data = {'H', 'E', 'L', 'L', 'O', '\n', ESC, ESC};
    peer.send(data);
    Answer verdict = peer.next();
    EXPECT_EQ(verdict.raw, first.raw) << "the saved answer comes again, unchanged";
    Answer header = peer.next();
    EXPECT_EQ(header.code, 0x4D) << "the header print is answered like any other command";
    std::string t = tape();
    size_t hello = t.find("HELLO"), head = t.find(u8"ТЕСТОВАЯ ТОРГОВЛЯ");
    ASSERT_NE(hello, std::string::npos) << t;
    ASSERT_NE(head, std::string::npos) << t;
    EXPECT_LT(hello, head) << "header after the document";
}

TEST_F(BridgePrint, LongStreamIsPrintedInPiecesAndAFinalEscIsCarriedOver)
{
    Peer peer;
    start(peer);
    ASSERT_EQ(ask(peer, frame(0x70, {}, 'L')).code, 0x70);
    // 4095 bytes and an ESC fill the buffer: the ESC belongs to the "ESC X" printer command
    // that the next piece starts with, so X never reaches the paper
    Bytes data(4095, 'A');
    data.push_back(ESC);
    for (char ch : std::string("XBBB\n"))
        data.push_back((uint8_t)ch);
    data.push_back(ESC);
    data.push_back(ESC);
    peer.send(data);
    Answer verdict = peer.next();
    EXPECT_EQ(verdict.code, 0x70);
    EXPECT_EQ(verdict.mainError, 0);
    std::string t = tape();
    EXPECT_NE(t.find(std::string(4095, 'A') + "BBB\n"), std::string::npos) << t.substr(0, 200);
    EXPECT_EQ(t.find('X'), std::string::npos);
}

TEST_F(BridgePrint, PrinterProblemsChangeTheSecondAnswer)
{
    struct Case {
        const char *fault;
        int mainError;
    } cases[] = {{"paper out\n", 0x19}, {"printer fault\n", 0x28}};
    Peer peer;
    start(peer);
    char id = 'u';
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        faults("");
        Answer first = ask(peer, frame(0x70, {}, (uint8_t)id++));
        ASSERT_EQ(first.code, 0x70);
        ASSERT_EQ(first.mainError, 0);
        // the printer fails once the stream was accepted
        faults(c.fault);
        peer.send(Bytes{'Z', '\n', ESC, ESC});
        Answer verdict = peer.next();
        EXPECT_EQ(verdict.code, 0x70);
        EXPECT_EQ(verdict.mainError, c.mainError);
        QfFrameView v;
        EXPECT_EQ(QfFrame_parse(verdict.raw.data(), (int)verdict.raw.size(), &v), 0)
            << "the check was written again";
        peer.next();   // the header's answer
    }
    // nothing printed (ESC ESC at once): the saved answer goes unchanged
    faults("");
    Answer first = ask(peer, frame(0x70, {}, 'z'));
    peer.send(Bytes{ESC, ESC});
    EXPECT_EQ(peer.next().raw, first.raw);
}

class BridgePrintBefore : public Bridge {};

TEST_F(BridgePrintBefore, HeaderBeforeTheDocumentWhenTheWordSaysSo)
{
    Peer peer;
    start(peer);
    ASSERT_TRUE(Fiscal_getParam1() & FISCAL_PARAM1_HEADER_BEFORE);
    ASSERT_EQ(ask(peer, frame(0x70, {}, 'h')).code, 0x70);
    peer.send(Bytes{'D', 'O', 'C', '\n', ESC, ESC});
    EXPECT_EQ(peer.next().code, 0x70);
    // no third answer: the header was printed by the bridge itself, before
    EXPECT_TRUE(peer.next(500).raw.empty());
    std::string t = tape();
    size_t doc = t.find("DOC"), head = t.find(u8"ТЕСТОВАЯ ТОРГОВЛЯ");
    ASSERT_NE(doc, std::string::npos) << t;
    ASSERT_NE(head, std::string::npos) << t;
    EXPECT_LT(head, doc);
}

// ---- Logo --------------------------------------------------------------------------------------

// Bit (x, y) of a bitmap written by FiscalBridge_logoToBitmap (y counted from the top).
bool bmpDot(const std::string &bmp, unsigned w, unsigned h, unsigned x, unsigned y)
{
    unsigned pad = (4 - w % 4) % 4;
    unsigned row = h * 8 - 1 - y;
    size_t at = 62 + (size_t)row * (w + pad) + x / 8;
    return at < bmp.size() && ((uint8_t)bmp[at] & (0x80 >> (x % 8)));
}

uint32_t le(const std::string &s, size_t at, int n)
{
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; i--)
        v = v << 8 | (uint8_t)s[at + (size_t)i];
    return v;
}

class BridgeLogo : public SandboxTest {};

TEST_F(BridgeLogo, ColumnsBecomeBottomUpRowsWithPadding)
{
    // width 2, height 3 (units of 8 dots): 16 columns of 3 bytes
    std::string data(48, '\0');
    data[0] = (char)0x80;             // (0, 0) top left
    data[15 * 3 + 2] = 0x01;          // (15, 23) bottom right
    data[5 * 3 + 1] = 0x20;           // (5, 10)
    writeFile("/data/app/VODUVIR/data/graph", data);
    ASSERT_EQ(FiscalBridge_logoToBitmap("/data/app/VODUVIR/data/graph", 2, 3), 0);
    std::string b = readFile("/data/app/VODUVIR/data/graph");
    EXPECT_EQ(fileMode("/data/app/VODUVIR/data/graph"), 0644) << "the fiscal-core service prints it";
    ASSERT_EQ(b.size(), 4u * 24 - 2 + 62);
    EXPECT_EQ(b.substr(0, 2), "BM");
    EXPECT_EQ(le(b, 2, 4), b.size());
    EXPECT_EQ(le(b, 10, 4), 62u);
    EXPECT_EQ(le(b, 14, 4), 40u);
    EXPECT_EQ(le(b, 18, 4), 16u);
    EXPECT_EQ(le(b, 22, 4), 24u);
    EXPECT_EQ(le(b, 26, 2), 1u);
    EXPECT_EQ(le(b, 28, 2), 1u);
    EXPECT_EQ(le(b, 34, 4), (4u * 3 + 1) * 8 - 2);
    EXPECT_EQ(le(b, 38, 4), 3780u);
    EXPECT_EQ(le(b, 54, 4), 0x00FFFFFFu);
    EXPECT_EQ(le(b, 58, 4), 0u);
    int dots = 0;
    for (unsigned y = 0; y < 24; y++)
        for (unsigned x = 0; x < 16; x++)
            dots += bmpDot(b, 2, 3, x, y);
    EXPECT_EQ(dots, 3);
    EXPECT_TRUE(bmpDot(b, 2, 3, 0, 0));
    EXPECT_TRUE(bmpDot(b, 2, 3, 15, 23));
    EXPECT_TRUE(bmpDot(b, 2, 3, 5, 10));
    // padding bytes of every row but the last written stay zero
    for (unsigned r = 0; r + 1 < 24; r++) {
        EXPECT_EQ(b[62 + r * 4 + 2], 0);
        EXPECT_EQ(b[62 + r * 4 + 3], 0);
    }
    // a short file or a zero size is refused
    writeFile("/data/app/VODUVIR/data/graph", std::string(10, '\0'));
    EXPECT_EQ(FiscalBridge_logoToBitmap("/data/app/VODUVIR/data/graph", 2, 3), -1);
    EXPECT_EQ(FiscalBridge_logoToBitmap("/data/app/VODUVIR/data/graph", 0, 3), -1);
}

TEST_F(Bridge, LogoIsLoadedThroughAPrintStreamAndAnsweredAs4F)
{
    Peer peer;
    start(peer);
    Answer a = ask(peer, frame(0x4F, {"00", "02", "03"}, 'g'));
    ASSERT_EQ(a.code, 0x4F) << "the service's answer to the bridge's own 0x70, relabelled";
    EXPECT_EQ(a.id, 'g');
    EXPECT_EQ(a.mainError, 0);
    QfFrameView v;
    EXPECT_EQ(QfFrame_parse(a.raw.data(), (int)a.raw.size(), &v), 0);
    // the logo data arrive in two parts; the saved answer comes again once all 48 are in
    Bytes logo(48, 0);
    logo[0] = 0x80;
    peer.send(Bytes(logo.begin(), logo.begin() + 20));
    EXPECT_TRUE(peer.next(300).raw.empty());
    peer.send(Bytes(logo.begin() + 20, logo.end()));
    Answer done = peer.next();
    EXPECT_EQ(done.raw, a.raw);
    // the bitmap is made right after that answer went out
    std::string b;
    for (int i = 0; i < 100 && (b = readFile("/data/app/VODUVIR/data/graph")).size() == 48; i++)
        usleep(20000);
    ASSERT_EQ(b.size(), 4u * 24 - 2 + 62);
    EXPECT_TRUE(bmpDot(b, 2, 3, 0, 0));
    // the bridge is back to frames, and the receipt header now carries the picture
    EXPECT_EQ(ask(peer, frame(0x4D, {}, 'n')).code, 0x4D);
    EXPECT_NE(tape().find(u8"[ИЗОБРАЖЕНИЕ 16x24]"), std::string::npos) << tape();
}

TEST_F(Bridge, ALogoThatCannotBeStoredIsAnsweredWithError2)
{
    // a folder where the logo file should be: it can be neither removed nor written
    std::filesystem::create_directories(hostPath("/data/app/VODUVIR/data/graph"));
    Peer peer;
    start(peer);
    Answer a = ask(peer, frame(0x4F, {"00", "01", "01"}, 'e'));
    ASSERT_EQ(a.code, 0x4F);
    ASSERT_EQ(a.mainError, 0);
    Bytes data(8, 0xFF);
    Bytes next = frame(0x41, {}, 'f');
    data.insert(data.end(), next.begin(), next.end());
    peer.send(data);
    Answer refused = peer.next();
    EXPECT_EQ(refused.code, 0x4F);
    EXPECT_EQ(refused.mainError, 0x02);
    QfFrameView v;
    EXPECT_EQ(QfFrame_parse(refused.raw.data(), (int)refused.raw.size(), &v), 0);
    Answer after = peer.next();
    EXPECT_EQ(after.code, 0x41) << "the frame behind the logo bytes was lost";
    EXPECT_EQ(after.id, 'f');
}

TEST_F(Bridge, LogoWithoutSizeOrWithAWrongPasswordGoesToTheService)
{
    Peer peer;
    start(peer);
    // the service does not know 0x4F itself: its own verdict reaches the peer
    Answer zero = ask(peer, frame(0x4F, {"00", "00", "03"}, 'i'));
    EXPECT_EQ(zero.code, 0x4F);
    EXPECT_EQ(zero.mainError, 0x01);
    Answer bad = ask(peer, frame(0x4F, {"00", "02", "03"}, 'j', "XXXX"));
    EXPECT_EQ(bad.code, 0x4F);
    EXPECT_EQ(bad.mainError, 0x03) << "a wrong access password is refused by the service";
    // neither left a command pending: frames flow and no logo is collected
    EXPECT_EQ(ask(peer, frame(0x41, {}, 'l')).code, 0x41);
    EXPECT_FALSE(exists("/data/app/VODUVIR/data/graph"));
}

// ---- Background exchange, link, peers -----------------------------------------------------------

TEST_F(Bridge, AnAcceptedDocumentStartsTheOfdExchangeWhateverThePeriod)
{
    FakeFnServer ofd(FakeFnServer::ACK);
    ofdServer(ofd.port());
    Peer peer;
    start(peer);
    usleep(300000);
    EXPECT_TRUE(ofd.requests().empty()) << "nothing waits and the period is ten minutes";
    QFCommand c;
    ASSERT_GT(c.CmdShiftOpen("Кассир", "", "", "", ""), 0);
    Answer a = ask(peer, built(c));
    ASSERT_EQ(a.code, 0x02);
    ASSERT_EQ(a.mainError, 0);
    for (int i = 0; i < 100 && ofd.requests().empty(); i++)
        usleep(50000);
    ASSERT_FALSE(ofd.requests().empty()) << "the shift-open document went to the OFD";
    EXPECT_EQ(ofd.requests()[0].header.size(), 30u);
}

TEST_F(Bridge, LostLinkDropsPeerAndEndpointUntilItIsBack)
{
    Peer peer;
    start(peer);
    ASSERT_EQ(ask(peer, frame(0x41, {}, 'a')).code, 0x41);
    linkUp(false);
    EXPECT_TRUE(peer.closedWithin(3000)) << "the peer was not dropped";
    Peer refused;
    bool got = false;
    for (int i = 0; i < 40 && !got; i++) {
        got = !refused.connectTo(port_, 50);
        usleep(50000);
    }
    EXPECT_TRUE(got) << "the endpoint kept listening without a link";
    linkUp(true);
    Peer again;
    ASSERT_TRUE(again.connectTo(port_, 5000));
    EXPECT_EQ(ask(again, frame(0x41, {}, 'b')).code, 0x41);
}

TEST_F(Bridge, ANewPeerReplacesTheOldOne)
{
    Peer one, two;
    start(one);
    ASSERT_EQ(ask(one, frame(0x41, {}, 'a')).code, 0x41);
    ASSERT_TRUE(two.connectTo(port_));
    EXPECT_TRUE(one.closedWithin(3000));
    EXPECT_EQ(ask(two, frame(0x3C, {}, 'b')).code, 0x3C);
}

TEST_F(Bridge, StartFailsWhenThePortIsTaken)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(fd, (sockaddr *)&a, sizeof a), 0);
    listen(fd, 1);
    EXPECT_EQ(FiscalBridge_start(nullptr), -1);
    EXPECT_EQ(FiscalBridge_isRunning(), 0);
    EXPECT_EQ(Ofd_getThread(), 0) << "no worker is started";
    close(fd);
    EXPECT_EQ(FiscalBridge_start(nullptr), 0);
    EXPECT_EQ(FiscalBridge_getPort(), port_);
}

// With a UI the failed start says which port could not be opened.
std::vector<std::string> g_seen;
void recordScreen(void *)
{
    std::string now = igSim_screenText();
    if (g_seen.empty() || g_seen.back() != now)
        g_seen.push_back(now);
    if (igSim_queueSize() == 0)
        igSim_pushKey(13);
}

TEST_F(Bridge, FailedStartShowsTheBoxWithAUi)
{
    igSim_reset();
    igSim_setInputMode(IG_INPUT_QUEUE);
    igSim_setIdleLimit(100);
    igSim_setScreenSize(240, 320);
    igUI *ui = igUI::Init(0x8000);
    ASSERT_NE(ui, nullptr);
    g_seen.clear();
    igSim_setTickHook(recordScreen, nullptr);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(fd, (sockaddr *)&a, sizeof a), 0);
    EXPECT_EQ(FiscalBridge_start(ui), -1);
    close(fd);
    igSim_setTickHook(nullptr, nullptr);
    igSim_reset();
    igSim_setScreenSize(0, 0);
    std::string want = u8"Серверный сокет (" + std::to_string(port_) + u8") не удалось открыть.";
    bool seen = false;
    for (const std::string &t : g_seen)
        seen = seen || (t.find(want) != std::string::npos && t.find(u8"ОШИБКА") != std::string::npos &&
                        t.find("FISCAL") != std::string::npos);
    EXPECT_TRUE(seen) << (g_seen.empty() ? std::string("no screen") : g_seen.back());
}

TEST_F(Bridge, ClientModeConnectsOutToTheConfiguredHost)
{
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lfd, (sockaddr *)&a, sizeof a), 0);
    listen(lfd, 1);
    settings("<fiscal_proto port=\"" + std::to_string(port_) + "\" ip=\"127.0.0.1\"/>");
    mxml_node_t *tree = mxmlLoadString(nullptr, "<r><conn mode=\"client\"/></r>", MXML_OPAQUE_CALLBACK);
    ConnSettings_read(mxmlFindElement(tree, tree, "conn", nullptr, nullptr, MXML_DESCEND));
    mxmlDelete(tree);
    ASSERT_EQ(FiscalBridge_start(nullptr), 0);
    pollfd p{lfd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1) << "the bridge did not connect out";
    int c = accept(lfd, nullptr, nullptr);
    Bytes f = frame(0x41, {}, 'o');
    ASSERT_EQ(send(c, f.data(), f.size(), MSG_NOSIGNAL), (ssize_t)f.size());
    Bytes got;
    for (int i = 0; i < 250 && QfFrame_complete(got.data(), (int)got.size()) <= 0; i++) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 20) > 0) {
            uint8_t b[512];
            ssize_t n = recv(c, b, sizeof b, 0);
            if (n <= 0)
                break;
            got.insert(got.end(), b, b + n);
        }
    }
    QfFrameView v;
    ASSERT_GT(QfFrame_complete(got.data(), (int)got.size()), 0);
    ASSERT_EQ(QfFrame_parse(got.data(), QfFrame_complete(got.data(), (int)got.size()), &v), 0);
    EXPECT_EQ(v.code, 0x41);
    close(c);
    close(lfd);
}

// ---- Marking codes -----------------------------------------------------------------------------

class BridgeMarking : public Bridge {
protected:
    BridgeMarking() { conf_ = "marking 1\n"; }
    // the OISM endpoint of the process points at the fake server
    void useOism(unsigned port)
    {
        mxml_node_t *e = mxmlNewElement(MXML_NO_PARENT, "oism");
        mxmlElementSetAttr(e, "host", "127.0.0.1");
        mxmlElementSetAttr(e, "port", std::to_string(port).c_str());
        mxmlElementSetAttr(e, "sendtime", "2");
        mxmlElementSetAttr(e, "recvtime", "2");
        mxmlElementSetAttr(e, "period", "600");
        Oism_resetParams();
        ASSERT_EQ(Oism_start(nullptr, e), 0);
        Oism_stop(nullptr);
        mxmlDelete(e);
    }
};

TEST_F(BridgeMarking, TheOismAnswerIsInsertedIntoAnEmptyRelayedAnswerCommand)
{
    OismPeer oism;
    useOism(oism.port());
    Peer peer;
    start(peer);
    ASSERT_TRUE(Oism_getThread());
    const char code[] = "0104600439931256215vV4sF";
    char hex[2 * sizeof code];
    for (size_t i = 0; i + 1 < sizeof code; i++)
        QFCommand::ByteToHex((uint8_t)code[i], hex + 2 * i);
    hex[2 * (sizeof code - 1)] = 0;
    Answer check = ask(peer, frame(0x26, {"00", hex, nullptr, nullptr}, 'c'));
    ASSERT_EQ(check.code, 0x26);
    ASSERT_EQ(check.mainError, 0);
    QFCommand n;
    ASSERT_GT(n.CmdKMCreateNotif(1, 0, "1", "0", 0), 0);
    Answer notif = ask(peer, built(n));
    ASSERT_EQ(notif.code, 0x24);
    ASSERT_EQ(notif.mainError, 0);
    // the peer leaves field 1 empty: the bridge asks the OISM server and fills it in
    Answer ans = ask(peer, frame(0x25, {nullptr}, 'r'));
    ASSERT_EQ(ans.code, 0x25);
    EXPECT_EQ(ans.mainError, 0) << "the service got no usable OISM answer";
    ASSERT_EQ(oism.requests().size(), 1u);
    ASSERT_GE(ans.view.fieldCount, 5);
    EXPECT_EQ(QfFrame_hexValue(ans.raw.data() + ans.view.off[4], ans.view.flen[4]), 15u)
        << "accepted by the FN and by the OISM";
    // a frame without field 1 is not one with an empty field 1: the OISM is not asked for it
    EXPECT_EQ(ask(peer, frame(0x25, {}, 't')).code, 0x25);
    EXPECT_EQ(oism.requests().size(), 1u);

    // without a kept request the frame goes on as it came and the FN refuses it
    FiscalBridge_stop(nullptr);
    oism.setMode(OismPeer::SILENT_CLOSE);
    start(peer);
    Answer none = ask(peer, frame(0x25, {nullptr}, 's'));
    EXPECT_EQ(none.code, 0x25);
    EXPECT_NE(none.mainError, 0);
}

// The FN names a key server that takes the request and closes without an answer.
class BridgeKeyServer : public BridgeMarking {
protected:
    OismPeer keys_{OismPeer::SILENT_CLOSE};
    BridgeKeyServer() { conf_ = "marking 1\nkeys 127.0.0.1 " + std::to_string(keys_.port()) + "\n"; }
};

TEST_F(BridgeKeyServer, AKeyServerCheckThatFailsLeavesTheFrameAsItCame)
{
    Peer peer;
    start(peer);
    QFCommand req;
    ASSERT_GT(req.CmdServiceUpdateKeys(3), 0);
    Answer made = ask(peer, built(req));
    ASSERT_EQ(made.code, 0x9E);
    ASSERT_EQ(made.mainError, 0);
    // the key server gives no answer: the peer's frame reaches the FN unchanged, field 2 empty
    Bytes f = frame(0x9E, {"04", nullptr}, 'k');
    Answer a = ask(peer, f);
    EXPECT_EQ(a.code, 0x9E);
    EXPECT_EQ(a.id, 'k');
    EXPECT_EQ(keys_.connections(), 1) << "the check went to the key server the FN names";
    // the next relayed request replaces the kept container
    EXPECT_EQ(ask(peer, built(req)).code, 0x9E);
}

TEST_F(BridgeMarking, AClosedShiftSendsTheWaitingNotificationToTheOism)
{
    FakeFnServer server(FakeFnServer::SILENT);
    useOism(server.port());
    Peer peer;
    start(peer);
    usleep(300000);
    // a sale of marked goods made by the terminal itself leaves a notification in the FN
    auto exec = [](QFCommand &c) { return Fiscal_execCommand(nullptr, &c, FISCAL_TIMEOUT_COMMAND); };
    const char code[] = "0104600439931256215vV4sF";
    QFCommand c;
    ASSERT_GT(c.CmdShiftOpen("Кассир", "", "", "", ""), 0);
    ASSERT_EQ(exec(c), 0);
    struct tm now = {};
    now.tm_mday = 1;
    now.tm_year = 127;
    ASSERT_GT(c.CmdReceiptOpen(&now, 0, "Кассир", "", "", "", 1, 0, "", ""), 0);
    ASSERT_EQ(exec(c), 0);
    ASSERT_GT(c.CmdKMCheck(0, code, strlen(code), "", ""), 0);
    ASSERT_EQ(exec(c), 0);
    ASSERT_GT(c.CmdKMTransfer(0x444D, code, strlen(code), 25, 0, 0, 1, 0, 15), 0);
    ASSERT_EQ(exec(c), 0);
    ASSERT_GT(c.CmdReceiptItem("Товар", "", "10.00", "1", "", 1, 4, 1, 0, 1, "", ""), 0);
    ASSERT_EQ(exec(c), 0);
    ASSERT_GT(c.CmdReceiptTotal(), 0);
    ASSERT_EQ(exec(c), 0);
    ASSERT_GT(c.CmdReceiptTender(0, "10.00", "", ""), 0);
    ASSERT_EQ(exec(c), 0);
    ASSERT_GT(c.CmdReceiptClose(), 0);
    ASSERT_EQ(exec(c), 0);
    usleep(300000);
    EXPECT_TRUE(server.requests().empty()) << "the cached count says nothing waits; period 600 s";
    // the peer closes the shift: the counts are read again and the notification goes out
    QFCommand close;
    ASSERT_GT(close.CmdShiftClose("Кассир", "", "", "", 1), 0);
    Answer a = ask(peer, built(close));
    ASSERT_EQ(a.code, 0x31);
    ASSERT_EQ(a.mainError, 0);
    for (int i = 0; i < 100 && server.requests().empty(); i++)
        usleep(50000);
    ASSERT_FALSE(server.requests().empty());
    EXPECT_EQ(server.requests()[0].header[0], 0xDD) << "an OISM header";
}

// ---- TLS ---------------------------------------------------------------------------------------

class BridgeTls : public Bridge {
protected:
    int sh(const std::string &cmd) { return system(("(" + cmd + ") >/dev/null 2>&1").c_str()); }
};

TEST_F(BridgeTls, OnlyAPeerWithACertificateOfTheProfilesCaIsServedOverTls)
{
    if (sh("command -v openssl") != 0)
        GTEST_SKIP() << "openssl not installed";
    std::string d = hostPath("/data/app/VODUVIR/data");
    // a CA, the bridge's own certificate, and a client certificate the CA signed
    ASSERT_EQ(sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=TestCA -keyout " + d + "/ca.key -out " +
                 d + "/ca.pem"),
              0);
    ASSERT_EQ(sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout " + d +
                 "/bridge.key -out " + d + "/bridge.pem"),
              0);
    ASSERT_EQ(sh("openssl req -newkey rsa:2048 -nodes -subj /CN=cash -keyout " + d + "/cash.key -out " + d +
                 "/cash.csr && openssl x509 -req -in " + d + "/cash.csr -CA " + d + "/ca.pem -CAkey " + d +
                 "/ca.key -CAcreateserial -days 2 -out " + d + "/cash.pem"),
              0);
    ASSERT_EQ(sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=stranger -keyout " + d +
                 "/other.key -out " + d + "/other.pem"),
              0);
    // the profile asks for TLS, but not for client checks: the bridge checks its peers anyway
    mxml_node_t *tree = mxmlLoadString(nullptr,
                                       "<r><conn ssl=\"1\" ssl_type=\"TLS12\" ssl_servercert=\"bridge.pem\""
                                       " ssl_serverkey=\"bridge.key\" ssl_cacert=\"ca.pem\"/></r>",
                                       MXML_OPAQUE_CALLBACK);
    ConnSettings_read(mxmlFindElement(tree, tree, "conn", nullptr, nullptr, MXML_DESCEND));
    mxmlDelete(tree);
    ASSERT_EQ(ConnSettings_get()->tlsOn, 1);
    ASSERT_EQ(ConnSettings_get()->verifyPeer, 0);
    ASSERT_EQ(FiscalBridge_start(nullptr), 0);

    Bytes f = frame(0x41, {}, 'S');
    writeFile("/sim/frame.bin", std::string(f.begin(), f.end()));
    struct Case {
        std::string cert;   // s_client options
        bool served;
    } cases[] = {
        {" -cert " + d + "/cash.pem -key " + d + "/cash.key", true},
        {"", false},
        {" -cert " + d + "/other.pem -key " + d + "/other.key", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cert);
        std::string out = hostPath("/sim/s_client.out");
        std::string cmd = "(cat " + hostPath("/sim/frame.bin") + "; sleep 2) | timeout 4 openssl s_client -connect 127.0.0.1:" +
                          std::to_string(port_) + " -tls1_2 -quiet" + c.cert + " > " + out + " 2>/dev/null";
        system(cmd.c_str());
        std::string got = readFile("/sim/s_client.out");
        size_t at = got.find(std::string("\x02S41", 4));
        if (!c.served) {
            EXPECT_EQ(at, std::string::npos) << "a peer without the CA's certificate was served";
            continue;
        }
        ASSERT_NE(at, std::string::npos) << "no answer over TLS: " << got.size() << " bytes";
        const uint8_t *p = (const uint8_t *)got.data() + at;
        int n = QfFrame_complete(p, (int)(got.size() - at));
        ASSERT_GT(n, 0);
        QfFrameView v;
        EXPECT_EQ(QfFrame_parse(p, n, &v), 0);
        EXPECT_EQ(v.code, 0x41);
    }
}

// A peer that leaves in the middle of a logo or a print stream leaves nothing to the next one.
TEST_F(Bridge, APeerLeavingDuringALogoDoesNotHandTheLogoToTheNextPeer)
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

TEST_F(Bridge, APeerLeavingDuringAPrintStreamLeavesNoStreamBehind)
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

// ---- What a peer may make the bridge do ----------------------------------------------------------

TEST_F(Bridge, AClockFrameMovesTheClockOnlyWhenTheServiceTookIt)
{
    Peer peer;
    start(peer);
    // a wrong access password: refused by the service, and the clock stays where it is
    Answer bad = ask(peer, frame(0x42, {"150330", "0945"}, 'w', "XXXX"));
    ASSERT_EQ(bad.code, 0x42);
    EXPECT_EQ(bad.mainError, 0x03);
    usleep(200000);
    OsTime t;
    OsGetTime(&t);
    EXPECT_NE(t.Year, 2030) << "a refused clock frame set the clock";
    // the right one still sets it
    Answer good = ask(peer, frame(0x42, {"150330", "0945"}, 'x'));
    ASSERT_EQ(good.mainError, 0);
    OsGetTime(&t);
    EXPECT_EQ(t.Year, 2030);
    EXPECT_EQ(t.Day, 15);
}

TEST_F(Bridge, ARefusedPrintStreamPrintsNothingAndNoHeader)
{
    Peer peer;
    start(peer);
    for (uint16_t word : {(uint16_t)0, (uint16_t)FISCAL_PARAM1_HEADER_BEFORE}) {
        SCOPED_TRACE(word);
        Fiscal_setParam1(word);
        writeFile("/sim/tape.txt", "");
        Answer refused = ask(peer, frame(0x70, {}, 'f', "XXXX"));
        ASSERT_EQ(refused.code, 0x70);
        EXPECT_EQ(refused.mainError, 0x03);
        Bytes data;
        for (char ch : std::string("FORGED RAW PRINT WITHOUT PASSWORD\n"))
            data.push_back((uint8_t)ch);
        data.push_back(ESC);
        data.push_back(ESC);
        peer.send(data);
        EXPECT_TRUE(peer.next(500).raw.empty()) << "a refused stream was answered again";
        std::string t = tape();
        EXPECT_EQ(t.find("FORGED"), std::string::npos) << t;
        EXPECT_EQ(t.find(u8"ТЕСТОВАЯ ТОРГОВЛЯ"), std::string::npos) << "a header was printed: " << t;
        // and the bridge is back to frames
        EXPECT_EQ(ask(peer, frame(0x41, {}, 'g')).code, 0x41);
    }
}

TEST_F(BridgeKeyServer, OnlyAPresentEmptyField2AsksTheKeyServer)
{
    Peer peer;
    start(peer);
    QFCommand req;
    ASSERT_GT(req.CmdServiceUpdateKeys(3), 0);
    struct Case {
        std::vector<const char *> fields;
        int connections;   // of the key server, counted from the start
    } cases[] = {
        {{"04"}, 0},            // field 2 absent: relayed as it came
        {{"04", nullptr}, 1},   // present and empty: the key server is asked
    };
    uint8_t id = 'A';
    for (const Case &c : cases) {
        // each answer to 0x9E replaces the kept request: the FN's request first
        ASSERT_EQ(ask(peer, built(req)).mainError, 0);
        Bytes f = frame(0x9E, c.fields, id++);
        Answer a = ask(peer, f);
        EXPECT_EQ(a.code, 0x9E);
        EXPECT_EQ(keys_.connections(), c.connections) << c.fields.size() << " field(s)";
    }
}

TEST_F(Bridge, ASecondPeerFromAnotherAddressDoesNotCutOffAnActiveOne)
{
    Peer one, two;
    start(one);
    ASSERT_EQ(ask(one, frame(0x41, {}, 'a')).code, 0x41);
    ASSERT_TRUE(two.connectTo(port_, 5000, "127.0.0.2"));
    EXPECT_TRUE(two.closedWithin(3000)) << "the second peer was taken";
    EXPECT_EQ(ask(one, frame(0x3C, {}, 'b')).code, 0x3C) << "the first peer was cut off";
    // once the first one has left, the other address gets its turn
    one.closeIt();
    Peer three;
    bool served = false;
    for (int i = 0; i < 20 && !served; i++) {
        if (!three.connectTo(port_, 1000, "127.0.0.2"))
            break;
        three.send(frame(0x41, {}, 'c'));
        served = three.next(1000).code == 0x41;
        if (!served)
            three.closeIt();
    }
    EXPECT_TRUE(served);
}

TEST_F(Bridge, APeerSilentForTheTimeOutNoLongerHoldsTheBridge)
{
    settings("<fiscal_proto port=\"" + std::to_string(port_) + "\" timeout=\"1000\"/>");
    Peer one, two;
    start(one);
    ASSERT_EQ(ask(one, frame(0x41, {}, 'a')).code, 0x41);
    usleep(1500000);
    ASSERT_TRUE(two.connectTo(port_, 5000, "127.0.0.2"));
    EXPECT_TRUE(one.closedWithin(3000)) << "a silent peer kept the bridge";
    EXPECT_EQ(ask(two, frame(0x3C, {}, 'b')).code, 0x3C);
}

TEST_F(Bridge, OnlyTheAddressesTheSettingsNameArePeers)
{
    struct Case {
        const char *peers;
        bool fromOne, fromTwo;   // served from 127.0.0.1, from 127.0.0.2
    } cases[] = {
        {"127.0.0.2", false, true},
        {"10.0.0.0/8, 127.0.0.2/32", false, true},
        {"127.0.0.0/24", true, true},
        {"not-an-address", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.peers);
        FiscalBridge_stop(nullptr);
        settings("<fiscal_proto port=\"" + std::to_string(port_) + "\" peers=\"" + c.peers + "\"/>");
        ASSERT_EQ(FiscalBridge_start(nullptr), 0);
        for (int k = 0; k < 2; k++) {
            Peer p;
            ASSERT_TRUE(p.connectTo(port_, 5000, k == 0 ? "127.0.0.1" : "127.0.0.2"));
            bool want = k == 0 ? c.fromOne : c.fromTwo;
            if (want) {
                EXPECT_EQ(ask(p, frame(0x41, {}, 'p')).code, 0x41) << "peer " << k + 1;
            } else {
                EXPECT_TRUE(p.closedWithin(3000)) << "peer " << k + 1 << " was not refused";
            }
        }
    }
}

TEST_F(Bridge, TheListenerIsBoundToTheLinksAddress)
{
    Str_copy(Conn_state()->ip, "127.0.0.3", sizeof Conn_state()->ip);
    ASSERT_EQ(FiscalBridge_start(nullptr), 0);
    Peer elsewhere;
    EXPECT_FALSE(elsewhere.connectTo(port_, 300, nullptr, "127.0.0.1")) << "listening on every address";
    Peer peer;
    ASSERT_TRUE(peer.connectTo(port_, 5000, nullptr, "127.0.0.3"));
    EXPECT_EQ(ask(peer, frame(0x41, {}, 'l')).code, 0x41);
    FiscalBridge_stop(nullptr);
    Conn_state()->ip[0] = 0;
}

TEST_F(Bridge, AStalledStreamOrLogoIsResetAndTheOfdGetsItsDocument)
{
    settings("<fiscal_proto port=\"" + std::to_string(port_) + "\" timeout=\"1000\"/>");
    FakeFnServer ofd(FakeFnServer::ANSWER);
    ofdServer(ofd.port());
    Peer peer;
    start(peer);
    // a logo that never comes: after the time-out the next frame is a frame again, not logo data
    ASSERT_EQ(ask(peer, frame(0x4F, {"00", "01", "01"}, 'g')).mainError, 0);
    usleep(1500000);
    Answer after = ask(peer, frame(0x41, {}, 'h'));
    EXPECT_EQ(after.code, 0x41) << "the frame was taken as logo data";

    // a print stream that never ends holds the OFD exchange back only until its time-out
    Answer a = ask(peer, frame(0x70, {}, 's'));
    ASSERT_EQ(a.code, 0x70);
    ASSERT_EQ(a.mainError, 0);
    QFCommand c;
    ASSERT_GT(c.CmdShiftOpen(u8"Кассир", "", "", "", ""), 0);
    ASSERT_EQ(Fiscal_execCommand(nullptr, &c, FISCAL_TIMEOUT_COMMAND), 0);
    ASSERT_GT(Fiscal_readWaitingDocs(), 0);
    usleep(500000);
    EXPECT_TRUE(ofd.requests().empty()) << "sent while the stream was pending";
    for (int i = 0; i < 100 && ofd.requests().empty(); i++)
        usleep(50000);
    ASSERT_FALSE(ofd.requests().empty()) << "the waiting document never went to the OFD";
    // bytes of the abandoned stream are not printed
    peer.send(Bytes{'L', 'A', 'T', 'E', '\n', ESC, ESC});
    EXPECT_TRUE(peer.next(500).raw.empty());
    EXPECT_EQ(tape().find("LATE"), std::string::npos);
}

}  // namespace
