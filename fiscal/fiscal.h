// The fiscal core of the program: the one process-wide record of what is known about the fiscal
// controller (statuses of the last answer, identity texts, parameter word 1, FFD version, marking
// mode, waiting counts, FN flags), the fiscal IO mutex that guards every exchange with the
// fiscal-core service, and the one way every fiscal command is executed (time-out classes, wait
// box, status refresh, error boxes).
//
// Threads: the main thread and the fiscal bridge thread. The mutex is plain (not recursive):
// never hold it while calling Fiscal_execCommand, Fiscal_setStatus, Fiscal_readWaitingDocs or
// Fiscal_readWaitingNotifs, which take it themselves. Readers of cached fields take no lock.
// Boxes are shown only when a UI object is given (main thread only).
#pragma once

#include <cstdint>

class igUI;
class QFCommand;

// Dynamic status bits (last answer).
enum {
    FISCAL_DYN_DOC_OPEN = 0x0007,    // a document is open (0 = none)
    FISCAL_DYN_0100 = 0x0100,        // consulted by start-up together with "startsession"
    FISCAL_DYN_SHIFT_OPEN = 0x0800,
    FISCAL_DYN_NO_EXCHANGE = 0x2000, // no exchange of the terminal with the FN servers
    FISCAL_DYN_FN_FULL = 0x8000,
};
// Hard status bits (last answer).
enum {
    FISCAL_HARD_CTRL_FAULT = 0x01,
    FISCAL_HARD_MEM_FAULT = 0x02,
    FISCAL_HARD_FN_FAULT = 0x04,
    FISCAL_HARD_REGISTERED = 0x08,
    FISCAL_HARD_FN_NEAR_FULL = 0x10,
    FISCAL_HARD_FN_FULL = 0x20,
    FISCAL_HARD_REREG_USED_UP = 0x40,
};
// Parameter word 1: set = the receipt header is printed before a document, clear = after it.
enum { FISCAL_PARAM1_HEADER_BEFORE = 0x10 };
// FFD versions as the controller reports them.
enum { FISCAL_FFD_105 = 2, FISCAL_FFD_11 = 3, FISCAL_FFD_12 = 4 };

// The cached record. Written by the fiscal module's own start-up, service hand-over and the
// operations below; everybody else reads it through the accessors.
struct FiscalState {
    uint16_t param1;
    uint8_t hardStatus;
    uint16_t dynStatus;
    uint16_t firmwareBuild;
    uint16_t ofdWaiting;
    uint16_t oismWaiting;
    uint8_t fnFlags;         // bit 1 (0x02) = KKT registered for autonomous mode
    int32_t ffdUpgrade;
    char kktSerial[17];      // 16 characters and the terminator
    char regNumber[25];
    char inn[17];
    char fnSerial[25];
    char version[17];        // controller firmware version text
    uint8_t fnMode;          // bit 0: production key server; >> 1: the FN's FFD version
    int32_t ffdVersion;      // -1 = not read yet
    int32_t markingMode;     // -1 = not read yet
};

// The record itself, for the fiscal module's writers (start-up, service hand-over, tests).
FiscalState *Fiscal_state();

void Fiscal_lock();
void Fiscal_unlock();

// Stores both statuses under the fiscal mutex (do not hold it when calling).
void Fiscal_setStatus(unsigned hard, unsigned dynamic);
uint8_t Fiscal_getHardStatus();
uint16_t Fiscal_getDynStatus();
uint16_t Fiscal_getParam1();
void Fiscal_setParam1(uint16_t value);
uint16_t Fiscal_getFirmwareBuild();
// Texts point into the record and stay valid for the process.
const char *Fiscal_getKktSerial();
const char *Fiscal_getRegNumber();
// The INN without two leading "0" characters when it starts with "00".
const char *Fiscal_getInn();
const char *Fiscal_getFnSerial();
const char *Fiscal_getVersion();
uint8_t Fiscal_getFnMode();
// 2 when the KKT is registered for autonomous mode (FN flags bit 1), else 0.
int Fiscal_isAutonomous();
// FFD version of the registration (register parameter 1209): 2, 3, 4, or 0 for a version the
// KKT did not report. Read on first use; a failed read returns 0 and is tried again next time.
int Fiscal_getFfdVersion();
// 1 when the KKT works with marked goods (register parameter 1290 bit 0x100, FFD 1.2 only), else
// 0. Read on first use; a failed read returns 0 and is tried again next time.
int Fiscal_isMarkingMode();
// Forgets the FFD version and marking mode so that the next use reads them again (start-up).
void Fiscal_resetRegParams();
// Asks the FN for the documents waiting for the OFD; caches and returns the count.
uint16_t Fiscal_readWaitingDocs();
uint16_t Fiscal_getWaitingDocs();
// In marking mode asks the FN for the notifications waiting for the OISM (or for unloading in
// autonomous mode) and caches them; returns the cached count.
uint16_t Fiscal_readWaitingNotifs();
uint16_t Fiscal_getWaitingNotifs();
void Fiscal_setFfdUpgrade(int flag);
int Fiscal_isFfdUpgrade();

// Time-out classes: a negative number in place of a time-out in milliseconds.
enum FiscalTimeoutClass {
    FISCAL_TIMEOUT_STATUS = -1,   // 3000 ms, "qf" "timeout_status"
    FISCAL_TIMEOUT_COMMAND = -2,  // 5000 ms, "timeout_fncmd"
    FISCAL_TIMEOUT_PRINT = -3,    // 20000 ms, "timeout_print"
    FISCAL_TIMEOUT_NETWORK = -4,  // 60000 ms, "timeout_network"
};
// Stores ms (taken as unsigned, bounded to 1000..180000) for one of the four classes; any other
// class is ignored.
void Fiscal_setTimeout(int cls, int ms);
// The class's milliseconds; -4 for any other argument.
int Fiscal_getTimeout(int cls);
// Sets the four defaults, then each key of settings section "qf" that is present.
void Fiscal_loadTimeouts();

// Executes one built command: wait box "ВЫПОЛНЯЕТСЯ\n%02X КОМАНДА" with a UI, the exchange under the
// fiscal mutex, the statuses of the answer cached, error boxes with a UI; after a fiscal
// document made without error (Fiscal_isDocumentCommand) the waiting count is read anew.
// timeout: a FiscalTimeoutClass when negative, else milliseconds (0 is passed on as 0).
// Returns: negative = exchange error (nothing cached); 0 = answered without error; positive =
// the controller's main error (statuses cached, fields readable).
int Fiscal_execCommand(igUI *ui, QFCommand *cmd, int timeout);
// The commands that make a fiscal document (shift open and close, receipt close, reports).
bool Fiscal_isDocumentCommand(int code);

// The three error boxes ("ОШИБКА", flags 0x09); they do nothing without a UI.
void Fiscal_showBuildError(igUI *ui, QFCommand *cmd, int error);
void Fiscal_showAnswerError(igUI *ui, QFCommand *cmd);
void Fiscal_showIoError(igUI *ui, int code, int error);
