// OFD exchange: the parameter set, the worker thread and its states, the poller's two calls
// (load the next document, take the outcome), the sending dialog and the parameters dialog.
#include "fiscal/ofd.h"

#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <semaphore.h>

#include "fiscal/fiscal.h"
#include "fiscal/fnlink.h"
#include "fiscal/fnside.h"
#include "fiscal/transport.h"
#include "foundation/str.h"
#include "platform/ig/ig.h"
#include "platform/os/os.h"
#include "platform/qf/qf.h"
#include "ui/dialog.h"
#include "ui/msgbox.h"

namespace {

enum { MESSAGE_SIZE = 65536, TEXT_SIZE = 256, FN_MESSAGE_SIZE = 384 };
// The longest sleep of an idle worker between two looks at its state (a post ends it at once).
const unsigned WAIT_MS = 1000;

// The state field says whose turn it is: Ofd_loadNextDocument hands a document over by setting
// OFD_CONNECT, the worker ends at OFD_DONE, and Ofd_poll returns it to OFD_IDLE. Message, header
// and messageLength serve both directions, so the answer overwrites the document that was sent.
// There is no mutex; a new access to these fields has to respect the state.
struct OfdState {
    OfdParams p;
    TransportHeader header;
    uint8_t message[MESSAGE_SIZE];
    int32_t messageLength;
    volatile uint32_t state;
    int32_t result;
    // Written on the worker's side through link.err; Ofd_poll copies it to errorText, the text
    // callers read, before clearing it.
    char workerError[TEXT_SIZE];
    char errorText[TEXT_SIZE];
    char fnMessage[FN_MESSAGE_SIZE];
    sem_t stop;
    sem_t work;                   // posted when a document is given to the worker, and at the stop
    // Latches the stop, because the single post of the stop semaphore is used up by the first
    // sem_trywait that sees it.
    volatile int stopped;
    pthread_t thread;
    int running;
    FnLink link;
};

// Static storage starts zeroed, so running is 0 and the parameters count as incomplete until the
// first Ofd_start reads them.
OfdState g;

// Asked by the worker between steps and also handed to the link as its callback. It never blocks:
// EAGAIN means that no stop has been posted. Once a stop is seen, every later call answers 0 from
// the latch, so the link and the worker loop both learn of the same stop.
int keepRunning()
{
    if (g.stopped)
        return 0;
    if (sem_trywait(&g.stop) != 0 && errno == EAGAIN)
        return 1;
    g.stopped = 1;
    return 0;
}

// One zero or empty value makes the whole set unusable, which sends Ofd_start to the FN for all
// five.
bool paramsComplete()
{
    return g.p.host[0] && g.p.port && g.p.periodMs && g.p.sendTimeoutMs && g.p.recvTimeoutMs;
}

// A failed command leaves g.p as it was; the caller finds out by testing paramsComplete again, not
// from a return value.
void loadParams(igUI *ui)
{
    QFCommand cmd;
    if (cmd.CmdOFDGetParam() <= 0) {
        if (ui)
            MsgBox_show(ui, "ОШИБКА", "Ошибка создания команды OFDGetParam.",
                        MSGBOX_OK | MSGBOX_ALERT);
        return;
    }
    if (Fiscal_execCommand(ui, &cmd, FISCAL_TIMEOUT_COMMAND) != 0)
        return;
    // The field order is port 5, period 6, receive 7, send 8, host 9. The parameters dialog reads
    // the same positions, so a change here must be made there too.
    cmd.GetFieldString(9, g.p.host, sizeof g.p.host);
    g.p.port = cmd.GetFieldHexW(5);
    g.p.periodMs = Ofd_timeToMs(cmd.GetFieldHexW(6));
    g.p.recvTimeoutMs = Ofd_timeToMs(cmd.GetFieldHexW(7));
    g.p.sendTimeoutMs = Ofd_timeToMs(cmd.GetFieldHexW(8));
}

// The version stored in the document itself takes precedence; the fiscal module's version is used
// only when the document yields none. Must run after g.message is filled and before the state
// becomes OFD_CONNECT, since the worker sends this header as it stands.
void buildHeader(int length)
{
    int ffd = Ofd_findFfdVersion(g.message, length);
    if (ffd < 0)
        ffd = Fiscal_getFfdVersion();
    TransportHeader_fill(&g.header, TRANSPORT_OFD, TransportHeader_ofdVersion(ffd),
                         Fiscal_getFnSerial(), (unsigned)length);
}

// Takes one step of the exchange per pass and looks for a stop between steps. Connecting, sending
// and receiving follow one another; a failure in any of them sets result to -1 and goes straight
// to OFD_DONE, so the poller has one place to look. It does no fiscal commands: loading documents
// and saving answers stay with the caller of Ofd_poll.
void *worker(void *)
{
    g.result = 0;
    g.workerError[0] = '\0';
    while (keepRunning()) {
        switch (g.state) {
        case OFD_IDLE:
            FnLink_close(&g.link);
            g.result = 0;
            g.workerError[0] = '\0';
            // Nothing to send: sleeps until a document is given or the worker is stopped.
            Sem_waitMs(&g.work, WAIT_MS);
            break;
        case OFD_CONNECT:
            // Each document gets a new connection; nothing is carried over from the previous
            // exchange.
            FnLink_close(&g.link);
            if (FnLink_connect(&g.link, g.p.host, g.p.port, g.p.sendTimeoutMs) == 0) {
                g.state = OFD_SEND;
            } else {
                g.result = -1;
                g.state = OFD_DONE;
            }
            break;
        case OFD_SEND:
            // The header goes first, because it carries the length of the body that follows. The
            // send time-out is given to each of the two calls separately.
            if (FnLink_sendAll(&g.link, &g.header, TRANSPORT_HEADER_SIZE, g.p.sendTimeoutMs) < 0 ||
                FnLink_sendAll(&g.link, g.message, (size_t)g.messageLength,
                               g.p.sendTimeoutMs) < 0) {
                g.result = -1;
                g.state = OFD_DONE;
            } else {
                g.state = OFD_RECEIVE;
            }
            break;
        case OFD_RECEIVE: {
            // The document has been sent by now, so its buffer is reused for the answer. Zero
            // length stays in place unless both header and body arrive.
            std::memset(g.message, 0, sizeof g.message);
            g.messageLength = 0;
            int ok = FnLink_receive(&g.link, &g.header, TRANSPORT_HEADER_SIZE, g.p.recvTimeoutMs);
            // The length means something only when the header was received; after a failure it is
            // computed but not used.
            unsigned n = TransportHeader_bodyLength(&g.header);
            if (ok > 0)
                ok = FnLink_receive(&g.link, g.message, n, g.p.recvTimeoutMs);
            if (ok > 0)
                g.messageLength = (int32_t)n;
            else
                g.result = -1;
            g.state = OFD_DONE;
            break;
        }
        default:
            // Done: the answer waits for Ofd_poll, which gives the worker its next document.
            FnLink_close(&g.link);
            Sem_waitMs(&g.work, WAIT_MS);
            break;
        }
    }
    // Reached from any state, so a stop in the middle of an exchange also releases the connection.
    FnLink_close(&g.link);
    return nullptr;
}

// ---- sending dialog ------------------------------------------------------------------------

igUI *g_dlgUi;
igForm *g_dlgForm;
// Null outside the dialog, which turns info() into a no-op.
igObject *g_info;
// Last count of waiting documents read from the device; 0 until the first document of this dialog
// is given to the worker.
unsigned g_dlgWaiting;

void info(const char *text)
{
    if (g_info)
        InfoText_append(g_info, text);
}

void beep() { OsBeep(4, 200); }

// Drives the exchange from the dialog's loop: takes the outcome of the last document, reads how
// many still wait and loads the next. 0 keeps the dialog open, 1 ends it with everything sent, -1
// aborts it. A failed exchange is only logged, and loading goes on while documents wait; key 27, a
// failed count or a failed load ends it.
int dialogPoll(igEvent *event, int)
{
    if (event && (event->flags & IG_EVENT_KEY) && event->key == 27)
        return -1;
    // Called without a UI so that errors become lines of the log instead of boxes over the dialog.
    int p = Ofd_poll(nullptr);
    if (p == 0)
        return 0;
    char line[512];
    if (p == 1) {
        // The first poll finds the worker idle and also gets 1, although nothing has been sent;
        // the zero count keeps the completion line out of the log then.
        if (g_dlgWaiting != 0)
            info("ОТПРАВКА ДОКУМЕНТА ЗАВЕРШЕНА");
    } else if (p < 0) {
        Str_format(line, sizeof line, "ОШИБКА: %s", g.errorText);
        info(line);
        beep();
    }
    if (!g_info)
        return 0;
    // Has to be logged before the next load, because Ofd_loadNextDocument clears this text.
    if (g.fnMessage[0]) {
        Str_format(line, sizeof line, "ОФД MSG:%s", g.fnMessage);
        info(line);
    }
    QFCommand cmd;
    if (cmd.CmdGetWaitDocs() <= 0) {
        info("ОШИБКА: GetWaitDocs fail");
        beep();
        return -1;
    }
    int rc = Fiscal_execCommand(nullptr, &cmd, FISCAL_TIMEOUT_STATUS);
    // A negative code is a failed exchange with the device and is shown as a number; a positive
    // one means the device answered with an error, whose main and sub codes are taken from the
    // command.
    if (rc < 0) {
        Str_format(line, sizeof line, "ОШИБКА: GetWaitDocs IO код %i", rc);
        info(line);
        beep();
        return -1;
    }
    if (rc > 0) {
        FR_ErrorFmtText(line, sizeof line, "ОШИБКА: GetWaitDocs\n%02X:%02X %s",
                        cmd.GetMainError() & 0xFF, cmd.GetSubError() & 0xFF);
        info(line);
        beep();
        return -1;
    }
    // The count is read anew after each document rather than decremented, so a document that
    // failed to go out is still counted.
    g_dlgWaiting = cmd.GetFieldHexW(5);
    if (g_dlgWaiting == 0) {
        info("ВСЕ ДОКУМЕНТЫ ОТПРАВЛЕНЫ");
        return 1;
    }
    int n = Ofd_loadNextDocument(nullptr);
    if (n < 0) {
        Str_format(line, sizeof line, "ОШИБКА: %s", g.errorText);
        info(line);
        beep();
        return -1;
    }
    Str_format(line, sizeof line, "НАЧАТА ОТПРАВКА ДОКУМЕНТА %u [%u]", g_dlgWaiting, (unsigned)n);
    info(line);
    return 0;
}

// A missing control reads as empty text, so the checks of the parameters dialog treat it as not
// filled in.
const char *controlText(igForm *form, const char *name)
{
    igObject *o = form->FindObject(name);
    return o ? o->GetText() : "";
}

void setControl(igForm *form, const char *name, const char *text)
{
    igObject *o = form->FindObject(name);
    if (o && text)
        o->SetText(text);
}

}  // namespace

