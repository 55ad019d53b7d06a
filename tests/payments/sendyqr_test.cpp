// The Sendy provider against the fake Sendy service, which checks each request's ECDSA signature
// with the terminal's registered public key (openssl dgst -verify) and signs its answers: a sale
// with a scanned code (invoice asked first, then paid), codes of the wrong form, a refused payment,
// a payment whose answer was lost and that is still processing, retries after Errno 503, the
// re-sync after Errno 405, increasing invoice numbers, and the activation with its key files.
#include <fcntl.h>
#include <sys/types.h>

#include <algorithm>
#include <sys/stat.h>

#include "tests/payments/fake_bank.h"

#include "devices/scan.h"
#include "foundation/datetime.h"
#include "foundation/str.h"
#include "payments/card.h"

namespace {

const char kCode[] = "12345678901234567890123456";
const char kPriv[] = "/data/app/VODUVIR/data/sendy_private.pem";
const char kPub[] = "/data/app/VODUVIR/data/sendy_public.pem";

class SendyTest : public PayTest {
protected:
    void SetUp() override
    {
        PayTest::SetUp();
        writeFile("/sim/properties", "ro.fac.sn=TS00001234\nro.fac.barcode=1\n");
        ASSERT_EQ(mkfifo(hostPath("/sim/scanner").c_str(), 0600), 0);
        user_.scanFd = open(hostPath("/sim/scanner").c_str(), O_RDWR | O_NONBLOCK);
        ASSERT_GE(user_.scanFd, 0);
    }
    void TearDown() override
    {
        Scan_stop();
        if (user_.scanFd >= 0)
            close(user_.scanFd);
        PayTest::TearDown();
    }
    // Keys of an activated terminal (the fake knows the public key) and the settings.
    void activated(bool withKeys = true)
    {
        if (withKeys) {
            ASSERT_EQ(Peer_sh("openssl ecparam -name prime256v1 -genkey -noout -out '" +
                                   hostPath(kPriv) + "' && openssl ec -in '" + hostPath(kPriv) +
                                   "' -pubout -out '" + hostPath(kPub) + "'"),
                      0);
        }
        ASSERT_TRUE(fake_.start("sendy", hostPath(kPub))) << fake_.failure;
        settings("<cardmodule log=\"1\"/>\n<sendy server=\"" + fake_.url() +
                 "/pos\" uid=\"1234567890123456\" ca=\"fakebank_ca.pem\" timeout=\"5\" log=\"1\"/>\n");
        Card_init(nullptr);
        ASSERT_EQ(OnlinePay_initAll(ui_), 1);
    }
    int pay(const char *code, const char *total = "150.00")
    {
        user_.scanText = code;
        amount_[0] = payData_[0] = '\0';
        Str_copy(key_, "sendy", sizeof key_);
        return OnlinePay_pay(ui_, "", "", total, 0, 0, amount_, payData_, auth_, rrn_, key_);
    }
    std::vector<std::string> requests()
    {
        fakebank::Fake::Journal j;
        fake_.journal(j);
        std::vector<std::string> out;
        for (json_object *e : j.entries)
            out.push_back(fakebank::member(e, "body/Request"));
        return out;
    }
    fakebank::Fake fake_;
    char amount_[ONLINEPAY_AMOUNT_SIZE], payData_[ONLINEPAY_DATA_SIZE], auth_[ONLINEPAY_AUTH_SIZE] = "",
        rrn_[ONLINEPAY_RRN_SIZE] = "", key_[ONLINEPAY_KEY_SIZE];
};

} // namespace

