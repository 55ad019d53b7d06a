// Bringing the fiscal controller into service at start-up, its recovery after a firmware update,
// and the card-module entry of the terminal command menu. Main thread only; boxes only with a UI.
#pragma once

class igUI;

// Sets the time-outs of section "qf", then repeats start-up attempts until the controller works
// (each failed attempt shows why and offers a reboot or the terminal command menu). Returns the
// result of Fiscal_restoreKfnSettings. Without a UI a failed attempt is retried after a second.
int Fiscal_init(igUI *ui);
// Fills the fiscal state cache. 0 when the controller is ready; -1 when it is not usable (the
// reason has been shown); 0x44 * 256 + sub error in the state after a firmware update; a negative
// exchange error; or a positive main error of the information command.
int Fiscal_loadState(igUI *ui);
// Reads the FN status into the cache (FN serial, FN mode) and shows the FN's warnings.
void Fiscal_checkFnState(igUI *ui);
// Brings the controller back after a firmware update: 0 when there was nothing to do or the
// recovery ended, 1 when the controller reports another error (also after too many rounds).
int Fiscal_recoverAfterUpdate(igUI *ui);
// Card-module entry: asks for a service-engineer login when needed, then runs the card-module
// hook (Card_init).
void Fiscal_runCardModule(igUI *ui);
// Installs the card-module start of Fiscal_runCardModule (the session's start-up installs
// Card_init, whose result is not looked at); null, the default, starts nothing. Main thread.
typedef int (*FiscalCardHook)(igUI *ui);
void Fiscal_setCardModuleHook(FiscalCardHook hook);
// Hook the card module runs before each of its operations: does nothing, returns 0.
int Fiscal_onCardCall(igUI *ui);
