// CardModule_UniPos: the "UNIPOS" program on its runner thread, the framed SAproto exchange over
// its message queue, the payment operations and service menu built on it, and the printing of
// its text and bitmap slips (see cardunipos.h).
#include "payments/cardunipos.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fiscal/prn.h"
#include "foundation/dec.h"
#include "foundation/str.h"
#include "foundation/text.h"
#include "platform/ig/ig.h"
#include "platform/os/os.h"
#include "platform/os/os_apps.h"
#include "platform/os/sandbox.h"
#include "platform/qf/qf.h"
#include "payments/saproto.h"
#include "ui/dialog.h"
#include "ui/msgbox.h"

namespace {

// Exchange deletes this file before a request and writes the slip of the new answer into it.
// PrintSlip and PrintPendingSlip read it and delete it once it is dealt with, so a non-empty file
// found by the constructor is a slip left behind by an earlier run.
const char kSlipFile[] = "/data/tmp/uni_check.dat";
const char kTextFile[] = "/data/tmp/r.tmp";
const char kAttention[] = "ВНИМАНИЕ";
const char kLinkError[] = "Ошибка связи с модулем обслуживания карт";
const char kAgain[] = "ЗАБЕРИТЕ ДОКУМЕНТ КАРТОЧНОГО МОДУЛЯ\n\nПОВТОРИТЬ ПЕЧАТЬ?";
// Exchange reads these three system properties before talking to the program and writes them back
// afterwards, so an exchange leaves them as it found them.
const char *const kProps[3] = {"persist.sys.backlighttime", "persist.sys.sleeptime", "persist.sys.sleepwaiting"};

const uint8_t ACK = 6, NAK = 0x15, EOT = 4;
// Compared as a whole message, length and bytes together. A match is answered with ACK and never
// reaches ParseFrame.
const uint8_t kKeepAlive[10] = {0x02, 0x05, 0x00, 0x19, 0x02, 0x00, 0x32, 0x31, 0xA5, 0xC2};
// kMaxText bounds the message text in both directions and also the buffer frames are built in.
// kAckMs limits two waits: for room in a full queue and for the acknowledgement of a frame.
enum { kMaxText = 4096, kSendType = 1, kProgramType = 2, kAckMs = 5000, kQueueWaitMs = 15000 };

// Module state, process-wide.
int g_queue = -1;
// Filled by Exchange from an answer that carries the merchant tag, and sent back by
// CancelByReference. Empty means no such answer has come since the module was constructed.
char g_merchant[64];
// Three characters and the terminator; the constructor ignores a longer setting.
char g_currency[4] = "643";
int g_refundCode = 29;
int g_noPrint;
// Limits the silence between two messages, not the whole exchange: each message received starts
// the count again.
unsigned g_answerMs = 45000;
std::atomic<int> g_running{0};  // the program runs (set before the runner starts it)

// The layout System V queues require: a long type first, then the payload. The sizes given to
// msgsnd and msgrcv count only the text, not mtype.
struct QMsg {
    long mtype;
    uint8_t text[kMaxText];
};

void logText(int withTime, const char *text) { Card_log(withTime, text, (int)Str_len(text)); }

void runner()
{
    // Holds this thread for as long as the program runs. Clearing the flag afterwards is what ends
    // the waits in startProgram and exchangeFrames early when the program quits.
    OsRunApp(Card_getAppId(), nullptr, 0, 0, 0, 0);
    g_running = 0;
}

// Starts the program unless it runs, then waits for its queue (bounded; not while it is gone).
void startProgram()
{
    if (!g_running) {
        // Set here and not in the thread, because the loop below tests the flag at once and would
        // give up before the thread got to run.
        g_running = 1;
        std::thread(runner).detach();
    }
    // Up to 300 lookups 50 ms apart (15000 / 50), cut short when the runner reports that the
    // program has ended.
    for (unsigned waited = 0; waited < kQueueWaitMs && g_running; waited += 50) {
        // With no IPC_CREAT in the flags this only looks the queue up; creating it is left to the
        // program.
        g_queue = msgget((key_t)CardUniPos_queueKey(), 0);
        if (g_queue >= 0)
            return;
        OsSleep(50);
    }
    // One last lookup for a queue that appeared during the final sleep. If there is none, g_queue
    // becomes -1, which callers test as "not reachable".
    g_queue = msgget((key_t)CardUniPos_queueKey(), 0);
}

// Sends one message without blocking for long. The caller must keep n within kMaxText, as the copy
// does not check it; the callers here pass a single byte or a frame built in a buffer of that
// size.
bool sendBytes(const uint8_t *bytes, size_t n)
{
    QMsg m;
    // Sending and receiving use different types on the one queue, so the module does not pick up
    // its own messages in receive.
    m.mtype = kSendType;
    memcpy(m.text, bytes, n);
    bool relooked = false;
    for (unsigned waited = 0; waited <= kAckMs; waited += 10) {
        if (msgsnd(g_queue, &m, n, IPC_NOWAIT) == 0)
            return true;
        // The queue was removed or its id is stale, as after a restart of the program. The key is
        // looked up once more and the message retried; a second such error falls through to the
        // failure below.
        if ((errno == EIDRM || errno == EINVAL) && !relooked) {
            relooked = true;
            g_queue = msgget((key_t)CardUniPos_queueKey(), 0);
            if (g_queue < 0)
                return false;
            continue;
        }
        // Only a full queue or an interrupted call is worth another try; other errors would just
        // repeat until the time ran out.
        if (errno != EAGAIN && errno != EINTR)
            return false;
        OsSleep(10);  // the queue is full: wait a little, not for ever
    }
    return false;
}

void sendByte(uint8_t b) { sendBytes(&b, 1); }

// One message of the program's type, or -1 (errno set) when none is waiting.
ssize_t receive(QMsg *m) { return msgrcv(g_queue, m, kMaxText, kProgramType, IPC_NOWAIT); }

// The acknowledgement of a frame just sent: only an ACK within 5000 ms counts.
bool waitAck()
{
    QMsg m;
    // Each pass uses up 20 ms of the limit, even one that drops a message without sleeping, so a
    // stream of unrelated messages cannot stretch the wait.
    for (unsigned waited = 0; waited <= kAckMs; waited += 20) {
        ssize_t n = receive(&m);
        if (n > 0) {
            if (m.text[0] == ACK)
                return true;
            if (m.text[0] == NAK || m.text[0] == EOT)
                return false;
            continue;  // anything else is dropped
        }
        // The queue has gone, so no acknowledgement can come and waiting out the rest of the time
        // is pointless.
        if (n < 0 && (errno == EIDRM || errno == EINVAL))
            return false;
        OsSleep(20);
    }
    return false;
}

// The card number of an answer masked before anything else sees it.
void maskCardNumber(SAproto *msg)
{
    uint32_t len = 0;
    // An answer without a card number is left untouched.
    if (!msg->FindField(SAPROTO_TAG_CARD, &len))
        return;
    // Tags and values are copied out first because Clear empties the message before it is filled
    // again. Order and repeated tags are kept; only the card value changes.
    std::vector<std::pair<uint8_t, std::string>> fields;
    for (int i = 0; i < msg->GetFieldCount(); i++) {
        uint8_t tag = 0;
        const uint8_t *v = msg->GetFieldAt((uint32_t)i, &len, &tag);
        // A field without a value becomes an empty string, since std::string must not be built
        // from a null pointer.
        std::string value(v ? (const char *)v : "", v ? len : 0);
        if (tag == SAPROTO_TAG_CARD) {
            char masked[256];
            Card_maskNumber(value.c_str(), masked, sizeof masked);
            value = masked;
        }
        fields.push_back({tag, value});
    }
    msg->Clear();
    for (auto &f : fields)
        msg->AddField(f.first, f.second.data(), (uint32_t)f.second.size());
}

// The frames of the request and the answer that replaces it: 0, -1 or -2.
int exchangeFrames(SAproto *msg)
{
    QMsg m;
    // Empties the queue of messages left by an earlier exchange. A late ACK still waiting there
    // would be taken for the acknowledgement of the first new frame.
    while (receive(&m) >= 0) {
    }
    msg->Rewind();
    uint8_t frame[kMaxText];
    for (;;) {
        int len = 0;
        // A negative result is a failure, zero marks the last frame and a positive one means more
        // follow. The last frame is therefore sent and acknowledged before the loop ends. A frame
        // answered with NAK is not repeated; the exchange fails.
        int r = msg->NextFrame(frame, sizeof frame, &len);
        if (r < 0 || !sendBytes(frame, (size_t)len) || !waitAck())
            return -1;
        if (r == 0)
            break;
    }
    uint32_t last = OsGetTickCount();
    // Counts bad frames over the whole answer, not in a row: a good frame in between does not
    // reset it, and the third one ends the exchange with -2.
    int bad = 0;
    for (;;) {
        ssize_t n = receive(&m);
        if (n < 0) {
            if (errno == EIDRM || errno == EINVAL)
                return -1;  // the queue is gone with its program
            if (OsGetTickCount() - last >= g_answerMs)
                return -1;
            // Reached only when nothing was waiting, so frames the program had queued before it
            // ended are still taken first.
            if (!g_running)
                return -1;  // the program ended: no answer will come
            // An empty queue is the normal case and is polled quickly; after any other error the
            // loop slows down.
            OsSleep(errno == ENOMSG ? 10 : 100);
            continue;
        }
        // Taken before the message is examined, so keep-alives and bad frames also count as a sign
        // of life.
        last = OsGetTickCount();
        if (n == (ssize_t)sizeof kKeepAlive && memcmp(m.text, kKeepAlive, sizeof kKeepAlive) == 0) {
            OsSleep(50);
            sendByte(ACK);
            continue;
        }
        // A lone EOT means the program has broken off the exchange. It must be caught before
        // ParseFrame, which would otherwise treat it as a damaged frame.
        if (n == 1 && m.text[0] == EOT)
            return -1;
        // A negative result asks for the frame again with NAK, a positive one means the answer
        // goes on in another frame, and zero means it is complete.
        int r = msg->ParseFrame(m.text, (uint32_t)n);
        if (r < 0) {
            sendByte(NAK);
            if (++bad >= 3)
                return -2;
            continue;
        }
        OsSleep(50);
        // Sent before the result is tested, so the last frame is acknowledged too.
        sendByte(ACK);
        if (r == 0)
            return 0;
    }
}

// Returns at most max bytes of a field, so the text fits the caller's buffer. A missing field and
// an empty one both give an empty string; use FindField where the difference matters.
std::string fieldText(const SAproto *msg, int tag, uint32_t max)
{
    uint32_t len = 0;
    const uint8_t *v = msg->FindField(tag, &len);
    if (!v)
        return "";
    if (len > max)
        len = max;
    return std::string((const char *)v, len);
}

// Null or empty values are left out of the request altogether, which lets callers pass optional
// references without testing them.
void addText(SAproto *msg, int tag, const char *text)
{
    if (text && text[0])
        msg->AddField(tag, text, (uint32_t)Str_len(text));
}

// The amount text in kopecks; false when it is no decimal text.
bool toKopecks(const char *amount, char *out, size_t size)
{
    if (!amount || !amount[0] || amount[0] == '-')
        return false;
    char text[32];
    Str_copy(text, amount, sizeof text);
    if (Dec_setFracDigits(text, sizeof text, 2) != DEC_OK)
        return false;
    // "12.5" is first brought to two decimals as "12.50" and then becomes "1250". "0.05" becomes
    // "005" here, and the loop below strips it to "5".
    Dec_removePoint(text);
    const char *p = text;
    // Stops at the last digit, so a zero amount stays "0" and does not turn into an empty text.
    while (p[0] == '0' && p[1])
        p++;
    Str_copy(out, p, size);
    return true;
}

void declineBox(igUI *ui, const SAproto *msg)
{
    char text[512];
    Str_format(text, sizeof text, "СТАТУС: %d", msg->GetFieldInt(SAPROTO_TAG_STATUS));
    uint32_t len = 0;
    // The presence of the tag is tested, not its value, so the code line is left out only when the
    // answer carries no code.
    if (msg->FindField(SAPROTO_TAG_ANSWER_CODE, &len))
        Str_appendFormat(text, sizeof text, "\nКОД: %s", fieldText(msg, SAPROTO_TAG_ANSWER_CODE, 15).c_str());
    std::string t = fieldText(msg, SAPROTO_TAG_ANSWER_TEXT, 255);
    // Only the part before the first '^' is shown. Without a '^', find gives npos and substr
    // returns the whole text.
    if (!t.empty())
        Str_appendFormat(text, sizeof text, "\n%s", t.substr(0, t.find('^')).c_str());
    MsgBox_show(ui, "ОТКЛОНЕНО", text, MSGBOX_OK);
}

void linkErrorBox(igUI *ui) { MsgBox_show(ui, "ОШИБКА", kLinkError, MSGBOX_OK | MSGBOX_ALERT); }

// The answer code of a refusal as the result: tag 15 when it is a positive number, else -1.
int refusalCode(const SAproto *msg)
{
    int code = msg->GetFieldInt(SAPROTO_TAG_ANSWER_CODE);
    // The result is never 0, so a refusal without a usable code cannot be mistaken for an approval
    // by the caller.
    return code > 0 ? code : -1;
}

// Missing files give -1 and empty ones 0. Most callers test for more than 0, but PrintPendingSlip
// relies on the negative value to tell a missing slip from an empty one.
long fileSize(const char *path)
{
    struct stat st;
    return Sandbox_stat(path, &st) == 0 ? (long)st.st_size : -1;
}

std::string bitmapName(const char *kind, int n)
{
    char path[64];
    Str_format(path, sizeof path, "/data/public/%s_%i.bmp", kind, n);
    return path;
}

// One text record printed (CP866 through "/data/tmp/r.tmp"): 1 printed, 0 given up, -1 no file.
int printRecord(igUI *ui, const std::string &record)
{
    std::string text = record;
    // Each character is one byte in both encodings, so the conversion can be done in place and the
    // length stays the same.
    QFCommand::CP1251toCP866(&text[0], text.size());
    if (Sandbox_writeFileAtomic(kTextFile, text.data(), text.size(), 0600) != 0) {
        MsgBox_show(ui, "ОШИБКА", "СБОЙ ПАМЯТИ ПРИ ПЕЧАТИ ЧЕКА", MSGBOX_OK);
        return -1;
    }
    // Each retry prints the record again from its start.
    for (;;) {
        MsgBox_show(ui, kAttention, "ИДЕТ ПЕЧАТЬ ЧЕКА", MSGBOX_VIEW);
        int state = 0;
        int rc = Prn_printPlainText(text.c_str(), &state);
        if (rc == 0)
            return 1;
        // Being out of paper leads back to printing as soon as the message is closed, with no way
        // to give up; other errors let the operator choose.
        if (rc == FISCAL_PRN_PRINTER_ERROR && state == 2) {
            MsgBox_show(ui, "ОШИБКА", "ЗАКОНЧИЛАСЬ БУМАГА!\nУСТАНОВИТЕ, ЧТОБЫ ПРОДОЛЖИТЬ!", MSGBOX_OK);
            continue;
        }
        char msg[160];
        Str_format(msg, sizeof msg, "ПРИ ПЕЧАТИ СЛИПА (%5u) ПРОИЗОШЛА ОШИБКА %i[%i]\nПОВТОРИТЬ ПОПЫТКУ ПЕЧАТИ?",
                   (unsigned)record.size(), rc, state);
        if (MsgBox_show(ui, "ОШИБКА", msg, MSGBOX_OK | MSGBOX_CANCEL) != MSGBOX_RESULT_OK)
            return 0;
    }
}

// The whole slip file; false when it is missing or reads short.
bool readSlip(std::string *out)
{
    out->clear();
    FILE *f = Sandbox_fopen(kSlipFile, "rb");
    if (!f)
        return false;
    long size = fileSize(kSlipFile);
    out->resize(size > 0 ? (size_t)size : 0);
    size_t n = out->empty() ? 0 : fread(&(*out)[0], 1, out->size(), f);
    fclose(f);
    // An empty file passes as read, with an empty text; it then yields no printable records.
    return n == out->size();
}

// The printable records of a slip: type 218 or 223 with a non-empty text.
std::vector<std::string> printableRecords(const std::string &slip)
{
    // Records are separated by '~' and their parts by '^': a type, a second part and the text.
    // "A218^0^HELLO~" gives a = 4 and b = 6; the first character of the type is skipped, "218"
    // matches, and "HELLO" is kept.
    std::vector<std::string> out;
    size_t at = 0;
    while (at < slip.size()) {
        size_t end = slip.find('~', at);
        std::string rec = slip.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // The last record may lack its closing '~'; moving to the end of the slip then finishes
        // the loop.
        at = end == std::string::npos ? slip.size() : end + 1;
        size_t a = rec.find('^');
        size_t b = a == std::string::npos ? a : rec.find('^', a + 1);
        // With fewer than two '^' there is no text part, so the record is skipped.
        if (b == std::string::npos)
            continue;
        std::string type = rec.substr(0, a < 7 ? a : 7);
        unsigned value = type.size() > 1 ? Str_toUInt(type.c_str() + 1) & 0xFF : 0;
        // Everything after the second '^' belongs to the text, including any further '^'.
        std::string text = rec.substr(b + 1);
        if ((value == 218 || value == 223) && !text.empty())
            out.push_back(text);
    }
    return out;
}

// The default applies only when the section or the attribute is missing. A value that is not a
// number gives 0, because atoi reports no errors.
int settingInt(mxml_node_t *section, const char *name, int def)
{
    const char *v = section ? mxmlElementGetAttr(section, name) : nullptr;
    return v ? atoi(v) : def;
}

}  // namespace

