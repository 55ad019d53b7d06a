// The fiscal-module client library against the real fiscal-core emulator: the frame codec, a
// whole sale read back from the FN, the FN archive for the OFD, state across a restart, faults
// and exchange errors, and the answer matching between raw and synchronous exchanges.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <sys/msg.h>
#include <thread>
#include <string>
#include <vector>

#include "platform/qf/qf.h"
#include "platform/qf/qfframe.h"
#include "platform/qf/qfipc.h"
#include "tests/support/ffd_decoder.h"
#include "tests/support/qfcore_fixture.h"

namespace {

// Copies field n of a parsed frame into a string, so tests compare text and not pointers. Fields
// count from 1. An answer begins with four status and error fields, so the data of a command's
// answer starts at field 5.
std::string fieldText(QFCommand &c, int n)
{
    char buf[512];
    c.GetFieldString(n, buf, sizeof buf);
    return buf;
}

// ---- codec -------------------------------------------------------------------------------------

TEST(QfFrame, CommandLayoutAndCheck)
{
    QFCommand c;
    // A builder returns the length of the frame it left inside the object, or a value that is not
    // positive when it refuses the arguments. The date is written day, month, year.
    int n = c.CmdSetDateTime("311226", "2359");
    ASSERT_GT(n, 0);
    const uint8_t *f = c.GetCmdBuf();
    ASSERT_EQ(n, c.GetCmdBufLen());
    EXPECT_EQ(f[0], QF_STX);
    // A command carries the password in bytes 1 to 4 and its code as two hex digits in bytes 6 and
    // 7. Byte 5 between them is not compared here.
    EXPECT_EQ(std::string((const char *)f + 1, 4), "ZUMQ");
    EXPECT_EQ(std::string((const char *)f + 6, 2), "42");
    EXPECT_EQ(f[8], QF_FS);
    // Each field is closed by a separator, the last one too: 6 + 1 + 4 + 1 = 12 bytes. The literal
    // is split after \x1c because a hex escape would otherwise swallow the digits that follow it.
    EXPECT_EQ(std::string((const char *)f + 9, 12), "311226\x1c" "2359\x1c");
    // The tail is five bytes long, the end mark and four check digits, which puts the mark at n -
    // 5.
    EXPECT_EQ(f[n - 5], QF_ETX);
    // check: CalcBCC over STX..ETX, low byte first, two hex digits a byte
    uint16_t bcc = QFCommand::CalcBCC(f, (size_t)n - 4);
    uint8_t lo = bcc & 0xFF, hi = bcc >> 8;
    std::string check = {QFCommand::ByteToHexNibble(lo, 0), QFCommand::ByteToHexNibble(lo, 1),
                         QFCommand::ByteToHexNibble(hi, 0), QFCommand::ByteToHexNibble(hi, 1)};
    EXPECT_EQ(std::string((const char *)f + n - 4, 4), check);
    // The result is the length of a whole frame, or 0 when more bytes are needed, so a reader can
    // call it again as data arrives.
    EXPECT_EQ(QfFrame_complete(f, n), n);
    EXPECT_EQ(QfFrame_complete(f, n - 1), 0) << "a frame without its whole check is incomplete";
}

TEST(QfFrame, ParsedFieldsAndCorruption)
{
    QFCommand c;
    // The empty line in the middle must keep its place; if it were dropped, the third text would
    // be read as field 2.
    const char *lines[] = {"ПЕРВАЯ", "", "ТРЕТЬЯ"};
    int n = c.CmdSetHeaderExt(lines, 3);
    ASSERT_GT(n, 0);
    std::vector<uint8_t> f(c.GetCmdBuf(), c.GetCmdBuf() + n);

    QFCommand p;
    // Three fields and no more: a command has none of the status fields that stand in front of an
    // answer's data.
    EXPECT_EQ(p.SetPacket(f.data(), f.size()), 3);
    EXPECT_EQ(fieldText(p, 1), "ПЕРВАЯ");
    EXPECT_EQ(p.GetFieldLen(2), 0);
    EXPECT_EQ(fieldText(p, 3), "ТРЕТЬЯ");
    EXPECT_EQ(p.GetCmdCode(), 0x48);

    std::vector<uint8_t> bad = f;
    // Data starts at byte 9, so byte 10 lies within the first text. The framing stays whole and
    // the check alone can reveal the change.
    bad[10] ^= 0x01;
    EXPECT_EQ(p.SetPacket(bad.data(), bad.size()), QF_ERR_FRAME) << "check must catch a flipped bit";
    EXPECT_EQ(p.SetPacket(f.data(), f.size() - 1), QF_ERR_FRAME);

    // texts that would break the framing are refused by the builder
    EXPECT_EQ(c.CmdReceiptComment("a\x1c" "b"), QF_ERR_ARG);
    EXPECT_EQ(c.CmdReceiptComment("a\x03"), QF_ERR_ARG);
    // The item has an empty name, which the builder refuses before anything is sent.
    EXPECT_LT(c.CmdReceiptItem("", "", "1.00", "1", "", 0, 0, 0, 0, 1, "", ""), 0);
}

TEST(QfFrame, AnswerOffsetsAndRewrites)
{
    uint8_t buf[128];
    QfWriter w;
    // After the packet id 'A' and the code 0x70 come the hardware status, the dynamic status, the
    // main error and the sub-error. QfFrame_end() then closes the frame and returns its length.
    QfFrame_beginAnswer(&w, buf, sizeof buf, 'A', 0x70, 0x08, 0x0801, 0x00, 0x00);
    QfFrame_addHex(&w, 0x1234, 4);
    QfFrame_addText(&w, "X");
    int n = QfFrame_end(&w);
    ASSERT_GT(n, 0);
    // An answer has no password, so its code stands at byte 2 and not at byte 6 as in a command.
    EXPECT_EQ(std::string((const char *)buf + 2, 2), "70");
    EXPECT_EQ(QFCommand::GetPacketMainError(buf, (size_t)n), 0);

    // The setters overwrite digits in place, so the length n stays valid, but they also have to
    // renew the check or SetPacket() below would refuse the frame.
    ASSERT_EQ(QfFrame_setMainError(buf, n, 0x19), 0);
    // The offset follows from the layout: start mark, id and code fill bytes 0 to 3, a separator
    // is at 4, the two-digit status at 5, the four-digit status at 8, and so the main error at 13.
    EXPECT_EQ(std::string((const char *)buf + 13, 2), "19");
    ASSERT_EQ(QfFrame_setCode(buf, n, 0x4F), 0);
    QFCommand a;
    // Six fields: the four written by QfFrame_beginAnswer() and the two added after it.
    ASSERT_EQ(a.SetPacket(buf, (size_t)n), 6) << "the rewritten frame still checks";
    EXPECT_EQ(a.GetCmdCode(), 0x4F);
    EXPECT_EQ(a.GetMainError(), 0x19);
    EXPECT_EQ(a.GetHardStatus(), 0x08);
    EXPECT_EQ(a.GetDinamicStatus(), 0x0801);
    EXPECT_EQ(a.GetFieldHexW(5), 0x1234);
    EXPECT_EQ(fieldText(a, 6), "X");
    EXPECT_EQ(a.GetFieldLen(7), 0) << "a missing field reads as empty";
}

TEST(QfFrame, HexAndCodePages)
{
    EXPECT_EQ(QFCommand::HexToByte("1f"), 0x1F);
    // A single digit counts as the low half of the byte.
    EXPECT_EQ(QFCommand::HexToByte("A"), 0x0A);
    // Text that is not hex reads as 0, so the result alone does not tell it from a real "00".
    EXPECT_EQ(QFCommand::HexToByte("zz"), 0);
    // ByteToHex() gets room for just its two digits and no closing zero, hence the explicit length
    // in the comparison.
    char two[2];
    QFCommand::ByteToHex(0xC3, two);
    EXPECT_EQ(std::string(two, 2), "C3");

    char text[] = "АЯаяЁё Test";   // CP1251
    std::string before = text;
    QFCommand::CP1251toCP866(text, strlen(text));
    EXPECT_EQ((uint8_t)text[0], 0x80);   // А
    EXPECT_EQ((uint8_t)text[1], 0x9F);   // Я
    // CP866 keeps its small letters in two separate runs, A0 to AF and E0 to EF. The first and
    // last letter check both of them, and Ё lies outside the alphabet's order.
    EXPECT_EQ((uint8_t)text[2], 0xA0);   // а
    EXPECT_EQ((uint8_t)text[3], 0xEF);   // я
    EXPECT_EQ((uint8_t)text[4], 0xF0);   // Ё
    // The way back must restore each byte, including the ASCII part, which the conversion leaves
    // alone.
    QFCommand::CP866toCP1251(text, strlen(text));
    EXPECT_EQ(before, text);
}

TEST(QfFrame, ErrorTextsAreBounded)
{
    char small[12];
    // Twelve bytes leave room for 11 characters and the closing zero: "19:01 " takes 6 and the
    // looked-up text is cut after 5. The return value counts what was written.
    int n = FR_ErrorFmtText(small, sizeof small, "%02X:%02X %s", 0x19, 0x01);
    EXPECT_EQ(n, 11);
    EXPECT_EQ(std::string(small), "19:01 Нет б");
    char big[QF_ERROR_TEXT_MAX];
    // This form takes the size from the array itself. Code 0x99 has no text of its own and gets
    // the general one.
    FR_ErrorFmtText(big, "%02X:%02X %s", 0x99, 0);
    EXPECT_EQ(std::string(big), "99:00 Неизвестная ошибка");
    EXPECT_STRNE(QFInterface::GetErrorText(QF_ERR_TIMEOUT), "");
}

// The queue keys are derived from the root, so emulators in different sandboxes on one machine do
// not read each other's messages.
TEST(QfIpc, KeyFollowsTheSandboxRoot)
{
    setenv("VODUVIR_ROOT", "/tmp/voduvir-a", 1);
    key_t a = QfIpc_requestKey();
    setenv("VODUVIR_ROOT", "/tmp/voduvir-a/", 1);
    EXPECT_EQ(QfIpc_requestKey(), a) << "a trailing slash names the same sandbox";
    setenv("VODUVIR_ROOT", "/tmp/voduvir-b", 1);
    EXPECT_NE(QfIpc_requestKey(), a);
    EXPECT_EQ(QfIpc_replyKey(), QfIpc_requestKey() + 1);
    // The environment belongs to the whole process; without this, later tests would start with the
    // root set here.
    unsetenv("VODUVIR_ROOT");
}

// ---- against the emulator -------------------------------------------------------------------

class QfLibTest : public QfCoreTest {};

// One object is used throughout: a Cmd call builds the request in it, run() exchanges it and
// returns the main error, and the same object then gives the fields of the answer. Each step
// depends on the state that the one before left in the emulator.
TEST_F(QfLibTest, FullSaleIsReadBackFromTheFn)
{
    QFCommand c;
    ASSERT_GT(c.CmdStart(), 0);
    ASSERT_EQ(run(c), 0);

    ASSERT_GT(c.CmdShiftOpen("Иванова И.И.", "", "", "", ""), 0);
    ASSERT_EQ(run(c), 0);
    EXPECT_EQ(c.GetFieldHexW(5), 1) << "first shift";
    // This status bit is set while a shift is open, and it is read again after a restart in a
    // later test.
    EXPECT_TRUE(c.GetDinamicStatus() & 0x0800);

    ASSERT_GT(c.CmdFNGetStatus(), 0);
    ASSERT_EQ(run(c), 0);
    // Field 12 is the number of the last document in the FN. Opening the shift has already made
    // one, so the receipt is to become the next.
    uint32_t expectedDoc = c.GetFieldHexDW(12) + 1;

    struct tm now = {};
    // tm counts months from 0 and years from 1900, so 11 and 126 stand for December 2026.
    now.tm_mday = 19; now.tm_mon = 11; now.tm_year = 126; now.tm_hour = 10; now.tm_min = 30;
    ASSERT_GT(c.CmdReceiptOpen(&now, 0, "Иванова И.И.", "", "", "", 1, 0, "", ""), 0);
    ASSERT_EQ(run(c), 0);
    // The low three bits tell whether a receipt is open: 1 for this sale, and 0 again once it is
    // closed or cancelled.
    EXPECT_EQ(c.GetDinamicStatus() & 7, 1);

    // 33.33 x 3 = 99.99; 10.00 x 0.333 = 3.33 (half up); running total 103.32
    ASSERT_GT(c.CmdReceiptItem("Молоко", "A1", "33.33", "3", "шт", 1, 4, 1, 0, 1, "", ""), 0);
    ASSERT_EQ(run(c), 0);
    // Field 5 is the amount of this line and field 6 the running total, so the two are equal after
    // the first item.
    EXPECT_EQ(fieldText(c, 5), "99.99");
    EXPECT_EQ(fieldText(c, 6), "99.99");
    ASSERT_GT(c.CmdReceiptItem("Сыр весовой", "", "10.00", "0.333", "кг", 1, 4, 1, 0, 1, "", ""), 0);
    ASSERT_EQ(run(c), 0);
    EXPECT_EQ(fieldText(c, 5), "3.33");
    EXPECT_EQ(fieldText(c, 6), "103.32");

    ASSERT_GT(c.CmdReceiptComment("Скидка по карте не применена"), 0);
    ASSERT_EQ(run(c), 0);
    ASSERT_GT(c.CmdReceiptTotal(), 0);
    ASSERT_EQ(run(c), 0);
    EXPECT_EQ(fieldText(c, 5), "103.32");

    // card 50.00, then cash 100.00: rest 0, change 46.68
    ASSERT_GT(c.CmdReceiptTender(1, "50.00", "", ""), 0);
    ASSERT_EQ(run(c), 0);
    // A payment answers with the rest to pay and the change: 103.32 - 50.00 = 53.32, with nothing
    // to hand back.
    EXPECT_EQ(fieldText(c, 5), "53.32");
    EXPECT_EQ(fieldText(c, 6), "0.00");
    // 60.00 is more than the 53.32 still due. The refusal must leave the receipt as it was, since
    // the cash payment below still settles exactly that rest: 100.00 - 53.32 = 46.68.
    ASSERT_GT(c.CmdReceiptTender(1, "60.00", "", ""), 0);
    EXPECT_EQ(run(c), 0x26) << "a card may not pay more than the rest";
    ASSERT_GT(c.CmdReceiptTender(0, "100", "", ""), 0);
    ASSERT_EQ(run(c), 0);
    EXPECT_EQ(fieldText(c, 5), "0.00");
    EXPECT_EQ(fieldText(c, 6), "46.68");

    // The tag is added after the payment but before the close, which turns the receipt into a
    // document.
    ASSERT_GT(c.CmdReceiptAddTLV(1008, "buyer@example.org"), 0);
    ASSERT_EQ(run(c), 0);
    ASSERT_GT(c.CmdReceiptClose(), 0);
    ASSERT_EQ(run(c), 0);
    // The document number is eight hex digits, that is a 32-bit value, and is therefore read with
    // GetFieldHexDW().
    ASSERT_EQ(c.GetFieldLen(5), 8);
    uint32_t doc = c.GetFieldHexDW(5);
    uint32_t sign = c.GetFieldHexDW(6);
    EXPECT_EQ(doc, expectedDoc);
    EXPECT_EQ(c.GetDinamicStatus() & 7, 0);

    ASSERT_GT(c.CmdFNGetDoc(doc, 0), 0);
    ASSERT_EQ(run(c), 0);
    EXPECT_EQ(c.GetFieldHexDW(6), doc);
    EXPECT_EQ(fieldText(c, 8), "103.32");
    // Number, sum and sign must come back from the stored document exactly as the closing answer
    // gave them.
    EXPECT_EQ(c.GetFieldHexDW(9), sign);
    EXPECT_EQ(c.GetFieldLen(7), 10);

    ASSERT_GT(c.CmdGetCurCounters(), 0);
    ASSERT_EQ(run(c), 0);
    EXPECT_EQ(c.GetFieldLen(5), 4);
    EXPECT_EQ(c.GetFieldHexW(5), 1);

    ASSERT_GT(c.CmdGetMoney(0), 0);
    ASSERT_EQ(run(c), 0);
    // Four leading fields and 27 sums. The cash sum is net of change, 100.00 - 46.68 = 53.32, and
    // together with the 50.00 by card it makes up the 103.32 of all sales.
    EXPECT_EQ(c.CalcFields(), 4 + 27);
    EXPECT_EQ(fieldText(c, 5), "53.32") << "cash of sales";
    EXPECT_EQ(fieldText(c, 9), "50.00") << "electronic payments of sales";
    EXPECT_EQ(fieldText(c, 25), "103.32") << "all sales";
    EXPECT_EQ(fieldText(c, 31), "53.32") << "cash in the drawer";

    std::string tape = readFile("/sim/tape.txt");
    // The tape is kept in UTF-8, hence the u8 literals. The plain literals sent to the module are
    // CP1251.
    EXPECT_NE(tape.find(u8"КАССОВЫЙ ЧЕК"), std::string::npos) << tape;
    EXPECT_NE(tape.find(u8"Молоко"), std::string::npos);
    EXPECT_NE(tape.find(u8"Сыр весовой"), std::string::npos);
    EXPECT_NE(tape.find(u8"Скидка по карте не применена"), std::string::npos);
    EXPECT_NE(tape.find(u8"=103.32"), std::string::npos);
    EXPECT_NE(tape.find(u8"СДАЧА"), std::string::npos);
    EXPECT_NE(tape.find(u8"ФП") , std::string::npos);
    // The tape prints the sign in decimal, while the closing answer carries it as hex digits.
    EXPECT_NE(tape.find(std::to_string(sign)), std::string::npos) << "the printed fiscal sign";
}

// Each refused step must leave the receipt usable, because the test goes on with the same one
// after every error code until it is cancelled.
TEST_F(QfLibTest, ReceiptRulesAndCancel)
{
    QFCommand c;
    struct tm now = {};
    now.tm_mday = 1; now.tm_mon = 0; now.tm_year = 127;
    ASSERT_GT(c.CmdReceiptOpen(&now, 0, "", "", "", "", 1, 0, "", ""), 0);
    EXPECT_EQ(run(c), 0x0B) << "no receipt without an open shift";
    ASSERT_GT(c.CmdShiftOpen("Кассир", "", "", "", ""), 0);
    ASSERT_EQ(run(c), 0);
    ASSERT_GT(c.CmdShiftOpen("Кассир", "", "", "", ""), 0);
    EXPECT_EQ(run(c), 0x0A);

    ASSERT_GT(c.CmdReceiptOpen(&now, 0, "", "", "", "", 1, 0, "", ""), 0);
    ASSERT_EQ(run(c), 0);
    ASSERT_GT(c.CmdReceiptClose(), 0);
    EXPECT_EQ(run(c), 0x22) << "nothing to close before a total";
    // A comma works as the decimal mark too: 1,5 x 2 = 3.00.
    ASSERT_GT(c.CmdReceiptItem("Товар", "", "1,5", "2", "", 0, 0, 0, 0, 1, "", ""), 0);
    ASSERT_EQ(run(c), 0);
    EXPECT_EQ(fieldText(c, 5), "3.00");
    // The builder lets this price through, so it is the emulator that refuses it. The item before
    // it stays in the receipt.
    ASSERT_GT(c.CmdReceiptItem("Товар", "", "1.005", "1", "", 0, 0, 0, 0, 1, "", ""), 0);
    EXPECT_EQ(run(c), 0x02) << "a price has at most two decimals";
    ASSERT_GT(c.CmdReceiptTotal(), 0);
    ASSERT_EQ(run(c), 0);
    ASSERT_GT(c.CmdReceiptClose(), 0);
    EXPECT_EQ(run(c), 0x24) << "unpaid";

    ASSERT_GT(c.CmdGetWaitDocs(), 0);
    ASSERT_EQ(run(c), 0);
    // The count is taken before the cancellation and compared after it, so the document of the
    // shift opening does not disturb the result.
    unsigned waiting = c.GetFieldHexW(5);
    ASSERT_GT(c.CmdReceiptCancel(), 0);
    ASSERT_EQ(run(c), 0);
    EXPECT_EQ(c.GetDinamicStatus() & 7, 0);
    ASSERT_GT(c.CmdGetWaitDocs(), 0);
    ASSERT_EQ(run(c), 0);
    EXPECT_EQ(c.GetFieldHexW(5), waiting) << "a cancelled receipt makes no fiscal document";
    EXPECT_NE(readFile("/sim/tape.txt").find(u8"ЧЕК АННУЛИРОВАН"), std::string::npos);

    // a cash return needs cash in the drawer
    ASSERT_GT(c.CmdReceiptOpen(&now, 2, "", "", "", "", 1, 0, "", ""), 0);
    ASSERT_EQ(run(c), 0);
    ASSERT_GT(c.CmdReceiptItem("Товар", "", "5.00", "1", "", 0, 0, 0, 0, 1, "", ""), 0);
    ASSERT_EQ(run(c), 0);
    ASSERT_GT(c.CmdReceiptTotal(), 0);
    ASSERT_EQ(run(c), 0);
    // The one earlier sale was cancelled unpaid, so the drawer is empty and 5.00 in cash cannot be
    // given back. The same sum by card does not touch the drawer and goes through.
    ASSERT_GT(c.CmdReceiptTender(0, "5.00", "", ""), 0);
    EXPECT_EQ(run(c), 0x11);
    ASSERT_GT(c.CmdReceiptTender(1, "5.00", "", ""), 0);
    ASSERT_EQ(run(c), 0);
    ASSERT_GT(c.CmdReceiptClose(), 0);
    EXPECT_EQ(run(c), 0);
}

TEST_F(QfLibTest, FnArchiveWaitsForTheOfdUntilAcknowledged)
{
    QFCommand c;
    ASSERT_GT(c.CmdShiftOpen("Кассир", "", "", "", ""), 0);
    ASSERT_EQ(run(c), 0);
    // Opening a shift answers with the number of its own document in field 6; that document is the
    // first to wait for sending.
    uint32_t shiftDoc = c.GetFieldHexDW(6);
    ASSERT_GT(c.CmdGetWaitDocs(), 0);
    ASSERT_EQ(run(c), 0);
    EXPECT_EQ(c.GetFieldHexW(5), 1);
    EXPECT_EQ(c.GetFieldHexDW(6), shiftDoc);

    ASSERT_GT(c.CmdFNReadOpen(), 0);
    ASSERT_EQ(run(c), 0);
    unsigned len = c.GetFieldHexW(5);
    ASSERT_GT(len, 4u);
    std::vector<uint8_t> msg(len);
    // The message is fetched in pieces of 16 bytes with a shorter last one. A length of 40, for
    // example, gives offsets 0, 16 and 32 with sizes 16, 16 and 8.
    for (unsigned off = 0; off < len; off += 16) {
        unsigned n = len - off < 16 ? len - off : 16;
        ASSERT_GT(c.CmdFNRead(off, n), 0);
        ASSERT_EQ(run(c), 0);
        // The count of decoded bytes must equal the count asked for, or the message would have a
        // gap that the later checks blame on the container.
        ASSERT_EQ(c.GetFieldBin(5, msg.data() + off, n), (int)n);
    }
    // the FN-OFD container: its header names the document, then the document itself (tag 2)
    Ffd::Container k;
    std::string why;
    ASSERT_TRUE(Ffd::decodeContainer(msg, &k, &why)) << why;
    EXPECT_EQ(k.length, len);
    EXPECT_EQ(k.crc, k.crcComputed);
    EXPECT_EQ(k.kind, 0xA5u);
    EXPECT_EQ(k.docType, 2u);
    // The wrong acknowledgements below rely on this serial number: one of them pairs it with
    // another document.
    EXPECT_EQ(k.fnSerial, "9999078900012345");
    EXPECT_EQ(k.docNumber, shiftDoc);
    EXPECT_EQ(k.document.tag, 2u);
    ASSERT_NE(k.document.find(1209), nullptr);
    ASSERT_GT(c.CmdFNReadClose(), 0);
    ASSERT_EQ(run(c), 0);

    ASSERT_GT(c.CmdGetWaitDocs(), 0);
    ASSERT_EQ(run(c), 0);
    EXPECT_EQ(c.GetFieldHexW(5), 1) << "read but not yet acknowledged";

    // an answer that is not the acknowledgement of this document is refused
    for (const std::vector<uint8_t> &wrong :
         {std::vector<uint8_t>{0x07, 0x00, 0x00, 0x00}, Ffd::operatorAck("9999078900012345", shiftDoc + 1),
          Ffd::operatorAck("9999078900099999", shiftDoc)}) {
        // Of the three, the first is no acknowledgement at all, the second names the right FN but
        // the next document, and the third names the right document but another FN. None may take
        // the document off the queue.
        ASSERT_GT(c.CmdFNSaveScript(wrong.data(), wrong.size()), 0);
        EXPECT_EQ(run(c), 0x32);
    }
    ASSERT_GT(c.CmdGetWaitDocs(), 0);
    ASSERT_EQ(run(c), 0);
    EXPECT_EQ(c.GetFieldHexW(5), 1) << "still waiting";

    // The right answer is built from the message that was read, so it names the same FN and
    // document.
    std::vector<uint8_t> ack = Ffd::ackFor(msg);
    ASSERT_GT(c.CmdFNSaveScript(ack.data(), ack.size()), 0);
    ASSERT_EQ(run(c), 0);
    EXPECT_EQ(c.GetFieldHexW(5), 0) << "OFD error code";
    ASSERT_GT(c.CmdGetWaitDocs(), 0);
    ASSERT_EQ(run(c), 0);
    EXPECT_EQ(c.GetFieldHexW(5), 0);
    // The shift document was the only one waiting, so after its acknowledgement there is nothing
    // to open.
    ASSERT_GT(c.CmdFNReadOpen(), 0);
    EXPECT_EQ(run(c), 0x30) << "nothing left to read";
}

// Everything changed before the restart is read back from a new emulator process, which can know
// it just from the files in the sandbox.
TEST_F(QfLibTest, StateSurvivesARestart)
{
    QFCommand c;
    ASSERT_GT(c.CmdShiftOpen("Кассир", "", "", "", ""), 0);
    ASSERT_EQ(run(c), 0);
    const char *hdr[] = {"НОВАЯ ШАПКА"};
    ASSERT_GT(c.CmdSetHeaderExt(hdr, 1), 0);
    ASSERT_EQ(run(c), 0);
    ASSERT_GT(c.CmdSetParams(0x0000, 7, 9), 0);
    ASSERT_EQ(run(c), 0);
    ASSERT_GT(c.CmdFNGetStatus(), 0);
    ASSERT_EQ(run(c), 0);
    uint32_t last = c.GetFieldHexDW(12);

    restartCore();

    ASSERT_GT(c.CmdFNGetStatus(), 0);
    ASSERT_EQ(run(c), 0);
    EXPECT_EQ(c.GetFieldHexDW(12), last);
    EXPECT_TRUE(c.GetDinamicStatus() & 0x0800) << "the shift stays open";
    ASSERT_GT(c.CmdGetHeader(), 0);
    ASSERT_EQ(run(c), 0);
    // Four leading fields and one line: the new header replaced the earlier lines and was not
    // added to them.
    EXPECT_EQ(c.CalcFields(), 5);
    EXPECT_EQ(fieldText(c, 5), "НОВАЯ ШАПКА");
    ASSERT_GT(c.CmdGetParams(), 0);
    ASSERT_EQ(run(c), 0);
    EXPECT_EQ(c.GetFieldHexW(5), 0);
    EXPECT_EQ(c.GetFieldHexW(6), 7);
    ASSERT_GT(c.CmdGetWaitDocs(), 0);
    ASSERT_EQ(run(c), 0);
    // The shift document was not acknowledged, so the new process must still offer it for sending.
    EXPECT_EQ(c.GetFieldHexW(5), 1);
}

TEST_F(QfLibTest, ExchangeErrorsNeverHang)
{
    QFCommand c;
    ASSERT_GT(c.CmdGetInfo(), 0);
    // The emulator leaves this one command unanswered, so IO() has to come back through its own
    // limit of 200 ms.
    setFaults("noanswer 0x3A\n");
    EXPECT_EQ(QFInterface::IO(&c, 200), QF_ERR_TIMEOUT);
    setFaults("error 0x3A 0x08 0x02 once\n");
    // IO() returns 0 although the module reports an error: its result covers the exchange alone,
    // and the module's verdict is in GetMainError().
    ASSERT_EQ(QFInterface::IO(&c, 5000), 0);
    EXPECT_EQ(c.GetMainError(), 0x08);
    EXPECT_EQ(c.GetSubError(), 0x02);
    ASSERT_EQ(QFInterface::IO(&c, 5000), 0);
    EXPECT_EQ(c.GetMainError(), 0) << "a fault marked once is used up";
    EXPECT_EQ(fieldText(c, 7), "0001234567890123");

    // Nothing was built in this object, so IO() refuses it without waiting for an answer.
    QFCommand empty;
    EXPECT_EQ(QFInterface::IO(&empty, 100), QF_ERR_NOT_BUILT);

    // With the service gone there is no queue to write to. That is reported with a code of its
    // own, so callers can tell it from a slow answer.
    stopCore();
    EXPECT_EQ(QFInterface::GetMsqQueue(), -1);
    EXPECT_EQ(QFInterface::IO(&c, 200), QF_ERR_NO_SERVICE);
    EXPECT_EQ(QFInterface::Print("x\n", 2, 200), QF_ERR_NO_SERVICE);
}

TEST_F(QfLibTest, LateAnswersAreNotTakenByTheNextExchange)
{
    // A command that times out: its answer arrives afterwards and must be dropped, not taken
    // by the next IO or by RecvResponse.
    setFaults("delay 300\n");
    QFCommand slow;
    ASSERT_GT(slow.CmdGetSerialNo(), 0);
    // The answer takes 300 ms and the wait ends after 50, so it turns up roughly 250 ms later,
    // when the next exchange may be under way.
    EXPECT_EQ(QFInterface::IO(&slow, 50), QF_ERR_TIMEOUT);
    setFaults("");
    QFCommand c;
    ASSERT_GT(c.CmdGetDateTime(), 0);
    ASSERT_EQ(QFInterface::IO(&c, 5000), 0);
    // 0x41 is the code of the date command; 0x3C here would be the late answer to the serial
    // number request.
    EXPECT_EQ(c.GetCmdCode(), 0x41);
    EXPECT_EQ(c.GetFieldLen(5), 6);
    int type = 0;
    uint8_t buf[256];
    // Zero means that nothing came within 100 ms, so the late answer was discarded and not kept
    // for a raw reader.
    EXPECT_EQ(QFInterface::RecvResponse(&type, buf, sizeof buf, 100), 0);

    // A raw request (as the bridge sends it) followed by an IO: each gets its own answer.
    QFCommand peer;
    ASSERT_GT(peer.CmdGetSerialNo(), 0);
    ASSERT_EQ(QFInterface::SendCmdRequest(peer.GetCmdBuf(), (size_t)peer.GetCmdBufLen()), 0);
    ASSERT_GT(c.CmdGetInfo(), 0);
    // The raw request was sent first, so its answer may well arrive first. IO() must pass it by
    // and leave it for RecvResponse().
    ASSERT_EQ(QFInterface::IO(&c, 5000), 0);
    EXPECT_EQ(c.GetCmdCode(), 0x3A);
    int n = QFInterface::RecvResponse(&type, buf, sizeof buf, 5000);
    ASSERT_GT(n, 0);
    EXPECT_EQ(type, QF_MSG_COMMAND);
    QFCommand a;
    ASSERT_GT(a.SetPacket(buf, (size_t)n), 0);
    EXPECT_EQ(a.GetCmdCode(), 0x3C);
    // Byte 1 of an answer repeats the packet id of its request, which tells two requests with the
    // same code apart.
    EXPECT_EQ(buf[1], peer.GetPacketId());

    // NAK repeats the last answer
    uint8_t nak = QF_NAK;
    ASSERT_EQ(QFInterface::SendCmdRequest(&nak, 1), 0);
    int m = QFInterface::RecvResponse(&type, buf, sizeof buf, 5000);
    ASSERT_GT(m, 0);
    ASSERT_GT(a.SetPacket(buf, (size_t)m), 0);
    // The last answer is the last one the emulator gave, for the info command 0x3A, although the
    // serial number answer was read after it.
    EXPECT_EQ(a.GetCmdCode(), 0x3A);
}

TEST_F(QfLibTest, PrinterAndPaperOut)
{
    const char text[] = "ПРОВЕРКА ПЕЧАТИ\n";   // CP1251, sent as CP866
    // The conversion works in place, so it needs a copy that may be changed; the size includes the
    // closing zero, on which strlen() relies.
    char cp866[sizeof text];
    memcpy(cp866, text, sizeof text);
    QFCommand::CP1251toCP866(cp866, strlen(cp866));
    ASSERT_EQ(QFInterface::Print(cp866, strlen(cp866), 5000), 0);
    EXPECT_NE(readFile("/sim/tape.txt").find(u8"ПРОВЕРКА ПЕЧАТИ\n"), std::string::npos);
    EXPECT_EQ(QFInterface::GetPrnStatus(2000), 0);

    setFaults("paper out\n");
    EXPECT_EQ(QFInterface::Print("x\n", 2, 5000), QF_ERR_PRINTER);
    // The state from the failed print is kept and can be asked for afterwards. The request that
    // follows gets it from the service again as a message.
    PrnResponse r;
    QFInterface::GetPrnResponse(&r);
    EXPECT_EQ(r.state, 2);
    EXPECT_EQ(r.error, -6);
    ASSERT_EQ(QFInterface::SendPrnRequest(), 0);
    int type = -1;
    PrnResponse polled;
    ASSERT_EQ(QFInterface::RecvResponse(&type, &polled, sizeof polled, 5000), 16);
    EXPECT_EQ(type, QF_MSG_PRINTER);
    EXPECT_EQ(polled.state, 2);

    QFCommand c;
    ASSERT_GT(c.CmdShiftOpen("Кассир", "", "", "", ""), 0);
    EXPECT_EQ(run(c), 0x19) << "no shift report without paper";
    setFaults("");
    // The object still holds the built command after a refusal, so it can be sent again as it
    // stands once the paper is back.
    EXPECT_EQ(run(c), 0);
}

TEST_F(QfLibTest, ServiceRequests)
{
    ASSERT_EQ(QFInterface::SendVerRequest(), 0);
    int type = -1;
    // The version answer is 16 bytes, which fills four 32-bit words.
    uint32_t v[4] = {};
    ASSERT_EQ(QFInterface::RecvResponse(&type, v, sizeof v, 5000), 16);
    EXPECT_EQ(type, QF_MSG_VERSION);
    EXPECT_GE(v[0], 2u) << "a recent service";
    ASSERT_EQ(QFInterface::SendInfoRequest(), 0);
    // One byte fewer than the buffer is offered, so the text stays closed by the zero set here.
    char info[16] = {};
    int n = QFInterface::RecvResponse(&type, info, 15, 5000);
    EXPECT_GT(n, 0);
    EXPECT_EQ(type, QF_MSG_INFO);

    EXPECT_NE(QFInterface::Activate(3, 20000) & 0xFF, 0);
    // The service's own code -9 must not reach the caller; the library reports it as its firmware
    // error.
    setFaults("activate -9\n");
    EXPECT_EQ(QFInterface::Activate(3, 20000), QF_ERR_FIRMWARE);
    setFaults("");
    EXPECT_EQ(QFInterface::CallService(1), 0);

    QF_PRN_PARAM p = {};
    p.lineFeed = 2;
    EXPECT_EQ(QFInterface::PrintParam(&p, 1000), 0);
    EXPECT_EQ(QFInterface::PrintChequeMode(0, 1000), 0);
}

// The update state has steps. The first start reports sub-error 0x13, service mode on changes that
// to 0x01, and service mode off brings normal work back.
TEST_F(QfLibTest, FirmwareUpdateStateIsClearedByServiceMode)
{
    setFaults("fwupdate 0x13\n");
    QFCommand c;
    ASSERT_GT(c.CmdStart(), 0);
    ASSERT_EQ(run(c), 0x44);
    EXPECT_EQ(c.GetSubError(), 0x13);
    // In this state other commands get 0x44 as well, while the switch to service mode is still
    // accepted.
    ASSERT_GT(c.CmdFNGetStatus(), 0);
    EXPECT_EQ(run(c), 0x44);
    ASSERT_GT(c.CmdCommandServiceMode(1), 0);
    ASSERT_EQ(run(c), 0);
    ASSERT_GT(c.CmdStart(), 0);
    ASSERT_EQ(run(c), 0x44);
    EXPECT_EQ(c.GetSubError(), 0x01);
    ASSERT_GT(c.CmdCommandServiceMode(0), 0);
    ASSERT_EQ(run(c), 0);
    ASSERT_GT(c.CmdStart(), 0);
    EXPECT_EQ(run(c), 0);
}

TEST_F(QfLibTest, ClockIsAnOffsetAndRefusedInAnOpenShift)
{
    QFCommand c;
    ASSERT_GT(c.CmdSetDateTime("010130", "1200"), 0);
    ASSERT_EQ(run(c), 0);
    ASSERT_GT(c.CmdGetDateTime(), 0);
    ASSERT_EQ(run(c), 0);
    EXPECT_EQ(fieldText(c, 5), "010130");
    // The clock runs on from the time that was set, so just the hour is compared; the minutes may
    // have moved already.
    EXPECT_EQ(fieldText(c, 6).substr(0, 2), "12");
    ASSERT_GT(c.CmdShiftOpen("Кассир", "", "", "", ""), 0);
    ASSERT_EQ(run(c), 0);
    ASSERT_GT(c.CmdSetDateTime("010130", "1300"), 0);
    EXPECT_EQ(run(c), 0x0A);
    // Arguments of the wrong length are refused by the builder, so nothing is sent.
    EXPECT_EQ(c.CmdSetDateTime("1", "2"), QF_ERR_ARG);
}

// configure() supplies the settings ahead of the first command, so the FN that the emulator makes
// already carries them.
class QfConfiguredTest : public QfCoreTest {
protected:
    void configure() override
    {
        writeFile("/sim/qfcore.conf",
                  "kkt_serial 0009999900001111\nffd 4\nmarking 1\nno_exchange 1\nwarnings 0x04\n");
    }
};

TEST_F(QfConfiguredTest, NewFnTakesItsIdentityFromTheConfiguration)
{
    QFCommand c;
    ASSERT_GT(c.CmdGetInfo(), 0);
    ASSERT_EQ(run(c), 0);
    EXPECT_EQ(fieldText(c, 7), "0009999900001111");
    char ver[16];
    // The version must be longer than three characters; a later test takes its last three digits
    // as the build number.
    ASSERT_GT(c.GetFieldValue(10, ver, sizeof ver), 3);
    ASSERT_GT(c.CmdGetRegParam(1209), 0);
    ASSERT_EQ(run(c), 0);
    EXPECT_EQ(c.GetFieldHexB(5), 4);
    ASSERT_GT(c.CmdGetRegParam(1290), 0);
    ASSERT_EQ(run(c), 0);
    EXPECT_TRUE(c.GetFieldHexDW(5) & 0x100) << "marking mode";
    // Each answer below reflects one line of the configuration: the format version, the warning
    // bits as written, and the status bit for a missing exchange.
    ASSERT_GT(c.CmdFNGetStatus(), 0);
    ASSERT_EQ(run(c), 0);
    // The format version sits above the lowest bit of this byte, so version 4 reads as 8 or 9 and
    // has to be shifted down.
    EXPECT_EQ(c.GetFieldHexB(15) >> 1, 4);
    EXPECT_EQ(c.GetFieldHexB(5) & 0x0F, 3) << "fiscal mode";
    EXPECT_EQ(c.GetFieldHexB(9), 0x04) << "archive 90% full";
    EXPECT_TRUE(c.GetDinamicStatus() & 0x2000) << "no exchange with the FN servers";
}

}  // namespace

