// The connection layer with a UI object on the simulated toolkit: the profile choice menus, the
// main loop's connection chooser with its time-out, the Wi-Fi password dialog, and the status-line
// objects "netlevel" and "ip". Keys are given from the toolkit's idle ticks, after the screen
// has been looked at.
#include "comms/conn.h"
#include "comms/connprofile.h"
#include "comms/sock.h"
#include "foundation/settings.h"
#include "platform/ig/ig.h"
#include "tests/comms/ui_script.h"
#include "tests/support/sandbox_fixture.h"

#include <fstream>
#include <thread>
#include <string>
#include <vector>

namespace {

// Each test writes its profiles, fills script_.keys and then makes a blocking call. The tick hook
// answers the screens that open inside that call, one keys entry per screen with semicolons
// between the keys, and each screen's text is kept in script_.screens.
class ConnUiTest : public SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        igSim_setInputMode(IG_INPUT_QUEUE);
        igSim_setIdleLimit(400);
        ui_ = igUI::Init(0x8000);
        // A fatal failure here leaves SetUp at once and the test body is not run, but TearDown
        // still is.
        ASSERT_NE(ui_, nullptr);
        igSim_setTickHook(UiScript_tick, &script_);
        Conn_reset();
        Conn_forgetMeasurement();
    }
    void TearDown() override
    {
        // Closing the link also changes the status-line objects, so it comes before the toolkit is
        // reset.
        Conn_close();
        ConnSettings_clear();
        Settings_free();
        // The hook holds the address of script_, a member of this fixture, so it must be removed
        // before the fixture is destroyed.
        igSim_setTickHook(nullptr, nullptr);
        igSim_reset();
        SandboxTest::TearDown();
    }
    void settings(const std::string &conns)
    {
        writeFile("/data/app/VODUVIR/data/settings.xml",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<zentrova>\n<connections>\n" + conns +
                      "</connections>\n</zentrova>\n");
        // A failed load returns from this helper only; the calling test goes on.
        ASSERT_NE(Settings_load(nullptr), nullptr);
    }
    // A status line with the objects "netlevel" and "ip".
    void statusLine()
    {
        igStatusLine *line = new igStatusLine(20, 0);
        igNetLevel *net = new igNetLevel(0, 0, 40, 20, nullptr);
        net->SetName("netlevel");
        // Hidden at first, so that finding it visible later proves the connection layer showed it.
        net->Hide();
        line->AddObject(net);
        igTextObject *ip = new igTextObject(40, 0, 120, 20);
        ip->SetName("ip");
        line->AddObject(ip);
        ui_->SetStatusLine(line);
    }
    // Needs statusLine() first: the status line is used without a null check.
    igStatusObject *statusObject(const char *name) { return ui_->GetStatusLine()->FindObject(name); }

    igUI *ui_ = nullptr;
    UiScript script_;
};

// The second profile has no name, and the addresses differ so that Conn_getIp() tells which one
// came up.
const char kTwo[] = "<conn name=\"LAN\" type=\"ETH1\" dhcp=\"0\" ip=\"127.0.0.1\"/>\n"
                    "<conn type=\"ETH1\" dhcp=\"0\" ip=\"127.0.0.2\"/>\n";

} // namespace

TEST_F(ConnUiTest, ChoiceMenuListsUnnamedProfilesByPosition)
{
    settings(kTwo);
    script_.keys = {"2;13"}; // Down, Enter: the second profile
    ASSERT_EQ(Conn_open(ui_, nullptr), 0);
    ASSERT_EQ(script_.screens.size(), 1u);
    const std::string &menu = script_.screens[0];
    EXPECT_NE(menu.find(u8"MENU ВЫБОР СОЕДИНЕНИЯ"), std::string::npos) << menu;
    EXPECT_NE(menu.find(u8"LAN"), std::string::npos) << menu;
    // An unnamed profile is labelled with its position counted from 1, here 2.
    EXPECT_NE(menu.find(u8"СОЕДИНЕНИЕ 2"), std::string::npos) << menu;
    EXPECT_STREQ(Conn_getIp(), "127.0.0.2");
}

TEST_F(ConnUiTest, NameWithoutMatchShowsTheMenuAndCancelGivesNone)
{
    settings(kTwo);
    script_.keys = {"27"};
    EXPECT_EQ(Conn_open(ui_, "nothing"), -1);
    ASSERT_EQ(script_.screens.size(), 1u);
    EXPECT_NE(script_.screens[0].find(u8"ВЫБОР СОЕДИНЕНИЯ"), std::string::npos);
    EXPECT_EQ(Conn_isUp(), 0);
    // A matching name needs no menu.
    EXPECT_EQ(Conn_open(ui_, "LAN"), 0);
    // Screens add up over the whole test, so a count still at 1 means the second open showed
    // nothing.
    EXPECT_EQ(script_.screens.size(), 1u);
}

TEST_F(ConnUiTest, OneProfileIsAppliedWithoutAMenuAndTheStatusLineFollows)
{
    statusLine();
    settings("<conn name=\"LAN\" type=\"ETH1\" dhcp=\"0\" ip=\"127.0.0.1\"/>\n");
    EXPECT_EQ(Conn_chooseMenu(ui_, 1), 0);
    EXPECT_TRUE(script_.screens.empty()) << "no modal form was shown";
    EXPECT_STREQ(statusObject("ip")->GetText(), "127.0.0.1");
    igStatusObject *net = statusObject("netlevel");
    EXPECT_EQ(net->GetVisible(), 1);
    // The indicator is drawn through this callback; calling it by hand below gives the level
    // without a redraw.
    ASSERT_EQ(net->GetDrawCallback(), &Conn_drawIndicator);
    EXPECT_EQ(net->GetDrawCallback()(net), 100);
    EXPECT_STREQ(net->GetText(), "") << "Ethernet shows no text";
    Conn_close();
    // The object itself stays in the status line after the close; only its callback and visibility
    // are taken back.
    EXPECT_EQ(net->GetDrawCallback(), nullptr);
    EXPECT_EQ(net->GetVisible(), 0);
}

