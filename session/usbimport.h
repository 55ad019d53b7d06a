// Settings import from a USB disk: a terminal that has no usable "settings.xml" asks for a USB
// disk holding the file in a folder named after the application, takes the file over into the
// data folder and reboots. Main thread only.
#pragma once

class igUI;

// The dialog that asks for the disk: control "info1" (the request; the folder is appended to its
// text) and "info2" (the closing text), one of them visible at a time.
#define USB_IMPORT_DIALOG "common_dlg_insert_usb.xml"

// Largest settings file taken from a disk.
enum { USB_IMPORT_MAX_SIZE = 4 * 1024 * 1024 };

// Imports the settings folder `folderName` of a USB disk into `dataDir` and reboots the
// terminal: shows the dialog until the user confirms with a disk plugged in that holds a usable
// "<folderName>/settings.xml", shows the closing text, then reboots without asking. Returns -1
// when the dialog cannot be loaded (or without a UI object); it does not come back otherwise.
int Usb_importSettings(igUI *ui, const char *dataDir, const char *folderName);

// Takes "<folderName>/<fileName>" of the mounted disk (Usb_getMountPath) over as
// "<dataDir><fileName>". The file must be a settings document: it parses (UTF-8) and its root
// element, a child of the top node (after the XML declaration), is named `folderName`. It then
// replaces the old file atomically with mode 0600 (the settings hold passwords); a file that
// fails any check leaves the old one untouched. Names with "/" or that are "." or "..", and files
// that resolve outside the disk, are refused. The data folder is created when missing.
// 0 when the file was taken over; -1 otherwise, with a box (title "ОШИБКА") saying why: missing
// or empty file "Файл <folder>/<file> не найден!", unusable content, or a failed write. Without a
// UI object nothing is shown.
int Usb_importFile(igUI *ui, const char *fileName, const char *dataDir, const char *folderName);
