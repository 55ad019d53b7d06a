// Controller firmware update (the update dialog and the transfer to the controller).
#pragma once

class igUI;

// The update dialog; `url` is a buffer of `size` (128) bytes that the dialog may change.
// The result of the last run, -1 when none ran. Before a transfer the caller saves the
// controller's settings (Fiscal_saveKfnSettings) and does not start when that fails; when the
// controller took the firmware it calls Fiscal_noteFirmwareUpdateRan (fiscal/backup.h).
int Fw_updateDialog(igUI *ui, const char *title, char *url, int size);
// Sends a firmware file to the controller: 1 when the controller took it, -1 on a failure, 0 when
// the controller stopped answering.
int Fw_transfer(igUI *ui, const char *path, long size, int mode, char *log, int logSize);
