// The GUI toolkit of the simulated terminal: a headless stand-in for the terminal's "libig.so".
//
// Forms, menus, controls, the status line, images and colours are plain objects with their kind,
// name, frame, texts, values, colours, options and insertion order. A modal loop takes key events
// from an input source, hands each to the form's callback and then to the form itself, and calls
// the callback while idle (a tick of about 20 ms), so status-line draw callbacks and poll
// callbacks run. The screen is a text picture of the current form (sim/screen.txt under
// VODUVIR_ROOT, replaced whole at each change; drawn in the terminal in interactive mode).
//
// Input sources (chosen by igSim_setInputMode, see the end of this header):
//   - the in-process queue (unit tests): igSim_pushKey, igSim_pushText, igSim_pushLine;
//   - the FIFO "sim/keys" under VODUVIR_ROOT, one event a line: a decimal key code ("13"),
//     "text " and UTF-8 text to type, or "state " and a key-state word ("state 0x222");
//   - the controlling terminal's keyboard in interactive mode (stdin a terminal and
//     VODUVIR_HEADLESS not "1"): arrows, Enter, Esc, Backspace, printable text; F1 is the MENU
//     key (139); F2 presses and releases the back-menu key combination (state 0x222, then 0).
//
// Screen size: "sim/display" under VODUVIR_ROOT ("width=240", "height=320", "touch=0",
// "init_fail=1" makes igUI::Init fail), read by igUI::Init; 240 x 320 without the file.
//
// Threads: main thread only, like the real toolkit (the status-line draw callbacks and the form
// callbacks run on the main thread, from the modal loop and igUI::Refresh).
//
// Ownership: igUI::Del deletes the form with its controls; after Del the program neither touches
// nor frees it. Objects own what they are given: a control added to a form, an image set on an
// object or an item, a keyboard set on a form, the status line, block form and background image
// given to igUI. Objects not yet handed over belong to their creator (plain delete).
//
// ---------------------------------------------------------------------------------------------
// Form results (igForm::GetResult). They reach the point-of-sale server as "STATE".
//    1      confirmed: Enter on a form or menu (also a button of key code 13 or a menu item's
//           accelerator code)
//   -1      cancelled: Esc on a form or menu (also a button of key code 27)
//    0      ended without an answer of the user: the form's time-out ran out, igUI::EndModal
//           with no value, or (tests) the simulator's idle limit
//   10..17  shortcut code i of the form (igForm::SetShortcutCode) pressed: 10 + i
//   20..    a button whose key code is neither 13 nor 27 (0 included) pressed: 20 + its place
//           among such buttons of the form in insertion order (the first gives 20)
//   other   a callback's non-zero return value, or igUI::EndModal's value
// Keys on a form: Up/Down move the focus (on a menu box, check box or radio group they move its
// cursor), Left/Right move the focus; Enter presses the focused button, toggles the cursor item of
// a check box, and otherwise confirms; Esc cancels; Backspace deletes the last character of the
// focused input; characters (0x20..0x7E, 0xC0..0xFF and "Ё" 0xA8, "ё" 0xB8, "№" 0xB9) are typed
// into the focused input (up to its length, 511 when none); the other codes 0x80..0xBF are
// function keys of the keypad (MENU 139) and never typed. A key equal to a button's key code or
// accelerator code presses that button wherever the focus is (a character goes to a focused
// input first). Control codes (SetControlCodes) are extra keys that act as Up (0), Down (1),
// Enter (2) and Esc (3); 0 leaves one unset. A form's time-out counts from igUI::Show
// and starts again with each key the form receives.
// ---------------------------------------------------------------------------------------------
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Kinds of toolkit objects (igObject::GetKind).
enum igKind {
    IG_KIND_FORM = 1,
    IG_KIND_CHILDFORM = 2,
    IG_KIND_MENU = 3,
    IG_KIND_STATIC = 12,
    IG_KIND_BUTTON = 13,
    IG_KIND_INPUT = 14,
    IG_KIND_PATTERNINPUT = 15,
    IG_KIND_CHECKBOX = 17,
    IG_KIND_RADIO = 18,
    IG_KIND_MULTILINE = 19,
    IG_KIND_MENUBOX = 21,
    IG_KIND_IPINPUT = 22,
    // status-line objects
    IG_KIND_STATUS_CLOCK = 40,
    IG_KIND_STATUS_TEXT = 41,
    IG_KIND_STATUS_IMAGES = 42,
    IG_KIND_STATUS_PROGRESS = 43,
    IG_KIND_STATUS_BATLEVEL = 44,
    IG_KIND_STATUS_NETLEVEL = 45,
};

// Key codes of the keypad. Printable characters are their own (CP1251) codes.
enum igKey {
    IG_KEY_NONE = 0,
    IG_KEY_UP = 1,
    IG_KEY_DOWN = 2,
    IG_KEY_LEFT = 3,
    IG_KEY_RIGHT = 4,
    IG_KEY_BACKSPACE = 8,
    IG_KEY_ENTER = 13,
    IG_KEY_ESC = 27,
    IG_KEY_MENU = 139,
};

