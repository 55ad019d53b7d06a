// The service menu tree: reads the menu description (settings element "menu" or the resource
// file "main.xml"), shows each level with the toolkit's menu, asks for a login where a level
// needs rights, and runs the service functions its leaves name.
#include "session/menu.h"

#include "payments/onlinepay.h"

#include <cstdio>

#include "comms/conn.h"
#include "comms/connprofile.h"
#include "fiscal/bridge.h"
#include "fiscal/fiscal.h"
#include "fiscal/fiscaltime.h"
#include "fiscal/ofd.h"
#include "fiscal/oism.h"
#include "fiscal/svc.h"
#include "foundation/settings.h"
#include "foundation/str.h"
#include "foundation/text.h"
#include "payments/onlinepay.h"
#include "payments/card.h"
#include "platform/os/sandbox.h"
#include "session/autoupdate.h"
#include "foundation/path.h"
#include "ui/user.h"
#include "session/version.h"
#include "ui/dialog.h"
#include "ui/msgbox.h"

namespace {

// Walks an XML tree of menus, one level per call of Menu_run, which calls itself for the entry the
// user picks; the XML nodes serve directly as item data. Menu_runMain finds the root, in the
// settings or else in a parsed file, and keeps that file's tree alive until Menu_run returns. A
// level first settles the rights, then either shows its named "menu" children or, having none,
// hands its "func" to Menu_runFunction. The login state is shared through the User_ calls and is
// dropped once a level has been shown or its function has run.
const uint16_t BOX_FLAGS = MSGBOX_OK | MSGBOX_ALERT;   // 9: OK with alert colours
const uint16_t MENU_OPTIONS = 0x600E;
const unsigned SHIFT_OPEN = 0x0800;

// Attribute `name` of the element, else the text of its child element of that name.
const char *attrOrChild(mxml_node_t *element, const char *name)
{
    if (!element)
        return nullptr;
    const char *v = mxmlElementGetAttr(element, name);
    if (v)
        return v;
    // MXML_DESCEND_FIRST looks at direct children only; a deeper search would give a nameless menu
    // the name of one of its entries. mxmlGetOpaque yields text only for a tree loaded in opaque
    // mode, as Menu_runMain does for the file.
    mxml_node_t *child = mxmlFindElement(element, element, name, nullptr, nullptr,
                                         MXML_DESCEND_FIRST);
    return child ? mxmlGetOpaque(child) : nullptr;
}

bool isMenuElement(mxml_node_t *node)
{
    // Opaque loading keeps the white space between tags as nodes of their own, so the type is
    // tested before the element name is read.
    if (!node || mxmlGetType(node) != MXML_ELEMENT)
        return false;
    const char *n = mxmlGetElement(node);
    return n && Str_caseCmp(n, "menu") == 0;
}

// The first "main" or "menu" element (any letter case): the top itself, else one of its
// children.
mxml_node_t *findMenuDescription(mxml_node_t *top)
{
    auto fits = [](mxml_node_t *n) {
        if (!n || mxmlGetType(n) != MXML_ELEMENT)
            return false;
        const char *name = mxmlGetElement(n);
        return name && (Str_caseCmp(name, "main") == 0 || Str_caseCmp(name, "menu") == 0);
    };
    if (fits(top))
        return top;
    // With an XML declaration, Mini-XML returns the "?xml" node as the top and hangs the root
    // element under it, so the children are tried too, one level deep.
    for (mxml_node_t *n = mxmlGetFirstChild(top); n; n = mxmlGetNextSibling(n))
        if (fits(n))
            return n;
    return nullptr;
}

// The resource folder plus `file` as an image, or null.
igImage *loadIcon(const char *file)
{
    if (!Str_notEmpty(file))
        return nullptr;
    char path[512];
    // Folder and name are joined without a separator, so the folder text has to end in "/".
    Str_format(path, sizeof path, "%s%s", Path_getResDir(), file);
    return igImage::CreateFromFile(path);
}

// Brings a link up when none is: 1 when this call brought it up, 0 when one was up already,
// -1 when it could not be brought up.
int linkUp(igUI *ui)
{
    if (Conn_isUp())
        return 0;
    return Conn_open(ui, nullptr) == 0 ? 1 : -1;
}

} // namespace

unsigned Menu_getRights(mxml_node_t *element)
{
    const char *v = attrOrChild(element, "login");
    // A missing "login" or a value of 0 means free access. Higher bits are dropped: 65537 gives
    // the mask 1.
    return v ? (Str_toUInt(v) & 0xFFFFu) : 0;
}

const char *Menu_getName(mxml_node_t *element)
{
    return attrOrChild(element, "name");
}

