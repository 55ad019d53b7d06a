// Start-up: without a UI object the program ends before settings, the fiscal module or the
// network are touched.
#include "session/startup.h"

#include "platform/ig/ig.h"
#include "tests/support/sandbox_fixture.h"

namespace {

class StartupTest : public SandboxTest {
protected:
    void TearDown() override
    {
        igSim_reset();
        SandboxTest::TearDown();
    }
};

TEST_F(StartupTest, NoUiMeansTheProgramEndsAtOnce)
{
    igSim_reset();
    igSim_setInputMode(IG_INPUT_QUEUE);
    // No UI description file, and a toolkit that refuses to start. There is no settings file
    // either: had start-up gone on to the settings, it would have rebooted (ended the process).
    writeFile("/sim/display", "init_fail=1\n");
    EXPECT_EQ(Startup_main(), 0);
    EXPECT_EQ(igUI::GetUI(), nullptr);
    EXPECT_FALSE(exists("/data/app/VODUVIR/data/settings.xml"));
}

} // namespace
