// The XML UI builder: forms, child forms and menus from their XML elements, the form and list
// attributes, the on-screen keyboards, filling named controls and reading the values back.
// The controls themselves and the images are built in uifile.cpp.
#include "ui/uibuilder.h"
#include "ui/uixml.h"

#include <cstdlib>
#include <cstring>

#include "foundation/str.h"
#include "foundation/text.h"
#include "platform/ig/ig.h"
#include "platform/os/sandbox.h"
#include "ui/uifile.h"

namespace {

// Turns XML elements into toolkit forms and menus, and moves values between XML and the controls
// of a form. Ui_loadForm parses a file and hands one element to Ui_buildForm or Ui_buildMenu; both
// apply the shared form attributes first and then walk the children in document order, taking
// titles, images and controls or items. Ui_fillForm and Ui_readForm later match controls to
// elements by name. Lengths and frames may depend on the screen size, so a toolkit UI object has
// to exist before anything is built. Texts pass through fixed buffers and change between UTF-8 and
// CP1251 on the way.
enum { FIELD_MAX = 15, TITLE_SIZE = 512, ITEM_TEXT_SIZE = 128, READ_TEXT_SIZE = 1024 };

// One field of a list text separated by commas (fields longer than FIELD_MAX give the empty
// text). Returns the position after the comma, or null when there is none.
const char *nextField(const char *p, char *field)
{
    // The caller's buffer must hold FIELD_MAX + 1 bytes. For "12,34" the field becomes "12" and
    // the result points at "34". A trailing comma returns a pointer to the empty rest, so the
    // caller sees one more, empty field. An over-long field is blanked but still stepped over,
    // which keeps later fields in their places.
    const char *comma = strchr(p, ',');
    size_t len = comma ? (size_t)(comma - p) : strlen(p);
    if (len > FIELD_MAX)
        len = 0;
    memcpy(field, p, len);
    field[len] = 0;
    return comma ? comma + 1 : nullptr;
}

// Up to count comma-separated numbers as bytes; missing ones 0.
void parseCodes(const char *text, uint8_t *codes, int count)
{
    // Clearing first matters because the loop below stops at the last field: "5,6" with count 4
    // gives 5, 6, 0, 0. Each number keeps only its low 8 bits, so 300 is stored as 44.
    for (int i = 0; i < count; i++)
        codes[i] = 0;
    const char *p = text;
    char field[FIELD_MAX + 1];
    for (int i = 0; i < count && p; i++) {
        p = nextField(p, field);
        codes[i] = (uint8_t)Str_toUInt(field);
    }
}

// Converts a length from the design size to the screen, rounding down: 50 designed for 240 becomes
// 66 on a width of 320. The product is formed before the division, as dividing first would lose
// the fraction.
uint16_t scale(uint32_t v, int screen, int design)
{
    return (uint16_t)(v * (uint32_t)screen / (uint32_t)design);
}

// --- on-screen keyboards ---

// Five rows of twelve cells: normal, shifted and symbol planes.
struct KbLayout {
    const char *name;
    const char *rows[5][3];
};

// The bottom row is the same in all planes of both layouts: one cell, six spaces, two pairs and a
// last cell, twelve in total. A code repeated in neighbouring cells fills both of them. A \x
// escape swallows every hex digit after it, so a digit or a letter from a to f must not directly
// follow one in these strings.
#define ROW5 "\x11      \x0D\x0D\x12\x12\x01"

const KbLayout kLat = {
    "LAT",
    {
        {"1234567890-+", "1234567890-+", "!@#$%^&*()_="},
        {"qwertyuiop[]", "QWERTYUIOP{}", "~`\"№;|:?{}[]"},
        {"asdfghjkl;'@", "ASDFGHJKL:\"~", " <>,./\\-+\x7F' "},
        {"\x10zxcvbnm,.\x08\x08", "\x10ZXCVBNM<>\x08\x08", "          \x08\x08"},
        {ROW5, ROW5, ROW5},
    },
};

const KbLayout kRus = {
    "РУС",
    {
        {"1234567890,.", "1234567890,.", "!@#$%^&*()_="},
        {"йцукенгшщзхъ", "ЙЦУКЕНГШЩЗХЪ", "~`\"№;|:?{}[]"},
        {"фывапролджэё", "ФЫВАПРОЛДЖЭЁ", " <>,./\\-+\x7F' "},
        {"\x10ячсмитьбю\x08\x08", "\x10ЯЧСМИТЬБЮ\x08\x08", "          \x08\x08"},
        {ROW5, ROW5, ROW5},
    },
};

// Hands over pointers into the constant tables; they have static storage and so outlive every
// keyboard built from them.
void addLayout(igKeyboard *kb, const KbLayout &layout)
{
    kb->AddLayout(layout.name, layout.rows);
}

// Picks the layouts by value: "rus" adds the Russian layout first and the Latin one second, "eng"
// adds the Latin one alone. Only all-lower or all-upper spelling matches, so "Rus" leaves the
// form's keyboard as it was.
void setKeyboard(igForm *form, const char *value)
{
    igKeyboard *kb = nullptr;
    if (strcmp(value, "rus") == 0 || strcmp(value, "RUS") == 0) {
        kb = new igKeyboard();
        addLayout(kb, kRus);
        addLayout(kb, kLat);
    } else if (strcmp(value, "eng") == 0 || strcmp(value, "ENG") == 0) {
        kb = new igKeyboard();
        addLayout(kb, kLat);
    }
    if (!kb)
        return;
    kb->SetOptions(1);
    form->SetKeyboard(kb);
}

// Converts a UTF-8 text of XML for the toolkit.
void toCp1251(const char *utf8, char *dst, size_t size)
{
    // The empty text is stored first so that a null source still leaves a terminated string; size
    // must therefore be at least 1.
    dst[0] = 0;
    if (utf8)
        Text_utf8ToCp1251(utf8, dst, size);
}

// The buffer limits the text in UTF-8 bytes, not in characters: a Cyrillic letter takes two bytes
// there, so about 511 of them fit. Mini-XML copies the string into the new node, which is why a
// local buffer is enough.
void addTextChild(mxml_node_t *parent, const char *name, const char *cp1251)
{
    char utf8[READ_TEXT_SIZE];
    Text_cp1251ToUtf8(cp1251, utf8, sizeof utf8);
    mxmlNewOpaque(mxmlNewElement(parent, name), utf8);
}

// The format must take exactly one long, since the value goes through variable arguments; callers
// cast to long for that reason.
void addNumberChild(mxml_node_t *parent, const char *name, const char *format, long value)
{
    char text[32];
    Str_format(text, sizeof text, format, value);
    mxmlNewOpaque(mxmlNewElement(parent, name), text);
}

// "SELECTED" and, for a selected item, "TEXT" and "VALUE" of a menu or menu box.
void readList(igObject *list, mxml_node_t *element)
{
    // The index is written even when nothing is selected, so a reader of the XML finds "SELECTED"
    // in both cases. A selected item with an empty text gives "SELECTED" and "VALUE" but no
    // "TEXT".
    int index = list->GetSelectedIndex();
    addNumberChild(element, "SELECTED", "%li", (long)index);
    const igMenuItem *item = list->GetSelectedItem();
    if (!item)
        return;
    if (Str_notEmpty(item->text))
        addTextChild(element, "TEXT", item->text);
    addNumberChild(element, "VALUE", "%li", (long)item->value);
}

// The control of a form child element, or null when the element names no control.
igObject *buildControl(mxml_node_t *child, int resize, igForm *form)
{
    if (UiXml_nameIs(child, "STATIC"))
        return Ui_buildStatic(child, resize);
    if (UiXml_nameIs(child, "BUTTON"))
        return Ui_buildButton(child, resize, form);
    if (UiXml_nameIs(child, "INPUT"))
        return Ui_buildInput(child, resize);
    if (UiXml_nameIs(child, "IPINPUT"))
        return Ui_buildIpInput(child, resize);
    if (UiXml_nameIs(child, "PATTERNINPUT"))
        return Ui_buildPatternInput(child, resize);
    if (UiXml_nameIs(child, "MULTILINE"))
        return Ui_buildMultiLine(child, resize);
    if (UiXml_nameIs(child, "MENUBOX"))
        return Ui_buildMenuBox(child, resize);
    if (UiXml_nameIs(child, "CHECKBOX"))
        return Ui_buildCheckBox(child, resize);
    if (UiXml_nameIs(child, "RADIO"))
        return Ui_buildRadio(child, resize);
    return nullptr;
}

// An element without text sets an empty title, because toCp1251 turns null into the empty string.
// With several "TEXT" children the last one wins.
void setTitle(igForm *form, mxml_node_t *textElement)
{
    char title[TITLE_SIZE];
    toCp1251(UiXml_text(textElement), title, sizeof title);
    form->SetTitle(title);
}

// Read with atoi, unlike the other numeric attributes: "1" switches scaling on, while "x1" or
// "true" counts as 0 and leaves it off.
int resizeOf(mxml_node_t *element)
{
    const char *r = UiXml_attr(element, "resize");
    return r && atoi(r) != 0;
}

// The first element of that exact name at any depth, in document order.
mxml_node_t *findFirst(mxml_node_t *top, const char *name)
{
    return mxmlFindElement(top, top, name, nullptr, nullptr, MXML_DESCEND);
}

} // namespace

