// Stand-ins for functions of this folder whose component is not built yet. Whoever builds the
// real function removes its stand-in here.
#include "session/usbimport.h"
#include "session/menu.h"
#include "session/user.h"
#include "session/fiscalflag.h"
#include "platform/os/sandbox.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// stand-in until the settings import from USB is built
int Usb_importSettings(igUI *, const char *, const char *) { return -1; }

// stand-in until users and rights are built: nobody is ever logged in
unsigned User_getRights() { return 0; }
// stand-in until users and rights are built: every login is cancelled
int User_loginDialog(igUI *, const char *) { return 0; }
// stand-in until users and rights are built
void User_logout() {}
// stand-in until the shift request handlers are built
int FiscalFlag_exists(igUI *)
{
    struct stat st;
    return Sandbox_stat("/data/tmp/flag_fiscal", &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}
// stand-in until the shift request handlers are built
void FiscalFlag_create()
{
    int fd = Sandbox_open("/data/tmp/flag_fiscal", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0)
        close(fd);
}
// stand-in until the shift request handlers are built
void FiscalFlag_remove() { Sandbox_unlink("/data/tmp/flag_fiscal"); }
// stand-in until the service menu tree is built: the user leaves at once
int Menu_runMain(igUI *, igCallback, int) { return 0; }
