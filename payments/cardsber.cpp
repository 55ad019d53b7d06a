// CardModule_Sber: runs the "SBER" bank card program for each operation, reads its answer file,
// prints its slip, maps SAproto requests onto its operations and recovers an operation that a
// power loss interrupted (see cardsber.h).
#include "payments/cardsber.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/dec.h"
#include "foundation/str.h"
#include "platform/ig/ig.h"
#include "platform/os/os.h"
#include "platform/os/os_apps.h"
#include "platform/os/sandbox.h"
#include "platform/qf/qf.h"
#include "payments/saproto.h"
#include "ui/dialog.h"
#include "ui/msgbox.h"

namespace {

// These three paths are the state shared between runs. The answer file belongs to one run and is
// read right after it, the slip stays until it is printed or dropped, and the request-id file has
// to outlive a restart, because RecoverRequest reads it at the next construction.
const char kAnswerFile[] = "/data/tmp/e";
const char kSlipFile[] = "/data/tmp/check.bmp";
const char kReqIdFile[] = "/data/tmp/reqid";
const char kAttention[] = "ВНИМАНИЕ";
const char kDeclined[] = "ОТКЛОНЕНО";
const char kNoAnswer[] = "ФАЙЛ ОТВЕТА КАРТОЧНОГО МОДУЛЯ НЕ НАЙДЕН";
const char kTake[] = "ЗАБЕРИТЕ ДОКУМЕНТ КАРТОЧНОГО МОДУЛЯ";

// Module state, process-wide.
char g_merchant[64];
// Set by the constructor from the settings, so a new module object replaces the values for the
// whole process.
int g_useRequestId, g_useQselect, g_noPrint;

typedef std::vector<std::string> Args;
typedef std::vector<std::string> Lines;

// Passes the byte length along with the data, so the text is not measured again; callers add their
// own newline.
void logText(int withTime, const std::string &text) { Card_log(withTime, text.data(), (int)text.size()); }

// Values that go to the program as arguments: digits (or letters and digits) of a bounded
// length, so that no value can become an option of the program.
bool isDigits(const char *s, size_t max)
{
    // The length is tested while a character is still present, so exactly max digits pass and max
    // + 1 fail. With max 15, a 15-digit amount is accepted. An empty text is refused by the final
    // n > 0.
    size_t n = 0;
    for (; s[n]; n++)
        if (s[n] < '0' || s[n] > '9' || n >= max)
            return false;
    return n > 0;
}

// Same length rule as isDigits. Since '/', '-' and spaces fail, a reference cannot imitate an
// argument such as "/q=".
bool isAlnum(const char *s, size_t max)
{
    size_t n = 0;
    for (; s[n]; n++) {
        char c = s[n];
        bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!ok || n >= max)
            return false;
    }
    return n > 0;
}

// The two-decimal amount text in kopecks ("1" -> "100", "1.5" -> "150"). false when it is not
// a non-negative decimal text.
bool toKopecks(const char *amount, char *out, size_t size)
{
    // The bound of 20 characters leaves room in the 32-byte work buffer for the point and the two
    // digits that padding may add.
    if (!amount || !amount[0] || amount[0] == '-' || Str_len(amount) > 20)
        return false;
    char text[32];
    Str_copy(text, amount, sizeof text);
    if (Dec_setFracDigits(text, sizeof text, 2) != DEC_OK)
        return false;
    Dec_removePoint(text);
    // Leading zeros go, but the last digit stays: "0.05" becomes "005" and then "5", while "0"
    // becomes "000" and then "0", not an empty argument.
    const char *p = text;
    while (p[0] == '0' && p[1])
        p++;
    if (!isDigits(p, 15))
        return false;
    Str_copy(out, p, size);
    return true;
}

// A line of the answer file cut at its trailing control characters.
std::string trimLine(std::string s)
{
    // The cast matters where char is signed: CP866 letters from 0x80 up would otherwise be
    // negative, compare below 0x20 and be cut off.
    while (!s.empty() && (unsigned char)s.back() < 0x20)
        s.pop_back();
    return s;
}

