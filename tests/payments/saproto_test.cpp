// SAproto messages: building and reading elements, whole and part frames in both directions, and
// a table of damaged frames that must be refused without reading past what was received.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "payments/saproto.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes frameOf(std::initializer_list<int> bytes)
{
    Bytes b;
    for (int v : bytes) b.push_back((uint8_t)v);
    return b;
}

// Appends the CRC (high byte first) to a frame without one.
Bytes withCrc(Bytes b)
{
    uint16_t crc = SAproto_crc16(b.data(), (uint32_t)b.size());
    b.push_back((uint8_t)(crc >> 8));
    b.push_back((uint8_t)crc);
    return b;
}

// A frame of the given type around a body.
Bytes frame(int type, const Bytes &body)
{
    // The length field counts only the body, not these three bytes or the CRC, while the CRC also
    // covers the type and the length. A 5-byte body therefore makes a 10-byte frame.
    Bytes b = {(uint8_t)type, (uint8_t)(body.size() & 0xFF), (uint8_t)(body.size() >> 8)};
    b.insert(b.end(), body.begin(), body.end());
    return withCrc(b);
}

// Lays out an element by hand, without AddField, so that the parser is tested on bytes the class
// did not build. Tag 25 with "21" becomes 19 02 00 32 31: the tag, the length low byte first, then
// the value.
Bytes element(int tag, const std::string &value)
{
    Bytes b(3 + value.size());
    b[0] = (uint8_t)tag;
    b[1] = (uint8_t)(value.size() & 0xFF);
    b[2] = (uint8_t)(value.size() >> 8);
    for (size_t i = 0; i < value.size(); i++) b[3 + i] = (uint8_t)value[i];
    return b;
}

// The chunk is a raw slice of the element list and may start or end inside an element. Part
// numbers count from 1, and 0 marks the last part.
Bytes partBody(int part, const Bytes &chunk)
{
    Bytes b(20);
    int hs = SAproto_buildPartHeader(b.data(), 1, part);
    b.resize((size_t)hs);
    b.insert(b.end(), chunk.begin(), chunk.end());
    return b;
}

// A message of total list length `size` made of elements with tag 19 (big values).
void fill(SAproto &m, uint32_t size)
{
    int tag = 0;
    while (m.length() < size) {
        uint32_t left = size - m.length();
        // Three bytes of what is left go to the element's own tag and length, so the last value
        // takes left - 3 and the list ends exactly at the wanted size.
        uint32_t len = left - 3 > 1000 ? 1000 : left - 3;
        // A rest of 1 or 2 bytes could not hold another element, and a rest of 3 would end the
        // list with an empty one, which the parser refuses. With 1005 left, a value of 1000 would
        // leave 2; cut to 996 it leaves 6, enough for a value of 3.
        if (left - 3 - len > 0 && left - 3 - len < 4) len -= 4;  // keep room for one more element
        std::string v(len, (char)('a' + tag % 26));
        // A failed ASSERT leaves only this helper, and the caller goes on with a shorter message.
        // It also ends the loop if an element is refused.
        ASSERT_EQ(m.AddField(tag++ % 60, v.data(), len), 0);
    }
    ASSERT_EQ(m.length(), size);
}

// Sends msg with frames of at most bufSize bytes into a receiver; returns the results.
std::vector<int> sendAll(SAproto &msg, SAproto &rx, uint32_t bufSize, std::vector<int> *parts)
{
    std::vector<int> results;
    Bytes buf(bufSize);
    // Sending starts from the first part again, so one message can be passed here several times.
    msg.Rewind();
    // The limit only stops a sender that never reports its last frame. The longest run here, 65536
    // bytes through a 33-byte buffer, takes more than three thousand frames.
    for (int guard = 0; guard < 10000; guard++) {
        int len = 0;
        // The result is the part number while more frames follow, 0 for the last or only frame,
        // and negative on failure. A failure is recorded in parts but adds nothing to results, so
        // results can come back empty.
        int r = msg.NextFrame(buf.data(), bufSize, &len);
        if (parts) parts->push_back(r);
        if (r < 0) break;
        EXPECT_LE((uint32_t)len, bufSize);
        // The buffer is reused for the next frame, so the receiver must take what it needs now. A
        // refusal is only collected here; the caller compares the results.
        results.push_back(rx.ParseFrame(buf.data(), (uint32_t)len));
        if (r == 0) break;
    }
    return results;
}

}  // namespace

