// QFCommand: the builders of the fiscal-core commands and the readers of their answers.
// Every builder writes a whole command frame through the codec (qfframe.h); the field layouts of
// the answers are listed beside the builders in qf.h and produced by the emulator (platform/qfcore).
#include "platform/qf/qf.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/qf/qfframe.h"

namespace {

// Turns calls into request frames and gives typed access to the fields of a frame. A builder runs
// begin, adds its fields in wire order and ends with finish, which seals the frame and parses it
// back. SetPacket stores a received frame and points the same field readers at it, while SetCmdBuf
// adopts a ready-made command. The readers work on whichever frame was parsed last. The frame
// writer is shared by the objects of one thread, so a build must run from begin to finish without
// another build in between. Packet ids come from one process-wide counter.
std::atomic<unsigned> g_packetSeq{0};

// Packet ids are printable characters 0x21..0x7E, in turn.
uint8_t nextPacketId()
{
    // The atomic step gives concurrent callers different numbers without a lock.
    unsigned n = g_packetSeq.fetch_add(1);
    // Count 93 gives 0x7E and count 94 starts again at 0x21, so an id comes back after 94
    // commands.
    return (uint8_t)(0x21 + n % 94);
}

// CP866 <-> CP1251 for the Cyrillic letters and the few signs both pages hold.
uint8_t cp1251To866(uint8_t c)
{
    if (c < 0x80)
        return c;
    // CP866 splits the alphabet after п: 0xC0..0xEF moves down to 0x80..0xAF, but 0xF0..0xFF has
    // to go to 0xE0..0xEF, past the box-drawing block.
    if (c >= 0xC0 && c <= 0xEF)   // А..п
        return (uint8_t)(c - 0x40);
    if (c >= 0xF0)                // р..я
        return (uint8_t)(c - 0x10);
    // A sign without a pair becomes '?', so converting there and back can lose it.
    switch (c) {
    case 0xA8: return 0xF0;  // Ё
    case 0xB8: return 0xF1;  // ё
    case 0xAA: return 0xF2;  // Є
    case 0xBA: return 0xF3;  // є
    case 0xAF: return 0xF4;  // Ї
    case 0xBF: return 0xF5;  // ї
    case 0xA1: return 0xF6;  // Ў
    case 0xA2: return 0xF7;  // ў
    case 0xB0: return 0xF8;  // °
    case 0x95: return 0xF9;  // •
    case 0xB7: return 0xFA;  // ·
    case 0xB9: return 0xFC;  // №
    case 0xA4: return 0xFD;  // ¤
    case 0xA0: return 0xFF;  // no-break space
    default: return '?';
    }
}

// Reverses cp1251To866 for the pairs listed there. The block 0xB0..0xDF matches no range or case
// and ends as '?'.
uint8_t cp866To1251(uint8_t c)
{
    if (c < 0x80)
        return c;
    if (c <= 0xAF)                // А..п
        return (uint8_t)(c + 0x40);
    if (c >= 0xE0 && c <= 0xEF)   // р..я
        return (uint8_t)(c + 0x10);
    switch (c) {
    case 0xF0: return 0xA8;
    case 0xF1: return 0xB8;
    case 0xF2: return 0xAA;
    case 0xF3: return 0xBA;
    case 0xF4: return 0xAF;
    case 0xF5: return 0xBF;
    case 0xF6: return 0xA1;
    case 0xF7: return 0xA2;
    case 0xF8: return 0xB0;
    case 0xF9: return 0x95;
    case 0xFA: return 0xB7;
    case 0xFC: return 0xB9;
    case 0xFD: return 0xA4;
    case 0xFF: return 0xA0;
    default: return '?';      // box drawing and other signs CP1251 lacks
    }
}

}  // namespace

