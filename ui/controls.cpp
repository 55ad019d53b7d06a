// The controls of XML forms: static texts, buttons, inputs, IP and pattern inputs, multi-line
// texts, menu boxes, check boxes and radio groups, with their attributes and content.
#include <cstring>

#include "foundation/str.h"
#include "foundation/text.h"
#include "platform/ig/ig.h"
#include "ui/uibuilder.h"
#include "ui/uifile.h"
#include "ui/uixml.h"

namespace {

// Byte sizes of the stack buffers for converted text: TEXT_SIZE for the TEXT, PATTERN and VALUE of
// a control, LIST_TEXT_SIZE for one list item. Each is handed to the conversion as its limit, so a
// buffer and the size passed with it must change together.
enum { TEXT_SIZE = 512, LIST_TEXT_SIZE = 128 };

void convertedText(mxml_node_t *element, char *dst, size_t size)
{
    // Callers may pass an uninitialised buffer: the terminator written first makes an element
    // without text yield the empty string instead of leftover bytes. It also means size must be at
    // least 1.
    dst[0] = 0;
    if (const char *t = UiXml_text(element))
        Text_utf8ToCp1251(t, dst, size);
}

// The frame of a control element; false without "frame".
bool frameOf(mxml_node_t *element, int resize, int16_t *x, int16_t *y, uint16_t *w, uint16_t *h)
{
    // A null element counts as one without a frame, so the builders call this before any check of
    // their own. On false the four outputs are left unset, and a builder must return before it
    // reads them.
    const char *frame = element ? UiXml_attr(element, "frame") : nullptr;
    if (!frame)
        return false;
    Ui_parseFrameScaled(frame, resize, x, y, w, h);
    return true;
}

// Reads up to four comma-separated numbers into a fixed array of four bytes: "5,7" gives 5, 7, 0,
// 0, and a fifth number is ignored. Without the attribute SetControlCodes is not called at all,
// which differs from setting four zeros.
void applyCcodes(igObject *control, mxml_node_t *element)
{
    const char *v = UiXml_attr(element, "ccodes");
    if (!v)
        return;
    uint8_t codes[4] = {0, 0, 0, 0};
    const char *p = v;
    // Two limits end the loop: the four slots of the array, and p turning null once no further
    // comma is found.
    for (int i = 0; i < 4 && p; i++) {
        codes[i] = (uint8_t)Str_toUInt(p);
        p = strchr(p, ',');
        if (p)
            p++;
    }
    control->SetControlCodes(codes);
}

// "ITEM" children of a check box or radio group: "TEXT" and "IMAGE" only.
void addListItems(igObject *control, mxml_node_t *element)
{
    // Only direct children count. The type test comes first because mxml also keeps the white
    // space between tags as nodes, and those have no element name to compare.
    for (mxml_node_t *item = mxmlGetFirstChild(element); item; item = mxmlGetNextSibling(item)) {
        if (mxmlGetType(item) != MXML_ELEMENT || !UiXml_nameIs(item, "ITEM"))
            continue;
        char text[LIST_TEXT_SIZE] = "";
        // Tells an item with an empty TEXT, added with the text "", from an item without TEXT,
        // added with a null text. The buffer alone is empty in both cases.
        bool hasText = false;
        igImage *image = nullptr;
        for (mxml_node_t *c = mxmlGetFirstChild(item); c; c = mxmlGetNextSibling(c)) {
            if (mxmlGetType(c) != MXML_ELEMENT)
                continue;
            if (UiXml_nameIs(c, "TEXT")) {
                convertedText(c, text, sizeof text);
                hasText = true;
            } else if (UiXml_nameIs(c, "IMAGE")) {
                // When an item holds several IMAGE children the last one wins; the one loaded
                // before it has not been handed to anyone yet and is freed here. Deleting the
                // initial null does nothing.
                delete image;
                image = Ui_loadImage(c);
            }
        }
        // The cast is unchecked, so the control must really be an igListBox; the callers here pass
        // only an igCheckBox or an igRadio. The item is added after all its children are read, so
        // TEXT and IMAGE may come in either order.
        static_cast<igListBox *>(control)->AddItem(hasText ? text : nullptr, image);
    }
}

// Shared tail of the check box and radio builders. Ui_applyControlAttrs also applies the content,
// so a VALUE child reaches SetSelection before the ITEM children are added. Returns the control it
// was given, which lets the builders pass a new object straight in.
igObject *buildCheckList(igObject *control, mxml_node_t *element)
{
    Ui_applyControlAttrs(control, element);
    addListItems(control, element);
    applyCcodes(control, element);
    if (const char *v = UiXml_attr(element, "maxlines"))
        static_cast<igListBox *>(control)->SetMaxLines((uint16_t)Str_toUInt(v));
    return control;
}

// Both attributes set the same property, and the numeric one is applied second: with
// fillsymbol="*" and fillsymbolcode="35" the control is first given 42 and then ends with 35.
void applyFillSymbol(igObject *control, mxml_node_t *element)
{
    const char *v;
    // Only the first byte of the attribute is used. An empty attribute is skipped, as its first
    // byte would be the terminator 0.
    if ((v = UiXml_attr(element, "fillsymbol")) && *v)
        control->SetFillSymbol((uint8_t)v[0]);
    if ((v = UiXml_attr(element, "fillsymbolcode")))
        control->SetFillSymbol((uint8_t)Str_toUInt(v));
}

} // namespace

