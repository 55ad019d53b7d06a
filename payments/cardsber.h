// CardModule_Sber: the card module of the bank card program "SBER". The program is a separate
// application that the module starts for each operation with the operation code and its
// arguments (fork and exec, no shell; the screen is handed over while it runs); it answers in
// the text file "/data/tmp/e" (CP866, one field a line) and may leave a slip bitmap in
// "/data/tmp/check.bmp", which the module prints on the fiscal printer. With "use_request_id"
// a payment or refund carries a request id kept in "/data/tmp/reqid" until its answer was read,
// so that one interrupted by a power loss is found and reversed at the next start.
//
// Settings (section "cardmodule"): "use_request_id", "use_qselect", "no_print" (integers, 0 when
// missing). Card numbers leave the module masked to their first 6 and last 4 digits; the log
// shows no card number in full and no expiry date. Main thread only.
#pragma once

#include <mxml.h>

#include "payments/card.h"

class CardModule_Sber : public CardModule {
public:
    // Reads the settings, runs the recovery (with "use_request_id"), offers to print a slip left
    // by an earlier run and asks the program for the merchant id.
    CardModule_Sber(igUI *ui, mxml_node_t *section);

    const char *GetMerchantId() override;
    int ServiceMenu(igUI *ui) override;
    int Operation13(igUI *ui) override;
    int Operation(igUI *ui, const char *amount, uint16_t operation, uint16_t cancel,
                  char *outAmount, char *card, char *ref, char *auth, char *rrn, char *trans,
                  char *flag) override;
    int Exchange(igUI *ui, SAproto *msg) override;
    int CancelByReference(igUI *ui, const char *amount, const char *ref, const char *auth,
                          const char *rrn, const char *trans) override;
    int Reconcile(igUI *ui) override;
    void PrintSlip(igUI *ui, int extraCopies, int keepFile, int promptMode) override;
    int PrintPendingSlip() override;
    int Operation12(igUI *ui) override;
    int Report(igUI *ui, int full) override;
    // Finds an operation interrupted before its answer was read ("/data/tmp/reqid") and, when
    // the program reports it done, prints its slip and cancels it. The file is removed once
    // that was settled (the program answered that it is not done, or the cancellation went
    // through); it stays for the next start otherwise.
    virtual void RecoverRequest(igUI *ui);
};
