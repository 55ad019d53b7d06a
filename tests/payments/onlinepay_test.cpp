// The online payment framework without a bank: the per-terminal settings merge (inline items,
// the link file in CP1251, "sn" before "possn", no terminal serial, empty serials), the registry
// and its lookups, OnlinePay_pay without providers, the provider menu, amounts in kopecks and the
// order-id file.
#include <sys/stat.h>

#include "tests/payments/fake_bank.h"

#include "foundation/settings.h"

namespace {

class OnlinePayTest : public PayTest {
protected:
    std::string attr(const char *section, const char *name)
    {
        const char *v = Settings_getAttr(section, name);
        return v ? v : "<none>";
    }
};

} // namespace

TEST_F(OnlinePayTest, InlineItemOfTheKktSerialWinsAndTheLinkFileIsNotRead)
{
    writeFile("/data/app/VODUVIR/data/onlinepay.xml",
              "<x><sberqr><t sn=\"0012345678901234\" id=\"from-file\"/></sberqr></x>");
    settings("<sberqr url=\"u\"><item possn=\"TS00001234\" id=\"by-pos\"/>"
             "<item sn=\"0012345678901234\" id=\"by-kkt\" sec=\"s1\"/></sberqr>\n");
    OnlinePay_loadSettings();
    EXPECT_EQ(attr("sberqr", "id"), "by-kkt");
    EXPECT_EQ(attr("sberqr", "sec"), "s1");
    EXPECT_EQ(attr("sberqr", "url"), "u");
}

TEST_F(OnlinePayTest, LinkFileSuppliesTheTerminalsSettingsInUtf8)
{
    // CP1251 bytes in the link file; the last matching element counts; "possn" matches also
    // when "sn" names another KKT.
    std::string cp1251Title = "\xCC\xE0\xE3\xE0\xE7\xE8\xED"; // "Магазин"
    writeFile("/data/app/VODUVIR/data/onlinepay.xml",
              "<?xml version=\"1.0\" encoding=\"windows-1251\"?><all>"
              "<sendy><t possn=\"OTHER\" uid=\"0000000000000000\"/>"
              "<t possn=\"TS00001234\" uid=\"1111111111111111\" extra=\"first\"/>"
              "<t sn=\"9999\" possn=\"TS00001234\" uid=\"2222222222222222\" shop=\"" + cp1251Title + "\"/></sendy>"
              "<tinkoffqr><t sn=\"\" id=\"empty-sn\"/></tinkoffqr></all>");
    writeFile("/data/app/VODUVIR/data/tk.xml", "<a><tinkoffqr><t sn=\"\" id=\"never\"/></tinkoffqr></a>");
    settings("<sendy server=\"s\"/>\n<tinkoffqr link=\"tk.xml\"/>\n<raiffeisenqr/>\n");
    OnlinePay_loadSettings();
    EXPECT_EQ(attr("sendy", "uid"), "2222222222222222");
    EXPECT_EQ(attr("sendy", "shop"), u8"Магазин");
    EXPECT_EQ(attr("sendy", "extra"), "<none>"); // only the last match counts
    EXPECT_EQ(attr("tinkoffqr", "id"), "<none>");

    // An empty KKT serial never matches an empty "sn".
    PayTest::Str_copyKkt("");
    OnlinePay_loadSettings();
    EXPECT_EQ(attr("tinkoffqr", "id"), "<none>");
    EXPECT_EQ(attr("raiffeisenqr", "id"), "<none>");
}

TEST_F(OnlinePayTest, WithoutTheTerminalSerialNothingIsMerged)
{
    writeFile("/sim/properties", "");
    settings("<sberqr><item sn=\"0012345678901234\" id=\"by-kkt\"/></sberqr>\n");
    OnlinePay_loadSettings();
    EXPECT_EQ(attr("sberqr", "id"), "<none>");
}

