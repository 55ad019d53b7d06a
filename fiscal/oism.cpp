// OISM exchange: parameter set with the settings overrides, the worker and its states with the
// exchange time limit, the FN side (notification read, receipt), the poller's calls with the
// back-off after a failure, and the sending dialog.
#include "fiscal/oism.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <semaphore.h>

#include "comms/connprofile.h"
#include "fiscal/fiscal.h"
#include "fiscal/fnlink.h"
#include "fiscal/ofd.h"
#include "fiscal/transport.h"
#include "foundation/settings.h"
#include "foundation/str.h"
#include "platform/ig/ig.h"
#include "platform/os/os.h"
#include "platform/qf/qf.h"
#include "ui/dialog.h"
#include "ui/msgbox.h"

namespace {

// CHUNK is the largest piece asked of the FN in one read command, and TEXT_SIZE is also the size
// that the err buffers passed to the functions below must have.
enum { BUF_SIZE = 65536, TEXT_SIZE = 256, CHUNK = 256, MAX_BACKOFF_PERIODS = 8 };

// Ownership follows state. The worker uses header, message and answer in the connect, send and
// receive states; the poller fills or reads them in the idle and done states. There is no lock, so
// whichever side hands over must write state after the data it describes.
struct OismState {
    OismParams p;
    TransportHeader header;
    uint8_t message[BUF_SIZE];
    int32_t messageLength;
    uint8_t answer[BUF_SIZE];
    uint32_t answerLength;
    volatile uint32_t state;
    int32_t result;
    // The worker writes here, through link.err as well; the poller copies it to errorText once the
    // exchange has ended, so a text being shown is not overwritten by the thread.
    char workerError[TEXT_SIZE];
    char errorText[TEXT_SIZE];
    volatile uint32_t exchangeStart;   // valid while exchangeSet
    volatile int exchangeSet;
    uint32_t serverAddress;
    unsigned dialogWaiting;
    sem_t stop;
    volatile int stopped;
    pthread_t thread;
    int running;
    FnLink link;
    // back-off after a failed exchange (poller side)
    uint32_t failTick;
    // Set while failTick marks a failure already counted, so repeated polls of the same failure
    // neither restart the wait nor raise failures.
    int failSet;
    int failures;
};

OismState g;

// The semaphore can be taken once per post, so the stop is latched in stopped and later calls keep
// answering 0. Besides the worker loop, FnLink gets this function as its callback.
int keepRunning()
{
    if (g.stopped)
        return 0;
    // EAGAIN means that nobody has posted yet. Any other outcome ends the worker.
    if (sem_trywait(&g.stop) != 0 && errno == EAGAIN)
        return 1;
    g.stopped = 1;
    return 0;
}

// A zero in any field counts as not configured, so neither a zero timeout nor a zero period can
// reach the worker.
bool paramsComplete()
{
    return g.p.host[0] && g.p.port && g.p.periodMs && g.p.sendTimeoutMs && g.p.recvTimeoutMs;
}

// The controller's values come first and the settings attributes then replace them one by one. If
// the command fails, the previous values stay and the settings may still complete the set.
void loadParams(mxml_node_t *settings)
{
    QFCommand cmd;
    if (cmd.CmdOFDGetParamExt(1) > 0 &&
        Fiscal_execCommand(nullptr, &cmd, FISCAL_TIMEOUT_COMMAND) == 0) {
        cmd.GetFieldString(9, g.p.host, sizeof g.p.host);
        g.p.port = cmd.GetFieldHexW(5);
        // Controller times have mixed units: 30 is taken as seconds and gives 30000, while 1500 is
        // already milliseconds. The settings below are plain seconds, so 1500 there gives 1500000.
        g.p.periodMs = Ofd_timeToMs(cmd.GetFieldHexW(6));
        g.p.recvTimeoutMs = Ofd_timeToMs(cmd.GetFieldHexW(7));
        g.p.sendTimeoutMs = Ofd_timeToMs(cmd.GetFieldHexW(8));
    }
    if (!settings)
        return;
    const char *v;
    // seconds in the settings; kept as 32-bit milliseconds
    if ((v = mxmlElementGetAttr(settings, "period")))
        g.p.periodMs = Str_toUInt(v) * 1000u;
    if ((v = mxmlElementGetAttr(settings, "sendtime")))
        g.p.sendTimeoutMs = Str_toUInt(v) * 1000u;
    if ((v = mxmlElementGetAttr(settings, "recvtime")))
        g.p.recvTimeoutMs = Str_toUInt(v) * 1000u;
    // An empty port or host attribute is ignored and leaves the controller's value in place.
    if ((v = mxmlElementGetAttr(settings, "port")) && *v)
        g.p.port = (uint16_t)Str_toUInt(v);
    if ((v = mxmlElementGetAttr(settings, "host")) && *v)
        Str_copy(g.p.host, v, sizeof g.p.host);
}

// The limit for a whole exchange is one period. It is tested after each worker step, so a blocking
// step is measured when it returns and does not get cut short here.
void checkTimeLimit()
{
    // The unsigned difference survives the wrap of the tick counter: a start of 0xFFFFFF00 and a
    // current tick of 0x00000100 give 512 ms.
    if (g.exchangeSet && OsGetTickCount() - g.exchangeStart > g.p.periodMs) {
        g.exchangeSet = 0;
        g.state = OISM_TIMEOUT;
    }
}

// One pass handles one state, and the poller starts an exchange by setting OISM_CONNECT. Success
// runs connect, send, receive, done; the worker never returns to idle by itself, the poller does
// that after taking the outcome.
void *worker(void *)
{
    g.result = 0;
    g.workerError[0] = '\0';
    while (keepRunning()) {
        switch (g.state) {
        case OISM_IDLE:
            FnLink_close(&g.link);
            g.result = 0;
            g.workerError[0] = '\0';
            // A new exchange may wait up to this long before the worker notices the connect state.
            OsSleep(200);
            break;
        case OISM_CONNECT:
            FnLink_close(&g.link);
            // The clock starts when the worker takes up the exchange, so the time spent reading
            // the notification from the FN is not counted.
            if (!g.exchangeSet) {
                g.exchangeStart = OsGetTickCount();
                g.exchangeSet = 1;
            }
            if (FnLink_connect(&g.link, g.p.host, g.p.port, g.p.sendTimeoutMs) == 0) {
                g.state = OISM_SEND;
            } else {
                g.result = -1;
                g.state = OISM_CONNECT_FAILED;
            }
            break;
        case OISM_SEND:
            // The header goes first and the message follows on the same connection; a failure of
            // either ends the exchange with result -1.
            if (FnLink_sendAll(&g.link, &g.header, TRANSPORT_HEADER_SIZE, g.p.sendTimeoutMs) < 0 ||
                FnLink_sendAll(&g.link, g.message, (size_t)g.messageLength,
                               g.p.sendTimeoutMs) < 0) {
                g.result = -1;
                g.state = OISM_DONE;
            } else {
                g.state = OISM_RECEIVE;
            }
            break;
        case OISM_RECEIVE: {
            // The request header has been sent by now, so its buffer is reused for the answer's
            // header.
            std::memset(&g.header, 0, sizeof g.header);
            std::memset(g.answer, 0, sizeof g.answer);
            g.answerLength = 0;
            int ok = FnLink_receive(&g.link, &g.header, TRANSPORT_HEADER_SIZE, g.p.recvTimeoutMs);
            unsigned n = 0;
            if (ok > 0) {
                // The body is read in a second step because its size is known only from the
                // header. A size of 0 is turned into a failure with its own text, since there
                // would be no receipt to hand to the FN.
                n = TransportHeader_bodyLength(&g.header);
                if (n == 0) {
                    Str_format(g.workerError, sizeof g.workerError,
                               "НЕПРАВИЛЬНЫЙ ОТВЕТ СЕРВЕРА (РАЗМЕР БЛОКА): %i", 0);
                    ok = 0;
                }
            }
            if (ok > 0)
                ok = FnLink_receive(&g.link, g.answer, n, g.p.recvTimeoutMs);
            // answerLength becomes nonzero only after the complete body has arrived, so a partial
            // answer is never passed on as a receipt.
            if (ok > 0)
                g.answerLength = n;
            else
                g.result = -1;
            // The clock is switched off before the state changes; otherwise the check after the
            // switch could replace a finished exchange with a timeout.
            g.exchangeSet = 0;
            g.state = OISM_DONE;
            break;
        }
        // Done, timeout and connect failure land here: the connection is closed and the worker
        // waits, leaving the result and texts for the poller.
        default:
            FnLink_close(&g.link);
            OsSleep(200);
            break;
        }
        checkTimeLimit();
    }
    FnLink_close(&g.link);
    return nullptr;
}

// ---- FN side -------------------------------------------------------------------------------

// Executes one notification command without UI. 0, -1 after an error answer, or the IO code;
// texts and boxes as the command's name says.
int run(igUI *ui, QFCommand *cmd, const char *name, char *err, int timeout)
{
    int rc = Fiscal_execCommand(nullptr, cmd, timeout);
    int code = cmd->GetCmdCode() & 0xFF;
    // Negative codes are exchange failures and are returned unchanged; a positive code means the
    // device answered with an error, which becomes -1 with the main and sub error in the text.
    if (rc < 0) {
        if (ui) {
            char text[512];
            Str_format(text, sizeof text, "Ошибка %i выполнения команды %02X\n\n%s", rc, code,
                       QFInterface::GetErrorText(rc));
            MsgBox_show(ui, "ОШИБКА", text, MSGBOX_OK | MSGBOX_ALERT);
        }
        Str_format(err, TEXT_SIZE, "%s cбой IO: %i", name, rc);
        return rc;
    }
    if (rc > 0) {
        Str_format(err, TEXT_SIZE, "%s ошибка [%02X]: %i(%i)", name, code, cmd->GetMainError(),
                   cmd->GetSubError());
        return -1;
    }
    return 0;
}

void statusBox(igUI *ui, QFCommand *cmd)
{
    if (!ui)
        return;
    char e[QF_ERROR_TEXT_MAX];
    FR_ErrorFmtText(e, sizeof e, "%02X:%02X %s", cmd->GetMainError() & 0xFF,
                    cmd->GetSubError() & 0xFF);
    char text[512];
    Str_format(text, sizeof text, "Ошибка при выполнении команды %02X:\n%s\n\nСТАТУСЫ: %02X %04X",
               cmd->GetCmdCode() & 0xFF, e, cmd->GetHardStatus() & 0xFF,
               cmd->GetDinamicStatus() & 0xFFFF);
    MsgBox_show(ui, "ОШИБКА", text, MSGBOX_OK | MSGBOX_ALERT);
}

// run() plus the status box of an error answer.
int runBox(igUI *ui, QFCommand *cmd, const char *name, char *err)
{
    int rc = run(ui, cmd, name, err, FISCAL_TIMEOUT_COMMAND);
    // An IO code is passed through by run() and could itself be -1, so the main error is what
    // shows that the device really answered.
    if (rc == -1 && cmd->GetMainError() != 0)
        statusBox(ui, cmd);
    return rc;
}

// ---- sending dialog ------------------------------------------------------------------------

igUI *g_ui;
igObject *g_info;
int g_fontHeight;

void info(const char *text)
{
    if (g_info)
        InfoText_append(g_info, text, g_fontHeight);
}

void beep() { OsBeep(4, 200); }

// Called by the form while it is shown: 0 keeps it open, 1 ends it with everything sent, -1 ends
// it as interrupted. Each call that finds no exchange under way reports the last outcome, asks the
// FN for the waiting count and starts the next notification.
int dialogPoll(igEvent *event, int)
{
    if (event && (event->flags & IG_EVENT_KEY) && event->key == 27)
        return -1;
    int p = Oism_poll(nullptr);
    if (p == 0)
        return 0;
    char line[512];
    if (p == 1) {
        // The first poll finds the worker idle, which also gives 1. dialogWaiting is still 0 then,
        // so no completion is announced for a document that was never sent.
        if (g.dialogWaiting != 0)
            info("ОТПРАВКА ДОКУМЕНТА ЗАВЕРШЕНА");
    } else if (p < 0) {
        // A failed exchange does not close the dialog. The code below loads the waiting
        // notification again at once, which resets the state and so skips the back-off of
        // Oism_poll.
        Str_format(line, sizeof line, "ОШИБКА: %s", g.errorText);
        info(line);
        struct in_addr a;
        a.s_addr = g.serverAddress;
        char addr[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &a, addr, sizeof addr);
        Str_format(line, sizeof line, "СЕРВЕР: %s:%u", addr, (unsigned)g.p.port);
        info(line);
        beep();
    }
    if (!g_info)
        return 0;
    QFCommand cmd;
    if (cmd.CmdNotifGetStatusSend() <= 0) {
        info("ОШИБКА: Cmd_GetStatusSendNotif fail");
        beep();
        return -1;
    }
    int rc = Fiscal_execCommand(nullptr, &cmd, FISCAL_TIMEOUT_STATUS);
    if (rc != 0) {
        Str_format(line, sizeof line, "ОШИБКА: Cmd_GetStatusSendNotif IO код %i", rc);
        info(line);
        beep();
        return -1;
    }
    // The count comes from the FN after each outcome, so a notification that was not accepted is
    // still counted and gets another try.
    g.dialogWaiting = cmd.GetFieldHexW(6);
    if (g.dialogWaiting == 0) {
        info("ВСЕ ДОКУМЕНТЫ ОТПРАВЛЕНЫ");
        return 1;
    }
    int n = Oism_loadNextNotification(nullptr);
    if (n < 0) {
        Str_format(line, sizeof line, "ОШИБКА: %s", g.errorText);
        info(line);
        beep();
        return -1;
    }
    Str_format(line, sizeof line, "НАЧАТА ОТПРАВКА ДОКУМЕНТА %u [%u]", g.dialogWaiting,
               (unsigned)n);
    info(line);
    return 0;
}

}  // namespace

