// Bounded strings and the small text helpers shared by the whole program: copying, appending and
// formatting into fixed-size buffers, null-safe length and comparison, trimming, the numeric
// attribute reader, field splitting, line reading from a descriptor and the worker stop test.
#include "foundation/str.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <unistd.h>

// Fills caller-owned buffers and reads texts, semaphores and descriptors without keeping state
// between calls. The writers set aside one byte for the terminator and cut what does not fit, and
// null arguments are answered before anything is touched. Both formatting functions go through one
// helper that builds the text in a scratch buffer first, while copying, appending and field
// extraction use memmove, so source and destination may overlap. Copying also clears the rest of
// the buffer; the other writers leave the bytes after the terminator alone.
char* Str_copy(char* dst, const char* src, size_t size)
{
    if (!dst || !src || size == 0)
        return dst;
    size_t n = strnlen(src, size - 1);
    memmove(dst, src, n);
    memset(dst + n, 0, size - n);
    dst[size - 1] = '\0';
    return dst;
}

char* Str_cat(char* dst, const char* src, size_t size)
{
    if (!dst || !src || size == 0)
        return dst;
    // Equals size when dst has no terminator within its buffer; the next test then returns without
    // writing.
    size_t used = strnlen(dst, size);
    if (used >= size - 1)
        return dst;
    // Room left before the terminator: with size 8 and "abcde" in dst, 2 bytes remain, so
    // appending "xyz" gives "abcdexy".
    size_t n = strnlen(src, size - 1 - used);
    memmove(dst + used, src, n);
    dst[used + n] = '\0';
    return dst;
}

// Formats into dst through a scratch buffer, so that an argument may be the destination itself
// (Str_format(path, size, "%s/%s", path, name)). Returns vsnprintf's length, or -1.
static int formatInto(char* dst, size_t size, const char* format, va_list ap)
{
    // Measures without writing. Str_appendFormat arrives here when its buffer holds no terminator
    // and so has no room left.
    if (size == 0)
        return vsnprintf(nullptr, 0, format, ap);
    char local[512];
    std::unique_ptr<char[]> heap;
    char* scratch = local;
    // The scratch buffer is at least as large as dst and vsnprintf gets the same size, so the text
    // is cut at the same place as in a direct write.
    if (size > sizeof local) {
        heap.reset(new (std::nothrow) char[size]);
        scratch = heap.get();
    }
    if (!scratch)
        return vsnprintf(dst, size, format, ap);
    int n = vsnprintf(scratch, size, format, ap);
    // After a format error the scratch content cannot be relied on; emptying it gives the strlen
    // below a terminator to find.
    if (n < 0)
        scratch[0] = '\0';
    memcpy(dst, scratch, strlen(scratch) + 1);
    return n;
}

int Str_format(char* buf, size_t size, const char* format, ...)
{
    if (!buf || !format)
        return 0;
    va_list ap;
    va_start(ap, format);
    int n = formatInto(buf, size, format, ap);
    va_end(ap);
    // A result of size or more means the text was cut. A format error also returns 0, like an
    // empty result.
    return n < 0 ? 0 : n;
}

int Str_appendFormat(char* buf, size_t size, const char* format, ...)
{
    if (!buf || !format)
        return 0;
    size_t used = strnlen(buf, size);
    va_list ap;
    va_start(ap, format);
    // With "ab" in a 5-byte buffer, 3 bytes remain: appending 1234 leaves "ab12" and returns 4.
    int n = formatInto(buf + used, size - used, format, ap);
    va_end(ap);
    return n < 0 ? 0 : n;
}

size_t Str_len(const char* text)
{
    return text ? strlen(text) : 0;
}

int Str_notEmpty(const char* text)
{
    return text && text[0] ? 1 : 0;
}

int Str_cmp(const char* a, const char* b)
{
    // Gives -1 whichever side is empty, so the result is not a consistent order for sorting.
    if (!a || !b || !a[0] || !b[0])
        return -1;
    return strcmp(a, b);
}

