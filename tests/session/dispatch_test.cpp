// The request dispatcher against a point-of-sale peer on loopback: the required parts of a
// "REQUEST", the error answers and their ids, the "HELLO" answer, and the "protocol" settings.
#include "session/session.h"

#include <cstdio>
#include <cstring>

#include "comms/sock.h"
#include "foundation/settings.h"
#include "platform/ig/ig.h"
#include "platform/os/os.h"
#include "session/proto.h"
#include "tests/session/pos_peer.h"
#include "tests/support/sandbox_fixture.h"

namespace {

const char *const SETTINGS_HEAD = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><zentrova>";

class DispatchTest : public SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        loadSettings("");
        Proto_closeSockets();
        ProtoState *p = Proto_state();
        p->fill = 0;
        p->http = 0;
        p->requestId = 0;
        ASSERT_NE(PosPeer::listen(&port_), nullptr);
        ASSERT_TRUE(peer_.connect(port_));
        for (int i = 0; i < 100 && !Proto_acceptClient(); i++)
            OsSleep(10);
        ASSERT_NE(p->client, nullptr);
        ASSERT_TRUE(xmlHas(peer_.readPlain(), "HELLO"));
    }
    void TearDown() override
    {
        Proto_closeSockets();
        Settings_free();
        SandboxTest::TearDown();
    }
    void loadSettings(const std::string &sections)
    {
        writeFile("/data/app/VODUVIR/data/settings.xml",
                  std::string(SETTINGS_HEAD) + sections + "</zentrova>");
        ASSERT_NE(Settings_load(nullptr), nullptr);
    }
    // Puts a request into the buffer as the reader would and dispatches it; returns the answer.
    std::string dispatch(const std::string &request, int *endCode = nullptr)
    {
        ProtoState *p = Proto_state();
        Str(p->buf, request);
        p->fill = (uint32_t)request.size() + 1;
        int rc = Proto_dispatch(igUI::GetUI());
        if (endCode)
            *endCode = rc;
        return peer_.readPlain();
    }
    static void Str(char *dst, const std::string &s)
    {
        ASSERT_LT(s.size(), (size_t)PROTO_BUF_SIZE);
        memcpy(dst, s.c_str(), s.size() + 1);
    }
    static std::string req(const std::string &id, const std::string &td, const std::string &body,
                           const std::string &values = "<VALUES/>")
    {
        return "<?xml version=\"1.0\"?><REQUEST>" + id + td + body + values + "</REQUEST>";
    }

    unsigned short port_ = 0;
    PosPeer peer_;
};

TEST_F(DispatchTest, GetParamIsAnsweredWithHello)
{
    int end = 0;
    std::string doc = dispatch(req("<ID>7</ID>", "<TD>x</TD>", "<FORM_GET_PARAM/>"), &end);
    EXPECT_TRUE(xmlHas(doc, "HELLO")) << doc;
    EXPECT_EQ(end, -1);
    EXPECT_EQ(Proto_getRequestId(), 7u);
    EXPECT_EQ(Proto_state()->requestKind, REQ_FORM_GET_PARAM);
    EXPECT_EQ(Proto_state()->fill, 0u);
}

namespace {

// Resident size of this process in kB (-1 when it cannot be read).
long residentKb()
{
    FILE *f = fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "VmRSS: %ld kB", &kb) == 1)
            break;
    fclose(f);
    return kb;
}

} // namespace

// A stream of malformed requests of kinds that fail at different steps (an attribute left open
// with a long value, text that is not XML, XML without a request, a request without its ID, a
// mismatched close tag) does not grow the program: after 10,000 the resident size is within 1 MB
// of its size after the first 100. (Under AddressSanitizer freed memory is held back on purpose,
// so there its leak checker judges instead.)
TEST_F(DispatchTest, MalformedRequestsDoNotGrowTheProgram)
{
    const std::string malformed[] = {
        "<?xml version=\"1.0\"?><REQUEST><ID>7</ID><a v=\"" + std::string(8000, 'x'),
        "not xml at all",
        "<?xml version=\"1.0\"?><NOTHING/>",
        req("", "<TD>x</TD>", "<FORM/>"),
        "<REQUEST><ID>9</ID></REQ>",
    };
    long after100 = -1;
    for (int i = 0; i < 10000; i++) {
        std::string doc = dispatch(malformed[i % 5]);
        ASSERT_EQ(xmlText(doc, "ERROR"), "2") << i;
        if (i == 99)
            after100 = residentKb();
    }
    const long end = residentKb();
#ifndef __SANITIZE_ADDRESS__
    ASSERT_GT(after100, 0);
    EXPECT_LE(end - after100, 1024) << after100 << " kB after 100, " << end << " kB after 10000";
#else
    (void)end;
    (void)after100;
#endif
}

