// qfcore-emu: the fiscal-core service of the simulated terminal. Owns the emulated controller
// (core.cpp), its printer (printer.cpp) and its memory (store.cpp), and serves the client
// library over the two message queues of the sandbox (platform/qf/qfipc.h).
//
//   qfcore-emu            serve the sandbox of $VODUVIR_ROOT until SIGTERM or SIGINT
// The access password of command frames is $VODUVIR_QF_PASSWORD (4 characters, default "ZUMQ").
// Tests inject faults through "sim/qfcore.faults" (see core.h) and set up a new FN with
// "sim/qfcore.conf".
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include "core.h"
#include "platform/qf/qfframe.h"
#include "platform/qf/qfipc.h"

namespace {

// Set by onSignal and polled by the main loop and by the retry loop in reply(), so a stop also
// ends a reply waiting for queue space.
volatile sig_atomic_t g_stop = 0;
// -1 means no queue yet; onSignal tests for it, so it can run before either queue exists.
int g_reqq = -1, g_repq = -1;
std::set<int> g_clients;
// Last answer from Core_command, kept for a resend on NAK. One-byte replies are not stored here.
uint8_t g_lastAnswer[QF_FRAME_MAX];
int g_lastAnswerLen = 0;

// Also called directly by main as its clean-up, because System V queues outlive the process that
// made them.
void onSignal(int)
{
    g_stop = 1;
    // Removing the queues wakes the blocked receive at once.
    if (g_reqq >= 0)
        msgctl(g_reqq, IPC_RMID, nullptr);
    if (g_repq >= 0)
        msgctl(g_repq, IPC_RMID, nullptr);
}

int createQueue(key_t key)
{
    for (int i = 0; i < 3; i++) {
        // IPC_EXCL refuses to join an existing queue, whose old messages would be taken for new
        // ones. It is removed and creation is tried again, three times at most.
        int q = msgget(key, 0600 | IPC_CREAT | IPC_EXCL);
        if (q >= 0)
            return q;
        if (errno != EEXIST)
            return -1;
        int old = msgget(key, 0);   // left behind by a killed emulator of this sandbox
        if (old >= 0)
            msgctl(old, IPC_RMID, nullptr);
    }
    return -1;
}

// Drops the replies of clients that are gone, so they cannot fill the reply queue.
void purgeDeadClients()
{
    std::unique_ptr<QfIpcMsg> m(new QfIpcMsg);
    for (auto it = g_clients.begin(); it != g_clients.end();) {
        // Signal 0 only probes the process. ESRCH alone means it is gone; EPERM would mean it
        // lives under another user.
        if (kill(*it, 0) != 0 && errno == ESRCH) {
            // The type argument selects this client's messages alone. MSG_NOERROR lets an
            // oversized one be taken off too, and IPC_NOWAIT ends the loop once none are left.
            while (msgrcv(g_repq, m.get(), sizeof(QfIpcHeader) + QFIPC_DATA_MAX, *it,
                          IPC_NOWAIT | MSG_NOERROR) >= 0) {
            }
            it = g_clients.erase(it);
        } else {
            ++it;
        }
    }
}

std::mutex g_replyLock;   // the firmware channel's thread replies too

// Sends one message addressed by the requester's pid as its type. A full queue is retried every
// millisecond, for about 2 seconds in all, with the lock held, so a reply from the other thread
// waits as well.
void reply(const QfIpcHeader &req, int kind, uint32_t tag, int arg, const void *data, size_t len)
{
    if (len > QFIPC_DATA_MAX)
        return;
    std::lock_guard<std::mutex> l(g_replyLock);
    std::unique_ptr<QfIpcMsg> m(new QfIpcMsg);
    m->mtype = req.pid;
    m->h.kind = kind;
    m->h.tag = tag;
    m->h.pid = (int32_t)getpid();
    m->h.arg = arg;
    m->h.len = (int32_t)len;
    if (len)
        memcpy(m->data, data, len);
    for (int tries = 0; tries < 2000 && !g_stop; tries++) {
        if (msgsnd(g_repq, m.get(), QfIpc_size((int)len), IPC_NOWAIT) == 0)
            return;
        // Anything but a full queue or an interruption, such as a queue removed on stop, cannot be
        // cured by waiting.
        if (errno != EAGAIN && errno != EINTR)
            return;
        // Runs on the first failure and then every 100 tries: 0, 100, 200 and so on.
        if (tries % 100 == 0)
            purgeDeadClients();
        usleep(1000);
    }
    Core_log("reply to %d dropped: queue full", req.pid);
}

void sendBypass(int client, const std::string &chunk)
{
    // There is no request to answer here, so a header is made up with just the pid that reply()
    // needs.
    QfIpcHeader h = {};
    h.pid = client;
    reply(h, QFIPC_BYPASS, 0, 0, chunk.data(), chunk.size());
}

PrnResponse printerResponse()
{
    PrnResponse r;
    // The struct is sent as raw bytes, so padding and unset fields are zeroed first.
    memset(&r, 0, sizeof r);
    r.state = g_core.paperState;
    // State 0 gives error 0, state 2 (fault word "out") gives -6, and other states, such as 5
    // ("fault"), give -7.
    r.error = g_core.paperState == 0 ? 0 : g_core.paperState == 2 ? -6 : -7;
    return r;
}

std::string terminalPath(const QfIpcMsg &m)
{
    // The path has no terminating zero to rely on; its length is h.len, which main has already
    // limited to the bytes received.
    return std::string((const char *)m.data, (size_t)m.h.len);
}

void handleCommand(const QfIpcMsg &m)
{
    const QfIpcHeader &h = m.h;
    int len = h.len;
    if (len <= 0)
        return;   // an empty request resynchronises the controller link: nothing to answer
    const uint8_t *d = m.data;
    // Must come before the frame check, which would answer this lone byte with a NAK. The saved
    // answer is resent without running the command again.
    if (d[0] == QF_NAK && len == 1) {
        if (g_lastAnswerLen > 0)
            reply(h, QF_MSG_COMMAND, h.tag, 0, g_lastAnswer, (size_t)g_lastAnswerLen);
        return;
    }
    if (d[0] == QF_DLE && len >= 2) {
        // 0x10 0x38: print the pending document (none is ever pending here): result 0
        uint8_t result = 0;
        reply(h, QF_MSG_COMMAND, h.tag, 0, &result, 1);
        return;
    }
    int n = QfFrame_complete(d, len);
    QfFrameView v;
    if (n <= 0 || QfFrame_parse(d, n, &v) != 0 || v.answer) {
        // not a whole, correct command frame: refused at once, as the controller's link does
        uint8_t nak = QF_NAK;
        reply(h, QF_MSG_COMMAND, h.tag, 0, &nak, 1);
        return;
    }
    std::unique_ptr<uint8_t[]> out(new uint8_t[QF_FRAME_MAX]);
    int alen = Core_command(d, n, out.get(), QF_FRAME_MAX);
    if (alen <= 0)
        return;
    memcpy(g_lastAnswer, out.get(), (size_t)alen);
    g_lastAnswerLen = alen;
    reply(h, QF_MSG_COMMAND, h.tag, 0, out.get(), (size_t)alen);
}

void handle(const QfIpcMsg &m)
{
    const QfIpcHeader &h = m.h;
    g_clients.insert(h.pid);
    // Done per request so that an edited fault file takes effect without a restart; it returns
    // early while size and time are unchanged.
    Faults_reload();
    // Sleeps in the only receive loop, so requests from other clients are held up too.
    if (g_faults.delayMs > 0)
        usleep((useconds_t)g_faults.delayMs * 1000);
    switch (h.kind) {
    case QF_MSG_CONTROL: {
        uint8_t ok = 0;
        reply(h, QF_MSG_CONTROL, h.tag, 0, &ok, 1);
        break;
    }
    case QF_MSG_COMMAND:
        handleCommand(m);
        break;
    case QF_MSG_INFO: {
        const char info[] = "QFCORE-EMU 2.4";
        reply(h, QF_MSG_INFO, h.tag, 0, info, strlen(info));
        break;
    }
    case QF_MSG_PRINTER: {
        PrnResponse r = printerResponse();
        reply(h, QF_MSG_PRINTER, h.tag, 0, &r, sizeof r);
        break;
    }
    case QF_MSG_VERSION: {
        uint32_t v[4] = {2, 4, 0, 17};
        reply(h, QF_MSG_VERSION, h.tag, 0, v, sizeof v);
        break;
    }
    case QFIPC_PRINT: {
        PrnResponse r = printerResponse();
        if (r.state == 0)
            Tape_writeRaw(m.data, (size_t)h.len);
        reply(h, QF_MSG_PRINTER, h.tag, 0, &r, sizeof r);
        break;
    }
    case QFIPC_PRINT_BITMAP: {
        PrnResponse r = printerResponse();
        // The paper state is tested first: with state 2 the file is not even opened and the result
        // is QF_ERR_PRINTER.
        int rc = r.state != 0 ? QF_ERR_PRINTER : Tape_printBitmap(terminalPath(m).c_str()) == 0 ? 0 : QF_ERR_FILE;
        reply(h, QFIPC_RESULT, h.tag, rc, nullptr, 0);
        if (rc == 0)
            reply(h, QF_MSG_PRINTER, 0, 0, &r, sizeof r);
        break;
    }
    case QFIPC_PRINT_MODE:
        g_core.printMode = h.arg;
        Store_save();
        reply(h, QFIPC_RESULT, h.tag, 0, nullptr, 0);
        break;
    case QFIPC_PRINT_PARAM:
        // Only an exact size is copied; a shorter one would leave the settings part new, part old.
        if (h.len == (int)sizeof(QF_PRN_PARAM)) {
            memcpy(&g_core.prnParam, m.data, sizeof(QF_PRN_PARAM));
            Store_save();
            reply(h, QFIPC_RESULT, h.tag, 0, nullptr, 0);
        } else {
            reply(h, QFIPC_RESULT, h.tag, QF_ERR_ARG, nullptr, 0);
        }
        break;
    case QFIPC_SET_HEADER:
        g_core.headerBitmap = terminalPath(m);
        Store_save();
        reply(h, QFIPC_RESULT, h.tag, 0, nullptr, 0);
        break;
    case QFIPC_ACTIVATE:
    {
        // A pending firmware update outranks the fault file: -9 is returned even when "activate"
        // sets another result.
        int rc = Bypass_updatePending() ? -9 : g_faults.activate;
        Core_log("activate (try %d): %d", h.arg, rc);
        reply(h, QFIPC_RESULT, h.tag, rc, nullptr, 0);
    }
        break;
    case QFIPC_CALL_SERVICE:
        Core_log("service program, mode %d", h.arg);
        reply(h, QFIPC_RESULT, h.tag, 0, nullptr, 0);
        break;
    case QFIPC_BYPASS:
        for (const std::string &chunk : Bypass_input(m.data, (size_t)h.len, h.pid))
            reply(h, QFIPC_BYPASS, 0, 0, chunk.data(), chunk.size());
        break;
    default:
        break;
    }
}

}  // namespace

