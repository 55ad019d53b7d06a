// The settings document "settings.xml": load and apply, path reads, attribute changes under the
// settings mutex, and the safe write-back.
#include "foundation/settings.h"
#include "foundation/log.h"
#include "foundation/path.h"
#include "foundation/str.h"
#include "foundation/xml.h"
#include "platform/ig/ig.h"
#include "platform/os/os.h"
#include "platform/os/sandbox.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace {

std::mutex g_mutex;               // the settings mutex
mxml_node_t *g_top = nullptr;     // the loaded document (its top node, the XML declaration)
mxml_node_t *g_root = nullptr;    // its root element "zentrova"

// The hooks of the layers above (Settings_setMissingHook and the others); null: nothing to do.
SettingsUiHook g_missingHook = nullptr;
SettingsHook g_appliedHook = nullptr;
SettingsHook g_backlightHook = nullptr;

// Terminal-OS properties that section "terminal" may set: the adjustable ones the program itself
// reads or sets. Anything else in the section is skipped, so a settings file cannot reach
// arbitrary properties of the operating system; the factory identity ("ro.fac.*": serial, part
// number, hardware) is read-only and stays out of reach as well.
const char *const kTerminalProperties[] = {
    "persist.sys.backlighttime",
    "persist.sys.delayshutdown",
    "persist.sys.lcd.brightness",
    "persist.sys.prolin",
    "persist.sys.sleeptime",
    "persist.sys.sleepwaiting",
    "persist.sys.sleepwaittime",
};

// Background image of all forms from "init/backimage", a file name in the data folder. Without a
// UI object (a reload after an update) the process's UI object is used, when there is one, so
// that a new image shows at once. A missing or unreadable image leaves the background as it is.
void applyBackImage(igUI *ui)
{
    const char *name = mxmlGetOpaque(Xml_findPath(g_root, "init/backimage"));
    if (!name || !*name)
        return;
    if (!ui)
        ui = igUI::GetUI();
    if (!ui)
        return;
    char path[512];
    Str_format(path, sizeof path, "%s%s", Path_getDataDir(), name);
    igImage *image = igImage::CreateFromFile(path);
    if (image)
        ui->SetBackgroundImage(image);
}

} // namespace

void Settings_setMissingHook(SettingsUiHook hook)
{
    g_missingHook = hook;
}

void Settings_setAppliedHook(SettingsHook hook)
{
    g_appliedHook = hook;
}

void Settings_setBacklightHook(SettingsHook hook)
{
    g_backlightHook = hook;
}

bool Settings_isTerminalProperty(const char *name)
{
    if (!name)
        return false;
    for (const char *known : kTerminalProperties)
        if (strcmp(known, name) == 0)
            return true;
    return false;
}

void Settings_free()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_top)
        mxmlDelete(g_top);
    g_top = nullptr;
    g_root = nullptr;
}

mxml_node_t *Settings_load(igUI *ui)
{
    Settings_free();

    mxml_node_t *top = nullptr;
    int fd = Sandbox_open(SETTINGS_FILE, O_RDONLY);
    if (fd >= 0) {
        top = Xml_saxLoadFdEncoded(nullptr, fd, MXML_OPAQUE_CALLBACK, nullptr, nullptr, XML_ENCODING_UTF8);
        close(fd);
        if (!top)
            Log_problem("settings file %s does not parse: %s", SETTINGS_FILE, Xml_lastError());
    } else {
        Log_problem("settings file %s cannot be opened: %s", SETTINGS_FILE, strerror(errno));
    }
    // A leading XML declaration is the top node and the root its child; a file that starts with
    // the root element itself has no root in this sense.
    mxml_node_t *root = Xml_findPath(top, SETTINGS_ROOT_NAME);
    if (top && !root) {
        Log_problem("settings file %s has no \"%s\" element after its XML declaration", SETTINGS_FILE,
                    SETTINGS_ROOT_NAME);
        mxmlDelete(top);
        top = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_top = top;
        g_root = root;
    }

    if (root) {
        applyBackImage(ui);
        Settings_applyTerminal();
    } else if (g_missingHook) {
        g_missingHook(ui);
    }
    if (g_backlightHook)
        g_backlightHook();
    return root;
}

mxml_node_t *Settings_root()
{
    return g_root;
}

mxml_node_t *Settings_findNode(const char *path)
{
    return Xml_findPath(g_root, path);
}

const char *Settings_getAttr(const char *path, const char *attr)
{
    if (!attr)
        return nullptr;
    mxml_node_t *node = Settings_findNode(path);
    return node ? mxmlElementGetAttr(node, attr) : nullptr;
}

static const char *rootAttr(const char *name)
{
    const char *v = g_root ? mxmlElementGetAttr(g_root, name) : nullptr;
    return v ? v : "";
}

const char *Settings_getDt()
{
    return rootAttr("dt");
}

const char *Settings_getInfo()
{
    return rootAttr("info");
}

mxml_node_t *Settings_getShiftOfd()
{
    return Settings_findNode("shift/ofd");
}

mxml_node_t *Settings_getShiftOism()
{
    return Settings_findNode("shift/oism");
}

void Settings_setAttr(const char *section, const char *attr, const char *value)
{
    if (!section || !attr || !value)
        return;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_root)
        return;
    mxml_node_t *node = Settings_findNode(section);
    if (!node) {
        // A name with "/" would be written as a broken tag and spoil the whole file.
        if (!*section || strchr(section, '/'))
            return;
        node = mxmlNewElement(g_root, section);
        if (!node)
            return;
    }
    mxmlElementSetAttr(node, attr, value);
}

int Settings_save()
{
    char *text = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_top)
            return -1;
        mxmlSetWrapMargin(0); // per thread in Mini-XML 3: set it where the saving happens
        text = mxmlSaveAllocString(g_top, MXML_NO_CALLBACK);
    }
    if (!text)
        return -1;
    int rc = Sandbox_writeFileAtomic(SETTINGS_FILE, text, strlen(text), 0600);
    free(text);
    return rc == 0 ? 0 : -1;
}

void Settings_applyTerminal()
{
    mxml_node_t *terminal = Settings_findNode("terminal");
    for (mxml_node_t *c = mxmlGetFirstChild(terminal); c; c = mxmlGetNextSibling(c)) {
        if (mxmlGetType(c) != MXML_ELEMENT)
            continue;
        const char *var = mxmlElementGetAttr(c, "var");
        const char *value = mxmlElementGetAttr(c, "value");
        if (!var || !value)
            continue;
        if (!Settings_isTerminalProperty(var)) {
            Log_printf("Settings_applyTerminal: property \"%s\" is not set", var);
            continue;
        }
        OsRegSetValue(var, value);
    }
    OsRegSetValue("persist.sys.delayshutdown", "3");
    OsRegSetValue("persist.sys.sleepwaittime", "3");
    if (g_appliedHook)
        g_appliedHook();
}
