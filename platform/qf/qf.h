// Fiscal-module client library: the program's side of the fiscal-core service.
//
// `QFCommand` is one fiscal-core command on the caller's stack: a builder fills its frame, and
// after `QFInterface::IO` it holds the answer, read field by field. `QFInterface` carries frames
// and service requests to the fiscal-core emulator (platform/qfcore) over System V message
// queues whose key derives from the sandbox root, so parallel runs never meet.
//
// Frames (one codec, platform/qf/qfframe.h, serves this library, the emulator and the fiscal
// bridge):
//   command: STX, password (4 ASCII), packet id, code (2 hex digits), FS, then each field closed
//            by FS, ETX, check (4 characters);
//   answer:  STX, packet id, code (2 hex), FS, hard status (2 hex) FS, dynamic status (4 hex) FS,
//            main error (2 hex) FS, sub error (2 hex) FS, then the answer fields, each closed by
//            FS, ETX, check. The code sits at offsets 2-3 and the main error at 13-14.
//   Fields are counted from 1 after the FS that follows the code, so an answer's own fields are
//   numbered from 5. Numbers travel as upper-case hex text, byte strings as hex text (two digits
//   a byte), texts as CP1251 (a text may not hold FS, ETX or STX; builders refuse it).
//   The check is CRC-16/CCITT (polynomial 0x1021, start 0xFFFF) over the bytes from STX to ETX,
//   written low byte first, each byte as two hex digits (`ByteToHexNibble`).
//
// Threads: every call may be made from any thread. The program serialises its exchanges with the
// fiscal IO mutex; inside, the library keeps the answers apart by packet id and by an exchange
// tag, so an answer to the bridge's raw request never reaches `IO` of the main thread, and an
// `IO` answer that came too late is dropped instead of reaching `RecvResponse`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// ---- Result codes of the library (negative: exchange errors) --------------------------------
enum {
    QF_OK = 0,
    QF_ERR_NO_SERVICE = -1,   // the fiscal-core service cannot be reached (no queue)
    QF_ERR_SEND = -2,         // the request could not be queued
    QF_ERR_TIMEOUT = -3,      // no answer within the time-out
    QF_ERR_FRAME = -4,        // the answer is not a valid frame (length, check)
    QF_ERR_ARG = -5,          // missing or invalid argument (also: builder refused a text)
    QF_ERR_PRINTER = -6,      // the printer reports a state error (paper out, fault)
    QF_ERR_RECV = -7,         // the queue failed while receiving
    QF_ERR_NOT_BUILT = -8,    // the command holds no frame
    QF_ERR_FIRMWARE = -9,     // the controller waits for firmware (result of Activate)
    QF_ERR_OVERFLOW = -10,    // the frame would not fit its buffer
    QF_ERR_FILE = -11,        // a local file could not be read or written
};

enum {
    QF_FRAME_MAX = 7936,      // largest frame in either direction (fits one queue message)
    QF_PASSWORD_LEN = 4,
    QF_ERROR_TEXT_MAX = 256,  // buffer size that FR_ErrorFmtText without a size assumes
    QF_FIELDS_MAX = 512,      // fields read from one frame
};

// Answer types of RecvResponse (and request types of SendRequest).
enum {
    QF_MSG_CONTROL = 0,       // service control byte(s)
    QF_MSG_COMMAND = 1,       // a command frame, or the answer frame to one
    QF_MSG_INFO = 2,          // service information text
    QF_MSG_PRINTER = 3,       // printer state: a 16-byte PrnResponse
    QF_MSG_VERSION = 4,       // service version: four unsigned 32-bit numbers
};

// Control characters of the frames.
enum { QF_STX = 0x02, QF_ETX = 0x03, QF_DLE = 0x10, QF_NAK = 0x15, QF_FS = 0x1C };

// The printer's response to the last print (16 bytes, as the service sends it).
struct PrnResponse {
    int32_t state;      // 0 ready, 1 busy, 2 out of paper, 3 overheated, other: another state
    int32_t error;      // 0 none; -6, -7 printer-state errors; other negatives other errors
    int32_t subCode;    // error sub-code
    uint8_t pending;    // 1 when a document is still waiting to be printed
    uint8_t reserved[3];
};
static_assert(sizeof(PrnResponse) == 16, "PrnResponse is 16 bytes");

