// The one-line log writer of the whole program and the table of terminal-OS result texts.
// Log lines go to the fiscal-service log through the fiscal-module client library; the OS texts
// are shown beside the codes in link, storage and update messages.
#include "foundation/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "foundation/text.h"
#include "platform/qf/qf.h"

namespace {

// Turns a printf-style call into one log line, and an OS result code into a constant text; the two
// halves share no state. A line is formatted into a stack buffer of the calling function, then
// converted to CP866 in that same buffer and passed to the client library. The problem variant
// also prints the line to standard error, which has to happen before the conversion, while the
// buffer still holds CP1251. A line that fails to format is dropped without a trace.
enum { LOG_LINE_SIZE = 1024, LOG_LEVEL = 30 };

// One row of the lookup table. The text points to a string literal, so a pointer handed out by the
// lookup stays valid for the whole run.
struct OsText {
    int code;
    const char *text;
};

// Named because two codes share each of these texts: -1019 and -2201 here, -3405 and -3414 for the
// busy USB port.
const char *const TEXT_FILE_NOT_FOUND = "Файл не найден.";
const char *const TEXT_USB_BUSY = "USB порт занят.";

// Searched from the top, so the order of rows has no effect as long as no code appears twice; with
// a duplicate the earlier row would win. Codes in the gaps, such as -2202, end in the empty text.
const OsText kOsTexts[] = {
    {1, "Соединение активно."},
    {2, "Соединение потеряно."},
    // general
    {-1000, "Неправильный указатель устройства."},
    {-1001, "Превышен таймаут."},
    {-1002, "Неправильный параметр."},
    {-1003, "Устройство занято."},
    {-1004, "Устройство не найдено."},
    {-1005, "Устройство не открыто."},
    {-1006, "Ошибка доступа к устройству."},
    {-1007, "Недостаточно памяти."},
    {-1008, "Операция не поддерживается."},
    {-1009, "Ошибка чтения."},
    {-1010, "Отменено пользователем."},
    {-1011, "Ошибка записи."},
    {-1012, "Нет соединения."},
    {-1013, "Буфер переполнен."},
    {-1014, "Нет данных."},
    {-1015, "Неверный формат данных."},
    {-1016, "Нет прав доступа."},
    {-1017, "Ресурс уже используется."},
    {-1018, "Ошибка инициализации."},
    {-1019, TEXT_FILE_NOT_FOUND},
    {-1020, "Ошибка открытия файла."},
    {-1021, "Недостаточно места на диске."},
    {-1022, "Файл уже существует."},
    {-1023, "Системная ошибка."},
    {-1024, "Заряд батареи слишком низок."},
    // installation
    {-2201, TEXT_FILE_NOT_FOUND},
    {-2204, "Ошибка проверки подписи."},
    {-2205, "Нет места для установки."},
    {-2207, "Неверный формат пакета."},
    {-2208, "Ошибка установки пакета."},
    // network
    {-3301, "Сетевой интерфейс не найден."},
    {-3302, "Сетевой интерфейс не активен."},
    {-3305, "Ошибка создания сокета."},
    {-3306, "Ошибка привязки сокета."},
    {-3307, "Ошибка подключения к серверу."},
    {-3308, "Соединение отклонено сервером."},
    {-3309, "Соединение разорвано."},
    {-3310, "Ошибка отправки данных."},
    {-3311, "Ошибка приема данных."},
    {-3312, "Неверный адрес."},
    {-3313, "Не могу получить адрес по DHCP."},
    {-3314, "Неверная маска подсети."},
    {-3315, "Не найден DNS для домена."},
    {-3316, "Неверный адрес шлюза."},
    {-3317, "Сеть недоступна."},
    {-3318, "Узел недоступен."},
    {-3319, "Кабель не подключен."},
    {-3320, "Превышен таймаут соединения."},
    {-3321, "Адрес уже используется."},
    {-3322, "Ошибка настройки сети."},
    {-3323, "Ошибка PPP соединения."},
    {-3324, "Ошибка авторизации PPP."},
    {-3325, "Сеть занята."},
    // Wi-Fi
    {-3350, "Модуль WiFi не найден."},
    {-3351, "Ошибка подключения к WiFi AP."},
    {-3352, "WiFi AP не найдена."},
    {-3353, "Неверный пароль WiFi."},
    {-3354, "WiFi сигнал слишком слабый."},
    // USB
    {-3403, "USB устройство не найдено."},
    {-3404, "USB устройство не подключено."},
    {-3405, TEXT_USB_BUSY},
    {-3411, "Ошибка открытия USB порта."},
    {-3412, "Ошибка записи в USB порт."},
    {-3413, "Ошибка чтения из USB порта."},
    {-3414, TEXT_USB_BUSY},
    {-3415, "USB порт не открыт."},
    {-3416, "Неверный режим USB порта."},
    {-3417, "Ошибка монтирования USB диска."},
    // mobile modem and SIM card
    {-3501, "Модем не найден."},
    {-3502, "Модем не отвечает."},
    {-3503, "Ошибка инициализации модема."},
    {-3504, "SIM карта требует ввода PIN."},
    {-3505, "SIM карта требует ввода PUK."},
    {-3506, "SIM карта заблокирована."},
    {-3507, "Ошибка SIM карты."},
    {-3508, "Введен неправильный PIN для SIM карты."},
    {-3509, "SIM карта не найдена."},
    {-3510, "Не могу зарегистрироваться в сети."},
    {-3511, "Регистрация в сети отклонена."},
    {-3512, "Нет сигнала сотовой сети."},
    {-3513, "Сигнал сотовой сети слишком слабый."},
    {-3514, "Ошибка подключения GPRS."},
    {-3515, "Неверная точка доступа APN."},
    {-3516, "Ошибка авторизации в сети оператора."},
    {-3517, "Модем занят."},
    {-3518, "Соединение GPRS разорвано."},
    {-3519, "Ошибка выбора SIM карты."},
};

// Formats a line (cut to LOG_LINE_SIZE - 1 bytes); false for a null format or a format error.
bool formatLine(char (&line)[LOG_LINE_SIZE], const char *format, va_list args)
{
    // The format is tested first, so vsnprintf is not called with null. A cut line still counts as
    // success: a 1500-byte result returns 1500, and the buffer holds its first 1023 bytes.
    return format && vsnprintf(line, sizeof line, format, args) >= 0;
}

// The line (CP1251) to the fiscal-service log, converted to CP866 in place.
void writeLine(char (&line)[LOG_LINE_SIZE])
{
    size_t length = strlen(line); // at most 1023: vsnprintf cuts and terminates
    QFCommand::CP1251toCP866(line, length);
    QFInterface::Log(line, (int)length, LOG_LEVEL);
}

} // namespace