// The answer file's lines (CR dropped, trailing control characters cut); false when it is missing.
bool readAnswer(Lines *lines)
{
    lines->clear();
    FILE *f = Sandbox_fopen(kAnswerFile, "rb");
    if (!f)
        return false;
    std::string all;
    char buf[4096];
    size_t n;
    // Reading stops once 65536 bytes are held, which bounds the memory that a runaway answer file
    // can take.
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && all.size() < 65536)
        all.append(buf, n);
    fclose(f);
    // A final newline adds no extra line, but blank lines in the middle are kept, because fields
    // are found by their line number. An empty file returns true with no lines, which answerCode
    // then turns into -1.
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\n', start);
        if (end == std::string::npos)
            end = all.size();
        std::string line;
        for (size_t i = start; i < end; i++)
            if (all[i] != '\r')
                line += all[i];
        lines->push_back(trimLine(line));
        start = end + 1;
    }
    return true;
}

// Line n (1-based), "" when missing.
std::string line(const Lines &l, size_t n) { return n >= 1 && n <= l.size() ? l[n - 1] : ""; }

// Copies a line into a destination when it is not empty and fits (max characters).
void takeLine(const Lines &l, size_t n, char *dst, size_t max)
{
    // A value that is too long is dropped, not cut, since a shortened reference would name another
    // operation. The destination then keeps its old content, so callers empty it first; it must
    // hold max + 1 bytes.
    std::string v = line(l, n);
    if (!v.empty() && v.size() <= max)
        Str_copy(dst, v.c_str(), max + 1);
}

std::string cp866ToCp1251(std::string s)
{
    if (!s.empty())
        QFCommand::CP866toCP1251(&s[0], s.size());
    return s;
}

// Answer code and text of line 1 ("CODE,TEXT"; without a comma the code is -1).
int answerCode(const Lines &l, std::string *text)
{
    // Example: "0,OK" gives code 0 and text "OK". An empty first line has no comma, so it gives -1
    // and cannot pass for an approval. The text is split at the first comma, so later commas stay
    // in it.
    std::string first = line(l, 1);
    size_t comma = first.find(',');
    if (comma == std::string::npos) {
        if (text)
            *text = cp866ToCp1251(first);
        return -1;
    }
    if (text)
        *text = cp866ToCp1251(first.substr(comma + 1));
    return atoi(first.substr(0, comma).c_str());
}

std::string masked(const std::string &number)
{
    char out[256];
    Card_maskNumber(number.c_str(), out, sizeof out);
    return out;
}

// One run of the program: logged, the screen handed over, then the answer read (and logged).
// Returns whether an answer file was found.
bool runProgram(igUI *ui, const Args &args, bool brightness, Lines *answer)
{
    std::string req = "REQ";
    for (const std::string &a : args)
        req += " " + a;
    logText(1, req + "\n");
    // The pointers borrow the strings in args, which the caller keeps alive until the program has
    // returned. Arguments beyond OS_RUNAPP_ARGS_MAX are not passed on.
    const char *argv[OS_RUNAPP_ARGS_MAX];
    int count = 0;
    for (const std::string &a : args)
        if (count < OS_RUNAPP_ARGS_MAX)
            argv[count++] = a.c_str();
    // The program draws on the same screen, so this interface stops before the start and resumes
    // before a caller can show a box. A null ui skips the handover.
    if (ui)
        ui->Stop();
    // The result of the start is not looked at; whether the run counts as answered depends on the
    // answer file alone.
    OsRunApp(Card_getAppId(), argv, count, 0, 0, 0);
    if (ui) {
        ui->Start();
        if (brightness)
            Ui_applyBrightness();
    }
    if (!readAnswer(answer)) {
        logText(0, "RESP fail open response file\n");
        return false;
    }
    std::string resp = "RESP";
    for (size_t i = 0; i < answer->size(); i++) {
        std::string v = (*answer)[i];
        if (i == 1)
            v = masked(v);       // the card number
        else if (i == 2 && !v.empty())
            v = "**/**";         // the expiry date
        resp += " " + v;
    }
    logText(0, resp + "\n");
    return true;
}

