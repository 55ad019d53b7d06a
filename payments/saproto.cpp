// SAproto messages: building and reading the element list, cutting it into CRC-checked transport
// frames and putting it together again, and the dump of a message to the payment log. Every read
// of received bytes is checked against the bytes actually there.
#include "payments/saproto.h"

#include <cstdlib>
#include <cstring>

#include "foundation/str.h"
#include "payments/card.h"

namespace {

// Keeps a message as one flat heap buffer of elements and moves it through frames in both
// directions. AddField grows the buffer, the lookups scan it from the front with walk(), NextFrame
// cuts it into frames and ParseFrame rebuilds it from them; both directions use the same CRC and
// part header layout. The lookups go by count_, which stays 0 while received parts are still being
// collected. part_ serves sending and receiving alike: it holds the number of the part last
// written or taken in, and 0 means that no sequence is open.
uint32_t le16(const uint8_t *p) { return (uint32_t)p[0] | ((uint32_t)p[1] << 8); }

void putLe16(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v & 0xFF);
    p[1] = (uint8_t)((v >> 8) & 0xFF);
}

// atoi of a value that is not terminated (at most 15 bytes are read).
int valueInt(const uint8_t *value, uint32_t length)
{
    char text[16];
    // The cut leaves room for the terminator: 15 characters and the zero fill the 16 bytes of
    // text.
    if (length > 15) length = 15;
    memcpy(text, value, length);
    text[length] = '\0';
    return atoi(text);
}

// Writes one element with the decimal text of v; returns its size.
int putIntElement(uint8_t *out, int tag, int v)
{
    char text[16];
    int n = Str_format(text, sizeof text, "%d", v);
    if (n < 0) n = 0;
    out[0] = (uint8_t)tag;
    putLe16(out + 1, (uint32_t)n);
    memcpy(out + 3, text, (size_t)n);
    return 3 + n;
}

// Walks a well-formed part of a list: calls f(offset, tag, length) for each element seen; stops
// early when f returns true. Returns the offset where the walk ended.
template <typename F>
uint32_t walk(const uint8_t *bytes, uint32_t count, F f)
{
    uint32_t off = 0;
    while (count - off > 3) {
        uint32_t len = le16(bytes + off + 1);
        // count + 1 can never equal count, so SAproto_countFields takes an overrun for a malformed
        // list. The subtraction cannot wrap, because the loop condition has just proved count -
        // off > 3.
        if (len > count - off - 3) return count + 1;  // runs past the end
        if (f(off, bytes[off], len)) return off;
        off += 3 + len;
    }
    return off;
}

}  // namespace

// Works bit by bit from the top: the byte enters the high half, and a 1 shifted out folds the
// polynomial in. A single byte 0x01 starts as 0x0100, reaches 0x8000 after seven shifts, and the
// eighth gives 0x8005.
uint16_t SAproto_crc16(const uint8_t *bytes, uint32_t count)
{
    uint16_t crc = 0;
    for (uint32_t i = 0; i < count; i++) {
        crc ^= (uint16_t)(bytes[i] << 8);
        for (int b = 0; b < 8; b++)
            crc = (crc & 0x8000) ? (uint16_t)((crc << 1) ^ 0x8005) : (uint16_t)(crc << 1);
    }
    return crc;
}

int SAproto_countFields(const uint8_t *bytes, uint32_t count)
{
    // A null pointer with count 0 passes as an empty list of 0 elements.
    if (!bytes && count) return -1;
    int n = 0;
    uint32_t end = walk(bytes, count, [&](uint32_t, int, uint32_t) {
        n++;
        return false;
    });
    return end == count ? n : -1;
}

// Writes the elements first, two bytes in, because H is known only after both are formatted. For
// part 2 each element takes 3 + 1 bytes, so H is 8 and 10 is returned; part 10 needs one digit
// more, giving 9 and 11.
int SAproto_buildPartHeader(uint8_t *out, int first, int part)
{
    int h = putIntElement(out + 2, 1, first);
    h += putIntElement(out + 2 + h, 2, part);
    putLe16(out, (uint32_t)h);
    return h + 2;
}

// The returned H leaves out its own two bytes, so a caller finds the chunk at header + 2 + H. If a
// tag is repeated, the later value wins.
int SAproto_parsePartHeader(const uint8_t *header, uint32_t avail, int *first, int *part)
{
    *first = 0;
    *part = 0;
    if (!header || avail < 2) return -1;
    uint32_t h = le16(header);
    // H is held against avail before any element is read, which lets the loop below check lengths
    // against h alone.
    if (h < 4 || h > 16 || h + 2 > avail) return -1;
    const uint8_t *p = header + 2;
    uint32_t off = 0;
    while (h - off > 3) {
        int tag = p[off];
        uint32_t len = le16(p + off + 1);
        if (len > 7 || len > h - off - 3) return -1;
        int v = valueInt(p + off + 3, len);
        if (tag == 1)
            *first = v;
        else if (tag == 2)
            *part = v;
        else
            return -1;
        off += 3 + len;
    }
    return (int)h;
}

