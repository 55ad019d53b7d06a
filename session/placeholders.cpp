// Stand-ins for functions of this folder whose component is not built yet. Whoever builds the
// real function removes its stand-in here.
#include "session/usbimport.h"
#include "session/menu.h"
#include "session/autoupdate.h"
#include "ui/user.h"
#include "session/itemmark.h"
#include "platform/os/sandbox.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// stand-in until the auto-update is built: nothing to update
void AutoUpdate_run(igUI *) {}