// ---- parameters and worker control ---------------------------------------------------------

uint32_t Ofd_timeToMs(unsigned value)
{
    // Values up to 999 are taken as seconds, larger ones as milliseconds already: 60 gives 60000,
    // 999 gives 999000, but 1000 stays 1000. Zero stays zero and so still counts as a missing
    // parameter.
    return value > 999 ? (uint32_t)value : (uint32_t)value * 1000u;
}

const OfdParams *Ofd_getParams() { return &g.p; }

// Ignored while the worker runs, since it reads these values without a lock. After a reset the
// next Ofd_start finds the set incomplete and reads it from the FN again.
void Ofd_resetParams()
{
    if (!g.running)
        std::memset(&g.p, 0, sizeof g.p);
}

// Returns 0 at once when the worker already runs. A complete set is kept from one start to the
// next, so settings newly stored in the FN are picked up only after Ofd_resetParams.
int Ofd_start(igUI *ui)
{
    if (g.running)
        return 0;
    g.state = OFD_IDLE;
    if (!paramsComplete())
        loadParams(ui);
    if (!paramsComplete()) {
        if (ui)
            MsgBox_show(ui, "ОШИБКА", "Соединение с ОФД не настроено.\nОшибка в параметрах.",
                        MSGBOX_OK | MSGBOX_ALERT);
        return -1;
    }
    // The link is set up before the thread exists, because the worker closes it on its first idle
    // pass. Zero would be a valid descriptor, hence -1.
    g.link.fd = -1;
    g.link.err = g.workerError;
    g.link.errSize = sizeof g.workerError;
    g.link.keepRunning = keepRunning;
    g.link.connectPollMs = 500;
    g.link.serverAddress = nullptr;
    g.stopped = 0;
    sem_init(&g.stop, 0, 0);
    sem_init(&g.work, 0, 0);
    // On failure the semaphores are released and running stays 0, so a later call can start
    // afresh.
    if (pthread_create(&g.thread, nullptr, worker, nullptr) != 0) {
        sem_destroy(&g.stop);
        sem_destroy(&g.work);
        if (ui)
            MsgBox_show(ui, "ОШИБКА",
                        "Сбой при активации соединения с ОФД.\nРекомендуется перезагрузить кассу.",
                        MSGBOX_OK | MSGBOX_ALERT);
        return -1;
    }
    g.running = 1;
    return 0;
}