SAproto::~SAproto() { free(data_); }

void SAproto::Clear()
{
    free(data_);
    data_ = nullptr;
    capacity_ = length_ = sent_ = 0;
    part_ = 0;
    count_ = 0;
}

int SAproto::AddField(int tag, const void *value, uint32_t length)
{
    // The sum is made in 64 bits so that it cannot wrap. An empty list takes a value of 65533
    // bytes at most, since 3 + 65533 = 65536.
    if (length > SAPROTO_MAX_LIST || length_ + 3 + (uint64_t)length > SAPROTO_MAX_LIST) return -1;
    uint32_t size = length_ + 3 + length;
    // A fresh block is filled before the old one is freed: a failed malloc changes nothing, and
    // value may even point into the current list.
    uint8_t *buf = (uint8_t *)malloc(size);
    if (!buf) return -1;
    if (length_) memcpy(buf, data_, length_);
    uint8_t *p = buf + length_;
    p[0] = (uint8_t)tag;
    putLe16(p + 1, length);
    if (value && length)
        memcpy(p + 3, value, length);
    else if (length)
        memset(p + 3, 0, length);
    free(data_);
    data_ = buf;
    length_ = capacity_ = size;
    count_++;
    return 0;
}

// Scans from the front at each call. The outputs are written only when the element is found; on
// null they keep what the caller had in them.
const uint8_t *SAproto::GetFieldAt(uint32_t index, uint32_t *length, uint8_t *tag) const
{
    if (!data_ || index >= (uint32_t)count_) return nullptr;
    const uint8_t *found = nullptr;
    uint32_t i = 0;
    walk(data_, length_, [&](uint32_t off, int t, uint32_t len) {
        if (i++ != index) return false;
        found = data_ + off + 3;
        if (length) *length = len;
        if (tag) *tag = (uint8_t)t;
        return true;
    });
    return found;
}

const uint8_t *SAproto::FindField(int tag, uint32_t *length) const
{
    if (!data_ || count_ == 0) return nullptr;
    const uint8_t *found = nullptr;
    walk(data_, length_, [&](uint32_t off, int t, uint32_t len) {
        // Tags are stored as one byte, so the wanted tag is reduced the same way before comparing.
        if (t != (tag & 0xFF)) return false;
        found = data_ + off + 3;
        if (length) *length = len;
        return true;
    });
    return found;
}

int SAproto::GetFieldInt(int tag) const
{
    if (!data_ || count_ == 0) return 0;
    int v = 0;
    walk(data_, length_, [&](uint32_t off, int t, uint32_t len) {
        // A value too long for valueInt does not end the search; a later element with the same tag
        // may still supply the number.
        if (t != (tag & 0xFF) || len > 15) return false;
        v = valueInt(data_ + off + 3, len);
        return true;
    });
    return v;
}

int SAproto::NextFrame(uint8_t *out, uint32_t size, int *frameLength)
{
    // More than 32 bytes leaves space for the part header, the 5 framing bytes and some of the
    // list, so the chunk size below cannot wrap.
    if (!data_ || length_ == 0 || !out || size <= 32) return -1;
    // The body length field has 16 bits: a frame never carries more than 65535 body bytes.
    uint32_t room = size > 65540 ? 65540 : size;
    uint32_t total;
    // The 5 bytes are type, body length and CRC. A 100-byte list goes whole into 105 bytes; with
    // 64 it is split into chunks of 49, 49 and 2, and the calls return 1, 2 and 0.
    if (length_ + 5 <= room) {
        out[0] = SAPROTO_FRAME_WHOLE;
        putLe16(out + 1, length_);
        memcpy(out + 3, data_, length_);
        total = length_ + 3;
    } else {
        if (part_ == 0) sent_ = 0;
        part_++;
        uint32_t hs = (uint32_t)SAproto_buildPartHeader(out + 3, 1, part_);
        // Once the rest fits, the header is written again with number 0, which marks the last
        // part. That header is never longer than the numbered one, so the rest still fits.
        if (room >= length_ + hs - sent_ + 5) {
            part_ = 0;
            hs = (uint32_t)SAproto_buildPartHeader(out + 3, 1, 0);
        }
        uint32_t chunk = room - hs - 5;
        if (chunk > length_ - sent_) chunk = length_ - sent_;
        memcpy(out + 3 + hs, data_ + sent_, chunk);
        out[0] = SAPROTO_FRAME_PART;
        putLe16(out + 1, hs + chunk);
        total = 3 + hs + chunk;
        // After the last part sent_ may stay as it is: part_ is 0, so the next call starts again
        // from the beginning.
        if (part_ != 0) sent_ += chunk;
    }
    uint16_t crc = SAproto_crc16(out, total);
    out[total] = (uint8_t)(crc >> 8);
    out[total + 1] = (uint8_t)(crc & 0xFF);
    if (frameLength) *frameLength = (int)(total + 2);
    return out[0] == SAPROTO_FRAME_WHOLE ? 0 : part_;
}

