// Fuzz target: the settings document, loaded and applied as at start-up (no hooks installed).

#include "foundation/settings.h"
#include "platform/os/sandbox.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    Fuzz_sandbox();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (Sandbox_writeFileAtomic(SETTINGS_FILE, data, size, 0600) != 0)
        abort();
    if (Settings_load(nullptr))
        Settings_getAttr("common/timefmt", "value");
    Settings_free();
    return 0;
}
