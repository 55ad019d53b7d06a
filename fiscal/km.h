// Marking codes (KM): what the fiscal module derives from the code text alone before a code goes
// to the FN - the product-code type, the FFD tag it is reported under (1300 to 1309), the length
// of its identifying part, the kind of its check tail and the positions of its AI 91 and AI 92
// groups - and the undoing of the "\u001d" escapes the codes travel with in XML.
//
// Code texts are NUL-terminated bytes (CP1251); the group separator GS is the byte 0x1D. Every
// function reads only inside the terminated text: a GS or an escape at the very end of a text is
// never read past. No state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

enum { KM_GS = 0x1D };

// Product-code types of the FFD.
enum KmCodeKind {
    KM_KIND_UNKNOWN = 0,
    KM_KIND_EAN8 = 0x4508,
    KM_KIND_EAN13 = 0x450D,
    KM_KIND_ITF14 = 0x490E,
    KM_KIND_FUR = 0x5246,
    KM_KIND_DATAMATRIX = 0x444D,
    KM_KIND_EGAIS2 = 0xC514,
    KM_KIND_EGAIS3 = 0xC51E,
};

// Kinds of the check tail.
enum KmTailKind {
    KM_TAIL_NONE = 0,     // GS1 code without AI 92/93 (or an AI 92 of another length), any other
    KM_TAIL_29 = 1,       // a 29-character code that is not of GS1 form
    KM_TAIL_AI92_88 = 2,  // AI 92 with 88 characters of value
    KM_TAIL_AI92_44 = 3,  // AI 92 with 44 characters of value
    KM_TAIL_AI93 = 5,     // AI 93
};

// 0 when the last of `length` digits is the GS1 check digit of the others, -1 when not (also for
// fewer than two characters or a character that is not a digit).
int Km_checkGtinDigit(const char *digits, size_t length);
// Product-code type of the code (KmCodeKind), 0 when unknown. `verifyCheckDigit`: an 8-, 13- or
// 14-digit code counts as EAN/ITF only when its check digit is right.
unsigned Km_codeKind(const char *code, int verifyCheckDigit);
unsigned Km_codeKindChecked(const char *code);
// FFD tag 1300 to 1309 of the code.
unsigned Km_ffdTag(const char *code);
// Tail kind (KmTailKind) of the code.
int Km_tailKind(const char *code);
// Length of the code's identifying part (modulo 256).
uint8_t Km_idPartLength(const char *code);
// Index just after the GS that opens the AI 91 (AI 92) group of a GS1 code (modulo 256); 0 when
// absent or when the code is not of GS1 form.
uint8_t Km_findAi91(const char *code);
uint8_t Km_findAi92(const char *code);
// Copies `code` into `dest` with each escape ("\" or CP1251 "№", then "u" and four hexadecimal
// digits) turned into the byte of its last two digits, then drops trailing bytes at or below
// 0x1F. `dest` must hold at least strlen(code) + 1 bytes (the result is never longer); dest may
// be code itself. Returns the length written.
size_t Km_unescapeGs(const char *code, char *dest);
// Number of GS bytes; index of the first GS (0 when there is none).
unsigned Km_countGs(const char *code);
unsigned Km_firstGs(const char *code);
// 1 when the text is of GS1 form: "01" at 0, "21" at 16 (so at least 18 characters).
int Km_isGs1(const char *code);

// ---- The check dialogue with the FN and the OISM server (fiscal/kmcheck.cpp) ---------------
// Main thread (receipts, requests) or the fiscal bridge thread (no UI); the fiscal mutex is
// taken inside each command execution. Boxes ("ОШИБКА", flags 9) only with a UI.

class igUI;
struct TransportContainer;

// Result byte of an accepted code (all four check bits set).
enum { KM_RESULT_ACCEPTED = 15 };

// Checks one code (bytes as they go to the FN, escapes already undone): status, check in the
// FN, outside autonomous mode the notification for the OISM and, when `exchangeOism` and the
// terminal exchanges with the FN servers itself, the OISM exchange with its answer saved in the
// FN, then the check result saved. Returns the FN's final result byte, or -1 when the dialogue
// failed before a result was read (a result already read is saved and returned even when a
// later step, such as the OISM exchange, failed).
int Km_checkCode(igUI *ui, const char *code, unsigned plannedStatus, unsigned unit,
                 const char *quantity, const char *lotSize, int tailKind, int exchangeOism);
// Carries one OISM container to the OISM server and back (the container then holds the answer).
// Returns the answer's body length, or -1 (also for a null container); 0 and -1 are failures.
int Km_exchangeOism(igUI *ui, TransportContainer *container);
// Total time-out of an OISM exchange: on the modem link anything up to 9999 ms becomes 10000.
int Km_oismDeadlineMs(int totalMs, int gprs);
