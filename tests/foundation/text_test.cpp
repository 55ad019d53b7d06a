// Tests of the code-page conversions, the attribute reader, Base64 and TextBuf.
#include "foundation/text.h"

#include <gtest/gtest.h>

#include <mxml.h>

#include <cstring>
#include <iconv.h>
#include <string>

namespace {

std::string toCp1251(const char* utf8, size_t size, int* rc = nullptr)
{
    std::string buf(size, 'Z');
    int r = Text_utf8ToCp1251(utf8, &buf[0], size);
    if (rc)
        *rc = r;
    return std::string(buf.c_str());
}

}  // namespace

TEST(TextUtf8ToCp1251, ConvertsAndBoundsTheOutput)
{
    int rc = 99;
    EXPECT_EQ("ab", toCp1251("abc", 3, &rc));
    EXPECT_EQ(TEXT_OK, rc);
    EXPECT_EQ("ПРОДАЖА №1 ёЁ", toCp1251(u8"ПРОДАЖА №1 ёЁ", 64, &rc));
    EXPECT_EQ(TEXT_OK, rc);
    EXPECT_EQ("ПР", toCp1251(u8"ПРОДАЖА", 3, &rc));  // a two-byte character takes one byte
    EXPECT_EQ(TEXT_OK, rc);
    EXPECT_EQ("", toCp1251("", 8, &rc));
    EXPECT_EQ(TEXT_OK, rc);
    EXPECT_EQ("", toCp1251("abc", 1, &rc));
    EXPECT_EQ(TEXT_OK, rc);
    // References are resolved in what was kept: "&lt;" cut to "&l" stays as it is.
    EXPECT_EQ("x&l", toCp1251("x&lt;y", 4));
    EXPECT_EQ("<y", toCp1251("&lt;y", 6));

    char buf[8] = "keep";
    EXPECT_EQ(TEXT_ERR_ARGS, Text_utf8ToCp1251(nullptr, buf, sizeof buf));
    EXPECT_STREQ("", buf);
    EXPECT_EQ(TEXT_ERR_ARGS, Text_utf8ToCp1251("a", nullptr, 8));
    EXPECT_EQ(TEXT_ERR_ARGS, Text_utf8ToCp1251("a", buf, 0));
}

TEST(TextUtf8ToCp1251, StopsVisiblyAtWhatItCannotConvert)
{
    struct { const char* in; const char* kept; } cases[] = {
        {u8"Товар 中 тест", "Товар "},        // no CP1251 form
        {"ab\xFF" "cd", "ab"},                // not UTF-8
        {"ab\xD0", "ab"},                     // incomplete at the end
        {u8"x😀y", "x"},                      // four-byte character
    };
    for (const auto& c : cases) {
        int rc = 0;
        EXPECT_EQ(c.kept, toCp1251(c.in, 64, &rc));
        EXPECT_EQ(TEXT_ERR_UNCONVERTIBLE, rc);
    }
    // A cut for room is not a failure, even when an unconvertible character follows.
    const char* withChinese = u8"ab中";  // (kept out of the macros: they quote it as CP1251)
    int rc = 99;
    EXPECT_EQ("ab", toCp1251(withChinese, 3, &rc));
    EXPECT_EQ(TEXT_OK, rc);
}