// An ansCode_ of -1 means that no packet is stored, which a real code (0..255) can never be
// mistaken for.
QFCommand::QFCommand()
    : cmdLen_(0), cmdCode_(0), packetId_(0), building_(false), ansLen_(0), fieldBase_(nullptr),
      fieldCount_(0), ansCode_(-1), mainError_(0), subError_(0), hardStatus_(0), dynStatus_(0)
{
    cmd_[0] = 0;
    ans_[0] = 0;
}

// ---- answer ----------------------------------------------------------------------------------

int QFCommand::GetMainError() { return mainError_; }
int QFCommand::GetSubError() { return subError_; }
// Gives the code of the stored packet once SetPacket has succeeded; before that, and again after
// begin or SetCmdBuf, the code of the command.
int QFCommand::GetCmdCode() { return (ansCode_ >= 0 ? ansCode_ : cmdCode_) & 0xFF; }
int QFCommand::GetHardStatus() { return hardStatus_ & 0xFF; }
int QFCommand::GetDinamicStatus() { return dynStatus_ & 0xFFFF; }

int QFCommand::CalcFields() { return fieldCount_; }

// Fields are numbered from 1 and include the status fields: in an answer 1 to 4 are hard status,
// dynamic status, main error and sub error, so its own data begins at 5. An absent field and an
// empty one both give 0.
int QFCommand::GetFieldLen(int n)
{
    if (!fieldBase_ || n < 1 || n > fieldCount_)
        return 0;
    return fieldLen_[n - 1];
}

// Keeps the low byte of the number, so "1A3" reads as 0xA3. Reading stops at the first character
// that is not a hex digit, and an empty or absent field gives 0.
uint8_t QFCommand::GetFieldHexB(int n)
{
    int len = GetFieldLen(n);
    return len ? (uint8_t)QfFrame_hexValue(fieldBase_ + fieldOff_[n - 1], len) : 0;
}

uint16_t QFCommand::GetFieldHexW(int n)
{
    int len = GetFieldLen(n);
    return len ? (uint16_t)QfFrame_hexValue(fieldBase_ + fieldOff_[n - 1], len) : 0;
}

// In a field of more than eight digits the leading ones are shifted out and the last eight remain.
uint32_t QFCommand::GetFieldHexDW(int n)
{
    int len = GetFieldLen(n);
    return len ? QfFrame_hexValue(fieldBase_ + fieldOff_[n - 1], len) : 0;
}

// Copies the field unchanged, cut to size - 1 bytes and closed with a NUL: with size 4 the field
// "HELLO" gives "HEL" and returns 3. An absent field gives an empty string.
int QFCommand::GetFieldString(int n, char *buf, size_t size)
{
    if (!buf || size == 0)
        return 0;
    int len = GetFieldLen(n);
    if ((size_t)len >= size)
        len = (int)size - 1;
    if (len > 0)
        memcpy(buf, fieldBase_ + fieldOff_[n - 1], (size_t)len);
    buf[len < 0 ? 0 : len] = 0;
    return len;
}

// Like GetFieldString, but drops the spaces at both ends. Trimming comes before the cut, so
// padding takes no room in buf.
int QFCommand::GetFieldValue(int n, char *buf, size_t size)
{
    if (!buf || size == 0)
        return 0;
    int len = GetFieldLen(n);
    const uint8_t *p = len ? fieldBase_ + fieldOff_[n - 1] : nullptr;
    while (len > 0 && *p == ' ') {
        p++;
        len--;
    }
    while (len > 0 && p[len - 1] == ' ')
        len--;
    if ((size_t)len >= size)
        len = (int)size - 1;
    if (len > 0)
        memcpy(buf, p, (size_t)len);
    buf[len] = 0;
    return len;
}

