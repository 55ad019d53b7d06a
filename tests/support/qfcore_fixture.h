// A running fiscal-core emulator for each test: a fresh sandbox (SandboxTest), then the real
// qfcore-emu started in it and stopped (SIGTERM) when the test ends. The queue key derives from
// the sandbox root, so tests of several processes never meet. Header only, for every test folder.
#pragma once

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/os/os.h"
#include "platform/qf/qf.h"
#include "tests/support/sandbox_fixture.h"

class QfCoreTest : public SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        if (HasFatalFailure())
            return;
        configure();
        startCore();
    }

    void TearDown() override
    {
        stopCore();
        SandboxTest::TearDown();
    }

    // Override to write "/sim/qfcore.conf" (a new FN's identity) before the first start.
    virtual void configure() {}

    static std::string corePath()
    {
        return std::string(VODUVIR_BINARY_DIR) + "/platform/qfcore/main/qfcore-emu";
    }

    void startCore()
    {
        pid_ = fork();
        if (pid_ == 0) {
            execl(corePath().c_str(), "qfcore-emu", (char *)nullptr);
            _exit(127);
        }
        ASSERT_GT(pid_, 0);
        // Ready once its queues exist; bounded so a broken emulator fails the test, not hangs it.
        for (int i = 0; i < 500 && QFInterface::GetMsqQueue() == -1; i++) {
            int status;
            ASSERT_EQ(waitpid(pid_, &status, WNOHANG), 0) << "qfcore-emu ended at start";
            usleep(10000);
        }
        ASSERT_NE(QFInterface::GetMsqQueue(), -1) << "qfcore-emu did not come up";
    }

    void stopCore()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

    void restartCore()
    {
        stopCore();
        startCore();
    }

    // Replaces the emulator's fault file (see platform/qfcore/main/core.h).
    void setFaults(const std::string &lines) { writeFile("/sim/qfcore.faults", lines); }

    // Sends a built command and expects an answer; returns the main error.
    int run(QFCommand &c, unsigned ms = 5000)
    {
        int rc = QFInterface::IO(&c, ms);
        EXPECT_EQ(rc, 0) << "exchange of command " << std::hex << c.GetCmdCode();
        return rc == 0 ? c.GetMainError() : -1000 + rc;
    }

    pid_t pid_ = -1;
};
