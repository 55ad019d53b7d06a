// The UI description file, colour scheme, fonts, status line and the image loader.
#include <climits>
#include <cstring>
#include <unistd.h>

#include "ui/uibuilder.h"
#include "ui/uifile.h"
#include "tests/ui/ui_fixture.h"

namespace {

// Writes a UI description into the sandbox, starts the toolkit from it and checks what became of
// each part: options, resource path, status line, colours, fonts and images. Ui_init reports a bad
// description with a null result and a code, while Ui_load falls back to a plain toolkit. The
// resource path is shared state set by each read of the description, and image names are resolved
// against it, so the image test runs Ui_init before loading anything. A test that starts the
// toolkit a second time resets the simulation in between.
const char *const UI_FILE = "/data/app/VODUVIR/res/zentrova_ui.xml";

} // namespace

class UiFileTest : public UiTest {};

// Ui_load gives a toolkit with option 0x8000 both for a null name and for a file that is not
// there. Ui_init, called in between with the same missing file, gives none and only reports the
// code.
TEST_F(UiFileTest, WithoutFileTheToolkitGetsOption8000AndNoStatusLine)
{
    igSim_setScreenSize(240, 320);
    igUI *ui = Ui_load(nullptr);
    ASSERT_NE(ui, nullptr);
    EXPECT_EQ(ui->GetOption(), 0x8000);
    EXPECT_EQ(ui->GetStatusLine(), nullptr);

    igSim_reset();
    int error = 0;
    EXPECT_EQ(Ui_init(UI_FILE, &error), nullptr);
    EXPECT_EQ(error, UI_INIT_NO_FILE);
    ui = Ui_load(UI_FILE);
    ASSERT_NE(ui, nullptr);
    EXPECT_EQ(ui->GetOption(), 0x8000);
}

// The UI element is looked for below the top node of the tree. With an XML declaration that node
// is the declaration and UI is its child; without one UI is itself the top node and is not found.
TEST_F(UiFileTest, UiElementMustBeAChildOfTheDeclaration)
{
    writeFile(UI_FILE, "<UI options=\"5\"/>");
    int error = 0;
    EXPECT_EQ(Ui_init(UI_FILE, &error), nullptr);
    EXPECT_EQ(error, UI_INIT_NO_UI);
    // A refused description must not leave a toolkit half started.
    EXPECT_EQ(igUI::GetUI(), nullptr);

    writeFile(UI_FILE, "<?xml version=\"1.0\"?><UI options=\"5\"");
    EXPECT_EQ(Ui_init(UI_FILE, &error), nullptr);
    EXPECT_EQ(error, UI_INIT_NO_PARSE);

    writeFile(UI_FILE, "<?xml version=\"1.0\"?><ui options=\"5\"/>"); // exact name
    EXPECT_EQ(Ui_init(UI_FILE, &error), nullptr);
    EXPECT_EQ(error, UI_INIT_NO_UI);
}

// The description is valid here and the simulated display refuses to start. The code is the same
// as for a missing UI element, so a caller cannot tell the two apart by it.
TEST_F(UiFileTest, ToolkitFailureGivesNoUi)
{
    writeFile("/sim/display", "width=240\nheight=320\ninit_fail=1\n");
    writeFile(UI_FILE, "<?xml version=\"1.0\"?><UI options=\"5\"/>");
    int error = 0;
    EXPECT_EQ(Ui_init(UI_FILE, &error), nullptr);
    EXPECT_EQ(error, UI_INIT_NO_UI);
}

