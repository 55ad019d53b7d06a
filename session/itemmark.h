// Marking codes of receipt items: the checks of the codes before a receipt is opened and the
// transfer of each code just before its item is registered. Main thread only.
//
// An item carries its code as "markcode" (text; control characters may be written as "\u001d"
// escapes) or, when that is absent, as "markcodex" (hexadecimal text, two digits a byte). Every
// use here - the check, the transfer and the refusal of a receipt - takes the decoded code.
#pragma once

#include <cstddef>
#include <mxml.h>

class igUI;
struct ChequeState;

// Room for one code: at most 2334 bytes and the terminator.
enum { ITEM_MARKCODE_SIZE = 2335 };

// 1 in marking mode when the item has a non-empty "markcode" or "markcodex", else 0.
int Item_hasMarkCode(mxml_node_t *item);
// The item's code as bytes with the escapes undone ("markcode", else "markcodex" decoded) into
// buf (ITEM_MARKCODE_SIZE bytes); its length, 0 when the item has none.
size_t Item_getMarkCode(mxml_node_t *item, char *buf);
// Copies the code of an order item onto its cheque item: "markcode" as it is; a "markcodex"
// decoded and written as "markcode" (control characters as "\u00XX" escapes). Nothing without a
// code.
void Item_copyMarkCode(mxml_node_t *from, mxml_node_t *to);
// Hands the item's code to the fiscal module: 0 (also when there is nothing to transfer), -1.
int Item_transferMarkCode(igUI *ui, mxml_node_t *item);
// Checks the item's code with the FN and the OISM and writes "statuskm" and "planstatuskm" on
// the item: the check result (0 when no check was made: no code, unit or quantity, a code that
// is no DataMatrix or unknown code, or an item that already carries "statuskm").
int Item_checkMarkCode(igUI *ui, ChequeState *state, mxml_node_t *item);
// Checks every marked goods item of the cheque: 0, or -4 when a code was not accepted (the order
// item whose code stopped the receipt then carries "tagkm", "typekm" and "statuskm").
int Cheque_checkMarkCodes(igUI *ui, ChequeState *state, mxml_node_t *cheque, mxml_node_t *order);
// The order item (of "goods" for group 0, "services" for 1) that matches the cheque item by
// "markcode", "id", "article", "name" and "price" (or "cost"), or null.
mxml_node_t *Cheque_findSameItem(mxml_node_t *order, mxml_node_t *chequeItem, int group);
