// Print jobs on the fiscal controller's printer outside fiscal documents, the receipt header
// around them, the printer state check, and the "printer" settings.
#include "fiscal/prn.h"

#include <cstdlib>
#include <cstring>
#include <mxml.h>

#include "fiscal/fiscal.h"
#include "foundation/settings.h"
#include "foundation/str.h"
#include "platform/ig/ig.h"
#include "platform/os/os.h"
#include "ui/msgbox.h"

namespace {

// Time limit the Prn_ text prints pass down, in place of the 10000 ms that Fiscal_printBuffer and
// Fiscal_printText use when given 0.
const unsigned kTextMs = 15000;

// Shared by Prn_headerBeforeDoc and Prn_headerAfterDoc. Gives 0 when the command cannot be built,
// so a caller cannot tell that case from a printed header.
int printHeader()
{
    QFCommand cmd;
    if (cmd.CmdPrintHeader() <= 0)
        return 0;
    // The command is built before the mutex is taken, so the early return above has nothing to
    // unlock.
    Fiscal_lock();
    int rc = QFInterface::IO(&cmd, (unsigned)Fiscal_getTimeout(FISCAL_TIMEOUT_COMMAND));
    Fiscal_unlock();
    return rc;
}

// Must be called with the fiscal mutex still held from the print itself; otherwise another
// thread's job could replace the response before it is read.
void copyResponse(PrnResponse *response)
{
    if (response)
        QFInterface::GetPrnResponse(response);
}

void putState(int *state, const PrnResponse &r)
{
    if (state)
        *state = r.state;
}

} // namespace

// The print and the fetch of its response form one locked step, which ties *response to this job.
// The response is fetched whatever rc says.
int Fiscal_printBuffer(const void *bytes, size_t count, unsigned ms, PrnResponse *response)
{
    Fiscal_lock();
    int rc = QFInterface::Print(bytes, count, ms ? ms : 10000);
    copyResponse(response);
    Fiscal_unlock();
    return rc;
}

int Fiscal_printText(const char *text, unsigned ms, PrnResponse *response)
{
    Fiscal_lock();
    int rc = QFInterface::PrintText(text, ms ? ms : 10000);
    copyResponse(response);
    Fiscal_unlock();
    return rc;
}

// Starts the print, then polls for the printer's answer while watching the wait box. The fiscal
// mutex is held from the start of the print until an answer or the closing of the box, so other FN
// traffic waits that long.
int Fiscal_printBitmap(igUI *ui, const char *text, const char *path, PrnResponse *response)
{
    PrnResponse local;
    std::memset(&local, 0, sizeof local);
    // RecvResponse needs a place to write even when the caller wants no response.
    PrnResponse *resp = response ? response : &local;
    igForm *form = nullptr;
    if (ui) {
        form = MsgBox_build(ui, "ПОДОЖДИТЕ", text ? text : "", MSGBOX_CANCEL);
        if (form) {
            form->SetOptions(12);
            form->ClearOptions(2);
            ui->Add(form);
        }
    }
    Fiscal_lock();
    int rc = QFInterface::PrintBitmap(path, 0, 0);
    // The box is shown only after the print call has returned; Show does not block here, and the
    // loop below finds out through IsModal whether the user has closed it.
    if (form) {
        form->Prepare();
        ui->Show(form, nullptr);
    }
    if (rc == 0) {
        for (;;) {
            int type = 0;
            // At most 100 ms on the answer queue between two looks at the form.
            int n = QFInterface::RecvResponse(&type, resp, sizeof(PrnResponse), 100);
            // Nothing arrived in this slice: the moment to notice a closed box. The user's closing
            // is therefore seen within about 100 ms, and an answer that is already queued wins
            // over it.
            if (n <= 0) {
                if (form && !ui->IsModal(form)) {
                    rc = FISCAL_PRN_CLOSED;
                    break;
                }
                if (n < 0)
                    OsSleep(100); // no service: do not spin
                continue;
            }
            // Type 3 is the printer's answer, as in Fiscal_checkPrinter. Answers of other types
            // are dropped and the wait goes on.
            if (type == 3) {
                rc = resp->error != 0 ? FISCAL_PRN_PRINTER_ERROR : 0;
                break;
            }
        }
    }
    Fiscal_unlock();
    // Every path that created the box comes through here, also when the print failed to start. The
    // mutex is already free, so taking the box down does not hold up other threads.
    if (form) {
        ui->EndModal(form, 0);
        ui->WaitEndModal(form);
        ui->Del(form);
    }
    return rc;
}

// The conversion works in place, so it needs a private copy of the caller's const text. On the
// early -1 returns *state is left untouched.
int Prn_printTextLen(const char *text, size_t count, int *state)
{
    if (!text || count == 0)
        return -1;
    char *copy = static_cast<char *>(std::malloc(count + 1));
    if (!copy)
        return -1;
    std::memcpy(copy, text, count);
    copy[count] = 0;
    // Both code pages use one byte per character, so the length stays valid: 5 characters take a
    // 6-byte copy, and 5 bytes are printed without the terminator.
    QFCommand::CP1251toCP866(copy, count);
    PrnResponse r;
    // Zeroed first, so putState cannot hand uninitialized memory to the caller.
    std::memset(&r, 0, sizeof r);
    int rc = Fiscal_printBuffer(copy, count, kTextMs, &r);
    std::free(copy);
    putState(state, r);
    return rc;
}

