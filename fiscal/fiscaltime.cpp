// The terminal, controller and FN clocks: the start-up synchronisation of the terminal clock
// (6 minutes or more apart: the terminal takes the controller's time with second 15), the date
// and time dialog with its limits by rights, setting both clocks, and the minute arithmetic
// used to compare two dates and times.
#include "fiscal/fiscaltime.h"

#include <cstring>

#include "fiscal/fiscal.h"
#include "fiscal/svc.h"
#include "foundation/datetime.h"
#include "foundation/str.h"
#include "platform/ig/ig.h"
#include "platform/os/os.h"
#include "platform/qf/qf.h"
#include "ui/user.h"
#include "ui/dialog.h"
#include "ui/msgbox.h"

namespace {

// Both strings hold bare digits without separators, six for the date and four for the time, so the
// code can pick out each two-digit group by its position.
struct ClockPair {
    char date[8]; // "DDMMYY"
    char time[8]; // "HHMM"
};

// Until a first reading all pairs have month "00", which minuteNumber rejects, so a comparison
// made too early yields -1 instead of a false match.
ClockPair g_terminal = {"000000", "0000"};
// Seeded from g_terminal before the controller's fields are copied in, so a field missing from the
// answer leaves the terminal's value here.
ClockPair g_controller = {"000000", "0000"};
ClockPair g_fn = {"000000", "0000"};
ClockPair g_entry = {"000000", "0000"};

// Days before each month in a 365-day year; minuteNumber adds the leap day separately.
const int kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

// Without a UI the answer is 2, the value Fiscal_readControllerTime takes as cancel. Any other
// default would make its retry loop spin with nobody to stop it.
int box(igUI *ui, const char *title, const char *text, unsigned flags)
{
    return ui ? MsgBox_show(ui, title, text, flags) : 2;
}

// A two-digit group as the dialog reads it: (first - '0') * 10 + (second - '0').
int pairAt(const char *s, int i)
{
    return (s[i] - '0') * 10 + (s[i + 1] - '0');
}

// Guards null and length so that pairAt never reads past the end of the string; it does not look
// at the characters themselves.
bool digitsOk(const char *s, size_t n)
{
    return s && std::strlen(s) >= n;
}

// Minute number of a date and time; -1 when the month is outside 1..12.
long minuteNumber(const char *date, const char *time)
{
    if (!digitsOk(date, 6) || !digitsOk(time, 4))
        return -1;
    int day = pairAt(date, 0), month = pairAt(date, 2), yy = pairAt(date, 4);
    int hour = pairAt(time, 0), minute = pairAt(time, 2);
    if (month < 1 || month > 12)
        return -1;
    // The value is meant for differences, not as a real calendar count. For "010324" "0000": 24 *
    // 525600 + (59 + 1) * 1440 = 12700800, plus 1440 for the leap day gives 12702240; "290224"
    // "0000" gives 12700800, one day less. Even year 99 stays far below the limit of a 32-bit
    // long.
    long n = (long)yy * 525600L + (long)(kDaysBefore[month - 1] + day) * 1440L + hour * 60L + minute;
    if (yy % 4 == 0 && month > 2)
        n += 1440;
    return n;
}

void terminalNow(ClockPair *p, OsDateTime *now)
{
    OsDateTime t;
    // One reading supplies both strings, so date and time cannot fall on different sides of
    // midnight.
    Time_getOsTime(&t);
    // The century is dropped here and put back as 2000 by setTerminalClock: 2026 becomes "26" and
    // then 2026 again.
    Str_format(p->date, sizeof p->date, "%02u%02u%02u", (unsigned)t.day, (unsigned)t.month,
               (unsigned)(t.year % 100));
    Str_format(p->time, sizeof p->time, "%02u%02u", (unsigned)t.hour, (unsigned)t.minute);
    if (now)
        *now = t;
}

// Checks nothing itself: callers must pass at least six date digits and four time digits. The
// second is a parameter because the stored pairs end at the minute.
void setTerminalClock(const char *date, const char *time, int second)
{
    OsTime t;
    t.Year = 2000 + pairAt(date, 4);
    t.Month = pairAt(date, 2);
    t.Day = pairAt(date, 0);
    t.Hour = pairAt(time, 0);
    t.Minute = pairAt(time, 2);
    t.Second = second;
    t.DayOfWeek = 0;
    OsSetTime(&t);
}

// "%c%c.%c%c.%c%c %c%c:%c%c" of a pair.
void showPair(char *out, size_t size, const ClockPair &p)
{
    // "170426" and "0905" come out as "17.04.26 09:05".
    Str_format(out, size, "%c%c.%c%c.%c%c %c%c:%c%c", p.date[0], p.date[1], p.date[2], p.date[3],
               p.date[4], p.date[5], p.time[0], p.time[1], p.time[2], p.time[3]);
}

// Reads the controller's clock into g_controller (starting from the terminal's).
int readController(igUI *ui, QFCommand &cmd)
{
    // Makes a single attempt, unlike Fiscal_readControllerTime, and relies on the caller having
    // filled g_controller beforehand. Any non-zero result means g_controller was left as it was.
    int built = cmd.CmdGetDateTime();
    if (built <= 0) {
        Fiscal_showBuildError(ui, &cmd, built);
        return -1;
    }
    int rc = Fiscal_execCommand(ui, &cmd, FISCAL_TIMEOUT_COMMAND);
    if (rc != 0)
        return rc;
    char date[8] = "", time[8] = "";
    cmd.GetFieldValue(5, date, 7);
    cmd.GetFieldString(6, time, 5);
    // Date and time are accepted separately, each by its exact length. An empty or cut field fails
    // the test and the previous value stays.
    if (std::strlen(date) == 6)
        Str_copy(g_controller.date, date, sizeof g_controller.date);
    if (std::strlen(time) == 4)
        Str_copy(g_controller.time, time, sizeof g_controller.time);
    return 0;
}

} // namespace

