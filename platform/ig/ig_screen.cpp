// The screen of the simulated GUI toolkit: a UTF-8 text picture of the status line and the
// current form, written whole to "sim/screen.txt" (temporary file, then rename) whenever it
// changes, and drawn in the terminal in interactive mode.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <fcntl.h>
#include <unistd.h>

#include "platform/ig/ig_sim.h"
#include "platform/os/os.h"
#include "platform/os/sandbox.h"

namespace {

// The shortest time between two rounds of indicator callbacks, unless a draw is forced.
enum { DRAW_CALLBACK_PERIOD_MS = 500 };

std::string g_last;        // the picture last written
std::string g_frozenBody;  // picture of a removed current form
std::string g_frozenHuman; // the same, as drawn for a person
unsigned g_draws = 0;
// Tick count of the last round of callbacks. It means nothing until g_callbacksRan is set, which
// is why screenReset clears just the flag.
uint32_t g_lastCallbacks = 0;
bool g_callbacksRan = false;

// A CP1251 text in quotes, line breaks shown as "\n".
std::string quoted(const std::string &cp1251)
{
    // A control has to stay on one line of the picture. "A", a carriage return, a line feed and
    // "B" come out as A\nB with a visible backslash.
    std::string s;
    for (char c : cp1251) {
        if (c == '\n')
            s += "\\n";
        else if (c != '\r')
            s.push_back(c);
    }
    return "\"" + igsim::toUtf8(s) + "\"";
}

// These words go into sim/screen.txt, which tests and drivers parse, so changing one changes that
// format.
const char *kindWord(int kind)
{
    switch (kind) {
    case IG_KIND_STATIC: return "STATIC";
    case IG_KIND_BUTTON: return "BUTTON";
    case IG_KIND_INPUT: return "INPUT";
    case IG_KIND_PATTERNINPUT: return "PATTERN";
    case IG_KIND_IPINPUT: return "IPINPUT";
    case IG_KIND_MULTILINE: return "MULTILINE";
    case IG_KIND_MENUBOX: return "MENUBOX";
    case IG_KIND_CHECKBOX: return "CHECKBOX";
    case IG_KIND_RADIO: return "RADIO";
    default: return "OBJECT";
    }
}

// Bitmap images of named controls are also written as "sim/image-<name>.png" (twice the size,
// with a white margin, so a QR decoder reads them), each time the control shows another image.
std::map<std::string, uint64_t> g_savedImages; // control name -> hash of the image written

// Called from renderBody, so producing the text picture also refreshes these files. Icons,
// controls without a name and runs without a sandbox root are skipped.
void saveImage(const igObject *o)
{
    const igImage *img = o->GetImage();
    if (!img || img->GetType() == igImage::ICON || !*o->GetName() || !*Sandbox_root())
        return;
    // The size goes into the starting value, width in the upper 32 bits and height in the lower,
    // so a 2x8 and an 8x2 image with the same run of pixels start from different values.
    uint64_t hash = 1469598103934665603ull ^ ((uint64_t)img->GetWidth() << 32 | img->GetHeight());
    for (int y = 0; y < img->GetHeight(); y++)
        for (int x = 0; x < img->GetWidth(); x++)
            hash = (hash ^ (uint64_t)(img->GetPixel(x, y) + 1)) * 1099511628211ull;
    uint64_t &last = g_savedImages[o->GetName()];
    if (last == hash)
        return;
    last = hash;
    std::string name = std::string("/sim/image-") + o->GetName() + ".png";
    char tmp[SANDBOX_PATH_MAX];
    // SavePng is given the real path that Sandbox_path works out, while the rename takes sandbox
    // names. The rename comes last, so a reader of the final name doesn't meet a half-written
    // image.
    if (!Sandbox_path((name + ".tmp").c_str(), tmp, sizeof tmp) || img->SavePng(tmp, 2, 20) != 0)
        return;
    Sandbox_rename((name + ".tmp").c_str(), name.c_str());
}

// The word brings its own leading space, so a control without an image adds nothing to its line. A
// bitmap gives, for example, " image=64x64".
std::string imageWord(const igImage *img)
{
    if (!img)
        return "";
    char buf[64];
    if (img->GetType() == igImage::ICON)
        snprintf(buf, sizeof buf, " image=icon%d", img->GetIcon());
    else
        snprintf(buf, sizeof buf, " image=%ux%u", (unsigned)img->GetWidth(),
                 (unsigned)img->GetHeight());
    return buf;
}

// Stars replace a password in both pictures. CP1251 has one byte per character, so "1234" gives
// four stars. The option is looked at for IG_KIND_INPUT alone.
std::string valueOf(const igObject *o)
{
    if (o->GetKind() == IG_KIND_INPUT && (o->GetOptions() & IG_INPUT_PASSWORD))
        return std::string(std::string(o->GetText()).size(), '*');
    return o->GetText();
}

void renderItems(std::string &out, const igObject *o)
{
    for (int i = 0; i < o->GetItemCount(); i++) {
        const igMenuItem *it = o->GetItem(i);
        // A menu box has one chosen item to mark. In the other lists the mark shows the cursor,
        // and the choice is shown by the brackets.
        const bool mark = o->GetKind() == IG_KIND_MENUBOX ? i == o->GetSelectedIndex()
                                                          : i == o->GetCursor();
        out += mark ? "    > " : "      ";
        if (o->GetKind() == IG_KIND_CHECKBOX)
            out += i < 32 && (o->GetSelection() >> i & 1) ? "[x] " : "[ ] ";
        else if (o->GetKind() == IG_KIND_RADIO)
            out += (uint32_t)i == o->GetSelection() ? "(*) " : "( ) ";
        out += igsim::toUtf8(it->text);
        // humanBody cuts this ending off again, so its " =" form must match the search there.
        if (o->GetKind() == IG_KIND_MENUBOX)
            out += " =" + std::to_string(it->value);
        out += "\n";
    }
}

std::string renderBody(const igForm *f)
{
    std::string out;
    const int kind = f->GetKind();
    out += kind == IG_KIND_MENU ? "MENU " : kind == IG_KIND_CHILDFORM ? "CHILDFORM " : "FORM ";
    out += igsim::toUtf8(f->GetTitle());
    if (f->GetOptions() & IG_FORM_ALERT)
        out += " [ALERT]";
    out += "\n";
    if (const igVirtualKeyboard *kb = f->GetKeyboard()) {
        out += "KEYBOARD";
        for (int i = 0; i < kb->GetLayoutCount(); i++)
            out += " " + igsim::toUtf8(kb->GetLayoutName(i));
        out += "\n";
    }
    // A menu keeps its entries as items and not as controls, so it is finished here.
    if (kind == IG_KIND_MENU) {
        for (int i = 0; i < f->GetItemCount(); i++) {
            const igMenuItem *it = f->GetItem(i);
            out += i == f->GetSelectedIndex() ? "> " : "  ";
            out += std::to_string(i + 1) + ". " + igsim::toUtf8(it->text) + " =" +
                   std::to_string(it->value) + "\n";
        }
        return out;
    }
    for (const igObject *o : igSimAccess::objects(f)) {
        if (!o->GetVisible())
            continue;
        out += o->HasFocus() ? "> " : "  ";
        out += kindWord(o->GetKind());
        out += std::string(" [") + igsim::toUtf8(o->GetName()) + "]";
        switch (o->GetKind()) {
        case IG_KIND_MENUBOX:
        case IG_KIND_CHECKBOX:
        case IG_KIND_RADIO:
            out += "\n";
            renderItems(out, o);
            // renderItems has already ended its last line. Going on to the next control skips the
            // image word and the newline below.
            continue;
        case IG_KIND_BUTTON:
            out += " " + quoted(o->GetText()) + " key=" + std::to_string(o->GetKeyCode());
            break;
        case IG_KIND_PATTERNINPUT:
            out += " " + quoted(valueOf(o)) + " pattern=" + quoted(o->GetPattern());
            break;
        default:
            out += " " + quoted(valueOf(o));
            break;
        }
        out += imageWord(o->GetImage());
        saveImage(o);
        out += "\n";
    }
    return out;
}

// With runCallbacks false the indicators show the value stored by the last round. The clock is
// part of the text, so the picture changes, and is written again, at least when the minute does.
std::string renderStatus(igUI *ui, bool runCallbacks)
{
    igStatusLine *line = igSimAccess::status(ui);
    if (!line)
        return "STATUS off\n";
    std::string out = "STATUS";
    for (int i = 0; i < line->GetObjectCount(); i++) {
        igStatusObject *o = line->GetObject(i);
        if (!o->GetVisible())
            continue;
        std::string name = *o->GetName() ? o->GetName() : "";
        char buf[32];
        switch (o->GetKind()) {
        case IG_KIND_STATUS_CLOCK: {
            OsTime t;
            OsGetTime(&t);
            snprintf(buf, sizeof buf, "%02d:%02d", (int)t.Hour, (int)t.Minute);
            out += " " + (name.empty() ? std::string("clock") : igsim::toUtf8(name)) + "=" + buf;
            break;
        }
        case IG_KIND_STATUS_PROGRESS:
        case IG_KIND_STATUS_BATLEVEL:
        case IG_KIND_STATUS_NETLEVEL:
            // The result is kept in the object, so later draws without callbacks and humanStatus
            // show the same number.
            if (runCallbacks && o->GetDrawCallback())
                o->SetValue(o->GetDrawCallback()(o));
            out += " " + igsim::toUtf8(name) + "=" + std::to_string(o->GetValue());
            if (*o->GetText())
                out += "/" + igsim::toUtf8(o->GetText());
            break;
        case IG_KIND_STATUS_IMAGES:
            out += " " + igsim::toUtf8(name) + "=images" + std::to_string(o->GetImageCount());
            break;
        default:
            out += " " + igsim::toUtf8(name) + "=" + igsim::toUtf8(o->GetText());
            break;
        }
    }
    return out + "\n";
}

// Readers of sim/screen.txt see either the old picture or the complete new one, because the rename
// happens after everything is written and closed. On a failure the temporary file is removed and
// the old picture stays.
void writeScreenFile(const std::string &picture)
{
    if (!*Sandbox_root())
        return;
    Sandbox_mkdirs("/sim");
    int fd = Sandbox_open("/sim/screen.txt.tmp", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    size_t done = 0;
    bool ok = true;
    // write may take just part of the data, so the loop goes on from what is done. An interrupted
    // call is repeated; any other error, or a write of nothing, gives up.
    while (done < picture.size()) {
        ssize_t w = write(fd, picture.data() + done, picture.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            ok = false;
            break;
        }
        done += (size_t)w;
    }
    // close can report a write error that came late, so it counts as a failure too.
    if (close(fd) != 0)
        ok = false;
    if (ok)
        Sandbox_rename("/sim/screen.txt.tmp", "/sim/screen.txt");
    else
        Sandbox_unlink("/sim/screen.txt.tmp");
}

// ---- the picture for a person (the interactive terminal) ----
// The same screen as sim/screen.txt, but read by eye: real line breaks, menu items without their
// values, and the status line's words spelt out (battery in percent, link level, documents
// waiting for the OFD). sim/screen.txt keeps its own format: tests and drivers parse it.

// Each line of a CP1251 text, indented.
void addLines(std::string &out, const std::string &cp1251, const char *indent)
{
    // The text is split before it is converted. An empty line in the middle is kept as a bare
    // indent, while a line break at the very end adds no extra line.
    std::string line;
    for (char c : cp1251) {
        if (c == '\r')
            continue;
        if (c == '\n') {
            out += indent + igsim::toUtf8(line) + "\n";
            line.clear();
        } else {
            line.push_back(c);
        }
    }
    if (!line.empty())
        out += indent + igsim::toUtf8(line) + "\n";
}

// Runs no callbacks and reads the values renderStatus stored, so draw builds the plain picture
// first.
std::string humanStatus(igUI *ui)
{
    igStatusLine *line = igSimAccess::status(ui);
    if (!line)
        return "";
    std::string out;
    // The separator goes in front of every word but the first, and empty words are dropped, so no
    // separator is left hanging.
    auto add = [&out](const std::string &word) {
        if (!word.empty())
            out += (out.empty() ? "" : "  |  ") + word;
    };
    for (int i = 0; i < line->GetObjectCount(); i++) {
        igStatusObject *o = line->GetObject(i);
        if (!o->GetVisible())
            continue;
        const std::string name = igsim::toUtf8(o->GetName());
        const std::string text = igsim::toUtf8(o->GetText());
        char buf[96];
        switch (o->GetKind()) {
        case IG_KIND_STATUS_CLOCK: {
            OsTime t;
            OsGetTime(&t);
            snprintf(buf, sizeof buf, "%02d:%02d", (int)t.Hour, (int)t.Minute);
            add(buf);
            break;
        }
        case IG_KIND_STATUS_BATLEVEL: {
            // The battery word: percent in the low byte, 0x1000 low charge, 0x2000 external power.
            const unsigned v = (unsigned)o->GetValue();
            // A value of 0x2055 shows 85 percent and external power. Cyrillic letters take two
            // bytes in UTF-8; the longest text, with a three-digit number and both endings, is 54
            // bytes and fits the buffer.
            snprintf(buf, sizeof buf, u8"батарея %u%%%s%s", v & 0xFF, v & 0x2000 ? u8", сеть" : "",
                     v & 0x1000 ? u8", НИЗКИЙ ЗАРЯД" : "");
            add(buf);
            break;
        }
        case IG_KIND_STATUS_NETLEVEL:
            // The link word: the level 0-100, 0x1000 while not connected.
            if (o->GetValue() & 0x1000)
                snprintf(buf, sizeof buf, u8"связь: нет");
            else
                snprintf(buf, sizeof buf, u8"связь %d%%", (int)(o->GetValue() & 0xFFF));
            add(buf + (text.empty() ? std::string() : " " + text));
            break;
        case IG_KIND_STATUS_PROGRESS:
            snprintf(buf, sizeof buf, "%d%%", (int)o->GetValue());
            add(name + " " + buf);
            break;
        case IG_KIND_STATUS_IMAGES:
            break;
        default:
            if (text.empty())
                break;
            // An object named "wait" holds a bare count, which needs words in front of it here.
            // Other text objects are shown as they are.
            add(name == "wait" ? u8"ждут отправки в ОФД: " + text : text);
            break;
        }
    }
    return out.empty() ? "" : out + "\n";
}

std::string humanBody(const igForm *f)
{
    std::string out = "== " + igsim::toUtf8(f->GetTitle()) + " ==\n";
    if (f->GetKind() == IG_KIND_MENU) {
        for (int i = 0; i < f->GetItemCount(); i++) {
            out += i == f->GetSelectedIndex() ? "> " : "  ";
            out += std::to_string(i + 1) + ". " + igsim::toUtf8(f->GetItem(i)->text) + "\n";
        }
        return out;
    }
    for (const igObject *o : igSimAccess::objects(f)) {
        if (!o->GetVisible())
            continue;
        const char *mark = o->HasFocus() ? "> " : "  ";
        switch (o->GetKind()) {
        case IG_KIND_MENUBOX:
        case IG_KIND_CHECKBOX:
        case IG_KIND_RADIO: {
            // The rows come from renderItems, so both pictures share the marks and brackets. The
            // control's name and its focus mark are left out.
            std::string items;
            renderItems(items, o);
            if (o->GetKind() == IG_KIND_MENUBOX) {
                // Drop the " =value" ends of the menu box's items.
                std::string cut;
                size_t start = 0;
                for (size_t nl; (nl = items.find('\n', start)) != std::string::npos; start = nl + 1) {
                    std::string l = items.substr(start, nl - start);
                    // Searching from the end finds the value that renderItems added even if the
                    // item's text has " =" in it: "A =B =3" becomes "A =B".
                    const size_t eq = l.rfind(" =");
                    cut += (eq == std::string::npos ? l : l.substr(0, eq)) + "\n";
                }
                items = cut;
            }
            out += items;
            break;
        }
        case IG_KIND_BUTTON:
            out += std::string(mark) + "[ " + igsim::toUtf8(o->GetText()) + " ]\n";
            break;
        case IG_KIND_INPUT:
        case IG_KIND_PATTERNINPUT:
        case IG_KIND_IPINPUT:
            out += std::string(mark) + "[" + igsim::toUtf8(valueOf(o)) + "_]\n";
            break;
        default:
            // Static and multi-line texts. The mark serves as the indent, so a focused multi-line
            // text has it on every line.
            if (*o->GetText())
                addLines(out, o->GetText(), mark);
            break;
        }
    }
    return out;
}

void drawTerminal(const std::string &picture)
{
    // Moves the cursor to the top left and clears the screen, so each picture replaces the one
    // before.
    std::string out = "\x1b[H\x1b[2J";
    for (char c : picture) {
        // On a terminal in raw mode a line feed alone moves down without going back to the first
        // column, so the carriage return is sent as well.
        if (c == '\n')
            out += "\r\n";
        else
            out.push_back(c);
    }
    ssize_t w = write(STDOUT_FILENO, out.data(), out.size());
    (void)w;
}

// With no current form, the picture freezeForm kept stands in for it, so the last form stays
// visible until another one is shown.
std::string renderPicture(igUI *ui, bool runCallbacks)
{
    std::string out = renderStatus(ui, runCallbacks);
    igForm *cur = igSimAccess::current(ui);
    out += cur ? renderBody(cur) : g_frozenBody;
    return out;
}

std::string humanPicture(igUI *ui)
{
    std::string out = humanStatus(ui);
    igForm *cur = igSimAccess::current(ui);
    if (cur)
        out += humanBody(cur);
    else
        out += g_frozenHuman;
    return out;
}

} // namespace

namespace igsim {

std::string renderForPerson(igUI *ui) { return ui ? humanPicture(ui) : std::string(); }

// Gives the picture on demand without running callbacks and without touching g_last, so it doesn't
// affect what draw sees as a change.
std::string render(igUI *ui)
{
    return ui ? renderPicture(ui, false) : std::string();
}

void draw(igUI *ui, bool force)
{
    if (!ui || ui->IsStopped())
        return;
    const uint32_t now = OsGetTickCount();
    // The first draw runs the callbacks whatever the clock says. The unsigned difference stays
    // right when the tick counter wraps: from 0xFFFFFF9C to 100 it gives 200, still under the
    // period.
    const bool callbacks = force || !g_callbacksRan || now - g_lastCallbacks >= DRAW_CALLBACK_PERIOD_MS;
    if (callbacks) {
        g_lastCallbacks = now;
        g_callbacksRan = true;
    }
    // This has to come before humanPicture, which shows the indicator values stored here.
    std::string picture = renderPicture(ui, callbacks);
    // Most calls may find nothing new, and this comparison spares them the file write. A forced
    // draw writes the same picture again.
    if (!force && picture == g_last)
        return;
    g_last = picture;
    g_draws++;
    writeScreenFile(picture);
    if (interactive())
        drawTerminal(humanPicture(ui));
}

// Must be called while the form and its controls still exist, since both pictures are made from
// them. Afterwards the UI no longer points to the form. A form that isn't the current one is left
// alone.
void freezeForm(igUI *ui, igForm *form)
{
    if (ui && igSimAccess::current(ui) == form) {
        g_frozenBody = renderBody(form);
        g_frozenHuman = humanBody(form);
        igSimAccess::setCurrent(ui, nullptr);
    }
}

void screenReset()
{
    // An empty g_last can't equal a real picture, which begins with "STATUS", so the next draw
    // writes the file even if the screen looks the same.
    g_last.clear();
    g_frozenBody.clear();
    g_frozenHuman.clear();
    g_draws = 0;
    g_callbacksRan = false;
}

// Counts the pictures that draw passed on for writing, forced ones included, whether or not the
// file could be written.
unsigned drawCount() { return g_draws; }

} // namespace igsim