void declineBox(igUI *ui, int code, const std::string &text)
{
    char msg[512];
    Str_format(msg, sizeof msg, "КОД %i\n%s", code, text.c_str());
    MsgBox_show(ui, kDeclined, msg, MSGBOX_OK);
}

// The box is left out where a refusal is reported another way: by the return value in Exchange, or
// by the retry question in RecoverRequest.
void missingAnswer(igUI *ui, bool box)
{
    logText(1, std::string("ERROR not found response file from Sber UPOS (") + kAnswerFile + ")\n");
    if (box)
        MsgBox_show(ui, kDeclined, kNoAnswer, MSGBOX_OK);
}

// A missing file gives -1, so the slip size checks treat it like a file too small to print.
long fileSize(const char *path)
{
    struct stat st;
    return Sandbox_stat(path, &st) == 0 ? (long)st.st_size : -1;
}

// Called before a payment or cancellation, so that neither an old answer can be taken for the new
// result nor an old slip be printed for it. A slip still wanted must be printed before this.
void removeRunFiles()
{
    Sandbox_unlink(kSlipFile);
    Sandbox_unlink(kAnswerFile);
}

std::string newRequestId()
{
    // Setting the top bit keeps the id at eight hex digits: a time of 0x65000000 gives "E5000000".
    // It therefore passes the isAlnum check that RecoverRequest applies when reading it back.
    char id[16];
    Str_format(id, sizeof id, "%08X", (unsigned)((uint32_t)time(nullptr) | 0x80000000u));
    return id;
}

// A missing section, a missing attribute and a text that is not a number all count as 0, which
// leaves the option off.
int settingInt(mxml_node_t *section, const char *name)
{
    const char *v = section ? mxmlElementGetAttr(section, name) : nullptr;
    return v ? atoi(v) : 0;
}

void addText(SAproto *msg, int tag, const std::string &v) { msg->AddField(tag, v.data(), (uint32_t)v.size()); }

void addInt(SAproto *msg, int tag, int v)
{
    char t[16];
    Str_format(t, sizeof t, "%i", v);
    addText(msg, tag, t);
}

// Value of a request tag when it is present and has at most max bytes, else "".
std::string requestText(const SAproto *msg, int tag, uint32_t max)
{
    uint32_t len = 0;
    const uint8_t *v = msg->FindField(tag, &len);
    if (!v || len > max)
        return "";
    return std::string((const char *)v, len);
}

}  // namespace

CardModule_Sber::CardModule_Sber(igUI *ui, mxml_node_t *section)
{
    // Emptied first, so that when the query below fails GetMerchantId returns null and not the id
    // of an earlier object.
    g_merchant[0] = '\0';
    g_useRequestId = settingInt(section, "use_request_id");
    g_useQselect = settingInt(section, "use_qselect");
    g_noPrint = settingInt(section, "no_print");

    // Runs after the settings are read, because the cancellation and the printing inside it depend
    // on them, and before the slip question, because it prints and removes slips itself. A virtual
    // call made in a constructor reaches this class's own version, not an override in a derived
    // class.
    if (g_useRequestId)
        RecoverRequest(ui);
    // If the user declines, the file stays on disk and can still be printed by PrintPendingSlip
    // until a later run replaces or removes it.
    if (fileSize(kSlipFile) > 62 &&
        MsgBox_show(ui, kAttention, "ОБНАРУЖЕН НЕРАСПЕЧАТАННЫЙ КАРТОЧНЫЙ СЛИП!\n\nНАПЕЧАТАТЬ?",
                    MSGBOX_OK | MSGBOX_CANCEL) == MSGBOX_RESULT_OK)
        PrintSlip(ui, -1, 0, 1);

    Lines answer;
    if (!runProgram(ui, {"10", "40726"}, true, &answer)) {
        missingAnswer(ui, true);
        return;
    }
    std::string text;
    int code = answerCode(answer, &text);
    if (code != 0) {
        declineBox(ui, code, text);
        return;
    }
    std::string first = line(answer, 1);
    std::string id = first.substr(first.find(',') + 1);
    char buf[256];
    Str_copy(buf, id.c_str(), sizeof buf);
    Str_trim(buf);
    if (Str_len(buf) < sizeof g_merchant)
        Str_copy(g_merchant, buf, sizeof g_merchant);
}