int Prn_printText(const char *text, int *state)
{
    if (!text)
        return -1;
    // An empty string has length 0 and so gives -1, unlike Prn_printPlainText, which passes it on.
    return Prn_printTextLen(text, std::strlen(text), state);
}

int Prn_printPlainText(const char *text, int *state)
{
    if (!text)
        return -1;
    PrnResponse r;
    std::memset(&r, 0, sizeof r);
    int rc = Fiscal_printText(text, kTextMs, &r);
    putState(state, r);
    return rc;
}

int Prn_printBitmap(igUI *ui, const char *text, const char *path, int *state)
{
    PrnResponse r;
    std::memset(&r, 0, sizeof r);
    int rc = Fiscal_printBitmap(ui, text, path, &r);
    putState(state, r);
    return rc;
}

int Prn_headerBeforeDoc()
{
    if (!(Fiscal_getParam1() & FISCAL_PARAM1_HEADER_BEFORE))
        return 0;
    return printHeader();
}

// Complements Prn_headerBeforeDoc: both test the same bit, so calling one before and the other
// after a document asks for the header once. A failed header print is not reported.
int Prn_headerAfterDoc()
{
    if (!(Fiscal_getParam1() & FISCAL_PARAM1_HEADER_BEFORE))
        printHeader();
    return 0;
}

// Each pass asks the printer afresh. The mutex is released before the error box opens, so a user
// who is slow to answer does not block FN commands.
int Fiscal_checkPrinter(igUI *ui)
{
    for (;;) {
        if (ui)
            MsgBox_show(ui, "ПОДОЖДИТЕ", "ПРОВЕРКА СОСТОЯНИЯ ПРИНТЕРА", MSGBOX_VIEW);
        PrnResponse r;
        std::memset(&r, 0, sizeof r);
        bool got = false;
        Fiscal_lock();
        QFInterface::Flush();
        if (QFInterface::SendPrnRequest() == 0) {
            // Sleeps on the answer queue until the printer's state comes, at most 1000 ms.
            uint32_t start = OsGetTickCount();
            for (;;) {
                // Unsigned subtraction keeps the elapsed time right when the tick counter wraps.
                // An unrelated answer after 400 ms leaves 600 ms for the next wait, so such
                // answers cannot stretch the second.
                uint32_t spent = OsGetTickCount() - start;
                if (spent > 999)
                    break;
                int type = 0;
                int n = QFInterface::RecvResponse(&type, &r, sizeof r, 1000 - spent);
                if (n > 0 && type == 3) {
                    got = true;
                    break;
                }
                // A negative result ends the wait at once and leads to -1; 0 or another answer
                // type loops until the time is used up.
                if (n < 0)
                    break;
            }
        }
        Fiscal_unlock();
        if (!got)
            return -1;
        // Without a UI nobody can be asked, so the first state is final, ready or not.
        if (r.state == 0 || !ui)
            return r.state;
        char text[128];
        switch (r.state) {
        case 1: Str_copy(text, "ПРИНТЕР ЗАНЯТ\n\nПОВТОРИТЬ ПОПЫТКУ", sizeof text); break;
        case 2: Str_copy(text, "ЗАКОНЧИЛАСЬ БУМАГА\n\nУСТАНОВИТЕ НОВЫЙ РУЛОН", sizeof text); break;
        case 3: Str_copy(text, "ПРИНТЕР ПЕРЕГРЕЛСЯ\n\nПОВТОРИТЬ ПОПЫТКУ", sizeof text); break;
        default: Str_format(text, sizeof text, "СТАТУС ПРИНТЕРА %i\nПОВТОРИТЬ ПОПЫТКУ", r.state); break;
        }
        // Result 1 is the OK button and repeats the check; any other way out returns the last
        // state seen.
        if (MsgBox_show(ui, "ОШИБКА", text, MSGBOX_OK | MSGBOX_CANCEL) != 1)
            return r.state;
    }
}

int Settings_applyPrinter()
{
    mxml_node_t *el = Settings_findNode("printer");
    if (!el)
        return 0;
    const char *lf = mxmlElementGetAttr(el, "linefeed");
    const char *qr = mxmlElementGetAttr(el, "qrpixelwidth");
    const char *mark = mxmlElementGetAttr(el, "notusefiscalmark");
    if (!lf && !qr && !mark)
        return 0;
    // The three settings travel in one block, so one present attribute sends all three fields.
    // Each is narrowed to a byte, which limits the usable range to 0-255.
    QF_PRN_PARAM param;
    std::memset(&param, 0, sizeof param);
    param.lineFeed = (uint8_t)Str_toUInt(lf);
    param.qrPixelWidth = (uint8_t)Str_toUInt(qr);
    param.noFiscalMark = (uint8_t)Str_toUInt(mark);
    return QFInterface::PrintParam(&param, 1000);
}
