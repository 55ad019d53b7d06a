// MIFARE Classic reader against the simulated card sim/picc (uid, type, keys, blocks).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "devices/mifare.h"
#include "platform/os/os_devices.h"
#include "tests/support/sandbox_fixture.h"

namespace {

// Takes a reader context through its life against a card described in a text file: init, open,
// detect, then block reads and writes, then close. Keys and one 16-byte block buffer live in the
// context, so a key is set before the access that needs it, and data passes through the buffer in
// both directions. Failures are kept at two levels, the reader's own code and the OS code behind
// it.
const uint8_t kUid[16] = {0x04, 0xA1, 0xB2, 0xC3};
// Must stay equal to the key A that card() writes for sector 1.
const uint8_t kSectorOneKeyA[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};

class MifareTest : public SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        // The fill pattern makes visible which fields Mifare_init sets and which it leaves alone.
        memset(&ctx_, 0x5A, sizeof ctx_);
        Mifare_init(&ctx_);
    }
    void TearDown() override
    {
        // Also runs after tests that never opened the reader or have closed it already, so closing
        // has to tolerate both.
        Mifare_close(&ctx_);
        SandboxTest::TearDown();
    }
    void card()
    {
        writeFile("/sim/picc", "uid 04A1B2C3\ntype 4\nkey 1 A 112233445566\n"
                               "block 1 000102030405060708090A0B0C0D0E0F\n");
    }
    MifareCtx ctx_;
};

TEST_F(MifareTest, InitSetsFactoryKeysAndClearsTheBlock)
{
    // 16 sectors with 6 key bytes each, compared as one run of 96 bytes.
    uint8_t ff[16 * 6];
    memset(ff, 0xFF, sizeof ff);
    EXPECT_EQ(memcmp(ctx_.keyA, ff, sizeof ff), 0);
    EXPECT_EQ(memcmp(ctx_.keyB, ff, sizeof ff), 0);
    uint8_t block[16], zero[16] = {};
    Mifare_getBlock(&ctx_, block);
    EXPECT_EQ(memcmp(block, zero, 16), 0);
    EXPECT_EQ(Mifare_lastError(&ctx_), 0);
    EXPECT_EQ(Mifare_lastOsError(&ctx_), 0);
    EXPECT_EQ(ctx_.cardType, 0x5A) << "the card fields are left as they were";
}

TEST_F(MifareTest, KeysOutsideTheRulesChangeNothing)
{
    // The copy is compared over the whole context, so a refused key may not touch the error fields
    // either.
    MifareCtx before = ctx_;
    Mifare_setKey(&ctx_, 3, 'C', kSectorOneKeyA);
    Mifare_setKey(&ctx_, 16, 'A', kSectorOneKeyA);
    Mifare_setKey(&ctx_, 3, 'A', nullptr);
    EXPECT_EQ(memcmp(&before, &ctx_, sizeof ctx_), 0);
    Mifare_setKey(&ctx_, 3, 'B', kSectorOneKeyA);
    EXPECT_EQ(memcmp(ctx_.keyB[3], kSectorOneKeyA, 6), 0);
    EXPECT_EQ(memcmp(ctx_.keyA[3], before.keyA[3], 6), 0);
}

TEST_F(MifareTest, AddressesOutsideTheCardLeaveTheReaderUntouched)
{
    // the reader is not even open: an OS call would answer with an error of its own
    EXPECT_EQ(Mifare_readBlock(&ctx_, 16, 0, 'A'), MIFARE_BAD_ADDRESS);
    EXPECT_EQ(Mifare_lastOsError(&ctx_), 0);
    // Sectors run from 0 to 15 and blocks from 0 to 3, so 16 above and 4 here are the first values
    // out of range.
    EXPECT_EQ(Mifare_writeBlock(&ctx_, 0, 4, 'B'), MIFARE_BAD_ADDRESS);
    EXPECT_EQ(Mifare_lastError(&ctx_), MIFARE_BAD_ADDRESS);
}

