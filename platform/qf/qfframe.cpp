// The fiscal-core frame codec (see qfframe.h and the layouts in qf.h).
#include "platform/qf/qfframe.h"

#include <cstddef>
#include <cstring>

namespace {

// Writes, checks and splits frames made of STX, a header, fields each closed by FS, ETX and four
// check digits. A begin function sets up the writer, fields are added in order and QfFrame_end
// closes the frame; the first error sticks and turns later writes into no-ops. QfFrame_complete
// finds the end of a frame in a growing buffer, and QfFrame_parse verifies it and returns field
// offsets without copying the data. The two set functions patch a finished frame and renew its
// check.
const char kHex[] = "0123456789ABCDEF";

void put(QfWriter *w, uint8_t b)
{
    if (w->error)
        return;
    if (w->len >= w->size) {
        w->error = QF_ERR_OVERFLOW;
        return;
    }
    w->buf[w->len++] = b;
}

// Inside a text these bytes would end the field or the frame early.
bool forbidden(uint8_t c)
{
    return c == QF_FS || c == QF_ETX || c == QF_STX;
}

}  // namespace

// CRC-16 with polynomial 0x1021 and start value 0xFFFF, high bit first: "123456789" gives 0x29B1.
uint16_t QfFrame_check(const void *bytes, size_t len)
{
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < len; i++) {
        crc ^= (uint16_t)(p[i] << 8);
        for (int b = 0; b < 8; b++)
            crc = (crc & 0x8000) ? (uint16_t)((crc << 1) ^ 0x1021) : (uint16_t)(crc << 1);
    }
    return crc;
}

// Covers STX through ETX and writes the low byte first: 0x29B1 becomes "B129". The buffer needs
// four bytes after ETX.
void QfFrame_putCheck(uint8_t *frame, int etxPos)
{
    uint16_t c = QfFrame_check(frame, (size_t)etxPos + 1);
    uint8_t lo = (uint8_t)(c & 0xFF), hi = (uint8_t)(c >> 8);
    frame[etxPos + 1] = (uint8_t)kHex[lo >> 4];
    frame[etxPos + 2] = (uint8_t)kHex[lo & 15];
    frame[etxPos + 3] = (uint8_t)kHex[hi >> 4];
    frame[etxPos + 4] = (uint8_t)kHex[hi & 15];
}

void QfFrame_beginCommand(QfWriter *w, uint8_t *buf, int size, const char *password,
                          uint8_t packetId, int code)
{
    w->buf = buf;
    w->size = size;
    w->len = 0;
    w->error = 0;
    put(w, QF_STX);
    // A short or null password is filled up with '0', so "12" becomes "1200"; the fixed width
    // keeps the id and code at known offsets.
    for (int i = 0; i < QF_PASSWORD_LEN; i++) {
        uint8_t c = (password && (size_t)i < strlen(password)) ? (uint8_t)password[i] : '0';
        if (c < 0x20 || c > 0x7E)
            c = '0';
        put(w, c);
    }
    put(w, packetId);
    put(w, (uint8_t)kHex[(code >> 4) & 15]);
    put(w, (uint8_t)kHex[code & 15]);
    put(w, QF_FS);
}

// The status fields come first and have fixed widths, which puts the main error at offset 13,
// where QfFrame_setMainError writes.
void QfFrame_beginAnswer(QfWriter *w, uint8_t *buf, int size, uint8_t packetId, int code,
                         int hard, int dyn, int mainError, int subError)
{
    w->buf = buf;
    w->size = size;
    w->len = 0;
    w->error = 0;
    put(w, QF_STX);
    put(w, packetId);
    put(w, (uint8_t)kHex[(code >> 4) & 15]);
    put(w, (uint8_t)kHex[code & 15]);
    put(w, QF_FS);
    QfFrame_addHex(w, (uint32_t)hard & 0xFF, 2);
    QfFrame_addHex(w, (uint32_t)dyn & 0xFFFF, 4);
    QfFrame_addHex(w, (uint32_t)mainError & 0xFF, 2);
    QfFrame_addHex(w, (uint32_t)subError & 0xFF, 2);
}

// There is no escaping, so a frame mark in the text is an error. Null text gives an empty field.
void QfFrame_addTextLen(QfWriter *w, const char *text, size_t len)
{
    for (size_t i = 0; text && i < len && !w->error; i++) {
        uint8_t c = (uint8_t)text[i];
        if (forbidden(c)) {
            w->error = QF_ERR_ARG;
            return;
        }
        put(w, c);
    }
    put(w, QF_FS);
}

void QfFrame_addText(QfWriter *w, const char *text)
{
    QfFrame_addTextLen(w, text, text ? strlen(text) : 0);
}

void QfFrame_addHex(QfWriter *w, uint32_t value, int digits)
{
    for (int i = digits - 1; i >= 0; i--)
        put(w, (uint8_t)kHex[(value >> (4 * i)) & 15]);
    put(w, QF_FS);
}

