// Stand-ins for functions of this folder whose component is not built yet. Whoever builds the
// real function removes its stand-in here.
#include "session/usbimport.h"
#include "session/menu.h"

// stand-in until the settings import from USB is built
int Usb_importSettings(igUI *, const char *, const char *) { return -1; }
// stand-in until the service menu tree is built: the user leaves at once
int Menu_runMain(igUI *, igCallback, int) { return 0; }
