// Entry point of the terminal application: start-up, then the main loop for the life of the
// process (session/startup.cpp).
#include "session/startup.h"

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

int main()
{
    // Without a sandbox root the terminal's own folders are used as they are; on a machine that
    // is not a terminal they do not exist, and the program would make them in the machine's /data.
    const char *root = getenv("VODUVIR_ROOT");
    struct stat st;
    if ((!root || !*root) && stat("/data/app/VODUVIR", &st) != 0) {
        fprintf(stderr, "voduvir: VODUVIR_ROOT is not set and this machine has no terminal folders "
                        "(/data/app/VODUVIR); start the simulated terminal with scripts/sim-terminal\n");
        return 2;
    }
    Startup_installHooks();
    return Startup_main();
}