// Blocks until the worker has left its current step. Does nothing when no worker runs, so error
// paths may call it freely.
void Ofd_stop(igUI *ui)
{
    if (!g.running)
        return;
    if (ui)
        MsgBox_show(ui, "ПОДОЖДИТЕ", "ПОДОЖДИТЕ ЗАВЕРШЕНИЯ ПОТОКА ОБМЕНА С ОФД", MSGBOX_VIEW);
    // The stop is posted before the wake-up: a worker woken by the second post then finds the
    // first. In the other order it could wake, see no stop and sleep again for up to WAIT_MS.
    sem_post(&g.stop);
    sem_post(&g.work);
    // The join comes before the semaphores are destroyed, as the worker may still be waiting on
    // one.
    pthread_join(g.thread, nullptr);
    sem_destroy(&g.stop);
    sem_destroy(&g.work);
    g.running = 0;
    g.stopped = 0;
    g.state = OFD_IDLE;
}

// Call it only after Ofd_poll has returned something other than 0: it clears the buffer that the
// worker sends from and receives into. Returns the document's length, or -1 when the worker is not
// running or no document could be read.
int Ofd_loadNextDocument(igUI *ui)
{
    g.state = OFD_IDLE;
    g.errorText[0] = '\0';
    g.fnMessage[0] = '\0';
    std::memset(g.message, 0, sizeof g.message);
    g.messageLength = 0;
    g.result = 0;
    if (!g.running)
        return -1;
    int count = 0;
    int n = Fiscal_readOfdMessage(ui, g.errorText, sizeof g.errorText, g.message,
                                  sizeof g.message, &count);
    if (n <= 0)
        return -1;
    g.messageLength = n;
    buildHeader(n);
    // The state is set last, once message, length and header are complete, and before the post, so
    // the woken worker sees OFD_CONNECT. A semaphore keeps its count, so a post made before the
    // worker starts waiting is not lost.
    g.state = OFD_CONNECT;
    sem_post(&g.work);
    return n;
}

