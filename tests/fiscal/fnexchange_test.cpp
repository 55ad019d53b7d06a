// The road of FN messages to the OFD and OISM servers: transport header and containers, the
// one-shot exchange under a deadline, the FN side against the emulator, the OFD and OISM
// workers against the tests' own fake servers on loopback, and the sending dialogs on the
// simulated toolkit.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "comms/sock.h"
#include "fiscal/fiscal.h"
#include "fiscal/fiscalinit.h"
#include "fiscal/fnside.h"
#include "fiscal/ofd.h"
#include "fiscal/oism.h"
#include "fiscal/transport.h"
#include "foundation/settings.h"
#include "foundation/text.h"
#include "platform/ig/ig.h"
#include "platform/os/os.h"
#include "platform/qf/qf.h"
#include "tests/fiscal/emu_fixture.h"
#include "tests/fiscal/fake_fnserver.h"

namespace {

// Follows FN messages from the emulated controller to a server and back. Header, container and
// parsing rules are checked on plain memory first, then a single exchange under one deadline. The
// worker tests start a worker, load a message, poll until the result is not 0, and then ask the
// controller what still waits: a message leaves the queue when the FN accepts the answer, not when
// it is sent. The dialog tests run the same workers behind a simulated screen, where a tick hook
// records screens and presses keys. Worker parameters outlive a start, so they are reset between
// set-ups.
std::vector<uint8_t> bytes(const void *p, size_t n)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return std::vector<uint8_t>(b, b + n);
}

// An answer frame of the given code whose only field (5) is the given text.
int loadAnswer(QFCommand &c, int code, const std::string &field5)
{
    // Builds the frame by hand in the controller's layout. Counting the code as field 0, the fixed
    // texts "08", "0000", "00" and "00" fill fields 1 to 4, and the given text lands in field 5.
    std::string f;
    f += (char)QF_STX;
    f += (char)0x21;
    // Zeroed with room for a third byte, so that the two hex digits can be appended as a C string.
    char two[3] = {};
    QFCommand::ByteToHex((uint8_t)code, two);
    f += two;
    f += (char)QF_FS;
    f += "08";
    f += (char)QF_FS;
    f += "0000";
    f += (char)QF_FS;
    f += "00";
    f += (char)QF_FS;
    f += "00";
    f += (char)QF_FS;
    f += field5;
    f += (char)QF_FS;
    f += (char)QF_ETX;
    // The checksum covers the frame from STX through ETX, so it is computed after ETX is appended
    // and before its own digits are.
    uint16_t crc = QFCommand::CalcBCC(f.data(), f.size());
    // Low byte first: a checksum of 0x1234 is appended as "34" and then "12".
    QFCommand::ByteToHex((uint8_t)crc, two);
    f += two;
    QFCommand::ByteToHex((uint8_t)(crc >> 8), two);
    f += two;
    return c.SetPacket(f.data(), f.size());
}

