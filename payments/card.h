// Card module interface and the card front end. One bank card program ("SBER" or "UNIPOS") is
// installed beside this application; Card_init finds it and creates the one card module object
// that talks to it. The rest of the system calls the wrappers below, which show a wait box, put the
// network link into the state the program needs (the network bracket), call the module and
// restore the link. Card_log is the payment log, written by the modules and the payment
// providers.
//
// Threads: everything here runs on the main thread, except Card_log, which any thread may call
// (it opens and closes the file on every call).
#pragma once

#include <cstddef>
#include <cstdint>

#include <mxml.h>

class igUI;
class SAproto;

// Kinds of card module (Card_init, Card_getModuleType).
enum {
    CARD_KIND_NONE = 0,
    CARD_KIND_SBER = 1,
    CARD_KIND_UNIPOS = 2,
    CARD_KIND_OFF = 254,  // switched off by the settings ("cardmodule" "disable")
};

// Network modes of the bracket.
enum {
    CARD_NET_PASSIVE = 1,  // the terminal's link is held up for the card program
    CARD_NET_ACTIVE = 2,   // the terminal's link is taken down while the card program runs
};

// Sizes of the out buffers of CardModule::Operation.
enum {
    CARD_AMOUNT_SIZE = 25,
    CARD_NUMBER_SIZE = 256,
    CARD_REF_SIZE = 73,
    CARD_AUTH_SIZE = 17,
    CARD_RRN_SIZE = 17,
    CARD_TRANS_SIZE = 17,
    CARD_FLAG_SIZE = 2,
};

// Abstract card module: one object per card program, keeping its state process-wide. Texts are
// CP1251. Objects are created by Card_init; a repeated Card_init deletes the earlier one.
class CardModule {
public:
    CardModule() = default;
    virtual ~CardModule() = default;

    // Merchant id known to the module, or null when empty.
    virtual const char *GetMerchantId() = 0;
    // The module's own service functions.
    virtual int ServiceMenu(igUI *ui) = 0;
    // Module-specific operation 13.
    virtual int Operation13(igUI *ui) = 0;
    // A payment: amount text (kopecks as two-decimal text), operation (0 sale, 2 refund), cancel
    // (not 0: cancel the operation named by the reference); outAmount (CARD_AMOUNT_SIZE), card
    // (CARD_NUMBER_SIZE), ref in/out (CARD_REF_SIZE), auth (CARD_AUTH_SIZE), rrn in/out
    // (CARD_RRN_SIZE), trans (CARD_TRANS_SIZE), flag (CARD_FLAG_SIZE or null). 0 approved;
    // otherwise the program's answer code or a negative failure.
    virtual int Operation(igUI *ui, const char *amount, uint16_t operation, uint16_t cancel,
                          char *outAmount, char *card, char *ref, char *auth, char *rrn,
                          char *trans, char *flag) = 0;
    // The request in msg is carried out and replaced by the answer: 0 answered; -1 the program
    // could not be reached or the request not mapped; -2 the answer was unreadable.
    virtual int Exchange(igUI *ui, SAproto *msg) = 0;
    // 0 done, otherwise the answer code or a negative failure.
    virtual int CancelByReference(igUI *ui, const char *amount, const char *ref, const char *auth,
                                  const char *rrn, const char *trans) = 0;
    // Reconciliation of totals: 0 done, otherwise the module's answer code or status.
    virtual int Reconcile(igUI *ui) = 0;
    // Prints the slip: extraCopies -1 each document once, N >= 0 N + 1 prints in all; keepFile 0
    // deletes the slip afterwards; promptMode 0 closing box, 1 none, 2 copies without asking.
    virtual void PrintSlip(igUI *ui, int extraCopies, int keepFile, int promptMode) = 0;
    // 0 printed (or printing off); -1 nothing to print; -2 slip unreadable; -3 printer error;
    // -4 paper out.
    virtual int PrintPendingSlip() = 0;
    // Module-specific operation 12.
    virtual int Operation12(igUI *ui) = 0;
    // Report: full 0 short, 1 full.
    virtual int Report(igUI *ui, int full) = 0;
};

