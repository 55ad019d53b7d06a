// Controller firmware update: the update dialog, the firmware list (XML over HTTP or HTTPS), the
// choice, the download into "update.bin" in the data folder, and the YMODEM transfer to the
// controller over the bypass channel of the fiscal client library. Main thread; it alone talks to
// the controller while it runs (fiscal start-up, before the bridge and the session exist).
//
// "update.bin" is kept owner-only (0600) with its SHA-256 digest beside it ("update.bin.sha256",
// 0600, "HEX SIZE"); a resume at start-up sends it only when the digest still matches.
// HTTPS servers are verified against the system's CAs and the CA file of settings "fwupdate"
// "ca" (a file in the data folder), and the host name.
#pragma once

#include <cstddef>
#include <mxml.h>

class igUI;

enum {
    FW_URL_SIZE = 128,
    FW_LIST_SIZE = 4096,           // the list's buffer: a longer list fails
    FW_LOG_SIZE = 4096,
    FW_MAX_FILE_SIZE = 4194304,
    FW_BLOCK_TRIES = 5,            // sendings of one block before the transfer fails
};

// The update dialog; `url` is a buffer of `size` (128) bytes that the dialog may change. Saves the
// controller's settings first (Fiscal_saveKfnSettings) and runs nothing when that fails. The
// result of the last run, -1 when none ran. The caller stores the URL in the settings.
int Fw_updateDialog(igUI *ui, const char *title, char *url, int size);
// One run: list, choice, download, transfer (modes 0-3; see the dialog). Fw_transfer's result, or
// -1. When the controller took the firmware, "update.bin" is deleted and the settings backup
// marked (Fiscal_noteFirmwareUpdateRan).
int Fw_update(igUI *ui, const char *url, int mode, char *log, int logSize);
// Sends "update.bin" to the controller, announced under `name` (its last path part, cut to fit
// block 0) with `size` bytes: 1 when the controller took the firmware, -1 on a failure, 0 when the
// controller stopped answering at the header, EOT or end stage. Mode 4 (the start-up resume) and
// 3 skip the service monitor and 'Q' steps. Each step appends a line to log (bounded by logSize).
int Fw_transfer(igUI *ui, const char *name, long size, int mode, char *log, int logSize);
// Terminal path of "update.bin".
const char *Fw_getUpdatePath();
// 1 when "update.bin" is there and matches the digest kept beside it; 0 otherwise.
int Fw_checkUpdateFile();
// Deletes "update.bin" and its digest.
void Fw_removeUpdateFile();

// Pieces of a run, for the dialog and the tests. Boxes only with a UI.
// The list at `url` parsed (caller deletes it with mxmlDelete), or null after an error box.
mxml_node_t *Fw_downloadList(igUI *ui, const char *url);
// The chosen "item" element of the list, or null. kktType (CP1251) and current version filter
// the list when kktType is given.
mxml_node_t *Fw_chooseFirmware(igUI *ui, mxml_node_t *list, const char *kktType, const char *current);
// 1 to go on with `item` over the current version, 0 to stop.
int Fw_confirmVersion(igUI *ui, mxml_node_t *item, const char *current);
// Splits a 7-character version: characters 2-4 the major, 5-7 the minor number. 0, or -1 for
// another length (outputs then 0).
int Fw_parseVersion(const char *ver, unsigned *major, unsigned *minor);
// Downloads the item's file (next to the list URL) into "update.bin"; its size, or 0.
long Fw_downloadFile(igUI *ui, const char *listUrl, const char *file, mxml_node_t *item);