// Gives 0 until the toolkit's UI object exists. Shares of the screen and scaled sizes computed
// before that moment come out as 0 too.
int Ui_screenWidth()
{
    igUI *ui = igUI::GetUI();
    return ui ? ui->GetWidth() : 0;
}

int Ui_screenHeight()
{
    igUI *ui = igUI::GetUI();
    return ui ? ui->GetHeight() : 0;
}

// The product is formed in 64 bits so that a large reference or share cannot wrap before the
// division. With a reference of 320, "%5000" gives 320 * 5000 / 10000 = 160, and "%10000" gives
// the full 320.
uint32_t Str_toValueOrShare(const char *text, uint32_t reference)
{
    if (!text || !*text)
        return 0;
    if (text[0] == '%')
        return (uint32_t)((uint64_t)reference * Str_toUInt(text + 1) / 10000u);
    return Str_toUInt(text);
}

// Keeps the top 5, 6 and 5 bits of the components. "255,128,0" becomes 31 << 11, 32 << 5 and 0,
// together 0xFC00. A lone "255" leaves the other two at 0, and a component of 256 wraps to 0.
uint16_t Str_toColor565(const char *text)
{
    unsigned c[3] = {0, 0, 0};
    if (text) {
        const char *p = text;
        char field[FIELD_MAX + 1];
        for (int i = 0; i < 3 && p; i++) {
            // the last component is the rest of the text
            if (i == 2) {
                size_t len = strlen(p);
                c[i] = len > FIELD_MAX ? 0 : Str_toUInt(p) % 256;
                break;
            }
            p = nextField(p, field);
            c[i] = Str_toUInt(field) % 256;
        }
    }
    return (uint16_t)(((c[0] >> 3) << 11) | ((c[1] >> 2) << 5) | (c[2] >> 3));
}

