// The simulated "SBER" bank card program: started by the terminal for each operation with the
// operation code and its arguments, it decides as its script says (cardsim.h), journals what the
// bank did, and leaves its answer in "/data/tmp/e" (CP866 text, one field a line) and a slip
// bitmap in "/data/tmp/check.bmp". Operation codes: 1 payment, 3 refund, 7 reconciliation,
// 8 cancellation, 9 report, 10 merchant id, 11 service menu, 12, 13, 17, 18, 52 recovery query;
// a last argument "/q=XXXXXXXX" is the request id of a payment or refund.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cardsim.h"

namespace {

const char kName[] = "sber";
const char kAnswer[] = "/data/tmp/e";
const char kSlip[] = "/data/tmp/check.bmp";

// The defaults describe an approval; each refusal path replaces code and text before writeAnswer.
struct Answer {
    int code = 0;
    std::string text = "ОДОБРЕНО";
    std::string card, auth, trans, rrn, ref, merchant, trx;
};

// A field is known by its line position, so all 28 lines are written even when empty. A nonzero
// code fills only the first line.
void writeAnswer(const CardSimScript &s, const Answer &a, bool slip)
{
    std::vector<std::string> lines(28);
    lines[0] = std::to_string(a.code) + "," + a.text;
    if (a.code == 0) {
        lines[1] = a.card;
        // Expiry and card brand appear only with a card number; merchant id and recovery answers
        // carry none.
        if (!a.card.empty())
            lines[2] = "12/29";
        lines[3] = a.auth;
        lines[4] = a.trans;
        lines[5] = a.text;
        lines[6] = "SBERBANK";
        lines[7] = a.card.empty() ? "" : "VISA";
        lines[8] = "00301234";
        lines[9] = a.rrn;
        lines[10] = a.ref;
        lines[13] = a.merchant;
        lines[19] = a.trx;
        lines[27] = "1";
    }
    std::string out;
    for (const std::string &l : lines)
        out += CardSim_toCp866(l) + "\n";
    CardSim_writeFile(kAnswer, out);
    if (slip && s.slip != "none")
        CardSim_writeFile(kSlip, CardSim_bitmap(200, 24));
}

// The width is a minimum: pad(42, 6) gives "000042", while a longer number is not cut.
std::string pad(long long v, int width)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%0*lld", width, v);
    return buf;
}

}  // namespace

