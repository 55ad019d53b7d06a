// The XML UI builder: frames, colours, form files, form and list attributes, on-screen keyboards,
// filling and reading back, and forms driven by keys from the toolkit's queue.
#include <cstring>

#include "foundation/path.h"
#include "ui/uibuilder.h"
#include "ui/uifile.h"
#include "tests/ui/ui_fixture.h"

namespace {

// Builds forms and menus from XML text or from files in the sandbox, then checks the finished
// objects, the XML read back from them and their reaction to queued keys. A typical test parses a
// text, hands the element to a builder and looks at the result through getters; the read-back
// tests then collect the controls under a fresh VALUES element. The simulated screen has to be set
// before a form is built, because shares and scaling are computed from its size. Each parse
// deletes the tree of the one before, so elements needed together must come from one text.
const char *const RES = "/data/app/VODUVIR/res/";

// One frame text and the screen it is resolved on. The expected x, y, w and h are pixels after
// shares are resolved and, when resize is not 0, after scaling from a 240 x 320 design.
struct FrameCase {
    int width, height;
    const char *frame;
    int resize;
    int x, y, w, h;
};

} // namespace

// These helpers work on text alone, so the test needs neither the fixture nor a screen.
TEST(UiStrHelpers, ColorAndShare)
{
    // Red keeps 5 bits, green 6 and blue 5: "8,4,8" gives 1<<11 | 1<<5 | 1 = 0x0821. Each part is
    // first cut to its low byte, so "256,260,511" counts as 0, 4, 255 and gives 0x0020 | 0x001F =
    // 0x003F. A part of 16 digits counts as 0 and the parts after it are still read. Missing parts
    // are 0, and a leading x means hexadecimal: x1F is 31, and 31>>3 = 3 gives 0x1800.
    struct {
        const char *text;
        uint16_t rgb;
    } colors[] = {
        {"255,255,255", 0xFFFF}, {"255,0,0", 0xF800},  {"0,255,0", 0x07E0},
        {"0,0,255", 0x001F},     {"8,4,8", 0x0821},    {"256,260,511", 0x003F},
        {"255", 0xF800},         {"", 0},              {nullptr, 0},
        {"1234567890123456,255,0", 0x07E0},            {"x1F,0,0", 0x1800},
        {"0,0,1234567890123456", 0},
    };
    for (const auto &c : colors)
        EXPECT_EQ(Str_toColor565(c.text), c.rgb) << (c.text ? c.text : "(null)");

    // A share is in ten-thousandths of the second argument: 320 * 5000 / 10000 = 160. The result
    // is rounded down, so %1 of 320 (0.032) is 0.
    EXPECT_EQ(Str_toValueOrShare("%5000", 320), 160u);
    EXPECT_EQ(Str_toValueOrShare("%10000", 480), 480u);
    EXPECT_EQ(Str_toValueOrShare("%1", 320), 0u);
    // Without the percent sign the number is taken as it is and the second argument plays no part.
    EXPECT_EQ(Str_toValueOrShare("12", 320), 12u);
    EXPECT_EQ(Str_toValueOrShare("x10", 320), 16u);
    EXPECT_EQ(Str_toValueOrShare("", 320), 0u);
    EXPECT_EQ(Str_toValueOrShare(nullptr, 320), 0u);
}

class UiBuilderTest : public UiTest {};

// A share is resolved against the screen first and scaled afterwards. On 320 x 480, %5000 gives x
// = 160 and y = 240; with resize these become 160 * 320 / 240 = 213 and 240 * 480 / 320 = 360.
TEST_F(UiBuilderTest, FramesResolveSharesAndScale)
{
    // One of the first three numbers counts only when a comma follows it: "10,20,30" leaves the
    // width 0 while "10,20,30," gives 30, and a lone "10" does not even set x. The fourth number
    // needs no comma. An overlong number becomes 0 without disturbing the ones after it.
    const FrameCase cases[] = {
        {320, 480, "%5000,%5000,%5000,%5000", 0, 160, 240, 160, 240},
        {320, 480, "%5000,%5000,%5000,%5000", 1, 213, 360, 213, 360},
        {240, 320, "10,20,30,40", 1, 10, 20, 30, 40},
        {480, 640, "10,20,30,40", 1, 20, 40, 60, 80},
        {240, 320, "10,20,30", 0, 10, 20, 0, 0},
        {240, 320, "10,20,30,", 0, 10, 20, 30, 0},
        {240, 320, "10", 0, 0, 0, 0, 0},
        {240, 320, "1234567890123456,5,6,7", 0, 0, 5, 6, 7},
        {240, 320, "", 0, 0, 0, 0, 0},
    };
    for (const FrameCase &c : cases) {
        // The toolkit is reset for each case so that makeUi starts it again with the next screen
        // size.
        igSim_reset();
        makeUi(c.width, c.height);
        // The start values differ from 0, so a case that expects 0 also proves that the function
        // writes all four results.
        int16_t x = -1, y = -1;
        uint16_t w = 1, h = 1;
        Ui_parseFrameScaled(c.frame, c.resize, &x, &y, &w, &h);
        EXPECT_EQ(x, c.x) << c.frame << " resize " << c.resize;
        EXPECT_EQ(y, c.y) << c.frame << " resize " << c.resize;
        EXPECT_EQ(w, c.w) << c.frame << " resize " << c.resize;
        EXPECT_EQ(h, c.h) << c.frame << " resize " << c.resize;
    }
}