static int asciiLower(unsigned char c)
{
    // Changes A-Z alone, whatever the locale; CP1251 Cyrillic letters of different case stay
    // different.
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

int Str_caseCmp(const char* a, const char* b)
{
    if (!a || !b || !a[0] || !b[0])
        return -1;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* q = reinterpret_cast<const unsigned char*>(b);
    for (;; ++p, ++q) {
        int d = asciiLower(*p) - asciiLower(*q);
        // A zero difference at a NUL means both texts ended together.
        if (d != 0 || *p == 0)
            return d;
    }
}

static bool isTrimByte(char c)
{
    // Plain char may be signed, which would make CP1251 letters negative; as unsigned they lie
    // above 0x20 and are kept.
    unsigned char u = static_cast<unsigned char>(c);
    return u >= 0x01 && u <= 0x20;
}

char* Str_trim(char* text)
{
    if (!text)
        return nullptr;
    size_t len = strlen(text);
    size_t start = 0;
    while (start < len && isTrimByte(text[start]))
        ++start;
    size_t end = len;
    // Stopping at start keeps an all-blank text from running backwards past it; the result is then
    // empty.
    while (end > start && isTrimByte(text[end - 1]))
        --end;
    if (start > 0)
        memmove(text, text + start, end - start);
    text[end - start] = '\0';
    return text;
}

size_t Str_rtrimSpaces(char* text)
{
    if (!text)
        return 0;
    size_t len = strlen(text);
    size_t end = len;
    while (end > 0 && text[end - 1] == ' ')
        --end;
    text[end] = '\0';
    return len;
}

char* Str_newlinesToSpaces(char* text)
{
    if (!text)
        return nullptr;
    for (char* p = text; *p; ++p)
        if (*p == '\n')
            *p = ' ';
    return text;
}

const char* Str_digitSuffix(const char* text)
{
    if (!text)
        return "";
    const char* end = text + strlen(text);
    const char* p = end;
    // "COM12" gives "12"; a text of digits alone stops at its first byte.
    while (p > text && p[-1] >= '0' && p[-1] <= '9')
        --p;
    return p;
}

static int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

uint32_t Str_toUInt(const char* text)
{
    if (!text || !text[0])
        return 0;
    uint32_t value = 0;
    if (text[0] == 'x' || text[0] == 'X') {
        // "x1F" gives 1, then 1 * 16 + 15 = 31. The terminator is not a hex digit, so it ends the
        // loop.
        for (const char* p = text + 1; hexValue(*p) >= 0; ++p)
            value = value * 16u + static_cast<uint32_t>(hexValue(*p));
        return value;
    }
    for (const char* p = text; *p >= '0' && *p <= '9'; ++p)
        value = value * 10u + static_cast<uint32_t>(*p - '0');
    return value;
}

char* Str_getField(char* dst, size_t size, int index, const char* text, char separator)
{
    if (!dst || !text || size == 0 || !text[0] || index < 0)
        return nullptr;
    const char* p = text;
    for (int i = 0; i < index; ++i) {
        const char* sep = strchr(p, separator);
        // strchr finds the terminator when asked for NUL, and stepping past it would leave the
        // text. A NUL separator therefore offers field 0 alone, the whole text.
        if (!sep || separator == '\0')
            return nullptr;
        p = sep + 1;
    }
    const char* end = separator ? strchr(p, separator) : nullptr;
    // Adjacent separators make an empty field: field 1 of "a,,b" is "" and not null.
    size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
    if (n > size - 1)
        n = size - 1;
    memmove(dst, p, n);
    dst[n] = '\0';
    return dst;
}

int Fd_readLine(int fd, char* buf, size_t size)
{
    if (!buf || size < 2)
        return 0;
    size_t stored = 0;
    // Tells an empty line from end of file: a lone CR before the end stores nothing, yet counts as
    // a line.
    bool consumed = false;
    for (;;) {
        char c;
        ssize_t r = read(fd, &c, 1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            buf[stored] = '\0';
            return consumed ? 1 : 0;
        }
        consumed = true;
        if (c == '\n')
            break;
        if (c == '\r')
            continue;
        buf[stored++] = c;
        // Stops before reading on, so a line end right after the cut is left unread: with size 4,
        // "abcdef" and LF give "abc", "def" and then an empty line.
        if (stored == size - 1)
            break;
    }
    buf[stored] = '\0';
    return 1;
}

int Sem_waitMs(sem_t *sem, unsigned ms)
{
    if (!sem)
        return 0;
    // sem_timedwait takes an absolute CLOCK_REALTIME time, so retries after a signal keep the same
    // deadline.
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += (time_t)(ms / 1000);
    until.tv_nsec += (long)(ms % 1000) * 1000000L;
    // Both parts are below one second, so a single carry is enough: 0.7 s plus 500 ms becomes one
    // more second and 0.2 s. The wait rejects a nanosecond part of 1000000000 or more.
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000L;
    }
    int rc;
    while ((rc = sem_timedwait(sem, &until)) != 0 && errno == EINTR) {
    }
    return rc == 0 ? 1 : 0;
}

int Sem_isBusy(sem_t* sem)
{
    if (!sem)
        return 0;
    // Success takes the post, so one post stops one loop test; a second call without a new post
    // reports busy again.
    if (sem_trywait(sem) == 0)
        return 0;
    return errno == EAGAIN ? 1 : 0;
}
