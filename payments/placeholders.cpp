// Stand-ins for functions of this folder whose component is not built yet. Whoever builds the
// real function removes its stand-in here.
#include "payments/card.h"

// stand-in until the UniPos card module is built: no module object
CardModule *CardUniPos_create(igUI *, mxml_node_t *) { return nullptr; }
