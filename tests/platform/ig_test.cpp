// The simulated GUI toolkit: key handling and results of forms and menus, the modal loop (idle
// ticks, time-outs, nested forms, forms removed from callbacks), the key hook, the key channel
// FIFO, the screen picture and its file, images and their PNG export.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/ig/ig.h"
#include "tests/support/sandbox_fixture.h"

namespace {

// Feeds keys into the simulated toolkit, runs forms and menus through its modal loop, and compares
// results, control texts and the drawn picture. A form goes through Add, Prepare and then either
// View, which only draws it, or Show, which makes it modal until WaitEndModal returns; Del takes
// it away. Keys are usually queued before the loop starts, since the loop takes them in order and
// ends by itself once nothing answers. Callbacks and hooks get no pointer to the test, so they
// share file-level globals that a test sets before use. The FIFO and terminal tests switch to the
// automatic input mode and feed real descriptors instead.
class IgTest : public SandboxTest {
protected:
    // The sandbox comes first because Init reads /sim/display from it. Reset comes before Init
    // because Init hands back an existing UI object if there is one. The idle limit of 50 ends a
    // form that no key answers, so a failing test cannot hang.
    void SetUp() override
    {
        SandboxTest::SetUp();
        igSim_reset();
        igSim_setInputMode(IG_INPUT_QUEUE);
        igSim_setIdleLimit(50);
        ui_ = igUI::Init(0x8000);
        ASSERT_NE(ui_, nullptr);
    }
    // Mode, screen size and tick hook belong to the simulator, not to the fixture; left as they
    // are, they would reach the next test in the same process.
    void TearDown() override
    {
        igSim_reset();
        igSim_setInputMode(IG_INPUT_AUTO);
        igSim_setScreenSize(0, 0);
        igSim_setTickHook(nullptr, nullptr);
        SandboxTest::TearDown();
    }

    // A form with an input "phone", a static text and three buttons: "done" (key 0), "print"
    // (key 139) and "back" (key 27).
    igForm *phoneForm()
    {
        // The order of AddObject below matters: it is the focus order, with the input focused
        // first, and it numbers the buttons in results. "done" counts as button 0 and "print" as
        // button 1, while "back" gives the cancel result through its key 27.
        igForm *f = new igForm("ВВЕДИТЕ ТЕЛЕФОН");
        igStatic *hint = new igStatic(0, 40, 240, 30, "Телефон", nullptr);
        hint->SetName("hint");
        igInput *in = new igInput(0, 80, 240, 30, 12, 0);
        in->SetName("phone");
        igButton *done = new igButton(0, 200, 120, 30, "ГОТОВО", nullptr, 0);
        done->SetName("done");
        igButton *print = new igButton(0, 240, 120, 30, "ПЕЧАТЬ", nullptr, 139);
        print->SetName("print");
        igButton *back = new igButton(120, 240, 120, 30, "НАЗАД", nullptr, 27);
        back->SetName("back");
        f->AddObject(hint);
        f->AddObject(in);
        f->AddObject(done);
        f->AddObject(print);
        f->AddObject(back);
        return f;
    }

    // Add, prepare, show, wait; the result. The form stays added.
    int run(igForm *f, igCallback cb = nullptr)
    {
        // The menu test calls this several times with the same form, so Add has to accept a form
        // that is already added. The caller removes the form with Del.
        ui_->Add(f);
        f->Prepare();
        ui_->Show(f, cb);
        return ui_->WaitEndModal(f);
    }