// Form results (see the table at the top).
enum igResult {
    IG_RESULT_NONE = 0,        // time-out, EndModal without a value
    IG_RESULT_OK = 1,
    IG_RESULT_CANCEL = -1,
    IG_RESULT_SHORTCUT = 10,   // + shortcut index 0..7
    IG_RESULT_BUTTON = 20,     // + place among the buttons of other key codes
};

// Event flags (igEvent::flags; the key hook's first argument).
enum igEventFlags {
    IG_EVENT_KEY = 0x01,    // a key went down: igEvent::key holds its code
    IG_EVENT_IDLE = 0x02,   // idle tick of the modal loop: key 0
    IG_EVENT_STATE = 0x10,  // key-state event: igEvent::state holds the key-state word
};

// Form option bits the simulated toolkit gives a meaning to (every other bit is only kept).
enum igFormOptions {
    IG_FORM_NOHEADER = 0x0001,  // no title bar: header height 0
    IG_FORM_MESSAGE = 0x0008,   // a message box
    IG_FORM_ALERT = 0x0020,     // alert colours (the picture marks it "ALERT")
};

// Control option bits with a meaning here.
enum igControlOptions {
    IG_MULTILINE_READONLY = 0x0001,  // multi-line text: shown only, never takes the focus
    IG_INPUT_PASSWORD = 0x0002,      // input: the picture shows "*" for each character
};

// An event handed to form callbacks. The first byte is the key code (27 is Esc).
struct igEvent {
    uint8_t key;       // key code of a key event, 0 for idle ticks and key-state events
    uint8_t flags;     // IG_EVENT_ bits
    uint16_t reserved;
    uint32_t state;    // key-state word of a key-state event
};

// Form callback: called for each event of the modal form and on each idle tick; value is the
// key code of a key event (0 otherwise). A non-zero return ends the modal form with that value as
// its result.
typedef int (*igCallback)(igEvent *event, int value);
// Key hook (igUI::SetKeyboard): called for every event the toolkit takes in, modal loop or not
// (key events: IG_EVENT_KEY and the key code; key-state events: IG_EVENT_STATE, 0 and the word).
typedef void (*igKeyHook)(uint8_t flags, uint8_t key, uint32_t state);

class igImage;
class igForm;
class igStatusObj;
// Draw callback of a progress, battery or network object: returns the level word it shows.
typedef uint16_t (*igDrawCallback)(igStatusObj *object);

// ---- colours ---------------------------------------------------------------------------------

class igColor {
public:
    // Colour index of a colour class (RGB565). Classes 0..7, indexes 0..63; others are ignored.
    static void SetColor(int cls, int index, uint16_t rgb565);
    static uint16_t GetColor(int cls, int index);
};

// ---- images ----------------------------------------------------------------------------------

// An image kept as data: a file's bytes (with width and height when it is a BMP or PNG), a
// built-in icon number, or a 1-bit bitmap.
class igImage {
public:
    enum Type { FILEDATA = 1, ICON = 2, BITMAP1 = 3 };

    // A terminal path (through the sandbox). Null when the file cannot be read or is empty.
    static igImage *CreateFromFile(const char *path);
    // An image file held in memory (copied); ext names its format ("bmp", "png"...). Null for no
    // data.
    static igImage *CreateFromData(const void *data, size_t size, const char *ext);
    // A built-in icon of the toolkit by number.
    static igImage *CreateMemIcon(int number);
    // A 1-bit bitmap of width x height: rows of ceil(width / 8) bytes, most significant bit
    // first, bit 1 = dark. The bits are copied. Null for a null bitmap or a zero size.
    static igImage *CreateMemDirect(const uint8_t *bits, uint16_t width, uint16_t height);

    ~igImage();
    void SetColor(uint16_t rgb565);
    void SetTransparent(uint16_t rgb565);
    uint16_t GetColor() const { return color_; }
    uint16_t GetTransparent() const { return transparent_; }

    Type GetType() const { return type_; }
    uint16_t GetWidth() const { return width_; }
    uint16_t GetHeight() const { return height_; }
    int GetIcon() const { return icon_; }
    const char *GetSource() const { return source_.c_str(); }   // file name or format
    const std::vector<uint8_t> &GetData() const { return data_; } // file bytes or bitmap rows
    // 1-bit bitmap: 1 when the pixel is dark (0 outside or for other types).
    int GetPixel(int x, int y) const;
    // Writes a 1-bit bitmap as a grey-scale PNG (dark pixels black, scale x scale pixels each,
    // a white margin of `margin` pixels) to a host path. 0 on success, -1 otherwise.
    int SavePng(const char *hostPath, int scale = 1, int margin = 0) const;

private:
    igImage() = default;
    Type type_ = FILEDATA;
    uint16_t width_ = 0, height_ = 0;
    int icon_ = 0;
    uint16_t color_ = 0, transparent_ = 0;
    std::string source_;
    std::vector<uint8_t> data_;
};

