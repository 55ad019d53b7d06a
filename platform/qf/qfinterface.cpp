// QFInterface: the exchange with the fiscal-core service over its two message queues
// (qfipc.h), the printer calls, the service log and the raw channels.
//
// Answers are told apart by exchange tag: a synchronous call (IO, Print, ...) waits for the
// reply carrying its own tag; a reply with another live synchronous tag is kept for its owner;
// a reply whose synchronous owner gave up is dropped; raw replies (SendCmdRequest and its
// sisters) are kept for RecvResponse (or RecvBypassResponse) in arrival order.
#include "platform/qf/qf.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/os/sandbox.h"
#include "platform/qf/qfframe.h"
#include "platform/qf/qfipc.h"
#include "platform/qf/qftext.h"

namespace {

const char *const kLogPath = "/data/qf/qfserver.log";
enum { LIB_MAJOR = 1, LIB_MINOR = 0, LIB_BUILD = 3, KEPT_RAW_MAX = 64, KEPT_SYNC_MAX = 16 };
// The service log is rotated at this size into "qfserver.log.1".
const off_t LOG_ROTATE_BYTES = 1024 * 1024;

struct Kept {
    QfIpcHeader h;
    std::vector<uint8_t> data;
};

// What the receiver thread shares with the callers. Never destroyed: the thread may still be
// blocked in its receive while the process runs its static destructors.
struct Shared {
    std::mutex mu;
    std::condition_variable arrived; // a reply was kept, or the receiver ended
    std::deque<Kept> raw;
    std::deque<Kept> sync;
    std::vector<uint32_t> live;
};
Shared &g_shared = *new Shared;

std::mutex &g_mu = g_shared.mu;  // guards everything below
int g_reqq = -1, g_repq = -1;
key_t g_key = -1;
std::deque<Kept> &g_raw = g_shared.raw;   // raw replies not yet taken
std::deque<Kept> &g_sync = g_shared.sync; // replies for another live synchronous exchange
std::vector<uint32_t> &g_live = g_shared.live; // tags of synchronous exchanges now waiting
// The receiver thread: it blocks in msgrcv on the reply queue and keeps what comes.
bool g_rxRunning = false;
int g_rxQueue = -1;              // the reply queue it reads
pid_t g_rxPid = 0;               // the process that started it (a forked child has none)
unsigned g_rxEnded = 0;          // counts receivers that ended on a queue error
int g_rxErrno = 0;               // the error of the last one
uint32_t g_tagSeq = 0;
PrnResponse g_prn;
char g_password[QF_PASSWORD_LEN + 1] = "ZUMQ";

long nowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// With g_mu held. Opens (or reopens after the service restarted) both queues.
int openQueues()
{
    key_t key = QfIpc_requestKey();
    if (g_reqq >= 0 && key == g_key)
        return 0;
    g_key = key;
    g_reqq = msgget(key, 0);
    g_repq = msgget(QfIpc_replyKey(), 0);
    if (g_reqq < 0 || g_repq < 0) {
        g_reqq = g_repq = -1;
        return QF_ERR_NO_SERVICE;
    }
    return 0;
}

void forgetQueues()
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_reqq = g_repq = -1;
}

uint32_t newTag(bool sync)
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_tagSeq = (g_tagSeq + 1) & 0x7FFFFFFFu;
    if (g_tagSeq == 0)
        g_tagSeq = 1;
    uint32_t tag = g_tagSeq | (sync ? (uint32_t)QFIPC_TAG_SYNC : 0u);
    if (sync)
        g_live.push_back(tag);
    return tag;
}

void endTag(uint32_t tag)
{
    std::lock_guard<std::mutex> lock(g_mu);
    for (size_t i = 0; i < g_live.size(); i++)
        if (g_live[i] == tag) {
            g_live.erase(g_live.begin() + (long)i);
            break;
        }
    for (size_t i = 0; i < g_sync.size();)
        if (g_sync[i].h.tag == tag)
            g_sync.erase(g_sync.begin() + (long)i);
        else
            i++;
}

