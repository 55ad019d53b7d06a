// Input of the simulated GUI toolkit: one event queue fed by the in-process calls of tests, by
// the FIFO "sim/keys" of the sandbox (one event a line) and, in interactive mode, by the keyboard
// of the controlling terminal (raw mode, restored when the toolkit stops or the process ends).
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "platform/ig/ig_sim.h"
#include "platform/os/os.h"
#include "platform/os/sandbox.h"

namespace {

// LINE_MAX_BYTES limits what is kept of one FIFO line; BACK_MENU_STATE is the state queued when
// the terminal sends Esc O Q.
enum { LINE_MAX_BYTES = 4096, BACK_MENU_STATE = 0x222 };

igInputMode g_mode = IG_INPUT_AUTO;
// Keys and states share this queue, so they come out in the order they arrived, whichever source
// they came from.
std::deque<igsim::InEvent> g_queue;

int g_fifo = -1;        // read end of sim/keys
int g_fifoKeep = -1;    // our own write end, so that reads never see an end of file
std::string g_fifoLine; // a line not yet complete

bool g_tty = false;     // the terminal is in raw mode and read
struct termios g_saved;
bool g_atexit = false;
std::string g_ttyBytes; // an escape sequence or UTF-8 character not yet complete

void pushKey(uint8_t key) { g_queue.push_back({IG_EVENT_KEY, key, 0}); }

// Runs both from inputClose and at process exit; g_tty makes a second call do nothing.
void restoreTerminal()
{
    if (g_tty) {
        tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
        g_tty = false;
    }
}

// One key event is queued for each converted byte; zero bytes are skipped.
void pushUtf8(const std::string &utf8)
{
    for (char c : igsim::toCp1251(utf8))
        if (c)
            pushKey((uint8_t)c);
}

// Drains the non-blocking FIFO. A line split between writes waits in g_fifoLine until its newline
// comes, perhaps in a later call.
void readFifo()
{
    if (g_fifo < 0)
        return;
    char buf[1024];
    ssize_t n;
    while ((n = read(g_fifo, buf, sizeof buf)) > 0) {
        for (ssize_t i = 0; i < n; i++) {
            if (buf[i] == '\n') {
                igsim::pushLine(g_fifoLine.c_str());
                g_fifoLine.clear();
            } else if (g_fifoLine.size() < LINE_MAX_BYTES) {
                // Bytes past the limit are dropped up to the next newline, so the start of the
                // following line is still found.
                g_fifoLine.push_back(buf[i]);
            }
        }
    }
}

// Length of a UTF-8 sequence from its first byte (1 for anything else).
size_t utf8Length(uint8_t c)
{
    return c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
}

// Takes complete items off the front of g_ttyBytes and queues their events. An unfinished sequence
// or character stays there, and the next read appends to it.
void parseTty()
{
    std::string &b = g_ttyBytes;
    while (!b.empty()) {
        const uint8_t c = (uint8_t)b[0];
        if (c == 27) {
            if (b.size() == 1) { // a lone Esc
                pushKey(IG_KEY_ESC);
                b.erase(0, 1);
                continue;
            }
            if (b.size() < 3)
                return; // wait for the rest of the sequence
            const char a = b[1], k = b[2];
            size_t used = 3;
            if (a == '[' && k == 'A')
                pushKey(IG_KEY_UP);
            else if (a == '[' && k == 'B')
                pushKey(IG_KEY_DOWN);
            else if (a == '[' && k == 'C')
                pushKey(IG_KEY_RIGHT);
            else if (a == '[' && k == 'D')
                pushKey(IG_KEY_LEFT);
            else if (a == 'O' && k == 'P')
                pushKey(IG_KEY_MENU);
            else if (a == 'O' && k == 'Q') {
                // The state is followed at once by 0, so one key press queues both the change and
                // its release.
                g_queue.push_back({IG_EVENT_STATE, 0, BACK_MENU_STATE});
                g_queue.push_back({IG_EVENT_STATE, 0, 0});
            } else if (a != '[' && a != 'O') {
                // Only the Esc is consumed; what follows is parsed as ordinary input, so Esc a b
                // gives the keys Esc, a and b.
                pushKey(IG_KEY_ESC);
                used = 1;
            } else {
                // another sequence: skip up to its final byte
                size_t i = 2;
                // Esc [ 5 ~ steps over the 5 and stops at ~ (0x7E), so all 4 bytes are removed and
                // no event is queued.
                while (i < b.size() && ((uint8_t)b[i] < 0x40 || (uint8_t)b[i] > 0x7E))
                    i++;
                if (i >= b.size())
                    return;
                used = i + 1;
            }
            b.erase(0, used);
        } else if (c == '\r' || c == '\n') {
            pushKey(IG_KEY_ENTER);
            b.erase(0, 1);
        } else if (c == 127 || c == 8) {
            pushKey(IG_KEY_BACKSPACE);
            b.erase(0, 1);
        } else if (c >= 0x80) {
            // A stray continuation byte counts as length 1, so it cannot hold up the bytes behind
            // it.
            const size_t len = utf8Length(c);
            if (b.size() < len)
                return;
            pushUtf8(b.substr(0, len));
            b.erase(0, len);
        } else {
            // Other control codes, such as Tab, are removed without an event.
            if (c >= 0x20)
                pushKey(c);
            b.erase(0, 1);
        }
    }
}

void readTty()
{
    if (!g_tty)
        return;
    char buf[256];
    ssize_t n;
    bool got = false;
    // Everything available is collected before parsing, so a sequence that straddles two reads of
    // buf is seen whole.
    while ((n = read(STDIN_FILENO, buf, sizeof buf)) > 0) {
        g_ttyBytes.append(buf, (size_t)n);
        got = true;
    }
    if (got)
        parseTty();
    else if (g_ttyBytes == "\x1b") // Esc alone, nothing followed
        parseTty();
}

} // namespace

