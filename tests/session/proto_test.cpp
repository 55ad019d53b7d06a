// The thin-client protocol against a point-of-sale peer on loopback: both framings, the limits of
// the request buffer, the answer header and error answers, "HELLO", the key hook and the file
// writer of last answers.
#include "session/proto.h"

#include <cstring>
#include <sys/stat.h>

#include "comms/sock.h"
#include "foundation/settings.h"
#include "platform/os/os.h"
#include "platform/os/sandbox.h"
#include "tests/session/pos_peer.h"
#include "tests/support/sandbox_fixture.h"

namespace {

class ProtoTest : public SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        writeFile("/sim/properties", "ro.fac.sn=00001234\nro.fac.pn=SIM-TERM-01\n");
        ProtoState *p = Proto_state();
        Proto_closeSockets();
        p->fill = 0;
        p->contentLength = 0;
        p->discarding = 0;
        p->http = 0;
        p->requestId = 0;
        p->backMenuMask = PROTO_DEFAULT_BACKMENU;
        p->backMenuFlag = 0;
        p->prevKeyState = 0;
        ASSERT_NE(PosPeer::listen(&port_), nullptr);
    }
    void TearDown() override
    {
        Proto_closeSockets();
        Proto_state()->http = 0;
        SandboxTest::TearDown();
    }

    // Connects the peer and lets the terminal take the connection.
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

    // Calls Proto_readRequest until it gives a request (or gives up after a few seconds).
    int readRequest()
    {
        for (int i = 0; i < 60; i++) {
            int n = Proto_readRequest();
            if (n != -1)
                return n;
        }
        return -1;
    }

    unsigned short port_ = 0;
    PosPeer peer_;
};

TEST_F(ProtoTest, PlainFramingGreetsAndDeliversOneRequestPerCall)
{
    connectPeer();
    std::string hello = peer_.readPlain();
    ASSERT_TRUE(xmlHas(hello, "HELLO")) << hello;
    EXPECT_EQ(hello.rfind("<?xml version=\"1.0\"", 0), 0u) << hello;
    EXPECT_EQ(xmlText(hello, "PROG"), "ZENTROVA");
    EXPECT_EQ(xmlText(hello, "SN"), "00001234");
    EXPECT_EQ(xmlText(hello, "PN"), "SIM-TERM-01");
    EXPECT_EQ(xmlText(hello, "VERSION").rfind("3.2.2 ", 0), 0u) << hello;
    EXPECT_NE(hello.find("<SCR w=\""), std::string::npos) << hello;
    EXPECT_NE(hello.find("touch=\""), std::string::npos) << hello;
    // No whitespace between elements (Mini-XML only ends the text with a newline).
    EXPECT_EQ(hello.find('\n'), hello.size() - 1) << hello;

    // Two requests in one segment: one per call, the second waits in the socket.
    ASSERT_TRUE(peer_.sendRaw(std::string("<A/>") + '\0' + "<BB/>" + '\0'));
    ASSERT_EQ(readRequest(), 5);
    EXPECT_STREQ(Proto_state()->buf, "<A/>");
    Proto_state()->fill = 0; // as the dispatcher does after parsing
    ASSERT_EQ(readRequest(), 6);
    EXPECT_STREQ(Proto_state()->buf, "<BB/>");
}

TEST_F(ProtoTest, PlainFramingRequestSplitOverCallsStillArrives)
{
    connectPeer();
    peer_.readPlain();
    ASSERT_TRUE(peer_.sendRaw("<REQ"));
    EXPECT_EQ(Proto_readRequest(), -1);
    ASSERT_TRUE(peer_.sendRaw(std::string("UEST/>") + '\0'));
    EXPECT_EQ(readRequest(), 11);
    EXPECT_STREQ(Proto_state()->buf, "<REQUEST/>");
}

