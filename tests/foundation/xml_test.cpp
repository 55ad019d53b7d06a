// Path lookup, attribute copying and the 8-bit input mode of the XML loader.
#include "foundation/xml.h"
#include "platform/os/sandbox.h"
#include "tests/support/sandbox_fixture.h"

#include <fcntl.h>
#include <malloc.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Checks path lookup and attribute copying on Mini-XML trees, then loading from a descriptor or a
// string. parse builds its trees with the library alone, so lookup and copying are tested apart
// from the loader. The XmlLoad fixture writes bytes to a sandbox file and passes its descriptor
// on, in UTF-8 or 8-bit mode. Later tests look at failure: the reason kept, the parent left as it
// was and the heap not growing. Trees that load are freed from their top node, which is the
// declaration if there is one and the root element otherwise.
mxml_node_t *parse(const char *text)
{
    return mxmlLoadString(nullptr, text, MXML_OPAQUE_CALLBACK);
}

TEST(XmlFindPath, TakesTheFirstMatchAtEachStepWithoutBacktracking)
{
    mxml_node_t *doc = parse("<r>"
                             "<a id=\"1\"><c id=\"c1\"/></a>"
                             "<a id=\"2\"><b id=\"in2\"><d/></b></a>"
                             "<shift><ofd id=\"ofd\"/></shift>"
                             "<Shift id=\"upper\"/>"
                             "<ab id=\"ab\"/>"
                             "</r>");
    ASSERT_NE(doc, nullptr);
    // "a/b" finds nothing because the first "a" is taken for its step and holds only "c"; the "b"
    // under the second "a" is not tried. Names match whole and by case, and an empty step, as in
    // "shift//ofd", matches nothing.
    struct Case {
        const char *path;
        const char *id; // null: not found
    } cases[] = {
        {"a", "1"},          {"a/b", nullptr},   {"a/c", "c1"}, {"shift/ofd", "ofd"},
        {"shift/", nullptr}, {"", nullptr},      {"/", nullptr},   {"shift//ofd", nullptr},
        {"Shift", "upper"},  {"SHIFT", nullptr}, {"ab", "ab"},     {"abc", nullptr},
    };
    for (const Case &c : cases) {
        mxml_node_t *n = Xml_findPath(doc, c.path);
        if (!c.id) {
            EXPECT_EQ(n, nullptr) << c.path;
        } else {
            // Stops the test here, since the next line reads an attribute from the node.
            ASSERT_NE(n, nullptr) << c.path;
            EXPECT_STREQ(mxmlElementGetAttr(n, "id"), c.id) << c.path;
        }
    }
    EXPECT_EQ(Xml_findPath(nullptr, "a"), nullptr);
    EXPECT_EQ(Xml_findPath(doc, nullptr), nullptr);
    mxmlDelete(doc);
}

TEST(XmlFindPath, RootIsFoundBelowTheDocumentOnlyAfterADeclaration)
{
    // With a declaration the top node is the declaration and the root is its child. Without one
    // the top is the root itself, and lookup starts among the children, so it misses the root.
    mxml_node_t *withDecl = parse("<?xml version=\"1.0\"?><zentrova/>");
    mxml_node_t *without = parse("<zentrova/>");
    ASSERT_NE(withDecl, nullptr);
    ASSERT_NE(without, nullptr);
    EXPECT_NE(Xml_findPath(withDecl, "zentrova"), nullptr);
    EXPECT_EQ(Xml_findPath(without, "zentrova"), nullptr);
    mxmlDelete(withDecl);
    mxmlDelete(without);
}

TEST(XmlCopyAttrs, CopiesAndReplaces)
{
    mxml_node_t *doc = parse("<r><s a=\"1\" b=\"2\" c=\"\"/><d b=\"old\" keep=\"k\"/></r>");
    mxml_node_t *s = Xml_findPath(doc, "s");
    mxml_node_t *d = Xml_findPath(doc, "d");
    // The count includes the replaced "b" and the empty "c".
    EXPECT_EQ(Xml_copyAttrs(s, d), 3);
    EXPECT_STREQ(mxmlElementGetAttr(d, "a"), "1");
    EXPECT_STREQ(mxmlElementGetAttr(d, "b"), "2");
    EXPECT_STREQ(mxmlElementGetAttr(d, "c"), "");
    EXPECT_STREQ(mxmlElementGetAttr(d, "keep"), "k");
    EXPECT_EQ(Xml_copyAttrs(nullptr, d), -1);
    EXPECT_EQ(Xml_copyAttrs(s, nullptr), -1);
    // Relies on the first copy: "d" now has b, keep, a and c, so four go back.
    EXPECT_EQ(Xml_copyAttrs(d, s), 4);
    mxmlDelete(doc);
}

