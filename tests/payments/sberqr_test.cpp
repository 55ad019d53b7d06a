// The Sber QR provider against the fake order service over HTTPS with a client certificate: a
// sale paid after a few polls (the QR decoded from the screen is the order's link), refused,
// abandoned by the user (revoked), refunded, the service unreachable or misbehaving, and the order
// left over by an interruption reversed at the next start.
#include <sys/stat.h>

#include "tests/payments/fake_bank.h"

#include "foundation/str.h"
#include "payments/card.h"
#include "platform/os/sandbox.h"

namespace {

// Path as the provider sees it; hostPath() turns it into the real file for the watcher. The file
// holds the id of an order not yet settled, so finding it absent after a sale means the next start
// has nothing to reverse.
const char kOrderFile[] = "/data/app/VODUVIR/data/sberqr_order_id";

// Fixture for one provider and one fake service per test. The order is fixed: SetUp starts the
// fake, configure() writes settings that need its URL, OnlinePay_initAll() loads the provider, and
// sale() leaves its results in the member buffers for the checks.
class SberQrTest : public PayTest {
protected:
    // The certificate is put in place before any settings name it. A failed ASSERT here keeps the
    // test body from running, so no test goes on without its fake service.
    void SetUp() override
    {
        PayTest::SetUp();
        writeFile("/data/app/VODUVIR/data/sber_client.p12",
                  Peer_slurp(fakebank::Certs::get().dir + "client.p12"));
        ASSERT_TRUE(fake_.start("sberqr")) << fake_.failure;
    }
    // "extra" lands inside the sberqr element and must be attributes; "more" goes in front and
    // must be whole elements. An empty "url" means the fake's own. Only settings are written here,
    // so a test can still place an order file before it calls OnlinePay_initAll().
    void configure(const std::string &extra = "", const std::string &url = "",
                   const std::string &more = "")
    {
        settings(more + "<cardmodule log=\"1\"/>\n<sberqr url=\"" + (url.empty() ? fake_.url() : url) +
                 "\" id=\"cid\" sec=\"csec\" cc=\"sber_client.p12\" pass=\"cc-pass\" "
                 "ca=\"fakebank_ca.pem\" period=\"1\" timeout=\"5\" log=\"1\" " + extra + "/>\n");
    }
    // The result buffers are emptied first, so a failed sale cannot pass a check on values left by
    // an earlier one. The key is copied in again for each sale because the call takes a writable
    // buffer; the refund in the first test shows the provider filling it.
    int sale(const char *total = "1.40")
    {
        amount_[0] = payData_[0] = auth_[0] = rrn_[0] = '\0';
        Str_copy(key_, "sberqr", sizeof key_);
        return OnlinePay_pay(ui_, "", "Кофе", total, 0, 0, amount_, payData_, auth_, rrn_, key_);
    }
    fakebank::Fake fake_;
    char amount_[ONLINEPAY_AMOUNT_SIZE], payData_[ONLINEPAY_DATA_SIZE], auth_[ONLINEPAY_AUTH_SIZE],
        rrn_[ONLINEPAY_RRN_SIZE], key_[ONLINEPAY_KEY_SIZE];
};

} // namespace

