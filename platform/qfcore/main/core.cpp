// The cash register's commands: one handler per command code, answering with the codec.
// Amounts are kept as integer kopecks and quantities as exact fractions, so every sum the
// program reads back can be checked to the kopeck. Every change of state is saved at once
// (Store_save) like a real FN commits its records.
#include "core.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/qf/qfframe.h"

// Holds the whole state of the register, which every command reads and most change. Core_command
// takes one request frame, parses it, checks the password and sends it to a handler, which tests
// its preconditions, changes the state and writes its fields into a scratch answer. The state is
// then saved if a handler marked it changed, and the final answer is built with the statuses as
// they stand after the command. A receipt moves through docState from opening to items, total,
// payment and closing, and closing turns it into an archived document that waits for the OFD's
// acknowledgement.
CoreState g_core;

namespace {

CoreState &S = g_core;
// Set by handlers after they change the state. Core_command clears it before the dispatch and
// calls Store_save once afterwards, so a handler that leaves it unset, such as cmdFnReadOpen, does
// not trigger that save.
bool g_dirty;
// Feeds bit 0x100 of the dynamic status. It is kept apart from g_core and is set by cmdStart.
bool g_sessionStarted;

// ---- texts and numbers ----------------------------------------------------------------------

struct Fields {
    const uint8_t *f;
    QfFrameView v;
    std::string text(int n) const   // 1-based
    {
        if (n < 1 || n > v.fieldCount)
            return std::string();
        return std::string((const char *)f + v.off[n - 1], (size_t)v.flen[n - 1]);
    }
    uint32_t hex(int n) const
    {
        if (n < 1 || n > v.fieldCount)
            return 0;
        return QfFrame_hexValue(f + v.off[n - 1], v.flen[n - 1]);
    }
    // Decodes a field of hex digit pairs. Decoding stops at the first pair that is not hex, and an
    // odd last digit is ignored: "01040" gives the two bytes 01 04. Callers treat an empty result
    // as a bad parameter.
    std::vector<uint8_t> bytes(int n) const
    {
        std::vector<uint8_t> out;
        std::string t = text(n);
        for (size_t i = 0; i + 1 < t.size(); i += 2) {
            int h = QfFrame_hexDigit((uint8_t)t[i]), l = QfFrame_hexDigit((uint8_t)t[i + 1]);
            if (h < 0 || l < 0)
                break;
            out.push_back((uint8_t)(h << 4 | l));
        }
        return out;
    }
    int count() const { return v.fieldCount; }
};

// "123", "123.4", "123.45" -> kopecks. No sign, no more than two fraction digits.
bool parseMoney(const std::string &t, int64_t *out)
{
    int64_t whole = 0, frac = 0;
    size_t i = 0;
    int digits = 0, fd = 0;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; i++, digits++) {
        // Tested before the multiplication, so that neither this step nor the later conversion to
        // kopecks can overflow 64 bits.
        if (whole > 100000000000LL)
            return false;
        whole = whole * 10 + (t[i] - '0');
    }
    if (i < t.size() && (t[i] == '.' || t[i] == ',')) {
        for (i++; i < t.size() && t[i] >= '0' && t[i] <= '9'; i++, fd++) {
            if (fd >= 2)
                return false;
            frac = frac * 10 + (t[i] - '0');
        }
    }
    // The whole text must have been consumed, and at least one digit must precede the separator:
    // "12." is taken as 12.00, but ".5" is refused.
    if (i != t.size() || digits == 0)
        return false;
    // A single fraction digit means tens of kopecks: "12.5" has frac 5, which becomes 50, and the
    // result is 1250.
    if (fd == 1)
        frac *= 10;
    *out = whole * 100 + frac;
    return true;
}

// Quantity "1", "0.250" (up to three decimals) or "a/b": numerator and denominator.
bool parseQuantity(const std::string &t, int64_t *num, int64_t *den)
{
    size_t slash = t.find('/');
    if (slash != std::string::npos) {
        int64_t a = 0, b = 0;
        for (size_t i = 0; i < slash; i++) {
            if (t[i] < '0' || t[i] > '9' || a > 100000000)
                return false;
            a = a * 10 + (t[i] - '0');
        }
        for (size_t i = slash + 1; i < t.size(); i++) {
            if (t[i] < '0' || t[i] > '9' || b > 100000000)
                return false;
            b = b * 10 + (t[i] - '0');
        }
        // Both sides of the slash need digits, and a zero denominator is refused because
        // cmdReceiptItem divides by it.
        if (slash == 0 || slash + 1 == t.size() || b == 0)
            return false;
        *num = a;
        *den = b;
        return true;
    }
    // The decimal form gathers all digits into one integer and counts those after the separator:
    // "0.250" gives 250 over 1000 and "1.5" gives 15 over 10. The fraction is not reduced, as only
    // its ratio matters to the sum.
    int64_t v = 0;
    size_t i = 0;
    int digits = 0, fd = 0;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; i++, digits++) {
        if (v > 100000000)
            return false;
        v = v * 10 + (t[i] - '0');
    }
    if (i < t.size() && (t[i] == '.' || t[i] == ',')) {
        for (i++; i < t.size() && t[i] >= '0' && t[i] <= '9'; i++, fd++) {
            if (fd >= 3)
                return false;
            v = v * 10 + (t[i] - '0');
        }
    }
    if (i != t.size() || digits == 0)
        return false;
    int64_t den10 = 1;
    for (int k = 0; k < fd; k++)
        den10 *= 10;
    *num = v;
    *den = den10;
    return true;
}

