// bench-floor: the floors that scripts/bench measures the terminal against. Listens on a
// loopback port and serves one client at a time with the terminal's plain framing (a document
// ends with one NUL byte):
//   bench-floor echo PORT   sends every request back as it came
//   bench-floor xml PORT    parses each request with Mini-XML (opaque callback, as the terminal
//                           does), builds a "HELLO"-sized answer tree, writes it with Mini-XML
//                           and sends it with its NUL
// Prints "ready" on standard output once it listens; ends when standard input closes or on
// SIGTERM.
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mxml.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool sendAll(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

void addText(mxml_node_t *parent, const char *name, const char *text)
{
    mxmlNewOpaque(mxmlNewElement(parent, name), text);
}

// The Mini-XML floor: what a server of this protocol cannot avoid for one request.
bool answerXml(int fd, const char *request)
{
    mxml_node_t *tree = mxmlLoadString(nullptr, request, MXML_OPAQUE_CALLBACK);
    const char *id = "0";
    if (tree)
        if (mxml_node_t *e = mxmlFindPath(tree, "REQUEST/ID"))
            if (const char *t = mxmlGetOpaque(e))
                id = t;
    mxml_node_t *xml = mxmlNewXML("1.0");
    mxml_node_t *hello = mxmlNewElement(xml, "HELLO");
    addText(hello, "ID", id);
    addText(hello, "TD", "1200 191226");
    addText(hello, "PROG", "ZENTROVA");
    addText(hello, "VERSION", "3.2.2 Dec 19 2026");
    addText(hello, "FR", "0000000001");
    mxml_node_t *scr = mxmlNewElement(hello, "SCR");
    mxmlElementSetAttr(scr, "w", "240");
    mxmlElementSetAttr(scr, "h", "320");
    mxmlElementSetAttr(scr, "cw", "240");
    mxmlElementSetAttr(scr, "ch", "300");
    mxmlElementSetAttr(scr, "touch", "0");
    mxmlSetWrapMargin(0);
    char *text = mxmlSaveAllocString(xml, MXML_NO_CALLBACK);
    bool ok = text && sendAll(fd, text, strlen(text) + 1);
    free(text);
    mxmlDelete(xml);
    if (tree)
        mxmlDelete(tree);
    return ok;
}

void serve(int fd, bool xml)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string pending;
    char buf[16384];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return;
        pending.append(buf, (size_t)n);
        size_t nul;
        while ((nul = pending.find('\0')) != std::string::npos) {
            bool ok = xml ? answerXml(fd, pending.c_str()) : sendAll(fd, pending.data(), nul + 1);
            if (!ok)
                return;
            pending.erase(0, nul + 1);
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3 || (strcmp(argv[1], "echo") != 0 && strcmp(argv[1], "xml") != 0)) {
        fprintf(stderr, "usage: bench-floor echo|xml PORT\n");
        return 2;
    }
    bool xml = strcmp(argv[1], "xml") == 0;
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons((uint16_t)atoi(argv[2]));
    if (ls < 0 || bind(ls, (const sockaddr *)&sa, sizeof sa) != 0 || listen(ls, 4) != 0) {
        perror("bench-floor");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    for (;;) {
        pollfd p[2] = {{ls, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (poll(p, 2, -1) < 0)
            continue;
        if (p[1].revents) {
            char c;
            if (read(STDIN_FILENO, &c, 1) <= 0)
                return 0;
        }
        if (p[0].revents & POLLIN) {
            int c = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                serve(c, xml);
                close(c);
            }
        }
    }
}
