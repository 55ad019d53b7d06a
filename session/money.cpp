// The integer formulas behind the bonus spread of a receipt, and the units of measure table with
// the conversions between the server's unit texts, unit names and FFD measure codes.
#include "session/money.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fiscal/fiscal.h"
#include "foundation/dec.h"
#include "foundation/str.h"

namespace {

// Does receipt arithmetic on integers taken from decimal text, and maps unit texts to codes and
// names. The formulas turn amounts into hundredths and a quantity into digits plus a scale,
// compute in 128 bits so that a product of two 64-bit operands cannot overflow, and let putFixed
// check the 64-bit range and write the text. Operand errors are passed up unchanged through
// chained tests, which rely on DEC_OK being 0. On the unit side, Unit_forFiscal fetches the FFD
// version and Unit_forFfd picks the name or the hex code by it.
typedef __int128 Wide;

const int64_t kMax = INT64_MAX;

// Amount text -> hundredths (the text brought to two fraction digits first).
int readHundredths(const char *text, int64_t *out)
{
    if (!text)
        return DEC_ERR_SYNTAX;
    char buf[48];
    // Leaves four bytes for a point, two zeros and the terminator: a whole number of 43 characters
    // grows to 46 and still fits.
    if (Str_len(text) >= sizeof buf - 4)
        return DEC_ERR_RANGE;
    Str_copy(buf, text, sizeof buf);
    int rc = Dec_setFracDigits(buf, sizeof buf, 2);
    if (rc != DEC_OK)
        return rc;
    return Dec_parse(buf, out, nullptr);
}

// Quantity text -> Q (digits without the point and trailing fraction zeros) and n.
int readQuantity(const char *text, int64_t *q, int *n)
{
    int64_t v;
    // This parse only validates the text as given. Its value is dropped, since the digits are
    // parsed again once the point is gone.
    int rc = Dec_parse(text, &v, nullptr);
    if (rc != DEC_OK)
        return rc;
    char buf[48];
    if (Str_len(text) >= sizeof buf)
        return DEC_ERR_RANGE;
    Str_copy(buf, text, sizeof buf);
    char *dot = nullptr;
    for (char *p = buf; *p; p++)
        if (*p == '.') {
            dot = p;
            break;
        }
    if (dot) {
        size_t len = Str_len(buf);
        // Trailing zeros go first, then a point left bare: "1.250" becomes "1.25" and gives Q 125
        // with n 2, "3.00" becomes "3" and gives Q 3 with n 0. The zeros of "100" stay, as it has
        // no point.
        while (len > 0 && buf[len - 1] == '0' && buf + len - 1 > dot)
            buf[--len] = 0;
        if (buf + len - 1 == dot)
            buf[--len] = 0;
    }
    *n = Dec_countFracDigits(buf);
    Dec_removePoint(buf);
    rc = Dec_parse(buf, q, nullptr);
    if (rc != DEC_OK)
        return rc;
    // Q above zero lets the callers divide by it. With n at most 18, a 64-bit amount times 10^n
    // stays below 10^37 and fits in 128 bits.
    if (*q <= 0 || *n > 18)
        return DEC_ERR_RANGE;
    return DEC_OK;
}

// The range is symmetric, so the lowest 64-bit value counts as out of range too.
bool fits(Wide v) { return v <= kMax && v >= -kMax; }

// value with `frac` fraction digits into out.
int putFixed(Wide value, int frac, char *out, size_t size)
{
    if (!out || size == 0)
        return DEC_ERR_SPACE;
    out[0] = 0;
    if (!fits(value))
        return DEC_ERR_RANGE;
    char buf[48];
    Str_format(buf, sizeof buf, "%lld", (long long)value);
    // The point is placed by position: 1234 with frac 2 becomes "12.34".
    if (Dec_insertPoint(buf, sizeof buf, frac) != DEC_OK)
        return DEC_ERR_SPACE;
    if (Str_len(buf) + 1 > size)
        return DEC_ERR_SPACE;
    Str_copy(out, buf, size);
    return DEC_OK;
}

Wide pow10(int n)
{
    Wide p = 1;
    while (n-- > 0)
        p *= 10;
    return p;
}

}  // namespace