TEST_F(SendyTest, SaleAsksForTheInvoiceThenPaysItSigned)
{
    fake_.control("{}");
    activated();
    ASSERT_EQ(pay(kCode), 0) << allBoxes();
    EXPECT_STREQ(amount_, "150.00");
    fakebank::Fake::Journal j;
    fake_.journal(j);
    ASSERT_EQ(requests(), (std::vector<std::string>{"pos/service/settings", "pos/invoice/get",
                                                     "pos/payment/offline"}));
    json_object *paid = j.entries[2];
    EXPECT_EQ(fakebank::member(paid, "body/Amount"), "15000");
    EXPECT_EQ(fakebank::member(paid, "body/Token"), kCode);
    EXPECT_EQ(fakebank::member(paid, "body/Subject"), "1234567890123456");
    std::string invoice = fakebank::member(paid, "body/Invoice");
    EXPECT_EQ(fakebank::member(j.entries[1], "body/Invoice"), invoice);
    EXPECT_EQ(std::string(payData_), std::string("SENDY_") + kCode + "_" + invoice);
    for (json_object *e : j.entries) {
        EXPECT_EQ(fakebank::member(e, "checks/signature"), "true");
        EXPECT_EQ(fakebank::member(e, "checks/x_timeout"), "5");
        EXPECT_EQ(fakebank::member(e, "path"), "/pos");
    }
    // The clock in the invoice: year % 100 in the top byte, then month ... second.
    unsigned long long inv = strtoull(invoice.c_str(), nullptr, 10);
    OsDateTime t;
    Time_getOsTime(&t);
    EXPECT_EQ((int)(inv >> 40), t.year % 100);
    EXPECT_EQ((int)((inv >> 32) & 0xFF), t.month);

    // The payment code stays out of the log.
    std::string log = readFile("/data/app/VODUVIR/data/card.log");
    EXPECT_NE(log.find("pos/payment/offline"), std::string::npos);
    EXPECT_EQ(log.find(kCode), std::string::npos);

    // A second sale in the same second gets a greater invoice.
    ASSERT_EQ(pay(kCode, "1"), 0) << allBoxes();
    fakebank::Fake::Journal j2;
    fake_.journal(j2);
    unsigned long long second = strtoull(fakebank::member(j2.entries.back(), "body/Invoice").c_str(), nullptr, 10);
    EXPECT_GT(second, inv);
    EXPECT_EQ(fakebank::member(j2.entries.back(), "body/Amount"), "100");
}

TEST_F(SendyTest, CodesOfTheWrongFormAndRefusedPaymentsFail)
{
    fake_.control("{\"outcome\": \"refused\"}");
    activated();
    for (const char *bad : {"1234567890123456789012345", "1234567890123456789012345A"}) {
        SCOPED_TRACE(bad);
        user_.boxes.clear();
        EXPECT_EQ(pay(bad), -1);
        EXPECT_TRUE(sawBox(u8"НЕПРАВИЛЬНЫЙ ФОРМАТ КОДА")) << allBoxes();
    }
    EXPECT_TRUE(requests().empty());
    user_.boxes.clear();
    EXPECT_EQ(pay(kCode), -1);
    EXPECT_TRUE(sawBox(u8"ОПЛАТА НЕ УДАЛАСЬ")) << allBoxes();
    EXPECT_EQ(requests().back(), "pos/invoice/get");
}

TEST_F(SendyTest, LostAnswerIsFoundByTheInvoiceAndProcessingIsAskedAgain)
{
    fake_.control("{\"offline_lost\": true, \"processing\": 2}");
    activated();
    ASSERT_EQ(pay(kCode), 0) << allBoxes();
    std::vector<std::string> r = requests();
    ASSERT_EQ(r.size(), 6u);
    EXPECT_EQ(r[2], "pos/payment/offline");
    EXPECT_EQ(r[3], "pos/invoice/get"); // processing
    EXPECT_EQ(r[5], "pos/invoice/get"); // paid
    EXPECT_EQ(std::count(r.begin(), r.end(), "pos/payment/offline"), 1) << "never paid twice";

    // Processing for good: reported as unknown, neither failed nor paid.
    fake_.control("{\"offline_lost\": true, \"processing\": 1000}");
    user_.boxes.clear();
    EXPECT_EQ(pay(kCode), -1);
    EXPECT_TRUE(sawBox(u8"СОСТОЯНИЕ ОПЛАТЫ НЕИЗВЕСТНО")) << allBoxes();
    EXPECT_FALSE(sawBox(u8"ОПЛАТА НЕ УДАЛАСЬ"));
}

TEST_F(SendyTest, BusyServiceIsRetriedAnd405ResyncsTheNextRequest)
{
    fake_.control("{\"errno_first\": [0, 503]}");
    activated();
    uint32_t start = OsGetTickCount();
    ASSERT_EQ(pay(kCode), 0) << allBoxes();
    EXPECT_GE(OsGetTickCount() - start, 10000u);
    EXPECT_EQ(requests(), (std::vector<std::string>{"pos/service/settings", "pos/invoice/get",
                                                     "pos/invoice/get", "pos/payment/offline"}));

    fake_.control("{\"errno_first\": [0, 0, 0, 0, 405]}");
    user_.boxes.clear();
    EXPECT_EQ(pay(kCode), -1);
    EXPECT_TRUE(sawBox(u8"ОШИБКА 405")) << allBoxes();
    ASSERT_EQ(pay(kCode), 0) << allBoxes();
    std::vector<std::string> r = requests();
    ASSERT_GE(r.size(), 8u);
    EXPECT_EQ(r[4], "pos/invoice/get");   // answered 405
    EXPECT_EQ(r[5], "pos/service/settings");
    EXPECT_EQ(r[6], "pos/invoice/get");
}

