// The emulated FN's documents as an OFD reads them: every document of a shift (registration,
// shift open, sale, return, shift close) carried by the OFD worker to the tests' fake OFD at
// each FFD the emulator offers, read back with the tests' own decoder of the public format
// (container header, CRC, every tag and its type, the values of a known sale to the kopeck),
// and the sale's receipt read back from the paper tape (VAT per rate, the QR code via zbarimg).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "fiscal/fiscal.h"
#include "fiscal/fiscalinit.h"
#include "fiscal/ofd.h"
#include "platform/os/os.h"
#include "platform/qf/qf.h"
#include "tests/fiscal/emu_fixture.h"
#include "tests/fiscal/fake_fnserver.h"
#include "tests/support/ffd_decoder.h"

namespace {

// Serial number the emulated FN is expected to report. It is compared with the container header,
// with tag 1041 of each document and with the fn= part of the QR code.
const char *const kSerial = "9999078900012345";

// Pins the decoder's own CRC first, since the container checks below rely on it. 0x29B1 is the
// published check value of CRC-16 with polynomial 0x1021 and start value 0xFFFF for "123456789";
// empty input must return the start value untouched.
TEST(FfdDecoder, CrcOfTheKnownVector)
{
    const char *v = "123456789";
    EXPECT_EQ(Ffd::crc16((const uint8_t *)v, 9), 0x29B1);
    EXPECT_EQ(Ffd::crc16(nullptr, 0), 0xFFFF);
}

TEST(FfdDecoder, ValuesOfEachType)
{
    Ffd::Item fvln;
    // The first byte counts the decimals and the rest is a little-endian integer: 0x05DC is 1500,
    // with 3 decimals "1.500". Trailing zeros stay, so texts compared with decimal() also pin the
    // number of decimals encoded.
    fvln.raw = {0x03, 0xDC, 0x05};   // 1.500
    EXPECT_EQ(fvln.decimal(), "1.500");
    fvln.raw = {0x02, 0x05};
    // Fewer digits than decimals: 5 with two decimals needs zeros in front.
    EXPECT_EQ(fvln.decimal(), "0.05");
    Ffd::Item vln;
    // Little-endian without a decimals byte: 0x57D5 is 22485, the receipt total in kopecks used
    // further down.
    vln.raw = {0xD5, 0x57};
    EXPECT_EQ(vln.number(), 22485u);
    Ffd::Item s;
    s.raw = {0x8C, 0xAE, 0xAB, 0xAE, 0xAA, 0xAE};   // "Молоко" in CP866
    EXPECT_EQ(s.text(), u8"Молоко");
    std::vector<Ffd::Item> items;
    std::string why;
    // Tag and length are two little-endian bytes each: 0x0436 is 1078, then length 2.
    const uint8_t bytes[] = {0x36, 0x04, 0x02, 0x00, 0x01, 0x02};   // 1078, any length
    EXPECT_TRUE(Ffd::decodeTlv(bytes, sizeof bytes, &items, &why)) << why;
    const uint8_t badByte[] = {0xB9, 0x04, 0x02, 0x00, 0x04, 0x00};   // 1209 of two bytes
    items.clear();
    EXPECT_FALSE(Ffd::decodeTlv(badByte, sizeof badByte, &items, &why));
    // The length announces five bytes but one follows, so the decoder has to refuse it instead of
    // reading past the end.
    const uint8_t cut[] = {0xB9, 0x04, 0x05, 0x00, 0x04};
    items.clear();
    EXPECT_FALSE(Ffd::decodeTlv(cut, sizeof cut, &items, &why));
}

// Fixture for one FFD version, given as the test parameter (2, 3 or 4). Commands go to the
// emulator through exec(), receipt() prints a known receipt, and sendAll() then empties the FN's
// queue into a fake OFD and returns what arrived there.
class FfdDocuments : public FiscalEmuTest, public ::testing::WithParamInterface<int> {
protected:
    // The configuration has to be set here because SetUp() already starts the emulator with it.
    // "registration_sent 0" leaves the registration document waiting, which is why the tests count
    // it as the first one received.
    FfdDocuments() { conf_ = "ffd " + std::to_string(GetParam()) + "\nregistration_sent 0\n"; }
    void SetUp() override
    {
        FiscalEmuTest::SetUp();
        // An ASSERT that fails in the base SetUp() ends just that function, so without this check
        // the code would go on without a working emulator.
        if (HasFatalFailure())
            return;
        // The base fixture has reset the cache to its start values, so the state is read from the
        // emulated FN before a test issues commands.
        ASSERT_EQ(Fiscal_loadState(nullptr), 0);
    }
    void TearDown() override
    {
        // The worker is stopped before the base class takes the emulator down. This also runs for
        // tests that never started it or whose sendAll() has already stopped it.
        Ofd_stop(nullptr);
        Ofd_resetParams();
        FiscalEmuTest::TearDown();
    }
    // Runs the command built last in c and returns 0 on success. The reply stays in the same
    // object, so its fields must be read before c is used for the next command.
    int exec(QFCommand &c) { return Fiscal_execCommand(nullptr, &c, FISCAL_TIMEOUT_COMMAND); }

