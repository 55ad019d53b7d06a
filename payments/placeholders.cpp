// Stand-ins for functions of this folder whose component is not built yet. Whoever builds the
// real function removes its stand-in here.
#include "payments/card.h"

// stand-in until the card module front end is built: no card program found
int Card_init(igUI *) { return -1; }
