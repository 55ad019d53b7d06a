// MIFARE Classic cards through the terminal's contactless reader: open the reader, detect and
// select a card (its UID), then authenticate sector by sector with key A or key B and read or
// write 16-byte blocks. Block number on the card = sector * 4 + block (sectors 0-15, blocks 0-3).
// Main thread only; the context belongs to the caller (one per card job).
#pragma once

#include <cstdint>

// One card job's reader context, owned by the caller.
struct MifareCtx {
    uint8_t block[16];     // the block read last, or the block to write
    uint8_t keyA[16][6];   // key A of sectors 0..15
    uint8_t keyB[16][6];   // key B of sectors 0..15
    int32_t result;        // result of the last operation (MifareResult)
    int32_t osError;       // terminal-OS result of the last failed operation, else 0
    uint8_t uid[16];       // UID of the detected card
    uint8_t cardType;      // card type reported by the poll
};

enum MifareResult {
    MIFARE_OK = 0,
    MIFARE_NO_CARD = -1,
    MIFARE_SELECT_FAILED = -2,
    MIFARE_AUTH_FAILED = -3,
    MIFARE_IO_FAILED = -4,
    MIFARE_NOT_OPEN = -5,
    MIFARE_BAD_ADDRESS = -10,
};

// Every key becomes the factory transport key (six 0xFF); result and osError 0; block cleared;
// uid and cardType stay.
void Mifare_init(MifareCtx *ctx);
// Stores key A ('A') or key B ('B') of the sector; ignored for a null key, sector > 15 or another
// type.
void Mifare_setKey(MifareCtx *ctx, unsigned sector, char keyType, const uint8_t key[6]);
void Mifare_setBlock(MifareCtx *ctx, const uint8_t data[16]);
void Mifare_getBlock(MifareCtx *ctx, uint8_t data[16]);
void Mifare_getUid(MifareCtx *ctx, uint8_t uid[16]);
// Opens the reader: 0, or -5 with osError.
int Mifare_open(MifareCtx *ctx);
void Mifare_close(MifareCtx *ctx);
// Polls for a card (cardType) and selects it (uid): 0, -1 no card, -2 selection failed.
int Mifare_detect(MifareCtx *ctx);
// Authenticates with the sector's key of the type (key B for 'B', key A otherwise) and reads /
// writes the block buffer. 0 or a MifareResult: -10 for a sector above 15 or a block above 3
// (the reader untouched), -3 authentication, -4 read or write; osError holds the OS's answer.
int Mifare_readBlock(MifareCtx *ctx, unsigned sector, unsigned block, char keyType);
int Mifare_writeBlock(MifareCtx *ctx, unsigned sector, unsigned block, char keyType);
// The result and the OS result of the last operation.
int Mifare_lastError(MifareCtx *ctx);
int Mifare_lastOsError(MifareCtx *ctx);
