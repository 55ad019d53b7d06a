// UTF-8 forms of the fiscal core's two code pages: CP866 (printer data, the service log) and
// CP1251 (texts inside frames). Used for the paper tape and the log, which people read.
#pragma once

#include <cstddef>
#include <string>

// Appends the UTF-8 form of len bytes to out.
void QfText_cp866ToUtf8(const char *text, size_t len, std::string &out);
void QfText_cp1251ToUtf8(const char *text, size_t len, std::string &out);
