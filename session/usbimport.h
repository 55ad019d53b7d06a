// Settings import from a USB disk.
#pragma once

class igUI;

// Imports the settings folder `folderName` of a USB disk into `dataDir` and reboots the
// terminal. Returns -1 when the dialog cannot be loaded, otherwise 0 after the import.
int Usb_importSettings(igUI *ui, const char *dataDir, const char *folderName);