// These four return pointers to the cached pairs without asking any clock. The next reading
// rewrites the same buffers, so copy the text if it must outlive one.
const char *Fiscal_terminalDate() { return g_terminal.date; }
const char *Fiscal_terminalTime() { return g_terminal.time; }
const char *Fiscal_controllerDate() { return g_controller.date; }
const char *Fiscal_controllerTime() { return g_controller.time; }

int Fiscal_compareDateTimes(const char *date1, const char *time1, const char *date2, const char *time2)
{
    long a = minuteNumber(date1, time1);
    long b = minuteNumber(date2, time2);
    // Must come before the subtraction: two unreadable dates would otherwise both count as -1 and
    // appear to be 0 minutes apart.
    if (a < 0 || b < 0)
        return -1;
    // The sign is dropped, so the result tells how far apart the clocks are but not which one is
    // ahead.
    long d = a > b ? a - b : b - a;
    return (int)d;
}

// Works on the cached pairs, so call Fiscal_readControllerTime first to compare current values.
int Fiscal_clockDifference()
{
    return Fiscal_compareDateTimes(g_terminal.date, g_terminal.time, g_controller.date,
                                   g_controller.time);
}

int Fiscal_readControllerTime(igUI *ui)
{
    for (;;) {
        QFCommand cmd;
        int built = cmd.CmdGetDateTime();
        // A command that cannot be built ends the function at once; the retry question below is
        // for failed exchanges.
        if (built <= 0) {
            Fiscal_showIoError(ui, cmd.GetCmdCode() & 0xFF, built);
            return -1;
        }
        if (Fiscal_execCommand(ui, &cmd, FISCAL_TIMEOUT_COMMAND) == 0) {
            // The terminal's clock is read after the exchange has succeeded. Read earlier, the
            // time spent on the exchange or in the retry box would count as a difference between
            // the clocks.
            terminalNow(&g_terminal, nullptr);
            // If the answer lacks both fields the two pairs stay equal, the difference is 0 and
            // Fiscal_syncTerminalClock changes nothing.
            g_controller = g_terminal;
            char date[8] = "", time[8] = "";
            cmd.GetFieldValue(5, date, 7);
            cmd.GetFieldString(6, time, 5);
            if (std::strlen(date) == 6)
                Str_copy(g_controller.date, date, sizeof g_controller.date);
            if (std::strlen(time) == 4)
                Str_copy(g_controller.time, time, sizeof g_controller.time);
            return 0;
        }
        if (box(ui, "ОШИБКА",
                "ВНИМАНИЕ!\n\nСБОЙ ЧТЕНИЯ ВРЕМЕНИ КОНТРОЛЛЕРА ФН\nПОВТОРИТЕ ПОПЫТКУ!",
                MSGBOX_OK | MSGBOX_CANCEL | MSGBOX_ALERT) == 2)
            return -1;
    }
}

