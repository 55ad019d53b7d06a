// The link layer and the connection profiles against the simulated terminal network: time-out
// texts, profile reading, Ethernet (static and DHCP), Wi-Fi, the modem, the measured link state
// and the connection bracket. Everything runs without a UI object (no boxes, only codes).
#include "comms/conn.h"
#include "comms/connprofile.h"
#include "comms/sock.h"
#include "foundation/settings.h"
#include "platform/os/os.h"
#include "platform/os/os_net.h"
#include "tests/support/sandbox_fixture.h"

#include <cstring>
#include <string>

namespace {

class ConnTest : public SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        Conn_reset();
        Conn_forgetMeasurement();
    }
    void TearDown() override
    {
        Conn_reset();
        ConnSettings_clear();
        Settings_free();
        SandboxTest::TearDown();
    }
    // Writes "settings.xml" with the given profiles (and extra sections) and loads it.
    void settings(const std::string &conns, const std::string &extra = "")
    {
        writeFile("/data/app/VODUVIR/data/settings.xml",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<zentrova>\n<connections>\n" + conns +
                      "</connections>\n" + extra + "</zentrova>\n");
        ASSERT_NE(Settings_load(nullptr), nullptr);
    }
    mxml_node_t *profile(const std::string &xml)
    {
        settings(xml);
        return Conn_selectProfile(nullptr, nullptr, 0);
    }
    int route() { return OsNetGetRoute(); }
};

const char kEth[] = "<conn name=\"LAN\" type=\"ETH1\" dhcp=\"0\" ip=\"127.0.0.1\" mask=\"255.0.0.0\" gw=\"127.0.0.1\"/>\n";

} // namespace

TEST(ConnTimeout, TextsAndUnits)
{
    struct {
        const char *text;
        int def;
        int want;
    } cases[] = {
        {"45", 0, 45000},     {"1500", 0, 1500},     {"3s", 0, 3000},      {"3 s", 0, 3000},
        {"3S", 0, 3000},      {"500ms", 0, 1000},    {"2500 MS", 0, 2500}, {"10m", 7000, 7000},
        {"abc", 0, 45000},    {"abc", 2000, 2000},   {nullptr, 0, 45000},  {"", 5000, 5000},
        {"0", 0, 1000},       {"999", 0, 999000},    {"1000", 0, 1000},    {"5x", -1, 45000},
        {"99999999999", 0, 2147483647},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Str_parseTimeout(c.text, c.def), c.want) << (c.text ? c.text : "(null)") << " def " << c.def;
}

TEST_F(ConnTest, ProfileReaderKeysAndRefusals)
{
    ConnState st;
    settings("<conn name=\"W\" type=\"WIFI\" auth=\"WPA2\" encrypt=\"wep\" pass=\"k\"/>\n"
             "<conn name=\"W2\" type=\"WIFI\" apn=\"Office\" auth=\"WPA_WPA2\" encrypt=\"TKIP\" pass=\"secret\" timeout=\"5s\"/>\n"
             "<conn name=\"X\" type=\"eth1\"/>\n"
             "<conn name=\"G\" type=\"GPRS\" apn=\"internet\" login=\"u\" pass=\"p\" pin=\"1234\" slot=\"1\" dhcp=\"0\"/>\n"
             "<conn name=\"E\" type=\"WIFI\" apn=\"Corp\" auth=\"WPA2_EAP\" pass=\"pw\" eap_id=\"me\" eap_ca=\"ca.pem\"/>\n");
    // A Wi-Fi profile without its SSID, and an unknown type, are refused.
    EXPECT_EQ(ConnState_read(Conn_selectProfile(nullptr, "W", 0), &st), -1);
    EXPECT_EQ(ConnState_read(Conn_selectProfile(nullptr, "X", 0), &st), -1);
    EXPECT_EQ(ConnState_read(nullptr, &st), -1);

    ASSERT_EQ(ConnState_read(Conn_selectProfile(nullptr, "W2", 0), &st), 0);
    EXPECT_EQ(st.type, CONN_WIFI);
    EXPECT_STREQ(st.wifi.Ssid, "Office");
    EXPECT_EQ(st.wifi.Auth, 7);
    EXPECT_EQ(st.wifi.Encrypt, 0x20);
    EXPECT_STREQ(st.wifi.Key.Psk.Key, "secret");
    EXPECT_EQ(st.wifi.Key.Psk.KeyLen, 6);
    EXPECT_EQ(st.timeout, 5000);
    EXPECT_EQ(st.dhcp, 1);

    ASSERT_EQ(ConnState_read(Conn_selectProfile(nullptr, "G", 0), &st), 0);
    EXPECT_EQ(st.type, CONN_GPRS);
    EXPECT_STREQ(st.apn, "internet");
    EXPECT_STREQ(st.simPin, "1234");
    EXPECT_EQ(st.dhcp, 0);
    EXPECT_EQ(st.simSlot, 0) << "one SIM socket: the slot is not read";
    ASSERT_EQ(OsRegSetValue("ro.fac.simsocket", "2"), 0);
    ASSERT_EQ(ConnState_read(Conn_selectProfile(nullptr, "G", 0), &st), 0);
    EXPECT_EQ(st.simSlot, 1);

    ASSERT_EQ(ConnState_read(Conn_selectProfile(nullptr, "E", 0), &st), 0);
    EXPECT_EQ(st.wifi.Auth, 10);
    EXPECT_STREQ(st.wifi.Key.Eap.Password, "pw");
    EXPECT_STREQ(st.wifi.Key.Eap.Identity, "me");
    EXPECT_STREQ(st.wifi.Key.Eap.CaCert, "/data/app/VODUVIR/data/ca.pem");
}