// Printer parameter block of PrintParam (5 bytes).
struct QF_PRN_PARAM {
    uint8_t lineFeed;       // blank lines fed after a document
    uint8_t reserved1;
    uint8_t qrPixelWidth;   // QR-code module width in dots
    uint8_t noFiscalMark;   // 1: do not print the fiscal mark
    uint8_t reserved2;
};
static_assert(sizeof(QF_PRN_PARAM) == 5, "QF_PRN_PARAM is 5 bytes");

// ---- One command ----------------------------------------------------------------------------
// Builders return the frame length (> 0) or a negative QF_ERR_ code (then nothing is sendable).
// Texts are CP1251, null counts as empty unless said otherwise. Decimal amounts and quantities
// are decimal texts ("12.50", "1.000"). The password is the library's setting (SetPassword).
class QFCommand {
public:
    QFCommand();

    // -- Answer (valid after IO returned 0, or after SetPacket) --
    int GetMainError();        // 0 = success
    int GetSubError();
    int GetCmdCode();          // 8 bits: the answer's code, before an answer the command's own
    int GetHardStatus();       // 8 bits; bit 0x08 = KKT registered
    int GetDinamicStatus();    // 16 bits; 0x0007 document state, 0x0800 shift open, ...

    // Fields are numbered as the frame counts them (answer fields from 5). A missing field
    // reads as 0 / empty.
    uint8_t GetFieldHexB(int n);
    uint16_t GetFieldHexW(int n);
    uint32_t GetFieldHexDW(int n);
    // Copies the field's text into buf (size bytes, always terminated, cut to fit); returns the
    // copied length. GetFieldValue also drops leading and trailing blanks.
    int GetFieldString(int n, char *buf, size_t size);
    int GetFieldValue(int n, char *buf, size_t size);
    // Decodes the field's hex text into bytes; returns the byte count (at most size).
    int GetFieldBin(int n, void *buf, size_t size);
    int GetFieldLen(int n);    // length of the field's text, 0 when missing
    int CalcFields();          // number of fields of the loaded frame

    // -- Raw frames --
    // Loads a whole frame (command or answer layout) as this command's answer and reads its
    // header and fields. Returns the field count, or QF_ERR_FRAME.
    int SetPacket(const void *frame, size_t len);
    // Loads a whole command frame as the frame to send (and reads its fields); returns len or
    // QF_ERR_FRAME / QF_ERR_OVERFLOW.
    int SetCmdBuf(const void *frame, size_t len);
    const uint8_t *GetCmdBuf() const;
    int GetCmdBufLen() const;
    const uint8_t *GetAnswerBuf() const;
    int GetAnswerLen() const;
    // Packet id of the built frame (set by the library; SetCmdBuf keeps the frame's own).
    int GetPacketId() const;

    // -- Codec utilities --
    static uint16_t CalcBCC(const void *bytes, size_t len);
    static void ByteToHex(uint8_t b, char *two);              // writes two upper-case digits
    static char ByteToHexNibble(uint8_t b, int which);       // which 0: high nibble, 1: low
    static uint8_t HexToByte(const char *two);               // first two hex digits; 0 if none
    static void CP1251toCP866(char *text, size_t length);    // in place, length bytes
    static void CP866toCP1251(char *text, size_t length);
    // Main error of a raw answer frame (offsets 13-14), or -1 when it is too short.
    static int GetPacketMainError(const void *frame, size_t len);