// ---- parameters and worker control ---------------------------------------------------------

const OismParams *Oism_getParams() { return &g.p; }

// Ignored while the worker runs, because the worker reads the parameters without a lock.
void Oism_resetParams()
{
    if (!g.running)
        std::memset(&g.p, 0, sizeof g.p);
}

// Calling it again while the worker runs changes nothing and returns 0. A complete parameter set
// is kept from earlier starts, so new settings take effect only after Oism_resetParams.
int Oism_start(igUI *ui, mxml_node_t *settings)
{
    if (g.running)
        return 0;
    g.state = OISM_IDLE;
    g.exchangeSet = 0;
    g.failSet = 0;
    g.failures = 0;
    if (!paramsComplete())
        loadParams(settings);
    if (!paramsComplete()) {
        if (ui)
            MsgBox_show(ui, "ОШИБКА", "Соединение с ОИСМ не настроено.\nОшибка в параметрах.",
                        MSGBOX_OK | MSGBOX_ALERT);
        return -1;
    }
    // The worker closes the link in its first idle pass, before any connect, so the descriptor
    // must already hold the unopened value.
    g.link.fd = -1;
    g.link.err = g.workerError;
    g.link.errSize = sizeof g.workerError;
    g.link.keepRunning = keepRunning;
    g.link.connectPollMs = 100;
    g.link.serverAddress = &g.serverAddress;
    g.stopped = 0;
    // The semaphore must exist before the thread does, since the worker's first action is to test
    // it.
    sem_init(&g.stop, 0, 0);
    if (pthread_create(&g.thread, nullptr, worker, nullptr) != 0) {
        sem_destroy(&g.stop);
        if (ui)
            MsgBox_show(ui, "ОШИБКА",
                        "Сбой при активации соединения с ОИСМ.\nРекомендуется перезагрузить кассу.",
                        MSGBOX_OK | MSGBOX_ALERT);
        return -1;
    }
    g.running = 1;
    return 0;
}

