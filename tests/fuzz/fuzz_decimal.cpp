// Fuzz target: decimal text arithmetic; the input is two texts separated by a NUL.
#include <cstring>

#include "foundation/dec.h"
#include "tests/fuzz/fuzz_support.h"

// Splits the input into two operands and runs the parser, the comparisons and the arithmetic on
// them, ignoring the results.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string a = Fuzz_text(data, size);
    // Without a NUL the second operand is "1"; with one, a.size() < size keeps the subtraction
    // from wrapping.
    const std::string b = a.size() < size ? Fuzz_text(data + a.size() + 1, size - a.size() - 1) : "1";
    int64_t value;
    int frac;
    Dec_parse(a.c_str(), &value, &frac);
    Dec_countFracDigits(a.c_str());
    Dec_isZero(a.c_str());
    Dec_compare(a.c_str(), b.c_str());
    char out[64];
    Dec_add(a.c_str(), b.c_str(), out, sizeof out);
    Dec_sub(a.c_str(), b.c_str(), out, sizeof out);
    Dec_mul(a.c_str(), b.c_str(), out, sizeof out);
    Dec_add(a.c_str(), b.c_str(), out, 4);
    char t[48];
    // Copied afresh before each edit, since both work inside t.
    snprintf(t, sizeof t, "%s", a.c_str());
    Dec_setFracDigits(t, sizeof t, (int)(b.size() % 8));
    snprintf(t, sizeof t, "%s", a.c_str());
    Dec_insertPoint(t, sizeof t, (int)(b.size() % 12));
    return 0;
}
