// The XML UI builder: turns a "FORM", "CHILDFORM" or "MENU" element (from a dialog file of the
// resource folder or from a server request) into a toolkit form with its controls, fills named
// controls from an XML element, and writes the values the user entered back into XML.
//
// Element names of children ("TEXT", "ITEM", "STATIC", ...) match without regard to case;
// attribute names and values match exactly. Numbers are read with Str_toUInt (decimal, or hex
// after a leading "x"). Texts in XML are UTF-8 and reach the toolkit as CP1251; read-back values
// go out as UTF-8. The controls, images and the UI description file are in ui/uifile.h.
//
// Forms built here are plain toolkit objects owned by the caller, who adds, shows, reads and
// removes them (igUI::Add ... igUI::Del). Main thread only.
#pragma once

#include <cstdint>
#include <mxml.h>

class igForm;
class igMenu;
class igObject;

// Errors of Ui_loadForm.
enum {
    UI_LOAD_OK = 0,
    UI_LOAD_NO_FILE = -1,   // neither "<folder>/<w>-<h><name>" nor "<folder>/<name>" opens
    UI_LOAD_NO_PARSE = -2,  // the file is not a well-formed XML document
    UI_LOAD_NO_FORM = -3,   // the file holds no "FORM", "CHILDFORM" or "MENU", or it was not built
};

// Loads the form of a form file: first "<folder>/<screen width>-<screen height><name>", then
// "<folder>/<name>" (terminal paths). The first "FORM" at any depth, else the first "CHILDFORM",
// else the first "MENU" is built. *error (may be null) gets a UI_LOAD_ code. The form or null.
igForm *Ui_loadForm(const char *folder, const char *name, int *error);

// A "FORM" or "CHILDFORM" element: an igChildForm at the "frame" rectangle when the element has
// "frame", else a full-screen igForm; then the form attributes, title, image and controls. Null
// for a null element.
igForm *Ui_buildForm(mxml_node_t *element);
// A "MENU" element: an igMenu of the "type" byte with its attributes, title, image and items.
// Null for a null element.
igMenu *Ui_buildMenu(mxml_node_t *element);

// Applies the form attributes ("options", "clearoptions", "font", "height", "timeout", "color",
// "back", "hcolor", "hbackcolor", "ccodes", "scodes", "virtkb") in that order. resize: 1 when the
// form's frames are designed for 240 x 320 and scaled to the screen.
void Ui_applyFormAttrs(igForm *form, mxml_node_t *element, int resize);
// Adds one "ITEM" element to a menu (kind 3) or a menu box (kind 21); nothing for other kinds.
// listType is the menu's type (item font 2 by default for type 0, else 0).
void Ui_addMenuItem(igObject *list, int listType, mxml_node_t *item);
// The list attributes ("rowdelta", "rowinterval", "accelfont", "columns", "columninterval",
// "maxlines", "itransparency", "iactivetransparency", "iborder", "iactiveborder") of a menu or a
// menu box.
void Ui_applyListAttrs(igObject *list, mxml_node_t *element);

// For each child element of element, the control of that name in the form gets the child's
// control content (Ui_applyControlContent). Children naming no control are ignored.
void Ui_fillForm(igForm *form, mxml_node_t *element);
// Writes the form's values as children of element: for a menu "SELECTED" (and "TEXT", "VALUE"
// of the selected item); for other forms one child per named control that is not a button.
void Ui_readForm(igForm *form, mxml_node_t *element);
// Writes one control's value into its element (children "TEXT" or "SELECTED", "VALUE").
void Ui_readControl(igObject *control, mxml_node_t *element);

// Frame "x,y,w,h": each field a number or "%" and a share in 1/10000 of the screen width (x, w)
// or height (y, h). The first three fields are read only when each is followed by a comma, the
// fourth when it is not empty; a field longer than 15 characters stays 0. Any out may be null.
void Ui_parseFrame(const char *text, int16_t *x, int16_t *y, uint16_t *w, uint16_t *h);
// The same, then with resize on scaled from 240 x 320 to the screen: x, w by width / 240, y, h by
// height / 320.
void Ui_parseFrameScaled(const char *text, int resize, int16_t *x, int16_t *y, uint16_t *w,
                         uint16_t *h);

// "%" and a number n: reference * n / 10000; otherwise Str_toUInt; 0 for null or empty.
uint32_t Str_toValueOrShare(const char *text, uint32_t reference);
// "r,g,b" (each Str_toUInt modulo 256; a missing or over-long component is 0) as RGB565.
uint16_t Str_toColor565(const char *text);

// Screen size of the toolkit's UI object (0 when there is none).
int Ui_screenWidth();
int Ui_screenHeight();