const char *Menu_getImage(mxml_node_t *element)
{
    return attrOrChild(element, "image");
}

void Func_serviceKkt(igUI *ui)
{
    Fiscal_callService(ui, 1);
}

void Func_serviceBank(igUI *ui)
{
    Card_serviceMenu(ui);
}

void Func_transferOfd(igUI *ui)
{
    // The result records who owns the link: 1 means it was brought up here and is closed at the
    // end, 0 means it was up before and stays up. On -1 nothing has been counted or stopped yet,
    // so a plain return is enough.
    int opened = linkUp(ui);
    if (opened < 0)
        return;
    unsigned docs = Fiscal_readWaitingDocs();
    unsigned notifs = Fiscal_readWaitingNotifs();
    // One non-empty queue is enough to run both dialogs: with 0 documents and 3 notifications the
    // document exchange is still called, with a count of 0.
    if (docs != 0 || notifs != 0) {
        // The bridge drives the same workers in the background: it rests while we send.
        int bridge = FiscalBridge_isRunning();
        if (bridge)
            FiscalBridge_stop(ui);
        Ofd_exchangeDialog(ui, docs);
        Oism_exchangeDialog(ui, notifs, Settings_getShiftOism());
        if (bridge)
            FiscalBridge_start(ui);
    } else {
        MsgBox_show(ui, "ВНИМАНИЕ", "НЕТ ДОКУМЕНТОВ ДЛЯ ОТПРАВКИ!", BOX_FLAGS);
    }
    if (opened == 1)
        Conn_close();
}

void Func_update(igUI *ui)
{
    // Tested before the link is touched, so a refusal leaves the connection as it was.
    if (Fiscal_state()->dynStatus & SHIFT_OPEN) {
        MsgBox_show(ui, "ВНИМАНИЕ", "ОБНОВЛЕНИЕ ВОЗМОЖНО ТОЛЬКО ПРИ ЗАКРЫТОЙ СМЕНЕ", BOX_FLAGS);
        return;
    }
    int opened = linkUp(ui);
    if (opened < 0)
        return;
    AutoUpdate_run(ui);
    if (opened == 1)
        Conn_close();
}

void Menu_runFunction(igUI *ui, const char *name, igCallback keyCallback)
{
    if (!name)
        return;
    if (Str_cmp(name, "SetDateTime") == 0)
        Fiscal_dateTimeDialog(ui);
    else if (Str_cmp(name, "ServiceKKT") == 0)
        Func_serviceKkt(ui);
    else if (Str_cmp(name, "ServiceBank") == 0)
        Func_serviceBank(ui);
    else if (Str_cmp(name, "ServiceOnlinePay") == 0)
        OnlinePay_showMenu(ui);
    else if (Str_cmp(name, "TransferOFD") == 0)
        Func_transferOfd(ui);
    else if (Str_cmp(name, "Info_View") == 0)
        Func_infoView(ui, keyCallback);
    else if (Str_cmp(name, "Update") == 0)
        Func_update(ui);
    else if (Str_cmp(name, "Common_Reboot") == 0)
        Svc_reboot(ui);
    else {
        // The name comes from the XML in UTF-8, while the message is built in CP1251.
        char shown[256];
        Text_utf8ToCp1251(name, shown, sizeof shown);
        char text[320];
        Str_format(text, sizeof text, "ФУНКЦИЯ:\n%s\nНЕ РЕАЛИЗОВАНА", shown);
        MsgBox_showFiltered(ui, "ОШИБКА", text, BOX_FLAGS, keyCallback);
    }
}

