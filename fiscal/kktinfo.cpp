// The KKT information screen: one text assembled from the controller's and the FN's answers, the
// cached statuses and the terminal's properties, shown in "common_dlg_info.xml" and printed on
// request between the receipt header and its tail.
#include "fiscal/kktinfo.h"

#include <cstring>

#include "fiscal/fiscal.h"
#include "fiscal/okp.h"
#include "fiscal/prn.h"
#include "foundation/datetime.h"
#include "foundation/settings.h"
#include "foundation/str.h"
#include "platform/ig/ig.h"
#include "platform/os/os.h"
#include "platform/qf/qf.h"
#include "ui/dialog.h"
#include "ui/msgbox.h"

namespace {

// Both buffers live on the stack of KktInfo_show, and their sizes travel with them as the bound
// for each append, so a new section in the text has to fit within TEXT_MAX together with the
// existing ones.
enum { TEXT_MAX = 3072, QR_MAX = 1024 };

// Runs a built command without a UI and with the command time-out; true on an answer without error.
bool run(QFCommand &cmd, int built)
{
    // A builder result of zero or less stops here and nothing is sent. Callers put each query in
    // its own block and skip its lines on false, so one failed command costs only its part of the
    // screen.
    return built > 0 && Fiscal_execCommand(nullptr, &cmd, FISCAL_TIMEOUT_COMMAND) == 0;
}

// Returns the caller's buffer so that the call can stand directly among format arguments. Clearing
// it first means a field that yields nothing reads as an empty string, not as the value left by
// the previous call.
const char *field(QFCommand &cmd, int n, char *buf, size_t size)
{
    buf[0] = 0;
    cmd.GetFieldValue(n, buf, size);
    return buf;
}

// Day number of a Gregorian date, with 1970-01-01 as 0. For example, 2024-03-15 gives era 5, yoe
// 24, doy 14 and doe 8780, so 730485 + 8780 - 719468 = 19797.
long daysFromCivil(long y, unsigned m, unsigned d)
{
    // January and February count as the end of the previous year, which puts the leap day last and
    // lets one month formula serve every year.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted by 399 first to round down;
    // yoe then stays within 0-399.
    long era = (y >= 0 ? y : y - 399) / 400;
    unsigned yoe = (unsigned)(y - era * 400);
    // Days since 1 March: March maps to month 0 and February to 11. For 1 April this is (153 * 1 +
    // 2) / 5 + 0 = 31.
    unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + (long)doe - 719468;
}

// A failed query gives the same false as a cleared bit, so the registration word cannot tell the
// two apart.
bool regBit0(int param)
{
    QFCommand cmd;
    return run(cmd, cmd.CmdGetRegParam(param)) && (cmd.GetFieldHexB(5) & 0x01);
}

// Registration word: FN flags in bits 0-7, then bits from register parameters.
uint32_t registrationWord(int ffd, const char *fnFlagsText)
{
    uint32_t w = 0;
    // One byte takes two hex digits, so a shorter or empty text leaves the low eight bits at zero.
    if (std::strlen(fnFlagsText) > 1)
        w = QFCommand::HexToByte(fnFlagsText);
    if (regBit0(1207))
        w |= 0x100;
    if (regBit0(1193))
        w |= 0x200;
    if (regBit0(1126))
        w |= 0x400;
    if (regBit0(1221))
        w |= 0x800;
    // Parameter 1290 is read only for version code 4, shown as 1.2, or higher. Its bits sit at
    // other positions than in the result, hence the table of source and target masks: v = 0x24
    // matches 0x04 and 0x20 and adds 0x10 and 0x20. Targets 0x100, 0x200 and 0x400 are also set by
    // parameters 1207, 1193 and 1126 above; since everything is ORed, either source is enough.
    if (ffd > 3) {
        QFCommand cmd;
        if (run(cmd, cmd.CmdGetRegParam(1290))) {
            uint32_t v = cmd.GetFieldHexDW(5);
            static const uint32_t map[][2] = {{0x02, 0x04},    {0x04, 0x10},   {0x20, 0x20},
                                              {0x40, 0x100},   {0x100, 0x1000}, {0x200, 0x08},
                                              {0x400, 0x200},  {0x800, 0x400}, {0x1000, 0x2000},
                                              {0x2000, 0x4000}};
            for (auto &m : map)
                if (v & m[0])
                    w |= m[1];
        }
    }
    return w;
}

// OFD-style server lines; false when the command failed.
void serverLines(char *text, size_t size, QFCommand &cmd, const char *label)
{
    char host[256];
    field(cmd, 9, host, sizeof host);
    // An empty host means the server is not set up, and the port and time-outs are then left out.
    if (!host[0]) {
        Str_appendFormat(text, size, "%s: не настроен\n", label);
        return;
    }
    Str_appendFormat(text, size, "%s: %s:%u\n", label, host, (unsigned)cmd.GetFieldHexW(5));
    Str_appendFormat(text, size, "TIMEOUTS: %d/%d/%d\n", (int)cmd.GetFieldHexW(6),
                     (int)cmd.GetFieldHexW(7), (int)cmd.GetFieldHexW(8));
}

// The value 100 is what KktInfo_show compares the modal result with to start printing, so the two
// must change together.
int infoKeys(igEvent *, int key)
{
    return key == '0' ? 100 : 0;
}

} // namespace