// The name tried first is width, dash, height and the plain name run together: 240-320dlg.xml on a
// 240 x 320 screen. The two files have different titles, which shows which one was read.
TEST_F(UiBuilderTest, LoadFormPrefersTheFileOfTheScreenSize)
{
    makeUi(240, 320);
    writeFile("/data/app/VODUVIR/res/dlg.xml", u8"<?xml version=\"1.0\"?><FORM><TEXT>ОБЩИЙ</TEXT></FORM>");
    writeFile("/data/app/VODUVIR/res/240-320dlg.xml",
              u8"<?xml version=\"1.0\"?><FORM><TEXT>ЭКРАН</TEXT></FORM>");
    // The start value is none that success would leave behind by chance, so the check below proves
    // that the code is written on success too.
    int error = 5;
    igForm *form = Ui_loadForm(RES, "dlg.xml", &error);
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(error, UI_LOAD_OK);
    EXPECT_EQ(utf8(form->GetTitle()), u8"ЭКРАН");
    delete form;

    igSim_reset();
    makeUi(320, 480); // no file of this size: the plain name
    form = Ui_loadForm(RES, "dlg.xml", &error);
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(utf8(form->GetTitle()), u8"ОБЩИЙ");
    delete form;
}

// Each failure gives a null form and its own error code: no file, text that does not parse, and a
// tree without a usable element.
TEST_F(UiBuilderTest, LoadFormErrorsAndChoiceOfElement)
{
    makeUi();
    int error = 0;
    EXPECT_EQ(Ui_loadForm(RES, "none.xml", &error), nullptr);
    EXPECT_EQ(error, UI_LOAD_NO_FILE);

    writeFile("/data/app/VODUVIR/res/bad.xml", "<FORM><TEXT>x</FORM>");
    EXPECT_EQ(Ui_loadForm(RES, "bad.xml", &error), nullptr);
    EXPECT_EQ(error, UI_LOAD_NO_PARSE);

    // The lookup of the form element is case-sensitive: a lower-case "form" is not taken, unlike
    // the lower-case control and item names accepted in other tests.
    writeFile("/data/app/VODUVIR/res/empty.xml", "<?xml version=\"1.0\"?><DOC><form/></DOC>");
    EXPECT_EQ(Ui_loadForm(RES, "empty.xml", &error), nullptr);
    EXPECT_EQ(error, UI_LOAD_NO_FORM);

    // A menu before a form: the form is taken.
    writeFile("/data/app/VODUVIR/res/both.xml",
              "<?xml version=\"1.0\"?><DOC><MENU><TEXT>m</TEXT></MENU>"
              "<X><FORM><TEXT>f</TEXT></FORM></X></DOC>");
    // The form is found one level deeper and later in the text than the menu, so the order of
    // names decides and not the position.
    igForm *form = Ui_loadForm(RES, "both.xml", &error);
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->GetKind(), IG_KIND_FORM);
    EXPECT_STREQ(form->GetTitle(), "f");
    delete form;

    // "CHILDFORM" is taken before "MENU"; without "frame" it is a full-screen form.
    writeFile("/data/app/VODUVIR/res/child.xml",
              "<?xml version=\"1.0\"?><DOC><MENU/><CHILDFORM><TEXT>c</TEXT></CHILDFORM></DOC>");
    form = Ui_loadForm(RES, "child.xml", &error);
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->GetKind(), IG_KIND_FORM);
    delete form;

    writeFile("/data/app/VODUVIR/res/menu.xml",
              "<?xml version=\"1.0\"?><MENU type=\"1\"><ITEM value=\"7\"><TEXT>a</TEXT></ITEM></MENU>");
    // The error pointer may be null. The result has the form type even for a menu, so the kind is
    // checked before the cast to igMenu.
    form = Ui_loadForm(RES, "menu.xml", nullptr);
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->GetKind(), IG_KIND_MENU);
    EXPECT_EQ(static_cast<igMenu *>(form)->GetType(), 1);
    delete form;
}

