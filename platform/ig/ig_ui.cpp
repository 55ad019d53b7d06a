// The UI object of the simulated GUI toolkit: screen size, status line, the forms added to it,
// the modal stack and its loop (key events to the topmost modal form, idle ticks of about 20 ms,
// time-outs), the key hook, and the simulator's access for tests.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "platform/ig/ig_sim.h"
#include "platform/os/os.h"
#include "platform/os/sandbox.h"

namespace {

// Keeps a single UI object and runs its stack of modal forms: queued input goes to the form on
// top, and when the queue is empty that form gets idle ticks instead. Show puts a form on the
// stack, WaitEndModal loops until that form has ended, and endForm takes it off and stores its
// result. A callback may remove the very form that is running it, so waiters_ counts the calls
// still using a form, and Del leaves the deletion to reap while that count is above zero.
enum { TICK_MS = 20, DEFAULT_IDLE_LIMIT = 500, DEFAULT_WIDTH = 240, DEFAULT_HEIGHT = 320,
       DEFAULT_FONT_HEIGHT = 16 };

// Set by Init and deleted by igSim_reset; null before and after, so the functions that use it
// outside the class test it or pass it on.
igUI *g_ui = nullptr;
int g_forceW = 0, g_forceH = 0;
int g_idleLimit = DEFAULT_IDLE_LIMIT;
void (*g_tickHook)(void *) = nullptr;
void *g_tickContext = nullptr;

struct Display {
    int width = DEFAULT_WIDTH, height = DEFAULT_HEIGHT, fail = 0;
};

// A size that is missing, not a number or outside 1..4096 falls back to the default, so width=5000
// gives 240. A size forced by igSim_setScreenSize wins over the file, but only when both numbers
// are positive; init_fail still counts then.
Display readDisplay()
{
    Display d;
    if (FILE *f = Sandbox_fopen("/sim/display", "r")) {
        char line[128];
        while (fgets(line, sizeof line, f)) {
            if (strncmp(line, "width=", 6) == 0)
                d.width = atoi(line + 6);
            else if (strncmp(line, "height=", 7) == 0)
                d.height = atoi(line + 7);
            else if (strncmp(line, "init_fail=", 10) == 0)
                d.fail = atoi(line + 10);
        }
        fclose(f);
    }
    if (d.width <= 0 || d.width > 4096)
        d.width = DEFAULT_WIDTH;
    if (d.height <= 0 || d.height > 4096)
        d.height = DEFAULT_HEIGHT;
    if (g_forceW > 0 && g_forceH > 0) {
        d.width = g_forceW;
        d.height = g_forceH;
    }
    return d;
}

// Serves pollInput while no form is modal; with a modal form the hook is called by dispatch.
void giveStateToHook(const igsim::InEvent &ev)
{
    if (g_ui)
        if (igKeyHook hook = igSimAccess::hook(g_ui))
            hook(ev.flags, ev.key, ev.state);
}

} // namespace

namespace igsim {
int idleLimit() { return g_idleLimit; }
void runTickHook()
{
    if (g_tickHook)
        g_tickHook(g_tickContext);
}
} // namespace igsim

igUI::igUI(uint16_t options, int width, int height)
    : options_(options), width_(width), height_(height)
{
    for (int &h : fontHeight_)
        h = DEFAULT_FONT_HEIGHT;
}

// Owns the forms still in the list. Del takes a form out of the list before deleting it, so it is
// not deleted twice.
igUI::~igUI()
{
    for (igForm *f : forms_)
        delete f;
    delete statusLine_;
    delete blockForm_;
    delete background_;
}

// Later calls return the existing object and ignore their options. A non-zero init_fail gives null
// and leaves no object behind, so Init can be tried again.
igUI *igUI::Init(uint16_t options)
{
    if (g_ui)
        return g_ui;
    Display d = readDisplay();
    if (d.fail)
        return nullptr;
    g_ui = new igUI(options, d.width, d.height);
    igsim::inputOpen();
    return g_ui;
}

