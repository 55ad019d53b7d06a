// Stand-ins for functions of this folder whose component is not built yet. Whoever builds the
// real function removes its stand-in here.
#include "fiscal/fwupdate.h"

// stand-in until the controller firmware update is built: nothing runs
int Fw_updateDialog(igUI *, const char *, char *, int) { return -1; }
// stand-in until the controller firmware update is built: the transfer fails
int Fw_transfer(igUI *, const char *, long, int, char *, int) { return -1; }
