// The UI description file and what it sets up in the toolkit (options, colours, fonts, status
// line, block form, background image); the resource path of image files; the image loader.
// The controls of forms are built in controls.cpp.
#include "ui/uifile.h"
#include "ui/uixml.h"

#include <cstdlib>
#include <cstring>

#include "foundation/log.h"
#include "foundation/path.h"
#include "foundation/str.h"
#include "foundation/text.h"
#include "platform/ig/ig.h"
#include "platform/os/sandbox.h"
#include "ui/uibuilder.h"

namespace {

// Starts the toolkit from a UI description file and loads the images that forms and the status
// line use. Ui_load calls Ui_init, which parses the file and passes its "UI" element to Ui_setup;
// if that yields no UI, Ui_load starts the toolkit with fixed options. Ui_setup stores the
// resource path before it handles the children, because Ui_loadImage builds file names from that
// shared buffer. It also creates the UI object before them, since fonts and screen shares need it.
// Colours are driven by a table, status objects by a kind derived from the element name.
enum { RESOURCE_PATH_MAX = 255, IMAGE_PATH_MAX = 1022, STATUS_TEXT_SIZE = 512 };

// Changed only by Ui_setup and read by Ui_loadImage. File names are appended without a separator,
// so the path has to end with a slash.
char g_resourcePath[RESOURCE_PATH_MAX + 1] = "./data/";

// --- colour scheme ---

struct ColorSlot {
    const char *attr;
    int index;
};

struct ColorRow {
    const char *element;
    int cls;
    // Slots not listed in a row are zero-initialised, and their null attr stops applyColorRow. A
    // row that uses all eight has no end mark and is bounded by the array size, so a ninth colour
    // needs a larger array.
    ColorSlot slots[8];
};

// The class and index pairs must stay unique. The rows from "FORM" to "MENUBOX" share class 2 and
// number their colours on from 0 to 39, the four status rows share class 1 from 0 to 12, and
// "MENU" and "KEYBOARD" have a class each and start at 0 again.
const ColorRow kColorRows[] = {
    {"FORM", 2, {{"header", 0}, {"headerback", 1}, {"body", 2}, {"bodyback", 3}}},
    {"STATIC", 2, {{"color", 4}, {"backcolor", 5}}},
    {"BUTTON", 2, {{"color", 6}, {"backcolor", 7}, {"selected", 8}, {"selback", 9}}},
    {"INPUT", 2, {{"color", 10}, {"backcolor", 11}, {"selected", 12}, {"selback", 13}}},
    {"PATTERNINPUT", 2, {{"color", 14}, {"backcolor", 15}, {"selected", 16}, {"selback", 17}}},
    {"SIGNBOX", 2, {{"color", 18}, {"backcolor", 19}, {"selected", 20}, {"selback", 21}}},
    {"CHECKBOX", 2, {{"color", 22}, {"backcolor", 23}, {"selected", 24}, {"selback", 25}}},
    {"RADIO", 2, {{"color", 26}, {"backcolor", 27}, {"selected", 28}, {"selback", 29}}},
    {"MULTILINE", 2, {{"color", 30}, {"backcolor", 31}, {"selected", 32}, {"selback", 33}}},
    {"PROGRESS", 2, {{"color", 34}, {"backcolor", 35}}},
    {"MENUBOX", 2, {{"color", 36}, {"backcolor", 37}, {"selected", 38}, {"selback", 39}}},
    {"MENU", 3, {{"header", 0}, {"headerback", 1}, {"body", 2}, {"bodyback", 3}, {"color", 4},
                 {"backcolor", 5}, {"selected", 6}, {"selback", 7}}},
    {"KEYBOARD", 7, {{"color", 0}, {"backcolor", 1}, {"selected", 2}, {"selback", 3}}},
    {"STATUSLINE", 1, {{"bodyback", 0}, {"color", 1}, {"backcolor", 2}}},
    {"STATUSIMAGE", 1, {{"color", 3}, {"backcolor", 4}}},
    {"STATUSPROGRESS", 1, {{"color", 5}, {"backcolor", 6}, {"mask", 7}, {"warn", 8}, {"add", 9},
                           {"text", 10}}},
    {"CLOCK", 1, {{"color", 11}, {"backcolor", 12}}},
};

// Sets the colours of one row from the attributes of element.
void applyColorRow(const ColorRow &row, mxml_node_t *element)
{
    // An element that names only some attributes changes only those colours. For a "BUTTON"
    // element with color="255,255,255", class 2 index 6 becomes 0xFFFF and indexes 7 to 9 stay as
    // they were.
    for (const ColorSlot &s : row.slots) {
        if (!s.attr)
            break;
        if (const char *v = mxmlElementGetAttr(element, s.attr))
            igColor::SetColor(row.cls, s.index, Str_toColor565(v));
    }
}

// --- status line ---

enum StatusKind { ST_CLOCK, ST_TEXT, ST_IMAGES, ST_PROGRESS, ST_BATTERY, ST_NETWORK, ST_NONE };

// Maps the element name to a kind once; creation, attributes and content then all branch on that
// kind. An unknown name gives ST_NONE, which Ui_buildStatusLine skips.
StatusKind statusKindOf(mxml_node_t *e)
{
    if (UiXml_nameIs(e, "CLOCK"))
        return ST_CLOCK;
    if (UiXml_nameIs(e, "TEXTOBJECT"))
        return ST_TEXT;
    if (UiXml_nameIs(e, "IMAGESOBJECT"))
        return ST_IMAGES;
    if (UiXml_nameIs(e, "PROGRESSOBJECT"))
        return ST_PROGRESS;
    if (UiXml_nameIs(e, "BATLEVEL"))
        return ST_BATTERY;
    if (UiXml_nameIs(e, "NETLEVEL"))
        return ST_NETWORK;
    return ST_NONE;
}

// Guards the casts to igIndicatorObject below. A kind may be listed here only if
// createStatusObject makes an object of a class derived from it, otherwise the casts would be
// invalid.
bool isIndicator(StatusKind k)
{
    return k == ST_PROGRESS || k == ST_BATTERY || k == ST_NETWORK;
}

igStatusObject *createStatusObject(StatusKind kind, int16_t x, int16_t y, uint16_t w, uint16_t h)
{
    switch (kind) {
    case ST_CLOCK:
        return new igClockObject(x, y, w, h);
    case ST_TEXT:
        return new igTextObject(x, y, w, h);
    case ST_IMAGES:
        return new igImagesObject(x, y, w, h);
    case ST_PROGRESS:
        return new igProgressObject(x, y, w, h, nullptr);
    case ST_BATTERY:
        return new igBatLevel(x, y, w, h, nullptr);
    case ST_NETWORK:
        return new igNetLevel(x, y, w, h, nullptr);
    default:
        return nullptr;
    }
}

void applyStatusAttrs(igStatusObject *o, StatusKind kind, mxml_node_t *e)
{
    const char *v;
    if (isIndicator(kind)) {
        igIndicatorObject *ind = static_cast<igIndicatorObject *>(o);
        if ((v = mxmlElementGetAttr(e, "addcolor")))
            ind->SetAddColor(Str_toColor565(v));
        if ((v = mxmlElementGetAttr(e, "warncolor")))
            ind->SetWarnColor(Str_toColor565(v));
        if ((v = mxmlElementGetAttr(e, "maskcolor")))
            ind->SetMaskColor(Str_toColor565(v));
        // "textcolor" has a setter of its own, separate from the "color" attribute that each kind
        // of status object accepts further down.
        if ((v = mxmlElementGetAttr(e, "textcolor")))
            ind->SetTextColor2(Str_toColor565(v));
    }
    if ((v = mxmlElementGetAttr(e, "font")))
        o->SetFont((uint16_t)Str_toUInt(v));
    if ((v = mxmlElementGetAttr(e, "justify")))
        o->SetJustify((uint8_t)Str_toUInt(v));
    if ((v = mxmlElementGetAttr(e, "name")))
        o->SetName(v);
    if ((v = mxmlElementGetAttr(e, "visible")))
        o->SetVisible((uint8_t)Str_toUInt(v));
    if ((v = mxmlElementGetAttr(e, "transparency")))
        o->SetTransparency((uint8_t)Str_toUInt(v));
    if ((v = mxmlElementGetAttr(e, "border")))
        o->SetBorder((uint8_t)Str_toUInt(v));
    if ((v = mxmlElementGetAttr(e, "color")))
        o->SetTextColor(Str_toColor565(v));
    if ((v = mxmlElementGetAttr(e, "back")))
        o->SetBackColor(Str_toColor565(v));
}

// Which children count depends on the kind: a clock takes only "BACKIMAGE", a text object also
// "TEXT", an images object also "IMAGE", and indicators take all of them plus the warning, mask
// and add images. The kind is tested before an image is loaded, so none is created without an
// object to receive it.
void applyStatusContent(igStatusObject *o, StatusKind kind, mxml_node_t *e)
{
    for (mxml_node_t *c = mxmlGetFirstChild(e); c; c = mxmlGetNextSibling(c)) {
        if (mxmlGetType(c) != MXML_ELEMENT)
            continue;
        if (UiXml_nameIs(c, "BACKIMAGE")) {
            if (igImage *img = Ui_loadImage(c))
                o->SetBackImage(img);
        } else if (UiXml_nameIs(c, "IMAGE") && (kind == ST_IMAGES || isIndicator(kind))) {
            // Images are added in document order, so the order of the elements in the file decides
            // their order in the object.
            if (igImage *img = Ui_loadImage(c))
                o->AddImage(img);
        } else if (isIndicator(kind) &&
                   (UiXml_nameIs(c, "WARNIMAGE") || UiXml_nameIs(c, "MASKIMAGE") || UiXml_nameIs(c, "ADDIMAGE"))) {
            igImage *img = Ui_loadImage(c);
            if (!img)
                continue;
            igIndicatorObject *ind = static_cast<igIndicatorObject *>(o);
            if (UiXml_nameIs(c, "WARNIMAGE"))
                ind->SetWarnImage(img);
            else if (UiXml_nameIs(c, "MASKIMAGE"))
                ind->SetMaskImage(img);
            else
                ind->SetAddImage(img);
        } else if (UiXml_nameIs(c, "TEXT") && (kind == ST_TEXT || isIndicator(kind))) {
            // Starts empty, so a "TEXT" element without content sets an empty text instead of
            // leaving the old one.
            char text[STATUS_TEXT_SIZE] = "";
            if (const char *t = UiXml_text(c))
                Text_utf8ToCp1251(t, text, sizeof text);
            o->SetText(text);
        }
    }
}

// A file name below the resource path: no ".." step (a server form must not reach outside it).
bool isSafeResourceName(const char *name)
{
    // Walks the name step by step, with both slash kinds as separators. "img/../a.png" has the
    // steps "img", ".." and "a.png" and is refused at the second; "a..b.png" is a single longer
    // step and passes.
    for (const char *p = name; *p;) {
        const char *end = p;
        while (*end && *end != '/' && *end != '\\')
            end++;
        if (end - p == 2 && p[0] == '.' && p[1] == '.')
            return false;
        p = *end ? end + 1 : end;
    }
    return true;
}

} // namespace

