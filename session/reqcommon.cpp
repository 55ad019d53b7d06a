// Error answers, request forms and command runs shared by the fiscal request handlers.
#include "session/reqcommon.h"

#include "fiscal/fiscal.h"
#include "foundation/str.h"
#include "session/proto.h"
#include "ui/msgbox.h"
#include "ui/uibuilder.h"

// Returns 0 whatever the code is, so the result says nothing about the failure; the code reaches
// the caller only through *error, which may be null.
int Req_answerError(int code, const char *text, int *error)
{
    Proto_sendMessage(code, Proto_getRequestId(), text);
    if (error)
        *error = code;
    return 0;
}

// Takes the form off the screen on every exit path of the owner; does nothing when show() had no
// ui or could not build the form.
ReqForm::~ReqForm()
{
    if (ui && form)
        ui->Del(form);
}

// False means the error answer has already been sent, so the caller must not send another.
bool ReqForm::show(igUI *u, mxml_node_t *kindElem, bool box, int *error)
{
    ui = u;
    // Without a ui the request goes on with no form, which counts as success.
    if (!ui)
        return true;
    form = Ui_buildForm(kindElem);
    if (!form) {
        const char *text = "НЕ УДАЛОСЬ СОЗДАТЬ ФОРМУ НА ОСНОВЕ ДАННЫХ ЗАПРОСА";
        if (box)
            MsgBox_show(ui, "ОШИБКА", text, MSGBOX_VIEW);
        Req_answerError(PROTO_ERR_BAD_REQUEST, text, error);
        return false;
    }
    ui->Add(form);
    form->Prepare();
    ui->View(form);
    ui->Refresh();
    return true;
}

// built is the result of building cmd: zero or less answers PROTO_ERR_CMD_BUILD and nothing is
// executed. An execution failure answers failCode instead.
bool Req_runCommand(QFCommand &cmd, int built, int buildCode, int failCode, int timeout, int *error)
{
    char text[128];
    if (built <= 0) {
        Str_format(text, sizeof text, "%02X %s", buildCode, "ОШИБКА СОЗДАНИЯ КОМАНДЫ");
        Req_answerError(PROTO_ERR_CMD_BUILD, text, error);
        return false;
    }
    if (Fiscal_execCommand(nullptr, &cmd, timeout) != 0) {
        // The masks keep each code to two hex digits: -1 prints as FF, not FFFFFFFF.
        Str_format(text, sizeof text, "%02X:%02X:%02X %s", cmd.GetCmdCode() & 0xFF,
                   cmd.GetMainError() & 0xFF, cmd.GetSubError() & 0xFF, "ОШИБКА КОМАНДЫ");
        Req_answerError(failCode, text, error);
        return false;
    }
    return true;
}