void Fiscal_syncTerminalClock(igUI *ui)
{
    if (Fiscal_readControllerTime(ui) == -1)
        return;
    int diff = Fiscal_clockDifference();
    // With the terminal at 10:00, a controller at 10:05 changes nothing, while 10:06 gives 6 and
    // the terminal is set.
    if (diff < 6)
        return; // 0 to 5 minutes apart, or a bad month
    // Done before the UI check, so the clock is corrected even when there is no one to tell.
    // g_terminal keeps the old time until the next reading.
    setTerminalClock(g_controller.date, g_controller.time, 15);
    if (ui) {
        char text[384];
        Str_format(text, sizeof text,
                   "ВРЕМЯ ТЕРМИНАЛА СИНХРОНИЗИРОВАНО ПО ВРЕМЕНИ КОНТРОЛЛЕРА ФН!\n"
                   "Текущее время: %02u.%02u.%04u %02u:%02u\n\nУБЕДИТЕСЬ В КОРРЕКТНОСТИ ВРЕМЕНИ!",
                   (unsigned)pairAt(g_controller.date, 0), (unsigned)pairAt(g_controller.date, 2),
                   (unsigned)(2000 + pairAt(g_controller.date, 4)),
                   (unsigned)pairAt(g_controller.time, 0), (unsigned)pairAt(g_controller.time, 2));
        Dlg_beepMessage(ui, "ВНИМАНИЕ", text);
    }
    // Lets the operator check and correct the result; returns at once without a UI.
    Fiscal_dateTimeDialog(ui);
}

int Fiscal_setDateTime(igUI *ui, const char *date, const char *time)
{
    if (!digitsOk(date, 6) || !digitsOk(time, 4))
        return -1;
    int rc = 0;
    // With a shift open no command is sent and rc stays 0, so the call sets just the terminal's
    // clock.
    if (!(Fiscal_getDynStatus() & FISCAL_DYN_SHIFT_OPEN)) {
        QFCommand cmd;
        int built = cmd.CmdSetDateTime(date, time);
        if (built <= 0) {
            Fiscal_showBuildError(ui, &cmd, built);
            // A build result of 0 is turned into -1, because callers would read 0 as success. The
            // terminal's clock has not been touched at this point.
            return built < 0 ? built : -1;
        }
        if (ui) {
            char text[64];
            Str_format(text, sizeof text, "ВЫПОЛНЯЕТСЯ\n%02X КОМАНДА", cmd.GetCmdCode() & 0xFF);
            MsgBox_show(ui, "ПОДОЖДИТЕ", text, MSGBOX_VIEW);
        }
        // The lock is held across both possible exchanges, so the repeat follows the first attempt
        // with no other holder of the lock in between.
        Fiscal_lock();
        unsigned ms = (unsigned)Fiscal_getTimeout(FISCAL_TIMEOUT_COMMAND);
        rc = QFInterface::IO(&cmd, ms);
        // Main error 8 earns one repeat, with the command built anew from the same date and time.
        // A second 8 is handled like any other main error below.
        if (rc == 0 && cmd.GetMainError() == 8 && cmd.CmdSetDateTime(date, time) > 0)
            rc = QFInterface::IO(&cmd, ms);
        Fiscal_unlock();
        if (rc != 0) {
            Fiscal_showIoError(ui, cmd.GetCmdCode() & 0xFF, rc);
        } else {
            // Stored even when the controller refused the time, since a completed exchange carries
            // the status in either case. After a failed exchange the cached status is kept.
            Fiscal_setStatus(cmd.GetHardStatus() & 0xFF, cmd.GetDinamicStatus() & 0xFFFF);
            // From here rc is the controller's main error instead of the exchange result, so the
            // return value can be either kind.
            rc = cmd.GetMainError();
            if (rc != 0)
                Fiscal_showAnswerError(ui, &cmd);
        }
    }
    // The terminal follows only a clock the controller took (or kept, while a shift is open):
    // a refused time would set the two clocks apart.
    if (rc == 0)
        setTerminalClock(date, time, 1);
    if (ui)
        Ui_afterFiscalCommand(ui);
    return rc;
}