int Dec_maxShareOrDiscount(const char *a, const char *b, const char *p, const char *x,
                           const char *y, char *result, size_t size)
{
    if (result && size)
        result[0] = 0;
    int64_t A, B, P, X, Y;
    int rc;
    if ((rc = readHundredths(a, &A)) || (rc = readHundredths(b, &B)) ||
        (rc = readHundredths(p, &P)) || (rc = readHundredths(x, &X)) ||
        (rc = readHundredths(y, &Y)))
        return rc;
    if (Y == 0)
        return DEC_ERR_RANGE;
    // The share, truncated: a 100.00, x 1.00 and y 3.00 give 10000 * 100 / 300 = 3333, that is
    // 33.33.
    Wide m = (Wide)A * X / Y;
    // P is in hundredths of a percent, so the whole is 10000. With b 10.05 and p 10 the product is
    // 1005 * 9000 = 9045000; that gives 904 with remainder 5000, so k is rounded up to 905.
    Wide kp = (Wide)B * (10000 - (Wide)P);
    Wide k = kp / 10000;
    if (kp % 10000 >= 5000)
        k += 1;
    return putFixed(m > k ? m : k, 2, result, size);
}

int Dec_addQuotientCapped(const char *a, const char *b, const char *q, const char *x,
                          char *result, size_t size)
{
    if (result && size)
        result[0] = 0;
    int64_t A, B, X, Q;
    int n, rc;
    if ((rc = readQuantity(q, &Q, &n)) || (rc = readHundredths(a, &A)) ||
        (rc = readHundredths(b, &B)) || (rc = readHundredths(x, &X)))
        return rc;
    // For a 10.00, q 3 and x 1.00 the quotient is 100 / 3 = 33 and the sum 10.33; n is 0, so the
    // loop does nothing. With b 10.20 the cap applies and the result is 10.20.
    Wide h = (Wide)X * pow10(n) / Q;
    for (int i = 0; i < n; i++)
        h /= 10;
    Wide r = (Wide)A + h;
    if ((Wide)B < r)
        r = B;
    return putFixed(r, 2, result, size);
}

int Dec_splitBounded(const char *a, const char *b, const char *q, const char *x, char *price,
                     size_t priceSize, char *quantity, size_t quantitySize)
{
    int64_t A0, B0, X0, Q;
    int n, rc;
    if ((rc = readQuantity(q, &Q, &n)) || (rc = readHundredths(a, &A0)) ||
        (rc = readHundredths(b, &B0)) || (rc = readHundredths(x, &X0)))
        return rc;
    Wide A = A0, B = B0, X = X0, E = 1;
    // Brings the operands to the scale of Q. With a 10.00, b 50.00, q 2.5 and x 0.02, Q is 25 and
    // n is 1: A grows to 10000, B to 50000, E to 10 and X from 2 to 20.
    for (int i = 0; i < n; i++) {
        A *= 10;
        B *= 10;
        E *= 10;
        // Once X is above Q it stops growing, so it is still above Q after the loop and the split
        // is refused there.
        if (Q >= X)
            X *= 10;
        else
            E *= 10;
    }
    if (Q < X)
        return 0;
    // In the example 10000 + 10 = 10010, which the division below turns into 1001: price 10.01 for
    // the quantity 2.0. Two units, each dearer by 0.01, take up the 0.02.
    A += E;
    if (B < A)
        return 0;
    for (int i = 0; i < n; i++)
        A /= 10;
    char p[48], qt[48];
    if ((rc = putFixed(A, 2, p, sizeof p)) != DEC_OK || (rc = putFixed(X, n, qt, sizeof qt)) != DEC_OK)
        return rc;
    // Both sizes are checked before either buffer is written, so an error cannot leave a price
    // without its quantity.
    if (!price || !quantity || Str_len(p) + 1 > priceSize || Str_len(qt) + 1 > quantitySize)
        return DEC_ERR_SPACE;
    Str_copy(price, p, priceSize);
    Str_copy(quantity, qt, quantitySize);
    return 1;
}

// ---- units ----

