// The FN's messages for the OFD as the emulated FN hands them out: a 32-byte message header
// (message kind, document type, FN serial, document number, fiscal sign, flags) followed by the
// document itself in the public fiscal data format (tag, length, value, little-endian), with the
// FFD version of the registration as tag 1209 inside the document.
#include "core.h"

#include <cstring>

std::vector<uint8_t> FnExchange_ofdMessage(const FnDoc &d, const CoreState &s)
{
    std::vector<uint8_t> doc = FnMsg_build(d, s);   // one TLV: the document's tag and body
    std::vector<uint8_t> body;
    if (doc.size() >= 4)
        body.assign(doc.begin() + 4, doc.end());
    // FFD version of the registration: 2 = 1.05, 3 = 1.1, 4 = 1.2
    const uint8_t version[5] = {(uint8_t)(1209 & 0xFF), (uint8_t)(1209 >> 8), 1, 0,
                                (uint8_t)s.ffd};
    body.insert(body.begin(), version, version + sizeof version);

    std::vector<uint8_t> m(32, 0);
    auto put16 = [&](size_t at, unsigned v) {
        m[at] = (uint8_t)v;
        m[at + 1] = (uint8_t)(v >> 8);
    };
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++)
            m[at + (size_t)i] = (uint8_t)(v >> (8 * i));
    };
    put16(0, 0x0001);              // message kind: a fiscal document for the OFD
    put16(2, (unsigned)d.type);
    for (size_t i = 0; i < 16; i++)
        m[4 + i] = i < s.fnSerial.size() ? (uint8_t)s.fnSerial[i] : (uint8_t)' ';
    put32(20, d.number);
    put32(24, d.sign);
    put16(28, 0);                  // flags: not encrypted
    m.push_back((uint8_t)d.type);
    m.push_back((uint8_t)(d.type >> 8));
    m.push_back((uint8_t)body.size());
    m.push_back((uint8_t)(body.size() >> 8));
    m.insert(m.end(), body.begin(), body.end());
    return m;
}