int main()
{
    const char *pw = getenv("VODUVIR_QF_PASSWORD");
    if (pw && strlen(pw) == QF_PASSWORD_LEN)
        QFInterface::SetPassword(pw);

    // The configuration is read only when no saved state can be loaded, so later edits to it do
    // not alter an existing FN. Saving at once shows an unwritable disk before any client is
    // served.
    if (Store_load() != 0) {
        Store_readConfig();
        Core_initNew();
        if (Store_save() != 0) {
            fprintf(stderr, "qfcore-emu: cannot write the FN state\n");
            return 1;
        }
    }
    Faults_reload();

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);

    g_reqq = createQueue(QfIpc_requestKey());
    g_repq = createQueue(QfIpc_replyKey());
    if (g_reqq < 0 || g_repq < 0) {
        perror("qfcore-emu: message queue");
        // Removes whichever of the two queues was created.
        onSignal(0);
        return 1;
    }
    Bypass_setSender(sendBypass);
    Core_log("started, FN %s, last document %u", g_core.fnSerial.c_str(), g_core.lastDoc);

    std::unique_ptr<QfIpcMsg> m(new QfIpcMsg);
    while (!g_stop) {
        ssize_t n = msgrcv(g_reqq, m.get(), sizeof(QfIpcHeader) + QFIPC_DATA_MAX, 0, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;   // removed (stop) or broken
        }
        // Without a whole header, the fields would still be those of the previous message in this
        // reused buffer.
        if (n < (ssize_t)sizeof(QfIpcHeader))
            continue;
        // The handlers trust h.len, so it is cut to what arrived: 10 data bytes claiming 500
        // become 10, and a negative length does too.
        if (m->h.len < 0 || (size_t)m->h.len > (size_t)n - sizeof(QfIpcHeader))
            m->h.len = (int32_t)((size_t)n - sizeof(QfIpcHeader));
        handle(*m);
    }
    // Covers a loop left without a signal, and a signal that came before the queues existed. It
    // sets g_stop before Bypass_stop, so a reply still retrying gives up.
    onSignal(0);
    Bypass_stop();
    Core_log("stopped");
    return 0;
}