int sendMsg(int kind, uint32_t tag, int arg, const void *data, size_t len, unsigned ms = 1000)
{
    if (len > QFIPC_DATA_MAX || (len && !data))
        return QF_ERR_ARG;
    std::unique_ptr<QfIpcMsg> m(new QfIpcMsg);
    m->mtype = QFIPC_REQUEST_MTYPE;
    m->h.kind = kind;
    m->h.tag = tag;
    m->h.pid = (int32_t)getpid();
    m->h.arg = arg;
    m->h.len = (int32_t)len;
    if (len)
        memcpy(m->data, data, len);
    long deadline = nowMs() + (long)ms;
    bool reopened = false;
    for (;;) {
        int q;
        {
            std::lock_guard<std::mutex> lock(g_mu);
            if (openQueues() != 0)
                return QF_ERR_NO_SERVICE;
            q = g_reqq;
        }
        if (msgsnd(q, m.get(), QfIpc_size((int)len), IPC_NOWAIT) == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN && nowMs() < deadline) {
            usleep(1000);
            continue;
        }
        if ((errno == EINVAL || errno == EIDRM) && !reopened) {
            forgetQueues();
            reopened = true;
            continue;
        }
        return errno == EAGAIN ? QF_ERR_SEND : (errno == EINVAL || errno == EIDRM)
                                                   ? QF_ERR_NO_SERVICE : QF_ERR_SEND;
    }
}

bool isLive(uint32_t tag)
{
    for (uint32_t t : g_live)
        if (t == tag)
            return true;
    return false;
}

// What a receiver looks for.
struct Want {
    uint32_t tag;        // a synchronous tag, or 0 for raw replies
    bool bypass;         // raw: bypass channel (else everything else raw)
    bool matches(const QfIpcHeader &h) const
    {
        if (tag)
            return h.tag == tag;
        if (h.tag & QFIPC_TAG_SYNC)
            return false;
        return bypass ? h.kind == QFIPC_BYPASS : h.kind != QFIPC_BYPASS;
    }
};

bool takeKept(std::deque<Kept> &from, const Want &w, Kept &out)
{
    for (size_t i = 0; i < from.size(); i++)
        if (w.matches(from[i].h)) {
            out = std::move(from[i]);
            from.erase(from.begin() + (long)i);
            return true;
        }
    return false;
}

// With g_mu held: keeps a reply for whoever waits for it and wakes the waiters.
void keep(Kept &&k)
{
    if (k.h.tag & QFIPC_TAG_SYNC) {
        if (!isLive(k.h.tag))
            return; // its exchange gave up
        g_sync.push_back(std::move(k));
        if (g_sync.size() > KEPT_SYNC_MAX)
            g_sync.pop_front();
    } else {
        if (k.h.kind == QF_MSG_PRINTER && k.data.size() >= sizeof(PrnResponse))
            memcpy(&g_prn, k.data.data(), sizeof g_prn);
        g_raw.push_back(std::move(k));
        if (g_raw.size() > KEPT_RAW_MAX)
            g_raw.pop_front();
    }
    g_shared.arrived.notify_all();
}

Kept toKept(const QfIpcMsg &m, ssize_t n)
{
    Kept k;
    k.h = m.h;
    int len = m.h.len;
    if (len < 0 || (size_t)len > (size_t)n - sizeof(QfIpcHeader))
        len = (int)((size_t)n - sizeof(QfIpcHeader));
    k.data.assign(m.data, m.data + len);
    return k;
}

// The receiver thread of one reply queue: blocks until a reply for this process comes and keeps
// it. Ends when the queue goes (service stopped) or another receiver took its place.
void receive(int q, pid_t pid)
{
    std::unique_ptr<QfIpcMsg> m(new QfIpcMsg);
    for (;;) {
        ssize_t n = msgrcv(q, m.get(), sizeof(QfIpcHeader) + QFIPC_DATA_MAX, (long)pid, 0);
        int err = errno;
        std::lock_guard<std::mutex> lock(g_mu);
        if (!g_rxRunning || g_rxQueue != q || g_rxPid != pid)
            return; // replaced: what came belonged to the old queue
        if (n < 0) {
            if (err == EINTR)
                continue;
            g_rxRunning = false;
            g_rxQueue = -1;
            g_rxErrno = err;
            g_rxEnded++;
            if (g_repq == q)
                g_reqq = g_repq = -1;
            g_shared.arrived.notify_all();
            return;
        }
        if (n >= (ssize_t)sizeof(QfIpcHeader))
            keep(toKept(*m, n));
    }
}