void Log_printf(const char *format, ...)
{
    char line[LOG_LINE_SIZE];
    va_list args;
    va_start(args, format);
    const bool ok = formatLine(line, format, args);
    // Runs before the result is tested, so the argument list is closed on the failure path too.
    va_end(args);
    if (ok)
        writeLine(line);
}

void Log_problem(const char *format, ...)
{
    char line[LOG_LINE_SIZE];
    va_list args;
    va_start(args, format);
    const bool ok = formatLine(line, format, args);
    va_end(args);
    if (!ok)
        return;
    // A Cyrillic letter takes one byte in CP1251 and two in UTF-8, so 1023 of them need 2046 bytes
    // plus the terminator, which fits in 2048.
    char utf8[LOG_LINE_SIZE * 2];
    // A negative conversion result skips just the standard error output; the line still goes to
    // the log below.
    if (Text_cp1251ToUtf8(line, utf8, sizeof utf8) >= 0)
        fprintf(stderr, "voduvir: %s\n", utf8);
    // Must stay last: it overwrites the buffer with CP866, and a UTF-8 conversion after it would
    // read the wrong letters.
    writeLine(line);
}

const char *Os_errorText(int code)
{
    // A linear scan over the constant table needs no lock. An unlisted code such as 0 falls out of
    // the loop to "", so the result can go straight to a "%s".
    for (const OsText &t : kOsTexts)
        if (t.code == code)
            return t.text;
    return "";
}
