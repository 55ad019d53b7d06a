// Tests of the decimal text arithmetic: results, rounding, and the refusal of bad operands,
// overflows and results that do not fit.
#include "foundation/dec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Feeds decimal texts through the arithmetic, comparison and rounding calls and compares both the
// return code and the resulting text. The three binary operations share one signature, so tables
// of operand pairs can run through a function pointer. Operations with a separate output leave it
// empty on failure, while those that edit a buffer in place leave the old text there, and both
// behaviours are checked.
struct BinCase {
    const char* a;
    const char* b;
    const char* want;
};

using DecFn = int (*)(const char*, const char*, char*, size_t);

void expectResults(DecFn fn, const char* name, std::initializer_list<BinCase> cases)
{
    for (const auto& c : cases) {
        char out[40];
        // Filling with a non-zero byte makes a missing terminator visible: the comparison would
        // run on into the Z characters.
        memset(out, 'Z', sizeof out);
        EXPECT_EQ(DEC_OK, fn(c.a, c.b, out, sizeof out)) << name << " " << c.a << " " << c.b;
        EXPECT_STREQ(c.want, out) << name << " " << c.a << " " << c.b;
    }
}

}  // namespace

TEST(DecArithmetic, AddSubMul)
{
    // The sum keeps as many fraction digits as the longer operand, even when they are zeros: 0.10
    // + -0.1 gives "0.00". An empty text counts as zero, and leading zeros or a trailing point are
    // accepted, so 007 + 1. gives "8".
    expectResults(Dec_add, "add", {
        {"1.5", "2.25", "3.75"}, {"0.10", "-0.1", "0.00"}, {"2", "3", "5"}, {"-5", "3", "-2"},
        {"0.01", "0.04", "0.05"}, {"-0.01", "-0.04", "-0.05"}, {"007", "1.", "8"},
        {"", "1.5", "1.5"}, {".5", ".5", "1.0"},
        {"9223372036854775806", "1", "9223372036854775807"},
    });
    // Subtraction follows the same digit rule, and the smallest 64-bit value is still a valid
    // result.
    expectResults(Dec_sub, "sub", {
        {"1", "0.01", "0.99"}, {"0.01", "1", "-0.99"}, {"5", "5", "0"}, {"-1.5", "-1.5", "0.0"},
        {"-9223372036854775807", "1", "-9223372036854775808"},
    });
    // The fraction digits of a product are the sum of those of its operands: 1.5 * 2.25 has 1 + 2
    // digits, "3.375". A zero product keeps them too, so 100 * 0.00 is "0.00".
    expectResults(Dec_mul, "mul", {
        {"1.5", "2.25", "3.375"}, {"2", "3", "6"}, {"-0.5", "0.5", "-0.25"}, {"0.1", "0.1", "0.01"},
        {"100", "0.00", "0.00"}, {"-2", "-3", "6"},
    });
}