igUI *igUI::GetUI() { return g_ui; }

int igUI::GetClientHeight() const
{
    int h = height_;
    if (statusLine_ && statusOn_)
        h -= statusLine_->GetHeight();
    return h > 0 ? h : 0;
}

int igUI::GetFontHeight(int font) const
{
    return font >= 0 && font < 16 ? fontHeight_[font] : DEFAULT_FONT_HEIGHT;
}

void igUI::Add(igForm *form)
{
    if (!form)
        return;
    // A second entry for the same form would make the destructor delete it twice.
    for (igForm *f : forms_)
        if (f == form)
            return;
    forms_.push_back(form);
}

// Does nothing for a form that is not modal, so the first result given stays. The form may sit
// anywhere in the stack; when the stack becomes empty, current_ is left as it was.
void igUI::endForm(igForm *form, int result)
{
    if (!form || !form->modal_)
        return;
    form->modal_ = 0;
    form->result_ = result;
    for (size_t i = 0; i < modal_.size(); i++)
        if (modal_[i] == form) {
            modal_.erase(modal_.begin() + (long)i);
            break;
        }
    if (!modal_.empty())
        current_ = modal_.back();
}

void igUI::Del(igForm *form)
{
    if (!form)
        return;
    // Ending the form first clears modal_, which lets a WaitEndModal on it leave its loop.
    if (form->modal_)
        endForm(form, IG_RESULT_NONE);
    for (size_t i = 0; i < forms_.size(); i++)
        if (forms_[i] == form) {
            forms_.erase(forms_.begin() + (long)i);
            break;
        }
    // Must come before the delete below, since it still needs the form.
    igsim::freezeForm(this, form);
    // A call further up the stack still reads the form; its reap deletes it once the count is back
    // at zero.
    if (form->waiters_ > 0)
        form->deletePending_ = 1;
    else
        delete form;
}

void igUI::View(igForm *form)
{
    if (!form)
        return;
    current_ = form;
    igsim::draw(this, false);
}

void igUI::Show(igForm *form, igCallback callback)
{
    if (!form)
        return;
    if (form->focus_index_ < 0)
        form->moveFocus(1);
    form->callback_ = callback;
    form->result_ = 0;
    form->shownAt_ = OsGetTickCount();
    // A form that is already modal keeps its place in the stack; only its callback, result and
    // start time are renewed.
    if (!form->modal_) {
        form->modal_ = 1;
        modal_.push_back(form);
    }
    current_ = form;
    igsim::draw(this, false);
}

// Call it after lowering waiters_, and do not touch the form afterwards.
void igUI::reap(igForm *form)
{
    if (form->deletePending_ && form->waiters_ == 0)
        delete form;
}

// The hook sees the event before the top form is looked up, so a form it shows or ends already
// counts for this event.
void igUI::dispatch(uint8_t flags, uint8_t key, uint32_t state)
{
    if (hook_)
        hook_(flags, key, state);
    igForm *top = modal_.empty() ? nullptr : modal_.back();
    if (!top)
        return;
    igEvent ev = {key, flags, 0, state};
    top->waiters_++;
    // A non-zero answer ends the form with that value, and handleKey does not see the key.
    int r = top->callback_ ? top->callback_(&ev, key) : 0;
    // The callback may have ended or removed the form, in which case nothing more is done with it.
    if (top->modal_ && !top->deletePending_) {
        if (!r && (flags & IG_EVENT_KEY)) {
            // Keys passed on to the form restart its time-out; key-state events do not.
            top->shownAt_ = OsGetTickCount();
            r = top->handleKey(key);
            current_ = top; // the form that takes a key is drawn again
        }
        if (r)
            endForm(top, r);
    }
    top->waiters_--;
    reap(top);
}