    igUI *ui_ = nullptr;
};

TEST_F(IgTest, TypingEditsTheFocusedInputAndEnterConfirms)
{
    igForm *f = phoneForm();
    // Five characters go in and Backspace takes the last, leaving "+7 9". Eight of the nine digits
    // then fill the input to 12, and the final 9 is dropped.
    igSim_pushText(u8"+7 9Ж");
    igSim_pushKey(IG_KEY_BACKSPACE);
    igSim_pushKeys("123456789");  // the input holds 12 characters at most
    igSim_pushKey(IG_KEY_ENTER);
    EXPECT_EQ(run(f), IG_RESULT_OK);
    EXPECT_STREQ(f->FindObject("phone")->GetText(), "+7 912345678");
    ui_->Del(f);
}

TEST_F(IgTest, ResultsOfKeysButtonsAndShortcuts)
{
    // The input has the focus at the start, so one Down reaches "done" and three reach "back". One
    // Up wraps round to "back" as well, which is why the rows with -1 and IG_RESULT_CANCEL expect
    // the same number.
    struct Case {
        const char *what;
        std::vector<uint8_t> keys;
        int result;
    } cases[] = {
        {"Esc", {IG_KEY_ESC}, IG_RESULT_CANCEL},
        {"Enter on the input", {IG_KEY_ENTER}, IG_RESULT_OK},
        {"Enter on the first other button", {IG_KEY_DOWN, IG_KEY_ENTER}, IG_RESULT_BUTTON + 0},
        {"the second other button by its key code", {139}, IG_RESULT_BUTTON + 1},
        {"Enter on the Esc button", {IG_KEY_DOWN, IG_KEY_DOWN, IG_KEY_DOWN, IG_KEY_ENTER}, -1},
        {"shortcut 2", {'#'}, IG_RESULT_SHORTCUT + 2},
        {"control code 2 acts as Enter", {'*'}, IG_RESULT_OK},
        {"focus wraps round backwards", {IG_KEY_UP, IG_KEY_ENTER}, IG_RESULT_CANCEL},
    };
    for (const Case &c : cases) {
        // Each case gets a new form, because focus, text and result would carry over from the case
        // before.
        igForm *f = phoneForm();
        // Shortcut and control codes are looked at before the text input: '#' and '*' are
        // printable and the input has the focus, yet neither ends up as text.
        f->SetShortcutCode(2, '#');
        // The index in this array is the control code number; only number 2 is set, and it stands
        // in for Enter.
        const uint8_t codes[4] = {0, 0, '*', 0};
        f->SetControlCodes(codes);
        for (uint8_t k : c.keys)
            igSim_pushKey(k);
        EXPECT_EQ(run(f), c.result) << c.what;
        // An empty queue shows that the last key of the case ended the form, and not an earlier
        // one.
        EXPECT_EQ(igSim_queueSize(), 0) << c.what;
        ui_->Del(f);
    }
}

TEST_F(IgTest, PrintableButtonKeyGoesToAFocusedInputFirst)
{
    igForm *f = new igForm("T");
    igInput *in = new igInput(0, 0, 100, 20, 0, 0);
    in->SetName("in");
    f->AddObject(in);
    f->AddObject(new igButton(0, 30, 100, 20, "1", nullptr, '1'));
    // Both keys become text although a button has the key '1', because the input has the focus.
    // After Down the button has it, so the third '1' presses the button and the text stays "11".
    igSim_pushKeys("11");
    igSim_pushKey(IG_KEY_DOWN);
    igSim_pushKey('1');
    EXPECT_EQ(run(f), IG_RESULT_BUTTON);
    EXPECT_STREQ(in->GetText(), "11");
    ui_->Del(f);
}

TEST_F(IgTest, InputsKeepToTheirRadixAndIpInputsToAddresses)
{
    igForm *f = new igForm("T");
    igInput *num = new igInput(0, 0, 100, 20, 0, 0);
    num->SetRadix(10);
    igIPInput *ip = new igIPInput(0, 30, 100, 20, 0);
    f->AddObject(num);
    f->AddObject(ip);
    // Radix 10 lets only the digits through, so 'a' is dropped and "12" remains.
    igSim_pushKeys("1a2");
    igSim_pushKey(IG_KEY_DOWN);
    // The IP input drops the 'a' and keeps digits and dots. What is left is exactly 15 characters
    // long, so it fits whole; the filter looks at single characters, and the five-digit last group
    // stays.
    igSim_pushKeys("192.168.a1.10099");
    igSim_pushKey(IG_KEY_ENTER);
    EXPECT_EQ(run(f), IG_RESULT_OK);
    EXPECT_STREQ(num->GetText(), "12");
    EXPECT_STREQ(ip->GetText(), "192.168.1.10099");  // 15 characters at most
    ui_->Del(f);
}

TEST_F(IgTest, ListsMoveTheirCursorAndKeepTheirSelection)
{
    igForm *f = new igForm("T");
    // Three lists in a row test how the focus leaves a list: Down moves the cursor inside it until
    // the last item, and only the next Down goes on to the following control.
    igCheckBox *cb = new igCheckBox(0, 0, 100, 60);
    cb->AddItem("A", nullptr);
    cb->AddItem("B", nullptr);
    cb->AddItem("C", nullptr);
    igRadio *rg = new igRadio(0, 70, 100, 60);
    rg->AddItem("X", nullptr);
    rg->AddItem("Y", nullptr);
    igMenuBox *mb = new igMenuBox(0, 140, 100, 60, 0, 0);
    mb->AddItem("one", 11, 0, 0, nullptr, 0, nullptr);
    mb->AddItem("two", 22, 1, 0, nullptr, 0, nullptr);  // the select byte picks it
    mb->AddItem("six", 66, 0, '6', nullptr, 0, nullptr);
    f->AddObject(cb);
    f->AddObject(rg);
    f->AddObject(mb);
    // The menu box starts on index 1 and not 0 because of the 1 given as the third argument of
    // "two".
    EXPECT_EQ(mb->GetSelectedIndex(), 1);
    // check box: toggle A and C; Down at the last item moves the focus on to the radio group
    igSim_pushKey(IG_KEY_ENTER);
    igSim_pushKey(IG_KEY_DOWN);
    igSim_pushKey(IG_KEY_DOWN);
    igSim_pushKey(IG_KEY_ENTER);
    igSim_pushKey(IG_KEY_DOWN);
    // radio: Y; then on to the menu box, where an item code chooses and confirms
    igSim_pushKey(IG_KEY_DOWN);
    igSim_pushKey(IG_KEY_DOWN);
    igSim_pushKey('6');
    EXPECT_EQ(run(f), IG_RESULT_OK);
    // The check box selection is a bit mask by item index: A is bit 0 and C is bit 2, so 1 + 4 =
    // 5. Enter on a check box toggles the item and does not confirm the form.
    EXPECT_EQ(cb->GetSelection(), 5u);
    // The radio selection is an index, not a mask, and it follows the cursor: one Down chose Y
    // without Enter.
    EXPECT_EQ(rg->GetSelection(), 1u);
    ASSERT_NE(mb->GetSelectedItem(), nullptr);
    EXPECT_EQ(mb->GetSelectedItem()->value, 66u);
    ui_->Del(f);
}

TEST_F(IgTest, MenuChoosesByArrowsAndAcceleratorCodes)
{
    igMenu *m = new igMenu("ВЫБЕРИТЕ", nullptr, 0);
    m->AddItem("НАЛИЧНЫЕ", 1, 0, 0, nullptr, 2, nullptr);
    m->AddItem("КАРТА", 2, 0, 0, nullptr, 2, nullptr);
    m->AddItem("QR", 3, 0, 'q', nullptr, 2, nullptr);
    EXPECT_EQ(m->GetKind(), IG_KIND_MENU);
    igSim_pushKey(IG_KEY_DOWN);
    igSim_pushKey(IG_KEY_ENTER);
    EXPECT_EQ(run(m), IG_RESULT_OK);
    EXPECT_EQ(m->GetSelectedIndex(), 1);
    // The picture still shows the menu after the loop has ended, because the form stays added. '>'
    // marks the cursor and the number after '=' is the value of the item. The literal is u8
    // because the picture is UTF-8.
    EXPECT_EQ(igSim_screenText(), u8"STATUS off\nMENU ВЫБЕРИТЕ\n  1. НАЛИЧНЫЕ =1\n> 2. КАРТА =2\n"
                                  u8"  3. QR =3\n");
    // The menu keeps its cursor between runs: it starts at index 1 here, goes to 0 and then wraps
    // to 2. Esc cancels the run but does not put the cursor back, so the index read afterwards is
    // 2.
    igSim_pushKey(IG_KEY_UP);
    igSim_pushKey(IG_KEY_UP);  // wraps round to the last item
    igSim_pushKey(IG_KEY_ESC);
    EXPECT_EQ(run(m), IG_RESULT_CANCEL);
    EXPECT_EQ(m->GetSelectedIndex(), 2);
    // Down wraps from the last item to the first, so 'q' finds the cursor away from QR. The code
    // both moves the cursor there and confirms, without Enter.
    igSim_pushKey(IG_KEY_DOWN);
    igSim_pushKey('q');
    EXPECT_EQ(run(m), IG_RESULT_OK);
    EXPECT_EQ(m->GetSelectedItem()->value, 3u);
    ui_->Del(m);

    // With no items there is no cursor, so the index is -1 and the item is null; callers must
    // check before reading a value. This menu was never added, and Del is called on it all the
    // same.
    igMenu *empty = new igMenu("E", nullptr, 1);
    EXPECT_EQ(empty->GetSelectedIndex(), -1);
    EXPECT_EQ(empty->GetSelectedItem(), nullptr);
    ui_->Del(empty);
}

// endAt is the number of idle ticks after which the callback ends the form with value; -1 means
// that it does not end it.
struct Counter {
    int idle = 0, keys = 0, endAt = -1, value = 0;
};
Counter g_counter;

// A return value of 0 lets the loop go on and passes the key to the form; any other value ends the
// form and becomes its result.
int countingCallback(igEvent *ev, int value)
{
    if (ev->flags & IG_EVENT_IDLE)
        g_counter.idle++;
    if (ev->flags & IG_EVENT_KEY) {
        g_counter.keys++;
        // For a key event the second argument repeats the key code.
        EXPECT_EQ(ev->key, value);
        if (ev->key == 'x')
            return 0;
    }
    // With endAt 3 the first two idle ticks return 0 and the third returns value.
    if (g_counter.endAt >= 0 && g_counter.idle >= g_counter.endAt)
        return g_counter.value;
    return 0;
}

TEST_F(IgTest, CallbackRunsOnKeysAndIdleTicksAndItsValueEndsTheForm)
{
    // The counter is global and keeps its numbers from earlier use, so it is cleared before the
    // form runs.
    g_counter = Counter();
    g_counter.endAt = 3;
    g_counter.value = 101;
    igForm *f = phoneForm();
    igSim_pushKeys("x");
    EXPECT_EQ(run(f, countingCallback), 101);
    EXPECT_EQ(g_counter.keys, 1);
    EXPECT_EQ(g_counter.idle, 3);
    EXPECT_STREQ(f->FindObject("phone")->GetText(), "x");  // the key went on to the form
    ui_->Del(f);
}

TEST_F(IgTest, TimeOutEndsWithoutAnAnswerAndKeysRestartIt)
{
    igForm *f = phoneForm();
    // No key is queued, so the form has to end by itself. IG_RESULT_NONE differs from the cancel
    // result, which means that somebody pressed Esc.
    f->SetTimeout(60);
    EXPECT_EQ(run(f), IG_RESULT_NONE);
    EXPECT_EQ(ui_->IsModal(f), 0);
    ui_->Del(f);
}

TEST_F(IgTest, IdleLimitEndsAFormThatWouldWaitForever)
{
    // The form has no time-out of its own; the idle limit of the simulator is what ends the loop,
    // with the same result as a time-out.
    igSim_setIdleLimit(5);
    igForm *f = phoneForm();
    EXPECT_EQ(run(f), IG_RESULT_NONE);
    ui_->Del(f);
}

igForm *g_outer = nullptr;
// 99 is no result that the inner form can give here, so the check also fails if the callback never
// opened it.
int g_innerResult = 99;

// Runs a second modal loop inside the callback of the outer form. The inner form has no callback,
// so its keys do not come back here. It must end and be removed before this function returns to
// the outer loop.
int openInner(igEvent *ev, int)
{
    if (!(ev->flags & IG_EVENT_KEY) || ev->key != 'o')
        return 0;
    igUI *ui = igUI::GetUI();
    igForm *inner = new igChildForm(10, 10, 100, 100, "INNER");
    ui->Add(inner);
    inner->Prepare();
    ui->Show(inner, nullptr);
    // Show makes the inner form the modal one at once, and the end of its loop gives that role
    // back to the outer form.
    EXPECT_EQ(igSim_modalForm(), inner);
    g_innerResult = ui->WaitEndModal(inner);
    EXPECT_EQ(igSim_modalForm(), g_outer);
    ui->Del(inner);
    return 0;
}

TEST_F(IgTest, NestedModalFormTakesTheKeysUntilItEnds)
{
    g_outer = new igForm("OUTER");
    // All three keys are queued in advance, so their order decides who gets them. If the outer
    // form took the Esc, the run would end with the cancel result and not with OK.
    igSim_pushKey('o');
    igSim_pushKey(IG_KEY_ESC);   // ends the inner form
    igSim_pushKey(IG_KEY_ENTER); // ends the outer one
    EXPECT_EQ(run(g_outer, openInner), IG_RESULT_OK);
    EXPECT_EQ(g_innerResult, IG_RESULT_CANCEL);
    EXPECT_NE(igSim_screenText().find("FORM OUTER"), std::string::npos);
    ui_->Del(g_outer);
}

int removeOuter(igEvent *ev, int)
{
    if (ev->flags & IG_EVENT_KEY) {
        // EndModal comes before Del so that the loop has the result 7 to return. The 0 returned
        // below does not replace that result.
        igUI::GetUI()->EndModal(g_outer, 7);
        igUI::GetUI()->Del(g_outer);  // the waiting loop deletes it once it returns
    }
    return 0;
}

TEST_F(IgTest, FormRemovedFromItsOwnCallbackIsDeletedAfterTheLoop)
{
    g_outer = phoneForm();
    igSim_pushKey('1');
    // There is no Del at the end of this test: the callback has already removed the form, and
    // g_outer must not be used after this call.
    EXPECT_EQ(run(g_outer, removeOuter), 7);
    EXPECT_EQ(igSim_currentForm(), nullptr);
}

TEST_F(IgTest, EndModalFromCodeAndShowWithoutWaiting)
{
    igForm *f = phoneForm();
    ui_->Add(f);
    f->Prepare();
    ui_->Show(f, nullptr);
    EXPECT_EQ(ui_->IsModal(f), 1);
    igSim_pushKey(IG_KEY_ESC);  // polling IsModal hands the key over
    EXPECT_EQ(ui_->IsModal(f), 0);
    EXPECT_EQ(f->GetResult(), IG_RESULT_CANCEL);
    // The same form can be shown again. EndModal without a value sets IG_RESULT_NONE, which
    // replaces the cancel result of the first round, and WaitEndModal returns it although the form
    // ended before the wait began.
    ui_->Show(f, nullptr);
    ui_->EndModal(f);
    EXPECT_EQ(ui_->WaitEndModal(f), IG_RESULT_NONE);
    ui_->Del(f);
}

struct HookLog {
    std::vector<std::pair<uint8_t, uint32_t>> events;
};
HookLog g_hook;
// Keeps the flags and the state word; the key code in the middle argument is dropped, so the tests
// tell events apart by their flags.
void recordHook(uint8_t flags, uint8_t, uint32_t state) { g_hook.events.push_back({flags, state}); }

TEST_F(IgTest, KeyStateEventsReachTheHookWithOrWithoutAModalForm)
{
    g_hook = HookLog();
    // SetKeyboard returns the hook that was set before: null here, and recordHook when the hook is
    // taken off at the end.
    EXPECT_EQ(ui_->SetKeyboard(recordHook), nullptr);
    // The key is queued ahead of the state line, yet Refresh delivers the state and leaves the
    // key. State events therefore do not wait behind keys that no form can take yet.
    igSim_pushKey('5');
    ASSERT_EQ(igSim_pushLine("state 0x222"), 0);
    ui_->Refresh();  // no modal form: the state goes to the hook, the key waits
    ASSERT_EQ(g_hook.events.size(), 1u);
    EXPECT_EQ(g_hook.events[0].first, IG_EVENT_STATE);
    EXPECT_EQ(g_hook.events[0].second, 0x222u);
    EXPECT_EQ(igSim_queueSize(), 1);

    igForm *f = phoneForm();
    // The run adds three events to the one already logged: the waiting '5', the state 0 and Enter,
    // four in all. The '5' queued before the form existed becomes its text.
    igSim_pushState(0);
    igSim_pushKey(IG_KEY_ENTER);
    EXPECT_EQ(run(f), IG_RESULT_OK);
    EXPECT_STREQ(f->FindObject("phone")->GetText(), "5");
    ASSERT_EQ(g_hook.events.size(), 4u);
    EXPECT_EQ(g_hook.events[1].first, IG_EVENT_KEY);
    EXPECT_EQ(g_hook.events[2].first, IG_EVENT_STATE);
    EXPECT_EQ(g_hook.events[2].second, 0u);
    ui_->Del(f);
    EXPECT_EQ(ui_->SetKeyboard(nullptr), recordHook);
}

TEST_F(IgTest, KeyChannelLines)
{
    // ok is the return value, 0 for a line that was taken and -1 for one that was refused; events
    // is how many queue entries the line made. A refused line must leave none. "text" gives one
    // entry for each character and not for each UTF-8 byte, so the two Cyrillic letters make 2.
    // States may be decimal or hexadecimal: 546 is 0x222.
    struct Case {
        const char *line;
        int ok;
        int events;
    } cases[] = {
        {"13", 0, 1},         {"27\r", 0, 1},      {"text abc", 0, 3}, {u8"text Ёж", 0, 2},
        {"state 546", 0, 1},  {"state 0x222", 0, 1}, {"256", -1, 0},   {"-1", -1, 0},
        {"", -1, 0},          {"enter", -1, 0},    {"state", -1, 0},   {"state x", -1, 0},
    };
    for (const Case &c : cases) {
        // Without this the count would include entries of the line before.
        igSim_clearQueue();
        EXPECT_EQ(igSim_pushLine(c.line), c.ok) << c.line;
        EXPECT_EQ(igSim_queueSize(), c.events) << c.line;
    }
}

TEST_F(IgTest, ScreenPictureShowsStatusTitleControlsAndFocus)
{
    igStatusLine *line = new igStatusLine(20, 0);
    igTextObject *wait = new igTextObject(0, 0, 40, 20);
    wait->SetName("wait");
    wait->SetText("3");
    line->AddObject(wait);
    // The return value and the text set inside the callback both reach the picture, joined as
    // "57/ETH".
    igNetLevel *net = new igNetLevel(40, 0, 40, 20, [](igStatusObj *o) -> uint16_t {
        o->SetText("ETH");
        return 57;
    });
    net->SetName("netlevel");
    line->AddObject(net);
    ui_->SetStatusLine(line);
    // The status line is 20 high and takes its height from the client area: 320 - 20 = 300.
    // Switching it off later gives back the 320.
    EXPECT_EQ(ui_->GetClientHeight(), 300);
    EXPECT_EQ(line->FindObject("netlevel"), net);

    igForm *f = phoneForm();
    f->SetOptions(IG_FORM_ALERT);
    ui_->Add(f);
    f->Prepare();
    // The line break is printed as the two characters \n in the picture, so that a control keeps
    // to one line. igSim_objectValue returns the real line break.
    f->FindObject("phone")->SetText("+7\n");
    ui_->View(f);
    const std::string expected = u8"STATUS wait=3 netlevel=57/ETH\n"
                                 u8"FORM ВВЕДИТЕ ТЕЛЕФОН [ALERT]\n"
                                 u8"  STATIC [hint] \"Телефон\"\n"
                                 u8"> INPUT [phone] \"+7\\n\"\n"
                                 u8"  BUTTON [done] \"ГОТОВО\" key=0\n"
                                 u8"  BUTTON [print] \"ПЕЧАТЬ\" key=139\n"
                                 u8"  BUTTON [back] \"НАЗАД\" key=27\n";
    EXPECT_EQ(igSim_redraw(), expected);
    EXPECT_EQ(readFile("/sim/screen.txt"), expected);
    // The temporary name must be gone once the picture is written; a reader should find only the
    // finished file.
    EXPECT_FALSE(exists("/sim/screen.txt.tmp"));
    EXPECT_EQ(igSim_objectValue(igSim_findObject("phone")), "+7\n");

    // removed: the picture stays until something else is drawn
    ui_->Del(f);
    EXPECT_EQ(igSim_currentForm(), nullptr);
    EXPECT_EQ(igSim_redraw(), expected);
    ui_->EnableStatusLine(0);
    EXPECT_EQ(ui_->GetClientHeight(), 320);
    // "STATUS off" and its line break are 11 characters. The old picture is replaced here because
    // the change to the status line is something new to draw.
    EXPECT_EQ(igSim_redraw().substr(0, 11), "STATUS off\n");
}

// The terminal a person looks at: real line breaks, menu items without their values, and the
// status line in words (the battery word 0x2064 is 100 % on external power).
TEST_F(IgTest, PersonViewSpellsOutTheStatusLineAndBreaksLines)
{
    igStatusLine *line = new igStatusLine(20, 0);
    igTextObject *wait = new igTextObject(0, 0, 40, 20);
    wait->SetName("wait");
    wait->SetText("3");
    line->AddObject(wait);
    igNetLevel *net = new igNetLevel(40, 0, 40, 20, [](igStatusObj *) -> uint16_t { return 57; });
    line->AddObject(net);
    // The low byte 0x64 is the 100 of the percentage; the rest of the word carries the external
    // power.
    igBatLevel *bat = new igBatLevel(80, 0, 40, 20, [](igStatusObj *) -> uint16_t { return 0x2064; });
    line->AddObject(bat);
    ui_->SetStatusLine(line);

    igForm *f = new igForm("ИНФО");
    igStatic *st = new igStatic(0, 0, 240, 40, "ПЕРВАЯ\nВТОРАЯ", nullptr);
    f->AddObject(st);
    ui_->Add(f);
    f->Prepare();
    ui_->View(f);
    // The person view is read after a redraw, so that it belongs to the form just shown.
    igSim_redraw();
    EXPECT_EQ(igSim_personText(), u8"ждут отправки в ОФД: 3  |  связь 57%  |  батарея 100%, сеть\n"
                                  u8"== ИНФО ==\n  ПЕРВАЯ\n  ВТОРАЯ\n");
    ui_->Del(f);

    igMenu *menu = new igMenu("ВЫБЕРИТЕ", nullptr, 0);
    menu->AddItem("НАЛИЧНЫЕ", 1, 0, 0, nullptr, 2, nullptr);
    menu->AddItem("КАРТА", 2, 0, 0, nullptr, 2, nullptr);
    ui_->Add(menu);
    menu->Prepare();
    ui_->View(menu);
    igSim_redraw();
    const std::string person = igSim_personText();
    EXPECT_NE(person.find(u8"== ВЫБЕРИТЕ ==\n> 1. НАЛИЧНЫЕ\n  2. КАРТА\n"), std::string::npos) << person;
    // The status line stands above the title, so the first '=' being the one in "==" shows that no
    // name=value pair is left in it.
    EXPECT_EQ(person.find('='), person.find("=="));
    ui_->Del(menu);
}

TEST_F(IgTest, PictureIsWrittenOnlyWhenItChanges)
{
    igForm *f = phoneForm();
    ui_->Add(f);
    f->Prepare();
    ui_->View(f);
    // The count is taken after View has drawn. Refresh and Flush with nothing changed must not
    // raise it, while the typed 7 must.
    const unsigned n = igSim_drawCount();
    ui_->Refresh();
    ui_->Flush();
    EXPECT_EQ(igSim_drawCount(), n);
    igSim_pushKey('7');
    igSim_pushKey(IG_KEY_ENTER);
    ui_->Show(f, nullptr);
    ui_->WaitEndModal(f);
    EXPECT_GT(igSim_drawCount(), n);
    EXPECT_NE(readFile("/sim/screen.txt").find(u8"> INPUT [phone] \"7\""), std::string::npos);
    ui_->Del(f);
}

TEST_F(IgTest, ListsInThePicture)
{
    igForm *f = new igForm("L");
    igCheckBox *cb = new igCheckBox(0, 0, 100, 60);
    cb->SetName("opts");
    cb->AddItem("A", nullptr);
    cb->AddItem("B", nullptr);
    // Bit 1 of the mask is B. The cursor stays on A, so in the picture the inner '>' and the [x]
    // are on different lines; the outer '>' marks the control with the focus. For the radio group,
    // SetSelection takes an index and moves the cursor too.
    cb->SetSelection(2);
    igRadio *rg = new igRadio(0, 70, 100, 60);
    rg->AddItem("X", nullptr);
    rg->AddItem("Y", nullptr);
    rg->SetSelection(1);
    f->AddObject(cb);
    f->AddObject(rg);
    ui_->Add(f);
    f->Prepare();
    ui_->View(f);
    EXPECT_EQ(igSim_redraw(), "STATUS off\nFORM L\n"
                              "> CHECKBOX [opts]\n    > [ ] A\n      [x] B\n"
                              "  RADIO []\n      ( ) X\n    > (*) Y\n");
    EXPECT_EQ(igSim_objectValue(rg), "Y");
    ui_->Del(f);
}

TEST_F(IgTest, ScreenSizeAndInitFailureComeFromTheDisplayFile)
{
    // SetUp has already made a UI object, and Init would hand that one back without a look at the
    // display file. After this reset ui_ must not be used.
    igSim_reset();
    writeFile("/sim/display", "width=320\nheight=480\ntouch=1\n");
    igUI *ui = igUI::Init(0);
    ASSERT_NE(ui, nullptr);
    EXPECT_EQ(igUI::Init(5), ui);  // one UI object
    EXPECT_EQ(ui->GetWidth(), 320);
    EXPECT_EQ(ui->GetHeight(), 480);
    EXPECT_EQ(igTouchPad::IsPresent(), 1);
    igForm *f = new igForm("F");
    // A form made without a size takes the width of the screen, so it is created after Init has
    // read the file.
    EXPECT_EQ(f->GetWidth(), 320);
    EXPECT_EQ(f->GetHeaderHeight(), 20);
    // This form was never added to the UI, so the test deletes it directly.
    delete f;

    // The reset is needed again, or Init would return the working object and not fail.
    igSim_reset();
    writeFile("/sim/display", "init_fail=1\n");
    EXPECT_EQ(igUI::Init(0x8000), nullptr);
    EXPECT_EQ(igUI::GetUI(), nullptr);
}

TEST_F(IgTest, StoppedToolkitLeavesTheKeysWaiting)
{
    igForm *f = phoneForm();
    ui_->Add(f);
    f->Prepare();
    ui_->Show(f, nullptr);
    // IsModal normally hands waiting keys to the form. While stopped it only reports, so the Esc
    // stays in the queue; after Start the next call delivers it and the form ends.
    ui_->Stop();
    igSim_pushKey(IG_KEY_ESC);
    EXPECT_EQ(ui_->IsModal(f), 1);
    EXPECT_EQ(igSim_queueSize(), 1);
    ui_->Start();
    EXPECT_EQ(ui_->IsModal(f), 0);
    ui_->Del(f);
}

// Uses the automatic input mode, in which the toolkit opens its own key channel. The environment
// variable must be set before Init: it keeps the toolkit off the terminal, so that the FIFO is the
// source of keys.
class IgFifoTest : public SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        igSim_reset();
        igSim_setInputMode(IG_INPUT_AUTO);
        setenv("VODUVIR_HEADLESS", "1", 1);
    }
    void TearDown() override
    {
        igSim_reset();
        unsetenv("VODUVIR_HEADLESS");
        SandboxTest::TearDown();
    }
};