void Ui_parseFrame(const char *text, int16_t *x, int16_t *y, uint16_t *w, uint16_t *h)
{
    uint32_t v[4] = {0, 0, 0, 0};
    if (text) {
        // The references alternate between width and height to match the order x, y, w, h, so each
        // share is taken of its own axis.
        const uint32_t ref[4] = {(uint32_t)Ui_screenWidth(), (uint32_t)Ui_screenHeight(),
                                 (uint32_t)Ui_screenWidth(), (uint32_t)Ui_screenHeight()};
        const char *p = text;
        char field[FIELD_MAX + 1];
        // Stops at the first of the leading fields that has no comma after it. "10,20,30"
        // therefore gives x 10 and y 20, while w and h stay 0; "10,20,30,40" fills all four.
        for (int i = 0; i < 4 && p; i++) {
            const char *next = nextField(p, field);
            if (i < 3 && !next)
                break; // the first three fields count only when a comma follows
            v[i] = Str_toValueOrShare(field, ref[i]);
            p = next;
        }
    }
    if (x)
        *x = (int16_t)v[0];
    if (y)
        *y = (int16_t)v[1];
    if (w)
        *w = (uint16_t)v[2];
    if (h)
        *h = (uint16_t)v[3];
}

// Parses into locals first, so the scaling works even when the caller passes null for some
// outputs. On a 480 x 640 screen with resize on, "24,32,120,40" becomes 48, 64, 240, 80. Shares
// are already pixels of the real screen when they reach the scaling step.
void Ui_parseFrameScaled(const char *text, int resize, int16_t *x, int16_t *y, uint16_t *w,
                         uint16_t *h)
{
    int16_t fx, fy;
    uint16_t fw, fh;
    Ui_parseFrame(text, &fx, &fy, &fw, &fh);
    if (resize) {
        const int sw = Ui_screenWidth(), sh = Ui_screenHeight();
        // Positions are scaled in signed arithmetic to keep the sign of a negative x or y; sizes
        // go through the unsigned scale().
        fx = (int16_t)(fx * sw / 240);
        fy = (int16_t)(fy * sh / 320);
        fw = scale(fw, sw, 240);
        fh = scale(fh, sh, 320);
    }
    if (x)
        *x = fx;
    if (y)
        *y = fy;
    if (w)
        *w = fw;
    if (h)
        *h = fh;
}

