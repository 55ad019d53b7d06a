// XML tree helpers used by every subsystem: slash-path lookup, attribute copying, and a loader
// that can read 8-bit (CP1251) documents with Mini-XML. Documents are Mini-XML trees
// (mxml_node_t); only Mini-XML's accessor functions are used on them.
#pragma once

#include <mxml.h>

// Input encodings of Xml_saxLoadFdEncoded.
enum XmlEncoding {
    XML_ENCODING_UTF8 = 0, // Mini-XML's own loader: UTF-8 (and its usual byte-order-mark handling)
    XML_ENCODING_8BIT = 3, // one byte a character; 0x80-0xFF stored as the same single byte
};

// The element reached from `node` by `path`: element names separated by "/", compared exactly.
// At each step the first child element with the name is taken; a later sibling of the same name
// is never tried. Null when node or path is null, a step is missing, or the path is empty or ends
// in "/". The result belongs to the tree.
mxml_node_t *Xml_findPath(mxml_node_t *node, const char *path);

// Copies every attribute of `src` onto `dst`, replacing attributes of the same name. Returns the
// number of attributes of src, -1 when either element is null.
int Xml_copyAttrs(mxml_node_t *src, mxml_node_t *dst);

// Mini-XML's SAX load from the descriptor `fd` (read to its end; not closed) with the input
// encoding `encoding` (XmlEncoding). `parent` may be null (the loaded top node is returned, a
// leading XML declaration becoming the top node) or an element the loaded nodes are added to
// (then it is returned). `typeCb` is the usual type callback (MXML_OPAQUE_CALLBACK, ...).
// `saxCb` may be null: then every node is kept, as with a plain load; otherwise Mini-XML's SAX
// rules apply (the callback retains the nodes it wants to keep).
//
// In UTF-8 mode a document that is not well-formed UTF-8 fails (Mini-XML 3 alone would drop the
// malformed bytes silently); a document with a UTF-16 byte-order mark is read by Mini-XML.
//
// In 8-bit mode TAB, LF, CR and the bytes 0x20-0xFF are characters as they stand; any other byte
// below 0x20 fails the load with Mini-XML's control-character error. No byte-order mark is looked
// for. Element names, attribute names and values, texts and comments hold the bytes 0x80-0xFF
// unchanged (CP1251 in, CP1251 in the tree); the SAX callback already sees them so. Entity and
// character references are resolved as in the UTF-8 mode (a reference to a non-ASCII character
// gives its UTF-8 bytes).
//
// Returns the top node (or parent), null on any failure (nothing is then left under parent, and
// nothing the failed load built is kept). A close tag of `parent` in the document is a mismatched
// close tag, as of any other element the document did not open. Unknown encodings fail.
mxml_node_t *Xml_saxLoadFdEncoded(mxml_node_t *parent, int fd, mxml_load_cb_t typeCb,
                                  mxml_sax_cb_t saxCb, void *saxData, int encoding);

// Why the last failed Xml_saxLoadFdEncoded of this thread failed: the first message Mini-XML gave,
// with its line ("Mismatched close tag <b> under parent <a> on line 3."), "not well-formed UTF-8",
// or "" when the last load succeeded. Any Mini-XML error of the process is kept here (per thread)
// instead of being printed by Mini-XML on standard error.
const char *Xml_lastError();

// Mini-XML's string load without a parent (the top node is returned; a leading XML declaration
// holds the nodes that follow it), except that a failed load frees everything it built, and that
// a document whose elements are not all closed fails. The caller deletes the result with
// mxmlDelete. Null for a null text or any failure.
mxml_node_t *Xml_loadString(const char *text, mxml_load_cb_t typeCb);