TEST_F(ConnTest, ProfileChoiceWithoutUi)
{
    settings("<conn type=\"ETH1\"/>\n<conn name=\"B\" type=\"ETH1\"/>\n");
    EXPECT_EQ(Conn_countProfiles(), 2);
    mxml_node_t *first = Conn_selectProfile(nullptr, nullptr, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(mxmlElementGetAttr(first, "name"), nullptr);
    mxml_node_t *b = Conn_selectProfile(nullptr, "B", 0);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(mxmlElementGetAttr(b, "name"), "B");
    // No match without a UI: the first profile.
    EXPECT_EQ(Conn_selectProfile(nullptr, "nothing", 0), first);
}

TEST_F(ConnTest, NoConnectionsSection)
{
    writeFile("/data/app/VODUVIR/data/settings.xml", "<?xml version=\"1.0\"?>\n<zentrova><shift/></zentrova>\n");
    ASSERT_NE(Settings_load(nullptr), nullptr);
    EXPECT_EQ(Conn_countProfiles(), 0);
    EXPECT_EQ(Conn_selectProfile(nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(Conn_open(nullptr, nullptr), -1);
    EXPECT_EQ(Conn_isUp(), 0);
}

TEST_F(ConnTest, StaticEthernetComesUpRoutedAndMeasured)
{
    settings(kEth);
    EXPECT_EQ(Conn_getLinkState(), -1);
    ASSERT_EQ(Conn_open(nullptr, nullptr), 0);
    EXPECT_EQ(Conn_isUp(), 1);
    EXPECT_EQ(Conn_isGprs(), 0);
    EXPECT_STREQ(Conn_getIp(), "127.0.0.1");
    EXPECT_STREQ(Conn_getName(), "LAN");
    EXPECT_EQ(Conn_getTimeout(), 45000);
    EXPECT_EQ(route(), OS_NET_LINK_ETH);
    // Each step is logged under the function's name.
    std::string log = readFile("/data/qf/qfserver.log");
    EXPECT_NE(log.find("Conn_startTCPIP: initializing"), std::string::npos) << log;
    EXPECT_NE(log.find("Conn_startTCPIP: success 127.0.0.1,255.0.0.0,127.0.0.1,"), std::string::npos) << log;
    // Measured by the link layer itself, with no status-line indicator drawn.
    EXPECT_EQ(Conn_getLinkState(), 100);
    EXPECT_EQ(Conn_drawIndicator(nullptr), 100);
    // The cable is pulled.
    writeFile("/sys/class/net/eth1/carrier", "0\n");
    Conn_forgetMeasurement();
    EXPECT_EQ(Conn_getLinkState(), -1);
    EXPECT_EQ(Conn_getSignal(), CONN_SIGNAL_NOT_CONNECTED);

    Conn_close();
    EXPECT_EQ(Conn_isUp(), 0);
    EXPECT_EQ(Conn_getTimeout(), 0);
    EXPECT_STREQ(Conn_getName(), "LAN") << "the last profile name survives the close";
    EXPECT_EQ(Conn_getLinkState(), -1);
}

TEST_F(ConnTest, DhcpEthernetAndItsFailures)
{
    settings("<conn name=\"D\" type=\"ETH1\" timeout=\"2s\"/>\n");
    writeFile("/sim/net", "dhcp_busy=2\ndhcp_ip=127.0.0.2\n");
    ASSERT_EQ(Conn_open(nullptr, "D"), 0);
    EXPECT_STREQ(Conn_getIp(), "127.0.0.2");
    EXPECT_EQ(Conn_state()->dhcp, 1);
    Conn_close();

    writeFile("/sim/net", "dhcp_busy=1\ndhcp_result=-3313\n");
    EXPECT_EQ(Conn_open(nullptr, "D"), -11);
    EXPECT_EQ(Conn_isUp(), 0);

    // A DHCP client that never answers is given up after the profile time-out.
    writeFile("/sim/net", "dhcp_busy=1000000\n");
    EXPECT_EQ(Conn_open(nullptr, "D"), -11);
    EXPECT_EQ(Conn_state()->type, CONN_NONE);

    writeFile("/sim/net", "start_dhcp_result=-3313\n");
    EXPECT_EQ(Conn_open(nullptr, "D"), -10);
    writeFile("/sim/net", "route_result=-3320\n");
    EXPECT_EQ(Conn_open(nullptr, "D"), -13);
    EXPECT_EQ(Conn_isUp(), 0);
}

TEST_F(ConnTest, StaticConfigurationRefused)
{
    settings("<conn name=\"S\" type=\"ETH1\" dhcp=\"0\" ip=\"127.0.0.999\"/>\n");
    EXPECT_EQ(Conn_open(nullptr, nullptr), -12);
    EXPECT_EQ(Conn_isUp(), 0);
}

TEST_F(ConnTest, BracketClosesOnlyTheLinkItOpened)
{
    settings(kEth);
    // Nothing up: the bracket brings the link up and closes it afterwards.
    int was = Conn_ensureDefault(nullptr);
    EXPECT_EQ(was, 0);
    EXPECT_EQ(Conn_isUp(), 1);
    Conn_routeOrClose(was);
    EXPECT_EQ(Conn_isUp(), 0);

    // A link that was up stays up; its route is put back.
    ASSERT_EQ(Conn_open(nullptr, nullptr), 0);
    was = Conn_ensure(nullptr, 0);
    EXPECT_EQ(was, 1);
    ASSERT_EQ(OsNetSetConfig(OS_NET_LINK_WIFI, "127.0.0.3", "255.0.0.0", "", ""), 0);
    ASSERT_EQ(OsNetSetRoute(OS_NET_LINK_WIFI), 0); // the job moved the route elsewhere
    Conn_routeOrClose(was);
    EXPECT_EQ(Conn_isUp(), 1);
    EXPECT_EQ(route(), OS_NET_LINK_ETH);

    // A failed bracket changes nothing when no link is up.
    Conn_close();
    Conn_routeOrClose(-1);
    EXPECT_EQ(Conn_isUp(), 0);
}

TEST_F(ConnTest, BracketPrefersTheOfdProfile)
{
    settings(std::string(kEth) + "<conn name=\"OFD\" type=\"ETH1\" dhcp=\"0\" ip=\"127.0.0.4\"/>\n");
    Settings_setAttr("shift", "x", "1");
    mxml_node_t *shift = Settings_findNode("shift");
    ASSERT_NE(shift, nullptr);
    mxml_node_t *ofd = mxmlNewElement(shift, "ofd");
    mxmlElementSetAttr(ofd, "name", "OFD");
    EXPECT_EQ(Conn_ensure(nullptr, 0), 0);
    EXPECT_STREQ(Conn_getName(), "OFD");
    EXPECT_STREQ(Conn_getIp(), "127.0.0.4");
    Conn_routeOrClose(0);
    EXPECT_EQ(Conn_isUp(), 0);
}

TEST_F(ConnTest, WifiScanKeyAndAssociation)
{
    writeFile("/sim/wifi", "connect_polls=2\nap=Office;9;16;secret;-60\n");
    settings("<conn name=\"Other\" type=\"WIFI\" apn=\"Elsewhere\"/>\n"
             "<conn name=\"NoKey\" type=\"WIFI\" apn=\"Office\" auth=\"WPA2\"/>\n"
             "<conn name=\"Scan\" type=\"WIFI\" apn=\"Office\" pass=\"secret\"/>\n"
             "<conn name=\"Bad\" type=\"WIFI\" apn=\"Office\" auth=\"WPA2\" pass=\"wrong\" timeout=\"2s\"/>\n");
    // The SSID is not among those found: no password asked, no connect tried.
    EXPECT_EQ(Conn_open(nullptr, "Other"), -22);
    // A WPA2 profile without a key and without a UI fails before any connect.
    EXPECT_EQ(Conn_open(nullptr, "NoKey"), -1);
    EXPECT_FALSE(exists("/sim/wifi.log"));
    EXPECT_EQ(Conn_open(nullptr, "Bad"), -23);
    EXPECT_EQ(Conn_isUp(), 0);

    ASSERT_EQ(Conn_open(nullptr, "Scan"), 0);
    EXPECT_EQ(Conn_state()->wifi.Auth, 9) << "learnt from the scan";
    EXPECT_EQ(Conn_state()->wifi.Encrypt, 16);
    EXPECT_EQ(route(), OS_NET_LINK_WIFI);
    EXPECT_EQ(Conn_getLinkState(), 40) << "-60 dBm";
    EXPECT_EQ(readFile("/data/qf/qfserver.log").find("secret"), std::string::npos) << "no key in the log";

    // The access point goes: the check repeats the start, which fails; the record stays, the
    // bracket still says the link was up, but the link is not reported alive.
    writeFile("/sim/wifi", "ap=Guest;1;0;;-80\n");
    EXPECT_EQ(Conn_check(nullptr, 0), -23);
    EXPECT_EQ(Conn_isUp(), 1);
    EXPECT_STREQ(Conn_state()->wifi.Ssid, "Office");
    EXPECT_EQ(Conn_ensure(nullptr, 0), 1);
    EXPECT_EQ(Conn_getLinkState(), -1);
    // It comes back: a forced repeat succeeds and the link is alive again.
    writeFile("/sim/wifi", "connect_polls=0\nap=Office;9;16;secret;-30\n");
    EXPECT_EQ(Conn_check(nullptr, 1), 0);
    EXPECT_EQ(Conn_getLinkState(), 70);
    Conn_close();
    EXPECT_EQ(Conn_isUp(), 0);
}

TEST_F(ConnTest, GprsAlreadyLoggedInIsOnlyRouted)
{
    writeFile("/sim/modem", "logged_in=1\nsignal=3\nip=127.0.0.5\n");
    settings("<conn name=\"M\" type=\"GPRS\" apn=\"internet\" pin=\"1234\"/>\n");
    ASSERT_EQ(Conn_open(nullptr, nullptr), 0);
    EXPECT_EQ(Conn_isGprs(), 1);
    EXPECT_STREQ(Conn_getIp(), "127.0.0.5");
    EXPECT_EQ(route(), OS_NET_LINK_WL);
    EXPECT_FALSE(exists("/sim/modem.log")) << "no log-in ran";
    EXPECT_EQ(Conn_getLinkState(), 60);
    Conn_close();
    EXPECT_NE(readFile("/sim/modem.log").find("logout"), std::string::npos);
    EXPECT_NE(OsWlCheck(), 0);
}

TEST_F(ConnTest, GprsLoginTriesAndSignal)
{
    settings("<conn name=\"M\" type=\"GPRS\" apn=\"internet\" pin=\"1234\" timeout=\"20s\"/>\n"
             "<conn name=\"NoPin\" type=\"GPRS\" apn=\"internet\"/>\n");
    writeFile("/sim/modem", "pin=1234\n");
    EXPECT_EQ(Conn_open(nullptr, "NoPin"), -32);

    // Five refusals end the start even with time left.
    writeFile("/sim/modem", "pin=1234\nlogin=-3510\n");
    EXPECT_EQ(Conn_open(nullptr, "M"), -33);
    std::string log = readFile("/sim/modem.log");
    size_t logins = 0;
    for (size_t p = log.find("login "); p != std::string::npos; p = log.find("login ", p + 1))
        logins++;
    EXPECT_EQ(logins, 5u);
    EXPECT_EQ(Conn_isUp(), 0);

    // Refusals with -1011 do not count; a busy answer is followed by checks.
    writeFile("/sim/modem.log", "");
    writeFile("/sim/modem", "pin=1234\nlogin=-1011,-1011,-3510,-3510,-3510,1,0\nlogin_busy=2\nsignal=0\n");
    ASSERT_EQ(Conn_open(nullptr, "M"), 0);
    log = readFile("/sim/modem.log");
    logins = 0;
    for (size_t p = log.find("login "); p != std::string::npos; p = log.find("login ", p + 1))
        logins++;
    EXPECT_EQ(logins, 6u);
    EXPECT_EQ(log.find("1234"), std::string::npos) << "the PIN never reaches a log";
    std::string qf = readFile("/data/qf/qfserver.log");
    EXPECT_NE(qf.find("Conn_startGPRS: initializing 0,****,internet"), std::string::npos) << qf;
    EXPECT_NE(qf.find("Conn_startGPRS: fail after 5 attempts OsWlLogin -3510"), std::string::npos) << qf;
    EXPECT_EQ(qf.find("1234"), std::string::npos) << "the PIN never reaches a log";
    // A signal of 0: the word is 0x1000, the link is lost.
    EXPECT_EQ(Conn_getLinkState(), -1);
    EXPECT_EQ(Conn_drawIndicator(nullptr), CONN_SIGNAL_NOT_CONNECTED);
    Conn_close();
}

TEST_F(ConnTest, BusyModemWaitsAreBoundedByTheProfile)
{
    // The modem answers "logging out" for ever: the start gives up after the profile time-out,
    // and so does the tear-down.
    writeFile("/sim/modem", "check=2\n");
    settings("<conn name=\"M\" type=\"GPRS\" apn=\"internet\" timeout=\"1s\"/>\n");
    uint32_t start = OsGetTickCount();
    EXPECT_EQ(Conn_open(nullptr, nullptr), -33);
    EXPECT_LT(OsGetTickCount() - start, 20000u);
    EXPECT_EQ(Conn_isUp(), 0);
}

TEST_F(ConnTest, BluetoothIsNotAvailable)
{
    settings("<conn name=\"BT\" type=\"BluetoothCOM\"/>\n");
    EXPECT_LT(Conn_open(nullptr, nullptr), 0);
    EXPECT_EQ(Conn_isUp(), 0);
    EXPECT_EQ(Conn_getLinkState(), -1);
}

TEST_F(ConnTest, ResetWithNoLinkOnlyClears)
{
    Conn_state()->timeout = 1234;
    Conn_reset();
    EXPECT_EQ(Conn_state()->timeout, 0);
    EXPECT_EQ(Conn_isUp(), 0);
    EXPECT_EQ(Conn_check(nullptr, 1), -1);
}

TEST_F(ConnTest, OneProfileIsAppliedWithoutAMenu)
{
    settings("<conn name=\"LAN\" type=\"ETH1\" dhcp=\"0\" ip=\"127.0.0.1\" mode=\"Client\" ssl=\"0\"/>\n");
    EXPECT_EQ(Conn_chooseMenu(nullptr, 1), 0);
    EXPECT_EQ(Conn_isUp(), 1);
    EXPECT_STREQ(Conn_getName(), "LAN");
    EXPECT_EQ(Conn_isClientMode(), 1);
    EXPECT_EQ(ConnSettings_get()->tlsOn, 0);
}

TEST_F(ConnTest, TlsProfileWhoseCertificateIsMissingIsRefused)
{
    settings("<conn name=\"T\" type=\"ETH1\" dhcp=\"0\" ip=\"127.0.0.1\" ssl=\"1\" ssl_type=\"TLS12\" "
             "ssl_servercert=\"missing.pem\" ssl_serverkey=\"missing.key\"/>\n");
    EXPECT_EQ(Conn_apply(nullptr, Conn_selectProfile(nullptr, nullptr, 0)), -1);
    EXPECT_EQ(Conn_isUp(), 1) << "the link stays up; the caller closes it";
}