    // What the reply to closing a receipt reports: document number, fiscal sign and date. The
    // tests compare it with the document the OFD gets and with the QR code.
    struct Closed {
        uint32_t fd = 0, fp = 0;
        std::string dateTime;
    };
    // A receipt of kind (0 sale, 2 return): milk 89.90 x 1.5 at VAT 20%, bread 45.00 x 2 at
    // VAT 10%, paid in cash with 300.00.
    Closed receipt(unsigned kind)
    {
        // EXPECT is used throughout because ASSERT cannot be used in a function that returns a
        // value. After a failure the remaining commands still run.
        Closed r;
        QFCommand c;
        struct tm now = {};
        // 1 January 2027: months count from 0 and years from 1900.
        now.tm_mday = 1; now.tm_mon = 0; now.tm_year = 127;
        EXPECT_GT(c.CmdReceiptOpen(&now, kind, "Иванова", "123456789012", "", "", 1, 0, "", ""), 0);
        EXPECT_EQ(exec(c), 0);
        EXPECT_GT(c.CmdReceiptItem("Молоко 3,2%", "", "89.90", "1.5", "", 1, 4, 1, 0, 1, "", ""), 0);
        EXPECT_EQ(exec(c), 0);
        // The two zeros after VAT code 2 leave the settlement method and the kind of goods unset;
        // the document test expects the defaults 4 and 1 for this item.
        EXPECT_GT(c.CmdReceiptItem("Хлеб ржаной", "", "45.00", "2", "", 2, 0, 0, 0, 1, "", ""), 0);
        EXPECT_EQ(exec(c), 0);
        EXPECT_GT(c.CmdReceiptTotal(), 0);
        EXPECT_EQ(exec(c), 0);
        // The total is 89.90 x 1.5 + 45.00 x 2 = 134.85 + 90.00 = 224.85. The sale is overpaid so
        // that change arises; the return is paid out exactly.
        EXPECT_GT(c.CmdReceiptTender(0, kind == 0 ? "300.00" : "224.85", "", ""), 0);
        EXPECT_EQ(exec(c), 0);
        EXPECT_GT(c.CmdReceiptClose(), 0);
        EXPECT_EQ(exec(c), 0);
        r.fd = c.GetFieldHexDW(5);
        r.fp = c.GetFieldHexDW(6);
        char dt[16] = "";
        c.GetFieldString(7, dt, sizeof dt);
        r.dateTime = dt;
        return r;
    }
    // Every waiting document through the OFD worker to a fake OFD that acknowledges it.
    std::vector<FakeFnServer::Request> sendAll()
    {
        FakeFnServer srv(FakeFnServer::ACK);
        QFCommand c;
        // The address has to reach the FN's parameters before the worker starts; the port is a new
        // one for each fake server.
        EXPECT_GT(c.CmdOFDSetParam("127.0.0.1", srv.port(), 30, 2, 2), 0);
        EXPECT_EQ(exec(c), 0);
        EXPECT_EQ(Ofd_start(nullptr), 0);
        // One document per pass. The limit of ten ends the loop if the waiting count never falls;
        // the check after the loop then fails.
        for (int sent = 0; Fiscal_readWaitingDocs() > 0 && sent < 10; sent++) {
            EXPECT_GT(Ofd_loadNextDocument(nullptr), 0) << Ofd_getErrorText();
            int outcome = 0;
            // Ofd_poll() gives 0 while the exchange is running and 1 once the document is done.
            // 1500 polls with 10 ms pauses bound the wait to about 15 seconds a document.
            for (int i = 0; i < 1500 && outcome == 0; i++) {
                outcome = Ofd_poll(nullptr);
                if (outcome == 0)
                    OsSleep(10);
            }
            EXPECT_EQ(outcome, 1) << Ofd_getErrorText();
        }
        EXPECT_EQ(Fiscal_readWaitingDocs(), 0);
        // Stops the worker while the server still exists. The requests are copied out before srv
        // is destroyed on return.
        Ofd_stop(nullptr);
        return srv.requests();
    }
};

// Number held by a tag directly wanted in the document. A missing tag fails the test and yields 0,
// so the caller can continue without a null pointer.
uint64_t num(const Ffd::Item &doc, unsigned tag)
{
    const Ffd::Item *i = doc.find(tag);
    EXPECT_NE(i, nullptr) << "tag " << tag << " in document " << doc.tag;
    return i ? i->number() : 0;
}

std::string txt(const Ffd::Item &doc, unsigned tag)
{
    const Ffd::Item *i = doc.find(tag);
    EXPECT_NE(i, nullptr) << "tag " << tag << " in document " << doc.tag;
    return i ? i->text() : std::string();
}

// Fiscal sign from tag 1077: six bytes, of which the last four are the sign, most significant
// first, unlike the little-endian numbers elsewhere. Bytes 00 00 12 34 56 78 give 0x12345678. A
// missing tag or another length gives 0, which the tests treat as a failure.
uint32_t signOf(const Ffd::Item &doc)
{
    const Ffd::Item *i = doc.find(1077);
    if (!i || i->raw.size() != 6)
        return 0;
    return (uint32_t)i->raw[2] << 24 | i->raw[3] << 16 | i->raw[4] << 8 | i->raw[5];
}

// Runs a whole shift first and sends afterwards. That order matters: the shift close report counts
// the documents unsent at that moment, so sending earlier would change tags 1097, 1116 and 1098.
TEST_P(FfdDocuments, EveryDocumentReadsAsTheOfdReadsIt)
{
    const int ffd = GetParam();
    QFCommand c;
    ASSERT_GT(c.CmdShiftOpen("Иванова", "123456789012", "", "", ""), 0);
    ASSERT_EQ(exec(c), 0);
    Closed sale = receipt(0);
    Closed ret = receipt(2);
    ASSERT_GT(c.CmdShiftClose("Иванова", "123456789012", "", "", 1), 0);
    ASSERT_EQ(exec(c), 0);

    std::vector<FakeFnServer::Request> got = sendAll();
    // Must be fatal, as kTypes and docs are indexed by position below.
    ASSERT_EQ(got.size(), 5u) << "registration, shift open, sale, return, shift close";
    // Sale and return share document type 3; tag 1054 tells them apart.
    const unsigned kTypes[5] = {1, 2, 3, 3, 5};
    // Indexed by ffd - 2, so parameter 3 expects the bytes 01 10.
    const uint8_t pVersion[3][2] = {{0x01, 0x05}, {0x01, 0x10}, {0x01, 0x20}};
    std::vector<Ffd::Item> docs;
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE("document " + std::to_string(i));
        const std::vector<uint8_t> &h = got[i].header;
        EXPECT_EQ(h[6], pVersion[ffd - 2][0]);
        EXPECT_EQ(h[7], pVersion[ffd - 2][1]) << "the session header's version is the FFD's";
        Ffd::Container k;
        std::string why;
        ASSERT_TRUE(Ffd::decodeContainer(got[i].body, &k, &why)) << why;
        EXPECT_EQ(k.length, got[i].body.size());
        EXPECT_EQ(k.crc, k.crcComputed);
        EXPECT_EQ(k.kind, 0xA5u);
        EXPECT_EQ(k.version, 1u);
        EXPECT_EQ(k.docType, kTypes[i]);
        EXPECT_EQ(k.document.tag, kTypes[i]);
        EXPECT_EQ(k.fnSerial, kSerial);
        // The FN is new, so numbering starts at 1 and follows the sending order.
        EXPECT_EQ(k.docNumber, i + 1);
        const Ffd::Item &d = k.document;
        EXPECT_EQ(num(d, 1040), i + 1);
        EXPECT_EQ(txt(d, 1041), kSerial);
        EXPECT_EQ(txt(d, 1018), "7701234567  ") << "INN padded to 12";
        EXPECT_EQ(txt(d, 1037), "0000000001012345    ");
        EXPECT_EQ(num(d, 1209), (uint64_t)ffd);
        EXPECT_EQ(txt(d, 1048), u8"ООО \"ТЕСТОВАЯ ТОРГОВЛЯ\"");
        EXPECT_GT(num(d, 1012), 1600000000u);
        EXPECT_NE(signOf(d), 0u);
        docs.push_back(d);
    }
    EXPECT_EQ(num(docs[0], 1062), 1u);
    EXPECT_EQ(txt(docs[0], 1060), "www.nalog.gov.ru");
    EXPECT_EQ(txt(docs[0], 1013), "0001234567890123");
    EXPECT_EQ(num(docs[1], 1038), 1u);
    EXPECT_EQ(txt(docs[1], 1021), u8"Иванова");
    EXPECT_EQ(txt(docs[1], 1203), "123456789012");