// Reads a file of the source tree unchanged. A missing file gives an empty string rather than an
// error.
std::string sourceFile(const std::string &rel)
{
    std::ifstream in(std::string(VODUVIR_SOURCE_DIR) + "/" + rel, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

// ---- header and containers (no server) ------------------------------------------------------

TEST(TransportHeader, KindsAsSent)
{
    TransportHeader h;
    TransportHeader_fill(&h, TRANSPORT_OFD, 0x0110, "12345", 600);
    // The last two bytes are the version with its high byte first, 0x0110 as 01 10, whereas the
    // body length further on is stored low byte first.
    const uint8_t ofd[] = {0x2A, 0x08, 0x41, 0x0A, 0x81, 0xA2, 0x01, 0x10};
    EXPECT_EQ(bytes(&h, 8), bytes(ofd, 8));
    // An OFD serial is padded with spaces to 16 characters: five digits and eleven spaces here.
    EXPECT_EQ(std::string((char *)h.fnNumber, 16), "12345           ");
    // 600 is 0x0258, so the bytes are 0x58 and then 0x02.
    EXPECT_EQ(h.bodyLength[0], 600 & 0xFF);
    EXPECT_EQ(h.bodyLength[1], 600 >> 8);
    EXPECT_EQ(h.flags[0], 0x14);
    EXPECT_EQ(h.flags[1], 0);
    EXPECT_EQ(h.crc[0] | h.crc[1], 0);

    TransportHeader_fill(&h, TRANSPORT_OFD, 0x0105, "9999078900012345", 1);
    EXPECT_EQ(std::string((char *)h.fnNumber, 16), "9999078900012345");

    // The version argument 0x0120 leaves no trace in this kind of header, whose last two bytes are
    // 00 01. The struct still holds the 16-digit serial of the call before, so the NUL checked
    // below must have been written by this call.
    TransportHeader_fill(&h, TRANSPORT_OISM, 0x0120, "12345", 3);
    const uint8_t oism[] = {0xDD, 0x80, 0xCA, 0xA1, 0x82, 0xA2, 0x00, 0x01};
    EXPECT_EQ(bytes(&h, 8), bytes(oism, 8));
    EXPECT_EQ(bytes(h.fnNumber, 6), bytes("12345\0", 6)) << "NUL after a shorter serial";

    TransportHeader_fill(&h, TRANSPORT_KEYS, 0, "1", 3);
    // Differs from the OISM start in the sixth byte alone, A1 instead of A2.
    const uint8_t keys[] = {0xDD, 0x80, 0xCA, 0xA1, 0x82, 0xA1, 0x00, 0x01};
    EXPECT_EQ(bytes(&h, 8), bytes(keys, 8));

    EXPECT_EQ(TransportHeader_ofdVersion(2), 0x0105u);
    EXPECT_EQ(TransportHeader_ofdVersion(3), 0x0110u);
    EXPECT_EQ(TransportHeader_ofdVersion(4), 0x0120u);
    // A version of 0 gets the same header version as 4.
    EXPECT_EQ(TransportHeader_ofdVersion(0), 0x0120u);
}

TEST(TransportContainer, FromAnswers)
{
    // The answer's command code decides whether a container is made and which low version byte it
    // gets: 0x24 gives A2, 0x9E gives A1, and 0x25 gives none. An empty field gives none either.
    struct Case {
        int code;
        std::string field;
        bool made;
        uint8_t sVersionLow;
    } cases[] = {
        {0x24, "0A0B0C", true, 0xA2},
        {0x9E, "0A0B0C", true, 0xA1},
        {0x24, "", false, 0},
        {0x25, "0A0B0C", false, 0},
    };
    for (const Case &k : cases) {
        QFCommand c;
        // The frame has to parse first; otherwise a missing container could be blamed on the wrong
        // cause.
        ASSERT_GT(loadAnswer(c, k.code, k.field), 0) << k.code;
        TransportContainer *t = Container_fromCommand(&c);
        EXPECT_EQ(t != nullptr, k.made) << std::hex << k.code << " " << k.field;
        if (t) {
            // Six hex digits in the field become three bytes in the body.
            EXPECT_EQ(TransportHeader_bodyLength(&t->header), 3u);
            const uint8_t body[] = {0x0A, 0x0B, 0x0C};
            EXPECT_EQ(bytes(t->body, 3), bytes(body, 3));
            EXPECT_EQ(t->header.sVersion[1], k.sVersionLow);
            EXPECT_EQ(t->header.flags[0], 0x14);
        }
        Container_free(t);
    }
    Container_free(nullptr);
}

TEST(FfdVersion, FoundInTheDocument)
{
    // 32-byte message header, then the document: tag 3, length, items.
    std::vector<uint8_t> m(32, 0);
    // Appends a number low byte first, as the document stores its tags and lengths: 1040 is 0x0410
    // and goes in as 10 04.
    auto put16 = [&](unsigned v) {
        m.push_back((uint8_t)v);
        m.push_back((uint8_t)(v >> 8));
    };
    put16(3);
    // The length leaves out the document's own four-byte head: 4 + 4 for the first item and 5 for
    // the second, 13 in all. With the message header the buffer is 32 + 4 + 13 = 49 bytes.
    put16(4 + 4 + 5);
    // An unrelated item stands first, so the search has to step over its 8 bytes by its length to
    // reach tag 1209.
    put16(1040), put16(4), m.insert(m.end(), {1, 0, 0, 0});
    put16(1209), put16(1), m.push_back(3);
    EXPECT_EQ(Ofd_findFfdVersion(m.data(), (int)m.size()), 3);
    // 35 bytes end inside the document's head, which needs 36.
    EXPECT_EQ(Ofd_findFfdVersion(m.data(), 35), -1);
    EXPECT_EQ(Ofd_findFfdVersion(m.data(), (int)m.size() - 1), -1) << "shorter than announced";
    // Offset 34 is the low byte of the document's length, so 200 bytes are announced where 13
    // follow.
    m[34] = 200;   // an item length beyond the document
    EXPECT_EQ(Ofd_findFfdVersion(m.data(), (int)m.size()), -1);
    EXPECT_EQ(Ofd_findFfdVersion(nullptr, 100), -1);
}

TEST(TimeParams, KeepTheirUnit)
{
    // Small values count as seconds and are multiplied by 1000; 1500 is taken as milliseconds
    // already and is kept.
    EXPECT_EQ(Ofd_timeToMs(30), 30000u);
    EXPECT_EQ(Ofd_timeToMs(1500), 1500u);
    EXPECT_EQ(Ofd_timeToMs(999), 999000u) << "seconds in milliseconds exceed 16 bits";
}

// ---- one-shot exchange under a deadline ------------------------------------------------------

class ContainerExchange : public ::testing::Test {
protected:
    void SetUp() override
    {
        c_ = (TransportContainer *)calloc(1, sizeof *c_);
        // From malloc, because the exchange puts the answer's body in place of this one and the
        // tests release it with free().
        c_->body = (uint8_t *)malloc(3);
        memcpy(c_->body, "\x01\x02\x03", 3);
        TransportHeader_fill(&c_->header, TRANSPORT_OISM, 1, "9999078900012345", 3);
        memset(&s_, 0, sizeof s_);
        // After the memset the descriptor would be 0, which is standard input, and Sock_close in
        // TearDown could close that.
        s_.fd = -1;
        // One limit in milliseconds for the whole exchange, not for each read.
        s_.deadlineMs = 1500;
        Str_host("127.0.0.1");
    }
    void TearDown() override
    {
        Sock_close(&s_);
        Container_free(c_);
    }
    void Str_host(const char *h) { snprintf(s_.host, sizeof s_.host, "%s", h); }

    TransportContainer *c_ = nullptr;
    DeadlineSocket s_;
};

TEST_F(ContainerExchange, AnswerReplacesHeaderAndBody)
{
    FakeFnServer srv(FakeFnServer::ANSWER, {9, 8, 7, 6, 5});
    s_.port = srv.port();
    EXPECT_EQ(Container_exchange(nullptr, c_, &s_, "T"), 5);
    // The answer is longer than the 3-byte request, so the body is read through c_ again; a
    // pointer taken before the exchange must not be used after it.
    EXPECT_EQ(bytes(c_->body, 5), std::vector<uint8_t>({9, 8, 7, 6, 5}));
    ASSERT_EQ(srv.requests().size(), 1u);
    EXPECT_EQ(srv.requests()[0].body, std::vector<uint8_t>({1, 2, 3}));
    // Byte 4 tells the server kinds apart: 0x82 for this OISM request, 0x81 for an OFD one.
    EXPECT_EQ(srv.requests()[0].header[4], 0x82);
    EXPECT_NE(s_.address, 0u) << "the resolved address is kept";
}

TEST_F(ContainerExchange, FailuresEndWithinTheDeadline)
{
    // The negative modes lie outside FakeFnServer::Mode, so they are dealt with before the cast to
    // it.
    struct Case {
        const char *name;
        int mode;   // -1: nobody listens, -2: unresolvable host
    } cases[] = {{"refused", -1},
                 {"unresolvable", -2},
                 {"silent", FakeFnServer::SILENT},
                 {"drip past the deadline", FakeFnServer::DRIP},
                 {"closed mid-body", FakeFnServer::CLOSE_MID_BODY},
                 {"closed mid-header", FakeFnServer::CLOSE_MID_HEADER}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // Declared inside the loop, so that each case's server is gone before the next one starts.
        std::unique_ptr<FakeFnServer> srv;
        s_.fd = -1;
        // An exchange keeps the address it resolved. Left in place, it could let the unresolvable
        // host connect to the earlier address.
        s_.address = 0;
        Str_host("127.0.0.1");
        if (k.mode == -1) {
            s_.port = FakeFnServer::closedPort();
        } else if (k.mode == -2) {
            // The .invalid domain is reserved and does not resolve, whatever network the test runs
            // on.
            Str_host("no-such-host.invalid");
            s_.port = 1;
        } else {
            srv.reset(new FakeFnServer((FakeFnServer::Mode)k.mode,
                                       std::vector<uint8_t>(40, 0x55)));
            // A 30-byte header and 40 bytes of body take about 7 seconds. Bytes keep arriving all
            // the while, so a time-out counted afresh for each read would not end this case; the
            // overall deadline has to.
            srv->setDripMs(100);   // 70 bytes at 100 ms: far past 1.5 s
            s_.port = srv->port();
        }
        EXPECT_EQ(Container_exchange(nullptr, c_, &s_, "T"), -1);
        EXPECT_LE(TransportHeader_bodyLength(&c_->header), 40u);
        if (k.mode == FakeFnServer::CLOSE_MID_BODY) {
            // The server breaks off halfway through its 40 bytes. The announced length has to
            // match what the body really holds, or a reader would run past it.
            EXPECT_EQ(TransportHeader_bodyLength(&c_->header), 20u)
                << "only what was received is announced";
        }
        if (k.mode == FakeFnServer::CLOSE_MID_HEADER) {
            // no half header, and not the request's body under it
            EXPECT_EQ(c_->body, nullptr);
            // The header is 30 bytes: 8 of start and versions, 16 of serial, and 2 each for
            // length, flags and checksum.
            EXPECT_EQ(bytes((const uint8_t *)&c_->header, 30), std::vector<uint8_t>(30, 0));
        }
        // Closed here because the next round sets the descriptor to -1 and would lose an open one.
        Sock_close(&s_);
        // restore a request for the next case
        free(c_->body);
        c_->body = (uint8_t *)malloc(3);
        memcpy(c_->body, "\x01\x02\x03", 3);
        TransportHeader_fill(&c_->header, TRANSPORT_OISM, 1, "9999078900012345", 3);
    }
}

TEST_F(ContainerExchange, IncompleteRecordFailsAtOnce)
{
    // With no port the connect fails before the deadline starts to run, so the start tick stays 0.
    s_.port = 0;
    EXPECT_EQ(DeadlineSocket_connect(&s_), -1);
    EXPECT_EQ(s_.startTick, 0u);
    s_.startTick = OsGetTickCount();
    s_.deadlineMs = 100000;
    // Nearly the full 100 seconds remain; one second is allowed for slow execution.
    EXPECT_GT(DeadlineSocket_remaining(&s_), 99000);
    // Started 200 seconds ago against a limit of 100: the rest is cut to 0, not reported as a
    // negative time.
    s_.startTick = OsGetTickCount() - 200000;
    EXPECT_EQ(DeadlineSocket_remaining(&s_), 0);
}

// ---- FN side and workers against the emulator ---------------------------------------------

class FnExchange : public FiscalEmuTest {
protected:
    void SetUp() override
    {
        FiscalEmuTest::SetUp();
        // A failed ASSERT in the base SetUp returns from that function alone, so this one has to
        // check for it before going on.
        if (HasFatalFailure())
            return;
        // Fills the cache, from which the serial expected in the OFD header is later taken.
        ASSERT_EQ(Fiscal_loadState(nullptr), 0);
    }
    void TearDown() override
    {
        // The workers are stopped before their parameters are reset and before the base class
        // takes the fixture down, since their threads may still be using both.
        Ofd_stop(nullptr);
        Oism_stop(nullptr);
        Ofd_resetParams();
        Oism_resetParams();
        FiscalEmuTest::TearDown();
    }

    int exec(QFCommand &c) { return Fiscal_execCommand(nullptr, &c, FISCAL_TIMEOUT_COMMAND); }

    // An ASSERT that fails in this helper or in the ones below ends the helper, not the test that
    // called it.
    void openShift()
    {
        QFCommand c;
        ASSERT_GT(c.CmdShiftOpen("Кассир", "", "", "", ""), 0);
        ASSERT_EQ(exec(c), 0);
    }
    // A sale of `items` goods (one of them marked when a code is given).
    void sale(int items, const char *code = nullptr)
    {
        QFCommand c;
        struct tm now = {};
        // A fixed date, 1 January 2027: tm_mon counts from 0 and tm_year from 1900.
        now.tm_mday = 1; now.tm_mon = 0; now.tm_year = 127;
        ASSERT_GT(c.CmdReceiptOpen(&now, 0, "Кассир", "", "", "", 1, 0, "", ""), 0);
        ASSERT_EQ(exec(c), 0);
        // The marking code is checked and then handed over while the receipt is open and before
        // its first item. A sale with a code leaves a notification for the OISM server besides the
        // receipt for the OFD.
        if (code) {
            ASSERT_GT(c.CmdKMCheck(0, code, strlen(code), "", ""), 0);
            ASSERT_EQ(exec(c), 0);
            ASSERT_GT(c.CmdKMTransfer(0x444D, code, strlen(code), 25, 0, 0, 1, 0, 15), 0);
            ASSERT_EQ(exec(c), 0);
        }
        for (int i = 0; i < items; i++) {
            ASSERT_GT(c.CmdReceiptItem("Товар с длинным наименованием для объема сообщения", "",
                                       "10.00", "1", "", 1, 4, 1, 0, 1, "", ""), 0);
            ASSERT_EQ(exec(c), 0);
        }
        ASSERT_GT(c.CmdReceiptTotal(), 0);
        ASSERT_EQ(exec(c), 0);
        char sum[16];
        // Each item is one piece at 10.00, so the payment matches the total exactly: 12 items give
        // "120.00".
        snprintf(sum, sizeof sum, "%d.00", items * 10);
        ASSERT_GT(c.CmdReceiptTender(0, sum, "", ""), 0);
        ASSERT_EQ(exec(c), 0);
        ASSERT_GT(c.CmdReceiptClose(), 0);
        ASSERT_EQ(exec(c), 0);
    }
    // Stores the OFD address and times in the controller, where Ofd_start finds them, so it has to
    // be called before the start. The short default times let failing exchanges end quickly.
    void setOfd(uint16_t port, unsigned period = 1, unsigned recv = 1, unsigned send = 1)
    {
        QFCommand c;
        ASSERT_GT(c.CmdOFDSetParam("127.0.0.1", port, period, recv, send), 0);
        ASSERT_EQ(exec(c), 0);
    }
    // Field 6 is 0 when no message read is open in the FN. A read left open after an error would
    // show up here.
    unsigned commReading()
    {
        QFCommand c;
        c.CmdFNGetCommStatus();
        EXPECT_EQ(exec(c), 0);
        return c.GetFieldHexB(6);
    }
    // Polls until the exchange has an outcome (bounded: 15 s).
    int waitOutcome(int (*poll)(igUI *))
    {
        for (int i = 0; i < 1500; i++) {
            // A poll gives 0 while the exchange runs, 1 when it is done or the worker is idle, and
            // a negative number on failure.
            int p = poll(nullptr);
            if (p != 0)
                return p;
            OsSleep(10);
        }
        // Running out of time returns 0, which fails the callers, as they expect 1 or a negative
        // result.
        return 0;
    }
};

TEST_F(FnExchange, NothingWaitingReadsNothing)
{
    char msg[256] = "";
    uint8_t buf[1024];
    // Starts at -1, so that the 0 checked below must have been written by the call.
    int count = -1;
    EXPECT_EQ(Fiscal_readOfdMessage(nullptr, msg, sizeof msg, buf, sizeof buf, &count), 0);
    EXPECT_EQ(count, 0);
}

TEST_F(FnExchange, EachDocumentRefreshesTheWaitingCount)
{
    // the count the status line shows and the background sending uses, without asking for it
    EXPECT_EQ(Fiscal_getWaitingDocs(), 0);
    openShift();
    // Opening a shift is a document of its own, so one is waiting before anything is sold.
    EXPECT_EQ(Fiscal_getWaitingDocs(), 1);
    sale(1);
    EXPECT_EQ(Fiscal_getWaitingDocs(), 2);
    QFCommand c;
    ASSERT_GT(c.CmdShiftClose("Кассир", "", "", "", 0), 0);
    ASSERT_EQ(exec(c), 0);
    EXPECT_EQ(Fiscal_getWaitingDocs(), 3);
}

TEST_F(FnExchange, MessagesAreReadInChunksAndAcknowledged)
{
    openShift();
    sale(12);
    ASSERT_EQ(Fiscal_readWaitingDocs(), 2);
    char msg[256] = "";
    std::vector<uint8_t> buf(65536);
    int count = 0;
    // the shift opening first, then the receipt (above 600 bytes: three chunks at least)
    int n1 = Fiscal_readOfdMessage(nullptr, msg, sizeof msg, buf.data(), buf.size(), &count);
    ASSERT_GT(n1, 0) << msg;
    EXPECT_EQ(count, n1);
    EXPECT_EQ(Ofd_findFfdVersion(buf.data(), n1), 4) << "tag 1209 in the document";
    char reply[384];
    // Built from exactly the bytes that were read, because an acknowledgement is valid for its own
    // document alone.
    std::vector<uint8_t> ack1 = Ffd::ackFor(std::vector<uint8_t>(buf.begin(), buf.begin() + n1));
    ASSERT_FALSE(ack1.empty());
    EXPECT_EQ(Fiscal_saveOfdAnswer(nullptr, msg, sizeof msg, reply, sizeof reply,
                                   (const char *)ack1.data(), (int)ack1.size()), 0) << msg;
    EXPECT_EQ(Fiscal_getWaitingDocs(), 1);

    // The receipt comes up now because the shift opening before it has been acknowledged; an
    // unacknowledged document would be read again.
    int n2 = Fiscal_readOfdMessage(nullptr, msg, sizeof msg, buf.data(), buf.size(), &count);
    ASSERT_GT(n2, 600) << msg;
    EXPECT_EQ(count, n2);
    // Offset 32 is the first byte after the message header, the low byte of the document's tag: 3
    // here, 2 for a shift opening.
    EXPECT_EQ(buf[32], 3) << "a receipt";
    EXPECT_EQ(commReading(), 0u) << "the read was closed";

    // An empty answer is refused, still resets the connection and refreshes the count.
    EXPECT_EQ(Fiscal_saveOfdAnswer(nullptr, msg, sizeof msg, reply, sizeof reply, "", 0), -1);
    EXPECT_EQ(Fiscal_getWaitingDocs(), 1);

    // So are the acknowledgement of the document before, a non-empty answer of no format, and
    // the receipt's own acknowledgement with an OFD error code.
    std::vector<uint8_t> ack2 = Ffd::ackFor(std::vector<uint8_t>(buf.begin(), buf.begin() + n2));
    std::vector<uint8_t> coded = Ffd::ackFor(std::vector<uint8_t>(buf.begin(), buf.begin() + n2), 14);
    // The first two answers are turned down by the FN with error 50, whereas the third is refused
    // for the OFD's own code.
    struct Wrong {
        std::vector<uint8_t> answer;
        const char *text;
    } wrong[] = {{ack1, "FNReadScript ошибка [56]: 50(0)"},
                 {{0x01}, "FNReadScript ошибка [56]: 50(0)"},
                 {coded, "Cервер ОФД вернул код ошибки 14"}};
    for (const Wrong &w : wrong) {
        EXPECT_EQ(Fiscal_saveOfdAnswer(nullptr, msg, sizeof msg, reply, sizeof reply,
                                       (const char *)w.answer.data(), (int)w.answer.size()), -1);
        EXPECT_NE(std::string(msg).find(w.text), std::string::npos) << msg;
        EXPECT_EQ(Fiscal_getWaitingDocs(), 1) << "the receipt still waits";
    }
    // The right answer is still accepted after four refusals, so a failed attempt does no harm to
    // the waiting receipt.
    EXPECT_EQ(Fiscal_saveOfdAnswer(nullptr, msg, sizeof msg, reply, sizeof reply,
                                   (const char *)ack2.data(), (int)ack2.size()), 0) << msg;
    EXPECT_EQ(Fiscal_getWaitingDocs(), 0);
}

TEST_F(FnExchange, ChunkErrorCancelsTheRead)
{
    openShift();
    // Command 0x53 fails with error 2, a single time. The command is shown in hexadecimal in the
    // message and the error in decimal, followed by the fault's third number: [53]: 2(0).
    faults("error 0x53 0x02 0 once\n");
    char msg[256] = "";
    uint8_t buf[4096];
    int count = -1;
    EXPECT_EQ(Fiscal_readOfdMessage(nullptr, msg, sizeof msg, buf, sizeof buf, &count), -1);
    EXPECT_EQ(count, 0);
    EXPECT_NE(std::string(msg).find("FNRead ошибка [53]: 2(0)"), std::string::npos) << msg;
    EXPECT_EQ(commReading(), 0u) << "the read was cancelled";
}

TEST_F(FnExchange, AnswerRefusedByTheFn)
{
    openShift();
    char msg[256] = "", reply[384];
    uint8_t buf[4096];
    int count;
    // The document has to be read first, so that an answer to it can be refused.
    ASSERT_GT(Fiscal_readOfdMessage(nullptr, msg, sizeof msg, buf, sizeof buf, &count), 0);
    // 0x14 appears as 20 in the message, with the 3 in brackets after it.
    faults("error 0x56 0x14 3 once\n");
    EXPECT_EQ(Fiscal_saveOfdAnswer(nullptr, msg, sizeof msg, reply, sizeof reply, "\x01", 1), -1);
    EXPECT_NE(std::string(msg).find("FNReadScript ошибка [56]: 20(3)"), std::string::npos) << msg;
    EXPECT_EQ(Fiscal_getWaitingDocs(), 1) << "the document waits for the next try";
}

TEST_F(FnExchange, DocumentsReachTheOfdAndTheCountFalls)
{
    openShift();
    sale(2);
    FakeFnServer srv(FakeFnServer::ACK);
    setOfd(srv.port(), 30, 2, 2);
    ASSERT_EQ(Ofd_start(nullptr), 0);
    // The controller holds seconds, the worker milliseconds.
    EXPECT_EQ(Ofd_getPeriod(), 30000u);
    std::vector<int> lengths;
    // Two documents are expected; the limit of five ends the loop if the count does not fall.
    while (Fiscal_readWaitingDocs() > 0 && lengths.size() < 5) {
        int n = Ofd_loadNextDocument(nullptr);
        ASSERT_GT(n, 0) << Ofd_getErrorText();
        lengths.push_back(n);
        // Each document has to reach its outcome before the next is loaded, because the FN gives
        // out the next one only after it has accepted the answer.
        ASSERT_EQ(waitOutcome(Ofd_poll), 1) << Ofd_getErrorText();
    }
    EXPECT_EQ(Fiscal_getWaitingDocs(), 0);
    std::vector<FakeFnServer::Request> got = srv.requests();
    ASSERT_EQ(got.size(), 2u);
    // The last two bytes, 01 20, are the header version that belongs to FFD 4.
    const uint8_t start[] = {0x2A, 0x08, 0x41, 0x0A, 0x81, 0xA2, 0x01, 0x20};
    for (size_t i = 0; i < got.size(); i++) {
        const std::vector<uint8_t> &h = got[i].header;
        EXPECT_EQ(std::vector<uint8_t>(h.begin(), h.begin() + 8), bytes(start, 8));
        EXPECT_EQ(std::string(h.begin() + 8, h.begin() + 24), Fiscal_getFnSerial());
        // Low byte first; the shift binds tighter than the |, so no brackets are needed.
        EXPECT_EQ((int)(h[24] | h[25] << 8), lengths[i]);
        EXPECT_EQ((int)got[i].body.size(), lengths[i]);
        EXPECT_EQ(h[26], 0x14);
        // The second flag byte and both checksum bytes are sent as 0.
        EXPECT_EQ(h[27] | h[28] | h[29], 0);
        Ffd::Container k;
        std::string why;
        ASSERT_TRUE(Ffd::decodeContainer(got[i].body, &k, &why)) << why;
        // Documents go out in the order they were made: the shift opening, type 2, and then the
        // receipt, type 3.
        EXPECT_EQ(k.docType, i == 0 ? 2u : 3u);
        EXPECT_EQ(k.crc, k.crcComputed);
    }
    EXPECT_EQ(Ofd_poll(nullptr), 1) << "idle";
}

TEST_F(FnExchange, OfdFailuresLeaveTheDocumentWaiting)
{
    openShift();
    // The last two cases get the same ten bytes from the server. In the first the planted fault
    // makes the FN refuse them with its own error; in the second the emulator examines them and
    // answers 50. The 111 of the first case is the Linux code for a refused connection.
    struct Case {
        const char *name;
        int mode;          // -1 nobody listens
        const char *fault; // for the emulator, or null
        const char *text;
    } cases[] = {
        {"refused", -1, nullptr, "СОЕДИНЕНИЯ С СЕРВЕРОМ 111 (connect)"},
        {"silent", FakeFnServer::SILENT, nullptr, "ПРЕВЫШЕН ТАЙМАУТ ОЖИДАНИЯ ОТВЕТА"},
        {"closed mid-body", FakeFnServer::CLOSE_MID_BODY, nullptr, "СОЕДИНЕНИЕ РАЗОРВАНО"},
        {"zero-length body", FakeFnServer::ZERO_BODY, nullptr, "ПРЕВЫШЕН ТАЙМАУТ ОЖИДАНИЯ ОТВЕТА"},
        {"refused by the FN", FakeFnServer::ANSWER, "error 0x56 0x14 0 once\n",
         "FNReadScript ошибка [56]"},
        {"not an acknowledgement", FakeFnServer::ANSWER, nullptr, "FNReadScript ошибка [56]: 50(0)"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::unique_ptr<FakeFnServer> srv;
        uint16_t port = FakeFnServer::closedPort();
        if (k.mode >= 0) {
            srv.reset(new FakeFnServer((FakeFnServer::Mode)k.mode, std::vector<uint8_t>(10, 7)));
            port = srv->port();
        }
        // The worker is stopped and its parameters are dropped before the new port is stored, so
        // that the start takes the port of this case and not the one before.
        Ofd_stop(nullptr);
        Ofd_resetParams();
        setOfd(port);
        ASSERT_EQ(Ofd_start(nullptr), 0);
        // An empty script also removes a fault left from the case before.
        faults(k.fault ? k.fault : "");
        ASSERT_GT(Ofd_loadNextDocument(nullptr), 0) << Ofd_getErrorText();
        EXPECT_LT(waitOutcome(Ofd_poll), 0);
        EXPECT_NE(std::string(Ofd_getErrorText()).find(k.text), std::string::npos)
            << Ofd_getErrorText();
        // The document stays in the queue, which the loop relies on: every case loads this same
        // one again.
        EXPECT_EQ(Fiscal_readWaitingDocs(), 1);
        EXPECT_EQ(commReading(), 0u);
    }
}

TEST_F(FnExchange, DripFedAnswerArrivesWhole)
{
    openShift();
    FakeFnServer srv(FakeFnServer::DRIP);
    // The server sends a valid acknowledgement, but in small portions 5 ms apart, so the worker
    // has to gather many short reads into one answer.
    srv.setAck();
    srv.setDripMs(5);
    setOfd(srv.port());
    ASSERT_EQ(Ofd_start(nullptr), 0);
    ASSERT_GT(Ofd_loadNextDocument(nullptr), 0);
    EXPECT_EQ(waitOutcome(Ofd_poll), 1) << Ofd_getErrorText();
    EXPECT_EQ(Fiscal_readWaitingDocs(), 0);
}

TEST_F(FnExchange, StopEndsAWaitingReceive)
{
    openShift();
    FakeFnServer srv(FakeFnServer::SILENT);
    setOfd(srv.port(), 30, 999, 5);   // a receive time-out far beyond any test's time limit
    ASSERT_EQ(Ofd_start(nullptr), 0);
    ASSERT_GT(Ofd_loadNextDocument(nullptr), 0);
    // Waits up to 5 seconds for the receive state. Stopping earlier would interrupt the connection
    // or the sending instead of a blocked receive.
    for (int i = 0; i < 500 && Ofd_getState() != OFD_RECEIVE; i++)
        OsSleep(10);
    ASSERT_EQ(Ofd_getState(), OFD_RECEIVE);
    Ofd_stop(nullptr);
    // A thread of 0 means that no worker is left running.
    EXPECT_EQ(Ofd_getThread(), 0);
    EXPECT_EQ(Fiscal_readWaitingDocs(), 1);
}

TEST_F(FnExchange, IncompleteParametersKeepTheWorkerDown)
{
    setOfd(0);   // no port
    EXPECT_EQ(Ofd_start(nullptr), -1);
    EXPECT_EQ(Ofd_getThread(), 0);
    // Loading is refused without a worker, so no document is read that nobody would send.
    EXPECT_EQ(Ofd_loadNextDocument(nullptr), -1);
}

// ---- OISM ------------------------------------------------------------------------------------

class OismExchange : public FnExchange {
protected:
    // Set in the constructor, because the base SetUp needs the emulator's configuration in place
    // before it starts.
    OismExchange() { conf_ = "ffd 4\nmarking 1\n"; }
    void SetUp() override
    {
        FnExchange::SetUp();
        if (HasFatalFailure())
            return;
        openShift();
        // The literal is split after \x1d because a hex escape takes in every hex digit that
        // follows it, and "93AbCd" consists of nothing else.
        sale(1, "0104601234567890215abcDEF\x1d" "93AbCd");
        ASSERT_EQ(Fiscal_readWaitingNotifs(), 1);
    }
    // "shift/oism" with the server on loopback; times in seconds.
    void oismSettings(uint16_t port, unsigned period = 2, unsigned recv = 1)
    {
        char body[256];
        snprintf(body, sizeof body,
                 "<shift><oism host=\"127.0.0.1\" port=\"%u\" period=\"%u\" sendtime=\"1\" "
                 "recvtime=\"%u\"/></shift>",
                 (unsigned)port, period, recv);
        settings(body);
        // The OISM worker takes its address from the settings element passed to it, unlike the OFD
        // worker, which asks the controller.
        ASSERT_EQ(Oism_start(nullptr, Settings_getShiftOism()), 0);
    }
    static std::vector<uint8_t> receipt()
    {
        // A receipt starts with its own length, low byte first, and counts those two bytes: 16 in
        // all, 14 of them filler.
        std::vector<uint8_t> r = {16, 0};
        r.resize(16, 0x33);
        return r;
    }
};

TEST_F(OismExchange, NotificationReachesTheServerAndTheReceiptGoesBack)
{
    FakeFnServer srv(FakeFnServer::ANSWER, receipt());
    oismSettings(srv.port(), 120);
    // 120 seconds become 120000 ms, more than the 65535 that 16 bits can hold.
    EXPECT_EQ(Oism_getPeriod(), 120000u) << "no 16-bit overflow";
    int n = Oism_loadNextNotification(nullptr);
    ASSERT_GT(n, 0) << Oism_getErrorText();
    ASSERT_EQ(waitOutcome(Oism_poll), 1) << Oism_getErrorText();
    EXPECT_EQ(Fiscal_getWaitingNotifs(), 0);
    std::vector<FakeFnServer::Request> got = srv.requests();
    ASSERT_EQ(got.size(), 1u);
    const uint8_t start[] = {0xDD, 0x80, 0xCA, 0xA1, 0x82, 0xA2, 0x00, 0x01};
    EXPECT_EQ(std::vector<uint8_t>(got[0].header.begin(), got[0].header.begin() + 8),
              bytes(start, 8));
    EXPECT_EQ((int)(got[0].header[24] | got[0].header[25] << 8), n)
        << "the header announces the bytes sent";
    EXPECT_EQ((int)got[0].body.size(), n);
    // Still 1 after the outcome was reported: the worker is idle and can take another
    // notification.
    EXPECT_EQ(Oism_poll(nullptr), 1);
}

TEST_F(OismExchange, FailuresAreReportedAndTheWorkerTriesAgain)
{
    // A failed connection is told apart by -2; the other failures give -1. An answer without a
    // body is reported as a wrong block size here, while the OFD worker lets the same case run
    // into its time-out.
    struct Case {
        const char *name;
        int mode;
        const char *fault;
        int outcome;
        const char *text;
    } cases[] = {
        {"refused", -1, nullptr, -2, "СОЕДИНЕНИЯ С СЕРВЕРОМ 111 (connect)"},
        {"silent past the period", FakeFnServer::SILENT, nullptr, -1, ""},
        {"zero-length body", FakeFnServer::ZERO_BODY, nullptr, -1,
         "НЕПРАВИЛЬНЫЙ ОТВЕТ СЕРВЕРА (РАЗМЕР БЛОКА): 0"},
        {"closed mid-body", FakeFnServer::CLOSE_MID_BODY, nullptr, -1, "СОЕДИНЕНИЕ РАЗОРВАНО"},
        {"receipt refused by the FN", FakeFnServer::ANSWER, "error 0x65 0x90 7 once\n", -1,
         "Ошибка при обработке квитанции 7"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::unique_ptr<FakeFnServer> srv;
        uint16_t port = FakeFnServer::closedPort();
        if (k.mode >= 0) {
            srv.reset(new FakeFnServer((FakeFnServer::Mode)k.mode, receipt()));
            port = srv->port();
        }
        Oism_stop(nullptr);
        Oism_resetParams();
        // period 1 s; the silent server is left by the period, not by the 5 s receive time-out
        oismSettings(port, 1, 5);
        faults(k.fault ? k.fault : "");
        ASSERT_GT(Oism_loadNextNotification(nullptr), 0) << Oism_getErrorText();
        EXPECT_EQ(waitOutcome(Oism_poll), k.outcome);
        EXPECT_NE(std::string(Oism_getErrorText()).find(k.text), std::string::npos)
            << Oism_getErrorText();
        EXPECT_EQ(Fiscal_readWaitingNotifs(), 1) << "the notification waits";
        // After the back-off the worker is idle again and takes the next load.
        int p = k.outcome;
        // Polls for at most 10 seconds. Starting from the failed outcome makes the loop run until
        // the worker itself reports 1.
        for (int i = 0; i < 1000 && p != 1; i++) {
            OsSleep(10);
            p = Oism_poll(nullptr);
            if (p != 1) {
                // While backing off the worker may still report a failure or 0; a positive value
                // other than 1 would be a new, unexpected state.
                EXPECT_TRUE(p == k.outcome || p == 0 || p < 0) << p;
            }
        }
        EXPECT_EQ(p, 1) << "background sending goes on";
    }
}

TEST_F(OismExchange, ReceiptLongerThanTheAnswerIsNotStored)
{
    std::vector<uint8_t> r = {0x40, 0};   // claims 64 bytes, brings 8
    r.resize(8, 1);
    FakeFnServer srv(FakeFnServer::ANSWER, r);
    oismSettings(srv.port());
    ASSERT_GT(Oism_loadNextNotification(nullptr), 0);
    // The length the receipt claims is compared with the bytes that came, so the exchange fails
    // and the notification keeps waiting.
    EXPECT_EQ(waitOutcome(Oism_poll), -1);
    EXPECT_NE(std::string(Oism_getErrorText()).find("Cmd_SendReceiptNotif"), std::string::npos)
        << Oism_getErrorText();
    EXPECT_EQ(Fiscal_readWaitingNotifs(), 1);
}

// ---- sending dialogs on the screen ----------------------------------------------------------

namespace {

// What the tick hook remembers and what it is to do: the screens seen so far, a script of keys,
// and an optional callback for tests that have to react to the screen.
struct Seen {
    std::vector<std::string> screens;
    // A plain function pointer, so a lambda put here cannot capture anything and has to work
    // through the Seen it is given.
    bool (*onTick)(Seen *) = nullptr;
    std::vector<uint8_t> keys;   // fed one a tick, so that every screen is seen first
    size_t next = 0;
    // Looks through all the screens recorded so far, not just the current one, so once a text was
    // seen the answer stays true.
    bool saw(const std::string &s) const
    {
        for (const std::string &x : screens)
            if (x.find(s) != std::string::npos)
                return true;
        return false;
    }
};

void tick(void *ctx)
{
    Seen *s = static_cast<Seen *>(ctx);
    std::string now = igSim_screenText();
    // A screen is stored when it differs from the last one. An unchanged screen adds nothing,
    // however many ticks it stays.
    if (s->screens.empty() || s->screens.back() != now)
        s->screens.push_back(now);
    if (s->onTick)
        s->onTick(s);
    // A scripted key is added when the queue is empty, so a key pushed by the callback just above
    // is used up first.
    if (igSim_queueSize() == 0 && s->next < s->keys.size())
        igSim_pushKey(s->keys[s->next++]);
}

}  // namespace

class ExchangeDialog : public FnExchange {
protected:
    void SetUp() override
    {
        FnExchange::SetUp();
        if (HasFatalFailure())
            return;
        // The simulator keeps its state between tests, so it is cleared before the sizes and modes
        // are set, and again in TearDown.
        igSim_reset();
        igSim_setInputMode(IG_INPUT_QUEUE);
        igSim_setIdleLimit(1500);
        igSim_setScreenSize(240, 320);
        ui_ = igUI::Init(0x8000);
        ASSERT_NE(ui_, nullptr);
        // The hook holds a pointer to a member of this fixture, so TearDown removes it before
        // anything else.
        igSim_setTickHook(tick, &seen_);
        // The dialogs are drawn from the layouts in the source tree, so a renamed label there can
        // break the texts searched for below.
        for (const char *f : {"common_dlg_ofd.xml", "common_dlg_oism.xml",
                              "common_dlg_ofd_param.xml"})
            writeFile(std::string("/data/app/VODUVIR/res/") + f,
                      sourceFile(std::string("res/default/res/") + f));
    }
    void TearDown() override
    {
        igSim_setTickHook(nullptr, nullptr);
        igSim_reset();
        igSim_setScreenSize(0, 0);
        FnExchange::TearDown();
    }
    // The index of the first screen holding text, or -1.
    int firstSeen(const std::string &text) const
    {
        // Indexes follow the order of appearance, and the result can be used to fetch the whole
        // screen from seen_.screens.
        for (size_t i = 0; i < seen_.screens.size(); i++)
            if (seen_.screens[i].find(text) != std::string::npos)
                return (int)i;
        return -1;
    }
    igUI *ui_ = nullptr;
    Seen seen_;
};

TEST_F(ExchangeDialog, OfdDialogSendsEveryDocumentLineByLine)
{
    openShift();
    sale(1);
    ASSERT_EQ(Fiscal_readWaitingDocs(), 2);
    FakeFnServer srv(FakeFnServer::ACK);
    setOfd(srv.port());
    EXPECT_EQ(Ofd_exchangeDialog(ui_, 2), 1);
    EXPECT_EQ(Fiscal_getWaitingDocs(), 0);
    EXPECT_EQ(Ofd_getThread(), 0) << "the worker is stopped with the dialog";
    int done = firstSeen(u8"FORM ОБМЕН ЗАВЕРШЕН");
    // Has to stop the test on failure, because -1 would be used as an index on the next line.
    ASSERT_GE(done, 0) << seen_.screens.back();
    const std::string &box = seen_.screens[(size_t)done];
    // Each search starts where the one before it matched, which checks the order of the lines as
    // well as their presence. A missing line gives npos, and a search from there fails too, so the
    // later checks fail with it. The number counts down the documents still waiting.
    size_t a = box.find(u8"НАЧАТА ОТПРАВКА ДОКУМЕНТА 2 [");
    size_t b = box.find(u8"ОТПРАВКА ДОКУМЕНТА ЗАВЕРШЕНА", a);
    size_t c = box.find(u8"НАЧАТА ОТПРАВКА ДОКУМЕНТА 1 [", b);
    size_t d = box.find(u8"ОТПРАВКА ДОКУМЕНТА ЗАВЕРШЕНА", c);
    size_t e = box.find(u8"ВСЕ ДОКУМЕНТЫ ОТПРАВЛЕНЫ", d);
    EXPECT_NE(a, std::string::npos) << box;
    EXPECT_NE(b, std::string::npos) << box;
    EXPECT_NE(c, std::string::npos) << box;
    EXPECT_NE(d, std::string::npos) << box;
    EXPECT_NE(e, std::string::npos) << box;
    EXPECT_GE(firstSeen(u8"FORM ОТПРАВКА В ОФД"), 0);
}

TEST_F(ExchangeDialog, OfdDialogShowsTheErrorAndIsInterrupted)
{
    openShift();
    setOfd(FakeFnServer::closedPort());
    // The dialog shows the failure and goes on trying; Esc interrupts it, and the box of the
    // interrupted exchange waits for Enter.
    seen_.onTick = [](Seen *s) {
        // A key still in the queue has not been taken by the dialog, so none is added on top of
        // it.
        if (igSim_queueSize() != 0)
            return true;
        // The last stage is tested first. The error text remains in the recorded screens, so in
        // the other order Esc would be pressed again and again and the final box would not get its
        // Enter.
        if (s->saw(u8"FORM ОБМЕН ПРЕРВАН"))
            igSim_pushKey(IG_KEY_ENTER);
        else if (s->saw(u8"ОШИБКА: СОЕДИНЕНИЯ"))
            igSim_pushKey(IG_KEY_ESC);
        return true;
    };
    // An interrupted exchange returns -1, even though the user ended it on purpose.
    EXPECT_EQ(Ofd_exchangeDialog(ui_, 1), -1);
    EXPECT_GE(firstSeen(u8"FORM ОБМЕН ПРЕРВАН"), 0);
    EXPECT_EQ(Ofd_getThread(), 0);
    EXPECT_GE(firstSeen(u8"ОШИБКА: СОЕДИНЕНИЯ С СЕРВЕРОМ 111 (connect)"), 0)
        << seen_.screens.back();
    EXPECT_EQ(Fiscal_readWaitingDocs(), 1);
}

// Derives from ExchangeDialog and not from OismExchange, so no shift is open yet and both tests
// make their own marked sale.
class OismDialog : public ExchangeDialog {
protected:
    OismDialog() { conf_ = "ffd 4\nmarking 1\n"; }
};

TEST_F(OismDialog, RefusedServerShowsErrorAndServerThenEsc)
{
    openShift();
    sale(1, "0104601234567890215abcDEF\x1d" "93AbCd");
    ASSERT_EQ(Fiscal_readWaitingNotifs(), 1);
    uint16_t port = FakeFnServer::closedPort();
    char body[256];
    snprintf(body, sizeof body,
             "<shift><oism host=\"127.0.0.1\" port=\"%u\" period=\"1\" sendtime=\"1\" "
             "recvtime=\"1\"/></shift>",
             (unsigned)port);
    // The settings are stored and loaded before Settings_getShiftOism is called below, so the
    // dialog gets the element with this port.
    settings(body);
    seen_.onTick = [](Seen *s) {
        if (igSim_queueSize() != 0)
            return true;
        if (s->saw(u8"FORM ОБМЕН ПРЕРВАН"))
            igSim_pushKey(IG_KEY_ENTER);
        else if (s->saw(u8"СЕРВЕР: 127.0.0.1:"))
            igSim_pushKey(IG_KEY_ESC);
        return true;
    };
    EXPECT_EQ(Oism_exchangeDialog(ui_, 1, Settings_getShiftOism()), -1);
    EXPECT_GE(firstSeen(u8"ОШИБКА: СОЕДИНЕНИЯ С СЕРВЕРОМ 111 (connect)"), 0)
        << seen_.screens.back();
    EXPECT_GE(firstSeen(std::string(u8"СЕРВЕР: 127.0.0.1:") + std::to_string(port)), 0);
    EXPECT_GE(firstSeen(u8"FORM ОБМЕН ПРЕРВАН"), 0);
    EXPECT_EQ(Oism_getThread(), 0);
    EXPECT_EQ(Fiscal_readWaitingNotifs(), 1);
}

TEST_F(OismDialog, AnsweringServerTakesEveryNotification)
{
    openShift();
    sale(1, "0104601234567890215abcDEF\x1d" "93AbCd");
    std::vector<uint8_t> r = {16, 0};
    r.resize(16, 0x33);
    FakeFnServer srv(FakeFnServer::ANSWER, r);
    char body[256];
    snprintf(body, sizeof body,
             "<shift><oism host=\"127.0.0.1\" port=\"%u\" period=\"5\" sendtime=\"1\" "
             "recvtime=\"2\"/></shift>",
             (unsigned)srv.port());
    settings(body);
    seen_.onTick = [](Seen *s) {
        // Nothing is pressed until the closing box appears; an earlier key could interrupt the
        // exchange.
        if (igSim_queueSize() == 0 && s->saw(u8"FORM ОБМЕН ЗАВЕРШЕН"))
            igSim_pushKey(IG_KEY_ENTER);
        return true;
    };
    EXPECT_EQ(Oism_exchangeDialog(ui_, 1, Settings_getShiftOism()), 1);
    EXPECT_GE(firstSeen(u8"ВСЕ ДОКУМЕНТЫ ОТПРАВЛЕНЫ"), 0) << seen_.screens.back();
    EXPECT_EQ(Fiscal_getWaitingNotifs(), 0);
    // One notification, one request: a successful exchange is not repeated.
    EXPECT_EQ(srv.requests().size(), 1u);
}

TEST_F(ExchangeDialog, ParamsDialogInsistsOnAPortAndStoresTheSet)
{
    setOfd(0, 30, 20, 10);   // the controller lacks a port
    // OK on the incomplete form: the error box; then the port typed into its field and OK.
    seen_.keys = {IG_KEY_ENTER, IG_KEY_ENTER, IG_KEY_DOWN, IG_KEY_BACKSPACE, '7', '7', '7', '7',
                  IG_KEY_ENTER};
    // With no settings element the form is filled with the controller's own values.
    EXPECT_EQ(Ofd_paramsDialog(ui_, nullptr), 1);
    EXPECT_GE(firstSeen(u8"НЕ ВВЕДЕН ПОРТ ХОСТА ОФД!"), 0) << igSim_screenText();
    EXPECT_GE(firstSeen(u8"[port] \"0\""), 0) << "the controller's values in the form";
    // Read back from the controller, which shows that the form was stored and that the times
    // nobody edited came through unchanged.
    QFCommand c;
    ASSERT_GT(c.CmdOFDGetParam(), 0);
    ASSERT_EQ(exec(c), 0);
    EXPECT_EQ(c.GetFieldHexW(5), 7777);
    EXPECT_EQ(c.GetFieldHexW(6), 30);
    EXPECT_EQ(c.GetFieldHexW(7), 20);
    EXPECT_EQ(c.GetFieldHexW(8), 10);
    char host[64];
    c.GetFieldString(9, host, sizeof host);
    EXPECT_STREQ(host, "127.0.0.1");
}

TEST_F(ExchangeDialog, ParamsDialogTakesTheSettingsOverrides)
{
    setOfd(5000, 30, 20, 10);
    // Host, port and period differ from those just stored in the controller, so the values read
    // back show which source won.
    settings("<shift><ofd host=\"ofd.example\" port=\"21101\" period=\"60\"/></shift>");
    // One Enter is enough: the port is present, so no error box comes up.
    seen_.keys = {IG_KEY_ENTER};
    EXPECT_EQ(Ofd_paramsDialog(ui_, Settings_getShiftOfd()), 1);
    QFCommand c;
    ASSERT_GT(c.CmdOFDGetParam(), 0);
    ASSERT_EQ(exec(c), 0);
    EXPECT_EQ(c.GetFieldHexW(5), 21101);
    EXPECT_EQ(c.GetFieldHexW(6), 60);
    char host[64];
    c.GetFieldString(9, host, sizeof host);
    EXPECT_STREQ(host, "ofd.example");
}