// Only attributes that are present call a setter, so anything left out keeps the value the toolkit
// gave the form. "options" comes before "clearoptions", which lets an element set bits and then
// take some away again.
void Ui_applyFormAttrs(igForm *form, mxml_node_t *element, int resize)
{
    if (!form || !element)
        return;
    const char *v;
    if ((v = UiXml_attr(element, "options")))
        form->SetOptions((uint16_t)Str_toUInt(v));
    if ((v = UiXml_attr(element, "clearoptions")))
        form->ClearOptions((uint16_t)Str_toUInt(v));
    if ((v = UiXml_attr(element, "font")))
        form->SetFont((uint16_t)Str_toUInt(v));
    if ((v = UiXml_attr(element, "height"))) {
        // A share is resolved against the screen height before the optional scaling from 320, the
        // same order as in Ui_parseFrameScaled.
        uint32_t height = Str_toValueOrShare(v, (uint32_t)Ui_screenHeight());
        form->SetHeight(resize ? scale(height, Ui_screenHeight(), 320) : (uint16_t)height);
    }
    if ((v = UiXml_attr(element, "timeout")))
        form->SetTimeout(Str_toUInt(v));
    if ((v = UiXml_attr(element, "color")))
        form->SetTextColor(Str_toColor565(v));
    if ((v = UiXml_attr(element, "back")))
        form->SetBackColor(Str_toColor565(v));
    if ((v = UiXml_attr(element, "hcolor")))
        form->SetHeaderTextColor(Str_toColor565(v));
    if ((v = UiXml_attr(element, "hbackcolor")))
        form->SetHeaderBackColor(Str_toColor565(v));
    if ((v = UiXml_attr(element, "ccodes"))) {
        uint8_t codes[4];
        parseCodes(v, codes, 4);
        form->SetControlCodes(codes);
    }
    if ((v = UiXml_attr(element, "scodes"))) {
        // A short list overwrites all eight codes: parseCodes fills the missing ones with 0, and
        // those zeros are set as well.
        uint8_t codes[8];
        parseCodes(v, codes, 8);
        for (int i = 0; i < 8; i++)
            form->SetShortcutCode(i, codes[i]);
    }
    if ((v = UiXml_attr(element, "virtkb")))
        setKeyboard(form, v);
}

// Collects the text and image of the item before adding it, since AddItem takes everything in one
// call. An item without a "TEXT" child passes a null text, while an empty "TEXT" passes an empty
// string.
void Ui_addMenuItem(igObject *list, int listType, mxml_node_t *item)
{
    if (!list || !item)
        return;
    const char *v;
    uint8_t select = (v = UiXml_attr(item, "select")) ? (uint8_t)Str_toUInt(v) : 0;
    uint8_t code = (v = UiXml_attr(item, "code")) ? (uint8_t)Str_toUInt(v) : 0;
    uint32_t value = (v = UiXml_attr(item, "value")) ? Str_toUInt(v) : 0;
    uint16_t font = (v = UiXml_attr(item, "font")) ? (uint16_t)Str_toUInt(v) : (listType == 0 ? 2 : 0);
    const char *name = UiXml_attr(item, "name");
    char text[ITEM_TEXT_SIZE];
    bool hasText = false;
    igImage *image = nullptr;
    for (mxml_node_t *c = mxmlGetFirstChild(item); c; c = mxmlGetNextSibling(c)) {
        if (mxmlGetType(c) != MXML_ELEMENT)
            continue;
        if (UiXml_nameIs(c, "TEXT")) {
            toCp1251(UiXml_text(c), text, sizeof text);
            hasText = true;
        } else if (UiXml_nameIs(c, "IMAGE")) {
            // A second "IMAGE" replaces the first, which has been given to nobody yet and has to
            // be deleted here.
            delete image;
            image = Ui_loadImage(c);
        }
    }
    const char *itemText = hasText ? text : nullptr;
    if (list->GetKind() == IG_KIND_MENU)
        static_cast<igMenu *>(list)->AddItem(itemText, value, select, code, image, font, name);
    else if (list->GetKind() == IG_KIND_MENUBOX)
        static_cast<igMenuBox *>(list)->AddItem(itemText, value, select, code, image, font, name);
    else
        delete image;
}

