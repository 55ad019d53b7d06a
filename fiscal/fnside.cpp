// FN side of the OFD exchange: exchange state, read open / chunks / close, and the answer of the
// OFD server handed back to the FN.
#include "fiscal/fnside.h"

#include <cstdint>
#include <cstring>

#include "fiscal/fiscal.h"
#include "foundation/str.h"
#include "platform/qf/qf.h"
#include "ui/msgbox.h"

namespace {

// Carries one OFD message out of the FN and the server's answer back in. Fiscal_readOfdMessage
// checks the FN's status, sets the connection state to 1, opens the message, reads it in pieces of
// at most CHUNK bytes and closes it; once the state was to be set, a failed step falls through to
// one cleanup. Fiscal_saveOfdAnswer then hands over the answer and sets the state back to 0.
// Commands whose outcome counts go through run(), the others through quiet().
enum { CHUNK = 256 };

// Executes without boxes; reports an exchange error or an error answer in the table's form and,
// with a UI, in the standard boxes. 0 on success, -1 on an error answer, else the exchange error.
int run(igUI *ui, QFCommand *cmd, const char *name, char *msg, size_t msgSize)
{
    int rc = Fiscal_execCommand(nullptr, cmd, FISCAL_TIMEOUT_COMMAND);
    if (rc < 0) {
        Str_format(msg, msgSize, "%s cбой IO: %i", name, rc);
        Fiscal_showIoError(ui, cmd->GetCmdCode(), rc);
        return rc;
    }
    // A positive main error is turned into -1, so callers see failures as negative values; the
    // number itself survives only in msg.
    if (rc > 0) {
        Str_format(msg, msgSize, "%s ошибка [%02X]: %i(%i)", name, cmd->GetCmdCode() & 0xFF,
                   cmd->GetMainError(), cmd->GetSubError());
        Fiscal_showAnswerError(ui, cmd);
        return -1;
    }
    return 0;
}

// Commands whose outcome only refreshes the statuses.
void quiet(int which, unsigned arg)
{
    QFCommand cmd;
    // A which of 0 cancels a reading, other values set the connection state to arg. A command that
    // cannot be built is dropped.
    int built = which == 0 ? cmd.CmdFNReadCancel() : cmd.CmdFNSetConnStatus(arg);
    if (built > 0)
        Fiscal_execCommand(nullptr, &cmd, FISCAL_TIMEOUT_COMMAND);
}

void cancelRead() { quiet(0, 0); }
void setConn(unsigned on) { quiet(1, on); }

}  // namespace