TEST_F(SberQrTest, SalePaidAfterPollsCarriesThePaymentData)
{
    // The second status request is answered as paid, which is why exactly two status requests are
    // expected further down.
    fake_.control("{\"paid_after\": 2}");
    configure("", "", "<debuglog neon_client=\"1\"/>\n");
    Card_init(nullptr); // the payment log follows "cardmodule" "log"
    ASSERT_EQ(OnlinePay_initAll(ui_), 1);
    ASSERT_EQ(sale(), 0) << allBoxes();
    EXPECT_STREQ(amount_, "1.40");
    EXPECT_STREQ(auth_, "A1B2C3");
    EXPECT_STREQ(rrn_, "123456789012");
    EXPECT_FALSE(exists(kOrderFile));

    fakebank::Fake::Journal j;
    fake_.journal(j);
    auto created = j.find("/order/v1/creation");
    ASSERT_EQ(created.size(), 1u);
    std::string orderId = fakebank::member(created[0], "answer/status/order_id");
    // The payment data joins the bank's order id and our own order number with "|". The refund at
    // the end gets nothing else to identify the sale, and its cancel request must carry the first
    // half.
    EXPECT_EQ(std::string(payData_), orderId + "|" + fakebank::member(created[0], "body/order_number"));
    // Sums travel as whole kopecks in text: "1.40" becomes "140".
    EXPECT_EQ(fakebank::member(created[0], "body/order_sum"), "140");
    EXPECT_EQ(fakebank::member(created[0], "body/description"), u8"Кофе");
    EXPECT_EQ(fakebank::member(created[0], "body/id_qr"), "TS00001234");
    EXPECT_EQ(fakebank::member(created[0], "body/currency"), "643");
    // rfind with position 0 is a "starts with" test: only the leading serial is fixed, and
    // whatever follows it may differ from sale to sale.
    EXPECT_EQ(fakebank::member(created[0], "body/order_number").rfind("0012345678901234", 0), 0u);
    // The name comes from the certificate the server saw, so this proves that the .p12 file was
    // opened with its password and presented.
    EXPECT_EQ(fakebank::member(created[0], "checks/client_cn"), "terminal");
    // The QR on the screen is the order's payment link.
    ASSERT_EQ(user_.qrs.size(), 1u);
    EXPECT_EQ(user_.qrs[0], fakebank::member(created[0], "answer/status/order_form_url"));
    // Each call had a token of its own scope; polls until paid.
    auto tokens = j.find("/tokens/v3/oauth");
    ASSERT_GE(tokens.size(), 2u);
    EXPECT_EQ(fakebank::member(tokens[0], "checks/scope"), "https://api.sberqr.ru/order.create");
    EXPECT_EQ(fakebank::member(tokens[1], "checks/scope"), "https://api.sberqr.ru/order.status");
    EXPECT_EQ(j.find("/order/v1/status").size(), 2u);
    EXPECT_TRUE(j.find("revocation").empty());

    // The payment log has the exchange but no secret.
    std::string log = readFile("/data/app/VODUVIR/data/card.log");
    // Looked for first, because the checks for absent text below would also pass on an empty or
    // missing log.
    EXPECT_NE(log.find("REQ /order/v1/creation"), std::string::npos);
    EXPECT_NE(log.find("\"access_token\":\"***\""), std::string::npos);
    EXPECT_EQ(log.find(fakebank::member(tokens[0], "answer/access_token")), std::string::npos);
    EXPECT_EQ(log.find("csec"), std::string::npos);
    EXPECT_EQ(log.find("cc-pass"), std::string::npos);
    // Nor does the HTTP debug log, which still shows the connections.
    std::string neon = readFile("/data/app/VODUVIR/data/neon_client.log");
    EXPECT_FALSE(neon.empty());
    EXPECT_EQ(neon.find(fakebank::member(tokens[0], "answer/access_token")), std::string::npos);
    // The text is searched without its final "=" padding, so it is found whether or not the
    // padding was written.
    EXPECT_EQ(neon.find("Y2lkOmNzZWM"), std::string::npos); // Base64 of "cid:csec"
    EXPECT_EQ(neon.find("csec"), std::string::npos);

    // A refund of that payment cancels it at the bank with the amount.
    char key[ONLINEPAY_KEY_SIZE] = "";
    char amount[ONLINEPAY_AMOUNT_SIZE], auth[ONLINEPAY_AUTH_SIZE], rrn[ONLINEPAY_RRN_SIZE] = "";
    // Operation 2 is a refund, where sale() passes 0. The key goes in empty and must come back as
    // "sberqr", so the provider is chosen without the caller naming it.
    ASSERT_EQ(OnlinePay_pay(ui_, "", "", "1.40", 2, 0, amount, payData_, auth, rrn, key), 0) << allBoxes();
    EXPECT_STREQ(key, "sberqr");
    EXPECT_STREQ(rrn, "210987654321");
    fakebank::Fake::Journal j2;
    fake_.journal(j2);
    auto cancels = j2.find("/order/v1/cancel");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(fakebank::member(cancels[0], "body/order_id"), orderId);
    EXPECT_EQ(fakebank::member(cancels[0], "body/cancel_operation_sum"), "140");
    EXPECT_EQ(fakebank::member(cancels[0], "answer/status/error_code"), "000000");
}