    for (int r = 0; r < 2; r++) {
        SCOPED_TRACE(r ? "return" : "sale");
        const Ffd::Item &d = docs[2 + (size_t)r];
        const Closed &cl = r ? ret : sale;
        EXPECT_EQ(num(d, 1040), cl.fd);
        EXPECT_EQ(signOf(d), cl.fp);
        EXPECT_EQ(num(d, 1054), r ? 2u : 1u);
        EXPECT_EQ(num(d, 1055), 1u) << "taxation system";
        EXPECT_EQ(num(d, 1038), 1u);
        EXPECT_EQ(num(d, 1042), (uint64_t)r + 1);
        EXPECT_EQ(num(d, 1020), 22485u);
        // Cash is the amount kept, not the amount handed over: 300.00 was tendered for the sale,
        // yet 224.85 is recorded.
        EXPECT_EQ(num(d, 1031), 22485u);
        EXPECT_EQ(num(d, 1081), 0u);
        // 134.85 x 20 / 120 = 22.475, rounded to 22.48; likewise 90.00 x 10 / 110 = 8.18.
        EXPECT_EQ(num(d, 1102), 2248u) << "VAT 20% of 134.85";
        EXPECT_EQ(num(d, 1103), 818u) << "VAT 10% of 90.00";
        EXPECT_EQ(d.find(1105), nullptr) << "no item without VAT";
        EXPECT_EQ(txt(d, 1021), u8"Иванова");
        std::vector<const Ffd::Item *> items = d.all(1059);
        ASSERT_EQ(items.size(), 2u);
        EXPECT_EQ(txt(*items[0], 1030), u8"Молоко 3,2%");
        EXPECT_EQ(num(*items[0], 1079), 8990u);
        // Fatal because the next line dereferences the result.
        ASSERT_NE(items[0]->find(1023), nullptr);
        EXPECT_EQ(items[0]->find(1023)->decimal(), "1.5");
        EXPECT_EQ(num(*items[0], 1043), 13485u);
        EXPECT_EQ(num(*items[0], 1199), 1u);
        EXPECT_EQ(num(*items[0], 1214), 4u);
        EXPECT_EQ(num(*items[0], 1212), 1u);
        EXPECT_EQ(txt(*items[1], 1030), u8"Хлеб ржаной");
        EXPECT_EQ(items[1]->find(1023)->decimal(), "2");
        EXPECT_EQ(num(*items[1], 1043), 9000u);
        EXPECT_EQ(num(*items[1], 1199), 2u);
        EXPECT_EQ(num(*items[1], 1214), 4u) << "full settlement by default";
        EXPECT_EQ(num(*items[1], 1212), 1u) << "goods by default";
        if (ffd >= 3) {
            // The same amount as tag 1102, as this is the one item at 20%.
            EXPECT_EQ(num(*items[0], 1200), 2248u);
        }
        if (ffd >= 4) {
            EXPECT_EQ(num(*items[0], 2108), 0u) << "measure: pieces";
        }
    }