// Walks the direct children in document order and lets the kind of the control decide which tags
// apply; a tag that does not suit the kind is skipped without an error. When a tag is repeated,
// its setter is called once for each occurrence, in that order.
void Ui_applyControlContent(igObject *control, mxml_node_t *element)
{
    if (!control || !element)
        return;
    const int kind = control->GetKind();
    for (mxml_node_t *c = mxmlGetFirstChild(element); c; c = mxmlGetNextSibling(c)) {
        if (mxmlGetType(c) != MXML_ELEMENT)
            continue;
        if (UiXml_nameIs(c, "BACKIMAGE")) {
            // The setter is called only for an image that loaded, so a failed load leaves the
            // control as it was. The other image tags follow the same rule.
            if (igImage *img = Ui_loadImage(c))
                control->SetBackImage(img);
        } else if (UiXml_nameIs(c, "ACTIVEBACKIMAGE")) {
            if (igImage *img = Ui_loadImage(c))
                control->SetActiveBackImage(img);
        } else if (UiXml_nameIs(c, "IMAGE")) {
            // List controls are left out on purpose of this branch: their pictures sit inside ITEM
            // children, which addListItems or Ui_addMenuItem handles.
            if (kind == IG_KIND_STATIC || kind == IG_KIND_BUTTON)
                if (igImage *img = Ui_loadImage(c))
                    control->SetImage(img);
        } else if (UiXml_nameIs(c, "TEXT")) {
            // A new kind of control that shows text must be added to this list, or its TEXT child
            // has no effect.
            if (kind == IG_KIND_STATIC || kind == IG_KIND_BUTTON || kind == IG_KIND_INPUT ||
                kind == IG_KIND_PATTERNINPUT || kind == IG_KIND_MULTILINE || kind == IG_KIND_IPINPUT) {
                char text[TEXT_SIZE];
                convertedText(c, text, sizeof text);
                control->SetText(text);
            }
        } else if (UiXml_nameIs(c, "PATTERN")) {
            if (kind == IG_KIND_PATTERNINPUT) {
                char text[TEXT_SIZE];
                convertedText(c, text, sizeof text);
                control->SetPattern(text);
            }
        } else if (UiXml_nameIs(c, "VALUE")) {
            // VALUE has two meanings: for a button it is converted text, while for a check box or
            // radio group it is a number passed to SetSelection.
            if (kind == IG_KIND_BUTTON) {
                char text[TEXT_SIZE];
                convertedText(c, text, sizeof text);
                control->SetValueText(text);
            } else if (kind == IG_KIND_CHECKBOX || kind == IG_KIND_RADIO) {
                control->SetSelection(Str_toUInt(UiXml_text(c)));
            }
        }
    }
}

// Applies the content children alone, so a control can be filled without its attributes being set
// again.
void Ui_fillControl(igObject *control, mxml_node_t *element)
{
    if (control && element)
        Ui_applyControlContent(control, element);
}