int CardUniPos_queueKey() { return Sandbox_ipcKey(7721); }

CardModule_UniPos::CardModule_UniPos(igUI *ui, mxml_node_t *section)
{
    // Handled before anything else because the next Exchange deletes the file. A slip the operator
    // declines to print is discarded as well.
    if (fileSize(kSlipFile) > 0) {
        if (MsgBox_show(ui, kAttention, "ОБНАРУЖЕН НЕРАСПЕЧАТАННЫЙ КАРТОЧНЫЙ СЛИП!\n\nНАПЕЧАТАТЬ?",
                        MSGBOX_OK | MSGBOX_CANCEL) == MSGBOX_RESULT_OK)
            PrintSlip(ui, -1, 0, 1);
        Sandbox_unlink(kSlipFile);
    }
    g_merchant[0] = '\0';
    Str_copy(g_currency, "643", sizeof g_currency);
    g_refundCode = 29;
    const char *currency = section ? mxmlElementGetAttr(section, "currency_id") : nullptr;
    // An empty currency_id is accepted too; addText then leaves the currency tag out of the
    // requests that use g_currency.
    if (currency && Str_len(currency) <= 3)
        Str_copy(g_currency, currency, sizeof g_currency);
    g_noPrint = settingInt(section, "no_print", 0);
    int timeout = settingInt(section, "answer_timeout", 45000);
    // Zero, negative and non-numeric settings all fall back to 45 s, so the answer wait always has
    // a positive limit.
    g_answerMs = timeout > 0 ? (unsigned)timeout : 45000;

    // The interface stands still while the program starts, up to 15 s; brightness is applied again
    // before it resumes.
    if (ui)
        ui->Stop();
    startProgram();
    // Not fatal: Exchange calls startProgram again while there is no queue.
    if (g_queue < 0)
        logText(1, "ERROR the card program's queue did not appear\n");
    if (ui) {
        Ui_applyBrightness();
        ui->Start();
    }
}