    const Ffd::Item &close = docs[4];
    EXPECT_EQ(num(close, 1038), 1u);
    EXPECT_EQ(num(close, 1118), 2u) << "receipts in the shift";
    // Shift open, sale, return and this report; the registration came before the shift.
    EXPECT_EQ(num(close, 1111), 4u) << "documents in the shift, the report included";
    EXPECT_EQ(num(close, 1097), 4u) << "registration, shift open and two receipts unsent";
    EXPECT_EQ(num(close, 1116), 1u);
    // The oldest unsent document is number 1, the registration, so its date is expected here.
    EXPECT_EQ(num(close, 1098), num(docs[0], 1012));
}

INSTANTIATE_TEST_SUITE_P(Ffd, FfdDocuments, ::testing::Values(2, 3, 4),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return i.param == 2 ? std::string("v105")
                                                 : i.param == 3 ? std::string("v11") : std::string("v12");
                         });

// ---- the receipt on the tape ----------------------------------------------------------------

// The last picture on the tape after `from`: its dots as lines of '#' and ' '.
std::vector<std::string> lastPicture(const std::string &tape, size_t from)
{
    std::vector<std::string> rows;
    const std::string title = u8"[ИЗОБРАЖЕНИЕ ";
    // Searches from the end; a hit before `from` belongs to earlier output and counts as no
    // picture.
    size_t at = tape.rfind(title);
    if (at == std::string::npos || at < from)
        return rows;
    unsigned w = 0, h = 0;
    if (sscanf(tape.c_str() + at + title.size(), "%ux%u", &w, &h) != 2)
        return rows;
    size_t p = tape.find('\n', at) + 1;
    // A tape line stands for two rows of the stated height, rounded up: a height of 65 gives 33
    // lines.
    for (unsigned y = 0; y < (h + 1) / 2 && p < tape.size(); y++) {
        size_t e = tape.find('\n', p);
        std::string line = tape.substr(p, e - p);
        // Brings each line to the full width, so decodeQr() can index any column of any row.
        line.resize(w, ' ');
        rows.push_back(line);
        p = e + 1;
    }
    return rows;
}