int SAproto::ParseFrame(const uint8_t *frame, uint32_t n)
{
    // The length test makes the frame exactly as long as it claims, so the CRC position and
    // bodyLen below can be derived from n. With n = 5 the body is empty.
    if (!frame || n <= 4 || le16(frame + 1) + 5 != n) return -1;
    uint16_t crc = (uint16_t)((frame[n - 2] << 8) | frame[n - 1]);
    if (SAproto_crc16(frame, n - 2) != crc) return -1;
    const uint8_t *body = frame + 3;
    uint32_t bodyLen = n - 5;

    if (frame[0] == SAPROTO_FRAME_WHOLE) {
        // Checked and copied before Clear(), so a malformed list or a failed malloc leaves the
        // held message alone.
        int count = SAproto_countFields(body, bodyLen);
        if (count < 0) return -1;
        uint8_t *buf = nullptr;
        if (bodyLen) {
            buf = (uint8_t *)malloc(bodyLen);
            if (!buf) return -1;
            memcpy(buf, body, bodyLen);
        }
        Clear();
        data_ = buf;
        length_ = capacity_ = bodyLen;
        count_ = count;
        return 0;
    }
    if (frame[0] != SAPROTO_FRAME_PART) return -1;

    int first = 0, part = 0;
    int h = SAproto_parsePartHeader(body, bodyLen, &first, &part);
    if (h < 0 || part < 0) return -1;  // a negative number would read as a part result
    const uint8_t *chunk = body + 2 + h;
    uint32_t chunkLen = bodyLen - 2 - (uint32_t)h;

    // Part 1 starts over and drops whatever was held, including an unfinished sequence.
    if (part == 1) {
        Clear();
        part_ = 1;
        if (chunkLen) {
            data_ = (uint8_t *)malloc(chunkLen);
            if (!data_) return -1;
            memcpy(data_, chunk, chunkLen);
            length_ = capacity_ = chunkLen;
        }
        return 1;
    }
    if (!data_ || part_ == 0) return -1;  // no first part taken in
    if (length_ + (uint64_t)chunkLen > SAPROTO_MAX_LIST) return -1;
    uint32_t size = length_ + chunkLen;
    int count = 0;
    if (part == 0) {
        // The end of the message: the whole list must be well formed before it is taken.
        uint8_t *whole = (uint8_t *)malloc(size);
        if (!whole) return -1;
        memcpy(whole, data_, length_);
        if (chunkLen) memcpy(whole + length_, chunk, chunkLen);
        // An element may be split between two parts, so the list can be checked only after
        // joining.
        count = SAproto_countFields(whole, size);
        if (count < 0) {
            free(whole);
            return -1;
        }
        free(data_);
        data_ = whole;
    } else if (chunkLen) {
        // If realloc fails, the old block stays valid and data_ still owns it.
        uint8_t *buf = (uint8_t *)realloc(data_, size);
        if (!buf) return -1;
        memcpy(buf + length_, chunk, chunkLen);
        data_ = buf;
    }
    length_ = capacity_ = size;
    part_ = part;
    if (part != 0) return part;
    // Setting the count last is what opens the completed list to the lookups.
    count_ = count;
    sent_ = 0;
    return 0;
}

void SAproto_log(int direction, const SAproto *msg)
{
    char line[64];
    int count = msg ? msg->GetFieldCount() : 0;
    int n = Str_format(line, sizeof line, "%s %d fields\n", direction ? "RESP" : "REQ", count);
    Card_log(1, line, n > 0 ? n : 0);
    if (!msg) return;

    char buf[512];
    uint32_t used = 0;
    for (int i = 0; i < count; i++) {
        uint32_t len = 0;
        uint8_t tag = 0;
        const uint8_t *value = msg->GetFieldAt((uint32_t)i, &len, &tag);
        if (!value) break;
        // Card data never reaches the log: card number, expiry, authorisation code and RRN are hidden too.
        bool hidden = tag == 2 || tag == 10 || tag == 11 || tag == 12 || tag == 13 || tag == 14 ||
                      tag == 40 || tag == 44 || tag == 55 || tag > 57;
        uint32_t shown = hidden ? 0 : len;
        // The 12 bytes cover the longest head and its line feed: 3 digits of tag, 5 of length, "("
        // and "):" make 11, plus one. With an empty buffer there is nothing to flush, and a long
        // value is cut instead.
        if (shown + 12 > sizeof buf - used && used) {
            Card_log(0, buf, (int)used);
            used = 0;
        }
        int head = Str_format(buf + used, sizeof buf - used, "%d(%d):", (int)tag, (int)len);
        if (head < 0) head = 0;
        used += (uint32_t)head;
        // For a 600-byte value of tag 19 the head "19(600):" takes 8 bytes, so 512 - 8 - 1 = 503
        // bytes of it are shown, while the head still gives the full length.
        uint32_t fit = sizeof buf - used - 1;  // one byte kept for the line feed
        if (shown > fit) shown = fit;
        memcpy(buf + used, value, shown);
        used += shown;
        buf[used++] = '\n';
    }
    if (used) Card_log(0, buf, (int)used);
}