TEST_F(SberQrTest, RefusedSaleEndsNotAcceptedAndLeavesNoOrderFile)
{
    // The first status request already gives the final refusal, so the sale ends without any key
    // from the user.
    fake_.control("{\"paid_after\": 1, \"outcome\": \"refused\"}");
    configure();
    ASSERT_EQ(OnlinePay_initAll(ui_), 1);
    EXPECT_EQ(sale(), -1);
    EXPECT_TRUE(sawBox(u8"ОПЛАТА ПлатиQR НЕ ПРИНЯТА")) << allBoxes();
    EXPECT_FALSE(exists(kOrderFile));
    fakebank::Fake::Journal j;
    fake_.journal(j);
    // The reversal finds the order revoked and ends at once.
    EXPECT_TRUE(j.find("revocation").empty());
    EXPECT_TRUE(j.find("/cancel").empty());
}

TEST_F(SberQrTest, SaleLeftByTheUserIsRevokedAtTheBank)
{
    // Far more polls than the test will make, so only the user's Esc can end this sale.
    fake_.control("{\"paid_after\": 1000}");
    configure();
    ASSERT_EQ(OnlinePay_initAll(ui_), 1);
    user_.escQr = 1; // Esc, then Enter confirms the question
    EXPECT_EQ(sale(), -1);
    EXPECT_TRUE(sawBox(u8"ПОДТВЕРДИТЕ ОТМЕНУ ОПЛАТЫ ЧЕРЕЗ ПлатиQR?")) << allBoxes();
    fakebank::Fake::Journal j;
    fake_.journal(j);
    auto rev = j.find("/order/v1/revocation");
    ASSERT_EQ(rev.size(), 1u);
    EXPECT_EQ(fakebank::member(rev[0], "answer/status/order_state"), "REVOKED");
    // The file goes away here because the bank answered REVOKED; a reversal that is not confirmed
    // keeps it, as a later test shows.
    EXPECT_FALSE(exists(kOrderFile));
}

TEST_F(SberQrTest, OrderFileIsWrittenOwnerOnlyWhileTheQrIsShown)
{
    fake_.control("{\"paid_after\": 1000}");
    configure();
    ASSERT_EQ(OnlinePay_initAll(ui_), 1);
    // Say "no" to the first confirmation, so the QR comes back, then leave for good.
    user_.escQr = 2;
    user_.answers = {IG_KEY_ESC};
    // The watcher samples this file each time a QR is shown, so two showings must give two
    // samples. It needs the host path since it looks at the real file.
    user_.watchFile = hostPath(kOrderFile);
    EXPECT_EQ(sale(), -1);
    EXPECT_EQ(user_.qrs.size(), 2u);
    ASSERT_EQ(user_.watched.size(), 2u);
    EXPECT_EQ(user_.watched[0].first, 0600);
    // 37 is a 36-character order id plus one, the same size the restart tests pass to
    // OnlinePay_saveOrderId().
    EXPECT_EQ(user_.watched[0].second, 37);
    fakebank::Fake::Journal j;
    fake_.journal(j);
    ASSERT_EQ(j.find("revocation").size(), 1u);
    EXPECT_FALSE(exists(kOrderFile));
}

TEST_F(SberQrTest, UnreachableOrFaultyServiceFailsTheSaleWithoutAnOrder)
{
    // "fail_paths" limits a failure to one step: the malformed answer hits only the creation,
    // after a token was obtained, while the stall hits the token request itself. A stall of 8 is
    // longer than the configured timeout of 5, so it ends as a network error.
    struct Case {
        const char *control;
        const char *box;
    } cases[] = {
        {"{\"http_error\": 500}", u8"ОШИБКА СЕТИ"},
        {"{\"malformed\": true, \"fail_paths\": [\"creation\"]}", u8"НЕВЕРНЫЙ ОТВЕТ СЕРВЕРА"},
        {"{\"stall\": 8, \"fail_paths\": [\"oauth\"]}", u8"ОШИБКА СЕТИ"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.control);
        fake_.control(c.control);
        configure();
        // The provider is dropped and loaded again for each case. The boxes are cleared as well,
        // since two cases expect the same text and an old box would satisfy the later check.
        OnlinePay_freeAll();
        user_.boxes.clear();
        ASSERT_EQ(OnlinePay_initAll(ui_), 1);
        EXPECT_EQ(sale(), -1);
        EXPECT_TRUE(sawBox(c.box)) << allBoxes();
        EXPECT_FALSE(exists(kOrderFile));
    }
    // Nobody listening.
    configure("", "https://127.0.0.1:1");
    OnlinePay_freeAll();
    user_.boxes.clear();
    ASSERT_EQ(OnlinePay_initAll(ui_), 1);
    EXPECT_EQ(sale(), -1);
    EXPECT_TRUE(sawBox(u8"ОШИБКА СЕТИ")) << allBoxes();
}

