// Fiscal start-up: time-outs, the fiscal-core service check, controller activation (with the
// resume of an interrupted firmware transfer), the reprint of an interrupted fiscal document,
// the loading of the fiscal state cache and the FN warnings; the recovery after a firmware
// update; the card-module entry of the terminal command menu.
#include "fiscal/fiscalinit.h"

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "fiscal/backup.h"
#include "fiscal/fiscal.h"
#include "fiscal/fiscaltime.h"
#include "fiscal/fwentry.h"
#include "fiscal/fwupdate.h"
#include "fiscal/ofd.h"
#include "fiscal/oism.h"
#include "fiscal/prn.h"
#include "fiscal/svc.h"
#include "foundation/settings.h"
#include "foundation/str.h"
#include "platform/os/os.h"
#include "platform/os/sandbox.h"
#include "platform/qf/qf.h"
#include "fiscal/fiscalflag.h"
#include "foundation/path.h"
#include "ui/user.h"
#include "ui/dialog.h"
#include "foundation/log.h"
#include "ui/msgbox.h"

namespace {

// With 200 ms before each round but the first, the pauses add up to at most 1.8 s; the rest of the
// time is spent in the exchanges.
const int kMaxRecoveryRounds = 10;

int box(igUI *ui, const char *title, const char *text, unsigned flags)
{
    // Without a UI the answer is 2, which the callers treat as a refusal: reprintPending prints
    // only on 1 and leaves its retry loop on 2, so a run without a UI cannot be caught in a
    // question.
    return ui ? MsgBox_show(ui, title, text, flags) : 2;
}

// Asks the service for its version; warns when it is too old.
void checkServiceVersion(igUI *ui)
{
    // The check only informs. A failed request, silence or a short answer ends it without a
    // message, and the start-up goes on.
    if (QFInterface::SendVerRequest() != 0)
        return;
    for (;;) {
        int type = 0;
        unsigned char buf[128];
        int n = QFInterface::RecvResponse(&type, buf, sizeof buf, 500);
        if (n <= 0)
            return;
        // Answers of another type are dropped and the wait starts again with a full 500 ms, so the
        // loop ends at the version answer or at the first silent half second.
        if (type != 4)
            continue;
        // The version is four 32-bit numbers, 16 bytes together; copying them out of a shorter
        // answer would use bytes that were not received.
        if (n < 16)
            return;
        uint32_t v[4];
        std::memcpy(v, buf, sizeof v);
        if (v[0] == 0 || v[0] == 1) {
            char text[256];
            Str_format(text, sizeof text,
                       "УСТАРЕВШАЯ ВЕРСИЯ СЛУЖБЫ КОНТРОЛЛЕРА ФН:\n%u.%u.%u.%u\n\n"
                       "РЕКОМЕНДУЕТСЯ ОБНОВИТЬ ОПЕРАЦИОННУЮ СИСТЕМУ!",
                       v[0], v[1], v[2], v[3]);
            box(ui, "ВНИМАНИЕ", text, MSGBOX_OK | MSGBOX_ALERT);
        }
        return;
    }
}

// Resumes the firmware transfer of a controller that waits for its firmware, with the
// "update.bin" of the interrupted run when its digest still matches (a damaged file is deleted).
int resumeFirmware(igUI *ui)
{
    const char *path = Fw_getUpdatePath();
    struct stat st;
    // A missing, empty or non-regular file means there is nothing to resume. The 0 returned here
    // leaves the caller with its activation error.
    if (Sandbox_stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
        return 0;
    if (!Fw_checkUpdateFile()) {
        Log_printf("firmware resume: update.bin does not match its digest, deleted");
        Fw_removeUpdateFile();
        return 0;
    }
    char msg[1024];
    msg[0] = 0;
    // Anything but 1 is a transfer that did not finish. The file is kept then, so that a later
    // start-up attempt can try again with it; it is removed only after success.
    if (Fw_transfer(ui, path, (long)st.st_size, 4, msg, sizeof msg) != 1)
        return 0;
    Fiscal_noteFirmwareUpdateRan();
    Fw_removeUpdateFile();
    return 1;
}

// Offers to print the fiscal document that a power loss interrupted; removes the marker. A
// receipt the FN still holds open was never closed (the loss came before its close ran): there is
// nothing to print, and the state load cancels it.
void reprintPending(igUI *ui)
{
    if (!FiscalFlag_exists(ui))
        return;
    QFCommand status;
    // The status command is run first, so the open-document bits tested are those of its own
    // answer. If it cannot be built or fails, stillOpen is false and the user is asked: in doubt
    // the question is preferred to silently dropping a document.
    const bool stillOpen = status.CmdFNGetStatus() > 0 &&
                           Fiscal_execCommand(nullptr, &status, FISCAL_TIMEOUT_STATUS) == 0 &&
                           (Fiscal_getDynStatus() & FISCAL_DYN_DOC_OPEN) != 0;
    if (!stillOpen && box(ui, "ВНИМАНИЕ", "ОБНАРУЖЕН НЕРАСПЕЧАТАННЫЙ ЧЕК!\n\nНАПЕЧАТАТЬ?", MSGBOX_OK | MSGBOX_CANCEL) == 1) {
        for (;;) {
            box(ui, "ПОДОЖДИТЕ", "ПЕЧАТЬ ДОКУМЕНТА", MSGBOX_VIEW);
            int result = -1;
            const unsigned char req[2] = {0x10, 0x38};
            // One lock is held from the flush to the answer, so that the bridge thread cannot
            // place an exchange of its own in between. The time-out getter used inside takes no
            // lock.
            Fiscal_lock();
            QFInterface::Flush();
            if (QFInterface::SendCmdRequest(req, 2) == 0) {
                int type = 0;
                unsigned char buf[128];
                int n = QFInterface::RecvResponse(&type, buf, sizeof buf,
                                                  Fiscal_getTimeout(FISCAL_TIMEOUT_COMMAND));
                // Success needs an answer of type 1 whose first byte is 0. A time-out or another
                // type gives -1 and leads to the same retry question as a reported error.
                result = (n > 0 && type == 1) ? buf[0] : -1;
            }
            Fiscal_unlock();
            if (result == 0)
                break;
            // Only the answer 2 gives up; any other result of the box sends the print request
            // again.
            if (box(ui, "ОШИБКА", "ОШИБКА ПРИ ПЕЧАТИ ДОКУМЕНТА\n\nПОВТОРИТЬ ПЕЧАТЬ?",
                    MSGBOX_OK | MSGBOX_CANCEL | MSGBOX_ALERT) == 2)
                break;
        }
    }
    // Reached on every path past the first check: printed, declined, given up or still open. The
    // question is therefore asked once for each marker left behind.
    FiscalFlag_remove();
}

// One start-up attempt; *fwPending is set when the controller waits for its firmware.
int attempt(igUI *ui, bool *fwPending)
{
    // Clears the statuses of an earlier attempt; otherwise an old open-document or FN bit could be
    // taken for the present state if an exchange below fails.
    Fiscal_setStatus(0, 0);
    QFInterface::Init();
    // Everything below talks through this queue, so without it the attempt ends before the first
    // request.
    if (QFInterface::GetMsqQueue() == -1) {
        // The second and third letters of "НET" are Latin, as the service's users know it.
        box(ui, "ОШИБКА", "НET ДОСТУПА К МОДУЛЮ РАБОТЫ С КОНТРОЛЛЕРОМ ФН!", MSGBOX_OK | MSGBOX_ALERT);
        return -1;
    }
    Settings_applyPrinter();
    checkServiceVersion(ui);
    box(ui, "ПОДОЖДИТЕ", "ИДЕТ ИНИЦИАЛИЗАЦИЯ КОНТРОЛЛЕРА ФН", MSGBOX_VIEW);
    int r = QFInterface::Activate(3, 20000);
    // Result -9 is the controller waiting for its firmware. After a resumed transfer it is
    // activated once more, and a second -9 is handled as a failure, not with another transfer.
    if (r == -9 && resumeFirmware(ui))
        r = QFInterface::Activate(3, 20000);
    if (r < 0) {
        char text[512];
        Str_format(text, sizeof text, "ОШИБКА %i ИНИЦИАЛИЗАЦИИ КОНТРОЛЛЕРА ФН!\n\n%s", r,
                   QFInterface::GetErrorText(r));
        box(ui, "ОШИБКА", text, MSGBOX_OK);
        // Tells Fiscal_init not to run the recovery after an update, which cannot help a
        // controller that has no firmware yet.
        if (r == -9)
            *fwPending = true;
    }
    // A result that is not negative must also have a non-zero low byte: 0x0100 fails here, 0x0101
    // passes. After a negative result the user sees this box in addition to the one with the error
    // text.
    if (r < 0 || (r & 0xFF) == 0) {
        box(ui, "ОШИБКА", "КОНТРОЛЛЕР ФН НЕ УДАЛОСЬ ИНИЦИАЛИЗИРОВАТЬ!", MSGBOX_OK | MSGBOX_ALERT);
        return -1;
    }
    // Must come before the state load. The load cancels an open receipt, and reprintPending could
    // then no longer tell an unclosed receipt from a closed one that was not printed.
    reprintPending(ui);
    return Fiscal_loadState(ui);
}

// The reboot question and the terminal command menu of a failed attempt.
void offerRebootOrMenu(igUI *ui)
{
    if (box(ui, "ВНИМАНИЕ", "БУДЕТ СДЕЛАНА ПЕРЕЗАГРУЗКА\nИЛИ В СЛУЧАЕ ОТМЕНЫ\nВЫХОД В СЕРВИС ОБСЛУЖИВАНИЯ",
            MSGBOX_OK | MSGBOX_CANCEL) == 1)
        Svc_reboot(nullptr);
    // Whatever is chosen, or nothing, control returns to Fiscal_init, which begins a whole new
    // attempt. The results of the actions are therefore not looked at here.
    switch (Svc_terminalCommandsMenu(ui, 1)) {
    case SVC_MENU_REBOOT:
        Svc_reboot(nullptr);
        break;
    case SVC_MENU_FN_TERMINAL:
        Fiscal_callService(ui, 2);
        break;
    case SVC_MENU_CARD_MODULE:
        Fiscal_runCardModule(ui);
        break;
    case SVC_MENU_CMD_MONITOR:
        Fiscal_recoverAfterUpdate(ui);
        break;
    case SVC_MENU_UPDATE_FIRMWARE:
        // The login is made for this one action and ends with it.
        if (User_loginDialog(ui, "СЕРВИС.ИНЖЕНЕР") > 0)
            Fiscal_firmwareUpdateMenu(ui);
        User_logout();
        break;
    default:
        break;
    }
}

// Sends a command built into cmd (result `built`) with IO under the mutex and caches the
// answer's statuses. Returns the exchange result, or -1 when nothing was built.
int sendDirect(igUI *ui, QFCommand &cmd, int built, int timeoutClass, bool *answered)
{
    // Differs from Fiscal_execCommand in its result: 0 means only that an answer came. A main
    // error of the controller is neither returned nor shown, so a caller that reads fields must
    // check GetMainError itself.
    if (built <= 0) {
        Fiscal_showBuildError(ui, &cmd, built);
        return -1;
    }
    Fiscal_lock();
    int rc = QFInterface::IO(&cmd, (unsigned)Fiscal_getTimeout(timeoutClass));
    Fiscal_unlock();
    if (rc != 0) {
        Fiscal_showIoError(ui, cmd.GetCmdCode() & 0xFF, rc);
        return rc;
    }
    Fiscal_setStatus(cmd.GetHardStatus() & 0xFF, cmd.GetDinamicStatus() & 0xFFFF);
    // The flag is only set, not cleared, so one variable passed through several calls tells
    // whether at least one of them was answered.
    if (answered)
        *answered = true;
    return 0;
}

// Server parameters after the recovery: fill what the controller lost from the settings, else
// ask the user.
void restoreServerParams(igUI *ui, bool oism)
{
    char host[256] = "";
    // Zeros and an empty host stand for "lost". They remain when the read below fails, so a failed
    // read is handled like an empty controller.
    unsigned port = 0, period = 0, recv = 0, send = 0;
    QFCommand get;
    int built = oism ? get.CmdOFDGetParamExt(1) : get.CmdOFDGetParam();
    if (built > 0 && Fiscal_execCommand(nullptr, &get, FISCAL_TIMEOUT_COMMAND) == 0) {
        get.GetFieldValue(9, host, sizeof host);
        port = get.GetFieldHexW(5);
        period = get.GetFieldHexW(6);
        recv = get.GetFieldHexW(7);
        send = get.GetFieldHexW(8);
    }
    const char *node = oism ? "shift/oism" : "shift/ofd";
    // One missing value is enough to consult the settings, and then each of the three keys present
    // there replaces the controller's value, even one that was not lost. Host and port are not
    // taken from the settings, so losing either of them leads to the dialog.
    if (!host[0] || !port || !period || !recv || !send) {
        struct {
            const char *name;
            unsigned *value;
        } keys[3] = {{"period", &period}, {"sendtime", &send}, {"recvtime", &recv}};
        for (auto &k : keys) {
            const char *v = Settings_getAttr(node, k.name);
            if (!v)
                continue;
            // Written as typed: the controller's fields are 16 bits, and whoever reads them back
            // takes 999 or less as seconds, so seconds stay seconds rather than becoming
            // milliseconds that no longer fit. A value beyond the field counts as absent.
            unsigned n = Str_toUInt(v);
            // "60000" is stored, "120000" is skipped and leaves the value as it was. A "0" is
            // stored but still counts as missing in the check below.
            if (n <= 0xFFFF)
                *k.value = n;
        }
    }
    // A complete set is written to the controller also when it was read from there unchanged. The
    // result is not examined, so a refused write does not stop the recovery.
    if (host[0] && port && period && recv && send) {
        QFCommand set;
        int b = oism ? set.CmdOFDSetParamExt(host, port, period, recv, send, 1)
                     : set.CmdOFDSetParam(host, port, period, recv, send);
        if (b > 0)
            Fiscal_execCommand(nullptr, &set, FISCAL_TIMEOUT_COMMAND);
        return;
    }
    if (oism)
        Oism_paramsDialog(ui, Settings_findNode(node));
    else
        Ofd_paramsDialog(ui, Settings_findNode(node));
}

} // namespace

int Fiscal_init(igUI *ui)
{
    Fiscal_loadTimeouts();
    // The loop is left only by an attempt that returns 0, so callers do not get a start-up failure
    // back; what they receive is the result of Fiscal_restoreKfnSettings.
    for (;;) {
        bool fwPending = false;
        int result = attempt(ui, &fwPending);
        if (result == 0)
            break;
        // Without a UI there is nobody to ask, so the start-up is repeated after a second for as
        // long as it fails.
        if (!ui) {
            OsSleep(1000);
            continue;
        }
        // Fiscal_loadState packs main error 0x44 into the high byte: with sub error 0x03 it
        // returns 0x4403, and the shift gives 0x44 back. Plain negative results such as -1 give
        // 0xFF here and go to the menu. When the recovery succeeds, the whole attempt is repeated.
        if (!fwPending && ((result >> 8) & 0xFF) == 0x44 && Fiscal_recoverAfterUpdate(ui) == 0)
            continue;
        // Every failed attempt has shown its reason; the user may reboot or use the menu.
        offerRebootOrMenu(ui);
    }
    return Fiscal_restoreKfnSettings(ui);
}

int Fiscal_loadState(igUI *ui)
{
    FiscalState *st = Fiscal_state();
    {
        QFCommand cmd;
        // This first start command serves as a probe: only 0x44, the state after a firmware
        // update, matters. Other errors are passed over, and the status command that follows shows
        // an exchange error if there is one.
        if (cmd.CmdStart() > 0 && Fiscal_execCommand(nullptr, &cmd, FISCAL_TIMEOUT_PRINT) == 0x44)
            return 0x44 * 256 + (cmd.GetSubError() & 0xFF);
    }
    {
        QFCommand cmd;
        int built = cmd.CmdFNGetStatus();
        if (built > 0) {
            int rc = Fiscal_execCommand(nullptr, &cmd, FISCAL_TIMEOUT_PRINT);
            if (rc == 0x44)
                return 0x44 * 256 + (cmd.GetSubError() & 0xFF);
            // Main error 0x71 and exchange errors end the load. Other main errors go on, since the
            // information command below reports its own failure.
            if (rc == 0x71) {
                box(ui, "ОШИБКА", "ФН ВЕРСИИ 1 НЕ ПОДДЕРЖИВАЕТСЯ\nНА ПРОШИВКАХ КФН\nВЕРСИИ 400 И ВЫШЕ!",
                    MSGBOX_OK | MSGBOX_ALERT);
                return -1;
            }
            if (rc < 0) {
                Fiscal_showIoError(ui, cmd.GetCmdCode() & 0xFF, rc);
                return rc;
            }
            if (rc == 0) {
                // The low four bits hold the FN phase; phases other than 1, 7 and 15, for example
                // 3, continue with the load. Phases 1 and 7 open the service dialogs and still
                // return -1, so that the state is loaded anew after whatever was done there.
                switch (cmd.GetFieldHexB(5) & 0x0F) {
                case 1:
                    box(ui, "ВНИМАНИЕ", "ФН НЕ ЗАРЕГИСТРИРОВАН, ДЛЯ РАБОТЫ ТРЕБУЕТСЯ РЕГИСТРАЦИЯ!!!",
                        MSGBOX_OK | MSGBOX_ALERT);
                    Fiscal_dateTimeDialog(ui);
                    Fiscal_callService(ui, 1);
                    return -1;
                case 7:
                    box(ui, "ВНИМАНИЕ", "ФН ЗАКРЫТ\n\nЕсть неотправленные в ОФД документы!!!",
                        MSGBOX_OK | MSGBOX_ALERT);
                    Fiscal_dateTimeDialog(ui);
                    Fiscal_callService(ui, 1);
                    return -1;
                case 15:
                    box(ui, "ВНИМАНИЕ", "ФН ЗАКРЫТ, РАБОТА НЕВОЗМОЖНА!!!", MSGBOX_OK | MSGBOX_ALERT);
                    return -1;
                default:
                    break;
                }
            }
        }
    }
    // Emptied before the read so that texts of an earlier attempt, perhaps from another controller
    // or FN, cannot pass the completeness check at the end.
    st->firmwareBuild = 0;
    st->kktSerial[0] = 0;
    st->regNumber[0] = 0;
    st->inn[0] = 0;
    st->fnSerial[0] = 0;

    int result = -1;
    bool answered = false;
    {
        QFCommand cmd;
        if (cmd.CmdGetInfo() > 0) {
            int rc = Fiscal_execCommand(nullptr, &cmd, FISCAL_TIMEOUT_PRINT);
            if (rc < 0) {
                Fiscal_showIoError(ui, cmd.GetCmdCode() & 0xFF, rc);
                return rc;
            }
            if (rc > 0) {
                Fiscal_showAnswerError(ui, &cmd);
                return rc;
            }
            answered = true;
            st->version[0] = 0;
            cmd.GetFieldValue(10, st->version, sizeof st->version);
            int len = (int)std::strlen(st->version);
            // The build is the last three characters of the version text: "3.0.401" gives 401. A
            // text of three characters or fewer leaves 0, which the check below rejects as too
            // old.
            if (len > 3)
                st->firmwareBuild = (uint16_t)std::strtoul(st->version + len - 3, nullptr, 10);
            cmd.GetFieldValue(7, st->kktSerial, sizeof st->kktSerial);
            cmd.GetFieldValue(8, st->regNumber, sizeof st->regNumber);
            cmd.GetFieldValue(9, st->inn, sizeof st->inn);
            unsigned build = st->firmwareBuild;
            char text[256];
            // Builds up to 199 stop the load, 200 to 300 only warn, 301 to 339 pass without a step
            // of their own, and 340 upwards get the extra request.
            if (build <= 199) {
                Str_format(text, sizeof text,
                           "ПРОГРАММА ПРЕДНАЗНАЧЕНА ДЛЯ РАБОТЫ С ФН.\nЗАМЕНИТЕ, УСТАНОВЛЕН КОНТРОЛЛЕР С ЭКЛЗ (%u)!",
                           build);
                box(ui, "ВНИМАНИЕ", text, MSGBOX_OK | MSGBOX_ALERT);
                return -1;
            }
            if (build <= 300) {
                Str_format(text, sizeof text,
                           "ВЕРСИЯ ПРОШИВКИ КОНТРОЛЛЕРА ФН: %u.\nОБНОВИТЕ ДО ВЕРСИИ %u ДЛЯ УСТОЙЧИВОЙ РАБОТЫ!",
                           build, 301u);
                box(ui, "ВНИМАНИЕ", text, MSGBOX_OK | MSGBOX_ALERT);
            } else if (build >= 340) {
                const unsigned char one = 0x01;
                Fiscal_lock();
                if (QFInterface::SendRequest(0, &one, 1) == 0) {
                    int type = 0;
                    unsigned char buf[256];
                    // The answer is taken only so that it does not stay in the queue and get
                    // mistaken for the answer to a later request; neither its type nor its content
                    // is judged.
                    QFInterface::RecvResponse(&type, buf, sizeof buf, 500);
                }
                Fiscal_unlock();
            }
            result = 0;
        }
    }
    {
        const char *ss = Settings_getAttr("shift/settings", "startsession");
        // The start command is left out only when the status bit is set and the key is present
        // with the value 0. A missing key or a clear bit means it is sent.
        bool skip = (Fiscal_getDynStatus() & FISCAL_DYN_0100) && ss && std::strtol(ss, nullptr, 10) == 0;
        if (!skip) {
            QFCommand cmd;
            result = sendDirect(ui, cmd, cmd.CmdStart(), FISCAL_TIMEOUT_PRINT, &answered);
        }
    }
    {
        QFCommand cmd;
        // This result replaces that of the start command. Parameter word 1 is taken only from an
        // answer without main error; otherwise the cached word stays.
        result = sendDirect(ui, cmd, cmd.CmdGetParams(), FISCAL_TIMEOUT_COMMAND, &answered);
        if (result == 0 && cmd.GetMainError() == 0)
            Fiscal_setParam1(cmd.GetFieldHexW(5));
    }
    Fiscal_checkFnState(ui);
    // Forgotten and read again at once, so that later users find the values of the present
    // registration in the cache. The version comes first because the marking mode depends on it.
    Fiscal_resetRegParams();
    Fiscal_getFfdVersion();
    Fiscal_isMarkingMode();
    {
        QFCommand cmd;
        if (cmd.CmdFNGetTotal() > 0 && Fiscal_execCommand(nullptr, &cmd, FISCAL_TIMEOUT_COMMAND) == 0) {
            char flags[16] = "";
            cmd.GetFieldValue(9, flags, sizeof flags);
            // The flags arrive as hex text and one byte needs two digits: "02" becomes 0x02,
            // autonomous mode. With a shorter text or a failed command the former flags stay.
            if (std::strlen(flags) > 1)
                st->fnFlags = QFCommand::HexToByte(flags);
        }
    }
    // Uses the statuses of the latest cached answer. A receipt left open by a power loss is
    // cancelled here, and the exchange result of the cancel becomes the result of the load.
    if (Fiscal_getDynStatus() & FISCAL_DYN_DOC_OPEN) {
        QFCommand cmd;
        result = sendDirect(ui, cmd, cmd.CmdReceiptCancel(), FISCAL_TIMEOUT_COMMAND, nullptr);
    }
    if (answered && ui)
        Ui_showWaitCount(ui);
    // Without the serial number, registration number and INN the start-up does not count as
    // complete; -1 makes Fiscal_init try again. An earlier error keeps its own code.
    if (result == 0 && (!st->kktSerial[0] || !st->regNumber[0] || !st->inn[0]))
        result = -1;
    return result;
}

void Fiscal_checkFnState(igUI *ui)
{
    FiscalState *st = Fiscal_state();
    // Cleared first, so a failed read leaves an empty serial number and not that of a previous FN.
    // fnMode is not cleared and keeps its last value.
    st->fnSerial[0] = 0;
    int warnings = 0;
    QFCommand cmd;
    if (cmd.CmdFNGetStatus() > 0) {
        Fiscal_lock();
        int rc = QFInterface::IO(&cmd, (unsigned)Fiscal_getTimeout(FISCAL_TIMEOUT_COMMAND));
        Fiscal_unlock();
        if (rc == 0) {
            Fiscal_setStatus(cmd.GetHardStatus() & 0xFF, cmd.GetDinamicStatus() & 0xFFFF);
            // The warning flags are taken even when the answer carries a main error, whereas the
            // mode and the serial number need an answer without one.
            if (cmd.GetFieldLen(9) > 0)
                warnings = cmd.GetFieldHexB(9);
            if (cmd.GetMainError() == 0) {
                st->fnMode = (uint8_t)cmd.GetFieldHexB(15);
                cmd.GetFieldValue(11, st->fnSerial, sizeof st->fnSerial);
            }
        }
    }
    const unsigned alert = MSGBOX_OK | MSGBOX_ALERT;
    // The shorter term hides the longer: 0x03 shows only the three-day box. The archive warning is
    // independent, so 0x05 shows two boxes.
    if (warnings & 0x01)
        box(ui, "ВНИМАНИЕ", "ОСТАЛОСЬ ТРИ ДНЯ ДО ОКОНЧАНИЯ СРОКА ДЕЙСТВИЯ ФН!", alert);
    else if (warnings & 0x02)
        box(ui, "ВНИМАНИЕ", "ОСТАЛОСЬ 30 ДНЕЙ ДО ОКОНЧАНИЯ СРОКА ДЕЙСТВИЯ ФН!", alert);
    if (warnings & 0x04)
        box(ui, "ВНИМАНИЕ", "АРХИВ ФН ЗАПОЛНЕН НА 99%!", alert);
    unsigned hard = Fiscal_getHardStatus();
    // At most one box from this chain, the first match winning: 0x30 reports only the full FN. The
    // dynamic bit is consulted last and matters only when none of the three hard bits is set.
    if (hard & FISCAL_HARD_FN_FULL)
        box(ui, "ВНИМАНИЕ", "ФН ПОЛНОСТЬЮ ЗАПОЛНЕН!\n\nОБРАТИТЕСЬ В ЦТО", alert);
    else if (hard & FISCAL_HARD_REREG_USED_UP)
        box(ui, "ВНИМАНИЕ", "КОЛИЧЕСТВО ПЕРЕРЕГИСТРАЦИЙ ФН ИСЧЕРПАНО!\n\nОБРАТИТЕСЬ В ЦТО", alert);
    else if (hard & FISCAL_HARD_FN_NEAR_FULL)
        box(ui, "ВНИМАНИЕ", "ФН БЛИЗОК К ЗАПОЛНЕНИЮ!\n\nОБРАТИТЕСЬ В ЦТО", alert);
    else if (Fiscal_getDynStatus() & FISCAL_DYN_FN_FULL)
        box(ui, "ВНИМАНИЕ", "ФН ПОЛНОСТЬЮ ЗАПОЛНЕН!\n\nОБРАТИТЕСЬ В ЦТО", alert);
}

namespace {

// Runs one recovery command: main = its result, sub = the answer's sub error (0 without one).
bool recoveryCommand(QFCommand &cmd, int built, int *mainErr, int *sub)
{
    // When nothing was built, both outputs keep the values of the previous command. A true result
    // says that the command was tried, not that it succeeded; the caller looks at mainErr for
    // that.
    if (built <= 0)
        return false;
    *mainErr = Fiscal_execCommand(nullptr, &cmd, FISCAL_TIMEOUT_COMMAND);
    *sub = *mainErr >= 0 ? (cmd.GetSubError() & 0xFF) : 0;
    return true;
}

} // namespace

int Fiscal_recoverAfterUpdate(igUI *ui)
{
    int mainErr = 0, sub = 0;
    {
        QFCommand cmd;
        if (cmd.CmdStart() > 0) {
            int rc = Fiscal_execCommand(nullptr, &cmd, FISCAL_TIMEOUT_COMMAND);
            if (rc == 0)
                return 0;
            // Only 0x44 is something this routine can repair. Any other error returns 1, on which
            // Fiscal_init goes on to the reboot question and the menu.
            if (rc != 0x44)
                return 1;
            mainErr = rc;
            sub = cmd.GetSubError() & 0xFF;
        }
    }
    // The controller is in the state after a firmware update: its settings may be gone.
    Fiscal_noteFirmwareUpdateRan();
    // Each flag marks a service step that went through, so that later rounds do not repeat it; a
    // failed step is tried again.
    bool step0 = false, step1 = false;
    for (int round = 0; round < kMaxRecoveryRounds; round++) {
        if (round > 0)
            OsSleep(200);
        box(ui, "ПОСЛЕ ОБНОВЛЕНИЯ", "ВОССТАНОВЛЕНИЕ ПАРАМЕТРОВ", MSGBOX_VIEW);
        if (!step0 && Fiscal_isFfdUpgrade()) {
            QFCommand cmd;
            if (recoveryCommand(cmd, cmd.CmdCommandServiceMode(0), &mainErr, &sub)) {
                if (mainErr == 0)
                    step0 = true;
                // The sub error is cleared after this step, so both steps below are skipped in
                // this round. They must act on what the start command reports after the step, not
                // on the state before it.
                sub = 0;
            }
        }
        // Any of the bits in 0x17 asks for service mode 1: sub error 0x10 does, 0x08 alone does
        // not. The command overwrites sub, so the next check sees its answer.
        if ((sub & (0x01 | 0x02 | 0x04 | 0x10)) && !step1) {
            QFCommand cmd;
            if (recoveryCommand(cmd, cmd.CmdCommandServiceMode(1), &mainErr, &sub) && mainErr == 0)
                step1 = true;
        }
        // Needs both low bits together: 0x07 qualifies, 0x01 does not. This step has no flag and
        // may run in several rounds.
        if ((sub & 0x03) == 0x03) {
            QFCommand cmd;
            recoveryCommand(cmd, cmd.CmdCommandServiceMode(0), &mainErr, &sub);
        }
        {
            QFCommand cmd;
            // The start command ends each round as its test: its answer decides whether the
            // recovery is finished, and its sub error selects the steps of the next round.
            recoveryCommand(cmd, cmd.CmdStart(), &mainErr, &sub);
        }
        // Both must be 0. After a failed exchange sub is 0 as well, but mainErr is negative, so
        // another round follows.
        if (mainErr == 0 && sub == 0) {
            // The settings go back only now, when the controller accepts commands again. The OISM
            // parameters are restored in marking mode alone.
            Fiscal_restoreKfnSettings(nullptr);
            restoreServerParams(ui, false);
            if (Fiscal_isMarkingMode())
                restoreServerParams(ui, true);
            return 0;
        }
    }
    return 1;
}

namespace {

FiscalCardHook g_cardHook = nullptr; // Fiscal_setCardModuleHook; null: no card module

} // namespace

void Fiscal_setCardModuleHook(FiscalCardHook hook)
{
    g_cardHook = hook;
}

void Fiscal_runCardModule(igUI *ui)
{
    int loggedIn = 0;
    if (Svc_requireRights(ui, "СЕРВИС.ИНЖЕНЕР", FISCAL_RIGHTS_SERVICE, &loggedIn)) {
        // Without a registered hook, a user with sufficient rights gets no module and no message.
        if (g_cardHook)
            g_cardHook(ui);
    } else {
        box(ui, "ВНИМАНИЕ",
            "Не достаточно прав для запуска карточного модуля.\n\nНЕОБХОДИМЫ ПРАВА СЕРВИС-ИНЖЕНЕРА.",
            MSGBOX_OK);
    }
    // Ends only a login made for this call; a user who was already logged in stays so. It stands
    // after both branches because a login may have taken place and still not have given enough
    // rights.
    if (loggedIn)
        User_logout();
}

int Fiscal_onCardCall(igUI *) { return 0; }
