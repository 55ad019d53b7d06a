// OISM exchange.
#pragma once

#include <mxml.h>

class igUI;

// The twin of Ofd_paramsDialog for the OISM server (settings element "shift/oism" or null).
int Oism_paramsDialog(igUI *ui, mxml_node_t *settings);