// Returns the live buffer, not a copy, so its content changes with the next Ui_setup.
const char *Ui_getResourcePath()
{
    return g_resourcePath;
}

// The meaning of the element's text depends on "type": a file name (also when "type" is absent),
// base64 data, or the number of a memory icon. Any other type gives null. The caller receives the
// image, or null when there is no text or it cannot be created.
igImage *Ui_loadImage(mxml_node_t *element)
{
    if (!element)
        return nullptr;
    const char *text = UiXml_text(element);
    if (!Str_notEmpty(text))
        return nullptr;
    const char *type = mxmlElementGetAttr(element, "type");
    igImage *image = nullptr;
    if (!type || strcmp(type, "file") == 0) {
        if (!isSafeResourceName(text))
            return nullptr;
        // A relative resource folder ("./data/") lies in the program's folder, wherever the
        // program was started from.
        const char *folder = g_resourcePath;
        // An absolute resource path is used alone; a relative one is put behind PATH_APP_DIR after
        // a leading "./" is dropped. With "./data/" and "logo.png" the result is PATH_APP_DIR
        // followed by "data/logo.png".
        const char *base = folder[0] == '/' ? "" : PATH_APP_DIR;
        if (folder[0] == '.' && folder[1] == '/')
            folder += 2;
        char path[IMAGE_PATH_MAX + 2];
        // The buffer holds 1023 characters and the limit is 1022, so a path cut off at the end of
        // the buffer also counts as too long and is not opened.
        if (Str_format(path, sizeof path, "%s%s%s", base, folder, text) > IMAGE_PATH_MAX)
            return nullptr;
        image = igImage::CreateFromFile(path);
    } else if (strcmp(type, "base64") == 0) {
        // Four base64 characters carry three bytes, and the extra 3 cover an incomplete last
        // group: 10 characters give 10 / 4 * 3 + 3 = 9 bytes of room, while at most 7 are needed.
        size_t capacity = strlen(text) / 4 * 3 + 3;
        unsigned char *data = (unsigned char *)malloc(capacity);
        if (!data)
            return nullptr;
        int n = Base64_decode(text, data, capacity);
        if (n > 0)
            image = igImage::CreateFromData(data, (size_t)n, mxmlElementGetAttr(element, "ext"));
        // Freed whether or not an image was made, so the image must not depend on this buffer
        // afterwards.
        free(data);
    } else if (strcmp(type, "memicon") == 0) {
        image = igImage::CreateMemIcon((int)Str_toUInt(text));
    }
    if (!image)
        return nullptr;
    // The two colour attributes apply to an image from any of the three sources.
    if (const char *v = mxmlElementGetAttr(element, "transparent"))
        image->SetTransparent(Str_toColor565(v));
    if (const char *v = mxmlElementGetAttr(element, "color"))
        image->SetColor(Str_toColor565(v));
    return image;
}