TEST(SAprotoCrc, BuypassCheckValueAndKeepAliveFrame)
{
    EXPECT_EQ(SAproto_crc16((const uint8_t *)"123456789", 9), 0xFEE8);

    SAproto m;
    ASSERT_EQ(m.AddField(25, "21", 2), 0);
    uint8_t buf[64];
    int len = 0;
    ASSERT_EQ(m.NextFrame(buf, sizeof buf, &len), 0);
    // Type 2 is a whole frame. The lengths 05 00 and 02 00 are low byte first, but the CRC A5 C2
    // is high byte first.
    Bytes expected = frameOf({0x02, 0x05, 0x00, 0x19, 0x02, 0x00, 0x32, 0x31, 0xA5, 0xC2});
    EXPECT_EQ(Bytes(buf, buf + len), expected);

    SAproto rx;
    // Parsing the literal bytes instead of buf keeps a mistake made alike in building and reading
    // from going unnoticed.
    ASSERT_EQ(rx.ParseFrame(expected.data(), (uint32_t)expected.size()), 0);
    EXPECT_EQ(rx.GetFieldCount(), 1);
    EXPECT_EQ(rx.GetFieldInt(25), 21);
}

TEST(SAprotoFields, AddFindAndIndex)
{
    SAproto m;
    EXPECT_EQ(m.FindField(0, nullptr), nullptr);
    // An absent field reads as 0, so GetFieldInt alone cannot tell it from a field holding "0".
    EXPECT_EQ(m.GetFieldInt(0), 0);
    ASSERT_EQ(m.AddField(0, "12345", 5), 0);
    ASSERT_EQ(m.AddField(19, nullptr, 0), 0);  // empty value between two others
    ASSERT_EQ(m.AddField(4, "643", 3), 0);
    EXPECT_EQ(m.GetFieldCount(), 3);
    EXPECT_EQ(m.length(), 8u + 3 + 6);

    uint32_t len = 99;
    uint8_t tag = 0;
    const uint8_t *v = m.GetFieldAt(2, &len, &tag);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(tag, 4);
    EXPECT_EQ(std::string((const char *)v, len), "643");
    v = m.GetFieldAt(1, &len, &tag);
    // An empty element still has a non-null value pointer with length 0; null is kept for an index
    // or tag that is not there.
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(tag, 19);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(m.GetFieldAt(3, &len, &tag), nullptr);
    EXPECT_EQ(m.FindField(7, &len), nullptr);
    EXPECT_EQ(m.GetFieldInt(0), 12345);

    m.Clear();
    EXPECT_EQ(m.GetFieldCount(), 0);
    EXPECT_EQ(m.length(), 0u);
    EXPECT_EQ(m.data(), nullptr);
}

TEST(SAprotoFields, IntSkipsLongValues)
{
    SAproto m;
    ASSERT_EQ(m.AddField(14, "1234567890123456", 16), 0);
    ASSERT_EQ(m.AddField(14, "5", 1), 0);
    // The 16-digit value is passed over and the next element with the same tag is used, whereas
    // FindField below returns the first match whatever its length.
    EXPECT_EQ(m.GetFieldInt(14), 5);
    uint32_t len = 0;
    ASSERT_NE(m.FindField(14, &len), nullptr);
    EXPECT_EQ(len, 16u);
}

TEST(SAprotoFields, ListLimitIs65536Bytes)
{
    SAproto m;
    std::string big(65530, 'x');
    ASSERT_EQ(m.AddField(19, big.data(), (uint32_t)big.size()), 0);  // 65533 bytes
    EXPECT_EQ(m.AddField(1, "x", 1), -1);                              // 65537: refused
    EXPECT_EQ(m.GetFieldCount(), 1);
    EXPECT_EQ(m.length(), 65533u);
    // Three bytes remain after 65533, just enough for the tag and length of an empty element.
    ASSERT_EQ(m.AddField(2, nullptr, 0), 0);  // exactly 65536
    EXPECT_EQ(m.length(), 65536u);
    EXPECT_EQ(m.AddField(3, nullptr, 0), -1);
    EXPECT_EQ(m.GetFieldCount(), 2);
    // In 32 bits, 3 + 0xFFFFFFFF wraps round to 2, so a huge length must not pass for a small one.
    EXPECT_EQ(m.AddField(3, "x", 0xFFFFFFFFu), -1);  // no wrap-around of the size
}

