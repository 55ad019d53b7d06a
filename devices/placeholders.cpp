// Stand-ins for functions of this folder whose component is not built yet. Whoever builds the
// real function removes its stand-in here.
#include "devices/batt.h"
#include "devices/mifare.h"
#include "devices/msr.h"
#include "devices/scan.h"

// stand-in until the battery monitor is built: no measurement yet
uint16_t Batt_getStatus() { return 22; }

// stand-in until the barcode scanner is built: no scanner present
int Scan_detect() { return 0; }
// stand-in until the barcode scanner is built
int Scan_start() { return -1; }
// stand-in until the barcode scanner is built
void Scan_stop() {}
// stand-in until the barcode scanner is built
int Scan_isStarted() { return 0; }
// stand-in until the barcode scanner is built
void Scan_enable() {}
// stand-in until the barcode scanner is built
void Scan_disable() {}
// stand-in until the barcode scanner is built
void Scan_clear() {}
// stand-in until the barcode scanner is built: no scanner
int Scan_getStatus() { return -1; }
// stand-in until the barcode scanner is built: an empty scan buffer
char *Scan_getBuffer()
{
    static char empty[1];
    return empty;
}

// stand-in until the magnetic-stripe reader is built: the reader cannot be opened
int Msr_open() { return -1; }
// stand-in until the magnetic-stripe reader is built
int Msr_poll() { return 0; }
// stand-in until the magnetic-stripe reader is built
void Msr_attachResult(mxml_node_t *) {}
// stand-in until the magnetic-stripe reader is built
void Msr_close() {}

// stand-in until the MIFARE reader is built
void Mifare_init(MifareCtx *ctx) { *ctx = MifareCtx(); }
// stand-in until the MIFARE reader is built
void Mifare_setKey(MifareCtx *, unsigned, char, const uint8_t *) {}
// stand-in until the MIFARE reader is built
void Mifare_setBlock(MifareCtx *, const uint8_t *) {}
// stand-in until the MIFARE reader is built
void Mifare_getBlock(MifareCtx *, uint8_t *) {}
// stand-in until the MIFARE reader is built
void Mifare_getUid(MifareCtx *, uint8_t *) {}
// stand-in until the MIFARE reader is built: the reader cannot be opened
int Mifare_open(MifareCtx *ctx)
{
    ctx->result = MIFARE_NOT_OPEN;
    return MIFARE_NOT_OPEN;
}
// stand-in until the MIFARE reader is built
void Mifare_close(MifareCtx *) {}
// stand-in until the MIFARE reader is built: no card
int Mifare_detect(MifareCtx *ctx)
{
    ctx->result = MIFARE_NO_CARD;
    return MIFARE_NO_CARD;
}
// stand-in until the MIFARE reader is built
int Mifare_readBlock(MifareCtx *, unsigned, unsigned, char) { return MIFARE_NOT_OPEN; }
// stand-in until the MIFARE reader is built
int Mifare_writeBlock(MifareCtx *, unsigned, unsigned, char) { return MIFARE_NOT_OPEN; }
// stand-in until the MIFARE reader is built
int Mifare_lastError(MifareCtx *ctx) { return ctx->result; }
// stand-in until the MIFARE reader is built
int Mifare_lastOsError(MifareCtx *ctx) { return ctx->osError; }
