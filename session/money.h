// Money formulas of the bonus spread and the units of measure of receipt items.
//
// The formulas work on amounts in hundredths: every amount operand is read as decimal text,
// brought to two fraction digits and taken as a signed 64-bit integer; divisions truncate toward
// zero; results are decimal text with two fraction digits. They check their operands like the
// Dec_ functions of foundation/dec.h: a text that is not a decimal text, a zero divisor or a
// result outside 64 bits gives DEC_ERR_SYNTAX / DEC_ERR_RANGE, one that does not fit the buffer
// DEC_ERR_SPACE (the result buffer is then the empty text).
//
// Units: the FFD measure codes and their short CP1251 names, and what the fiscal module wants as
// the unit of an item (a name up to FFD 1.1, the measure code as two hex digits under FFD 1.2).
// The unit results point into static buffers of 4 bytes (one per function, overwritten by its
// next call) or at the table's texts. Main thread only for the unit functions; the formulas are
// thread-safe.
#pragma once

#include <cstddef>

// max(a·x / y, b·(100 - p) / 100 rounded half up) into result (size bytes), two fraction digits.
// a price, b cost, p percent, x part, y whole. DEC_OK or an error code (y zero: DEC_ERR_RANGE).
int Dec_maxShareOrDiscount(const char *a, const char *b, const char *p, const char *x,
                           const char *y, char *result, size_t size);

// min(a + H, b), H = x·10^n / Q and then divided by 10 n times, where Q is the quantity q without
// its point and trailing fraction zeros and n the fraction digits left ("2.50": Q 25, n 1).
// a price, b cost, q quantity, x amount. DEC_OK or an error code (q zero: DEC_ERR_RANGE).
int Dec_addQuotientCapped(const char *a, const char *b, const char *q, const char *x,
                          char *result, size_t size);

// Splits off a part of the quantity q that absorbs the amount x with the price a raised by one
// step, bounded by the cost b. 1: price (two fraction digits) and quantity (the fraction digits
// of q, no point for a whole quantity) are written; 0: no split fits (nothing written); negative:
// an operand or buffer error as above.
int Dec_splitBounded(const char *a, const char *b, const char *q, const char *x, char *price,
                     size_t priceSize, char *quantity, size_t quantitySize);

enum { UNIT_PIECES = 0, UNIT_OTHER = 255 };

// Unit code of a unit text (CP1251): 255 for null, empty or unknown texts. A leading digit gives
// the decimal number, a leading "x"/"X" the byte of the two hex digits after it; a name of the
// table (letters in either case) gives its own code; then the prefix rules of the server's
// spellings ("сут", "час", "мин", "сек"; "кг", "см", "дм", "мл"; "ш", "е", "м", "г", "т", "л").
int Unit_codeFromText(const char *text);

// The table's name of a code, the empty text for any other code.
const char *Unit_nameByCode(int code);

// Unit name for a numeric attribute ("11" or "x0B": the name of that code's low byte), any other
// text cut to 3 characters; the empty text for null.
const char *Unit_textFromAttr(const char *text);

// The unit the fiscal module gets for an item: Unit_textFromAttr up to FFD 1.1 (and when the FFD
// version is unknown), the code of Unit_codeFromText as two upper-case hex digits under FFD 1.2.
const char *Unit_forFiscal(const char *text);
// The same with the FFD version given (2, 3, 4; anything up to 3 gives the name).
const char *Unit_forFfd(const char *text, int ffdVersion);
