// The controller's firmware channel as the bypass exchange reaches it: the service monitor (XOFF
// gives the prompt '>', 'Q' is echoed) and the update mode (' '), whose receiving side is the
// YMODEM receiver "rb" of lrzsz, started with the channel's bytes on its standard input and
// output and its working folder "data/qf/fwupdate/" (where the received file lands).
//
// Between the program and rb sits a small filter that follows the block framing: it carries
// the faults "ymodem drop N" and "ymodem corrupt N" of "sim/qfcore.faults" (data block N, its
// first sending only, is swallowed or has a byte flipped, so the sender has to repeat it), and it
// sees the end of the batch. When rb ends well, the received image is the new firmware: its
// version is the text after "KFNFW:" on the image's first line when there is one, else the build
// number goes up by one; the controller reports it after rb's last ACK, in the same chunk, and
// stays in the 0x44 state that the service mode clears, as after a real update. While an update
// mode has been entered and not finished ("data/qf/fwupdate/pending"), activation answers -9.
#include "core.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/os/sandbox.h"
#include "platform/qf/qf.h"

namespace {

const char kDir[] = "/data/qf/fwupdate";
const char kPending[] = "/data/qf/fwupdate/pending";

enum { IDLE, MONITOR, UPDATE };
std::atomic<int> g_mode(IDLE);
BypassSender g_send = nullptr;

// the receiver
pid_t g_rb = -1;
int g_toRb = -1, g_fromRb = -1;
std::thread g_reader;
std::mutex g_lock;           // the state the reader shares: g_final, g_client
int g_client = 0;            // the pid answers go to
bool g_final = false;        // the end-of-batch block went to rb

// the filter (main thread)
std::string g_frame;
bool g_sawEot = false;
std::string g_fileName;
int g_dropBlock = 0, g_corruptBlock = 0;

void readFaults()
{
    g_dropBlock = g_corruptBlock = 0;
    FILE *f = Sandbox_fopen("/sim/qfcore.faults", "r");
    if (!f)
        return;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        int n;
        if (sscanf(line, "ymodem drop %d", &n) == 1)
            g_dropBlock = n;
        else if (sscanf(line, "ymodem corrupt %d", &n) == 1)
            g_corruptBlock = n;
    }
    fclose(f);
}

int removeEntry(const char *p, const struct stat *, int, struct FTW *) { return remove(p); }

std::string hostPath(const char *terminal)
{
    char buf[SANDBOX_PATH_MAX];
    return Sandbox_path(terminal, buf, sizeof buf) ? buf : "";
}

// The new version from the received image (see the top of the file).
void installImage(std::string &report)
{
    std::string path = std::string(kDir) + "/" + g_fileName;
    FILE *f = Sandbox_fopen(path.c_str(), "rb");
    char head[64] = "";
    size_t got = 0;
    long size = 0;
    if (f) {
        got = fread(head, 1, sizeof head - 1, f);
        fseek(f, 0, SEEK_END);
        size = ftell(f);
        fclose(f);
    }
    head[got] = 0;
    std::string &v = g_core.fwVersion;
    if (strncmp(head, "KFNFW:", 6) == 0) {
        size_t n = strcspn(head + 6, "\r\n");
        v.assign(head + 6, n < 16 ? n : 16);
    } else if (v.size() > 3) {
        int build = atoi(v.c_str() + v.size() - 3);
        char b[8];
        snprintf(b, sizeof b, "%03d", (build + 1) % 1000);
        v = v.substr(0, v.size() - 3) + b;
    }
    g_core.fwSub = 0x02 | 0x04;
    Store_save();
    char text[160];
    snprintf(text, sizeof text, "\r\nFIRMWARE %s INSTALLED (%ld BYTES)\r\n", v.c_str(), size);
    report += text;
    Core_log("firmware update done: %s, %ld bytes", v.c_str(), size);
}