// ---- controls and forms ---------------------------------------------------------------------

// One item of a menu, menu box, check box or radio group.
struct igMenuItem {
    char text[128];     // CP1251; empty when hasText is 0
    int hasText;
    uint32_t value;
    uint8_t select;     // selection byte (non-zero: the item starts selected)
    uint8_t code;       // accelerator key code (0: none)
    uint16_t font;
    char name[64];
    igImage *image;     // owned by the list
    void *data;         // caller's pointer, not owned
};

// Base of every control and form. A control keeps every setting given to it whether or not its
// kind uses it; the picture shows what the kind shows.
class igObject {
public:
    virtual ~igObject();

    int GetKind() const { return kind_; }
    int16_t GetX() const { return x_; }
    int16_t GetY() const { return y_; }
    uint16_t GetWidth() const { return w_; }
    uint16_t GetHeight() const { return h_; }
    void SetFrame(int16_t x, int16_t y, uint16_t w, uint16_t h);

    void SetName(const char *name);
    const char *GetName() const { return name_.c_str(); }
    // CP1251 texts; null sets the empty text.
    void SetText(const char *text);
    const char *GetText() const { return text_.c_str(); }
    void SetValueText(const char *text);
    const char *GetValueText() const { return valueText_.c_str(); }
    void SetPattern(const char *pattern);
    const char *GetPattern() const { return pattern_.c_str(); }

    // Images: the object takes ownership and deletes the one it had.
    void SetImage(igImage *image);
    igImage *GetImage() const { return image_; }
    void SetBackImage(igImage *image);
    igImage *GetBackImage() const { return backImage_; }
    void SetActiveBackImage(igImage *image);

    void SetFont(uint16_t font) { font_ = font; }
    uint16_t GetFont() const { return font_; }
    void SetJustify(uint8_t mode) { justify_ = mode; }
    uint8_t GetJustify() const { return justify_; }
    void SetVisible(uint8_t visible) { visible_ = visible; }
    uint8_t GetVisible() const { return visible_; }
    void SetTransparency(uint8_t v) { transparency_ = v; }
    void SetActiveTransparency(uint8_t v) { activeTransparency_ = v; }
    void SetBorder(uint8_t v) { border_ = v; }
    uint8_t GetBorder() const { return border_; }
    void SetActiveBorder(uint8_t v) { activeBorder_ = v; }
    void SetTextColor(uint16_t c) { textColor_ = c; }
    uint16_t GetTextColor() const { return textColor_; }
    void SetBackColor(uint16_t c) { backColor_ = c; }
    uint16_t GetBackColor() const { return backColor_; }
    void SetColors(uint16_t text, uint16_t back) { textColor_ = text; backColor_ = back; }
    void SetActiveTextColor(uint16_t c) { activeTextColor_ = c; }
    void SetActiveBackColor(uint16_t c) { activeBackColor_ = c; }

    void SetOptions(uint16_t bits) { options_ |= bits; }
    void ClearOptions(uint16_t bits) { options_ &= (uint16_t)~bits; }
    uint16_t GetOptions() const { return options_; }

    // Four control codes: extra keys acting as Up, Down, Enter, Esc (0 = none).
    void SetControlCodes(const uint8_t codes[4]);
    uint8_t GetControlCode(int i) const { return i >= 0 && i < 4 ? ccodes_[i] : 0; }

    // Inputs: maximum length (0: 511), radix (10: digits only, 16: hexadecimal digits, other:
    // any character), extra font, fill symbol of empty positions.
    void SetLength(uint32_t length) { length_ = length; }
    uint32_t GetLength() const { return length_; }
    void SetRadix(uint16_t radix) { radix_ = radix; }
    void SetExtFont(uint16_t font) { extFont_ = font; }
    void SetFillSymbol(uint8_t symbol) { fill_ = symbol; }
    uint8_t GetFillSymbol() const { return fill_; }

    // Buttons: key code (given to the constructor), accelerator code, slave control (not owned).
    uint8_t GetKeyCode() const { return key_; }
    void SetAccelCode(uint8_t code) { accel_ = code; }
    uint8_t GetAccelCode() const { return accel_; }
    void SetSlave(igObject *slave) { slave_ = slave; }
    igObject *GetSlave() const { return slave_; }

    // Selection value: check box = bit mask of the checked items (bit i = item i), radio group =
    // index of the chosen item; menus and menu boxes: see SetSelectedIndex.
    void SetSelection(uint32_t value);
    uint32_t GetSelection() const { return selection_; }

    // Items (menus, menu boxes, check boxes, radio groups; empty for other kinds).
    int GetItemCount() const { return (int)items_.size(); }
    const igMenuItem *GetItem(int index) const;
    // Menus and menu boxes: index of the selected item, -1 when there are no items.
    int GetSelectedIndex() const;
    void SetSelectedIndex(int index);
    const igMenuItem *GetSelectedItem() const;
    // Cursor of a check box or radio group (the item Enter toggles).
    int GetCursor() const { return cursor_; }