// The sign is written separately because integer division would lose it for amounts below one
// rouble: -5 kopecks gives "-0.05", where -5 / 100 alone is 0.
std::string money(int64_t k)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%s%lld.%02lld", k < 0 ? "-" : "", (long long)((k < 0 ? -k : k) / 100),
             (long long)((k < 0 ? -k : k) % 100));
    return buf;
}

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
// Formats into a fixed buffer, so a result longer than 511 bytes is cut there.
std::string fmt(const char *f, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// "LEFT ... RIGHT" on one tape line of 40 characters (CP1251: one byte a character).
std::string twoCols(const std::string &l, const std::string &r)
{
    const size_t width = 40;
    std::string out = l;
    // Text too long for the line is never cut; the parts are joined by one space and the line runs
    // over the width. With 4 and 6 bytes the gap is 30 spaces; with 20 and 20 it is one space and
    // the line has 41 bytes.
    if (out.size() + r.size() + 1 > width)
        out += ' ';
    else
        out.append(width - out.size() - r.size(), ' ');
    return out + r;
}

std::string dateTimeText(long t)
{
    time_t tt = (time_t)t;
    struct tm tm;
    localtime_r(&tt, &tm);
    return fmt("%02d%02d%02d%02d%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year % 100, tm.tm_hour,
               tm.tm_min);
}

std::string printedDateTime(const std::string &dt)   // "DDMMYYHHMM" -> "DD.MM.YY HH:MM"
{
    if (dt.size() != 10)
        return dt;
    return dt.substr(0, 2) + "." + dt.substr(2, 2) + "." + dt.substr(4, 2) + " " + dt.substr(6, 2) +
           ":" + dt.substr(8, 2);
}

// Builds the status word sent in each answer header: the receipt stage in the low three bits and
// one flag bit for each other condition. It is computed on each call, so it shows the state at
// that moment.
int dynStatus()
{
    int d = S.docState & 7;
    if (g_sessionStarted)
        d |= 0x100;
    if (S.shiftOpen)
        d |= 0x800;
    if (S.noExchange)
        d |= 0x2000;
    if (S.docs.size() >= 250000)
        d |= 0x8000;
    return d;
}

// ---- answers --------------------------------------------------------------------------------

struct Answer {
    QfWriter w;
    // Writes the answer header. The statuses are sampled here, which is why Core_command begins a
    // second answer once the handler has finished.
    void begin(uint8_t *out, int size, int id, int code, int mainError, int sub = 0)
    {
        QfFrame_beginAnswer(&w, out, size, (uint8_t)id, code, S.hardStatus, dynStatus(),
                            mainError, sub);
    }
    Answer &t(const std::string &s) { QfFrame_addTextLen(&w, s.data(), s.size()); return *this; }
    Answer &h(uint32_t v, int digits) { QfFrame_addHex(&w, v, digits); return *this; }
    Answer &b(const uint8_t *p, size_t n) { QfFrame_addBytes(&w, p, n); return *this; }
};

// What a handler receives: the request, the answer to fill and the error to report. A nonzero err
// makes Core_command drop any fields the handler wrote.
struct Ctx {
    const Fields &in;
    Answer &a;
    int err = 0;     // main error of the answer (set before any field is added)
    int sub = 0;
};

// Checks the paper and sets the error itself, so a handler only has to return on false. Handlers
// call it before they change the state, which lets the same command be repeated once paper is
// back.
bool printerReady(Ctx &c)
{
    if (S.paperState == 0)
        return true;
    c.err = S.paperState == 2 ? 0x19 : 0x28;
    return false;
}

void printHeader()
{
    std::string t;
    for (const std::string &l : S.header)
        t += l + "\n";
    Tape_writeCp1251(t);
    if (!S.headerBitmap.empty())
        Tape_printBitmap(S.headerBitmap.c_str());
}

// The end of a document: the receipt's closing lines (receipts only), the cut, the feed.
void printTail(bool receiptLines)
{
    std::string t;
    if (receiptLines)
        for (const std::string &l : S.tail)
            t += l + "\n";
    t += "----------------------------------------\n";
    for (int i = 0; i < S.prnParam.lineFeed; i++)
        t += "\n";
    Tape_writeCp1251(t);
}

// Builds the closing block of a printed document. The number, sign and time come from d, but the
// shift number and registration data come from the current state, so it suits a document that has
// just been added.
std::string fiscalLines(const FnDoc &d)
{
    std::string t;
    t += twoCols("ДАТА " + printedDateTime(d.dateTime), "СМЕНА " + std::to_string(S.shiftNumber)) + "\n";
    t += twoCols("ЗН ККТ", S.kktSerial) + "\n";
    t += twoCols("РН ККТ", S.regNumber) + "\n";
    t += twoCols("ИНН", S.inn) + "\n";
    t += twoCols("ФН", S.fnSerial) + "\n";
    t += twoCols("ФД", std::to_string(d.number)) + "\n";
    t += twoCols("ФП", std::to_string(d.sign)) + "\n";
    return t;
}

// Adds a fiscal document to the archive (number, time, sign, FN message) and returns it.
FnDoc &addDoc(int type, int kind, int64_t sum)
{
    FnDoc d;
    d.number = ++S.lastDoc;
    d.type = type;
    d.kind = kind;
    d.dateTime = dateTimeText(Core_now());
    d.sum = sum;
    d.sign = FnMsg_sign(d, S);
    d.message = FnExchange_ofdMessage(d, S);
    S.docs.push_back(d);
    g_dirty = true;
    return S.docs.back();
}

uint32_t waitingCount()
{
    uint32_t n = 0;
    for (const FnDoc &d : S.docs)
        if (!d.acked)
            n++;
    return n;
}

// Documents are scanned in the order they were added, so the oldest unacknowledged one is
// delivered first and keeps coming back until it is acknowledged.
const FnDoc *firstWaiting()
{
    for (const FnDoc &d : S.docs)
        if (!d.acked)
            return &d;
    return nullptr;
}

FnDoc *findDoc(uint32_t number)
{
    for (FnDoc &d : S.docs)
        if (d.number == number)
            return &d;
    return nullptr;
}

const char *kindTitle(int kind)
{
    switch (kind) {
    case 1: return "ПРИХОД";
    case 2: return "ВОЗВРАТ ПРИХОДА";
    case 3: return "РАСХОД";
    default: return "ВОЗВРАТ РАСХОДА";
    }
}

const char *rateName(int tax)
{
    static const char *const kNames[6] = {"НДС 20%", "НДС 10%", "НДС 20/120", "НДС 10/110",
                                          "НДС 0%", "БЕЗ НДС"};
    // A rate code outside 1..6 is printed as the sixth name, so the index stays within the table.
    return kNames[(tax >= 1 && tax <= 6 ? tax : 6) - 1];
}

const char *methodName(int calcMethod)
{
    static const char *const kNames[7] = {"ПРЕДОПЛАТА 100%", "ПРЕДОПЛАТА", "АВАНС", "ПОЛНЫЙ РАСЧЕТ",
                                          "ЧАСТИЧНЫЙ РАСЧЕТ И КРЕДИТ", "ПЕРЕДАЧА В КРЕДИТ",
                                          "ОПЛАТА КРЕДИТА"};
    // Relies on FnMsg_settlementMethod returning 1..7, because the result indexes the table
    // without another check.
    return kNames[FnMsg_settlementMethod(calcMethod) - 1];
}

std::string subjectName(int calcObject)
{
    static const char *const kNames[13] = {
        "ТОВАР", "ПОДАКЦИЗНЫЙ ТОВАР", "РАБОТА", "УСЛУГА", "СТАВКА АЗАРТНОЙ ИГРЫ",
        "ВЫИГРЫШ АЗАРТНОЙ ИГРЫ", "ЛОТЕРЕЙНЫЙ БИЛЕТ", "ВЫИГРЫШ ЛОТЕРЕИ", "ПРЕДОСТАВЛЕНИЕ РИД",
        "ПЛАТЕЖ", "АГЕНТСКОЕ ВОЗНАГРАЖДЕНИЕ", "СОСТАВНОЙ ПРЕДМЕТ РАСЧЕТА", "ИНОЙ ПРЕДМЕТ РАСЧЕТА"};
    int code = FnMsg_settlementSubject(calcObject);
    return code <= 13 ? kNames[code - 1] : "ПРЕДМЕТ РАСЧЕТА " + std::to_string(code);
}

const char *taxSystemName(unsigned bit)
{
    switch (bit) {
    case 2: return "УСН ДОХОД";
    case 4: return "УСН ДОХОД-РАСХОД";
    case 8: return "ЕНВД";
    case 16: return "ЕСХН";
    case 32: return "ПСН";
    default: return "ОСН";
    }
}

const char *const kPayNames[5] = {"НАЛИЧНЫМИ", "БЕЗНАЛИЧНЫМИ", "ПРЕДВАРИТЕЛЬНАЯ ОПЛАТА",
                                  "ПОСТОПЛАТА (КРЕДИТ)", "ИНАЯ ФОРМА ОПЛАТЫ"};

// ---- commands -------------------------------------------------------------------------------

void cmdStart(Ctx &c)
{
    // While any fwSub bit is set the session is refused, and the bits go back as the sub-code.
    // cmdServiceMode is the handler that clears them.
    if (S.fwSub) {
        c.err = 0x44;
        c.sub = S.fwSub;
        return;
    }
    g_sessionStarted = true;
}

// Mode 0 and mode 1 clear different bits, so both may be needed before cmdStart succeeds: from
// fwSub 0x07, mode 0 leaves 0x06 and mode 1 then leaves 0.
void cmdServiceMode(Ctx &c)
{
    unsigned mode = c.in.hex(1);
    if (mode == 0)
        S.fwSub &= ~0x01;
    else if (mode == 1)
        S.fwSub &= ~(0x02 | 0x04 | 0x10);
    else
        c.err = 0x02;
    g_dirty = true;
}

void cmdGetInfo(Ctx &c)
{
    c.a.t(S.kktType).t(S.ctrlSerial).t(S.kktSerial).t(S.regNumber).t(S.inn).t(S.fwVersion);
}

void cmdSetParams(Ctx &c)
{
    for (int i = 0; i < 3; i++)
        S.params[i] = (uint16_t)c.in.hex(i + 1);
    g_dirty = true;
}

void cmdSetLines(Ctx &c, std::vector<std::string> &lines, int max)
{
    // The count is checked before the old lines are cleared, so a refused command leaves the
    // stored text as it was.
    if (c.in.count() < 1 || c.in.count() > max) {
        c.err = 0x02;
        return;
    }
    lines.clear();
    for (int i = 1; i <= c.in.count(); i++)
        lines.push_back(c.in.text(i));
    g_dirty = true;
}

void cmdPrintHeader(Ctx &c)
{
    if (!printerReady(c))
        return;
    printHeader();
}

void cmdGetDateTime(Ctx &c)
{
    std::string dt = dateTimeText(Core_now());
    c.a.t(dt.substr(0, 6)).t(dt.substr(6, 4));
}

void cmdSetDateTime(Ctx &c)
{
    std::string d = c.in.text(1), t = c.in.text(2);
    // The clock may move only while the shift is closed, since the age of an open shift is
    // measured as Core_now() minus shiftOpenedAt.
    if (S.shiftOpen) {
        c.err = 0x0A;
        return;
    }
    struct tm tm = {};
    if (d.size() != 6 || t.size() != 4 ||
        sscanf(d.c_str(), "%2d%2d%2d", &tm.tm_mday, &tm.tm_mon, &tm.tm_year) != 3 ||
        sscanf(t.c_str(), "%2d%2d", &tm.tm_hour, &tm.tm_min) != 2 || tm.tm_mon < 1 ||
        tm.tm_mon > 12 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59) {
        c.err = 0x02;
        return;
    }
    // struct tm counts months from 0 and years from 1900, so month 3 becomes 2 and year 25 becomes
    // 125. The negative tm_isdst lets mktime decide whether summer time applies.
    tm.tm_mon -= 1;
    tm.tm_year += 100;
    tm.tm_isdst = -1;
    time_t target = mktime(&tm);
    // The system clock is left alone; only the difference to it is stored, and Core_now adds it
    // back on every reading.
    S.clockOffset = (long)(target - time(nullptr));
    g_dirty = true;
}

void cmdGetRegParam(Ctx &c)
{
    // The tag number arrives in hex and is compared with its decimal value: the field "4B9"
    // selects 1209.
    switch (c.in.hex(1)) {
    case 1209: c.a.h((uint32_t)S.ffd, 2); break;
    case 1290: c.a.h(S.reg1290 | (S.marking ? 0x100u : 0u), 8); break;
    case 1207: case 1193: case 1126: case 1221: c.a.h(0, 2); break;
    default: c.err = 0x02; break;
    }
}

// Requires the shift to be in the given state and no receipt to be open. The parameter also
// selects the error: 0x0B when an open shift was needed, 0x0A when a closed one was.
bool needShift(Ctx &c, bool open)
{
    if (S.shiftOpen != open) {
        c.err = open ? 0x0B : 0x0A;
        return false;
    }
    if (S.docState != 0) {
        c.err = 0x20;
        return false;
    }
    return true;
}

void cmdShiftOpen(Ctx &c)
{
    if (!needShift(c, false) || !printerReady(c))
        return;
    // The new shift number and the cleared counters are set before addDoc, because the report is
    // signed and encoded from this state. The cash in the drawer is not reset and carries over
    // from shift to shift.
    S.shiftOpen = true;
    S.shiftOpenedAt = Core_now();
    S.shiftNumber++;
    S.totalShifts++;
    S.receiptsInShift = 0;
    memset(S.counters, 0, sizeof S.counters);
    for (int i = 0; i < 26; i++)
        S.money[i] = 0;
    S.operatorName = c.in.text(1);
    S.operatorInn = c.in.text(2);
    FnDoc &d = addDoc(2, 0, 0);
    S.counters[0]++;
    printHeader();
    std::string t = "ОТЧЕТ ОБ ОТКРЫТИИ СМЕНЫ\n";
    t += twoCols("КАССИР", S.operatorName) + "\n";
    for (int i = 3; i <= 5; i++)
        if (!c.in.text(i).empty())
            t += c.in.text(i) + "\n";
    Tape_writeCp1251(t + fiscalLines(d));
    printTail(false);
    c.a.h(S.shiftNumber, 4).h(d.number, 8).h(d.sign, 8);
}

void cmdShiftClose(Ctx &c)
{
    if (!needShift(c, true))
        return;
    // Without the print flag the shift can be closed even when the printer has no paper, as the
    // printer is then not asked.
    bool print = c.in.hex(5) != 0;
    if (print && !printerReady(c))
        return;
    S.shiftOpen = false;
    // Taken before addDoc puts the closing report into the archive, so the report does not count
    // itself.
    uint32_t waiting = FnMsg_waiting(S).count;   // as the report states it
    FnDoc &d = addDoc(5, 0, 0);
    if (print) {
        printHeader();
        std::string t = "ОТЧЕТ О ЗАКРЫТИИ СМЕНЫ\n";
        t += twoCols("КАССИР", c.in.text(1)) + "\n";
        t += twoCols("ЧЕКОВ ЗА СМЕНУ", std::to_string(S.receiptsInShift)) + "\n";
        t += twoCols("ПРИХОД", money(S.money[20])) + "\n";
        t += twoCols("ВОЗВРАТ ПРИХОДА", money(S.money[21])) + "\n";
        t += twoCols("НАЛИЧНЫХ В КАССЕ", money(S.cashInDrawer)) + "\n";
        t += twoCols("НЕПЕРЕДАННЫХ ФД", std::to_string(waiting)) + "\n";
        Tape_writeCp1251(t + fiscalLines(d));
        printTail(false);
    }
    c.a.h(S.shiftNumber, 4).h(d.number, 8).h(d.sign, 8);
}

void cmdGetMoney(Ctx &c)
{
    // The 26 registers go out in index order, followed by the drawer. cmdReceiptClose defines what
    // each index below 24 holds.
    for (int i = 0; i < 26; i++)
        c.a.t(money(S.money[i]));
    c.a.t(money(S.cashInDrawer));
}

void cmdReceiptOpen(Ctx &c)
{
    if (!needShift(c, true))
        return;
    // A shift of exactly 24 hours, 86400 seconds, still accepts a receipt; one second more is
    // refused.
    if (Core_now() - S.shiftOpenedAt > 24 * 3600) {
        c.err = 0x0C;   // the shift must be closed first
        return;
    }
    unsigned kind = c.in.hex(3);
    // Maps the request's kind to the one used in documents, where the two middle values change
    // places: request 1, an expense, is stored as 3, and request 2, a sale return, as 2.
    static const int kFnKind[4] = {1, 3, 2, 4};   // sale, expense, sale return, expense return
    if (kind > 3) {
        c.err = 0x02;
        return;
    }
    S.docState = 1;
    S.receiptKind = kFnKind[kind];
    S.operatorName = c.in.text(4);
    S.operatorInn = c.in.text(5);
    S.tags = c.in.text(11);
    S.printReceipt = c.in.hex(8) != 0;
    S.taxMode = c.in.hex(9);
    S.kmCodes.clear();
    S.buyerContact.clear();
    S.items.clear();
    S.lines.clear();
    S.total = S.change = 0;
    memset(S.paid, 0, sizeof S.paid);
    g_dirty = true;
    // This is a forecast of the document number, which is assigned only when the receipt closes.
    // Just the low 16 bits are sent, so after document 65535 the answer is 0.
    c.a.h((S.lastDoc + 1) & 0xFFFF, 4);
}

// Checks the receipt's stage against a permitted range. The stages are 0 for no receipt, 1 opened,
// 2 with items, 3 totalled and 4 with a payment; error 0x21 means no receipt is open and 0x22 that
// the command came at the wrong stage.
bool needDoc(Ctx &c, int lo, int hi)
{
    if (S.docState == 0) {
        c.err = 0x21;
        return false;
    }
    if (S.docState < lo || S.docState > hi) {
        c.err = 0x22;
        return false;
    }
    return true;
}

void cmdReceiptItem(Ctx &c)
{
    if (!needDoc(c, 1, 2))
        return;
    ReceiptItem it;
    int64_t num, den;
    it.name = c.in.text(1);
    it.quantity = c.in.text(4);
    if (it.name.empty() || !parseMoney(c.in.text(3), &it.price) ||
        !parseQuantity(it.quantity, &num, &den) || num == 0) {
        c.err = 0x02;
        return;
    }
    // price x quantity, rounded half up to the kopeck
    it.sum = (it.price * num * 2 + den) / (den * 2);
    // The total may reach 999999999.99. The check comes before the item is stored, so a refused
    // item leaves the receipt unchanged.
    if (S.total + it.sum > 99999999999LL) {
        c.err = 0x29;
        return;
    }
    it.tax = (int)c.in.hex(6);
    it.calcMethod = (int)c.in.hex(7);
    it.calcObject = (int)c.in.hex(8);
    it.unit = c.in.text(5);
    it.tags = c.in.text(12);
    S.items.push_back(it);
    // Items and comments share one list so that the receipt prints them in the order they came. An
    // item is entered as the byte 01 and its index in S.items, so the third item is 01 followed by
    // "2"; cmdReceiptClose looks it up again.
    S.lines.push_back("\x01" + std::to_string(S.items.size() - 1));
    S.total += it.sum;
    S.docState = 2;
    g_dirty = true;
    c.a.t(money(it.sum)).t(money(S.total));
}

void cmdReceiptComment(Ctx &c)
{
    if (!needDoc(c, 1, 4))
        return;
    S.lines.push_back(c.in.text(1));
    g_dirty = true;
}

int64_t paidTotal()
{
    int64_t p = 0;
    for (int64_t v : S.paid)
        p += v;
    return p;
}

// Moves the receipt to stage 3, after which cmdReceiptItem refuses further items. It may be
// repeated until the first payment is made.
void cmdReceiptTotal(Ctx &c)
{
    if (!needDoc(c, 2, 3))
        return;
    if (!c.in.text(1).empty())
        S.lines.push_back(c.in.text(1));
    S.docState = 3;
    g_dirty = true;
    c.a.t(money(S.total));
}

void cmdReceiptTender(Ctx &c)
{
    if (!needDoc(c, 3, 4))
        return;
    unsigned type = c.in.hex(1) & 0x7F;
    int64_t amount;
    if (type > 4 || !parseMoney(c.in.text(2), &amount)) {
        c.err = 0x02;
        return;
    }
    int64_t rest = S.total - paidTotal();
    if (rest < 0)
        rest = 0;
    // Only cash, type 0, may exceed what is left to pay, because only cash gives change.
    if (type != 0 && amount > rest) {
        c.err = 0x26;
        return;
    }
    int64_t change = 0;
    // Only the part that covers the receipt is recorded as paid. With 100.00 left and 150.00 in
    // cash, paid[0] grows by 100.00 and the change is 50.00, so the payments never add up to more
    // than the total.
    if (amount > rest) {
        change = amount - rest;
        amount = rest;
    }
    // a cash refund cannot pay out more than the drawer holds
    if (type == 0 && (S.receiptKind == 2 || S.receiptKind == 3) && amount > S.cashInDrawer) {
        c.err = 0x11;
        return;
    }
    S.paid[type] += amount;
    S.change += change;
    if (!c.in.text(4).empty())
        S.lines.push_back(c.in.text(4));
    S.docState = 4;
    g_dirty = true;
    c.a.t(money(S.total - paidTotal())).t(money(change));
}

void cmdReceiptAddTlv(Ctx &c)
{
    if (!needDoc(c, 1, 4))
        return;
    // Tag 1008 is the only one kept, and it ends up on the printed receipt as the buyer's address.
    // Other tags are accepted without being stored.
    if (c.in.hex(1) == 1008)
        S.buyerContact = c.in.text(2);
    g_dirty = true;
}

void cmdReceiptClose(Ctx &c)
{
    if (!needDoc(c, 3, 4))
        return;
    if (paidTotal() < S.total) {
        c.err = 0x24;
        return;
    }
    // This is the last check that can refuse the receipt. From addDoc on, the document is in the
    // archive and has its number, so everything that could fail comes earlier, and a refusal
    // leaves the receipt open for another attempt.
    if (!printerReady(c))
        return;
    FnDoc &d = addDoc(3, S.receiptKind, S.total);
    S.receiptsInShift++;
    S.totalReceipts++;
    S.counters[0]++;
    S.counters[1]++;
    // Each kind of receipt has its own counter, 8 to 11. Counter 0 counts documents together with
    // the shift report, and counter 1 counts receipts of all kinds.
    static const int kCounter[5] = {0, 8, 9, 10, 11};
    S.counters[kCounter[S.receiptKind]]++;
    int op = S.receiptKind - 1;   // 0 sale, 1 sale return, 2 expense, 3 expense return
    for (int p = 0; p < 5; p++) {
        // The first 20 registers are five payment forms of four kinds each, at 4 * p + op. A
        // non-cash sale return has p 1 and op 1 and goes to register 5, while its total goes to
        // register 21.
        int idx = p == 0 ? op : p == 1 ? 4 + op : 4 * p + op;
        S.money[idx] += S.paid[p];
    }
    S.money[20 + op] += S.total;
    // Sales and expense returns bring cash in; the other two kinds pay it out. Change needs no
    // correction here because cmdReceiptTender has already left it out of paid[0].
    S.cashInDrawer += (op == 0 || op == 3) ? S.paid[0] : -S.paid[0];

    printHeader();
    std::string t = "КАССОВЫЙ ЧЕК\n";
    t += std::string(kindTitle(S.receiptKind)) + "\n";
    t += twoCols("ЧЕК " + std::to_string(S.receiptsInShift), "СМЕНА " + std::to_string(S.shiftNumber)) + "\n";
    for (const std::string &l : S.lines) {
        if (!l.empty() && l[0] == '\x01') {
            const ReceiptItem &it = S.items[(size_t)atoi(l.c_str() + 1)];
            t += it.name + "\n";
            t += twoCols("  " + it.quantity + " X " + money(it.price), "=" + money(it.sum)) + "\n";
            t += twoCols("  " + std::string(methodName(it.calcMethod)), subjectName(it.calcObject)) + "\n";
            t += "  " + std::string(rateName(it.tax)) + "\n";
            if (!it.unit.empty())
                t += "  МЕРА " + it.unit + "\n";
            if (!it.tags.empty())
                t += "  РЕКВ " + it.tags + "\n";
        } else {
            t += l + "\n";
        }
    }
    t += twoCols("ИТОГ", "=" + money(S.total)) + "\n";
    for (int p = 0; p < 5; p++)
        if (S.paid[p] || (p == 0 && S.change))
            t += twoCols(kPayNames[p], "=" + money(S.paid[p] + (p == 0 ? S.change : 0))) + "\n";
    if (S.change)
        t += twoCols("СДАЧА", "=" + money(S.change)) + "\n";
    FnVat vat = FnMsg_vat(S);
    // By rate code 1..6, as FnMsg_vat sums them.
    static const char *const kVatNames[6] = {"СУММА НДС 20%", "СУММА НДС 10%", "СУММА НДС 20/120",
                                             "СУММА НДС 10/110", "СУММА С НДС 0%", "СУММА БЕЗ НДС"};
    for (int i = 0; i < 6; i++)
        if (vat.present[i])
            t += twoCols(kVatNames[i], "=" + money(vat.sum[i])) + "\n";
    t += twoCols("СНО", taxSystemName(FnMsg_taxSystem(S.taxMode))) + "\n";
    if (!S.operatorName.empty())
        t += twoCols("КАССИР", S.operatorName) + "\n";
    if (!S.buyerContact.empty())
        t += twoCols("ЭЛ. АДР. ПОКУПАТЕЛЯ", S.buyerContact) + "\n";
    t += twoCols("САЙТ ФНС", "www.nalog.gov.ru") + "\n";
    // Only the printing is optional; the document has been archived and counted by now either way.
    if (S.printReceipt && S.printMode != 1) {
        Tape_writeCp1251(t + fiscalLines(d));
        Tape_printQr(Tape_receiptQrText(d, S.fnSerial));
        printTail(true);
    }
    if (S.marking && !S.kmCodes.empty()) {
        // the notification of this sale for the OISM: document number and every code
        FnNotif n;
        n.number = ++S.lastNotif;
        std::vector<uint8_t> body;
        // Tags, lengths and the document number are written low byte first: tag 1040 becomes 10
        // 04, its length 04 00, and document 258 becomes 02 01 00 00.
        auto put16 = [&](unsigned v) { body.push_back((uint8_t)v); body.push_back((uint8_t)(v >> 8)); };
        put16(1040);
        put16(4);
        for (int i = 0; i < 4; i++)
            body.push_back((uint8_t)(d.number >> (8 * i)));
        for (const std::string &code : S.kmCodes) {
            put16(2000);
            put16((unsigned)code.size());
            body.insert(body.end(), code.begin(), code.end());
        }
        n.message = body;
        S.notifs.push_back(n);
    }
    // The items and codes can go only now, because addDoc, the VAT sums and the notification above
    // all read them.
    S.kmCodes.clear();
    S.docState = 0;
    S.items.clear();
    S.lines.clear();
    c.a.h(d.number, 8).h(d.sign, 8).t(d.dateTime).h(S.receiptsInShift, 4);
}

// Succeeds without doing anything when no receipt is open, so a caller may send it to reach a
// known state. No document number is spent, as numbers are assigned only at closing.
void cmdReceiptCancel(Ctx &)
{
    if (S.docState == 0)
        return;
    S.docState = 0;
    S.items.clear();
    S.lines.clear();
    S.kmCodes.clear();
    S.counters[2]++;
    Tape_writeCp1251("ЧЕК АННУЛИРОВАН\n----------------------------------------\n");
    g_dirty = true;
}

void cmdFnGetStatus(Ctx &c)
{
    if (S.fwSub) {
        c.err = 0x44;
        c.sub = S.fwSub;
        return;
    }
    c.a.h((uint32_t)S.fnPhase, 2)
        .h((uint32_t)S.docState, 2)
        .h(0, 2)
        .h(!S.shiftOpen ? 0 : Core_now() - S.shiftOpenedAt > 24 * 3600 ? 2 : 1, 2)
        .h((uint32_t)S.fnWarnings, 2)
        .t(dateTimeText(Core_now()))
        .t(S.fnSerial)
        .h(S.lastDoc, 8)
        .t(S.fnExpiry)
        .t(S.fnVersion)
        .h((uint32_t)(S.ffd << 1 | (S.productionKeys ? 1 : 0)), 2);
}

void cmdFnGetTotal(Ctx &c)
{
    c.a.h(S.totalReceipts, 8).h(S.totalShifts, 4).h(S.lastDoc, 8).h(1, 2).h((uint32_t)S.fnFlags, 2);
}

void cmdFnGetDoc(Ctx &c)
{
    const FnDoc *d = findDoc(c.in.hex(1));
    if (!d) {
        c.err = 0x27;
        return;
    }
    c.a.h((uint32_t)d->type, 2).h(d->number, 8).t(d->dateTime).t(money(d->sum)).h(d->sign, 8)
        .h(d->acked ? 1 : 0, 2);
}

void cmdGetWaitDocs(Ctx &c)
{
    const FnDoc *d = firstWaiting();
    c.a.h(waitingCount(), 4).h(d ? d->number : 0, 8).t(d ? d->dateTime : std::string());
}

void cmdFnCommStatus(Ctx &c)
{
    int flags = (S.connected ? 0x01 : 0) | (S.readState ? 0x04 : 0);
    c.a.h((uint32_t)flags, 2).h((uint32_t)S.readState, 2).h(waitingCount(), 4);
}

void cmdFnReadOpen(Ctx &c)
{
    const FnDoc *d = firstWaiting();
    if (!d) {
        c.err = 0x30;
        return;
    }
    // The message is put into readBuf, and cmdFnRead then serves it by offset. The number is
    // remembered so that cmdFnSaveScript can match the operator's answer to this document.
    S.readState = 1;
    S.readingDoc = d->number;
    S.readBuf = d->message;
    c.a.h((uint32_t)S.readBuf.size(), 4);
}

void cmdFnRead(Ctx &c)
{
    if (!S.readState) {
        c.err = 0x31;
        return;
    }
    size_t off = c.in.hex(1), n = c.in.hex(2);
    if (off > S.readBuf.size() || n > 1024) {
        c.err = 0x02;
        return;
    }
    // The last block is shortened to what remains: a 2500-byte message read by 1024 gives 1024,
    // 1024 and then 452 bytes. An offset equal to the size yields zero bytes and is not an error.
    if (off + n > S.readBuf.size())
        n = S.readBuf.size() - off;
    c.a.b(S.readBuf.data() + off, n);
}

void cmdFnSaveScript(Ctx &c)
{
    std::vector<uint8_t> answer = c.in.bytes(2);
    if (answer.empty()) {
        c.err = 0x02;
        return;
    }
    // The answer must be the operator's acknowledgement of the document being read (or, when
    // no reading is open, of the first one waiting); anything else leaves it waiting.
    FnDoc *d = findDoc(S.readingDoc);
    if (!d || d->acked) {
        const FnDoc *w = firstWaiting();
        // Goes through findDoc because firstWaiting returns a pointer to const, while the document
        // has to be marked below.
        d = w ? findDoc(w->number) : nullptr;
    }
    int ofdCode = 0;
    if (!d || FnExchange_checkAnswer(answer.data(), answer.size(), S.fnSerial, d->number, &ofdCode) != 0) {
        Core_log("OFD answer refused: not the acknowledgement of document %u", d ? d->number : 0u);
        c.err = 0x32;
        return;
    }
    // A nonzero code from the operator is passed on to the caller, but the document stays in the
    // queue and will be offered again.
    if (ofdCode == 0) {
        d->acked = true;
        g_dirty = true;
    }
    c.a.h((uint32_t)ofdCode, 4).t(std::string());
}

// Numbers the servers from 1 and returns null outside 1..3. The commands count from 0, so they add
// 1 before calling it.
ServerParams *server(unsigned which)
{
    return which >= 1 && which <= 3 ? &S.servers[which - 1] : nullptr;
}

void putParams(Ctx &c, const ServerParams *p)
{
    c.a.h(p->port, 4).h(p->period, 4).h(p->recv, 4).h(p->send, 4).t(p->host);
}

// Reads five fields starting at first, which is 1 when the command implies the server and 2 when
// field 1 names it. A null server or an empty host is refused before anything is changed; missing
// numbers become 0.
void setParams(Ctx &c, ServerParams *p, int first)
{
    std::string host = c.in.text(first);
    if (!p || host.empty()) {
        c.err = 0x02;
        return;
    }
    p->host = host;
    p->port = c.in.hex(first + 1);
    p->period = c.in.hex(first + 2);
    p->recv = c.in.hex(first + 3);
    p->send = c.in.hex(first + 4);
    g_dirty = true;
}

void cmdKeys(Ctx &c)
{
    unsigned mode = c.in.hex(1);
    switch (mode) {
    case 0: c.a.h(S.keyUpdateDate ? 0 : 1, 2); break;
    case 3: {
        static const uint8_t req[] = {0x01, 0x04, 0x04, 0x00, 'K', 'E', 'Y', 'S'};
        c.a.b(req, sizeof req);
        break;
    }
    case 4: {
        time_t t = (time_t)Core_now();
        struct tm tm;
        localtime_r(&t, &tm);
        // Packs the date into 16 bits with the day in the low five, the month in the next four and
        // the years since 1996 above: 15 March 2025 is 29 * 512 + 3 * 32 + 15 = 14959. Zero is
        // left to mean that no update was made, which mode 0 reports as 1.
        S.keyUpdateDate = (unsigned)((tm.tm_year + 1900 - 1996) * 512 + (tm.tm_mon + 1) * 32 + tm.tm_mday);
        g_dirty = true;
        break;
    }
    case 5: c.a.h(S.keyUpdateDate, 4); break;
    default: c.err = 0x02; break;
    }
}

uint32_t notifWaiting()
{
    uint32_t n = 0;
    for (const FnNotif &x : S.notifs)
        n += x.acked ? 0 : 1;
    return n;
}

// With notifReadingNumber at 0 any unacknowledged notification will do and the first one is taken;
// otherwise only the one with that number matches, so reading and acknowledging stay on the same
// notification.
FnNotif *notifToRead()
{
    for (FnNotif &x : S.notifs)
        if (!x.acked && (!S.notifReadingNumber || x.number == S.notifReadingNumber))
            return &x;
    return nullptr;
}

void cmdNotifReadStart(Ctx &c)
{
    // Releases the earlier choice first, so that the search starts again from the oldest
    // unacknowledged notification.
    S.notifReadingNumber = 0;
    FnNotif *n = notifToRead();
    if (!n) {
        c.err = 0x30;
        return;
    }
    S.notifReading = true;
    S.notifReadingNumber = n->number;
    c.a.h((uint32_t)n->message.size(), 4);
}

void cmdNotifReadData(Ctx &c)
{
    FnNotif *n = S.notifReading ? notifToRead() : nullptr;
    if (!n) {
        c.err = 0x31;
        return;
    }
    size_t off = c.in.hex(1), len = c.in.hex(2);
    if (off > n->message.size() || len > 1024) {
        c.err = 0x02;
        return;
    }
    if (off + len > n->message.size())
        len = n->message.size() - off;
    c.a.b(n->message.data() + off, len);
}

void cmdNotifReceipt(Ctx &c)
{
    FnNotif *n = notifToRead();
    if (!n || c.in.bytes(1).empty()) {
        // With nothing to acknowledge the error is 0x31; with a notification present but an empty
        // or undecodable receipt it is 0x02, and the notification keeps waiting.
        c.err = n ? 0x02 : 0x31;
        return;
    }
    n->acked = true;
    S.notifReading = false;
    S.notifReadingNumber = 0;
    g_dirty = true;
}

// Collects marking codes while items may still be added. They are held until the receipt closes,
// where they go into the notification if marking is on, or until it is cancelled.
void cmdKmTransfer(Ctx &c)
{
    if (!needDoc(c, 1, 2))
        return;
    std::vector<uint8_t> code = c.in.bytes(2);
    if (code.empty()) {
        c.err = 0x02;
        return;
    }
    S.kmCodes.push_back(std::string(code.begin(), code.end()));
    g_dirty = true;
}

}  // namespace

