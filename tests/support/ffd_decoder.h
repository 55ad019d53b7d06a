// The tests' own reader and writer of the public FN-OFD exchange format and fiscal data format,
// written from the public descriptions: the 32-byte container header (length, CRC-16/CCITT-
// FALSE over all but the CRC field, A5, document type, version 1, service data, FN serial in
// BCD, document number big-endian, service data), the document's TLVs (tag and length
// little-endian) with their types (BYTE, U32, VLN, FVLN, UNIXTIME, STRING in CP866, STLV,
// BYTES), and the operator's acknowledgement an OFD sends back (document 7).
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace Ffd {

// CRC-16/CCITT-FALSE: polynomial 0x1021, start 0xFFFF, not reflected, no final xor (table form).
inline uint16_t crc16(const uint8_t *p, size_t n)
{
    static uint16_t table[256];
    static bool made = false;
    if (!made) {
        for (unsigned i = 0; i < 256; i++) {
            uint16_t c = (uint16_t)(i << 8);
            for (int b = 0; b < 8; b++)
                c = (uint16_t)((c & 0x8000) ? (c << 1) ^ 0x1021 : (c << 1));
            table[i] = c;
        }
        made = true;
    }
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; i++)
        crc = (uint16_t)((crc << 8) ^ table[((crc >> 8) ^ p[i]) & 0xFF]);
    return crc;
}

enum Type { BYTE, U32, VLN, FVLN, UNIXTIME, STRING, STLV, BYTES, UNKNOWN };

// Types of the tags the tests meet, from the public tag list.
inline Type typeOf(unsigned tag)
{
    static const std::map<unsigned, Type> types = {
        {1, STLV}, {2, STLV}, {3, STLV}, {5, STLV}, {7, STLV}, {11, STLV}, {21, STLV}, {31, STLV},
        {1001, BYTE}, {1002, BYTE}, {1008, STRING}, {1009, STRING}, {1012, UNIXTIME},
        {1013, STRING}, {1017, STRING}, {1018, STRING}, {1020, VLN}, {1021, STRING},
        {1022, BYTE}, {1023, FVLN}, {1030, STRING}, {1031, VLN}, {1037, STRING}, {1038, U32},
        {1040, U32}, {1041, STRING}, {1042, U32}, {1043, VLN}, {1046, STRING}, {1048, STRING},
        {1050, BYTE}, {1051, BYTE}, {1052, BYTE}, {1053, BYTE}, {1054, BYTE}, {1055, BYTE},
        {1056, BYTE}, {1059, STLV}, {1060, STRING}, {1062, BYTE}, {1068, STLV}, {1077, BYTES},
        {1078, BYTES}, {1079, VLN}, {1081, VLN}, {1097, U32}, {1098, UNIXTIME}, {1102, VLN},
        {1103, VLN}, {1104, VLN}, {1105, VLN}, {1106, VLN}, {1107, VLN}, {1108, BYTE},
        {1109, BYTE}, {1110, BYTE}, {1111, U32}, {1116, U32}, {1117, STRING}, {1118, U32},
        {1126, BYTE}, {1187, STRING}, {1188, STRING}, {1189, BYTE}, {1190, BYTE},
        {1193, BYTE}, {1199, BYTE}, {1200, VLN}, {1203, STRING}, {1207, BYTE}, {1209, BYTE},
        {1212, BYTE}, {1214, BYTE}, {1215, VLN}, {1216, VLN}, {1217, VLN}, {1221, BYTE},
        {1290, U32}, {2108, BYTE},
    };
    auto it = types.find(tag);
    return it == types.end() ? UNKNOWN : it->second;
}