const char *CardModule_UniPos::GetMerchantId() { return g_merchant[0] ? g_merchant : nullptr; }

// Sends msg and replaces its contents with the answer. A result of 0 means only that a complete
// answer came; approval is decided by the caller from the status tag.
int CardModule_UniPos::Exchange(igUI *ui, SAproto *msg)
{
    if (!msg || !ui)
        return -1;
    if (!g_running || g_queue < 0)
        startProgram();  // a program that ended is started again
    if (g_queue < 0)
        return -1;
    // Without this, an operation that returns no slip would leave the previous one in place, and
    // the PrintSlip call that follows would print it again.
    Sandbox_unlink(kSlipFile);
    // Paired with the Start at the end. Nothing in between returns early, and any new exit must
    // also restore the properties and start the interface.
    ui->Stop();
    char saved[3][OS_PROP_VALUE_MAX];
    int had[3];
    for (int i = 0; i < 3; i++)
        had[i] = OsRegGetValue(kProps[i], saved[i], sizeof saved[i]);
    // The request has to be logged here, as exchangeFrames overwrites it with the answer.
    SAproto_log(0, msg);

    int rc = exchangeFrames(msg);
    if (rc == 0) {
        // Must come before the answer is logged and handed back, so that neither sees the full
        // card number.
        maskCardNumber(msg);
        uint32_t len = 0;
        const uint8_t *slip = msg->FindField(SAPROTO_TAG_SLIP, &len);
        if (slip && len > 0)
            Sandbox_writeFileAtomic(kSlipFile, slip, len, 0600);
        const uint8_t *merchant = msg->FindField(SAPROTO_TAG_MERCHANT, &len);
        // 63 bytes and the terminator fill g_merchant exactly. An answer with a missing, empty or
        // longer value leaves the previous one in force.
        if (merchant && len >= 1 && len <= 63) {
            memcpy(g_merchant, merchant, len);
            g_merchant[len] = '\0';
        }
        SAproto_log(1, msg);
    } else {
        // Tells the program that the exchange is being abandoned, whichever side caused the
        // failure.
        sendByte(EOT);
        char text[32];
        Str_format(text, sizeof text, "ERROR %i\n", rc);
        logText(1, text);
    }
    for (int i = 0; i < 3; i++)
        if (had[i] > 0)
            OsRegSetValue(kProps[i], saved[i]);
    ui->Start();
    return rc;
}

