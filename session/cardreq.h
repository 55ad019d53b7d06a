// The card requests "PAYCARD" of the point-of-sale server: an SAproto message described field by
// field and passed to the card module ("OPERATION"), the slip of the last card operation printed
// again ("PRINTLAST"), and the last card answer sent again ("RESPLAST") from the file
// "/data/tmp/tc_resp_card.dat", which every operation's answer replaces (owner-only, it holds
// card data). Main thread only.
#pragma once

#include <mxml.h>

class igUI;
class SAproto;

enum {
    CARDREQ_OPERATION = 0,
    CARDREQ_PRINTLAST = 1,
    CARDREQ_RESPLAST = 2,
    CARDREQ_NO_MODULE = -1,
    CARDREQ_BAD_FORMAT = -3,
    CARDREQ_BAD_TYPE = -4,
    CARDREQ_NO_FIELDS = -6,
    CARDREQ_NOT_SENT = -7,
    CARDREQ_INTERNAL = -8,
};

// Handler of "PAYCARD" (the dispatcher's contract). Always 0.
int Req_payCard(igUI *ui, mxml_node_t *values, mxml_node_t *payCard, int *error);

// The request's type: CARDREQ_OPERATION, _PRINTLAST, _RESPLAST; CARDREQ_NO_MODULE without a card
// module; CARDREQ_BAD_FORMAT for a missing element, an attribute "type" on it or no "TYPE" text;
// CARDREQ_BAD_TYPE for any other "TYPE".
int CardReq_getType(mxml_node_t *payCard);
// Adds each "PACKET/FIELD" with a "code" and a non-empty value (the "VALUES" child named by its
// "name", else its own text; UTF-8 turned into CP1251) to msg. 0 when at least one was added,
// else CARDREQ_NO_FIELDS.
int CardReq_fillPacket(mxml_node_t *payCard, mxml_node_t *values, SAproto *msg);
// The operation through the card module; the reply's fields go into answer's "RESPONSE/VALUES".
// The module's result (0 or more), or a negative CARDREQ_ code.
int CardReq_run(igUI *ui, mxml_node_t *payCard, mxml_node_t *values, mxml_node_t *answer);
// One "FIELD" per non-empty element of the reply (code "%u", the bytes in UTF-8) under
// "RESPONSE/VALUES" of answer; then the "RESPONSE" element saved as the last card answer.
// 0, or -1 when answer has no "RESPONSE/VALUES".
int CardReq_writeResponse(mxml_node_t *answer, const SAproto *reply);
// Loads the last card answer file into element: its first node, or null when there is none.
mxml_node_t *CardReq_loadLastResponse(mxml_node_t *element);
// Prints the pending slip of the card module; *result gets Card_printPendingSlip's. Returns 0.
int CardReq_printLastSlip(igUI *ui, int *result);
// The text of a negative result code ("НЕИЗВЕСТНАЯ ОШИБКА" for unknown ones), CP1251.
const char *CardReq_resultText(int code);
// Text of the first child element of that name, or null.
const char *Xml_childText(mxml_node_t *element, const char *name);
