// Service hand-over: the fiscal-core service program takes the screen for the KKT service mode
// or the FN terminal mode behind a service-engineer login, and the cached identity is read again
// afterwards. Also the terminal reboot, the terminal command menu of the start-up recovery, and
// the rights check the fiscal module's service functions share.
#include "fiscal/svc.h"

#include <cstring>

#include "fiscal/fiscal.h"
#include "foundation/str.h"
#include "platform/ig/ig.h"
#include "platform/os/os.h"
#include "platform/qf/qf.h"
#include "ui/user.h"
#include "ui/dialog.h"
#include "ui/msgbox.h"

// One matching bit is enough: with need 0xFFF0, rights 0x0010 pass at once, while 0x000F leads to
// the login dialog.
int Svc_requireRights(igUI *ui, const char *title, unsigned need, int *loggedIn)
{
    if (loggedIn)
        *loggedIn = 0;
    unsigned rights = User_getRights();
    if (!(rights & need)) {
        if (!ui)
            return 0;
        int got = User_loginDialog(ui, title);
        if (loggedIn)
            *loggedIn = 1; // the dialog logged out whoever was there; this login is ours
        // *loggedIn is already 1 here, so callers must log out on a 0 result too, both after an
        // abandoned login and after one with too few rights.
        if (got <= 0)
            return 0;
        // Read again because the dialog may have changed the current user.
        rights = User_getRights();
        if (!(rights & need))
            return 0;
    }
    // Runs on every successful check, also when the user already had the rights and no login was
    // made.
    Ui_afterLogin(ui);
    return 1;
}

// Every exit after the rights check logs out a login made here, so service rights do not outlast
// this one action.
void Fiscal_callService(igUI *ui, int mode)
{
    int loggedIn = 0;
    if (!Svc_requireRights(ui, "СЕРВИС-ИНЖЕНЕР", FISCAL_RIGHTS_SERVICE, &loggedIn)) {
        if (ui)
            MsgBox_show(ui, "ВНИМАНИЕ",
                        "Недостаточно прав для перехода в режим сервисного обслуживания ККТ.\n\n"
                        "НЕОБХОДИМЫ ПРАВА СЕРВИС-ИНЖЕНЕРА",
                        MSGBOX_OK);
        if (loggedIn)
            User_logout();
        return;
    }

    // The toolkit must let go of the screen before the service program draws on it. It starts
    // again right after the call, since the error box and the refresh below need it.
    if (ui)
        ui->Stop();
    Fiscal_lock();
    int rc = QFInterface::CallService(mode);
    Fiscal_unlock();
    if (ui)
        ui->Start();

    if (rc != 0) {
        if (ui)
            MsgBox_show(ui, "ОШИБКА", "ПРОГРАММА \"KKT\" НЕ ДОСТУПНА!\nУСТАНОВИТЕ ПРОГРАММУ.",
                        MSGBOX_OK | MSGBOX_ALERT);
        if (loggedIn)
            User_logout();
        return;
    }

    // The service program may have registered or re-registered the KKT.
    FiscalState *st = Fiscal_state();
    // Cleared before the query: if the exchange fails, the identity stays empty instead of showing
    // values from before the service session.
    st->kktSerial[0] = 0;
    st->regNumber[0] = 0;
    {
        QFCommand cmd;
        if (cmd.CmdGetInfo() > 0) {
            Fiscal_lock();
            int io = QFInterface::IO(&cmd, (unsigned)Fiscal_getTimeout(FISCAL_TIMEOUT_COMMAND));
            Fiscal_unlock();
            if (io == 0) {
                // io tells whether the exchange worked, GetMainError whether the controller
                // accepted the command. The strings need both, but the status is updated after any
                // completed exchange.
                if (cmd.GetMainError() == 0) {
                    cmd.GetFieldString(7, st->kktSerial, sizeof st->kktSerial);
                    cmd.GetFieldString(8, st->regNumber, sizeof st->regNumber);
                }
                Fiscal_setStatus(cmd.GetHardStatus() & 0xFF, cmd.GetDinamicStatus() & 0xFFFF);
            }
        }
    }
    // Only KKT service mode refreshes the waiting documents. The result of the command is not
    // checked, and the screen is redrawn either way.
    if (mode == 1) {
        QFCommand cmd;
        if (cmd.CmdGetWaitDocs() > 0)
            Fiscal_execCommand(nullptr, &cmd, FISCAL_TIMEOUT_STATUS);
        if (ui) {
            Ui_showWaitCount(ui);
            Ui_afterFiscalCommand(ui);
        }
    }
    if (loggedIn)
        User_logout();
}

// Without a UI there is no question and the reboot goes ahead.
void Svc_reboot(igUI *ui)
{
    if (ui && MsgBox_show(ui, "ВНИМАНИЕ", "Вы уверены, что терминал нужно перезагрузить?",
                          MSGBOX_OK | MSGBOX_CANCEL) != 1)
        return;
    // 17 is the length of the text without its terminator and must change with it.
    QFInterface::Log("### OS reboot ###", 17, 30);
    OsSleep(300);
    OsReboot();
}

namespace {

// Ties the name of a menu item to the value returned for it. Names must match those in the menu
// file and in the AddItem calls exactly.
struct MenuChoice {
    const char *name;
    int value;
    bool extendedOnly;
};

const MenuChoice kChoices[] = {
    {"reboot", SVC_MENU_REBOOT, false},
    {"fn_terminal", SVC_MENU_FN_TERMINAL, false},
    {"card_module", SVC_MENU_CARD_MODULE, false},
    {"cmd_monitor", SVC_MENU_CMD_MONITOR, true},
    {"update_firmware", SVC_MENU_UPDATE_FIRMWARE, true},
};

} // namespace

// The loop ends only on a known item, so closing the menu or choosing an unlisted one shows it
// again. SVC_MENU_NONE doubles as "nothing chosen yet" and must not appear in kChoices.
int Svc_terminalCommandsMenu(igUI *ui, int extended)
{
    if (!ui)
        return SVC_MENU_NONE;
    igForm *form = Dlg_load(ui, "common_menu_no_fn.xml");
    if (!form)
        return SVC_MENU_NONE;
    // If the loaded form is not a menu, the cast gives null and the form is shown without the two
    // extra items.
    igMenu *menu = dynamic_cast<igMenu *>(form);
    if (menu && extended) {
        menu->AddItem("КОМАНДЫ ТЕРМИНАЛА", 0, 0, 0, nullptr, 0, "cmd_monitor");
        menu->AddItem("ОБНОВЛЕНИЕ ПРОШИВКИ", 0, 0, 0, nullptr, 0, "update_firmware");
    }
    ui->Add(form);
    int choice = SVC_MENU_NONE;
    while (choice == SVC_MENU_NONE) {
        form->Prepare();
        ui->Show(form, nullptr);
        if (ui->WaitEndModal(form) != IG_RESULT_OK)
            continue;
        const igMenuItem *item = form->GetSelectedItem();
        const char *name = item ? item->name : nullptr;
        for (const MenuChoice &c : kChoices) {
            // The extended test also covers a menu file that itself contains "cmd_monitor" or
            // "update_firmware": without `extended` such a choice is ignored.
            if (name && std::strcmp(name, c.name) == 0 && (extended || !c.extendedOnly)) {
                choice = c.value;
                break;
            }
        }
    }
    ui->Del(form);
    return choice;
}
