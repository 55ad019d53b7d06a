// Users and rights: the logged-in user of the "auth" settings and the login dialog.
#pragma once

class igUI;

// Rights mask of the logged-in user; 0 when nobody is logged in. Any thread, no lock.
unsigned User_getRights();
// Login dialog with `title`; logs out first. The rights of the user who logged in, or 0.
int User_loginDialog(igUI *ui, const char *title);
// Nobody logged in afterwards.
void User_logout();
