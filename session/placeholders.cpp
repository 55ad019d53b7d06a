// Stand-ins for functions of this folder whose component is not built yet. Whoever builds the
// real function removes its stand-in here.
#include "session/usbimport.h"
#include "session/menu.h"
#include "ui/user.h"
#include "session/itemmark.h"
#include "platform/os/sandbox.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