namespace {

class QfThreadsTest : public QfCoreTest {};

// The bridge thread's raw exchanges and the main thread's IO run side by side (the program
// serialises them with its mutex, but answers still arrive while the other one waits): neither
// may ever see the other's answer.
TEST_F(QfThreadsTest, RawAndSynchronousExchangesKeepTheirAnswers)
{
    // The bridge thread counts in these, so they are atomic. ioBad belongs to the main thread and
    // can be a plain int.
    std::atomic<int> rawBad{0}, rawGot{0};
    std::thread bridge([&] {
        for (int i = 0; i < 40; i++) {
            QFCommand peer;
            if (peer.CmdGetSerialNo() <= 0 ||
                QFInterface::SendCmdRequest(peer.GetCmdBuf(), (size_t)peer.GetCmdBufLen()) != 0) {
                rawBad++;
                // Without this the loop would wait five seconds for an answer to a request that
                // was not sent.
                continue;
            }
            uint8_t buf[512];
            int type = 0;
            int n = QFInterface::RecvResponse(&type, buf, sizeof buf, 5000);
            QFCommand a;
            // An answer counts as the thread's own if its type, its command code and its packet id
            // all fit the request just sent.
            if (n <= 0 || type != QF_MSG_COMMAND || a.SetPacket(buf, (size_t)n) < 0 ||
                a.GetCmdCode() != 0x3C || buf[1] != peer.GetPacketId())
                rawBad++;
            else
                rawGot++;
        }
    });
    int ioBad = 0;
    for (int i = 0; i < 40; i++) {
        QFCommand c;
        ASSERT_GT(c.CmdGetDateTime(), 0);
        if (QFInterface::IO(&c, 5000) != 0 || c.GetCmdCode() != 0x41 || c.GetFieldLen(5) != 6)
            ioBad++;
    }
    // The counts are final after the join. Each round adds to exactly one of them, so 40 good
    // answers mean that none was lost.
    bridge.join();
    EXPECT_EQ(ioBad, 0);
    EXPECT_EQ(rawBad.load(), 0);
    EXPECT_EQ(rawGot.load(), 40);
}

TEST_F(QfThreadsTest, BitmapPrintAnswersWithThePrinterState)
{
    // 16 x 8 dots, 1 bit a dot, bottom row first: a black bar in the top row
    std::string bmp(62 + 8 * 4, '\0');
    // The header's numbers are stored low byte first: 62 at offset 10 becomes 3E 00 00 00.
    auto put32 = [&](size_t off, uint32_t v) {
        for (int i = 0; i < 4; i++)
            bmp[off + (size_t)i] = (char)(v >> (8 * i));
    };
    bmp[0] = 'B';
    bmp[1] = 'M';
    put32(2, (uint32_t)bmp.size());
    // The dots start after 14 bytes of file header, 40 of picture header and 8 of palette, which
    // makes 62. A row of 16 dots needs 2 bytes but is padded to 4, hence 8 x 4 bytes of data.
    put32(10, 62);
    put32(14, 40);
    put32(18, 16);
    put32(22, 8);
    bmp[26] = 1;
    bmp[28] = 1;
    bmp[54] = bmp[55] = bmp[56] = (char)0xFF;   // colour 0 white, colour 1 black
    // Row 7 begins at 62 + 28 = 90, and two bytes of ones there give the 16 black dots of the bar.
    bmp[62 + 7 * 4] = (char)0xFF;               // last stored row = top row
    bmp[62 + 7 * 4 + 1] = (char)0xFF;
    writeFile("/data/app/VODUVIR/data/graph", bmp);

    // The call returns once the picture is handed over. The printer's state follows as a separate
    // message, which must be fetched or the next reader would get it.
    ASSERT_EQ(QFInterface::PrintBitmap("/data/app/VODUVIR/data/graph", 0, 0), 0);
    int type = -1;
    PrnResponse r;
    ASSERT_EQ(QFInterface::RecvResponse(&type, &r, sizeof r, 5000), 16);
    EXPECT_EQ(type, QF_MSG_PRINTER);
    EXPECT_EQ(r.error, 0);
    std::string tape = readFile("/sim/tape.txt");
    EXPECT_NE(tape.find(u8"[ИЗОБРАЖЕНИЕ 16x8]\n################\n"), std::string::npos) << tape;

    EXPECT_EQ(QFInterface::PrintBitmap("/data/app/VODUVIR/data/none", 0, 0), QF_ERR_FILE);

    // the same picture as the receipt header
    ASSERT_EQ(QFInterface::SetPrnHeader("/data/app/VODUVIR/data/graph"), 0);
    QFCommand c;
    ASSERT_GT(c.CmdPrintHeader(), 0);
    ASSERT_EQ(run(c), 0);
    tape = readFile("/sim/tape.txt");
    EXPECT_NE(tape.find(u8"ООО \"ТЕСТОВАЯ ТОРГОВЛЯ\"\n"), std::string::npos);
    // The last picture must start exactly its own length before the end of the tape, so nothing
    // may be printed after it.
    EXPECT_EQ(tape.rfind(u8"[ИЗОБРАЖЕНИЕ 16x8]"), tape.size() - std::string(u8"[ИЗОБРАЖЕНИЕ 16x8]\n################\n\n\n\n").size()) << tape;
}

TEST_F(QfThreadsTest, OpenReceiptSurvivesARestart)
{
    QFCommand c;
    ASSERT_GT(c.CmdShiftOpen("Кассир", "", "", "", ""), 0);
    ASSERT_EQ(run(c), 0);
    struct tm now = {};
    now.tm_mday = 1; now.tm_mon = 0; now.tm_year = 127;
    ASSERT_GT(c.CmdReceiptOpen(&now, 0, "Кассир", "", "", "", 1, 0, "", ""), 0);
    ASSERT_EQ(run(c), 0);
    ASSERT_GT(c.CmdReceiptItem("Хлеб", "", "45.50", "2", "", 0, 0, 0, 0, 1, "", ""), 0);
    ASSERT_EQ(run(c), 0);

    restartCore();

    ASSERT_GT(c.CmdReceiptTotal(), 0);
    ASSERT_EQ(run(c), 0);
    // 45.50 x 2 = 91.00, worked out by a process that did not itself receive the item.
    EXPECT_EQ(fieldText(c, 5), "91.00");
    ASSERT_GT(c.CmdReceiptTender(0, "91.00", "", ""), 0);
    ASSERT_EQ(run(c), 0);
    ASSERT_GT(c.CmdReceiptClose(), 0);
    ASSERT_EQ(run(c), 0);
    uint32_t doc = c.GetFieldHexDW(5);
    ASSERT_GT(c.CmdFNGetDoc(doc, 0), 0);
    ASSERT_EQ(run(c), 0);
    EXPECT_EQ(fieldText(c, 8), "91.00");
    EXPECT_NE(readFile("/sim/tape.txt").find(u8"Хлеб"), std::string::npos);
}

// The emulator killed (no chance to write anything) in the middle of a receipt, after a few
// documents: a new process has every document, the open receipt with its items, and goes on
// numbering; bytes appended to the archive that no state committed are not taken for documents.
TEST_F(QfThreadsTest, KilledMidReceiptComesBackExactly)
{
    QFCommand c;
    ASSERT_GT(c.CmdShiftOpen("Кассир", "", "", "", ""), 0);
    ASSERT_EQ(run(c), 0);
    struct tm now = {};
    now.tm_mday = 1; now.tm_mon = 0; now.tm_year = 127;
    // Sells one piece and then two more at the same price, so a sale comes to three times the
    // price: 30.00, 60.00 and 15.00. With close false the receipt is left open after its items. A
    // failed ASSERT ends just the lambda.
    auto sale = [&](const char *price, bool close) {
        ASSERT_GT(c.CmdReceiptOpen(&now, 0, "Кассир", "", "", "", 1, 0, "", ""), 0);
        ASSERT_EQ(run(c), 0);
        ASSERT_GT(c.CmdReceiptItem("Хлеб", "", price, "1", "", 0, 0, 0, 0, 1, "", ""), 0);
        ASSERT_EQ(run(c), 0);
        ASSERT_GT(c.CmdReceiptItem("Вода", "", price, "2", "", 0, 0, 0, 0, 1, "", ""), 0);
        ASSERT_EQ(run(c), 0);
        if (!close)
            return;
        ASSERT_GT(c.CmdReceiptTotal(), 0);
        ASSERT_EQ(run(c), 0);
        // Pays exactly the total that the answer before has in field 5.
        ASSERT_GT(c.CmdReceiptTender(0, fieldText(c, 5).c_str(), "", ""), 0);
        ASSERT_EQ(run(c), 0);
        ASSERT_GT(c.CmdReceiptClose(), 0);
        ASSERT_EQ(run(c), 0);
    };
    sale("10.00", true);
    sale("20.00", true);
    ASSERT_GT(c.CmdFNGetStatus(), 0);
    ASSERT_EQ(run(c), 0);
    // This is the number of the second sale. The open receipt below has none yet and is to get
    // last + 1.
    uint32_t last = c.GetFieldHexDW(12);
    sale("5.00", false);

    // SIGKILL cannot be caught, so the emulator gets no chance to save on its way out.
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
    // Tells the fixture that this process is gone, so it is not stopped or waited for again.
    pid_ = -1;
    // Its queues stay behind; gone, the start below waits for the new emulator's own.
    int queues[] = {msgget(QfIpc_requestKey(), 0), msgget(QfIpc_replyKey(), 0)};
    // System V queues outlive the process that made them. msgget() without a create flag returns
    // -1 for a queue that does not exist, and that one is skipped.
    for (int q : queues)
        if (q >= 0)
            msgctl(q, IPC_RMID, nullptr);
    // A half-written append of a save that never committed.
    std::string archive;
    // The number in the archive's name is not known here, so the first 19 are tried and the first
    // file with content is taken.
    for (unsigned gen = 1; gen < 20 && archive.empty(); gen++) {
        std::string name = "/data/qf/archive." + std::to_string(gen);
        std::string text = readFile(name);
        if (!text.empty()) {
            archive = name;
            // The added record has neither an end nor a state that counts it. If it were read, the
            // last document number below would no longer match.
            writeFile(name, text + "doc 99 3 1 3031 100 1 0 AB");
        }
    }
    ASSERT_FALSE(archive.empty()) << "the archive has a file of its own";
    startCore();

    ASSERT_GT(c.CmdFNGetStatus(), 0);
    ASSERT_EQ(run(c), 0);
    EXPECT_EQ(c.GetFieldHexDW(12), last) << "no document lost, none made up";
    ASSERT_GT(c.CmdReceiptTotal(), 0);
    ASSERT_EQ(run(c), 0);
    EXPECT_EQ(fieldText(c, 5), "15.00") << "both items of the open receipt";
    ASSERT_GT(c.CmdReceiptTender(0, "15.00", "", ""), 0);
    ASSERT_EQ(run(c), 0);
    ASSERT_GT(c.CmdReceiptClose(), 0);
    ASSERT_EQ(run(c), 0);
    EXPECT_EQ(c.GetFieldHexDW(5), last + 1);
    const char *sums[] = {"30.00", "60.00", "15.00"};
    // The numbers run from last - 1 to last + 1: the two finished sales and then the receipt that
    // was completed after the kill.
    for (uint32_t i = 0; i < 3; i++) {
        ASSERT_GT(c.CmdFNGetDoc(last - 1 + i, 0), 0);
        ASSERT_EQ(run(c), 0);
        EXPECT_EQ(fieldText(c, 8), sums[i]) << "document " << last - 1 + i;
    }

    // And once more after a clean stop: the archive as it was appended reads back the same.
    restartCore();
    // This document was written by the process that recovered, so it shows that the archive is
    // still readable past the spot where the broken bytes were.
    ASSERT_GT(c.CmdFNGetDoc(last + 1, 0), 0);
    ASSERT_EQ(run(c), 0);
    EXPECT_EQ(fieldText(c, 8), "15.00");
    ASSERT_GT(c.CmdFNGetStatus(), 0);
    ASSERT_EQ(run(c), 0);
    EXPECT_EQ(c.GetFieldHexDW(12), last + 1);
}

// A save cut short inside an open receipt (the process killed in the middle of its write) spoils
// only its own copy: the emulator comes back with the save before it.
TEST_F(QfThreadsTest, TornSaveFallsBackToTheOneBefore)
{
    QFCommand c;
    ASSERT_GT(c.CmdShiftOpen("Кассир", "", "", "", ""), 0);
    ASSERT_EQ(run(c), 0);
    struct tm now = {};
    now.tm_mday = 1; now.tm_mon = 0; now.tm_year = 127;
    ASSERT_GT(c.CmdReceiptOpen(&now, 0, "Кассир", "", "", "", 1, 0, "", ""), 0);
    ASSERT_EQ(run(c), 0);
    ASSERT_GT(c.CmdReceiptItem("Хлеб", "", "5.00", "1", "", 0, 0, 0, 0, 1, "", ""), 0);
    ASSERT_EQ(run(c), 0);
    ASSERT_GT(c.CmdReceiptItem("Вода", "", "5.00", "2", "", 0, 0, 0, 0, 1, "", ""), 0);
    ASSERT_EQ(run(c), 0);
    stopCore();
    // The newer of the two copies loses its tail, as a write cut short would leave it.
    std::string slots[2] = {readFile("/data/qf/state.open0"), readFile("/data/qf/state.open1")};
    // Reads the counter at the head of a saved copy: "seq 12" gives 12, and text without that
    // start gives 0 and so counts as the older one.
    auto seq = [](const std::string &t) { return t.rfind("seq ", 0) == 0 ? std::stoull(t.substr(4)) : 0ull; };
    // Both copies have to exist, or there would be no earlier save to fall back on.
    ASSERT_FALSE(slots[0].empty() || slots[1].empty());
    int newer = seq(slots[1]) > seq(slots[0]) ? 1 : 0;
    writeFile(newer ? "/data/qf/state.open1" : "/data/qf/state.open0",
              slots[newer].substr(0, slots[newer].size() / 2));
    startCore();
    ASSERT_GT(c.CmdReceiptTotal(), 0);
    ASSERT_EQ(run(c), 0);
    // The lost save held both items, 5.00 + 10.00 = 15.00; the one before it knows just the first.
    EXPECT_EQ(fieldText(c, 5), "5.00") << "the receipt as it was before the spoilt save";
}

}  // namespace

