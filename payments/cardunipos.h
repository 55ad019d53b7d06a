// CardModule_UniPos: the card module of the bank card program "UNIPOS". The program is started
// once, on a thread of its own, and runs for the life of the application; requests and answers
// are SAproto messages in CRC-checked frames over a System V message queue that the program
// creates (key 7721 on a terminal, derived from the sandbox root otherwise; owner-only). The
// module sends with message type 1 and takes only the program's type 2; every frame is
// acknowledged byte by byte (ACK, NAK, EOT), and the program sends keep-alives while it works.
// Slips come back as text records in the answer (tag 90, kept in "/data/tmp/uni_check.dat") or
// as bitmap files "/data/public/cheque_N.bmp" / "report_N.bmp", printed on the fiscal printer.
//
// Settings (section "cardmodule"): "currency_id" (default "643"), "no_print" (0), and
// "answer_timeout" (ms without any message from the program before an exchange fails; 45000).
// Card numbers leave the module masked to their first 6 and last 4 digits. Every exchange runs
// on the main thread; the runner thread only runs the program.
#pragma once

#include <mxml.h>

#include "payments/card.h"

class CardModule_UniPos : public CardModule {
public:
    // Offers to print a slip left behind, reads the settings, starts the program (unless it runs
    // already) and waits for its queue (at most 15 s, or until the program ends).
    CardModule_UniPos(igUI *ui, mxml_node_t *section);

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
    // One service operation (tag 25 operation, tag 65 sub-operation for 63; operation 4 asks
    // for the amount of the payment to cancel): 0 approved (or operation 63 done), 1 declined,
    // negative when the program could not be reached.
    virtual int RunServiceOperation(igUI *ui, int operation, int subOperation);
};

// The queue key of the card program for the sandbox in use (7721 without one).
int CardUniPos_queueKey();