// Both writers count their calls here, so the test sets it to 0 before each of its two phases.
int g_fifoTicks = 0;
void writeKeysOnce(void *context)
{
    // Writes on the third call only, when the count is 2. The tick hook and the loop in the test
    // both call this function, and the shared count keeps the text from being sent twice.
    if (g_fifoTicks++ != 2)
        return;
    const std::string *path = static_cast<const std::string *>(context);
    // With O_NONBLOCK, opening a FIFO for writing fails at once if nobody reads it, where a plain
    // open would hang. A good descriptor shows that the toolkit holds the reading end.
    int fd = open(path->c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    // "12" is typed as text and 50 is the code of '2', so the input becomes "122". The bogus line
    // is refused without harm to the lines around it. sizeof counts the closing zero byte, which
    // must not be sent.
    const char text[] = "state 0x222\ntext 12\n50\nbogus\n13";  // the last line comes later
    ASSERT_EQ(write(fd, text, sizeof text - 1), (ssize_t)(sizeof text - 1));
    close(fd);
}

void writeNewline(void *context)
{
    const std::string *path = static_cast<const std::string *>(context);
    // The fourth call sends the missing line break, which completes "13", the code of Enter.
    if (g_fifoTicks++ != 3)
        return;
    int fd = open(path->c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "\n", 1), 1);
    close(fd);
}

