// MIFARE Classic reader: the caller's MifareCtx (keys, block buffer, last result) over the
// terminal-OS contactless functions: open, detect and select a card, authenticate a sector and
// read or write one 16-byte block.
#include "devices/mifare.h"

#include "platform/os/os_devices.h"

#include <cstring>

namespace {

// Authenticates the block's sector and reads ('R') or writes ('W') the block buffer.
int operate(MifareCtx *ctx, char op, unsigned sector, unsigned block, char keyType)
{
    if (!ctx)
        return MIFARE_BAD_ADDRESS;
    // Set before the range check, so a rejected address is also what Mifare_lastError reports.
    ctx->result = MIFARE_BAD_ADDRESS;
    ctx->osError = 0;
    // Must precede the key lookup, since the key tables have 16 rows.
    if (sector > 15 || block > 3)
        return ctx->result;
    ctx->result = MIFARE_OK;
    // Blocks are numbered through the whole card: sector 2, block 3 is 11.
    int blockNo = (int)(sector * 4 + block);
    const uint8_t *key = keyType == 'B' ? ctx->keyB[sector] : ctx->keyA[sector];
    // Runs before every single read or write, and needs the uid that Mifare_detect stored. On
    // failure the block buffer is left as it was.
    int rc = OsMifareAuthority(ctx->uid, blockNo, keyType, key);
    if (rc != 0) {
        ctx->result = MIFARE_AUTH_FAILED;
        ctx->osError = rc;
        return ctx->result;
    }
    rc = OsMifareOperate(op, blockNo, ctx->block);
    if (rc != 0) {
        ctx->result = MIFARE_IO_FAILED;
        ctx->osError = rc;
    }
    return ctx->result;
}

} // namespace

void Mifare_init(MifareCtx *ctx)
{
    if (!ctx)
        return;
    memset(ctx->keyA, 0xFF, sizeof ctx->keyA);
    memset(ctx->keyB, 0xFF, sizeof ctx->keyB);
    ctx->result = MIFARE_OK;
    ctx->osError = 0;
    memset(ctx->block, 0, sizeof ctx->block);
}

void Mifare_setKey(MifareCtx *ctx, unsigned sector, char keyType, const uint8_t key[6])
{
    if (!ctx || !key || sector > 15)
        return;
    // The type is compared with case and anything else is ignored, whereas operate falls back to
    // key A for every type but 'B'.
    if (keyType == 'A')
        memcpy(ctx->keyA[sector], key, 6);
    else if (keyType == 'B')
        memcpy(ctx->keyB[sector], key, 6);
}

void Mifare_setBlock(MifareCtx *ctx, const uint8_t data[16])
{
    if (ctx && data)
        memcpy(ctx->block, data, sizeof ctx->block);
}

void Mifare_getBlock(MifareCtx *ctx, uint8_t data[16])
{
    if (ctx && data)
        memcpy(data, ctx->block, sizeof ctx->block);
}

void Mifare_getUid(MifareCtx *ctx, uint8_t uid[16])
{
    if (ctx && uid)
        memcpy(uid, ctx->uid, sizeof ctx->uid);
}

int Mifare_open(MifareCtx *ctx)
{
    // The reader is opened even without a context; only the OS's error code is then lost.
    int rc = OsPiccOpen();
    if (!ctx)
        return rc == 0 ? MIFARE_OK : MIFARE_NOT_OPEN;
    ctx->result = MIFARE_OK;
    ctx->osError = 0;
    if (rc != 0) {
        ctx->result = MIFARE_NOT_OPEN;
        ctx->osError = rc;
    }
    return ctx->result;
}

void Mifare_close(MifareCtx *)
{
    // The context is not touched, so the last result can still be read after closing.
    OsPiccClose();
}

int Mifare_detect(MifareCtx *ctx)
{
    if (!ctx)
        return MIFARE_NO_CARD;
    ctx->result = MIFARE_OK;
    ctx->osError = 0;
    // The poll has to come first because the selection needs its card type. When it fails, uid
    // still holds the previous card's value, so check the result before using it.
    int rc = OsPiccPoll(&ctx->cardType);
    if (rc != 0) {
        ctx->result = MIFARE_NO_CARD;
        ctx->osError = rc;
        return ctx->result;
    }
    rc = OsPiccAntiSel(ctx->cardType, ctx->uid);
    if (rc != 0) {
        ctx->result = MIFARE_SELECT_FAILED;
        ctx->osError = rc;
    }
    return ctx->result;
}

int Mifare_readBlock(MifareCtx *ctx, unsigned sector, unsigned block, char keyType)
{
    return operate(ctx, 'R', sector, block, keyType);
}

int Mifare_writeBlock(MifareCtx *ctx, unsigned sector, unsigned block, char keyType)
{
    return operate(ctx, 'W', sector, block, keyType);
}

// Holds until the next open, detect, read, write or Mifare_init; the key, block and UID accessors
// leave it alone.
int Mifare_lastError(MifareCtx *ctx) { return ctx ? ctx->result : MIFARE_BAD_ADDRESS; }

int Mifare_lastOsError(MifareCtx *ctx) { return ctx ? ctx->osError : 0; }
