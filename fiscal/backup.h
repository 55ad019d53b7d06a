// Backup of the fiscal controller's own settings across a firmware update: its OFD and OISM
// server parameters, parameter words, receipt header and tail lines, kept in "kfn_saved_sets"
// in the data folder (XML, UTF-8, root "kfn"). Main thread only; boxes only with a UI.
//
// The file is written atomically (temporary file, fsync, rename) and owner-only (0600). It is
// loaded back only once a firmware update has really run: the update marks the file with
// Fiscal_noteFirmwareUpdateRan (the root gets "fwupdate"="1"). An unmarked file stays where it
// is, untouched, until the next save replaces it or an update marks it.
#pragma once

class igUI;

// Terminal path of the backup file.
#define FISCAL_KFN_SETTINGS_FILE "/data/app/VODUVIR/data/kfn_saved_sets"

// Reads the settings from the controller and writes the file. 0 when written; a negative value
// on any failure (the firmware update must then not start).
int Fiscal_saveKfnSettings(igUI *ui);
// Marks the saved file as belonging to a firmware update that has run (the controller took the
// firmware, or came up in the state after an update). 0 when marked, -1 when there is no
// readable file or it cannot be rewritten.
int Fiscal_noteFirmwareUpdateRan();
// Loads a marked file back into the controller. 0 when there was no file (or it was not marked),
// when it was unreadable (it is deleted), when everything was loaded (it is deleted) or when the
// user gave up (deleted); a negative value when loading failed without a UI (the file stays).
int Fiscal_restoreKfnSettings(igUI *ui);