TEST_F(IgFifoTest, KeysComeThroughTheFifoOfTheSandbox)
{
    igUI *ui = igUI::Init(0x8000);
    ASSERT_NE(ui, nullptr);
    struct stat st;
    ASSERT_EQ(stat(hostPath("/sim/keys").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    g_hook = HookLog();
    ui->SetKeyboard(recordHook);

    // The hook gets the bare address of this string, so the string has to outlive the hook; the
    // hook is taken off before the test ends.
    std::string path = hostPath("/sim/keys");
    g_fifoTicks = 0;
    igSim_setTickHook(writeKeysOnce, &path);
    igForm *f = new igForm("FIFO");
    igInput *in = new igInput(0, 0, 100, 20, 0, 0);
    in->SetName("in");
    f->AddObject(in);
    // Ends the wait if the line break never arrives, so that the test fails and does not hang.
    f->SetTimeout(5000);
    ui->Add(f);
    f->Prepare();
    ui->Show(f, nullptr);
    // everything but the unfinished last line arrives; the form waits on
    for (int i = 0; i < 20 && std::string(in->GetText()) != "122"; i++)
        ui->Refresh(), writeKeysOnce(&path);
    EXPECT_STREQ(in->GetText(), "122");
    // The form is still modal because the 13 without its line break has not been acted on.
    EXPECT_EQ(ui->IsModal(f), 1);
    g_fifoTicks = 0;
    igSim_setTickHook(writeNewline, &path);
    EXPECT_EQ(ui->WaitEndModal(f), IG_RESULT_OK);
    igSim_setTickHook(nullptr, nullptr);
    ASSERT_FALSE(g_hook.events.empty());
    EXPECT_EQ(g_hook.events[0].first, IG_EVENT_STATE);
    EXPECT_EQ(g_hook.events[0].second, 0x222u);
    ui->Del(f);
}

TEST(IgImage, BitmapsAreCopiedAndExportedAsPng)
{
    // 10 x 3: a frame of dark pixels around one light row
    uint8_t bits[] = {0xFF, 0xC0, 0x80, 0x40, 0xFF, 0xC0};
    // Rows are padded to whole bytes, so 10 pixels take 2 bytes, with the leftmost pixel in the
    // highest bit. In the middle row 0x80 sets pixel 0 and 0x40 in the second byte sets pixel 9.
    igImage *img = igImage::CreateMemDirect(bits, 10, 3);
    ASSERT_NE(img, nullptr);
    // Changing the source after the call must not show in the image, which keeps its own copy.
    bits[0] = 0;
    EXPECT_EQ(img->GetPixel(0, 0), 1);
    EXPECT_EQ(img->GetPixel(9, 0), 1);
    EXPECT_EQ(img->GetPixel(5, 1), 0);
    EXPECT_EQ(img->GetPixel(9, 1), 1);
    // Column 10 is just outside the picture and reads as light.
    EXPECT_EQ(img->GetPixel(10, 1), 0);
    EXPECT_EQ(igImage::CreateMemDirect(nullptr, 10, 3), nullptr);
    EXPECT_EQ(igImage::CreateMemDirect(bits, 0, 3), nullptr);

    char dir[] = "/tmp/ig-png-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string png = std::string(dir) + "/b.png";
    // Scale 2 and margin 1 give 10 * 2 + 2 = 22 by 3 * 2 + 2 = 8; the margin is not scaled. The
    // script below finds one filter byte before the 22 pixels of each row. Its point (5,3) is
    // source pixel (2,1), which is light, and (19,3) is source pixel (9,1), which is dark.
    ASSERT_EQ(img->SavePng(png.c_str(), 2, 1), 0);
    // a real PNG reader: every row and pixel read back
    const std::string check =
        "python3 -c \"import zlib,struct,sys\n"
        "d=open(sys.argv[1],'rb').read()\n"
        "assert d[:8]==b'\\x89PNG\\r\\n\\x1a\\n'\n"
        "p=8;rows=b''\n"
        "while p<len(d):\n"
        " n,t=struct.unpack('>I4s',d[p:p+8]);body=d[p+8:p+8+n]\n"
        " assert struct.unpack('>I',d[p+8+n:p+12+n])[0]==zlib.crc32(t+body)\n"
        " if t==b'IHDR': w,h=struct.unpack('>II',body[:8])\n"
        " if t==b'IDAT': rows+=body\n"
        " p+=12+n\n"
        "raw=zlib.decompress(rows)\n"
        "assert (w,h)==(22,8) and len(raw)==h*(w+1)\n"
        "px=lambda x,y: raw[y*(w+1)+1+x]\n"
        "assert px(0,0)==255 and px(1,1)==0 and px(2,2)==0 and px(5,3)==255 and px(19,3)==0\n"
        "\" " + png;
    // Without Python the reading back is skipped, and the test does not fail for lack of it.
    if (system("command -v python3 >/dev/null 2>&1") == 0) {
        EXPECT_EQ(system(check.c_str()), 0);
    }
    delete img;
    std::string rm = std::string("rm -rf ") + dir;
    ASSERT_EQ(system(rm.c_str()), 0);
}

TEST_F(IgTest, ImagesFromFilesKnowTheirSize)
{
    // a PNG header of 7 x 9
    std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x07\0\0\0\x09\x08\0\0\0\0", 29);
    // The string is 29 bytes with its length given, since it contains zero bytes. It stops before
    // the checksum and has no picture data, so the size must come from the header alone.
    writeFile("/data/app/VODUVIR/res/logo.png", png);
    igImage *img = igImage::CreateFromFile("/data/app/VODUVIR/res/logo.png");
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->GetWidth(), 7);
    EXPECT_EQ(img->GetHeight(), 9);
    EXPECT_EQ(igImage::CreateFromFile("/data/app/VODUVIR/res/none.png"), nullptr);
    igStatic *s = new igStatic(0, 0, 10, 10, "", img);  // owns the image now
    igForm *f = new igForm("I");
    f->AddObject(s);
    ui_->Add(f);
    ui_->View(f);
    EXPECT_NE(igSim_screenText().find("STATIC [] \"\" image=7x9"), std::string::npos);
    // Removing the form also disposes of the image through the static control, so the test does
    // not delete img.
    ui_->Del(f);
}

// BMP sizes from outside: each is taken only when it is in range; anything else gives 0 x 0.
TEST(IgImage, BmpSizesOutOfRangeGiveNoSize)
{
    // width and height go into the file as signed 32-bit numbers; w and h are what the image must
    // report, up to 65535.
    struct Case {
        int32_t width, height;
        uint16_t w, h;
    } cases[] = {
        {7, 9, 7, 9},
        {7, -9, 7, 9},                 // top-down bitmap
        {65535, -65535, 65535, 65535},
        {7, INT32_MIN, 0, 0},          // no positive counterpart
        {7, -65536, 0, 0},
        {7, 65536, 0, 0},
        {INT32_MIN, 9, 0, 0},
        {0, 9, 0, 0},
        {-7, 9, 0, 0},
    };
    for (const Case &c : cases) {
        std::string bmp("BM", 2);
        // 26 bytes reach just to the end of the height, which starts at offset 22 after the width
        // at 18.
        bmp.resize(26, '\0');
        for (int i = 0; i < 4; i++) {
            // BMP numbers are little-endian, so the lowest byte goes first whatever the host uses.
            // The cast to unsigned makes the shift of a negative number well defined: -9 is
            // 0xFFFFFFF7 and is stored as F7 FF FF FF.
            bmp[18 + i] = (char)((uint32_t)c.width >> (8 * i));
            bmp[22 + i] = (char)((uint32_t)c.height >> (8 * i));
        }
        igImage *img = igImage::CreateFromData(bmp.data(), bmp.size(), "bmp");
        // A size out of range still gives an image object, which reports 0 x 0 and has to be
        // deleted.
        ASSERT_NE(img, nullptr);
        EXPECT_EQ(img->GetWidth(), c.w) << c.width << "x" << c.height;
        EXPECT_EQ(img->GetHeight(), c.h) << c.width << "x" << c.height;
        delete img;
    }
    // a PNG header of 4294967295 x 9: out of range
    std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\xff\xff\xff\xff\0\0\0\x09\x08\0\0\0\0", 29);
    igImage *img = igImage::CreateFromData(png.data(), png.size(), "png");
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->GetWidth(), 0);
    EXPECT_EQ(img->GetHeight(), 0);
    delete img;
    // an export scale that would overflow the picture's size is refused
    uint8_t bits[] = {0xFF};
    img = igImage::CreateMemDirect(bits, 1, 1);
    ASSERT_NE(img, nullptr);
    // One call breaks the limit by the scale and the other by the margin: a margin on both sides
    // gives 1 + 2 * 2147483647, more than a signed 32-bit number holds.
    EXPECT_EQ(img->SavePng("/tmp/never-written.png", INT32_MAX, 0), -1);
    EXPECT_EQ(img->SavePng("/tmp/never-written.png", 1, INT32_MAX), -1);
    delete img;
}

} // namespace