    // Focus within its form (set by the form).
    int HasFocus() const { return focus_; }

protected:
    explicit igObject(int kind, int16_t x = 0, int16_t y = 0, uint16_t w = 0, uint16_t h = 0);
    void addItem(const char *text, uint32_t value, uint8_t select, uint8_t code, igImage *image,
                 uint16_t font, const char *name, void *data);

    friend class igForm;
    friend class igUI;
    friend struct igSimAccess;

    int kind_;
    int16_t x_, y_;
    uint16_t w_, h_;
    std::string name_, text_, valueText_, pattern_;
    igImage *image_ = nullptr, *backImage_ = nullptr, *activeBackImage_ = nullptr;
    uint16_t font_ = 0;
    uint8_t justify_ = 0, visible_ = 1, transparency_ = 0, activeTransparency_ = 0;
    uint8_t border_ = 0, activeBorder_ = 0;
    uint16_t textColor_ = 0, backColor_ = 0xFFFF, activeTextColor_ = 0, activeBackColor_ = 0;
    uint16_t options_ = 0;
    uint8_t ccodes_[4] = {0, 0, 0, 0};
    uint32_t length_ = 0;
    uint16_t radix_ = 0, extFont_ = 0;
    uint8_t fill_ = 0, key_ = 0, accel_ = 0;
    igObject *slave_ = nullptr;
    uint32_t selection_ = 0;
    std::vector<igMenuItem> items_;
    int selected_ = -1;
    int cursor_ = 0;
    int focus_ = 0;
};

// List layout setters of menus and menu boxes (kept, shown nowhere).
class igListLayout {
public:
    void SetRowDelta(uint16_t v) { rowDelta_ = v; }
    void SetRowInterval(uint16_t v) { rowInterval_ = v; }
    void SetAccelFont(uint16_t v) { accelFont_ = v; }
    void SetColumns(uint16_t v) { columns_ = v; }
    void SetColumnInterval(uint16_t v) { columnInterval_ = v; }
    void SetMaxLines(uint16_t v) { maxLines_ = v; }
    uint16_t GetMaxLines() const { return maxLines_; }
    void SetItemTransparency(uint8_t v) { itemTransparency_ = v; }
    void SetItemActiveTransparency(uint8_t v) { itemActiveTransparency_ = v; }
    void SetItemBorder(uint8_t v) { itemBorder_ = v; }
    void SetItemActiveBorder(uint8_t v) { itemActiveBorder_ = v; }

protected:
    uint16_t rowDelta_ = 0, rowInterval_ = 0, accelFont_ = 0, columns_ = 0, columnInterval_ = 0;
    uint16_t maxLines_ = 0;
    uint8_t itemTransparency_ = 0, itemActiveTransparency_ = 0, itemBorder_ = 0,
            itemActiveBorder_ = 0;
};

// Static text (text and image are copied; the image is owned).
class igStatic : public igObject {
public:
    igStatic(int16_t x, int16_t y, uint16_t w, uint16_t h, const char *text, igImage *image);
};

// Button with its key code: pressing the button ends its form (results at the top).
class igButton : public igObject {
public:
    igButton(int16_t x, int16_t y, uint16_t w, uint16_t h, const char *text, igImage *image,
             uint8_t keyCode);
};

// Text input of at most length characters (0: 511).
class igInput : public igObject {
public:
    igInput(int16_t x, int16_t y, uint16_t w, uint16_t h, uint16_t length, uint16_t options);
};

// IP-address input: digits and dots, at most 15 characters.
class igIPInput : public igObject {
public:
    igIPInput(int16_t x, int16_t y, uint16_t w, uint16_t h, uint16_t options);
};

// Pattern input: typed characters fill the positions of "_" (or of the fill symbol) in the
// pattern; the text is what was typed.
class igPatternInput : public igObject {
public:
    igPatternInput(int16_t x, int16_t y, uint16_t w, uint16_t h, uint16_t options,
                   const char *pattern);
};

// Multi-line text; LF breaks lines. With option 1 it is shown only.
class igMultiLine : public igObject {
public:
    igMultiLine(int16_t x, int16_t y, uint16_t w, uint16_t h, uint16_t options, const char *text);
};

// A list inside a form; Up/Down move the selection.
class igMenuBox : public igObject, public igListLayout {
public:
    igMenuBox(int16_t x, int16_t y, uint16_t w, uint16_t h, uint8_t type, uint16_t options);
    void AddItem(const char *text, uint32_t value, uint8_t select, uint8_t code, igImage *image,
                 uint16_t font, const char *name, void *data = nullptr);
    uint8_t GetType() const { return type_; }

private:
    uint8_t type_;
};

// Check box and radio group: lists of texts with images. Selection: see igObject::SetSelection.
class igListBox : public igObject {
public:
    void AddItem(const char *text, igImage *image);
    void SetMaxLines(uint16_t v) { maxLines_ = v; }

protected:
    igListBox(int kind, int16_t x, int16_t y, uint16_t w, uint16_t h);
    uint16_t maxLines_ = 0;
};