namespace {

// Plays the sending side of a Ymodem transfer over the bypass channel. The helpers build the
// blocks with their CRC and collect the receiver's control characters, which may arrive split into
// chunks.
class QfFirmwareTest : public QfCoreTest {
protected:
    // Returns one chunk, or an empty string when nothing came in time or the call failed. The
    // string is made with its length, so zero bytes survive.
    std::string read(unsigned ms = 3000)
    {
        char buf[4096];
        int n = QFInterface::RecvBypassResponse(buf, sizeof buf, ms);
        return n > 0 ? std::string(buf, (size_t)n) : std::string();
    }
    // The CRC-16 of Ymodem: polynomial 0x1021, start value 0, highest bit first. For the single
    // byte 0x01 the register starts at 0x0100, seven shifts make it 0x8000, and the eighth drops
    // the top bit and leaves 0x1021.
    static uint16_t crc(const uint8_t *p, size_t n)
    {
        uint16_t c = 0;
        for (size_t i = 0; i < n; i++) {
            c ^= (uint16_t)(p[i] << 8);
            for (int b = 0; b < 8; b++)
                c = (c & 0x8000) ? (uint16_t)((c << 1) ^ 0x1021) : (uint16_t)(c << 1);
        }
        return c;
    }
    // Chunks until one ends with `last` (all of them), or what came within ms.
    std::string readUntil(char last, unsigned ms = 5000)
    {
        std::string all;
        // The test for empty must come first, since back() needs at least one character. The limit
        // applies to each chunk and not to the whole wait.
        while (all.empty() || all.back() != last) {
            std::string c = read(ms);
            if (c.empty())
                break;
            all += c;
        }
        return all;
    }
    // The marker file is there while a transfer is unfinished and disappears once the update is
    // complete.
    bool Bypass_pending() { return exists("/data/qf/fwupdate/pending"); }
    // Sends the opening block with the file's name and size, or with an empty payload the block
    // that ends the session. The payload must fit in 128 bytes; the rest stays zero. The CRC
    // covers those 128 bytes alone and goes high byte first into bytes 131 and 132.
    void sendBlock0(const std::string &payload)
    {
        std::string b(3 + 128 + 2, '\0');
        b[0] = 0x01;
        b[1] = 0;
        b[2] = (char)0xFF;
        memcpy(&b[3], payload.data(), payload.size());
        uint16_t c = crc((const uint8_t *)b.data() + 3, 128);
        b[131] = (char)(c >> 8);
        b[132] = (char)c;
        ASSERT_EQ(QFInterface::SendBypassRequest(b.data(), b.size()), 0);
    }
    // Sends one data block of 1024 bytes, filled up with zeros when the data is shorter. The
    // number is followed by its complement, so block 1 is sent as 01 FE.
    void sendBlock(unsigned n, const std::string &data)
    {
        std::string b(3 + 1024 + 2, '\0');
        b[0] = 0x02;
        b[1] = (char)n;
        b[2] = (char)~n;
        memcpy(&b[3], data.data(), data.size() < 1024 ? data.size() : 1024);
        uint16_t c = crc((const uint8_t *)b.data() + 3, 1024);
        b[1027] = (char)(c >> 8);
        b[1028] = (char)c;
        ASSERT_EQ(QFInterface::SendBypassRequest(b.data(), b.size()), 0);
    }
};

TEST_F(QfFirmwareTest, YmodemTransferThroughTheBypassChannel)
{
    QFCommand c;
    ASSERT_GT(c.CmdGetInfo(), 0);
    ASSERT_EQ(run(c), 0);
    char before[16];
    c.GetFieldValue(10, before, sizeof before);

    ASSERT_GT(c.CmdStartMonitor(), 0);
    ASSERT_EQ(run(c), 0);
    const char xoff = 0x13;
    ASSERT_EQ(QFInterface::SendBypassRequest(&xoff, 1), 0);
    EXPECT_EQ(read().back(), '>');
    ASSERT_EQ(QFInterface::SendBypassRequest("Q", 1), 0);
    EXPECT_EQ(read(), "Q");
    ASSERT_EQ(QFInterface::SendBypassRequest(" ", 1), 0);
    EXPECT_EQ(read(), "C");
    // The receiver repeats its 'C', the request for blocks with a CRC, until the sender starts.
    EXPECT_EQ(read(), "C");

    // The receiving side is lrzsz's rb: its answers may come in one chunk or several.
    sendBlock0(std::string("update.bin\0" "1500", 16));
    // The opening block is acknowledged, and a fresh 'C' then asks for the data.
    EXPECT_EQ(readUntil('C'), "\x06" "C");
    sendBlock(1, std::string(1024, 'A'));
    EXPECT_EQ(readUntil('\x06'), "\x06");
    std::string corrupt(3 + 1024 + 2, '\0');
    corrupt[0] = 0x02;
    corrupt[1] = 2;
    corrupt[2] = (char)~2;
    corrupt[3] = 0x55;   // data that its (zero) CRC does not match
    ASSERT_EQ(QFInterface::SendBypassRequest(corrupt.data(), corrupt.size()), 0);
    EXPECT_EQ(readUntil('\x15', 8000).back(), '\x15') << "a block with a bad CRC is refused";
    // Block 2 goes out again, this time intact. It carries the remaining 1500 - 1024 = 476 bytes,
    // and the zeros behind them must not end up in the file.
    sendBlock(2, std::string(476, 'B'));
    EXPECT_EQ(readUntil('\x06'), "\x06");
    // All the data has arrived, but the session is not closed yet, so the update still counts as
    // unfinished.
    EXPECT_TRUE(Bypass_pending());
    const char eot = 0x04;
    ASSERT_EQ(QFInterface::SendBypassRequest(&eot, 1), 0);
    EXPECT_EQ(readUntil('C'), "\x06" "C");
    // After the end of one file the receiver asks for the next. An opening block without a name
    // says that there is none.
    sendBlock0(std::string());
    std::string end = readUntil('\n', 8000);
    ASSERT_FALSE(end.empty());
    EXPECT_EQ(end[0], '\x06');
    EXPECT_NE(end.find("1500 BYTES"), std::string::npos) << end;
    EXPECT_EQ(readFile("/data/qf/fwupdate/update.bin"), std::string(1024, 'A') + std::string(476, 'B'));
    EXPECT_FALSE(Bypass_pending());

    // afterwards the controller asks for the service mode, then runs the new build
    ASSERT_GT(c.CmdStart(), 0);
    EXPECT_EQ(run(c), 0x44);
    EXPECT_EQ(c.GetSubError(), 0x06);
    ASSERT_GT(c.CmdCommandServiceMode(1), 0);
    ASSERT_EQ(run(c), 0);
    ASSERT_GT(c.CmdStart(), 0);
    EXPECT_EQ(run(c), 0);
    ASSERT_GT(c.CmdGetInfo(), 0);
    ASSERT_EQ(run(c), 0);
    char after[16];
    c.GetFieldValue(10, after, sizeof after);
    // The last three digits of the version are the build number, which goes up by one with the
    // update.
    EXPECT_EQ(atoi(after + strlen(after) - 3), atoi(before + strlen(before) - 3) + 1);
}

}  // namespace