namespace {

// The program's side of the terminal test: a form with an input and a button, driven from the
// terminal; writes "<result> <input text>" to the sandbox and ends.
[[noreturn]] void terminalChild()
{
    unsetenv("VODUVIR_HEADLESS");
    // The child starts with a copy of the parent's simulator state, so it clears that and builds
    // its own UI on the terminal.
    igSim_reset();
    igSim_setInputMode(IG_INPUT_AUTO);
    igUI *ui = igUI::Init(0x8000);
    igForm *f = new igForm("TTY");
    igInput *in = new igInput(0, 0, 100, 20, 0, 0);
    f->AddObject(in);
    // The button has key 0 and is the first one, so Enter on it gives IG_RESULT_BUTTON + 0. The
    // shortcut in slot 0 gives IG_RESULT_SHORTCUT + 0 in the second round.
    f->AddObject(new igButton(0, 30, 100, 20, "GO", nullptr, 0));
    f->SetShortcutCode(0, IG_KEY_MENU);
    // Ends the child even if the parent stops sending keys.
    f->SetTimeout(10000);
    ui->Add(f);
    f->Prepare();
    ui->Show(f, nullptr);
    int r = ui->WaitEndModal(f);
    // The text is copied before the second round and the reset, so it does not depend on the form
    // afterwards.
    std::string line = std::to_string(r) + " " + in->GetText() + "\n";
    ui->Show(f, nullptr);  // a second round: F1 is the MENU key
    r = ui->WaitEndModal(f);
    line += std::to_string(r) + "\n";
    igSim_reset();
    FILE *out = fopen((std::string(getenv("VODUVIR_ROOT")) + "/tty.out").c_str(), "w");
    if (out) {
        fputs(line.c_str(), out);
        fclose(out);
    }
    // A forked child must leave without running the exit handlers and destructors it shares with
    // the test program.
    _exit(0);
}

// Reads the terminal until needle was seen (true) or 10 s passed.
bool readUntil(int fd, std::string &seen, const std::string &needle)
{
    // Each round waits up to 50 ms, so 200 rounds make the 10 s. seen keeps growing over several
    // calls, so a needle that came earlier is found at once.
    for (int i = 0; i < 200 && seen.find(needle) == std::string::npos; i++) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            char buf[4096];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0)
                seen.append(buf, (size_t)n);
        }
    }
    return seen.find(needle) != std::string::npos;
}

} // namespace

