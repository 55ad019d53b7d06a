// The Tinkoff QR provider against the fake e-acquiring service (which checks every request's
// token from its members and the password): a sale through non-final states to confirmed, refused
// and abandoned sales cancelled at the bank, partial and whole refunds, the service unreachable,
// a payment left over by an interruption, and the settings dialog.
#include "tests/payments/fake_bank.h"

#include "foundation/str.h"
#include "payments/card.h"

namespace {

// The same constant name exists in the other provider's test; the unnamed namespace keeps the two
// apart. The file name is the provider key followed by "_order_id".
const char kOrderFile[] = "/data/app/VODUVIR/data/tinkoffqr_order_id";

// Fixture for this provider. A test calls configure() and OnlinePay_initAll(), then pay() for
// sales and refunds alike, and compares the member buffers with what the fake recorded.
class TinkoffQrTest : public PayTest {
protected:
    void SetUp() override
    {
        PayTest::SetUp();
        ASSERT_TRUE(fake_.start("tinkoffqr")) << fake_.failure;
    }
    void configure(const std::string &url = "")
    {
        settings("<cardmodule log=\"1\"/>\n<tinkoffqr url=\"" + (url.empty() ? fake_.url() : url) +
                 "\" id=\"TK\" sec=\"pw\" ca=\"fakebank_ca.pem\" period=\"1\" timeout=\"5\" log=\"1\"/>\n");
        Card_init(nullptr);
    }
    // payData_ is both input and output: a sale fills it with the bank's payment id, and a refund
    // must bring that id back. It is therefore loaded from the argument on each call, and a caller
    // has to keep its own copy of the id between calls.
    int pay(const char *total, int operation, const char *payData = "", int cancel = 0)
    {
        amount_[0] = auth_[0] = rrn_[0] = '\0';
        Str_copy(payData_, payData, sizeof payData_);
        Str_copy(key_, "tinkoffqr", sizeof key_);
        return OnlinePay_pay(ui_, "A-17", "Кофе", total, operation, cancel, amount_, payData_, auth_,
                             rrn_, key_);
    }
    // Returns the member names the fake noted for a request, in their order. "m" is reused: the
    // second lookup searches the object found by the first. If either is missing the list stays
    // empty and the comparison fails. The json objects are borrowed from the journal, so nothing
    // is released here.
    std::vector<std::string> members(json_object *e)
    {
        std::vector<std::string> out;
        json_object *m;
        if (json_object_object_get_ex(e, "checks", &m) && json_object_object_get_ex(m, "members", &m))
            for (size_t i = 0; i < json_object_array_length(m); i++)
                out.push_back(json_object_get_string(json_object_array_get_idx(m, i)));
        return out;
    }
    fakebank::Fake fake_;
    char amount_[ONLINEPAY_AMOUNT_SIZE], payData_[ONLINEPAY_DATA_SIZE], auth_[ONLINEPAY_AUTH_SIZE],
        rrn_[ONLINEPAY_RRN_SIZE], key_[ONLINEPAY_KEY_SIZE];
};

} // namespace

