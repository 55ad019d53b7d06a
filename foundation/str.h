// Bounded strings and the small text helpers shared by the whole program.
//
// Texts are NUL-terminated CP1251 byte strings. A "size" argument is always the full size of the
// destination buffer in bytes, terminator included; every function here leaves its result inside
// that buffer, terminated. These are the only functions the program uses to fill fixed-size
// character buffers. All functions are thread-safe (they touch only their arguments).
#pragma once

#include <cstddef>
#include <cstdint>
#include <semaphore.h>

// Copies at most size-1 bytes of src into dst, fills the rest of the buffer with NUL bytes and
// always sets dst[size-1] to NUL. Does nothing when dst or src is null or size is 0. Returns dst.
char* Str_copy(char* dst, const char* src, size_t size);

// Appends src after the text in dst, at most size-1-strlen(dst) bytes, and terminates. Does
// nothing when either is null or dst already holds size-1 or more bytes. Returns dst.
char* Str_cat(char* dst, const char* src, size_t size);

// printf-style formatting into buf, cut to size-1 bytes and terminated. Returns the length the
// full result would have had (0 for a null buf). An argument may be buf itself
// (Str_format(path, sizeof path, "%s/%s", path, name)).
int Str_format(char* buf, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The same, written after the text already in buf. Returns the length of the appended part before
// cutting (0 for a null buf).
int Str_appendFormat(char* buf, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Length of text; 0 for null or empty.
size_t Str_len(const char* text);

// 1 when text is non-null and non-empty, else 0.
int Str_notEmpty(const char* text);

// strcmp(a, b); -1 when either is null or empty (so two empty texts compare unequal).
int Str_cmp(const char* a, const char* b);

// Comparison without regard to the case of ASCII letters; -1 when either is null or empty.
int Str_caseCmp(const char* a, const char* b);

// Removes in place leading and trailing bytes 0x01-0x20 (controls and blanks); bytes 0x80-0xFF
// stay. Returns text (null for null).
char* Str_trim(char* text);

// Removes trailing blanks (0x20 only) in place. Returns the length before trimming (0 for null).
size_t Str_rtrimSpaces(char* text);

// Replaces each LF by a blank in place. Returns text.
char* Str_newlinesToSpaces(char* text);

// Pointer to the first byte of the trailing run of decimal digits of text (its end when there is
// none); the empty text for null.
const char* Str_digitSuffix(const char* text);

// Unsigned 32-bit number: after a leading "x" or "X" the run of hexadecimal digits that follows,
// otherwise the leading run of decimal digits. Null, empty or no digits give 0; the rest of the
// text is ignored; no sign, no overflow check (wraps modulo 2^32). "0x1F" reads as 0 (the decimal
// run "0"): callers rely on that. Every numeric XML attribute is read with this.
uint32_t Str_toUInt(const char* text);

// Copies field number index (from 0) of text split at the separator byte into dst (at most
// size-1 bytes, terminated). Returns dst, or null when dst or text is null, size is 0, text is
// empty or there is no such field.
char* Str_getField(char* dst, size_t size, int index, const char* text, char separator);

// Reads one line from a descriptor, one byte at a time. LF ends the line and is not stored; CR is
// dropped wherever it stands; after size-1 stored bytes the line is cut and the rest stays for the
// next call. Returns 1 when a line was read (possibly empty, or the last bytes before end of
// file), 0 at end of file or on a read error with nothing read, or when buf is null or size < 2.
int Fd_readLine(int fd, char* buf, size_t size);

// Loop test of worker threads stopped through a semaphore: 1 when a non-blocking wait fails
// because the semaphore has not been posted; 0 when the wait succeeds (the post is consumed) or
// fails otherwise (null included).
int Sem_isBusy(sem_t* sem);
// Sleeps until the semaphore can be taken (then takes it: 1) or `ms` have passed (0). A thread's
// wait between two rounds of work, that a post ends at once.
int Sem_waitMs(sem_t *sem, unsigned ms);