    // -- Service and start-up --
    int CmdStart();                          // 0x01 start the session; 0x44 after firmware update
    int CmdCommandServiceMode(unsigned mode);// 0x9A finish a firmware update (modes 0 and 1)
    int CmdStartMonitor();                   // 0x9B enter the service monitor (firmware channel)
    int CmdGetInfo();       // 0x3A fields 5 type, 6 controller serial, 7 KKT serial, 8 reg. no.,
                            //      9 INN, 10 firmware version text (last 3 digits: the build)
    int CmdGetSerialNo();   // 0x3C field 5 KKT serial
    int CmdGetParams();     // 0x4B fields 5.. parameter words (hex 16-bit), 5 = word 1
    int CmdSetParams(unsigned p0, unsigned p1, unsigned p2);  // 0x4C
    int CmdGetHeader();     // 0x47 fields 5.. header lines
    int CmdSetHeaderExt(const char *const *lines, int count); // 0x48 at most 6 lines
    int CmdGetTail();       // 0x49 fields 5.. tail lines
    int CmdSetTail(const char *const *lines, int count);      // 0x4A at most 4 lines
    int CmdPrintHeader();   // 0x4D print the receipt header (lines and bitmap)
    // 0x70 (no builder) starts a raw print stream: answered at once, the data follow by Print.
    int CmdGetDateTime();   // 0x41 field 5 date "DDMMYY", 6 time "HHMM"
    int CmdSetDateTime(const char *date, const char *time);   // 0x42 "DDMMYY", "HHMM"
    int CmdGetRegParam(unsigned tag);        // 0x3E field 5 the registration parameter (hex)

    // -- Shift and reports --
    int CmdShiftOpen(const char *cashier, const char *inn, const char *msg, const char *add,
                     const char *comment);   // 0x02 fields 5 shift no., 6 document no.,
                                             //      7 fiscal sign
    int CmdShiftClose(const char *cashier, const char *inn, const char *msg, const char *add,
                      unsigned print);       // 0x31 fields as CmdShiftOpen
    int CmdGetDocCounters();  // 0x3D fields 5-20 the 16 document counters of the shift
    int CmdGetMoney(unsigned kind);          // 0x34 fields 5-31 the 27 money registers
    int CmdGetCurCounters();  // 0x35 field 5 receipts in the shift (hex 16-bit), 6 shift no.
    int CmdGetResources();    // 0x36 field 5 free archive, 6 documents, 7 last shift no. (hex 16)

    // -- Receipt (codes 0x10 to 0x1F) --
    // kind 0 sale, 1 expense, 2 return of a sale, 3 return of an expense. attrAdd (tag 1192),
    // buyer (tag 1227), print 1 = print on paper (0: electronic only), buyerInn (tag 1228),
    // tags: "<tag>value|<tag>value" extra tags. The receipt must be opened in an open shift of
    // at most 24 hours (main errors 0x0B, 0x0C).
    int CmdReceiptOpen(const struct tm *local, unsigned kind, const char *operatorName,
                       const char *operatorInn, const char *attrAdd, const char *buyer,
                       unsigned print, unsigned taxMode, const char *buyerInn,
                       const char *tags);    // 0x11 field 5 document number (hex 16)
    int CmdReceiptItem(const char *name, const char *article, const char *price,
                       const char *quantity, const char *unit, unsigned tax,
                       unsigned calcMethod, unsigned calcObject, unsigned agent,
                       unsigned department, const char *departmentName,
                       const char *tags);    // 0x12 field 5 item sum, 6 running total
    int CmdReceiptComment(const char *text); // 0x13 a printed line in the receipt
    int CmdReceiptTotal(const char *text = nullptr);  // 0x15 field 5 total
    // type: payment type 0 cash, 1 card, 2 advance, 3 credit, 4 other; +0x80 rounding.
    int CmdReceiptTender(unsigned type, const char *amount, const char *text,
                         const char *comment);        // 0x16 field 5 rest to pay, 6 change
    int CmdReceiptAddTLV(unsigned tag, const char *value);   // 0x17
    int CmdReceiptClose();    // 0x14 fields 5 document number (hex 32), 6 fiscal sign (hex 32),
                              //      7 date-time "DDMMYYHHMM", 8 receipt number in the shift
    int CmdReceiptCancel();   // 0x18

    // -- FN state and documents --
    int CmdFNGetStatus();   // 0x71 fields 5 phase, 6 open document, 7 data flag, 8 shift state,
                            // 9 warnings, 10 date-time "DDMMYYHHMM", 11 FN serial, 12 last
                            // document number (hex 32), 13 expiry "DDMMYY", 14 FN version text,
                            // 15 FN mode (bit 0 production keys; >>1 = FFD version)
    int CmdFNGetTotal();    // 0x72 fields 5 receipts, 6 shifts, 7 documents, 8 reg. count,
                            //      9 FN flags (hex byte)
    int CmdFNGetDoc(uint32_t number, unsigned mode);  // 0x74 fields 5 type, 6 number,
                            // 7 date-time "DDMMYYHHMM", 8 sum, 9 fiscal sign (hex 32), 10 FN ack
    int CmdGetWaitDocs();   // 0x75 field 5 documents waiting for the OFD (hex 16), 6 first
                            //      waiting number (hex 32), 7 its date-time