// The pointer leads into the process-wide buffer, so creating another module object changes the
// text behind it.
const char *CardModule_Sber::GetMerchantId() { return g_merchant[0] ? g_merchant : nullptr; }

int CardModule_Sber::Operation(igUI *ui, const char *amount, uint16_t operation, uint16_t cancel,
                               char *outAmount, char *card, char *ref, char *auth, char *rrn,
                               char *trans, char *flag)
{
    // ref and rrn serve as input first and as output later. Their values are copied into args
    // before the approval branch empties the buffers.
    const char *reference = ref ? ref : "";
    const char *rrnIn = rrn ? rrn : "";
    char kopecks[24];
    bool ok = toKopecks(amount, kopecks, sizeof kopecks) && (!reference[0] || isAlnum(reference, 63)) &&
              (!rrnIn[0] || isAlnum(rrnIn, 31));
    if (!ok) {
        logText(1, "ERROR bad operation arguments\n");
        MsgBox_show(ui, kAttention, "НЕВЕРНЫЕ ДАННЫЕ ОПЕРАЦИИ ПО КАРТЕ", MSGBOX_OK | MSGBOX_ALERT);
        return -1;
    }
    Args args;
    const char *code;
    // The four accepted cases: sale gives "1", refund gives "3", and cancelling either of them
    // gives "8". A sale of "12.50" runs as "1 1250"; a refund with reference R as "3 1250 0 R".
    if (operation == 0 && !cancel) {
        code = "1";
        args = {code, kopecks};
    } else if (operation == 0 || operation == 2) {
        // QSELECT takes the place of the reference when there is none, or when a cancellation is
        // made with "use_qselect" on. A refund with a reference keeps it whatever the setting is.
        bool qselect = !reference[0] || (cancel && g_useQselect);
        code = cancel ? "8" : "3";
        args = {code, kopecks, "0", qselect ? "QSELECT" : reference};
        if (rrnIn[0])
            args.push_back(rrnIn);
    } else {
        char msg[128];
        Str_format(msg, sizeof msg, "ERROR operation %i (%i) not support\n", operation, cancel);
        logText(1, msg);
        Str_format(msg, sizeof msg, "Операция код %i (%i) не поддерживается карточным модулем", operation, cancel);
        MsgBox_show(ui, kAttention, msg, MSGBOX_OK);
        return -1;
    }
    if (g_useRequestId) {
        std::string id = newRequestId();
        args.push_back("/q=" + id);
        // Must be on disk before the program starts, or a power loss during the run would leave no
        // trace. The three lines are in the order RecoverRequest reads them, and the amount is
        // kept as the caller's decimal text because CancelByReference converts it again. A failed
        // write is logged and the payment goes on.
        std::string file = std::string(code) + "\n" + amount + "\n" + id;
        if (Sandbox_writeFileAtomic(kReqIdFile, file.data(), file.size(), 0600) != 0)
            logText(1, "ERROR cannot write request id file\n");
    }
    removeRunFiles();
    Lines answer;
    if (!runProgram(ui, args, true, &answer)) {
        missingAnswer(ui, true);
        return -1;  // the request-id file stays: the next start asks the program
    }
    std::string text;
    int rc = answerCode(answer, &text);
    if (rc != 0) {
        declineBox(ui, rc, text);
    } else {
        // Outputs change only after an approval, so a declined operation leaves the caller's
        // reference and rrn as they were. Emptying them first matters because takeLine skips
        // missing or overlong lines, and old input would otherwise look like the answer.
        outAmount[0] = card[0] = ref[0] = auth[0] = rrn[0] = trans[0] = '\0';
        if (flag)
            flag[0] = '\0';
        Str_copy(outAmount, amount, CARD_AMOUNT_SIZE);
        // A number longer than 31 characters is left out, so card stays empty.
        std::string number = line(answer, 2);
        if (!number.empty() && number.size() <= 31)
            Card_maskNumber(number.c_str(), card, CARD_NUMBER_SIZE);
        takeLine(answer, 4, auth, 15);
        takeLine(answer, 10, rrn, 15);
        takeLine(answer, 11, ref, 63);
        if (g_useRequestId)
            takeLine(answer, 20, trans, 15);
        // Accepted at exactly one character, which with the terminator fills CARD_FLAG_SIZE.
        if (flag && line(answer, 28).size() == 1)
            Str_copy(flag, line(answer, 28).c_str(), CARD_FLAG_SIZE);
    }
    // Removed only now, when the answer has been read and the outputs are filled. A decline
    // removes it too, since the program has then answered and there is nothing to recover.
    if (g_useRequestId)
        Sandbox_unlink(kReqIdFile);
    return rc;
}

