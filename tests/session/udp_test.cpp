// The UDP announcer against a real receiver on loopback: the datagram's bytes in server and
// client mode, repetition, the address kept over an empty "ip", silence while the link is down
// and its return with the link, and the stop that really stops.
#include "session/udp.h"

#include "comms/conn.h"
#include "comms/connprofile.h"
#include "comms/sock.h"
#include "fiscal/fiscal.h"
#include "foundation/datetime.h"
#include "foundation/settings.h"
#include "foundation/str.h"
#include "platform/os/os.h"
#include "tests/support/sandbox_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A UDP socket on 127.0.0.1 with a port of its own.
class Receiver {
public:
    Receiver()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && bind(fd_, (struct sockaddr *)&a, sizeof a) == 0) {
            socklen_t len = sizeof a;
            getsockname(fd_, (struct sockaddr *)&a, &len);
            port_ = ntohs(a.sin_port);
        }
    }
    ~Receiver()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    unsigned port() const { return port_; }
    // One datagram within waitMs; false when none came.
    bool receive(std::string *out, int waitMs)
    {
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, waitMs) != 1)
            return false;
        char buf[1024];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n < 0)
            return false;
        out->assign(buf, (size_t)n);
        return true;
    }
    // Drops every datagram already queued.
    void drain()
    {
        std::string skip;
        while (receive(&skip, 0)) {
        }
    }

private:
    int fd_ = -1;
    unsigned port_ = 0;
};

const char kEth[] = "<conn name=\"LAN\" type=\"ETH1\" dhcp=\"0\" ip=\"127.0.0.1\" mask=\"255.0.0.0\" gw=\"127.0.0.1\"";

// Generous bound for a datagram that is due at once.
const int kArrivalMs = 5000;

class UdpTest : public SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        Conn_reset();
        Conn_forgetMeasurement();
        Str_copy(Fiscal_state()->kktSerial, "0001", sizeof Fiscal_state()->kktSerial);
        ASSERT_EQ(OsRegSetValue("ro.fac.sn", "TS1"), 0);
    }
    void TearDown() override
    {
        Udp_stop();
        Conn_reset();
        ConnSettings_clear();
        Settings_free();
        SandboxTest::TearDown();
    }
    // Loads settings with one Ethernet profile (extra attributes in connAttrs) and the given
    // "udpservice" element (none when empty), and brings the link up.
    void up(const std::string &udp, const std::string &connAttrs = "")
    {
        writeFile("/data/app/VODUVIR/data/settings.xml",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<zentrova>\n<connections>\n" + std::string(kEth) +
                      connAttrs + "/>\n</connections>\n" + udp + "\n</zentrova>\n");
        ASSERT_NE(Settings_load(nullptr), nullptr);
        ASSERT_EQ(Conn_apply(nullptr, Conn_selectProfile(nullptr, nullptr, 0)), 0);
        ASSERT_NE(Conn_getLinkState(), -1);
    }
    static std::string service(unsigned port, const char *ip = "127.0.0.1", const char *timeout = "100")
    {
        return std::string("<udpservice ip=\"") + ip + "\" port=\"" + std::to_string(port) + "\" timeout=\"" +
               timeout + "\"/>";
    }
    static std::string expected(const char *clientFlag)
    {
        std::string version = std::string("3.2.2 ") + Build_dateText();
        return std::string("0001") + '\0' + "TS1" + '\0' + version + '\0' + clientFlag + '\0' + '\0';
    }
};

} // namespace

TEST_F(UdpTest, WithoutTheSectionNothingRuns)
{
    up("");
    EXPECT_EQ(Udp_start(), -1);
    Udp_stop();
    Udp_stop();
}

TEST_F(UdpTest, ServerModeDatagramRepeatsUntilStopped)
{
    Receiver rx;
    ASSERT_NE(rx.port(), 0u);
    up(service(rx.port()));
    ASSERT_EQ(Conn_isClientMode(), 0);
    ASSERT_EQ(Udp_start(), 0);

    std::string got;
    ASSERT_TRUE(rx.receive(&got, kArrivalMs)) << "the first datagram leaves at once";
    EXPECT_EQ(got, expected("0"));
    EXPECT_EQ(got.size(), 4 + 3 + std::string("3.2.2 ").size() + Str_len(Build_dateText()) + 1 + 5);
    ASSERT_TRUE(rx.receive(&got, kArrivalMs)) << "and the next one after the interval";
    EXPECT_EQ(got, expected("0"));

    Udp_stop();
    rx.drain();
    EXPECT_FALSE(rx.receive(&got, 1200)) << "a stopped announcer sends nothing more";
}

TEST_F(UdpTest, ClientModeAndAnAddressKeptOverAnEmptyIp)
{
    Receiver first, second;
    up(service(first.port()), " mode=\"client\"");
    ASSERT_EQ(Conn_isClientMode(), 1);
    ASSERT_EQ(Udp_start(), 0);
    std::string got;
    ASSERT_TRUE(first.receive(&got, kArrivalMs));
    EXPECT_EQ(got, expected("1"));
    Udp_stop();

    // New settings name only a new port: the address 127.0.0.1 stays (a broadcast would not reach
    // a receiver bound to the loopback address).
    Conn_reset();
    up(service(second.port(), ""), " mode=\"client\"");
    ASSERT_EQ(Udp_start(), 0);
    ASSERT_TRUE(second.receive(&got, kArrivalMs));
    EXPECT_EQ(got, expected("1"));
}

TEST_F(UdpTest, SilentWhileTheLinkIsDownAndBackWithIt)
{
    Receiver rx;
    up(service(rx.port(), "127.0.0.1", "2000"));
    writeFile("/sys/class/net/eth1/carrier", "0\n");
    Conn_forgetMeasurement();
    ASSERT_EQ(Conn_getLinkState(), -1);
    ASSERT_EQ(Udp_start(), 0);
    std::string got;
    EXPECT_FALSE(rx.receive(&got, 1200)) << "nothing leaves without a link";

    writeFile("/sys/class/net/eth1/carrier", "1\n");
    Conn_forgetMeasurement();
    ASSERT_TRUE(rx.receive(&got, kArrivalMs)) << "the link is back: the next datagram leaves";
    EXPECT_EQ(got, expected("0"));
}
