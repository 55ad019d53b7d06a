// The fiscal-core emulator's FN servers: a new FN takes the OFD, OISM and key servers named in
// its configuration and keeps the defaults for the rest.
#include <gtest/gtest.h>

#include "platform/qf/qf.h"
#include "tests/support/qfcore_fixture.h"

namespace {

class QfServersTest : public QfCoreTest {
protected:
    // No "ofd" line is written here, so the tests can tell a configured server from one left at
    // its default.
    void configure() override
    {
        writeFile("/sim/qfcore.conf", "marking 1\noism 10.1.2.3 4321\nkeys 10.1.2.4 4322\n");
    }

    // Asks for the server at index which (0 OFD, 1 OISM, 2 keys) and copies its address, port and
    // period out of the reply. A failed ASSERT leaves just this helper, so the caller goes on with
    // whatever its variables held before.
    void server(int which, std::string *host, unsigned *port, unsigned *period)
    {
        QFCommand c;
        ASSERT_GT(c.CmdOFDGetParamExt(which), 0);
        ASSERT_EQ(run(c), 0);
        char text[256] = {0};
        c.GetFieldString(9, text, sizeof text);
        *host = text;
        *port = c.GetFieldHexW(5);
        *period = c.GetFieldHexW(6);
    }
};

TEST_F(QfServersTest, ConfiguredOismAndKeyServersWithDefaultTimesOfdUnchanged)
{
    std::string host;
    unsigned port = 0, period = 0;
    server(1, &host, &port, &period);
    EXPECT_EQ(host, "10.1.2.3");
    EXPECT_EQ(port, 4321u);
    EXPECT_EQ(period, 60u);
    server(0, &host, &port, &period);
    EXPECT_EQ(host, "127.0.0.1");
    EXPECT_EQ(port, 7790u);
    server(2, &host, &port, &period);
    EXPECT_EQ(host, "10.1.2.4");
    EXPECT_EQ(port, 4322u);
}

class QfOfdServerTest : public QfServersTest {
protected:
    // Replaces the inherited configuration instead of adding to it: without the "oism" line, index
    // 1 falls back to port 7791 where the base fixture gives 4321.
    void configure() override { writeFile("/sim/qfcore.conf", "ofd 10.1.2.5 4323\n"); }
};

TEST_F(QfOfdServerTest, ConfiguredOfdServerWithDefaultTimes)
{
    std::string host;
    unsigned port = 0, period = 0;
    server(0, &host, &port, &period);
    EXPECT_EQ(host, "10.1.2.5");
    EXPECT_EQ(port, 4323u);
    EXPECT_EQ(period, 60u);
    server(1, &host, &port, &period);
    EXPECT_EQ(port, 7791u) << "the OISM server keeps its default";
}

}  // namespace
