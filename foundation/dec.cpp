// Decimal text arithmetic: addition, subtraction, multiplication, comparison and rounding of
// amounts held as text, through signed 64-bit integers of their digits. Operands are checked
// and every overflow is reported; nothing here uses floating point.
#include "foundation/dec.h"

#include "foundation/str.h"

#include <cstring>
#include <string>

namespace {

// True when text is an optional leading "-", digits and at most one ".".
bool isDecimalText(const char* text)
{
    if (!text)
        return false;
    const char* p = text;
    if (*p == '-')
        ++p;
    // Digits are not required: "", "-" and "." pass as well, and Dec_parse reads them as 0.
    int points = 0;
    for (; *p; ++p) {
        if (*p == '.') {
            if (++points > 1)
                return false;
        } else if (*p < '0' || *p > '9') {
            return false;
        }
    }
    return true;
}

// Scales value by 10^count; false on overflow.
bool scaleUp(int64_t* value, int count)
{
    for (int i = 0; i < count; ++i) {
        // Zero stays zero at any scale, so a long fraction on the other operand costs no further
        // rounds.
        if (*value == 0)
            return true;
        if (__builtin_mul_overflow(*value, static_cast<int64_t>(10), value))
            return false;
    }
    return true;
}

// Inserts the point before the last n digits of an integer text, padding with zeros after the
// sign up to n+1 digits.
std::string withPoint(std::string s, int n)
{
    if (n <= 0)
        return s;
    // The sign is kept out of the digit count so that the zeros go after it: "-5" with n = 2
    // becomes "-005", then "-0.05".
    size_t sign = (!s.empty() && s[0] == '-') ? 1 : 0;
    size_t digits = s.size() - sign;
    size_t need = static_cast<size_t>(n) + 1;
    if (digits < need)
        s.insert(sign, need - digits, '0');
    s.insert(s.size() - static_cast<size_t>(n), 1, '.');
    return s;
}

std::string integerText(int64_t value)
{
    char buf[32];
    Str_format(buf, sizeof buf, "%lld", static_cast<long long>(value));
    return buf;
}

// Empties the result before passing the code on, so a caller that ignores the error finds no stale
// amount in the buffer.
int fail(char* result, size_t size, int code)
{
    if (result && size > 0)
        result[0] = '\0';
    return code;
}

int put(const std::string& text, char* result, size_t size)
{
    // The extra 1 is for the terminating NUL; a text that does not fit is refused whole, never cut
    // to a shorter number.
    if (!result || text.size() + 1 > size)
        return fail(result, size, DEC_ERR_SPACE);
    memcpy(result, text.c_str(), text.size() + 1);
    return DEC_OK;
}

// Reads both operands aligned to the larger count of fraction digits.
int alignOperands(const char* a, const char* b, int64_t* va, int64_t* vb, int* frac)
{
    int fa = 0, fb = 0;
    int rc = Dec_parse(a, va, &fa);
    if (rc == DEC_OK)
        rc = Dec_parse(b, vb, &fb);
    if (rc != DEC_OK)
        return rc;
    *frac = fa > fb ? fa : fb;
    // Only the operand with fewer fraction digits really changes: for "1.5" and "0.25", 15 is
    // scaled to 150 while 25 stays, both now in hundredths. A value that fits by itself can still
    // overflow here.
    if (!scaleUp(va, *frac - fa) || !scaleUp(vb, *frac - fb))
        return DEC_ERR_RANGE;
    return DEC_OK;
}

// Shared body of Dec_add and Dec_sub. Both operands are fully read before result is written, so
// result may be the same buffer as a or b.
int addOrSub(const char* a, const char* b, char* result, size_t size, bool subtract)
{
    int64_t va = 0, vb = 0, sum = 0;
    int frac = 0;
    int rc = alignOperands(a, b, &va, &vb, &frac);
    if (rc != DEC_OK)
        return fail(result, size, rc);
    bool overflow = subtract ? __builtin_sub_overflow(va, vb, &sum)
                             : __builtin_add_overflow(va, vb, &sum);
    if (overflow)
        return fail(result, size, DEC_ERR_RANGE);
    // The aligned integers carry frac implied digits, so 150 + 25 = 175 with frac 2 is written as
    // "1.75".
    return put(withPoint(integerText(sum), frac), result, size);
}

// Magnitude of a decimal text split into integer digits without leading zeros and fraction
// digits without trailing zeros.
struct Magnitude {
    bool negative = false;
    std::string whole;
    std::string fraction;
    // Both parts are stripped by magnitudeOf, so "0", "-0.00" and "." all end up with two empty
    // strings.
    bool isZero() const { return whole.empty() && fraction.empty(); }
};

// Expects text that has passed isDecimalText; it does no checks of its own.
Magnitude magnitudeOf(const char* text)
{
    Magnitude m;
    const char* p = text;
    if (*p == '-') {
        m.negative = true;
        ++p;
    }
    const char* point = strchr(p, '.');
    m.whole.assign(p, point ? static_cast<size_t>(point - p) : strlen(p));
    if (point)
        m.fraction.assign(point + 1);
    // With nothing but zeros the search gives npos, and erase then removes the whole string.
    m.whole.erase(0, m.whole.find_first_not_of('0'));
    size_t last = m.fraction.find_last_not_of('0');
    m.fraction.erase(last == std::string::npos ? 0 : last + 1);
    return m;
}

}  // namespace