// With g_mu held and the queues open: a receiver runs on the reply queue.
void ensureReceiver()
{
    pid_t pid = getpid();
    if (g_rxPid != pid)
        g_rxRunning = false; // a forked child: its parent's thread is not here
    if (g_rxRunning && g_rxQueue == g_repq)
        return;
    if (g_rxRunning) {
        // The queues changed (another sandbox): the old receiver leaves at its next message.
        std::unique_ptr<QfIpcMsg> wake(new QfIpcMsg);
        memset(wake.get(), 0, sizeof(long) + sizeof(QfIpcHeader));
        wake->mtype = pid;
        msgsnd(g_rxQueue, wake.get(), QfIpc_size(0), IPC_NOWAIT);
    }
    g_rxRunning = true;
    g_rxQueue = g_repq;
    g_rxPid = pid;
    std::thread(receive, g_repq, pid).detach();
}

int queueError(int err)
{
    return (err == EINVAL || err == EIDRM) ? QF_ERR_NO_SERVICE : QF_ERR_RECV;
}

// With g_mu held: keeps whatever is already in the reply queue for this process, without
// waiting (so a wait of 0 sees a reply the receiver has not taken yet).
int takeWaiting()
{
    std::unique_ptr<QfIpcMsg> m(new QfIpcMsg);
    for (;;) {
        ssize_t n = msgrcv(g_repq, m.get(), sizeof(QfIpcHeader) + QFIPC_DATA_MAX, (long)getpid(),
                           IPC_NOWAIT);
        if (n >= (ssize_t)sizeof(QfIpcHeader)) {
            keep(toKept(*m, n));
            continue;
        }
        if (n >= 0 || errno == EINTR)
            continue;
        if (errno == ENOMSG || errno == EAGAIN)
            return 0;
        int err = errno;
        g_reqq = g_repq = -1;
        return queueError(err);
    }
}

// Waits up to ms for a reply matching w: sleeps on the receiver's condition until a reply is
// kept, the receiver ends or the time is up. 1 = got it, 0 = none in time, negative = error.
int recvMsg(const Want &w, Kept &out, unsigned ms)
{
    std::unique_lock<std::mutex> lock(g_mu);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    if (openQueues() != 0)
        return takeKept(w.tag ? g_sync : g_raw, w, out) ? 1 : QF_ERR_NO_SERVICE;
    if (ms == 0) {
        if (takeKept(w.tag ? g_sync : g_raw, w, out))
            return 1;
        int rc = takeWaiting();
        if (rc != 0)
            return rc;
        ensureReceiver();
        return takeKept(w.tag ? g_sync : g_raw, w, out) ? 1 : 0;
    }
    ensureReceiver();
    unsigned ended = g_rxEnded;
    int reopened = 0;
    for (;;) {
        if (takeKept(w.tag ? g_sync : g_raw, w, out))
            return 1;
        if (g_rxEnded != ended) {
            // The reply queue went: a restarted service may have been half-way through making
            // its queues when they were opened. The request is in its new queue, so the answer
            // comes to the new reply queue: look there (a few times at most).
            int rc = queueError(g_rxErrno);
            if (rc != QF_ERR_NO_SERVICE || ++reopened > 3 || openQueues() != 0)
                return rc;
            ensureReceiver();
            ended = g_rxEnded;
            continue;
        }
        if (g_shared.arrived.wait_until(lock, deadline) == std::cv_status::timeout)
            return takeKept(w.tag ? g_sync : g_raw, w, out) ? 1 : 0;
    }
}