class igCheckBox : public igListBox {
public:
    igCheckBox(int16_t x, int16_t y, uint16_t w, uint16_t h);
};

class igRadio : public igListBox {
public:
    igRadio(int16_t x, int16_t y, uint16_t w, uint16_t h);
};

// On-screen keyboard: named layouts of five rows, each with a normal, a shifted and a symbol
// plane of twelve cells (control cells are key codes). Kept as data; the picture names the
// layouts.
class igVirtualKeyboard {
public:
    igVirtualKeyboard() = default;
    void AddLayout(const char *name, const char *const rows[5][3]);
    void SetOptions(uint16_t bits) { options_ |= bits; }
    uint16_t GetOptions() const { return options_; }
    int GetLayoutCount() const { return (int)layouts_.size(); }
    const char *GetLayoutName(int i) const;
    // Row r (0..4), plane p (0 normal, 1 shifted, 2 symbols) of layout i, or null.
    const char *GetRow(int i, int r, int p) const;

private:
    struct Layout {
        std::string name;
        std::string rows[5][3];
    };
    std::vector<Layout> layouts_;
    uint16_t options_ = 0;
};
typedef igVirtualKeyboard igKeyboard;

// A full-screen form (below the status line) with a title and controls in insertion order.
class igForm : public igObject {
public:
    explicit igForm(const char *title);
    ~igForm() override;

    void SetTitle(const char *title);
    const char *GetTitle() const { return title_.c_str(); }

    // Adds a control (owned by the form from now on); null is ignored.
    void AddObject(igObject *object);
    // The first control of that name, or null.
    igObject *FindObject(const char *name) const;
    igObject *GetFirstObject() const;
    igObject *GetNextObject(const igObject *object) const;
    int GetObjectCount() const { return (int)objects_.size(); }

    // The form's height (frame height).
    void SetHeight(uint16_t height) { h_ = height; }
    // Height of the title bar: the font height plus 4, 0 with IG_FORM_NOHEADER.
    uint16_t GetHeaderHeight() const;
    void SetTimeout(uint32_t ms) { timeout_ = ms; }
    uint32_t GetTimeout() const { return timeout_; }
    void SetHeaderTextColor(uint16_t c) { headerText_ = c; }
    void SetHeaderBackColor(uint16_t c) { headerBack_ = c; }
    uint16_t GetHeaderTextColor() const { return headerText_; }
    uint16_t GetHeaderBackColor() const { return headerBack_; }
    // Shortcut codes 0..7: the key ends the form with result 10 + index (0 = none).
    void SetShortcutCode(int index, uint8_t code);
    uint8_t GetShortcutCode(int index) const;
    // On-screen keyboard (owned; the previous one is deleted).
    void SetKeyboard(igVirtualKeyboard *keyboard);
    igVirtualKeyboard *GetKeyboard() const { return keyboard_; }

    // Ready to show: the result is reset to 0 and the focus goes to the first control that
    // takes it.
    void Prepare();
    int GetResult() const { return result_; }
    igObject *GetFocus() const;
    void SetFocus(igObject *object);

protected:
    igForm(int kind, int16_t x, int16_t y, uint16_t w, uint16_t h, const char *title);

    friend class igUI;
    friend struct igSimAccess;

    // Default handling of a key (after the callback): a result to end with, or 0 to go on.
    virtual int handleKey(uint8_t key);
    int handleListKey(igObject *o, uint8_t key, int *consumed);
    int pressButton(igObject *button);
    void moveFocus(int step);

    std::string title_;
    std::vector<igObject *> objects_;
    uint32_t timeout_ = 0;
    uint16_t headerText_ = 0, headerBack_ = 0;
    uint8_t scodes_[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    igVirtualKeyboard *keyboard_ = nullptr;
    int result_ = 0;
    int focus_index_ = -1;
    // modal state (igUI)
    int modal_ = 0;
    igCallback callback_ = nullptr;
    uint32_t shownAt_ = 0;
    int waiters_ = 0;        // modal loops waiting for this form
    int deletePending_ = 0;  // igUI::Del came while a loop waited: the loop deletes it
};

// A form at a rectangle of the client area, drawn over the form beneath.
class igChildForm : public igForm {
public:
    igChildForm(int16_t x, int16_t y, uint16_t w, uint16_t h, const char *title);
};

// A menu: a full-screen list form. Up/Down move the selection, Enter chooses (result 1), an
// item's accelerator code chooses that item, Esc leaves (-1).
class igMenu : public igForm, public igListLayout {
public:
    igMenu(const char *title, igImage *image, uint8_t type);
    void AddItem(const char *text, uint32_t value, uint8_t select, uint8_t code, igImage *image,
                 uint16_t font, const char *name, void *data = nullptr);
    // Short form: text, image, caller's data.
    void AddItem(const char *text, igImage *image, void *data);
    uint8_t GetType() const { return type_; }

protected:
    int handleKey(uint8_t key) override;

private:
    uint8_t type_;
};

// ---- status line ----------------------------------------------------------------------------

// A status-line object (clock, text, image set, progress, battery, network). The base class of
// all of them; igStatusObject is the name the status-line builder uses.
class igStatusObj {
public:
    virtual ~igStatusObj();
    int GetKind() const { return kind_; }
    int16_t GetX() const { return x_; }
    int16_t GetY() const { return y_; }
    uint16_t GetWidth() const { return w_; }
    uint16_t GetHeight() const { return h_; }

