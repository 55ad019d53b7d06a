// Users and rights: the logged-in user of the "auth" settings and the login dialog.
//
// Users are the child elements of the settings section "auth" (any element name), each with
// "mask" (rights, Str_toUInt, kept as 16 bits; missing or 0: never matched), "login", and either
// "pass" (the password as stored) or "type" "SHA1" with "hash" (SHA-1 of login + "^" + password
// as at least 40 hexadecimal digits, either case); "mode", "name" (UTF-8) and "inn" are kept with
// the user. A caller tests the rights by the bits its function needs (User_hasRights), never by
// "any bit set".
//
// Threads: one current user per process, guarded by the user mutex (search of "auth" with the
// filling of the record, and the clearing). Callers run on the main thread; User_getRights may be
// read from any thread without the lock. Passwords are never logged, shown or kept: the login
// dialog masks its password field and compares in constant time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mxml.h>

#include "platform/ig/ig.h"

// The logged-in user. rights 0 means that nobody is logged in (then every text is empty).
struct CurrentUser {
    char mode;         // first character of "mode", 0 when absent
    uint16_t rights;   // the entry's mask
    char login[128];   // the login typed, or the entry's "login" (CP1251 as typed)
    char name[256];    // "name" converted to CP1251
    char inn[16];      // "inn", at most 15 characters
};

// Rights mask of the logged-in user; 0 when nobody is logged in. Any thread, no lock.
unsigned User_getRights();
// 1 when the logged-in user holds at least one of the bits of `need` (need 0: nobody needs to be
// logged in, always 1), else 0.
int User_hasRights(unsigned need);
// A copy of the current user taken under the user mutex (all zero when nobody is logged in).
void User_getCurrent(CurrentUser *out);

// Login dialog "zentrova_dlg_auth_user.xml" with `title`; logs out first. The rights of the user
// who logged in, or 0 (cancelled, no UI, the dialog could not be loaded, or a wrong login or
// password: a box tells so, and the dialog is not offered again). Nobody is logged in after 0.
int User_loginDialog(igUI *ui, const char *title);
// Nobody logged in afterwards (under the user mutex).
void User_logout();
// Installs the barcode scanner the login dialog listens to (the session's start-up installs
// Scan_pollEvent and Scan_clear): poll is the dialog's form callback, returning 600 when a code
// was read, which the dialog then drops with clear. Null, the default: no scanner. Main thread.
void User_setScannerHooks(igCallback poll, void (*clear)());

// Makes `entry` the current user: clears the record and fills it from the entry's attributes;
// the login is `login`, or without one the entry's "login". Under the user mutex. A null entry
// only clears the record.
void User_set(const char *login, mxml_node_t *entry);
// 1 when login and password match the "auth" entry, else 0 (null arguments give 0). Without
// "type": "login" and "pass" both present and equal byte for byte (the password compared in
// constant time); with "type" "SHA1" and "hash": SHA-1 of login + "^" + password (that text cut
// at 255 characters) equals the hash (Hex_equalsBytes over 20 bytes). Any other "type": 0.
int User_checkCredentials(mxml_node_t *entry, const char *login, const char *password);
// The rights of the first "auth" entry (document order) with a non-zero 16-bit mask whose
// credentials match; that entry becomes the current user (the login as given). 0 when none
// matches or a text is null; the current user is then left as it was. Under the user mutex.
unsigned User_authenticate(const char *login, const char *password);

// 1 when `hex` has at least 2n characters, the first 2n are hexadecimal digits (either case) and
// the n bytes they give equal `bytes`; else 0. The bytes are compared in constant time. n 0: 1
// for any non-null text.
int Hex_equalsBytes(const char *hex, const uint8_t *bytes, size_t n);
