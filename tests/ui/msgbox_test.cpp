// Message boxes: layout and labels of each flag combination, results of keys, time-outs,
// callbacks and code, the view-only notice, the beeping notice and the network-error box.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/ig/ig.h"
#include "tests/support/sandbox_fixture.h"
#include "ui/msgbox.h"

namespace {

// Runs the boxes on a 240 x 320 simulated screen without a status line, with keys taken from a
// queue that each test fills. The sandbox is set up first and removed last, because the
// simulator's output files, such as /sim/screen.txt, are read back from it.
class MsgBoxTest : public SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        igSim_reset();
        igSim_setInputMode(IG_INPUT_QUEUE);
        igSim_setIdleLimit(50);
        ui_ = igUI::Init(0x8000);
        ASSERT_NE(ui_, nullptr);
    }
    void TearDown() override
    {
        igSim_reset();
        igSim_setInputMode(IG_INPUT_AUTO);
        SandboxTest::TearDown();
    }
    igUI *ui_ = nullptr;
};

struct Frame {
    int x, y, w, h;
};

Frame frameOf(const igObject *o)
{
    return {o->GetX(), o->GetY(), o->GetWidth(), o->GetHeight()};
}

bool operator==(const Frame &a, const Frame &b)
{
    return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h;
}

// Lets a failed EXPECT_EQ print a frame as "x,y,w,h" instead of raw bytes. It sits in the same
// namespace as Frame so that googletest finds it.
std::ostream &operator<<(std::ostream &os, const Frame &f)
{
    return os << f.x << "," << f.y << "," << f.w << "," << f.h;
}

// Names of the form's controls in insertion order.
std::vector<std::string> names(const igForm *f)
{
    std::vector<std::string> out;
    for (igObject *o = f->GetFirstObject(); o; o = f->GetNextObject(o))
        out.push_back(o->GetName());
    return out;
}

TEST_F(MsgBoxTest, LayoutAndLabelsOfTheFlagCombinations)
{
    // 240 x 320 without a status line; header 20
    const int W = 240, H = 320, hdr = 20;
    // A null label means the button is absent: its frame is then left empty and not checked, while
    // the controls list proves the absence. On the full screen the text is {2,2,234,225} and a
    // lone button {60,250,120,30}; of two buttons, cancel starts at x 15 and OK at x 135, each 90
    // wide. The half box counts from 120 x 160, and integer division cuts 67.5 to 67 for OK and
    // 7.5 to 7 for cancel.
    struct Case {
        uint16_t flags;
        std::vector<std::string> controls;
        const char *okLabel;      // CP1251 bytes
        const char *cancelLabel;
        Frame text, ok, cancel;
    } cases[] = {
        {0, {"msg", "ok"}, "\x4F\x4B", nullptr, {2, 2, W - 6, H - 75 - hdr},
         {W / 4, H - 50 - hdr, W / 2, 30}, {}},
        {1, {"msg", "ok"}, "\x4F\x4B", nullptr, {2, 2, W - 6, H - 75 - hdr},
         {W / 4, H - 50 - hdr, W / 2, 30}, {}},
        {3, {"msg", "ok", "cancel"}, "\xCE\xCA", "\x4F\xD2\xCC\xC5\xCD\xC0",
         {2, 2, W - 6, H - 75 - hdr}, {9 * W / 16, H - 50 - hdr, 6 * W / 16, 30},
         {W / 16, H - 50 - hdr, 6 * W / 16, 30}},
        {67, {"msg", "ok", "cancel"}, "ДА", "НЕТ", {2, 2, W - 6, H - 75 - hdr},
         {9 * W / 16, H - 50 - hdr, 6 * W / 16, 30}, {W / 16, H - 50 - hdr, 6 * W / 16, 30}},
        {2, {"msg", "cancel"}, nullptr, "\x4F\xD2\xCC\xC5\xCD\xC0", {2, 2, W - 6, H - 75 - hdr},
         {}, {W / 4, H - 50 - hdr, W / 2, 30}},
        {0x42, {"msg", "cancel"}, nullptr, "НЕТ", {2, 2, W - 6, H - 75 - hdr}, {},
         {W / 4, H - 50 - hdr, W / 2, 30}},
        {0x41, {"msg", "ok"}, "ДА", nullptr, {2, 2, W - 6, H - 75 - hdr},
         {W / 4, H - 50 - hdr, W / 2, 30}, {}},
        {4, {"msg"}, nullptr, nullptr, {2, 2, W - 6, H - 6 - hdr}, {}, {}},
        {0x1000, {"msg"}, nullptr, nullptr, {2, 2, W - 6, H - 6 - hdr}, {}, {}},
        // half: a child form of the middle quarter, everything laid out within it
        {0x83, {"msg", "ok", "cancel"}, "\xCE\xCA", "\x4F\xD2\xCC\xC5\xCD\xC0",
         {2, 2, W / 2 - 6, H / 2 - 75 - hdr}, {9 * (W / 2) / 16, H / 2 - 50 - hdr, 6 * (W / 2) / 16, 30},
         {(W / 2) / 16, H / 2 - 50 - hdr, 6 * (W / 2) / 16, 30}},
    };
    for (const Case &c : cases) {
        // Only builds the form and runs no modal loop, so no keys are needed and the form is
        // deleted at the end of each pass.
        igForm *f = MsgBox_build(ui_, "T", "text", c.flags);
        ASSERT_NE(f, nullptr) << c.flags;
        EXPECT_EQ(names(f), c.controls) << c.flags;
        EXPECT_TRUE(f->GetOptions() & 0x08) << c.flags;
        EXPECT_EQ(frameOf(f->FindObject("msg")), c.text) << c.flags;
        EXPECT_EQ(f->FindObject("msg")->GetOptions(), 1) << c.flags;
        if (c.okLabel) {
            igObject *ok = f->FindObject("ok");
            // Compared as bytes: the OK label of a lone button is not the same string as the one
            // beside a cancel button.
            EXPECT_STREQ(ok->GetText(), c.okLabel) << c.flags;
            EXPECT_EQ(ok->GetKeyCode(), 13) << c.flags;
            EXPECT_EQ(frameOf(ok), c.ok) << c.flags;
        }
        if (c.cancelLabel) {
            igObject *cancel = f->FindObject("cancel");
            EXPECT_STREQ(cancel->GetText(), c.cancelLabel) << c.flags;
            EXPECT_EQ(cancel->GetKeyCode(), 27) << c.flags;
            EXPECT_EQ(frameOf(cancel), c.cancel) << c.flags;
        }
        // The child form has its own place on the screen, {60,80,120,160}, while the control
        // frames checked above are relative to the form.
        if (c.flags & MSGBOX_HALF) {
            EXPECT_EQ(f->GetKind(), IG_KIND_CHILDFORM);
            EXPECT_EQ(frameOf(f), (Frame{W / 4, H / 4, W / 2, H / 2}));
        } else {
            EXPECT_EQ(f->GetKind(), IG_KIND_FORM);
        }
        delete f;
    }
}