TEST(SAprotoFrames, WholeFrameUpTo4091BytesInA4096Buffer)
{
    // A whole frame adds five bytes: 4091 + 5 fills the 4096-byte buffer, while 4092 would need
    // 4097 and goes out as part 1 and a last part 0.
    for (uint32_t size : {4091u, 4092u}) {
        SAproto m, rx;
        fill(m, size);
        std::vector<int> parts;
        std::vector<int> got = sendAll(m, rx, 4096, &parts);
        if (size == 4091) {
            EXPECT_EQ(parts, std::vector<int>({0}));
            EXPECT_EQ(got, std::vector<int>({0}));
        } else {
            EXPECT_EQ(parts, std::vector<int>({1, 0}));
            EXPECT_EQ(got, std::vector<int>({1, 0}));
        }
        // The lengths must agree before memcmp, or it could read past the shorter list.
        ASSERT_EQ(rx.length(), m.length());
        EXPECT_EQ(memcmp(rx.data(), m.data(), m.length()), 0);
        EXPECT_EQ(rx.GetFieldCount(), m.GetFieldCount());
    }
}

TEST(SAprotoFrames, ThreePartsAndLargeMessagesRoundTrip)
{
    SAproto m;
    // A part frame spends 5 bytes on framing and 10 on a header with a one-digit part number,
    // leaving at most 4081 of 4096. Two parts carry no more than 8162 bytes, so 9000 needs a
    // third.
    fill(m, 9000);
    SAproto rx;
    std::vector<int> parts;
    std::vector<int> got = sendAll(m, rx, 4096, &parts);
    EXPECT_EQ(parts, std::vector<int>({1, 2, 0}));
    EXPECT_EQ(got, std::vector<int>({1, 2, 0}));
    EXPECT_EQ(rx.GetFieldCount(), m.GetFieldCount());

    // The same message again after Rewind, and a full-size list through small and huge buffers.
    got = sendAll(m, rx, 4096, nullptr);
    EXPECT_EQ(got.back(), 0);
    SAproto full;
    fill(full, 65536);
    // 33 is the smallest buffer NextFrame accepts. The two-byte length field allows a body of at
    // most 65535 bytes, so this list has to be split even where the buffer has room for 65536 + 5.
    for (uint32_t bufSize : {33u, 100u, 65541u, 200000u}) {
        SAproto r2;
        got = sendAll(full, r2, bufSize, nullptr);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), 0) << bufSize;
        ASSERT_EQ(r2.length(), 65536u) << bufSize;
        EXPECT_EQ(memcmp(r2.data(), full.data(), 65536), 0);
        EXPECT_EQ(r2.GetFieldCount(), full.GetFieldCount());
    }
}

TEST(SAprotoFrames, NextFrameRefusesEmptyMessageAndSmallBuffer)
{
    SAproto m;
    uint8_t buf[64];
    int len = 0;
    EXPECT_EQ(m.NextFrame(buf, sizeof buf, &len), -1);
    ASSERT_EQ(m.AddField(25, "26", 2), 0);
    // The minimum applies to the buffer, not to the message: this frame needs only 10 bytes. The
    // refusal does not use up the frame, which the next call still delivers.
    EXPECT_EQ(m.NextFrame(buf, 32, &len), -1);
    EXPECT_EQ(m.NextFrame(buf, 33, &len), 0);
    EXPECT_EQ(len, 10);
}

TEST(SAprotoFrames, PartHeaderRoundTrip)
{
    uint8_t h[20];
    int size = SAproto_buildPartHeader(h, 1, 12);
    // Two bytes hold the size H of what follows, then come element 1 with "1" (4 bytes) and
    // element 2 with "12" (5 bytes). H is 9, which is also what parsing returns.
    EXPECT_EQ(size, 2 + 4 + 5);
    int first = -1, part = -1;
    EXPECT_EQ(SAproto_parsePartHeader(h, (uint32_t)size, &first, &part), size - 2);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(part, 12);
    EXPECT_EQ(SAproto_parsePartHeader(h, (uint32_t)size - 1, &first, &part), -1);
}

