// Settings import from a USB disk: the insert-disk dialog, mounting the stick, checking and
// taking over its settings file, and the reboot that follows.
#include "session/usbimport.h"
#include "devices/usb.h"
#include "fiscal/svc.h"
#include "foundation/str.h"
#include "foundation/xml.h"
#include "platform/os/sandbox.h"
#include "ui/dialog.h"
#include "foundation/log.h"
#include "ui/msgbox.h"

#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

const char kSettingsFile[] = "settings.xml";
const uint16_t kErrorBox = MSGBOX_OK | MSGBOX_ALERT;

// One path component: not empty, no "/", not "." or "..".
bool plainName(const char *name)
{
    return name && *name && !strchr(name, '/') && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// Whether data is a settings document of that root: parsed the way the settings loader parses
// it, with the root element a child of the top node.
bool isSettingsDocument(const std::string &data, const char *rootName)
{
    int fd = memfd_create("usbimport", MFD_CLOEXEC);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < data.size()) {
        ssize_t w = write(fd, data.data() + done, data.size() - done);
        if (w <= 0) {
            close(fd);
            return false;
        }
        done += (size_t)w;
    }
    lseek(fd, 0, SEEK_SET);
    mxml_node_t *top = Xml_saxLoadFdEncoded(nullptr, fd, MXML_OPAQUE_CALLBACK, nullptr, nullptr,
                                            XML_ENCODING_UTF8);
    close(fd);
    bool ok = top && Xml_findPath(top, rootName) != nullptr;
    if (top)
        mxmlDelete(top);
    return ok;
}

void showError(igUI *ui, const char *format, const char *a, const char *b)
{
    char text[512];
    Str_format(text, sizeof text, format, a, b);
    MsgBox_show(ui, "ОШИБКА", text, kErrorBox);
}

void showOnly(igObject *visible, igObject *hidden)
{
    if (visible)
        visible->SetVisible(1);
    if (hidden)
        hidden->SetVisible(0);
}

} // namespace

int Usb_importFile(igUI *ui, const char *fileName, const char *dataDir, const char *folderName)
{
    if (!plainName(fileName) || !plainName(folderName) || !dataDir || !*dataDir) {
        showError(ui, "Файл %s/%s не найден!", folderName ? folderName : "",
                  fileName ? fileName : "");
        return -1;
    }
    Sandbox_mkdirs(dataDir);

    const char *mount = Usb_getMountPath();
    char source[512], target[512];
    Str_format(source, sizeof source, "%s%s/%s", mount, folderName, fileName);
    Str_format(target, sizeof target, "%s%s", dataDir, fileName);

    std::string data;
    long got = *mount && Usb_isInside(mount, source)
                   ? Usb_readFile(source, &data, USB_IMPORT_MAX_SIZE)
                   : 0;
    if (got == USB_COPY_TOO_LARGE || (got > 0 && !isSettingsDocument(data, folderName))) {
        Log_printf("Usb_importFile: %s is not a settings file", source);
        showError(ui, "Файл %s/%s не является файлом настроек!", folderName, fileName);
        return -1;
    }
    if (got <= 0) {
        showError(ui, "Файл %s/%s не найден!", folderName, fileName);
        return -1;
    }
    if (Sandbox_writeFileAtomic(target, data.data(), data.size(), 0600) != 0) {
        Log_printf("Usb_importFile: cannot write %s", target);
        showError(ui, "Файл %s/%s не найден!", folderName, fileName);
        return -1;
    }
    Log_printf("Usb_importFile: %s taken over (%ld bytes)", target, got);
    return 0;
}

int Usb_importSettings(igUI *ui, const char *dataDir, const char *folderName)
{
    if (!ui)
        return -1;
    igForm *form = Dlg_load(ui, USB_IMPORT_DIALOG);
    if (!form)
        return -1;
    ui->Add(form);
    form->Prepare();
    igObject *info1 = form->FindObject("info1");
    igObject *info2 = form->FindObject("info2");
    if (info1) {
        char text[256];
        Str_copy(text, info1->GetText(), sizeof text);
        Str_rtrimSpaces(text);
        Str_appendFormat(text, sizeof text, " в папке %s", folderName ? folderName : "");
        info1->SetText(text);
    }

    // The only way out is a disk with a usable settings file.
    for (;;) {
        showOnly(info1, info2);
        form->Prepare();
        ui->Show(form);
        if (ui->WaitEndModal(form) != 1)
            continue;
        if (Usb_mountStick() != 0) {
            // A mount directory left over from an interrupted run would refuse every later
            // mount: clear it, so the next try starts clean.
            Usb_unmountStick();
            MsgBox_show(ui, "ОШИБКА", "ВНЕШНИЙ USB-ДИСК НЕ ПОДКЛЮЧЕН\n\nПОДСОЕДИНИТЕ USB-ДИСК",
                        kErrorBox);
            continue;
        }
        int rc = Usb_importFile(ui, kSettingsFile, dataDir, folderName);
        Usb_unmountStick();
        if (rc == 0)
            break;
    }

    showOnly(info2, info1);
    form->Prepare();
    ui->Show(form);
    ui->WaitEndModal(form);
    ui->Del(form);
    Svc_reboot(nullptr);
    return 0;
}
