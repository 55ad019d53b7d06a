// The UDP announcer: its settings, the announcement datagram and the worker thread that sends it
// while the link is up. The main loop starts it after the link comes up and stops it before the
// link goes down; the session stops and restarts it around the service menu.
#include "session/udp.h"

#include "comms/conn.h"
#include "comms/sock.h"
#include "fiscal/fiscal.h"
#include "foundation/datetime.h"
#include "foundation/settings.h"
#include "foundation/str.h"
#include "platform/os/os.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Version of the program as the announcement reports it.
const unsigned PROG_VERSION[3] = {3, 2, 2};

enum { PASS_SLEEP_MS = 200, MAX_SLEEP_MS = 1000, TERMINAL_SERIAL_SIZE = 64 };

// The announcer's own copy of its settings, set by Udp_start before the thread starts.
struct UdpConfig {
    in_addr_t addr;        // network byte order
    uint16_t port;
    unsigned intervalMs;
};
UdpConfig g_cfg = {INADDR_BROADCAST, UDP_DEFAULT_PORT, UDP_DEFAULT_INTERVAL_MS};

char g_terminalSerial[TERMINAL_SERIAL_SIZE]; // "ro.fac.sn", read when the thread starts
pthread_t g_thread;
bool g_running = false;
sem_t g_stop;

// Copies text (cut to leave room for `after` more bytes) and its NUL at pos.
void putText(char *buf, size_t &pos, const char *text, size_t after)
{
    size_t room = UDP_ANNOUNCE_MAX - pos - after - 1;
    size_t n = Str_len(text);
    if (n > room)
        n = room;
    if (n)
        memcpy(buf + pos, text, n);
    pos += n;
    buf[pos++] = '\0';
}

// The datagram into buf (UDP_ANNOUNCE_MAX bytes); returns its length.
size_t buildAnnounce(char *buf)
{
    char version[64];
    Str_format(version, sizeof version, "%u.%u.%u %s", PROG_VERSION[0], PROG_VERSION[1], PROG_VERSION[2],
               Build_dateText());
    char client[16];
    Str_format(client, sizeof client, "%i", Conn_isClientMode());
    size_t pos = 0;
    putText(buf, pos, Fiscal_getKktSerial(), 4);
    putText(buf, pos, g_terminalSerial, 3);
    putText(buf, pos, version, 2);
    putText(buf, pos, client, 1);
    buf[pos++] = '\0';
    return pos;
}

// A UDP socket for the configured destination, or -1.
int openSocket()
{
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return -1;
    if (g_cfg.addr == INADDR_BROADCAST) {
        int on = 1;
        setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    }
    return sock;
}

void *Udp_thread(void *)
{
    OsRegGetValue("ro.fac.sn", g_terminalSerial, sizeof g_terminalSerial);
    uint32_t lastSend = 0;
    bool sent = false; // the first datagram leaves at once, whatever the tick count
    int sock = -1;
    do {
        uint32_t now = OsGetTickCount();
        if (!sent || (uint32_t)(now - lastSend) >= g_cfg.intervalMs) {
            if (Conn_getLinkState() == -1) {
                if (sock >= 0) {
                    close(sock);
                    sock = -1;
                }
            } else {
                if (sock < 0)
                    sock = openSocket();
                if (sock >= 0) {
                    Udp_sendAnnounce(sock);
                    lastSend = now;
                    sent = true;
                }
            }
        }
        // Sleeps on the stop semaphore until the next announcement is due (at most a second,
        // so that a link that comes back is seen soon); Udp_stop wakes it at once.
        uint32_t wait = MAX_SLEEP_MS;
        if (sent) {
            uint32_t since = OsGetTickCount() - lastSend;
            wait = since >= g_cfg.intervalMs ? 0 : g_cfg.intervalMs - since;
            if (wait > MAX_SLEEP_MS)
                wait = MAX_SLEEP_MS;
        }
        if (Sem_waitMs(&g_stop, wait ? wait : (uint32_t)PASS_SLEEP_MS))
            break;
    } while (true);
    if (sock >= 0)
        close(sock);
    return nullptr;
}

// Reads section "udpservice" into g_cfg; false when the section is missing.
bool readSettings()
{
    mxml_node_t *section = Settings_findNode("udpservice");
    if (!section)
        return false;
    const char *port = mxmlElementGetAttr(section, "port");
    uint16_t value = port ? (uint16_t)Str_toUInt(port) : 0;
    g_cfg.port = value ? value : (uint16_t)UDP_DEFAULT_PORT;

    const char *ip = mxmlElementGetAttr(section, "ip");
    if (Str_notEmpty(ip))
        g_cfg.addr = inet_addr(ip);

    const char *timeout = mxmlElementGetAttr(section, "timeout");
    long ms = timeout ? strtol(timeout, nullptr, 10) : (long)UDP_DEFAULT_INTERVAL_MS;
    g_cfg.intervalMs = ms < UDP_MIN_INTERVAL_MS ? (unsigned)UDP_MIN_INTERVAL_MS : (unsigned)ms;
    return true;
}

} // namespace

int Udp_start()
{
    Udp_stop();
    if (!readSettings())
        return -1;
    if (sem_init(&g_stop, 0, 0) != 0)
        return -1;
    int rc = pthread_create(&g_thread, nullptr, Udp_thread, nullptr);
    if (rc != 0) {
        sem_destroy(&g_stop);
        return rc;
    }
    g_running = true;
    return 0;
}

void Udp_stop()
{
    if (!g_running)
        return;
    sem_post(&g_stop);
    pthread_join(g_thread, nullptr);
    sem_destroy(&g_stop);
    g_running = false;
}

int Udp_sendAnnounce(int sock)
{
    char buf[UDP_ANNOUNCE_MAX];
    size_t len = buildAnnounce(buf);
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(g_cfg.port);
    to.sin_addr.s_addr = g_cfg.addr;
    return (int)sendto(sock, buf, len, MSG_NOSIGNAL, (struct sockaddr *)&to, sizeof to);
}