// Builds the request for a payment (operation 0), a refund (2) or the cancellation of either. ref,
// auth, rrn and trans go both ways: they identify the original operation on the way in and are
// overwritten only on approval. Returns 0 when approved, a positive code or -1 when refused, and a
// negative value on failure.
int CardModule_UniPos::Operation(igUI *ui, const char *amount, uint16_t operation, uint16_t cancel,
                                 char *outAmount, char *card, char *ref, char *auth, char *rrn,
                                 char *trans, char *flag)
{
    // Cleared first, so every failure path leaves the caller without a card number.
    card[0] = '\0';
    char kopecks[32];
    if (!toKopecks(amount, kopecks, sizeof kopecks)) {
        MsgBox_show(ui, kAttention, "НЕВЕРНЫЕ ДАННЫЕ ОПЕРАЦИИ ПО КАРТЕ", MSGBOX_OK | MSGBOX_ALERT);
        return -1;
    }
    SAproto *msg = new (std::nothrow) SAproto;
    if (!msg || msg->AddField(SAPROTO_TAG_AMOUNT, kopecks, (uint32_t)Str_len(kopecks)) != 0) {
        delete msg;
        MsgBox_show(ui, "ОШИБКА", "СБОЙ ПАМЯТИ!", MSGBOX_OK | MSGBOX_ALERT);
        return -1;
    }
    addText(msg, SAPROTO_TAG_CURRENCY, g_currency);
    if (operation == 0 && !cancel) {
        addText(msg, SAPROTO_TAG_OPERATION, "1");
    } else if (operation == 0) {
        // Both cancellations are sent as operation 4, with the operation being cancelled in its
        // own tag: 1 for a payment, g_refundCode for a refund. The original amount equals the
        // amount, so a cancellation is for the full sum.
        addText(msg, SAPROTO_TAG_ORIG_AMOUNT, kopecks);
        addText(msg, SAPROTO_TAG_AUTH_CODE, auth);
        addText(msg, SAPROTO_TAG_RRN, rrn);
        addText(msg, SAPROTO_TAG_PAYDATA, ref);
        addText(msg, SAPROTO_TAG_TRANSACTION, trans);
        addText(msg, SAPROTO_TAG_ORIG_OPERATION, "1");
        addText(msg, SAPROTO_TAG_OPERATION, "4");
    } else if (operation == 2) {
        addText(msg, SAPROTO_TAG_ORIG_AMOUNT, kopecks);
        addText(msg, SAPROTO_TAG_AUTH_CODE, auth);
        addText(msg, SAPROTO_TAG_RRN, rrn);
        char code[8];
        Str_format(code, sizeof code, "%i", g_refundCode);
        if (!cancel) {
            addText(msg, SAPROTO_TAG_OPERATION, code);
        } else {
            addText(msg, SAPROTO_TAG_ORIG_OPERATION, code);
            addText(msg, SAPROTO_TAG_PAYDATA, ref);
            addText(msg, SAPROTO_TAG_TRANSACTION, trans);
            addText(msg, SAPROTO_TAG_OPERATION, "4");
        }
    } else {
        delete msg;
        char text[96];
        Str_format(text, sizeof text, "Операция код %i не поддерживается карточным модулем", operation);
        MsgBox_show(ui, kAttention, text, MSGBOX_OK);
        return -1;
    }
    int rc = Exchange(ui, msg);
    if (rc < 0) {
        linkErrorBox(ui);
    } else if (msg->GetFieldInt(SAPROTO_TAG_STATUS) == 1) {
        // Clearing has to wait until here, since the request was built from these same buffers.
        // Fields missing from the answer then do not keep values of the original operation.
        outAmount[0] = ref[0] = auth[0] = rrn[0] = trans[0] = '\0';
        if (flag)
            flag[0] = '\0';
        std::string sum = fieldText(msg, SAPROTO_TAG_AMOUNT, 23);
        if (!sum.empty()) {
            Str_copy(outAmount, sum.c_str(), CARD_AMOUNT_SIZE);
            // Turns kopecks back into an amount with a point: "1250" becomes "12.50".
            Dec_insertPoint(outAmount, CARD_AMOUNT_SIZE, 2);
        }
        Card_maskNumber(fieldText(msg, SAPROTO_TAG_CARD, 31).c_str(), card, CARD_NUMBER_SIZE);
        Str_copy(auth, fieldText(msg, SAPROTO_TAG_AUTH_CODE, 15).c_str(), CARD_AUTH_SIZE);
        std::string r = fieldText(msg, SAPROTO_TAG_RRN, 15);
        // Pads to twelve digits with zeros on the left, so "12345" becomes "000000012345". A
        // missing tag gives twelve zeros, not an empty text.
        if (r.size() < 12)
            r = std::string(12 - r.size(), '0') + r;
        Str_copy(rrn, r.c_str(), CARD_RRN_SIZE);
        Str_copy(trans, fieldText(msg, SAPROTO_TAG_TRANSACTION, 15).c_str(), CARD_TRANS_SIZE);
        Str_copy(ref, fieldText(msg, SAPROTO_TAG_PAYDATA, 71).c_str(), CARD_REF_SIZE);
        rc = 0;
    } else {
        declineBox(ui, msg);
        rc = refusalCode(msg);
    }
    delete msg;
    return rc;
}