namespace {

class QfMarkingTest : public QfCoreTest {
protected:
    void configure() override { writeFile("/sim/qfcore.conf", "marking 1\n"); }
};

// The code is checked first, then handed over, and the item that follows takes it up. Closing the
// receipt leaves one notification, which is read, closed and confirmed before it stops waiting.
TEST_F(QfMarkingTest, SaleOfMarkedGoodsLeavesANotificationForTheOism)
{
    QFCommand c;
    ASSERT_GT(c.CmdShiftOpen("Кассир", "", "", "", ""), 0);
    ASSERT_EQ(run(c), 0);
    struct tm now = {};
    now.tm_mday = 1; now.tm_mon = 0; now.tm_year = 127;
    ASSERT_GT(c.CmdReceiptOpen(&now, 0, "Кассир", "", "", "", 1, 0, "", ""), 0);
    ASSERT_EQ(run(c), 0);
    // The literal is split after \x1d, because the hex escape would otherwise take in the digits
    // 93 as well.
    const char code[] = "0104601234567890215abcDEF\x1d" "93AbCd";
    ASSERT_GT(c.CmdKMCheck(0, code, strlen(code), "", ""), 0);
    ASSERT_EQ(run(c), 0);
    EXPECT_EQ(c.GetFieldHexB(5), 15) << "accepted by the FN";
    // The verdict 15 from the check is passed on as the last argument.
    ASSERT_GT(c.CmdKMTransfer(0x444D, code, strlen(code), 25, 0, 0, 1, 0, 15), 0);
    ASSERT_EQ(run(c), 0);
    ASSERT_GT(c.CmdReceiptItem("Обувь", "", "1990.00", "1", "", 1, 4, 33, 0, 1, "", ""), 0);
    ASSERT_EQ(run(c), 0);
    ASSERT_GT(c.CmdReceiptTotal(), 0);
    ASSERT_EQ(run(c), 0);
    ASSERT_GT(c.CmdReceiptTender(1, "1990.00", "", ""), 0);
    ASSERT_EQ(run(c), 0);
    ASSERT_GT(c.CmdReceiptClose(), 0);
    ASSERT_EQ(run(c), 0);

    ASSERT_GT(c.CmdNotifGetStatusSend(), 0);
    ASSERT_EQ(run(c), 0);
    // Field 6 is the number of notifications waiting: 1 after the sale and 0 once the receipt for
    // it is accepted.
    ASSERT_EQ(c.GetFieldHexW(6), 1);
    ASSERT_GT(c.CmdNotifReadStart(), 0);
    ASSERT_EQ(run(c), 0);
    unsigned size = c.GetFieldHexW(5);
    ASSERT_GT(size, strlen(code));
    std::string msg(size, '\0');
    ASSERT_GT(c.CmdNotifReadData(0, size), 0);
    ASSERT_EQ(run(c), 0);
    // The whole notification is read in one piece here, so the decoded length must equal the
    // announced size.
    ASSERT_EQ(c.GetFieldBin(5, &msg[0], size), (int)size);
    EXPECT_NE(msg.find(code), std::string::npos) << "the code travels in the notification";
    ASSERT_GT(c.CmdNotifReadEnd(), 0);
    ASSERT_EQ(run(c), 0);
    const uint8_t receipt[] = {0x02, 0x00, 0x01, 0x02};
    ASSERT_GT(c.CmdNotifReceiptSend(receipt, sizeof receipt), 0);
    ASSERT_EQ(run(c), 0);
    ASSERT_GT(c.CmdNotifGetStatusSend(), 0);
    ASSERT_EQ(run(c), 0);
    EXPECT_EQ(c.GetFieldHexW(6), 0);

    // the marking-code dialogue: the notification request carries a body for the OISM
    ASSERT_GT(c.CmdKMCreateNotif(1, 0, "1", "0", 0), 0);
    ASSERT_EQ(run(c), 0);
    uint8_t body[64];
    EXPECT_GT(c.GetFieldBin(5, body, sizeof body), 0);
    EXPECT_EQ(c.GetCmdCode(), 0x24);
}

}  // namespace

