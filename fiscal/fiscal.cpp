// The fiscal state cache and fiscal command execution: the one FiscalState record with its
// accessors and the fiscal IO mutex, the time-out classes, Fiscal_execCommand and its three
// error boxes. The start-up that fills the identity texts lives in fiscalinit.cpp.
#include "fiscal/fiscal.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "foundation/settings.h"
#include "foundation/str.h"
#include "platform/qf/qf.h"
#include "ui/dialog.h"
#include "ui/msgbox.h"

namespace {

// Everything starts zeroed except ffdVersion and markingMode. Their "not read yet" mark has to be
// -1, because 0 is a real answer for both (version not reported, no marking).
FiscalState g_state = [] {
    FiscalState s;
    std::memset(&s, 0, sizeof s);
    s.ffdVersion = -1;
    s.markingMode = -1;
    return s;
}();

std::mutex g_ioMutex;

const uint32_t kDefaultTimeouts[4] = {3000, 5000, 20000, 60000};
// Same order as the classes: index i belongs to class -1 - i, so "timeout_print" at index 2 is
// FISCAL_TIMEOUT_PRINT (-3). A change of order here must be made in the enum and in both arrays of
// numbers too.
const char *const kTimeoutKeys[4] = {"timeout_status", "timeout_fncmd", "timeout_print",
                                     "timeout_network"};
// Starts with the default values so that an exchange made before Fiscal_loadTimeouts already has a
// usable time-out.
uint32_t g_timeouts[4] = {3000, 5000, 20000, 60000};

// Sends one built command under the mutex. 1 when it answered without main error.
bool readOk(QFCommand &cmd, int built, int timeoutClass)
{
    // A builder result of 0 or less means there is no command to send. Unlike Fiscal_execCommand,
    // this helper leaves the cached statuses alone and shows no box, so the small register reads
    // below do not disturb what the last real command reported.
    if (built <= 0)
        return false;
    Fiscal_lock();
    int rc = QFInterface::IO(&cmd, (unsigned)Fiscal_getTimeout(timeoutClass));
    Fiscal_unlock();
    return rc == 0 && cmd.GetMainError() == 0;
}

} // namespace

FiscalState *Fiscal_state() { return &g_state; }

void Fiscal_lock() { g_ioMutex.lock(); }
void Fiscal_unlock() { g_ioMutex.unlock(); }

void Fiscal_setStatus(unsigned hard, unsigned dynamic)
{
    Fiscal_lock();
    g_state.hardStatus = (uint8_t)hard;
    g_state.dynStatus = (uint16_t)dynamic;
    Fiscal_unlock();
}

uint8_t Fiscal_getHardStatus() { return g_state.hardStatus; }
uint16_t Fiscal_getDynStatus() { return g_state.dynStatus; }
uint16_t Fiscal_getParam1() { return g_state.param1; }
void Fiscal_setParam1(uint16_t value) { g_state.param1 = value; }
uint16_t Fiscal_getFirmwareBuild() { return g_state.firmwareBuild; }
const char *Fiscal_getKktSerial() { return g_state.kktSerial; }
const char *Fiscal_getRegNumber() { return g_state.regNumber; }
const char *Fiscal_getFnSerial() { return g_state.fnSerial; }
const char *Fiscal_getVersion() { return g_state.version; }
uint8_t Fiscal_getFnMode() { return g_state.fnMode; }
int Fiscal_isAutonomous() { return (g_state.fnFlags & 0x02) ? 2 : 0; }
uint16_t Fiscal_getWaitingDocs() { return g_state.ofdWaiting; }
uint16_t Fiscal_getWaitingNotifs() { return g_state.oismWaiting; }
void Fiscal_setFfdUpgrade(int flag) { g_state.ffdUpgrade = flag; }
int Fiscal_isFfdUpgrade() { return g_state.ffdUpgrade; }

const char *Fiscal_getInn()
{
    // Returns a pointer into the record, not a copy. Only one pair of zeros is skipped:
    // "007701234567" reads as "7701234567", and "000012345678" still keeps two zeros.
    const char *inn = g_state.inn;
    if (inn[0] == '0' && inn[1] == '0')
        return inn + 2;
    return inn;
}