    // -- FN side of the OFD exchange --
    int CmdFNGetCommStatus();   // 0x50 fields 5 exchange flags, 6 reading state, 7 waiting count
    int CmdFNSetConnStatus(unsigned connected);       // 0x51
    int CmdFNReadOpen();        // 0x52 field 5 message length (hex 16)
    int CmdFNRead(unsigned offset, unsigned length);  // 0x53 field 5 bytes (hex)
    int CmdFNReadClose();       // 0x54
    int CmdFNReadCancel();      // 0x55
    int CmdFNSaveScript(const void *answer, size_t length);  // 0x56 field 5 OFD error code,
                                                              //      6 reply text
    int CmdOFDGetParam();       // 0x5A fields 5 port, 6 period, 7 recv, 8 send, 9 host
    int CmdOFDSetParam(const char *host, unsigned port, unsigned period, unsigned recv,
                       unsigned send);                // 0x5B
    // server 1 OISM, 2 AS OKP key server; the same fields as CmdOFDGetParam
    int CmdOFDGetParamExt(unsigned server);           // 0x5C
    int CmdOFDSetParamExt(const char *host, unsigned port, unsigned period, unsigned recv,
                          unsigned send, unsigned server);  // 0x5D

    // -- Notifications for the OISM --
    int CmdNotifGetStatusSend();    // 0x60 fields 5 flags, 6 waiting count (hex 16)
    int CmdNotifReadStart();        // 0x61 field 5 size (hex 16)
    int CmdNotifReadData(unsigned offset, unsigned length);  // 0x62 field 5 bytes (hex)
    int CmdNotifReadEnd();          // 0x63
    int CmdNotifReadCancel();       // 0x64
    int CmdNotifReceiptSend(const void *receipt, size_t length);  // 0x65
    int CmdNotifAutoReadStart(unsigned mode);  // 0x66 field 5 notifications to unload

    // -- Marking codes --
    int CmdKMGetStatus();           // 0x20
    int CmdKMSaveCheckResult(unsigned flag);  // 0x22 field 5 result byte
    int CmdKMClean();               // 0x23
    int CmdKMCreateNotif(unsigned plannedStatus, unsigned unit, const char *quantity,
                         const char *lotSize, unsigned exchangeDisabled);
                                    // 0x24 field 5 the OISM request body (hex)
    int CmdKMSendOISMResp(const void *body, size_t length);  // 0x25 field 5 result byte
    int CmdKMCheck(unsigned tailKind, const void *code, size_t length, const char *ai91,
                   const char *ai92);  // 0x26 field 5 result byte, 6 reason
    int CmdKMTransfer(unsigned ffdTag, const void *code, size_t length, unsigned idPartLength,
                      unsigned reserved1, unsigned tailKind, unsigned plannedStatus,
                      unsigned reserved2, unsigned status);  // 0x27

    // -- AS OKP key update --
    // mode 0 due state (field 5), 3 make the request (field 5 body, hex), 4 store the answer
    // (body, length), 5 date of the last update (field 5, (year-1996)*512+month*32+day)
    int CmdServiceUpdateKeys(unsigned mode, const void *body = nullptr, size_t length = 0);  // 0x9E

    // -- Any command: code and fields as texts (each CP1251, without FS/ETX/STX). --
    int Build(int code, const char *const *fields, int count);

private:
    friend class QFInterface;
    int begin(int code);
    int addText(const char *text);
    int addHex(uint32_t value, int digits);
    int addBytes(const void *bytes, size_t len);
    int finish();
    void parse(const uint8_t *frame, int len, bool answer);

    uint8_t cmd_[QF_FRAME_MAX];
    int cmdLen_;
    int cmdCode_;
    int packetId_;
    bool building_;

    uint8_t ans_[QF_FRAME_MAX];
    int ansLen_;