// The frame attribute turns a FORM element into a child form. The height is a share of the screen
// height: %5000 of 480 is 240.
TEST_F(UiBuilderTest, FormWithFrameIsChildForm)
{
    makeUi(320, 480);
    igForm *form = Ui_buildForm(parse("<FORM frame=\"10,20,100,%5000\" resize=\"0\"/>", "FORM"));
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->GetKind(), IG_KIND_CHILDFORM);
    EXPECT_EQ(form->GetX(), 10);
    EXPECT_EQ(form->GetY(), 20);
    EXPECT_EQ(form->GetWidth(), 100);
    EXPECT_EQ(form->GetHeight(), 240);
    delete form;

    // Resize 2 scales just as 1 does: x = 10 * 320 / 240 = 13, y = 20 * 480 / 320 = 30, width 120
    // becomes 160 and height 160 becomes 240.
    form = Ui_buildForm(parse("<FORM frame=\"10,20,120,160\" resize=\"2\"/>", "FORM"));
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->GetX(), 13);
    EXPECT_EQ(form->GetY(), 30);
    EXPECT_EQ(form->GetWidth(), 160);
    EXPECT_EQ(form->GetHeight(), 240);
    delete form;

    // The builders take a null element and return null, so the result of a failed lookup can be
    // passed on directly.
    EXPECT_EQ(Ui_buildForm(nullptr), nullptr);
    EXPECT_EQ(Ui_buildMenu(nullptr), nullptr);
}

// Covers attributes that are numbers, shares, colours and code lists, with lists both shorter and
// longer than the form can hold.
TEST_F(UiBuilderTest, FormAttributes)
{
    makeUi(240, 320);
    igForm *form = Ui_buildForm(parse(
        "<FORM options=\"x21\" clearoptions=\"1\" font=\"3\" height=\"%5000\" timeout=\"70000\" "
        "color=\"255,0,0\" back=\"0,0,255\" hcolor=\"0,255,0\" hbackcolor=\"8,4,8\" "
        "ccodes=\"5,6\" scodes=\"5\"><TEXT>T</TEXT></FORM>",
        "FORM"));
    ASSERT_NE(form, nullptr);
    // The bits of clearoptions are taken out of options: 0x21 without bit 0x01 leaves 0x20.
    EXPECT_EQ(form->GetOptions(), 0x20);
    EXPECT_EQ(form->GetFont(), 3);
    EXPECT_EQ(form->GetHeight(), 160);
    // 70000 does not fit in 16 bits, so a narrower field on the way would show up here.
    EXPECT_EQ(form->GetTimeout(), 70000u);
    EXPECT_EQ(form->GetTextColor(), 0xF800);
    EXPECT_EQ(form->GetBackColor(), 0x001F);
    EXPECT_EQ(form->GetHeaderTextColor(), 0x07E0);
    EXPECT_EQ(form->GetHeaderBackColor(), 0x0821);
    // Codes that the list does not name stay 0. The same holds for the shortcut codes, where a
    // single number without a comma fills slot 0.
    const int ccodes[4] = {5, 6, 0, 0};
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(form->GetControlCode(i), ccodes[i]) << i;
    EXPECT_EQ(form->GetShortcutCode(0), 5);
    for (int i = 1; i < 8; i++)
        EXPECT_EQ(form->GetShortcutCode(i), 0) << i;
    EXPECT_EQ(form->GetKeyboard(), nullptr);
    delete form;

    // "height" scales with resize; "scodes" with eight values sets them all.
    igSim_reset();
    makeUi(480, 640);
    // The height becomes 100 * 640 / 320 = 200. The list holds nine codes for eight slots, and the
    // ninth is dropped.
    form = Ui_buildForm(parse("<FORM resize=\"1\" height=\"100\" scodes=\"1,2,3,4,5,6,7,8,9\"/>",
                              "FORM"));
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->GetHeight(), 200);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(form->GetShortcutCode(i), i + 1) << i;
    delete form;
}