TEST_F(MsgBoxTest, TextOptionsAndAlertColours)
{
    igForm *f = MsgBox_build(ui_, "T", "a\nb", MSGBOX_OK | MSGBOX_ALERT | MSGBOX_FONT0 | MSGBOX_JUSTIFY2);
    // Both bits of the mask must be set; the box without MSGBOX_ALERT further down has 0x20 clear.
    EXPECT_EQ(f->GetOptions() & 0x28, 0x28);
    EXPECT_EQ(f->GetBackColor(), 0x8000);
    EXPECT_EQ(f->FindObject("msg")->GetJustify(), 2);
    EXPECT_STREQ(f->FindObject("msg")->GetText(), "a\nb");
    delete f;
    // With both justify flags given, MSGBOX_JUSTIFY1 wins.
    f = MsgBox_build(ui_, "T", "x", MSGBOX_JUSTIFY1 | MSGBOX_JUSTIFY2);
    EXPECT_EQ(f->FindObject("msg")->GetJustify(), 1);
    EXPECT_EQ(f->GetOptions() & 0x20, 0);
    delete f;
    EXPECT_EQ(MsgBox_build(nullptr, "T", "x", 1), nullptr);
}

int g_callbackValue = 0;
int g_callbackCalls = 0;
// Gives the chosen value on idle events only and 0 on others, so a key event is never answered by
// it. Every call is counted, idle or not.
int returnValue(igEvent *ev, int)
{
    g_callbackCalls++;
    return (ev->flags & IG_EVENT_IDLE) ? g_callbackValue : 0;
}

// Ends the modal loop from outside and returns 0 itself, so the box closes without any answer
// chosen.
int endFromCode(igEvent *ev, int)
{
    if (ev->flags & IG_EVENT_IDLE)
        igUI::GetUI()->EndModal();
    return 0;
}

