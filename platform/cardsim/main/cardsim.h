// Shared part of the simulated bank card programs: the script that says how the program answers,
// its journal, card-number masking, the slip bitmap and small file helpers. All paths are
// terminal paths, resolved against the sandbox root the program inherits (VODUVIR_ROOT).
//
// Script "/sim/<name>" (sber or unipos), one "key value" a line, read at each operation; '#'
// starts a comment. Keys:
//   result approve | decline CODE TEXT | timeout | crash | noanswer
//        approve: approved; decline: refused with the code and text; timeout: the bank does not
//        answer (the program waits `delay` ms and reports code 2000); crash: the operation is
//        approved at the bank and journaled, then the program dies (SIGKILL) before answering;
//        noanswer: the program ends without an answer and without approving anything
//   limit KOPECKS    payments above it are declined with code 121
//   merchant ID      the merchant id the program reports
//   card NUMBER      the card "presented" (the program's answer carries it; the journal masks it)
//   slip bitmap | text | none   how slips come back (text: UNIPOS only; SBER treats it as bitmap)
//   delay MS         the program holds the answer this long after the operation is decided
//   keepalive MS     UNIPOS: keep-alive interval while it works (default 20000); 0 sends none
//   silent 1         UNIPOS: after the request stops talking (no keep-alive, no answer)
// Journal "/sim/<name>.journal": one line per operation the bank decided:
//   OP AMOUNT status=approved|declined ref=... rrn=... auth=... id=... card=MASKED
// (OP: sale, refund, cancel, reconcile, report, ...). A card number never appears in full.
#pragma once

#include <map>
#include <string>
#include <vector>

struct CardSimScript {
    std::string result = "approve";
    int declineCode = 0;
    std::string declineText;  // CP1251
    long long limit = -1;
    std::string merchant = "771234567890";
    std::string card = "4276380012345678";
    std::string slip = "bitmap";
    int delayMs = 0;
    int keepaliveMs = 20000;
    bool silent = false;
};

// Reads "/sim/<name>"; a missing file gives the defaults.
CardSimScript CardSim_readScript(const char *name);
// "427638******5678": the first 6 and last 4 digits, the rest as '*'.
std::string CardSim_mask(const std::string &card);
// Appends one line (no line break in it) to "/sim/<name>.journal".
void CardSim_journal(const char *name, const std::string &line);
// The journal's lines.
std::vector<std::string> CardSim_readJournal(const char *name);
// Value of "key=" in a journal line ("" when absent).
std::string CardSim_field(const std::string &line, const char *key);
// Writes the whole file (mode 0600, via a temporary file and rename). 0 / -1.
int CardSim_writeFile(const char *path, const std::string &content);
// A 1-bit slip bitmap of width x height dots with a frame and stripes: "BM" file bytes.
std::string CardSim_bitmap(int width, int height);
// The approved sale or refund of "/sim/<name>.journal" not cancelled since: the one with
// reference ref, or (ref empty) the last one of the amount in kopecks. false when there is none.
bool CardSim_findApproved(const char *name, const std::string &ref, long long amount, std::string *line);
// Amount text in kopecks (digits) to a number; -1 when not digits.
long long CardSim_kopecks(const std::string &text);
void CardSim_sleepMs(int ms);
// CP1251 text to CP866 (the card programs' own code page).
std::string CardSim_toCp866(const std::string &cp1251);
