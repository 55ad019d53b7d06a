// The fiscal module's tests: a fresh sandbox with the fiscal-core emulator running in it
// (QfCoreTest), the fiscal cache reset to its start values and short time-outs, so a lost
// answer costs a second, not a minute.
#pragma once

#include <cstring>
#include <string>

#include "fiscal/fiscal.h"
#include "foundation/settings.h"
#include "tests/support/qfcore_fixture.h"

class FiscalEmuTest : public QfCoreTest {
protected:
    void SetUp() override
    {
        resetCache();
        for (int c = -1; c >= -4; c--)
            Fiscal_setTimeout(c, 2000);
        QfCoreTest::SetUp();
    }
    void TearDown() override
    {
        QfCoreTest::TearDown();
        Settings_free();
        resetCache();
    }

    // "sim/qfcore.conf" of a new FN: set conf_ in the test class's constructor.
    void configure() override
    {
        if (!conf_.empty())
            writeFile("/sim/qfcore.conf", conf_);
    }
    void faults(const std::string &lines) { setFaults(lines); }
    void stopEmulator() { stopCore(); }
    // Settings file "settings.xml" with the given body below the root; loaded at once.
    void settings(const std::string &body)
    {
        writeFile("/data/app/VODUVIR/data/settings.xml",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?><zentrova>" + body + "</zentrova>");
        ASSERT_NE(Settings_load(nullptr), nullptr);
    }
    std::string tape() const { return readFile("/sim/tape.txt"); }

    static void resetCache()
    {
        FiscalState *st = Fiscal_state();
        std::memset(st, 0, sizeof *st);
        st->ffdVersion = -1;
        st->markingMode = -1;
    }

    std::string conf_;
};