// An absent attribute calls no setter and so keeps what the constructor or an earlier call set.
// Numbers are cut to the width of the setter's parameter: in an 8-bit one such as "visible", 256
// becomes 0.
void Ui_applyControlAttrs(igObject *control, mxml_node_t *element)
{
    if (!control || !element)
        return;
    const char *v;
    if ((v = UiXml_attr(element, "font")))
        control->SetFont((uint16_t)Str_toUInt(v));
    if ((v = UiXml_attr(element, "justify")))
        control->SetJustify((uint8_t)Str_toUInt(v));
    if ((v = UiXml_attr(element, "name")))
        control->SetName(v);
    if ((v = UiXml_attr(element, "visible")))
        control->SetVisible((uint8_t)Str_toUInt(v));
    if ((v = UiXml_attr(element, "transparency")))
        control->SetTransparency((uint8_t)Str_toUInt(v));
    if ((v = UiXml_attr(element, "activetransparency")))
        control->SetActiveTransparency((uint8_t)Str_toUInt(v));
    if ((v = UiXml_attr(element, "border")))
        control->SetBorder((uint8_t)Str_toUInt(v));
    if ((v = UiXml_attr(element, "activeborder")))
        control->SetActiveBorder((uint8_t)Str_toUInt(v));
    // The four colour attributes go through Str_toColor565 rather than Str_toUInt, so they follow
    // its notation and not that of the plain numbers above.
    if ((v = UiXml_attr(element, "color")))
        control->SetTextColor(Str_toColor565(v));
    if ((v = UiXml_attr(element, "back")))
        control->SetBackColor(Str_toColor565(v));
    if ((v = UiXml_attr(element, "activecolor")))
        control->SetActiveTextColor(Str_toColor565(v));
    if ((v = UiXml_attr(element, "activeback")))
        control->SetActiveBackColor(Str_toColor565(v));
    // Content comes last, when font, justification and colours are already set. Callers of this
    // function therefore need no separate Ui_applyControlContent call.
    Ui_applyControlContent(control, element);
}

// Like the other builders, returns null before creating anything when the element has no frame.
// The text and image arguments stay null because TEXT and IMAGE children supply them afterwards.
igObject *Ui_buildStatic(mxml_node_t *element, int resize)
{
    int16_t x, y;
    uint16_t w, h;
    if (!frameOf(element, resize, &x, &y, &w, &h))
        return nullptr;
    igObject *control = new igStatic(x, y, w, h, nullptr, nullptr);
    Ui_applyControlAttrs(control, element);
    return control;
}

igObject *Ui_buildButton(mxml_node_t *element, int resize, igForm *form)
{
    int16_t x, y;
    uint16_t w, h;
    if (!frameOf(element, resize, &x, &y, &w, &h))
        return nullptr;
    const uint8_t key = (uint8_t)Str_toUInt(UiXml_attr(element, "control"));
    igButton *button = new igButton(x, y, w, h, nullptr, nullptr, key);
    Ui_applyControlAttrs(button, element);
    const char *v;
    if ((v = UiXml_attr(element, "options")))
        button->SetOptions((uint16_t)Str_toUInt(v));
    // Runs after "options", so a bit named in both attributes is set first and cleared afterwards.
    if ((v = UiXml_attr(element, "clearoptions")))
        button->ClearOptions((uint16_t)Str_toUInt(v));
    if ((v = UiXml_attr(element, "accelcode")))
        button->SetAccelCode((uint8_t)Str_toUInt(v));
    // The name is looked up in the form as it stands at this moment, so the slave object must
    // already be there when the button is built. Without a form, or when the name is not found,
    // the button simply gets no slave.
    if ((v = UiXml_attr(element, "slave")) && form)
        if (igObject *slave = form->FindObject(v))
            button->SetSlave(slave);
    return button;
}

