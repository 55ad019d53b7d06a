// Printing outside fiscal documents (bank receipts, reports, information pages, logs) on the
// fiscal controller's printer, each print job under the fiscal IO mutex; the receipt header
// printed before or after such a document by parameter word 1; the printer state check; and the
// "printer" settings sent to the service at start-up.
//
// Threads: main thread and the fiscal bridge (the Prn_ text prints); the caller must not hold
// the fiscal mutex. The bitmap print and the printer check draw boxes (main thread only).
#pragma once

#include <cstddef>

#include "platform/qf/qf.h"

class igUI;

// Results of Fiscal_printBitmap beyond the library's codes.
enum {
    FISCAL_PRN_PRINTER_ERROR = -6,  // the printer reported an error
    FISCAL_PRN_CLOSED = -1000,      // the user closed the wait box
};

// QFInterface::Print with the fiscal mutex held; 10000 ms when ms is 0. Copies the printer's
// response of this print into *response when given. The library's result (0 = printed).
int Fiscal_printBuffer(const void *bytes, size_t count, unsigned ms, PrnResponse *response);
// The same with QFInterface::PrintText (the text goes as it is).
int Fiscal_printText(const char *text, unsigned ms, PrnResponse *response);
// Prints a bitmap file behind a wait box with `text` that the user may close: 0 printed, -6
// printer error, -1000 closed by the user, else the library's error.
int Fiscal_printBitmap(igUI *ui, const char *text, const char *path, PrnResponse *response);

// CP1251 text of `count` bytes converted to CP866 and printed (15000 ms). -1 for no text, a count
// of 0 or no memory; else as Fiscal_printBuffer. *state gets the printer state when given.
int Prn_printTextLen(const char *text, size_t count, int *state);
int Prn_printText(const char *text, int *state);
// Prints the text unconverted (Fiscal_printText, 15000 ms).
int Prn_printPlainText(const char *text, int *state);
int Prn_printBitmap(igUI *ui, const char *text, const char *path, int *state);

// The receipt header around a non-fiscal document: before it when parameter word 1 has bit
// 0x10, after it when the bit is clear. Before: the exchange result (0 when nothing printed).
int Prn_headerBeforeDoc();
int Prn_headerAfterDoc();

// Asks the printer state and, with a UI, offers a retry while it is not ready. The state, or
// -1 when the service gave none within a second.
int Fiscal_checkPrinter(igUI *ui);

// Sends the "printer" settings ("linefeed", "qrpixelwidth", "notusefiscalmark") to the service
// when at least one is present. The library's result; 0 when nothing is sent.
int Settings_applyPrinter();