// Decodes digit pairs, the reverse of addBytes. It stops when buf is full, at a pair with a
// non-hex character or at a lone last digit: "0A1F3" gives the bytes 0A 1F and returns 2.
int QFCommand::GetFieldBin(int n, void *buf, size_t size)
{
    int len = GetFieldLen(n);
    if (!buf || len <= 0)
        return 0;
    const uint8_t *p = fieldBase_ + fieldOff_[n - 1];
    uint8_t *out = static_cast<uint8_t *>(buf);
    size_t count = 0;
    for (int i = 0; i + 1 < len && count < size; i += 2) {
        int h = QfFrame_hexDigit(p[i]), l = QfFrame_hexDigit(p[i + 1]);
        if (h < 0 || l < 0)
            break;
        out[count++] = (uint8_t)(h << 4 | l);
    }
    return (int)count;
}

// Points the field readers into frame, which must stay in place because only offsets and lengths
// are copied. The kind is taken from the frame itself, not from the answer argument. A frame that
// does not parse leaves no fields.
void QFCommand::parse(const uint8_t *frame, int len, bool answer)
{
    (void)answer;
    QfFrameView v;
    fieldBase_ = nullptr;
    fieldCount_ = 0;
    if (QfFrame_parse(frame, len, &v) != 0)
        return;
    fieldBase_ = frame;
    fieldCount_ = v.fieldCount;
    memcpy(fieldOff_, v.off, sizeof(int) * (size_t)v.fieldCount);
    memcpy(fieldLen_, v.flen, sizeof(int) * (size_t)v.fieldCount);
    // QfFrame_parse refuses an answer with fewer than four fields, so these four entries exist.
    // For a command frame the statuses are left as they were.
    if (v.answer) {
        ansCode_ = v.code;
        hardStatus_ = (int)QfFrame_hexValue(frame + v.off[0], v.flen[0]);
        dynStatus_ = (int)QfFrame_hexValue(frame + v.off[1], v.flen[1]);
        mainError_ = (int)QfFrame_hexValue(frame + v.off[2], v.flen[2]);
        subError_ = (int)QfFrame_hexValue(frame + v.off[3], v.flen[3]);
    }
}

// Checks the frame before storing anything, so a rejected one leaves the previous packet and its
// fields intact. Returns the field count, or QF_ERR_FRAME, which also covers a frame longer than
// QF_FRAME_MAX.
int QFCommand::SetPacket(const void *frame, size_t len)
{
    QfFrameView v;
    if (!frame || len > QF_FRAME_MAX ||
        QfFrame_parse(static_cast<const uint8_t *>(frame), (int)len, &v) != 0)
        return QF_ERR_FRAME;
    memcpy(ans_, frame, len);
    ansLen_ = (int)len;
    // A command frame has no status fields and parse will not touch the members, so values of an
    // earlier answer are cleared here.
    if (!v.answer) {
        ansCode_ = v.code;
        mainError_ = subError_ = hardStatus_ = dynStatus_ = 0;
    }
    parse(ans_, ansLen_, v.answer);
    return fieldCount_;
}

// Adopts a command frame built elsewhere and takes the code and packet id from it; an answer frame
// is refused. The stored answer is dropped, so that its errors cannot be read as the result of the
// new command.
int QFCommand::SetCmdBuf(const void *frame, size_t len)
{
    if (!frame)
        return QF_ERR_FRAME;
    if (len > QF_FRAME_MAX)
        return QF_ERR_OVERFLOW;
    QfFrameView v;
    if (QfFrame_parse(static_cast<const uint8_t *>(frame), (int)len, &v) != 0 || v.answer)
        return QF_ERR_FRAME;
    memcpy(cmd_, frame, len);
    cmdLen_ = (int)len;
    cmdCode_ = v.code;
    packetId_ = v.packetId;
    ansLen_ = 0;
    ansCode_ = -1;
    mainError_ = subError_ = hardStatus_ = dynStatus_ = 0;
    parse(cmd_, cmdLen_, false);
    return cmdLen_;
}

const uint8_t *QFCommand::GetCmdBuf() const { return cmd_; }
int QFCommand::GetCmdBufLen() const { return cmdLen_; }
const uint8_t *QFCommand::GetAnswerBuf() const { return ans_; }
int QFCommand::GetAnswerLen() const { return ansLen_; }
int QFCommand::GetPacketId() const { return packetId_; }