// The keyboard is chosen by the virtkb attribute, which is accepted in all lower or all upper
// case; a mixed "Rus" gives a form without a keyboard. "rus" brings two layouts, the Russian one
// first and the Latin one last.
TEST_F(UiBuilderTest, OnScreenKeyboards)
{
    makeUi();
    struct {
        const char *value;
        int layouts;
    } cases[] = {{"rus", 2}, {"RUS", 2}, {"eng", 1}, {"ENG", 1}, {"Rus", 0}, {"", 0}};
    for (const auto &c : cases) {
        std::string xml = std::string("<FORM virtkb=\"") + c.value + "\"/>";
        igForm *form = Ui_buildForm(parse(xml, "FORM"));
        ASSERT_NE(form, nullptr);
        igVirtualKeyboard *kb = form->GetKeyboard();
        if (c.layouts == 0) {
            EXPECT_EQ(kb, nullptr) << c.value;
            delete form;
            continue;
        }
        ASSERT_NE(kb, nullptr) << c.value;
        EXPECT_EQ(kb->GetOptions() & 1, 1);
        ASSERT_EQ(kb->GetLayoutCount(), c.layouts);
        // Each layout has 5 rows in 3 variants, and each text must have exactly 12 bytes. The
        // texts are cp1251, where a Cyrillic letter is one byte, so bytes and characters agree.
        // The third index picks small letters (0), capitals (1) or signs (2).
        for (int i = 0; i < c.layouts; i++)
            for (int r = 0; r < 5; r++)
                for (int p = 0; p < 3; p++) {
                    ASSERT_NE(kb->GetRow(i, r, p), nullptr);
                    EXPECT_EQ(strlen(kb->GetRow(i, r, p)), 12u) << i << " " << r << " " << p;
                }
        // The Latin layout is the last one in both cases: index 1 for "rus" and index 0 for "eng".
        const int lat = c.layouts - 1;
        EXPECT_STREQ(kb->GetLayoutName(lat), "LAT");
        EXPECT_STREQ(kb->GetRow(lat, 2, 0), "asdfghjkl;'@");
        EXPECT_STREQ(kb->GetRow(lat, 2, 2), " <>,./\\-+\x7F' ");
        // Control codes count towards the 12 bytes and may be repeated to fill the row: one \x10,
        // nine characters and two \x08.
        EXPECT_STREQ(kb->GetRow(lat, 3, 1), "\x10ZXCVBNM<>\x08\x08");
        EXPECT_STREQ(kb->GetRow(lat, 4, 0), "\x11      \x0D\x0D\x12\x12\x01");
        if (c.layouts == 2) {
            EXPECT_EQ(utf8(kb->GetLayoutName(0)), u8"РУС");
            EXPECT_EQ(utf8(kb->GetRow(0, 1, 1)), u8"ЙЦУКЕНГШЩЗХЪ");
            EXPECT_EQ(utf8(kb->GetRow(0, 2, 0)), u8"фывапролджэё");
            EXPECT_EQ(utf8(kb->GetRow(0, 1, 2)), u8"~`\"№;|:?{}[]");
            // The bottom row of signs has the same text in both layouts.
            EXPECT_STREQ(kb->GetRow(0, 4, 2), kb->GetRow(lat, 4, 2));
        }
        delete form;
    }
}

