// Marking-code check flow: the dialogue with the FN for one code (status, check, notification,
// OISM answer, saved result) and the one-shot exchange of an OISM container. Nothing is retried;
// a failed step shows its box and ends the dialogue, but a result already read is still saved.
#include "fiscal/km.h"

#include <cstdio>
#include <cstring>

#include "comms/conn.h"
#include "comms/sock.h"
#include "fiscal/fiscal.h"
#include "fiscal/oism.h"
#include "fiscal/transport.h"
#include "foundation/str.h"
#include "platform/qf/qf.h"
#include "ui/msgbox.h"

namespace {

// The FN's answer when no notification is needed for the code (no container follows).
enum { KM_MAIN_NO_NOTIFICATION = 0x81 };

void errorBox(igUI *ui, const char *text)
{
    if (ui)
        MsgBox_show(ui, "ОШИБКА", text, MSGBOX_OK | MSGBOX_ALERT);
}

}  // namespace

int Km_oismDeadlineMs(int totalMs, int gprs)
{
    return gprs && totalMs <= 9999 ? 10000 : totalMs;
}

int Km_exchangeOism(igUI *ui, TransportContainer *container)
{
    if (!container)
        return -1;
    DeadlineSocket s;
    memset(&s, 0, sizeof s);
    s.fd = -1;
    s.startTick = 0;
    const OismParams *p = Oism_getParams();
    Str_copy(s.host, p ? p->host : "", sizeof s.host);
    s.port = p ? p->port : 0;
    // the receive time-out of the OISM settings has no room of its own: the one deadline of the
    // exchange covers both receives
    s.deadlineMs = Km_oismDeadlineMs(p ? (int)p->sendTimeoutMs : 0, Conn_isGprs());
    int r = Container_exchange(ui, container, &s, "Проверка КМ");
    Sock_close(&s);
    return r;
}

int Km_checkCode(igUI *ui, const char *code, unsigned plannedStatus, unsigned unit,
                 const char *quantity, const char *lotSize, int tailKind, int exchangeOism)
{
    int exchangeDisabled = (Fiscal_getDynStatus() & FISCAL_DYN_NO_EXCHANGE) ? 1 : 0;
    int result = -1;
    bool failed = false;
    size_t length = code ? strlen(code) : 0;

    {
        QFCommand cmd;
        if (cmd.CmdKMGetStatus() <= 0 ||
            Fiscal_execCommand(ui, &cmd, FISCAL_TIMEOUT_COMMAND) != 0) {
            errorBox(ui, "Ошибка запроса статуса КМ");
            return -1;
        }
    }
    {
        // the AI 91 and AI 92 positions travel as two hexadecimal digits each
        char ai91[3], ai92[3];
        Str_format(ai91, sizeof ai91, "%02X", Km_findAi91(code));
        Str_format(ai92, sizeof ai92, "%02X", Km_findAi92(code));
        QFCommand cmd;
        if (cmd.CmdKMCheck((unsigned)tailKind & 0xFF, code, length, ai91, ai92) <= 0 ||
            Fiscal_execCommand(ui, &cmd, FISCAL_TIMEOUT_COMMAND) != 0)
            errorBox(ui, "Ошибка передачи КМ");
        else
            result = cmd.GetFieldHexB(5);
    }
    if (result == -1)
        return -1;

    TransportContainer *container = nullptr;
    if (!Fiscal_isAutonomous()) {
        QFCommand cmd;
        if (cmd.CmdKMCreateNotif(plannedStatus, unit, quantity, lotSize,
                                 (unsigned)exchangeDisabled) <= 0) {
            failed = true;
        } else {
            int rc = Fiscal_execCommand(ui, &cmd, exchangeDisabled ? FISCAL_TIMEOUT_NETWORK
                                                                   : FISCAL_TIMEOUT_PRINT);
            if (rc != 0 && rc != KM_MAIN_NO_NOTIFICATION) {
                errorBox(ui, "Ошибка создания уведомления КМ");
                result = -1;
                failed = true;
            } else if (!exchangeDisabled) {
                // null when the FN gave no body (main error 0x81): the exchange below fails
                container = Container_fromCommand(&cmd);
            } else if (rc == 0) {
                result = cmd.GetFieldHexB(5);
            }
        }
    } else {
        // autonomous mode: no notification, no OISM exchange
        failed = true;
    }

    if (!exchangeDisabled && !failed && exchangeOism) {
        int n = Km_exchangeOism(ui, container);
        if (n > 0) {
            QFCommand cmd;
            if (cmd.CmdKMSendOISMResp(container->body,
                                      TransportHeader_bodyLength(&container->header)) <= 0) {
                result = -1;
            } else if (Fiscal_execCommand(ui, &cmd, FISCAL_TIMEOUT_COMMAND) != 0) {
                errorBox(ui, "Ошибка сохранения ответа ОИСМ в ФН");
                result = -1;
            } else {
                result = cmd.GetFieldHexB(5);
            }
        } else {
            errorBox(ui, "Ошибка обмена с сервером ОИСМ");
        }
    }
    Container_free(container);

    if (result != -1) {
        QFCommand cmd;
        if (cmd.CmdKMSaveCheckResult(1) <= 0 ||
            Fiscal_execCommand(ui, &cmd, FISCAL_TIMEOUT_COMMAND) != 0) {
            errorBox(ui, "Ошибка сохранения результатов проверки КМ");
            result = -1;
        } else {
            result = cmd.GetFieldHexB(5);
        }
    }
    return result;
}