// One synchronous exchange: request `kind`, wait up to ms for the reply with the same tag.
int exchange(int kind, int arg, const void *data, size_t len, unsigned ms, Kept &reply)
{
    uint32_t tag = newTag(true);
    int rc = sendMsg(kind, tag, arg, data, len);
    if (rc == 0) {
        Want w{tag, false};
        rc = recvMsg(w, reply, ms);
        rc = rc == 1 ? 0 : rc == 0 ? QF_ERR_TIMEOUT : rc;
    }
    endTag(tag);
    return rc;
}

// Exchanges whose reply is a QFIPC_RESULT: the result, or the exchange error.
int resultExchange(int kind, int arg, const void *data, size_t len, unsigned ms)
{
    Kept reply;
    int rc = exchange(kind, arg, data, len, ms, reply);
    return rc != 0 ? rc : reply.h.arg;
}

int copyFile(const char *src, const char *dest)
{
    if (!src || !dest)
        return QF_ERR_ARG;
    FILE *in = Sandbox_fopen(src, "rb");
    if (!in)
        return QF_ERR_FILE;
    FILE *out = Sandbox_fopen(dest, "wb");
    if (!out) {
        fclose(in);
        return QF_ERR_FILE;
    }
    char buf[4096];
    size_t n;
    int rc = 0;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0)
        if (fwrite(buf, 1, n, out) != n) {
            rc = QF_ERR_FILE;
            break;
        }
    if (ferror(in))
        rc = QF_ERR_FILE;
    fclose(in);
    if (fclose(out) != 0)
        rc = QF_ERR_FILE;
    return rc;
}

}  // namespace

// ---- set-up ----------------------------------------------------------------------------------

int QFInterface::Init()
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_reqq = g_repq = -1;
    return openQueues();
}

int QFInterface::GetMsqQueue()
{
    std::lock_guard<std::mutex> lock(g_mu);
    if (openQueues() != 0)
        return -1;
    // A queue removed behind our back (service restarted) shows here as a failed stat.
    struct msqid_ds ds;
    if (msgctl(g_reqq, IPC_STAT, &ds) != 0) {
        g_reqq = g_repq = -1;
        if (openQueues() != 0)
            return -1;
    }
    return g_reqq;
}

int QFInterface::Activate(int tries, unsigned ms)
{
    if (tries < 1)
        tries = 1;
    unsigned each = ms / (unsigned)tries;
    if (each == 0)
        each = ms;
    int rc = QF_ERR_TIMEOUT;
    for (int i = 0; i < tries; i++) {
        rc = resultExchange(QFIPC_ACTIVATE, i + 1, nullptr, 0, each);
        if (rc != QF_ERR_TIMEOUT)
            break;
    }
    return rc;
}

void QFInterface::SetPassword(const char *password)
{
    GetPassword();   // the default from the environment first, so it cannot override this
    std::lock_guard<std::mutex> lock(g_mu);
    if (!password || strlen(password) != QF_PASSWORD_LEN)
        return;
    memcpy(g_password, password, QF_PASSWORD_LEN);
    g_password[QF_PASSWORD_LEN] = 0;
}

const char *QFInterface::GetPassword()
{
    // The default "ZUMQ" may be replaced for the whole sandbox by VODUVIR_QF_PASSWORD, which the
    // emulator reads too; the program may still set its own with SetPassword.
    static std::once_flag once;
    std::call_once(once, [] {
        const char *env = getenv("VODUVIR_QF_PASSWORD");
        if (env && strlen(env) == QF_PASSWORD_LEN) {
            std::lock_guard<std::mutex> lock(g_mu);
            memcpy(g_password, env, QF_PASSWORD_LEN);
        }
    });
    return g_password;
}

// ---- commands --------------------------------------------------------------------------------

