// Fuzz target: the marking-code parser.
#include <vector>

#include "fiscal/km.h"
#include "tests/fuzz/fuzz_support.h"

// Passes one text through the classifiers, the separator searches and the check digit, then
// unescapes it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string code = Fuzz_text(data, size);
    const char *c = code.c_str();
    Km_codeKind(c, 1);
    Km_codeKind(c, 0);
    Km_codeKindChecked(c);
    Km_ffdTag(c);
    Km_tailKind(c);
    Km_idPartLength(c);
    Km_findAi91(c);
    Km_findAi92(c);
    Km_countGs(c);
    Km_firstGs(c);
    Km_isGs1(c);
    Km_checkGtinDigit(c, code.size());
    // Km_unescapeGs gets no capacity, so dest has room for the whole text and its NUL.
    std::vector<char> dest(code.size() + 1);
    Km_unescapeGs(c, dest.data());
    return 0;
}
