// The Raiffeisen QR provider against the fake SBP QR service: a sale paid after a few polls, an
// expired QR deleted, a QR paid while the abandoned sale deleted it (refunded), refunds that wait
// for the bank's confirmation or are declined, a partial refund refused, the QR id escaped in
// paths, and a QR left over by an interruption settled at the next start.
#include "tests/payments/fake_bank.h"

#include <ctime>

#include "foundation/str.h"

namespace {

const char kOrderFile[] = "/data/app/VODUVIR/data/raiffeisenqr_order_id";

class RaiffeisenQrTest : public PayTest {
protected:
    void SetUp() override
    {
        PayTest::SetUp();
        ASSERT_TRUE(fake_.start("raiffeisenqr")) << fake_.failure;
    }
    void configure(const std::string &url = "")
    {
        settings("<raiffeisenqr url=\"" + (url.empty() ? fake_.url() : url) +
                 "\" id=\"MA0000000001\" sec=\"rk\" account=\"40702-810\" ca=\"fakebank_ca.pem\" "
                 "period=\"1\" timeout=\"5\"/>\n");
    }
    int pay(const char *total, int operation, const char *payData = "")
    {
        amount_[0] = auth_[0] = rrn_[0] = '\0';
        Str_copy(payData_, payData, sizeof payData_);
        Str_copy(key_, "raiffeisenqr", sizeof key_);
        return OnlinePay_pay(ui_, "123", "Кофе", total, operation, 0, amount_, payData_, auth_, rrn_, key_);
    }
    fakebank::Fake fake_;
    char amount_[ONLINEPAY_AMOUNT_SIZE], payData_[ONLINEPAY_DATA_SIZE], auth_[ONLINEPAY_AUTH_SIZE],
        rrn_[ONLINEPAY_RRN_SIZE], key_[ONLINEPAY_KEY_SIZE];
};

} // namespace

TEST_F(RaiffeisenQrTest, SalePaidThenRefundedAfterTheBankConfirms)
{
    fake_.control("{\"paid_after\": 2, \"refund\": \"in_progress\", \"refund_polls\": 2}");
    configure();
    ASSERT_EQ(OnlinePay_initAll(ui_), 1);
    time_t before = time(nullptr);
    ASSERT_EQ(pay("1.45", 0), 0) << allBoxes();
    EXPECT_FALSE(exists(kOrderFile));
    fakebank::Fake::Journal j;
    fake_.journal(j);
    auto reg = j.find("/sbp/v1/qr/register");
    ASSERT_EQ(reg.size(), 1u);
    EXPECT_EQ(fakebank::member(reg[0], "checks/bearer"), "true");
    std::string raw = fakebank::member(reg[0], "raw");
    EXPECT_EQ(raw.rfind(u8"{\"account\":40702810,\"additionalInfo\":\"Кофе\",\"amount\":1.45,", 0), 0u) << raw;
    EXPECT_EQ(fakebank::member(reg[0], "body/currency"), "RUB");
    EXPECT_EQ(fakebank::member(reg[0], "body/qrType"), "QRDynamic");
    std::string order = fakebank::member(reg[0], "body/order");
    EXPECT_EQ(order.rfind("123_", 0), 0u);
    EXPECT_GE(atol(order.c_str() + 4), (long)before);
    EXPECT_EQ(std::string(payData_), fakebank::member(reg[0], "answer/qrId"));
    ASSERT_EQ(user_.qrs.size(), 1u);
    EXPECT_EQ(user_.qrs[0], fakebank::member(reg[0], "answer/payload"));
    EXPECT_EQ(j.find("/sbp/v2/qrs/", "GET").size(), 2u);

    // The refund is in progress at first: the wait box polls until the bank completes it.
    user_.leaveAlone = u8"ОЖИДАНИЕ ПОДТВЕРЖДЕНИЯ";
    std::string qr = payData_;
    ASSERT_EQ(pay("1.45", 2, qr.c_str()), 0) << allBoxes();
    EXPECT_TRUE(sawBox(u8"ОЖИДАНИЕ ПОДТВЕРЖДЕНИЯ ВОЗРАТА ОТ БАНКА")) << allBoxes();
    fakebank::Fake::Journal j2;
    fake_.journal(j2);
    auto refund = j2.find("/sbp/v1/refund", "POST");
    ASSERT_EQ(refund.size(), 1u);
    EXPECT_EQ(fakebank::member(refund[0], "body/transactionId"), "9007199254740993");
    EXPECT_EQ(fakebank::member(refund[0], "body/refundId"), order + "_r");
    EXPECT_EQ(fakebank::member(refund[0], "body/amount"), "1.45");
    auto polls = j2.find("/sbp/v1/refund/" + order + "_r", "GET");
    ASSERT_GE(polls.size(), 2u);
    EXPECT_EQ(fakebank::member(polls.back(), "answer/refundStatus"), "COMPLETED");
}

