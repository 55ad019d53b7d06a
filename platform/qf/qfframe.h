// The fiscal-core frame codec: writing and reading command and answer frames, and the check.
// One codec for the client library (QFCommand), the fiscal-core emulator and the fiscal bridge.
// The layouts are described in platform/qf/qf.h. No allocation, no global state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/qf/qf.h"

// CRC-16/CCITT over len bytes (start 0xFFFF, polynomial 0x1021).
uint16_t QfFrame_check(const void *bytes, size_t len);
// Writes the check of a frame whose bytes [0, etxPos] are filled, at etxPos+1 .. etxPos+4.
void QfFrame_putCheck(uint8_t *frame, int etxPos);

// A frame under construction in a caller's buffer. `len` is -1 once anything failed (too long,
// a forbidden byte in a text); later calls then do nothing and QfFrame_end reports the error.
struct QfWriter {
    uint8_t *buf;
    int size;
    int len;
    int error;   // 0, QF_ERR_OVERFLOW or QF_ERR_ARG
};

void QfFrame_beginCommand(QfWriter *w, uint8_t *buf, int size, const char *password,
                          uint8_t packetId, int code);
void QfFrame_beginAnswer(QfWriter *w, uint8_t *buf, int size, uint8_t packetId, int code,
                         int hard, int dyn, int mainError, int subError);
void QfFrame_addText(QfWriter *w, const char *text);           // null = empty field
void QfFrame_addTextLen(QfWriter *w, const char *text, size_t len);
void QfFrame_addHex(QfWriter *w, uint32_t value, int digits);  // upper-case, zero-padded
void QfFrame_addBytes(QfWriter *w, const void *bytes, size_t len);  // hex text
// Closes the frame (ETX, check). Returns its length, or the negative error.
int QfFrame_end(QfWriter *w);

// Length of the complete frame at the start of buf (STX .. check), 0 when more bytes are needed,
// -1 when buf does not start with STX.
int QfFrame_complete(const uint8_t *buf, int len);

// A parsed frame: offsets into the caller's bytes (which must stay alive).
struct QfFrameView {
    bool answer;           // answer layout (else command layout)
    int packetId;
    int code;
    char password[QF_PASSWORD_LEN + 1];   // command layout only
    int fieldCount;
    int off[QF_FIELDS_MAX];
    int flen[QF_FIELDS_MAX];
};

// Parses a whole frame; checks STX, layout, hex code, ETX position and the check. 0, or
// QF_ERR_FRAME. Answers: fields 1-4 are hard status, dynamic status, main and sub error.
int QfFrame_parse(const uint8_t *frame, int len, QfFrameView *v);

// Hex helpers over a field or any text of n characters; non-hex characters end the number.
uint32_t QfFrame_hexValue(const uint8_t *text, int n);
int QfFrame_hexDigit(int c);   // 0-15, or -1

// Rewrites the main error (offsets 13-14) of an answer frame and its check. 0 or QF_ERR_FRAME.
int QfFrame_setMainError(uint8_t *frame, int len, int mainError);
// Rewrites the code (offsets 2-3 of an answer, 6-7 of a command) and the check.
int QfFrame_setCode(uint8_t *frame, int len, int code);
