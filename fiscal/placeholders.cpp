// Stand-ins for functions of this folder whose component is not built yet. Whoever builds the
// real function removes its stand-in here.
#include "fiscal/svc.h"
#include "platform/os/os.h"

// stand-in until the service hand-over is built: reboots without asking
void Svc_reboot(igUI *) { OsReboot(); }