namespace igsim {

igInputMode inputMode() { return g_mode; }

bool interactive()
{
    if (g_mode != IG_INPUT_AUTO)
        return false;
    const char *h = getenv("VODUVIR_HEADLESS");
    if (h && strcmp(h, "1") == 0)
        return false;
    return isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
}

// Opens whichever sources are not open yet, so repeated calls leave existing ones alone. In modes
// other than IG_INPUT_AUTO it opens nothing.
void inputOpen()
{
    if (g_mode != IG_INPUT_AUTO)
        return;
    if (g_fifo < 0 && *Sandbox_root()) {
        Sandbox_mkdirs("/sim");
        char path[SANDBOX_PATH_MAX];
        if (Sandbox_path("/sim/keys", path, sizeof path)) {
            struct stat st;
            if (stat(path, &st) != 0)
                mkfifo(path, 0600);
            // The path is checked again because something other than a FIFO may already be there;
            // that is left untouched and not opened.
            if (stat(path, &st) == 0 && S_ISFIFO(st.st_mode)) {
                // The read end must come first: a non-blocking open for writing fails while a FIFO
                // has no reader.
                g_fifo = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                if (g_fifo >= 0)
                    g_fifoKeep = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            }
        }
    }
    if (!g_tty && interactive() && tcgetattr(STDIN_FILENO, &g_saved) == 0) {
        struct termios raw = g_saved;
        // Without ICANON bytes arrive before Enter is pressed, and without ICRNL Enter arrives as
        // '\r', which parseTty accepts. ISIG stays as it was, so Ctrl-C can still interrupt.
        raw.c_lflag &= (tcflag_t) ~(ICANON | ECHO);
        raw.c_iflag &= (tcflag_t) ~(ICRNL | IXON);
        // With both at 0 a read returns immediately, with 0 bytes when nothing was typed; that
        // ends the loop in readTty.
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) {
            g_tty = true;
            // The handler is registered once, however often the terminal is closed and reopened.
            if (!g_atexit) {
                atexit(restoreTerminal);
                g_atexit = true;
            }
        }
    }
}

// Gives the terminal back but keeps the FIFO open and the queued events in place; inputCloseAll
// also closes both FIFO ends.
void inputClose()
{
    restoreTerminal();
    g_ttyBytes.clear();
}