// Returns 0 while the worker is busy and 1 when it is idle or the answer was saved; a network
// failure gives -1. Taking an outcome consumes it: the next call finds OFD_IDLE and returns 1, so
// a failure is reported once.
int Ofd_poll(igUI *ui)
{
    uint32_t st = g.state;
    if (st == OFD_IDLE)
        return 1;
    if (st != OFD_DONE)
        return 0;
    int rc;
    if (g.result != 0) {
        Str_copy(g.errorText, g.workerError, sizeof g.errorText);
        if (ui)
            MsgBox_show(ui, "ОШИБКА", g.errorText, MSGBOX_OK | MSGBOX_ALERT);
        rc = -1;
    } else {
        // The answer is stored in the FN here, on the caller's thread. Success is turned from 0
        // into 1, because 0 would tell the caller that the exchange is still going on.
        rc = Fiscal_saveOfdAnswer(ui, g.errorText, sizeof g.errorText, g.fnMessage,
                                  sizeof g.fnMessage, g.message, (size_t)g.messageLength);
        if (rc == 0)
            rc = 1;
    }
    g.workerError[0] = '\0';
    g.result = 0;
    g.state = OFD_IDLE;
    return rc;
}

uint32_t Ofd_getPeriod() { return g.p.periodMs; }
const char *Ofd_getErrorText() { return g.errorText; }
const char *Ofd_getMessage() { return g.fnMessage; }
int Ofd_getThread() { return g.running; }
int Ofd_getState() { return (int)g.state; }

// Walks little-endian elements (two bytes of tag, two of length, then the value) inside a
// container whose own length L is at bytes 34 and 35. Offset o counts from byte 32. With L = 5 and
// one element, o = 4: tag 1209 is at 36, length 1 at 38, and the version returned is byte 40, the
// last of 41. Nested elements are skipped with their parent.
int Ofd_findFfdVersion(const uint8_t *m, int length)
{
    if (!m || length <= 35)
        return -1;
    unsigned L = (unsigned)m[34] | ((unsigned)m[35] << 8);
    if ((unsigned)length < L + 36)
        return -1;
    uint16_t o = 4;
    while (o < L) {
        unsigned tag = (unsigned)m[32 + o] | ((unsigned)m[33 + o] << 8);
        unsigned n = (unsigned)m[34 + o] | ((unsigned)m[35 + o] << 8);
        // Together with the loop condition this keeps both the element's four header bytes and its
        // value inside the L + 36 bytes checked above.
        if ((unsigned)o + n > L)
            return -1;
        if (tag == 1209 && n == 1)
            return m[36 + o];
        o = (uint16_t)(o + n + 4);
    }
    return -1;
}

