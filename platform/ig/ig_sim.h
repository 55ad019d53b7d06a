// Inner pieces of the simulated GUI toolkit shared by its source files: the event queue and its
// sources (FIFO, terminal), the screen picture and its outputs. Not for the program's use.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ig/ig.h"

namespace igsim {

struct InEvent {
    uint8_t flags;   // IG_EVENT_KEY or IG_EVENT_STATE
    uint8_t key;
    uint32_t state;
};

// ---- input (ig_input.cpp) ----
igInputMode inputMode();
// Opens the sources of the mode (FIFO, terminal in raw mode); inputClose gives the terminal back
// (the FIFO stays open: its events wait in the queue).
void inputOpen();
void inputClose();
// Also closes the FIFO (igSim_reset).
void inputCloseAll();
// Reads what the FIFO and the terminal hold into the queue (never blocks).
void inputPump();
// Waits up to ms for input on the sources (sleeps in queue mode).
void inputWait(unsigned ms);
// The descriptors inputWait polls (at most max); their count.
int inputFds(int *fds, int max);
bool queuePop(InEvent *ev);
bool queueEmpty();
// Removes the key-state events from the queue, handing each to fn.
void queueTakeStates(void (*fn)(const InEvent &));
void queuePush(const InEvent &ev);
void queueClear();
// Parses one line of the key channel into the queue; -1 when not understood.
int pushLine(const char *line);
// Interactive terminal in use (drawing and keyboard).
bool interactive();

// ---- picture (ig_screen.cpp) ----
std::string render(igUI *ui);
// The picture as drawn in the interactive terminal, for a person to read.
std::string renderForPerson(igUI *ui);
// Renders; when the picture changed (or force), writes sim/screen.txt and draws the terminal.
void draw(igUI *ui, bool force);
// Freezes the picture of a form that is being removed.
void freezeForm(igUI *ui, igForm *form);
void screenReset();
unsigned drawCount();

// ---- text (ig_text.cpp) ----
// CP1251 -> UTF-8 and back, any length (characters without a CP1251 form become "?").
std::string toUtf8(const std::string &cp1251);
std::string toCp1251(const std::string &utf8);

// ---- objects (ig_objects.cpp) ----
void colorsReset();

// ---- loop settings (ig_ui.cpp) ----
int idleLimit();
void runTickHook();

} // namespace igsim

// Reaches the private parts of the toolkit objects for the simulator's own files.
struct igSimAccess {
    static igForm *current(igUI *ui) { return ui->current_; }
    static void setCurrent(igUI *ui, igForm *f) { ui->current_ = f; }
    static const std::vector<igForm *> &modal(igUI *ui) { return ui->modal_; }
    static const std::vector<igObject *> &objects(const igForm *f) { return f->objects_; }
    static igStatusLine *status(igUI *ui) { return ui->statusOn_ ? ui->statusLine_ : nullptr; }
    static igKeyHook hook(igUI *ui) { return ui->hook_; }
};