// One pass without input. The callback's answer is looked at first, then the form's time-out, then
// the idle limit, which counts only in queue mode. With the default of 500 ticks and full waits of
// 20 ms, a form ends after about 10 seconds.
void igUI::idleTick(int *idleTicks)
{
    igsim::runTickHook();
    igForm *top = modal_.empty() ? nullptr : modal_.back();
    if (!top)
        return;
    igEvent ev = {0, IG_EVENT_IDLE, 0, 0};
    top->waiters_++;
    int r = top->callback_ ? top->callback_(&ev, 0) : 0;
    if (top->modal_ && !top->deletePending_) {
        if (r) {
            endForm(top, r);
        } else if (top->timeout_ && OsGetTickCount() - top->shownAt_ >= top->timeout_) {
            endForm(top, IG_RESULT_NONE);
        } else if (igsim::inputMode() == IG_INPUT_QUEUE && g_idleLimit > 0 &&
                   ++*idleTicks >= g_idleLimit) {
            fprintf(stderr, "ig: idle limit reached, form \"%s\" ended\n", top->title_.c_str());
            endForm(top, IG_RESULT_NONE);
        }
    }
    top->waiters_--;
    reap(top);
}

void igUI::pollInput()
{
    if (stopped_)
        return;
    igsim::inputPump();
    // Without a modal form only key-state events are taken out; key presses stay queued for the
    // next form shown.
    if (modal_.empty()) {
        igsim::queueTakeStates(giveStateToHook);
        return;
    }
    igsim::InEvent in;
    // The stack is tested before each pop, so events left when the last form ends remain in the
    // queue.
    while (!modal_.empty() && igsim::queuePop(&in))
        dispatch(in.flags, in.key, in.state);
    if (!modal_.empty()) {
        igForm *top = modal_.back();
        if (top->timeout_ && OsGetTickCount() - top->shownAt_ >= top->timeout_)
            endForm(top, IG_RESULT_NONE);
    }
}

// Events go to the topmost form, which need not be the one waited for, so callbacks can show and
// wait for further forms. A form that is not modal returns its stored result at once.
int igUI::WaitEndModal(igForm *form)
{
    if (!form)
        form = modal_.empty() ? nullptr : modal_.back();
    if (!form)
        return IG_RESULT_NONE;
    form->waiters_++;
    int idleTicks = 0;
    while (form->modal_ && !form->deletePending_ && !modal_.empty()) {
        if (!stopped_)
            igsim::inputPump();
        igsim::InEvent in;
        if (!stopped_ && igsim::queuePop(&in)) {
            // An event starts the idle count afresh, so only an unbroken run of idle ticks reaches
            // the limit.
            idleTicks = 0;
            dispatch(in.flags, in.key, in.state);
        } else {
            idleTick(&idleTicks);
            // The idle callback may have ended the form or queued input; sleeping then would only
            // delay the answer.
            if (form->modal_ && igsim::queueEmpty())
                igsim::inputWait(TICK_MS);
        }
        igsim::draw(this, false);
    }
    form->waiters_--;
    // Read before reap, which may delete the form.
    const int result = form->result_;
    reap(form);
    return result;
}

void igUI::EndModal(igForm *form, int result)
{
    if (!form)
        form = modal_.empty() ? nullptr : modal_.back();
    endForm(form, result);
    igsim::draw(this, false);
}

// Also handles waiting input, so a program that polls this instead of calling WaitEndModal still
// gets its callbacks.
int igUI::IsModal(igForm *form)
{
    pollInput();
    igsim::draw(this, false);
    if (!form)
        return modal_.empty() ? 0 : 1;
    return form->modal_ ? 1 : 0;
}

// Takes ownership: the previous line is deleted unless the same one is set again.
void igUI::SetStatusLine(igStatusLine *line)
{
    if (line != statusLine_)
        delete statusLine_;
    statusLine_ = line;
}

void igUI::EnableStatusLine(int on)
{
    statusOn_ = on ? 1 : 0;
    if (statusOn_)
        igsim::draw(this, false);
}