// The authorisation code and transaction number are not used; the program finds the operation by
// reference and rrn, or through QSELECT.
int CardModule_Sber::CancelByReference(igUI *ui, const char *amount, const char *ref, const char *,
                                       const char *rrn, const char *)
{
    char kopecks[24];
    const char *reference = ref ? ref : "";
    const char *rrnIn = rrn ? rrn : "";
    // With "use_qselect" on, the reference is neither checked nor sent, so it may be empty.
    // Otherwise an empty one is refused here, because isAlnum needs at least one character.
    if (!toKopecks(amount, kopecks, sizeof kopecks) || (!g_useQselect && !isAlnum(reference, 63)) ||
        (rrnIn[0] && !isAlnum(rrnIn, 31))) {
        logText(1, "ERROR bad cancellation arguments\n");
        return -1;
    }
    Args args = {"8", kopecks, "0", g_useQselect ? "QSELECT" : reference, rrnIn};
    // This id is not written to the request-id file. During recovery that file still names the
    // original operation, and overwriting it would lose that operation if the cancellation failed
    // or power went again.
    if (g_useRequestId)
        args.push_back("/q=" + newRequestId());
    removeRunFiles();
    Lines answer;
    if (!runProgram(ui, args, true, &answer)) {
        missingAnswer(ui, false);
        return -1;
    }
    std::string text;
    int rc = answerCode(answer, &text);
    if (rc != 0)
        declineBox(ui, rc, text);
    return rc;
}