// ---- utilities -------------------------------------------------------------------------------

uint16_t QFCommand::CalcBCC(const void *bytes, size_t len) { return QfFrame_check(bytes, len); }

// Writes exactly two characters and no terminating NUL.
void QFCommand::ByteToHex(uint8_t b, char *two)
{
    two[0] = ByteToHexNibble(b, 0);
    two[1] = ByteToHexNibble(b, 1);
}

// Zero picks the high digit and any other value the low one: 0x3C gives '3', then 'C'.
char QFCommand::ByteToHexNibble(uint8_t b, int which)
{
    static const char hex[] = "0123456789ABCDEF";
    return hex[which == 0 ? (b >> 4) : (b & 15)];
}

// The second character is read only after a valid first one, so a short string is not overrun.
// "3C" gives 0x3C, "7" gives 0x07, and a bad first digit gives 0.
uint8_t QFCommand::HexToByte(const char *two)
{
    if (!two)
        return 0;
    int h = QfFrame_hexDigit((uint8_t)two[0]);
    if (h < 0)
        return 0;
    int l = QfFrame_hexDigit((uint8_t)two[1]);
    if (l < 0)
        return (uint8_t)h;
    return (uint8_t)(h << 4 | l);
}

// Converts in place, one byte to one byte, so the text keeps its length. The count decides where
// to stop, not a NUL; null text is ignored.
void QFCommand::CP1251toCP866(char *text, size_t length)
{
    for (size_t i = 0; text && i < length; i++)
        text[i] = (char)cp1251To866((uint8_t)text[i]);
}

void QFCommand::CP866toCP1251(char *text, size_t length)
{
    for (size_t i = 0; text && i < length; i++)
        text[i] = (char)cp866To1251((uint8_t)text[i]);
}

// Reads two digits at a fixed place of an answer without parsing it. STX, id, code, FS, hard
// status, FS, dynamic status and FS come first: 1+1+2+1+2+1+4+1 = 13 bytes. Neither the check nor
// the kind of frame is tested; -1 means null, too short or no hex digits there.
int QFCommand::GetPacketMainError(const void *frame, size_t len)
{
    const uint8_t *f = static_cast<const uint8_t *>(frame);
    if (!f || len < 15)
        return -1;
    int h = QfFrame_hexDigit(f[13]), l = QfFrame_hexDigit(f[14]);
    if (h < 0 || l < 0)
        return -1;
    return h << 4 | l;
}

// ---- building --------------------------------------------------------------------------------

namespace {
// One writer per thread keeps builds on different threads apart. It points into cmd_ of the object
// that last called begin, so that object must outlive its build.
thread_local QfWriter t_writer;
}

// Opens a frame in cmd_ and forgets the old command, answer and errors. The field readers are
// detached because they may point into cmd_, which is about to be overwritten.
int QFCommand::begin(int code)
{
    cmdCode_ = code & 0xFF;
    packetId_ = nextPacketId();
    cmdLen_ = 0;
    ansLen_ = 0;
    ansCode_ = -1;
    mainError_ = subError_ = hardStatus_ = dynStatus_ = 0;
    fieldBase_ = nullptr;
    fieldCount_ = 0;
    building_ = true;
    QfFrame_beginCommand(&t_writer, cmd_, QF_FRAME_MAX, QFInterface::GetPassword(),
                         (uint8_t)packetId_, cmdCode_);
    return 0;
}

// The writer keeps its first error and ignores what follows, so a builder need not test each add;
// finish reports the error.
int QFCommand::addText(const char *text)
{
    QfFrame_addText(&t_writer, text);
    return t_writer.error;
}

// The width is fixed: missing digits become leading zeros and higher bits are dropped.
int QFCommand::addHex(uint32_t value, int digits)
{
    QfFrame_addHex(&t_writer, value, digits);
    return t_writer.error;
}

