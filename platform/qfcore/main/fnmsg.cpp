// FN messages: each fiscal document as the FN hands it to the OFD, in the public fiscal data
// format (tag, length, value; little-endian; unencrypted here), and its fiscal sign.
#include "core.h"

#include <cstring>
#include <ctime>

namespace {

void put16(std::vector<uint8_t> &v, unsigned x)
{
    v.push_back((uint8_t)x);
    v.push_back((uint8_t)(x >> 8));
}

void tlv(std::vector<uint8_t> &v, unsigned tag, const void *data, size_t len)
{
    put16(v, tag);
    put16(v, (unsigned)len);
    const uint8_t *p = static_cast<const uint8_t *>(data);
    v.insert(v.end(), p, p + len);
}

void tlvU32(std::vector<uint8_t> &v, unsigned tag, uint32_t x)
{
    uint8_t b[4] = {(uint8_t)x, (uint8_t)(x >> 8), (uint8_t)(x >> 16), (uint8_t)(x >> 24)};
    tlv(v, tag, b, 4);
}

void tlvByte(std::vector<uint8_t> &v, unsigned tag, unsigned x)
{
    uint8_t b = (uint8_t)x;
    tlv(v, tag, &b, 1);
}

// VLN: the shortest little-endian form of a non-negative number.
void tlvVln(std::vector<uint8_t> &v, unsigned tag, int64_t x)
{
    uint8_t b[8];
    size_t n = 0;
    uint64_t u = (uint64_t)(x < 0 ? 0 : x);
    do {
        b[n++] = (uint8_t)u;
        u >>= 8;
    } while (u && n < 8);
    tlv(v, tag, b, n);
}

void tlvText(std::vector<uint8_t> &v, unsigned tag, const std::string &s)
{
    tlv(v, tag, s.data(), s.size());
}

uint32_t unixTime(const std::string &dt)
{
    struct tm tm = {};
    if (dt.size() != 10)
        return 0;
    tm.tm_mday = std::stoi(dt.substr(0, 2));
    tm.tm_mon = std::stoi(dt.substr(2, 2)) - 1;
    tm.tm_year = 100 + std::stoi(dt.substr(4, 2));
    tm.tm_hour = std::stoi(dt.substr(6, 2));
    tm.tm_min = std::stoi(dt.substr(8, 2));
    return (uint32_t)timegm(&tm);
}

}  // namespace

uint32_t FnMsg_sign(const FnDoc &d, const CoreState &s)
{
    // FNV-1a over what the sign certifies: FN, number, time, type and sum.
    std::string t = s.fnSerial + "|" + std::to_string(d.number) + "|" + d.dateTime + "|" +
                    std::to_string(d.type) + "|" + std::to_string(d.sum);
    uint32_t h = 2166136261u;
    for (unsigned char c : t) {
        h ^= c;
        h *= 16777619u;
    }
    return h ? h : 1;
}

std::vector<uint8_t> FnMsg_build(const FnDoc &d, const CoreState &s)
{
    std::vector<uint8_t> body;
    tlvU32(body, 1012, unixTime(d.dateTime));
    tlvU32(body, 1040, d.number);
    tlvText(body, 1041, s.fnSerial);
    tlvText(body, 1037, s.regNumber);
    tlvText(body, 1018, s.inn);
    uint8_t fs[6] = {0, 0, (uint8_t)(d.sign >> 24), (uint8_t)(d.sign >> 16), (uint8_t)(d.sign >> 8),
                     (uint8_t)d.sign};
    tlv(body, 1077, fs, sizeof fs);
    if (d.type == 2 || d.type == 5)
        tlvU32(body, 1038, s.shiftNumber);
    if (d.type == 3) {
        tlvByte(body, 1054, (unsigned)d.kind);
        tlvU32(body, 1042, s.receiptsInShift + 1);
        tlvU32(body, 1038, s.shiftNumber);
        for (const ReceiptItem &it : s.items) {
            std::vector<uint8_t> item;
            tlvText(item, 1030, it.name);
            tlvVln(item, 1079, it.price);
            tlvText(item, 1023, it.quantity);
            tlvVln(item, 1043, it.sum);
            tlvByte(item, 1199, (unsigned)(it.tax ? it.tax : 6));
            tlv(body, 1059, item.data(), item.size());
        }
        tlvVln(body, 1020, d.sum);
        tlvVln(body, 1031, s.paid[0]);
        tlvVln(body, 1081, s.paid[1]);
        tlvVln(body, 1215, s.paid[2]);
        tlvVln(body, 1216, s.paid[3]);
        tlvVln(body, 1217, s.paid[4]);
        if (!s.operatorName.empty())
            tlvText(body, 1021, s.operatorName);
        if (!s.buyerContact.empty())
            tlvText(body, 1008, s.buyerContact);
    }
    std::vector<uint8_t> msg;
    tlv(msg, (unsigned)d.type, body.data(), body.size());
    return msg;
}