// ---- dialogs -------------------------------------------------------------------------------

void InfoText_append(igObject *control, const char *text, int fontHeight)
{
    if (!control || !text)
        return;
    int fh = fontHeight > 0 ? fontHeight : 8;
    // Lines that may stay before the new one is added. A height of 100 with font height 8 gives 96
    // / 8 - 1 = 11: old lines are dropped until at most 10 feeds remain, which is 11 lines, and a
    // one-line text makes 12.
    int lines = ((int)control->GetHeight() - 4) / fh - 1;
    char buf[4096];
    Str_copy(buf, control->GetText(), sizeof buf);
    for (;;) {
        int feeds = 0;
        for (const char *p = buf; *p; p++)
            feeds += *p == '\n';
        // The test for no feeds ends the loop for a control too low for any line, and guarantees
        // that strchr below finds one.
        if (feeds < lines || feeds == 0)
            break;
        char *nl = std::strchr(buf, '\n');
        std::memmove(buf, nl + 1, std::strlen(nl + 1) + 1);
    }
    size_t len = std::strlen(buf);
    // The feed goes between entries only, so an empty control does not start with a blank line.
    if (len && buf[len - 1] != '\n')
        Str_cat(buf, "\n", sizeof buf);
    Str_cat(buf, text, sizeof buf);
    control->SetText(buf);
}

void StatusLine_updateWaitCount(igUI *ui)
{
    Fiscal_readWaitingDocs();
    Fiscal_readWaitingNotifs();
    Ui_showWaitCount(ui);
}

// The given count only decides whether to open the dialog; dialogPoll reads the real one. Once
// Ofd_start has succeeded, every way out stops the worker, including a dialog that fails to load.
// A worker that was already running is stopped as well.
int Ofd_exchangeDialog(igUI *ui, unsigned waiting)
{
    if (!ui || waiting == 0 || Ofd_start(ui) != 0)
        return -1;
    igForm *form = Dlg_load(ui, "common_dlg_ofd.xml");
    if (!form) {
        Ofd_stop(ui);
        return -1;
    }
    g_dlgUi = ui;
    g_dlgForm = form;
    g_info = form->FindObject("info");
    g_dlgWaiting = 0;
    ui->Add(form);
    form->Prepare();
    ui->Show(form, dialogPoll);
    int result = ui->WaitEndModal(form);
    StatusLine_updateWaitCount(ui);
    const char *text = g_info ? g_info->GetText() : "";
    char copy[4096];
    Str_copy(copy, text, sizeof copy);
    if (result < 0)
        MsgBox_show(ui, "ОБМЕН ПРЕРВАН", copy, MSGBOX_OK | MSGBOX_ALERT | MSGBOX_FONT0);
    else
        MsgBox_showEx(ui, "ОБМЕН ЗАВЕРШЕН", copy, MSGBOX_OK | MSGBOX_FONT0, 3000, nullptr);
    // Cleared before the form is deleted, so that info() cannot reach a control that is gone.
    g_info = nullptr;
    g_dlgForm = nullptr;
    ui->Del(form);
    Ofd_stop(ui);
    g_dlgUi = nullptr;
    return result;
}