TEST_F(OnlinePayTest, RegistryFindsByKeyAndPayNeedsAProvider)
{
    settings("");
    EXPECT_EQ(OnlinePay_initAll(ui_), 0);
    EXPECT_EQ(OnlinePay_find(nullptr), nullptr);
    char amount[25], data[73] = "", auth[17], rrn[17] = "", key[256] = "";
    EXPECT_EQ(OnlinePay_pay(ui_, "", "", "1", 0, 0, amount, data, auth, rrn, key), -1);
    EXPECT_TRUE(sawBox(u8"ОНЛАЙН ПЛАТЕЖИ НЕ НАСТРОЕНЫ")) << allBoxes();
    user_.boxes.clear();
    OnlinePay_showMenu(ui_);
    EXPECT_TRUE(sawBox(u8"ОНЛАЙН ПЛАТЕЖИ НЕ НАСТРОЕНЫ")) << allBoxes();

    // Sections make providers, in the fixed order; lookups by exact key.
    settings("<sendy server=\"https://x\" uid=\"1\"/>\n<sberqr url=\"https://x\"/>\n");
    ASSERT_EQ(OnlinePay_initAll(ui_), 2);
    EXPECT_STREQ(OnlinePay_at(0)->GetName(), "sberqr");
    EXPECT_STREQ(OnlinePay_at(1)->GetName(), "sendy");
    EXPECT_EQ(OnlinePay_find(""), OnlinePay_at(0));
    EXPECT_EQ(OnlinePay_find("sendy"), OnlinePay_at(1));
    EXPECT_EQ(OnlinePay_find("Sendy"), nullptr);
    EXPECT_EQ(OnlinePay_find("tinkoffqr"), nullptr);
    EXPECT_STREQ(OnlinePay_at(0)->GetTitle(), "ПлатиQR");
    // Deleting through the base pointer runs the provider's destructor (checked by ASan).
    OnlinePay *p = OnlinePay_newSendyQR(nullptr);
    delete p;

    // The menu lists both titles; leaving it ends it.
    user_.formKeys = {"\x1b"};
    OnlinePay_showMenu(ui_);
    ASSERT_EQ(user_.formScreens.size(), 1u);
    EXPECT_NE(user_.formScreens[0].find(u8"ОНЛАЙН ПЛАТЕЖИ"), std::string::npos) << user_.formScreens[0];
    EXPECT_NE(user_.formScreens[0].find(u8"ПлатиQR"), std::string::npos);
    EXPECT_NE(user_.formScreens[0].find("Sendy"), std::string::npos);
}

TEST_F(OnlinePayTest, ProviderMenuListsTheProvidersAndOpensTheChosenService)
{
    settings("<sberqr url=\"https://x\" id=\"i\" sec=\"s\"/>\n<tinkoffqr url=\"https://y\" id=\"TK\" sec=\"pw\"/>\n");
    ASSERT_EQ(OnlinePay_initAll(ui_), 2);
    // Down to the second title, Enter opens its settings dialog, Esc leaves it, Esc the menu.
    user_.formKeys = {"\x02\r", "\x1b", "\x1b"};
    OnlinePay_showMenu(ui_);
    EXPECT_TRUE(user_.formKeys.empty());
    ASSERT_EQ(user_.formScreens.size(), 3u);
    EXPECT_NE(user_.formScreens[1].find(u8"НАСТРОЙКИ Tinkoff EACQ"), std::string::npos) << user_.formScreens[1];
    EXPECT_NE(user_.formScreens[2].find(u8"ОНЛАЙН ПЛАТЕЖИ"), std::string::npos);
}

TEST_F(OnlinePayTest, AmountsAreKopecksOfExactDecimalText)
{
    struct Case {
        const char *text;
        int64_t kopecks; // -1: refused
    } cases[] = {{"100", 10000}, {"1.5", 150},    {"1.45", 145},  {"0.01", 1},   {"150.00", 15000},
                 {"1.", 100},    {".5", 50},      {"1.005", -1},  {"-1", -1},    {"1e3", -1},
                 {"0", -1},      {"0.00", -1},    {"", -1},       {".", -1},     {"1.2.3", -1},
                 {"1 ", -1},     {"+1", -1},      {"999999999999.99", 99999999999999},
                 {"1234567890123456", -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        int64_t k = 7;
        int rc = OnlinePay_toKopecks(c.text, &k);
        if (c.kopecks < 0) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(k, 7);
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(k, c.kopecks);
        }
    }
    EXPECT_EQ(OnlinePay_toKopecks(nullptr, nullptr), -1);
}

TEST_F(OnlinePayTest, OrderIdFileIsAFixedRecordOwnerOnly)
{
    char id[64];
    EXPECT_EQ(OnlinePay_loadOrderId("tinkoffqr", id, sizeof id), 0);
    ASSERT_EQ(OnlinePay_saveOrderId("tinkoffqr", "700001", 37), 0);
    std::string rec = readFile("/data/app/VODUVIR/data/tinkoffqr_order_id");
    EXPECT_EQ(rec, std::string("700001") + std::string(31, '\0'));
    struct stat st;
    ASSERT_EQ(stat(hostPath("/data/app/VODUVIR/data/tinkoffqr_order_id").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(OnlinePay_loadOrderId("tinkoffqr", id, sizeof id), 1);
    EXPECT_STREQ(id, "700001");
    // An id longer than the record is cut, never overflowing it.
    ASSERT_EQ(OnlinePay_saveOrderId("tinkoffqr", std::string(80, 'x').c_str(), 37), 0);
    EXPECT_EQ(readFile("/data/app/VODUVIR/data/tinkoffqr_order_id"), std::string(36, 'x') + '\0');
    // A file of NUL bytes holds no order.
    writeFile("/data/app/VODUVIR/data/tinkoffqr_order_id", std::string(37, '\0'));
    EXPECT_EQ(OnlinePay_loadOrderId("tinkoffqr", id, sizeof id), 0);
    OnlinePay_removeOrderId("tinkoffqr");
    EXPECT_FALSE(exists("/data/app/VODUVIR/data/tinkoffqr_order_id"));
}
