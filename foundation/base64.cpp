// Base64 decoder for the images embedded in form files: the standard alphabet, everything else
// skipped, the output bounded by the caller's capacity (a text that would not fit is refused).
#include "foundation/text.h"

#include <climits>

namespace {

// Gives the 6-bit value 0-63, or -1 for a character outside the alphabet. Padding "=" and line
// breaks get -1 too, so both passes of the decoder skip them.
int base64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

}  // namespace

int Base64_decode(const char* text, void* out, size_t capacity)
{
    if (!text || !out)
        return -1;
    // The first pass only counts usable characters, so a text too long for out is refused before a
    // byte is written.
    size_t values = 0;
    for (const char* p = text; *p; ++p)
        if (base64Value(*p) >= 0)
            ++values;
    // Six values make one full group (3 bytes) and a tail of 2 (1 byte), 4 bytes in all. A tail of
    // 1 has just 6 bits, less than a byte, and is dropped.
    size_t tail = values % 4;
    size_t need = values / 4 * 3 + (tail > 1 ? tail - 1 : 0);
    if (need > capacity || need > static_cast<size_t>(INT_MAX))
        return -1;

    unsigned char* dst = static_cast<unsigned char*>(out);
    size_t written = 0;
    uint32_t group = 0;
    int inGroup = 0;
    for (const char* p = text; *p; ++p) {
        int v = base64Value(*p);
        if (v < 0)
            continue;
        group = (group << 6) | static_cast<uint32_t>(v);
        if (++inGroup == 4) {
            dst[written++] = static_cast<unsigned char>(group >> 16);
            dst[written++] = static_cast<unsigned char>(group >> 8);
            dst[written++] = static_cast<unsigned char>(group);
            group = 0;
            inGroup = 0;
        }
    }
    // Two left-over values hold 12 bits and three hold 18; the lowest 4 or 2 bits are filler and
    // are shifted out.
    if (inGroup == 2) {
        dst[written++] = static_cast<unsigned char>(group >> 4);
    } else if (inGroup == 3) {
        dst[written++] = static_cast<unsigned char>(group >> 10);
        dst[written++] = static_cast<unsigned char>(group >> 2);
    }
    return static_cast<int>(written);
}
