// The controls of XML forms: static texts, buttons, inputs, IP and pattern inputs, multi-line
// texts, menu boxes, check boxes and radio groups, with their attributes and content.
#include <cstring>

#include "foundation/str.h"
#include "foundation/text.h"
#include "platform/ig/ig.h"
#include "ui/uibuilder.h"
#include "ui/uifile.h"

namespace {

enum { TEXT_SIZE = 512, LIST_TEXT_SIZE = 128 };

enum {
    KIND_STATIC = 12,
    KIND_BUTTON = 13,
    KIND_INPUT = 14,
    KIND_PATTERN_INPUT = 15,
    KIND_CHECKBOX = 17,
    KIND_RADIO = 18,
    KIND_MULTILINE = 19,
    KIND_IPINPUT = 22,
};

bool nameIs(mxml_node_t *node, const char *name)
{
    const char *n = mxmlGetElement(node);
    return n && strcasecmp(n, name) == 0;
}

const char *attr(mxml_node_t *element, const char *name)
{
    return mxmlElementGetAttr(element, name);
}

const char *elementText(mxml_node_t *element)
{
    for (mxml_node_t *c = mxmlGetFirstChild(element); c; c = mxmlGetNextSibling(c))
        if (mxmlGetType(c) == MXML_OPAQUE)
            return mxmlGetOpaque(c);
    return nullptr;
}

void convertedText(mxml_node_t *element, char *dst, size_t size)
{
    dst[0] = 0;
    if (const char *t = elementText(element))
        Text_utf8ToCp1251(t, dst, size);
}

// The frame of a control element; false without "frame".
bool frameOf(mxml_node_t *element, int resize, int16_t *x, int16_t *y, uint16_t *w, uint16_t *h)
{
    const char *frame = element ? attr(element, "frame") : nullptr;
    if (!frame)
        return false;
    Ui_parseFrameScaled(frame, resize, x, y, w, h);
    return true;
}

void applyCcodes(igObject *control, mxml_node_t *element)
{
    const char *v = attr(element, "ccodes");
    if (!v)
        return;
    uint8_t codes[4] = {0, 0, 0, 0};
    const char *p = v;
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
    for (mxml_node_t *item = mxmlGetFirstChild(element); item; item = mxmlGetNextSibling(item)) {
        if (mxmlGetType(item) != MXML_ELEMENT || !nameIs(item, "ITEM"))
            continue;
        char text[LIST_TEXT_SIZE] = "";
        bool hasText = false;
        igImage *image = nullptr;
        for (mxml_node_t *c = mxmlGetFirstChild(item); c; c = mxmlGetNextSibling(c)) {
            if (mxmlGetType(c) != MXML_ELEMENT)
                continue;
            if (nameIs(c, "TEXT")) {
                convertedText(c, text, sizeof text);
                hasText = true;
            } else if (nameIs(c, "IMAGE")) {
                delete image;
                image = Ui_loadImage(c);
            }
        }
        static_cast<igListBox *>(control)->AddItem(hasText ? text : nullptr, image);
    }
}

igObject *buildCheckList(igObject *control, mxml_node_t *element)
{
    Ui_applyControlAttrs(control, element);
    addListItems(control, element);
    applyCcodes(control, element);
    if (const char *v = attr(element, "maxlines"))
        static_cast<igListBox *>(control)->SetMaxLines((uint16_t)Str_toUInt(v));
    return control;
}

void applyFillSymbol(igObject *control, mxml_node_t *element)
{
    const char *v;
    if ((v = attr(element, "fillsymbol")) && *v)
        control->SetFillSymbol((uint8_t)v[0]);
    if ((v = attr(element, "fillsymbolcode")))
        control->SetFillSymbol((uint8_t)Str_toUInt(v));
}

} // namespace

void Ui_applyControlContent(igObject *control, mxml_node_t *element)
{
    if (!control || !element)
        return;
    const int kind = control->GetKind();
    for (mxml_node_t *c = mxmlGetFirstChild(element); c; c = mxmlGetNextSibling(c)) {
        if (mxmlGetType(c) != MXML_ELEMENT)
            continue;
        if (nameIs(c, "BACKIMAGE")) {
            if (igImage *img = Ui_loadImage(c))
                control->SetBackImage(img);
        } else if (nameIs(c, "ACTIVEBACKIMAGE")) {
            if (igImage *img = Ui_loadImage(c))
                control->SetActiveBackImage(img);
        } else if (nameIs(c, "IMAGE")) {
            if (kind == KIND_STATIC || kind == KIND_BUTTON)
                if (igImage *img = Ui_loadImage(c))
                    control->SetImage(img);
        } else if (nameIs(c, "TEXT")) {
            if (kind == KIND_STATIC || kind == KIND_BUTTON || kind == KIND_INPUT ||
                kind == KIND_PATTERN_INPUT || kind == KIND_MULTILINE || kind == KIND_IPINPUT) {
                char text[TEXT_SIZE];
                convertedText(c, text, sizeof text);
                control->SetText(text);
            }
        } else if (nameIs(c, "PATTERN")) {
            if (kind == KIND_PATTERN_INPUT) {
                char text[TEXT_SIZE];
                convertedText(c, text, sizeof text);
                control->SetPattern(text);
            }
        } else if (nameIs(c, "VALUE")) {
            if (kind == KIND_BUTTON) {
                char text[TEXT_SIZE];
                convertedText(c, text, sizeof text);
                control->SetValueText(text);
            } else if (kind == KIND_CHECKBOX || kind == KIND_RADIO) {
                control->SetSelection(Str_toUInt(elementText(c)));
            }
        }
    }
}