namespace {

class QfGarbageTest : public QfCoreTest {};

TEST_F(QfGarbageTest, BrokenFramesAreRefusedAndTheCoreGoesOn)
{
    QFCommand c;
    ASSERT_GT(c.CmdGetSerialNo(), 0);
    std::vector<uint8_t> f(c.GetCmdBuf(), c.GetCmdBuf() + c.GetCmdBufLen());
    // Changes one check digit and leaves the rest of the frame as it was.
    f[f.size() - 1] ^= 0x01;   // wrong check
    const std::vector<std::vector<uint8_t>> bad = {
        f,
        {QF_STX, 'Z', 'U', 'M', 'Q', '!', '3', 'C', QF_FS},   // no ETX
        {0x00, 0x01, 0xFF, QF_ETX, '0', '0', '0', '0'},
    };
    for (const auto &b : bad) {
        ASSERT_EQ(QFInterface::SendCmdRequest(b.data(), b.size()), 0);
        uint8_t buf[64];
        int type = 0;
        // A broken frame gets a single NAK byte instead of silence, so a client does not have to
        // wait out its limit.
        ASSERT_EQ(QFInterface::RecvResponse(&type, buf, sizeof buf, 5000), 1);
        EXPECT_EQ(buf[0], QF_NAK);
    }
    // a command frame whose password is not the controller's
    QFInterface::SetPassword("AAAA");
    ASSERT_GT(c.CmdGetSerialNo(), 0);
    // The password is written into the frame when it is built. It can be put back at once, and the
    // frame already made still carries the wrong one.
    QFInterface::SetPassword("ZUMQ");
    EXPECT_EQ(run(c), 0x03);
    ASSERT_GT(c.CmdGetSerialNo(), 0);
    EXPECT_EQ(run(c), 0);
    ASSERT_GT(c.Build(0xEE, nullptr, 0), 0);
    // This frame is well formed, so it is answered with an error code and not with a NAK.
    EXPECT_EQ(run(c), 0x01) << "unknown command";
}

}  // namespace

