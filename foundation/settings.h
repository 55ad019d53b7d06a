// The settings document: "settings.xml" in the data folder, loaded once into one process-wide
// Mini-XML tree below its root element "zentrova", read by slash paths, changed by a few
// components and written back whole. Also applies the two sections of the foundation itself:
// "init" (background image of all forms) and "terminal" (terminal-OS properties).
//
// Threads: the tree is read without a lock by every thread. Settings_setAttr takes the settings
// mutex around its find-or-create and attribute change; Settings_save, Settings_free and the
// swap of the tree in Settings_load take it too, so a change never meets a half-written save or
// a deleted tree. Loads, saves and direct edits under Settings_root run on the main thread.
//
// Texts returned by the getters belong to the tree: copy them before the tree changes, never
// free them. A reload deletes the old tree, so pointers taken earlier become invalid.
#pragma once

#include <mxml.h>

class igUI;

// Terminal path of the settings file.
#define SETTINGS_FILE "/data/app/VODUVIR/data/settings.xml"
// Name of the root element.
#define SETTINGS_ROOT_NAME "zentrova"

// Loads and applies the settings file: the old tree is freed; the file is parsed (opaque texts);
// the root is the child "zentrova" of the parsed top node (so the file must begin with an XML
// declaration). With a root: the background image of "init/backimage" is set, then
// Settings_applyTerminal. Without one (no file, parse error, no root): the missing hook runs
// (installed by the session: with a UI object the settings are imported from a USB disk, then,
// with or without one, the terminal reboots without asking). Last, the backlight hook runs (the
// backlight is applied). Returns the root element or null.
mxml_node_t *Settings_load(igUI *ui);

// The root element "zentrova", or null when no document is loaded.
mxml_node_t *Settings_root();

// The element at the slash path below the root ("printer", "shift/ofd"): first match at each
// step, exact names. Null when there is no document, the path is null or empty, ends in "/",
// or a step is missing.
mxml_node_t *Settings_findNode(const char *path);

// The attribute's text, or null when the element or the attribute is missing or a name is null.
const char *Settings_getAttr(const char *path, const char *attr);

// Root attributes "dt" (date of this settings version, "%u-%u-%u %u:%u:%u") and "info" (its
// description); the empty text, never null, when missing.
const char *Settings_getDt();
const char *Settings_getInfo();

// Settings_findNode("shift/ofd") and Settings_findNode("shift/oism").
mxml_node_t *Settings_getShiftOfd();
mxml_node_t *Settings_getShiftOism();

// Sets attribute `attr` of section `section` (one element name below the root) to `value`,
// replacing an earlier value; a missing section is appended to the root. Does not write the
// file (call Settings_save). Nothing happens when an argument is null, no document is loaded,
// or a missing section's name is empty or holds "/" (that would not be one element name).
void Settings_setAttr(const char *section, const char *attr, const char *value);

// Writes the whole document, declaration included, exactly as the tree holds it (no whitespace
// added). The file is replaced safely: written to a temporary file, flushed to disk and renamed
// over the old one, owner-only (mode 0600, it holds logins, passwords and keys). Returns 0 on
// success; -1 when no document is loaded or the file cannot be written (the old file is kept).
int Settings_save();

// Deletes the loaded document and forgets the root.
void Settings_free();

// Applies section "terminal": every child element, whatever its name, with both "var" and
// "value" sets that terminal-OS property - when the name is one the program knows (see
// Settings_isTerminalProperty); others are skipped and logged. Then "persist.sys.delayshutdown"
// and "persist.sys.sleepwaittime" are set to "3" and the applied hook runs (installed by the
// session: the backlight is applied and the hosts table is loaded). Called by Settings_load.
void Settings_applyTerminal();

// Hooks: what loading and applying the settings asks of the layers above the foundation. The
// session's start-up installs them (Startup_installHooks); a null hook, the default, does
// nothing. Set them on the main thread before the first load.
typedef void (*SettingsHook)();
typedef void (*SettingsUiHook)(igUI *ui);
// No usable settings were loaded (ui as given to Settings_load, may be null).
void Settings_setMissingHook(SettingsUiHook hook);
// The last step of Settings_applyTerminal.
void Settings_setAppliedHook(SettingsHook hook);
// The last step of every Settings_load.
void Settings_setBacklightHook(SettingsHook hook);

// True when "terminal" settings may set the property `name`: the properties the program itself
// reads or sets (backlight, sleep and shutdown timing, factory data).
bool Settings_isTerminalProperty(const char *name);