// Sends two hex digits per byte, so binary data may contain the frame's own control bytes.
int QFCommand::addBytes(const void *bytes, size_t len)
{
    QfFrame_addBytes(&t_writer, bytes, len);
    return t_writer.error;
}

// Returns the frame length or a negative error. On failure the length is set to 0, so GetCmdBufLen
// does not offer a half-written frame.
int QFCommand::finish()
{
    building_ = false;
    int n = QfFrame_end(&t_writer);
    if (n < 0) {
        cmdLen_ = 0;
        return n;
    }
    cmdLen_ = n;
    // Reads the new frame back, so the field readers show the command's own fields until an answer
    // is stored.
    parse(cmd_, cmdLen_, false);
    return n;
}

// Builds a command from text fields alone. Bad arguments are refused before begin, so the object
// keeps its previous command. A null entry becomes an empty field and holds the place of those
// after it.
int QFCommand::Build(int code, const char *const *fields, int count)
{
    if (code < 0 || code > 255 || count < 0 || (count > 0 && !fields))
        return QF_ERR_ARG;
    begin(code);
    for (int i = 0; i < count; i++)
        addText(fields[i]);
    return finish();
}

// Builders without arguments share this.
#define QF_SIMPLE(name, code) \
    int QFCommand::name() { begin(code); return finish(); }

// These frames carry no fields: STX, four password characters, id, two code digits, FS, ETX and
// four check digits make 14 bytes. For CmdStart the code digits are "01".
QF_SIMPLE(CmdStart, 0x01)
QF_SIMPLE(CmdStartMonitor, 0x9B)
QF_SIMPLE(CmdGetInfo, 0x3A)
QF_SIMPLE(CmdGetSerialNo, 0x3C)
QF_SIMPLE(CmdGetParams, 0x4B)
QF_SIMPLE(CmdGetHeader, 0x47)
QF_SIMPLE(CmdGetTail, 0x49)
QF_SIMPLE(CmdPrintHeader, 0x4D)
QF_SIMPLE(CmdGetDateTime, 0x41)
QF_SIMPLE(CmdGetDocCounters, 0x3D)
QF_SIMPLE(CmdGetCurCounters, 0x35)
QF_SIMPLE(CmdGetResources, 0x36)
QF_SIMPLE(CmdReceiptClose, 0x14)
QF_SIMPLE(CmdReceiptCancel, 0x18)
QF_SIMPLE(CmdFNGetStatus, 0x71)
QF_SIMPLE(CmdFNGetTotal, 0x72)
QF_SIMPLE(CmdGetWaitDocs, 0x75)
QF_SIMPLE(CmdFNGetCommStatus, 0x50)
QF_SIMPLE(CmdFNReadOpen, 0x52)
QF_SIMPLE(CmdFNReadClose, 0x54)
QF_SIMPLE(CmdFNReadCancel, 0x55)
QF_SIMPLE(CmdOFDGetParam, 0x5A)
QF_SIMPLE(CmdNotifGetStatusSend, 0x60)
QF_SIMPLE(CmdNotifReadStart, 0x61)
QF_SIMPLE(CmdNotifReadEnd, 0x63)
QF_SIMPLE(CmdNotifReadCancel, 0x64)
QF_SIMPLE(CmdKMGetStatus, 0x20)
QF_SIMPLE(CmdKMClean, 0x23)

#undef QF_SIMPLE

int QFCommand::CmdCommandServiceMode(unsigned mode)
{
    begin(0x9A);
    // The mask fits the number to its two digits: 0x1FF goes out as "FF". A caller passing a wider
    // number gets no error.
    addHex(mode & 0xFF, 2);
    return finish();
}

