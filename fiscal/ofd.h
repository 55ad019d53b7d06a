// OFD exchange.
#pragma once

#include <mxml.h>

class igUI;

// Lets the user enter the OFD server parameters the controller lacks (settings element
// "shift/ofd" or null).
int Ofd_paramsDialog(igUI *ui, mxml_node_t *settings);