TEST_F(MifareTest, DetectAuthenticateReadAndWrite)
{
    card();
    ASSERT_EQ(Mifare_open(&ctx_), 0);
    ASSERT_EQ(Mifare_detect(&ctx_), 0);
    EXPECT_EQ(ctx_.cardType, 4);
    uint8_t uid[16];
    Mifare_getUid(&ctx_, uid);
    // kUid names four bytes and the rest are zero, so this also demands that a short uid is padded
    // with zeros.
    EXPECT_EQ(memcmp(uid, kUid, 16), 0);

    // sector 0 opens with the factory key
    ASSERT_EQ(Mifare_readBlock(&ctx_, 0, 1, 'A'), 0);
    uint8_t block[16];
    Mifare_getBlock(&ctx_, block);
    EXPECT_EQ(block[0], 0x00);
    EXPECT_EQ(block[15], 0x0F);

    // sector 1 has its own key A
    EXPECT_EQ(Mifare_readBlock(&ctx_, 1, 0, 'A'), MIFARE_AUTH_FAILED);
    EXPECT_EQ(Mifare_lastOsError(&ctx_), OS_ERR_PICC_AUTH);
    Mifare_setKey(&ctx_, 1, 'A', kSectorOneKeyA);
    EXPECT_EQ(Mifare_readBlock(&ctx_, 1, 0, 'A'), 0);
    // A successful access clears the OS error left by the failed one.
    EXPECT_EQ(Mifare_lastOsError(&ctx_), 0);
    EXPECT_EQ(Mifare_readBlock(&ctx_, 1, 0, 'B'), 0) << "key B of sector 1 is still the factory key";

    // a block written with key B reads back, also in a later session
    uint8_t data[16];
    for (int i = 0; i < 16; i++)
        data[i] = (uint8_t)(0xF0 + i);
    Mifare_setBlock(&ctx_, data);
    // The write takes its data from the context's buffer, so Mifare_setBlock has to come first.
    ASSERT_EQ(Mifare_writeBlock(&ctx_, 2, 3, 'B'), 0);
    Mifare_close(&ctx_);

    // A fresh context has an empty buffer and factory keys, so the bytes compared below can come
    // from the card alone.
    MifareCtx again;
    Mifare_init(&again);
    ASSERT_EQ(Mifare_open(&again), 0);
    ASSERT_EQ(Mifare_detect(&again), 0);
    ASSERT_EQ(Mifare_readBlock(&again, 2, 3, 'A'), 0);
    Mifare_getBlock(&again, block);
    EXPECT_EQ(memcmp(block, data, 16), 0);
    Mifare_close(&again);
}

TEST_F(MifareTest, NoCardAndAReaderThatDoesNotOpen)
{
    EXPECT_EQ(Mifare_open(&ctx_), MIFARE_NOT_OPEN) << "a terminal without the reader";
    EXPECT_EQ(Mifare_lastOsError(&ctx_), OS_ERR_DEV_NOT_FOUND);

    // A picc file without a uid line means a reader with no card on it: open succeeds and
    // detection is what fails.
    writeFile("/sim/picc", "type 4\n");   // the reader, no card
    ASSERT_EQ(Mifare_open(&ctx_), 0);
    EXPECT_EQ(Mifare_detect(&ctx_), MIFARE_NO_CARD);
    EXPECT_EQ(Mifare_lastOsError(&ctx_), OS_ERR_PICC_NO_CARD);
    Mifare_close(&ctx_);

    writeFile("/sim/picc", "open_result -1004\n");
    EXPECT_EQ(Mifare_open(&ctx_), MIFARE_NOT_OPEN);
    EXPECT_EQ(Mifare_lastError(&ctx_), MIFARE_NOT_OPEN);
    // The simulated open code arrives unchanged as the OS error, while the reader's own code stays
    // MIFARE_NOT_OPEN.
    EXPECT_EQ(Mifare_lastOsError(&ctx_), -1004);
}

} // namespace