// Days from a packed date to the given one, negative when the packed date is later. Bits 0-4 hold
// the day, 5-8 the month and the rest the years since 1996: 14447 = 28 * 512 + 3 * 32 + 15 is
// 2024-03-15, which is 17 days before 2024-04-01.
long KktInfo_daysSince(unsigned packed, int year, int month, int day)
{
    int py = 1996 + (int)(packed / 512);
    int pm = (int)((packed / 32) % 16);
    int pd = (int)(packed % 32);
    // A zero month or day would fall outside the calendar formula, so both are raised to 1.
    if (pm < 1)
        pm = 1;
    if (pd < 1)
        pd = 1;
    return daysFromCivil(year, (unsigned)month, (unsigned)day) - daysFromCivil(py, (unsigned)pm, (unsigned)pd);
}

void KktInfo_buildText(const char *opening, const char *cardModule, char *text, size_t size, char *qr,
                       size_t qrSize)
{
    char buf[256];
    Str_copy(text, opening ? opening : "", size);
    // Only the opening tag is written here; the closing one is added by KktInfo_show just before
    // printing. A null qr turns off all QR output.
    if (qr)
        Str_copy(qr, "\n<QR>", qrSize);
    auto toQr = [&](const char *v) {
        if (qr)
            Str_appendFormat(qr, qrSize, "%s ", v);
    };

    {
        QFCommand cmd;
        if (run(cmd, cmd.CmdGetSerialNo())) {
            Str_appendFormat(text, size, "ЗН: %s\n", field(cmd, 5, buf, sizeof buf));
            // toQr takes whatever the last field call left in buf, so it must directly follow the
            // value meant for the QR code. The same holds for the calls further down.
            toQr(buf);
        }
    }
    {
        QFCommand cmd;
        if (run(cmd, cmd.CmdGetInfo())) {
            Str_appendFormat(text, size, "ТИП: %s\n", field(cmd, 5, buf, sizeof buf));
            Str_appendFormat(text, size, "КФН: %s\n", field(cmd, 6, buf, sizeof buf));
            Str_appendFormat(text, size, "РЕГ: %s\n", field(cmd, 8, buf, sizeof buf));
            Str_appendFormat(text, size, "ИНН: %s\n", field(cmd, 9, buf, sizeof buf));
            Str_appendFormat(text, size, "КФН FW: %s\n", field(cmd, 10, buf, sizeof buf));
            toQr(buf);
        }
    }
    int ffd = Fiscal_getFfdVersion();
    Str_cat(text, "РЕГИСТРАЦИЯ: ФФД ", size);
    // Known versions leave the line open for the registration word, as in "1.2 (00000105)" for FN
    // flags 05 plus bit 0x100. The default text brings its own line break, which is why the
    // fallback below adds one only for codes 2-4.
    switch (ffd) {
    case 2: Str_cat(text, "1.05", size); break;
    case 3: Str_cat(text, "1.1", size); break;
    case 4: Str_cat(text, "1.2", size); break;
    default: Str_cat(text, "НЕИЗВЕСТЕН\n", size); break;
    }
    if (ffd != 0) {
        QFCommand cmd;
        bool total = run(cmd, cmd.CmdFNGetTotal());
        if (total) {
            char flags[16];
            field(cmd, 9, flags, sizeof flags);
            Str_appendFormat(text, size, " (%08X)\n", (unsigned)registrationWord(ffd, flags));
        } else if (ffd >= 2 && ffd <= 4) {
            Str_cat(text, "\n", size);
        }
    }
    {
        QFCommand cmd;
        if (run(cmd, cmd.CmdGetDateTime())) {
            char date[16], time[16];
            field(cmd, 5, date, sizeof date);
            field(cmd, 6, time, sizeof time);
            Str_appendFormat(text, size, "КФН DT: %s%s\n", date, time);
        }
    }
    OsDateTime now;
    Time_getOsTime(&now);
    // Day, month, two-digit year, hour and minute without separators: 5 March 2024, 14:07 prints
    // as 0503241407. The same time reading later serves as today's date for the age of the keys.
    Str_appendFormat(text, size, "POS DT: %02d%02d%02d%02d%02d\n", now.day, now.month, now.year - 2000,
                     now.hour, now.minute);
    {
        QFCommand cmd;
        if (run(cmd, cmd.CmdFNGetStatus())) {
            Str_appendFormat(text, size, "ФН DT: %s\n", field(cmd, 10, buf, sizeof buf));
            Str_appendFormat(text, size, "ФН: %s\n", field(cmd, 11, buf, sizeof buf));
            toQr(buf);
            Str_appendFormat(text, size, "СРОК ДЕЙСТВ.ФН: %s\n", field(cmd, 13, buf, sizeof buf));
            Str_appendFormat(text, size, "ФН вер: %s\n", field(cmd, 14, buf, sizeof buf));
            unsigned mode = cmd.GetFieldHexB(15);
            if (mode > 1) {
                Str_cat(text, "ВЕРСИЯ ФФД ФН: ", size);
                // Bit 0 is not part of the version, so 8 and 9 both give 4 and print 1.2.
                switch (mode >> 1) {
                case 2: Str_cat(text, "1.05\n", size); break;
                case 3: Str_cat(text, "1.1\n", size); break;
                case 4: Str_cat(text, "1.2\n", size); break;
                default: break;
                }
            }
            Str_appendFormat(text, size, "ФН состояние: %s\n", field(cmd, 5, buf, sizeof buf));
            // The length test separates a missing field, which prints nothing, from a present
            // zero, which prints '00' with no explanations under it.
            if (cmd.GetFieldLen(9) > 0) {
                unsigned w = cmd.GetFieldHexB(9);
                Str_appendFormat(text, size, "ФН предупреждения: '%02X'\n", w);
                if (w & 0x01)
                    Str_cat(text, "- до окончания срока действия 3 дня\n", size);
                if (w & 0x02)
                    Str_cat(text, "- до окончания срока действия 30 дней\n", size);
                if (w & 0x04)
                    Str_cat(text, "- архив ФН заполнен на 90%\n", size);
                if (w & 0x08)
                    Str_cat(text, "- превышено время ожидания ответа ОФД\n", size);
            }
        }
    }
    {
        QFCommand cmd;
        if (run(cmd, cmd.CmdOFDGetParam()))
            serverLines(text, size, cmd, "ОФД");
    }
    bool marking = Fiscal_isMarkingMode() == 1;
    if (marking) {
        {
            QFCommand cmd;
            if (run(cmd, cmd.CmdOFDGetParamExt(1)))
                serverLines(text, size, cmd, "ОИСМ");
        }
        bool okpLine = false;
        Okp_initServer();
        // A host and port from the Okp module take precedence over the address held in the
        // controller. The time-outs below still come from the controller in both cases.
        // Okp_initServer has to run before the getters are read.
        if (Str_notEmpty(Okp_getHost()) && Okp_getPort() != 0) {
            Str_appendFormat(text, size, "АС ОКП: %s:%u\n", Okp_getHost(), (unsigned)Okp_getPort());
            okpLine = true;
        }
        {
            QFCommand cmd;
            if (run(cmd, cmd.CmdOFDGetParamExt(2))) {
                if (!okpLine) {
                    field(cmd, 9, buf, sizeof buf);
                    if (!buf[0])
                        Str_cat(text, "АС ОКП: не настроен\n", size);
                    else
                        Str_appendFormat(text, size, "АС ОКП: %s:%u\n", buf, (unsigned)cmd.GetFieldHexW(5));
                }
                Str_appendFormat(text, size, "TIMEOUTS: %d/%d/%d\n", (int)cmd.GetFieldHexW(6),
                                 (int)cmd.GetFieldHexW(7), (int)cmd.GetFieldHexW(8));
            }
        }
        {
            QFCommand cmd;
            // 255 stands for no state obtained and stays when the command fails. It leads to the
            // second query below, which reports the age of the keys instead.
            unsigned state = 255;
            if (run(cmd, cmd.CmdServiceUpdateKeys(0)))
                state = cmd.GetFieldHexB(5);
            switch (state) {
            case 0: Str_cat(text, "ОБНОВЛЕНИЕ КЛЮЧЕЙ ПРОВЕРКИ ВЫПОЛНЕНО.   ", size); break;
            case 1: Str_cat(text, "ОБНОВЛЕНИЕ КЛЮЧЕЙ ПРОВЕРКИ НЕ ВЫПОЛНЕНО.", size); break;
            case 2:
                Str_cat(text, "ОБНОВЛЕНИЕ КЛЮЧЕЙ ПРОВЕРКИ НЕ ВЫПОЛНЕНО.ОБРАТИТЕСЬ В СЛУЖБУ ТЕХНИЧЕСКОЙ ПОДДЕРЖКИ.",
                        size);
                break;
            case 3:
                Str_cat(text, "ОБНОВЛЕНИЯ КЛЮЧЕЙ ПРОВЕРКИ НЕ ВЫПОЛНЕНО.ОШИБКА СЕРВИСА ОБНОВЛЕНИЯ КЛЮЧЕЙ КМ.", size);
                break;
            default: break;
            }
            if (state == 255) {
                QFCommand last;
                if (run(last, last.CmdServiceUpdateKeys(5))) {
                    unsigned packed = last.GetFieldHexW(5);
                    // Zero is caught before decoding, because KktInfo_daysSince would turn it into
                    // 1 January 1996 and report thousands of days.
                    if (packed == 0)
                        Str_cat(text, "КЛЮЧИ АС ОКП НЕ ЗАГРУЖЕНЫ\n", size);
                    else
                        Str_appendFormat(text, size, "КЛЮЧИ АС ОКП ОБНОВЛЕНЫ %d ДНЕЙ НАЗАД\n",
                                         (int)KktInfo_daysSince(packed, now.year, now.month, now.day));
                }
            }
        }
    }
    // The counts of unsent documents apply only outside autonomous mode; in autonomous mode the
    // number of notifications waiting for export is shown in their place.
    if (!Fiscal_isAutonomous()) {
        QFCommand cmd;
        if (run(cmd, cmd.CmdGetWaitDocs()))
            Str_appendFormat(text, size, "\nНЕОТПРАВЛЕННЫХ ДОКУМЕНТОВ:\nДЛЯ ОФД: %u\n", (unsigned)cmd.GetFieldHexW(5));
        if (marking) {
            QFCommand n;
            if (run(n, n.CmdNotifGetStatusSend()))
                Str_appendFormat(text, size, "ДЛЯ ОИСМ: %u\n", (unsigned)n.GetFieldHexW(6));
        }
    } else {
        QFCommand cmd;
        if (run(cmd, cmd.CmdNotifAutoReadStart(0)))
            Str_appendFormat(text, size, "\nУВЕДОМЛЕНИЙ ДЛЯ ВЫГРУЗКИ: %u\n", (unsigned)cmd.GetFieldHexW(5));
    }
    const char *region = Settings_getAttr("shift/settings", "timeregion");
    if (Str_notEmpty(region))
        Str_appendFormat(text, size, "\nЧАСОВОЙ ПОЯС: %s\n", region);

    unsigned hard = Fiscal_getHardStatus();
    Str_appendFormat(text, size, "\nПОСТОЯННЫЙ СТАТУС: %02X\n", hard);
    // The bits are independent, so several lines can appear: 0x18 reports the FN as nearly full
    // and as registered. Bit 0x08 is tested last because it prints a line in either state.
    if (hard & 0x01) Str_cat(text, "КОНТРОЛЛЕР ФН НЕИСПРАВЕН\n", size);
    if (hard & 0x02) Str_cat(text, "СБОЙ ПАМЯТИ КОНТРОЛЛЕРА ФН\n", size);
    if (hard & 0x04) Str_cat(text, "СБОЙ ФН\n", size);
    if (hard & 0x10) Str_cat(text, "ФН БЛИЗОК К ЗАПОЛНЕНИЮ\n", size);
    if (hard & 0x20) Str_cat(text, "ФН ПОЛНОСТЬЮ ЗАПОЛНЕН\n", size);
    if (hard & 0x40) Str_cat(text, "КОЛ-ВО ПЕРЕРЕГИСТР. ФН ИСЧЕРПАНО\n", size);
    Str_cat(text, (hard & 0x08) ? "ФН ЗАРЕГИСТРИРОВАН\n" : "ФН НЕ ЗАРЕГИСТРИРОВАН", size);

    unsigned dyn = Fiscal_getDynStatus();
    Str_appendFormat(text, size, "\nТЕКУЩИЙ СТАТУС: %04X\n", dyn);
    // Any of the three low bits means an open receipt, so 0x0803 prints both the receipt and the
    // shift line.
    if (dyn & 0x0007) Str_cat(text, "ОТКРЫТЫЙ ЧЕК\n", size);
    if (dyn & 0x0800) Str_cat(text, "СМЕНА ОТКРЫТА\n", size);
    if (dyn & 0x8000) Str_cat(text, "ФН ПОЛНОСТЬЮ ЗАПОЛНЕН\n", size);

    char prop[OS_PROP_VALUE_MAX];
    if (OsRegGetValue("ro.fac.pn", prop, sizeof prop) > 0) {
        Str_appendFormat(text, size, "\nPOS PN: %s\n", prop);
        toQr(prop);
    }
    if (OsRegGetValue("ro.fac.sn", prop, sizeof prop) > 0) {
        Str_appendFormat(text, size, "POS SN: %s\n", prop);
        toQr(prop);
    }
    if (OsRegGetValue("persist.sys.prolin", prop, sizeof prop) > 0) {
        Str_appendFormat(text, size, "POS OS: %s\n", prop);
        toQr(prop);
    }
    if (Str_notEmpty(cardModule))
        Str_appendFormat(text, size, "\nБ.МОД: %s", cardModule);
    else
        Str_cat(text, "\nКАРТЫ НЕ ПОДДЕРЖИВАЮТСЯ", size);
}