igObject *Ui_buildInput(mxml_node_t *element, int resize)
{
    int16_t x, y;
    uint16_t w, h;
    if (!frameOf(element, resize, &x, &y, &w, &h))
        return nullptr;
    igInput *input = new igInput(x, y, w, h, (uint16_t)Str_toUInt(UiXml_attr(element, "length")),
                                 (uint16_t)Str_toUInt(UiXml_attr(element, "options")));
    const char *v;
    // The radix is set before the shared attributes, and so before any TEXT child fills the input.
    if ((v = UiXml_attr(element, "radix")))
        input->SetRadix((uint16_t)Str_toUInt(v));
    Ui_applyControlAttrs(input, element);
    if ((v = UiXml_attr(element, "extfont")))
        input->SetExtFont((uint16_t)Str_toUInt(v));
    return input;
}

igObject *Ui_buildIpInput(mxml_node_t *element, int resize)
{
    int16_t x, y;
    uint16_t w, h;
    if (!frameOf(element, resize, &x, &y, &w, &h))
        return nullptr;
    igObject *input = new igIPInput(x, y, w, h, (uint16_t)Str_toUInt(UiXml_attr(element, "options")));
    // The fill symbol goes in before Ui_applyControlAttrs, which may already set the text.
    applyFillSymbol(input, element);
    Ui_applyControlAttrs(input, element);
    return input;
}

igObject *Ui_buildPatternInput(mxml_node_t *element, int resize)
{
    int16_t x, y;
    uint16_t w, h;
    if (!frameOf(element, resize, &x, &y, &w, &h))
        return nullptr;
    igPatternInput *input = new igPatternInput(
        x, y, w, h, (uint16_t)Str_toUInt(UiXml_attr(element, "options")), nullptr);
    // Length and fill symbol are both set before the content pass, which delivers PATTERN and TEXT
    // in document order.
    if (const char *v = UiXml_attr(element, "length"))
        input->SetLength((uint16_t)Str_toUInt(v));
    applyFillSymbol(input, element);
    Ui_applyControlAttrs(input, element);
    return input;
}

igObject *Ui_buildMultiLine(mxml_node_t *element, int resize)
{
    int16_t x, y;
    uint16_t w, h;
    if (!frameOf(element, resize, &x, &y, &w, &h))
        return nullptr;
    igMultiLine *text = new igMultiLine(x, y, w, h,
                                        (uint16_t)Str_toUInt(UiXml_attr(element, "options")), nullptr);
    // Unlike the inputs, the length is passed on without a cast to 16 bits.
    if (const char *v = UiXml_attr(element, "length"))
        text->SetLength(Str_toUInt(v));
    Ui_applyControlAttrs(text, element);
    return text;
}

igObject *Ui_buildMenuBox(mxml_node_t *element, int resize)
{
    int16_t x, y;
    uint16_t w, h;
    if (!frameOf(element, resize, &x, &y, &w, &h))
        return nullptr;
    // Kept in a variable because the constructor and every Ui_addMenuItem call must get the same
    // type.
    const uint8_t type = (uint8_t)Str_toUInt(UiXml_attr(element, "type"));
    igMenuBox *box = new igMenuBox(x, y, w, h, type, (uint16_t)Str_toUInt(UiXml_attr(element, "options")));
    Ui_applyControlAttrs(box, element);
    for (mxml_node_t *c = mxmlGetFirstChild(element); c; c = mxmlGetNextSibling(c))
        if (mxmlGetType(c) == MXML_ELEMENT && UiXml_nameIs(c, "ITEM"))
            Ui_addMenuItem(box, type, c);
    // Control codes and list attributes follow the items, so Ui_applyListAttrs works on a box that
    // is already filled.
    applyCcodes(box, element);
    Ui_applyListAttrs(box, element);
    return box;
}

igObject *Ui_buildCheckBox(mxml_node_t *element, int resize)
{
    int16_t x, y;
    uint16_t w, h;
    if (!frameOf(element, resize, &x, &y, &w, &h))
        return nullptr;
    return buildCheckList(new igCheckBox(x, y, w, h), element);
}

igObject *Ui_buildRadio(mxml_node_t *element, int resize)
{
    int16_t x, y;
    uint16_t w, h;
    if (!frameOf(element, resize, &x, &y, &w, &h))
        return nullptr;
    return buildCheckList(new igRadio(x, y, w, h), element);
}
