// "PAYMODULE" requests through the dispatcher, answered to a point-of-sale peer on loopback: a
// QR sale and its reversal against the fake Sber QR service, the first provider for an empty
// "proto", the last answer again, the errors (unknown type, user cancel, refused operation,
// reconciliation with a QR provider, a card payment without a card module).
#include <cstring>

#include "foundation/settings.h"
#include "payments/card.h"
#include "session/paymodule.h"
#include "session/proto.h"
#include "session/session.h"
#include "tests/payments/fake_bank.h"
#include "tests/session/pos_peer.h"

namespace {

// The requests are placed straight into the protocol buffer, while the answers travel over a real
// loopback socket to peer_, so both the dispatcher and the sending side are exercised.
class PayModuleTest : public PayTest {
protected:
    void SetUp() override
    {
        PayTest::SetUp();
        // The client certificate must be in place before the providers are initialised, since the
        // settings below name it; the fake service must be running before its address can be
        // written there.
        writeFile("/data/app/VODUVIR/data/sber_client.p12",
                  Peer_slurp(fakebank::Certs::get().dir + "client.p12"));
        ASSERT_TRUE(fake_.start("sberqr")) << fake_.failure;
        settings("<sberqr url=\"" + fake_.url() +
                 "\" id=\"cid\" sec=\"csec\" cc=\"sber_client.p12\" pass=\"cc-pass\" "
                 "ca=\"fakebank_ca.pem\" period=\"1\" timeout=\"5\"/>\n");
        Card_init(nullptr);
        // One provider is configured, so exactly one must come up.
        ASSERT_EQ(OnlinePay_initAll(ui_), 1);
        Proto_closeSockets();
        // The protocol state is shared by the whole process; clearing it keeps bytes or the HTTP
        // mode of an earlier test out of this one.
        ProtoState *p = Proto_state();
        p->fill = 0;
        p->http = 0;
        ASSERT_NE(PosPeer::listen(&port_), nullptr);
        ASSERT_TRUE(peer_.connect(port_));
        // Accepting does not wait for the peer, so it is retried every 10 ms, for about a second
        // at most.
        for (int i = 0; i < 100 && !Proto_acceptClient(); i++)
            OsSleep(10);
        ASSERT_NE(p->client, nullptr);
        // The greeting has to be read here, or the first request would take it for its answer.
        ASSERT_TRUE(xmlHas(peer_.readPlain(), "HELLO"));
    }
    void TearDown() override
    {
        Proto_closeSockets();
        // Still null when the set-up stopped early or no answer was parsed.
        if (doc_)
            mxmlDelete(doc_);
        doc_ = nullptr;
        PayTest::TearDown();
    }
    // Dispatches a "PAYMODULE" request with these attributes; the answer is parsed into doc_.
    mxml_node_t *request(const std::string &attrs, int id = 5)
    {
        std::string r = "<?xml version=\"1.0\"?><REQUEST><ID>" + std::to_string(id) +
                        "</ID><TD>x</TD><PAYMODULE " + attrs + "/><VALUES/></REQUEST>";
        ProtoState *p = Proto_state();
        memcpy(p->buf, r.c_str(), r.size() + 1);
        // The count includes the terminating zero copied with the text.
        p->fill = (uint32_t)r.size() + 1;
        Proto_dispatch(ui_);
        std::string answer = peer_.readPlain(60000);
        if (doc_)
            mxmlDelete(doc_);
        doc_ = mxmlLoadString(nullptr, answer.c_str(), MXML_OPAQUE_CALLBACK);
        EXPECT_NE(doc_, nullptr) << answer;
        return doc_;
    }
    // The element at a slash path of element names from the document's top.
    mxml_node_t *elementAt(const std::string &path)
    {
        mxml_node_t *cur = doc_;
        size_t start = 0;
        while (cur && start < path.size()) {
            size_t slash = path.find('/', start);
            std::string step = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            cur = mxmlFindElement(cur, cur, step.c_str(), nullptr, nullptr, MXML_DESCEND_FIRST);
            start = slash == std::string::npos ? path.size() : slash + 1;
        }
        return cur;
    }
    // A missing element and an empty one both read as an empty string.
    std::string text(const char *path)
    {
        mxml_node_t *e = elementAt(path);
        mxml_node_t *t = e ? mxmlGetFirstChild(e) : nullptr;
        const char *s = t ? mxmlGetOpaque(t) : nullptr;
        return s ? s : "";
    }
    std::string value(const char *name, const char *path = "RESPONSE/VALUES")
    {
        mxml_node_t *e = elementAt(path);
        const char *a = e ? mxmlElementGetAttr(e, name) : nullptr;
        // A marker of its own, so that an absent attribute can be told from an empty one.
        return a ? a : "<none>";
    }
    fakebank::Fake fake_;
    unsigned short port_ = 0;
    PosPeer peer_;
    mxml_node_t *doc_ = nullptr;
};

} // namespace

