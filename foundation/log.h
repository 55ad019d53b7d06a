// One line to the fiscal-service log, and the Russian texts of terminal-OS result codes.
#pragma once

// printf-style line (CP1251) to the fiscal-service log at level 30: formatted into a 1024-byte
// buffer of its own (cut to 1023 bytes), converted to CP866 and handed to the fiscal-module
// client library's log call. A null format writes nothing. Any thread (each call has its own
// buffer).
void Log_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// A problem the person who started the program must see even where the screen's text is fixed
// (a settings file that does not parse, a missing UI file, a port in use, an unreadable
// certificate): the line goes to the fiscal-service log as Log_printf does, and in UTF-8 to
// standard error, prefixed "voduvir: ". Any thread.
void Log_problem(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The Russian text (CP1251) of a terminal-OS result code: the connection states 1 and 2 and the
// OS error codes (general -1000..-1024, installation -22xx, network -33xx, Wi-Fi -335x, USB -34xx,
// modem and SIM card -35xx). Any other code gives the empty text. The text is static. Any thread.
const char *Os_errorText(int code);