TEST_F(RaiffeisenQrTest, RefundsThatAreNotConfirmedFail)
{
    fake_.control("{\"paid_after\": 1, \"refund\": \"declined\"}");
    configure();
    ASSERT_EQ(OnlinePay_initAll(ui_), 1);
    ASSERT_EQ(pay("2.00", 0), 0) << allBoxes();
    std::string qr = payData_;
    EXPECT_EQ(pay("2.00", 2, qr.c_str()), -1);
    EXPECT_TRUE(sawBox(u8"ВОЗВРАТ ОТКЛОНЕН БАНКОМ")) << allBoxes();

    // A part of the payment cannot be refunded: refused before anything is sent.
    user_.boxes.clear();
    EXPECT_EQ(pay("1.00", 2, qr.c_str()), -1);
    EXPECT_TRUE(sawBox(u8"ЧАСТИЧНЫЙ ВОЗВРАТ НЕ ПОДДЕРЖИВАЕТСЯ")) << allBoxes();
    fakebank::Fake::Journal j;
    fake_.journal(j);
    EXPECT_EQ(j.find("/sbp/v1/refund", "POST").size(), 1u);

    // The user stops waiting for an unconfirmed refund: it does not count as done.
    fake_.control("{\"paid_after\": 1, \"refund\": \"in_progress\", \"refund_polls\": 1000}");
    ASSERT_EQ(pay("3.00", 0), 0) << allBoxes();
    qr = payData_;
    user_.boxes.clear();
    user_.answers = {IG_KEY_ESC, IG_KEY_ESC};
    EXPECT_EQ(pay("3.00", 2, qr.c_str()), -1);
    EXPECT_TRUE(sawBox(u8"ОЖИДАНИЕ ПОДТВЕРЖДЕНИЯ ВОЗРАТА ОТ БАНКА")) << allBoxes();
}

TEST_F(RaiffeisenQrTest, UnpaidSalesDeleteTheQrOrRefundIt)
{
    configure();
    ASSERT_EQ(OnlinePay_initAll(ui_), 1);

    // Expired: not accepted, then the QR is deleted.
    fake_.control("{\"paid_after\": 1, \"outcome\": \"expired\"}");
    EXPECT_EQ(pay("5", 0), -1);
    EXPECT_TRUE(sawBox(u8"ОПЛАТА Raiffeisen QR НЕ ПРИНЯТА")) << allBoxes();
    EXPECT_FALSE(exists(kOrderFile));
    fakebank::Fake::Journal j;
    fake_.journal(j);
    ASSERT_EQ(j.find("/sbp/v2/qrs/", "DELETE").size(), 1u);

    // Left by the user, but paid just as it was deleted: refunded, and the sale fails.
    fake_.control("{\"paid_after\": 1000, \"paid_on_delete\": true}");
    user_.escQr = 1;
    EXPECT_EQ(pay("5", 0), -1);
    fakebank::Fake::Journal j2;
    fake_.journal(j2);
    auto del = j2.find("/sbp/v2/qrs/", "DELETE");
    ASSERT_EQ(del.size(), 2u);
    EXPECT_EQ(fakebank::member(del[1], "answer/code"), "ERROR_WRONG_QR_STATUS");
    ASSERT_EQ(j2.find("/sbp/v1/refund", "POST").size(), 1u);
    EXPECT_FALSE(exists(kOrderFile));

    // A registration that fails deletes and refunds nothing.
    fake_.control("{\"http_error\": 500, \"fail_paths\": [\"register\"]}");
    user_.boxes.clear();
    EXPECT_EQ(pay("5", 0), -1);
    EXPECT_TRUE(sawBox(u8"ОШИБКА СЕТИ")) << allBoxes();
    fakebank::Fake::Journal j3;
    fake_.journal(j3);
    EXPECT_EQ(j3.find("/sbp/v2/qrs/", "DELETE").size(), 2u);
}

