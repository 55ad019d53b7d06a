// Stand-ins for functions of this folder whose component is not built yet. Whoever builds the
// real function removes its stand-in here.
#include "session/usbimport.h"

// stand-in until the settings import from USB is built
int Usb_importSettings(igUI *, const char *, const char *) { return -1; }