void QfFrame_addBytes(QfWriter *w, const void *bytes, size_t len)
{
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    for (size_t i = 0; p && i < len && !w->error; i++) {
        put(w, (uint8_t)kHex[p[i] >> 4]);
        put(w, (uint8_t)kHex[p[i] & 15]);
    }
    put(w, QF_FS);
}

int QfFrame_end(QfWriter *w)
{
    put(w, QF_ETX);
    // QfFrame_putCheck writes without the limit test of put, so room for its four digits is tested
    // here.
    if (!w->error && w->len + 4 > w->size)
        w->error = QF_ERR_OVERFLOW;
    if (w->error)
        return w->error;
    QfFrame_putCheck(w->buf, w->len - 1);
    w->len += 4;
    return w->len;
}

// Returns 0 while bytes are missing, -1 for a wrong first byte, else the frame length: with ETX at
// index 9 it is 14. Bytes beyond that are left to the caller.
int QfFrame_complete(const uint8_t *buf, int len)
{
    if (len <= 0)
        return 0;
    if (buf[0] != QF_STX)
        return -1;
    for (int i = 1; i < len; i++)
        if (buf[i] == QF_ETX)
            return (i + 4 < len) ? i + 5 : 0;
    return 0;
}

int QfFrame_hexDigit(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

uint32_t QfFrame_hexValue(const uint8_t *text, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; i++) {
        int d = QfFrame_hexDigit(text[i]);
        if (d < 0)
            break;
        v = (v << 4) | (uint32_t)d;
    }
    return v;
}

int QfFrame_parse(const uint8_t *f, int len, QfFrameView *v)
{
    // Clears only the members before off; entries past fieldCount are not set.
    memset(v, 0, offsetof(QfFrameView, off));
    if (!f || len < 10 || f[0] != QF_STX)
        return QF_ERR_FRAME;
    int etx = -1;
    for (int i = 1; i < len; i++)
        if (f[i] == QF_ETX) {
            etx = i;
            break;
        }
    // The frame must fill len exactly, so trailing bytes are refused.
    if (etx < 0 || etx + 5 != len)
        return QF_ERR_FRAME;
    uint16_t c = QfFrame_check(f, (size_t)etx + 1);
    uint8_t lo = (uint8_t)(c & 0xFF), hi = (uint8_t)(c >> 8);
    if (QfFrame_hexDigit(f[etx + 1]) != (lo >> 4) || QfFrame_hexDigit(f[etx + 2]) != (lo & 15) ||
        QfFrame_hexDigit(f[etx + 3]) != (hi >> 4) || QfFrame_hexDigit(f[etx + 4]) != (hi & 15))
        return QF_ERR_FRAME;
    int codePos;
    // Index 4 holds FS in an answer but the last password character in a command, which tells the
    // two apart.
    if (f[4] == QF_FS) {
        v->answer = true;
        v->packetId = f[1];
        codePos = 2;
    } else if (etx >= 9 && f[8] == QF_FS) {
        v->answer = false;
        memcpy(v->password, f + 1, QF_PASSWORD_LEN);
        v->password[QF_PASSWORD_LEN] = 0;
        v->packetId = f[5];
        codePos = 6;
    } else {
        return QF_ERR_FRAME;
    }
    if (QfFrame_hexDigit(f[codePos]) < 0 || QfFrame_hexDigit(f[codePos + 1]) < 0)
        return QF_ERR_FRAME;
    v->code = (int)QfFrame_hexValue(f + codePos, 2);
    int start = codePos + 3;
    int n = 0;
    for (int i = start; i < etx; i++) {
        if (f[i] == QF_FS) {
            if (n >= QF_FIELDS_MAX)
                return QF_ERR_FRAME;
            v->off[n] = start;
            v->flen[n] = i - start;
            n++;
            start = i + 1;
        }
    }
    if (start != etx)   // bytes after the last FS
        return QF_ERR_FRAME;
    v->fieldCount = n;
    if (v->answer && n < 4)
        return QF_ERR_FRAME;
    return 0;
}

int QfFrame_setMainError(uint8_t *frame, int len, int mainError)
{
    // A broken or incomplete frame makes this -6 or -5, which the next test refuses.
    int etx = QfFrame_complete(frame, len) - 5;
    if (etx < 15 || frame[4] != QF_FS)
        return QF_ERR_FRAME;
    frame[13] = (uint8_t)kHex[(mainError >> 4) & 15];
    frame[14] = (uint8_t)kHex[mainError & 15];
    QfFrame_putCheck(frame, etx);
    return 0;
}

int QfFrame_setCode(uint8_t *frame, int len, int code)
{
    int etx = QfFrame_complete(frame, len) - 5;
    if (etx < 4)
        return QF_ERR_FRAME;
    // The code follows the id in both kinds, but a command has the password in front.
    int pos = frame[4] == QF_FS ? 2 : 6;
    if (etx < pos + 2)
        return QF_ERR_FRAME;
    frame[pos] = (uint8_t)kHex[(code >> 4) & 15];
    frame[pos + 1] = (uint8_t)kHex[code & 15];
    QfFrame_putCheck(frame, etx);
    return 0;
}