void CardModule_Sber::RecoverRequest(igUI *ui)
{
    FILE *f = Sandbox_fopen(kReqIdFile, "r");
    if (!f)
        return;
    char op[16] = "", amount[24] = "", id[256] = "";
    char buf[512];
    char *dst[3] = {op, amount, id};
    size_t sizes[3] = {sizeof op, sizeof amount, sizeof id};
    // Lines missing from the file leave their buffer empty, which the check below treats as
    // nothing to recover.
    for (int i = 0; i < 3 && fgets(buf, sizeof buf, f); i++) {
        buf[strcspn(buf, "\r\n")] = '\0';
        Str_copy(dst[i], buf, sizes[i]);
    }
    fclose(f);

    // Assumes the matter is closed; just two paths change that: no answer to the query, and a
    // cancellation the user stopped retrying. An incomplete file, or one with code "8" from a
    // cancellation, is removed without asking the program.
    bool settled = true;
    if (id[0] && amount[0] && (strcmp(op, "1") == 0 || strcmp(op, "3") == 0) && isAlnum(id, 16)) {
        Sandbox_unlink(kAnswerFile);  // only the answer to this query counts
        Lines answer;
        if (!runProgram(ui, {"52", id}, true, &answer)) {
            missingAnswer(ui, false);
            settled = false;  // the program could not tell: asked again at the next start
        } else if (answerCode(answer, nullptr) == 0) {
            char auth[16] = "", rrn[16] = "", ref[64] = "";
            takeLine(answer, 4, auth, 15);
            takeLine(answer, 10, rrn, 15);
            takeLine(answer, 11, ref, 63);
            logText(1, std::string("RECOVER operation ") + op + " " + amount + " went through: cancelling\n");
            // Printed before cancelling, because CancelByReference starts by removing the slip
            // file. The call after the loop prints the slip that the cancellation left.
            PrintSlip(ui, -1, 0, 1);
            for (;;) {
                if (CancelByReference(ui, amount, ref, auth, rrn, nullptr) == 0)
                    break;
                if (MsgBox_show(ui, kAttention, "СБОЙ ОТМЕНЫ ОПЕРАЦИИ ПО КАРТЕ\n\nПОВТОРИТЬ ПОПЫТКУ?",
                                MSGBOX_OK | MSGBOX_CANCEL) != MSGBOX_RESULT_OK) {
                    // Keeping the file makes the next start ask about the same id and offer the
                    // cancellation again.
                    settled = false;
                    break;
                }
            }
            PrintSlip(ui, -1, 0, 1);
        }
    }
    if (settled)
        Sandbox_unlink(kReqIdFile);
    else
        logText(1, "RECOVER not settled: the request id file stays\n");
}

int CardModule_Sber::Reconcile(igUI *ui)
{
    Lines answer;
    int rc = -1;
    if (runProgram(ui, {"7"}, true, &answer))
        rc = answerCode(answer, nullptr);
    // Runs even without an answer, as a slip may exist all the same. The arguments -1, 0, 1 mean
    // one print, delete afterwards, no closing box.
    PrintSlip(ui, -1, 0, 1);
    return rc;
}

// The answer is read for the log only; its code is ignored and the result is 0 even when no answer
// was found.
int CardModule_Sber::ServiceMenu(igUI *ui)
{
    Lines answer;
    runProgram(ui, {"11"}, true, &answer);
    PrintSlip(ui, -1, 0, 1);
    return 0;
}

int CardModule_Sber::Report(igUI *ui, int full)
{
    // full is passed as a number, giving "9 0" for the short report and "9 1" for the full one,
    // the same commands that Exchange builds for suboperations 20 and 21.
    char arg[16];
    Str_format(arg, sizeof arg, "%u", (unsigned)full);
    Lines answer;
    int rc = runProgram(ui, {"9", arg}, true, &answer) ? answerCode(answer, nullptr) : -1;
    PrintSlip(ui, -1, 0, 1);
    return rc;
}

// Unlike the other direct commands, this one does not reapply the screen brightness after the run.
int CardModule_Sber::Operation12(igUI *ui)
{
    Lines answer;
    runProgram(ui, {"12"}, false, &answer);
    PrintSlip(ui, -1, 0, 1);
    return 0;
}

int CardModule_Sber::Operation13(igUI *ui)
{
    MsgBox_show(ui, kAttention, "ОПЕРАЦИЯ НЕ ПОДДЕРЖИВАЕТСЯ КАРТОЧНЫМ МОДУЛЕМ", MSGBOX_OK | MSGBOX_ALERT);
    return 0;
}

