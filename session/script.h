// The update script "system.list": files for the terminal (OS packages, applications and their
// data, public keys, an OS image) left in the public folder "/data/public/" with a script that
// says what to do with them, carried out through the OS installation calls at the next chance
// (start-up, after the card module's jobs). Main thread.
//
// Values of the script name files in the public folder (or, for "app-remove", applications): each
// must be one plain name; a value holding "/" or ".." is refused and logged, never passed on.
// Public keys are installed only when signed with the key of settings "update" "key".
#pragma once

#include <cstddef>

class igUI;

#define SCRIPT_DIR "/data/public/"
#define SCRIPT_DEFAULT_NAME "system.list"
enum { SCRIPT_LOG_SIZE = 4096, SCRIPT_VALUE_SIZE = 512, SCRIPT_SHORT_VALUE_SIZE = 32 };

// Carries out the named script (null: the pending "system.list") in the public folder: the six
// steps in their order, each action logged in the window "ИДЕТ ОБНОВЛЕНИЕ"; the script is
// deleted; with a UI the log is shown (and may be printed); when an action succeeded the terminal
// reboots (after a notice with a UI). Returns the number of successful actions (0 when there is
// no script, -1 when it cannot be opened) when it does not reboot.
int Script_run(igUI *ui, const char *name);

// Value of `key` in section `section` of the INI file at the terminal path, trimmed, copied into
// dst (cut to size - 1, terminated). Its length; 0 when the file cannot be opened, the key is not
// in the section, or its value is empty (dst is then the empty text).
int Ini_getValue(const char *path, const char *section, const char *key, char *dst, size_t size);

// Formats one entry (at most 511 characters) and appends it to `log` (SCRIPT_LOG_SIZE bytes)
// when the log stays within 4095 bytes (otherwise it is dropped); then redraws the log window.
// Nothing is drawn without a UI; nothing happens without a log.
void Update_logf(igUI *ui, char *log, const char *format, ...) __attribute__((format(printf, 3, 4)));

// The six steps (UI, script path, log): the number of successful actions of each.
int Script_removePackages(igUI *ui, const char *script, char *log);
int Script_removeApps(igUI *ui, const char *script, char *log);
int Script_upgradeOs(igUI *ui, const char *script, char *log);
int Script_installPublicKeys(igUI *ui, const char *script, char *log);
int Script_installPackages(igUI *ui, const char *script, char *log);
int Script_installApps(igUI *ui, const char *script, char *log);
