// The one ChequeState of the process, its reset before every order, the last shift number read
// from the fiscal module, and the receipt titles.
#include "session/cheque.h"

#include <cstring>

#include "fiscal/fiscal.h"
#include "fiscal/fwentry.h"
#include "foundation/str.h"
#include "platform/os/sandbox.h"
#include "platform/qf/qf.h"

namespace {

// Keeps one receipt record and one shift number, and hands out a pointer to the record so that
// callers change it in place. Shift_readLastNumber has to come before Cheque_resetState, since the
// reset numbers the new record from the shift the read left behind.
ChequeState g_cheque;
unsigned g_lastShift;

}  // namespace

ChequeState *Cheque_getState() { return &g_cheque; }

void Cheque_resetState()
{
    memset(&g_cheque, 0, sizeof g_cheque);
    // The cast wraps, so a kept 65535 gives shift number 0.
    g_cheque.shiftNumber = (uint16_t)(g_lastShift + 1);
    Str_copy(g_cheque.kktSerial, Fiscal_getServerSerial(), sizeof g_cheque.kktSerial);
}

unsigned Shift_getLastNumber() { return g_lastShift; }
void Shift_setLastNumber(unsigned number) { g_lastShift = number & 0xFFFF; }

unsigned Shift_readLastNumber(igUI *ui)
{
    // Cleared before the command, so that an early return leaves 0 and not the number of an
    // earlier shift.
    g_lastShift = 0;
    QFCommand cmd;
    int built = cmd.CmdGetResources();
    if (built <= 0) {
        Fiscal_showBuildError(ui, &cmd, built);
        return 0;
    }
    if (Fiscal_execCommand(ui, &cmd, FISCAL_TIMEOUT_COMMAND) != 0)
        return 0;
    char field[16];
    field[0] = 0;
    cmd.GetFieldValue(7, field, sizeof field);
    if (Str_len(field) == 4)
        g_lastShift = cmd.GetFieldHexW(7);
    return g_lastShift;
}

const char *Cheque_kindTitle(int kind)
{
    if (kind == CHEQUE_SALE)
        return "ЧЕК ПРОДАЖИ";
    if (kind == CHEQUE_RETURN)
        return "ЧЕК ВОЗВРАТА";
    return "ЧЕК";
}

void Cheque_saveStateFile(const char *path)
{
    if (!path)
        return;
    Sandbox_writeFileAtomic(path, &g_cheque, sizeof g_cheque, 0600);
}