    void SetName(const char *name) { name_ = name ? name : ""; }
    const char *GetName() const { return name_.c_str(); }
    void SetText(const char *text) { text_ = text ? text : ""; }
    const char *GetText() const { return text_.c_str(); }
    void SetFont(uint16_t f) { font_ = f; }
    void SetJustify(uint8_t j) { justify_ = j; }
    void SetVisible(uint8_t v) { visible_ = v; }
    uint8_t GetVisible() const { return visible_; }
    void Show() { visible_ = 1; }
    void Hide() { visible_ = 0; }
    void SetTransparency(uint8_t v) { transparency_ = v; }
    void SetBorder(uint8_t v) { border_ = v; }
    uint8_t GetBorder() const { return border_; }
    void SetTextColor(uint16_t c) { textColor_ = c; }
    uint16_t GetTextColor() const { return textColor_; }
    void SetBackColor(uint16_t c) { backColor_ = c; }
    // Images (owned).
    void SetBackImage(igImage *image);
    void AddImage(igImage *image);
    int GetImageCount() const { return (int)images_.size(); }
    // Indicator parts (used by progress, battery and network objects; kept for every kind).
    void SetAddColor(uint16_t c) { addColor_ = c; }
    void SetWarnColor(uint16_t c) { warnColor_ = c; }
    void SetMaskColor(uint16_t c) { maskColor_ = c; }
    void SetTextColor2(uint16_t c) { textColor2_ = c; }
    void SetWarnImage(igImage *image);
    void SetMaskImage(igImage *image);
    void SetAddImage(igImage *image);
    // Draw callback: called at each redraw of the status line while the object is visible; its
    // word is the level shown. Null removes it.
    void SetDrawCallback(igDrawCallback cb) { draw_ = cb; }
    igDrawCallback GetDrawCallback() const { return draw_; }
    uint16_t GetValue() const { return value_; }
    void SetValue(uint16_t v) { value_ = v; }

protected:
    igStatusObj(int kind, int16_t x, int16_t y, uint16_t w, uint16_t h);
    friend class igStatusLine;
    int kind_;
    int16_t x_, y_;
    uint16_t w_, h_;
    std::string name_, text_;
    uint16_t font_ = 0;
    uint8_t justify_ = 0, visible_ = 1, transparency_ = 0, border_ = 0;
    uint16_t textColor_ = 0, backColor_ = 0, addColor_ = 0, warnColor_ = 0, maskColor_ = 0,
             textColor2_ = 0;
    igImage *backImage_ = nullptr, *warnImage_ = nullptr, *maskImage_ = nullptr,
            *addImage_ = nullptr;
    std::vector<igImage *> images_;
    igDrawCallback draw_ = nullptr;
    uint16_t value_ = 0;
};

class igStatusObject : public igStatusObj {
protected:
    using igStatusObj::igStatusObj;
};

// The clock shows the terminal time "HH:MM".
class igClockObject : public igStatusObject {
public:
    igClockObject(int16_t x, int16_t y, uint16_t w, uint16_t h);
};
class igTextObject : public igStatusObject {
public:
    igTextObject(int16_t x, int16_t y, uint16_t w, uint16_t h);
};
class igImagesObject : public igStatusObject {
public:
    igImagesObject(int16_t x, int16_t y, uint16_t w, uint16_t h);
};
class igIndicatorObject : public igStatusObject {
protected:
    igIndicatorObject(int kind, int16_t x, int16_t y, uint16_t w, uint16_t h, igDrawCallback cb);
};
class igProgressObject : public igIndicatorObject {
public:
    igProgressObject(int16_t x, int16_t y, uint16_t w, uint16_t h, igDrawCallback cb);
};
class igBatLevel : public igIndicatorObject {
public:
    igBatLevel(int16_t x, int16_t y, uint16_t w, uint16_t h, igDrawCallback cb);
};
class igNetLevel : public igIndicatorObject {
public:
    igNetLevel(int16_t x, int16_t y, uint16_t w, uint16_t h, igDrawCallback cb);
};

// The status line at the top of the screen: height and options, objects in insertion order.
class igStatusLine {
public:
    igStatusLine(uint16_t height, uint16_t options);
    ~igStatusLine();
    void SetColor(uint16_t c) { color_ = c; }
    uint16_t GetColor() const { return color_; }
    uint16_t GetHeight() const { return height_; }
    uint16_t GetOptions() const { return options_; }
    // Adds an object (owned); null is ignored.
    void AddObject(igStatusObj *object);
    // The first object of that name, or null.
    igStatusObject *FindObject(const char *name) const;
    int GetObjectCount() const { return (int)objects_.size(); }
    igStatusObject *GetObject(int i) const;

private:
    uint16_t height_, options_, color_ = 0;
    std::vector<igStatusObj *> objects_;
};

// ---- the UI object --------------------------------------------------------------------------

class igUI {
public:
    // Creates the one UI object (options: 16-bit word; 0x8000 means long loops call Refresh),
    // or returns it when it exists; null when the simulator is told to fail ("init_fail=1").
    static igUI *Init(uint16_t options);
    static igUI *GetUI();