// One form with a control of each supported kind, on a screen twice the design size in both
// directions. Controls are built in the order of the text, which matters for slave names. Control
// names are accepted in lower case, as the "button" element shows.
TEST_F(UiBuilderTest, ControlsFromXml)
{
    makeUi(480, 640);
    igForm *form = Ui_buildForm(parse(
        u8"<FORM resize=\"1\">"
        u8"<TEXT>ОПЛАТА</TEXT>"
        u8"<STATIC frame=\"0,0,240,20\" name=\"title\" font=\"2\" justify=\"1\" visible=\"1\" "
        u8"border=\"3\" color=\"255,0,0\" back=\"0,0,255\"><TEXT>Сумма</TEXT></STATIC>"
        u8"<button frame=\"0,300,60,20\" name=\"early\" slave=\"sum\" control=\"13\"/>"
        u8"<INPUT frame=\"0,20,240,20\" name=\"sum\" length=\"8\" options=\"2\" radix=\"10\"/>"
        u8"<BUTTON frame=\"60,300,60,20\" name=\"ok\" control=\"27\" accelcode=\"49\" "
        u8"slave=\"sum\"><TEXT>OK</TEXT><VALUE>Да</VALUE></BUTTON>"
        u8"<PATTERNINPUT frame=\"0,40,240,20\" name=\"phone\" length=\"10\" fillsymbol=\"*\">"
        u8"<PATTERN>+7(___)___-__-__</PATTERN></PATTERNINPUT>"
        u8"<IPINPUT frame=\"0,60,240,20\" name=\"ip\" fillsymbolcode=\"95\"/>"
        u8"<MULTILINE frame=\"0,80,240,40\" name=\"note\" options=\"1\" length=\"100\">"
        u8"<TEXT>строка 1\nстрока 2</TEXT></MULTILINE>"
        u8"<MENUBOX frame=\"0,120,240,60\" name=\"list\" type=\"0\" ccodes=\"1,2\" maxlines=\"3\">"
        u8"<ITEM value=\"10\"><TEXT>Первый</TEXT></ITEM>"
        u8"<ITEM value=\"20\" font=\"5\" name=\"second\"><TEXT>Второй</TEXT></ITEM></MENUBOX>"
        u8"<CHECKBOX frame=\"0,180,240,40\" name=\"flags\" maxlines=\"2\">"
        u8"<ITEM value=\"9\"><TEXT>А</TEXT></ITEM><ITEM><TEXT>Б</TEXT></ITEM>"
        u8"<VALUE>2</VALUE></CHECKBOX>"
        u8"<RADIO frame=\"0,220,240,40\" name=\"mode\"><ITEM><TEXT>X</TEXT></ITEM>"
        u8"<ITEM><TEXT>Y</TEXT></ITEM><VALUE>1</VALUE></RADIO>"
        u8"<STATIC name=\"noframe\"/>"
        u8"<UNKNOWN frame=\"0,0,1,1\" name=\"other\"/>"
        u8"</FORM>",
        "FORM"));
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(utf8(form->GetTitle()), u8"ОПЛАТА");
    // Ten of the twelve control elements arrive: a known kind without a frame is left out, and so
    // is an unknown kind even with one.
    EXPECT_EQ(form->GetObjectCount(), 10);
    EXPECT_EQ(form->FindObject("noframe"), nullptr);
    EXPECT_EQ(form->FindObject("other"), nullptr);

    igObject *title = form->FindObject("title");
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->GetKind(), IG_KIND_STATIC);
    EXPECT_EQ(title->GetWidth(), 480); // scaled from 240 x 320
    EXPECT_EQ(title->GetHeight(), 40);
    EXPECT_EQ(title->GetFont(), 2);
    EXPECT_EQ(title->GetJustify(), 1);
    EXPECT_EQ(title->GetBorder(), 3);
    EXPECT_EQ(title->GetTextColor(), 0xF800);
    EXPECT_EQ(title->GetBackColor(), 0x001F);
    EXPECT_EQ(utf8(title->GetText()), u8"Сумма");

    // A slave named before it was added is not found; one added before is.
    igObject *early = form->FindObject("early");
    ASSERT_NE(early, nullptr);
    EXPECT_EQ(early->GetSlave(), nullptr);
    EXPECT_EQ(early->GetKeyCode(), 13);
    igObject *ok = form->FindObject("ok");
    ASSERT_NE(ok, nullptr);
    // The slave is the very object found under that name in the form, not a second one built from
    // the attribute.
    EXPECT_EQ(ok->GetSlave(), form->FindObject("sum"));
    EXPECT_EQ(ok->GetKeyCode(), 27);
    EXPECT_EQ(ok->GetAccelCode(), 49);
    EXPECT_STREQ(ok->GetText(), "OK");
    EXPECT_EQ(utf8(ok->GetValueText()), u8"Да");

    igObject *sum = form->FindObject("sum");
    EXPECT_EQ(sum->GetKind(), IG_KIND_INPUT);
    EXPECT_EQ(sum->GetLength(), 8u);
    EXPECT_EQ(sum->GetOptions(), 2);
    // Frame y = 20 is scaled by 640 / 320 to 40.
    EXPECT_EQ(sum->GetY(), 40);

    igObject *phone = form->FindObject("phone");
    EXPECT_EQ(phone->GetKind(), IG_KIND_PATTERNINPUT);
    EXPECT_STREQ(phone->GetPattern(), "+7(___)___-__-__");
    EXPECT_EQ(phone->GetLength(), 10u);
    EXPECT_EQ(phone->GetFillSymbol(), '*');
    EXPECT_EQ(form->FindObject("ip")->GetKind(), IG_KIND_IPINPUT);
    // The fill symbol can be given as a character or as a decimal code; code 95 is the underscore.
    EXPECT_EQ(form->FindObject("ip")->GetFillSymbol(), '_');
    igObject *note = form->FindObject("note");
    EXPECT_EQ(note->GetKind(), IG_KIND_MULTILINE);
    EXPECT_EQ(note->GetLength(), 100u);
    // The line break inside the XML text must survive on the way into the control.
    EXPECT_EQ(utf8(note->GetText()), u8"строка 1\nстрока 2");

    igObject *list = form->FindObject("list");
    EXPECT_EQ(list->GetKind(), IG_KIND_MENUBOX);
    ASSERT_EQ(list->GetItemCount(), 2);
    EXPECT_EQ(list->GetItem(0)->value, 10u);
    EXPECT_EQ(list->GetItem(0)->font, 2); // type 0: font 2 by default
    // A font on the item itself wins over the default that follows from the type of the list.
    EXPECT_EQ(list->GetItem(1)->font, 5);
    EXPECT_STREQ(list->GetItem(1)->name, "second");
    EXPECT_EQ(utf8(list->GetItem(1)->text), u8"Второй");
    EXPECT_EQ(list->GetControlCode(0), 1);
    EXPECT_EQ(list->GetControlCode(1), 2);
    EXPECT_EQ(static_cast<igMenuBox *>(list)->GetMaxLines(), 3);

    igObject *flags = form->FindObject("flags");
    EXPECT_EQ(flags->GetKind(), IG_KIND_CHECKBOX);
    ASSERT_EQ(flags->GetItemCount(), 2);
    EXPECT_EQ(flags->GetItem(0)->value, 0u); // list items of check boxes read no attributes
    // The selection of a check box is a bit mask, so 2 marks the second item. For the radio below
    // it is an index, so 1 marks the second item there.
    EXPECT_EQ(flags->GetSelection(), 2u);
    igObject *mode = form->FindObject("mode");
    EXPECT_EQ(mode->GetKind(), IG_KIND_RADIO);
    EXPECT_EQ(mode->GetSelection(), 1u);
    delete form;
}