TEST_F(ConnUiTest, MainLoopMenuTimeOutBringsUpTheFirstNamedProfile)
{
    settings("<conn type=\"ETH1\" dhcp=\"0\" ip=\"127.0.0.9\"/>\n" + std::string(kTwo) +
             "<conn name=\"LAN2\" type=\"ETH1\" dhcp=\"0\" ip=\"127.0.0.3\"/>\n");
    script_.keys = {""}; // nothing: the 5-second time-out passes
    EXPECT_EQ(Conn_chooseMenu(ui_, 1), 0);
    ASSERT_GE(script_.screens.size(), 1u);
    const std::string &menu = script_.screens[0];
    EXPECT_NE(menu.find(u8"MENU СОЕДИНЕНИЕ"), std::string::npos) << menu;
    EXPECT_NE(menu.find(u8"LAN2"), std::string::npos);
    EXPECT_NE(menu.find(u8"МЕНЮ НАСТРОЕК"), std::string::npos);
    EXPECT_EQ(menu.find(u8"СОЕДИНЕНИЕ 1"), std::string::npos) << "unnamed profiles are not offered";
    EXPECT_STREQ(Conn_getName(), "LAN");
    EXPECT_STREQ(Conn_getIp(), "127.0.0.1");
}

TEST_F(ConnUiTest, MainLoopMenuOffersItselfAgainAfterAFailure)
{
    // 999 does not fit an IPv4 octet, so the static configuration is refused. The menu lists named
    // profiles only, Bad and then LAN, which is why a single Down reaches LAN.
    settings("<conn name=\"Bad\" type=\"ETH1\" dhcp=\"0\" ip=\"999.1.1.1\"/>\n" + std::string(kTwo));
    // Bad (error box: Enter), the menu again: Down, Enter = LAN.
    script_.keys = {"13", "13", "2;13"};
    EXPECT_EQ(Conn_chooseMenu(ui_, 1), 0);
    // Menu, error box, menu again.
    ASSERT_EQ(script_.screens.size(), 3u);
    EXPECT_NE(script_.screens[1].find(u8"Ошибка NetSetConfig"), std::string::npos) << script_.screens[1];
    EXPECT_NE(script_.screens[2].find(u8"MENU СОЕДИНЕНИЕ"), std::string::npos);
    EXPECT_STREQ(Conn_getName(), "LAN");
}

TEST_F(ConnUiTest, WifiPasswordDialog)
{
    writeFile("/sim/wifi", "connect_polls=1\nap=Office;9;16;secret;-45\n");
    std::ifstream dlg(std::string(VODUVIR_SOURCE_DIR) + "/res/default/res/common_conn_dlg_wifi_pass.xml");
    std::string xml((std::istreambuf_iterator<char>(dlg)), std::istreambuf_iterator<char>());
    // A file that could not be opened reads as an empty string, so this stops the test before a
    // blank dialog is written to the sandbox.
    ASSERT_FALSE(xml.empty());
    writeFile("/data/app/VODUVIR/res/common_conn_dlg_wifi_pass.xml", xml);
    settings("<conn name=\"W\" type=\"WIFI\" apn=\"Office\" auth=\"WPA2\"/>\n");

    // Esc in the dialog: -5.
    script_.keys = {"27"};
    EXPECT_EQ(Conn_open(ui_, "W"), -5);
    ASSERT_EQ(script_.screens.size(), 1u);
    EXPECT_NE(script_.screens[0].find(u8"Office"), std::string::npos) << script_.screens[0];

    // Appended, not assigned: the first entry belongs to the dialog already cancelled, this one to
    // the second dialog.
    script_.keys.push_back("text secret;13");
    EXPECT_EQ(Conn_open(ui_, "W"), 0);
    // The level is 100 plus the dBm value: 100 - 45 = 55.
    EXPECT_EQ(Conn_getLinkState(), 55);
    // The profile has no key, so these six characters can only come from the dialog.
    EXPECT_EQ(Conn_state()->wifi.Key.Psk.KeyLen, 6);
}

TEST_F(ConnUiTest, TlsErrorOfAnotherThreadIsShownByTheMainThread)
{
    settings("<conn name=\"LAN\" type=\"ETH1\" dhcp=\"0\" ip=\"127.0.0.1\" ssl=\"1\" ssl_type=\"SSL23\" "
             "ssl_servercert=\"missing.pem\" ssl_serverkey=\"missing.key\"/>\n");
    // Only the connection settings are read here; no link is opened yet, which is why Conn_ensure
    // below returns 0 after bringing it up.
    ConnSettings_read(Conn_selectProfile(nullptr, "LAN", 0));
    std::thread worker([] { EXPECT_EQ(Ssl_createContext(0, CONN_SSL23), nullptr); });
    // Joining first makes sure the error is already recorded when the main thread looks for it.
    worker.join();
    EXPECT_TRUE(script_.screens.empty()) << "nothing is shown from the worker";
    script_.keys = {"13"};
    EXPECT_EQ(Conn_ensure(ui_, 0), 0);
    ASSERT_EQ(script_.screens.size(), 1u);
    EXPECT_NE(script_.screens[0].find(u8"ОШИБКА"), std::string::npos) << script_.screens[0];
    char text[64];
    // Showing the box used up the pending error, so it is not shown a second time.
    EXPECT_EQ(Ssl_takePendingError(text, sizeof text), 0);
}
