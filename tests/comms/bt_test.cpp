// Bluetooth links against the built Bluetooth library of the simulated terminal, loaded from the
// sandbox as the program does: loading and its refusals, the PAN link (with and without a scan,
// the device menu, pairing with the PIN, IP and route on it, the device going and coming back),
// the serial link (its byte stream both ways, refusals, a device out of range) and the faults
// around the callbacks (stray pairing, stale flags, scan lists past the table, long scans).
#include "comms/bt.h"
#include "comms/conn.h"
#include "comms/connprofile.h"
#include "foundation/settings.h"
#include "platform/ig/ig.h"
#include "platform/os/os.h"
#include "platform/os/os_net.h"
#include "tests/comms/ui_script.h"
#include "tests/support/sandbox_fixture.h"

#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const char kPhone[] = "00:11:22:33:44:55";
const char kModem[] = "00:11:22:33:44:66";

class BtTest : public SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        igSim_setInputMode(IG_INPUT_QUEUE);
        igSim_setIdleLimit(400);
        Conn_reset();
        Conn_forgetMeasurement();
        ASSERT_EQ(OsRegSetValue("ro.fac.mach", "SIM"), 0);
        ASSERT_EQ(OsRegSetValue("ro.fac.sn", "00001234"), 0);
        if (loadLibrary_) {
            ASSERT_EQ(Bt_loadLibrary(), 1);
        }
    }
    void TearDown() override
    {
        Conn_close();
        Bt_closePan(); // a serial link leaves its adapter open until the next start
        if (listener_ >= 0)
            close(listener_);
        if (peer_ >= 0)
            close(peer_);
        Settings_free();
        igSim_setTickHook(nullptr, nullptr);
        igSim_reset();
        SandboxTest::TearDown();
    }
    igUI *ui()
    {
        igUI *u = igUI::Init(0x8000);
        igSim_setTickHook(UiScript_tick, &script_);
        return u;
    }
    void settings(const std::string &conns, const std::string &extra = "")
    {
        writeFile("/data/app/VODUVIR/data/settings.xml",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<zentrova>\n<connections>\n" + conns +
                      "</connections>\n" + extra + "</zentrova>\n");
        ASSERT_NE(Settings_load(nullptr), nullptr);
    }
    std::string log() const { return readFile("/data/qf/qfserver.log"); }
    std::string btLog() const { return readFile("/sim/bt.log"); }
    static bool has(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

    // The device's end of a serial port: a Unix socket in the sandbox.
    void listen(const char *path)
    {
        listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(listener_, 0);
        sockaddr_un sa;
        memset(&sa, 0, sizeof sa);
        sa.sun_family = AF_UNIX;
        std::string host = hostPath(path);
        ASSERT_LT(host.size(), sizeof sa.sun_path);
        memcpy(sa.sun_path, host.c_str(), host.size() + 1);
        ASSERT_EQ(bind(listener_, (const sockaddr *)&sa, sizeof sa), 0);
        ASSERT_EQ(::listen(listener_, 1), 0);
    }
    int acceptPeer()
    {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 3000) != 1)
            return -1;
        peer_ = accept(listener_, nullptr, nullptr);
        return peer_;
    }
    std::string peerRead(int waitMs = 3000)
    {
        pollfd p{peer_, POLLIN, 0};
        if (poll(&p, 1, waitMs) != 1)
            return "";
        char buf[256];
        ssize_t n = read(peer_, buf, sizeof buf);
        return n > 0 ? std::string(buf, (size_t)n) : "";
    }
    // Waits until the link state is what is wanted (the OS is asked at most once a second).
    bool linkStateBecomes(int want, int waitMs)
    {
        uint32_t start = OsGetTickCount();
        while (OsGetTickCount() - start < (uint32_t)waitMs) {
            if (Conn_getLinkState() == want)
                return true;
            OsSleep(100);
        }
        return Conn_getLinkState() == want;
    }

    bool loadLibrary_ = true;
    UiScript script_;
    int listener_ = -1;
    int peer_ = -1;
};

