// Fuzz target: the settings document, loaded and applied as at start-up (no hooks installed).

#include <cstdio>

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
    char path[SANDBOX_PATH_MAX];
    FILE *f = fopen(Sandbox_path(SETTINGS_FILE, path, sizeof path), "wb");
    if (!f || fwrite(data, 1, size, f) != size || fclose(f) != 0)
        abort();
    if (Settings_load(nullptr))
        Settings_getAttr("common/timefmt", "value");
    Settings_free();
    return 0;
}