TEST_F(SberQrTest, RefusesPlainHttpAndAClientCertificateTheBankDoesNotKnow)
{
    // The port is the running fake's, so the refusal comes from the scheme and not from a server
    // that cannot be reached. The empty journal confirms that no request arrived.
    configure("", "http://127.0.0.1:" + std::to_string(fake_.port));
    ASSERT_EQ(OnlinePay_initAll(ui_), 1);
    EXPECT_EQ(sale(), -1);
    EXPECT_TRUE(sawBox("https://")) << allBoxes();
    fakebank::Fake::Journal j;
    fake_.journal(j);
    EXPECT_TRUE(j.entries.empty());

    // A self-signed client certificate is not accepted in the handshake.
    writeFile("/data/app/VODUVIR/data/sber_client.p12",
              Peer_slurp(fakebank::Certs::get().dir + "other.p12"));
    // The settings keep the same file name and password; only the contents of the certificate file
    // have changed.
    configure();
    OnlinePay_freeAll();
    user_.boxes.clear();
    ASSERT_EQ(OnlinePay_initAll(ui_), 1);
    EXPECT_EQ(sale(), -1);
    EXPECT_TRUE(sawBox(u8"ОШИБКА СЕТИ")) << allBoxes();
}

TEST_F(SberQrTest, AmountsAreExactKopecksOrRefused)
{
    configure();
    ASSERT_EQ(OnlinePay_initAll(ui_), 1);
    // In turn: a third decimal, a sign, an exponent, zero, nothing, 17 digits, a decimal comma and
    // a leading space. None may be rounded or trimmed into a valid sum; "1.005", for instance,
    // must not become 100 or 101 kopecks.
    for (const char *bad : {"1.005", "-1", "1e3", "0", "", "12345678901234567", "1,00", " 1"}) {
        SCOPED_TRACE(bad);
        user_.boxes.clear();
        EXPECT_EQ(sale(bad), -1);
        EXPECT_TRUE(sawBox(u8"НЕВЕРНАЯ СУММА")) << allBoxes();
    }
    fakebank::Fake::Journal j;
    fake_.journal(j);
    // Checked once after the loop: not even a token was requested for any of the bad sums.
    EXPECT_TRUE(j.entries.empty());
}

TEST_F(SberQrTest, OrderLeftByAnInterruptionIsRevokedAtTheNextStart)
{
    const char *id = "11111111-2222-3333-4444-555555555555";
    // The fake is told about an order it did not create in this run, as if an earlier start had
    // made it.
    fake_.control(std::string("{\"preset\": {\"") + id + "\": {\"state\": \"CREATED\"}}}");
    configure();
    // Must come before OnlinePay_initAll(), which does the reversal; no sale is made in this test.
    ASSERT_EQ(OnlinePay_saveOrderId("sberqr", id, 37), 0);
    ASSERT_EQ(OnlinePay_initAll(ui_), 1);
    fakebank::Fake::Journal j;
    fake_.journal(j);
    auto rev = j.find("/order/v1/revocation");
    ASSERT_EQ(rev.size(), 1u);
    EXPECT_EQ(fakebank::member(rev[0], "body/order_id"), id);
    EXPECT_FALSE(exists(kOrderFile));
}

TEST_F(SberQrTest, OrderFileStaysWhenTheBankDidNotConfirmTheReversal)
{
    // The bank does not know the order: the revocation fails, the user stops retrying.
    configure();
    ASSERT_EQ(OnlinePay_saveOrderId("sberqr", "99999999-0000-0000-0000-000000000000", 37), 0);
    // Esc becomes the answer to the question about retrying, which ends the attempts.
    user_.defaultKey = IG_KEY_ESC;
    // Initialisation still returns 1: a reversal that failed does not stop the provider from
    // loading.
    ASSERT_EQ(OnlinePay_initAll(ui_), 1);
    EXPECT_TRUE(sawBox(u8"НЕ УДАЛОСЬ СВЯЗАТЬСЯ С СЕРВИСОМ ПлатиQR")) << allBoxes();
    EXPECT_TRUE(exists(kOrderFile));
}

