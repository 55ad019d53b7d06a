// FN messages: each fiscal document as the FN hands it to the OFD, in the public fiscal data
// format (tag and length little-endian 16-bit, then the value: STLV for nested documents, VLN
// and FVLN for sums and quantities, UNIXTIME, strings in CP866), at the FFD of the
// registration (1.05, 1.1 or 1.2); the VAT and receipt figures the paper tape prints from the
// same document; and its fiscal sign.
#include "core.h"

#include <cstring>
#include <ctime>

namespace {

const char *const kTaxSite = "www.nalog.gov.ru";
const char *const kOfdInn = "7704211201";
const char *const kOfdName = "ОФД ЭМУЛЯТОРА";
const char *const kSenderEmail = "noreply@ofd.example";
const char *const kKktVersion = "2.4";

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

void tlvStlv(std::vector<uint8_t> &v, unsigned tag, const std::vector<uint8_t> &inner)
{
    tlv(v, tag, inner.data(), inner.size());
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

// VLN: the shortest little-endian form of a non-negative number (at least one byte).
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

// FVLN: one byte with the count of digits after the decimal point, then the number without
// the point as a VLN. "1.500" -> 03 DC 05; "2" -> 00 02.
void tlvFvln(std::vector<uint8_t> &v, unsigned tag, const std::string &decimal)
{
    uint64_t u = 0;
    unsigned point = 0;
    bool seenPoint = false;
    for (char c : decimal) {
        if (c == '.' || c == ',') {
            seenPoint = true;
        } else if (c >= '0' && c <= '9' && u < 100000000000000ULL) {
            u = u * 10 + (uint64_t)(c - '0');
            if (seenPoint)
                point++;
        }
    }
    uint8_t b[9];
    size_t n = 0;
    b[n++] = (uint8_t)point;
    do {
        b[n++] = (uint8_t)u;
        u >>= 8;
    } while (u && n < 9);
    tlv(v, tag, b, n);
}

// Texts go out in CP866; the state keeps CP1251.
void tlvText(std::vector<uint8_t> &v, unsigned tag, const std::string &cp1251)
{
    std::string t = cp1251;
    if (!t.empty())
        QFCommand::CP1251toCP866(&t[0], t.size());
    tlv(v, tag, t.data(), t.size());
}

// A text of a fixed width, padded with blanks (INN: 12, registration number: 20).
void tlvPadded(std::vector<uint8_t> &v, unsigned tag, const std::string &s, size_t width)
{
    std::string t = s.substr(0, width);
    t.resize(width, ' ');
    tlvText(v, tag, t);
}

int64_t vatOf(int64_t sum, int rate)
{
    // the VAT inside a sum: sum * r / (100 + r), rounded half up to the kopeck
    return (sum * rate * 2 + (100 + rate)) / ((100 + rate) * 2);
}

// Tag 1199 rate code of an item: 1..6 as given, anything else "no VAT" (6).
int rateCode(int tax) { return tax >= 1 && tax <= 6 ? tax : 6; }

int rateBase(int code)
{
    switch (code) {
    case 1: case 3: return 20;
    case 2: case 4: return 10;
    default: return 0;
    }
}

uint32_t docsInShift(const CoreState &s, uint32_t number)
{
    // the shift's documents: from its opening report up to and including this one
    uint32_t opened = number;
    for (const FnDoc &d : s.docs)
        if (d.type == 2 && d.number <= number)
            opened = d.number;
    return number - opened + 1;
}

void common(std::vector<uint8_t> &b, const FnDoc &d, const CoreState &s)
{
    tlvText(b, 1048, s.header.empty() ? std::string() : s.header[0]);
    tlvPadded(b, 1018, s.inn, 12);
    tlvText(b, 1009, s.header.size() > 1 ? s.header[1] : std::string());
    tlvText(b, 1187, s.header.size() > 1 ? s.header[1] : std::string());
    tlvPadded(b, 1037, s.regNumber, 20);
    tlvText(b, 1041, s.fnSerial);
    tlvU32(b, 1040, d.number);
    tlvU32(b, 1012, FnMsg_unixTime(d.dateTime));
    // fiscal sign: six bytes, the sign itself in the last four, high byte first
    uint8_t fs[6] = {0, 0, (uint8_t)(d.sign >> 24), (uint8_t)(d.sign >> 16), (uint8_t)(d.sign >> 8),
                     (uint8_t)d.sign};
    tlv(b, 1077, fs, sizeof fs);
    tlvByte(b, 1209, (unsigned)s.ffd);
}

void cashier(std::vector<uint8_t> &b, const CoreState &s)
{
    if (!s.operatorName.empty())
        tlvText(b, 1021, s.operatorName);
    if (!s.operatorInn.empty())
        tlvPadded(b, 1203, s.operatorInn, 12);
}

void kktVersions(std::vector<uint8_t> &b, const CoreState &s)
{
    tlvText(b, 1188, kKktVersion);
    tlvByte(b, 1189, (unsigned)s.ffd);
}

void registration(std::vector<uint8_t> &b, const CoreState &s)
{
    tlvText(b, 1013, s.kktSerial);
    tlvByte(b, 1062, FnMsg_taxSystem(0));
    tlvPadded(b, 1017, kOfdInn, 12);
    tlvText(b, 1046, kOfdName);
    tlvText(b, 1060, kTaxSite);
    tlvText(b, 1117, kSenderEmail);
    kktVersions(b, s);
    tlvByte(b, 1190, (unsigned)s.ffd);
    tlvByte(b, 1001, 0);                            // automatic mode
    tlvByte(b, 1002, (s.fnFlags & 2) ? 1 : 0);      // autonomous mode
    tlvByte(b, 1056, 0);                            // encryption
    tlvByte(b, 1108, 0);                            // internet only
    tlvByte(b, 1109, 0);                            // services
    tlvByte(b, 1110, 0);                            // strict-report forms
    tlvByte(b, 1221, 0);                            // printer in an automaton
    tlvByte(b, 1126, 0);                            // lottery
    tlvByte(b, 1193, 0);                            // gambling
    tlvByte(b, 1207, 0);                            // excise goods
    if (s.ffd >= 4)
        tlvU32(b, 1290, s.reg1290 | (s.marking ? 0x100u : 0u));
}

void receipt(std::vector<uint8_t> &b, const FnDoc &d, const CoreState &s)
{
    tlvU32(b, 1038, s.shiftNumber);
    tlvU32(b, 1042, s.receiptsInShift + 1);
    tlvByte(b, 1054, (unsigned)d.kind);
    tlvByte(b, 1055, FnMsg_taxSystem(s.taxMode));
    for (const ReceiptItem &it : s.items) {
        std::vector<uint8_t> item;
        int code = rateCode(it.tax);
        tlvText(item, 1030, it.name);
        tlvVln(item, 1079, it.price);
        tlvFvln(item, 1023, it.quantity);
        tlvVln(item, 1043, it.sum);
        tlvByte(item, 1199, (unsigned)code);
        tlvByte(item, 1214, (unsigned)FnMsg_settlementMethod(it.calcMethod));
        tlvByte(item, 1212, (unsigned)FnMsg_settlementSubject(it.calcObject));
        if (s.ffd >= 3 && rateBase(code))
            tlvVln(item, 1200, vatOf(it.sum, rateBase(code)));
        if (s.ffd >= 4)
            tlvByte(item, 2108, 0);                 // measure: pieces
        tlvStlv(b, 1059, item);
    }
    tlvVln(b, 1020, d.sum);
    tlvVln(b, 1031, s.paid[0]);
    tlvVln(b, 1081, s.paid[1]);
    tlvVln(b, 1215, s.paid[2]);
    tlvVln(b, 1216, s.paid[3]);
    tlvVln(b, 1217, s.paid[4]);
    FnVat vat = FnMsg_vat(s);
    // By rate code 1..6: VAT 20%, 10%, 20/120, 10/110, the turnover at 0% and without VAT.
    static const unsigned kVatTag[6] = {1102, 1103, 1106, 1107, 1104, 1105};
    for (int i = 0; i < 6; i++)
        if (vat.present[i])
            tlvVln(b, kVatTag[i], vat.sum[i]);
    cashier(b, s);
    if (!s.buyerContact.empty()) {
        tlvText(b, 1008, s.buyerContact);
        tlvText(b, 1117, kSenderEmail);
    }
    tlvText(b, 1060, kTaxSite);
}

void shiftClose(std::vector<uint8_t> &b, const FnDoc &d, const CoreState &s)
{
    tlvU32(b, 1038, s.shiftNumber);
    cashier(b, s);
    kktVersions(b, s);
    tlvU32(b, 1118, s.receiptsInShift);
    tlvU32(b, 1111, docsInShift(s, d.number));
    FnWaiting w = FnMsg_waiting(s);
    tlvU32(b, 1097, w.count);
    tlvU32(b, 1098, w.count ? FnMsg_unixTime(w.firstDateTime) : 0);
    tlvU32(b, 1116, w.firstNumber);
    tlvByte(b, 1050, (s.fnWarnings & 0x01) ? 1 : 0);   // FN resource running out
    tlvByte(b, 1051, (s.fnWarnings & 0x02) ? 1 : 0);   // FN to be replaced soon
    tlvByte(b, 1052, (s.fnWarnings & 0x04) ? 1 : 0);   // FN archive nearly full
    tlvByte(b, 1053, (s.fnWarnings & 0x08) ? 1 : 0);   // OFD answer overdue
}

}  // namespace

uint32_t FnMsg_unixTime(const std::string &dt)
{
    // the register's local time, counted as the format does: seconds since 1970 as if UTC
    struct tm tm = {};
    if (dt.size() != 10)
        return 0;
    for (char c : dt)
        if (c < '0' || c > '9')
            return 0;
    tm.tm_mday = std::stoi(dt.substr(0, 2));
    tm.tm_mon = std::stoi(dt.substr(2, 2)) - 1;
    tm.tm_year = 100 + std::stoi(dt.substr(4, 2));
    tm.tm_hour = std::stoi(dt.substr(6, 2));
    tm.tm_min = std::stoi(dt.substr(8, 2));
    return (uint32_t)timegm(&tm);
}

unsigned FnMsg_taxSystem(unsigned taxMode)
{
    // one system per receipt: the lowest bit given, the general system (1) by default
    for (unsigned bit = 1; bit <= 0x20; bit <<= 1)
        if (taxMode & bit)
            return bit;
    return 1;
}

int FnMsg_settlementMethod(int calcMethod) { return calcMethod >= 1 && calcMethod <= 7 ? calcMethod : 4; }

int FnMsg_settlementSubject(int calcObject) { return calcObject >= 1 ? calcObject : 1; }

FnVat FnMsg_vat(const CoreState &s)
{
    FnVat v;
    int64_t base[6] = {};
    for (const ReceiptItem &it : s.items) {
        int code = rateCode(it.tax);
        v.present[code - 1] = true;
        base[code - 1] += it.sum;
    }
    // by rate code: the VAT of codes 1-4, the turnover of codes 5 (0%) and 6 (without VAT)
    for (int i = 0; i < 6; i++)
        v.sum[i] = rateBase(i + 1) ? vatOf(base[i], rateBase(i + 1)) : base[i];
    return v;
}

FnWaiting FnMsg_waiting(const CoreState &s)
{
    FnWaiting w;
    for (const FnDoc &d : s.docs) {
        if (d.acked)
            continue;
        if (!w.count) {
            w.firstNumber = d.number;
            w.firstDateTime = d.dateTime;
        }
        w.count++;
    }
    return w;
}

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
    common(body, d, s);
    switch (d.type) {
    case 1:
        registration(body, s);
        cashier(body, s);
        break;
    case 2:
        tlvU32(body, 1038, s.shiftNumber);
        cashier(body, s);
        kktVersions(body, s);
        break;
    case 3:
        receipt(body, d, s);
        break;
    case 5:
        shiftClose(body, d, s);
        break;
    default:
        break;
    }
    std::vector<uint8_t> msg;
    tlvStlv(msg, (unsigned)d.type, body);
    return msg;
}