TEST_F(DispatchTest, BrokenRequestsAreAnsweredWithError2)
{
    const std::string noTag = u8"НЕ НАЙДЕН ОБЯЗАТЕЛЬНЫЙ ТЭГ В ЗАПРОСЕ";
    struct Case {
        std::string request, msg, id;
    } cases[] = {
        {"not <xml at all", u8"ЗАПРОС НЕ РАСПОЗНАН КАК XML ДОКУМЕНТ", "0"},
        {"", u8"ЗАПРОС НЕ РАСПОЗНАН КАК XML ДОКУМЕНТ", "0"},
        {"<?xml version=\"1.0\"?><ANSWER><ID>4</ID></ANSWER>", u8"НЕ НАЙДЕН В ЗАПРОСЕ ТЭГ 'REQUEST'",
         "0"},
        {"<?xml version=\"1.0\"?><REQUEST></REQUEST>", u8"НЕ НАЙДЕН В ЗАПРОСЕ ТЭГ 'REQUEST'", "0"},
        {req("<ID>0</ID>", "<TD>x</TD>", "<FORM/>"), noTag, "0"},
        {req("", "<TD>x</TD>", "<FORM/>"), noTag, "0"},
        {req("<ID>abc</ID>", "<TD>x</TD>", "<FORM/>"), noTag, "0"},
        {req("<ID>8</ID>", "<TD></TD>", "<FORM/>"), noTag, "8"},
        {req("<ID>8</ID>", "", "<FORM/>"), noTag, "8"},
        {req("<ID>9</ID>", "<TD>x</TD>", "<FORM/>", ""), noTag, "9"},
        {req("<ID>10</ID>", "<TD>x</TD>", ""), noTag, "10"},
        {req("<ID>10</ID>", "<TD>x</TD>", "<SOMETHING/>"), noTag, "10"},
    };
    for (const Case &c : cases) {
        // A good request before each, so that an unparsable one could wrongly take its id.
        dispatch(req("<ID>77</ID>", "<TD>x</TD>", "<FORM_GET_PARAM/>"));
        int end = 0;
        std::string doc = dispatch(c.request, &end);
        EXPECT_EQ(xmlText(doc, "ERROR"), "2") << c.request;
        EXPECT_EQ(xmlText(doc, "MSG"), c.msg) << c.request;
        EXPECT_EQ(xmlText(doc, "ID"), c.id) << c.request;
        EXPECT_EQ(end, -1);
    }
}

TEST_F(DispatchTest, LaterElementsReplaceEarlierOnesAndAnyTdTextCounts)
{
    std::string doc = dispatch("<?xml version=\"1.0\"?><REQUEST><ID>3</ID><ID>12</ID><TD> </TD>"
                               "<FORM_GET_PARAM/><VALUES/></REQUEST>");
    EXPECT_TRUE(xmlHas(doc, "HELLO")) << doc;
    EXPECT_EQ(Proto_getRequestId(), 12u);
}