std::string device(const char *address, const char *name, const char *pin, const char *pan,
                   const char *spp = "", const char *pair = "0")
{
    return std::string("device=") + address + ";" + name + ";0x5a020c;" + pin + ";" + pair + ";" + pan + ";" + spp +
           "\n";
}

} // namespace

// The library is looked for at start-up, each case in a sandbox of its own (a library is loaded
// once per path in a process).
class BtLoadTest : public BtTest {
protected:
    BtLoadTest() { loadLibrary_ = false; }
    void useLibrary(const char *file)
    {
        std::string lib = hostPath("/data/opt/lib/libbt.so");
        ASSERT_EQ(unlink(lib.c_str()), 0);
        if (file) {
            ASSERT_EQ(symlink((std::string(VODUVIR_BINARY_DIR "/platform/bt/main/") + file).c_str(), lib.c_str()), 0);
        }
    }
    // Without the library every Bluetooth start fails at the adapter, and the program goes on.
    void startsFailAtTheAdapter()
    {
        settings("<conn name=\"P\" type=\"Bluetooth\" btmac=\"00:11:22:33:44:55\"/>\n"
                 "<conn name=\"S\" type=\"BluetoothCOM\"/>\n");
        EXPECT_EQ(Bt_open("x", 8), -1004);
        EXPECT_EQ(Conn_open(nullptr, "P"), -1006);
        EXPECT_EQ(Conn_open(nullptr, "S"), -1006);
        EXPECT_TRUE(has(log(), "Conn_startBT_PAN: fail BT module not open (not found) -1004"));
        EXPECT_TRUE(has(log(), "Conn_startBT_BrEdrMaster_COM: fail BT module not open (not found) -1004"));
        EXPECT_EQ(Conn_isUp(), 0);
    }
};

TEST_F(BtLoadTest, GoodLibraryUnlessSwitchedOff)
{
    ASSERT_EQ(OsRegSetValue("ro.fac.bt", "0"), 0);
    EXPECT_EQ(Bt_loadLibrary(), 0);
    EXPECT_TRUE(has(log(), "Bt_loadLibrary: Bluetooth is switched off on this terminal")) << log();
    startsFailAtTheAdapter();

    ASSERT_EQ(OsRegSetValue("ro.fac.bt", "1"), 0);
    EXPECT_EQ(Bt_loadLibrary(), 1);
    EXPECT_EQ(Bt_isAvailable(), 1);
    EXPECT_TRUE(has(log(), "Bt_loadLibrary: Bluetooth library loaded"));
}

TEST_F(BtLoadTest, LibraryLackingAFunctionIsRefused)
{
    useLibrary("libbt_nopancheck.so");
    EXPECT_EQ(Bt_loadLibrary(), 0);
    EXPECT_EQ(Bt_isAvailable(), 0);
    EXPECT_TRUE(has(log(), "Bt_loadLibrary: Bluetooth not available, /data/opt/lib/libbt.so has no function OsPanCheck"))
        << log();
    startsFailAtTheAdapter();
}

TEST_F(BtLoadTest, NoLibraryFile)
{
    useLibrary(nullptr);
    EXPECT_EQ(Bt_loadLibrary(), 0);
    EXPECT_TRUE(has(log(), "Bt_loadLibrary: Bluetooth not available, cannot load /data/opt/lib/libbt.so")) << log();
    startsFailAtTheAdapter();
}

