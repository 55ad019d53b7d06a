// Dialog files, the QR dialog (decoded back with zbarimg), the waiting-documents indicator, the
// backlight and the SIM socket count.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fiscal/fiscal.h"
#include "session/startup.h"
#include "ui/dialog.h"
#include "ui/uifile.h"
#include "tests/ui/ui_fixture.h"

namespace {

// Answers every message box that opens with Enter and keeps the last picture it saw.
struct BoxWatch {
    std::string screen;
    int boxes = 0;
};

// Runs as the simulator's tick hook, with the fixture's BoxWatch as context. It acts only on forms
// with IG_FORM_MESSAGE, so an open QR dialog gets no Enter from it. A key still in the queue makes
// it wait, which keeps one box from being counted and answered twice before its Enter is taken.
void answerBoxes(void *context)
{
    BoxWatch *w = static_cast<BoxWatch *>(context);
    igForm *modal = igSim_modalForm();
    if (!modal || !(modal->GetOptions() & IG_FORM_MESSAGE) || igSim_queueSize() > 0)
        return;
    w->screen = igSim_redraw();
    w->boxes++;
    igSim_pushKey(IG_KEY_ENTER);
}

// What the poll callback saw of the "qr" control on its first call.
struct QrSeen {
    int calls = 0;
    int width = 0, height = 0;
    int dark00 = -1;
    std::string png;
    int answer = 1;   // returned once the image was taken (0 keeps waiting)
};
// Shared between a test and qrPoll: png and answer are set before Dlg_showQr, and the other fields
// are read after it returns.
QrSeen g_seen;

// Takes its measurements on the first call and just counts later ones. If the control or its image
// is missing, the sizes stay 0 and dark00 stays -1, so the checks fail instead of crashing.
int qrPoll(igEvent *, int)
{
    if (g_seen.calls++ == 0) {
        igObject *qr = igSim_findObject("qr");
        igImage *img = qr ? qr->GetImage() : nullptr;
        if (img) {
            g_seen.width = img->GetWidth();
            g_seen.height = img->GetHeight();
            g_seen.dark00 = img->GetPixel(0, 0);
            if (!g_seen.png.empty())
                img->SavePng(g_seen.png.c_str(), 2, 20);
        }
    }
    return g_seen.answer;
}

std::string zbarDecode(const std::string &png)
{
    std::string cmd = "zbarimg --quiet --raw '" + png + "' 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return "";
    std::string out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    // zbarimg ends its output with a newline that is not part of the code, so line ends are cut
    // before the comparison.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

const char *const QR_DIALOG =
    "<?xml version=\"1.0\"?><FORM><TEXT>QR</TEXT><STATIC frame=\"0,0,160,200\" name=\"qr\"/>"
    "<STATIC frame=\"0,200,240,20\" name=\"hint\"><TEXT>Esc</TEXT></STATIC></FORM>";

} // namespace

class DialogTest : public UiTest {
protected:
    void SetUp() override
    {
        UiTest::SetUp();
        Startup_installHooks(); // the waiting count comes from the fiscal state
        g_seen = QrSeen();
        // The hook keeps a raw pointer to watch_, so TearDown clears it before the fixture object
        // goes away. Tests reset watch_ by assignment, which leaves the address valid.
        igSim_setTickHook(answerBoxes, &watch_);
    }
    void TearDown() override
    {
        igSim_setTickHook(nullptr, nullptr);
        UiTest::TearDown();
    }
    BoxWatch watch_;
};

TEST_F(DialogTest, LoadShowsTheErrorWithCodeAndFileName)
{
    igUI *ui = makeUi();
    EXPECT_EQ(Dlg_load(ui, "none.xml"), nullptr);
    EXPECT_EQ(watch_.boxes, 1);
    EXPECT_NE(watch_.screen.find(u8"ОШИБКА"), std::string::npos) << watch_.screen;
    EXPECT_NE(watch_.screen.find(u8"НЕ УДАЛОСЬ СОЗДАТЬ ДИАЛОГ (-1)"), std::string::npos)
        << watch_.screen;
    EXPECT_NE(watch_.screen.find("none.xml"), std::string::npos) << watch_.screen;

    writeFile("/data/app/VODUVIR/res/broken.xml", "<FORM><TEXT>x</FORM>");
    EXPECT_EQ(Dlg_load(ui, "broken.xml"), nullptr);
    EXPECT_NE(watch_.screen.find("(-2)"), std::string::npos) << watch_.screen;

    writeFile("/data/app/VODUVIR/res/ok.xml", "<?xml version=\"1.0\"?><FORM><TEXT>x</TEXT></FORM>");
    igForm *form = Dlg_load(ui, "ok.xml");
    ASSERT_NE(form, nullptr);
    // One box each for the missing and the malformed file; the good load added none.
    EXPECT_EQ(watch_.boxes, 2);
    // The loaded form belongs to the caller.
    delete form;
}

TEST_F(DialogTest, QrCodeBetweenMarkersIsDrawnAndDecodes)
{
    igUI *ui = makeUi();
    writeFile("/data/app/VODUVIR/res/onlinepay_dlg_qr.xml", QR_DIALOG);
    g_seen.png = hostPath("/qr.png");
    // 10 bytes at level H: a version 2 code of 25 modules; (160 - 10) / 25 = 6 pixels a module.
    int result = Dlg_showQr(ui, "onlinepay_dlg_qr.xml", qrPoll, "pay <QR>abcdefghij</QR> now");
    EXPECT_EQ(result, 1);
    EXPECT_EQ(watch_.boxes, 0);
    // 25 modules of 6 pixels give 150; the image is the bare code, without the 10 pixels that were
    // set aside.
    EXPECT_EQ(g_seen.width, 150);
    EXPECT_EQ(g_seen.height, 150);
    EXPECT_EQ(g_seen.dark00, 1); // corner of a finder pattern
    EXPECT_EQ(zbarDecode(g_seen.png), "abcdefghij");
    EXPECT_EQ(igSim_currentForm(), nullptr); // the dialog is gone
}

TEST_F(DialogTest, QrTextWithoutMarkersIsEncodedWhole)
{
    igUI *ui = makeUi();
    writeFile("/data/app/VODUVIR/res/onlinepay_dlg_qr.xml", QR_DIALOG);
    g_seen.png = hostPath("/qr.png");
    // A value other than 1 shows that the callback's answer is handed back as it is.
    g_seen.answer = 101;
    const char *url = "https://qr.example/pay?order=0123456789abcdef&sum=15000";
    EXPECT_EQ(Dlg_showQr(ui, "onlinepay_dlg_qr.xml", qrPoll, url), 101);
    EXPECT_EQ(zbarDecode(g_seen.png), url);

    // Only an opening marker: everything after it.
    g_seen = QrSeen();
    // The reset above also puts calls back to 0; otherwise qrPoll would take no second picture.
    // The answer is 1 again, hence the different result below.
    g_seen.png = hostPath("/qr2.png");
    EXPECT_EQ(Dlg_showQr(ui, "onlinepay_dlg_qr.xml", qrPoll, "x<QR>TAIL"), 1);
    EXPECT_EQ(zbarDecode(g_seen.png), "TAIL");
}

TEST_F(DialogTest, QrCancelledByTheUser)
{
    igUI *ui = makeUi();
    writeFile("/data/app/VODUVIR/res/onlinepay_dlg_qr.xml", QR_DIALOG);
    g_seen.answer = 0; // keep waiting
    // Queued before the call because Dlg_showQr does not return until the dialog ends; with the
    // callback answering 0, this key is what ends it.
    igSim_pushKey(IG_KEY_ESC);
    EXPECT_EQ(Dlg_showQr(ui, "onlinepay_dlg_qr.xml", qrPoll, "CODE"), -1);
}

TEST_F(DialogTest, QrFailuresShowAnErrorAndCancel)
{
    igUI *ui = makeUi();
    writeFile("/data/app/VODUVIR/res/noqr.xml",
              "<?xml version=\"1.0\"?><FORM><TEXT>QR</TEXT><STATIC frame=\"0,0,160,200\" name=\"other\"/></FORM>");
    writeFile("/data/app/VODUVIR/res/small.xml",
              "<?xml version=\"1.0\"?><FORM><TEXT>QR</TEXT><STATIC frame=\"0,0,30,30\" name=\"qr\"/></FORM>");
    writeFile("/data/app/VODUVIR/res/onlinepay_dlg_qr.xml", QR_DIALOG);
    struct {
        const char *file;
        std::string text;
    } cases[] = {
        {"noqr.xml", "CODE"},                           // no control "qr"
        {"small.xml", "CODE"},                          // 21 modules do not fit 30 - 10 pixels
        {"onlinepay_dlg_qr.xml", std::string(3000, 'A')}, // too long for any QR code
    };
    for (const auto &c : cases) {
        // Cleared for each case, so that the counts and the picture checked below belong to this
        // file alone.
        watch_ = BoxWatch();
        g_seen = QrSeen();
        EXPECT_EQ(Dlg_showQr(ui, c.file, qrPoll, c.text.c_str()), -1) << c.file;
        EXPECT_EQ(g_seen.calls, 0) << c.file; // never shown
        EXPECT_EQ(watch_.boxes, 1) << c.file;
        EXPECT_NE(watch_.screen.find(u8"ОШИБКА"), std::string::npos) << watch_.screen;
    }

    // A dialog file that cannot be loaded: its own error box, and 0.
    watch_ = BoxWatch();
    // 0 means there was no dialog at all, while the -1 above stands for a dialog that loaded but
    // could not show its code, or was cancelled.
    EXPECT_EQ(Dlg_showQr(ui, "missing.xml", qrPoll, "CODE"), 0);
    EXPECT_EQ(watch_.boxes, 1);
    EXPECT_EQ(Dlg_showQr(nullptr, "onlinepay_dlg_qr.xml", qrPoll, "CODE"), 0);
}

TEST_F(DialogTest, WaitCountOnTheStatusLine)
{
    igSim_setScreenSize(240, 320);
    writeFile("/data/app/VODUVIR/res/zentrova_ui.xml",
              "<?xml version=\"1.0\"?><UI><STATUSLINE height=\"20\">"
              "<TEXTOBJECT frame=\"0,0,30,16\" name=\"wait\"><TEXT>?</TEXT></TEXTOBJECT>"
              "<NETLEVEL frame=\"40,0,30,16\" name=\"netlevel\"/></STATUSLINE></UI>");
    igUI *ui = Ui_init("/data/app/VODUVIR/res/zentrova_ui.xml", nullptr);
    ASSERT_NE(ui, nullptr);
    igStatusObject *wait = ui->GetStatusLine()->FindObject("wait");
    ASSERT_NE(wait, nullptr);

    FiscalState *st = Fiscal_state();
    // The fiscal state is not owned by this test, so both counters are kept here and put back
    // after the last change.
    const uint16_t ofd = st->ofdWaiting, oism = st->oismWaiting;
    st->ofdWaiting = 2;
    st->oismWaiting = 1;
    Ui_showWaitCount(ui);
    // The indicator shows the sum of both counters, 2 + 1.
    EXPECT_STREQ(wait->GetText(), "3");
    EXPECT_EQ(wait->GetBorder(), 1);
    EXPECT_EQ(ui->IsStatusLineEnabled(), 1);

    st->ofdWaiting = 0;
    st->oismWaiting = 0;
    Ui_showWaitCount(ui);
    // At zero the text and the border go, but the status line itself stays enabled.
    EXPECT_STREQ(wait->GetText(), "");
    EXPECT_EQ(wait->GetBorder(), 0);
    EXPECT_EQ(ui->IsStatusLineEnabled(), 1);

    // 0xFFFF + 2 is 65537, which leaves 1 in 16 bits, so the indicator shows "1".
    st->ofdWaiting = 0xFFFF; // a 16-bit sum
    st->oismWaiting = 2;
    Ui_showWaitCount(ui);
    EXPECT_STREQ(wait->GetText(), "1");
    st->ofdWaiting = ofd;
    st->oismWaiting = oism;

    EXPECT_EQ(Ui_findNetLevel(ui), ui->GetStatusLine()->FindObject("netlevel"));
    EXPECT_NE(Ui_findNetLevel(ui), nullptr);
    EXPECT_EQ(Ui_findNetLevel(nullptr), nullptr);
    Ui_showWaitCount(nullptr);

    // Starts again with a UI that has no status line; ui is taken anew for the remaining checks.
    igSim_reset();
    ui = makeUi();
    EXPECT_EQ(Ui_findNetLevel(ui), nullptr);
    Ui_showWaitCount(ui); // no status line: nothing
}

TEST_F(DialogTest, BacklightAndSimSockets)
{
    struct {
        const char *props;
        const char *brightness;
        int sockets;
    } cases[] = {
        {"", "8\n", 1},
        {"persist.sys.lcd.brightness=0\nro.fac.simsocket=0\n", "1\n", 1},
        {"persist.sys.lcd.brightness=5\nro.fac.simsocket=2\n", "5\n", 2},
    };
    // With no properties the brightness is 8 and the socket count 1. A configured 0 becomes 1 for
    // both, and the values 5 and 2 pass unchanged.
    for (const auto &c : cases) {
        writeFile("/sim/properties", c.props);
        Ui_applyBrightness();
        EXPECT_EQ(readFile("/sim/brightness"), c.brightness) << c.props;
        // Emptied in between, so the second check proves that Ui_keepAwake writes the value itself
        // and does not just find what Ui_applyBrightness left.
        writeFile("/sim/brightness", "");
        Ui_keepAwake();
        EXPECT_EQ(readFile("/sim/brightness"), c.brightness) << c.props;
        EXPECT_EQ(Os_getSimSocketCount(), c.sockets) << c.props;
    }
}

// The resource files of the repository that a new sandbox gets.
TEST_F(DialogTest, RepositoryResourcesLoad)
{
    // A failed ASSERT_NE leaves only this lambda, not the test; the test then goes on without the
    // file and fails at the checks that need it.
    auto copy = [this](const char *name) {
        FILE *f = fopen((std::string(VODUVIR_SOURCE_DIR) + "/res/default/res/" + name).c_str(), "rb");
        ASSERT_NE(f, nullptr) << name;
        std::string content;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            content.append(buf, n);
        fclose(f);
        writeFile(std::string("/data/app/VODUVIR/res/") + name, content);
    };
    copy("zentrova_ui.xml");
    copy("onlinepay_dlg_qr.xml");
    igSim_setScreenSize(240, 320);
    // Starts at a value other than the expected one, so the check below shows that Ui_init reports
    // success through the pointer.
    int error = 5;
    igUI *ui = Ui_init("/data/app/VODUVIR/res/zentrova_ui.xml", &error);
    ASSERT_NE(ui, nullptr);
    EXPECT_EQ(error, UI_INIT_OK);
    ASSERT_NE(ui->GetStatusLine(), nullptr);
    for (const char *name : {"clock", "wait", "netlevel", "batlevel"})
        EXPECT_NE(ui->GetStatusLine()->FindObject(name), nullptr) << name;
    EXPECT_STREQ(Ui_getResourcePath(), "/data/app/VODUVIR/res/");

    g_seen.answer = 0;
    g_seen.png = hostPath("/qr.png");
    // Esc cancels the dialog, yet the decode below still needs a picture, so the callback has to
    // run at least once before the dialog closes.
    igSim_pushKey(IG_KEY_ESC);
    EXPECT_EQ(Dlg_showQr(ui, "onlinepay_dlg_qr.xml", qrPoll, "https://qr.example/o/42"), -1);
    EXPECT_EQ(watch_.boxes, 0);
    EXPECT_EQ(zbarDecode(g_seen.png), "https://qr.example/o/42");
}
