// Texts of the library's exchange errors and of the controller's main errors (CP1251).
#include "platform/qf/qf.h"

#include <cstdio>

namespace {

// Turns error numbers into texts by searching two constant tables, one for exchange errors and one
// for the main error of an answer. GetErrorText accepts both kinds: it tries the exchange table
// first, gives a general text for other negative codes and passes the rest to FR_ErrorText.
// FR_ErrorFmtText places a main error's text into a caller's format. The texts are static, so
// callers must not free or change them.
struct Text {
    int code;
    const char *text;
};

const Text kLibTexts[] = {
    {QF_OK, "Нет ошибок"},
    {QF_ERR_NO_SERVICE, "Служба контроллера ФН недоступна"},
    {QF_ERR_SEND, "Ошибка передачи запроса службе"},
    {QF_ERR_TIMEOUT, "Нет ответа от контроллера ФН (таймаут)"},
    {QF_ERR_FRAME, "Искаженный ответ контроллера ФН"},
    {QF_ERR_ARG, "Неверный параметр команды"},
    {QF_ERR_PRINTER, "Ошибка принтера"},
    {QF_ERR_RECV, "Ошибка приема ответа службы"},
    {QF_ERR_NOT_BUILT, "Команда не подготовлена"},
    {QF_ERR_FIRMWARE, "Контроллер ожидает загрузки прошивки"},
    {QF_ERR_OVERFLOW, "Команда превышает допустимую длину"},
    {QF_ERR_FILE, "Ошибка работы с файлом"},
};

// Keyed by the main error number; one without a row gets the fallback text of FR_ErrorText.
const Text kMainTexts[] = {
    {0x00, "Ошибок нет"},
    {0x01, "Неизвестная команда"},
    {0x02, "Неверный формат или значение параметра"},
    {0x03, "Неверный пароль доступа"},
    {0x08, "Контроллер занят, повторите команду"},
    {0x0A, "Смена уже открыта"},
    {0x0B, "Смена не открыта"},
    {0x0C, "Смена превысила 24 часа"},
    {0x11, "Недостаточно наличных в кассе"},
    {0x19, "Нет бумаги"},
    {0x20, "Документ уже открыт"},
    {0x21, "Документ не открыт"},
    {0x22, "Команда недопустима в текущем состоянии документа"},
    {0x26, "Сумма безналичных оплат превышает итог чека"},
    {0x27, "Документ не найден в архиве ФН"},
    {0x28, "Ошибка принтера"},
    {0x29, "Переполнение суммы"},
    {0x2A, "Архив ФН заполнен"},
    {0x30, "Нет данных для чтения"},
    {0x31, "Чтение сообщения не начато"},
    {0x32, "Ответ ОФД не является квитанцией на документ"},
    {0x44, "Требуется завершить обновление прошивки"},
    {0x71, "Команда не поддерживается ФН"},
    {0x81, "Уведомление о реализации КМ не требует обмена"},
    {0xA0, "Требуется повторный обмен с сервером ключей"},
};

}  // namespace

const char *QFInterface::GetErrorText(int code)
{
    for (const Text &t : kLibTexts)
        if (t.code == code)
            return t.text;
    return code < 0 ? "Ошибка обмена с контроллером ФН" : FR_ErrorText(code);
}

const char *FR_ErrorText(int mainError)
{
    for (const Text &t : kMainTexts)
        if (t.code == mainError)
            return t.text;
    return "Неизвестная ошибка";
}

// The format receives two ints and a string, in that order, and must match them: "%02X/%02X %s"
// with 3 and 0 starts with "03/00 ". A null format gives an empty string.
int FR_ErrorFmtText(char *buf, size_t size, const char *format, int mainError, int subError)
{
    if (!buf || size == 0)
        return 0;
    if (!format) {
        buf[0] = 0;
        return 0;
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = snprintf(buf, size, format, mainError, subError, FR_ErrorText(mainError));
#pragma GCC diagnostic pop
    if (n < 0) {
        buf[0] = 0;
        return 0;
    }
    // snprintf returns the length of the uncut text. For 40 bytes and size 16 the result is 15,
    // the number stored before the NUL.
    return (size_t)n >= size ? (int)size - 1 : n;
}

// No size is passed, so buf must hold at least QF_ERROR_TEXT_MAX bytes.
int FR_ErrorFmtText(char *buf, const char *format, int mainError, int subError)
{
    return FR_ErrorFmtText(buf, QF_ERROR_TEXT_MAX, format, mainError, subError);
}