TEST_F(BtTest, ProfileKeys)
{
    settings("<conn name=\"A\" type=\"Bluetooth\" btTimeScan=\"60\"/>\n"
             "<conn name=\"B\" type=\"Bluetooth\" btTimeScan=\"7\" btTimeWaitConnect=\"12\" btPinCode=\"1234\" "
             "btmac=\"00:11:22:33:44:55\" btname=\"Phone\"/>\n"
             "<conn name=\"C\" type=\"BluetoothCOM\" btTimeScan=\"60\" btTimeWaitConnect=\"99\"/>\n");
    ConnState st;
    ASSERT_EQ(ConnState_read(Conn_selectProfile(nullptr, "A", 0), &st), 0);
    EXPECT_EQ(st.btScanTime, 10) << "PAN scan time outside 1..45";
    EXPECT_EQ(st.btConnectWait, 30000);
    EXPECT_STREQ(st.btPin, "");
    ASSERT_EQ(ConnState_read(Conn_selectProfile(nullptr, "B", 0), &st), 0);
    EXPECT_EQ(st.btScanTime, 7);
    EXPECT_EQ(st.btConnectWait, 12000);
    EXPECT_STREQ(st.btPin, "1234");
    EXPECT_STREQ(st.btAddress, "00:11:22:33:44:55");
    EXPECT_STREQ(st.btName, "Phone");
    ASSERT_EQ(ConnState_read(Conn_selectProfile(nullptr, "C", 0), &st), 0);
    EXPECT_EQ(st.btScanTime, 60) << "the serial link keeps its scan time";
    EXPECT_EQ(st.btConnectWait, 30000);
}

TEST_F(BtTest, PanWithAnAddressConnectsWithoutScanAndFollowsItsDevice)
{
    writeFile("/sim/bt", device(kPhone, "Phone", "7391", "127.0.0.9"));
    settings("<conn name=\"BT\" type=\"Bluetooth\" btmac=\"00:11:22:33:44:55\" btTimeWaitConnect=\"5\"/>\n");
    ASSERT_EQ(Conn_open(nullptr, nullptr), 0);
    EXPECT_EQ(Conn_state()->type, CONN_BT_PAN);
    EXPECT_STREQ(Conn_getIp(), "127.0.0.9") << "the address the device's network handed out";
    EXPECT_EQ(OsNetGetRoute(), OS_NET_LINK_BT);
    EXPECT_STREQ(Conn_state()->btAddress, kPhone);
    EXPECT_EQ(Conn_getLinkState(), 5);
    EXPECT_TRUE(exists("/sim/bt.pan"));
    std::string calls = btLog();
    EXPECT_FALSE(has(calls, "scan")) << calls;
    EXPECT_TRUE(has(calls, "open SIM_00001234 mode 8")) << calls;
    EXPECT_TRUE(has(calls, "pan-connect 00:11:22:33:44:55 role 1 services 4")) << calls;
    EXPECT_TRUE(has(calls, "pair-result 00:11:22:33:44:55 0")) << "paired with the default PIN";
    EXPECT_FALSE(has(calls + log(), "7391")) << "no log carries the PIN";

    // The device goes out of range: the link is lost, and closing it takes the lease away.
    writeFile("/sim/bt", "");
    EXPECT_TRUE(linkStateBecomes(-1, 4000));
    Conn_close();
    EXPECT_FALSE(exists("/sim/bt.pan"));
    EXPECT_TRUE(has(btLog(), "close"));

    // Back in range: the same profile comes up again.
    writeFile("/sim/bt", device(kPhone, "Phone", "", "127.0.0.9"));
    ASSERT_EQ(Conn_open(nullptr, nullptr), 0);
    EXPECT_TRUE(linkStateBecomes(5, 3000));
    // A forced check starts the PAN link again.
    EXPECT_EQ(Conn_check(nullptr, 1), 0);
    EXPECT_EQ(Conn_isUp(), 1);
}

