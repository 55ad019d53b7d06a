// Helpers the fuzz targets share: the input as a terminated text, and a sandbox root of their own.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

// The input up to its first NUL, as a terminated text.
inline std::string Fuzz_text(const uint8_t *data, size_t size) { return std::string((const char *)data, size).c_str(); }

// A fresh sandbox root (VODUVIR_ROOT) with the terminal's data folders, made once per process and
// removed when it exits.
inline void Fuzz_sandbox()
{
    static char dir[] = "/tmp/voduvir-fuzz-XXXXXX";
    if (!mkdtemp(dir))
        abort();
    atexit([] {
        const std::string rm = std::string("rm -rf ") + dir;
        if (system(rm.c_str()) != 0) {
        }
    });
    setenv("VODUVIR_ROOT", dir, 1);
    setenv("VODUVIR_HEADLESS", "1", 1);
    const std::string mk = std::string("mkdir -p ") + dir + "/data/app/VODUVIR/data " + dir +
                           "/data/app/VODUVIR/res " + dir + "/data/tmp " + dir + "/sim";
    if (system(mk.c_str()) != 0)
        abort();
}
