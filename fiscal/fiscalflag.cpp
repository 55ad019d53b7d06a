// The marker file of a fiscal document being made: created before the document is sent to the
// fiscal module, removed once it is printed; the fiscal start-up looks for one left behind.
#include "fiscal/fiscalflag.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/os/sandbox.h"

namespace {

const char *const kFlagPath = "/data/tmp/flag_fiscal";

} // namespace

int FiscalFlag_exists(igUI *)
{
    struct stat st;
    return Sandbox_stat(kFlagPath, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

void FiscalFlag_create()
{
    Sandbox_mkdirs("/data/tmp");
    int fd = Sandbox_open(kFlagPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

void FiscalFlag_remove() { Sandbox_unlink(kFlagPath); }