long Core_now() { return (long)time(nullptr) + S.clockOffset; }

// Sets up an empty archive with the registration report as document 1. The server settings must be
// loaded beforehand, as a configured address is kept. It does not call Store_save itself.
void Core_initNew()
{
    S.docs.clear();
    S.lastDoc = 0;
    // the configuration may have named a server's host and port; the rest is the default
    static const ServerParams kDefaults[3] = {{"127.0.0.1", 7790, 60, 30, 30},
                                              {"127.0.0.1", 7791, 60, 30, 30},
                                              {"127.0.0.1", 7792, 60, 30, 30}};
    for (int i = 0; i < 3; i++) {
        ServerParams &p = S.servers[i];
        const ServerParams &d = kDefaults[i];
        // Host and port are replaced as a pair: if either is missing, both take the default, so a
        // configured host is never combined with a default port.
        if (p.host.empty() || !p.port) {
            p.host = d.host;
            p.port = d.port;
        }
        p.period = d.period;
        p.recv = d.recv;
        p.send = d.send;
    }
    addDoc(1, 0, 0);   // the registration report, sent to the OFD unless configured otherwise
    S.docs.back().acked = S.registrationSent;
}

// Returns the length of the answer written to out, or 0 when there is none: the frame does not
// parse, is itself an answer, or the fault settings demand silence for this command.
int Core_command(const uint8_t *frame, int len, uint8_t *out, int size)
{
    Fields in;
    in.f = frame;
    if (QfFrame_parse(frame, len, &in.v) != 0 || in.v.answer)
        return 0;
    int code = in.v.code;
    if (g_faults.noAnswer(code))
        return 0;
    Answer a;
    Ctx c{in, a};
    // The answer is written after the handler ran, so that its statuses are the new ones; the
    // handler's fields go into a scratch frame first.
    uint8_t scratch[QF_FRAME_MAX];
    a.begin(scratch, (int)sizeof scratch, in.v.packetId, code, 0);
    int fsub = 0;
    int ferr = g_faults.error(code, &fsub);
    g_dirty = false;
    // A configured fault comes before the password check and the dispatch, so the handler does not
    // run and the state stays as it was.
    if (ferr) {
        c.err = ferr;
        c.sub = fsub;
    } else if (strcmp(in.v.password, QFInterface::GetPassword()) != 0) {
        c.err = 0x03;
    } else {
        int Marking_command(int code, const uint8_t *frame, int len, QfWriter *w, int *err);
        // Marking_command is asked first, and the switch runs only when it returns 0. The marking
        // cases below therefore answer just the commands it declines.
        if (!Marking_command(code, frame, len, &a.w, &c.err))   // marking.cpp
        switch (code) {
        case 0x01: cmdStart(c); break;
        case 0x9A: cmdServiceMode(c); break;
        case 0x9B: break;
        case 0x3A: cmdGetInfo(c); break;
        case 0x3C: a.t(S.kktSerial); break;
        case 0x4B: a.h(S.params[0], 4).h(S.params[1], 4).h(S.params[2], 4); break;
        case 0x4C: cmdSetParams(c); break;
        case 0x47: for (const std::string &l : S.header) a.t(l); break;
        case 0x48: cmdSetLines(c, S.header, 6); break;
        case 0x49: for (const std::string &l : S.tail) a.t(l); break;
        case 0x4A: cmdSetLines(c, S.tail, 4); break;
        case 0x4D: cmdPrintHeader(c); break;
        case 0x41: cmdGetDateTime(c); break;
        case 0x42: cmdSetDateTime(c); break;
        case 0x3E: cmdGetRegParam(c); break;
        case 0x02: cmdShiftOpen(c); break;
        case 0x31: cmdShiftClose(c); break;
        case 0x3D: for (unsigned v : S.counters) a.h(v, 4); break;
        case 0x34: cmdGetMoney(c); break;
        case 0x35: a.h(S.receiptsInShift, 4).h(S.shiftNumber, 4); break;
        case 0x36: a.h(0xFFFF, 4).h((uint32_t)S.docs.size(), 4).h(S.shiftNumber, 4); break;
        case 0x11: cmdReceiptOpen(c); break;
        case 0x12: cmdReceiptItem(c); break;
        case 0x13: cmdReceiptComment(c); break;
        case 0x14: cmdReceiptClose(c); break;
        case 0x15: cmdReceiptTotal(c); break;
        case 0x16: cmdReceiptTender(c); break;
        case 0x17: cmdReceiptAddTlv(c); break;
        case 0x18: cmdReceiptCancel(c); break;
        case 0x70: printerReady(c); break;   // print stream: the data come by Print
        case 0x71: cmdFnGetStatus(c); break;
        case 0x72: cmdFnGetTotal(c); break;
        case 0x74: cmdFnGetDoc(c); break;
        case 0x75: cmdGetWaitDocs(c); break;
        case 0x50: cmdFnCommStatus(c); break;
        case 0x51: S.connected = in.hex(1) != 0; break;
        case 0x52: cmdFnReadOpen(c); break;
        case 0x53: cmdFnRead(c); break;
        // Ends the reading but keeps readingDoc, so an operator answer that arrives later is still
        // matched to the document that was read. Command 0x55 drops that link as well, and
        // cmdFnSaveScript then falls back to the first waiting document.
        case 0x54: S.readState = 0; break;
        case 0x55: S.readState = 0; S.readingDoc = 0; break;
        case 0x56: cmdFnSaveScript(c); break;
        case 0x5A: putParams(c, &S.servers[0]); break;
        case 0x5B: setParams(c, &S.servers[0], 1); break;
        case 0x5C: {
            ServerParams *p = server(in.hex(1) + 1);
            if (p) putParams(c, p); else c.err = 0x02;
            break;
        }
        case 0x5D: setParams(c, server(in.hex(1) + 1), 2); break;
        // notifications: this FN keeps none waiting (marking-code sales come with their issue)
        case 0x60: a.h(S.notifReading ? 1 : 0, 2).h(notifWaiting(), 4); break;
        case 0x61: cmdNotifReadStart(c); break;
        case 0x62: cmdNotifReadData(c); break;
        // Ends the reading but keeps the notification's number, so cmdNotifReceipt still
        // acknowledges the one that was read. Command 0x64 forgets the number too.
        case 0x63: if (!S.notifReading) c.err = 0x31; S.notifReading = false; break;
        case 0x64: S.notifReading = false; S.notifReadingNumber = 0; break;
        case 0x65: cmdNotifReceipt(c); break;
        case 0x66: a.h(notifWaiting(), 4); break;
        // marking codes: every code is accepted by the FN
        case 0x20: a.h(0, 2); break;
        case 0x22: a.h((uint32_t)g_faults.kmResult, 2); break;
        case 0x23: break;
        case 0x24: {
            static const uint8_t body[] = {0x01, 0x02, 0x03, 0x04};
            if (in.hex(5)) a.h(15, 2); else a.b(body, sizeof body);
            break;
        }
        case 0x25: a.h((uint32_t)g_faults.kmResult, 2); break;
        case 0x26: a.h((uint32_t)g_faults.kmResult, 2).h(g_faults.kmResult == 15 ? 0 : 1, 2); break;
        case 0x27: cmdKmTransfer(c); break;
        case 0x9E: {
            int Okp_command(const uint8_t *frame, int len, QfWriter *w, int *err);   // okp.cpp
            // Okp_command may take over the key command; cmdKeys handles it only when that returns
            // 0.
            if (!Okp_command(frame, len, &a.w, &c.err))
                cmdKeys(c);
            break;
        }
        default: c.err = 0x01; break;
        }
    }
    // Saved before the final answer is built, so the caller is told of success only after the save
    // has been called.
    if (g_dirty)
        Store_save();
    // Final answer: header with the statuses after the command, the handler's fields on error
    // left out.
    Answer fin;
    fin.begin(out, size, in.v.packetId, code, c.err, c.sub);
    if (!c.err && a.w.error == 0) {
        QfFrameView sv;
        QfFrame_end(&a.w);
        if (QfFrame_parse(scratch, a.w.len, &sv) == 0)
            for (int i = 4; i < sv.fieldCount; i++)
                QfFrame_addTextLen(&fin.w, (const char *)scratch + sv.off[i], (size_t)sv.flen[i]);
    }
    int n = QfFrame_end(&fin.w);
    Core_log("cmd %02X id %c -> %02X:%02X", code, in.v.packetId, c.err, c.sub);
    return n > 0 ? n : 0;
}