TEST_F(BtTest, PanScanMenuAndPairingOnlyWithTheChosenDevice)
{
    writeFile("/sim/bt", "stray_pair=AA:AA:AA:AA:AA:AA\n" + device("00:11:22:33:44:01", "Alpha", "", "127.0.0.7") +
                             device(kPhone, "Beta", "2468", "127.0.0.9") + device("00:11:22:33:44:03", "Gamma", "", ""));
    // The PIN of profiles without one is a setting.
    settings("<conn name=\"BT\" type=\"Bluetooth\" btTimeScan=\"60\" btTimeWaitConnect=\"5\"/>\n",
             "<bluetooth pin=\"2468\"/>\n");
    igUI *u = ui();
    script_.keys = {"2;13"};
    ASSERT_EQ(Conn_open(u, nullptr), 0);
    ASSERT_EQ(script_.screens.size(), 1u);
    const std::string &menu = script_.screens[0];
    EXPECT_TRUE(has(menu, u8"MENU ВЫБОР BLUETOOTH")) << menu;
    EXPECT_TRUE(has(menu, "1 Alpha") && has(menu, "2 Beta") && has(menu, "3 Gamma")) << menu;
    EXPECT_STREQ(Conn_state()->btAddress, kPhone) << "the chosen device is kept in the record";
    EXPECT_STREQ(Conn_state()->btName, "Beta");
    EXPECT_STREQ(Conn_getIp(), "127.0.0.9");
    std::string calls = btLog();
    EXPECT_TRUE(has(calls, "scan pan 10 s services 4")) << "60 s is outside 1..45: 10 s\n" << calls;
    EXPECT_TRUE(has(calls, "pair-request AA:AA:AA:AA:AA:AA answered 1")) << "another device is refused\n" << calls;
    EXPECT_TRUE(has(calls, "pair-request 00:11:22:33:44:55 answered 0")) << calls;
    EXPECT_FALSE(has(calls + log(), "2468"));
    Conn_close();

    // The wrong PIN: pairing fails, and the start says so at once instead of waiting.
    settings("<conn name=\"BT\" type=\"Bluetooth\" btPinCode=\"1111\" btTimeWaitConnect=\"20\"/>\n");
    script_ = UiScript();
    script_.keys = {"2;13", "13"};
    uint32_t start = OsGetTickCount();
    EXPECT_EQ(Conn_open(u, nullptr), -41);
    EXPECT_LT(OsGetTickCount() - start, 10000u);
    ASSERT_EQ(script_.screens.size(), 2u);
    EXPECT_TRUE(has(script_.screens[1], u8"Сопряжение с устройством Bluetooth не удалось")) << script_.screens[1];
    EXPECT_EQ(Conn_isUp(), 0);
    EXPECT_FALSE(exists("/sim/bt.pan"));
    EXPECT_FALSE(has(btLog() + log(), "1111"));
}

TEST_F(BtTest, ScanFailuresAndListsLongerThanTheTable)
{
    std::string many;
    for (int i = 1; i <= 40; i++) {
        char a[32], n[16];
        snprintf(a, sizeof a, "00:11:22:33:45:%02d", i);
        snprintf(n, sizeof n, "Dev%02d", i);
        many += device(a, n, "", "127.0.0.9");
    }
    writeFile("/sim/bt", many);
    settings("<conn name=\"BT\" type=\"Bluetooth\" btTimeScan=\"1\" btTimeWaitConnect=\"5\"/>\n");
    igUI *u = ui();
    // 40 devices heard, 32 listed: the menu offers 32 items; declining gives -41 without a box.
    script_.keys = {"27"};
    EXPECT_EQ(Conn_open(u, nullptr), -41);
    ASSERT_EQ(script_.screens.size(), 1u);
    EXPECT_TRUE(has(script_.screens[0], "32 Dev32")) << script_.screens[0];
    EXPECT_FALSE(has(script_.screens[0], "Dev33"));
    EXPECT_TRUE(has(btLog(), "scan-result 40"));

    // Nothing in range.
    writeFile("/sim/bt", "");
    script_ = UiScript();
    script_.keys = {"13"};
    EXPECT_EQ(Conn_open(u, nullptr), -41);
    ASSERT_EQ(script_.screens.size(), 1u);
    EXPECT_TRUE(has(script_.screens[0], u8"Bluetooth устройства не найдены!")) << script_.screens[0];

    // A radio that never finishes its scan: given up after the scan time and the connect wait.
    writeFile("/sim/bt", "scan_ms=60000\n" + device(kPhone, "Phone", "", "127.0.0.9"));
    script_ = UiScript();
    script_.keys = {"13"};
    uint32_t start = OsGetTickCount();
    EXPECT_EQ(Conn_open(u, nullptr), -3);
    uint32_t took = OsGetTickCount() - start;
    EXPECT_GE(took, 6000u);
    EXPECT_LT(took, 15000u);
    ASSERT_EQ(script_.screens.size(), 1u);
    EXPECT_TRUE(has(script_.screens[0], u8"Время сканирования истекло")) << script_.screens[0];
    EXPECT_TRUE(has(log(), "Conn_startBT_PAN: fail scan by timeout"));
}

