// Fuzz target: Base64 decoding into buffers of several sizes.
#include <vector>

#include "foundation/text.h"
#include "tests/fuzz/fuzz_support.h"

// Decodes the input text at five capacities, from zero to just above text.size() / 4 * 3: an
// 8-character text gives 0, 1, 3, 6 and 9.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text = Fuzz_text(data, size);
    for (size_t cap : {(size_t)0, (size_t)1, (size_t)3, text.size() / 4 * 3, text.size() / 4 * 3 + 3}) {
        std::vector<uint8_t> out(cap + 1);
        Base64_decode(text.c_str(), cap ? out.data() : out.data(), cap);
    }
    return 0;
}