// Checks only that the file exists. A height of 0 or a font number from 16 up leaves the stored
// heights unchanged.
int igUI::SetFileFontEx(uint16_t number, const char *file, unsigned w, unsigned h,
                        unsigned pitchX, unsigned pitchY)
{
    (void)w;
    (void)pitchX;
    (void)pitchY;
    struct stat st;
    if (!file || Sandbox_stat(file, &st) != 0)
        return -1;
    if (h && number < 16)
        fontHeight_[number] = (int)h;
    return 0;
}

void igUI::SetBlockForm(igForm *form)
{
    if (form != blockForm_)
        delete blockForm_;
    blockForm_ = form;
}

void igUI::SetBackgroundImage(igImage *image)
{
    if (image != background_)
        delete background_;
    background_ = image;
}

// Returns the previous hook so that the caller can put it back.
igKeyHook igUI::SetKeyboard(igKeyHook hook)
{
    igKeyHook old = hook_;
    hook_ = hook;
    return old;
}

void igUI::Flush() { igsim::draw(this, false); }

void igUI::Refresh()
{
    if (stopped_)
        return;
    pollInput();
    igsim::draw(this, false);
}

int igUI::GetInputFds(int *fds, int max) const
{
    if (stopped_ || !fds || max <= 0)
        return 0;
    return igsim::inputFds(fds, max);
}

void igUI::Stop()
{
    if (stopped_)
        return;
    stopped_ = 1;
    igsim::inputClose();
}

// Reverses Stop and does nothing unless stopped. The drawing is forced because an unchanged
// picture would otherwise not be drawn again.
void igUI::Start()
{
    if (!stopped_)
        return;
    stopped_ = 0;
    igsim::inputOpen();
    igsim::draw(this, true);
}

// ---- simulator and test access ----

void igSim_setScreenSize(int width, int height)
{
    g_forceW = width;
    g_forceH = height;
}

// Forced screen size, idle limit and tick hook survive a reset.
void igSim_reset()
{
    delete g_ui;
    g_ui = nullptr;
    igsim::queueClear();
    igsim::inputCloseAll();
    igsim::screenReset();
    igsim::colorsReset();
}

// Zero, or a negative number turned into zero, switches the limit off.
void igSim_setIdleLimit(int ticks) { g_idleLimit = ticks < 0 ? 0 : ticks; }

void igSim_setTickHook(void (*hook)(void *context), void *context)
{
    g_tickHook = hook;
    g_tickContext = context;
}

std::string igSim_screenText() { return igsim::render(g_ui); }

std::string igSim_personText() { return igsim::renderForPerson(g_ui); }

std::string igSim_redraw()
{
    igsim::draw(g_ui, true);
    return igsim::render(g_ui);
}

igForm *igSim_currentForm() { return g_ui ? igSimAccess::current(g_ui) : nullptr; }

igForm *igSim_modalForm()
{
    if (!g_ui || igSimAccess::modal(g_ui).empty())
        return nullptr;
    return igSimAccess::modal(g_ui).back();
}

igObject *igSim_findObject(const char *name)
{
    // View can make a form current without making it modal, so the top modal form is searched as
    // well.
    if (igForm *f = igSim_currentForm())
        if (igObject *o = f->FindObject(name))
            return o;
    if (igForm *f = igSim_modalForm())
        return f->FindObject(name);
    return nullptr;
}

std::string igSim_objectValue(const igObject *object)
{
    if (!object)
        return "";
    switch (object->GetKind()) {
    case IG_KIND_MENU:
    case IG_KIND_MENUBOX: {
        const igMenuItem *it = object->GetSelectedItem();
        return it ? igsim::toUtf8(it->text) : "";
    }
    case IG_KIND_RADIO: {
        const igMenuItem *it = object->GetItem((int)object->GetSelection());
        return it ? igsim::toUtf8(it->text) : "";
    }
    case IG_KIND_CHECKBOX:
        return std::to_string(object->GetSelection());
    default:
        return igsim::toUtf8(object->GetText());
    }
}

unsigned igSim_drawCount() { return igsim::drawCount(); }