void Fiscal_resetRegParams()
{
    g_state.ffdVersion = -1;
    g_state.markingMode = -1;
}

int Fiscal_getFfdVersion()
{
    if (g_state.ffdVersion != -1)
        return g_state.ffdVersion;
    // A failed read is not kept: the next use asks again, so that one lost answer at start-up
    // does not decide the registration's version for the life of the process.
    QFCommand cmd;
    int built = cmd.CmdGetRegParam(1209);
    if (!readOk(cmd, built, FISCAL_TIMEOUT_COMMAND))
        return 0;
    // Any successful answer is kept, 0 included; only -1 causes another read. Since 0 is also
    // returned for a failed read, a caller that must tell the two apart has to look at the cached
    // field, as Fiscal_isMarkingMode does.
    g_state.ffdVersion = cmd.GetFieldHexB(5);
    return g_state.ffdVersion;
}

int Fiscal_isMarkingMode()
{
    if (g_state.markingMode != -1)
        return g_state.markingMode;
    int ffd = Fiscal_getFfdVersion();
    if (g_state.ffdVersion == -1)
        return 0; // version unknown for now: ask again next time
    // Versions up to 3 settle the answer without an exchange; version 4 goes on to ask for
    // parameter 1290.
    if (ffd <= FISCAL_FFD_11) {
        g_state.markingMode = 0;
        return 0;
    }
    QFCommand cmd;
    int built = cmd.CmdGetRegParam(1290);
    if (!readOk(cmd, built, FISCAL_TIMEOUT_COMMAND))
        return 0;
    // The parameter is read as a 32-bit value and only one bit counts: 0x00000105 gives 1,
    // 0x00000005 gives 0.
    g_state.markingMode = (cmd.GetFieldHexDW(5) & 0x100) ? 1 : 0;
    return g_state.markingMode;
}

uint16_t Fiscal_readWaitingDocs()
{
    QFCommand cmd;
    int built = cmd.CmdGetWaitDocs();
    // When the read fails the previous count stays and is returned, so a caller cannot tell an old
    // number from a new one.
    if (readOk(cmd, built, FISCAL_TIMEOUT_STATUS))
        g_state.ofdWaiting = cmd.GetFieldHexW(5);
    return g_state.ofdWaiting;
}

uint16_t Fiscal_readWaitingNotifs()
{
    if (Fiscal_isMarkingMode() != 1)
        return g_state.oismWaiting;
    QFCommand cmd;
    // The two registrations use different commands, and the count sits in a different answer
    // field: 5 in autonomous mode, 6 otherwise. In both, a failed read keeps the old count.
    if (Fiscal_isAutonomous()) {
        int built = cmd.CmdNotifAutoReadStart(0);
        if (readOk(cmd, built, FISCAL_TIMEOUT_COMMAND))
            g_state.oismWaiting = cmd.GetFieldHexW(5);
    } else {
        int built = cmd.CmdNotifGetStatusSend();
        if (readOk(cmd, built, FISCAL_TIMEOUT_COMMAND))
            g_state.oismWaiting = cmd.GetFieldHexW(6);
    }
    return g_state.oismWaiting;
}

void Fiscal_setTimeout(int cls, int ms)
{
    // This guard also protects the array: -1 maps to index 0 and -4 to index 3, anything else
    // would fall outside.
    if (cls > -1 || cls < -4)
        return;
    // The unsigned cast sends a negative value to the upper bound: -1 becomes 4294967295 and is
    // cut to 180000, while 0 is raised to 1000.
    uint32_t v = (uint32_t)ms;
    if (v < 1000)
        v = 1000;
    if (v > 180000)
        v = 180000;
    g_timeouts[-cls - 1] = v;
}

int Fiscal_getTimeout(int cls)
{
    if (cls > -1 || cls < -4)
        return -4;
    return (int)g_timeouts[-cls - 1];
}

