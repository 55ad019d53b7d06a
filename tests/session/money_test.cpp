// Money formulas of the bonus spread and the unit conversions: tables of cases, the documented
// examples first. Unit texts are CP1251 (plain literals).
#include "session/money.h"

#include <gtest/gtest.h>
#include <string>

#include "foundation/dec.h"

namespace {

// The rows fit the larger of two amounts: a * x / y cut to the cent, and b less p percent rounded
// half up. First row: 33.33 * 89.99 / 99.99 = 29.996..., cut to 29.99, while p = 100 leaves zero
// on the other side.
TEST(Money, MaxShareOrDiscount)
{
    struct Case {
        const char *a, *b, *p, *x, *y, *want;
    } cases[] = {
        {"33.33", "33.33", "100", "89.99", "99.99", "29.99"},  // documented example
        {"10.00", "10.00", "100", "5.00", "10.00", "5.00"},
        {"10.00", "20.00", "50", "1.00", "10.00", "10.00"},    // the discount side wins
        {"10.00", "10.01", "50", "0.00", "10.00", "5.01"},     // 500.5 rounds half up
        {"0.01", "0.01", "100", "1.00", "3.00", "0.00"},       // cut to the cent
    };
    for (const Case &c : cases) {
        char out[16];
        ASSERT_EQ(Dec_maxShareOrDiscount(c.a, c.b, c.p, c.x, c.y, out, sizeof out), DEC_OK) << c.a;
        EXPECT_STREQ(out, c.want) << c.a << " " << c.x << "/" << c.y;
    }
    // Starts uninitialised, so the empty string expected after the zero divisor has to be written
    // by the failing call itself.
    char out[16];
    EXPECT_EQ(Dec_maxShareOrDiscount("1.00", "1.00", "100", "1.00", "0.00", out, sizeof out), DEC_ERR_RANGE);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(Dec_maxShareOrDiscount("1,00", "1.00", "100", "1.00", "1.00", out, sizeof out), DEC_ERR_SYNTAX);
    // The result 1000.00 takes 8 bytes with its terminator and only 4 are offered.
    EXPECT_EQ(Dec_maxShareOrDiscount("1000.00", "1.00", "100", "1.00", "1.00", out, 4), DEC_ERR_SPACE);
}

// The rows fit a + x / q, cut to the cent and held at b. In the first, 3 cents over 2 units is
// 1.5, cut to 1, hence 10.01. The last row is the one that proves the zero stripping: 30 cents
// over 3 adds 10, where a divisor of 3000 would add nothing.
TEST(Money, AddQuotientCapped)
{
    struct Case {
        const char *a, *b, *q, *x, *want;
    } cases[] = {
        {"10.00", "10.05", "2", "0.03", "10.01"},    // documented example
        {"10.00", "10.05", "2.5", "0.10", "10.00"},  // documented: the per-digit division leaves 0
        {"10.00", "10.05", "2.50", "0.10", "10.00"}, // trailing fraction zeros do not count
        {"10.00", "10.02", "1", "0.05", "10.02"},    // capped by the cost
        {"10.00", "11.00", "3.000", "0.30", "10.10"},
    };
    for (const Case &c : cases) {
        char out[16];
        ASSERT_EQ(Dec_addQuotientCapped(c.a, c.b, c.q, c.x, out, sizeof out), DEC_OK) << c.q;
        EXPECT_STREQ(out, c.want) << c.q << " " << c.x;
    }
    char out[16];
    EXPECT_EQ(Dec_addQuotientCapped("1.00", "2.00", "0.00", "0.10", out, sizeof out), DEC_ERR_RANGE);
}

// Spreads x as one extra cent per unit: 0.03 needs 3 units at a + 0.01. The result is 1 only if q
// holds that many units and the raised price stays within b. The quantity keeps the decimals of q,
// so 2 units out of 2.5 come back as "2.0".
TEST(Money, SplitBounded)
{
    struct Case {
        const char *a, *b, *q, *x;
        int result;
        const char *price, *qty;
    } cases[] = {
        {"10.00", "10.05", "5", "0.03", 1, "10.01", "3"},  // documented example
        {"10.00", "10.05", "2", "0.03", 0, "", ""},        // documented: too few units
        {"10.00", "10.00", "5", "0.03", 0, "", ""},        // raised price passes the cost
        {"29.99", "33.33", "3", "0.02", 1, "30.00", "2"},
        {"10.00", "10.05", "2.5", "0.02", 1, "10.01", "2.0"},
        {"10.00", "10.05", "2.5", "0.03", 0, "", ""},
    };
    for (const Case &c : cases) {
        // Reset for each row, since a refused split is expected to leave both texts empty.
        char price[16] = "", qty[16] = "";
        EXPECT_EQ(Dec_splitBounded(c.a, c.b, c.q, c.x, price, sizeof price, qty, sizeof qty), c.result)
            << c.q << " " << c.x;
        EXPECT_STREQ(price, c.price);
        EXPECT_STREQ(qty, c.qty);
    }
}

// Digits are read as a decimal code, an x or X prefix as hex, other text by unit name or its
// beginning; 255 means no unit was recognised.
TEST(Units, CodeFromText)
{
    struct Case {
        const char *text;
        int code;
    } cases[] = {
        {"кг", 11}, {"КГ", 11}, {"шт.", 0}, {"ед", 0}, {"мин", 72}, {"мл", 40}, {"сек", 73},
        {"12", 12}, {"x0B", 11}, {"X0b", 11}, {"", 255}, {"шкаф", 0}, {"метр", 22}, {"литр", 41},
        {"сутки", 70}, {"часы", 71}, {"тонна", 12}, {"грамм", 10}, {"zz", 255}, {"x", 255},
        // names of the table stand for their own code before any prefix rule
        {"м2", 32}, {"М2", 32}, {"см2", 30}, {"дм2", 31}, {"м3", 42}, {"с", 73}, {"Гкл", 51},
        {"кВч", 50}, {"Кб", 80}, {"Мб", 81}, {"Гб", 82}, {"Тб", 83}, {"сут", 70}, {"т", 12},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Unit_codeFromText(c.text), c.code) << c.text;
    EXPECT_EQ(Unit_codeFromText(nullptr), 255);
}

// Codes without a name give an empty string and are skipped. A new table name that an earlier rule
// catches would fail here.
TEST(Units, EveryTableNameMapsToItsOwnCode)
{
    for (int code = 0; code < 256; code++) {
        const char *name = Unit_nameByCode(code);
        if (name[0]) {
            EXPECT_EQ(Unit_codeFromText(name), code) << name;
        }
    }
    EXPECT_STREQ(Unit_nameByCode(33), "");
    EXPECT_STREQ(Unit_nameByCode(255), "");
}

TEST(Units, TextAndFiscalForms)
{
    EXPECT_STREQ(Unit_textFromAttr(nullptr), "");
    EXPECT_STREQ(Unit_textFromAttr("11"), "кг");
    EXPECT_STREQ(Unit_textFromAttr("x0B"), "кг");
    // 267 is 0x10B, and its low byte 0x0B is 11.
    EXPECT_STREQ(Unit_textFromAttr("267"), "кг");  // low 8 bits
    EXPECT_STREQ(Unit_textFromAttr("5"), "");
    // Text that is not a code is cut to three characters, one byte each in CP1251.
    EXPECT_STREQ(Unit_textFromAttr("штука"), "шту");
    EXPECT_STREQ(Unit_textFromAttr("xyz1"), "xyz");

    // Only format 4 turns the unit into its code as two hex digits: м2 is 32, so "20", and an
    // unknown unit is 255, so "FF". Formats 0, 2 and 3 keep the text.
    struct Case {
        const char *text;
        int ffd;
        const char *want;
    } cases[] = {
        {"кг", 2, "кг"}, {"кг", 4, "0B"}, {"штука", 2, "шту"}, {"штука", 4, "00"},
        {"кг", 0, "кг"}, {"кг", 3, "кг"}, {"м2", 4, "20"}, {"непонятно", 4, "FF"},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(Unit_forFfd(c.text, c.ffd), c.want) << c.text << " " << c.ffd;
}

}  // namespace