int CardModule_UniPos::CancelByReference(igUI *ui, const char *amount, const char *ref, const char *auth,
                                         const char *rrn, const char *trans)
{
    char kopecks[32];
    // Unlike Operation, a bad amount is refused here without a message.
    if (!toKopecks(amount, kopecks, sizeof kopecks))
        return -1;
    SAproto msg;
    addText(&msg, SAPROTO_TAG_AMOUNT, kopecks);
    addText(&msg, SAPROTO_TAG_CURRENCY, g_currency);
    addText(&msg, SAPROTO_TAG_OPERATION, "53");
    addText(&msg, SAPROTO_TAG_AUTH_CODE, auth);
    addText(&msg, SAPROTO_TAG_RRN, rrn);
    addText(&msg, SAPROTO_TAG_TRANSACTION, trans);
    addText(&msg, SAPROTO_TAG_MERCHANT, g_merchant);
    addText(&msg, SAPROTO_TAG_PAYDATA, ref);
    int rc = Exchange(ui, &msg);
    if (rc < 0) {
        linkErrorBox(ui);
        return rc;
    }
    // Only an answer that says so is a cancellation.
    if (msg.GetFieldInt(SAPROTO_TAG_STATUS) != 1) {
        declineBox(ui, &msg);
        return refusalCode(&msg);
    }
    return 0;
}