int QFInterface::IO(QFCommand *cmd, unsigned ms)
{
    if (!cmd)
        return QF_ERR_ARG;
    if (cmd->cmdLen_ <= 0)
        return QF_ERR_NOT_BUILT;
    Kept reply;
    int rc = exchange(QF_MSG_COMMAND, 0, cmd->cmd_, (size_t)cmd->cmdLen_, ms, reply);
    if (rc != 0)
        return rc;
    QfFrameView v;
    if (reply.data.size() > QF_FRAME_MAX ||
        QfFrame_parse(reply.data.data(), (int)reply.data.size(), &v) != 0 || !v.answer ||
        v.packetId != cmd->packetId_)
        return QF_ERR_FRAME;
    memcpy(cmd->ans_, reply.data.data(), reply.data.size());
    cmd->ansLen_ = (int)reply.data.size();
    cmd->parse(cmd->ans_, cmd->ansLen_, true);
    return 0;
}

int QFInterface::Flush()
{
    {
        std::lock_guard<std::mutex> lock(g_mu);
        g_raw.clear();
    }
    Kept k;
    Want w{0, false};
    Want b{0, true};
    while (recvMsg(w, k, 0) == 1 || recvMsg(b, k, 0) == 1) {
    }
    return 0;
}

int QFInterface::SendCmdRequest(const void *bytes, size_t count)
{
    if (!bytes || count == 0)
        return QF_ERR_ARG;
    return sendMsg(QF_MSG_COMMAND, newTag(false), 0, bytes, count);
}

int QFInterface::SendPrnRequest() { return sendMsg(QF_MSG_PRINTER, newTag(false), 0, nullptr, 0); }
int QFInterface::SendVerRequest() { return sendMsg(QF_MSG_VERSION, newTag(false), 0, nullptr, 0); }
int QFInterface::SendInfoRequest() { return sendMsg(QF_MSG_INFO, newTag(false), 0, nullptr, 0); }

int QFInterface::SendRequest(int type, const void *bytes, size_t count)
{
    if (type < 0 || type > QF_MSG_VERSION)
        return QF_ERR_ARG;
    return sendMsg(type, newTag(false), 0, bytes, bytes ? count : 0);
}

int QFInterface::RecvResponse(int *type, void *buf, size_t size, unsigned ms)
{
    Kept k;
    Want w{0, false};
    int rc = recvMsg(w, k, ms);
    if (rc <= 0)
        return rc;
    if (type)
        *type = k.h.kind;
    if (k.h.kind == QF_MSG_PRINTER && k.data.size() >= sizeof(PrnResponse)) {
        std::lock_guard<std::mutex> lock(g_mu);
        memcpy(&g_prn, k.data.data(), sizeof g_prn);
    }
    size_t n = k.data.size() < size ? k.data.size() : size;
    if (buf && n)
        memcpy(buf, k.data.data(), n);
    return (int)n;
}

// ---- printing --------------------------------------------------------------------------------

int QFInterface::Print(const void *bytes, size_t count, unsigned ms)
{
    if (!bytes || count == 0)
        return QF_ERR_ARG;
    Kept reply;
    int rc = exchange(QFIPC_PRINT, 0, bytes, count, ms, reply);
    if (rc != 0)
        return rc;
    PrnResponse r;
    memset(&r, 0, sizeof r);
    memcpy(&r, reply.data.data(), reply.data.size() < sizeof r ? reply.data.size() : sizeof r);
    {
        std::lock_guard<std::mutex> lock(g_mu);
        g_prn = r;
    }
    return (r.state != 0 || r.error != 0) ? QF_ERR_PRINTER : 0;
}

int QFInterface::PrintText(const char *text, unsigned ms)
{
    if (!text)
        return QF_ERR_ARG;
    return Print(text, strlen(text), ms);
}

int QFInterface::PrintBitmap(const char *path, int x, int y)
{
    if (!path || !*path)
        return QF_ERR_ARG;
    return resultExchange(QFIPC_PRINT_BITMAP, (x & 0xFFFF) << 16 | (y & 0xFFFF), path,
                          strlen(path), 5000);
}

int QFInterface::GetPrnStatus(unsigned ms)
{
    Kept reply;
    int rc = exchange(QF_MSG_PRINTER, 0, nullptr, 0, ms, reply);
    if (rc != 0)
        return rc;
    PrnResponse r;
    memset(&r, 0, sizeof r);
    memcpy(&r, reply.data.data(), reply.data.size() < sizeof r ? reply.data.size() : sizeof r);
    return r.state;
}