namespace {

class QfShiftTest : public QfCoreTest {};

TEST_F(QfShiftTest, ShiftOlderThanADayTakesNoReceipts)
{
    QFCommand c;
    ASSERT_GT(c.CmdShiftOpen("Кассир", "", "", "", ""), 0);
    ASSERT_EQ(run(c), 0);
    // The emulator has to be down while its file is edited: it reads the state when it starts, and
    // a running one could save over the change.
    stopCore();
    // the shift was opened 25 hours ago
    std::string state = readFile("/data/qf/state");
    size_t at = state.find("shift_opened_at ");
    ASSERT_NE(at, std::string::npos);
    size_t end = state.find('\n', at);
    long opened = atol(state.c_str() + at + 16);
    // The 16 used above is the length of "shift_opened_at " with its space. The line is replaced
    // up to its end, so the new number may have a different number of digits; 25 hours are 90000
    // seconds.
    state.replace(at, end - at, "shift_opened_at " + std::to_string(opened - 25 * 3600));
    writeFile("/data/qf/state", state);
    startCore();

    struct tm now = {};
    now.tm_mday = 1; now.tm_mon = 0; now.tm_year = 127;
    ASSERT_GT(c.CmdReceiptOpen(&now, 0, "", "", "", "", 1, 0, "", ""), 0);
    EXPECT_EQ(run(c), 0x0C);
    ASSERT_GT(c.CmdFNGetStatus(), 0);
    ASSERT_EQ(run(c), 0);
    EXPECT_EQ(c.GetFieldHexB(8), 2) << "shift expired";
    ASSERT_GT(c.CmdShiftClose("Кассир", "", "", "", 1), 0);
    EXPECT_EQ(run(c), 0) << "closing is still allowed";
}

TEST_F(QfShiftTest, MarkingCodeVerdictCanBeInjected)
{
    // The fault makes the emulator return 7 where an accepted code gives 15, so callers can be
    // tested with a bad verdict.
    setFaults("kmcheck 7\n");
    QFCommand c;
    const char code[] = "0104601234567890215abc";
    ASSERT_GT(c.CmdKMCheck(0, code, strlen(code), "", ""), 0);
    ASSERT_EQ(run(c), 0);
    EXPECT_EQ(c.GetFieldHexB(5), 7);
    EXPECT_NE(c.GetFieldHexB(6), 0);
}

}  // namespace

