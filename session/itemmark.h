// Marking codes of receipt items: the checks of the codes before a receipt is opened and the
// transfer of each code just before its item is registered. Main thread only.
#pragma once

#include <mxml.h>

class igUI;
struct ChequeState;

// 1 in marking mode when the item has a non-empty "markcode" or "markcodex", else 0.
int Item_hasMarkCode(mxml_node_t *item);
// Hands the item's code to the fiscal module: 0 (also when there is nothing to transfer), -1.
int Item_transferMarkCode(igUI *ui, mxml_node_t *item);
// Checks every marked goods item of the cheque: 0, or -4 when a code was not accepted.
int Cheque_checkMarkCodes(igUI *ui, ChequeState *state, mxml_node_t *cheque, mxml_node_t *order);
