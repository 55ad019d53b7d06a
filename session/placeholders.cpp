// Stand-ins for functions of this folder whose component is not built yet. Whoever builds the
// real function removes its stand-in here.
#include "session/usbimport.h"
#include "session/menu.h"
#include "session/user.h"
#include "session/itemmark.h"
#include "platform/os/sandbox.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// stand-in until users and rights are built: nobody is ever logged in
unsigned User_getRights() { return 0; }
// stand-in until users and rights are built: every login is cancelled
int User_loginDialog(igUI *, const char *) { return 0; }
// stand-in until users and rights are built
void User_logout() {}
// stand-in until the service menu tree is built: the user leaves at once
int Menu_runMain(igUI *, igCallback, int) { return 0; }