// Applies the children in document order, so a later element overrides an earlier one: "GLOBAL"
// belongs first, with the exceptions after it.
void Ui_applyColorScheme(mxml_node_t *element)
{
    for (mxml_node_t *c = mxmlGetFirstChild(element); c; c = mxmlGetNextSibling(c)) {
        if (mxmlGetType(c) != MXML_ELEMENT)
            continue;
        if (UiXml_nameIs(c, "GLOBAL")) {
            // "GLOBAL" runs through every row, so one attribute such as "backcolor" reaches each
            // class and index whose row has a slot of that name.
            for (const ColorRow &row : kColorRows)
                applyColorRow(row, c);
            continue;
        }
        for (const ColorRow &row : kColorRows)
            if (UiXml_nameIs(c, row.element))
                applyColorRow(row, c);
    }
}

// Needs the UI object, without which it does nothing; Ui_setup calls it after Init. An entry
// lacking "type" or "name" is skipped, and the remaining entries are still loaded.
void Ui_loadFonts(mxml_node_t *element)
{
    igUI *ui = igUI::GetUI();
    if (!ui)
        return;
    for (mxml_node_t *c = mxmlGetFirstChild(element); c; c = mxmlGetNextSibling(c)) {
        if (mxmlGetType(c) != MXML_ELEMENT || !UiXml_nameIs(c, "FONT"))
            continue;
        const char *type = mxmlElementGetAttr(c, "type");
        const char *file = mxmlElementGetAttr(c, "name");
        if (!type || !file)
            continue;
        unsigned w = Str_toUInt(mxmlElementGetAttr(c, "w"));
        unsigned h = Str_toUInt(mxmlElementGetAttr(c, "h"));
        unsigned px = Str_toUInt(mxmlElementGetAttr(c, "pitch_x"));
        unsigned py = Str_toUInt(mxmlElementGetAttr(c, "pitch_y"));
        // "size" overrides both "w" and "h": size="16" beside w="8" gives a 16 x 16 font.
        if (const char *size = mxmlElementGetAttr(c, "size"))
            w = h = Str_toUInt(size);
        ui->SetFileFontEx((uint16_t)Str_toUInt(type), file, w, h, px, py);
    }
}

