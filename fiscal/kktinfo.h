// The KKT information screen of the service menu: identity and registration of the cash
// register, its clocks, the FN's state and warnings, the OFD, OISM and AS OKP servers, the key
// update, the waiting documents, the statuses and the terminal's identity; the key "0" prints it
// (with a QR code of the identifiers when asked). Main thread only.
#pragma once

#include <cstddef>

class igUI;

// Shows the screen: `opening` (the caller's first lines), `cardModule` (empty or null when there
// is no card module), `dialogFile` ("common_dlg_info.xml"), `withQr` (the printout carries a QR
// code). Nothing is shown without a UI or when the dialog cannot be loaded.
void KktInfo_show(igUI *ui, const char *opening, const char *cardModule, const char *dialogFile,
                  int withQr);

// Builds the screen text (at most `size` bytes) and, when `qr` is given, the QR text ("\n<QR>"
// followed by the identifiers); what KktInfo_show shows and prints. Fiscal commands go out
// without a UI; a line whose command fails is left out.
void KktInfo_buildText(const char *opening, const char *cardModule, char *text, size_t size,
                       char *qr, size_t qrSize);

// Calendar days from a key-update date packed as (year - 1996) * 512 + month * 32 + day to the
// given date (negative when the packed date is later).
long KktInfo_daysSince(unsigned packed, int year, int month, int day);