TEST_F(SendyTest, ActivationReplacesTheKeysOnlyWhenTheServiceTookThem)
{
    fake_.control("{\"secret\": \"87654321\"}");
    activated(false); // no keys yet: nothing can be signed
    // Wrong code first: the service refuses, no key file appears.
    // Menu: АКТИВАЦИЯ; the dialog: the stored number stays, the code typed; the menu left.
    user_.formKeys = {"\r", "\x02" "12345678\r", "\x1b"};
    OnlinePay_at(0)->Service(ui_);
    EXPECT_TRUE(sawBox(u8"ОШИБКА 300")) << allBoxes();
    EXPECT_FALSE(exists(kPriv));
    EXPECT_FALSE(exists(std::string(kPriv) + ".new"));

    user_.boxes.clear();
    user_.formKeys = {"\r", "\x02" "87654321\r", "\x1b"};
    OnlinePay_at(0)->Service(ui_);
    EXPECT_TRUE(sawBox(u8"АКТИВАЦИЯ ВЫПОЛНЕНА")) << allBoxes();
    ASSERT_TRUE(exists(kPriv));
    struct stat st;
    ASSERT_EQ(stat(hostPath(kPriv).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    fakebank::Fake::Journal j;
    fake_.journal(j);
    json_object *last = j.entries.back();
    EXPECT_EQ(fakebank::member(last, "body/Request"), "pos/service/activate");
    EXPECT_EQ(fakebank::member(last, "checks/signature"), "true");
    EXPECT_EQ(fakebank::member(last, "body/Serial"), "0012345678901234");
    std::string pub = readFile(kPub);
    EXPECT_NE(pub.find(fakebank::member(last, "body/Key").substr(0, 40)), std::string::npos);
    EXPECT_EQ(readFile("/data/app/VODUVIR/data/card.log").find("87654321"), std::string::npos);

    // Signed with the new key, a sale goes through.
    fake_.control("{}");
    user_.boxes.clear();
    ASSERT_EQ(pay(kCode), 0) << allBoxes();
}

TEST_F(SendyTest, ActivationChecksTheNumberAndStatusShowsTheServiceSettings)
{
    activated(false);
    // A 15-digit number: refused, the dialog stays; leaving it stores nothing.
    std::string clear(16, '\x08');
    user_.formKeys = {"\r", clear + "123456789012345" "\x02" "12345678\r", "\x1b", "\x1b"};
    OnlinePay_at(0)->Service(ui_);
    EXPECT_TRUE(sawBox(u8"НОМЕР ТЕРМИНАЛА ДОЛЖЕН СОДЕРЖАТЬ 16 ЦИФР")) << allBoxes();
    EXPECT_STREQ(Settings_getAttr("sendy", "uid"), "1234567890123456");
    EXPECT_FALSE(exists(kPriv));
    for (const std::string &r : requests())
        EXPECT_NE(r, "pos/service/activate");

    // With keys: the status screen shows the service's settings.
    ASSERT_EQ(Peer_sh("openssl ecparam -name prime256v1 -genkey -noout -out '" + hostPath(kPriv) +
                           "'"),
              0);
    ASSERT_EQ(Peer_sh("openssl ec -in '" + hostPath(kPriv) + "' -pubout -out '" + hostPath(kPub) + "'"), 0);
    user_.formKeys = {"\x02\r", "\x1b", "\x1b"};
    OnlinePay_at(0)->Service(ui_);
    ASSERT_GE(user_.formScreens.size(), 2u);
    const std::string &info = user_.formScreens[user_.formScreens.size() - 2];
    EXPECT_NE(info.find(u8"Юр. лицо: ООО Ромашка"), std::string::npos) << info;
    EXPECT_NE(info.find(u8"Макс. платёж: не ограничен"), std::string::npos) << info;
    EXPECT_NE(info.find(u8"Платежи оффлайн: Да"), std::string::npos) << info;
    EXPECT_NE(info.find(u8"Последний номер чека: 7"), std::string::npos) << info;
}