igStatusLine *Ui_buildStatusLine(mxml_node_t *element)
{
    if (!element)
        return nullptr;
    // A height given as a share needs the UI object for the screen height; a missing attribute
    // gives 0.
    uint16_t height = (uint16_t)Str_toValueOrShare(mxmlElementGetAttr(element, "height"),
                                                   (uint32_t)Ui_screenHeight());
    uint16_t options = (uint16_t)Str_toUInt(mxmlElementGetAttr(element, "options"));
    igStatusLine *line = new igStatusLine(height, options);
    if (const char *v = mxmlElementGetAttr(element, "color"))
        line->SetColor(Str_toColor565(v));
    for (mxml_node_t *c = mxmlGetFirstChild(element); c; c = mxmlGetNextSibling(c)) {
        if (mxmlGetType(c) != MXML_ELEMENT)
            continue;
        StatusKind kind = statusKindOf(c);
        const char *frame = mxmlElementGetAttr(c, "frame");
        // An object needs both a known name and a frame, since its constructor takes the
        // rectangle. One that lacks either is left out without affecting the others.
        if (kind == ST_NONE || !frame)
            continue;
        int16_t x, y;
        uint16_t w, h;
        // Status frames use the unscaled parser: numbers are screen pixels, and only shares adapt
        // to the screen size.
        Ui_parseFrame(frame, &x, &y, &w, &h);
        igStatusObject *o = createStatusObject(kind, x, y, w, h);
        if (!o)
            continue;
        // Attributes and content are set before the object joins the line, so the line receives it
        // complete.
        applyStatusAttrs(o, kind, c);
        applyStatusContent(o, kind, c);
        line->AddObject(o);
    }
    return line;
}