int Menu_run(igUI *ui, mxml_node_t *element, igCallback keyCallback, int)
{
    if (!element)
        return 0;
    unsigned need = Menu_getRights(element);
    if (need != 0 && !User_hasRights(need)) {
        int rights = User_loginDialog(ui, "АУТЕНТИФИКАЦИЯ");
        if (rights <= 0)
            return 0;
        // One shared bit is enough: with need 6, rights of 2 pass and rights of 1 get the error
        // box.
        if (((unsigned)rights & need) == 0) {
            MsgBox_showFiltered(ui, "ОШИБКА", "НЕДОСТАТОЧНО ПРАВ ДЛЯ ПРОДОЛЖЕНИЯ РАБОТЫ",
                                BOX_FLAGS, keyCallback);
            return 0;
        }
        Ui_afterLogin(ui);
    }

    const char *type = mxmlElementGetAttr(element, "type");
    const int style = type ? (int)Str_toUInt(type) : 0;
    const char *showmode = mxmlElementGetAttr(element, "showmode");
    const bool hideLocked = showmode && (Str_toUInt(showmode) & 1u);

    // Stays null until the first named "menu" child turns up, and so doubles as the sign of a leaf
    // further down.
    igMenu *menu = nullptr;
    for (mxml_node_t *child = mxmlGetFirstChild(element); child;
         child = mxmlGetNextSibling(child)) {
        if (!isMenuElement(child))
            continue;
        const char *name = Menu_getName(child);
        if (!name)
            continue;
        // Created before the child's rights are looked at, so a level whose entries are all hidden
        // counts as an empty menu and does not run "func" as a leaf would.
        if (!menu) {
            char title[256];
            const char *own = Menu_getName(element);
            if (own)
                Text_utf8ToCp1251(own, title, sizeof title);
            else
                Str_copy(title, "NONAME MENU", sizeof title);
            igImage *icon = loadIcon(mxmlElementGetAttr(element, "image"));
            menu = new igMenu(title, icon, (uint8_t)style);
            menu->SetOptions(MENU_OPTIONS);
        }
        // With bit 0 of "showmode" set, entries beyond the current rights are left out. Otherwise
        // they are listed, and the login is asked for when Menu_run is called for the chosen one.
        // This is decided once, while the menu is built.
        unsigned childNeed = Menu_getRights(child);
        if (childNeed != 0 && hideLocked && !User_hasRights(childNeed))
            continue;
        char caption[256];
        Text_utf8ToCp1251(name, caption, sizeof caption);
        // Item ids count the entries added, 0, 1, 2 and so on, with no gaps for skipped ones. The
        // child node goes along as item data, which is how the loop below knows the level to open.
        menu->AddItem(caption, (uint32_t)menu->GetItemCount(), style == 0 ? 1 : 0, 0,
                      loadIcon(Menu_getImage(child)), 0, nullptr, child);
    }

    if (menu) {
        if (ui) {
            ui->Add(menu);
            // After a chosen entry the same menu is shown again; only a cancel result ends the
            // level. A nested call that ran to its end has dropped the login, so the next locked
            // entry asks for it anew.
            for (;;) {
                menu->Prepare();
                ui->Show(menu);
                ui->WaitEndModal(menu);
                if (menu->GetResult() == IG_RESULT_CANCEL)
                    break;
                const igMenuItem *item = menu->GetSelectedItem();
                if (item && item->data)
                    Menu_run(ui, static_cast<mxml_node_t *>(item->data), keyCallback, 0);
            }
            ui->Del(menu);
        } else {
            // Without a ui the menu was never added anywhere, so it is freed here.
            delete menu;
        }
    } else {
        const char *func = attrOrChild(element, "func");
        if (func)
            Menu_runFunction(ui, func, keyCallback);
    }

    User_logout();
    Ui_afterLogin(ui);
    return 0;
}

int Menu_runMain(igUI *ui, igCallback keyCallback, int)
{
    char path[512];
    Str_format(path, sizeof path, "%smain.xml", Path_getResDir());

    mxml_node_t *element = Settings_findNode("menu");
    mxml_node_t *doc = nullptr;
    if (!element) {
        char text[640];
        FILE *f = Sandbox_fopen(path, "r");
        if (!f) {
            Str_format(text, sizeof text, "ФАЙЛ:\n%s\nНЕ НАЙДЕН", path);
            MsgBox_showFiltered(ui, "ОШИБКА", text, BOX_FLAGS, keyCallback);
        } else {
            // Opaque mode keeps each text whole; the default text mode would split it into words
            // and leave attrOrChild no opaque value to read.
            doc = mxmlLoadFile(nullptr, f, MXML_OPAQUE_CALLBACK);
            fclose(f);
            if (!doc) {
                Str_format(text, sizeof text, "ФАЙЛ:\n%s\nНАРУШЕНА XML СТРУКТУРА", path);
                MsgBox_showFiltered(ui, "ОШИБКА", text, BOX_FLAGS, keyCallback);
            } else {
                element = findMenuDescription(doc);
            }
        }
    }

    if (element) {
        Menu_run(ui, element, keyCallback, 0);
    } else {
        // After a missing or malformed file this box follows the more specific one. On its own it
        // means that the file was parsed but holds no fitting element.
        char text[640];
        Str_format(text, sizeof text, "НЕ НАЙДЕНО ОПИСАНИЕ МЕНЮ\n%s", path);
        MsgBox_showFiltered(ui, "ОШИБКА", text, BOX_FLAGS, keyCallback);
    }
    // The tree may go only now, because element and the data of the menu items point into it. For
    // a menu from the settings doc is null and nothing is freed here.
    if (doc)
        mxmlDelete(doc);
    return 0;
}