TEST_F(BtTest, ScanWaitCoversTheScanTimeAskedFor)
{
    // The scan takes longer than the connect wait, but not longer than it was asked to take.
    listen("/sim/modem.sock");
    writeFile("/sim/bt", "scan_ms=5600\n" + device(kModem, "Modem", "", "", "/sim/modem.sock"));
    settings("<conn name=\"S\" type=\"BluetoothCOM\" btmac=\"00:11:22:33:44:66\" btTimeScan=\"6\" "
             "btTimeWaitConnect=\"5\"/>\n");
    EXPECT_EQ(Conn_open(nullptr, nullptr), 0);
    EXPECT_TRUE(has(btLog(), "scan classic 6 s"));
}

TEST_F(BtTest, SerialLinkCarriesBytesBothWays)
{
    listen("/sim/modem.sock");
    writeFile("/sim/bt", device(kPhone, "Phone", "", "127.0.0.9") +
                             device(kModem, "Modem", "7391", "", "/sim/modem.sock"));
    // The profile writes the address with "-"; the radio reports ":".
    settings("<conn name=\"S\" type=\"BluetoothCOM\" btmac=\"00-11-22-33-44-66\" btTimeWaitConnect=\"5\"/>\n");
    EXPECT_EQ(Bt_serialOpen(), -1) << "no serial link yet";
    ASSERT_EQ(Conn_open(nullptr, nullptr), 0);
    EXPECT_STREQ(Conn_state()->btName, "Modem");
    EXPECT_STREQ(Conn_state()->btAddress, "00-11-22-33-44-66") << "the profile's address stays";
    EXPECT_EQ(Conn_getLinkState(), -1) << "a serial link carries no IP";
    ASSERT_GE(acceptPeer(), 0);

    ASSERT_GE(Bt_serialOpen(), 0);
    EXPECT_EQ(Bt_serialWrite("PING\r\n", 6, 1000), 6);
    EXPECT_EQ(peerRead(), "PING\r\n");
    ASSERT_EQ(write(peer_, "PONG", 4), 4);
    char buf[16] = "";
    EXPECT_EQ(Bt_serialRead(buf, sizeof buf, 2000), 4);
    EXPECT_EQ(std::string(buf, 4), "PONG");
    EXPECT_EQ(Bt_serialRead(buf, sizeof buf, 100), 0) << "nothing more";

    // The device hangs up: reads end instead of waiting.
    close(peer_);
    peer_ = -1;
    uint32_t start = OsGetTickCount();
    int n = 0;
    while ((n = Bt_serialRead(buf, sizeof buf, 200)) == 0 && OsGetTickCount() - start < 3000)
        ;
    EXPECT_EQ(n, -1);
    // The radio reports the link closed too: no more stream to open.
    start = OsGetTickCount();
    while (!has(btLog(), "spp-lost 00-11-22-33-44-66 reason 19") && OsGetTickCount() - start < 3000)
        OsSleep(50);
    EXPECT_TRUE(has(btLog(), "spp-lost 00-11-22-33-44-66 reason 19")) << btLog();
    Bt_serialClose();
    EXPECT_EQ(Bt_serialOpen(), -1);
}