namespace {

// Build date from Build_dateText(): "Apr 17 2026".
void buildDate(int *day, int *month, int *year)
{
    // Reads fixed columns: month name at 0, day at 4 and 5, year at 7 to 10. A text in another
    // layout would give a wrong date without any sign of it.
    const char *b = Build_dateText();
    static const char *const months[11] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov"};
    *month = 12;
    // December is not in the table: it is the value left when none of the eleven names matches.
    for (int i = 0; i < 11; i++)
        if (std::strncmp(b, months[i], 3) == 0) {
            *month = i + 1;
            break;
        }
    // A day below 10 is padded with a space: "Apr  7 2026" gives 0 * 10 + 7.
    int d1 = b[4] == ' ' ? 0 : b[4] - '0';
    *day = d1 * 10 + (b[5] - '0');
    *year = (b[7] - '0') * 1000 + (b[8] - '0') * 100 + (b[9] - '0') * 10 + (b[10] - '0');
}

// Key callback of the dialog: keys 1 and 2 end it with 101 and 102.
int dialogKeys(igEvent *, int key)
{
    // 101 asks Fiscal_dateTimeDialog to set the controller from the terminal, 102 the terminal
    // from the controller. Both differ from 1, the result of an accepted entry.
    if (key == IG_KEY_UP)
        return 101;
    if (key == IG_KEY_DOWN)
        return 102;
    return 0;
}

// The administrator's three warnings; false when the user went back (OK rather than MENU).
bool adminAccepts(igUI *ui, int day, int month, int year, int cday, int cmonth, int cyear)
{
    int bday, bmonth, byear;
    buildDate(&bday, &bmonth, &byear);
    char text[384];
    // Compares year, then month, then day. With a build of 17.04.2026, 16.04.2026 counts as
    // earlier and 17.04.2026 does not.
    bool beforeBuild = year < byear || (year == byear && (month < bmonth || (month == bmonth && day < bday)));
    if (beforeBuild) {
        Str_format(text, sizeof text,
                   "ДАТА %02u.%02u.%04u НЕ КОРРЕКТНА!\n(меньше даты сборки программы)\n\n"
                   "ДЛЯ ВВОДА ЭТОЙ ДАТЫ НАЖМИТЕ КЛАВИШУ 'MENU'!",
                   day, month, year);
        // An answer below 2 abandons the entry; 2 or more moves on to the next check. This test
        // and the next exclude each other, so at most two questions appear.
        if (Dlg_beepMessage(ui, "ВНИМАНИЕ", text) < 2)
            return false;
    }
    // Whole years are compared: for a 2026 build 2041 passes and 2042 brings the warning.
    if (year > byear + 15) {
        Str_format(text, sizeof text,
                   "ДАТА %02u.%02u.%04u НЕ КОРРЕКТНА!\n(больше чем на 15лет года сборки программы)\n\n"
                   "ДЛЯ ВВОДА ЭТОЙ ДАТЫ НАЖМИТЕ КЛАВИШУ 'MENU'!",
                   day, month, year);
        if (Dlg_beepMessage(ui, "ВНИМАНИЕ", text) < 2)
            return false;
    }
    // Counts months and ignores the day, looking forward only. With the controller in 04.2026
    // (24316), 04.2027 is 12 ahead and passes, while 05.2027 is 13 ahead and asks. An earlier date
    // gives a negative number and passes.
    if ((year * 12 + month) - (cyear * 12 + cmonth) > 12) {
        Str_format(text, sizeof text,
                   "ДАТА %02u.%02u.%04u НЕ КОРРЕКТНА!\n(больше чем на год текущей даты КФН %02u.%02u.%04u)\n\n"
                   "ДЛЯ ВВОДА ЭТОЙ ДАТЫ НАЖМИТЕ КЛАВИШУ 'MENU'!",
                   day, month, year, cday, cmonth, cyear);
        if (Dlg_beepMessage(ui, "ВНИМАНИЕ", text) < 2)
            return false;
    }
    return true;
}

} // namespace