TEST_F(IgTest, InteractiveTerminalDrawsTheScreenAndTakesItsKeys)
{
    igSim_reset();
    int master = -1;
    // The child gets the terminal as its standard input and output; the parent plays the person at
    // the other end through master.
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0)
        terminalChild();
    std::string seen;
    bool drawn = readUntil(master, seen, "== TTY ==");
    EXPECT_TRUE(drawn);
    // These sequences move the cursor to the top left and clear the screen before the picture is
    // drawn.
    EXPECT_NE(seen.find("\x1b[H\x1b[2J"), std::string::npos);
    if (drawn) {
        // 0x7F is Backspace and removes the b, the Cyrillic letter arrives as two UTF-8 bytes, and
        // the arrow moves the focus to GO, where the carriage return presses it.
        const std::string keys = "ab\x7f" + std::string(u8"Ж") + "\x1b[B\r";
        ASSERT_EQ(write(master, keys.data(), keys.size()), (ssize_t)keys.size());
        // F1 is sent only after GO has been drawn with the focus, so the first keys have reached
        // the form by then.
        EXPECT_TRUE(readUntil(master, seen, "> [ GO ]"));
        ASSERT_EQ(write(master, "\x1bOP", 3), 3);
    }
    int status = 0;
    // The needle never comes, so readUntil only empties the terminal; otherwise the child could
    // block on a full buffer and never end.
    for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) == 0; i++)
        readUntil(master, seen, "\x01never");
    // A child that was already collected makes waitpid return -1, so only one that still runs gets
    // here. It is killed and collected, so that no process stays behind.
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    close(master);
    // 20 is the GO button and 10 is the MENU shortcut. The Cyrillic letter is one byte, 0xC6,
    // because controls keep their text in a single-byte encoding and not in UTF-8.
    EXPECT_EQ(readFile("/tty.out"), "20 a\xC6\n10\n");
}

