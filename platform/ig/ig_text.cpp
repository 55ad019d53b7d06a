// CP1251 <-> UTF-8 for the simulated toolkit's edges (the key channel types UTF-8 text, the
// screen picture is UTF-8). The platform layer stands below the program's own code pages.
#include <cstdint>
#include <string>

#include "platform/ig/ig_sim.h"

namespace {

// Unicode of the CP1251 bytes 0x80..0xBF (0: no character); 0xC0..0xFF are U+0410..U+044F.
const uint16_t kHigh[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409,
    0x2039, 0x040A, 0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x0000, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0,
    0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB,
    0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6,
    0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457};

// Bytes below 0x80 stay as they are and bytes from 0xC0 are mapped by offset, so 0xC1 gives
// 0x0411. The result is 0 both for byte 0 and for 0x98, which has no character; toUtf8 tells the
// two apart by the input byte.
uint32_t unicodeOf(uint8_t c)
{
    if (c < 0x80)
        return c;
    if (c >= 0xC0)
        return 0x0410 + (c - 0xC0);
    return kHigh[c - 0x80];
}

// Reverses unicodeOf. Empty table entries are skipped in the search, and -1 means that CP1251 has
// no such character.
int cp1251Of(uint32_t u)
{
    if (u < 0x80)
        return (int)u;
    if (u >= 0x0410 && u <= 0x044F)
        return (int)(0xC0 + (u - 0x0410));
    for (int i = 0; i < 64; i++)
        if (kHigh[i] && kHigh[i] == u)
            return 0x80 + i;
    return -1;
}

} // namespace

namespace igsim {

std::string toUtf8(const std::string &cp1251)
{
    std::string out;
    out.reserve(cp1251.size() * 2);
    for (char ch : cp1251) {
        uint32_t u = unicodeOf((uint8_t)ch);
        // A zero from a non-zero byte means an empty table entry, written as the replacement
        // character.
        if (u == 0 && ch != 0)
            u = 0xFFFD;
        if (u < 0x80) {
            out.push_back((char)u);
        } else if (u < 0x800) {
            // Byte 0xC0 is U+0410: the top bits give 0xD0 and the low six bits 0x90.
            out.push_back((char)(0xC0 | u >> 6));
            out.push_back((char)(0x80 | (u & 0x3F)));
        } else {
            out.push_back((char)(0xE0 | u >> 12));
            out.push_back((char)(0x80 | ((u >> 6) & 0x3F)));
            out.push_back((char)(0x80 | (u & 0x3F)));
        }
    }
    return out;
}

std::string toCp1251(const std::string &utf8)
{
    std::string out;
    size_t i = 0;
    while (i < utf8.size()) {
        const uint8_t c = (uint8_t)utf8[i];
        // Length comes from the lead byte; 0 marks a continuation byte standing where a character
        // should start.
        size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
        if (len == 0 || i + len > utf8.size()) {
            out.push_back('?');
            i++;
            continue;
        }
        // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
        // 0x07 for four.
        uint32_t u = len == 1 ? c : c & (0xFF >> (len + 1));
        bool ok = true;
        for (size_t k = 1; k < len; k++) {
            const uint8_t n = (uint8_t)utf8[i + k];
            ok = ok && (n & 0xC0) == 0x80;
            u = u << 6 | (n & 0x3F);
        }
        int b = ok ? cp1251Of(u) : -1;
        out.push_back(b < 0 ? '?' : (char)b);
        // After a broken sequence only the lead byte is skipped, so 0xD0 0x41 becomes "?A" and the
        // valid letter is kept.
        i += ok ? len : 1;
    }
    return out;
}

} // namespace igsim