TEST(DecArithmetic, RefusesBadOperandsOverflowAndShortBuffers)
{
    // Range is checked on the number without its point. For 922337203685477580 + 0.01 the first
    // operand must be scaled by 100, which no longer fits 64 bits although the plain value does.
    // Negating the smallest 64-bit value fails as well, since its positive counterpart is one too
    // large.
    struct { DecFn fn; const char* a; const char* b; int code; } cases[] = {
        {Dec_add, nullptr, "1", DEC_ERR_SYNTAX},
        {Dec_add, "1", nullptr, DEC_ERR_SYNTAX},
        {Dec_add, "1.2.3", "1", DEC_ERR_SYNTAX},
        {Dec_add, " 1", "1", DEC_ERR_SYNTAX},
        {Dec_add, "1-2", "1", DEC_ERR_SYNTAX},
        {Dec_add, "12a", "1", DEC_ERR_SYNTAX},
        {Dec_add, "--1", "1", DEC_ERR_SYNTAX},
        {Dec_sub, "1", "1,5", DEC_ERR_SYNTAX},
        {Dec_mul, "1e5", "1", DEC_ERR_SYNTAX},
        // 19 digits do not fit; 20 nines wrapped to a wrong value before the check.
        {Dec_add, "99999999999999999999", "1", DEC_ERR_RANGE},
        {Dec_add, "9223372036854775807", "1", DEC_ERR_RANGE},
        {Dec_sub, "-9223372036854775808", "1", DEC_ERR_RANGE},
        {Dec_sub, "0", "-9223372036854775808", DEC_ERR_RANGE},
        {Dec_mul, "4294967296", "4294967296", DEC_ERR_RANGE},
        {Dec_mul, "-9223372036854775808", "-1", DEC_ERR_RANGE},
        // Aligning to the other operand's fraction digits overflows.
        {Dec_add, "922337203685477580", "0.01", DEC_ERR_RANGE},
        {Dec_add, "1", "0.0000000000000000000001", DEC_ERR_RANGE},
    };
    for (const auto& c : cases) {
        // The old text proves that a failing call clears the output instead of leaving it alone.
        char out[40] = "untouched";
        EXPECT_EQ(c.code, c.fn(c.a, c.b, out, sizeof out)) << (c.a ? c.a : "null") << " "
                                                           << (c.b ? c.b : "null");
        EXPECT_STREQ("", out);
    }

    char small[5] = "xxxx";
    EXPECT_EQ(DEC_ERR_SPACE, Dec_add("100", "0.5", small, sizeof small));  // "100.5" needs 6
    EXPECT_STREQ("", small);
    // Four characters and the terminator fill the five bytes exactly.
    EXPECT_EQ(DEC_OK, Dec_add("10", "0.5", small, sizeof small));
    EXPECT_STREQ("10.5", small);
    // A null output is refused even when a size is given with it.
    EXPECT_EQ(DEC_ERR_SPACE, Dec_mul("1", "1", nullptr, 8));

    // Many leading zeros and long fractions of zero value are fine: the value counts, not the text.
    char out[80];
    EXPECT_EQ(DEC_OK, Dec_add("0000000000000000000000000000000001.5", "1", out, sizeof out));
    EXPECT_STREQ("2.5", out);
    EXPECT_EQ(DEC_OK, Dec_add("0", "0.000000000000000000000000000000", out, sizeof out));
    EXPECT_STREQ("0.000000000000000000000000000000", out);
}

