// The card front end: finding the installed card program, the one card module object, the wrapped
// operations with their wait boxes and network bracket, and the payment log "card.log".
#include "payments/card.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "comms/conn.h"
#include "comms/connprofile.h"
#include "fiscal/prn.h"
#include "foundation/datetime.h"
#include "foundation/settings.h"
#include "foundation/str.h"
#include "platform/os/os_apps.h"
#include "platform/os/sandbox.h"
#include "platform/qf/qf.h"
#include "foundation/path.h"
#include "ui/msgbox.h"

namespace {

// Front-end state: one set per process, main thread (the log flag is also read by Card_log).
CardModule *g_module = nullptr;
int g_kind = CARD_KIND_NONE;
int g_netMode = 0;
// Set from the settings in Card_init before the module is created, so output of the creation
// itself already follows the new setting.
volatile int g_logFlag = 0;
// What Card_prepareNetwork learned about the connection, kept for the matching
// Card_restoreNetwork. There is one slot, so the two calls must alternate and never nest.
int g_token = 0;
char g_appId[64];
char g_info[256];

const char kAttention[] = "ВНИМАНИЕ";
const char kPrinting[] = "ИДЕТ ПЕЧАТЬ ДОКУМЕНТА КАРТОЧНОГО МОДУЛЯ";
const char kNoModule[] = "МОДУЛЬ РАБОТЫ С КАРТАМИ ОТСУТСТВУЕТ";
const char kNoPayment[] =
    "ОПЛАТА КАРТОЙ НЕ ПОДДЕРЖИВАЕТСЯ\n\nНЕ УСТАНОВЛЕН МОДУЛЬ ПОДДЕРЖКИ ПЛАТЕЖНЫХ КАРТ";

// The update script runner of Card_setScriptHook; null: no script to run.
CardScriptHook g_scriptHook = nullptr;

void runScript(igUI *ui)
{
    if (g_scriptHook)
        g_scriptHook(ui, nullptr);
}

void showWait(igUI *ui)
{
    MsgBox_show(ui, "ПОДОЖДИТЕ", "ОБРАЩЕНИЕ К КАРТОЧНОМУ МОДУЛЮ", MSGBOX_VIEW);
}

}  // namespace

// Replaces the earlier hook; null switches the script step off.
void Card_setScriptHook(CardScriptHook hook)
{
    g_scriptHook = hook;
}

int Card_getModuleType() { return g_kind; }
// Points at the static buffer that the next Card_findModule rewrites, so a caller that needs the
// text longer copies it.
const char *Card_getModuleInfo() { return g_info; }
const char *Card_getAppId() { return g_appId; }
int Card_getNetworkMode() { return g_netMode; }
int Card_getLogFlag() { return g_logFlag; }

// Takes the first record whose Id matches exactly, in the order OsGetAppInfo lists them: with
// UNIPOS listed ahead of SBER, UNIPOS is chosen. A match also fills g_appId, g_info and the
// default network mode, which Card_init may override afterwards.
int Card_findModule(igUI *ui)
{
    g_info[0] = '\0';
    const char *search = "ПОИСК МОДУЛЯ КАРТОЧНЫХ ОПЕРАЦИЙ";
    if (MsgBox_showEx(ui, kAttention, search, MSGBOX_OK | MSGBOX_CANCEL, 750, nullptr) ==
        MSGBOX_RESULT_CANCEL)
        return CARD_KIND_NONE;
    MsgBox_show(ui, kAttention, search, MSGBOX_VIEW);

    // Static, so the table takes no stack space, but its contents are shared by all calls of this
    // function.
    static OsAppInfo records[32];
    int count = OsGetAppInfo(records, 32);
    if (count <= 1) return CARD_KIND_NONE;
    for (int i = 0; i < count; i++) {
        int kind = CARD_KIND_NONE, mode = 0;
        if (strcmp(records[i].Id, "SBER") == 0) {
            kind = CARD_KIND_SBER;
            mode = CARD_NET_ACTIVE;
        } else if (strcmp(records[i].Id, "UNIPOS") == 0) {
            kind = CARD_KIND_UNIPOS;
            mode = CARD_NET_PASSIVE;
        } else {
            continue;
        }
        Str_copy(g_appId, records[i].Id, sizeof g_appId);
        Str_format(g_info, sizeof g_info, "%s (%s) %s", records[i].Name, records[i].Version,
                   records[i].Info);
        g_netMode = mode;
        return kind;
    }
    return CARD_KIND_NONE;
}