// Lenient counterpart of Dec_parse: characters other than digits are skipped, so "12.34" gives
// 1234, and null gives 0. Only a "-" in the very first place makes the value negative.
int64_t Dec_toInt64(const char* text)
{
    if (!text)
        return 0;
    // Unsigned arithmetic makes too long a number wrap modulo 2^64 instead of being undefined
    // behaviour; no error is reported.
    uint64_t value = 0;
    for (const char* p = text; *p; ++p)
        if (*p >= '0' && *p <= '9')
            value = value * 10u + static_cast<uint64_t>(*p - '0');
    if (text[0] == '-')
        value = 0u - value;
    return static_cast<int64_t>(value);
}

int Dec_parse(const char* text, int64_t* value, int* fracDigits)
{
    if (!isDecimalText(text))
        return DEC_ERR_SYNTAX;
    bool negative = text[0] == '-';
    // The negative range reaches one further than the positive, so the smallest int64_t is still
    // accepted.
    const uint64_t limit = negative ? static_cast<uint64_t>(INT64_MAX) + 1u
                                    : static_cast<uint64_t>(INT64_MAX);
    uint64_t magnitude = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            continue;
        uint64_t digit = static_cast<uint64_t>(*p - '0');
        // Tested before multiplying, in a form that cannot wrap itself: magnitude * 10 + digit
        // stays within limit exactly when this is false. The outputs are untouched on failure.
        if (magnitude > (limit - digit) / 10u)
            return DEC_ERR_RANGE;
        magnitude = magnitude * 10u + digit;
    }
    if (value)
        *value = negative ? static_cast<int64_t>(0u - magnitude) : static_cast<int64_t>(magnitude);
    if (fracDigits)
        *fracDigits = Dec_countFracDigits(text);
    return DEC_OK;
}

int Dec_countFracDigits(const char* text)
{
    if (!text)
        return 0;
    const char* point = strchr(text, '.');
    return point ? static_cast<int>(strlen(point + 1)) : 0;
}

char* Dec_removePoint(char* text)
{
    if (!text)
        return text;
    char* point = strchr(text, '.');
    // Moves the tail together with its NUL; without a point the text stays as it is.
    if (point)
        memmove(point, point + 1, strlen(point + 1) + 1);
    return text;
}

int Dec_insertPoint(char* text, size_t size, int n)
{
    if (!text)
        return DEC_ERR_SYNTAX;
    if (n <= 0)
        return DEC_OK;
    // Works on a copy, so text is unchanged when the longer form does not fit. The text should be
    // an integer, as an existing point is not looked for.
    std::string s = withPoint(text, n);
    if (s.size() + 1 > size)
        return DEC_ERR_SPACE;
    memcpy(text, s.c_str(), s.size() + 1);
    return DEC_OK;
}

int Dec_isZero(const char* text)
{
    if (!text)
        return 0;
    const char* p = text;
    if (*p == '-')
        ++p;
    for (; *p; ++p)
        if (*p != '0' && *p != '.')
            return 0;
    return 1;
}

