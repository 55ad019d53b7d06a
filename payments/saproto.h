// SAproto: the message of card operations exchanged with the point-of-sale server and the card
// programs. A message is a flat list of numbered elements, each one tag byte, a two-byte
// little-endian value length L and L value bytes (numbers as decimal text, texts CP1251), at most
// 65536 bytes in all. For the transport the list travels in CRC-checked frames:
//
//     type (1: part, 2: whole) | body length B (LE16) | body (B bytes) | CRC-16 (high byte first)
//
// A part frame's body is a part header (LE16 H, element 1 = "1", element 2 = part number) and a
// chunk of the list; parts are numbered 1, 2, ... and the last one 0.
//
// A message is created with new by its user and deleted by it. No operation shows anything; all of
// them run on the caller's thread, and one message is used by one thread at a time.
#pragma once

#include <cstdint>

// Operation codes (tag 25).
enum {
    SAPROTO_OP_SALE = 1,
    SAPROTO_OP_CANCEL = 4,
    SAPROTO_OP_13 = 13,
    SAPROTO_OP_KEEPALIVE = 21,
    SAPROTO_OP_CHECK = 26,
    SAPROTO_OP_REFUND = 29,
    SAPROTO_OP_CANCEL_REF = 53,
    SAPROTO_OP_RECONCILE = 59,
    SAPROTO_OP_SERVICE = 63,
};

// Tags used by the card modules.
enum {
    SAPROTO_TAG_AMOUNT = 0,
    SAPROTO_TAG_ORIG_AMOUNT = 1,
    SAPROTO_TAG_CURRENCY = 4,
    SAPROTO_TAG_CARD = 10,
    SAPROTO_TAG_REFERENCE = 12,
    SAPROTO_TAG_AUTH_CODE = 13,
    SAPROTO_TAG_RRN = 14,
    SAPROTO_TAG_ANSWER_CODE = 15,
    SAPROTO_TAG_ANSWER_TEXT = 19,
    SAPROTO_TAG_SERIAL = 24,
    SAPROTO_TAG_OPERATION = 25,
    SAPROTO_TAG_TRANSACTION = 26,
    SAPROTO_TAG_MERCHANT = 28,
    SAPROTO_TAG_ORIG_OPERATION = 34,
    SAPROTO_TAG_STATUS = 39,
    SAPROTO_TAG_SUBOPERATION = 65,
    SAPROTO_TAG_SERVICE_CODE = 67,
    SAPROTO_TAG_PAYDATA = 70,
    SAPROTO_TAG_SLIP = 90,
};

enum {
    SAPROTO_MAX_LIST = 65536,     // bytes of an element list at most
    SAPROTO_FRAME_WHOLE = 2,
    SAPROTO_FRAME_PART = 1,
};

class SAproto {
public:
    SAproto() = default;
    virtual ~SAproto();
    SAproto(const SAproto &) = delete;
    SAproto &operator=(const SAproto &) = delete;

    // Frees the list; length, capacity, sent offset, part number and count become 0.
    void Clear();
    // Appends one element (the value is copied when given and length is not 0; otherwise the
    // value bytes are zero). 0, or -1 when the list would pass 65536 bytes or memory runs out
    // (the message is then unchanged).
    int AddField(int tag, const void *value, uint32_t length);
    // Value of the element at index (from 0) with its length and tag, or null when the index is
    // not below the count. The pointer lives until the message changes.
    const uint8_t *GetFieldAt(uint32_t index, uint32_t *length, uint8_t *tag) const;
    // Value of the first element with the tag, or null.
    const uint8_t *FindField(int tag, uint32_t *length) const;
    // atoi of the first element with the tag whose value has at most 15 bytes; 0 when none.
    int GetFieldInt(int tag) const;
    int GetFieldCount() const { return count_; }

    // The next NextFrame starts from the beginning of the list.
    void Rewind() { part_ = 0; }
    // Writes the next frame into out (size bytes) and its length into *frameLength: 0 the whole
    // message or its last part, a positive part number when more parts follow, -1 when the
    // message is empty or size is 32 bytes or less.
    int NextFrame(uint8_t *out, uint32_t size, int *frameLength);
    // Takes in one received frame: 0 a complete message is now held, a positive part number when
    // a part was taken in and more must follow, -1 a bad frame (the message is left as it was,
    // except that a first part that cannot be stored leaves it empty).
    int ParseFrame(const uint8_t *frame, uint32_t n);

    const uint8_t *data() const { return data_; }
    uint32_t length() const { return length_; }
    int partNumber() const { return part_; }

private:
    uint8_t *data_ = nullptr;
    uint32_t capacity_ = 0;
    uint32_t length_ = 0;
    uint32_t sent_ = 0;
    int part_ = 0;
    int count_ = 0;
};

// CRC-16/BUYPASS (polynomial 0x8005, initial 0, no reflection, no final XOR).
uint16_t SAproto_crc16(const uint8_t *bytes, uint32_t count);
// Number of elements when the element walk fills the bytes exactly, else -1.
int SAproto_countFields(const uint8_t *bytes, uint32_t count);
// Writes a part header (at most 18 bytes) into out; returns its size (H + 2).
int SAproto_buildPartHeader(uint8_t *out, int first, int part);
// Reads a part header from at most avail bytes: H, or -1 when it is bad (H outside 4..16 or past
// avail, an unknown tag, a value over 7 characters or running past H). Both outputs start at 0.
int SAproto_parsePartHeader(const uint8_t *header, uint32_t avail, int *first, int *part);
// Dump of a message to the payment log: direction 0 request "REQ", 1 answer "RESP"; null allowed.
void SAproto_log(int direction, const SAproto *msg);
