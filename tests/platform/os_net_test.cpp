// The simulated network of the OS layer: DHCP after a few polls, the recorded route, the scripted
// Wi-Fi access points and modem, and a fresh terminal for each sandbox root.
#include "platform/os/os_net.h"
#include "tests/support/sandbox_fixture.h"

#include <cstring>

// Several tests write a script under /sim, call the network functions and compare the returned
// codes with the files and values left behind. State builds up within a test: a link needs an
// address before it can carry the route, and a check call moves a started operation on by one
// poll. The number and order of the calls are therefore part of what is tested.
class OsNetTest : public SandboxTest {};

TEST_F(OsNetTest, DhcpIsBusyForScriptedPollsThenGivesLoopback)
{
    // A value of 2 gives two checks that answer 1 (busy) and a third that answers 0.
    writeFile("/sim/net", "dhcp_busy=2\n");
    ASSERT_EQ(OsNetStartDhcp(OS_NET_LINK_ETH), 0);
    EXPECT_EQ(OsNetCheckDhcp(OS_NET_LINK_ETH), 1);
    EXPECT_EQ(OsNetCheckDhcp(OS_NET_LINK_ETH), 1);
    EXPECT_EQ(OsNetCheckDhcp(OS_NET_LINK_ETH), 0);
    char ip[16], mask[16], gw[16], dns[16];
    ASSERT_EQ(OsNetGetConfig(OS_NET_LINK_ETH, ip, mask, gw, dns), 0);
    EXPECT_STREQ(ip, "127.0.0.1");
    EXPECT_STREQ(mask, "255.0.0.0");
    // The cable is plugged once Ethernet has an address.
    EXPECT_EQ(readFile("/sys/class/net/eth1/carrier"), "1\n");
}

TEST_F(OsNetTest, RouteNeedsAnAddressAndIsRecorded)
{
    EXPECT_NE(OsNetSetRoute(OS_NET_LINK_WIFI), 0);
    EXPECT_EQ(OsNetGetRoute(), -1);
    // The last octet, 300, is above 255, so the whole configuration is refused.
    EXPECT_NE(OsNetSetConfig(OS_NET_LINK_ETH, "127.0.0.300", "", "", ""), 0);
    ASSERT_EQ(OsNetSetConfig(OS_NET_LINK_ETH, "127.0.0.1", "255.0.0.0", "", ""), 0);
    ASSERT_EQ(OsNetSetRoute(OS_NET_LINK_ETH), 0);
    EXPECT_EQ(OsNetGetRoute(), OS_NET_LINK_ETH);
    EXPECT_EQ(readFile("/sim/route"), "2\n");
}

TEST_F(OsNetTest, WifiScanAndConnectFollowTheScript)
{
    // An access point line holds name, authentication, encryption, key and signal, in that order.
    writeFile("/sim/wifi", "connect_polls=1\nap=Office;9;16;secret;-60\nap=Guest;1;0;;-80\n");
    ASSERT_EQ(OsWifiOpen(), 0);
    OsWifiScanEntry list[OS_WIFI_SCAN_MAX];
    ASSERT_EQ(OsWifiScan(list, OS_WIFI_SCAN_MAX), 2);
    EXPECT_STREQ(list[0].Ssid, "Office");
    EXPECT_EQ(list[0].Auth, 9);
    EXPECT_EQ(list[0].Encrypt, 16);

    OsWifiParam p;
    memset(&p, 0, sizeof p);
    strcpy(p.Ssid, "Office");
    p.Auth = 9;
    strcpy(p.Key.Psk.Key, "wrong");
    p.Key.Psk.KeyLen = 5;
    // Connecting just starts the attempt, so even a wrong key returns 1 here. The verdict comes
    // from the second check, after the one busy poll of the script.
    EXPECT_EQ(OsWifiConnect(&p, 0), 1);
    int signal = 0;
    EXPECT_EQ(OsWifiCheck(nullptr, nullptr, &signal), 1);
    EXPECT_EQ(OsWifiCheck(nullptr, nullptr, &signal), OS_ERR_WIFI_AUTH);

    strcpy(p.Key.Psk.Key, "secret");
    p.Key.Psk.KeyLen = 6;
    EXPECT_EQ(OsWifiConnect(&p, 0), 1);
    EXPECT_EQ(OsWifiCheck(nullptr, nullptr, &signal), 1);
    EXPECT_EQ(OsWifiCheck(nullptr, nullptr, &signal), 0);
    EXPECT_EQ(signal, -60);
    // The access point goes away.
    writeFile("/sim/wifi", "ap=Guest;1;0;;-80\n");
    // The check reads the script again, so rewriting the file is enough to drop a live connection.
    EXPECT_NE(OsWifiCheck(nullptr, nullptr, &signal), 0);
    // The log names the network but never holds the key.
    std::string log = readFile("/sim/wifi.log");
    EXPECT_NE(log.find("connect Office"), std::string::npos);
    EXPECT_EQ(log.find("secret"), std::string::npos);
}

TEST_F(OsNetTest, ModemNeedsLockSimAndPinAndFollowsLoginScript)
{
    // The login list is used up call by call: the first login fails with -1011, the second returns
    // 1 and then stays busy for one check.
    writeFile("/sim/modem", "pin=1234\nlogin=-1011,1\nlogin_busy=1\n");
    EXPECT_NE(OsWlCheck(), 0);
    EXPECT_EQ(OsWlInit("1234"), OS_ERR_WL_NOT_LOCKED);
    ASSERT_EQ(OsWlLock(), 0);
    EXPECT_EQ(OsWlSelSim(1), OS_ERR_SIM_MISSING);
    EXPECT_EQ(OsWlSelSim(0), 0);
    EXPECT_EQ(OsWlInit(nullptr), OS_ERR_SIM_PIN_NEEDED);
    EXPECT_EQ(OsWlInit("0000"), OS_ERR_SIM_BAD_PIN);
    ASSERT_EQ(OsWlInit("1234"), 0);
    EXPECT_EQ(OsWlLogin("apn", "u", "p", 255, 0, 60000, 0), -1011);
    EXPECT_EQ(OsWlLogin("apn", "u", "p", 255, 0, 60000, 0), 1);
    EXPECT_EQ(OsWlCheck(), 1);
    EXPECT_EQ(OsWlCheck(), 0);
    char ip[16];
    EXPECT_EQ(OsNetGetConfig(OS_NET_LINK_WL, ip, nullptr, nullptr, nullptr), 0);
    EXPECT_STREQ(ip, "127.0.0.1");
    ASSERT_EQ(OsWlLogout(), 0);
    // Logging out also takes a poll: 2 while it is under way, then a code for no connection.
    EXPECT_EQ(OsWlCheck(), 2);
    EXPECT_NE(OsWlCheck(), 0);
    EXPECT_EQ(OsWlUnLock(), 0);
}

TEST_F(OsNetTest, EachSandboxRootStartsAFreshTerminal)
{
    ASSERT_EQ(OsNetSetConfig(OS_NET_LINK_ETH, "127.0.0.1", "255.0.0.0", "", ""), 0);
    ASSERT_EQ(OsNetSetRoute(OS_NET_LINK_ETH), 0);
    // Calling the pair by hand gives a second root within one process, so state kept in memory by
    // the OS layer must be dropped too. The framework's own TearDown() then matches this SetUp().
    TearDown();
    SetUp();
    EXPECT_EQ(OsNetGetRoute(), -1);
    EXPECT_NE(OsNetGetConfig(OS_NET_LINK_ETH, nullptr, nullptr, nullptr, nullptr), 0);
}