TEST(TextUtf8ToCp1251, ResolvesReferencesOnceMore)
{
    struct { const char* in; const char* out; } cases[] = {
        {"A&#66;C&#x43;", "ABCC"},
        {"&#0;x", "x"},
        {"&#300;x", "x"},
        {"&#;", "&#;"},
        {"&#x;&#12a;", "&#x;&#12a;"},
        {"&amp;amp;", "&"},
        {"&amp;lt;b&amp;gt;", "<b>"},
        {"&quot;&apos;&lt;&gt;", "\"'<>"},
        {"&#185;&#xB9;", "№№"},
        {"&#99999999999999999999;z", "z"},
        {"&#38;#65;", "&#65;"},  // a produced "&" does not start a new reference
        {"tail &#6", "tail &#6"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.out, toCp1251(c.in, 64)) << c.in;
}

TEST(TextUtf8ToCp1251, ReferencesCannotCreateControlBytes)
{
    // "&amp;#28;" is what a text escaped once more looks like after the XML parser: it must
    // not turn into the field separator 0x1C inside a fiscal text.
    struct { const char* in; const char* out; } cases[] = {
        {"A&#28;B", "AB"}, {"A&#x1C;B", "AB"}, {"A&amp;#28;B", "AB"}, {"A&#10;B", "AB"},
        {"A&#x1b;[0mB", "A[0mB"}, {"A&#127;B", "AB"}, {"A&#32;B", "A B"},
    };
    for (const auto& c : cases) {
        std::string out = toCp1251(c.in, 64);
        EXPECT_EQ(c.out, out) << c.in;
        for (unsigned char ch : out)
            EXPECT_TRUE(ch >= 0x20 && ch != 0x7F) << c.in;
    }
    // A control byte that came through the parser as itself stays: it is not a reference.
    EXPECT_EQ("a\nb", toCp1251("a\nb", 8));
}

TEST(TextCp1251ToUtf8, ConvertsStopsAndBounds)
{
    char out[64];
    EXPECT_EQ(TEXT_OK, Text_cp1251ToUtf8("ЧЕК №5 ёЁ", out, sizeof out));
    EXPECT_STREQ(u8"ЧЕК №5 ёЁ", out);

    char three[3] = "xx";
    EXPECT_EQ(TEXT_OK, Text_cp1251ToUtf8("\xB9", three, sizeof three));  // "№" needs 3 + 1
    EXPECT_STREQ("", three);
    char four[4];
    EXPECT_EQ(TEXT_OK, Text_cp1251ToUtf8("\xB9", four, sizeof four));
    EXPECT_STREQ(u8"№", four);
    char cut[6];
    EXPECT_EQ(TEXT_OK, Text_cp1251ToUtf8("abЯЯ", cut, sizeof cut));  // "Я" is two bytes
    EXPECT_STREQ(u8"abЯ", cut);

    EXPECT_EQ(TEXT_ERR_UNCONVERTIBLE, Text_cp1251ToUtf8("ab\x98" "cd", out, sizeof out));
    EXPECT_STREQ("ab", out);
    EXPECT_EQ(TEXT_ERR_ARGS, Text_cp1251ToUtf8(nullptr, out, sizeof out));
    EXPECT_STREQ("", out);
    EXPECT_EQ(TEXT_ERR_ARGS, Text_cp1251ToUtf8("a", out, 0));
}

TEST(TextCp866, RoundTripOfRussianTextInPlace)
{
    char text[] = "Оплата картой №12: ёЁ Ъъ ЯЮя!";
    const std::string original = text;
    EXPECT_EQ(0u, Text_cp1251ToCp866(text, strlen(text)));
    // CP866: "О" 0x8E, "п" 0xAF, "р" 0xE0, "№" 0xFC, "ё" 0xF1.
    EXPECT_EQ(0x8E, static_cast<unsigned char>(text[0]));
    EXPECT_EQ(0xAF, static_cast<unsigned char>(text[1]));
    EXPECT_EQ(0xE0, static_cast<unsigned char>(text[9]));
    EXPECT_EQ(0xFC, static_cast<unsigned char>(text[14]));
    EXPECT_EQ(0u, Text_cp866ToCp1251(text, strlen(text)));
    EXPECT_EQ(original, text);

    char boxes[] = "\xC9\xCD\xBB";  // CP866 box drawing has no CP1251 form
    EXPECT_EQ(3u, Text_cp866ToCp1251(boxes, 3));
    EXPECT_STREQ("???", boxes);
    char euro[] = "\x88" "5";  // CP1251 euro sign has no CP866 form
    EXPECT_EQ(1u, Text_cp1251ToCp866(euro, 2));
    EXPECT_STREQ("?5", euro);
    EXPECT_EQ(0u, Text_cp1251ToCp866(nullptr, 5));
}

// The byte tables agree with the system's converter for every upper-half byte, both ways.
TEST(TextCp866, TablesAgreeWithIconv)
{
    struct { const char* from; const char* to; size_t (*fn)(char*, size_t); } ways[] = {
        {"CP1251", "CP866", Text_cp1251ToCp866},
        {"CP866", "CP1251", Text_cp866ToCp1251},
    };
    for (const auto& w : ways) {
        iconv_t cd = iconv_open(w.to, w.from);
        ASSERT_NE(reinterpret_cast<iconv_t>(-1), cd);
        for (int b = 0x80; b <= 0xFF; ++b) {
            char in = static_cast<char>(b), out = 0;
            char* ip = &in;
            char* op = &out;
            size_t il = 1, ol = 1;
            bool ok = iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1) && ol == 0;
            char mine = static_cast<char>(b);
            size_t replaced = w.fn(&mine, 1);
            if (ok) {
                EXPECT_EQ(out, mine) << w.from << " byte " << b;
                EXPECT_EQ(0u, replaced);
            } else {
                EXPECT_EQ('?', mine) << w.from << " byte " << b;
                EXPECT_EQ(1u, replaced);
            }
        }
        iconv_close(cd);
    }
}