// The order matters: post, then join, then destroy, because the worker tests the semaphore until
// it leaves its loop. An exchange in progress is dropped, while the parameters stay for the next
// start.
void Oism_stop(igUI *ui)
{
    if (!g.running)
        return;
    if (ui)
        MsgBox_show(ui, "ПОДОЖДИТЕ", "ПОДОЖДИТЕ ЗАВЕРШЕНИЯ ОБМЕНА С ОИСМ", MSGBOX_VIEW);
    sem_post(&g.stop);
    pthread_join(g.thread, nullptr);
    sem_destroy(&g.stop);
    g.running = 0;
    g.stopped = 0;
    g.state = OISM_IDLE;
    g.exchangeSet = 0;
}

void Oism_startBackground(igUI *ui)
{
    if (Conn_ensureDefault(ui) >= 0)
        Oism_start(ui, Settings_getShiftOism());
}

// Returns -1 both on failure and when nothing is waiting; in the second case the error text stays
// empty. The failure count is kept, so the back-off goes on growing over successive attempts.
int Oism_loadNextNotification(igUI *ui)
{
    g.state = OISM_IDLE;
    g.exchangeSet = 0;
    g.failSet = 0;
    g.errorText[0] = '\0';
    g.result = 0;
    if (!g.running)
        return -1;
    int length = 0;
    int n = Oism_readNotification(ui, g.errorText, g.message, sizeof g.message, &length);
    if (n <= 0)
        return -1;
    g.messageLength = n;
    // The header announces exactly the bytes that follow it.
    TransportHeader_fill(&g.header, TRANSPORT_OISM, 1, Fiscal_getFnSerial(), (unsigned)n);
    // This hands the message and header to the worker, so it must come after both are complete.
    g.state = OISM_CONNECT;
    return n;
}

