// Pieces shared by the request handlers that run fiscal commands: the error answer to the
// server, the request's own form shown while the handler works, and one fiscal command run
// with its error answers. Main thread only.
#pragma once

#include <mxml.h>

#include "platform/ig/ig.h"
#include "platform/qf/qf.h"

// Sends the error answer (code, text) for the current request and stores the code in *error
// (when given). Returns 0, so a handler can end with it.
int Req_answerError(int code, const char *text, int *error);

// The form that came with the request, shown (only with a screen) while the handler works and
// removed when the object goes out of scope.
struct ReqForm {
    igUI *ui = nullptr;
    igForm *form = nullptr;
    ReqForm() = default;
    ReqForm(const ReqForm &) = delete;
    ReqForm &operator=(const ReqForm &) = delete;
    ~ReqForm();
    // false: no form could be built; ERROR 2 has been answered (and shown in a box when `box`).
    bool show(igUI *ui, mxml_node_t *kindElem, bool box, int *error);
};

// Runs a built command (built = the builder's result) without a UI, with the time-out given.
// A command that could not be built is answered with its code and "ОШИБКА СОЗДАНИЯ КОМАНДЫ", a
// failed one with failCode and "CC:EE:SS ОШИБКА КОМАНДЫ". true on success.
bool Req_runCommand(QFCommand &cmd, int built, int buildCode, int failCode, int timeout, int *error);