// The order matters: the old object goes first, the search sets the default network mode, the
// settings override it, and only then is the module created inside the network bracket that
// depends on that mode.
int Card_init(igUI *ui)
{
    // The modules keep their state process-wide (a running card program stays known): the
    // object of an earlier run goes before the new search.
    delete g_module;
    g_module = nullptr;
    mxml_node_t *section = Settings_findNode("cardmodule");
    const char *disable = section ? Settings_getAttr("cardmodule", "disable") : nullptr;
    // CARD_KIND_OFF is sticky: once set, later calls return here without a search, whatever the
    // settings then say. The attribute is read as a number, so "1" disables while "0" or a word
    // does not.
    if (g_kind == CARD_KIND_OFF || (disable && disable[0] && atoi(disable) != 0)) {
        g_kind = CARD_KIND_OFF;
        return g_kind;
    }

    g_kind = Card_findModule(ui);
    if (section) {
        // The setting wins over the mode the search chose: SBER starts as active, and
        // mode="passive" makes it passive. Any other word leaves the found mode alone.
        const char *mode = Settings_getAttr("cardmodule", "mode");
        if (mode && Str_caseCmp(mode, "passive") == 0)
            g_netMode = CARD_NET_PASSIVE;
        else if (mode && Str_caseCmp(mode, "active") == 0)
            g_netMode = CARD_NET_ACTIVE;
        const char *log = Settings_getAttr("cardmodule", "log");
        g_logFlag = log ? atoi(log) : 0;
    }

    if (g_kind == CARD_KIND_SBER || g_kind == CARD_KIND_UNIPOS) {
        Card_prepareNetwork(ui);
        g_module = g_kind == CARD_KIND_SBER ? CardSber_create(ui, section)
                                            : CardUniPos_create(ui, section);
        Card_restoreNetwork(ui);
    }
    runScript(ui);
    return g_kind;
}

// Opens the bracket around a module call. Passive mode makes sure the default connection exists
// and keeps the returned token; active mode notes whether a connection is up and closes it for the
// duration of the call. In any other mode nothing is touched.
void Card_prepareNetwork(igUI *ui)
{
    if (g_netMode == CARD_NET_PASSIVE) {
        g_token = Conn_ensureDefault(ui);
    } else if (g_netMode == CARD_NET_ACTIVE) {
        g_token = Conn_isUp();
        if (g_token == 1) Conn_close();
    }
}

void Card_restoreNetwork(igUI *ui)
{
    if (g_netMode == CARD_NET_PASSIVE) {
        Conn_routeOrClose(g_token);
    } else if (g_netMode == CARD_NET_ACTIVE) {
        // Reopens only what Card_prepareNetwork closed; a connection that was down before the call
        // stays down.
        if (g_token == 1) Conn_open(ui, Conn_getName());
    }
}

void Card_serviceMenu(igUI *ui)
{
    if (!g_module) {
        MsgBox_show(ui, kAttention, kNoModule, MSGBOX_OK);
    } else {
        showWait(ui);
        Card_prepareNetwork(ui);
        g_module->ServiceMenu(ui);
        Card_restoreNetwork(ui);
    }
    runScript(ui);
}

// Returns the module's own result, or -1 when no module ran. The script runs on all three paths,
// even with cards switched off.
int Card_reconcile(igUI *ui)
{
    int rc;
    if (g_kind == CARD_KIND_OFF) {
        rc = -1;  // nothing was reconciled: not a success, though no box is shown
    } else if (!g_module) {
        MsgBox_show(ui, kAttention, kNoModule, MSGBOX_OK);
        rc = -1;
    } else {
        showWait(ui);
        Card_prepareNetwork(ui);
        rc = g_module->Reconcile(ui);
        Card_restoreNetwork(ui);
    }
    runScript(ui);
    return rc;
}

int Card_operation(igUI *ui, const char *amount, int operation, int cancel, char *outAmount,
                   char *card, char *ref, char *auth, char *rrn, char *trans, char *flag)
{
    if (!g_module) {
        MsgBox_show(ui, kAttention, kNoPayment, MSGBOX_OK);
        return -1;
    }
    showWait(ui);
    Card_prepareNetwork(ui);
    // The module takes 16-bit codes, so only the low 16 bits of operation and cancel reach it.
    int rc = g_module->Operation(ui, amount, (uint16_t)operation, (uint16_t)cancel, outAmount, card,
                                 ref, auth, rrn, trans, flag);
    Card_restoreNetwork(ui);
    return rc;
}

int Card_exchange(igUI *ui, SAproto *msg, int networkDone)
{
    if (!g_module) {
        MsgBox_show(ui, kAttention, kNoPayment, MSGBOX_OK);
        return -1;
    }
    // A caller already inside the bracket passes networkDone nonzero. A second prepare in active
    // mode would find the connection closed and overwrite g_token, and the outer restore would
    // then not reopen it.
    if (!networkDone) Card_prepareNetwork(ui);
    int rc = g_module->Exchange(ui, msg);
    if (!networkDone) Card_restoreNetwork(ui);
    return rc;
}