igUI *Ui_setup(mxml_node_t *element)
{
    // Reset on each call, even for a null element, so a path from an earlier description does not
    // carry over.
    Str_copy(g_resourcePath, "./data/", sizeof g_resourcePath);
    if (!element)
        return nullptr;
    const char *options = mxmlElementGetAttr(element, "options");
    if (const char *v = mxmlElementGetAttr(element, "color"))
        igColor::SetColor(0, 0, Str_toColor565(v));
    // A path of more than 255 characters is ignored as a whole and "./data/" stays; a shortened
    // path would name a different folder.
    if (const char *v = mxmlElementGetAttr(element, "resourcepath"))
        if (strlen(v) <= RESOURCE_PATH_MAX)
            Str_copy(g_resourcePath, v, sizeof g_resourcePath);
    // Must come before the children are handled: fonts, screen shares and scaled frames all ask
    // the toolkit for its UI object.
    igUI *ui = igUI::Init((uint16_t)Str_toUInt(options));
    if (!ui)
        return nullptr;
    if (const char *v = mxmlElementGetAttr(element, "blockmask"))
        ui->SetBlockKbMask(Str_toUInt(v));
    // Children take effect in document order, so a colour scheme or font list placed after a
    // "BLOCKFORM" is applied only once that form has been built.
    for (mxml_node_t *c = mxmlGetFirstChild(element); c; c = mxmlGetNextSibling(c)) {
        if (mxmlGetType(c) != MXML_ELEMENT)
            continue;
        if (UiXml_nameIs(c, "STATUSLINE")) {
            if (igStatusLine *line = Ui_buildStatusLine(c))
                ui->SetStatusLine(line);
        } else if (UiXml_nameIs(c, "BLOCKFORM")) {
            if (igForm *form = Ui_buildForm(c))
                ui->SetBlockForm(form);
        } else if (UiXml_nameIs(c, "BACKIMAGE")) {
            if (igImage *image = Ui_loadImage(c))
                ui->SetBackgroundImage(image);
        } else if (UiXml_nameIs(c, "COLORSCHEME")) {
            Ui_applyColorScheme(c);
        } else if (UiXml_nameIs(c, "FONTS")) {
            Ui_loadFonts(c);
        }
    }
    return ui;
}

igUI *Ui_init(const char *path, int *error)
{
    int dummy;
    if (!error)
        error = &dummy;
    *error = UI_INIT_NO_FILE;
    // A null path is reported in the same way as a file that cannot be opened.
    FILE *f = path ? Sandbox_fopen(path, "r") : nullptr;
    if (!f)
        return nullptr;
    mxml_node_t *top = mxmlLoadFile(nullptr, f, MXML_OPAQUE_CALLBACK);
    fclose(f);
    if (!top) {
        *error = UI_INIT_NO_PARSE;
        return nullptr;
    }
    mxml_node_t *uiElement = nullptr;
    // Looks only at the direct children of the top node and compares the name exactly, so "ui" or
    // a more deeply nested "UI" is not found. The first match is used.
    for (mxml_node_t *c = mxmlGetFirstChild(top); c; c = mxmlGetNextSibling(c)) {
        const char *n = mxmlGetElement(c);
        if (mxmlGetType(c) == MXML_ELEMENT && n && strcmp(n, "UI") == 0) {
            uiElement = c;
            break;
        }
    }
    igUI *ui = uiElement ? Ui_setup(uiElement) : nullptr;
    // Ui_setup reads from this tree, so it is deleted only afterwards. The "no UI" code covers
    // both a missing element and a toolkit that did not start.
    mxmlDelete(top);
    *error = ui ? UI_INIT_OK : UI_INIT_NO_UI;
    return ui;
}

// Tries the description file and falls back to a plain start, so a bad file costs the configured
// look but not the user interface. A null path goes straight to the fallback without a log entry.
igUI *Ui_load(const char *path)
{
    igUI *ui = nullptr;
    if (path) {
        int error = 0;
        ui = Ui_init(path, &error);
        if (error == UI_INIT_NO_FILE)
            Log_problem("UI file %s cannot be opened: the toolkit starts without a status line", path);
        else if (error == UI_INIT_NO_PARSE)
            Log_problem("UI file %s does not parse: the toolkit starts without a status line", path);
        else if (error == UI_INIT_NO_UI)
            Log_problem("UI file %s gives no UI (no \"UI\" element): the toolkit starts without a status line",
                        path);
    }
    // The caller gets null only when this second start fails as well.
    if (!ui)
        ui = igUI::Init(0x8000);
    return ui;
}