void Fiscal_dateTimeDialog(igUI *ui)
{
    if (!ui)
        return;
    igForm *form = Dlg_load(ui, "common_dlg_fr_set_date_time.xml");
    if (!form)
        return;
    igObject *inDate = form->FindObject("date");
    igObject *inTime = form->FindObject("time");
    igObject *txTerm = form->FindObject("term");
    igObject *txFr = form->FindObject("fr");
    igObject *txFn = form->FindObject("fn");
    bool shiftOpen = (Fiscal_getDynStatus() & FISCAL_DYN_SHIFT_OPEN) != 0;
    if (shiftOpen) {
        // The controller's clock cannot be set while a shift is open: no entry is offered.
        if (inDate)
            inDate->SetVisible(0);
        if (inTime)
            inTime->SetVisible(0);
    }
    // From here the form must be taken off again with Del at the end, so the loop is left by break
    // and never by return.
    ui->Add(form);
    // Each continue below starts a new round: the clocks are read again and the input fields
    // refilled, which discards what was typed.
    for (;;) {
        char text[64];
        terminalNow(&g_terminal, nullptr);
        showPair(text, sizeof text, g_terminal);
        if (txTerm)
            txTerm->SetText(text);
        g_controller = g_terminal;
        {
            QFCommand cmd;
            if (readController(ui, cmd) != 0)
                break;
        }
        // Cleared every round so that an answer without a usable field shows zeros and not the FN
        // time of an earlier round.
        Str_copy(g_fn.date, "000000", sizeof g_fn.date);
        Str_copy(g_fn.time, "0000", sizeof g_fn.time);
        {
            QFCommand cmd;
            int built = cmd.CmdFNGetStatus();
            // A failed reading closes the dialog, because its limits and displays depend on
            // current values.
            if (built <= 0 || Fiscal_execCommand(ui, &cmd, FISCAL_TIMEOUT_COMMAND) != 0)
                break;
            char fn[256] = "";
            cmd.GetFieldValue(10, fn, sizeof fn);
            // Date and time arrive as one text: "1704260905" is split into "170426" and "0905".
            // Other lengths leave the zeros.
            if (std::strlen(fn) == 10) {
                std::memcpy(g_fn.date, fn, 6);
                g_fn.date[6] = 0;
                std::memcpy(g_fn.time, fn + 6, 4);
                g_fn.time[4] = 0;
            }
        }
        showPair(text, sizeof text, g_controller);
        if (txFr)
            txFr->SetText(text);
        showPair(text, sizeof text, g_fn);
        if (txFn)
            txFn->SetText(text);
        // The entry starts from the controller's time, so the operator needs to change just the
        // digits that are wrong.
        if (inDate)
            inDate->SetText(g_controller.date);
        if (inTime)
            inTime->SetText(g_controller.time);

        form->Prepare();
        ui->Show(form, dialogKeys);
        int result = ui->WaitEndModal(form);

        if (result == 101) {
            // The status is asked again here because shiftOpen was taken before the loop and the
            // dialog has exchanged commands since.
            if (Fiscal_getDynStatus() & FISCAL_DYN_SHIFT_OPEN) {
                MsgBox_show(ui, "ОШИБКА",
                            "УСТАНОВКА ДАТЫ/ВРЕМЕНИ КОНТРОЛЛЕРА ФН ПРОВОДИТСЯ ТОЛЬКО ПРИ ЗАКРЫТОЙ СМЕНЕ!",
                            MSGBOX_OK | MSGBOX_ALERT);
            } else if (MsgBox_show(ui, "ВНИМАНИЕ", "Синхронизировать время контроллера ФН по терминалу?",
                                   MSGBOX_OK | MSGBOX_CANCEL) == 1) {
                // Setting the controller's clock is a service action: it needs the rights.
                int loggedIn = 0;
                if (Svc_requireRights(ui, "СЕРВИС-ИНЖЕНЕР", FISCAL_RIGHTS_SERVICE, &loggedIn))
                    Fiscal_setDateTime(ui, g_terminal.date, g_terminal.time);
                else
                    MsgBox_show(ui, "ОШИБКА", "НЕДОСТАТОЧНО ПРАВ ДЛЯ ПРОДОЛЖЕНИЯ РАБОТЫ", MSGBOX_OK | MSGBOX_ALERT);
                // Stands after both outcomes of the rights check, so a login made for this action
                // does not outlast it, whether it was accepted or refused.
                if (loggedIn)
                    User_logout();
            }
            continue;
        }
        if (result == 102) {
            if (MsgBox_show(ui, "ВНИМАНИЕ", "Синхронизировать время терминала по контроллеру ФН?",
                            MSGBOX_OK | MSGBOX_CANCEL) == 1)
                Fiscal_setDateTime(ui, g_controller.date, g_controller.time);
            continue;
        }
        if (result != 1)
            break;

        const char *d = inDate ? inDate->GetText() : nullptr;
        const char *t = inTime ? inTime->GetText() : nullptr;
        Str_copy(g_entry.date, d ? d : "", sizeof g_entry.date);
        Str_copy(g_entry.time, t ? t : "", sizeof g_entry.time);
        if (std::strlen(g_entry.date) < 6 || std::strlen(g_entry.time) < 4) {
            // A short entry cannot be read digit by digit: it is refused as an incorrect date.
            Str_copy(g_entry.date, "000000", sizeof g_entry.date);
            Str_copy(g_entry.time, "0000", sizeof g_entry.time);
        }
        int day = pairAt(g_entry.date, 0), month = pairAt(g_entry.date, 2),
            year = 2000 + pairAt(g_entry.date, 4);
        int hour = pairAt(g_entry.time, 0), minute = pairAt(g_entry.time, 2);
        int cday = pairAt(g_controller.date, 0), cmonth = pairAt(g_controller.date, 2),
            cyear = 2000 + pairAt(g_controller.date, 4);
        int chour = pairAt(g_controller.time, 0), cminute = pairAt(g_controller.time, 2);
        char msg[512];
        // Also shields the later steps: minuteNumber can place no month outside 1 to 12. An entry
        // such as "310226" is refused here as day 31 of month 2.
        if (month <= 0 || month > 12 || day <= 0 || day > 31 || (month == 2 && day > 29)) {
            // The letters "T" and "H" of the last word are Latin, as the controller's users know it.
            Str_format(msg, sizeof msg, "ДАТА %02u.%02u.%04u НЕ КОРРЕКTHА!\n\nПОВТОРИТЕ ВВОД", day, month, year);
            MsgBox_show(ui, "ОШИБКА", msg, MSGBOX_OK | MSGBOX_ALERT);
            continue;
        }
        if (minute < 0 || minute > 59 || hour < 0 || hour > 23) {
            Str_format(msg, sizeof msg, "ВРЕМЯ %02u:%02u НЕ КОРРЕКTHО!\n\nПОВТОРИТЕ ВВОД", hour, minute);
            MsgBox_show(ui, "ОШИБКА", msg, MSGBOX_OK | MSGBOX_ALERT);
            continue;
        }
        // Rights are asked after the format checks, so a mistyped entry costs no login. From here
        // on each way out must log out when loggedIn is set.
        int loggedIn = 0;
        if (!Svc_requireRights(ui, "СЕРВИС-ИНЖЕНЕР", FISCAL_RIGHTS_SERVICE, &loggedIn)) {
            MsgBox_show(ui, "ОШИБКА", "НЕДОСТАТОЧНО ПРАВ ДЛЯ ПРОДОЛЖЕНИЯ РАБОТЫ", MSGBOX_OK | MSGBOX_ALERT);
            if (loggedIn)
                User_logout();
            continue;
        }
        bool set = true;
        // A low byte of 0xFF marks the administrator, who may confirm unusual dates in
        // adminAccepts; other users get the fixed limit below.
        if ((User_getRights() & 0xFF) == 0xFF) {
            if (!adminAccepts(ui, day, month, year, cday, cmonth, cyear)) {
                if (loggedIn)
                    User_logout();
                continue;
            }
        } else {
            int diff = Fiscal_compareDateTimes(g_entry.date, g_entry.time, g_controller.date,
                                               g_controller.time);
            // 2879 is 2 * 1440 - 1, one minute short of two days. With the controller at 17.04
            // 10:00, 19.04 09:59 passes and 19.04 10:00 is refused. The -1 of an unreadable
            // controller date is refused too.
            if (diff < 0 || diff > 2879) {
                Str_format(msg, sizeof msg,
                           "ДАТА %02u.%02u.%04u %02u:%02u отличается больше чем на сутки от текущей даты КФН "
                           "%02u.%02u.%04u %02u:%02u\n\nСМЕНИТЬ ВРЕМЯ БОЛЕЕ ЧЕМ НА СУТКИ МОЖЕТ ТОЛЬКО АДМИНИСТРАТОР!",
                           day, month, year, hour, minute, cday, cmonth, cyear, chour, cminute);
                MsgBox_show(ui, "ОШИБКА", msg, MSGBOX_OK | MSGBOX_ALERT);
                // A flag instead of continue: this refusal goes through the shared logout and then
                // closes the dialog, while the entry errors above return to it.
                set = false;
            }
        }
        if (set)
            Fiscal_setDateTime(ui, g_entry.date, g_entry.time);
        if (loggedIn)
            User_logout();
        // Closes the dialog whether or not the time was accepted; Fiscal_setDateTime has already
        // shown the error of a refused command.
        break;
    }
    ui->Del(form);
}
