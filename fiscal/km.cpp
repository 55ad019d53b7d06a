// Marking-code parser: classification of a code text by its characters and length, the GS1
// DataMatrix groups (AI 01, 21, 91, 92, 93) and the undoing of the escapes of the separator.
// Pure functions over terminated texts; every look past a GS or an escape checks the text's
// length first.
#include "fiscal/km.h"

#include <cstring>

namespace {

enum {
    CLASS_DIGIT = 0x01,
    CLASS_UPPER = 0x02,
    CLASS_LOWER = 0x04,
    CLASS_MINUS = 0x08,
    CLASS_PUNCT = 0x10,
    CLASS_OTHER = 0x8000,
};

unsigned charClass(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return CLASS_DIGIT;
    if (c >= 'A' && c <= 'Z')
        return CLASS_UPPER;
    if (c >= 'a' && c <= 'z')
        return CLASS_LOWER;
    if (c == '-')
        return CLASS_MINUS;
    if (c && strchr("!\"%&'()*+,.:;<=>?", c))
        return CLASS_PUNCT;
    return CLASS_OTHER;
}

int hexDigit(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The two characters at text[at], text[at+1] read as a hexadecimal byte; -1 when the text ends
// before them or either is not a hexadecimal digit.
int hexByteAt(const char *text, size_t len, size_t at)
{
    if (at + 1 >= len)
        return -1;
    int h = hexDigit((unsigned char)text[at]), l = hexDigit((unsigned char)text[at + 1]);
    return h < 0 || l < 0 ? -1 : h << 4 | l;
}

// GS1 form as the identifying-part and AI searches test it: "01" and "21" read as hex bytes.
bool gs1ByHex(const char *code, size_t len)
{
    return hexByteAt(code, len, 0) == 0x01 && hexByteAt(code, len, 16) == 0x21;
}

// Index after the GS that opens the group whose two characters read as `ai`; 0 when absent.
uint8_t findAi(const char *code, int ai)
{
    if (!code)
        return 0;
    size_t len = strlen(code);
    if (!gs1ByHex(code, len))
        return 0;
    unsigned tries = Km_countGs(code);
    const char *gs = (const char *)memchr(code, KM_GS, len);
    for (; gs && tries > 0; tries--) {
        size_t after = (size_t)(gs - code) + 1;
        if (hexByteAt(code, len, after) == ai)
            return (uint8_t)after;
        if (after >= len)
            break;
        gs = (const char *)memchr(code + after, KM_GS, len - after);
    }
    return 0;
}

}  // namespace

int Km_isGs1(const char *code)
{
    if (!code)
        return 0;
    size_t len = strlen(code);
    return len >= 18 && code[0] == '0' && code[1] == '1' && code[16] == '2' && code[17] == '1';
}

int Km_checkGtinDigit(const char *digits, size_t length)
{
    if (!digits || length < 2)
        return -1;
    unsigned sum = 0;
    for (size_t i = 0; i < length; i++)
        if (digits[i] < '0' || digits[i] > '9')
            return -1;
    // weights 3, 1, 3, 1 ... from the digit just before the check digit leftwards
    for (size_t k = 1; k < length; k++) {
        unsigned d = (unsigned)(digits[length - 1 - k] - '0');
        sum += (k % 2) ? 3 * d : d;
    }
    unsigned check = (10 - sum % 10) % 10;
    return (unsigned)(digits[length - 1] - '0') == check ? 0 : -1;
}

unsigned Km_codeKind(const char *code, int verifyCheckDigit)
{
    if (!code)
        return KM_KIND_UNKNOWN;
    size_t len = strlen(code);
    unsigned classes = 0;
    for (size_t i = 0; i < len; i++)
        classes |= charClass((unsigned char)code[i]);

    if (classes == CLASS_DIGIT && (!verifyCheckDigit || Km_checkGtinDigit(code, len) == 0)) {
        if (len == 8)
            return KM_KIND_EAN8;
        if (len == 13)
            return KM_KIND_EAN13;
        if (len == 14)
            return KM_KIND_ITF14;
    }
    if (len == 20 && classes && !(classes & ~(unsigned)(CLASS_DIGIT | CLASS_UPPER | CLASS_MINUS)) &&
        code[2] == '-' && code[9] == '-')
        return KM_KIND_FUR;
    if ((len > 17 && Km_isGs1(code)) || (len == 29 && !(classes & CLASS_OTHER)))
        return KM_KIND_DATAMATRIX;
    if (classes && !(classes & ~(unsigned)(CLASS_DIGIT | CLASS_UPPER))) {
        if (len == 68)
            return KM_KIND_EGAIS2;
        if (len == 150)
            return KM_KIND_EGAIS3;
    }
    return KM_KIND_UNKNOWN;
}

unsigned Km_codeKindChecked(const char *code) { return Km_codeKind(code, 1); }

int Km_tailKind(const char *code)
{
    if (!code)
        return KM_TAIL_NONE;
    size_t len = strlen(code);
    if (!Km_isGs1(code))
        return len == 29 ? KM_TAIL_29 : KM_TAIL_NONE;
    // an AI 93 group anywhere wins over AI 92
    for (size_t i = 17; i + 2 < len; i++)
        if ((unsigned char)code[i] == KM_GS && code[i + 1] == '9' && code[i + 2] == '3')
            return KM_TAIL_AI93;
    for (size_t i = 17; i + 2 < len; i++) {
        if ((unsigned char)code[i] == KM_GS && code[i + 1] == '9' && code[i + 2] == '2') {
            // the group: "92" and its value, up to the next GS or the end
            const char *next = (const char *)memchr(code + i + 1, KM_GS, len - (i + 1));
            size_t group = (next ? (size_t)(next - code) : len) - (i + 1);
            if (group == 90)
                return KM_TAIL_AI92_88;
            if (group == 46)
                return KM_TAIL_AI92_44;
            return KM_TAIL_NONE;
        }
    }
    return KM_TAIL_NONE;
}

unsigned Km_ffdTag(const char *code)
{
    switch (Km_codeKindChecked(code)) {
    case KM_KIND_EAN8: return 1301;
    case KM_KIND_EAN13: return 1302;
    case KM_KIND_ITF14: return 1303;
    case KM_KIND_FUR: return 1307;
    case KM_KIND_EGAIS2: return 1308;
    case KM_KIND_EGAIS3: return 1309;
    default: break;   // DataMatrix and unknown codes: by the tail
    }
    switch (Km_tailKind(code)) {
    case KM_TAIL_29: return 1306;
    case KM_TAIL_AI92_88:
    case KM_TAIL_AI92_44:
    case KM_TAIL_AI93: return 1305;
    default: return 1300;
    }
}

uint8_t Km_idPartLength(const char *code)
{
    if (!code)
        return 0;
    size_t len = strlen(code);
    if (len > 32 && Km_ffdTag(code) == 1300)
        return 32;
    if (len == 29)
        return 21;
    if (gs1ByHex(code, len)) {
        size_t n = 18;
        while (n < len && (unsigned char)code[n] > 0x20)
            n++;
        return (uint8_t)n;
    }
    return (uint8_t)len;
}

uint8_t Km_findAi91(const char *code) { return findAi(code, 0x91); }
uint8_t Km_findAi92(const char *code) { return findAi(code, 0x92); }

size_t Km_unescapeGs(const char *code, char *dest)
{
    if (!dest)
        return 0;
    if (!code) {
        dest[0] = 0;
        return 0;
    }
    size_t len = strlen(code), out = 0;
    for (size_t i = 0; i < len;) {
        unsigned char c = (unsigned char)code[i];
        // "\u001d" or "№u001d": all six characters must be there, the last four hex digits
        if ((c == '\\' || c == 0xB9) && i + 5 < len && code[i + 1] == 'u' &&
            hexDigit((unsigned char)code[i + 2]) >= 0 && hexDigit((unsigned char)code[i + 3]) >= 0) {
            int v = hexByteAt(code, len, i + 4);
            if (v >= 0) {
                dest[out++] = (char)v;
                i += 6;
                continue;
            }
        }
        dest[out++] = (char)c;
        i++;
    }
    while (out > 0 && (unsigned char)dest[out - 1] <= 0x1F)
        out--;
    dest[out] = 0;
    return out;
}

unsigned Km_countGs(const char *code)
{
    unsigned n = 0;
    for (const char *p = code; p && *p; p++)
        if ((unsigned char)*p == KM_GS)
            n++;
    return n;
}

unsigned Km_firstGs(const char *code)
{
    const char *p = code ? strchr(code, KM_GS) : nullptr;
    return p ? (unsigned)(p - code) : 0;
}
