// The parts of the fiscal core that need no controller: time-out classes, the INN accessor, the
// minute arithmetic of the clocks, the server form of the KKT serial, the key-update day count.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fiscal/fiscal.h"
#include "fiscal/fiscaltime.h"
#include "fiscal/fwentry.h"
#include "fiscal/kktinfo.h"
#include "foundation/settings.h"
#include "tests/support/sandbox_fixture.h"

namespace {


// One round of the time-out test: the text put in the settings attribute and the milliseconds the
// command class must have afterwards.
struct TimeoutCase {
    const char *value; // null: key absent
    int expected;
};

} // namespace

class FiscalTimeouts : public SandboxTest {};

// Each round writes a new settings file, loads it and only then reloads the time-outs, because
// they are read from the loaded settings. Results lie between 1000 and 180000: "500" is raised,
// "999999" is cut, and text that is not a whole number, such as "12x", gives the minimum. "-1"
// ends at the maximum.
TEST_F(FiscalTimeouts, SettingsValuesAreBounded)
{
    const TimeoutCase cases[] = {
        {nullptr, 5000}, {"500", 1000}, {"999999", 180000}, {"-1", 180000},
        {"abc", 1000},   {"7000", 7000}, {"12x", 1000},     {"180000", 180000},
    };
    for (const TimeoutCase &c : cases) {
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><zentrova>";
        // With a null value the whole qf element is left out, so the 5000 default is what gets
        // checked.
        if (c.value)
            xml += std::string("<qf timeout_fncmd=\"") + c.value + "\"/>";
        xml += "</zentrova>";
        writeFile("/data/app/VODUVIR/data/settings.xml", xml);
        ASSERT_NE(Settings_load(nullptr), nullptr);
        Fiscal_loadTimeouts();
        EXPECT_EQ(Fiscal_getTimeout(FISCAL_TIMEOUT_COMMAND), c.expected) << (c.value ? c.value : "absent");
        // The other three classes must keep their values whatever timeout_fncmd holds.
        EXPECT_EQ(Fiscal_getTimeout(FISCAL_TIMEOUT_STATUS), 3000);
        EXPECT_EQ(Fiscal_getTimeout(FISCAL_TIMEOUT_PRINT), 20000);
        EXPECT_EQ(Fiscal_getTimeout(FISCAL_TIMEOUT_NETWORK), 60000);
    }
    Settings_free();
}

// Setting an unknown class is ignored silently, and reading one gives -4. A positive number such
// as 1000 is not a class either, so it is not handed back as a time.
TEST(FiscalTimeoutTable, OtherClassesAreIgnored)
{
    Fiscal_setTimeout(-2, 5000);
    Fiscal_setTimeout(0, 9000);
    Fiscal_setTimeout(-5, 9000);
    EXPECT_EQ(Fiscal_getTimeout(-2), 5000);
    EXPECT_EQ(Fiscal_getTimeout(0), -4);
    EXPECT_EQ(Fiscal_getTimeout(-5), -4);
    EXPECT_EQ(Fiscal_getTimeout(1000), -4);
}

TEST(FiscalStateAccessors, InnLosesTwoLeadingZerosOnly)
{
    FiscalState *st = Fiscal_state();
    char saved[sizeof st->inn];
    // The state is shared by the whole process, so the field is put back at the end for later
    // tests.
    std::memcpy(saved, st->inn, sizeof saved);
    const struct {
        const char *stored, *shown;
    } cases[] = {{"007701234567", "7701234567"}, {"0771234567", "0771234567"}, {"7701234567", "7701234567"},
                 {"00", ""}, {"", ""}};
    for (auto &c : cases) {
        // strncpy fills the rest of the range with zeros, so a short value leaves nothing of the
        // longer one before it.
        std::strncpy(st->inn, c.stored, sizeof st->inn - 1);
        EXPECT_STREQ(Fiscal_getInn(), c.shown) << c.stored;
    }
    std::memcpy(st->inn, saved, sizeof saved);
}

// The result is the masked bit itself, 2 and not 1, so callers may test it only for zero or
// non-zero. 0xFD sets every bit except this one.
TEST(FiscalStateAccessors, AutonomousIsBitOneOfTheFnFlags)
{
    FiscalState *st = Fiscal_state();
    uint8_t saved = st->fnFlags;
    st->fnFlags = 0x02;
    EXPECT_EQ(Fiscal_isAutonomous(), 2);
    st->fnFlags = 0xFD;
    EXPECT_EQ(Fiscal_isAutonomous(), 0);
    st->fnFlags = saved;
}

TEST(FiscalClock, MinuteDifferences)
{
    // Dates are DDMMYY and times HHMM. The difference has no sign, which leaves -1 free to mean an
    // invalid date. From noon to 11:59 the next day is 1440 - 1 = 1439.
    const struct {
        const char *d1, *t1, *d2, *t2;
        int diff;
    } cases[] = {
        {"191226", "1200", "191226", "1205", 5},
        {"191226", "1200", "191226", "1206", 6},
        {"311223", "2359", "010124", "0000", 1},   // across the year into a leap year
        {"280224", "2359", "290224", "0000", 1},   // onto the leap day
        {"290224", "2359", "010324", "0000", 1},   // off the leap day
        {"280223", "2359", "010323", "0000", 1},   // no leap day in 2023
        {"300426", "2359", "010526", "0000", 1},   // end of a 30-day month
        {"010526", "0000", "300426", "2359", 1},   // order does not matter
        {"191226", "1200", "201226", "1159", 1439},
        {"191226", "1200", "191326", "1200", -1},  // month 13
        {"190026", "1200", "191226", "1200", -1},  // month 0
    };
    for (auto &c : cases)
        EXPECT_EQ(Fiscal_compareDateTimes(c.d1, c.t1, c.d2, c.t2), c.diff)
            << c.d1 << " " << c.t1 << " / " << c.d2 << " " << c.t2;
}

