// Code-page conversions: UTF-8 <-> CP1251 through iconv, one character at a time and bounded by
// the caller's buffer, with the second resolution of character references on the way in; CP1251
// <-> CP866 in place through tables; and the attribute reader that converts on the way.
#include "foundation/text.h"

#include "foundation/str.h"

#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <string>

namespace {

// The five XML entities, resolved in this order.
const struct {
    const char* name;
    char ch;
} kEntities[] = {
    {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'},
};

int digitValue(char c, bool hex)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (hex && c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (hex && c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// A byte that a numeric reference may produce: printable ASCII and the upper half.
bool mayProduce(unsigned value)
{
    return (value >= 0x20 && value < 0x7F) || (value >= 0x80 && value <= 0xFF);
}

// Resolves the entities again and again until none is left (a new occurrence can only begin
// where the last was replaced, so the search resumes there), then the numeric references once.
void resolveReferences(std::string& s)
{
    for (const auto& e : kEntities) {
        size_t len = strlen(e.name);
        for (size_t pos = s.find(e.name); pos != std::string::npos; pos = s.find(e.name, pos))
            s.replace(pos, len, 1, e.ch);
    }

    size_t i = 0;
    while ((i = s.find("&#", i)) != std::string::npos) {
        size_t j = i + 2;
        bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
        if (hex)
            ++j;
        size_t digitsStart = j;
        unsigned value = 0;
        for (int d; j < s.size() && (d = digitValue(s[j], hex)) >= 0; ++j) {
            value = value * (hex ? 16u : 10u) + static_cast<unsigned>(d);
            if (value > 256)
                value = 256;  // anything above 255 is dropped alike
        }
        if (j == digitsStart || j >= s.size() || s[j] != ';') {
            i += 2;
            continue;
        }
        if (mayProduce(value)) {
            s.replace(i, j + 1 - i, 1, static_cast<char>(value));
            ++i;  // never rescan the produced byte
        } else {
            s.erase(i, j + 1 - i);
        }
    }
}

// CP1251 0x80-0xFF -> CP866, "?" where CP866 has no such character.
const unsigned char kCp1251ToCp866[128] = {
    0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F,
    0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F,
    0xFF, 0xF6, 0xF7, 0x3F, 0xFD, 0x3F, 0x3F, 0x3F, 0xF0, 0x3F, 0xF2, 0x3F, 0x3F, 0x3F, 0x3F, 0xF4,
    0xF8, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0xFA, 0xF1, 0xFC, 0xF3, 0x3F, 0x3F, 0x3F, 0x3F, 0xF5,
    0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x8D, 0x8E, 0x8F,
    0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0x9B, 0x9C, 0x9D, 0x9E, 0x9F,
    0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF,
    0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0xEE, 0xEF,
};

// CP866 0x80-0xFF -> CP1251, "?" for the box-drawing and other characters CP1251 lacks.
const unsigned char kCp866ToCp1251[128] = {
    0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF,
    0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF,
    0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0xEE, 0xEF,
    0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F,
    0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F,
    0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F,
    0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF,
    0xA8, 0xB8, 0xAA, 0xBA, 0xAF, 0xBF, 0xA1, 0xA2, 0xB0, 0x3F, 0xB7, 0x3F, 0xB9, 0xA4, 0x3F, 0xA0,
};

size_t convertInPlace(char* text, size_t length, const unsigned char* table)
{
    if (!text)
        return 0;
    size_t replaced = 0;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80)
            continue;
        unsigned char to = table[c - 0x80];
        if (to == '?')
            ++replaced;
        text[i] = static_cast<char>(to);
    }
    return replaced;
}

}  // namespace

int Text_utf8ToCp1251(const char* utf8, char* dst, size_t size)
{
    if (!dst || size == 0)
        return TEXT_ERR_ARGS;
    dst[0] = '\0';
    if (!utf8)
        return TEXT_ERR_ARGS;
    iconv_t cd = iconv_open("CP1251", "UTF8");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return TEXT_ERR_ICONV;

    int rc = TEXT_OK;
    size_t written = 0;
    char* in = const_cast<char*>(utf8);
    size_t left = strlen(utf8);
    while (left > 0 && written < size - 1) {
        size_t inLeft = left < 4 ? left : 4;
        char* start = in;
        char* out = dst + written;
        size_t outLeft = 1;
        iconv(cd, &in, &inLeft, &out, &outLeft);
        if (outLeft != 0) {  // nothing produced: invalid, incomplete or no CP1251 form
            in = start;
            rc = TEXT_ERR_UNCONVERTIBLE;
            break;
        }
        left -= static_cast<size_t>(in - start);
        ++written;
    }
    iconv_close(cd);
    dst[written] = '\0';

    std::string text(dst, written);
    resolveReferences(text);  // only ever shortens the text
    Str_copy(dst, text.c_str(), size);
    return rc;
}

int Text_cp1251ToUtf8(const char* cp1251, char* dst, size_t size)
{
    if (!dst || size == 0)
        return TEXT_ERR_ARGS;
    dst[0] = '\0';
    if (!cp1251)
        return TEXT_ERR_ARGS;
    iconv_t cd = iconv_open("UTF8", "CP1251");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return TEXT_ERR_ICONV;

    int rc = TEXT_OK;
    size_t written = 0;
    char* in = const_cast<char*>(cp1251);
    while (*in && written < size - 1) {
        size_t inLeft = 1;
        char* out = dst + written;
        size_t room = size - 1 - written;
        size_t outLeft = room;
        if (iconv(cd, &in, &inLeft, &out, &outLeft) == static_cast<size_t>(-1) || inLeft != 0) {
            if (errno != E2BIG)
                rc = TEXT_ERR_UNCONVERTIBLE;
            break;
        }
        written += room - outLeft;
    }
    iconv_close(cd);
    dst[written] = '\0';
    return rc;
}

size_t Text_cp1251ToCp866(char* text, size_t length)
{
    return convertInPlace(text, length, kCp1251ToCp866);
}

size_t Text_cp866ToCp1251(char* text, size_t length)
{
    return convertInPlace(text, length, kCp866ToCp1251);
}

int Xml_getAttrCp1251(mxml_node_t* element, const char* name, char* dst, size_t size)
{
    if (!element || !name)
        return TEXT_ERR_ARGS;
    const char* value = mxmlElementGetAttr(element, name);
    if (!value)
        return TEXT_ERR_ARGS;
    return Text_utf8ToCp1251(value, dst, size);
}
