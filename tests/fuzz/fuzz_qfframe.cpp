// Fuzz target: frames of the fiscal controller link.
#include <vector>

#include "platform/qf/qfframe.h"
#include "tests/fuzz/fuzz_support.h"

// Measures the frame, parses it, then reads its fields and patches its error code; a non-positive
// length means the whole input is parsed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const int len = (int)size;
    int n = QfFrame_complete(data, len);
    QfFrameView v;
    if (QfFrame_parse(data, n > 0 ? n : len, &v) == 0) {
        for (int i = 0; i < v.fieldCount && i < QF_FIELDS_MAX; i++)
            QfFrame_hexValue(data + v.off[i], v.flen[i]);
        // The patch writes, so it needs a copy of the const input.
        std::vector<uint8_t> copy(data, data + (n > 0 ? n : len));
        QfFrame_setMainError(copy.data(), (int)copy.size(), 0x44);
    }
    return 0;
}