void Ui_fillControl(igObject *control, mxml_node_t *element)
{
    if (control && element)
        Ui_applyControlContent(control, element);
}

void Ui_applyControlAttrs(igObject *control, mxml_node_t *element)
{
    if (!control || !element)
        return;
    const char *v;
    if ((v = attr(element, "font")))
        control->SetFont((uint16_t)Str_toUInt(v));
    if ((v = attr(element, "justify")))
        control->SetJustify((uint8_t)Str_toUInt(v));
    if ((v = attr(element, "name")))
        control->SetName(v);
    if ((v = attr(element, "visible")))
        control->SetVisible((uint8_t)Str_toUInt(v));
    if ((v = attr(element, "transparency")))
        control->SetTransparency((uint8_t)Str_toUInt(v));
    if ((v = attr(element, "activetransparency")))
        control->SetActiveTransparency((uint8_t)Str_toUInt(v));
    if ((v = attr(element, "border")))
        control->SetBorder((uint8_t)Str_toUInt(v));
    if ((v = attr(element, "activeborder")))
        control->SetActiveBorder((uint8_t)Str_toUInt(v));
    if ((v = attr(element, "color")))
        control->SetTextColor(Str_toColor565(v));
    if ((v = attr(element, "back")))
        control->SetBackColor(Str_toColor565(v));
    if ((v = attr(element, "activecolor")))
        control->SetActiveTextColor(Str_toColor565(v));
    if ((v = attr(element, "activeback")))
        control->SetActiveBackColor(Str_toColor565(v));
    Ui_applyControlContent(control, element);
}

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
    const uint8_t key = (uint8_t)Str_toUInt(attr(element, "control"));
    igButton *button = new igButton(x, y, w, h, nullptr, nullptr, key);
    Ui_applyControlAttrs(button, element);
    const char *v;
    if ((v = attr(element, "options")))
        button->SetOptions((uint16_t)Str_toUInt(v));
    if ((v = attr(element, "clearoptions")))
        button->ClearOptions((uint16_t)Str_toUInt(v));
    if ((v = attr(element, "accelcode")))
        button->SetAccelCode((uint8_t)Str_toUInt(v));
    if ((v = attr(element, "slave")) && form)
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
    igInput *input = new igInput(x, y, w, h, (uint16_t)Str_toUInt(attr(element, "length")),
                                 (uint16_t)Str_toUInt(attr(element, "options")));
    const char *v;
    if ((v = attr(element, "radix")))
        input->SetRadix((uint16_t)Str_toUInt(v));
    Ui_applyControlAttrs(input, element);
    if ((v = attr(element, "extfont")))
        input->SetExtFont((uint16_t)Str_toUInt(v));
    return input;
}

igObject *Ui_buildIpInput(mxml_node_t *element, int resize)
{
    int16_t x, y;
    uint16_t w, h;
    if (!frameOf(element, resize, &x, &y, &w, &h))
        return nullptr;
    igObject *input = new igIPInput(x, y, w, h, (uint16_t)Str_toUInt(attr(element, "options")));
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
        x, y, w, h, (uint16_t)Str_toUInt(attr(element, "options")), nullptr);
    if (const char *v = attr(element, "length"))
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
                                        (uint16_t)Str_toUInt(attr(element, "options")), nullptr);
    if (const char *v = attr(element, "length"))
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
    const uint8_t type = (uint8_t)Str_toUInt(attr(element, "type"));
    igMenuBox *box = new igMenuBox(x, y, w, h, type, (uint16_t)Str_toUInt(attr(element, "options")));
    Ui_applyControlAttrs(box, element);
    for (mxml_node_t *c = mxmlGetFirstChild(element); c; c = mxmlGetNextSibling(c))
        if (mxmlGetType(c) == MXML_ELEMENT && nameIs(c, "ITEM"))
            Ui_addMenuItem(box, type, c);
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