int Dec_compare(const char* a, const char* b)
{
    if (!isDecimalText(a) || !isDecimalText(b))
        return DEC_ERR_SYNTAX;
    Magnitude ma = magnitudeOf(a);
    Magnitude mb = magnitudeOf(b);
    // A negative zero counts as plain zero, so "-0.0" equals "0".
    bool negA = ma.negative && !ma.isZero();
    bool negB = mb.negative && !mb.isZero();
    if (negA != negB)
        return negA ? -1 : 1;
    int order = 0;
    // Without leading zeros the longer whole part is the larger, and equal lengths compare as
    // text. Fractions compare from the left whatever their length: "5" is above "45", as 0.5 is
    // above 0.45. Digits are never converted, so no length overflows.
    if (ma.whole.size() != mb.whole.size())
        order = ma.whole.size() < mb.whole.size() ? -1 : 1;
    else if (int c = ma.whole.compare(mb.whole))
        order = c < 0 ? -1 : 1;
    else if (int c = ma.fraction.compare(mb.fraction))
        order = c < 0 ? -1 : 1;
    // Between two negatives the larger magnitude is the smaller number.
    return negA ? -order : order;
}

int Dec_add(const char* a, const char* b, char* result, size_t size)
{
    return addOrSub(a, b, result, size, false);
}

int Dec_sub(const char* a, const char* b, char* result, size_t size)
{
    return addOrSub(a, b, result, size, true);
}

int Dec_mul(const char* a, const char* b, char* result, size_t size)
{
    int64_t va = 0, vb = 0, product = 0;
    int fa = 0, fb = 0;
    int rc = Dec_parse(a, &va, &fa);
    if (rc == DEC_OK)
        rc = Dec_parse(b, &vb, &fb);
    if (rc != DEC_OK)
        return fail(result, size, rc);
    if (__builtin_mul_overflow(va, vb, &product))
        return fail(result, size, DEC_ERR_RANGE);
    // The fraction digits of a product add up, so no alignment is needed: "1.5" by "0.25" is 15 *
    // 25 = 375 with 3 digits, "0.375". Trailing zeros are kept.
    return put(withPoint(integerText(product), fa + fb), result, size);
}

int Dec_setFracDigits(char* text, size_t size, int n)
{
    if (!isDecimalText(text) || n < 0)
        return DEC_ERR_SYNTAX;
    int f = Dec_countFracDigits(text);
    if (f == n)
        return DEC_OK;
    std::string out;
    if (f < n) {
        out = text;
        // A text such as "5." has no fraction digits but already has its point, so a second one is
        // not added.
        if (f == 0 && (out.empty() || out.back() != '.'))
            out += '.';
        out.append(static_cast<size_t>(n - f), '0');
    } else {
        bool negative = text[0] == '-';
        std::string digits;
        for (const char* p = text; *p; ++p)
            if (*p >= '0' && *p <= '9')
                digits += *p;
        // The point is left out while rounding, so a carry can run from the fraction into the
        // whole part. There are at least f digits, so cut never exceeds their number.
        size_t cut = static_cast<size_t>(f - n);
        std::string keep = digits.substr(0, digits.size() - cut);
        // The first dropped digit decides, and a half goes away from zero. "1.995" to 2 digits
        // keeps "199"; the carry turns both nines to 0 and the 1 to 2, giving "2.00".
        if (digits[digits.size() - cut] >= '5') {
            size_t i = keep.size();
            while (i > 0 && keep[i - 1] == '9')
                keep[--i] = '0';
            // All kept digits were nines, or none was kept, so the number grows by a digit: "9.99"
            // to 1 digit becomes "100", then "10.0".
            if (i == 0)
                keep.insert(0, 1, '1');
            else
                ++keep[i - 1];
        }
        // Ensures a digit before the point: ".25" to 1 digit leaves "3", which becomes "03" and
        // then "0.3".
        if (keep.size() == static_cast<size_t>(n))
            keep.insert(0, 1, '0');
        if (n > 0)
            keep.insert(keep.size() - static_cast<size_t>(n), 1, '.');
        out = negative ? "-" + keep : keep;
    }
    // Checked before the copy, so text keeps its old value when the new one does not fit.
    if (out.size() + 1 > size)
        return DEC_ERR_SPACE;
    memcpy(text, out.c_str(), out.size() + 1);
    return DEC_OK;
}