// Sends three 16-bit numbers of four hex digits each: 0x3C goes out as "003C".
int QFCommand::CmdSetParams(unsigned p0, unsigned p1, unsigned p2)
{
    begin(0x4C);
    addHex(p0 & 0xFFFF, 4);
    addHex(p1 & 0xFFFF, 4);
    addHex(p2 & 0xFFFF, 4);
    return finish();
}

namespace {
// Applies the line limit, 6 for the header and 4 for the tail, before Build changes the object.
// Zero lines is valid and gives a frame without fields.
int linesCommand(QFCommand *c, int code, const char *const *lines, int count, int max)
{
    if (count < 0 || count > max || (count > 0 && !lines))
        return QF_ERR_ARG;
    return c->Build(code, lines, count);
}
}  // namespace

int QFCommand::CmdSetHeaderExt(const char *const *lines, int count)
{
    return linesCommand(this, 0x48, lines, count, 6);
}

int QFCommand::CmdSetTail(const char *const *lines, int count)
{
    return linesCommand(this, 0x4A, lines, count, 4);
}

// Needs exactly six and four characters, the widths CmdReceiptOpen also writes. Whether they are
// digits is not tested here.
int QFCommand::CmdSetDateTime(const char *date, const char *time)
{
    if (!date || !time || strlen(date) != 6 || strlen(time) != 4)
        return QF_ERR_ARG;
    begin(0x42);
    addText(date);
    addText(time);
    return finish();
}

// The tag travels in hex, not decimal: 1018 is sent as "03FA".
int QFCommand::CmdGetRegParam(unsigned tag)
{
    begin(0x3E);
    addHex(tag & 0xFFFF, 4);
    return finish();
}

// Texts may be null and then become empty fields, so the later ones keep their positions.
int QFCommand::CmdShiftOpen(const char *cashier, const char *inn, const char *msg,
                            const char *add, const char *comment)
{
    begin(0x02);
    addText(cashier);
    addText(inn);
    addText(msg);
    addText(add);
    addText(comment);
    return finish();
}

// Starts with the same four texts as CmdShiftOpen, but ends with a two-digit number in place of
// the comment.
int QFCommand::CmdShiftClose(const char *cashier, const char *inn, const char *msg,
                             const char *add, unsigned print)
{
    begin(0x31);
    addText(cashier);
    addText(inn);
    addText(msg);
    addText(add);
    addHex(print & 0xFF, 2);
    return finish();
}

int QFCommand::CmdGetMoney(unsigned kind)
{
    begin(0x34);
    addHex(kind & 0xFF, 2);
    return finish();
}

int QFCommand::CmdReceiptOpen(const struct tm *local, unsigned kind, const char *operatorName,
                              const char *operatorInn, const char *attrAdd, const char *buyer,
                              unsigned print, unsigned taxMode, const char *buyerInn,
                              const char *tags)
{
    if (!local)
        return QF_ERR_ARG;
    char date[16], time[16];
    // tm_mon counts from 0 and tm_year from 1900, so 5 March 2024 (month 2, year 124) gives
    // "050324"; 09:07 gives "0907" below.
    snprintf(date, sizeof date, "%02d%02d%02d", local->tm_mday % 100, (local->tm_mon + 1) % 100,
             local->tm_year % 100);
    snprintf(time, sizeof time, "%02d%02d", local->tm_hour % 100, local->tm_min % 100);
    begin(0x11);
    addText(date);
    addText(time);
    addHex(kind & 0xFF, 2);
    addText(operatorName);
    addText(operatorInn);
    addText(attrAdd);
    addText(buyer);
    addHex(print & 0xFF, 2);
    addHex(taxMode & 0xFF, 2);
    addText(buyerInn);
    addText(tags);
    return finish();
}