namespace {

struct UnitName {
    int code;
    const char *name;
};

const UnitName kUnits[] = {
    {0, "шт."}, {10, "г"},   {11, "кг"},  {12, "т"},   {20, "см"},  {21, "дм"},  {22, "м"},
    {30, "см2"}, {31, "дм2"}, {32, "м2"},  {40, "мл"},  {41, "л"},   {42, "м3"},  {50, "кВч"},
    {51, "Гкл"}, {70, "сут"}, {71, "час"}, {72, "мин"}, {73, "с"},   {80, "Кб"},  {81, "Мб"},
    {82, "Гб"},  {83, "Тб"},
};

// CP1251 lower case of one byte (ASCII, А-Я, Ё).
unsigned char lower(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c + 32;
    if (c >= 0xC0 && c <= 0xDF)
        return c + 32;
    // Ё lies outside the А-Я block and its small letter is 16 further on, not 32.
    if (c == 0xA8)
        return 0xB8;
    return c;
}

// 1 when the first `count` bytes of text equal name (of that length) in either case.
bool sameStart(const char *text, const char *name, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        // The end of either string counts as a mismatch, so the loop does not run past a
        // terminator.
        if (!text[i] || !name[i] || lower((unsigned char)text[i]) != lower((unsigned char)name[i]))
            return false;
    }
    return true;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

char g_textBuf[4];
char g_fiscalBuf[4];

}  // namespace

int Unit_codeFromText(const char *text)
{
    if (!text || !text[0])
        return UNIT_OTHER;
    unsigned char c = (unsigned char)text[0];
    if (c >= '0' && c <= '9')
        return atoi(text);
    if (c == 'x' || c == 'X') {
        int hi = hexDigit(text[1]);
        // The second digit is looked at only after a valid first one, so a lone "x" is not read
        // past its end. "x0B" gives 11, while "xB" gives UNIT_OTHER.
        int lo = hi >= 0 ? hexDigit(text[2]) : -1;
        return lo >= 0 ? hi * 16 + lo : UNIT_OTHER;
    }
    // A name of the table stands for its own code, before any prefix rule ("м2" is square
    // metres, not metres; "с" is seconds).
    size_t len = Str_len(text);
    for (const UnitName &u : kUnits)
        if (Str_len(u.name) == len && sameStart(text, u.name, len))
            return u.code;
    static const UnitName three[] = {{70, "сут"}, {71, "час"}, {72, "мин"}, {73, "сек"}};
    static const UnitName two[] = {{11, "кг"}, {20, "см"}, {21, "дм"}, {40, "мл"}};
    static const UnitName one[] = {{0, "ш"}, {0, "е"}, {22, "м"}, {10, "г"}, {12, "т"}, {41, "л"}};
    // Longer prefixes are tried first because the short ones would catch them: "мин." has to give
    // 72 and "мл." 40, not the 22 of "м".
    if (len >= 3)
        for (const UnitName &u : three)
            if (sameStart(text, u.name, 3))
                return u.code;
    if (len >= 2)
        for (const UnitName &u : two)
            if (sameStart(text, u.name, 2))
                return u.code;
    for (const UnitName &u : one)
        if (sameStart(text, u.name, 1))
            return u.code;
    return UNIT_OTHER;
}

const char *Unit_nameByCode(int code)
{
    for (const UnitName &u : kUnits)
        if (u.code == code)
            return u.name;
    return "";
}

const char *Unit_textFromAttr(const char *text)
{
    if (!text)
        return "";
    unsigned char c = (unsigned char)text[0];
    long code = -1;
    if (c >= '0' && c <= '9') {
        code = atol(text);
    } else if (c == 'x' || c == 'X') {
        unsigned v;
        // Accepts a single hex digit too, unlike Unit_codeFromText. With no hex digit after the
        // "x", code stays -1 and the text is passed on as a plain name.
        if (sscanf(text + 1, "%x", &v) == 1)
            code = (long)v;
    }
    // Only the low byte counts: 267 is 0x10B and so names code 11, "кг".
    if (code >= 0)
        return Unit_nameByCode((int)(code & 0xFF));
    Str_copy(g_textBuf, text, sizeof g_textBuf);
    return g_textBuf;
}

const char *Unit_forFfd(const char *text, int ffdVersion)
{
    if (ffdVersion <= FISCAL_FFD_11)
        return Unit_textFromAttr(text);
    // The mask keeps the result to the two digits the buffer has room for: 267 gives "0B", and an
    // unknown text gives "FF".
    Str_format(g_fiscalBuf, sizeof g_fiscalBuf, "%2.2X", (unsigned)Unit_codeFromText(text) & 0xFF);
    return g_fiscalBuf;
}

const char *Unit_forFiscal(const char *text) { return Unit_forFfd(text, Fiscal_getFfdVersion()); }