TEST_F(ProtoTest, PlainFramingOverlongRequestIsDroppedWholeAndNextOneIsIntact)
{
    connectPeer();
    peer_.readPlain();
    // A request that does not fit: none of its bytes (not its tail either) may reach the
    // dispatcher; it is delivered as an empty text, which the dispatcher refuses with ERROR 2.
    std::string tail = "<REQUEST><ID>9</ID><TD>x</TD><FORM_GET_PARAM/><VALUES/></REQUEST>";
    std::string big = std::string(PROTO_BUF_SIZE + 100, ' ') + tail;
    ASSERT_TRUE(peer_.sendRaw(big + '\0' + "<NEXT/>" + '\0'));
    int n = -1;
    for (int i = 0; i < 1000 && n == -1; i++)
        n = Proto_readRequest();
    ASSERT_EQ(n, 1);
    EXPECT_STREQ(Proto_state()->buf, "");
    Proto_state()->fill = 0;
    ASSERT_EQ(readRequest(), 8);
    EXPECT_STREQ(Proto_state()->buf, "<NEXT/>");
}

TEST_F(ProtoTest, HttpFramingReadsLengthInAnyCaseAndSpacing)
{
    Proto_state()->http = 1;
    connectPeer();
    const char *bodies[] = {"<X/>", "<YY/>", "<ZZZ/>", "<ABCD/>"};
    // leading zeros are part of a valid decimal length
    const char *lines[] = {"Content-Length: %zu\r\n", "CONTENT-LENGTH : %zu\r\n",
                           "content-length:%zu  \r\n", "Content-Length: 000000%zu\r\n"};
    for (int i = 0; i < 4; i++) {
        char line[64];
        snprintf(line, sizeof line, lines[i], strlen(bodies[i]));
        std::string req = std::string("POST / HTTP/1.1\r\nHost: t\r\n") + line +
                          "X-Other: 1\r\n\r\n" + bodies[i];
        ASSERT_TRUE(peer_.sendRaw(req));
        ASSERT_EQ(readRequest(), (int)strlen(bodies[i])) << lines[i];
        // Bodies are stored as they came (only header bytes are lower-cased).
        EXPECT_STREQ(Proto_state()->buf, bodies[i]);
        Proto_state()->fill = 0;
    }
    // No "HELLO" is sent in HTTP framing when the connection is taken.
    EXPECT_EQ(peer_.readPlain(200), "");
}

TEST_F(ProtoTest, HttpFramingHeaderLineSplitOverReads)
{
    Proto_state()->http = 1;
    connectPeer();
    ASSERT_TRUE(peer_.sendRaw("POST / HTTP/1.1\r\nConte"));
    EXPECT_EQ(Proto_readRequest(), -1);
    ASSERT_TRUE(peer_.sendRaw("nt-Len"));
    EXPECT_EQ(Proto_readRequest(), -1);
    ASSERT_TRUE(peer_.sendRaw("gth: 7\r\n\r\n<ABCD/>"));
    EXPECT_EQ(readRequest(), 7);
    EXPECT_STREQ(Proto_state()->buf, "<ABCD/>");

    // A header line longer than the buffer wraps and is read as a shorter line.
    Proto_state()->fill = 0;
    ASSERT_TRUE(peer_.sendRaw("POST / HTTP/1.1\r\nX-Long: " + std::string(9000, 'a') +
                              "\r\nContent-Length: 4\r\n\r\n<Q/>"));
    int n = -1;
    for (int i = 0; i < 1000 && n == -1; i++)
        n = Proto_readRequest();
    EXPECT_EQ(n, 4);
    EXPECT_STREQ(Proto_state()->buf, "<Q/>");
}

