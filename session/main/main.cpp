// Entry point of the terminal application: start-up, then the main loop for the life of the
// process (session/startup.cpp).
#include "session/startup.h"

int main()
{
    Startup_installHooks();
    return Startup_main();
}