int CardModule_Sber::Exchange(igUI *ui, SAproto *msg)
{
    if (!msg || !ui)
        return -1;
    Sandbox_unlink(kAnswerFile);
    uint32_t len = 0;
    // A missing or empty currency is accepted; otherwise the value must begin with "643". The
    // length test comes first so that memcmp does not read past a shorter value.
    const uint8_t *cur = msg->FindField(SAPROTO_TAG_CURRENCY, &len);
    if (cur && len > 0 && (len < 3 || memcmp(cur, "643", 3) != 0))
        return -1;
    // All request values are copied out now, because msg is cleared before the answer is written
    // into it.
    std::string amount = requestText(msg, SAPROTO_TAG_AMOUNT, 15);
    std::string auth = requestText(msg, SAPROTO_TAG_AUTH_CODE, 15);
    std::string ref = requestText(msg, SAPROTO_TAG_REFERENCE, 63);
    std::string rrn = requestText(msg, SAPROTO_TAG_RRN, 31);
    std::string trans = requestText(msg, SAPROTO_TAG_TRANSACTION, 15);
    int op = msg->GetFieldInt(SAPROTO_TAG_OPERATION);
    int sub = msg->GetFieldInt(SAPROTO_TAG_SUBOPERATION);

    // What the server sent goes to the program only in its expected form.
    bool money = op == 1 || op == 4 || op == 15 || op == 16 || op == 29 || op == 53;
    if ((money && !isDigits(amount.c_str(), 15)) || (!ref.empty() && !isAlnum(ref.c_str(), 63)) ||
        (!rrn.empty() && !isAlnum(rrn.c_str(), 31)) || (!auth.empty() && !isAlnum(auth.c_str(), 15))) {
        logText(1, "ERROR bad request values\n");
        return -1;
    }
    Args args;
    // Arguments are positional: code, amount, "0", reference, rrn. Without a reference the rrn is
    // dropped too, as it would land in the wrong place. Operation 4 with amount 1250 and reference
    // R becomes "8 1250 0 R".
    auto byReference = [&](const char *code) {
        args = {code, amount};
        if (!ref.empty()) {
            args.push_back("0");
            args.push_back(ref);
            if (!rrn.empty())
                args.push_back(rrn);
        }
    };
    switch (op) {
    case 1: args = {"1", amount}; break;
    case 4: byReference("8"); break;
    case 15: args = {"17", amount}; break;
    case 16: byReference("18"); break;
    case 29:
        args = {"3", amount};
        if (!ref.empty()) {
            args.push_back("0");
            args.push_back(ref);
        }
        break;
    case 53:
        args = {"13", amount};
        if (!auth.empty())
            args.push_back(auth);
        break;
    case 59: args = {"7"}; break;
    case 63:
        if (sub == 20)
            args = {"9", "0"};
        else if (sub == 21)
            args = {"9", "1"};
        else if (sub == 40)
            args = {"11"};
        break;
    default: break;
    }
    // Empty args means that no case matched, including operation 63 with an unlisted suboperation.
    // The request in msg is still unchanged.
    if (args.empty()) {
        char text[96];
        Str_format(text, sizeof text, "ERROR operation code %i [add code %i] (not support)\n", op, sub);
        logText(1, text);
        return -1;
    }
    Lines answer;
    if (!runProgram(ui, args, false, &answer)) {
        missingAnswer(ui, false);
        return -1;
    }

    // Cleared only once an answer exists, so each earlier return of -1 leaves the caller's request
    // intact. From here the result is 0 even for a decline, which the caller learns from the
    // status and answer code fields.
    msg->Clear();
    addInt(msg, SAPROTO_TAG_OPERATION, op);
    if (money)
        addText(msg, SAPROTO_TAG_AMOUNT, amount);
    if (op == 63)
        addInt(msg, SAPROTO_TAG_SUBOPERATION, sub);
    std::string text;
    int code = answerCode(answer, &text);
    std::string first = line(answer, 1);
    size_t comma = first.find(',');
    if (comma != std::string::npos) {
        // The code goes out as the program wrote it, while the service code below carries the
        // parsed number. Without a comma both answer fields are left out and the parsed code is
        // -1.
        addText(msg, SAPROTO_TAG_ANSWER_CODE, first.substr(0, comma));
        addText(msg, SAPROTO_TAG_ANSWER_TEXT, text);
    }
    if (op == 63)
        addInt(msg, SAPROTO_TAG_SERVICE_CODE, code);
    if (!trans.empty())
        addText(msg, SAPROTO_TAG_TRANSACTION, trans);
    bool hasMerchant = false;
    if (code == 0) {
        if (op != 63)
            addText(msg, SAPROTO_TAG_STATUS, "1");
        auto put = [&](size_t n, int tag) {
            std::string v = line(answer, n);
            if (!v.empty())
                addText(msg, tag, v);
        };
        std::string number = line(answer, 2);
        if (!number.empty())
            addText(msg, SAPROTO_TAG_CARD, masked(number));
        std::string exp = line(answer, 3);
        // Swaps the two halves around the separator: "12/27" is sent as "2712". The length test
        // keeps substr within the line and skips an incomplete date.
        if (exp.size() > 4)
            addText(msg, 11, exp.substr(3, 2) + exp.substr(0, 2));
        put(4, SAPROTO_TAG_AUTH_CODE);
        // A transaction number from the request was already added above, so the program's own is
        // used only when there was none; this avoids sending the tag twice.
        if (trans.empty())
            put(5, SAPROTO_TAG_TRANSACTION);
        std::string six = line(answer, 6);
        if (!six.empty())
            addText(msg, 63, cp866ToCp1251(six));
        put(7, 62);
        put(8, 27);
        put(9, 6);
        put(10, SAPROTO_TAG_RRN);
        put(11, SAPROTO_TAG_REFERENCE);
        if (!line(answer, 14).empty()) {
            put(14, SAPROTO_TAG_MERCHANT);
            hasMerchant = true;
        }
    } else if (op != 63) {
        addText(msg, SAPROTO_TAG_STATUS, "0");
    }
    char serial[OS_PROP_VALUE_MAX];
    if (OsRegGetValue("ro.fac.sn", serial, sizeof serial) > 0)
        addText(msg, SAPROTO_TAG_SERIAL, serial);
    if (g_merchant[0] && !hasMerchant)
        addText(msg, SAPROTO_TAG_MERCHANT, g_merchant);
    return 0;
}

