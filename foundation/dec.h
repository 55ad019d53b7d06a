// Decimal text arithmetic: money amounts and quantities as they arrive in the server's XML
// ("123.45", "-0.5", "2"), computed without floating point. A text is read as the signed 64-bit
// integer of all its digits plus a count of fraction digits; results are printed back with the
// point inserted again.
//
// A decimal text is an optional "-" as the first character, decimal digits and at most one "."
// anywhere among them ("", "-" and "." have no digits and read as 0). Fraction digits are the
// characters after the first "." (none for a text without "." or ending in ".").
//
// The arithmetic functions check their operands and never hand back a wrong result: a text that
// is not a decimal text, a value or result outside signed 64 bits, or a result that does not fit
// the caller's buffer is an error code (below), and the result buffer is then left as the empty
// text. Results have no superfluous point: with 0 fraction digits a result is an integer text.
// Every "size" is the full size of the caller's buffer, terminator included; 22 bytes hold every
// result with at most 18 fraction digits. All functions are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

enum {
    DEC_OK = 0,
    // Codes below are distinct from the -1 / 0 / 1 of Dec_compare.
    DEC_ERR_SYNTAX = -2,  // null, or not a decimal text (a blank, a letter, a second ".", ...)
    DEC_ERR_RANGE = -3,   // an operand, an aligned operand or the result is outside signed 64 bits
    DEC_ERR_SPACE = -4,   // the result does not fit the caller's buffer (or the buffer is null/0)
};

// The signed 64-bit integer of all digits of text, read in order, any other character skipped
// ("12-3" is 123), negated when the first character is "-"; 0 for null or the empty text. No
// check: a value beyond 64 bits wraps. Use Dec_parse where the text comes from outside.
int64_t Dec_toInt64(const char* text);

// Checks that text is a decimal text and reads it: *value gets the integer of all its digits
// (sign applied), *fracDigits its fraction digits (either pointer may be null). DEC_OK,
// DEC_ERR_SYNTAX or DEC_ERR_RANGE (the digits do not fit in signed 64 bits).
int Dec_parse(const char* text, int64_t* value, int* fracDigits);

// Fraction digits of text; 0 for null.
int Dec_countFracDigits(const char* text);

// Removes the first "." of text in place. Returns text.
char* Dec_removePoint(char* text);

// Inserts "." before the last n digits of the integer text in place, first inserting zeros after
// the sign until at least n+1 digits are present: "5", n 2 gives "0.05"; "-5" gives "-0.05";
// "123" gives "1.23". Nothing for n <= 0. DEC_OK; DEC_ERR_SYNTAX for a null text; DEC_ERR_SPACE
// (text unchanged) when the result would not fit in size bytes.
int Dec_insertPoint(char* text, size_t size, int n);

// After one optional leading "-": 1 when every character is "0" or "." (the empty text too),
// else 0; 0 for null.
int Dec_isZero(const char* text);

// Numeric comparison: -1 when a < b, 0 when equal, 1 when a > b ("1.50" equals "1.5", "-0"
// equals "0"). Exact for decimal texts of any length. DEC_ERR_SYNTAX when either is not a
// decimal text: test for it before reading the result as an order.
int Dec_compare(const char* a, const char* b);

// a + b, a - b into result (size bytes), with max(fraction digits of a, of b) fraction digits.
// DEC_OK or an error code (result then empty).
int Dec_add(const char* a, const char* b, char* result, size_t size);
int Dec_sub(const char* a, const char* b, char* result, size_t size);

// a * b into result (size bytes), with (fraction digits of a) + (fraction digits of b) fraction
// digits. DEC_OK or an error code (result then empty).
int Dec_mul(const char* a, const char* b, char* result, size_t size);

// Rewrites text in place with exactly n (>= 0) fraction digits. Fewer digits round half away from
// zero on the magnitude ("2.345" -> "2.35", "-2.345" -> "-2.35", "9.995" -> "10.00", ".5" to 0
// -> "1"); the sign stays, also on a zero result ("-0.004" -> "-0.00"). More digits append the
// point when missing and zeros ("7" -> "7.00"). DEC_OK; DEC_ERR_SYNTAX for a text that is not a
// decimal text or a negative n, DEC_ERR_SPACE when the result does not fit in size bytes; on an
// error the text is unchanged.
int Dec_setFracDigits(char* text, size_t size, int n);
