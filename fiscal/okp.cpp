// Renewal of the FN's verification keys through the AS OKP key server, and the one key-server
// endpoint record of the process: filled from the FN (or the built-in default of the FN's mode),
// used by the key update on the main thread and by the marking-code checks that the fiscal
// bridge relays from its thread.
//
// Locking: the record's own mutex is held only around one exchange with the key server (and
// while the endpoint is rewritten), never around an FN command. The bridge calls Okp_checkMark
// with the fiscal mutex held, so taking the record's mutex while waiting for the fiscal mutex
// would deadlock; the key update therefore runs its FN commands with the record released.
#include "fiscal/okp.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "comms/connprofile.h"
#include "comms/sock.h"
#include "fiscal/fiscal.h"
#include "fiscal/kktinfo.h"
#include "fiscal/transport.h"
#include "foundation/datetime.h"
#include "foundation/str.h"
#include "platform/qf/qf.h"

namespace {

// Built-in key servers, used when the FN names none.
const char *const kProductionEndpoint = "tcp://okp-keys.prod.fn-service.ru:26101";
const char *const kTestEndpoint = "tcp://okp-keys.test.fn-service.ru:31101";

enum { OKP_DEADLINE_MS = 30000, OKP_RESULT_SIZE = 500, OKP_ENDPOINT_MAX = 128 };

// Key update states besides the FN's own errors.
enum {
    OKP_STATE_NOT_BUILT = 113,
    OKP_STATE_NO_CONTAINER = 121,
    OKP_STATE_EXCHANGE = 129,
    OKP_STATE_AGAIN = 160,
};

std::mutex g_lock;   // guards g_server
DeadlineSocket g_server = {-1, OKP_DEADLINE_MS, 0, 0, {0}, 0};
char g_result[OKP_RESULT_SIZE];

// Host and port from "tcp://host:port"; both empty and 0 when the text does not match.
void parseEndpoint(const char *text, char *host, size_t hostSize, unsigned *port)
{
    char h[OKP_ENDPOINT_MAX + 1] = {0};
    unsigned p = 0;
    host[0] = '\0';
    *port = 0;
    if (std::sscanf(text, "tcp://%128[^:]:%u", h, &p) == 2 && p <= 0xFFFF) {
        Str_copy(host, h, hostSize);
        *port = p;
    }
}

// One exchange over the record, which nobody else may use meanwhile; the socket is closed again.
int exchange(igUI *ui, TransportContainer *c, const char *title)
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_server.fd = -1;
    g_server.startTick = 0;
    int n = Container_exchange(ui, c, &g_server, title);
    Sock_close(&g_server);
    return n;
}

// Due state of the update: -1 unknown, 0 no, 1 yes, 2 yes and overdue. Sets *refusal to the
// FN's error text when the FN answered the due question with an error other than "not
// supported"; the update is then not run.
int dueState(igUI *ui, const char **refusal)
{
    int due = -1;
    *refusal = nullptr;
    {
        QFCommand cmd;
        if (cmd.CmdServiceUpdateKeys(0) > 0) {
            int rc = Fiscal_execCommand(nullptr, &cmd, FISCAL_TIMEOUT_COMMAND);
            if (rc == 0)
                due = cmd.GetFieldHexB(5);
            else if (rc != 0x71) {
                // the library's text of the result, also for an exchange that failed
                *refusal = FR_ErrorText(rc);
                return -1;
            }
        }
    }
    if (due != -1)
        return due;
    long age = 100;
    QFCommand cmd;
    if (cmd.CmdServiceUpdateKeys(5) > 0 && Fiscal_execCommand(ui, &cmd, FISCAL_TIMEOUT_COMMAND) == 0) {
        unsigned packed = cmd.GetFieldHexW(5);
        OsDateTime today;
        Time_getOsTime(&today);
        long days = KktInfo_daysSince(packed, today.year, today.month, today.day);
        if (days >= 0)
            age = days;
    }
    return age > 60 ? 2 : age > 14 ? 1 : 0;
}

