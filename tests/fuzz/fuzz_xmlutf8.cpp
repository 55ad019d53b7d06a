// Fuzz target: the UTF-8 XML loader, and the string loader of requests.
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/fuzz_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fuzz_xmlLoad(data, size, XML_ENCODING_UTF8);
    mxmlDelete(Xml_loadString(Fuzz_text(data, size).c_str(), MXML_OPAQUE_CALLBACK));
    return 0;
}