int Fiscal_readOfdMessage(igUI *ui, char *msg, size_t msgSize, void *out, size_t outSize,
                          int *count)
{
    int result = 0;
    int dummy = 0;
    if (!count)
        count = &dummy;
    *count = 0;
    if (ui)
        MsgBox_show(ui, "ВНИМАНИЕ", "ПОДГОТОВКА ДАННЫХ ДЛЯ ОТПРАВКИ НА ОФД", MSGBOX_VIEW);

    unsigned flags = 0, reading = 0;
    {
        QFCommand cmd;
        cmd.CmdFNGetCommStatus();
        result = run(ui, &cmd, "FNGetCommStatus", msg, msgSize);
        if (result == 0) {
            flags = cmd.GetFieldHexB(5);
            reading = cmd.GetFieldHexB(6);
            // Field 7 takes over as the result: above 0 there is a message to read, while 0 ends
            // the function further down without an error.
            result = cmd.GetFieldHexW(7);
        }
    }
    if (result >= 0) {
        // Clears what an earlier exchange may have left behind, even when nothing is waiting: an
        // open reading, or status flags with bit 0 or bit 2 set.
        if (reading != 0)
            cancelRead();
        if (flags & 0x05)
            setConn(0);
    }
    if (result <= 0)
        return result;

    int length = 0;
    {
        QFCommand cmd;
        cmd.CmdFNSetConnStatus(1);
        int rc = run(ui, &cmd, "SetOFDConnStatus", msg, msgSize);
        if (rc != 0)
            result = rc;
    }
    if (result > 0) {
        QFCommand cmd;
        cmd.CmdFNReadOpen();
        int rc = run(ui, &cmd, "FNReadStart", msg, msgSize);
        if (rc != 0) {
            result = rc;
        } else {
            // The length is checked before the first chunk is read, because the loop below writes
            // straight into out.
            length = cmd.GetFieldHexW(5);
            if (length == 0) {
                Str_copy(msg, "FNReadStart вернула 0 размер.", msgSize);
                result = -1;
            } else if ((size_t)length > outSize) {
                Str_format(msg, msgSize, "FNReadStart недостаточно буфера (%i > %i).", length,
                           (int)outSize);
                result = -1;
            }
        }
    }
    if (result > 0) {
        uint8_t *dst = static_cast<uint8_t *>(out);
        int offset = 0;
        while (offset < length) {
            // A message of 600 bytes is read as 256, 256 and 88 bytes.
            int want = length - offset < CHUNK ? length - offset : CHUNK;
            QFCommand cmd;
            cmd.CmdFNRead((unsigned)offset, (unsigned)want);
            int rc = run(ui, &cmd, "FNRead", msg, msgSize);
            if (rc != 0) {
                result = rc;
                break;
            }
            // Every chunk must bring exactly the bytes asked for: a gap never reaches a server.
            int got = cmd.GetFieldBin(5, dst + offset, (size_t)want);
            // GetFieldLen counts hex digits, two for a byte, so a chunk of 88 bytes must show as
            // 176.
            if (got != want || cmd.GetFieldLen(5) != want * 2) {
                Str_format(msg, msgSize, "FNRead вернула %i байт вместо %i.",
                           cmd.GetFieldLen(5) / 2, want);
                result = -1;
                break;
            }
            offset += want;
            *count += want;
        }
    }
    if (result > 0) {
        QFCommand cmd;
        cmd.CmdFNReadClose();
        int rc = run(ui, &cmd, "FNReadClose", msg, msgSize);
        if (rc != 0)
            result = rc;
    }
    // On success the connection state stays 1 for the exchange with the server that follows;
    // Fiscal_saveOfdAnswer sets it back to 0.
    if (result < 0) {
        cancelRead();
        setConn(0);
        return result;
    }
    return length;
}

int Fiscal_saveOfdAnswer(igUI *ui, char *msg, size_t msgSize, char *reply, size_t replySize,
                         const void *answer, size_t length)
{
    // Stays -1 for a null or empty answer: no save command is sent then, but the reset at the end
    // still runs.
    int result = -1;
    if (reply && replySize)
        reply[0] = '\0';
    if (length > 0 && answer) {
        result = 0;
        if (ui)
            MsgBox_show(ui, "ВНИМАНИЕ", "ОБРАБОТКА ПРИНЯТЫХ ИЗ ОФД ДАННЫХ", MSGBOX_VIEW);
        QFCommand cmd;
        int built = cmd.CmdFNSaveScript(answer, length);
        if (built <= 0) {
            Str_format(msg, msgSize, "FNReadScript сбой сборки (%i)", (int)length);
            if (ui) {
                char text[128];
                Str_format(text, sizeof text, "Ошибка сборки команды FNReadScript (%i)",
                           (int)length);
                MsgBox_show(ui, "ОШИБКА", text, MSGBOX_OK | MSGBOX_ALERT);
            }
            result = -1;
        } else {
            int rc = run(ui, &cmd, "FNReadScript", msg, msgSize);
            // After an exchange error there is no answer to copy from, so reply stays empty. A -1
            // from run means that the FN did answer, with an error, and its field 6 is still
            // copied.
            if (rc < 0 && rc != -1) {
                result = rc;
            } else {
                if (rc == -1) {
                    result = -1;
                } else {
                    // Even when the FN took the command, the server's code in its answer decides:
                    // a non-zero value makes the result -1.
                    unsigned code = cmd.GetFieldHexW(5);
                    if (code != 0) {
                        Str_format(msg, msgSize, "Cервер ОФД вернул код ошибки %i", (int)code);
                        result = -1;
                    }
                }
                if (reply && replySize)
                    cmd.GetFieldValue(6, reply, replySize);
            }
        }
    }
    setConn(0);
    Fiscal_readWaitingDocs();
    return result;
}