// A finished exchange is reported once and then becomes idle. A timeout (-1) or failed connect
// (-2) is repeated on each call until its back-off has passed. Since 1 means either idle or
// accepted, a caller that needs the difference has to remember whether it started an exchange.
int Oism_poll(igUI *ui)
{
    uint32_t st = g.state;
    switch (st) {
    case OISM_IDLE:
        return 1;
    case OISM_CONNECT:
    case OISM_SEND:
    case OISM_RECEIVE:
        return 0;
    case OISM_TIMEOUT:
    case OISM_CONNECT_FAILED: {
        // Reported until the back-off has passed, then idle again for the next try.
        uint32_t now = OsGetTickCount();
        if (!g.failSet) {
            g.failTick = now;
            g.failSet = 1;
            if (g.failures < 16)
                g.failures++;
        }
        // The wait doubles with consecutive failures: with a period of 60000 ms it is 60000,
        // 120000, 240000 and then 480000 from the fourth on. The 64-bit type keeps a long period
        // from overflowing in the shift.
        uint64_t backoff = (uint64_t)g.p.periodMs << (g.failures - 1 < 3 ? g.failures - 1 : 3);
        uint64_t cap = (uint64_t)g.p.periodMs * MAX_BACKOFF_PERIODS;
        if (backoff > cap)
            backoff = cap;
        if ((uint64_t)(now - g.failTick) >= backoff) {
            g.failSet = 0;
            g.state = OISM_IDLE;
            return 1;
        }
        if (st == OISM_CONNECT_FAILED && !g.errorText[0])
            Str_copy(g.errorText, g.workerError, sizeof g.errorText);
        return st == OISM_TIMEOUT ? -1 : -2;
    }
    default:
        break;
    }
    int rc;
    // A failure in sending or receiving is reported without back-off: the state is idle again
    // after this call.
    if (g.result != 0) {
        Str_copy(g.errorText, g.workerError, sizeof g.errorText);
        if (ui)
            MsgBox_show(ui, "ОШИБКА", g.errorText, MSGBOX_OK | MSGBOX_ALERT);
        rc = -1;
    } else {
        int saved = Oism_saveReceipt(ui, g.errorText, g.answer, g.answerLength);
        // A positive value is the receipt length and is reduced to 1. Only an accepted receipt
        // clears the failure count, so a connection that merely succeeds does not shorten the next
        // back-off.
        rc = saved > 0 ? 1 : saved;
        if (rc == 1)
            g.failures = 0;
    }
    g.workerError[0] = '\0';
    g.result = 0;
    // Set last, because in the idle state the worker clears result and workerError itself.
    g.state = OISM_IDLE;
    return rc;
}

