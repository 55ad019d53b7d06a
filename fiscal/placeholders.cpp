// Stand-ins for functions of this folder whose component is not built yet. Whoever builds the
// real function removes its stand-in here.
#include "fiscal/fwupdate.h"
#include "fiscal/ofd.h"
#include "fiscal/oism.h"
#include "fiscal/okp.h"

// stand-in until the controller firmware update is built: nothing runs
int Fw_updateDialog(igUI *, const char *, char *, int) { return -1; }
// stand-in until the controller firmware update is built: the transfer fails
int Fw_transfer(igUI *, const char *, long, int, char *, int) { return -1; }
// stand-in until the OFD exchange is built
int Ofd_paramsDialog(igUI *, mxml_node_t *) { return -1; }
// stand-in until the OISM exchange is built
int Oism_paramsDialog(igUI *, mxml_node_t *) { return -1; }