// Name, price and quantity are required; the other texts may be null. Price and quantity are sent
// just as the caller wrote them, so their number format must already be right.
int QFCommand::CmdReceiptItem(const char *name, const char *article, const char *price,
                              const char *quantity, const char *unit, unsigned tax,
                              unsigned calcMethod, unsigned calcObject, unsigned agent,
                              unsigned department, const char *departmentName, const char *tags)
{
    if (!name || !*name || !price || !*price || !quantity || !*quantity)
        return QF_ERR_ARG;
    begin(0x12);
    addText(name);
    addText(article);
    addText(price);
    addText(quantity);
    addText(unit);
    addHex(tax & 0xFF, 2);
    addHex(calcMethod & 0xFF, 2);
    addHex(calcObject & 0xFF, 2);
    addHex(agent & 0xFF, 2);
    addHex(department & 0xFF, 2);
    addText(departmentName);
    addText(tags);
    return finish();
}

// Null or empty text is accepted and sends one empty field.
int QFCommand::CmdReceiptComment(const char *text)
{
    begin(0x13);
    addText(text);
    return finish();
}

int QFCommand::CmdReceiptTotal(const char *text)
{
    begin(0x15);
    addText(text);
    return finish();
}

// Only the amount is required, and it travels as text while the type is a two-digit hex number.
int QFCommand::CmdReceiptTender(unsigned type, const char *amount, const char *text,
                                const char *comment)
{
    if (!amount || !*amount)
        return QF_ERR_ARG;
    begin(0x16);
    addHex(type & 0xFF, 2);
    addText(amount);
    addText(text);
    addText(comment);
    return finish();
}

// An empty value is allowed and sends an empty field; only null is refused.
int QFCommand::CmdReceiptAddTLV(unsigned tag, const char *value)
{
    if (!value)
        return QF_ERR_ARG;
    begin(0x17);
    addHex(tag & 0xFFFF, 4);
    addText(value);
    return finish();
}

// The number uses all 32 bits, hence eight digits and no mask: 1234 goes out as "000004D2".
int QFCommand::CmdFNGetDoc(uint32_t number, unsigned mode)
{
    begin(0x74);
    addHex(number, 8);
    addHex(mode & 0xFF, 2);
    return finish();
}

int QFCommand::CmdFNSetConnStatus(unsigned connected)
{
    begin(0x51);
    addHex(connected & 0xFF, 2);
    return finish();
}

// Both numbers are cut to 16 bits, so callers must keep them below 0x10000.
int QFCommand::CmdFNRead(unsigned offset, unsigned length)
{
    begin(0x53);
    addHex(offset & 0xFFFF, 4);
    addHex(length & 0xFFFF, 4);
    return finish();
}

// The length field counts raw bytes, not digits: three bytes give "0003" and then six hex digits.
// Twice the length plus the rest of the frame must fit QF_FRAME_MAX, or finish returns
// QF_ERR_OVERFLOW.
int QFCommand::CmdFNSaveScript(const void *answer, size_t length)
{
    if (!answer || length == 0)
        return QF_ERR_ARG;
    begin(0x56);
    addHex((uint32_t)length & 0xFFFF, 4);
    addBytes(answer, length);
    return finish();
}

// The host must not be empty. The four numbers are cut to 16 bits and sent in hex, so port 7777
// goes out as "1E61".
int QFCommand::CmdOFDSetParam(const char *host, unsigned port, unsigned period, unsigned recv,
                              unsigned send)
{
    if (!host || !*host)
        return QF_ERR_ARG;
    begin(0x5B);
    addText(host);
    addHex(port & 0xFFFF, 4);
    addHex(period & 0xFFFF, 4);
    addHex(recv & 0xFFFF, 4);
    addHex(send & 0xFFFF, 4);
    return finish();
}

int QFCommand::CmdOFDGetParamExt(unsigned server)
{
    begin(0x5C);
    addHex(server & 0xFF, 2);
    return finish();
}