void Oism_cancelRead()
{
    QFCommand cmd;
    if (cmd.CmdNotifReadCancel() > 0)
        Fiscal_execCommand(nullptr, &cmd, FISCAL_TIMEOUT_STATUS);
}

uint32_t Oism_getPeriod() { return g.p.periodMs; }
const char *Oism_getErrorText() { return g.errorText; }
int Oism_getThread() { return g.running; }
int Oism_getState() { return (int)g.state; }
uint32_t Oism_getServerAddress() { return g.serverAddress; }

// Lets the getters below work before the first start. It passes no settings, so only the
// controller's values are loaded, and a set completed this way is not reloaded by a later
// Oism_start.
static void ensureParams()
{
    if (!g.running && !paramsComplete())
        loadParams(nullptr);
}
const char *Oism_getHost() { ensureParams(); return g.p.host; }
unsigned Oism_getPort() { ensureParams(); return g.p.port; }
int Oism_getSendTimeout() { ensureParams(); return (int)g.p.sendTimeoutMs; }
int Oism_getRecvTimeout() { ensureParams(); return (int)g.p.recvTimeoutMs; }

// Runs the FN sequence status, start, data pieces, end. Returns the size, 0 when nothing is
// waiting, or a negative code with the text in err. length counts the bytes stored so far, even
// when a later step fails.
int Oism_readNotification(igUI *ui, char *err, void *buf, size_t size, int *length)
{
    int dummy;
    if (!length)
        length = &dummy;
    *length = 0;
    if (ui)
        MsgBox_show(ui, "ВНИМАНИЕ", "ПОДГОТОВКА ДАННЫХ ДЛЯ ОТПРАВКИ В ОИСМ", MSGBOX_VIEW);
    {
        QFCommand cmd;
        cmd.CmdNotifGetStatusSend();
        int rc = runBox(ui, &cmd, "Cmd_GetStatusSendNotif", err);
        if (rc != 0)
            return rc;
        // Leaves before the read is started, so there is nothing to cancel.
        if (cmd.GetFieldHexW(6) == 0)
            return 0;
    }
    int result = 0;
    int total = 0;
    {
        QFCommand cmd;
        cmd.CmdNotifReadStart();
        result = runBox(ui, &cmd, "Cmd_StartReadNotif", err);
        if (result == 0) {
            total = cmd.GetFieldHexW(5);
            if (total == 0) {
                Str_copy(err, "Cmd_StartReadNotif вернула 0 размер.", TEXT_SIZE);
                result = -1;
            } else if ((size_t)total > size) {
                // The size is checked before any data is fetched, so the pieces below cannot run
                // past the caller's buffer.
                Str_format(err, TEXT_SIZE, "Cmd_StartReadNotif недостаточно буфера (%i > %i).",
                           total, (int)size);
                result = -1;
            }
        }
    }
    uint8_t *dst = static_cast<uint8_t *>(buf);
    while (result == 0 && *length < total) {
        // The last piece is shortened to what is left: 600 bytes are read as 256 at offset 0, 256
        // at 256 and 88 at 512.
        int want = total - *length < CHUNK ? total - *length : CHUNK;
        QFCommand cmd;
        cmd.CmdNotifReadData((unsigned)*length, (unsigned)want);
        result = runBox(ui, &cmd, "ReadNotifData", err);
        if (result != 0)
            break;
        // Each piece must bring exactly the bytes asked for.
        int got = cmd.GetFieldBin(5, dst + *length, (size_t)want);
        // The field holds two hex characters per byte, so 88 bytes need a length of 176.
        // GetFieldBin is limited to the requested size, and the length test is what catches an
        // answer that is too long.
        if (got != want || cmd.GetFieldLen(5) != want * 2) {
            Str_format(err, TEXT_SIZE, "ReadNotifData вернула %i байт вместо %i.",
                       cmd.GetFieldLen(5) / 2, want);
            result = -1;
            break;
        }
        *length += want;
    }
    if (result == 0) {
        QFCommand cmd;
        cmd.CmdNotifReadEnd();
        result = runBox(ui, &cmd, "Cmd_EndReadNotif", err);
    }
    // A failure in any step from the start command on cancels the read, including a failed end
    // command.
    if (result != 0) {
        Oism_cancelRead();
        return result;
    }
    return total;
}