// ---- the loader ----

class XmlLoad : public SandboxTest {
protected:
    // Loads `bytes` from a file through a descriptor.
    mxml_node_t *load(const std::string &bytes, int encoding, mxml_node_t *parent = nullptr,
                      mxml_sax_cb_t sax = nullptr, void *data = nullptr)
    {
        writeFile("/data/tmp/doc.xml", bytes);
        int fd = Sandbox_open("/data/tmp/doc.xml", O_RDONLY);
        // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
        EXPECT_GE(fd, 0);
        mxml_node_t *top = Xml_saxLoadFdEncoded(parent, fd, MXML_OPAQUE_CALLBACK, sax, data, encoding);
        // Closed after success and failure alike, so the tests that load hundreds of times do not
        // run out of descriptors.
        close(fd);
        return top;
    }
};

TEST_F(XmlLoad, EightBitModePassesEveryHighByteThroughUnchanged)
{
    std::string high;
    for (int b = 0x80; b <= 0xFF; b++)
        high += (char)b;
    // '"', '<' and '&' are not among the high bytes, so they can stand in an attribute as is.
    std::string doc = "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n"
                      "<link name=\"" + high + "\"><item>" + high + "</item>"
                      "<n\xC0\xFF \xC1x=\"1\" y=\"\xE9\"/></link>";
    mxml_node_t *top = load(doc, XML_ENCODING_8BIT);
    ASSERT_NE(top, nullptr);
    mxml_node_t *link = Xml_findPath(top, "link");
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(std::string(mxmlElementGetAttr(link, "name")), high);
    EXPECT_EQ(std::string(mxmlGetOpaque(Xml_findPath(link, "item"))), high);
    // High bytes in element and attribute names too; the attribute order stays.
    mxml_node_t *n = Xml_findPath(link, "n\xC0\xFF");
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(mxmlElementGetAttrCount(n), 2);
    const char *an = nullptr;
    // The call returns the value and stores the attribute's name through the last argument.
    EXPECT_STREQ(mxmlElementGetAttrByIndex(n, 0, &an), "1");
    EXPECT_STREQ(an, "\xC1x");
    EXPECT_STREQ(mxmlElementGetAttrByIndex(n, 1, &an), "\xE9");
    EXPECT_STREQ(an, "y");
    mxmlDelete(top);
}

TEST_F(XmlLoad, SameBytesFailInUtf8Mode)
{
    std::string doc = "<?xml version=\"1.0\"?><link name=\"\xC0\"/>";
    EXPECT_EQ(load(doc, XML_ENCODING_UTF8), nullptr);
    // The same bytes load here, so the failure above comes from the mode and not from the markup.
    mxml_node_t *top = load(doc, XML_ENCODING_8BIT);
    ASSERT_NE(top, nullptr);
    EXPECT_STREQ(mxmlElementGetAttr(Xml_findPath(top, "link"), "name"), "\xC0");
    mxmlDelete(top);
}

TEST_F(XmlLoad, Utf8ModeTakesWellFormedUtf8Only)
{
    const char *text = u8"Привет €😀"; // outside the macro: CP1251 has no form for all of it
    // The text holds characters of two, three and four bytes, so each multi-byte length is
    // covered.
    mxml_node_t *top = load(std::string("<?xml version=\"1.0\"?><a t=\"") + text + "\">x</a>", XML_ENCODING_UTF8);
    ASSERT_NE(top, nullptr);
    EXPECT_STREQ(mxmlElementGetAttr(Xml_findPath(top, "a"), "t"), text);
    mxmlDelete(top);

    // Mini-XML 3 alone would hand back these trees with the attribute emptied.
    for (const char *bad : {"\xC0\x80", "\xD0", "\xE2\x82", "\xED\xA0\x80", "\xF5\x80\x80\x80", "\x80"}) {
        // The bad values are, in order, an overlong form, two sequences cut short, a surrogate, a
        // lead byte beyond the Unicode range and a lone continuation byte. The markup around them
        // is well formed, so only the encoding can make the load fail.
        std::string doc = std::string("<?xml version=\"1.0\"?><r><a t=\"") + bad + "\"/><b/></r>";
        EXPECT_EQ(load(doc, XML_ENCODING_UTF8), nullptr) << doc;
    }
}