// CP866 to UTF-8 (ASCII, the Cyrillic letters, Ё/ё and the No sign; others as '?').
inline std::string cp866ToUtf8(const std::string &s)
{
    std::string out;
    for (unsigned char c : s) {
        unsigned u;
        if (c < 0x80) u = c;
        else if (c <= 0xAF) u = 0x410 + (c - 0x80);          // А..я (first half)
        else if (c >= 0xE0 && c <= 0xEF) u = 0x440 + (c - 0xE0);   // р..я
        else if (c == 0xF0) u = 0x401;
        else if (c == 0xF1) u = 0x451;
        else if (c == 0xFC) u = 0x2116;
        else u = '?';
        if (u < 0x80) {
            out += (char)u;
        } else if (u < 0x800) {
            out += (char)(0xC0 | u >> 6);
            out += (char)(0x80 | (u & 0x3F));
        } else {
            out += (char)(0xE0 | u >> 12);
            out += (char)(0x80 | ((u >> 6) & 0x3F));
            out += (char)(0x80 | (u & 0x3F));
        }
    }
    return out;
}

// One decoded item; STLV items hold their children.
struct Item {
    unsigned tag = 0;
    Type type = UNKNOWN;
    std::vector<uint8_t> raw;
    std::vector<Item> children;

    uint64_t number() const   // BYTE, U32, VLN, UNIXTIME: little-endian
    {
        uint64_t v = 0;
        for (size_t i = raw.size(); i-- > 0;)
            v = v << 8 | raw[i];
        return v;
    }
    std::string text() const { return cp866ToUtf8(std::string(raw.begin(), raw.end())); }
    // FVLN as a decimal text: "1.500" for 03 DC 05.
    std::string decimal() const
    {
        if (raw.empty())
            return std::string();
        uint64_t v = 0;
        for (size_t i = raw.size(); i-- > 1;)
            v = v << 8 | raw[i];
        std::string d = std::to_string(v);
        unsigned point = raw[0];
        while (d.size() <= point)
            d = "0" + d;
        return point ? d.substr(0, d.size() - point) + "." + d.substr(d.size() - point) : d;
    }
    const Item *find(unsigned t) const
    {
        for (const Item &c : children)
            if (c.tag == t)
                return &c;
        return nullptr;
    }
    std::vector<const Item *> all(unsigned t) const
    {
        std::vector<const Item *> r;
        for (const Item &c : children)
            if (c.tag == t)
                r.push_back(&c);
        return r;
    }
};

// Decodes a run of TLVs; false (with a reason) on a cut item, an unknown tag or a value whose
// length its type does not allow.
inline bool decodeTlv(const uint8_t *p, size_t n, std::vector<Item> *out, std::string *why)
{
    size_t o = 0;
    while (o < n) {
        if (o + 4 > n) {
            *why = "cut TLV header at " + std::to_string(o);
            return false;
        }
        Item it;
        it.tag = (unsigned)(p[o] | p[o + 1] << 8);
        size_t len = (size_t)(p[o + 2] | p[o + 3] << 8);
        if (o + 4 + len > n) {
            *why = "tag " + std::to_string(it.tag) + " runs past its parent";
            return false;
        }
        it.type = typeOf(it.tag);
        it.raw.assign(p + o + 4, p + o + 4 + len);
        bool lengthOk = true;
        switch (it.type) {
        case BYTE: lengthOk = len == 1; break;
        case U32: case UNIXTIME: lengthOk = len == 4; break;
        case VLN: lengthOk = len >= 1 && len <= 8; break;
        case FVLN: lengthOk = len >= 2 && len <= 8; break;
        case STLV:
            if (!decodeTlv(it.raw.data(), len, &it.children, why))
                return false;
            break;
        case UNKNOWN:
            *why = "unknown tag " + std::to_string(it.tag);
            return false;
        default: break;
        }
        if (!lengthOk) {
            *why = "tag " + std::to_string(it.tag) + " has length " + std::to_string(len);
            return false;
        }
        out->push_back(it);
        o += 4 + len;
    }
    return true;
}

struct Container {
    unsigned length = 0, crc = 0, crcComputed = 0, kind = 0, docType = 0, version = 0;
    std::string fnSerial;        // from the BCD digits
    uint32_t docNumber = 0;
    Item document;               // the document's STLV
};

inline uint16_t containerCrc(const std::vector<uint8_t> &c)
{
    std::vector<uint8_t> v(c.begin(), c.begin() + 2);
    v.insert(v.end(), c.begin() + 4, c.end());
    return crc16(v.data(), v.size());
}

