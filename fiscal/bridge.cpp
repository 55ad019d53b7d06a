// The fiscal TCP bridge: one worker thread that relays fiscal-core frames between one TCP peer
// and the fiscal-core service, handles the clock, print-stream, logo and marking-code commands
// itself, and polls the OFD and OISM workers in the background while no peer command is
// pending. See fiscal/bridge.h for the contract.
//
// Input from the peer is consumed rule by rule from the start of a 4096-byte buffer; bytes a
// rule cannot use yet stay for the next pass. Nothing in a pass waits for the peer or the
// service (receive waits are 0), except the connect of client mode, the header print and the
// print calls, and the marking-code and key-server exchanges.
#include "fiscal/bridge.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "comms/conn.h"
#include "comms/connprofile.h"
#include "comms/sock.h"
#include "fiscal/fiscal.h"
#include "fiscal/km.h"
#include "fiscal/ofd.h"
#include "fiscal/oism.h"
#include "fiscal/okp.h"
#include "fiscal/transport.h"
#include "foundation/log.h"
#include "foundation/settings.h"
#include "foundation/log.h"
#include "foundation/str.h"
#include "platform/os/os.h"
#include "platform/os/sandbox.h"
#include "platform/qf/qf.h"
#include "platform/qf/qfframe.h"
#include "ui/msgbox.h"