TEST_F(XmlLoad, Utf8ModeReadsUtf16WithByteOrderMark)
{
    // FF FE marks little-endian UTF-16, so each ASCII character below is followed by a zero byte.
    std::string doc = "\xFF\xFE";
    for (char c : std::string("<a>x</a>"))
        doc += c, doc += '\0';
    mxml_node_t *top = load(doc, XML_ENCODING_UTF8);
    ASSERT_NE(top, nullptr);
    EXPECT_STREQ(mxmlGetElement(top), "a");
    EXPECT_STREQ(mxmlGetOpaque(top), "x");
    mxmlDelete(top);
}

TEST_F(XmlLoad, ControlBytesFailTheEightBitLoad)
{
    for (char bad : {'\x01', '\x1C', '\x1F', '\x00'}) {
        std::string doc = "<?xml version=\"1.0\"?><a v=\"\xC0\">x";
        // Appended as a single char, so that the zero byte becomes part of the document; inside a
        // C string literal it would end the text.
        doc += bad;
        doc += "y</a>";
        EXPECT_EQ(load(doc, XML_ENCODING_8BIT), nullptr) << (int)bad;
    }
    // TAB, LF and CR are characters.
    mxml_node_t *top = load("<?xml version=\"1.0\"?><a>\t\r\n\xC0</a>", XML_ENCODING_8BIT);
    ASSERT_NE(top, nullptr);
    // CR LF comes back as two bytes: line ends are not folded to LF.
    EXPECT_STREQ(mxmlGetOpaque(Xml_findPath(top, "a")), "\t\r\n\xC0");
    mxmlDelete(top);
}

TEST_F(XmlLoad, FailedLoadLeavesNothingUnderTheParent)
{
    mxml_node_t *parent = mxmlNewElement(nullptr, "holder");
    // A child that was there before the load shows that the clean-up removes only what the load
    // added.
    mxmlNewElement(parent, "before");
    // The bad byte comes after "a" and "b" have been opened, so the failure can strike a partly
    // built tree.
    EXPECT_EQ(load("<a>\xC0<b/>\x02</a>", XML_ENCODING_8BIT, parent), nullptr);
    ASSERT_NE(mxmlGetFirstChild(parent), nullptr);
    EXPECT_EQ(mxmlGetNextSibling(mxmlGetFirstChild(parent)), nullptr);

    // With a parent given, success returns that parent and not the element just loaded.
    EXPECT_EQ(load("<a>\xC0</a>", XML_ENCODING_8BIT, parent), parent);
    EXPECT_STREQ(mxmlGetOpaque(Xml_findPath(parent, "a")), "\xC0");
    mxmlDelete(parent);
}

TEST_F(XmlLoad, ReferencesAreResolvedAsInUtf8Mode)
{
    mxml_node_t *top = load("<?xml version=\"1.0\"?><a v=\"&amp;&lt;&#x410;&#65;\xC0\">&quot;&#1040;</a>",
                            XML_ENCODING_8BIT);
    ASSERT_NE(top, nullptr);
    mxml_node_t *a = Xml_findPath(top, "a");
    // A reference gives UTF-8 even in 8-bit mode: U+0410 becomes D0 90, while the raw C0 stays one
    // byte. The literal is split before "A", which would otherwise be read as another digit of the
    // hex escape.
    EXPECT_STREQ(mxmlElementGetAttr(a, "v"), "&<\xD0\x90" "A\xC0");
    EXPECT_STREQ(mxmlGetOpaque(a), "\"\xD0\x90");
    mxmlDelete(top);
}

TEST_F(XmlLoad, NoByteOrderMarkInEightBitMode)
{
    // In 8-bit mode the bytes of a UTF-8 byte-order mark are three characters before the root,
    // which Mini-XML refuses.
    EXPECT_EQ(load("\xEF\xBB\xBF<a/>", XML_ENCODING_8BIT), nullptr);
    mxml_node_t *utf = load("\xEF\xBB\xBF<a/>", XML_ENCODING_UTF8);
    ASSERT_NE(utf, nullptr);
    EXPECT_STREQ(mxmlGetElement(utf), "a");
    mxmlDelete(utf);
}

// Holds copies of the strings, so the records do not depend on how long the nodes live.
struct SaxSeen {
    std::vector<std::string> values;
    std::vector<std::string> texts;
};

