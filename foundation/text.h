// Code pages, Base64 and the text buffer.
//
// Text inside the program is CP1251; XML files and the network speak UTF-8; the printer, the
// fiscal log and the bank card programs speak CP866. This header holds the bounded conversions
// between them, the attribute reader that converts on the way, the Base64 decoder of images
// embedded in form files, and TextBuf, a fixed-capacity text builder for receipt comment lines.
// All functions are thread-safe; the caller owns every buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include <mxml.h>

enum {
    TEXT_OK = 0,
    TEXT_ERR_ARGS = -1,           // null text, null destination or size 0 (or attribute missing)
    TEXT_ERR_UNCONVERTIBLE = -2,  // stopped at a character that could not be converted
    TEXT_ERR_ICONV = -3,          // the conversion could not be opened
};

// UTF-8 -> CP1251 into dst (size bytes, terminator included). Converts one character at a time
// and stops at the end of the text, when dst holds size-1 bytes (the text is cut: still TEXT_OK),
// or at the first character that is not valid UTF-8, is incomplete, or has no CP1251 form: the
// part converted so far stays in dst and the result is TEXT_ERR_UNCONVERTIBLE. Then the five XML
// entities (&quot; &apos; &amp; &lt; &gt;, each resolved until none is left, so "&amp;lt;" gives
// "<") and numeric references "&#65;" / "&#x41;" are resolved once more in dst: a reference to a
// byte 0x20-0x7E or 0x80-0xFF becomes that byte; one to 0, to a value above 255, or to a control
// byte (below 0x20, or 0x7F) is removed, so that no escaped text can smuggle a control byte (such
// as the field separator 0x1C) into a CP1251 text; "&#" without digits and ";" stays.
// dst is always terminated when it is non-null and size is not 0 (it starts as the empty text).
// TEXT_OK, TEXT_ERR_ARGS, TEXT_ERR_UNCONVERTIBLE or TEXT_ERR_ICONV.
int Text_utf8ToCp1251(const char* utf8, char* dst, size_t size);

// CP1251 -> UTF-8 into dst (size bytes), one byte at a time. Stops at the end of the text or when
// a character's UTF-8 form does not fit the room left (the text is cut: still TEXT_OK), or at a
// byte without a character in CP1251 (0x98): the part converted so far stays and the result is
// TEXT_ERR_UNCONVERTIBLE. dst is always terminated as above. Codes as Text_utf8ToCp1251.
int Text_cp1251ToUtf8(const char* cp1251, char* dst, size_t size);

// In-place conversions between CP1251 and CP866 over length bytes (a NUL byte is converted like
// any other: pass strlen for a text). Bytes 0x00-0x7F stay; a byte whose character the other code
// page lacks becomes "?". Returns the number of bytes so replaced (0 for a null text).
size_t Text_cp1251ToCp866(char* text, size_t length);
size_t Text_cp866ToCp1251(char* text, size_t length);

// Reads attribute name of element and converts its UTF-8 value into dst with Text_utf8ToCp1251
// (its result is returned). TEXT_ERR_ARGS with dst untouched when element or name is null or the
// attribute is missing.
int Xml_getAttrCp1251(mxml_node_t* element, const char* name, char* dst, size_t size);

// Decodes the standard Base64 alphabet (A-Z a-z 0-9 + /) of text into out; every other character
// ("=" fill, line breaks, blanks) is skipped. Each full group of four values gives three bytes; a
// last group of 2 or 3 values gives 1 or 2 bytes (a lone last value none). The output is not
// terminated. Returns the number of bytes written, or -1 when text or out is null or when the
// decoded bytes would not fit in capacity (then nothing is written).
int Base64_decode(const char* text, void* out, size_t capacity);

// A fixed-capacity text builder over its own storage or the caller's. Not thread-safe; one object
// per text being built, usually on the caller's stack. Invariant: 0 <= used <= capacity. The text
// is not terminated until CStr.
class TextBuf {
public:
    // Allocates capacity bytes (no storage when capacity <= 0 or the allocation fails).
    explicit TextBuf(int32_t capacity);
    // Borrows the caller's storage of capacity bytes; the caller keeps owning it.
    TextBuf(char* storage, int32_t capacity);
    // Frees the storage only when it is the object's own.
    ~TextBuf();
    TextBuf(const TextBuf&) = delete;
    TextBuf& operator=(const TextBuf&) = delete;

    // Appends as much of text as fits (it may fill the whole capacity). Returns the bytes
    // appended: 0 for a null text, no storage or a full buffer.
    int32_t AppendStr(const char* text);
    // Terminates the text and returns the storage (null when there is none). With every byte in
    // use the terminator goes over the last byte of text.
    char* CStr();

    int32_t Used() const { return used; }
    int32_t Capacity() const { return capacity; }

private:
    char* storage;
    int32_t used;
    int32_t capacity;
    bool borrowed;
};