TEST_F(ProtoTest, HttpFramingRefusesUnusableLengthsAndPartialBodies)
{
    Proto_state()->http = 1;
    struct Case {
        const char *request;
        bool connectionDropped;
    } cases[] = {
        // Too long for the buffer, or not a plain number: the body cannot be skipped safely.
        {"POST / HTTP/1.1\r\nContent-Length: 9000\r\n\r\n<A/>", true},
        {"POST / HTTP/1.1\r\nContent-Length: 4abc\r\n\r\n<A/>", true},
        {"POST / HTTP/1.1\r\nContent-Length: -4\r\n\r\n<A/>", true},
        {"POST / HTTP/1.1\r\nContent-Length: 0009000\r\n\r\n<A/>", true},
        // a value longer than the 31 characters the line split keeps is never read from its start
        {"POST / HTTP/1.1\r\nContent-Length: 0000000000000000000000000000000004\r\n\r\n<A/>", true},
        // The body does not come whole within the wait: never dispatched.
        {"POST / HTTP/1.1\r\nContent-Length: 50\r\n\r\n<A/>", true},
        // No length, or length 0: nothing to read, the request is dropped.
        {"POST / HTTP/1.1\r\n\r\n", false},
        {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", false},
    };
    for (const Case &c : cases) {
        connectPeer();
        ASSERT_TRUE(peer_.sendRaw(c.request));
        EXPECT_EQ(readRequest(), -1) << c.request;
        EXPECT_EQ(Proto_state()->client == nullptr, c.connectionDropped) << c.request;
        if (c.connectionDropped) {
            EXPECT_TRUE(peer_.closedByTerminal()) << c.request;
        }
        EXPECT_EQ(Proto_state()->contentLength, 0);
        EXPECT_EQ(Proto_state()->fill, 0u);
    }
}

TEST_F(ProtoTest, HttpAnswerCountsTheNulInItsLength)
{
    Proto_state()->http = 1;
    connectPeer();
    std::string doc(100, 'a');
    Proto_send(doc.c_str(), (unsigned)doc.size() + 1);
    std::string header;
    std::string body = peer_.readHttp(&header);
    EXPECT_EQ(header, "HTTP/1.1 200\r\nContent-Type: application/xml\r\nContent-Length: 101\r\n"
                      "Connection: keep-alive\r\n\r\n");
    EXPECT_EQ(body, doc + std::string(1, '\0'));
}

TEST_F(ProtoTest, MessageAnswerCarriesHeaderAndUtf8Text)
{
    connectPeer();
    peer_.readPlain();
    Proto_sendMessage(PROTO_ERR_NEW_REQUEST, 42, "ПОЛУЧЕН НОВЫЙ ЗАПРОС");
    std::string doc = peer_.readPlain();
    EXPECT_EQ(xmlText(doc, "ID"), "42");
    EXPECT_EQ(xmlText(doc, "ERROR"), "1");
    EXPECT_EQ(xmlText(doc, "BT"), "22"); // no battery measurement
    EXPECT_EQ(xmlText(doc, "MSG"), u8"ПОЛУЧЕН НОВЫЙ ЗАПРОС");
    std::string td = xmlText(doc, "TD");
    ASSERT_EQ(td.size(), 11u) << td;
    EXPECT_EQ(td[4], ' ');
    // Header order: ID, TD, BT, ERROR, then MSG.
    size_t id = doc.find("<ID>"), t = doc.find("<TD>"), bt = doc.find("<BT>"),
           er = doc.find("<ERROR>"), msg = doc.find("<MSG>");
    EXPECT_TRUE(id < t && t < bt && bt < er && er < msg) << doc;

    // Without a text there is no "MSG"; a long text is cut to 511 bytes of UTF-8.
    Proto_sendMessage(3, 1, nullptr);
    EXPECT_FALSE(xmlHas(peer_.readPlain(), "MSG"));
    std::string lng(400, '\xC0'); // 400 Cyrillic letters: 800 bytes in UTF-8
    Proto_sendMessage(2, 1, lng.c_str());
    std::string m = xmlText(peer_.readPlain(), "MSG");
    EXPECT_LE(m.size(), 511u);
    EXPECT_GE(m.size(), 510u);
}

TEST_F(ProtoTest, HelloWithoutPartNumberHasNoPnElement)
{
    writeFile("/sim/properties", "ro.fac.sn=77\n");
    connectPeer();
    std::string hello = peer_.readPlain();
    EXPECT_EQ(xmlText(hello, "SN"), "77");
    EXPECT_FALSE(xmlHas(hello, "PN")) << hello;
}

TEST_F(ProtoTest, NewClientReplacesTheOldOne)
{
    connectPeer();
    peer_.readPlain();
    PosPeer second;
    ASSERT_TRUE(second.connect(port_));
    int taken = 0;
    for (int i = 0; i < 100 && !taken; i++) {
        taken = Proto_acceptClient();
        if (!taken)
            OsSleep(10);
    }
    ASSERT_EQ(taken, 1);
    EXPECT_TRUE(xmlHas(second.readPlain(), "HELLO"));
    EXPECT_TRUE(peer_.closedByTerminal());
    Proto_sendMessage(0, 5, nullptr);
    EXPECT_EQ(xmlText(second.readPlain(), "ID"), "5");
}

TEST_F(ProtoTest, FailedSendDropsTheConnection)
{
    connectPeer();
    peer_.readPlain();
    peer_.close();
    OsSleep(50);
    // The peer is gone: sends fail sooner or later and the connection is deleted.
    for (int i = 0; i < 20 && Proto_state()->client; i++)
        Proto_sendMessage(0, 1, "x");
    EXPECT_EQ(Proto_state()->client, nullptr);
}

TEST(ProtoHeader, UpdateHeaderChangesOnlyTheFourHeaderTexts)
{
    mxml_node_t *xml = mxmlNewXML("1.0");
    mxml_node_t *r = mxmlNewElement(xml, "RESPONSE");
    Proto_addHeader(r, 0, 7);
    mxmlNewOpaque(mxmlNewElement(r, "STATE"), "1");
    mxml_node_t *values = mxmlNewElement(r, "VALUES");
    mxmlNewOpaque(mxmlNewElement(values, "X"), "keep");
    Proto_updateHeader(r, -3, 99);
    mxmlSetWrapMargin(0);
    char *s = mxmlSaveAllocString(xml, MXML_NO_CALLBACK);
    std::string doc = s;
    free(s);
    EXPECT_EQ(xmlText(doc, "ID"), "99");
    EXPECT_EQ(xmlText(doc, "ERROR"), "-3");
    EXPECT_EQ(xmlText(doc, "BT"), "22");
    EXPECT_EQ(xmlText(doc, "STATE"), "1");
    EXPECT_EQ(xmlText(doc, "X"), "keep");
    mxmlDelete(xml);
}

// A peer that keeps sending without ending a document: one call of the reader takes at most a
// buffer of bytes, so the screen and the session loop get their turn again.
TEST_F(ProtoTest, OneCallTakesAtMostABufferOfBytes)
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

TEST(ProtoKeys, BackMenuFlagRisesOnceWhenTheCombinationCompletes)
{
    ProtoState *p = Proto_state();
    p->backMenuMask = 0x222;
    p->backMenuFlag = 0;
    p->prevKeyState = 0;
    Proto_keyHook(0x10, 0, 0x200);
    Proto_keyHook(0x10, 0, 0x220);
    EXPECT_EQ(p->backMenuFlag, 0);
    Proto_keyHook(0x01, 0, 0x222); // not a key-state event: ignored
    EXPECT_EQ(p->backMenuFlag, 0);
    Proto_keyHook(0x10, 0, 0x222);
    EXPECT_EQ(p->backMenuFlag, 1);
    p->backMenuFlag = 0;
    Proto_keyHook(0x10, 0, 0x222); // held down: not again
    Proto_keyHook(0x10, 0, 0x2222);
    EXPECT_EQ(p->backMenuFlag, 0);
    Proto_keyHook(0x10, 0, 0x022); // one key released and pressed again
    Proto_keyHook(0x10, 0, 0x222);
    EXPECT_EQ(p->backMenuFlag, 1);
    p->backMenuFlag = 0;
}

class ProtoFileTest : public SandboxTest {};

TEST_F(ProtoFileTest, SaveFileReplacesTheFileOwnerOnly)
{
    writeFile("/data/tmp/tc_resp_card.dat", "an older and much longer answer text");
    mxml_node_t *xml = mxmlNewXML("1.0");
    mxmlNewOpaque(mxmlNewElement(mxmlNewElement(xml, "RESPONSE"), "ID"), "5");
    ASSERT_EQ(Xml_saveFile(xml, "/data/tmp/tc_resp_card.dat"), 0);
    std::string text = readFile("/data/tmp/tc_resp_card.dat");
    EXPECT_NE(text.find("<RESPONSE><ID>5</ID></RESPONSE>"), std::string::npos) << text;
    EXPECT_EQ(text.find("older"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(hostPath("/data/tmp/tc_resp_card.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Xml_saveFile(nullptr, "/data/tmp/tc_resp_card.dat"), -1);
    EXPECT_EQ(Xml_saveFile(xml, "/nowhere/x.dat"), -1);
    mxmlDelete(xml);
}

TEST(ProtoTime, TimeTextIsHoursMinutesSpaceDayMonthYear)
{
    const char *t = Proto_timeText();
    ASSERT_EQ(strlen(t), 11u);
    for (int i = 0; i < 11; i++) {
        if (i == 4)
            EXPECT_EQ(t[i], ' ');
        else
            EXPECT_TRUE(t[i] >= '0' && t[i] <= '9') << t;
    }
}

} // namespace