void Fiscal_loadTimeouts()
{
    // The defaults go in first so that a repeated load returns a key that was removed from the
    // settings to its default.
    for (int i = 0; i < 4; i++)
        Fiscal_setTimeout(-1 - i, (int)kDefaultTimeouts[i]);
    for (int i = 0; i < 4; i++) {
        const char *v = Settings_getAttr("qf", kTimeoutKeys[i]);
        // Text without a leading number is read as 0 and therefore ends up as the minimum of 1000
        // ms, not as the default.
        if (v)
            Fiscal_setTimeout(-1 - i, (int)std::strtol(v, nullptr, 10));
    }
}

bool Fiscal_isDocumentCommand(int code)
{
    return code == 0x02 || code == 0x04 || code == 0x14 || code == 0x31 || code == 0x3B ||
           code == 0x73;
}

int Fiscal_execCommand(igUI *ui, QFCommand *cmd, int timeout)
{
    int code = cmd->GetCmdCode() & 0xFF;
    // FISCAL_TIMEOUT_PRINT (-3) becomes 20000 with the default settings; 1500 is used as it is,
    // without the bounds of Fiscal_setTimeout.
    int ms = timeout < 0 ? Fiscal_getTimeout(timeout) : timeout;
    if (ui) {
        char text[64];
        Str_format(text, sizeof text, "ВЫПОЛНЯЕТСЯ\n%02X КОМАНДА", code);
        MsgBox_show(ui, "ПОДОЖДИТЕ", text, MSGBOX_VIEW);
    }
    // The lock covers the exchange alone. Fiscal_setStatus and Fiscal_readWaitingDocs below lock
    // the same mutex again, so holding it any longer would hang this thread.
    Fiscal_lock();
    int rc = QFInterface::IO(cmd, (unsigned)ms);
    Fiscal_unlock();
    if (rc != 0) {
        Fiscal_showIoError(ui, code, rc);
        return rc;
    }
    // Done before the main error is looked at, because a refused command also brings fresh
    // statuses.
    Fiscal_setStatus(cmd->GetHardStatus() & 0xFF, cmd->GetDinamicStatus() & 0xFFFF);
    int mainError = cmd->GetMainError();
    // a new fiscal document waits for the OFD: the status line and the sending see it at once
    if (mainError == 0 && Fiscal_isDocumentCommand(code))
        Fiscal_readWaitingDocs();
    if (ui) {
        // Codes 0x10 to 0x1F skip this UI call. Code 0x14 is in that range and is also a document
        // command, so it renews the waiting count but does not reach Ui_afterFiscalCommand.
        if (code < 0x10 || code > 0x1F)
            Ui_afterFiscalCommand(ui);
        if (mainError != 0)
            Fiscal_showAnswerError(ui, cmd);
    }
    return mainError;
}

void Fiscal_showBuildError(igUI *ui, QFCommand *cmd, int error)
{
    if (!ui)
        return;
    char text[128];
    Str_format(text, sizeof text, "ОШИБКА %i подготовки команды %02X", error,
               cmd->GetCmdCode() & 0xFF);
    MsgBox_show(ui, "ОШИБКА", text, MSGBOX_OK | MSGBOX_ALERT);
}

void Fiscal_showAnswerError(igUI *ui, QFCommand *cmd)
{
    if (!ui)
        return;
    char err[256];
    FR_ErrorFmtText(err, "%02X:%02X %s", cmd->GetMainError() & 0xFF, cmd->GetSubError() & 0xFF);
    char text[512];
    Str_format(text, sizeof text, "ОШИБКА при выполнении команды %02X:\n%s\n\nСТАТУСЫ: %02X %04X",
               cmd->GetCmdCode() & 0xFF, err, cmd->GetHardStatus() & 0xFF,
               cmd->GetDinamicStatus() & 0xFFFF);
    MsgBox_show(ui, "ОШИБКА", text, MSGBOX_OK | MSGBOX_ALERT);
}

void Fiscal_showIoError(igUI *ui, int code, int error)
{
    if (!ui)
        return;
    char text[512];
    Str_format(text, sizeof text, "ОШИБКА %i при обращении к КФН (команда %02X)\n\n%s", error,
               code & 0xFF, QFInterface::GetErrorText(error));
    MsgBox_show(ui, "ОШИБКА", text, MSGBOX_OK | MSGBOX_ALERT);
}
