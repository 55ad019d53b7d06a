// Fuzz target: code-page conversions (UTF-8, CP1251, CP866) into buffers of several sizes.
#include <vector>

#include "foundation/text.h"
#include "tests/fuzz/fuzz_support.h"

// Runs the input both ways between UTF-8 and CP1251 at capacities from one byte to three per input
// byte plus one.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text = Fuzz_text(data, size);
    for (size_t cap : {(size_t)1, (size_t)2, (size_t)7, text.size() + 1, text.size() * 3 + 1}) {
        std::vector<char> out(cap);
        Text_utf8ToCp1251(text.c_str(), out.data(), cap);
        Text_cp1251ToUtf8(text.c_str(), out.data(), cap);
    }
    // Pointer and length are passed here, so bytes after a NUL take part too.
    std::vector<char> raw(data, data + size);
    Text_cp1251ToCp866(raw.data(), raw.size());
    Text_cp866ToCp1251(raw.data(), raw.size());
    return 0;
}