namespace {

const char kLogoPath[] = "/data/app/VODUVIR/data/graph";

enum {
    INPUT_SIZE = 4096,
    SAVED_SIZE = 64,
    PASS_MS = 50,
    IDLE_PASS_MS = 500,   // no peer: the background exchange is looked at this often
    PENDING_NAK = 0x1500,
    PENDING_DLE = 0x1000,
    ESC = 0x1B,
    MAX_PEER_RULES = 16,
    DEFAULT_TIMEOUT_MS = 30000,
    // a pending command that keeps making progress is still reset after this many time-outs
    TIMEOUT_CAP_FACTOR = 10,
};

// One entry of the "peers" setting: an IPv4 address and the mask of its significant bits.
struct PeerRule {
    uint32_t addr, mask;
};

struct Bridge {
    uint16_t port;
    char host[256];
    ConnServ *endpoint;
    ConnSocket *conn;
    uint16_t pending;
    uint8_t saved[SAVED_SIZE];
    int savedLen;
    uint16_t paramValue;
    uint32_t logoWidth, logoHeight;
    uint8_t input[INPUT_SIZE];
    int inputLen;
    uint32_t lastOfd, lastOism;   // 0 = start the next exchange at once
    TransportContainer *kmContainer, *keyContainer;
    // the printer verdict of the print stream in progress
    bool streamPrinted;
    PrnResponse streamPrn;
    bool marking;                 // marking mode as it was at the start
    // 0x70 and 0x4F: the service accepted the peer's frame, so its stream or logo may be taken
    bool accepted;
    // 0x42: the frame's date and time (day, month, year % 100, hour, minute), set on the clock
    // once the service accepted the frame
    bool clockValid;
    int clock[5];
    uint8_t peerPassword[QF_PASSWORD_LEN];  // of the peer's last command frame
    uint32_t pendingSince, pendingActivity; // ticks: the command began / last took bytes
    uint32_t timeoutMs;                     // "timeout": a pending command is reset after it
    // "peers": the addresses a peer may come from (none given: any)
    PeerRule rules[MAX_PEER_RULES];
    int ruleCount;
    bool restricted;
    char bindAddr[16];            // the link's address the listener is bound to ("" = every)
    uint32_t peerAddr, candidate; // host byte order
    uint32_t lastInput;           // tick of the current peer's last bytes (or its connect)
    sem_t stop;
    int wake;                     // eventfd written with the stop, so that the wait ends at once
    pthread_t thread;
    int running;
};

Bridge g;

// ---- Frames ------------------------------------------------------------------------------------

int hexDigit(uint8_t c) { return QfFrame_hexDigit(c); }

// Two hex digits at frame[pos], or -1.
int hexByteAt(const uint8_t *frame, int len, int pos)
{
    if (pos + 1 >= len)
        return -1;
    int hi = hexDigit(frame[pos]), lo = hexDigit(frame[pos + 1]);
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// Recomputes the check of a frame whose last four bytes are its check (ETX just before them).
void recheck(uint8_t *frame, int len)
{
    int etx = len - 5;
    if (etx >= 1 && frame[etx] == QF_ETX)
        QfFrame_putCheck(frame, etx);
}

// Writes a main error into an answer frame (offsets 13-14) and recomputes its check.
void setMainError(uint8_t *frame, int len, int mainError)
{
    if (len <= 15)
        return;
    char two[2];
    QFCommand::ByteToHex((uint8_t)mainError, two);
    frame[13] = (uint8_t)two[0];
    frame[14] = (uint8_t)two[1];
    recheck(frame, len);
}

// Length of the complete frame at buf (the first ETX after offset 0 and four more bytes), or 0.
int frameLength(const uint8_t *buf, int avail)
{
    for (int i = 1; i < avail; i++)
        if (buf[i] == QF_ETX)
            return i + 4 < avail ? i + 5 : 0;
    return 0;
}

uint32_t nowTick()
{
    uint32_t t = OsGetTickCount();
    return t ? t : 1;
}

// ---- Pending command ---------------------------------------------------------------------------

void setPending(uint16_t value)
{
    g.pending = value;
    g.pendingSince = g.pendingActivity = nowTick();
}

// Forgets the pending command with whatever it had begun: a logo, a print stream, a clock.
void resetPending()
{
    g.pending = 0;
    g.logoWidth = g.logoHeight = 0;
    g.savedLen = 0;
    g.streamPrinted = false;
    g.accepted = false;
    g.clockValid = false;
}

// A command of the terminal's own made on the peer's behalf carries the peer's access password,
// so that the service judges it as it judged the peer's frame. False when it cannot be rewritten.
bool asPeer(QFCommand &cmd)
{
    static uint8_t buf[QF_FRAME_MAX];
    int len = cmd.GetCmdBufLen();
    if (len < 10 || len > (int)sizeof buf)
        return false;
    memcpy(buf, cmd.GetCmdBuf(), (size_t)len);
    memcpy(buf + 1, g.peerPassword, QF_PASSWORD_LEN);
    recheck(buf, len);
    return cmd.SetCmdBuf(buf, (size_t)len) >= 0;
}

// ---- Peer --------------------------------------------------------------------------------------

void dropConnection()
{
    delete g.conn;
    g.conn = nullptr;
    // a logo or print stream of a peer that is gone can never end: the next peer starts clean
    if (g.pending == 0x4F || g.pending == 0x70)
        resetPending();
}

void sendToPeer(const uint8_t *bytes, int len)
{
    if (!g.conn || len <= 0)
        return;
    if (g.conn->Send(bytes, (unsigned)len) != 0)
        dropConnection();
}

void sendService(const void *bytes, int len)
{
    Fiscal_lock();
    QFInterface::SendCmdRequest(bytes, (size_t)len);
    Fiscal_unlock();
}

void clearLogo() { resetPending(); }

void setClock(const int v[5])
{
    OsTime t;
    OsGetTime(&t);
    t.Day = v[0];
    t.Month = v[1];
    t.Year = 2000 + v[2];
    t.Hour = v[3];
    t.Minute = v[4];
    OsSetTime(&t);
}

// The receipt header before a print stream the service accepted, under the peer's password, in
// one exchange of its own (its answer is not the peer's).
void printHeaderBefore()
{
    QFCommand h;
    if (h.CmdPrintHeader() <= 0 || !asPeer(h))
        return;
    Fiscal_lock();
    int rc = QFInterface::IO(&h, 5000);
    Fiscal_unlock();
    if (rc == 0)
        Fiscal_setStatus((unsigned)h.GetHardStatus(), (unsigned)h.GetDinamicStatus());
}

// ---- 1. Service to peer ------------------------------------------------------------------------

void relayAnswer(uint8_t *ans, int n)
{
    int code = -1, mainError = -1;
    if (n >= 8) {
        code = hexByteAt(ans, n, 2);
        mainError = hexByteAt(ans, n, 13);
        QFCommand c;
        if (c.SetPacket(ans, (size_t)n) >= 0)
            Fiscal_setStatus((unsigned)c.GetHardStatus(), (unsigned)c.GetDinamicStatus());
        // an answer to the terminal's own 0x1D is not the peer's
        if (code == 0x1D && g.pending != 0x1D)
            return;
        // the clock follows a clock frame only once the service took it
        if (code == 0x42 && g.pending == 0x42) {
            if (mainError == 0 && g.clockValid)
                setClock(g.clock);
            g.clockValid = false;
        }
        bool headerBefore = false;
        if (code == 0x70) {
            bool logo = g.pending == 0x4F;
            if (logo) {
                QfFrame_setCode(ans, n, 0x4F);
                recheck(ans, n);
            }
            // a longer answer is not kept: a cut copy would not be a frame
            if (n <= SAVED_SIZE) {
                memcpy(g.saved, ans, (size_t)n);
                g.savedLen = n;
            } else {
                g.savedLen = 0;
            }
            if ((g.pending == 0x70 || logo) && !g.accepted) {
                if (mainError == 0) {
                    // the stream or the logo may come now
                    g.accepted = true;
                    g.pendingActivity = nowTick();
                    headerBefore = !logo && (Fiscal_getParam1() & FISCAL_PARAM1_HEADER_BEFORE);
                } else {
                    // refused (a wrong password, a busy printer): nothing is taken or printed
                    resetPending();
                }
            }
        }
        if (headerBefore)
            printHeaderBefore();
        if (code == 0x4C && mainError == 0)
            Fiscal_setParam1(g.paramValue);
        if (code >= 0 && g.pending == code && code != 0x70 && code != 0x4F)
            g.pending = 0;
    }
    if (g.pending > 255)
        g.pending = 0;
    sendToPeer(ans, n);
    if (mainError == 0 && Fiscal_isDocumentCommand(code)) {
        g.lastOfd = g.lastOism = 0;
        Fiscal_readWaitingDocs();
        Fiscal_readWaitingNotifs();
    }
    if (code == 0x24 || code == 0x9E) {
        QFCommand c;
        TransportContainer *made = nullptr;
        if (c.SetPacket(ans, (size_t)n) >= 0 && mainError == 0)
            made = Container_fromCommand(&c);
        TransportContainer **kept = code == 0x24 ? &g.kmContainer : &g.keyContainer;
        Container_free(*kept);
        *kept = made;
    }
}

void serviceToPeer()
{
    static uint8_t ans[INPUT_SIZE];
    int type = -1;
    Fiscal_lock();
    int n = QFInterface::RecvResponse(&type, ans, sizeof ans, 0);
    Fiscal_unlock();
    if (n > 0 && type == QF_MSG_COMMAND)
        relayAnswer(ans, n);
}

// ---- 2. Peer to service ------------------------------------------------------------------------

// Logo data. Returns the bytes used, or -1 when the rule needs more bytes.
int takeLogo(const uint8_t *p, int avail)
{
    size_t total = (size_t)g.logoWidth * g.logoHeight * 8;
    int fd = Sandbox_open(kLogoPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    struct stat st;
    bool failed = fd < 0 || fstat(fd, &st) != 0;
    size_t have = failed ? 0 : (size_t)st.st_size;
    size_t take = have < total ? total - have : 0;
    if (take > (size_t)avail)
        take = (size_t)avail;
    if (!failed && take > 0) {
        ssize_t w = write(fd, p, take);
        failed = w != (ssize_t)take;
        if (!failed)
            have += take;
    }
    if (fd >= 0)
        close(fd);
    if (failed) {
        if (g.savedLen > 15) {
            setMainError(g.saved, g.savedLen, 0x02);
            sendToPeer(g.saved, g.savedLen);
        }
        clearLogo();
        return (int)take;   // the logo bytes at hand are dropped; what follows them stays
    }
    if (have >= total) {
        if (g.savedLen > 7)
            sendToPeer(g.saved, g.savedLen);
        if (FiscalBridge_logoToBitmap(kLogoPath, g.logoWidth, g.logoHeight) == 0) {
            Fiscal_lock();
            QFInterface::SetPrnHeader(kLogoPath);
            Fiscal_unlock();
        }
        clearLogo();
    }
    return (int)take;
}

// Inserts the hex text of `body` just before the byte that precedes ETX and recomputes the
// check. The new length, or -1 when it would not fit `size` (the caller then passes the frame
// on as it came: a cut answer would only be refused by the FN).
int insertHex(uint8_t *frame, int len, int size, const uint8_t *body, unsigned bodyLen)
{
    int etx = len - 5;
    if (etx < 2 || frame[etx] != QF_ETX)
        return -1;
    int add = (int)bodyLen * 2;
    if (len + add > size)
        return -1;
    int at = etx - 1;
    memmove(frame + at + add, frame + at, (size_t)(len - at));
    for (unsigned i = 0; i < bodyLen; i++)
        QFCommand::ByteToHex(body[i], (char *)frame + at + 2 * i);
    len += add;
    recheck(frame, len);
    return len;
}

// The marking-code and key-server answers inserted into a 0x25 or 0x9E frame (fiscal mutex
// held). Returns the frame's length, changed or not.
int insertMarkingAnswer(int code, uint8_t *frame, int len, int size)
{
    QFCommand c;
    if (c.SetCmdBuf(frame, (size_t)len) < 0)
        return len;
    c.CalcFields();
    TransportContainer *container = nullptr;
    int n = -1;
    // only a field that is there and empty asks for the answer; an absent one is not empty
    int fields = c.CalcFields();
    if (code == 0x25 && fields >= 1 && c.GetFieldLen(1) == 0 && Oism_getThread() && g.kmContainer) {
        container = g.kmContainer;
        n = Km_exchangeOism(nullptr, container);
    } else if (code == 0x9E && fields >= 2 && c.GetFieldHexB(1) == 4 && c.GetFieldLen(2) == 0 &&
               g.keyContainer) {
        container = g.keyContainer;
        n = Okp_checkMark(nullptr, container);
    }
    if (!container || n <= 0 || !container->body)
        return len;
    unsigned bodyLen = TransportHeader_bodyLength(&container->header);
    if (bodyLen > (unsigned)n)
        bodyLen = (unsigned)n;
    int grown = insertHex(frame, len, size, container->body, bodyLen);
    return grown > 0 ? grown : len;
}

// The date and time of a clock frame into v (day, month, year % 100, hour, minute); false when
// the frame does not hold them.
bool clockFromFrame(const uint8_t *f, int len, int v[5])
{
    if (len < 25)
        return false;
    const int at[5] = {9, 11, 13, 16, 18};
    for (int i = 0; i < 5; i++) {
        uint8_t a = f[at[i]], b = f[at[i] + 1];
        if (a < '0' || a > '9' || b < '0' || b > '9')
            return false;
        v[i] = (a - '0') * 10 + (b - '0');
    }
    return true;
}

// One complete peer command frame of `len` bytes.
void takeFrame(const uint8_t *src, int len)
{
    static uint8_t frame[INPUT_SIZE];
    memcpy(frame, src, (size_t)len);
    int code = hexByteAt(frame, len, 6);
    if (code < 0)
        code = 0;
    // A command that follows an unfinished one replaces it (and whatever it had begun).
    if (g.pending == 0x70 || g.pending == 0x4F || g.pending == 0x42)
        resetPending();
    setPending((uint16_t)code);
    memcpy(g.peerPassword, frame + 1, QF_PASSWORD_LEN);

    Fiscal_lock();
    if (code == 0x42) {
        g.clockValid = clockFromFrame(frame, len, g.clock);
        QFInterface::SendCmdRequest(frame, (size_t)len);
    } else if (code == 0x70) {
        // the header (before) and the stream wait for the service's verdict on the frame
        g.accepted = false;
        g.streamPrinted = false;
        g.savedLen = 0;
        QFInterface::SendCmdRequest(frame, (size_t)len);
    } else if (code == 0x4F) {
        QFCommand c;
        unsigned w = 0, h = 0;
        if (c.SetPacket(frame, (size_t)len) >= 0) {
            w = c.GetFieldHexB(2);
            h = c.GetFieldHexB(3);
        }
        // A logo size starts a logo through the bridge's own print-stream frame, which carries the
        // peer's password: the service's verdict on it decides whether the logo is taken. A frame
        // without a size goes to the service as it is.
        if (w && h) {
            uint8_t print[14];
            print[0] = QF_STX;
            memcpy(print + 1, g.peerPassword, QF_PASSWORD_LEN);
            print[5] = frame[5];
            print[6] = '7';
            print[7] = '0';
            print[8] = QF_FS;
            print[9] = QF_ETX;
            QfFrame_putCheck(print, 9);
            g.logoWidth = w;
            g.logoHeight = h;
            g.savedLen = 0;
            g.accepted = false;
            Sandbox_unlink(kLogoPath);
            QFInterface::SendCmdRequest(print, sizeof print);
        } else {
            QFInterface::SendCmdRequest(frame, (size_t)len);
        }
    } else if ((code == 0x25 || code == 0x9E) && g.marking) {
        int n = insertMarkingAnswer(code, frame, len, (int)sizeof frame);
        QFInterface::SendCmdRequest(frame, (size_t)n);
    } else {
        QFInterface::SendCmdRequest(frame, (size_t)len);
    }
    Fiscal_unlock();

    if (code == 0x4C) {
        QFCommand c;
        if (c.SetPacket(frame, (size_t)len) >= 0)
            g.paramValue = c.GetFieldHexW(1);
    }
}

void printStreamPiece(const uint8_t *p, int k)
{
    Fiscal_lock();
    QFInterface::Print(p, (size_t)k, 10000);
    PrnResponse r;
    QFInterface::GetPrnResponse(&r);
    Fiscal_unlock();
    // the first problem of the stream is its verdict
    if (!g.streamPrinted || (g.streamPrn.state == 0 && g.streamPrn.error == 0))
        g.streamPrn = r;
    g.streamPrinted = true;
}

// Print stream: returns the bytes used, or -1 when more are needed.
int takePrintStream(const uint8_t *p, int avail)
{
    if (avail < 2)
        return -1;
    int k = -1;
    for (int i = 0; i + 1 < avail; i++)
        if (p[i] == ESC && p[i + 1] == ESC) {
            k = i;
            break;
        }
    if (k < 0) {
        if (avail < INPUT_SIZE)
            return -1;
        int n = p[avail - 1] == ESC ? avail - 1 : avail;
        printStreamPiece(p, n);
        g.pendingActivity = nowTick();
        return n;
    }
    if (k > 0)
        printStreamPiece(p, k);
    if (g.savedLen > 0) {
        if (g.streamPrinted && (g.streamPrn.state != 0 || g.streamPrn.error != 0))
            setMainError(g.saved, g.savedLen, g.streamPrn.state == 2 ? 0x19 : 0x28);
        sendToPeer(g.saved, g.savedLen);
    }
    g.savedLen = 0;
    g.streamPrinted = false;
    if (!(Fiscal_getParam1() & FISCAL_PARAM1_HEADER_BEFORE)) {
        QFCommand h;
        if (h.CmdPrintHeader() > 0 && asPeer(h))
            sendService(h.GetCmdBuf(), h.GetCmdBufLen());
    }
    g.pending = 0;
    g.accepted = false;
    return k + 2;
}

// Consumes the input buffer from its start; what is left moves to the front.
void consumeInput()
{
    int pos = 0;
    while (pos < g.inputLen) {
        const uint8_t *p = g.input + pos;
        int avail = g.inputLen - pos;
        int used;
        if (g.pending == 0x4F && g.logoWidth && g.logoHeight) {
            if (!g.accepted)
                break;   // the service's verdict on the logo comes first
            used = takeLogo(p, avail);
            if (used > 0)
                g.pendingActivity = nowTick();
        } else if (p[0] == QF_NAK) {
            sendService(p, 1);
            if (g.pending == 0)
                setPending(PENDING_NAK);
            else
                g.pending = PENDING_NAK;
            used = 1;
        } else if (p[0] == QF_DLE) {
            if (avail < 2)
                break;
            sendService(p, 2);
            if (g.pending == 0)
                setPending((uint16_t)(PENDING_DLE + p[1]));
            else
                g.pending = (uint16_t)(PENDING_DLE + p[1]);
            used = 2;
        } else if (p[0] == QF_STX) {
            int len = avail >= 5 ? frameLength(p, avail) : 0;
            if (len == 0)
                break;
            takeFrame(p, len);
            used = len;
        } else if (g.pending == 0x70) {
            if (!g.accepted)
                break;   // nothing of a stream is printed before the service accepted it
            used = takePrintStream(p, avail);
        } else {
            used = avail;
            for (int i = 1; i < avail; i++)
                if (p[i] == QF_STX || p[i] == QF_DLE || p[i] == QF_NAK) {
                    used = i;
                    break;
                }
        }
        if (used < 0)
            break;
        pos += used;
        if (used == 0)
            break;
    }
    if (pos > 0) {
        memmove(g.input, g.input + pos, (size_t)(g.inputLen - pos));
        g.inputLen -= pos;
    }
}

void peerToService()
{
    if (!g.conn)
        return;
    if (g.inputLen >= INPUT_SIZE)
        g.inputLen = 0;
    int n = g.conn->Recv(g.input + g.inputLen, (unsigned)(INPUT_SIZE - g.inputLen), 0);
    if (n < 0) {
        dropConnection();
        return;
    }
    if (n == 0)
        return;
    g.lastInput = nowTick();
    g.inputLen += n;
    consumeInput();
}

// A pending command whose answer, stream or logo stopped coming is reset after the time-out
// (one that keeps taking bytes after ten of them), so that the background exchange goes on.
void expirePending()
{
    if (g.pending == 0)
        return;
    uint32_t now = OsGetTickCount();
    if ((uint32_t)(now - g.pendingActivity) < g.timeoutMs &&
        (uint32_t)(now - g.pendingSince) < g.timeoutMs * TIMEOUT_CAP_FACTOR)
        return;
    Log_printf("FiscalBridge: command %02X reset after %u ms without its end", (unsigned)(g.pending & 0xFF),
               (unsigned)(now - g.pendingSince));
    resetPending();
}

// ---- 3, 4. Background exchange ------------------------------------------------------------------

bool due(uint32_t last, uint32_t period)
{
    return last == 0 || (uint32_t)(OsGetTickCount() - last) >= period;
}

void backgroundExchange()
{
    if (g.pending != 0)
        return;
    if (Ofd_getThread() && Ofd_poll(nullptr) > 0 &&
        (Fiscal_getWaitingDocs() != 0 || due(g.lastOfd, Ofd_getPeriod()))) {
        Ofd_loadNextDocument(nullptr);
        g.lastOfd = nowTick();
    }
    if (g.marking && Oism_getThread() && Oism_poll(nullptr) > 0 &&
        (Fiscal_getWaitingNotifs() != 0 || due(g.lastOism, Oism_getPeriod()))) {
        Oism_loadNextNotification(nullptr);
        g.lastOism = nowTick();
    }
}

// ---- 5, 6. Endpoint ----------------------------------------------------------------------------

bool peerAllowed(uint32_t addr)
{
    if (!g.restricted)
        return true;
    for (int i = 0; i < g.ruleCount; i++)
        if ((addr & g.rules[i].mask) == g.rules[i].addr)
            return true;
    return false;
}

// The current peer holds the bridge while it is connected and has a command pending or sent
// something within the time-out.
bool peerActive()
{
    if (!g.conn || !g.conn->IsOpen())
        return false;
    return g.pending != 0 || (uint32_t)(OsGetTickCount() - g.lastInput) < g.timeoutMs;
}

// Admission of a new client: from an address the settings name, and, while the current peer is
// active, only from that peer's own address (a cash program that reconnects replaces itself).
int admitPeer(uint32_t addr, void *)
{
    char text[INET_ADDRSTRLEN];
    in_addr a;
    a.s_addr = htonl(addr);
    inet_ntop(AF_INET, &a, text, sizeof text);
    if (!peerAllowed(addr)) {
        Log_printf("FiscalBridge: peer %s refused: not in \"peers\"", text);
        return 0;
    }
    if (addr != g.peerAddr && peerActive()) {
        Log_printf("FiscalBridge: peer %s refused: another peer is active", text);
        return 0;
    }
    g.candidate = addr;
    return 1;
}

// The listening endpoint on the link's address; on every address only when the link's address
// is not one of this host's (a simulated link).
ConnServ *createEndpoint()
{
    ConnServ *e = ConnServ_create(g.host, g.port, g.bindAddr);
    if (!e && g.bindAddr[0] && errno == EADDRNOTAVAIL) {
        Log_printf("FiscalBridge: %s is not an address of this host; listening on every address",
                   g.bindAddr);
        e = ConnServ_create(g.host, g.port, nullptr);
    }
    if (e)
        e->m_requireClientCert = true;
    return e;
}

// "peers": addresses or networks ("192.168.1.20", "192.168.1.0/24") separated by blanks, commas
// or semicolons. Absent or blank: any address. Entries that are not addresses are logged and
// left out (so a list of nothing but such entries admits nobody).
void readPeers(const char *text)
{
    g.ruleCount = 0;
    g.restricted = false;
    if (!text)
        return;
    const char *p = text;
    while (*p) {
        while (*p == ' ' || *p == ',' || *p == ';' || *p == '\t')
            p++;
        if (!*p)
            break;
        char word[40];
        size_t n = 0;
        while (p[n] && p[n] != ' ' && p[n] != ',' && p[n] != ';' && p[n] != '\t')
            n++;
        Str_copy(word, p, n + 1 < sizeof word ? n + 1 : sizeof word);
        p += n;
        g.restricted = true;
        unsigned bits = 32;
        char *slash = strchr(word, '/');
        bool ok = true;
        if (slash) {
            *slash = 0;
            char *end;
            unsigned long b = strtoul(slash + 1, &end, 10);
            ok = slash[1] && !*end && b <= 32;
            bits = (unsigned)b;
        }
        in_addr a;
        if (!ok || inet_pton(AF_INET, word, &a) != 1 || g.ruleCount >= MAX_PEER_RULES) {
            Log_printf("FiscalBridge: \"peers\" entry left out: %s", word);
            continue;
        }
        uint32_t mask = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
        g.rules[g.ruleCount].mask = mask;
        g.rules[g.ruleCount].addr = ntohl(a.s_addr) & mask;
        g.ruleCount++;
    }
}

void keepEndpoint()
{
    if (g.endpoint) {
        ConnSocket *fresh = g.endpoint->GetConnection(g.conn, admitPeer, nullptr);
        if (fresh) {
            dropConnection();
            g.conn = fresh;
            g.peerAddr = g.candidate;
            g.lastInput = nowTick();
            g.inputLen = 0;   // bytes of the old peer are not the new peer's
        }
    }
    if (Conn_getLinkState() == -1) {
        dropConnection();
        delete g.endpoint;
        g.endpoint = nullptr;
    } else if (!g.endpoint) {
        g.endpoint = createEndpoint();
        resetPending();
    }
}

// The pause after a pass: with a peer connected the pass comes every PASS_MS (the service's
// answers to it are looked for that often); without one the thread sleeps on the endpoint and
// the stop signal, and a peer knocking or the stop wakes it at once.
void waitAfterPass()
{
    pollfd fds[3];
    nfds_t n = 0;
    bool peer = g.conn && g.conn->IsOpen();
    if (g.endpoint && g.endpoint->m_fd != -1)
        fds[n++] = {g.endpoint->m_fd, POLLIN, 0};
    if (peer)
        fds[n++] = {g.conn->fd(), POLLIN, 0};
    if (g.wake != -1)
        fds[n++] = {g.wake, POLLIN, 0};
    int ms = peer || g.pending ? PASS_MS : IDLE_PASS_MS;
    if (n == 0)
        OsSleep((unsigned)ms);
    else
        poll(fds, n, ms);
}

}  // namespace

void *FiscalBridge_thread(void *)
{
    for (;;) {
        serviceToPeer();
        peerToService();
        expirePending();
        backgroundExchange();
        keepEndpoint();
        waitAfterPass();
        if (sem_trywait(&g.stop) == 0)
            break;
    }
    return nullptr;
}

// ---- Logo bitmap -------------------------------------------------------------------------------

static void putLe(uint8_t *p, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

int FiscalBridge_logoToBitmap(const char *path, unsigned width, unsigned height)
{
    if (!path || width == 0 || height == 0)
        return -1;
    size_t dataLen = (size_t)width * height * 8;
    uint8_t *data = (uint8_t *)malloc(dataLen);
    if (!data)
        return -1;
    FILE *f = Sandbox_fopen(path, "rb");
    size_t got = f ? fread(data, 1, dataLen, f) : 0;
    if (f)
        fclose(f);
    if (got != dataLen) {
        free(data);
        return -1;
    }
    unsigned pad = (4 - width % 4) % 4;
    unsigned rows = height * 8, cols = width * 8;
    size_t fileSize = (size_t)(width + pad) * rows - pad + 62;
    uint8_t *bmp = (uint8_t *)calloc(1, fileSize);
    if (!bmp) {
        free(data);
        return -1;
    }
    bmp[0] = 'B';
    bmp[1] = 'M';
    putLe(bmp + 2, (uint32_t)fileSize, 4);
    putLe(bmp + 10, 62, 4);
    putLe(bmp + 14, 40, 4);
    putLe(bmp + 18, cols, 4);
    putLe(bmp + 22, rows, 4);
    putLe(bmp + 26, 1, 2);
    putLe(bmp + 28, 1, 2);
    putLe(bmp + 34, ((width + pad) * height + 1) * 8 - pad, 4);
    putLe(bmp + 38, 3780, 4);
    putLe(bmp + 42, 3780, 4);
    bmp[54] = bmp[55] = bmp[56] = 0xFF;   // colour 0 white, colour 1 black (zeros)
    // rows from the bottom up; dot (x, y) is bit 7 - y%8 of byte x*height + y/8
    uint8_t *out = bmp + 62;
    for (unsigned r = 0; r < rows; r++) {
        unsigned y = rows - 1 - r;
        for (unsigned x = 0; x < cols; x++) {
            uint8_t b = data[(size_t)x * height + y / 8];
            if (b & (0x80 >> (y % 8)))
                out[x / 8] |= (uint8_t)(0x80 >> (x % 8));
        }
        out += width + (r + 1 < rows ? pad : 0);
    }
    free(data);
    int rc = Sandbox_writeFileAtomic(path, bmp, fileSize, 0644);   // the fiscal-core service prints it
    free(bmp);
    return rc == 0 ? 0 : -1;
}

// ---- Start and stop ----------------------------------------------------------------------------

int FiscalBridge_start(igUI *ui)
{
    if (g.running)
        return 0;
    const char *port = Settings_getAttr("fiscal_proto", "port");
    unsigned p = port ? Str_toUInt(port) : 0;
    g.port = (uint16_t)(p ? p : (unsigned)FISCAL_BRIDGE_DEFAULT_PORT);
    const char *host = Settings_getAttr("fiscal_proto", "ip");
    Str_copy(g.host, host ? host : "", sizeof g.host);
    g.timeoutMs = (uint32_t)Str_parseTimeout(Settings_getAttr("fiscal_proto", "timeout"), DEFAULT_TIMEOUT_MS);
    readPeers(Settings_getAttr("fiscal_proto", "peers"));
    in_addr linkAddr;
    const char *ip = Conn_getIp();
    Str_copy(g.bindAddr, ip && inet_pton(AF_INET, ip, &linkAddr) == 1 ? ip : "", sizeof g.bindAddr);
    dropConnection();
    resetPending();
    g.inputLen = 0;
    g.lastOfd = g.lastOism = 0;
    g.peerAddr = g.candidate = 0;
    g.endpoint = createEndpoint();
    if (!g.endpoint) {
        Log_problem("fiscal bridge port %u (settings \"fiscal_proto\" \"port\"): cannot listen: %s",
                    (unsigned)g.port, strerror(errno));
        if (ui) {
            char text[128];
            Str_format(text, sizeof text, "FISCAL\nСерверный сокет (%i) не удалось открыть.", (int)g.port);
            MsgBox_show(ui, "ОШИБКА", text, MSGBOX_OK);
        }
        return -1;
    }
    Ofd_start(ui);
    g.marking = Fiscal_isMarkingMode() != 0;
    if (g.marking) {
        Oism_start(ui, nullptr);
        Okp_initServer();
    }
    sem_init(&g.stop, 0, 0);
    g.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (pthread_create(&g.thread, nullptr, FiscalBridge_thread, nullptr) != 0) {
        sem_destroy(&g.stop);
        if (g.wake != -1)
            close(g.wake);
        g.wake = -1;
        delete g.endpoint;
        g.endpoint = nullptr;
        Ofd_stop(nullptr);
        if (g.marking)
            Oism_stop(nullptr);
        return -1;
    }
    g.running = 1;
    return 0;
}

void FiscalBridge_stop(igUI *ui)
{
    if (!g.running)
        return;
    if (ui)
        MsgBox_show(ui, "ПОДОЖДИТЕ", "ОСТАНОВ СЕРВЕРА КОНТРОЛЛЕРА ФН", MSGBOX_VIEW);
    sem_post(&g.stop);
    if (g.wake != -1) {
        uint64_t one = 1;
        ssize_t w = write(g.wake, &one, sizeof one);
        (void)w;
    }
    pthread_join(g.thread, nullptr);
    sem_destroy(&g.stop);
    if (g.wake != -1)
        close(g.wake);
    g.wake = -1;
    g.running = 0;
    dropConnection();
    delete g.endpoint;
    g.endpoint = nullptr;
    Ofd_stop(ui);
    if (g.marking)
        Oism_stop(ui);
}

int FiscalBridge_isRunning() { return g.running; }

unsigned FiscalBridge_getPort() { return g.port; }