TEST(SAprotoFrames, CountFieldsNeedsAnExactWalk)
{
    Bytes ok = element(1, "ab");
    Bytes two = element(2, "");
    two.insert(two.end(), ok.begin(), ok.end());
    EXPECT_EQ(SAproto_countFields(ok.data(), (uint32_t)ok.size()), 1);
    EXPECT_EQ(SAproto_countFields(two.data(), (uint32_t)two.size()), 2);
    EXPECT_EQ(SAproto_countFields(ok.data(), (uint32_t)ok.size() - 1), -1);  // runs past the end
    Bytes trailingEmpty = ok;
    Bytes e = element(3, "");
    trailingEmpty.insert(trailingEmpty.end(), e.begin(), e.end());
    // The lengths add up here, yet an empty element in last place is refused; the same kind of
    // element in first place was counted above.
    EXPECT_EQ(SAproto_countFields(trailingEmpty.data(), (uint32_t)trailingEmpty.size()), -1);
}

// Damaged or out-of-place frames: each is refused and the held message stays as it was.
TEST(SAprotoFrames, MalformedFramesAreRefused)
{
    Bytes good = frame(2, element(25, "21"));
    Bytes badCrc = good;
    badCrc[badCrc.size() - 1] ^= 0x01;
    Bytes badCrcHigh = good;
    badCrcHigh[badCrcHigh.size() - 2] ^= 0x80;
    Bytes truncated(good.begin(), good.end() - 1);
    Bytes longer = good;
    longer.push_back(0);
    // The length claims 6 body bytes where 5 stand before the CRC. The CRC itself is correct, so
    // the refusal has to come from the length check.
    Bytes lenPast = withCrc(frameOf({0x02, 0x06, 0x00, 0x19, 0x02, 0x00, 0x32, 0x31}));
    Bytes elemPast = frame(2, frameOf({0x19, 0x05, 0x00, 0x32, 0x31}));  // element longer than body
    Bytes trailingEmpty = frame(2, [] {
        Bytes b = element(25, "21");
        Bytes e = element(19, "");
        b.insert(b.end(), e.begin(), e.end());
        return b;
    }());
    Bytes badType = frame(3, element(25, "21"));
    Bytes tiny = frameOf({0x02, 0x00, 0x00, 0x00});
    // This one is not in the table: it is the well-formed counterpart, accepted at the end with no
    // fields.
    Bytes emptyWhole = frame(2, Bytes());  // five bytes: no elements, well formed

    Bytes hdrShort = frame(1, frameOf({0x03, 0x00, 0x01, 0x00, 0x00}));
    Bytes hdrLong = frame(1, [] {
        Bytes b = frameOf({0x11, 0x00});
        b.resize(2 + 17, 0);
        return b;
    }());
    // H claims 10 bytes, but only 4 follow it in the body.
    Bytes hdrPastBody = frame(1, frameOf({0x0A, 0x00, 0x01, 0x01, 0x00, 0x31}));
    Bytes hdrBadTag = frame(1, [] {
        Bytes b = frameOf({0x08, 0x00});
        Bytes e1 = element(1, "1"), e3 = element(3, "1");
        b.insert(b.end(), e1.begin(), e1.end());
        b.insert(b.end(), e3.begin(), e3.end());
        return b;
    }());
    Bytes hdrValueLong = frame(1, [] {
        // H is 15, the true size of both elements (4 + 11) and within the limit of 16, so only the
        // 8-character value is out of range.
        Bytes b = frameOf({0x0F, 0x00});
        Bytes e1 = element(1, "1"), e2 = element(2, "12345678");
        b.insert(b.end(), e1.begin(), e1.end());
        b.insert(b.end(), e2.begin(), e2.end());
        return b;
    }());
    Bytes hdrValuePastH = frame(1, [] {
        Bytes b = frameOf({0x06, 0x00});
        Bytes e1 = element(1, "1"), e2 = element(2, "1");
        e2[1] = 4;  // claims 4 bytes, H ends after 1
        b.insert(b.end(), e1.begin(), e1.end());
        b.insert(b.end(), e2.begin(), e2.end());
        return b;
    }());
    // These three frames are well formed in themselves; they are refused because the receiver has
    // not had a part 1.
    Bytes part2 = frame(1, partBody(2, element(25, "21")));
    Bytes part0 = frame(1, partBody(0, element(25, "21")));
    Bytes partNeg = frame(1, partBody(-3, element(25, "21")));

    struct Case {
        const char *name;
        const Bytes *frame;
    } cases[] = {
        {"crc low byte", &badCrc},         {"crc high byte", &badCrcHigh},
        {"truncated", &truncated},         {"extra byte", &longer},
        {"length past the end", &lenPast}, {"element past the body", &elemPast},
        {"trailing empty element", &trailingEmpty},
        {"unknown type", &badType},        {"four bytes", &tiny},
        {"header H below 4", &hdrShort},   {"header H above 16", &hdrLong},
        {"header past the body", &hdrPastBody}, {"header unknown tag", &hdrBadTag},
        {"header value over 7", &hdrValueLong}, {"header value past H", &hdrValuePastH},
        {"part 2 before part 1", &part2},  {"part 0 before part 1", &part0},
        {"negative part number", &partNeg},
    };
    for (const Case &c : cases) {
        SAproto rx;
        // A field held beforehand shows whether a refused frame has touched the stored message.
        ASSERT_EQ(rx.AddField(4, "643", 3), 0);
        EXPECT_EQ(rx.ParseFrame(c.frame->data(), (uint32_t)c.frame->size()), -1) << c.name;
        EXPECT_EQ(rx.GetFieldCount(), 1) << c.name;
        EXPECT_EQ(rx.GetFieldInt(4), 643) << c.name;
        // The exact bytes in a heap buffer of their own, so a read past them is caught by ASan.
        std::unique_ptr<uint8_t[]> copy(new uint8_t[c.frame->size()]);
        memcpy(copy.get(), c.frame->data(), c.frame->size());
        EXPECT_EQ(rx.ParseFrame(copy.get(), (uint32_t)c.frame->size()), -1) << c.name;
    }

    SAproto rx;
    EXPECT_EQ(rx.ParseFrame(nullptr, 10), -1);
    EXPECT_EQ(rx.ParseFrame(emptyWhole.data(), (uint32_t)emptyWhole.size()), 0);
    EXPECT_EQ(rx.GetFieldCount(), 0);
}

