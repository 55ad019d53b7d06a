// Form requests through the whole road: a request in the buffer, the dispatcher, the form built
// and shown by the toolkit with keys from the in-process queue, and the answer read by a
// point-of-sale peer on loopback; plus what happens to a form when a new request, a new client
// or the back-menu keys come while it is up.
#include "session/formreq.h"

#include <cstring>

#include "comms/connprofile.h"
#include "comms/sock.h"
#include "foundation/settings.h"
#include "platform/ig/ig.h"
#include "platform/os/os.h"
#include "session/proto.h"
#include "session/session.h"
#include "tests/session/pos_peer.h"
#include "tests/support/sandbox_fixture.h"

namespace {

// Plays both ends of a form request in one process: the fixture listens on a port, connects a peer
// and reads its HELLO, so the next document the peer receives belongs to the test. Keys, a second
// request, a second client or a lost link are prepared before dispatch is called, because that
// call runs the form and returns when the form is over. A test then compares the dispatcher's
// result with what the peer got. Protocol state, screen and settings are process-wide, so
// setUpWith resets them and TearDown undoes them.
const char *const FORM =
    u8"<FORM><TEXT>ВВЕДИТЕ ИМЯ</TEXT><INPUT name=\"name\" frame=\"0,60,240,30\" length=\"30\"/>"
    u8"<BUTTON name=\"ok\" frame=\"0,200,240,40\"><TEXT>OK</TEXT></BUTTON></FORM>";

class FormReqTest : public SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        setUpWith("", 240, 320);
    }
    // The sections text is pasted after the connections, inside the root element, so a test can
    // add settings of its own. The width and height are those of the simulated screen the form is
    // laid out for.
    void setUpWith(const std::string &sections, int w, int h)
    {
        writeFile("/data/app/VODUVIR/data/settings.xml",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?><zentrova><connections>"
                  "<conn name=\"ETH1\" type=\"ETH1\" dhcp=\"0\" ip=\"127.0.0.1\" "
                  "mask=\"255.0.0.0\" gw=\"127.0.0.1\" dns=\"127.0.0.1\"/></connections>" +
                      sections + "</zentrova>");
        ASSERT_NE(Settings_load(nullptr), nullptr);
        igSim_reset();
        igSim_setInputMode(IG_INPUT_QUEUE);
        igSim_setScreenSize(w, h);
        igSim_setIdleLimit(250);
        ui_ = igUI::Init(0x8000);
        ASSERT_NE(ui_, nullptr);
        ui_->SetKeyboard(Proto_keyHook);
        ASSERT_EQ(Conn_open(nullptr, nullptr), 0); // the session forms watch the link
        Proto_closeSockets();
        ProtoState *p = Proto_state();
        // This state outlives a test, so a request or a key state left by the previous one has to
        // be cleared before the new client comes.
        p->fill = 0;
        p->http = 0;
        p->backMenuFlag = 0;
        p->backMenuMask = PROTO_DEFAULT_BACKMENU;
        p->prevKeyState = 0;
        ASSERT_NE(PosPeer::listen(&port_), nullptr);
        ASSERT_TRUE(peer_.connect(port_));
        // The peer's connection is picked up by polling, at most 100 tries with a sleep between
        // them; the assert on the client tells success from running out of tries.
        for (int i = 0; i < 100 && !Proto_acceptClient(); i++)
            OsSleep(10);
        ASSERT_NE(p->client, nullptr);
        // The HELLO sent to a new client is consumed here, otherwise a test's first readPlain
        // would return it instead of the form's answer.
        ASSERT_TRUE(xmlHas(peer_.readPlain(), "HELLO"));
    }
    void TearDown() override
    {
        Proto_closeSockets();
        Conn_close();
        igSim_setTickHook(nullptr, nullptr);
        igSim_reset();
        igSim_setScreenSize(0, 0);
        Settings_free();
        SandboxTest::TearDown();
    }
    // Puts the request into the protocol buffer as if it had been received, then dispatches it.
    // The terminating zero is copied and counted in fill, so the text has to be strictly shorter
    // than PROTO_BUF_SIZE.
    int dispatch(const std::string &request)
    {
        ProtoState *p = Proto_state();
        EXPECT_LT(request.size(), (size_t)PROTO_BUF_SIZE);
        memcpy(p->buf, request.c_str(), request.size() + 1);
        p->fill = (uint32_t)request.size() + 1;
        return Proto_dispatch(ui_);
    }
    static std::string req(int id, const std::string &body, const std::string &values = "<VALUES/>")
    {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><REQUEST><ID>" + std::to_string(id) +
               "</ID><TD>1200 191226</TD>" + body + values + "</REQUEST>";
    }

    igUI *ui_ = nullptr;
    unsigned short port_ = 0;
    PosPeer peer_;
};