    // fields of the frame last loaded (answer, or the command before any answer)
    const uint8_t *fieldBase_;
    int fieldCount_;
    int fieldOff_[QF_FIELDS_MAX];
    int fieldLen_[QF_FIELDS_MAX];

    int ansCode_;
    int mainError_;
    int subError_;
    int hardStatus_;
    int dynStatus_;
};

// ---- The service ----------------------------------------------------------------------------
class QFInterface {
public:
    // Finds the service's queues (key from the sandbox root). 0, or QF_ERR_NO_SERVICE.
    static int Init();
    // The request queue id, -1 when the service cannot be reached (tries again each call).
    static int GetMsqQueue();
    // Brings the controller up: up to `tries` attempts within ms. Ready when the low byte of the
    // result is not 0; QF_ERR_FIRMWARE (-9) when the controller waits for firmware; other
    // negatives: exchange errors.
    static int Activate(int tries, unsigned ms);
    // Text (CP1251) of a library result code.
    static const char *GetErrorText(int code);

    // Sends the built command and waits up to ms for its answer (same packet id and exchange).
    // 0 = answered (the answer is in the command), negative = exchange error.
    static int IO(QFCommand *cmd, unsigned ms);

    // Raw exchange. Sends return 0 or a negative code; RecvResponse returns the answer length
    // (> 0) with its type (QF_MSG_...), 0 when nothing arrived within ms, negative on error.
    // Answers longer than size are cut to size.
    static int Flush();
    static int SendCmdRequest(const void *bytes, size_t count);
    static int SendPrnRequest();
    static int SendVerRequest();
    static int SendInfoRequest();
    static int SendRequest(int type, const void *bytes, size_t count);
    static int RecvResponse(int *type, void *buf, size_t size, unsigned ms);

    // Printing. Print sends raw printer data (CP866 text and control bytes) and waits up to ms
    // for the printer's response: 0 printed, QF_ERR_PRINTER when the printer reports an error
    // (see GetPrnResponse), other negatives: exchange errors.
    static int Print(const void *bytes, size_t count, unsigned ms);
    static int PrintText(const char *text, unsigned ms);   // Print of a terminated CP866 text
    // Starts printing a Windows bitmap (terminal path); 0 = accepted, the printer state follows
    // later as a QF_MSG_PRINTER answer for RecvResponse.
    static int PrintBitmap(const char *path, int x, int y);
    static int GetPrnStatus(unsigned ms);                  // printer state (>= 0) or negative
    static int PrintChequeMode(int mode, unsigned ms);
    static int PrintParam(const QF_PRN_PARAM *param, unsigned ms);
    static int SetPrnHeader(const char *path);             // receipt header bitmap
    static void GetPrnResponse(PrnResponse *response);     // last print's response

    // Hands the screen to the service program; returns when it gives it back (0 = ran).
    static int CallService(int mode);
    // Version of this client library; 0.
    static int GetServiceVersion(unsigned *major, unsigned *minor, unsigned *build);

    // Fiscal-service log "qfserver.log" (text in CP866, stored as UTF-8 lines). 0 or negative.
    static int Log(const char *text, int length, int level);
    static int DeleteLog();
    static int CopyLog(const char *destPath);              // terminal paths
    static int CopyFilename(const char *srcPath, const char *destPath);
    static const char *LogPath();                          // terminal path of the log

    // Raw bytes to and from the controller (firmware update channel).
    static int SendBypassRequest(const void *bytes, size_t count);
    static int RecvBypassResponse(void *buf, size_t size, unsigned ms);

    // The 4-character access password of built frames (setting; default "ZUMQ").
    static void SetPassword(const char *password);
    static const char *GetPassword();
};

// Text (CP1251) of a controller main error.
const char *FR_ErrorText(int mainError);
// Formats `format` with main error, sub error and FR_ErrorText(main) (in that order, for example
// "%02X:%02X %s") into buf. Returns the length written. The form without a size assumes
// QF_ERROR_TEXT_MAX bytes.
int FR_ErrorFmtText(char *buf, size_t size, const char *format, int mainError, int subError);
int FR_ErrorFmtText(char *buf, const char *format, int mainError, int subError);

// Host values in little-endian ("Intel") byte order.
uint32_t dword_to_intel(uint32_t value);
uint16_t word_to_intel(uint16_t value);