void KktInfo_show(igUI *ui, const char *opening, const char *cardModule, const char *dialogFile, int withQr)
{
    char text[TEXT_MAX];
    char qr[QR_MAX];
    // With withQr zero the qr array is never filled, so the printing code below must test the same
    // flag before touching it.
    KktInfo_buildText(opening, cardModule, text, sizeof text, withQr ? qr : nullptr, sizeof qr);
    if (!ui)
        return;
    igForm *form = Dlg_load(ui, dialogFile);
    if (!form)
        return;
    // A dialog file without an "info" object is still shown, only without the text, and printing
    // works as usual.
    igObject *info = form->FindObject("info");
    if (info)
        info->SetText(text);
    ui->Add(form);
    form->Prepare();
    ui->Show(form, infoKeys);
    if (ui->WaitEndModal(form) == 100) {
        MsgBox_show(ui, "ПОДОЖДИТЕ", "ИДЕТ ПEЧАТЬ ИНФОРМАЦИИ", MSGBOX_VIEW);
        // The receipt header comes first and Prn_headerAfterDoc closes the printout; everything
        // printed for this document belongs between the two calls.
        Prn_headerBeforeDoc();
        Prn_printText("         ИНФОРМАЦИЯ О КАССЕ\n========================================\n", nullptr);
        char line[128];
        Str_format(line, sizeof line, "\nДАТА: %s", Time_formatDate(nullptr));
        Str_appendFormat(line, sizeof line, " %s\n", Time_formatTime(nullptr));
        Prn_printText(line, nullptr);
        Prn_printText(text, nullptr);
        if (withQr) {
            Str_cat(qr, "</QR>\n", sizeof qr);
            Prn_printText(qr, nullptr);
        }
        Prn_printText("\n\n\n\n", nullptr);
        Prn_headerAfterDoc();
    }
    // Reached with or without printing, so the form added above is removed on both paths.
    ui->Del(form);
}