void Ui_applyListAttrs(igObject *list, mxml_node_t *element)
{
    if (!list || !element)
        return;
    // The layout setters belong to igListLayout, a base of both list classes. The object is first
    // cast to its real class, chosen by GetKind, so that the compiler can convert the pointer to
    // that base correctly.
    igListLayout *layout = nullptr;
    if (list->GetKind() == IG_KIND_MENU)
        layout = static_cast<igMenu *>(list);
    else if (list->GetKind() == IG_KIND_MENUBOX)
        layout = static_cast<igMenuBox *>(list);
    if (!layout)
        return;
    const char *v;
    if ((v = UiXml_attr(element, "rowdelta")))
        layout->SetRowDelta((uint16_t)Str_toUInt(v));
    if ((v = UiXml_attr(element, "rowinterval")))
        layout->SetRowInterval((uint16_t)Str_toUInt(v));
    if ((v = UiXml_attr(element, "accelfont")))
        layout->SetAccelFont((uint16_t)Str_toUInt(v));
    if ((v = UiXml_attr(element, "columns")))
        layout->SetColumns((uint16_t)Str_toUInt(v));
    if ((v = UiXml_attr(element, "columninterval")))
        layout->SetColumnInterval((uint16_t)Str_toUInt(v));
    if ((v = UiXml_attr(element, "maxlines")))
        layout->SetMaxLines((uint16_t)Str_toUInt(v));
    if ((v = UiXml_attr(element, "itransparency")))
        layout->SetItemTransparency((uint8_t)Str_toUInt(v));
    if ((v = UiXml_attr(element, "iactivetransparency")))
        layout->SetItemActiveTransparency((uint8_t)Str_toUInt(v));
    if ((v = UiXml_attr(element, "iborder")))
        layout->SetItemBorder((uint8_t)Str_toUInt(v));
    if ((v = UiXml_attr(element, "iactiveborder")))
        layout->SetItemActiveBorder((uint8_t)Str_toUInt(v));
}

igForm *Ui_buildForm(mxml_node_t *element)
{
    if (!element)
        return nullptr;
    const int resize = resizeOf(element);
    const char *frame = UiXml_attr(element, "frame");
    igForm *form;
    // The attribute decides the class, not the element name: a "FORM" with "frame" also becomes a
    // child form.
    if (frame) {
        int16_t x, y;
        uint16_t w, h;
        Ui_parseFrameScaled(frame, resize, &x, &y, &w, &h);
        form = new igChildForm(x, y, w, h, nullptr);
    } else {
        form = new igForm(nullptr);
    }
    Ui_applyFormAttrs(form, element, resize);
    // Text nodes, including the white space between elements, are siblings in the tree and are
    // skipped. "TEXT" and "IMAGE" belong to the form itself; every other name is offered to
    // buildControl, and unknown names are passed over. Controls are added in document order.
    for (mxml_node_t *c = mxmlGetFirstChild(element); c; c = mxmlGetNextSibling(c)) {
        if (mxmlGetType(c) != MXML_ELEMENT)
            continue;
        if (UiXml_nameIs(c, "TEXT")) {
            setTitle(form, c);
        } else if (UiXml_nameIs(c, "IMAGE")) {
            if (igImage *image = Ui_loadImage(c))
                form->SetImage(image);
        } else if (igObject *control = buildControl(c, resize, form)) {
            form->AddObject(control);
        }
    }
    return form;
}

igMenu *Ui_buildMenu(mxml_node_t *element)
{
    if (!element)
        return nullptr;
    const char *v = UiXml_attr(element, "type");
    // The type is cut to a byte before use, so the menu and the default item font in
    // Ui_addMenuItem depend on the same value; 256 counts as type 0.
    const int type = v ? (uint8_t)Str_toUInt(v) : 0;
    igMenu *menu = new igMenu(nullptr, nullptr, (uint8_t)type);
    Ui_applyFormAttrs(menu, element, resizeOf(element));
    for (mxml_node_t *c = mxmlGetFirstChild(element); c; c = mxmlGetNextSibling(c)) {
        if (mxmlGetType(c) != MXML_ELEMENT)
            continue;
        if (UiXml_nameIs(c, "TEXT")) {
            setTitle(menu, c);
        } else if (UiXml_nameIs(c, "IMAGE")) {
            if (igImage *image = Ui_loadImage(c))
                menu->SetImage(image);
        } else if (UiXml_nameIs(c, "ITEM")) {
            Ui_addMenuItem(menu, type, c);
        }
    }
    // The list attributes are applied after all items have been added.
    Ui_applyListAttrs(menu, element);
    return menu;
}