namespace {

// Built on the plain sandbox and not on the emulator, because the log functions work on the file
// without a running service.
class QfLogTest : public SandboxTest {};

TEST_F(QfLogTest, ServiceLogIsReadableUtf8AndCanBeCopied)
{
    char line[] = "Conn_startTCPIP: ПОДКЛЮЧЕНИЕ";   // CP1251, the log takes CP866
    QFCommand::CP1251toCP866(line, strlen(line));
    ASSERT_EQ(QFInterface::Log(line, (int)strlen(line), 30), 0);
    std::string log = readFile(QFInterface::LogPath());
    // The number passed to Log() appears in brackets in front of the text, and the library adds
    // the line end.
    EXPECT_NE(log.find(u8"[30] Conn_startTCPIP: ПОДКЛЮЧЕНИЕ\n"), std::string::npos) << log;
    ASSERT_EQ(QFInterface::CopyLog("/data/tmp/copy.log"), 0);
    EXPECT_EQ(readFile("/data/tmp/copy.log"), log);
    ASSERT_EQ(QFInterface::DeleteLog(), 0);
    EXPECT_FALSE(exists(QFInterface::LogPath()));
    EXPECT_EQ(QFInterface::DeleteLog(), 0) << "deleting a missing log is no error";
    // With the log deleted there is no source to copy, and unlike the second deletion this is an
    // error.
    EXPECT_EQ(QFInterface::CopyLog("/data/tmp/copy2.log"), QF_ERR_FILE);
}

}  // namespace