TEST_F(TinkoffQrTest, SaleWaitsThroughNonFinalStatesUntilConfirmed)
{
    // Polls one to three return the interim states and the fourth the confirmation. AUTHORIZED is
    // among them on purpose: it must not end the sale as paid.
    fake_.control("{\"paid_after\": 4, \"interim\": [\"NEW\", \"3DS_CHECKING\", \"AUTHORIZED\"]}");
    configure();
    ASSERT_EQ(OnlinePay_initAll(ui_), 1);
    ASSERT_EQ(pay("1.45", 0), 0) << allBoxes();
    EXPECT_STREQ(amount_, "1.45");
    EXPECT_STREQ(auth_, "");
    EXPECT_FALSE(exists(kOrderFile));

    fakebank::Fake::Journal j;
    fake_.journal(j);
    auto init = j.find("/Init");
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(fakebank::member(init[0], "checks/token"), "true");
    // The whole list is compared, so an extra, missing or reordered member fails the test.
    EXPECT_EQ(members(init[0]),
              (std::vector<std::string>{"TerminalKey", "OrderId", "Currency", "Description", "Amount", "Token"}));
    EXPECT_EQ(fakebank::member(init[0], "body/Amount"), "145");
    EXPECT_EQ(fakebank::member(init[0], "body/OrderId"), "A-17");
    EXPECT_EQ(fakebank::member(init[0], "body/Description"), u8"Кофе");
    // Here the payment data is the bank's payment id alone, with no order number joined to it.
    EXPECT_EQ(std::string(payData_), fakebank::member(init[0], "answer/PaymentId"));
    auto qr = j.find("/GetQr");
    ASSERT_EQ(qr.size(), 1u);
    ASSERT_EQ(user_.qrs.size(), 1u);
    EXPECT_EQ(user_.qrs[0], fakebank::member(qr[0], "answer/Data"));
    EXPECT_EQ(j.find("/GetState").size(), 4u); // three non-final states, then confirmed
    EXPECT_TRUE(j.find("/Cancel").empty());
    // The token is checked on each request of the sale, the state polls included, not only on the
    // first.
    for (json_object *e : j.entries)
        EXPECT_EQ(fakebank::member(e, "checks/token"), "true") << fakebank::member(e, "path");

    std::string log = readFile("/data/app/VODUVIR/data/card.log");
    // Shows that the log was written at all, without which the missing token below would prove
    // nothing.
    EXPECT_NE(log.find("REQ /Init"), std::string::npos);
    EXPECT_NE(log.find("\"Token\":\"***\""), std::string::npos);
    EXPECT_EQ(log.find(fakebank::member(init[0], "body/Token")), std::string::npos);

    // Partial refunds send their amount; the whole rest makes it refunded; a further refund finds
    // it refunded and sends nothing.
    std::string pid = payData_;
    // 1.45 less 0.45 leaves 1.00, so the second refund returns the rest. The third call still
    // reports success, yet the journal must hold only two cancel requests, for 45 and 100 kopecks.
    ASSERT_EQ(pay("0.45", 2, pid.c_str()), 0) << allBoxes();
    ASSERT_EQ(pay("1.00", 2, pid.c_str()), 0) << allBoxes();
    ASSERT_EQ(pay("1.00", 2, pid.c_str()), 0) << allBoxes();
    fakebank::Fake::Journal j2;
    fake_.journal(j2);
    auto cancels = j2.find("/Cancel");
    ASSERT_EQ(cancels.size(), 2u);
    EXPECT_EQ(fakebank::member(cancels[0], "body/Amount"), "45");
    EXPECT_EQ(fakebank::member(cancels[0], "answer/Status"), "PARTIAL_REFUNDED");
    EXPECT_EQ(fakebank::member(cancels[1], "body/Amount"), "100");
    EXPECT_EQ(fakebank::member(cancels[1], "answer/Status"), "REFUNDED");
}

TEST_F(TinkoffQrTest, UnpaidSalesAreCancelledAtTheBank)
{
    struct Case {
        const char *control;
        int escQr;
        const char *box;
    } cases[] = {
        {"{\"paid_after\": 1, \"outcome\": \"refused\"}", 0, u8"ОПЛАТА Tinkoff EACQ НЕ ПРИНЯТА"},
        {"{\"paid_after\": 1, \"outcome\": \"expired\"}", 0, u8"ОПЛАТА Tinkoff EACQ НЕ ПРИНЯТА"},
        {"{\"paid_after\": 1000}", 1, u8"ПОДТВЕРДИТЕ ОТМЕНУ ОПЛАТЫ ЧЕРЕЗ Tinkoff EACQ?"},
    };
    configure();
    ASSERT_EQ(OnlinePay_initAll(ui_), 1);
    // The journal grows across the cases, so the expected number of cancel requests rises by one
    // with each round.
    size_t cancelled = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.control);
        fake_.control(c.control);
        user_.boxes.clear();
        // Set in each round: 0 lets the bank's final state end the sale, 1 makes the user leave
        // it.
        user_.escQr = c.escQr;
        EXPECT_EQ(pay("3", 0), -1);
        EXPECT_TRUE(sawBox(c.box)) << allBoxes();
        EXPECT_FALSE(exists(kOrderFile));
        fakebank::Fake::Journal j;
        fake_.journal(j);
        auto cancels = j.find("/Cancel");
        ASSERT_EQ(cancels.size(), ++cancelled) << allBoxes();
        // The payment id stays in payData_ after a failed sale, which lets the test match the
        // cancel request to this very payment.
        EXPECT_EQ(fakebank::member(cancels.back(), "body/PaymentId"), std::string(payData_));
        EXPECT_EQ(fakebank::member(cancels.back(), "answer/Success"), "true");
    }
}

