// The emulated cash register and its FN: identity, clock, shift, receipt, counters, money
// registers, the archive of fiscal documents and the OFD/OISM/key-server parameters.
// `Core_command` answers one command frame; the rest of the program (queue loop, printer,
// persistence) is around it. Texts inside are CP1251, as in the frames.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/qf/qf.h"

// One fiscal document in the FN archive.
struct FnDoc {
    uint32_t number = 0;
    int type = 0;            // 1 registration, 2 shift open, 3 receipt, 5 shift close
    int kind = 0;            // receipt: 1 sale, 2 sale return, 3 expense, 4 expense return
    std::string dateTime;    // "DDMMYYHHMM"
    int64_t sum = 0;         // kopecks
    uint32_t sign = 0;       // fiscal sign
    bool acked = false;      // the OFD acknowledged it
    std::vector<uint8_t> message;   // the FN message (TLV)
};

// One notification for the OISM (sales of marked goods), kept until its receipt is stored.
struct FnNotif {
    uint32_t number = 0;
    std::vector<uint8_t> message;
    bool acked = false;
};

struct ReceiptItem {
    std::string name;
    int64_t price = 0, sum = 0;
    std::string quantity;
    std::string unit;  // as the item command gave it (a name, or the FFD 1.2 measure code in hex)
    std::string tags;  // the item's tag text
    int tax = 0;
    int calcMethod = 0, calcObject = 0;   // settlement method (1214) and subject (1212), 0 = default
};

struct ServerParams {
    std::string host;
    unsigned port = 0, period = 0, recv = 0, send = 0;
};

struct CoreState {
    // identity
    std::string kktType = "ZT-01F";
    std::string ctrlSerial = "KFN0000001";
    std::string kktSerial = "0001234567890123";
    std::string regNumber = "0000000001012345";
    std::string inn = "7701234567";
    std::string fwVersion = "2.4.412";
    std::string fnSerial = "9999078900012345";
    std::string fnVersion = "fn-2_1.2.0";
    std::string fnExpiry = "311227";
    std::string cashierDefault;
    int fnPhase = 3;          // 1 not registered, 3 fiscal mode, 7 post-fiscal, 15 closed
    int ffd = 4;              // 2 = 1.05, 3 = 1.1, 4 = 1.2
    bool productionKeys = false;
    int fnFlags = 0;          // bit 1 autonomous
    bool registrationSent = true;   // new FN: its registration report already reached the OFD
    bool noExchange = false;  // the terminal does not exchange with the FN servers (0x2000)
    int fnWarnings = 0;       // 0x01 3 days left, 0x02 30 days, 0x04 archive 90%, 0x08 OFD late
    bool marking = false;     // register parameter 1290 bit 0x100
    uint32_t reg1290 = 0x0000;
    int hardStatus = 0x08;    // bit 0x08 registered
    uint16_t params[3] = {0x0010, 0, 0};
    std::vector<std::string> header = {"ООО \"ТЕСТОВАЯ ТОРГОВЛЯ\"", "Г. МОСКВА, УЛ. ПРИМЕРНАЯ, 1"};
    std::vector<std::string> tail = {"СПАСИБО ЗА ПОКУПКУ!"};
    long clockOffset = 0;     // seconds over the machine clock

    // shift
    bool shiftOpen = false;
    unsigned shiftNumber = 0;
    long shiftOpenedAt = 0;   // controller time of the shift's opening
    unsigned receiptsInShift = 0;
    unsigned counters[16] = {};
    int64_t money[27] = {};   // kopecks
    int64_t cashInDrawer = 0;

    // FN totals
    uint32_t lastDoc = 1;     // the registration report is document 1
    unsigned totalReceipts = 0, totalShifts = 0;

    // receipt in progress
    int docState = 0;         // 0 none, 1 opened, 2 items, 3 totalled, 4 paying
    int receiptKind = 0;
    unsigned taxMode = 0;     // taxation system bits given at the opening (0: the general one)
    std::string operatorName, operatorInn, tags, buyerContact;
    std::vector<ReceiptItem> items;
    std::vector<std::string> lines;   // comment lines in receipt order (with item markers)
    int64_t total = 0, paid[5] = {}, change = 0;
    bool printReceipt = true;
    std::vector<std::string> kmCodes;   // marking codes transferred into this receipt

    // servers (1 OFD, 2 OISM, 3 key server)
    ServerParams servers[3];

    // FN exchange
    bool connected = false;
    int readState = 0;        // 1 while a message is being read
    uint32_t readingDoc = 0;
    std::vector<uint8_t> readBuf;
    unsigned keyUpdateDate = 0;   // (year-1996)*512+month*32+day, 0 = never

    // firmware update state: sub bits reported with main error 0x44
    int fwSub = 0;

    // printer
    int paperState = 0;       // PrnResponse state
    int printMode = 0;
    QF_PRN_PARAM prnParam = {};
    std::string headerBitmap;