// Items keep the order of the text and are accepted in lower case, together with a lower-case text
// element. The OTHER element is not an item and does not count, which leaves three.
TEST_F(UiBuilderTest, MenuFromXml)
{
    makeUi();
    igMenu *menu = Ui_buildMenu(parse(
        u8"<MENU type=\"2\" options=\"1\" columns=\"2\" maxlines=\"4\"><TEXT>МЕНЮ</TEXT>"
        u8"<ITEM value=\"4000000000\" select=\"0\" code=\"49\"><TEXT>Один</TEXT></ITEM>"
        u8"<ITEM value=\"2\"/><item value=\"3\"><text>три</text></item>"
        u8"<OTHER><TEXT>не пункт</TEXT></OTHER></MENU>",
        "MENU"));
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(utf8(menu->GetTitle()), u8"МЕНЮ");
    EXPECT_EQ(menu->GetType(), 2);
    EXPECT_EQ(menu->GetOptions(), 1);
    EXPECT_EQ(menu->GetMaxLines(), 4);
    ASSERT_EQ(menu->GetItemCount(), 3);
    // This value is above 2147483647, so it must be read and stored as an unsigned number.
    EXPECT_EQ(menu->GetItem(0)->value, 4000000000u);
    EXPECT_EQ(menu->GetItem(0)->code, 49);
    EXPECT_EQ(menu->GetItem(0)->font, 0); // type not 0: font 0 by default
    // An item without a TEXT child is still added, and hasText tells it apart from one with a
    // text.
    EXPECT_EQ(menu->GetItem(1)->hasText, 0);
    EXPECT_EQ(utf8(menu->GetItem(2)->text), u8"три");
    delete menu;
}

// A text of 300 bytes is shortened to its first 127, and the item is kept.
TEST_F(UiBuilderTest, ItemTextIsCutTo127Bytes)
{
    makeUi();
    std::string xml = "<MENU><ITEM><TEXT>" + std::string(300, 'a') + "</TEXT></ITEM></MENU>";
    igMenu *menu = Ui_buildMenu(parse(xml, "MENU"));
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->GetItemCount(), 1);
    EXPECT_EQ(strlen(menu->GetItem(0)->text), 127u);
    delete menu;
}

// Reading back goes by name: the static without one leaves no trace. The button is skipped
// although it has a name, and the IP input gives an empty element in spite of its text.
TEST_F(UiBuilderTest, ReadBackSkipsButtonsAndLeavesIpEmpty)
{
    makeUi();
    igForm *form = Ui_buildForm(parse(
        "<FORM><BUTTON frame=\"0,0,10,10\" name=\"ok\"><TEXT>OK</TEXT></BUTTON>"
        "<IPINPUT frame=\"0,10,10,10\" name=\"ip\"><TEXT>10.0.0.1</TEXT></IPINPUT>"
        "<STATIC frame=\"0,20,10,10\"><TEXT>unnamed</TEXT></STATIC></FORM>",
        "FORM"));
    ASSERT_NE(form, nullptr);
    mxml_node_t *values = mxmlNewElement(nullptr, "VALUES");
    Ui_readForm(form, values);
    // The text comes from the C heap and is released with free. The VALUES node is not the tree
    // held by the fixture, so the test deletes it as well.
    char *text = mxmlSaveAllocString(values, MXML_NO_CALLBACK);
    EXPECT_STREQ(text, "<VALUES><ip /></VALUES>\n");
    free(text);
    mxmlDelete(values);
    delete form;
}