// One file with every section, to show that they work side by side. The images are named without a
// folder and are found through the resourcepath of the same file.
TEST_F(UiFileTest, FullDescription)
{
    igSim_setScreenSize(240, 320);
    writeFile("/data/app/VODUVIR/res/back.bmp", "BM-background");
    writeFile("/data/app/VODUVIR/res/f16.fnt", "font");
    writeFile(UI_FILE,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<UI options=\"x21\" color=\"255,0,0\" resourcepath=\"/data/app/VODUVIR/res/\" "
              "blockmask=\"x80000001\">"
              "<STATUSLINE height=\"%1000\" options=\"3\" color=\"0,0,255\">"
              "<CLOCK frame=\"%5000,0,50,16\" name=\"clock\"/>"
              "<TEXTOBJECT frame=\"100,0,30,16\" name=\"wait\" border=\"1\" font=\"2\" justify=\"1\" "
              "color=\"255,255,0\" back=\"0,0,0\"><TEXT>x</TEXT><BACKIMAGE>back.bmp</BACKIMAGE></TEXTOBJECT>"
              "<IMAGESOBJECT frame=\"130,0,10,16\" name=\"imgs\"><IMAGE type=\"memicon\">3</IMAGE>"
              "<IMAGE type=\"memicon\">4</IMAGE></IMAGESOBJECT>"
              "<BATLEVEL frame=\"150,0,30,16\" name=\"batlevel\" warncolor=\"255,0,0\">"
              "<WARNIMAGE type=\"memicon\">7</WARNIMAGE></BATLEVEL>"
              "<NETLEVEL frame=\"0,0,40,16\" name=\"netlevel\"/>"
              "<PROGRESSOBJECT name=\"noframe\"/>"
              "</STATUSLINE>"
              "<BLOCKFORM><TEXT>BLOCK</TEXT></BLOCKFORM>"
              "<BACKIMAGE>back.bmp</BACKIMAGE>"
              "<COLORSCHEME><button selback=\"0,255,0\"/><MENU header=\"255,255,255\"/>"
              "<Clock color=\"8,4,8\"/><unknown color=\"1,1,1\"/></COLORSCHEME>"
              "<FONTS><FONT type=\"3\" name=\"/data/app/VODUVIR/res/f16.fnt\" size=\"16\" w=\"8\" h=\"12\"/>"
              "<font type=\"4\" name=\"/data/app/VODUVIR/res/f16.fnt\" h=\"20\"/>"
              "<FONT name=\"/data/app/VODUVIR/res/f16.fnt\" h=\"30\"/></FONTS>"
              "</UI>");
    int error = 5;
    igUI *ui = Ui_init(UI_FILE, &error);
    ASSERT_NE(ui, nullptr);
    EXPECT_EQ(error, UI_INIT_OK);
    // The options of the file replace the fallback 0x8000 and are not added to it.
    EXPECT_EQ(ui->GetOption(), 0x21);
    EXPECT_EQ(igColor::GetColor(0, 0), 0xF800);
    EXPECT_STREQ(Ui_getResourcePath(), "/data/app/VODUVIR/res/");
    // The mask has its top bit set, so it must be read as an unsigned number.
    EXPECT_EQ(ui->GetBlockKbMask(), 0x80000001u);

    igStatusLine *line = ui->GetStatusLine();
    ASSERT_NE(line, nullptr);
    // Shares work here as in forms: %1000 of the height 320 is 32, and the clock's %5000 of the
    // width 240 is x = 120.
    EXPECT_EQ(line->GetHeight(), 32);
    EXPECT_EQ(line->GetOptions(), 3);
    EXPECT_EQ(line->GetColor(), 0x001F);
    // Six objects are described, and the progress object is left out because it has no frame.
    EXPECT_EQ(line->GetObjectCount(), 5);
    igStatusObject *clock = line->FindObject("clock");
    ASSERT_NE(clock, nullptr);
    EXPECT_EQ(clock->GetKind(), IG_KIND_STATUS_CLOCK);
    EXPECT_EQ(clock->GetX(), 120);
    igStatusObject *wait = line->FindObject("wait");
    ASSERT_NE(wait, nullptr);
    EXPECT_EQ(wait->GetKind(), IG_KIND_STATUS_TEXT);
    EXPECT_EQ(wait->GetBorder(), 1);
    EXPECT_EQ(wait->GetTextColor(), 0xFFE0);
    EXPECT_STREQ(wait->GetText(), "x");
    EXPECT_EQ(line->FindObject("imgs")->GetImageCount(), 2);
    EXPECT_EQ(line->FindObject("batlevel")->GetKind(), IG_KIND_STATUS_BATLEVEL);
    EXPECT_EQ(line->FindObject("batlevel")->GetDrawCallback(), nullptr);
    EXPECT_EQ(line->FindObject("netlevel")->GetKind(), IG_KIND_STATUS_NETLEVEL);
    EXPECT_EQ(line->FindObject("noframe"), nullptr);

    ASSERT_NE(ui->GetBlockForm(), nullptr);
    EXPECT_STREQ(ui->GetBlockForm()->GetTitle(), "BLOCK");
    ASSERT_NE(ui->GetBackgroundImage(), nullptr);
    EXPECT_EQ(ui->GetBackgroundImage()->GetType(), igImage::FILEDATA);

    // The names in the colour scheme are matched without regard to case, as "button", "MENU" and
    // "Clock" show. The unknown name does not stop the entries around it from being applied.
    EXPECT_EQ(igColor::GetColor(2, 9), 0x07E0);
    EXPECT_EQ(igColor::GetColor(3, 0), 0xFFFF);
    EXPECT_EQ(igColor::GetColor(1, 11), 0x0821);
    // Font 3 has both size 16 and h 12, and size wins. Font 4 has only h, which is then used.
    EXPECT_EQ(ui->GetFontHeight(3), 16); // "size" sets width and height
    EXPECT_EQ(ui->GetFontHeight(4), 20);
}