// The server number is the last argument but the first field; after it come the fields of
// CmdOFDSetParam in the same order.
int QFCommand::CmdOFDSetParamExt(const char *host, unsigned port, unsigned period,
                                 unsigned recv, unsigned send, unsigned server)
{
    if (!host || !*host)
        return QF_ERR_ARG;
    begin(0x5D);
    addHex(server & 0xFF, 2);
    addText(host);
    addHex(port & 0xFFFF, 4);
    addHex(period & 0xFFFF, 4);
    addHex(recv & 0xFFFF, 4);
    addHex(send & 0xFFFF, 4);
    return finish();
}

// Has the same two fields and limits as CmdFNRead, under another command code.
int QFCommand::CmdNotifReadData(unsigned offset, unsigned length)
{
    begin(0x62);
    addHex(offset & 0xFFFF, 4);
    addHex(length & 0xFFFF, 4);
    return finish();
}

// Sends no length field, unlike CmdFNSaveScript; the size follows from the number of hex digits.
int QFCommand::CmdNotifReceiptSend(const void *receipt, size_t length)
{
    if (!receipt || length == 0)
        return QF_ERR_ARG;
    begin(0x65);
    addBytes(receipt, length);
    return finish();
}

int QFCommand::CmdNotifAutoReadStart(unsigned mode)
{
    begin(0x66);
    addHex(mode & 0xFF, 2);
    return finish();
}

int QFCommand::CmdKMSaveCheckResult(unsigned flag)
{
    begin(0x22);
    addHex(flag & 0xFF, 2);
    return finish();
}

// Quantity and lot size are texts; null leaves the field empty but in its place.
int QFCommand::CmdKMCreateNotif(unsigned plannedStatus, unsigned unit, const char *quantity,
                                const char *lotSize, unsigned exchangeDisabled)
{
    begin(0x24);
    addHex(plannedStatus & 0xFF, 2);
    addHex(unit & 0xFF, 2);
    addText(quantity);
    addText(lotSize);
    addHex(exchangeDisabled & 0xFF, 2);
    return finish();
}

int QFCommand::CmdKMSendOISMResp(const void *body, size_t length)
{
    if (!body || length == 0)
        return QF_ERR_ARG;
    begin(0x25);
    addBytes(body, length);
    return finish();
}

// The code goes as hex, so a byte equal to a frame mark cannot cut the field. The other two go as
// text, where such a byte makes finish return QF_ERR_ARG; null gives an empty field.
int QFCommand::CmdKMCheck(unsigned tailKind, const void *code, size_t length, const char *ai91,
                          const char *ai92)
{
    if (!code || length == 0)
        return QF_ERR_ARG;
    begin(0x26);
    addHex(tailKind & 0xFF, 2);
    addBytes(code, length);
    addText(ai91);
    addText(ai92);
    return finish();
}

// Fields follow the order of the arguments. Both reserved values are sent as given, not forced to
// zero.
int QFCommand::CmdKMTransfer(unsigned ffdTag, const void *code, size_t length,
                             unsigned idPartLength, unsigned reserved1, unsigned tailKind,
                             unsigned plannedStatus, unsigned reserved2, unsigned status)
{
    if (!code || length == 0)
        return QF_ERR_ARG;
    begin(0x27);
    addHex(ffdTag & 0xFFFF, 4);
    addBytes(code, length);
    addHex(idPartLength & 0xFF, 2);
    addHex(reserved1 & 0xFF, 2);
    addHex(tailKind & 0xFF, 2);
    addHex(plannedStatus & 0xFF, 2);
    addHex(reserved2 & 0xFF, 2);
    addHex(status & 0xFF, 2);
    return finish();
}

// Only mode 4 insists on a body. Other modes still send one if given; without it the field is left
// out altogether rather than sent empty, so the frame has a single field.
int QFCommand::CmdServiceUpdateKeys(unsigned mode, const void *body, size_t length)
{
    if (mode == 4 && (!body || length == 0))
        return QF_ERR_ARG;
    begin(0x9E);
    addHex(mode & 0xFF, 2);
    if (body && length)
        addBytes(body, length);
    return finish();
}
