// Marking-code parser: a table of real-shaped codes (GS1 DataMatrix with AI 01/21/91/92/93,
// 29-character codes, EAN/ITF, fur, EGAIS, escaped separators, texts too short or cut right after
// a GS or inside an escape) classified as the FN expects them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fiscal/km.h"

namespace {

// Kept as a separate string and joined with +, since in one literal a hex escape takes in the hex
// digits after it: "\x1d" followed directly by 91 would no longer be a GS and two digits.
const std::string GS = "\x1d";
// The leading zero does not alter the check digit: 04600439931256 and its EAN-13 form
// 4600439931256 both end in a valid 6, so the rows below can use either.
const std::string GTIN = "04600439931256";   // 14 digits, GS1 check digit right

std::string rep(char c, size_t n) { return std::string(n, c); }

struct Case {
    const char *name;
    std::string code;
    // The two are expected independently: a 29-character code with a slash has kind 0 yet keeps
    // tag 1306, while a GS1 code without a known tail has a kind but falls back to tag 1300.
    unsigned kind, tag;
    // 0 when no known tail is found, 1 for 29 characters, 2 and 3 for AI 92 of 88 and 44
    // characters after AI 91, 5 for AI 93.
    int tail;
    // ai91 and ai92 are zero-based indexes of the identifier's first digit, just after its GS; 0
    // means the group is absent.
    unsigned idPart, ai91, ai92;
};

TEST(KmParse, TableOfCodes)
{
    const std::string serial13 = "JgXJ5.T112000";
    const std::string serial6 = "5vV4sF";
    // The offsets follow from the lengths: 2 + 14 + 2 + 13 = 31 puts the first GS at index 31 and
    // "91" at 32; its four characters end at 37, the next GS is at 38 and "92" at 39. The 43
    // letters and "=" make the 44 characters that give tail 3.
    const std::string gs1_92_44 = "01" + GTIN + "21" + serial13 + GS + "91" + "EE07" + GS + "92" +
                                  rep('A', 43) + "=";
    const std::string gs1_92_88 = "01" + GTIN + "21" + serial13 + GS + "91" + "EE07" + GS + "92" +
                                  rep('b', 88);
    const std::string gs1_93 = "01" + GTIN + "21" + serial6 + GS + "93" + "dGVz";
    // AI 92 has the 44 characters of tail 3 here, but the AI 93 group decides and the tail is 5.
    const std::string gs1_93_after_92 = "01" + GTIN + "21" + serial13 + GS + "92" + rep('C', 44) +
                                        GS + "93" + "ab12";
    // 30 characters match neither 44 nor 88, so no tail is recognised and the identifying part is
    // the first 32 characters, GS included, instead of the 31 before it.
    const std::string gs1_92_other = "01" + GTIN + "21" + serial13 + GS + "92" + rep('D', 30);
    const std::string gs1_plain = "01" + GTIN + "21" + serial13;
    // The identifying part is the 14 digits and the 7 characters after them, 21 in all; the last 8
    // are left out.
    const std::string code29 = "00000046198488X?io+qCABm8wAYa";   // tobacco pack
    const std::string fur = "RU-430302-ABC1234567";
    // Without a known tail the identifying part is cut at 32 characters, as the 40-character row
    // shows, but the two EGAIS lengths count whole. A blank ends it early: 18 characters and "AB"
    // give 20.
    std::vector<Case> cases = {
        {"EAN-13 right check digit", "4600439931256", 0x450D, 1302, 0, 13, 0, 0},
        {"EAN-13 wrong check digit", "4600439931257", 0, 1300, 0, 13, 0, 0},
        {"EAN-8", "96385074", 0x4508, 1301, 0, 8, 0, 0},
        {"ITF-14", GTIN, 0x490E, 1303, 0, 14, 0, 0},
        {"GS1 AI 91 and AI 92 of 44", gs1_92_44, 0x444D, 1305, 3, 31, 32, 39},
        {"GS1 AI 92 of 88", gs1_92_88, 0x444D, 1305, 2, 31, 32, 39},
        {"GS1 AI 93", gs1_93, 0x444D, 1305, 5, 24, 0, 0},
        {"GS1 AI 93 after AI 92", gs1_93_after_92, 0x444D, 1305, 5, 31, 0, 32},
        {"GS1 AI 92 of another length", gs1_92_other, 0x444D, 1300, 0, 32, 0, 32},
        {"GS1 without groups", gs1_plain, 0x444D, 1300, 0, 31, 0, 0},
        {"29 characters", code29, 0x444D, 1306, 1, 21, 0, 0},
        {"29 characters with a slash", "00000046198488X?io+qCABm8wA/a", 0, 1306, 1, 21, 0, 0},
        {"fur", fur, 0x5246, 1307, 0, 20, 0, 0},
        {"fur with a minus misplaced", "RU4-30302-ABC1234567", 0, 1300, 0, 20, 0, 0},
        {"EGAIS-2.0", rep('7', 2) + rep('N', 66), 0xC514, 1308, 0, 68, 0, 0},
        {"EGAIS-3.0", rep('Z', 150), 0xC51E, 1309, 0, 150, 0, 0},
        {"40 characters of unknown kind", rep('x', 40), 0, 1300, 0, 32, 0, 0},
        {"empty", "", 0, 1300, 0, 0, 0, 0},
        {"one character", "0", 0, 1300, 0, 1, 0, 0},
        {"17 characters shaped as GS1", "01" + GTIN + "2", 0, 1300, 0, 17, 0, 0},
        {"18 characters: GS1 with an empty serial", "01" + GTIN + "21", 0x444D, 1300, 0, 18, 0, 0},
        {"GS1 ending in a GS", gs1_plain + GS, 0x444D, 1300, 0, 31, 0, 0},
        {"GS1 ending in GS and one character", gs1_plain + GS + "9", 0x444D, 1300, 0, 32, 0, 0},
        {"GS1 ending in GS 92", gs1_plain + GS + "92", 0x444D, 1300, 0, 32, 0, 32},
        {"GS1 ending in GS 91", gs1_plain + GS + "91", 0x444D, 1300, 0, 32, 32, 0},
        {"GS1 ending in GS 93", gs1_plain + GS + "93", 0x444D, 1305, 5, 31, 0, 0},
        {"blank inside the serial", "01" + GTIN + "21" + "AB CD", 0x444D, 1300, 0, 20, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const char *t = c.code.c_str();
        EXPECT_EQ(Km_codeKindChecked(t), c.kind);
        EXPECT_EQ(Km_ffdTag(t), c.tag);
        EXPECT_EQ(Km_tailKind(t), c.tail);
        EXPECT_EQ(Km_idPartLength(t), c.idPart);
        EXPECT_EQ(Km_findAi91(t), c.ai91);
        EXPECT_EQ(Km_findAi92(t), c.ai92);
    }
}

TEST(KmParse, CheckDigitOnlyWhenAsked)
{
    // With 0 as the second argument the wrong last digit is not looked at; with 1 the same text
    // has no kind.
    EXPECT_EQ(Km_codeKind("4600439931257", 0), 0x450Du);
    EXPECT_EQ(Km_codeKind("4600439931257", 1), 0u);
    EXPECT_EQ(Km_checkGtinDigit("4600439931256", 13), 0);
    // Weights 3 and 1 alternate from the left: 27 + 6 + 9 + 8 + 15 + 0 + 21 = 86, so the check
    // digit is 4.
    EXPECT_EQ(Km_checkGtinDigit("96385074", 8), 0);
    EXPECT_EQ(Km_checkGtinDigit("96385075", 8), -1);
    EXPECT_EQ(Km_checkGtinDigit("9638507a", 8), -1);
    EXPECT_EQ(Km_checkGtinDigit("0", 1), -1);
}

TEST(KmParse, SeparatorsCounted)
{
    std::string code = "01" + GTIN + "21ABC" + GS + "91XXXX" + GS + "92YY";
    EXPECT_EQ(Km_countGs(code.c_str()), 2u);
    // The prefix, the GTIN, "21" and "ABC" take 2 + 14 + 2 + 3 = 21 characters, so the first GS
    // has index 21.
    EXPECT_EQ(Km_firstGs(code.c_str()), 21u);
    EXPECT_EQ(Km_firstGs("no separator"), 0u);
    EXPECT_EQ(Km_countGs(""), 0u);
}

TEST(KmParse, IndexesAreEightBit)
{
    // an AI 91 group opened after index 255 wraps as the FN's 8-bit field does
    std::string code = "01" + GTIN + "21" + rep('S', 250) + GS + "91AB";
    // The GS is at 18 + 250 = 268 and "91" at 269, which the cast reduces to 269 - 256 = 13.
    EXPECT_EQ(Km_findAi91(code.c_str()), (uint8_t)(269));
}

struct Unescape {
    const char *name;
    std::string in, out;
};

TEST(KmParse, UnescapeTable)
{
    const std::string num = "\xb9";   // CP1251 "№"
    // A complete escape is six characters, led by a backslash or the numero byte, and becomes one
    // GS. An incomplete or malformed one is copied unchanged. Control characters are dropped at
    // the end of the text, whether raw or escaped, while a GS inside stays.
    std::vector<Unescape> cases = {
        {"backslash escape", "0104600439931256215vV4sF\\u001d93dGVz",
         "0104600439931256215vV4sF" + GS + "93dGVz"},
        {"numero escape", "ABC" + num + "u001dDEF", "ABC" + GS + "DEF"},
        {"upper-case hex", "A\\u001Db", "A" + GS + "b"},
        {"trailing line feed dropped", "CODE\n", "CODE"},
        {"trailing escaped GS dropped", "CODE\\u001d", "CODE"},
        {"control characters only", "\x1d\n\r", ""},
        {"escape cut at the end", "CODE\\u001", "CODE\\u001"},
        {"backslash at the end", "CODE\\", "CODE\\"},
        {"numero at the end", "CODE" + num, "CODE" + num},
        {"backslash u at the end", "CODE\\u", "CODE\\u"},
        {"not hex", "A\\uzz1db", "A\\uzz1db"},
        {"no u", "A\\x001db", "A\\x001db"},
        {"two escapes in a row", "A\\u001d\\u001dB", "A" + GS + GS + "B"},
        {"plain code untouched", "4600439931256", "4600439931256"},
    };
    for (const Unescape &c : cases) {
        SCOPED_TRACE(c.name);
        // The result is not longer than the input in these rows, so its size and a terminator are
        // enough. The '#' filling leaves no zero byte in the buffer beforehand, so the terminator
        // has to come from the call.
        std::vector<char> dest(c.in.size() + 1, '#');
        size_t n = Km_unescapeGs(c.in.c_str(), dest.data());
        EXPECT_EQ(std::string(dest.data()), c.out);
        EXPECT_EQ(n, c.out.size());
    }
    // in place
    char buf[] = "X\\u001dY";
    // Source and destination may be the same buffer; here six characters shrink to one and "Y"
    // moves down behind it.
    Km_unescapeGs(buf, buf);
    EXPECT_STREQ(buf, "X\x1dY");
}

TEST(KmParse, EscapedCodeParsesAsItsBytes)
{
    // Once unescaped this has the same layout as the 44-character case of the table, hence the
    // same tail 3 and indexes 32 and 39.
    std::string escaped = "01" + GTIN + "21JgXJ5.T112000\\u001d91EE07\\u001d92" + rep('A', 44);
    std::vector<char> code(escaped.size() + 1);
    Km_unescapeGs(escaped.c_str(), code.data());
    EXPECT_EQ(Km_tailKind(code.data()), 3);
    EXPECT_EQ(Km_findAi91(code.data()), 32);
    EXPECT_EQ(Km_findAi92(code.data()), 39);
    // still escaped, the text has no GS and shows neither group
    EXPECT_EQ(Km_findAi92(escaped.c_str()), 0);
}

TEST(KmParse, NullTextsAreHarmless)
{
    EXPECT_EQ(Km_codeKindChecked(nullptr), 0u);
    EXPECT_EQ(Km_tailKind(nullptr), 0);
    EXPECT_EQ(Km_idPartLength(nullptr), 0);
    EXPECT_EQ(Km_findAi91(nullptr), 0);
    EXPECT_EQ(Km_countGs(nullptr), 0u);
    // Starts non-empty so that the last check proves a null source still writes an empty string to
    // the destination.
    char d[4] = "zz";
    EXPECT_EQ(Km_unescapeGs(nullptr, d), 0u);
    EXPECT_STREQ(d, "");
}

}  // namespace