// The short path is loaded first so that the second read can be told apart: it must bring back the
// default and not keep the earlier path. The long path has 301 characters.
TEST_F(UiFileTest, OverlongResourcePathKeepsTheDefault)
{
    igSim_setScreenSize(240, 320);
    writeFile(UI_FILE, "<?xml version=\"1.0\"?><UI resourcepath=\"/data/short/\"/>");
    ASSERT_NE(Ui_init(UI_FILE, nullptr), nullptr);
    EXPECT_STREQ(Ui_getResourcePath(), "/data/short/");

    igSim_reset();
    writeFile(UI_FILE, "<?xml version=\"1.0\"?><UI resourcepath=\"/" + std::string(299, 'a') + "\"/>");
    ASSERT_NE(Ui_init(UI_FILE, nullptr), nullptr);
    EXPECT_STREQ(Ui_getResourcePath(), "./data/"); // reset at each read, long text ignored
}

// GLOBAL sets one attribute, here the colour, in each class that has it.
TEST_F(UiFileTest, GlobalColourReachesEveryRowWithThatAttribute)
{
    makeUi();
    // The table is cleared first, since a default that is already white would spoil the count
    // below.
    for (int cls = 0; cls < 8; cls++)
        for (int i = 0; i < 64; i++)
            igColor::SetColor(cls, i, 0);
    Ui_applyColorScheme(parse("<COLORSCHEME><GLOBAL color=\"255,255,255\"/></COLORSCHEME>",
                              "COLORSCHEME"));
    const struct {
        int cls;
        std::vector<int> indexes;
    } expected[] = {
        {2, {4, 6, 10, 14, 18, 22, 26, 30, 34, 36}},
        {3, {4}},
        {7, {0}},
        {1, {1, 3, 5, 11}},
    };
    // Counting the whole table of 8 x 64 entries shows that no other entry was changed: 10 + 1 + 1
    // + 4 = 16.
    int total = 0;
    for (int cls = 0; cls < 8; cls++)
        for (int i = 0; i < 64; i++)
            if (igColor::GetColor(cls, i) == 0xFFFF)
                total++;
    EXPECT_EQ(total, 16);
    for (const auto &e : expected)
        for (int i : e.indexes)
            EXPECT_EQ(igColor::GetColor(e.cls, i), 0xFFFF) << e.cls << "/" << i;
}