void CardModule_Sber::PrintSlip(igUI *ui, int extraCopies, int keepFile, int promptMode)
{
    if (g_noPrint) {
        if (!keepFile)
            Sandbox_unlink(kSlipFile);
        return;
    }
    // A missing file gives -1 and ends here as well, so callers may ask for a print without
    // knowing whether the program left a slip.
    if (fileSize(kSlipFile) < 63)
        return;
    for (;;) {
        if (!Card_printBitmap(ui, kSlipFile))
            break;
        // The counter is tested after printing, so -1 and 0 both give one print. With 2 and
        // promptMode 2 the prints happen at 2, 1 and 0, three in all; in the other modes the user
        // can stop after any of them.
        if (extraCopies < 1) {
            if (promptMode == 0)
                MsgBox_show(ui, kAttention, kTake, MSGBOX_OK);
            break;
        }
        if (promptMode != 2 &&
            MsgBox_show(ui, kAttention, "ЗАБЕРИТЕ ДОКУМЕНТ КАРТОЧНОГО МОДУЛЯ\n\nПОВТОРИТЬ ПЕЧАТЬ?",
                        MSGBOX_OK | MSGBOX_CANCEL) != MSGBOX_RESULT_OK)
            break;
        extraCopies--;
    }
    // Also reached when printing was given up, so the slip is then gone unless keepFile is set.
    // Callers that want PrintPendingSlip to find it later must set keepFile.
    if (!keepFile)
        Sandbox_unlink(kSlipFile);
}

int CardModule_Sber::PrintPendingSlip()
{
    if (g_noPrint) {
        Sandbox_unlink(kSlipFile);
        return 0;
    }
    if (fileSize(kSlipFile) <= 62)
        return -1;
    int rc = Card_printBitmapQuiet(kSlipFile);
    // After a failed print the file stays, so the call can be repeated once the printer is ready.
    if (rc == 0)
        Sandbox_unlink(kSlipFile);
    return rc;
}

// The caller owns the object. A declined or unanswered merchant query does not prevent creation;
// it only leaves the merchant id empty.
CardModule *CardSber_create(igUI *ui, mxml_node_t *section) { return new CardModule_Sber(ui, section); }
