// Fuzz target: SAproto frames of the card programs, taken in one or more at a time.
#include "payments/saproto.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    SAproto msg;
    // the first byte splits the rest into frames of that many bytes (0: one frame)
    const size_t step = size ? data[0] : 0;
    const uint8_t *p = size ? data + 1 : data;
    size_t left = size ? size - 1 : 0;
    while (left > 0) {
        const size_t n = step && step < left ? step : left;
        msg.ParseFrame(p, (uint32_t)n);
        p += n;
        left -= n;
    }
    for (uint32_t i = 0; i < (uint32_t)msg.GetFieldCount(); i++) {
        uint32_t len;
        uint8_t tag;
        msg.GetFieldAt(i, &len, &tag);
    }
    uint32_t len;
    msg.FindField(0x01, &len);
    msg.GetFieldInt(0x0A);
    int first, part;
    SAproto_parsePartHeader(data, (uint32_t)size, &first, &part);
    SAproto_countFields(data, (uint32_t)size);
    uint8_t out[600];
    int frameLength;
    msg.Rewind();
    while (msg.NextFrame(out, sizeof out, &frameLength) > 0) {
    }
    return 0;
}
