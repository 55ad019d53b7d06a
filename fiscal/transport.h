// Transport of FN messages to the FN's servers (OFD, OISM, AS OKP key server): the 30-byte
// `TransportHeader` in wire layout, the `TransportContainer` (a header and its body, built from
// the answer of an FN command) and the `DeadlineSocket` endpoint record with the one-shot
// exchange `Container_exchange` under a single overall deadline.
//
// No lock is taken here. A DeadlineSocket serves one exchange at a time; the FN commands around
// an exchange take the fiscal mutex themselves.
#pragma once

#include <cstddef>
#include <cstdint>

class igUI;
class QFCommand;

enum { TRANSPORT_HEADER_SIZE = 30 };

// Header kinds (signature and sVersion).
enum TransportKind { TRANSPORT_OFD = 0, TRANSPORT_OISM = 1, TRANSPORT_KEYS = 2 };

// Wire layout: signature 4, sVersion 2 (high byte first), pVersion 2 (high byte first),
// fnNumber 16, bodyLength 2 (low byte first), flags 2 (low first), crc 2 (low first).
struct TransportHeader {
    uint8_t signature[4];
    uint8_t sVersion[2];
    uint8_t pVersion[2];
    uint8_t fnNumber[16];
    uint8_t bodyLength[2];
    uint8_t flags[2];
    uint8_t crc[2];
};
static_assert(sizeof(TransportHeader) == TRANSPORT_HEADER_SIZE, "TransportHeader is 30 bytes");

// Fills a header of the kind: signature and sVersion of the kind, the pVersion given (high byte
// first; the OISM and key-server kinds always 0x0001), the FN serial (OFD: padded with blanks to
// 16 bytes; the other kinds: the first 16 bytes, NUL after a shorter serial), bodyLength,
// flags 0x0014, crc 0. A null serial counts as empty.
void TransportHeader_fill(TransportHeader *h, int kind, unsigned pVersion, const char *fnSerial,
                          unsigned bodyLength);
// bodyLength of a header as it came (low byte first).
unsigned TransportHeader_bodyLength(const TransportHeader *h);
// pVersion for an FFD version number: 2 -> 0x0105, 3 -> 0x0110, any other 0x0120.
unsigned TransportHeader_ofdVersion(int ffd);

// A header with its owned body (bodyLength bytes; null when 0).
struct TransportContainer {
    TransportHeader header;
    uint8_t *body;
};

// A new container from a command just executed without error: answer code 0x24 gives the OISM
// kind, 0x9E the key-server kind, any other code null. The body is answer field 5 decoded from
// hex. Null when the body would be empty or memory runs out. The caller frees it.
TransportContainer *Container_fromCommand(QFCommand *cmd);
// Frees the body and the container; null is accepted.
void Container_free(TransportContainer *c);

enum { DEADLINE_HOST_SIZE = 130 };

// Endpoint of one exchange. Ready when fd is -1 and port, deadlineMs and host are set; address
// may be preset (network order) or 0 (resolved on the first connect and kept).
struct DeadlineSocket {
    int32_t fd;              // first field: the Sock_ helpers take the record itself
    int32_t deadlineMs;      // for the whole exchange, counted from startTick
    uint32_t startTick;
    uint16_t port;
    char host[DEADLINE_HOST_SIZE];
    uint32_t address;        // IPv4, network order; 0 = not resolved yet
};

// deadlineMs minus the time since startTick; 0 once it has passed; 1 when it equals it exactly.
int DeadlineSocket_remaining(const DeadlineSocket *s);
// One connect attempt within the remaining time: 0 connected; nonzero on failure (fd -1 again).
// An incomplete record (port 0, deadline 0, empty host) also sets startTick to 0.
int DeadlineSocket_connect(DeadlineSocket *s);

// One request and one answer over a fresh connection, all within deadlineMs from now. With a UI
// the view-only boxes "Соединение с сервером...", "Обмен с сервером...", "Ответ получен" under
// the title. On success the container holds the server's header and body; the result is the
// answer's bodyLength (0 = an empty answer, which callers count as a failure). -1 on failure:
// when no answer was waited for (no connection, the request not sent, the deadline passed) the
// container is unchanged; otherwise the header is all zeros when the answer's header did not
// arrive whole (the body is then null), else the answer's header with bodyLength cut to what
// arrived of the body (the body holds exactly that); neither may go to the FN. The caller closes the socket (Sock_close) afterwards.
int Container_exchange(igUI *ui, TransportContainer *c, DeadlineSocket *s, const char *title);