int main(int argc, char **argv)
{
    CardSimScript s = CardSim_readScript(kName);
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string id;
    // The request id is taken off the end first, so the count and positions of the remaining
    // arguments are the same with or without it.
    if (!args.empty() && args.back().rfind("/q=", 0) == 0) {
        id = args.back().substr(3);
        args.pop_back();
    }
    if (args.empty())
        return 2;
    const std::string op = args[0];
    // A missing amount counts as 0, a malformed one as -1. The -1 is refused further down, and
    // only for operations that move money.
    long long amount = args.size() > 1 ? CardSim_kopecks(args[1]) : 0;
    // Every journal line counts, declined and recovery ones too. The reference and the other
    // generated numbers derive from this value.
    size_t seq = CardSim_readJournal(kName).size() + 1;
    Answer a;
    a.merchant = s.merchant;

    // Leaves before anything is journaled or written, so an answer file from an earlier run stays
    // as it was.
    if (s.result == "noanswer")
        return 1;

    if (op == "10") {
        a.text = s.merchant;
        writeAnswer(s, a, false);
        return 0;
    }
    if (op == "52") {
        std::string line;
        bool found = false;
        if (args.size() > 1)
            for (const std::string &l : CardSim_readJournal(kName))
                if (CardSim_field(l, "id") == args[1] && CardSim_field(l, "status") == "approved") {
                    // The loop does not stop at a match, so the latest approved entry with this id
                    // wins.
                    line = l;
                    found = true;
                }
        // The status is "found" or "notfound", never "approved", so later recovery queries and
        // reconciliation counts pass over this line.
        CardSim_journal(kName, "recover 0 status=" + std::string(found ? "found" : "notfound") +
                                   " id=" + (args.size() > 1 ? args[1] : ""));
        if (!found) {
            a.code = 4;
            a.text = "ОПЕРАЦИЯ НЕ НАЙДЕНА";
            writeAnswer(s, a, false);
            return 0;
        }
        // The card is left out: the journal holds only its masked form.
        a.auth = CardSim_field(line, "auth");
        a.rrn = CardSim_field(line, "rrn");
        a.ref = CardSim_field(line, "ref");
        writeAnswer(s, a, true);
        return 0;
    }

    std::string name;
    if (op == "1" || op == "17")
        name = "sale";
    else if (op == "3")
        name = "refund";
    else if (op == "8" || op == "13" || op == "18")
        name = "cancel";
    else if (op == "7")
        name = "reconcile";
    else if (op == "9")
        name = "report";
    else if (op == "11")
        name = "service";
    else if (op == "12")
        name = "op12";
    else {
        a.code = 99;
        a.text = "НЕИЗВЕСТНАЯ ОПЕРАЦИЯ";
        writeAnswer(s, a, false);
        return 0;
    }
    bool money = name == "sale" || name == "refund" || name == "cancel";
    if (money && amount < 0) {
        a.code = 98;
        a.text = "НЕВЕРНЫЙ ФОРМАТ СУММЫ";
        writeAnswer(s, a, false);
        return 0;
    }
    // Operations without money are journaled with amount 0, keeping the amount as the second word
    // that CardSim_findApproved reads.
    std::string line = name + " " + std::to_string(money ? amount : 0);
    if (!id.empty())
        line += " id=" + id;

    if (s.result == "timeout") {
        CardSim_sleepMs(s.delayMs > 0 ? s.delayMs : 2000);
        CardSim_journal(kName, line + " status=declined code=2000");
        a.code = 2000;
        a.text = "НЕТ ОТВЕТА ОТ БАНКА";
        writeAnswer(s, a, false);
        return 0;
    }
    // The limit covers sales and refunds but not cancellations, and a negative limit means none.
    // With limit 50000, an amount of 50000 passes and 50001 is declined with 121. A scripted
    // decline takes precedence over that code.
    if (s.result == "decline" || (money && name != "cancel" && s.limit >= 0 && amount > s.limit)) {
        a.code = s.result == "decline" ? s.declineCode : 121;
        a.text = s.result == "decline" ? s.declineText : "ПРЕВЫШЕН ЛИМИТ СУММЫ";
        CardSim_journal(kName, line + " status=declined code=" + std::to_string(a.code));
        CardSim_sleepMs(s.delayMs);
        writeAnswer(s, a, true);
        return 0;
    }

    if (name == "cancel") {
        // A missing fourth argument or "QSELECT" leaves the reference empty, which makes the
        // search go by amount, newest first.
        std::string ref = args.size() > 3 && args[3] != "QSELECT" ? args[3] : "";
        std::string orig;
        if (!CardSim_findApproved(kName, ref, amount, &orig)) {
            a.code = 3;
            a.text = "ОПЕРАЦИЯ НЕ НАЙДЕНА";
            CardSim_journal(kName, line + " status=declined code=3 orig=" + (ref.empty() ? "QSELECT" : ref));
            writeAnswer(s, a, false);
            return 0;
        }
        // Once journaled as approved, this field is what makes CardSim_findApproved treat the
        // original as cancelled.
        line += " orig=" + CardSim_field(orig, "ref");
    }
    if (money) {
        a.card = s.card;
        // For seq 5: ref 000005, rrn 600000000185, auth 039595 (5 * 7919) and trans 0005. With a
        // request id, trx is 00009005.
        a.ref = pad((long long)seq, 6);
        a.rrn = pad(600000000000LL + (long long)seq * 37, 12);
        a.auth = pad(((long long)seq * 7919) % 1000000, 6);
        a.trans = pad((long long)seq, 4);
        if (!id.empty())
            a.trx = pad((long long)seq + 9000, 8);
        line += " ref=" + a.ref + " rrn=" + a.rrn + " auth=" + a.auth + " card=" + CardSim_mask(s.card);
    }
    if (name == "reconcile") {
        int count = 0;
        // Counts approved entries over the whole journal, cancellations and reports included,
        // leaving out earlier reconciliations.
        for (const std::string &l : CardSim_readJournal(kName))
            if (CardSim_field(l, "status") == "approved" && l.rfind("reconcile", 0) != 0)
                count++;
        line += " count=" + std::to_string(count);
    }
    // Journaled before the crash and the delay, so an operation whose answer never arrives can
    // still be found by its id through operation 52.
    CardSim_journal(kName, line + " status=approved");
    if (s.result == "crash")
        raise(SIGKILL);
    CardSim_sleepMs(s.delayMs);
    writeAnswer(s, a, true);
    return 0;
}