int CardModule_UniPos::RunServiceOperation(igUI *ui, int operation, int subOperation)
{
    SAproto msg;
    char text[16];
    Str_format(text, sizeof text, "%i", operation);
    addText(&msg, SAPROTO_TAG_OPERATION, text);
    // The sub-operation is sent only with 63; for other operations the argument has no effect.
    if (operation == 63) {
        Str_format(text, sizeof text, "%i", subOperation);
        addText(&msg, SAPROTO_TAG_SUBOPERATION, text);
    }
    if (operation == 4) {
        igForm *form = ui ? Dlg_load(ui, "common_dlg_card_oper.xml") : nullptr;
        if (!form)
            return -1;
        form->SetTitle("ОТМЕНА ОПЛАТЫ КАРТОЙ");
        igObject *oper = form->FindObject("oper");
        if (oper)
            oper->SetText("СУММА ОПЛАТЫ:");
        igObject *sum = form->FindObject("sum");
        ui->Add(form);
        form->Prepare();
        char kopecks[32] = "";
        for (;;) {
            ui->Show(form);
            int r = ui->WaitEndModal(form);
            // A form without a "sum" control behaves like an empty entry and ends the dialog.
            const char *typed = sum ? sum->GetText() : "";
            if (r != IG_RESULT_OK || !typed[0])
                break;
            if (!toKopecks(typed, kopecks, sizeof kopecks) || Dec_isZero(kopecks) == 1) {
                // Forgets the rejected amount, so that leaving the dialog on the next round is
                // seen as a cancellation and not as consent to it.
                kopecks[0] = '\0';
                MsgBox_show(ui, kAttention, "ВВЕДЕНА НУЛЕВАЯ СУММА\n\nПОВТОРИТЕ ВВОД", MSGBOX_OK);
                continue;
            }
            break;
        }
        ui->Del(form);
        if (!kopecks[0])
            return -1;
        addText(&msg, SAPROTO_TAG_CURRENCY, "643");
        addText(&msg, SAPROTO_TAG_AMOUNT, kopecks);
    }
    int rc = Exchange(ui, &msg);
    if (rc < 0) {
        linkErrorBox(ui);
        return rc;
    }
    // Printed before the status is looked at, so a slip that came with a refusal is printed as
    // well.
    PrintSlip(ui, -1, 0, 1);
    // Operation 63 counts as done once an answer has arrived, whatever its status.
    if (msg.GetFieldInt(SAPROTO_TAG_STATUS) == 1 || operation == 63)
        return 0;
    declineBox(ui, &msg);
    return 1;
}