TEST(DecCompare, NumericOrder)
{
    // The comparison is not limited to 64 bits: two 30-digit numbers that differ in the last digit
    // are still ordered. Fraction digits count by place, so 0.1 is greater than 0.09, and minus
    // zero equals zero.
    struct { const char* a; const char* b; int want; } cases[] = {
        {"1.50", "1.5", 0}, {"-1", "0.5", -1}, {"0.5", "-1", 1}, {"-0", "0.00", 0},
        {"-2", "-10", 1}, {"10", "9.999", 1}, {"0.1", "0.09", 1}, {"", "0", 0},
        {"123456789012345678901234567890", "123456789012345678901234567891", -1},
        {"-0.000000000000000000000000001", "0", -1},
        {"007.10", "7.1", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.want, Dec_compare(c.a, c.b)) << c.a << " vs " << c.b;
    // The error comes back through the same return value as the order, so a caller has to test for
    // it before reading the result as less or greater.
    EXPECT_EQ(DEC_ERR_SYNTAX, Dec_compare("1x", "1"));
    EXPECT_EQ(DEC_ERR_SYNTAX, Dec_compare("1", nullptr));
}

TEST(DecSetFracDigits, RoundsHalfAwayFromZero)
{
    // A carry may run through the nines and lengthen the number: 9.995 to two digits becomes
    // "10.00". The sign survives rounding to zero, so -0.004 gives "-0.00". The work is done on
    // the text, which lets a 24-digit whole part round correctly.
    struct { const char* in; int n; const char* want; } cases[] = {
        {"2.345", 2, "2.35"}, {"-2.345", 2, "-2.35"}, {"2.344", 2, "2.34"}, {"0.5", 0, "1"},
        {".5", 0, "1"}, {"7", 2, "7.00"}, {"7.", 2, "7.00"}, {"-0.004", 2, "-0.00"},
        {"9.995", 2, "10.00"}, {"-9.995", 2, "-10.00"}, {".994", 2, "0.99"}, {".995", 2, "1.00"},
        {"1.25", 2, "1.25"}, {"12.3456", 0, "12"}, {"99.5", 0, "100"}, {"1.2", 4, "1.2000"},
        {"123456789012345678901234.5", 0, "123456789012345678901235"},
    };
    for (const auto& c : cases) {
        // The call edits its buffer in place, so there must be room for added digits, not just for
        // the input.
        char buf[40];
        strcpy(buf, c.in);
        EXPECT_EQ(DEC_OK, Dec_setFracDigits(buf, sizeof buf, c.n)) << c.in;
        EXPECT_STREQ(c.want, buf) << c.in << " to " << c.n;
    }

    char tight[6] = "9.995";  // "10.00" needs 6 bytes: fits exactly
    EXPECT_EQ(DEC_OK, Dec_setFracDigits(tight, sizeof tight, 2));
    EXPECT_STREQ("10.00", tight);
    char tooSmall[6] = "99.99";
    // "99.9900" needs 8 bytes. The refusal comes before the text is touched, so the caller keeps
    // its old number.
    EXPECT_EQ(DEC_ERR_SPACE, Dec_setFracDigits(tooSmall, sizeof tooSmall, 4));
    EXPECT_STREQ("99.99", tooSmall);
    char bad[8] = "1,25";
    EXPECT_EQ(DEC_ERR_SYNTAX, Dec_setFracDigits(bad, sizeof bad, 1));
    EXPECT_STREQ("1,25", bad);
    EXPECT_EQ(DEC_ERR_SYNTAX, Dec_setFracDigits(nullptr, 8, 1));
}

TEST(DecText, SmallHelpers)
{
    // This conversion is lenient: it drops the point and a minus sign inside the number, so
    // "-12.34" gives -1234, whereas Dec_parse refuses "12-3" below.
    EXPECT_EQ(123, Dec_toInt64("12-3"));
    EXPECT_EQ(-1234, Dec_toInt64("-12.34"));
    EXPECT_EQ(0, Dec_toInt64(""));
    EXPECT_EQ(0, Dec_toInt64(nullptr));

    int64_t v = 0;
    int f = 0;
    // The value comes back without its point, together with the number of fraction digits: -12.340
    // is -12340 with 3. Trailing zeros are kept, and the digit count may be null.
    EXPECT_EQ(DEC_OK, Dec_parse("-12.340", &v, &f));
    EXPECT_EQ(-12340, v);
    EXPECT_EQ(3, f);
    EXPECT_EQ(DEC_OK, Dec_parse("-9223372036854775808", &v, nullptr));
    EXPECT_EQ(INT64_MIN, v);
    EXPECT_EQ(DEC_ERR_RANGE, Dec_parse("9223372036854775808", &v, &f));
    EXPECT_EQ(DEC_ERR_SYNTAX, Dec_parse("12-3", &v, &f));

    EXPECT_EQ(2, Dec_countFracDigits("1.25"));
    EXPECT_EQ(0, Dec_countFracDigits("7."));
    EXPECT_EQ(0, Dec_countFracDigits("7"));
    EXPECT_EQ(0, Dec_countFracDigits(nullptr));

    char p[16] = "1.2.3";
    // Just the first point goes, the second one stays.
    EXPECT_STREQ("12.3", Dec_removePoint(p));

    // Short numbers are padded with zeros after the sign: "-5" with two digits becomes "-0.05".
    struct { const char* in; int n; const char* want; } ins[] = {
        {"5", 2, "0.05"}, {"-5", 2, "-0.05"}, {"123", 2, "1.23"}, {"0", 1, "0.0"}, {"12", 0, "12"},
    };
    for (const auto& c : ins) {
        char buf[16];
        strcpy(buf, c.in);
        EXPECT_EQ(DEC_OK, Dec_insertPoint(buf, sizeof buf, c.n));
        EXPECT_STREQ(c.want, buf);
    }
    char four[5] = "-5";  // "-0.05" needs 6 bytes
    EXPECT_EQ(DEC_ERR_SPACE, Dec_insertPoint(four, sizeof four, 2));
    EXPECT_STREQ("-5", four);

    EXPECT_EQ(1, Dec_isZero("-0.00"));
    EXPECT_EQ(1, Dec_isZero(""));
    EXPECT_EQ(0, Dec_isZero("0.01"));
    // Malformed text is not zero, and neither is null, although an empty text is.
    EXPECT_EQ(0, Dec_isZero("--0"));
    EXPECT_EQ(0, Dec_isZero(nullptr));
}