// Records what the callback sees and keeps every node.
void saxRecord(mxml_node_t *node, mxml_sax_event_t event, void *data)
{
    SaxSeen *seen = static_cast<SaxSeen *>(data);
    // The node was retained when it opened; retaining it again at its close would leave one
    // reference too many and keep it from being freed.
    if (event == MXML_SAX_ELEMENT_CLOSE)
        return;
    // A SAX load releases a node after its callback unless it is retained. This comes before the
    // event is sorted out, so that nodes that are not recorded, such as the declaration at the
    // top, stay in the tree as well.
    mxmlRetain(node);
    if (event == MXML_SAX_ELEMENT_OPEN) {
        if (const char *v = mxmlElementGetAttr(node, "v"))
            seen->values.push_back(v);
    } else if (event == MXML_SAX_DATA) {
        seen->texts.push_back(mxmlGetOpaque(node));
    }
}

TEST_F(XmlLoad, SaxCallbackSeesEightBitValues)
{
    SaxSeen seen;
    mxml_node_t *top = load("<?xml version=\"1.0\"?><list><x v=\"\xC1\"/><item v=\"\xC0\xC0\">\xFF</item></list>",
                            XML_ENCODING_8BIT, nullptr, saxRecord, &seen);
    ASSERT_NE(top, nullptr);
    // "list" has no "v" and is skipped, which leaves the values of "x" and "item" in document
    // order.
    ASSERT_EQ(seen.values.size(), 2u);
    EXPECT_EQ(seen.values[0], "\xC1");
    EXPECT_EQ(seen.values[1], "\xC0\xC0");
    ASSERT_EQ(seen.texts.size(), 1u);
    EXPECT_EQ(seen.texts[0], "\xFF");
    EXPECT_STREQ(mxmlElementGetAttr(Xml_findPath(top, "list/item"), "v"), "\xC0\xC0");
    mxmlDelete(top);
}

TEST_F(XmlLoad, UnknownEncodingOrBadDescriptorFails)
{
    // The descriptor is good here and only the encoding is wrong; the next call reverses that, so
    // each cause is tested alone.
    EXPECT_EQ(load("<a/>", 1), nullptr);
    EXPECT_EQ(Xml_saxLoadFdEncoded(nullptr, -1, MXML_OPAQUE_CALLBACK, nullptr, nullptr, XML_ENCODING_8BIT),
              nullptr);
}

// A failed load says why (for the log and standard error), with the line where Mini-XML can
// tell it; a good load clears the reason.
TEST_F(XmlLoad, AFailedLoadKeepsItsReason)
{
    struct Case {
        const char *doc;
        int encoding;
        // A piece of the expected message, not the whole of it, so the wording around it may
        // change.
        const char *reason;
    } cases[] = {
        {"<?xml version=\"1.0\"?>\n<a>\n<b></c>\n</a>", XML_ENCODING_UTF8, "line 3"},
        {"<a v=\"\xC0\"/>", XML_ENCODING_UTF8, "not well-formed UTF-8"},
        {"<a>\x01</a>", XML_ENCODING_8BIT, "control character"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(load(c.doc, c.encoding), nullptr) << c.doc;
        EXPECT_NE(std::string(Xml_lastError()).find(c.reason), std::string::npos)
            << c.doc << ": " << Xml_lastError();
    }
    // Must follow the failures: an empty reason proves something only when an earlier load has set
    // one.
    mxml_node_t *top = load("<a/>", XML_ENCODING_UTF8);
    ASSERT_NE(top, nullptr);
    EXPECT_STREQ(Xml_lastError(), "");
    mxmlDelete(top);
}

} // namespace

namespace {

// Bytes the allocator holds now (0 under a sanitizer, which keeps its own books; leaks are then
// its leak checker's to find).
size_t heapInUse() { return mallinfo2().uordblks; }

} // namespace