// The parameters dialog shared by the OFD and OISM servers (server 0 OFD, 1 OISM).
int Ofd_paramsDialogFor(igUI *ui, mxml_node_t *settings, int server)
{
    if (!ui)
        return -1;
    igForm *form = Dlg_load(ui, server ? "common_dlg_oism_param.xml" : "common_dlg_ofd_param.xml");
    if (!form)
        return -1;
    ui->Add(form);
    form->Prepare();
    // Counts the non-zero values found in the FN: the host and four numbers, so 5 means a complete
    // stored set.
    int present = 0;
    {
        QFCommand cmd;
        int built = server ? cmd.CmdOFDGetParamExt(1) : cmd.CmdOFDGetParam();
        if (built > 0 && Fiscal_execCommand(ui, &cmd, FISCAL_TIMEOUT_COMMAND) == 0) {
            char host[256], num[16];
            cmd.GetFieldString(9, host, sizeof host);
            if (host[0]) {
                setControl(form, "addr", host);
                present++;
            }
            static const char *const names[4] = {"port", "period", "recv", "send"};
            // Digits each control accepts. A longer number is left out rather than cut: a receive
            // time of 10000 has five digits and stays blank, though it still counts as present.
            static const size_t widths[4] = {16, 5, 4, 4};
            for (int i = 0; i < 4; i++) {
                unsigned v = cmd.GetFieldHexW(5 + i);
                Str_format(num, sizeof num, "%u", v);
                if (std::strlen(num) <= widths[i])
                    setControl(form, names[i], num);
                present += v != 0;
            }
        }
    }
    // The caller's settings override what the FN returned. An empty port or host attribute does
    // not, whereas the three times are taken whenever the attribute exists.
    if (settings) {
        static const char *const attrs[5][2] = {
            {"period", "period"}, {"sendtime", "send"}, {"recvtime", "recv"}};
        for (int i = 0; i < 3; i++) {
            const char *v = mxmlElementGetAttr(settings, attrs[i][0]);
            if (v)
                setControl(form, attrs[i][1], v);
        }
        const char *port = mxmlElementGetAttr(settings, "port");
        if (port && *port)
            setControl(form, "port", port);
        const char *host = mxmlElementGetAttr(settings, "host");
        if (host && *host)
            setControl(form, "addr", host);
    }
    const char *what = server ? "ОИСМ" : "ОФД";
    int result;
    // A failed check shows the same form again with the entries kept; only an accepted set or a
    // confirmed exit leaves the loop.
    for (;;) {
        ui->Show(form);
        result = ui->WaitEndModal(form);
        if (result == 1) {
            char text[96];
            if (!controlText(form, "addr")[0]) {
                Str_format(text, sizeof text, "НЕ ВВЕДЕН АДРЕС ХОСТА %s!", what);
                MsgBox_show(ui, "ОШИБКА", text, MSGBOX_OK | MSGBOX_ALERT);
                continue;
            }
            unsigned port = Str_toUInt(controlText(form, "port"));
            if (port == 0) {
                Str_format(text, sizeof text, "НЕ ВВЕДЕН ПОРТ ХОСТА %s!", what);
                MsgBox_show(ui, "ОШИБКА", text, MSGBOX_OK | MSGBOX_ALERT);
                continue;
            }
            unsigned period = Str_toUInt(controlText(form, "period"));
            unsigned recv = Str_toUInt(controlText(form, "recv"));
            unsigned send = Str_toUInt(controlText(form, "send"));
            if (!period || !recv || !send) {
                MsgBox_show(ui, "ОШИБКА", "ТАЙМАУТ НЕ МОЖЕТ БЫТЬ НУЛЕВЫМ!", MSGBOX_OK | MSGBOX_ALERT);
                continue;
            }
            QFCommand cmd;
            // Times are sent as typed, without conversion; Ofd_timeToMs is applied only when
            // Ofd_start reads them back.
            int built = server ? cmd.CmdOFDSetParamExt(controlText(form, "addr"), port & 0xFFFF,
                                                       period & 0xFFFF, recv & 0xFFFF,
                                                       send & 0xFFFF, 1)
                               : cmd.CmdOFDSetParam(controlText(form, "addr"), port & 0xFFFF,
                                                    period & 0xFFFF, recv & 0xFFFF, send & 0xFFFF);
            if (built <= 0)
                MsgBox_show(ui, "ОШИБКА", "Ошибка создания команды.", MSGBOX_OK | MSGBOX_ALERT);
            else
                Fiscal_execCommand(ui, &cmd, FISCAL_TIMEOUT_COMMAND);
            break;
        }
        // Leaving with -1 while the FN held an incomplete set asks first; OK returns to editing,
        // any other answer leaves with -1.
        if (result == -1 && present < 5) {
            if (MsgBox_show(ui, "ВНИМАНИЕ", "ПАРАМЕТРЫ НЕ СОХРАНЕНЫ В КФН!!!\nПРОДОЛЖИТЬ?",
                            MSGBOX_OK | MSGBOX_CANCEL) == MSGBOX_RESULT_OK)
                continue;
        }
        break;
    }
    ui->Del(form);
    return result;
}

int Ofd_paramsDialog(igUI *ui, mxml_node_t *settings)
{
    return Ofd_paramsDialogFor(ui, settings, 0);
}
