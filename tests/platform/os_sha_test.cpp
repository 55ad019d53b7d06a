// SHA digests of the OS layer against the published test vectors, and the refused arguments.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/os/os_sha.h"

namespace {

std::string hexOf(const uint8_t *d, int n)
{
    std::string s;
    char b[3];
    for (int i = 0; i < n; i++) {
        std::snprintf(b, sizeof b, "%02x", d[i]);
        s += b;
    }
    return s;
}

} // namespace

TEST(OsSha, KnownDigests)
{
    struct Case {
        int type;
        const char *text;
        int length;
        const char *digest; // a prefix is enough for the long ones
    } cases[] = {
        {1, "abc", 20, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {1, "", 20, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {256, "abc", 32, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {512, "abc", 64, "ddaf35a193617aba"},
    };
    for (const Case &c : cases) {
        uint8_t d[OS_SHA_MAX_DIGEST];
        ASSERT_EQ(OsSHA(c.type, c.text, std::string(c.text).size(), d), c.length) << c.type;
        EXPECT_EQ(hexOf(d, c.length).compare(0, std::string(c.digest).size(), c.digest), 0)
            << c.type << " " << c.text;
    }
}

TEST(OsSha, RefusesUnknownTypesAndMissingBuffers)
{
    uint8_t d[OS_SHA_MAX_DIGEST] = {0x5A};
    EXPECT_EQ(OsSHA(2, "abc", 3, d), -1);
    EXPECT_EQ(OsSHA(0, "abc", 3, d), -1);
    EXPECT_EQ(OsSHA(1, "abc", 3, nullptr), -1);
    EXPECT_EQ(OsSHA(1, nullptr, 3, d), -1);
    EXPECT_EQ(d[0], 0x5A); // nothing written on a refusal
    EXPECT_EQ(OsSHA(1, nullptr, 0, d), 20); // no data is the empty text
    EXPECT_EQ(hexOf(d, 20), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}