TEST_F(FormReqTest, TypedCyrillicComesBackAsUtf8WithStateAndHeader)
{
    // The keys must be queued before dispatch, which blocks while the form is up. The typed text
    // is added after the initial value from VALUES: "Ёж" plus " и Щука" is read back as one
    // string.
    igSim_pushText(u8" и Щука");
    igSim_pushKey(IG_KEY_ENTER);
    int end = dispatch(req(30, FORM, u8"<VALUES><name><TEXT>Ёж</TEXT></name></VALUES>"));
    EXPECT_EQ(end, 1);
    std::string doc = peer_.readPlain();
    EXPECT_EQ(xmlText(doc, "ID"), "30") << doc;
    EXPECT_EQ(xmlText(doc, "ERROR"), "0");
    EXPECT_EQ(xmlText(doc, "STATE"), "1");
    // The inner call narrows the search to the element "name", so a TEXT elsewhere in the answer
    // cannot match.
    EXPECT_EQ(xmlText(xmlText(doc, "name"), "TEXT"), u8"Ёж и Щука") << doc;
    EXPECT_FALSE(xmlHas(doc, "ok")) << "buttons are not read back";
    // STATE and VALUES follow the header.
    EXPECT_LT(doc.find("<ERROR>"), doc.find("<STATE>"));
    // A missing STATE would give npos, which is greater than any position and passes the check
    // above; this second comparison then fails, so the pair also proves that STATE is there.
    EXPECT_LT(doc.find("<STATE>"), doc.find("<VALUES>"));
    EXPECT_EQ(igSim_currentForm(), nullptr) << "the form is removed";
}

TEST_F(FormReqTest, EscCancelsAndMenuAnswersTheChosenItem)
{
    // Cancelling is seen twice, as -1 from the dispatcher and as STATE -1 in the answer.
    igSim_pushKey(IG_KEY_ESC);
    EXPECT_EQ(dispatch(req(31, FORM)), -1);
    EXPECT_EQ(xmlText(peer_.readPlain(), "STATE"), "-1");

    // One step down from the first item selects the second. SELECTED counts from 0, so it is 1,
    // while VALUE and TEXT are taken from that item's own description.
    igSim_pushKey(IG_KEY_DOWN);
    igSim_pushKey(IG_KEY_ENTER);
    dispatch(req(32, u8"<MENU><TEXT>ОПЛАТА</TEXT><ITEM value=\"11\"><TEXT>НАЛИЧНЫЕ</TEXT></ITEM>"
                     u8"<ITEM value=\"22\"><TEXT>КАРТА</TEXT></ITEM></MENU>"));
    std::string doc = peer_.readPlain();
    EXPECT_EQ(xmlText(doc, "STATE"), "1") << doc;
    EXPECT_EQ(xmlText(doc, "SELECTED"), "1");
    EXPECT_EQ(xmlText(doc, "VALUE"), "22");
    EXPECT_EQ(xmlText(doc, "TEXT"), u8"КАРТА");
}

TEST_F(FormReqTest, NewRequestDuringAFormEndsItWithError1AndIsHandledNext)
{
    // The second request waits in the socket until the form for 33 is up. One dispatch call then
    // answers 33 with error 1 and goes on to handle 34, which is why its result belongs to the
    // second handler.
    ASSERT_TRUE(peer_.sendPlain(req(34, "<FORM_GET_PARAM/>")));
    int end = dispatch(req(33, FORM));
    EXPECT_EQ(end, -1) << "the last handler was the HELLO answer";
    std::string first = peer_.readPlain();
    EXPECT_EQ(xmlText(first, "ID"), "33") << first;
    EXPECT_EQ(xmlText(first, "ERROR"), "1");
    EXPECT_EQ(xmlText(first, "MSG"), u8"ПОЛУЧЕН НОВЫЙ ЗАПРОС");
    // The answers must come in this order: the interrupted form first, then the answer to the
    // request that interrupted it.
    EXPECT_TRUE(xmlHas(peer_.readPlain(), "HELLO"));
    EXPECT_EQ(Proto_getRequestId(), 34u);
}

TEST_F(FormReqTest, NewClientDuringAFormEndsItWithoutAnswer)
{
    PosPeer second;
    // The second client waits on the listening port and is accepted only while the form is
    // running.
    ASSERT_TRUE(second.connect(port_));
    int end = dispatch(req(35, FORM));
    EXPECT_EQ(end, PROTO_IDLE_NEW_CLIENT);
    EXPECT_TRUE(xmlHas(second.readPlain(), "HELLO"));
    EXPECT_TRUE(peer_.closedByTerminal()) << "the first client got no answer and was replaced";
    // The new client must not receive the answer to a request it did not send, so nothing may
    // follow its HELLO.
    EXPECT_EQ(second.readPlain(300), "");
}