// Reads rb's output and hands every read to the program as one chunk; after the end of the
// batch the last chunk waits for rb's end and carries the report.
void readerLoop(pid_t rb, int from)
{
    std::string held;
    for (;;) {
        pollfd p = {from, POLLIN, 0};
        int r = poll(&p, 1, 500);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(from, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        std::lock_guard<std::mutex> l(g_lock);
        if (g_final)
            held.append(buf, (size_t)n);
        else if (g_send)
            g_send(g_client, std::string(buf, (size_t)n));
    }
    int status = 0;
    waitpid(rb, &status, 0);
    std::lock_guard<std::mutex> l(g_lock);
    bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && g_final;
    Core_log("YMODEM receiver ended (%s)", ok ? "file received" : "failed");
    if (ok) {
        installImage(held);
        Sandbox_unlink(kPending);
    }
    if (!held.empty() && g_send)
        g_send(g_client, held);
    g_mode = IDLE;
}

void stopReceiver()
{
    if (g_rb > 0)
        kill(g_rb, SIGTERM);
    if (g_toRb >= 0)
        close(g_toRb);
    g_toRb = -1;
    if (g_reader.joinable())
        g_reader.join();
    if (g_fromRb >= 0)
        close(g_fromRb);
    g_fromRb = -1;
    g_rb = -1;
}

// Starts rb in a fresh working folder and waits for its first 'C'. false when it cannot run.
bool startReceiver(int client)
{
    stopReceiver();
    std::string dir = hostPath(kDir);
    struct stat st;
    if (dir.empty() || (stat(dir.c_str(), &st) == 0 && nftw(dir.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS) != 0) ||
        Sandbox_mkdirs(kDir) != 0)
        return false;
    Sandbox_writeFileAtomic(kPending, "1\n", 2, 0600);
    int in[2], out[2];
    if (pipe(in) != 0)
        return false;
    if (pipe(out) != 0) {
        close(in[0]);
        close(in[1]);
        return false;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0)
            dup2(null, 2);
        for (int fd = 3; fd < 256; fd++)
            close(fd);
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        // binary, overwrite, names as sent, quiet, restricted to this folder, 2 s time-outs
        execlp("rb", "rb", "--ymodem", "-b", "-y", "-u", "-q", "-R", "-t", "20", (char *)nullptr);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        return false;
    }
    fcntl(in[1], F_SETFD, FD_CLOEXEC);
    fcntl(out[0], F_SETFD, FD_CLOEXEC);
    g_rb = pid;
    g_toRb = in[1];
    g_fromRb = out[0];
    // rb announces itself with 'C' about a second after its start.
    std::string first;
    for (int i = 0; i < 100 && first.find('C') == std::string::npos; i++) {
        pollfd p = {g_fromRb, POLLIN, 0};
        if (poll(&p, 1, 100) == 1) {
            char buf[64];
            ssize_t n = read(g_fromRb, buf, sizeof buf);
            if (n <= 0)
                break;
            first.append(buf, (size_t)n);
        }
    }
    if (first.find('C') == std::string::npos) {
        stopReceiver();
        return false;
    }
    {
        std::lock_guard<std::mutex> l(g_lock);
        g_client = client;
        g_final = false;
    }
    g_frame.clear();
    g_sawEot = false;
    g_fileName.clear();
    readFaults();
    g_reader = std::thread(readerLoop, g_rb, g_fromRb);
    Core_log("update mode: YMODEM receiver started");
    return true;
}

void toReceiver(const std::string &bytes)
{
    size_t off = 0;
    while (g_toRb >= 0 && off < bytes.size()) {
        ssize_t n = write(g_toRb, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        off += (size_t)n;
    }
}

// One whole frame from the program: faults, the end of the batch, then on to rb.
void frameOut(std::string frame)
{
    unsigned char kind = (unsigned char)frame[0];
    if (kind == 0x04) {
        g_sawEot = true;
    } else if (frame.size() > 3) {
        int n = (unsigned char)frame[1];
        if (n == 0 && !g_sawEot) {
            g_fileName.assign(frame.c_str() + 3, strnlen(frame.c_str() + 3, frame.size() - 3));
            size_t slash = g_fileName.rfind('/');
            if (slash != std::string::npos)
                g_fileName.erase(0, slash + 1);
        } else if (n == 0) {
            std::lock_guard<std::mutex> l(g_lock);
            g_final = true;
        } else if (g_dropBlock > 0 && n == (g_dropBlock & 0xFF)) {
            Core_log("fault: YMODEM block %d dropped", n);
            g_dropBlock = 0;
            return;
        } else if (g_corruptBlock > 0 && n == (g_corruptBlock & 0xFF)) {
            Core_log("fault: YMODEM block %d corrupted", n);
            g_corruptBlock = 0;
            frame[10] ^= 0x5A;
        }
    }
    toReceiver(frame);
}

void updateInput(const uint8_t *bytes, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        if (g_frame.empty() && bytes[i] != 0x01 && bytes[i] != 0x02) {
            frameOut(std::string(1, (char)bytes[i]));
            continue;
        }
        g_frame.push_back((char)bytes[i]);
        size_t want = (unsigned char)g_frame[0] == 0x01 ? 133 : 1029;
        if (g_frame.size() == want) {
            frameOut(g_frame);
            g_frame.clear();
        }
    }
}

} // namespace

void Bypass_setSender(BypassSender send) { g_send = send; }

bool Bypass_updatePending()
{
    struct stat st;
    return Sandbox_stat(kPending, &st) == 0;
}

void Bypass_stop() { stopReceiver(); }

std::vector<std::string> Bypass_input(const uint8_t *bytes, size_t len, int client)
{
    std::vector<std::string> out;
    if (g_mode == UPDATE) {
        // A ' ' between frames enters the update mode again (a sender that started over).
        if (!(g_frame.empty() && len == 1 && bytes[0] == ' ')) {
            {
                std::lock_guard<std::mutex> l(g_lock);
                g_client = client;
            }
            updateInput(bytes, len);
            return out;
        }
    }
    for (size_t i = 0; i < len; i++) {
        switch (bytes[i]) {
        case 0x13:
            g_mode = MONITOR;
            out.push_back("\r\nKFN MONITOR\r\n>");
            break;
        case 'Q':
            out.push_back("Q");
            break;
        case ' ':
            if (!startReceiver(client)) {
                Core_log("update mode: the YMODEM receiver cannot run");
                g_mode = IDLE;
                return out;   // the controller stays silent
            }
            g_mode = UPDATE;
            out.push_back("C");
            out.push_back("C");
            updateInput(bytes + i + 1, len - i - 1);
            return out;
        default:
            break;
        }
    }
    return out;
}
