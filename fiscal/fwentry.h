// Two small services of the fiscal core: the KKT serial in the form the point-of-sale server
// expects (settings "common" "frserialpattern"), and the entry to the controller firmware update
// from the terminal command menu. Main thread (Fiscal_getServerSerial: after start-up, any thread).
#pragma once

class igUI;

// Default address of the firmware list when settings "fwupdate" "url" is absent.
#define FISCAL_FW_DEFAULT_URL "http://update.zentrova.ru/fwupdate/firmware.xml"

// The KKT serial without its leading zeros, formatted through the first "frserialpattern"
// element that applies to this terminal (at most 63 characters). Computed on the first call
// that finds a serial and kept for the process.
const char *Fiscal_getServerSerial();
// Forgets the kept value, so that the next call computes it again (the KKT serial changed).
void Fiscal_forgetServerSerial();
// Checks the user's level (one of the bits 0xFFF0), runs the update dialog with the address of
// the firmware list and writes the address the user confirmed back to the settings.
void Fiscal_firmwareUpdateMenu(igUI *ui);

// True when `pattern` holds exactly one conversion, a text ("%s" with flags, a width and a
// precision given as digits); "%%" stands for itself. Used before the serial is formatted.
bool Fiscal_isSerialPattern(const char *pattern);