TEST_F(RaiffeisenQrTest, QrIdIsOneEscapedPathSegment)
{
    fake_.control("{}");
    configure();
    ASSERT_EQ(OnlinePay_initAll(ui_), 1);
    user_.defaultKey = IG_KEY_ESC;
    EXPECT_EQ(pay("1", 2, "../../refund/x y"), -1);
    fakebank::Fake::Journal j;
    fake_.journal(j);
    ASSERT_FALSE(j.entries.empty());
    EXPECT_EQ(fakebank::member(j.entries[0], "path"), "/sbp/v2/qrs/..%2F..%2Frefund%2Fx%20y");
    EXPECT_EQ(fakebank::member(j.entries[0], "checks/decoded_path"), "/sbp/v2/qrs/../../refund/x y");
}

TEST_F(RaiffeisenQrTest, QrLeftByAnInterruptionIsDeletedAtTheNextStart)
{
    fake_.control("{\"preset\": {\"ADPRESET1\": {\"state\": \"NEW\"}}}");
    configure();
    ASSERT_EQ(OnlinePay_saveOrderId("raiffeisenqr", "ADPRESET1", 41), 0);
    ASSERT_EQ(OnlinePay_initAll(ui_), 1);
    fakebank::Fake::Journal j;
    fake_.journal(j);
    auto del = j.find("/sbp/v2/qrs/ADPRESET1", "DELETE");
    EXPECT_EQ(del.size(), 1u);
    EXPECT_FALSE(exists(kOrderFile));

    // The service unreachable at start: the file stays.
    OnlinePay_freeAll();
    configure("https://127.0.0.1:1");
    ASSERT_EQ(OnlinePay_saveOrderId("raiffeisenqr", "ADPRESET2", 41), 0);
    user_.defaultKey = IG_KEY_ESC;
    ASSERT_EQ(OnlinePay_initAll(ui_), 1);
    EXPECT_TRUE(exists(kOrderFile));
    EXPECT_EQ(readFile(kOrderFile).size(), 41u);
}

TEST_F(RaiffeisenQrTest, SettingsOutOfRangeAreIgnoredAndTheDialogKeepsTheKeyAndAccount)
{
    fake_.control("{\"paid_after\": 1}");
    settings("<raiffeisenqr url=\"" + fake_.url() +
             "\" id=\"MA0000000001\" sec=\"rk\" account=\"40702810\" ca=\"fakebank_ca.pem\" timeout=\"90\" "
             "period=\"0\"/>\n");
    ASSERT_EQ(OnlinePay_initAll(ui_), 1);
    // The dialog shows the values in use (30 and 2); OK with nothing typed keeps key and account.
    user_.formKeys = {"\r"};
    OnlinePay_showMenu(ui_);
    ASSERT_EQ(user_.formScreens.size(), 1u);
    EXPECT_NE(user_.formScreens[0].find("[timeout] \"30\""), std::string::npos) << user_.formScreens[0];
    EXPECT_NE(user_.formScreens[0].find("[period] \"2\""), std::string::npos) << user_.formScreens[0];
    EXPECT_EQ(user_.formScreens[0].find("rk"), std::string::npos) << "the key is never shown";
    EXPECT_STREQ(Settings_getAttr("raiffeisenqr", "sec"), "rk");
    EXPECT_STREQ(Settings_getAttr("raiffeisenqr", "account"), "40702810");
    EXPECT_STREQ(Settings_getAttr("raiffeisenqr", "timeout"), "30");
    EXPECT_STREQ(Settings_getAttr("raiffeisenqr", "period"), "2");
}