// The three requests depend on each other: the sale yields the paydata, the repeat must return the
// same text, and the reversal needs it to name the operation.
TEST_F(PayModuleTest, QrSaleReverseAndTheLastAnswer)
{
    fake_.control("{\"paid_after\": 1}");
    request(u8"type=\"PAY\" proto=\"sberqr\" ordernum=\"42\" orderinfo=\"Чай\" total=\"1.40\"");
    EXPECT_EQ(text("RESPONSE/ERROR"), "0");
    EXPECT_EQ(text("RESPONSE/ID"), "5");
    EXPECT_EQ(text("RESPONSE/STATE"), "0");
    EXPECT_EQ(value("proto"), "sberqr");
    EXPECT_EQ(value("ordernum"), "42");
    EXPECT_EQ(value("orderinfo"), u8"Чай");
    EXPECT_EQ(value("total"), "1.40");
    EXPECT_EQ(value("type"), "PAY");
    EXPECT_EQ(value("summ"), "1.40");
    EXPECT_EQ(value("rrn"), "123456789012");
    EXPECT_EQ(value("payauth"), "A1B2C3");
    EXPECT_EQ(value("cardnum"), "sberqr");
    std::string payData = value("paydata");
    EXPECT_NE(payData.find('|'), std::string::npos) << payData;

    request("type=\"RESPLAST\"", 6);
    EXPECT_EQ(text("RESPONSE/ID"), "6");
    EXPECT_EQ(text("RESPONSE/STATE"), "0");
    // The stored answer is wrapped whole in the new one, hence the doubled path; the outer ID is
    // that of the repeat request.
    EXPECT_EQ(value("paydata", "RESPONSE/VALUES/RESPONSE/VALUES"), payData);

    request("type=\"REVERSE\" proto=\"sberqr\" total=\"1.40\" paydata=\"" + payData + "\"", 7);
    EXPECT_EQ(text("RESPONSE/ERROR"), "0") << allBoxes();
    EXPECT_EQ(value("type"), "REVERSE");
    EXPECT_EQ(value("rrn"), "210987654321");
    fakebank::Fake::Journal j;
    fake_.journal(j);
    ASSERT_EQ(j.find("/order/v1/cancel").size(), 1u);
    // The service counts in hundredths: 1.40 becomes 140.
    EXPECT_EQ(fakebank::member(j.find("/order/v1/cancel")[0], "body/cancel_operation_sum"), "140");
}

// The request has no proto attribute at all, and the answer does not add one; the provider chosen
// shows only in cardnum.
TEST_F(PayModuleTest, EmptyProtoTakesTheFirstProviderAndNamesIt)
{
    fake_.control("{\"paid_after\": 1}");
    request("type=\"PAY\" total=\"2\"");
    EXPECT_EQ(text("RESPONSE/ERROR"), "0") << allBoxes();
    EXPECT_EQ(value("proto"), "<none>");
    EXPECT_EQ(value("cardnum"), "sberqr");
    fakebank::Fake::Journal j;
    fake_.journal(j);
    ASSERT_EQ(j.find("creation").size(), 1u);
    EXPECT_EQ(fakebank::member(j.find("creation")[0], "body/order_sum"), "200");
}

TEST_F(PayModuleTest, FailuresAreAnsweredWithTheirErrors)
{
    // Error 4 covers unknown types and refused operations, told apart by the message; 9 is a
    // cancel. A provider missing from the settings, as tinkoffqr is here, is answered as a cancel
    // too, and the box checked at the end gives the operator the reason.
    struct Case {
        const char *attrs;
        const char *control;
        int escQr;
        const char *error;
        const char *msg;
    } cases[] = {
        {"proto=\"sberqr\" total=\"1\"", "{}", 0, "4", u8"НЕИЗВЕСТНАЯ ОШИБКА"},
        {"type=\"SALE\" total=\"1\"", "{}", 0, "4", u8"НЕИЗВЕСТНАЯ ОШИБКА"},
        {"type=\"PAY\" proto=\"sberqr\" total=\"1\"", "{\"paid_after\": 1000}", 1, "9", u8"ОТМЕНЕНО ПОЛЬЗОВАТЕЛЕМ"},
        {"type=\"PAY\" proto=\"tinkoffqr\" total=\"1\"", "{}", 0, "9", u8"ОТМЕНЕНО ПОЛЬЗОВАТЕЛЕМ"},
        {"type=\"TOTAL\" proto=\"sberqr\"", "{}", 0, "4", u8"ОПЕРАЦИЯ ОТКЛОНЕНА"},
        {"type=\"PAY\" proto=\"card\" total=\"1.00\" cardnum=\"x\"", "{}", 0, "4", u8"ОПЕРАЦИЯ ОТКЛОНЕНА"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.attrs);
        fake_.control(c.control);
        // Set for every row, so the cancel in the third does not carry over. That row also keeps
        // the payment unpaid long enough for the cancel to come first.
        user_.escQr = c.escQr;
        request(c.attrs);
        EXPECT_EQ(text("RESPONSE/ERROR"), c.error);
        EXPECT_EQ(text("RESPONSE/MSG"), c.msg);
    }
    // A failed operation stores its answer with empty values.
    request("type=\"RESPLAST\"");
    EXPECT_EQ(text("RESPONSE/STATE"), "0");
    mxml_node_t *stored = elementAt("RESPONSE/VALUES/RESPONSE/VALUES");
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(mxmlElementGetAttrCount(stored), 0);
    EXPECT_TRUE(sawBox(u8"ОНЛАЙН ПЛАТЕЖИ НЕ НАСТРОЕНЫ")) << allBoxes();
}

// The request itself succeeds; the -1 says that nothing is stored. It holds only if no answer
// survives from an earlier test in the same process.
TEST_F(PayModuleTest, LastAnswerBeforeAnyOperationIsStateMinusOne)
{
    request("type=\"RESPLAST\"");
    EXPECT_EQ(text("RESPONSE/ERROR"), "0");
    EXPECT_EQ(text("RESPONSE/STATE"), "-1");
}