TEST(SAprotoFrames, LastPartMustCompleteAWellFormedList)
{
    // Part 1 ends in the middle of an element; the final part does not supply the rest.
    Bytes el = element(19, "hello world");
    // The head holds the tag, the length and "he". The tail leaves out the final "d", so the
    // joined list is 13 bytes where the element needs 14.
    Bytes head(el.begin(), el.begin() + 5), tail(el.begin() + 5, el.end() - 1);
    SAproto rx;
    Bytes p1 = frame(1, partBody(1, head));
    Bytes p0 = frame(1, partBody(0, tail));
    ASSERT_EQ(rx.ParseFrame(p1.data(), (uint32_t)p1.size()), 1);
    EXPECT_EQ(rx.ParseFrame(p0.data(), (uint32_t)p0.size()), -1);

    // With the whole rest it completes.
    Bytes rest(el.begin() + 5, el.end());
    // Part 1 starts a new list, so the receiver is usable again after the refused ending.
    ASSERT_EQ(rx.ParseFrame(p1.data(), (uint32_t)p1.size()), 1);
    Bytes p0ok = frame(1, partBody(0, rest));
    ASSERT_EQ(rx.ParseFrame(p0ok.data(), (uint32_t)p0ok.size()), 0);
    uint32_t len = 0;
    const uint8_t *v = rx.FindField(19, &len);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string((const char *)v, len), "hello world");
}

TEST(SAprotoFrames, PartsPastTheLimitAreRefused)
{
    SAproto rx;
    Bytes chunk(60000, 0);
    // Elements are not checked until the last part: these zeros would read as empty elements up to
    // the end, which a finished list may not have, yet part 1 is accepted.
    Bytes p1 = frame(1, partBody(1, chunk));
    Bytes p2 = frame(1, partBody(2, Bytes(6000, 0)));
    ASSERT_EQ(rx.ParseFrame(p1.data(), (uint32_t)p1.size()), 1);
    // 60000 + 6000 passes the limit of 65536. The part is refused as a whole, and the bytes
    // already collected stay.
    EXPECT_EQ(rx.ParseFrame(p2.data(), (uint32_t)p2.size()), -1);
    EXPECT_EQ(rx.length(), 60000u);

    // A negative part number after a first part is refused, not passed on as a result.
    Bytes neg = frame(1, partBody(-3, Bytes(10, 0)));
    // Ten more bytes would fit, so only the part number can be the reason for this refusal.
    EXPECT_EQ(rx.ParseFrame(neg.data(), (uint32_t)neg.size()), -1);
    EXPECT_EQ(rx.length(), 60000u);
}
