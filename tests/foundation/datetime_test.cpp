// Terminal clock normalisation, local-time helpers and the build date.
#include "foundation/datetime.h"
#include "platform/os/os.h"
#include "tests/support/sandbox_fixture.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

TEST(TimeNormalise, CarriesOnlyUpwardsWithoutRealMonthLengths)
{
    struct Case {
        OsDateTime in, want;
    } cases[] = {
        // second 60 at 23:59 on 31 December: the next year begins, weekday advanced
        {{2026, 12, 31, 23, 59, 60, 4}, {2027, 1, 1, 0, 0, 0, 5}},
        // hour 24 on day 30 of a 30-day month: day 31 of that month
        {{2026, 4, 30, 24, 0, 0, 4}, {2026, 4, 31, 0, 0, 0, 5}},
        // the weekday wraps after Saturday
        {{2026, 5, 2, 23, 59, 60, 6}, {2026, 5, 3, 0, 0, 0, 0}},
        // several carries of one field
        {{2026, 1, 1, 0, 0, 125, 1}, {2026, 1, 1, 0, 2, 5, 1}},
        {{2026, 1, 1, 49, 0, 0, 1}, {2026, 1, 3, 1, 0, 0, 3}},
        {{2026, 25, 40, 0, 0, 0, 13}, {2028, 2, 9, 0, 0, 0, 6}},
        // nothing to do, and nothing is carried downwards
        {{2026, 2, 31, 23, 59, 59, 0}, {2026, 2, 31, 23, 59, 59, 0}},
        {{2026, 0, 0, -1, -1, -1, -1}, {2026, 0, 0, -1, -1, -1, -1}},
    };
    for (Case &c : cases) {
        OsDateTime t = c.in;
        EXPECT_EQ(Time_normalise(&t), &t);
        EXPECT_EQ(memcmp(&t, &c.want, sizeof t), 0)
            << t.year << "-" << t.month << "-" << t.day << " " << t.hour << ":" << t.minute << ":" << t.second
            << " wd " << t.weekday;
    }
    EXPECT_EQ(Time_normalise(nullptr), nullptr);
}

class TimeTest : public SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        const char *tz = getenv("TZ");
        hadTz_ = tz != nullptr;
        if (tz)
            oldTz_ = tz;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override
    {
        if (hadTz_)
            setenv("TZ", oldTz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        SandboxTest::TearDown();
    }
    bool hadTz_ = false;
    std::string oldTz_;
};

TEST_F(TimeTest, OsTimeFollowsTheTerminalClock)
{
    OsTime set = {2030, 6, 15, 12, 30, 45, 0};
    ASSERT_EQ(OsSetTime(&set), 0);
    OsDateTime t;
    ASSERT_EQ(Time_getOsTime(&t), &t);
    EXPECT_EQ(t.year, 2030);
    EXPECT_EQ(t.month, 6);
    EXPECT_EQ(t.day, 15);
    EXPECT_EQ(t.weekday, 6); // a Saturday
    EXPECT_EQ(Time_getOsTime(nullptr), nullptr);
}

TEST_F(TimeTest, FormatsDateAndTime)
{
    struct tm t = {};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 5;
    t.tm_hour = 7;
    t.tm_min = 8;
    t.tm_sec = 9;
    const char *date = Time_formatDate(&t);
    const char *time = Time_formatTime(&t);
    EXPECT_STREQ(date, "05.03.2026");
    EXPECT_STREQ(time, "07:08:09");
    EXPECT_NE(date, time);

    // Each function has its own buffer, overwritten by its next call.
    t.tm_mday = 28;
    EXPECT_EQ(Time_formatDate(&t), date);
    EXPECT_STREQ(date, "28.03.2026");
    EXPECT_STREQ(time, "07:08:09");

    // Null means now.
    struct tm now;
    Time_getLocalNow(&now);
    char want[32];
    strftime(want, sizeof want, "%d.%m.%Y", &now);
    std::string today = Time_formatDate(nullptr);
    if (today != want) { // midnight passed between the two reads
        Time_getLocalNow(&now);
        strftime(want, sizeof want, "%d.%m.%Y", &now);
    }
    EXPECT_EQ(today.size(), 10u);
    EXPECT_EQ(Time_formatDate(nullptr), std::string(want));
    std::string clock = Time_formatTime(nullptr);
    ASSERT_EQ(clock.size(), 8u);
    EXPECT_EQ(clock[2], ':');
    EXPECT_EQ(clock[5], ':');
}

TEST_F(TimeTest, AddSecondsGoesThroughCalendarTime)
{
    struct tm t = {};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 1;
    t.tm_hour = 10;
    t.tm_min = 0;
    t.tm_sec = 0;
    t.tm_isdst = -1;
    struct tm out;
    ASSERT_EQ(Time_addSeconds(&out, t, -86399), &out);
    EXPECT_EQ(out.tm_year, 2025 - 1900);
    EXPECT_EQ(out.tm_mon, 11);
    EXPECT_EQ(out.tm_mday, 31);
    EXPECT_EQ(out.tm_hour, 10);
    EXPECT_EQ(out.tm_min, 0);
    EXPECT_EQ(out.tm_sec, 1);
    EXPECT_EQ(out.tm_wday, 3);
    EXPECT_EQ(out.tm_yday, 364);

    // Fields out of range in the value are normalised by the calendar.
    t.tm_mday = 32;
    ASSERT_EQ(Time_addSeconds(&out, t, 0), &out);
    EXPECT_EQ(out.tm_mon, 1);
    EXPECT_EQ(out.tm_mday, 1);

    EXPECT_NE(Time_now(), (time_t)-1);
}

TEST(BuildDate, IsTheReleaseDate)
{
    EXPECT_STREQ(Build_dateText(), "Apr 17 2026");
}

} // namespace
