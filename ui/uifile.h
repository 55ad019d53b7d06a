// The UI description file ("zentrova_ui.xml": toolkit options, colour scheme, fonts, status line,
// block form, background image), the controls of forms and the images that forms, controls,
// items and status objects use.
//
// Element names match without regard to case, attribute names exactly; numbers are read with
// Str_toUInt, colours with Str_toColor565, frames with Ui_parseFrameScaled (ui/uibuilder.h).
// Texts are UTF-8 in XML and CP1251 in the toolkit. Main thread only.
#pragma once

#include <mxml.h>

class igUI;
class igForm;
class igObject;
class igImage;
class igStatusLine;

// Errors of Ui_init.
enum {
    UI_INIT_OK = 0,
    UI_INIT_NO_FILE = -1,   // the file does not open
    UI_INIT_NO_PARSE = -2,  // it does not parse
    UI_INIT_NO_UI = -3,     // no "UI" child of the top node, or the toolkit was not created
};

// The UI object: from Ui_init when path is given and works, else igUI::Init(0x8000).
igUI *Ui_load(const char *path);
// Reads the UI description file (terminal path) and sets up the toolkit from its "UI" element,
// which must be a direct child of the document's top node. *error (may be null): UI_INIT_ code.
igUI *Ui_init(const char *path, int *error);
// Creates the toolkit from a "UI" element and applies it; the UI object or null.
igUI *Ui_setup(mxml_node_t *element);
void Ui_applyColorScheme(mxml_node_t *element);
void Ui_loadFonts(mxml_node_t *element);
// The status line of a "STATUSLINE" element (object frames are never scaled) or null.
igStatusLine *Ui_buildStatusLine(mxml_node_t *element);

// An image element ("IMAGE", "BACKIMAGE", ...): "type" absent or "file" (a file below the resource
// path; absolute names and names with a ".." step are refused), "base64" (with "ext"), "memicon";
// "transparent" and "color" colours. Null when there is no image. The caller owns it until it
// hands it to a toolkit object.
igImage *Ui_loadImage(mxml_node_t *element);
// Folder prefix of image files: "./data/" until a "UI" element with "resourcepath" is read. A
// relative folder is taken inside the program's folder (PATH_APP_DIR), so "./data/" is the data
// folder whatever the working directory.
const char *Ui_getResourcePath();

// Control builders: null without "frame" or for a null element. resize: the form's resize flag.
// A button's "slave" must name a control already added to form.
igObject *Ui_buildStatic(mxml_node_t *element, int resize);
igObject *Ui_buildButton(mxml_node_t *element, int resize, igForm *form);
igObject *Ui_buildInput(mxml_node_t *element, int resize);
igObject *Ui_buildIpInput(mxml_node_t *element, int resize);
igObject *Ui_buildPatternInput(mxml_node_t *element, int resize);
igObject *Ui_buildMultiLine(mxml_node_t *element, int resize);
igObject *Ui_buildMenuBox(mxml_node_t *element, int resize);
igObject *Ui_buildCheckBox(mxml_node_t *element, int resize);
igObject *Ui_buildRadio(mxml_node_t *element, int resize);

// The control attributes ("font" ... "activeback"), then the content.
void Ui_applyControlAttrs(igObject *control, mxml_node_t *element);
// The content children: "BACKIMAGE", "ACTIVEBACKIMAGE", "IMAGE", "TEXT", "PATTERN", "VALUE".
void Ui_applyControlContent(igObject *control, mxml_node_t *element);
// Ui_applyControlContent when both are non-null.
void Ui_fillControl(igObject *control, mxml_node_t *element);