TEST_F(DispatchTest, MobileCardRequestsAnswerAtOnce)
{
    const std::string notFound = u8"ПРИ СКАНИРОВАНИИ BLUETOOH УСТРОЙСТВ НЕ НАЙДЕНО";
    const std::string notPaired = u8"СОПРЯЖЕНИЯ С МОБИЛЬНЫМ КАРТОЧНЫМ МОДУЛЕМ НЕ БЫЛО";
    const std::string pair = "<VALUES><btpair btmac=\"00:11:22:33:44:55\" btTimeScan=\"10\" btTimeWaitPair=\"20\"/></VALUES>";
    struct Case {
        const char *kind;
        std::string values, error, msg;
        unsigned code;
    } cases[] = {
        {"FORM_SCAN_MOBILECARD", "<VALUES/>", "34", notFound, REQ_FORM_SCAN_MOBILECARD},
        {"FORM_STATUS_MOBILECARD", "<VALUES/>", "34", notFound, REQ_FORM_STATUS_MOBILECARD},
        {"FORM_PAIR_MOBILECARD", pair, "35", notPaired, REQ_FORM_PAIR_MOBILECARD},
        // Without "btpair" the server still gets an answer instead of waiting for ever.
        {"FORM_PAIR_MOBILECARD", "<VALUES/>", "35", notPaired, REQ_FORM_PAIR_MOBILECARD},
    };
    unsigned id = 40;
    for (const Case &c : cases) {
        id++;
        int end = 0;
        std::string doc = dispatch(req("<ID>" + std::to_string(id) + "</ID>", "<TD>x</TD>",
                                       std::string("<") + c.kind + "/>", c.values), &end);
        EXPECT_EQ(xmlText(doc, "ID"), std::to_string(id)) << c.kind;
        EXPECT_EQ(xmlText(doc, "ERROR"), c.error) << c.kind << " " << doc;
        EXPECT_EQ(xmlText(doc, "MSG"), c.msg) << c.kind;
        EXPECT_EQ(Proto_state()->requestKind, c.code);
        EXPECT_EQ(end, -1);
    }

    // Saving answers the success code 303; its values are not kept anywhere.
    std::string doc = dispatch(req("<ID>60</ID>", "<TD>x</TD>", "<FORM_SAVE_MOBILECARD/>", pair));
    EXPECT_EQ(xmlText(doc, "ERROR"), "0") << doc;
    EXPECT_EQ(xmlText(doc, "STATE"), "1");
    EXPECT_NE(doc.find(u8"СОПРЯЖЕННЫЙ КАРТОЧНЫЙ МОДУЛЬ СОХРАНЕН"), std::string::npos) << doc;
    EXPECT_EQ(readFile("/data/app/VODUVIR/data/settings.xml").find("00:11:22"), std::string::npos);
    EXPECT_EQ(peer_.readPlain(300), "") << "one answer a request";
}

TEST(SessionSettings, ProtocolSectionDefaultsAndMasks)
{
    struct Case {
        const char *section;
        unsigned port, mask, timeout, reqmsg;
        int http;
    } cases[] = {
        {"", 4001, 0x222, 10000, 2000, 0},
        {"<protocol port=\"0\" backmenukey=\"0\"/>", 4001, 0x222, 10000, 2000, 0},
        {"<protocol port=\"4100\" backmenukey=\"x100\" timeout=\"500\" reqmsg_time=\"7\"/>", 4100,
         0x100, 500, 7, 0},
        {"<protocol backmenukey=\"546\" type=\"HTTP\"/>", 4001, 0x222, 10000, 2000, 0},
        {"<protocol type=\"http\"/>", 4001, 0x222, 10000, 2000, 1},
    };
    for (const Case &c : cases) {
        char root[] = "/tmp/voduvir-test-XXXXXX";
        ASSERT_NE(mkdtemp(root), nullptr);
        std::string dir = std::string(root) + "/data/app/VODUVIR/data";
        ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
        FILE *f = fopen((dir + "/settings.xml").c_str(), "w");
        fprintf(f, "%s%s</zentrova>", SETTINGS_HEAD, c.section);
        fclose(f);
        setenv("VODUVIR_ROOT", root, 1);
        ASSERT_NE(Settings_load(nullptr), nullptr);
        Proto_state()->http = 0;
        SessionSettings s;
        Session_readSettings(&s);
        EXPECT_EQ(s.port, c.port) << c.section;
        EXPECT_EQ(Proto_state()->backMenuMask, c.mask) << c.section;
        EXPECT_EQ(s.timeoutMs, c.timeout) << c.section;
        EXPECT_EQ(s.reqMsgMs, c.reqmsg) << c.section;
        EXPECT_EQ(Proto_state()->http, c.http) << c.section;
        Settings_free();
        unsetenv("VODUVIR_ROOT");
        ASSERT_EQ(system((std::string("rm -rf ") + root).c_str()), 0);
    }
    // A later session start with another type leaves the HTTP framing on.
    Proto_state()->http = 0;
}

} // namespace