TEST(KktInfoDays, CalendarDaysSinceThePackedKeyDate)
{
    // Day in the low five bits, month above it, then years since 1996: 28.02.2025 packs to 29 *
    // 512 + 64 + 28 = 14940. The next day, 01.03.2025, packs to 14945, so subtracting packed
    // values would give 5 days instead of 1.
    auto pack = [](int y, int m, int d) { return (unsigned)((y - 1996) * 512 + m * 32 + d); };
    EXPECT_EQ(KktInfo_daysSince(pack(2025, 2, 28), 2025, 3, 1), 1);
    EXPECT_EQ(KktInfo_daysSince(pack(2024, 2, 28), 2024, 3, 1), 2);
    EXPECT_EQ(KktInfo_daysSince(pack(2025, 12, 31), 2026, 1, 1), 1);
    EXPECT_EQ(KktInfo_daysSince(pack(2026, 12, 19), 2026, 12, 19), 0);
    EXPECT_EQ(KktInfo_daysSince(pack(2025, 12, 19), 2026, 12, 19), 365);
}

// The pattern is used as a printf format with one string argument, so exactly one %s is allowed,
// with optional flags, width and precision. "%%" takes no argument, while "*" would take an extra
// one and "%ls" expects wide characters.
TEST(ServerSerialPattern, OnlyOneTextConversion)
{
    const struct {
        const char *p;
        bool ok;
    } cases[] = {{"%s", true},       {"KKT%s", true},   {"%-20s", true},  {"%020.12s", true},
                 {"100%% %s", true}, {"%d", false},     {"%s%s", false},  {"%*s", false},
                 {"%n", false},      {"plain", false},  {"%", false},     {"%.*s", false},
                 {"%ls", false}};
    for (auto &c : cases)
        EXPECT_EQ(Fiscal_isSerialPattern(c.p), c.ok) << c.p;
}

class ServerSerial : public SandboxTest {
protected:
    // Builds the whole environment for one serial: state, device property and settings. A null
    // product number writes no ro.fac.pn line.
    std::string run(const char *kktSerial, const char *productNumber, const std::string &common)
    {
        FiscalState *st = Fiscal_state();
        std::strncpy(st->kktSerial, kktSerial, sizeof st->kktSerial - 1);
        // strncpy adds no terminator when the source fills the range.
        st->kktSerial[sizeof st->kktSerial - 1] = 0;
        writeFile("/sim/properties", productNumber ? std::string("ro.fac.pn=") + productNumber + "\n" : "");
        writeFile("/data/app/VODUVIR/data/settings.xml",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?><zentrova><common>" + common + "</common></zentrova>");
        // EXPECT is used because ASSERT macros can't return from a function that has a result.
        EXPECT_NE(Settings_load(nullptr), nullptr);
        // Drops any serial kept from an earlier run, so that this one is worked out from the new
        // settings.
        Fiscal_forgetServerSerial();
        // The copy keeps the text valid after the settings are freed and the serial is forgotten
        // below.
        std::string out = Fiscal_getServerSerial();
        Settings_free();
        st->kktSerial[0] = 0;
        Fiscal_forgetServerSerial();
        return out;
    }
};

TEST_F(ServerSerial, LeadingZerosGoWithoutAPattern)
{
    EXPECT_EQ(run("000001234567", "S920", ""), "1234567");
    EXPECT_EQ(run("0000000", "S920", ""), "");
}

TEST_F(ServerSerial, FirstApplyingPatternWins)
{
    // "A9" does not fit "S920-1"; "s920" does, ignoring case and the suffix. The third entry would
    // apply too but comes later. Zeros are stripped before formatting, hence B12345.
    EXPECT_EQ(run("00012345", "S920-1",
                  "<frserialpattern pos_pn=\"A9\">A%s</frserialpattern>"
                  "<frserialpattern pos_pn=\"s920\">B%s</frserialpattern>"
                  "<frserialpattern>C%s</frserialpattern>"),
              "B12345");
    // Width ten puts five spaces before the five remaining digits. An entry without pos_pn fits
    // any product, so D%s is not reached.
    EXPECT_EQ(run("00012345", "S920", "<frserialpattern>%010s</frserialpattern><frserialpattern>D%s</frserialpattern>"),
              "     12345");
}

TEST_F(ServerSerial, EmptyProductNumberMatchesOnlyOpenPatterns)
{
    EXPECT_EQ(run("777", nullptr,
                  "<frserialpattern pos_pn=\"S9\">A%s</frserialpattern><frserialpattern pos_pn=\"\">E%s</frserialpattern>"),
              "E777");
}

TEST_F(ServerSerial, UnsafePatternIsNotApplied)
{
    // A refused pattern still ends the search: X%s is not tried and the bare serial comes back.
    EXPECT_EQ(run("42", "S920", "<frserialpattern>%d%n</frserialpattern><frserialpattern>X%s</frserialpattern>"), "42");
    EXPECT_EQ(run("42", "S920", "<frserialpattern></frserialpattern><frserialpattern>X%s</frserialpattern>"), "42");
}