TEST_F(TinkoffQrTest, ServiceUnreachableOrRefusingFailsTheSale)
{
    // With no fail_paths given, the failure is not tied to one step, so the sale stops before an
    // order file is left behind.
    fake_.control("{\"http_error\": 503}");
    configure();
    ASSERT_EQ(OnlinePay_initAll(ui_), 1);
    EXPECT_EQ(pay("3", 0), -1);
    EXPECT_TRUE(sawBox(u8"ОШИБКА СЕТИ")) << allBoxes();
    EXPECT_FALSE(exists(kOrderFile));

    // A wrong password: the bank refuses the token, the sale fails with its message.
    fake_.control("{\"password\": \"other\"}");
    user_.boxes.clear();
    EXPECT_EQ(pay("3", 0), -1);
    EXPECT_TRUE(sawBox(u8"ОШИБКА СОЗДАНИЯ ОПЛАТЫ")) << allBoxes();
    EXPECT_TRUE(sawBox(u8"Неверный токен")) << allBoxes();

    configure("https://127.0.0.1:1");
    user_.boxes.clear();
    // The provider was not loaded again after configure(), so the sale has to pick up the new
    // address by itself.
    EXPECT_EQ(pay("3", 0), -1);
    EXPECT_TRUE(sawBox(u8"ОШИБКА СЕТИ")) << allBoxes();

    // An operation other than sale, refund or cancellation.
    user_.boxes.clear();
    // Operation 2 alone is a valid refund, as the first test shows; it is the cancel flag set
    // together with it that must be refused.
    EXPECT_EQ(pay("3", 2, "1", 1), -1);
    EXPECT_TRUE(sawBox(u8"ОПЕРАЦИЯ НЕ ПОДДЕРЖИВАЕТСЯ")) << allBoxes();
}

TEST_F(TinkoffQrTest, PaymentLeftByAnInterruptionIsCancelledAtTheNextStart)
{
    fake_.control("{\"preset\": {\"7009\": {\"state\": \"FORM_SHOWED\"}}}");
    configure();
    // Saved before OnlinePay_initAll(), as that call looks for the leftover payment. The size
    // stays 37 although this id has only four characters.
    ASSERT_EQ(OnlinePay_saveOrderId("tinkoffqr", "7009", 37), 0);
    ASSERT_EQ(OnlinePay_initAll(ui_), 1);
    fakebank::Fake::Journal j;
    fake_.journal(j);
    auto cancels = j.find("/Cancel");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(fakebank::member(cancels[0], "body/PaymentId"), "7009");
    EXPECT_FALSE(exists(kOrderFile));

    // Unknown at the bank: the file stays for the next start when the user gives up.
    OnlinePay_freeAll();
    ASSERT_EQ(OnlinePay_saveOrderId("tinkoffqr", "424242", 37), 0);
    user_.defaultKey = IG_KEY_ESC;
    ASSERT_EQ(OnlinePay_initAll(ui_), 1);
    EXPECT_TRUE(exists(kOrderFile));
}

TEST_F(TinkoffQrTest, SettingsDialogKeepsTheStoredPasswordAndStoresWhatWasTyped)
{
    configure();
    ASSERT_EQ(OnlinePay_initAll(ui_), 1);
    // One provider: the provider menu opens its settings directly. Clear "timeout", type 90.
    igSim_pushKey(IG_KEY_DOWN);
    // The keys are queued before the menu opens, because OnlinePay_showMenu() returns only when
    // the dialog is finished. Three presses of Down lead from the first field to "timeout".
    igSim_pushKey(IG_KEY_DOWN);
    igSim_pushKey(IG_KEY_DOWN);
    // The stored value is the single digit 5, so one Backspace clears it and the other two meet an
    // empty field.
    for (int i = 0; i < 3; i++)
        igSim_pushKey(IG_KEY_BACKSPACE);
    igSim_pushText("90");
    igSim_pushKey(IG_KEY_ENTER);
    OnlinePay_showMenu(ui_);
    mxml_node_t *s = Settings_findNode("tinkoffqr");
    ASSERT_NE(s, nullptr);
    // The password field was passed over without typing, and the stored value must survive the
    // save.
    EXPECT_STREQ(mxmlElementGetAttr(s, "sec"), "pw");
    EXPECT_STREQ(mxmlElementGetAttr(s, "timeout"), "90");
    // The checks above read the settings in memory; this one makes sure that the change also
    // reached the file.
    EXPECT_NE(readFile("/data/app/VODUVIR/data/settings.xml").find("timeout=\"90\""), std::string::npos);
}