void inputCloseAll()
{
    inputClose();
    if (g_fifoKeep >= 0)
        close(g_fifoKeep);
    if (g_fifo >= 0)
        close(g_fifo);
    g_fifo = g_fifoKeep = -1;
    g_fifoLine.clear();
}

void inputPump()
{
    readFifo();
    readTty();
}

// Only waits, for at most ms unless a signal restarts the poll; inputPump must run afterwards to
// turn the input into events.
void inputWait(unsigned ms)
{
    struct pollfd fds[2];
    int n = 0;
    if (g_fifo >= 0)
        fds[n++] = {g_fifo, POLLIN, 0};
    if (g_tty)
        fds[n++] = {STDIN_FILENO, POLLIN, 0};
    if (n == 0) {
        OsSleep(ms);
        return;
    }
    int r;
    do
        r = poll(fds, (nfds_t)n, (int)ms);
    while (r < 0 && errno == EINTR);
}

int inputFds(int *fds, int max)
{
    int n = 0;
    if (g_fifo >= 0 && n < max)
        fds[n++] = g_fifo;
    if (g_tty && n < max)
        fds[n++] = STDIN_FILENO;
    return n;
}

bool queuePop(InEvent *ev)
{
    if (g_queue.empty())
        return false;
    *ev = g_queue.front();
    g_queue.pop_front();
    return true;
}

bool queueEmpty() { return g_queue.empty(); }

// Removes the state events in order, handing each to fn, and leaves the rest in sequence: key 5,
// state 1, key 6 becomes key 5, key 6. fn must not add to the queue, since push_back invalidates
// the iterator held here.
void queueTakeStates(void (*fn)(const InEvent &))
{
    for (auto it = g_queue.begin(); it != g_queue.end();) {
        if (it->flags & IG_EVENT_STATE) {
            InEvent ev = *it;
            it = g_queue.erase(it);
            fn(ev);
        } else {
            ++it;
        }
    }
}

void queuePush(const InEvent &ev) { g_queue.push_back(ev); }
void queueClear() { g_queue.clear(); }

// Accepts "text ...", "state N" or a bare key code, and returns -1 without queuing anything if the
// line is none of these.
int pushLine(const char *line)
{
    if (!line)
        return -1;
    std::string s = line;
    if (!s.empty() && s.back() == '\r')
        s.pop_back();
    if (s.compare(0, 5, "text ") == 0) {
        pushUtf8(s.substr(5));
        return 0;
    }
    if (s.compare(0, 6, "state ") == 0) {
        const char *v = s.c_str() + 6;
        char *end = nullptr;
        // strtoul reports overflow only through errno and does not clear it on success. Base 0
        // means "state 0x10" gives 16 and "state 010" gives 8.
        errno = 0;
        unsigned long w = strtoul(v, &end, 0);
        if (end == v || *end || errno)
            return -1;
        g_queue.push_back({IG_EVENT_STATE, 0, (uint32_t)w});
        return 0;
    }
    const char *v = s.c_str();
    char *end = nullptr;
    long k = strtol(v, &end, 10);
    // An empty line, trailing characters and codes outside 0 to 255 are refused: "65" queues key
    // 65, "256" returns -1.
    if (end == v || *end || k < 0 || k > 255)
        return -1;
    pushKey((uint8_t)k);
    return 0;
}

} // namespace igsim

// Sources already open stay open and are still read; the mode matters when inputOpen or
// interactive is next called.
void igSim_setInputMode(igInputMode mode) { g_mode = mode; }

void igSim_pushKey(uint8_t key) { pushKey(key); }

// Bytes are queued as they are, without the conversion igSim_pushText does; a null pointer queues
// nothing.
void igSim_pushKeys(const char *cp1251)
{
    for (const char *p = cp1251; p && *p; p++)
        pushKey((uint8_t)*p);
}

void igSim_pushText(const char *utf8)
{
    if (utf8)
        pushUtf8(utf8);
}

void igSim_pushState(uint32_t state) { g_queue.push_back({IG_EVENT_STATE, 0, state}); }

int igSim_pushLine(const char *line) { return igsim::pushLine(line); }

int igSim_queueSize() { return (int)g_queue.size(); }

void igSim_clearQueue() { g_queue.clear(); }