// Covers images from files, from base64 text and from built-in icons, together with the names and
// types that must give null.
TEST_F(UiFileTest, ImagesOfEveryType)
{
    makeUi();
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // From the sandbox root, "./data/" taken literally would lead to the decoy. The path and the
    // size of 6 bytes checked below show that the program's own folder is used instead.
    ASSERT_EQ(chdir(root_.c_str()), 0);
    // the program's folder holds the images, whatever folder the program was started in
    writeFile("/data/app/VODUVIR/data/logo.bmp", "BMlogo");
    writeFile("/data/logo.bmp", "BMdecoy, beside the launcher");
    writeFile("/data/app/VODUVIR/secret.bmp", "BMsecret");
    igSim_reset();
    // a UI file that sets no resource path: "./data/"
    writeFile(UI_FILE, "<?xml version=\"1.0\"?><UI/>");
    ASSERT_NE(Ui_init(UI_FILE, nullptr), nullptr);

    // Without a type attribute the text is taken as a file name.
    igImage *img = Ui_loadImage(parse("<IMAGE>logo.bmp</IMAGE>", "IMAGE"));
    ASSERT_NE(img, nullptr);
    EXPECT_STREQ(img->GetSource(), "/data/app/VODUVIR/data/logo.bmp");
    EXPECT_EQ(img->GetData().size(), 6u);
    delete img;

    img = Ui_loadImage(parse("<IMAGE type=\"file\" transparent=\"255,0,0\" color=\"0,0,255\">logo.bmp</IMAGE>",
                             "IMAGE"));
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->GetTransparent(), 0xF800);
    EXPECT_EQ(img->GetColor(), 0x001F);
    delete img;

    // A server form may not leave the resource folder.
    EXPECT_EQ(Ui_loadImage(parse("<IMAGE>../secret.bmp</IMAGE>", "IMAGE")), nullptr);
    EXPECT_EQ(Ui_loadImage(parse("<IMAGE>sub/../../secret.bmp</IMAGE>", "IMAGE")), nullptr);
    EXPECT_EQ(Ui_loadImage(parse("<IMAGE>..</IMAGE>", "IMAGE")), nullptr);
    EXPECT_EQ(Ui_loadImage(parse("<IMAGE>missing.bmp</IMAGE>", "IMAGE")), nullptr);
    EXPECT_EQ(Ui_loadImage(parse("<IMAGE>" + std::string(1100, 'a') + "</IMAGE>", "IMAGE")), nullptr);

    img = Ui_loadImage(parse("<IMAGE type=\"base64\" ext=\"bmp\">Qk1oZWxsbw==</IMAGE>", "IMAGE"));
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(std::string(img->GetData().begin(), img->GetData().end()), "BMhello");
    // For embedded data there is no path, and the source holds the ext attribute instead.
    EXPECT_STREQ(img->GetSource(), "bmp");
    delete img;

    img = Ui_loadImage(parse("<IMAGE type=\"memicon\">12</IMAGE>", "IMAGE"));
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->GetType(), igImage::ICON);
    EXPECT_EQ(img->GetIcon(), 12);
    delete img;

    EXPECT_EQ(Ui_loadImage(parse("<IMAGE type=\"gif\">x</IMAGE>", "IMAGE")), nullptr);
    // An icon without a number is refused and does not become icon 0.
    EXPECT_EQ(Ui_loadImage(parse("<IMAGE type=\"memicon\"/>", "IMAGE")), nullptr);
    EXPECT_EQ(Ui_loadImage(nullptr), nullptr);
    // The working folder belongs to the whole process, so it is put back for the tests that run
    // afterwards.
    ASSERT_EQ(chdir(cwd), 0);
}

// Called directly, the builders return null for an element without a frame and for a null element.
TEST_F(UiFileTest, ControlBuildersNeedAFrame)
{
    makeUi();
    EXPECT_EQ(Ui_buildStatic(parse("<STATIC name=\"a\"/>", "STATIC"), 0), nullptr);
    EXPECT_EQ(Ui_buildButton(parse("<BUTTON name=\"a\"/>", "BUTTON"), 0, nullptr), nullptr);
    EXPECT_EQ(Ui_buildInput(nullptr, 0), nullptr);
    EXPECT_EQ(Ui_buildRadio(parse("<RADIO/>", "RADIO"), 0), nullptr);
    // No form is passed, so the slave name cannot be looked up and stays unset while the button is
    // still built. Options 6 without the bit 2 leave 4.
    igObject *b = Ui_buildButton(parse("<BUTTON frame=\"1,2,3,4\" slave=\"x\" options=\"6\" "
                                       "clearoptions=\"2\"/>",
                                       "BUTTON"),
                                 0, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->GetKeyCode(), 0);
    EXPECT_EQ(b->GetOptions(), 4);
    EXPECT_EQ(b->GetSlave(), nullptr);
    delete b;
    Ui_fillControl(nullptr, nullptr); // nothing happens
}
