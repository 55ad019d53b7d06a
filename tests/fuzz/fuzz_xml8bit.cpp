// Fuzz target: the 8-bit (CP1251) XML loader.
#include "tests/fuzz/fuzz_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fuzz_xmlLoad(data, size, XML_ENCODING_8BIT);
    return 0;
}