TEST_F(BtTest, SerialFailuresShowTheirTextWithinTheConnectWait)
{
    writeFile("/sim/bt", "page_ms=700\n" + device("00:11:22:33:44:01", "Refuser", "", "", "refuse") +
                             device("00:11:22:33:44:02", "Nobody", "", "", "/sim/nobody.sock") +
                             device("00:11:22:33:44:03", "Picky", "9999", "", "refuse"));
    struct Case {
        const char *address;
        const char *text;
    } cases[] = {
        {"00:11:22:33:44:01", u8"Устройство Bluetooth отклонило соединение"},
        {"00:11:22:33:44:02", u8"Устройство Bluetooth отклонило соединение"},
        {"00:11:22:33:44:77", u8"Устройство Bluetooth не отвечает"}, // out of range
        {"00:11:22:33:44:03", u8"Сопряжение с устройством Bluetooth не удалось"},
    };
    igUI *u = ui();
    for (const Case &c : cases) {
        settings(std::string("<conn name=\"S\" type=\"BluetoothCOM\" btmac=\"") + c.address +
                 "\" btTimeWaitConnect=\"8\"/>\n");
        script_ = UiScript();
        script_.keys = {"13"};
        uint32_t start = OsGetTickCount();
        EXPECT_EQ(Conn_open(u, nullptr), -1) << c.address;
        EXPECT_LT(OsGetTickCount() - start, 8000u) << c.address;
        ASSERT_EQ(script_.screens.size(), 1u) << c.address;
        EXPECT_TRUE(has(script_.screens[0], c.text)) << script_.screens[0];
        EXPECT_EQ(Conn_isUp(), 0);
    }
}

TEST_F(BtTest, EachAttemptStartsWithFreshReports)
{
    // A first attempt connects; the device then refuses: the second attempt must not take the
    // first one's "connected" (or its pairing) for its own.
    listen("/sim/modem.sock");
    writeFile("/sim/bt", device(kModem, "Modem", "", "", "/sim/modem.sock"));
    settings("<conn name=\"S\" type=\"BluetoothCOM\" btmac=\"00:11:22:33:44:66\" btTimeWaitConnect=\"5\"/>\n");
    ASSERT_EQ(Conn_open(nullptr, nullptr), 0);
    Conn_close();
    writeFile("/sim/bt", device(kModem, "Modem", "", "", "refuse"));
    EXPECT_EQ(Conn_open(nullptr, nullptr), -1);
    EXPECT_EQ(Bt_serialOpen(), -1);

    // The same for PAN: a link that was up once does not make a refused one succeed.
    writeFile("/sim/bt", device(kPhone, "Phone", "", "127.0.0.9"));
    settings("<conn name=\"P\" type=\"Bluetooth\" btmac=\"00:11:22:33:44:55\" btTimeWaitConnect=\"5\"/>\n");
    ASSERT_EQ(Conn_open(nullptr, nullptr), 0);
    Conn_close();
    writeFile("/sim/bt", device(kPhone, "Phone", "", ""));
    EXPECT_EQ(Conn_open(nullptr, nullptr), -41);
    EXPECT_EQ(Bt_panLinkUp(), 0);
}

TEST_F(BtTest, SilentDeviceIsGivenUpAfterTheConnectWait)
{
    // The radio would keep paging the device for half a minute; the start waits only as long
    // as the profile says.
    writeFile("/sim/bt", "page_ms=30000\n" + device(kPhone, "Phone", "", "127.0.0.9"));
    settings("<conn name=\"S\" type=\"BluetoothCOM\" btmac=\"00:11:22:33:44:99\" btTimeWaitConnect=\"5\"/>\n");
    igUI *u = ui();
    script_.keys = {"13"};
    uint32_t start = OsGetTickCount();
    EXPECT_EQ(Conn_open(u, nullptr), -1);
    uint32_t took = OsGetTickCount() - start;
    EXPECT_GE(took, 5000u);
    EXPECT_LT(took, 9000u);
    ASSERT_EQ(script_.screens.size(), 1u);
    EXPECT_TRUE(has(script_.screens[0], u8"Время ожидания соединения истекло")) << script_.screens[0];
    EXPECT_TRUE(has(log(), "Conn_startBT_BrEdrMaster_COM: fail connection by timeout"));
}
