// The two fixed folders.
#include "foundation/path.h"

#include <gtest/gtest.h>
#include <cstring>
#include <string>

namespace {

// Each folder getter returns the full constant text whatever buffer it is given, and also copies
// as much of it as fits when there is one.
TEST(Path, FoldersAreConstantAndCopiedBounded)
{
    struct Case {
        const char *(*get)(char *, size_t);
        const char *text;
    } cases[] = {{Path_getDataDir, "/data/app/VODUVIR/data/"}, {Path_getResDir, "/data/app/VODUVIR/res/"}};
    for (const Case &c : cases) {
        EXPECT_STREQ(c.get(nullptr, 0), c.text);
        EXPECT_STREQ(c.get(nullptr, 100), c.text);

        char small[8];
        memset(small, 'x', sizeof small);
        EXPECT_STREQ(c.get(small, sizeof small), c.text);
        // Eight bytes hold seven characters and the terminator, so the copy is cut but still a
        // proper string.
        EXPECT_EQ(std::string(small), std::string(c.text, 7));

        char big[64];
        EXPECT_STREQ(c.get(big, sizeof big), c.text);
        EXPECT_STREQ(big, c.text);

        char one[1] = {'x'};
        c.get(one, sizeof one);
        // A one-byte buffer has room for the terminator alone.
        EXPECT_EQ(one[0], 0);
    }
    EXPECT_STREQ(Path_getDataDir(), "/data/app/VODUVIR/data/");
}

} // namespace