TEST_F(MsgBoxTest, ResultsOfKeysTimeOutsCallbacksAndCode)
{
    // Each row is one box run to its end. With buttons, OK gives 1 and cancel 2, and a callback's
    // -1 also counts as cancel, whereas Esc in a raw box gives -1. A raw box hands the callback's
    // 101 straight back, while in an OK box a form result of 10 becomes 32. In a yes/no box a 1
    // from the callback gives 0, so code cannot confirm a question in the user's place.
    struct Case {
        const char *what;
        uint16_t flags;
        std::vector<uint8_t> keys;
        uint32_t timeout;
        igCallback cb;
        int callbackValue;
        int result;
    } cases[] = {
        {"OK box, Enter", 1, {13}, 0, nullptr, 0, 1},
        {"OK and cancel, Esc", 3, {27}, 0, nullptr, 0, 2},
        {"OK and cancel, Enter", 3, {13}, 0, nullptr, 0, 1},
        {"yes/no, Esc", 67, {27}, 0, nullptr, 0, 2},
        {"yes/no, Right then Enter presses no", 67, {4, 13}, 0, nullptr, 0, 2},
        {"cancel only, Enter presses cancel", 2, {13}, 0, nullptr, 0, 2},
        {"raw with a callback of 101", 0x1000, {}, 0, returnValue, 101, 101},
        {"raw, Esc", 0x1000, {27}, 0, nullptr, 0, -1},
        {"form result 10", 1, {}, 0, returnValue, 10, 32},
        {"a callback's -1 is a cancel", 3, {}, 0, returnValue, -1, 2},
        // no answer of the user: never "yes"
        {"question timed out", 67, {}, 60, nullptr, 0, 0},
        {"OK and cancel timed out", 3, {}, 60, nullptr, 0, 0},
        {"no buttons, timed out", 0, {}, 60, nullptr, 0, 0},
        {"question confirmed by a callback", 67, {}, 0, returnValue, 1, 0},
        {"a callback's other value", 3, {}, 0, returnValue, 600, 0},
        {"question ended by code", 67, {}, 0, endFromCode, 0, 0},
    };
    for (const Case &c : cases) {
        // A key left over from the row before would answer this box.
        igSim_clearQueue();
        for (uint8_t k : c.keys)
            igSim_pushKey(k);
        // Has no effect in rows whose callback is not returnValue.
        g_callbackValue = c.callbackValue;
        EXPECT_EQ(MsgBox_showEx(ui_, "T", "text", c.flags, c.timeout, c.cb), c.result) << c.what;
        EXPECT_EQ(igSim_modalForm(), nullptr) << c.what;
    }
}

TEST_F(MsgBoxTest, BoxWithoutButtonFlagsAndATimeOutHasNoButton)
{
    // A callback value of 0 keeps the box open, so it is the time-out that ends it; the call count
    // then shows that the callback ran during the wait.
    g_callbackValue = 0;
    g_callbackCalls = 0;
    EXPECT_EQ(MsgBox_showEx(ui_, "T", "wait", 0, 60, returnValue), 0);
    EXPECT_GT(g_callbackCalls, 0);
    EXPECT_EQ(igSim_screenText().find("BUTTON"), std::string::npos);
    // built without a time-out it has the OK button
    igForm *f = MsgBox_build(ui_, "T", "x", 0);
    EXPECT_NE(f->FindObject("ok"), nullptr);
    delete f;
}

TEST_F(MsgBoxTest, ViewOnlyBoxReturnsAtOnceAndStaysOnTheScreen)
{
    igSim_pushKey(27);  // not taken: there is no modal loop
    EXPECT_EQ(MsgBox_show(ui_, "ПОДОЖДИТЕ", "ИДЕТ ПЕЧАТЬ", MSGBOX_VIEW), 1);
    // The Esc pushed above is still queued, which proves that the notice read no input.
    EXPECT_EQ(igSim_queueSize(), 1);
    EXPECT_EQ(igSim_currentForm(), nullptr);  // removed
    const std::string expected = u8"STATUS off\nFORM ПОДОЖДИТЕ\n  MULTILINE [msg] \"ИДЕТ ПЕЧАТЬ\"\n";
    // The notice is still drawn although no form is current any more, and the file in the sandbox
    // holds the same picture.
    EXPECT_EQ(igSim_redraw(), expected);
    EXPECT_EQ(readFile("/sim/screen.txt"), expected);
    EXPECT_EQ(MsgBox_show(nullptr, "T", "x", MSGBOX_VIEW), 0);
}