TEST_F(FormReqTest, BackMenuKeysDuringAFormAnswerError5)
{
    // Works with the default mask and the cleared previous key state that setUpWith leaves.
    igSim_pushState(0x222);
    int end = dispatch(req(36, FORM));
    EXPECT_EQ(end, PROTO_IDLE_BACK_MENU);
    std::string doc = peer_.readPlain();
    EXPECT_EQ(xmlText(doc, "ERROR"), "5") << doc;
    EXPECT_EQ(xmlText(doc, "MSG"), u8"РАБОТАЕТ ФОНОВОЕ МЕНЮ НАСТРОЕК");
    EXPECT_EQ(Proto_state()->backMenuFlag, 1) << "the session loop opens the menu";
}

TEST_F(FormReqTest, LinkLostDuringAFormShowsItAndSendsNothing)
{
    // Only the sandbox's carrier file changes. The loopback socket to the peer stays open, so the
    // silence checked at the end is the handler's decision and not a broken connection.
    writeFile("/sys/class/net/eth1/carrier", "0\n");
    int end = dispatch(req(37, FORM));
    EXPECT_EQ(end, PROTO_IDLE_LINK_LOST);
    EXPECT_NE(igSim_screenText().find(u8"ПОТЕРЯНО СОЕДИНЕНИЕ С СЕТЬЮ"), std::string::npos)
        << igSim_screenText();
    EXPECT_EQ(peer_.readPlain(300), "");
}

TEST_F(FormReqTest, ReaderKindsWithoutTheirReaderAnswerTheirErrorAtOnce)
{
    struct Case {
        const char *kind, *error, *msg;
    } cases[] = {
        {"FORM_BARCODE", "6", u8"НЕ ПОДДЕРЖИВАЕТСЯ СКАНЕР ШТРИХКОДА"},
        {"FORM_MIFARE", "7", u8"ОШИБКА ИНИЦИАЛИЗАЦИИ БЕЗКОНТАКТНОГО СЧИТЫВАТЕЛЯ"},
        {"FORM_MSR", "8", u8"ОШИБКА ИНИЦИАЛИЗАЦИИ CЧИТЫВАТЕЛЯ МАГН.КАРТ"},
    };
    for (const Case &c : cases) {
        std::string k = c.kind;
        // No key is queued, so the handler has to end by itself; the form must not be left on the
        // screen either.
        int end = dispatch(req(38, "<" + k + "><TEXT>X</TEXT></" + k + ">"));
        EXPECT_EQ(end, -1);
        std::string doc = peer_.readPlain();
        EXPECT_EQ(xmlText(doc, "ERROR"), c.error) << doc;
        EXPECT_EQ(xmlText(doc, "MSG"), c.msg) << doc;
        EXPECT_EQ(igSim_currentForm(), nullptr);
    }
}

// Records the frame of the control "name" while the form is up, then confirms the form.
struct FrameProbe {
    // The -1 stays if the control was not found on any tick, and then matches no expected frame.
    int y = -1, h = -1;
};
// Runs on toolkit ticks. Until the form is built the control is not found and the tick does
// nothing; once it is there, the frame is read after layout and the form is closed with result 1,
// so no key is needed.
void probeTick(void *context)
{
    FrameProbe *p = (FrameProbe *)context;
    if (igObject *o = igSim_findObject("name")) {
        p->y = o->GetY();
        p->h = o->GetHeight();
        igUI::GetUI()->EndModal(nullptr, 1);
    }
}

TEST_F(FormReqTest, FormsAreScaledOnOtherScreensUnlessNoresize)
{
    struct Case {
        const char *settings;
        int w, h, y, height;
    } cases[] = {
        {"", 240, 320, 60, 30},
        {"", 320, 480, 90, 45},
        {"<formsetting noresize=\"1\"/>", 320, 480, 60, 30},
        {"<formsetting noresize=\"0\"/>", 320, 480, 90, 45},
    };
    for (const Case &c : cases) {
        // The fixture is already set up with the default screen, so it is taken down and rebuilt
        // for the case. The base SetUp is called directly because the fixture's own would run
        // setUpWith with the default size first.
        TearDown();
        SandboxTest::SetUp();
        setUpWith(c.settings, c.w, c.h);
        FrameProbe probe;
        igSim_setTickHook(probeTick, &probe);
        dispatch(req(39, FORM));
        // The probe lives for one pass of the loop, so the hook must let go of it before the pass
        // ends.
        igSim_setTickHook(nullptr, nullptr);
        EXPECT_EQ(probe.y, c.y) << c.settings << " " << c.w << "x" << c.h;
        EXPECT_EQ(probe.h, c.height) << c.settings << " " << c.w << "x" << c.h;
        EXPECT_EQ(xmlText(peer_.readPlain(), "ERROR"), "0");
    }
}

} // namespace