// Decodes a picture of modules (one character a module) with zbarimg; "" when it cannot.
std::string decodeQr(const std::vector<std::string> &rows, const std::string &dir)
{
    if (rows.empty())
        return std::string();
    // Six pixels a module and the four-module white border the QR standard asks for. 33 modules
    // give (33 + 8) x 6 = 246 pixels.
    const int scale = 6, margin = 4;
    int n = (int)rows[0].size(), size = (n + 2 * margin) * scale;
    std::string path = dir + "/qr.pgm";
    std::ofstream f(path, std::ios::binary);
    f << "P5\n" << size << " " << (int)(rows.size() + 2 * margin) * scale << "\n255\n";
    for (int y = 0; y < (int)rows.size() + 2 * margin; y++)
        for (int sy = 0; sy < scale; sy++)
            for (int x = 0; x < n + 2 * margin; x++) {
                int my = y - margin, mx = x - margin;
                // Positions outside the picture fail the range tests and stay white, which draws
                // the border.
                bool black = my >= 0 && my < (int)rows.size() && mx >= 0 && mx < n && rows[(size_t)my][(size_t)mx] == '#';
                for (int sx = 0; sx < scale; sx++)
                    f.put(black ? (char)0 : (char)255);
            }
    // Flushes the image to disk before zbarimg opens it.
    f.close();
    std::string out;
    FILE *p = popen(("zbarimg --quiet --raw '" + path + "' 2>/dev/null").c_str(), "r");
    if (!p)
        return out;
    char buf[512];
    while (fgets(buf, sizeof buf, p))
        out += buf;
    pclose(p);
    // zbarimg ends its output with a newline that is not part of the code's content.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// Each rate code's sum lands in its own tag and its own tape line: 1 VAT 20% (1102), 2 VAT 10%
// (1103), 3 VAT 20/120 (1106), 4 VAT 10/110 (1107), 5 turnover at 0% (1104), 6 without VAT (1105).
TEST_P(FfdDocuments, EachVatRateHasItsTagAndItsTapeLine)
{
    // Sums are in kopecks for one item of 100.00 per code: 100 x 20 / 120 = 16.67 and 100 x 10 /
    // 110 = 9.09. Codes 5 and 6 carry the turnover itself. Codes 1 and 3 have equal sums, so the
    // tag and the label are what distinguish them.
    struct Rate {
        unsigned code, tag;
        uint64_t sum;
        const char *line;
    } rates[] = {{1, 1102, 1667, u8"СУММА НДС 20%"},    {2, 1103, 909, u8"СУММА НДС 10%"},
                 {3, 1106, 1667, u8"СУММА НДС 20/120"}, {4, 1107, 909, u8"СУММА НДС 10/110"},
                 {5, 1104, 10000, u8"СУММА С НДС 0%"},  {6, 1105, 10000, u8"СУММА БЕЗ НДС"}};
    QFCommand c;
    ASSERT_GT(c.CmdShiftOpen("Иванова", "", "", "", ""), 0);
    ASSERT_EQ(exec(c), 0);
    // Tape length so far; cutting there keeps the shift open report out of the search.
    size_t before = tape().size();
    struct tm now = {};
    now.tm_mday = 1; now.tm_mon = 0; now.tm_year = 127;
    ASSERT_GT(c.CmdReceiptOpen(&now, 0, "Иванова", "", "", "", 1, 0, "", ""), 0);
    ASSERT_EQ(exec(c), 0);
    for (const Rate &r : rates) {
        ASSERT_GT(c.CmdReceiptItem("Товар", "", "100.00", "1", "", r.code, 4, 1, 0, 1, "", ""), 0);
        ASSERT_EQ(exec(c), 0);
    }
    ASSERT_GT(c.CmdReceiptTotal(), 0);
    ASSERT_EQ(exec(c), 0);
    ASSERT_GT(c.CmdReceiptTender(0, "600.00", "", ""), 0);
    ASSERT_EQ(exec(c), 0);
    ASSERT_GT(c.CmdReceiptClose(), 0);
    ASSERT_EQ(exec(c), 0);
    const std::string t = tape().substr(before);

    std::vector<FakeFnServer::Request> got = sendAll();
    // The shift stays open, so no close report arrives and the sale is at index 2.
    ASSERT_EQ(got.size(), 3u) << "registration, shift open, sale";
    Ffd::Container k;
    std::string why;
    ASSERT_TRUE(Ffd::decodeContainer(got[2].body, &k, &why)) << why;
    for (const Rate &r : rates) {
        SCOPED_TRACE("rate code " + std::to_string(r.code));
        EXPECT_EQ(num(k.document, r.tag), r.sum);
        const size_t at = t.find(std::string(r.line) + " ");
        ASSERT_NE(at, std::string::npos) << t;
        // Pads the kopecks to two digits: 909 becomes "9.09", not "9.9".
        const std::string money = std::to_string(r.sum / 100) + "." + (r.sum % 100 < 10 ? "0" : "") +
                                  std::to_string(r.sum % 100);
        // Looks no further than the end of the label's line, so a sum printed for another rate
        // cannot satisfy the check.
        EXPECT_NE(t.substr(at, t.find('\n', at) - at).find("=" + money), std::string::npos) << t;
    }
}

// A suite of its own, so the tape test can be instantiated for one FFD version while using the
// same fixture.
class FfdTape : public FfdDocuments {};

TEST_P(FfdTape, TheReceiptShowsWhatTheLawAsks)
{
    QFCommand c;
    ASSERT_GT(c.CmdShiftOpen("Иванова", "", "", "", ""), 0);
    ASSERT_EQ(exec(c), 0);
    size_t before = tape().size();
    Closed sale = receipt(0);
    std::string t = tape().substr(before);
    EXPECT_NE(t.find(u8"НДС 20%"), std::string::npos) << t;
    EXPECT_NE(t.find(u8"НДС 10%"), std::string::npos) << t;
    EXPECT_NE(t.find(u8"ПОЛНЫЙ РАСЧЕТ"), std::string::npos) << t;
    EXPECT_NE(t.find(u8"ТОВАР"), std::string::npos) << t;
    // The tape from a label to the end of its line; empty if the label is missing, which makes the
    // find() checks below fail.
    auto line = [&](const std::string &label) {
        size_t at = t.find(label);
        return at == std::string::npos ? std::string() : t.substr(at, t.find('\n', at) - at);
    };
    EXPECT_NE(line(u8"СУММА НДС 20%").find("=22.48"), std::string::npos) << t;
    EXPECT_NE(line(u8"СУММА НДС 10%").find("=8.18"), std::string::npos) << t;
    EXPECT_NE(line(u8"СНО").find(u8"ОСН"), std::string::npos) << t;
    EXPECT_NE(line(u8"САЙТ ФНС").find("www.nalog.gov.ru"), std::string::npos) << t;
    EXPECT_NE(t.find(u8"СПАСИБО ЗА ПОКУПКУ!"), std::string::npos) << "a receipt ends with its lines";

    // the QR code: date, total, FN, FD, FP and the kind of receipt
    std::vector<std::string> qr = lastPicture(tape(), before);
    ASSERT_FALSE(qr.empty()) << t;
    const std::string &dt = sale.dateTime;   // DDMMYYHHMM
    ASSERT_EQ(dt.size(), 10u);
    // Reorders the date to year, month, day: "0101271230" becomes "t=20270101T1230". The document
    // number and sign are plain decimals, and n=1 stands for a sale.
    std::string expected = "t=20" + dt.substr(4, 2) + dt.substr(2, 2) + dt.substr(0, 2) + "T" + dt.substr(6, 4) +
                           "&s=224.85&fn=" + kSerial + "&i=" + std::to_string(sale.fd) +
                           "&fp=" + std::to_string(sale.fp) + "&n=1";
    EXPECT_EQ(decodeQr(qr, hostPath("/sim")), expected);

    // a shift report carries no receipt lines
    before = tape().size();
    ASSERT_GT(c.CmdShiftClose("Иванова", "", "", "", 1), 0);
    ASSERT_EQ(exec(c), 0);
    std::string report = tape().substr(before);
    EXPECT_NE(report.find(u8"ОТЧЕТ О ЗАКРЫТИИ СМЕНЫ"), std::string::npos) << report;
    EXPECT_EQ(report.find(u8"СПАСИБО ЗА ПОКУПКУ!"), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(Ffd, FfdTape, ::testing::Values(4));

}  // namespace