int CardModule_UniPos::ServiceMenu(igUI *ui)
{
    if (!ui)
        return 0;
    // The position in this table is the value of the menu item, so rows can be moved or added
    // without touching the loop.
    static const struct {
        const char *text;
        int operation, sub;
    } kItems[] = {
        {"МЕНЮ НАСТРОЙКИ", 63, 40}, {"КРАТКИЙ ОТЧЕТ", 63, 20}, {"ПОЛНЫЙ ОТЧЕТ", 63, 21}, {"СВЕРКА ИТОГОВ", 59, 0},
        {"ПРОВ.СОЕДИНЕНИЯ", 26, 0}, {"ИНФОРМАЦИЯ", 63, 30}, {"ОТМЕНА ОПЛАТЫ", 4, 0},
    };
    for (;;) {
        igMenu *menu = new igMenu("UNIPOS", nullptr, 0);
        for (size_t i = 0; i < sizeof kItems / sizeof kItems[0]; i++)
            menu->AddItem(kItems[i].text, (uint32_t)i, 0, 0, nullptr, 0, "");
        ui->Add(menu);
        menu->Prepare();
        ui->Show(menu);
        int r = ui->WaitEndModal(menu);
        const igMenuItem *item = menu->GetSelectedItem();
        // The choice is copied out of the item before the menu is removed, because the item
        // belongs to it.
        int chosen = item && r == IG_RESULT_OK ? (int)item->value : -1;
        ui->Del(menu);
        if (chosen < 0 || chosen >= (int)(sizeof kItems / sizeof kItems[0]))
            return 0;
        // The result is ignored: RunServiceOperation has shown any error itself, and the menu
        // comes up again.
        RunServiceOperation(ui, kItems[chosen].operation, kItems[chosen].sub);
    }
}

int CardModule_UniPos::Reconcile(igUI *ui) { return RunServiceOperation(ui, 59, 0); }

int CardModule_UniPos::Report(igUI *ui, int full) { return RunServiceOperation(ui, 63, full ? 21 : 20); }

int CardModule_UniPos::Operation13(igUI *ui)
{
    SAproto msg;
    addText(&msg, SAPROTO_TAG_CURRENCY, g_currency);
    addText(&msg, SAPROTO_TAG_OPERATION, "13");
    int rc = Exchange(ui, &msg);
    if (rc < 0) {
        linkErrorBox(ui);
        return rc;
    }
    PrintSlip(ui, -1, 0, 1);
    // A refusal is only shown to the operator; the result is still 0, and only a failed exchange
    // gives a negative one.
    if (msg.GetFieldInt(SAPROTO_TAG_STATUS) != 1)
        declineBox(ui, &msg);
    return 0;
}

int CardModule_UniPos::Operation12(igUI *ui)
{
    MsgBox_show(ui, kAttention, "ОПЕРАЦИЯ НЕ ПОДДЕРЖИВАЕТСЯ КАРТОЧНЫМ МОДУЛЕМ", MSGBOX_OK | MSGBOX_ALERT);
    return 0;
}