TEST_F(MsgBoxTest, QuestionOnTheScreen)
{
    igSim_pushKey(27);
    EXPECT_EQ(MsgBox_show(ui_, "ВНИМАНИЕ", "Перезагрузить?", 67), 2);
    // The picture can still be read after the box has closed. The ">" marks OK as the focused
    // button, so the cancel result came from the Esc key code and not from the focus.
    EXPECT_EQ(igSim_screenText(), u8"STATUS off\nFORM ВНИМАНИЕ\n"
                                  u8"  MULTILINE [msg] \"Перезагрузить?\"\n"
                                  u8"> BUTTON [ok] \"ДА\" key=13\n"
                                  u8"  BUTTON [cancel] \"НЕТ\" key=27\n");
}

TEST_F(MsgBoxTest, NestedBoxFromACallback)
{
    // Static, because a lambda turned into a plain callback cannot capture locals. It is cleared
    // on the next line since a static keeps its value when the test is repeated in one process.
    static int inner = 0;
    inner = 0;
    igCallback outer = [](igEvent *ev, int) -> int {
        // Keys other than 'i' pass through with 0, and once the inner box has given its result it
        // is not opened again.
        if (ev->key != 'i' || inner)
            return 0;
        inner = MsgBox_show(igUI::GetUI(), "INNER", "x", 3);
        return 0;
    };
    igSim_pushKey('i'); // opens the inner box
    igSim_pushKey(13);  // confirms the inner box
    igSim_pushKey(27);  // cancels the outer one
    // the outer box's callback ended nothing itself: Esc is the user's
    EXPECT_EQ(MsgBox_showFiltered(ui_, "OUTER", "y", 3, outer), 2);
    // The inner box took the Enter and returned 1, leaving the Esc for the outer box.
    EXPECT_EQ(inner, 1);
}

TEST_F(MsgBoxTest, BeepMessageAnswersTheMenuKey)
{
    // Key 139 gives 10, while Enter below gives the ordinary 1.
    igSim_pushKey(139);
    EXPECT_EQ(Dlg_beepMessage(ui_, "ВНИМАНИЕ", "Время?"), 10);
    // Read before the second message, so the file holds the beeps of the first one only.
    EXPECT_EQ(readFile("/sim/beeps"), "4 200\n");
    igSim_pushKey(13);
    EXPECT_EQ(Dlg_beepMessage(ui_, "ВНИМАНИЕ", "Время?"), 1);
    EXPECT_NE(igSim_screenText().find(u8"FORM ВНИМАНИЕ [ALERT]"), std::string::npos);
    EXPECT_EQ(Dlg_beepMessage(nullptr, "T", "x"), 0);
}

std::vector<Frame> g_frames;
// Runs as the tick hook while the error box is open, the time when its controls can be found. The
// frames are collected in a fixed order, and a missing control makes the list shorter, which fails
// the comparison. The Enter it pushes then closes the box.
void captureFrames(void *)
{
    g_frames.clear();
    for (const char *n : {"msg", "detail", "ok"})
        if (igObject *o = igSim_findObject(n))
            g_frames.push_back(frameOf(o));
    igSim_pushKey(13);
}

TEST_F(MsgBoxTest, NetworkErrorBox)
{
    igSim_setTickHook(captureFrames, nullptr);
    Dlg_showNetworkError(ui_, "connect() failed");
    // Removed at once, so that later ticks push no more Enter keys.
    igSim_setTickHook(nullptr, nullptr);
    // Here d is 320 - 75 - 20 = 225, the height of the message. The detail text lies over its
    // lower third: it starts at y 2 + 150 = 152 and is 225 - 150 = 75 high, so both end at 227.
    // Its width is 240 - 2 * 15 = 210.
    const int W = 240, H = 320, hdr = 20, d = H - 75 - hdr;
    EXPECT_EQ(g_frames, (std::vector<Frame>{{2, 2, W - 6, d},
                                            {W / 16, 2 + 2 * d / 3, W - 2 * (W / 16), d - 2 * d / 3},
                                            {W / 4, H - 50 - hdr, W / 2, 30}}));
    EXPECT_EQ(igSim_screenText(),
              u8"STATUS off\nFORM ОШИБКА СЕТИ [ALERT]\n"
              u8"  MULTILINE [msg] \"ОШИБКА СЕТИ ИЛИ СОЕДИНЕНИЕ С СЕТЬЮ ОТСУТСТВУЕТ\\n\\n\"\n"
              u8"  MULTILINE [detail] \"connect() failed\"\n"
              u8"> BUTTON [ok] \"OK\" key=13\n");
    // No Enter is left over, so the box took what the hook pushed.
    EXPECT_EQ(igSim_queueSize(), 0);
}

} // namespace