// A document that fails, however far it got, leaves nothing behind: a run of such loads does not
// grow the heap. The first case is an attribute left open with a long value.
TEST_F(XmlLoad, FailedLoadsFreeWhatTheyBuilt)
{
    const std::string docs[] = {
        "<a v=\"" + std::string(8000, 'x'),
        "<?xml version=\"1.0\"?><REQUEST><ID>1</ID><a v=\"" + std::string(8000, 'x'),
        "<a><b>" + std::string(8000, 'x') + "</a>",
        "<a>" + std::string(8000, 'x') + "\x02</a>",
        "<a><b/><c/>" + std::string(8000, 'x'),
    };
    for (const std::string &doc : docs) {
        // Mode 0 is a marker of this test for the string load; the other two are passed on as
        // encodings.
        for (int mode : {0, (int)XML_ENCODING_UTF8, (int)XML_ENCODING_8BIT}) {
            auto once = [&] {
                if (mode == 0) {
                    EXPECT_EQ(Xml_loadString(doc.c_str(), MXML_OPAQUE_CALLBACK), nullptr);
                } else {
                    // Each round fails once under a parent and once without one, as the two leave
                    // different top nodes to clean up.
                    mxml_node_t *parent = mxmlNewElement(nullptr, "p");
                    EXPECT_EQ(load(doc, mode, parent), nullptr);
                    EXPECT_EQ(mxmlGetFirstChild(parent), nullptr);
                    mxmlDelete(parent);
                    EXPECT_EQ(load(doc, mode), nullptr);
                }
            };
            // A first round before measuring lets one-time allocations, such as library state and
            // stream buffers, enter the baseline.
            once();
            const size_t before = heapInUse();
            for (int i = 0; i < 100; i++)
                once();
            // The slack absorbs allocator noise. Losing one 8000-byte text per round would add
            // about 800000 bytes in 100 rounds, far above 16384.
            EXPECT_LT(heapInUse(), before + 16384) << doc.substr(0, 40) << " mode " << mode;
        }
    }
}

// The caller's parent is never closed or freed by the document: its close tag is a mismatch.
TEST_F(XmlLoad, CloseTagOfTheParentIsAMismatch)
{
    // Retains nodes as they arrive, so that the SAX load leaves a tree that can be checked like
    // the plain one.
    auto keep = [](mxml_node_t *node, mxml_sax_event_t event, void *) {
        if (event != MXML_SAX_ELEMENT_CLOSE)
            mxmlRetain(node);
    };
    for (int encoding : {(int)XML_ENCODING_UTF8, (int)XML_ENCODING_8BIT}) {
        // The casts give the null pointer and the lambda one common type, which the braced list
        // needs.
        for (mxml_sax_cb_t sax : {(mxml_sax_cb_t) nullptr, (mxml_sax_cb_t)keep}) {
            mxml_node_t *parent = mxmlNewElement(nullptr, "p");
            mxmlNewElement(parent, "before");
            // "p" is open from the caller's side, but the document did not open it, so its close
            // tag must not match. The "x" built before the error has to go too.
            EXPECT_EQ(load("<x/></p><y/>", encoding, parent, sax), nullptr) << encoding;
            ASSERT_NE(mxmlGetFirstChild(parent), nullptr);
            EXPECT_STREQ(mxmlGetElement(mxmlGetFirstChild(parent)), "before");
            EXPECT_EQ(mxmlGetNextSibling(mxmlGetFirstChild(parent)), nullptr);
            // Two elements side by side are accepted under a parent, although the string load
            // below refuses "<a/><b/>". The parent is also still usable after the failed load.
            EXPECT_EQ(load("<x/><y/>", encoding, parent, sax), parent);
            EXPECT_NE(Xml_findPath(parent, "y"), nullptr);
            mxmlDelete(parent);
        }
    }
}

// The string load gives the tree a load without a parent gives.
TEST(XmlLoadString, TopNodeAsWithoutAParent)
{
    mxml_node_t *top = Xml_loadString("<?xml version=\"1.0\"?><REQUEST><ID>7</ID></REQUEST>",
                                      MXML_OPAQUE_CALLBACK);
    ASSERT_NE(top, nullptr);
    // The top must stand alone, so that deleting it frees the whole tree.
    EXPECT_EQ(mxmlGetParent(top), nullptr);
    EXPECT_STREQ(mxmlGetOpaque(Xml_findPath(top, "REQUEST/ID")), "7");
    mxmlDelete(top);
    top = Xml_loadString("<REQUEST><ID>7</ID></REQUEST>", MXML_OPAQUE_CALLBACK);
    ASSERT_NE(top, nullptr);
    EXPECT_STREQ(mxmlGetElement(top), "REQUEST");
    // The path starts at "ID" because the top is already "REQUEST"; with the declaration above it
    // had to name "REQUEST" first.
    EXPECT_STREQ(mxmlGetOpaque(Xml_findPath(top, "ID")), "7");
    mxmlDelete(top);
    // In order: a second root, an element left open, a wrong close tag, a close tag with nothing
    // open, an empty text and text without an element.
    for (const char *bad : {"<a/><b/>", "<a>", "<a></b>", "</a>", "", "text"})
        EXPECT_EQ(Xml_loadString(bad, MXML_OPAQUE_CALLBACK), nullptr) << bad;
    EXPECT_EQ(Xml_loadString(nullptr, MXML_OPAQUE_CALLBACK), nullptr);
}