    std::vector<FnDoc> docs;
    std::vector<FnNotif> notifs;
    uint32_t lastNotif = 0;
    bool notifReading = false;
    uint32_t notifReadingNumber = 0;
};

extern CoreState g_core;

// Answers one command frame (already checked by the codec). Writes the answer frame into out
// (size bytes) and returns its length, or 0 when no answer is to be sent.
int Core_command(const uint8_t *frame, int len, uint8_t *out, int size);
// Controller time now (machine clock plus the offset).
long Core_now();
// Defaults for a new FN (state file missing): registration report as document 1.
void Core_initNew();

// Persistence (store.cpp): state under /data/qf/ in the sandbox.
int Store_load();
int Store_save();
void Store_readConfig();     // "sim/qfcore.conf" for a new FN

// Faults for tests (store.cpp): "sim/qfcore.faults", one a line:
//   noanswer CODE | error CODE MAIN [SUB] [once] | paper out | printer fault | activate N |
//   fwupdate SUB | busy CODE (main error 8 once) | delay MS | kmcheck RESULT
struct Faults {
    bool noAnswer(int code);
    int error(int code, int *sub);   // main error to answer (0 = none)
    int activate = 1;
    int delayMs = 0;
    int kmResult = 15;        // "kmcheck N": the FN's verdict on marking codes
};
void Faults_reload();
extern Faults g_faults;

// Printer and log (printer.cpp).
void Tape_writeCp1251(const std::string &text);   // lines, CP1251
void Tape_writeRaw(const uint8_t *bytes, size_t len);   // printer data, CP866
int Tape_printBitmap(const char *terminalPath);   // 0 or -1
void Core_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Firmware channel (bypass.cpp): raw bytes of the program `client` in, the answer chunks out;
// chunks of the YMODEM receiver go later through the sender (from the channel's own thread).
typedef void (*BypassSender)(int client, const std::string &chunk);
void Bypass_setSender(BypassSender send);
std::vector<std::string> Bypass_input(const uint8_t *bytes, size_t len, int client);
// An update mode was entered and has not ended with a received image (activation answers -9).
bool Bypass_updatePending();
// Ends a running receiver (the emulator stops).
void Bypass_stop();

// FN messages (fnmsg.cpp): documents in the public fiscal data format.
// The document as one TLV (tag = document type), built from the state at the moment it is made.
std::vector<uint8_t> FnMsg_build(const FnDoc &doc, const CoreState &s);
uint32_t FnMsg_sign(const FnDoc &doc, const CoreState &s);
// "DDMMYYHHMM" as the format's UNIXTIME (local time counted as if UTC); 0 for a bad text.
uint32_t FnMsg_unixTime(const std::string &dateTime);
// The receipt's taxation system (one bit of 1055) from the bits given; 1 (general) for none.
unsigned FnMsg_taxSystem(unsigned taxMode);
// Settlement method (1214, default 4 full settlement) and subject (1212, default 1 goods).
int FnMsg_settlementMethod(int calcMethod);
int FnMsg_settlementSubject(int calcObject);
// The receipt's VAT figures by rate code 1..6 (index 0..5): VAT 20%, 10%, turnover at 0% and
// without VAT, VAT 20/120 and 10/110 (tags 1102..1107); present when an item has the rate.
struct FnVat {
    int64_t sum[6] = {};
    bool present[6] = {};
};
FnVat FnMsg_vat(const CoreState &s);
// The documents still waiting for the OFD.
struct FnWaiting {
    uint32_t count = 0, firstNumber = 0;
    std::string firstDateTime;
};
FnWaiting FnMsg_waiting(const CoreState &s);

// The FN-OFD container (fnexchange.cpp).
uint16_t FnExchange_crc16(const uint8_t *p, size_t n);          // CRC-16/CCITT-FALSE
uint16_t FnExchange_containerCrc(const uint8_t *c, size_t n);   // over all but bytes 2-3
std::vector<uint8_t> FnExchange_container(int docType, uint32_t number, const std::string &fnSerial,
                                          const std::vector<uint8_t> &document);
// The message for the OFD: the container of the document.
std::vector<uint8_t> FnExchange_ofdMessage(const FnDoc &doc, const CoreState &s);
// Checks an OFD answer as the FN does: the operator's acknowledgement (type 7) of document
// number for the FN fnSerial, CRC and header right. 0 when it is one (*ofdCode = the OFD's
// answer code 1022, 0 when absent), -1 for anything else.
int FnExchange_checkAnswer(const uint8_t *answer, size_t len, const std::string &fnSerial,
                           uint32_t number, int *ofdCode);

// The receipt's QR code on the tape (printer.cpp): the text t=...&s=...&fn=...&i=...&fp=...&n=...
std::string Tape_receiptQrText(const FnDoc &doc, const std::string &fnSerial);
int Tape_printQr(const std::string &text);   // 0 or -1