// Each named control becomes an element of that name. A static or an input gives TEXT, a check box
// or a radio gives SELECTED, and a menu box gives SELECTED and, when an item is selected, its TEXT
// and VALUE.
TEST_F(UiBuilderTest, ReadBackOfEveryKind)
{
    makeUi();
    igForm *form = Ui_buildForm(parse(
        u8"<FORM><STATIC frame=\"0,0,1,1\" name=\"s\"><TEXT>Итог</TEXT></STATIC>"
        u8"<STATIC frame=\"0,0,1,1\" name=\"empty\"/>"
        u8"<INPUT frame=\"0,0,1,1\" name=\"i\"><TEXT>42</TEXT></INPUT>"
        u8"<CHECKBOX frame=\"0,0,1,1\" name=\"c\"><ITEM><TEXT>a</TEXT></ITEM><VALUE>5</VALUE></CHECKBOX>"
        u8"<RADIO frame=\"0,0,1,1\" name=\"r\"><ITEM><TEXT>a</TEXT></ITEM></RADIO>"
        u8"<MENUBOX frame=\"0,0,1,1\" name=\"m\"><ITEM value=\"7\"><TEXT>Семь</TEXT></ITEM>"
        u8"<ITEM value=\"8\"/></MENUBOX>"
        u8"<MENUBOX frame=\"0,0,1,1\" name=\"none\"/></FORM>",
        "FORM"));
    ASSERT_NE(form, nullptr);
    // The first item is selected here, so the checks on "m" below do not depend on how a new menu
    // box starts.
    form->FindObject("m")->SetSelectedIndex(0);
    mxml_node_t *values = mxmlNewElement(nullptr, "VALUES");
    Ui_readForm(form, values);
    EXPECT_EQ(childText(values, "s/TEXT"), u8"Итог");
    EXPECT_NE(mxmlFindElement(values, values, "empty", nullptr, nullptr, MXML_DESCEND), nullptr);
    // A control without a text keeps its element but puts no TEXT child in it.
    EXPECT_EQ(mxmlGetFirstChild(mxmlFindPath(values, "empty")), nullptr);
    EXPECT_EQ(childText(values, "i/TEXT"), "42");
    // The mask 5 (bits 0 and 2) comes back whole although the box has a single item; it is not
    // limited to the items present.
    EXPECT_EQ(childText(values, "c/SELECTED"), "5");
    EXPECT_EQ(childText(values, "r/SELECTED"), "0");
    EXPECT_EQ(childText(values, "m/SELECTED"), "0");
    EXPECT_EQ(childText(values, "m/TEXT"), u8"Семь");
    EXPECT_EQ(childText(values, "m/VALUE"), "7");
    // A menu box without items reports index -1 and gives no VALUE.
    EXPECT_EQ(childText(values, "none/SELECTED"), "-1");
    EXPECT_EQ(mxmlFindPath(values, "none/VALUE"), nullptr);

    // The selected item without a text gives no "TEXT".
    form->FindObject("m")->SetSelectedIndex(1);
    mxml_node_t *again = mxmlNewElement(nullptr, "VALUES");
    // Called for one control, the reader writes straight into the given node with no element of
    // the control's name around it, hence the paths without "m/".
    Ui_readControl(form->FindObject("m"), again);
    EXPECT_EQ(childText(again, "SELECTED"), "1");
    EXPECT_EQ(mxmlFindPath(again, "TEXT"), nullptr);
    EXPECT_EQ(childText(again, "VALUE"), "8");
    mxmlDelete(again);
    mxmlDelete(values);
    delete form;
}

// A menu has no control names to sort by, so its result goes directly into VALUES. With nothing
// selected, -1 is all that is written.
TEST_F(UiBuilderTest, MenuWithNothingSelectedGivesOnlySelected)
{
    makeUi();
    igMenu *menu = Ui_buildMenu(parse("<MENU/>", "MENU"));
    ASSERT_NE(menu, nullptr);
    mxml_node_t *values = mxmlNewElement(nullptr, "VALUES");
    Ui_readForm(menu, values);
    char *text = mxmlSaveAllocString(values, MXML_NO_CALLBACK);
    EXPECT_STREQ(text, "<VALUES><SELECTED>-1</SELECTED></VALUES>\n");
    free(text);
    mxmlDelete(values);
    delete menu;
}

// Each child of VALUES is matched to a control by its element name. The "zz" element matches none
// and is passed over, and "c" takes the mask 3 although it has no items.
TEST_F(UiBuilderTest, FillFormByName)
{
    makeUi();
    igForm *form = Ui_buildForm(parse(
        "<FORM><STATIC frame=\"0,0,1,1\" name=\"s\"/><INPUT frame=\"0,0,1,1\" name=\"i\"/>"
        "<BUTTON frame=\"0,0,1,1\" name=\"b\"/><CHECKBOX frame=\"0,0,1,1\" name=\"c\"/>"
        "<PATTERNINPUT frame=\"0,0,1,1\" name=\"p\"/></FORM>",
        "FORM"));
    ASSERT_NE(form, nullptr);
    // This parse deletes the tree the form was built from, so the controls have to be found by
    // names that the form keeps itself.
    mxml_node_t *values = parse(u8"<VALUES><s><TEXT>Привет</TEXT></s><i><TEXT>99</TEXT></i>"
                                u8"<b><VALUE>v</VALUE><TEXT>Кнопка</TEXT></b><c><VALUE>3</VALUE></c>"
                                u8"<p><PATTERN>__-__</PATTERN></p><zz><TEXT>x</TEXT></zz></VALUES>",
                                "VALUES");
    Ui_fillForm(form, values);
    EXPECT_EQ(utf8(form->FindObject("s")->GetText()), u8"Привет");
    EXPECT_STREQ(form->FindObject("i")->GetText(), "99");
    EXPECT_STREQ(form->FindObject("b")->GetValueText(), "v");
    EXPECT_EQ(utf8(form->FindObject("b")->GetText()), u8"Кнопка");
    EXPECT_EQ(form->FindObject("c")->GetSelection(), 3u);
    EXPECT_STREQ(form->FindObject("p")->GetPattern(), "__-__");
    delete form;
}