// Returns the receipt length when the FN accepts it, otherwise a negative code. An empty answer is
// refused at once, without a text in err.
int Oism_saveReceipt(igUI *ui, char *err, const void *answer, size_t length)
{
    if (length == 0 || !answer)
        return -1;
    int result;
    if (ui)
        MsgBox_show(ui, "ВНИМАНИЕ", "ОБРАБОТКА ПРИНЯТЫХ ИЗ ОИСМ ДАННЫХ", MSGBOX_VIEW);
    const uint8_t *a = static_cast<const uint8_t *>(answer);
    // The first two bytes are the length, low byte first, and it counts from the start of the
    // answer: 34 01 gives 0x134, or 308. An answer of 300 bytes is then refused, while bytes
    // beyond 308 in a longer one are not passed on. A one-byte answer gives 0 and is refused too.
    size_t receipt = length >= 2 ? ((size_t)a[0] | ((size_t)a[1] << 8)) : 0;
    QFCommand cmd;
    if (receipt == 0 || receipt > length) {
        // The receipt's own length must lie within what the server sent.
        Str_format(err, TEXT_SIZE, "Cmd_SendReceiptNotif неверная длина квитанции (%i > %i)",
                   (int)receipt, (int)length);
        result = -1;
    } else if (cmd.CmdNotifReceiptSend(a, receipt) <= 0) {
        Str_format(err, TEXT_SIZE, "Cmd_SendReceiptNotif сбой сборки (%i)", (int)length);
        if (ui) {
            char text[128];
            Str_format(text, sizeof text, "Ошибка сборки команды Cmd_SendReceiptNotif (%i)",
                       (int)length);
            MsgBox_show(ui, "ОШИБКА", text, MSGBOX_OK | MSGBOX_ALERT);
        }
        result = -1;
    } else {
        result = run(ui, &cmd, "Cmd_SendReceiptNotif", err, FISCAL_TIMEOUT_COMMAND);
        if (result == -1 && cmd.GetMainError() != 0) {
            // This main error gets a text with the sub error in place of the one from run(), and
            // no status box.
            if (cmd.GetMainError() == 0x90)
                Str_format(err, TEXT_SIZE, "Ошибка при обработке квитанции %i",
                           cmd.GetSubError());
            else
                statusBox(ui, &cmd);
        } else if (result == 0) {
            result = (int)receipt;
        }
    }
    // Runs after a refusal as well as after success.
    Fiscal_readWaitingNotifs();
    return result;
}