// Created by the modules' own files (the constructors talk to the card program): null when the
// object cannot be made. `section` is the "cardmodule" settings element or null.
CardModule *CardSber_create(igUI *ui, mxml_node_t *section);
CardModule *CardUniPos_create(igUI *ui, mxml_node_t *section);

// Finds the card program and creates the card module object; runs a pending update script
// (unless card payments are switched off). Returns the kind (CARD_KIND_). A repeated call
// searches again and installs a new object (the old one is deleted first; the modules' state,
// such as a running "UNIPOS" program, is process-wide and stays).
int Card_init(igUI *ui);
// Installs the runner of the pending update script that Card_init, the service menu and the
// reconciliation call afterwards (the session's start-up installs Script_run, called with a null
// name); null, the default, runs nothing. Main thread.
typedef int (*CardScriptHook)(igUI *ui, const char *name);
void Card_setScriptHook(CardScriptHook hook);
int Card_getModuleType();
// "name (version) info" of the found program; "" when none.
const char *Card_getModuleInfo();
// Application id of the found program ("" when none).
const char *Card_getAppId();
// The search: shows "ПОИСК МОДУЛЯ КАРТОЧНЫХ ОПЕРАЦИЙ" (cancelable for 750 ms), lists the installed
// applications and takes the first "SBER" or "UNIPOS". Returns the kind 0, 1 or 2 and sets the
// default network mode.
int Card_findModule(igUI *ui);
// The network bracket around a card call.
void Card_prepareNetwork(igUI *ui);
void Card_restoreNetwork(igUI *ui);
// Network mode (0 until a program is found) and log flag, as Card_init set them.
int Card_getNetworkMode();
int Card_getLogFlag();

// The wrappers. Without a module they show their box (see each) and return -1.
// "МОДУЛЬ РАБОТЫ С КАРТАМИ ОТСУТСТВУЕТ"; runs a pending update script afterwards.
void Card_serviceMenu(igUI *ui);
// 0 or Reconcile's result; -1 without a module; kind 254 (switched off): -1 without a box; runs a pending update script afterwards.
int Card_reconcile(igUI *ui);
int Card_operation(igUI *ui, const char *amount, int operation, int cancel, char *outAmount,
                   char *card, char *ref, char *auth, char *rrn, char *trans, char *flag);
// networkDone not 0: the caller has put the link into the right state (no bracket, no wait box).
int Card_exchange(igUI *ui, SAproto *msg, int networkDone);
// -1 without a module (no box).
int Card_printPendingSlip();
// Nothing without a module.
void Card_printSlip(igUI *ui, int extraCopies, int keepFile, int promptMode);

// The modules' print of a bitmap slip (the document at path, with the box "ИДЕТ ПЕЧАТЬ ДОКУМЕНТА
// КАРТОЧНОГО МОДУЛЯ"): while the paper is out it asks for paper and tries again, after another
// printer error it asks whether to try again. true printed; false given up or the printer closed.
bool Card_printBitmap(igUI *ui, const char *path);
// The same without boxes (a pending slip): 0 printed, -3 printer error, -4 paper out.
int Card_printBitmapQuiet(const char *path);

// A card number as it may be shown, stored or logged: the first 6 and the last 4 digits kept, every
// digit between them replaced by '*' (stars of a number already masked count as its digits; other
// characters are kept; a number of 10 positions or fewer is starred whole). Masking twice changes
// nothing. Writes into out (size bytes, always terminated) and returns out.
char *Card_maskNumber(const char *number, char *out, size_t size);

// The payment log: text (length bytes, null allowed) to the fiscal-service log at level 30, and
// while the "cardmodule" "log" setting is not 0 also appended to "card.log" in the data folder,
// with the local time "YYYY-MM-DD HH:MM:SS " before it when withTime is not 0. The file is made
// readable by its owner only. Callers never hand it a card number in full or an expiry date.
void Card_log(int withTime, const char *text, int length);