// One cycle: the FN's request, the exchange, the answer into the FN. The state it ends with.
int updateCycle(igUI *ui)
{
    QFCommand request;
    if (request.CmdServiceUpdateKeys(3) <= 0)
        return OKP_STATE_NOT_BUILT;
    int state = Fiscal_execCommand(nullptr, &request, FISCAL_TIMEOUT_COMMAND);
    if (state != 0)
        return state;
    TransportContainer *c = Container_fromCommand(&request);
    if (!c)
        return OKP_STATE_NO_CONTAINER;
    int n = exchange(ui, c, "Обновление АС ОКП");
    if (n < 1) {
        state = OKP_STATE_EXCHANGE;
    } else {
        QFCommand answer;
        if (answer.CmdServiceUpdateKeys(4, c->body, (size_t)n) <= 0)
            state = OKP_STATE_NOT_BUILT;
        else
            state = Fiscal_execCommand(nullptr, &answer, FISCAL_TIMEOUT_COMMAND);
    }
    Container_free(c);
    return state;
}

}  // namespace

// The endpoint is asked of the FN first and the record rewritten at once afterwards, so that a
// check relayed meanwhile finds the old endpoint rather than an empty one.
void Okp_initServer()
{
    char endpoint[OKP_ENDPOINT_MAX + 1] = {0};
    QFCommand cmd;
    if (cmd.CmdServiceUpdateKeys(1) > 0 && Fiscal_execCommand(nullptr, &cmd, FISCAL_TIMEOUT_NETWORK) == 0) {
        int n = cmd.GetFieldBin(5, endpoint, OKP_ENDPOINT_MAX);
        endpoint[n > 0 ? n : 0] = '\0';
    }
    if (endpoint[0] == '\0')
        Str_copy(endpoint, (Fiscal_getFnMode() & 0x01) ? kProductionEndpoint : kTestEndpoint,
                 sizeof endpoint);
    char host[DEADLINE_HOST_SIZE];
    unsigned port = 0;
    parseEndpoint(endpoint, host, sizeof host, &port);
    std::lock_guard<std::mutex> hold(g_lock);
    Str_copy(g_server.host, host, sizeof g_server.host);
    g_server.port = (uint16_t)port;
    g_server.deadlineMs = OKP_DEADLINE_MS;
}

const char *Okp_getHost()
{
    return g_server.host;
}

unsigned Okp_getPort()
{
    return g_server.port;
}

int Okp_checkMark(igUI *ui, TransportContainer *container)
{
    if (!container)
        return -1;
    return exchange(ui, container, "Проверка КМ");
}

const char *Okp_updateKeys(igUI *ui)
{
    g_result[0] = '\0';
    if ((Fiscal_getDynStatus() & 0x2000) || Fiscal_isAutonomous())
        return nullptr;
    const char *refusal = nullptr;
    int due = dueState(ui, &refusal);
    if (refusal) {
        Str_copy(g_result, refusal, sizeof g_result);
        return g_result;
    }
    if (due == 0)
        return nullptr;

    static const char kStart[] = "Starting the AS OKP key update procedure";
    QFInterface::Log(kStart, (int)(sizeof kStart - 1), 30);
    Okp_initServer();
    int token = Conn_ensureDefault(ui);
    int state;
    do {
        state = updateCycle(ui);
    } while (state == OKP_STATE_AGAIN);
    Conn_routeOrClose(token);

    if (state == 0) {
        Str_copy(g_result, "ОБНОВЛЕНИЕ КЛЮЧЕЙ ПРОВЕРКИ ВЫПОЛНЕНО.   ", sizeof g_result);
    } else {
        const char *head = due == 1 ? "ОБНОВЛЕНИЕ КЛЮЧЕЙ ПРОВЕРКИ НЕ ВЫПОЛНЕНО."
                                    : "ОБНОВЛЕНИЕ КЛЮЧЕЙ ПРОВЕРКИ НЕ ВЫПОЛНЕНО.ОБРАТИТЕСЬ В СЛУЖБУ "
                                      "ТЕХНИЧЕСКОЙ ПОДДЕРЖКИ.";
        Str_format(g_result, sizeof g_result, "%s|Ошибка обновления: %s", head,
                   FR_ErrorText(state & 0xFF));
    }
    return g_result;
}
