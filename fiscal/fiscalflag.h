// The marker "/data/tmp/flag_fiscal" of a fiscal document interrupted before it was printed.
#pragma once

class igUI;

// 1 when the marker exists and is a regular file, else 0 (ui is not looked at).
int FiscalFlag_exists(igUI *ui);
void FiscalFlag_create();
void FiscalFlag_remove();