int Card_printPendingSlip()
{
    return g_module ? g_module->PrintPendingSlip() : -1;
}

void Card_printSlip(igUI *ui, int extraCopies, int keepFile, int promptMode)
{
    if (g_module) g_module->PrintSlip(ui, extraCopies, keepFile, promptMode);
}

// Repeats the whole print, header step included, until it succeeds, the printer reports closed, or
// the user declines. Running out of paper offers no refusal: the box has only OK and the print
// starts again.
bool Card_printBitmap(igUI *ui, const char *path)
{
    for (;;) {
        Prn_headerBeforeDoc();
        int state = 0;
        int rc = Prn_printBitmap(ui, kPrinting, path, &state);
        if (rc == 0) {
            Prn_headerAfterDoc();
            return true;
        }
        if (rc == FISCAL_PRN_CLOSED)
            return false;
        if (rc == FISCAL_PRN_PRINTER_ERROR && state == 2) {
            MsgBox_show(ui, "ОШИБКА", "ЗАКОНЧИЛАСЬ БУМАГА!\nУСТАНОВИТЕ, ЧТОБЫ ПРОДОЛЖИТЬ!", MSGBOX_OK);
            continue;
        }
        char msg[160];
        Str_format(msg, sizeof msg, "ПРИ ПЕЧАТИ ДОКУМЕНТА ПРОИЗОШЛА ОШИБКА %i[%i]\nПОВТОРИТЬ ПОПЫТКУ ПЕЧАТИ?", rc, state);
        if (MsgBox_show(ui, "ОШИБКА", msg, MSGBOX_OK | MSGBOX_CANCEL) != MSGBOX_RESULT_OK)
            return false;
    }
}

// A single attempt without boxes, for callers that handle errors themselves: 0 on success, -4 when
// paper has run out, -3 for any other failure.
int Card_printBitmapQuiet(const char *path)
{
    Prn_headerBeforeDoc();
    int state = 0;
    int rc = Prn_printBitmap(nullptr, kPrinting, path, &state);
    if (rc != 0)
        return rc == FISCAL_PRN_PRINTER_ERROR && state == 2 ? -4 : -3;
    Prn_headerAfterDoc();
    return 0;
}

// Keeps the first six and last four positions and stars the rest: 16 digits show 1-6 and 13-16,
// with 7-12 hidden. Ten or fewer are starred entirely. Other characters are copied without being
// counted. The buffers must not overlap, since out is emptied before number is read.
char *Card_maskNumber(const char *number, char *out, size_t size)
{
    if (!out || size == 0)
        return out;
    out[0] = '\0';
    if (!number)
        return out;
    // Positions of the number: its digits and the stars of an already masked number.
    auto position = [](char c) { return (c >= '0' && c <= '9') || c == '*'; };
    // Counted over the full number before copying, so a small out cuts the text but never shifts
    // which positions are hidden. Counting stars makes masking a masked number give the same
    // result.
    size_t digits = 0;
    for (const char *p = number; *p; p++)
        if (position(*p))
            digits++;
    size_t seen = 0, n = 0;
    for (const char *p = number; *p && n + 1 < size; p++) {
        char c = *p;
        if (position(c)) {
            seen++;
            if (digits <= 10 || (seen > 6 && seen + 4 <= digits))
                c = '*';
        }
        out[n++] = c;
    }
    out[n] = '\0';
    return out;
}

// Writes to card.log only when the flag is set, but always to the fiscal-service log. The length
// rules, so text needs no terminator; a null text or negative length counts as empty.
void Card_log(int withTime, const char *text, int length)
{
    if (length < 0) length = 0;
    if (!text) length = 0;
    if (g_logFlag) {
        char path[SANDBOX_PATH_MAX];
        Str_format(path, sizeof path, "%scard.log", Path_getDataDir());
        // Opened and closed for every call, with O_APPEND placing each write at the current end of
        // the file.
        int fd = Sandbox_open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            if (withTime) {
                struct tm now;
                char stamp[32];
                size_t n = strftime(stamp, sizeof stamp, "%F %T ", Time_getLocalNow(&now));
                if (n && write(fd, stamp, n) < 0) {
                    // a log line that cannot be written is dropped
                }
            }
            if (length && write(fd, text, (size_t)length) < 0) {
                // dropped in silence as well
            }
            close(fd);
        }
    }
    // The fiscal-service log takes CP866, as Log_printf hands it.
    std::string copy(text ? text : "", (size_t)length);
    // Converted in the copy, because the caller's text is const and card.log receives it
    // unconverted.
    if (!copy.empty()) QFCommand::CP1251toCP866(&copy[0], copy.size());
    QFInterface::Log(copy.c_str(), (int)copy.size(), 30);
}
