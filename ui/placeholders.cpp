// Stand-ins for functions of this folder whose component is not built yet. Whoever builds the
// real function removes its stand-in here.
#include "ui/dialog.h"
#include "ui/log.h"

// stand-in until the dialog loader is built
void Ui_applyBrightness() {}
// stand-in until the log line is built
void Log_printf(const char *, ...) {}