TEST_F(SberQrTest, VersionThreeStubPathsAndBodies)
{
    fake_.control("{\"paid_after\": 1}");
    configure("version=\"3s\" terminalid=\"T-77\"");
    ASSERT_EQ(OnlinePay_initAll(ui_), 1);
    ASSERT_EQ(sale("2.50"), 0) << allBoxes();
    fakebank::Fake::Journal j;
    fake_.journal(j);
    auto created = j.find("/qr/order/stub/v3/creation");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(fakebank::member(created[0], "body/order_sum"), "250");
    auto status = j.find("/qr/order/stub/v3/status");
    ASSERT_FALSE(status.empty());
    EXPECT_EQ(fakebank::member(status[0], "body/tid"), "T-77");
    // The version 3 status request repeats the order number sent at creation, under another member
    // name.
    EXPECT_EQ(fakebank::member(status[0], "body/partner_order_number"),
              fakebank::member(created[0], "body/order_number"));
    auto tokens = j.find("/tokens/v3/oauth");
    ASSERT_FALSE(tokens.empty());
    EXPECT_EQ(fakebank::member(tokens[0], "checks/scope"), "https://api.sberqr.ru/qr/order.create");
    EXPECT_EQ(std::string(rrn_), "123456789012");

    // Version 3 without a terminal id is refused before anything is sent.
    configure("version=\"3\"");
    user_.boxes.clear();
    // There is no OnlinePay_freeAll() and OnlinePay_initAll() after the change, so the sale itself
    // has to notice the new settings.
    EXPECT_EQ(sale(), -1);
    EXPECT_TRUE(sawBox(u8"Заполнены не все настройки ПлатиQR v3")) << allBoxes();
}

TEST_F(SberQrTest, PaymentListCancelsAPaidOrderOfTheDay)
{
    fake_.control("{\"paid_after\": 1}");
    configure();
    ASSERT_EQ(OnlinePay_initAll(ui_), 1);
    ASSERT_EQ(sale("5.00"), 0) << allBoxes();
    // Service menu: "Список оплат"; the list: the first order; its operations: OK cancels it;
    // then the list and the menu are left.
    user_.formKeys = {"\x02\r", "\r", "\x1b", "\x1b"};
    // Each formKeys string is typed into one form, in the order the forms open, so there must be
    // one string per form down to the Esc that leaves the menu.
    OnlinePay_showMenu(ui_);
    EXPECT_TRUE(sawBox(u8"Операция: PAY")) << allBoxes();
    EXPECT_TRUE(sawBox(u8"Отмена успешно проведена")) << allBoxes();
    ASSERT_GE(user_.formScreens.size(), 2u);
    // Screen 0 is the service menu and screen 1 the list, which must show the sale just made.
    EXPECT_NE(user_.formScreens[1].find(u8"5.00руб"), std::string::npos) << user_.formScreens[1];
    fakebank::Fake::Journal j;
    fake_.journal(j);
    auto cancels = j.find("/order/v1/cancel");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(fakebank::member(cancels[0], "body/cancel_operation_sum"), "500");
}

TEST_F(SberQrTest, QrTerminalIdLongerThanTwentyIsIgnored)
{
    fake_.control("{\"paid_after\": 1}");
    // The first id has 21 characters and is replaced by the terminal's own, the one sent when
    // "idqr" is not set. The second has exactly 20 and is sent as it is.
    struct Case {
        const char *idqr;
        const char *sent;
    } cases[] = {{"123456789012345678901", "TS00001234"}, {"12345678901234567890", "12345678901234567890"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.idqr);
        configure(std::string("idqr=\"") + c.idqr + "\"");
        OnlinePay_freeAll();
        ASSERT_EQ(OnlinePay_initAll(ui_), 1);
        ASSERT_EQ(sale(), 0) << allBoxes();
        fakebank::Fake::Journal j;
        fake_.journal(j);
        auto created = j.find("creation");
        ASSERT_FALSE(created.empty());
        // The journal keeps the requests of the earlier round, so the newest creation is the one
        // to check.
        EXPECT_EQ(fakebank::member(created.back(), "body/id_qr"), c.sent);
    }
}