int QFInterface::PrintChequeMode(int mode, unsigned ms)
{
    return resultExchange(QFIPC_PRINT_MODE, mode, nullptr, 0, ms);
}

int QFInterface::PrintParam(const QF_PRN_PARAM *param, unsigned ms)
{
    if (!param)
        return QF_ERR_ARG;
    return resultExchange(QFIPC_PRINT_PARAM, 0, param, sizeof *param, ms);
}

int QFInterface::SetPrnHeader(const char *path)
{
    return resultExchange(QFIPC_SET_HEADER, 0, path, path ? strlen(path) : 0, 5000);
}

void QFInterface::GetPrnResponse(PrnResponse *response)
{
    if (!response)
        return;
    std::lock_guard<std::mutex> lock(g_mu);
    *response = g_prn;
}

// ---- service ---------------------------------------------------------------------------------

int QFInterface::CallService(int mode)
{
    // The service keeps the screen as long as it needs it; ten minutes bound a lost service.
    return resultExchange(QFIPC_CALL_SERVICE, mode, nullptr, 0, 600000);
}

int QFInterface::GetServiceVersion(unsigned *major, unsigned *minor, unsigned *build)
{
    if (major)
        *major = LIB_MAJOR;
    if (minor)
        *minor = LIB_MINOR;
    if (build)
        *build = LIB_BUILD;
    return 0;
}

// ---- log -------------------------------------------------------------------------------------

const char *QFInterface::LogPath() { return kLogPath; }

int QFInterface::Log(const char *text, int length, int level)
{
    if (!text || length < 0)
        return QF_ERR_ARG;
    time_t t = time(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    char head[64];
    snprintf(head, sizeof head, "%04d-%02d-%02d %02d:%02d:%02d [%d] ", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, level);
    std::string line(head);
    QfText_cp866ToUtf8(text, (size_t)length, line);
    line += '\n';
    int fd = Sandbox_open(kLogPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0 && errno == ENOENT) {
        Sandbox_mkdirs("/data/qf");
        fd = Sandbox_open(kLogPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    if (fd < 0)
        return QF_ERR_FILE;
    ssize_t w = write(fd, line.data(), line.size());
    Sandbox_rotateAt(kLogPath, fd, LOG_ROTATE_BYTES); // the program and the service both write it
    close(fd);
    return w == (ssize_t)line.size() ? 0 : QF_ERR_FILE;
}

int QFInterface::DeleteLog()
{
    return (Sandbox_unlink(kLogPath) == 0 || errno == ENOENT) ? 0 : QF_ERR_FILE;
}

int QFInterface::CopyLog(const char *destPath) { return copyFile(kLogPath, destPath); }

int QFInterface::CopyFilename(const char *srcPath, const char *destPath)
{
    return copyFile(srcPath, destPath);
}

// ---- bypass ----------------------------------------------------------------------------------

int QFInterface::SendBypassRequest(const void *bytes, size_t count)
{
    if (!bytes || count == 0)
        return QF_ERR_ARG;
    return sendMsg(QFIPC_BYPASS, newTag(false), 0, bytes, count);
}

int QFInterface::RecvBypassResponse(void *buf, size_t size, unsigned ms)
{
    Kept k;
    Want w{0, true};
    int rc = recvMsg(w, k, ms);
    if (rc <= 0)
        return rc;
    size_t n = k.data.size() < size ? k.data.size() : size;
    if (buf && n)
        memcpy(buf, k.data.data(), n);
    return (int)n;
}

// ---- byte order ------------------------------------------------------------------------------

uint32_t dword_to_intel(uint32_t value)
{
    uint8_t b[4] = {(uint8_t)value, (uint8_t)(value >> 8), (uint8_t)(value >> 16),
                    (uint8_t)(value >> 24)};
    uint32_t out;
    memcpy(&out, b, 4);
    return out;
}

uint16_t word_to_intel(uint16_t value)
{
    uint8_t b[2] = {(uint8_t)value, (uint8_t)(value >> 8)};
    uint16_t out;
    memcpy(&out, b, 2);
    return out;
}