// A server form shown modally, driven by keys from the queue and read back.
TEST_F(UiBuilderTest, DrivenFormReadsBackTypedText)
{
    igUI *ui = makeUi();
    mxml_node_t *request = parse(
        u8"<REQUEST><FORM><TEXT>ПОКУПАТЕЛЬ</TEXT>"
        u8"<STATIC frame=\"0,0,240,20\"><TEXT>Имя:</TEXT></STATIC>"
        u8"<INPUT frame=\"0,20,240,20\" name=\"name\" length=\"20\"/>"
        u8"<INPUT frame=\"0,40,240,20\" name=\"sum\" length=\"8\" radix=\"10\"/>"
        u8"<CHECKBOX frame=\"0,60,240,40\" name=\"opts\"><ITEM><TEXT>чек</TEXT></ITEM>"
        u8"<ITEM><TEXT>смс</TEXT></ITEM></CHECKBOX>"
        u8"</FORM><VALUES><sum><TEXT>1</TEXT></sum></VALUES></REQUEST>",
        nullptr);
    // FORM and VALUES are taken from one tree because a second parse would delete the first.
    mxml_node_t *formElement = mxmlFindElement(request, request, "FORM", nullptr, nullptr, MXML_DESCEND);
    mxml_node_t *fill = mxmlFindElement(request, request, "VALUES", nullptr, nullptr, MXML_DESCEND);
    igForm *form = Ui_buildForm(formElement);
    ASSERT_NE(form, nullptr);
    ui->Add(form);
    // The form is added, prepared and filled before it is shown, so typing starts from the filled
    // values.
    form->Prepare();
    Ui_fillForm(form, fill);

    // The keys are queued ahead because WaitEndModal does not return before the form ends. The
    // static takes no input, so the first text goes to "name".
    igSim_pushText(u8"Иван");
    igSim_pushKey(IG_KEY_DOWN);   // to "sum"
    igSim_pushText("50");
    igSim_pushKey(IG_KEY_DOWN);   // to the check box
    igSim_pushKey(IG_KEY_DOWN);   // its cursor to the second item
    igSim_pushKey(IG_KEY_ENTER);  // toggles it
    igSim_pushKey(IG_KEY_ESC);
    ui->Show(form);
    EXPECT_EQ(ui->WaitEndModal(form), IG_RESULT_CANCEL);
    EXPECT_EQ(form->GetResult(), IG_RESULT_CANCEL);

    mxml_node_t *values = mxmlNewElement(nullptr, "VALUES");
    Ui_readForm(form, values);
    // Escape ends the form with the cancel result, yet what was typed can still be read. "50" is
    // added after the filled "1", giving "150", and the second check box item is bit 1, giving 2.
    EXPECT_EQ(childText(values, "name/TEXT"), u8"Иван");
    EXPECT_EQ(childText(values, "sum/TEXT"), "150");
    EXPECT_EQ(childText(values, "opts/SELECTED"), "2");
    mxmlDelete(values);
    // A form that was added to the toolkit is removed through Del, where the other tests delete
    // theirs directly.
    ui->Del(form);
}

// One step down from the first item and Enter choose index 1, so the text and the value read back
// must both come from the second item.
TEST_F(UiBuilderTest, DrivenMenuReadsBackTheChosenItem)
{
    igUI *ui = makeUi();
    igMenu *menu = Ui_buildMenu(parse(u8"<MENU><TEXT>ВЫБОР</TEXT>"
                                      u8"<ITEM value=\"10\"><TEXT>Первый</TEXT></ITEM>"
                                      u8"<ITEM value=\"20\"><TEXT>Второй</TEXT></ITEM>"
                                      u8"<ITEM value=\"30\"><TEXT>Третий</TEXT></ITEM></MENU>",
                                      "MENU"));
    ASSERT_NE(menu, nullptr);
    ui->Add(menu);
    menu->Prepare();
    igSim_pushKey(IG_KEY_DOWN);
    igSim_pushKey(IG_KEY_ENTER);
    ui->Show(menu);
    EXPECT_EQ(ui->WaitEndModal(menu), IG_RESULT_OK);
    EXPECT_NE(igSim_screenText().find(u8"Второй"), std::string::npos);

    mxml_node_t *values = mxmlNewElement(nullptr, "VALUES");
    Ui_readForm(menu, values);
    EXPECT_EQ(childText(values, "SELECTED"), "1");
    EXPECT_EQ(childText(values, "TEXT"), u8"Второй");
    EXPECT_EQ(childText(values, "VALUE"), "20");
    mxmlDelete(values);
    ui->Del(menu);
}

// The result tells which shortcut fired: the menu key matches the third code, slot 2, so it is the
// shortcut base plus 2. The zeros only keep the first two slots empty.
TEST_F(UiBuilderTest, ShortcutCodeFromXmlEndsTheForm)
{
    igUI *ui = makeUi();
    igForm *form = Ui_buildForm(parse("<FORM scodes=\"0,0,139\"><INPUT frame=\"0,0,1,1\" name=\"i\"/></FORM>",
                                      "FORM"));
    ASSERT_NE(form, nullptr);
    ui->Add(form);
    form->Prepare();
    igSim_pushKey(IG_KEY_MENU);
    ui->Show(form);
    EXPECT_EQ(ui->WaitEndModal(form), IG_RESULT_SHORTCUT + 2);
    ui->Del(form);
}