igForm *Ui_loadForm(const char *folder, const char *name, int *error)
{
    int dummy;
    if (!error)
        error = &dummy;
    *error = UI_LOAD_NO_FILE;
    if (!folder || !name)
        return nullptr;
    // For folder "forms", name "pay.xml" and a 320 x 240 screen, the first try is
    // "forms/320-240pay.xml" and the second "forms/pay.xml". No separator stands between the
    // height and the name.
    char path[512];
    Str_format(path, sizeof path, "%s/%u-%u%s", folder, (unsigned)Ui_screenWidth(),
               (unsigned)Ui_screenHeight(), name);
    FILE *f = Sandbox_fopen(path, "r");
    if (!f) {
        Str_format(path, sizeof path, "%s/%s", folder, name);
        f = Sandbox_fopen(path, "r");
    }
    if (!f)
        return nullptr;
    // The opaque callback keeps each text as one string with its spaces; Mini-XML would otherwise
    // split it into words.
    mxml_node_t *top = mxmlLoadFile(nullptr, f, MXML_OPAQUE_CALLBACK);
    fclose(f);
    if (!top) {
        *error = UI_LOAD_NO_PARSE;
        return nullptr;
    }
    igForm *form = nullptr;
    // The kinds are searched one after another through the whole tree, so a "FORM" wins even when
    // a "MENU" stands before it in the file.
    mxml_node_t *element = findFirst(top, "FORM");
    if (!element)
        element = findFirst(top, "CHILDFORM");
    if (element)
        form = Ui_buildForm(element);
    else if ((element = findFirst(top, "MENU")))
        form = Ui_buildMenu(element);
    // The elements found above live in this tree, so it can be deleted only after the form is
    // built.
    mxmlDelete(top);
    *error = form ? UI_LOAD_OK : UI_LOAD_NO_FORM;
    return form;
}

void Ui_fillForm(igForm *form, mxml_node_t *element)
{
    if (!form || !element)
        return;
    // The element name is the control name: a child <amount> fills the control called "amount".
    // Other controls keep their content, so a partial element updates only part of the form.
    for (mxml_node_t *c = mxmlGetFirstChild(element); c; c = mxmlGetNextSibling(c)) {
        const char *name = mxmlGetElement(c);
        if (mxmlGetType(c) != MXML_ELEMENT || !name)
            continue;
        if (igObject *control = form->FindObject(name))
            Ui_applyControlContent(control, c);
    }
}

void Ui_readForm(igForm *form, mxml_node_t *element)
{
    if (!form || !element)
        return;
    // A menu is itself the list, so its selection goes straight into element instead of into a
    // child per control.
    if (form->GetKind() == IG_KIND_MENU) {
        readList(form, element);
        return;
    }
    for (igObject *o = form->GetFirstObject(); o; o = form->GetNextObject(o)) {
        const char *name = o->GetName();
        if (!Str_notEmpty(name) || o->GetKind() == IG_KIND_BUTTON)
            continue;
        // The child is created before the value is read, so a control without a value still
        // appears as an empty element. Two controls of the same name give two elements.
        Ui_readControl(o, mxmlNewElement(element, name));
    }
}

void Ui_readControl(igObject *control, mxml_node_t *element)
{
    if (!control || !element)
        return;
    switch (control->GetKind()) {
    case IG_KIND_STATIC:
    case IG_KIND_INPUT:
    case IG_KIND_PATTERNINPUT:
    case IG_KIND_MULTILINE:
        // An empty text writes no "TEXT" child, so the reader sees an empty element.
        if (Str_notEmpty(control->GetText()))
            addTextChild(element, "TEXT", control->GetText());
        break;
    case IG_KIND_CHECKBOX:
    case IG_KIND_RADIO: {
        char text[16];
        Str_format(text, sizeof text, "%u", (unsigned)control->GetSelection());
        mxmlNewOpaque(mxmlNewElement(element, "SELECTED"), text);
        break;
    }
    case IG_KIND_MENUBOX:
        readList(control, element);
        break;
    default:
        break; // IP input and the rest: the element stays empty
    }
}