// Prints bitmaps if there are any, otherwise the text slip. A negative extraCopies prints each
// page or record once; otherwise extraCopies + 1 prints are made. promptMode 0 asks between prints
// and reminds the operator at the end, 1 only asks, and 2 does neither.
void CardModule_UniPos::PrintSlip(igUI *ui, int extraCopies, int keepFile, int promptMode)
{
    if (g_noPrint) {
        if (!keepFile)
            Sandbox_unlink(kSlipFile);
        return;
    }
    // Receipts take precedence; report files are considered only when there is no first receipt
    // page.
    const char *kind = fileSize(bitmapName("cheque", 1).c_str()) > 0 ? "cheque" : "report";
    if (fileSize(bitmapName(kind, 1).c_str()) > 0) {
        int count = 0;
        // Pages count up from 1 without gaps; a missing or empty file ends the sequence.
        while (fileSize(bitmapName(kind, count + 1).c_str()) > 0)
            count++;
        int prints = extraCopies < 0 ? count : extraCopies + 1;
        for (int i = 0; i < prints; i++) {
            // Once the pages run out the last one is repeated: with two pages and extraCopies 2,
            // the three prints are pages 1, 2 and 2.
            int n = i < count ? i + 1 : count;
            if (!Card_printBitmap(ui, bitmapName(kind, n).c_str()))
                break;
            if (i + 1 < prints) {
                if (promptMode != 2 && MsgBox_show(ui, kAttention, kAgain, MSGBOX_OK | MSGBOX_CANCEL) != MSGBOX_RESULT_OK)
                    break;
            } else if (promptMode == 0) {
                MsgBox_show(ui, kAttention, "ЗАБЕРИТЕ ДОКУМЕНТ КАРТОЧНОГО МОДУЛЯ", MSGBOX_OK);
            }
        }
        if (!keepFile)
            for (int n = 1; Sandbox_unlink(bitmapName(kind, n).c_str()) == 0; n++) {
            }
        Sandbox_unlink(kSlipFile);
        return;
    }
    std::string slip;
    if (!readSlip(&slip))
        return;
    std::vector<std::string> records = printableRecords(slip);
    // With no printable records the count must be 0, because the index below would otherwise be
    // taken from an empty list.
    int prints = extraCopies < 0 ? (int)records.size() : (records.empty() ? 0 : extraCopies + 1);
    for (int i = 0; i < prints; i++) {
        const std::string &rec = records[i < (int)records.size() ? i : records.size() - 1];
        if (printRecord(ui, rec) != 1)
            break;
        if (i + 1 >= prints) {
            if (promptMode == 0)
                MsgBox_show(ui, kAttention, "ЗАБЕРИТЕ ДОКУМЕНТ КАРТОЧНОГО МОДУЛЯ!", MSGBOX_OK);
        } else if (promptMode != 2 && MsgBox_show(ui, kAttention, kAgain, MSGBOX_OK | MSGBOX_CANCEL) != MSGBOX_RESULT_OK) {
            break;
        }
    }
    Sandbox_unlink(kTextFile);
    if (!keepFile)
        Sandbox_unlink(kSlipFile);
}

// Prints without dialogs and reports by result: 0 done, -1 nothing to print, -2 no readable
// record, -3 a printing error, -4 out of paper. For bitmaps, a non-zero result of
// Card_printBitmapQuiet is passed on unchanged.
int CardModule_UniPos::PrintPendingSlip()
{
    if (g_noPrint) {
        Sandbox_unlink(kSlipFile);
        return 0;
    }
    if (fileSize(kSlipFile) < 0) {
        // a bitmap slip of the last operation prints as well
        if (fileSize(bitmapName("cheque", 1).c_str()) > 0 || fileSize(bitmapName("report", 1).c_str()) > 0) {
            const char *kind = fileSize(bitmapName("cheque", 1).c_str()) > 0 ? "cheque" : "report";
            for (int n = 1; fileSize(bitmapName(kind, n).c_str()) > 0; n++) {
                int rc = Card_printBitmapQuiet(bitmapName(kind, n).c_str());
                // Pages are deleted only after all of them have printed, so after a failure the
                // next call starts again from page 1.
                if (rc != 0)
                    return rc;
            }
            for (int n = 1; Sandbox_unlink(bitmapName(kind, n).c_str()) == 0; n++) {
            }
            return 0;
        }
        return -1;
    }
    std::string slip;
    if (!readSlip(&slip))
        return -2;
    std::vector<std::string> records = printableRecords(slip);
    if (records.empty())
        return -2;
    for (const std::string &rec : records) {
        Prn_headerBeforeDoc();
        int state = 0;
        int rc = Prn_printTextLen(rec.data(), rec.size(), &state);
        // Leaves the slip file in place, so a later call prints every record again, including
        // those that had already succeeded.
        if (rc != 0)
            return rc == FISCAL_PRN_PRINTER_ERROR && state == 2 ? -4 : -3;
        Prn_headerAfterDoc();
    }
    Sandbox_unlink(kSlipFile);
    return 0;
}

// The caller owns the returned module. Construction may show a dialog and wait up to 15 s for the
// program's queue.
CardModule *CardUniPos_create(igUI *ui, mxml_node_t *section) { return new CardModule_UniPos(ui, section); }
