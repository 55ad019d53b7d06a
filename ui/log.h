// One line to the fiscal-service log.
#pragma once

// printf-style line (CP1251) to the fiscal-service log; a null format writes nothing. Any thread.
void Log_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
