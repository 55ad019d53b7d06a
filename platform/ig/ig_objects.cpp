// The objects of the simulated GUI toolkit: controls, lists, keyboards, forms and menus with
// their key handling, status-line objects, colours and the touch pad.
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "platform/ig/ig.h"
#include "platform/ig/ig_sim.h"
#include "platform/os/sandbox.h"

namespace {

// TEXT_MAX caps a typed field whose own length_ is 0. IP_MAX is the longest dotted IPv4 address:
// four groups of three digits and three dots, 4 * 3 + 3 = 15.
enum { TEXT_MAX = 511, IP_MAX = 15 };

// The bounds 8 and 64 are repeated as plain numbers in SetColor and GetColor, so all three places
// have to change together.
uint16_t g_colors[8][64];

// snprintf cuts a text that is too long and still writes the terminating zero, so the fixed
// buffers of igMenuItem hold a valid string whatever the source length. A null source gives an
// empty string.
void copyBounded(char *dst, size_t size, const char *src)
{
    snprintf(dst, size, "%s", src ? src : "");
}

// The kinds whose text_ igForm::handleKey edits from typed keys. A read-only multi-line counts as
// one here too; handleKey rules it out separately.
bool isInputKind(int kind)
{
    return kind == IG_KIND_INPUT || kind == IG_KIND_PATTERNINPUT || kind == IG_KIND_IPINPUT ||
           kind == IG_KIND_MULTILINE;
}

bool isListKind(int kind)
{
    return kind == IG_KIND_MENUBOX || kind == IG_KIND_CHECKBOX || kind == IG_KIND_RADIO;
}

// Decides where moveFocus may stop and what SetFocus accepts. A hidden control never qualifies,
// whatever its kind.
bool takesFocus(const igObject *o)
{
    if (!o->GetVisible())
        return false;
    switch (o->GetKind()) {
    case IG_KIND_BUTTON:
    case IG_KIND_INPUT:
    case IG_KIND_PATTERNINPUT:
    case IG_KIND_IPINPUT:
    case IG_KIND_MENUBOX:
    case IG_KIND_CHECKBOX:
    case IG_KIND_RADIO:
        return true;
    case IG_KIND_MULTILINE:
        // A read-only multi-line has nothing to type into, so Up and Down pass over it like a
        // static text.
        return !(o->GetOptions() & IG_MULTILINE_READONLY);
    default:
        return false;
    }
}

// Up, Down, Enter, Esc for control codes 0..3.
const uint8_t kCodeKeys[4] = {IG_KEY_UP, IG_KEY_DOWN, IG_KEY_ENTER, IG_KEY_ESC};

// Turns a key that an object has claimed through its control codes into Up, Down, Enter or Esc.
// With code 139 in slot 2, key 139 comes back as Enter. A zero slot is unused, the first matching
// slot wins, and a key without a match is returned unchanged.
uint8_t mapCodes(const igObject *o, uint8_t key)
{
    for (int i = 0; i < 4; i++)
        if (o->GetControlCode(i) && o->GetControlCode(i) == key)
            return kCodeKeys[i];
    return key;
}

bool isHexDigit(uint8_t c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

} // namespace

// ---- colours, touch pad ----

void igsim::colorsReset() { memset(g_colors, 0, sizeof g_colors); }

// An index outside the table is ignored here and reads back as 0 from GetColor, which a caller
// can't tell from a stored 0.
void igColor::SetColor(int cls, int index, uint16_t rgb565)
{
    if (cls >= 0 && cls < 8 && index >= 0 && index < 64)
        g_colors[cls][index] = rgb565;
}

uint16_t igColor::GetColor(int cls, int index)
{
    return cls >= 0 && cls < 8 && index >= 0 && index < 64 ? g_colors[cls][index] : 0;
}

// The file is opened anew on each call, so a change to it takes effect without a restart. No file
// means no touch pad. The loop doesn't stop at the first match: with "touch=1" followed by
// "touch=0" the last line decides and the result is 0.
int igTouchPad::IsPresent()
{
    FILE *f = Sandbox_fopen("/sim/display", "r");
    if (!f)
        return 0;
    char line[128];
    int touch = 0;
    while (fgets(line, sizeof line, f))
        if (strncmp(line, "touch=", 6) == 0)
            touch = atoi(line + 6) != 0;
    fclose(f);
    return touch;
}

// ---- igObject ----

igObject::igObject(int kind, int16_t x, int16_t y, uint16_t w, uint16_t h)
    : kind_(kind), x_(x), y_(y), w_(w), h_(h)
{
}

// The object owns its three images and the image of each item. An image handed over must therefore
// not sit in a second slot or item, or be deleted by the caller.
igObject::~igObject()
{
    delete image_;
    delete backImage_;
    delete activeBackImage_;
    for (igMenuItem &item : items_)
        delete item.image;
}

void igObject::SetFrame(int16_t x, int16_t y, uint16_t w, uint16_t h)
{
    x_ = x;
    y_ = y;
    w_ = w;
    h_ = h;
}

void igObject::SetName(const char *name) { name_ = name ? name : ""; }
void igObject::SetText(const char *text) { text_ = text ? text : ""; }
void igObject::SetValueText(const char *text) { valueText_ = text ? text : ""; }
void igObject::SetPattern(const char *pattern) { pattern_ = pattern ? pattern : ""; }

// Takes ownership and deletes the image it replaces. Setting the same pointer again has to leave
// it alone, otherwise image_ would point to a deleted image. The two background setters follow the
// same rule.
void igObject::SetImage(igImage *image)
{
    if (image != image_)
        delete image_;
    image_ = image;
}

void igObject::SetBackImage(igImage *image)
{
    if (image != backImage_)
        delete backImage_;
    backImage_ = image;
}

void igObject::SetActiveBackImage(igImage *image)
{
    if (image != activeBackImage_)
        delete activeBackImage_;
    activeBackImage_ = image;
}

// Null clears the four codes, since mapCodes treats 0 as an unused slot.
void igObject::SetControlCodes(const uint8_t codes[4])
{
    for (int i = 0; i < 4; i++)
        ccodes_[i] = codes ? codes[i] : 0;
}

// The value is a bit mask for a check box and an item index for a radio list. The radio cursor
// follows only if that item already exists, so the items should be added before the selection is
// set.
void igObject::SetSelection(uint32_t value)
{
    selection_ = value;
    if (kind_ == IG_KIND_RADIO && value < items_.size())
        cursor_ = (int)value;
}

const igMenuItem *igObject::GetItem(int index) const
{
    return index >= 0 && index < (int)items_.size() ? &items_[(size_t)index] : nullptr;
}

// Checks the stored index against the present items, so an empty list gives -1 and GetSelectedItem
// then gets nullptr from GetItem.
int igObject::GetSelectedIndex() const
{
    return selected_ >= 0 && selected_ < (int)items_.size() ? selected_ : -1;
}

// An index out of range leaves the earlier selection in place.
void igObject::SetSelectedIndex(int index)
{
    if (index >= 0 && index < (int)items_.size())
        selected_ = index;
}

const igMenuItem *igObject::GetSelectedItem() const
{
    return GetItem(GetSelectedIndex());
}

// Shared by the menu, the menu box and the two list boxes. The item takes over the image, while
// data is stored as a bare pointer that the destructor doesn't free.
void igObject::addItem(const char *text, uint32_t value, uint8_t select, uint8_t code,
                       igImage *image, uint16_t font, const char *name, void *data)
{
    igMenuItem item;
    memset(&item, 0, sizeof item);
    // Keeps a null text apart from an empty one, because copyBounded stores both as "".
    item.hasText = text != nullptr;
    copyBounded(item.text, sizeof item.text, text);
    item.value = value;
    item.select = select;
    item.code = code;
    item.font = font;
    copyBounded(item.name, sizeof item.name, name);
    item.image = image;
    item.data = data;
    // Looked up before the new item is pushed, otherwise the item would find its own select flag
    // and never count as the first.
    bool earlierSelect = false;
    for (const igMenuItem &i : items_)
        earlierSelect = earlierSelect || i.select;
    items_.push_back(item);
    // The first item becomes selected by default, and the first one with select set takes over
    // from it; later flags change nothing. Starting from a negative selected_, items with flags 0,
    // 1, 1 leave it at 0, then 1, then still 1.
    if (selected_ < 0 || (select && !earlierSelect))
        selected_ = (int)items_.size() - 1;
}

// ---- controls ----

igStatic::igStatic(int16_t x, int16_t y, uint16_t w, uint16_t h, const char *text,
                   igImage *image)
    : igObject(IG_KIND_STATIC, x, y, w, h)
{
    SetText(text);
    SetImage(image);
}

igButton::igButton(int16_t x, int16_t y, uint16_t w, uint16_t h, const char *text,
                   igImage *image, uint8_t keyCode)
    : igObject(IG_KIND_BUTTON, x, y, w, h)
{
    SetText(text);
    SetImage(image);
    key_ = keyCode;
}

igInput::igInput(int16_t x, int16_t y, uint16_t w, uint16_t h, uint16_t length, uint16_t options)
    : igObject(IG_KIND_INPUT, x, y, w, h)
{
    length_ = length;
    options_ = options;
}

igIPInput::igIPInput(int16_t x, int16_t y, uint16_t w, uint16_t h, uint16_t options)
    : igObject(IG_KIND_IPINPUT, x, y, w, h)
{
    // The options come from the caller but the length doesn't: handleKey also applies IP_MAX to
    // this kind by itself.
    options_ = options;
    length_ = IP_MAX;
}

igPatternInput::igPatternInput(int16_t x, int16_t y, uint16_t w, uint16_t h, uint16_t options,
                               const char *pattern)
    : igObject(IG_KIND_PATTERNINPUT, x, y, w, h)
{
    options_ = options;
    SetPattern(pattern);
}

igMultiLine::igMultiLine(int16_t x, int16_t y, uint16_t w, uint16_t h, uint16_t options,
                         const char *text)
    : igObject(IG_KIND_MULTILINE, x, y, w, h)
{
    options_ = options;
    SetText(text);
}

igMenuBox::igMenuBox(int16_t x, int16_t y, uint16_t w, uint16_t h, uint8_t type,
                     uint16_t options)
    : igObject(IG_KIND_MENUBOX, x, y, w, h), type_(type)
{
    options_ = options;
}

void igMenuBox::AddItem(const char *text, uint32_t value, uint8_t select, uint8_t code,
                        igImage *image, uint16_t font, const char *name, void *data)
{
    addItem(text, value, select, code, image, font, name, data);
}

igListBox::igListBox(int kind, int16_t x, int16_t y, uint16_t w, uint16_t h)
    : igObject(kind, x, y, w, h)
{
}

// The value is the item's position, taken before the item is added, so the first gets 0. The same
// number is its bit in a check box mask and its selection value in a radio list.
void igListBox::AddItem(const char *text, igImage *image)
{
    addItem(text, (uint32_t)items_.size(), 0, 0, image, 0, nullptr, nullptr);
}

igCheckBox::igCheckBox(int16_t x, int16_t y, uint16_t w, uint16_t h)
    : igListBox(IG_KIND_CHECKBOX, x, y, w, h)
{
}

igRadio::igRadio(int16_t x, int16_t y, uint16_t w, uint16_t h)
    : igListBox(IG_KIND_RADIO, x, y, w, h)
{
}

// ---- on-screen keyboard ----

void igVirtualKeyboard::AddLayout(const char *name, const char *const rows[5][3])
{
    Layout l;
    l.name = name ? name : "";
    // Each layout has five rows of three strings. A missing table or string is stored as "", so a
    // nullptr from GetRow means an index out of range and not an empty row.
    for (int r = 0; r < 5; r++)
        for (int p = 0; p < 3; p++)
            l.rows[r][p] = rows && rows[r][p] ? rows[r][p] : "";
    layouts_.push_back(l);
}

const char *igVirtualKeyboard::GetLayoutName(int i) const
{
    return i >= 0 && i < (int)layouts_.size() ? layouts_[(size_t)i].name.c_str() : nullptr;
}

const char *igVirtualKeyboard::GetRow(int i, int r, int p) const
{
    if (i < 0 || i >= (int)layouts_.size() || r < 0 || r > 4 || p < 0 || p > 2)
        return nullptr;
    return layouts_[(size_t)i].rows[r][p].c_str();
}

// ---- forms ----

igForm::igForm(const char *title) : igForm(IG_KIND_FORM, 0, 0, 0, 0, title)
{
    // The form starts with size zero and takes the whole client area if a UI exists by then. A
    // form built earlier stays at 0 by 0 until SetFrame is called.
    if (igUI *ui = igUI::GetUI()) {
        w_ = (uint16_t)ui->GetClientWidth();
        h_ = (uint16_t)ui->GetClientHeight();
    }
}

igForm::igForm(int kind, int16_t x, int16_t y, uint16_t w, uint16_t h, const char *title)
    : igObject(kind, x, y, w, h)
{
    SetTitle(title);
}

// The form owns its controls and its keyboard. The base destructor runs afterwards and frees the
// images and items.
igForm::~igForm()
{
    for (igObject *o : objects_)
        delete o;
    delete keyboard_;
}

void igForm::SetTitle(const char *title) { title_ = title ? title : ""; }

void igForm::AddObject(igObject *object)
{
    if (!object)
        return;
    // Adding the same control twice is ignored. A second entry would make the destructor delete it
    // twice and would give it two places in the focus order.
    for (igObject *o : objects_)
        if (o == object)
            return;
    objects_.push_back(object);
}

igObject *igForm::FindObject(const char *name) const
{
    if (!name)
        return nullptr;
    for (igObject *o : objects_)
        if (o->name_ == name)
            return o;
    return nullptr;
}

igObject *igForm::GetFirstObject() const
{
    return objects_.empty() ? nullptr : objects_.front();
}

// Steps through the controls in the order they were added, starting from GetFirstObject. The last
// control and one that isn't on the form both give nullptr. Writing the bound as i + 1 < size
// keeps an empty list from wrapping below zero.
igObject *igForm::GetNextObject(const igObject *object) const
{
    for (size_t i = 0; i + 1 < objects_.size(); i++)
        if (objects_[i] == object)
            return objects_[i + 1];
    return nullptr;
}

// The font height plus 4, or 16 + 4 = 20 while there is no UI to ask.
uint16_t igForm::GetHeaderHeight() const
{
    if (options_ & IG_FORM_NOHEADER)
        return 0;
    igUI *ui = igUI::GetUI();
    return (uint16_t)((ui ? ui->GetFontHeight(font_) : 16) + 4);
}

void igForm::SetShortcutCode(int index, uint8_t code)
{
    if (index >= 0 && index < 8)
        scodes_[index] = code;
}

uint8_t igForm::GetShortcutCode(int index) const
{
    return index >= 0 && index < 8 ? scodes_[index] : 0;
}

// The form takes ownership of the keyboard and deletes the one it replaces, unless it is the same
// object.
void igForm::SetKeyboard(igVirtualKeyboard *keyboard)
{
    if (keyboard != keyboard_)
        delete keyboard_;
    keyboard_ = keyboard;
}

// Puts the form back to its starting state. With focus_index_ at -1, moveFocus(1) begins at object
// 0, so the first control that takes the focus gets it. If none does, the index stays at -1.
void igForm::Prepare()
{
    result_ = 0;
    focus_index_ = -1;
    for (igObject *o : objects_)
        o->focus_ = 0;
    moveFocus(1);
}

igObject *igForm::GetFocus() const
{
    return focus_index_ >= 0 && focus_index_ < (int)objects_.size()
               ? objects_[(size_t)focus_index_]
               : nullptr;
}

// Nothing changes if the object isn't on this form or can't take the focus. The pointers are
// compared first, so takesFocus never sees a null object, as AddObject stores none.
void igForm::SetFocus(igObject *object)
{
    for (size_t i = 0; i < objects_.size(); i++)
        if (objects_[i] == object && takesFocus(object)) {
            // The old control's flag is cleared before focus_index_ moves, because GetFocus finds
            // that control through the index. This keeps the flag on one control at a time.
            if (igObject *old = GetFocus())
                old->focus_ = 0;
            focus_index_ = (int)i;
            object->focus_ = 1;
        }
}

// Moves the focus to the next (step 1) or previous (-1) control that takes it, wrapping round.
void igForm::moveFocus(int step)
{
    const int n = (int)objects_.size();
    if (n == 0)
        return;
    int i = focus_index_;
    for (int tries = 0; tries < n; tries++) {
        // Adding n keeps the remainder from going negative: with four controls, stepping back from
        // 0 gives (0 - 1 + 4) % 4 = 3. Without a focus the walk starts at the first or last
        // control. The n-th try comes back to the present one, so a lone focusable control keeps
        // the focus.
        i = i < 0 ? (step > 0 ? 0 : n - 1) : (i + step + n) % n;
        if (takesFocus(objects_[(size_t)i])) {
            SetFocus(objects_[(size_t)i]);
            return;
        }
    }
}

// Enter and Esc buttons have fixed results. Others return IG_RESULT_BUTTON plus their place among
// the buttons that are neither, in the order they were added. With an Enter button, then F1 and
// F2, F2 gives IG_RESULT_BUTTON + 1. Hidden buttons are counted too, so hiding one doesn't
// renumber the rest.
int igForm::pressButton(igObject *button)
{
    if (button->key_ == IG_KEY_ENTER)
        return IG_RESULT_OK;
    if (button->key_ == IG_KEY_ESC)
        return IG_RESULT_CANCEL;
    int place = 0;
    for (igObject *o : objects_) {
        if (o == button)
            break;
        if (o->kind_ == IG_KIND_BUTTON && o->key_ != IG_KEY_ENTER && o->key_ != IG_KEY_ESC)
            place++;
    }
    return IG_RESULT_BUTTON + place;
}

// Up/Down/Enter on a focused list. *consumed is set when the list used the key.
int igForm::handleListKey(igObject *o, uint8_t key, int *consumed)
{
    *consumed = 0;
    const int n = (int)o->items_.size();
    if (o->kind_ == IG_KIND_MENUBOX) {
        // An item's own code selects it and closes with OK at once, but just while its menu box
        // has the focus. Code 0 means the item has none.
        for (int i = 0; i < n; i++)
            if (o->items_[(size_t)i].code && o->items_[(size_t)i].code == key) {
                o->selected_ = i;
                *consumed = 1;
                return IG_RESULT_OK;
            }
        // There is no wrap here. At either end the key is left unconsumed and handleKey uses it to
        // move the focus out of the list.
        if ((key == IG_KEY_UP && o->selected_ > 0) || (key == IG_KEY_DOWN && o->selected_ < n - 1)) {
            o->selected_ += key == IG_KEY_UP ? -1 : 1;
            *consumed = 1;
        }
        return 0;
    }
    if ((key == IG_KEY_UP && o->cursor_ > 0) || (key == IG_KEY_DOWN && o->cursor_ < n - 1)) {
        o->cursor_ += key == IG_KEY_UP ? -1 : 1;
        // A radio list has no separate confirming key, so its choice follows the cursor.
        if (o->kind_ == IG_KIND_RADIO)
            o->selection_ = (uint32_t)o->cursor_;
        *consumed = 1;
    } else if (key == IG_KEY_ENTER && o->kind_ == IG_KIND_CHECKBOX && n > 0 && o->cursor_ < 32) {
        // Flips the bit of the item under the cursor: with the cursor on 3, selection 5 becomes
        // 13, and 5 again on the next Enter. From item 32 on there is no bit, so Enter stays
        // unconsumed and ends the form with OK.
        o->selection_ ^= 1u << o->cursor_;
        *consumed = 1;
    }
    return 0;
}

// A key is tried in turn as a shortcut, a list key, a typed character, a button's hot key and last
// as navigation. The order matters, since the first stage that takes the key ends the search. A
// return of 0 means the key produced no result.
int igForm::handleKey(uint8_t key)
{
    igObject *focus = GetFocus();
    if (!focus) {
        moveFocus(1);
        focus = GetFocus();
    }
    // The focused control maps the key first and the form maps the outcome, so a form code can
    // also catch a key the control has just produced.
    if (focus)
        key = mapCodes(focus, key);
    key = mapCodes(this, key);
    for (int i = 0; i < 8; i++)
        if (scodes_[i] && scodes_[i] == key)
            return IG_RESULT_SHORTCUT + i;

    // typed characters: ASCII, the Cyrillic letters, "Ё", "ё" and "№"; the other codes from 0x80
    // to 0xBF are the keypad's function keys (such as MENU, 139)
    const bool printable = (key >= 0x20 && key < 0x7F) || key >= 0xC0 || key == 0xA8 ||
                           key == 0xB8 || key == 0xB9;
    const bool focusTypes = focus && isInputKind(focus->kind_) &&
                            !(focus->kind_ == IG_KIND_MULTILINE &&
                              (focus->options_ & IG_MULTILINE_READONLY));
    // Lists come before the navigation below, so Up and Down move inside a list until it reaches
    // its end.
    if (focus && isListKind(focus->kind_)) {
        int consumed = 0;
        int r = handleListKey(focus, key, &consumed);
        if (consumed)
            return r;
    }
    if (printable && focusTypes) {
        std::string &t = focus->text_;
        // A length_ of 0 stands for no limit of its own and falls back to TEXT_MAX, 511
        // characters.
        size_t max = focus->length_ ? focus->length_ : (size_t)TEXT_MAX;
        if (focus->kind_ == IG_KIND_IPINPUT)
            max = IP_MAX;
        bool ok = t.size() < max;
        if (focus->kind_ == IG_KIND_IPINPUT)
            ok = ok && ((key >= '0' && key <= '9') || key == '.');
        else if (focus->radix_ == 10)
            ok = ok && key >= '0' && key <= '9';
        else if (focus->radix_ == 16)
            ok = ok && isHexDigit(key);
        // A refused character is still used up. A letter typed into a digits-only field, or a
        // digit into a full one, must not go on to press a button with that hot key.
        if (ok)
            t.push_back((char)key);
        return 0;
    }
    // hot keys of buttons (Enter and Esc keep their meaning below)
    if (key != IG_KEY_ENTER && key != IG_KEY_ESC && key != 0)
        for (igObject *o : objects_)
            if (o->kind_ == IG_KIND_BUTTON && o->visible_ && (o->key_ == key || o->accel_ == key))
                return pressButton(o);
    switch (key) {
    case IG_KEY_UP:
    case IG_KEY_LEFT:
        moveFocus(-1);
        return 0;
    case IG_KEY_DOWN:
    case IG_KEY_RIGHT:
        moveFocus(1);
        return 0;
    case IG_KEY_BACKSPACE:
        if (focusTypes && !focus->text_.empty())
            focus->text_.pop_back();
        return 0;
    case IG_KEY_ENTER:
        // The result depends on the button's own key, so Enter on a focused Esc button cancels. On
        // any other control Enter accepts the whole form.
        if (focus && focus->kind_ == IG_KIND_BUTTON)
            return pressButton(focus);
        return IG_RESULT_OK;
    case IG_KEY_ESC:
        return IG_RESULT_CANCEL;
    default:
        return 0;
    }
}

igChildForm::igChildForm(int16_t x, int16_t y, uint16_t w, uint16_t h, const char *title)
    : igForm(IG_KIND_CHILDFORM, x, y, w, h, title)
{
}

igMenu::igMenu(const char *title, igImage *image, uint8_t type)
    : igForm(IG_KIND_MENU, 0, 0, 0, 0, title), type_(type)
{
    SetImage(image);
    if (igUI *ui = igUI::GetUI()) {
        w_ = (uint16_t)ui->GetClientWidth();
        h_ = (uint16_t)ui->GetClientHeight();
    }
}

void igMenu::AddItem(const char *text, uint32_t value, uint8_t select, uint8_t code,
                     igImage *image, uint16_t font, const char *name, void *data)
{
    addItem(text, value, select, code, image, font, name, data);
}

// This form of the call numbers the items by position: the value is the count before adding, 0 for
// the first.
void igMenu::AddItem(const char *text, igImage *image, void *data)
{
    addItem(text, (uint32_t)items_.size(), 0, 0, image, 0, nullptr, data);
}

// Shortcuts are tried before item codes, so a code used for both returns the shortcut. Unlike a
// list on a form, the menu has no focus to pass on, and its selection wraps: with three items, Up
// from 0 goes to 2 and Down from 2 goes to 0.
int igMenu::handleKey(uint8_t key)
{
    key = mapCodes(this, key);
    for (int i = 0; i < 8; i++)
        if (scodes_[i] && scodes_[i] == key)
            return IG_RESULT_SHORTCUT + i;
    const int n = (int)items_.size();
    // Key 0 is kept out because items without a code hold 0 and would otherwise match it.
    for (int i = 0; i < n && key; i++)
        if (items_[(size_t)i].code == key) {
            selected_ = i;
            return IG_RESULT_OK;
        }
    switch (key) {
    case IG_KEY_UP:
    case IG_KEY_LEFT:
        if (n > 0)
            selected_ = selected_ <= 0 ? n - 1 : selected_ - 1;
        return 0;
    case IG_KEY_DOWN:
    case IG_KEY_RIGHT:
        if (n > 0)
            selected_ = selected_ >= n - 1 ? 0 : selected_ + 1;
        return 0;
    case IG_KEY_ENTER:
        return IG_RESULT_OK;
    case IG_KEY_ESC:
        return IG_RESULT_CANCEL;
    default:
        return 0;
    }
}

// ---- status line ----

igStatusObj::igStatusObj(int kind, int16_t x, int16_t y, uint16_t w, uint16_t h)
    : kind_(kind), x_(x), y_(y), w_(w), h_(h)
{
}

// Owns its four single images and those added to the list.
igStatusObj::~igStatusObj()
{
    delete backImage_;
    delete warnImage_;
    delete maskImage_;
    delete addImage_;
    for (igImage *i : images_)
        delete i;
}

// Deletes the old image unless the same one is set again, as the setters of igObject do.
static void replaceImage(igImage *&slot, igImage *image)
{
    if (slot != image)
        delete slot;
    slot = image;
}

void igStatusObj::SetBackImage(igImage *image) { replaceImage(backImage_, image); }
void igStatusObj::SetWarnImage(igImage *image) { replaceImage(warnImage_, image); }
void igStatusObj::SetMaskImage(igImage *image) { replaceImage(maskImage_, image); }
void igStatusObj::SetAddImage(igImage *image) { replaceImage(addImage_, image); }

void igStatusObj::AddImage(igImage *image)
{
    if (image)
        images_.push_back(image);
}

igClockObject::igClockObject(int16_t x, int16_t y, uint16_t w, uint16_t h)
    : igStatusObject(IG_KIND_STATUS_CLOCK, x, y, w, h)
{
}

igTextObject::igTextObject(int16_t x, int16_t y, uint16_t w, uint16_t h)
    : igStatusObject(IG_KIND_STATUS_TEXT, x, y, w, h)
{
}

igImagesObject::igImagesObject(int16_t x, int16_t y, uint16_t w, uint16_t h)
    : igStatusObject(IG_KIND_STATUS_IMAGES, x, y, w, h)
{
}

igIndicatorObject::igIndicatorObject(int kind, int16_t x, int16_t y, uint16_t w, uint16_t h,
                                     igDrawCallback cb)
    : igStatusObject(kind, x, y, w, h)
{
    // renderStatus in the screen code calls this for progress, battery and link objects and stores
    // what it returns as the object's value.
    draw_ = cb;
}

igProgressObject::igProgressObject(int16_t x, int16_t y, uint16_t w, uint16_t h,
                                   igDrawCallback cb)
    : igIndicatorObject(IG_KIND_STATUS_PROGRESS, x, y, w, h, cb)
{
}

igBatLevel::igBatLevel(int16_t x, int16_t y, uint16_t w, uint16_t h, igDrawCallback cb)
    : igIndicatorObject(IG_KIND_STATUS_BATLEVEL, x, y, w, h, cb)
{
}

igNetLevel::igNetLevel(int16_t x, int16_t y, uint16_t w, uint16_t h, igDrawCallback cb)
    : igIndicatorObject(IG_KIND_STATUS_NETLEVEL, x, y, w, h, cb)
{
}

igStatusLine::igStatusLine(uint16_t height, uint16_t options) : height_(height), options_(options)
{
}

igStatusLine::~igStatusLine()
{
    for (igStatusObj *o : objects_)
        delete o;
}

// The line takes ownership and deletes its objects in the destructor.
void igStatusLine::AddObject(igStatusObj *object)
{
    if (object)
        objects_.push_back(object);
}

// The cast isn't checked at run time, so objects put on the line have to be built as
// igStatusObject, as the clock, text, images and indicator classes here are. Of several objects
// with one name, the first added is found.
igStatusObject *igStatusLine::FindObject(const char *name) const
{
    if (!name)
        return nullptr;
    for (igStatusObj *o : objects_)
        if (strcmp(o->GetName(), name) == 0)
            return static_cast<igStatusObject *>(o);
    return nullptr;
}

igStatusObject *igStatusLine::GetObject(int i) const
{
    return i >= 0 && i < (int)objects_.size() ? static_cast<igStatusObject *>(objects_[(size_t)i])
                                              : nullptr;
}