inline bool decodeContainer(const std::vector<uint8_t> &c, Container *out, std::string *why)
{
    if (c.size() < 36) {
        *why = "shorter than a container";
        return false;
    }
    out->length = (unsigned)(c[0] | c[1] << 8);
    out->crc = (unsigned)(c[2] | c[3] << 8);
    out->crcComputed = containerCrc(c);
    out->kind = c[4];
    out->docType = c[5];
    out->version = c[6];
    out->fnSerial.clear();
    for (int i = 9; i < 17; i++) {
        out->fnSerial += (char)('0' + (c[i] >> 4));
        out->fnSerial += (char)('0' + (c[i] & 0x0F));
    }
    out->docNumber = (uint32_t)(c[17] << 16 | c[18] << 8 | c[19]);
    std::vector<Item> docs;
    if (!decodeTlv(c.data() + 32, c.size() - 32, &docs, why))
        return false;
    if (docs.size() != 1) {
        *why = "not one document after the header";
        return false;
    }
    out->document = docs[0];
    return true;
}

// TLV writers for the acknowledgement.
inline void put(std::vector<uint8_t> &v, unsigned tag, const std::vector<uint8_t> &value)
{
    v.push_back((uint8_t)tag);
    v.push_back((uint8_t)(tag >> 8));
    v.push_back((uint8_t)value.size());
    v.push_back((uint8_t)(value.size() >> 8));
    v.insert(v.end(), value.begin(), value.end());
}
inline std::vector<uint8_t> le32(uint32_t x)
{
    return {(uint8_t)x, (uint8_t)(x >> 8), (uint8_t)(x >> 16), (uint8_t)(x >> 24)};
}

// The operator's acknowledgement of document `number` of FN `fnSerial` with answer code `code`
// (0 = accepted): OFD INN (1017), FN serial (1041), document number (1040), time (1012), the
// message for the FN (1068) holding the code (1022), the operator's sign (1078).
inline std::vector<uint8_t> operatorAck(const std::string &fnSerial, uint32_t number, unsigned code = 0)
{
    std::vector<uint8_t> body;
    put(body, 1017, std::vector<uint8_t>({'7', '7', '0', '4', '2', '1', '1', '2', '0', '1', ' ', ' '}));
    put(body, 1041, std::vector<uint8_t>(fnSerial.begin(), fnSerial.end()));
    put(body, 1040, le32(number));
    put(body, 1012, le32(1700000000u));
    std::vector<uint8_t> toFn;
    put(toFn, 1022, std::vector<uint8_t>({(uint8_t)code}));
    put(body, 1068, toFn);
    put(body, 1078, std::vector<uint8_t>(8, 0x11));
    std::vector<uint8_t> doc;
    put(doc, 7, body);
    std::vector<uint8_t> c(32, 0);
    size_t total = 32 + doc.size();
    c[0] = (uint8_t)total;
    c[1] = (uint8_t)(total >> 8);
    c[4] = 0xA5;
    c[5] = 7;
    c[6] = 1;
    for (size_t i = 0; i < 16 && i < fnSerial.size(); i++)
        c[9 + i / 2] |= (uint8_t)((fnSerial[i] - '0') << (i % 2 ? 0 : 4));
    c[17] = (uint8_t)(number >> 16);
    c[18] = (uint8_t)(number >> 8);
    c[19] = (uint8_t)number;
    c.insert(c.end(), doc.begin(), doc.end());
    uint16_t crc = containerCrc(c);
    c[2] = (uint8_t)crc;
    c[3] = (uint8_t)(crc >> 8);
    return c;
}

// The acknowledgement an OFD sends for a container it received (its FN serial and number).
inline std::vector<uint8_t> ackFor(const std::vector<uint8_t> &container, unsigned code = 0)
{
    Container c;
    std::string why;
    if (!decodeContainer(container, &c, &why))
        return {};
    return operatorAck(c.fnSerial, c.docNumber, code);
}

}  // namespace Ffd