    uint16_t GetOption() const { return options_; }
    int GetWidth() const { return width_; }
    int GetHeight() const { return height_; }
    // The area below the status line (the whole screen without one, or while it is disabled).
    int GetClientWidth() const { return width_; }
    int GetClientHeight() const;
    // Height of a font in pixels (16 for every font here; a loaded font file gives its h).
    int GetFontHeight(int font = 0) const;

    // A form's cycle: Add, Prepare, then View or Show + WaitEndModal, GetResult, Del.
    void Add(igForm *form);
    // Removes the form and deletes it. A modal form is ended first (result 0). The picture stays
    // as it was until something else is drawn.
    void Del(igForm *form);
    // Draws the form without a modal loop.
    void View(igForm *form);
    // Makes the form modal with an optional callback and draws it.
    void Show(igForm *form, igCallback callback = nullptr);
    // Runs the modal loop until the form (the topmost modal form when null) has ended; returns its
    // result. Nested: a callback may show and wait for another form.
    int WaitEndModal(igForm *form = nullptr);
    // Ends a modal form (the topmost when null) from code with the given result.
    void EndModal(igForm *form = nullptr, int result = IG_RESULT_NONE);
    // 1 while the form (the topmost modal one when null) is modal, 0 once it has ended. Also
    // hands the waiting input to the topmost modal form and checks its time-out, so that code
    // which shows a form and polls IsModal (instead of WaitEndModal) sees the user close it.
    int IsModal(igForm *form = nullptr);

    void SetStatusLine(igStatusLine *line);   // owned; replaces (deletes) the old one
    igStatusLine *GetStatusLine() const { return statusLine_; }
    // 0 hides the status line (and stops its redraws), non-zero shows it again.
    void EnableStatusLine(int on);
    int IsStatusLineEnabled() const { return statusOn_; }

    // Loads a font file (terminal path below the program's folder or absolute): 0 when it
    // exists, -1 otherwise; the font's height becomes h (when not 0).
    int SetFileFontEx(uint16_t number, const char *file, unsigned w, unsigned h, unsigned pitchX,
                      unsigned pitchY);
    void SetBlockForm(igForm *form);            // owned; kept, not shown by the simulator
    igForm *GetBlockForm() const { return blockForm_; }
    void SetBlockKbMask(uint32_t mask) { blockMask_ = mask; }
    uint32_t GetBlockKbMask() const { return blockMask_; }
    void SetBackgroundImage(igImage *image);    // owned
    igImage *GetBackgroundImage() const { return background_; }
    // Installs the key hook (null removes it); returns the previous one.
    igKeyHook SetKeyboard(igKeyHook hook);

    // Writes the picture now when it changed.
    void Flush();
    // Takes in waiting input (to the topmost modal form when there is one; otherwise key-state
    // events go to the key hook and keys wait for the next modal form), runs the status-line draw
    // callbacks and redraws when something changed.
    void Refresh();
    // Releases the screen and the keys before another program runs (terminal restored); Start
    // takes them back and redraws.
    void Stop();
    void Start();
    int IsStopped() const { return stopped_; }
    // Descriptors that become readable when input arrives (at most max of them), so that a loop
    // can sleep in poll on them beside its own sockets and call Refresh when one wakes it. None
    // while stopped, or when input comes only from in-process calls.
    int GetInputFds(int *fds, int max) const;

    ~igUI();

private:
    igUI(uint16_t options, int width, int height);
    // Takes a modal form off the stack with its result; the picture goes to the new top.
    void endForm(igForm *form, int result);
    // One event of the queue to the topmost modal form (its callback, then its own handling).
    void dispatch(uint8_t flags, uint8_t key, uint32_t state);
    // One idle tick of the topmost modal form: callback, time-out, the tests' idle limit.
    void idleTick(int *idleTicks);
    // Hands every waiting event to the topmost modal form (key-state events to the hook only
    // when no form is modal).
    void pollInput();
    // Deletes a form whose removal waited for its loops to finish.
    void reap(igForm *form);
    friend struct igSimAccess;
    friend class igForm;