TEST(XmlGetAttrCp1251, ConvertsTheValueOrLeavesTheBufferAlone)
{
    mxml_node_t* doc = mxmlLoadString(nullptr,
        u8"<form title=\"ОПЛАТА\" bad=\"ок中\" esc=\"a&amp;#28;b\"/>", MXML_NO_CALLBACK);
    ASSERT_NE(nullptr, doc);
    mxml_node_t* form = doc;  // a text without declaration loads as its element
    ASSERT_STREQ("form", mxmlGetElement(form));

    char buf[16] = "default";
    EXPECT_EQ(TEXT_ERR_ARGS, Xml_getAttrCp1251(form, "missing", buf, sizeof buf));
    EXPECT_STREQ("default", buf);
    EXPECT_EQ(TEXT_OK, Xml_getAttrCp1251(form, "title", buf, sizeof buf));
    EXPECT_STREQ("ОПЛАТА", buf);
    EXPECT_EQ(TEXT_ERR_UNCONVERTIBLE, Xml_getAttrCp1251(form, "bad", buf, sizeof buf));
    EXPECT_STREQ("ок", buf);
    EXPECT_EQ(TEXT_OK, Xml_getAttrCp1251(form, "esc", buf, sizeof buf));
    EXPECT_STREQ("ab", buf);
    EXPECT_EQ(TEXT_ERR_ARGS, Xml_getAttrCp1251(nullptr, "title", buf, sizeof buf));
    mxmlDelete(doc);
}

TEST(Base64Decode, DecodesSkipsAndRefusesWhatDoesNotFit)
{
    struct { const char* in; std::string out; } cases[] = {
        {"QUJD", "ABC"}, {"QUI=", "AB"}, {"QQ==", "A"}, {"QU\nJD", "ABC"}, {"QU\r\nJD\r\n", "ABC"},
        {"", ""}, {"Q", ""}, {"====", ""}, {"AP8A/w==", std::string("\x00\xFF\x00\xFF", 4)},
        {"++//", "\xFB\xEF\xFF"},
    };
    for (const auto& c : cases) {
        unsigned char out[16];
        int n = Base64_decode(c.in, out, sizeof out);
        ASSERT_EQ(static_cast<int>(c.out.size()), n) << c.in;
        EXPECT_EQ(c.out, std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n))) << c.in;
    }

    unsigned char small[4];
    memset(small, 0xAA, sizeof small);
    EXPECT_EQ(-1, Base64_decode("QUJDREVG", small, 5));  // 6 bytes into 5
    EXPECT_EQ(0xAA, small[0]);                          // nothing written
    EXPECT_EQ(3, Base64_decode("QUJD", small, 3));
    EXPECT_EQ(-1, Base64_decode("QUI=", small, 1));
    EXPECT_EQ(-1, Base64_decode(nullptr, small, 4));
    EXPECT_EQ(-1, Base64_decode("QUJD", nullptr, 4));

    // Longer than 65535 characters and bytes: no 16-bit wrap.
    std::string big;
    for (int i = 0; i < 30000; ++i)
        big += "QUJD";
    std::string out(90000, '\0');
    ASSERT_EQ(90000, Base64_decode(big.c_str(), &out[0], out.size()));
    EXPECT_EQ("ABCABC", out.substr(89994));
}

TEST(TextBufTest, OwnAndBorrowedStorage)
{
    {
        TextBuf tb(4);
        EXPECT_EQ(4, tb.AppendStr("abcdef"));
        EXPECT_EQ(0, tb.AppendStr("x"));
        EXPECT_STREQ("abc", tb.CStr());
        EXPECT_EQ(4, tb.Used());
    }
    {
        char storage[8];
        TextBuf tb(storage, sizeof storage);
        EXPECT_EQ(3, tb.AppendStr("abc"));
        EXPECT_EQ(0, tb.AppendStr(nullptr));
        EXPECT_EQ(2, tb.AppendStr("de"));
        EXPECT_EQ(storage, tb.CStr());
        EXPECT_STREQ("abcde", storage);
    }
    {
        TextBuf none(0);
        EXPECT_EQ(0, none.AppendStr("a"));
        EXPECT_EQ(nullptr, none.CStr());
        TextBuf nullStorage(nullptr, 16);
        EXPECT_EQ(0, nullStorage.AppendStr("a"));
        EXPECT_EQ(nullptr, nullStorage.CStr());
    }
}