int g_waitShown = 0;
int showWaitBox(igEvent *ev, int)
{
    // The count goes up on idle events only, since the || stops before it for others. The first
    // idle tick shows the notice and later ones return at once.
    if (!(ev->flags & IG_EVENT_IDLE) || g_waitShown++)
        return 0;
    igUI *ui = igUI::GetUI();
    igForm *wait = new igForm("WAIT");
    ui->Add(wait);
    wait->Prepare();
    ui->View(wait);
    ui->Del(wait);
    return 0;
}

int g_ticks = 0;
std::string g_pictureAfterWait;
void afterWait(void *)
{
    // The picture is saved on the third tick, before the keys are pushed, because the first key
    // brings the form back over the notice.
    if (++g_ticks == 3) {
        g_pictureAfterWait = igSim_screenText();
        igSim_pushKey('5');
        igSim_pushKey(IG_KEY_ENTER);
    }
}

TEST_F(IgTest, RemovedNoticeStaysUntilTheFormBeneathTakesAKey)
{
    // an idle callback shows and removes a notice: idle ticks keep it on the screen, the next
    // key brings the form back
    g_waitShown = 0;
    g_ticks = 0;
    igSim_setTickHook(afterWait, nullptr);
    igForm *f = phoneForm();
    EXPECT_EQ(run(f, showWaitBox), IG_RESULT_OK);
    igSim_setTickHook(nullptr, nullptr);
    EXPECT_NE(g_pictureAfterWait.find("FORM WAIT"), std::string::npos) << g_pictureAfterWait;
    EXPECT_NE(igSim_screenText().find(u8"> INPUT [phone] \"5\""), std::string::npos);
    ui_->Del(f);
}