    uint16_t options_;
    int width_, height_;
    igStatusLine *statusLine_ = nullptr;
    int statusOn_ = 1;
    igForm *blockForm_ = nullptr;
    uint32_t blockMask_ = 0;
    igImage *background_ = nullptr;
    igKeyHook hook_ = nullptr;
    int stopped_ = 0;
    int fontHeight_[16];
    std::vector<igForm *> forms_;   // added forms, in order
    std::vector<igForm *> modal_;   // modal stack
    igForm *current_ = nullptr;     // the form the picture shows
};

// Touch pad of the terminal: "touch=1" in sim/display.
class igTouchPad {
public:
    static int IsPresent();
};

// ---- simulator and test access --------------------------------------------------------------

enum igInputMode {
    IG_INPUT_AUTO = 0,   // the FIFO sim/keys, plus the terminal's keyboard in interactive mode
    IG_INPUT_QUEUE = 1,  // the in-process queue only; nothing is drawn in the terminal
};

// The input source; set it before igUI::Init (unit tests: IG_INPUT_QUEUE).
void igSim_setInputMode(igInputMode mode);
// Screen size used by the next igUI::Init instead of sim/display (0, 0: back to the file).
void igSim_setScreenSize(int width, int height);
// Deletes the UI object with every form, its status line and hook, clears the colour table,
// empties the queue, closes the inputs, restores the terminal and forgets the picture. The simulator settings made with
// igSim_setInputMode, igSim_setScreenSize, igSim_setIdleLimit and igSim_setTickHook stay.
// Tests call it between cases.
void igSim_reset();

// The in-process queue (also usable beside the other sources).
void igSim_pushKey(uint8_t key);
void igSim_pushKeys(const char *cp1251);            // each byte one key event
void igSim_pushText(const char *utf8);              // typed: each character as its CP1251 code
void igSim_pushState(uint32_t state);               // a key-state event
// One line in the syntax of sim/keys ("13", "text ...", "state 0x222"); 0, or -1 when the line
// is not understood (nothing is queued).
int igSim_pushLine(const char *line);
int igSim_queueSize();
void igSim_clearQueue();

// Modal loops in queue mode end a form with result 0 after this many idle ticks in a row with
// nothing in the queue (a test that would wait forever fails instead); 0 waits forever. Default
// 500 (about 10 s).
void igSim_setIdleLimit(int ticks);
// Called on each idle tick of a modal loop (before the form's callback), with its context.
void igSim_setTickHook(void (*hook)(void *context), void *context);

// The picture of the current screen, UTF-8, as written to sim/screen.txt (only when VODUVIR_ROOT
// is set) and drawn in the terminal:
//   "STATUS off" without a status line or while it is disabled; otherwise "STATUS" and for each
//     visible status object " name=..." : the text of a text object; "HH:MM" for the clock (named
//     "clock" when unnamed); the level word of a progress, battery or network object (from its
//     draw callback, called at most every 500 ms and at each forced redraw) and "/text" when it
//     has a text; "imagesN" for an image set of N images
//   "FORM <title>", "CHILDFORM <title>" or "MENU <title>", with " [ALERT]" for form option 0x20
//     (nothing more when no form was ever drawn); "KEYBOARD" and its layout names when the form
//     has an on-screen keyboard
//   a menu: one line per item, "> " before the selected one, else "  ", then "N. text =value"
//   other forms: one line per visible control in insertion order, "> " before the focused one,
//     else "  ", then the kind (STATIC, BUTTON, INPUT, PATTERN, IPINPUT, MULTILINE, MENUBOX,
//     CHECKBOX, RADIO), the name in brackets ("[]" when unnamed) and:
//       STATIC, INPUT, IPINPUT, MULTILINE: the text in quotes (LF as "\n"; an input with
//         IG_INPUT_PASSWORD shows one "*" per character)
//       BUTTON: the text in quotes and " key=N"; PATTERN: the text and " pattern=" and the pattern
//       " image=WxH" or " image=iconN" when the control has an image
//       MENUBOX, CHECKBOX, RADIO: nothing more on the line, then one line per item: "    > "
//         for the selected (menu box) or cursor (check box, radio) item, else six blanks;
//         "[x] "/"[ ] " (check box), "(*) "/"( ) " (radio), the text, and " =value" (menu box)
// Redrawn when it changed: at View, Show, each key handled, each idle tick, Refresh and Flush.
// The picture of a removed form stays until another form is drawn or the modal form takes a key.
std::string igSim_screenText();
// The screen as drawn in the interactive terminal, for a person: real line breaks, menu items
// without values, the status line spelt out ("батарея 100%, сеть", "связь 90%", "ждут отправки в
// ОФД: 3"). sim/screen.txt keeps the format above.
std::string igSim_personText();
// Redraws the picture now (as at each change) and returns it.
std::string igSim_redraw();
// The form the picture shows (null when none or after it was removed).
igForm *igSim_currentForm();
// The topmost modal form, or null.
igForm *igSim_modalForm();
// A control of that name in the current form, else in the topmost modal form, or null.
igObject *igSim_findObject(const char *name);
// A control's value, UTF-8: its text; the selected item's text for menus, menu boxes and radio
// groups; the decimal bit mask of the checked items for check boxes.
std::string igSim_objectValue(const igObject *object);
// The number of pictures written since Init (each changed picture counts once).
unsigned igSim_drawCount();
