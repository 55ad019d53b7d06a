// The FN's side of the public FN-OFD exchange format: the container the FN hands out for a
// document (a 32-byte container header, then the document's TLV) and the check of the
// operator's acknowledgement that comes back.
//
// Container header, multi-byte fields as marked:
//   0  2  container length, header included (little-endian)
//   2  2  CRC-16/CCITT-FALSE over the whole container but these two bytes (little-endian)
//   4  1  A5, the container kind
//   5  1  document type (1 registration, 2 shift open, 3 receipt, 5 shift close, 7 the
//         operator's acknowledgement)
//   6  1  container version, 1
//   7  2  service data (zero here)
//   9  8  FN serial, 16 digits in BCD
//  17  3  document number (big-endian)
//  20 12  service data (zero here)
// Containers are not encrypted here and carry no message signature.
#include "core.h"

#include <algorithm>
#include <cstring>

namespace {

const size_t kHeader = 32;

uint32_t le16(const uint8_t *p) { return (uint32_t)(p[0] | p[1] << 8); }

uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

// The FN serial in BCD: two digits a byte, the first digit in the high half.
void serialBcd(const std::string &serial, uint8_t out[8])
{
    memset(out, 0, 8);
    for (size_t i = 0; i < 16 && i < serial.size(); i++) {
        unsigned digit = serial[i] >= '0' && serial[i] <= '9' ? (unsigned)(serial[i] - '0') : 0;
        out[i / 2] |= (uint8_t)(i % 2 ? digit : digit << 4);
    }
}

// Finds the first item with tag in the TLV run [p, p+n); its value and length out.
bool findTag(const uint8_t *p, size_t n, unsigned tag, const uint8_t **value, size_t *len)
{
    size_t o = 0;
    while (o + 4 <= n) {
        unsigned t = le16(p + o);
        size_t l = le16(p + o + 2);
        if (o + 4 + l > n)
            return false;
        if (t == tag) {
            *value = p + o + 4;
            *len = l;
            return true;
        }
        o += 4 + l;
    }
    return false;
}

}  // namespace

uint16_t FnExchange_crc16(const uint8_t *p, size_t n)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; i++) {
        crc ^= (uint16_t)(p[i] << 8);
        for (int b = 0; b < 8; b++)
            crc = (uint16_t)(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

uint16_t FnExchange_containerCrc(const uint8_t *c, size_t n)
{
    if (n < 4)
        return 0;
    // the length field, then everything after the CRC field
    std::vector<uint8_t> v(c, c + 2);
    v.insert(v.end(), c + 4, c + n);
    return FnExchange_crc16(v.data(), v.size());
}

std::vector<uint8_t> FnExchange_container(int docType, uint32_t number, const std::string &fnSerial,
                                          const std::vector<uint8_t> &document)
{
    size_t total = kHeader + document.size();
    std::vector<uint8_t> m(total, 0);
    std::copy(document.begin(), document.end(), m.begin() + kHeader);
    m[0] = (uint8_t)total;
    m[1] = (uint8_t)(total >> 8);
    m[4] = 0xA5;
    m[5] = (uint8_t)docType;
    m[6] = 1;
    serialBcd(fnSerial, &m[9]);
    m[17] = (uint8_t)(number >> 16);
    m[18] = (uint8_t)(number >> 8);
    m[19] = (uint8_t)number;
    uint16_t crc = FnExchange_containerCrc(m.data(), m.size());
    m[2] = (uint8_t)crc;
    m[3] = (uint8_t)(crc >> 8);
    return m;
}

std::vector<uint8_t> FnExchange_ofdMessage(const FnDoc &d, const CoreState &s)
{
    return FnExchange_container(d.type, d.number, s.fnSerial, FnMsg_build(d, s));
}

int FnExchange_checkAnswer(const uint8_t *a, size_t n, const std::string &fnSerial, uint32_t number,
                           int *ofdCode)
{
    *ofdCode = 0;
    if (!a || n < kHeader + 4 || le16(a) != n)
        return -1;
    if (le16(a + 2) != FnExchange_containerCrc(a, n))
        return -1;
    if (a[4] != 0xA5 || a[5] != 7 || a[6] != 1)
        return -1;
    uint8_t bcd[8];
    serialBcd(fnSerial, bcd);
    if (memcmp(a + 9, bcd, 8) != 0)
        return -1;
    uint32_t headerNumber = (uint32_t)(a[17] << 16 | a[18] << 8 | a[19]);
    if (headerNumber != number)
        return -1;
    // the acknowledgement itself: an STLV of tag 7 (the operator's signature may follow it)
    const uint8_t *doc = a + kHeader;
    size_t docLen = n - kHeader;
    if (le16(doc) != 7 || 4 + (size_t)le16(doc + 2) > docLen)
        return -1;
    const uint8_t *body = doc + 4;
    size_t bodyLen = le16(doc + 2);
    const uint8_t *v;
    size_t l;
    if (!findTag(body, bodyLen, 1041, &v, &l) || std::string((const char *)v, l) != fnSerial)
        return -1;
    if (!findTag(body, bodyLen, 1040, &v, &l) || l != 4 || le32(v) != number)
        return -1;
    // the OFD's answer code (1022) inside its message for the FN (1068), 0 when none is given
    const uint8_t *msg;
    size_t msgLen;
    if (findTag(body, bodyLen, 1068, &msg, &msgLen) && findTag(msg, msgLen, 1022, &v, &l)) {
        if (l != 1)
            return -1;
        *ofdCode = v[0];
    }
    return 0;
}
