// The OS result texts and the log line writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "foundation/text.h"
#include "tests/support/sandbox_fixture.h"
#include "foundation/log.h"

namespace {

// Checks the table of result texts by walking a range of codes and by sampling known entries and
// gaps, then checks the log writer by reading back the file it produces. The texts are held in
// CP1251, so this helper turns them into UTF-8 before they are compared with the literals.
std::string utf8(const char *cp1251)
{
    char buf[512];
    Text_cp1251ToUtf8(cp1251, buf, sizeof buf);
    return buf;
}

} // namespace

TEST(OsErrorText, TableHoldsEightyNineCodesAndEightySevenTexts)
{
    int codes = 0;
    std::set<std::string> texts;
    // The range runs past both ends of the codes sampled below, so a stray entry near them would
    // change the count.
    for (int code = -4000; code <= 100; code++) {
        const char *t = Os_errorText(code);
        ASSERT_NE(t, nullptr);
        // A code without a text gives an empty string, not null, so callers can print the result
        // directly.
        if (!*t)
            continue;
        codes++;
        texts.insert(t);
        std::string s(t);
        EXPECT_EQ(s.back(), '.') << code;
    }
    EXPECT_EQ(codes, 89);
    // Two texts serve two codes each, which is why there are two fewer texts than codes: -1019
    // shares one with -2201, and -3405 with -3414.
    EXPECT_EQ(texts.size(), 87u);
}

TEST(OsErrorText, QuotedTextsAndGaps)
{
    struct {
        int code;
        const char *text;
    } cases[] = {
        {1, u8"Соединение активно."},
        {2, u8"Соединение потеряно."},
        {-1000, u8"Неправильный указатель устройства."},
        {-1001, u8"Превышен таймаут."},
        {-1004, u8"Устройство не найдено."},
        {-1010, u8"Отменено пользователем."},
        {-1012, u8"Нет соединения."},
        {-1019, u8"Файл не найден."},
        {-2201, u8"Файл не найден."},
        {-1024, u8"Заряд батареи слишком низок."},
        {-2204, u8"Ошибка проверки подписи."},
        {-2205, u8"Нет места для установки."},
        {-3313, u8"Не могу получить адрес по DHCP."},
        {-3315, u8"Не найден DNS для домена."},
        {-3320, u8"Превышен таймаут соединения."},
        {-3352, u8"WiFi AP не найдена."},
        {-3354, u8"WiFi сигнал слишком слабый."},
        {-3405, u8"USB порт занят."},
        {-3414, u8"USB порт занят."},
        {-3504, u8"SIM карта требует ввода PIN."},
        {-3508, u8"Введен неправильный PIN для SIM карты."},
        {-3509, u8"SIM карта не найдена."},
        {-3510, u8"Не могу зарегистрироваться в сети."},
        // gaps between the groups
        {0, ""}, {3, ""}, {-999, ""}, {-1025, ""}, {-2202, ""}, {-2203, ""}, {-2206, ""},
        {-3303, ""}, {-3304, ""}, {-3326, ""}, {-3349, ""}, {-3355, ""}, {-3406, ""},
        {-3410, ""}, {-3418, ""}, {-3500, ""}, {-3520, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(utf8(Os_errorText(c.code)), c.text) << c.code;
}

class LogTest : public SandboxTest {};

TEST_F(LogTest, LineReachesTheServiceLogInCp866AndIsCut)
{
    Log_printf("Conn_open: %s %d", "ОШИБКА", 5);
    // A null format writes nothing, not even an empty line; the line count at the end depends on
    // it.
    Log_printf(nullptr);
    std::string big(2000, 'z');
    Log_printf("%s", big.c_str());
    std::string log = readFile("/data/qf/qfserver.log");
    // one line each for the two calls with a format, in UTF-8 after the library's conversion
    size_t first = log.find(u8"Conn_open: ОШИБКА 5\n");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find("[30] "), std::string::npos);
    // The first line has no 'z', so this finds the start of the long one.
    size_t z = log.find('z');
    ASSERT_NE(z, std::string::npos);
    size_t end = log.find('\n', z);
    // Of the 2000 characters 1023 remain, and the newline still follows the cut text.
    EXPECT_EQ(end - z, 1023u);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
}