// ---- dialogs -------------------------------------------------------------------------------

int Oism_exchangeDialog(igUI *ui, unsigned waiting, mxml_node_t *settings)
{
    if (!ui || !Fiscal_isMarkingMode() || waiting == 0)
        return 0;
    int rc = Oism_start(ui, settings);
    if (rc != 0)
        return rc;
    igForm *form = Dlg_load(ui, "common_dlg_oism.xml");
    if (!form) {
        Oism_stop(ui);
        return -1;
    }
    g_ui = ui;
    g_info = form->FindObject("info");
    g_fontHeight = g_info ? ui->GetFontHeight(g_info->GetFont()) : 8;
    if (g_fontHeight <= 0)
        g_fontHeight = 8;
    ui->Add(form);
    // Must be 0 before the form is shown, since dialogPoll uses it to recognise its first call.
    g.dialogWaiting = 0;
    form->Prepare();
    ui->Show(form, dialogPoll);
    int result = ui->WaitEndModal(form);
    Fiscal_readWaitingNotifs();
    StatusLine_updateWaitCount(ui);
    char copy[4096];
    // The log is copied because the boxes show it and the control goes away with the form; text
    // beyond the buffer is cut.
    Str_copy(copy, g_info ? g_info->GetText() : "", sizeof copy);
    if (result == -1) {
        // Interrupting may leave a notification read open in the FN, so it is cancelled before the
        // box waits for the user.
        Oism_cancelRead();
        MsgBox_show(ui, "ОБМЕН ПРЕРВАН", copy,
                    MSGBOX_OK | MSGBOX_ALERT | MSGBOX_FONT0 | MSGBOX_JUSTIFY1);
    } else if (result != 10) {
        MsgBox_show(ui, "ОБМЕН ЗАВЕРШЕН", copy, MSGBOX_OK | MSGBOX_FONT0 | MSGBOX_JUSTIFY1);
    }
    // Cleared before the form is deleted, so that info() cannot write to a control that no longer
    // exists.
    g_info = nullptr;
    ui->Del(form);
    Oism_stop(ui);
    g_ui = nullptr;
    return result;
}

int Oism_paramsDialog(igUI *ui, mxml_node_t *settings)
{
    return Ofd_paramsDialogFor(ui, settings, 1);
}
