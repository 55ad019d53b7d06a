// The simulated devices of the OS layer: scanner FIFO lines and time-outs, battery levels from
// sim/battery, swipe lines of sim/msr, and the MIFARE card file's authentication rules.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/os/os_devices.h"
#include "tests/support/sandbox_fixture.h"

namespace {

// Plays the part of the hardware by writing files and FIFO lines under /sim in the sandbox, then
// checks the return codes and data of the device functions. The scanner and the swipe reader take
// lines from FIFOs, so they must be open before put can write. Battery and card data are plain
// files that are read again on later calls, so a test can change them while the device is in use.
// The tests begin with the missing or closed device and go on to working input.
class OsDevicesTest : public SandboxTest {
protected:
    // All three devices are closed after every test, also those it never opened, and before the
    // sandbox goes away.
    void TearDown() override
    {
        OsScanClose();
        OsMsrClose();
        OsPiccClose();
        SandboxTest::TearDown();
    }
    void put(const std::string &fifo, const std::string &text)
    {
        // The open fails at once if nothing reads the FIFO, so the device has to be opened first.
        int fd = open(hostPath(fifo).c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
        close(fd);
    }
};

TEST_F(OsDevicesTest, ScannerGivesOneLineAtATime)
{
    char buf[16];
    EXPECT_EQ(OsScanRead(buf, sizeof buf, 0), OS_ERR_DEV_NOT_OPEN);
    ASSERT_EQ(OsScanOpen(), 0);   // makes the FIFO
    struct stat st;
    ASSERT_EQ(stat(hostPath("/sim/scanner").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(OsScanRead(buf, sizeof buf, 20), 0) << "time-out";

    // Both lines arrive in one write, yet each read gives one of them, with its line end included
    // in the length: 3 + 2 = 5.
    put("/sim/scanner", "123\r\n4567890123456789\n");
    ASSERT_EQ(OsScanRead(buf, sizeof buf, 1000), 5);
    EXPECT_EQ(std::string(buf, 5), "123\r\n");
    ASSERT_EQ(OsScanRead(buf, 8, 1000), 8) << "a longer code is cut to the buffer";
    EXPECT_EQ(std::string(buf, 8), "45678901");
    // The rest of the cut line, "23456789", is dropped and does not come back as a code of its
    // own.
    EXPECT_EQ(OsScanRead(buf, sizeof buf, 20), 0);
}

TEST_F(OsDevicesTest, BatteryLevelsAndPower)
{
    int remaining = -1, full = -1;
    EXPECT_EQ(OsCheckPowerSupply(), 2) << "without the file: external power, full";
    EXPECT_EQ(OsCheckBattery(), 6);
    EXPECT_EQ(OsCheckBMSMode(&remaining, &full), -1);

    // The first number in the file is the percentage, the second the power state that is returned
    // as it is. The last row shows that a "level" line sets the level directly.
    const struct {
        const char *file;
        int level, power;
    } cases[] = {
        {"5 0\n", 0, 0},   {"10 0\n", 1, 0}, {"45 1\n", 2, 1},
        {"60 0\n", 3, 0},  {"95 0\n", 4, 0}, {"100 2\n", 6, 2},
        {"70 0\nlevel 5\n", 5, 0},
    };
    for (const auto &c : cases) {
        writeFile("/sim/battery", c.file);
        EXPECT_EQ(OsCheckBattery(), c.level) << c.file;
        EXPECT_EQ(OsCheckPowerSupply(), c.power) << c.file;
    }
    writeFile("/sim/battery", "70 0\nbms 1500 3000\n");
    EXPECT_EQ(OsCheckBMSMode(&remaining, &full), 0);
    EXPECT_EQ(remaining, 1500);
    EXPECT_EQ(full, 3000);
}

TEST_F(OsDevicesTest, MsrSwipeLines)
{
    OsMsrTrack t[3];
    EXPECT_LT(OsMsrSwiped(), 0);
    EXPECT_EQ(OsMsrOpen(), OS_ERR_DEV_NOT_FOUND) << "no reader";
    // Unlike the scanner, the swipe reader does not make its FIFO; a missing one means that there
    // is no reader.
    ASSERT_EQ(mkfifo(hostPath("/sim/msr").c_str(), 0600), 0);
    ASSERT_EQ(OsMsrOpen(), 0);
    EXPECT_EQ(OsMsrSwiped(), 0);
    EXPECT_EQ(OsMsrRead(&t[0], &t[1], &t[2]), OS_ERR_DEV_NO_DATA);

    put("/sim/msr", "stale|x|y\n");
    // Reset throws away a swipe that is already waiting, so the next read cannot return an old
    // card.
    OsMsrReset();
    EXPECT_EQ(OsMsrSwiped(), 0);

    // Fields are split at '|'. The first is track data, and "!3" stands for a track without data
    // and with status 3.
    put("/sim/msr", "%B1^X?|!3\n");
    EXPECT_EQ(OsMsrSwiped(), 1);
    ASSERT_EQ(OsMsrRead(&t[0], &t[1], &t[2]), 0);
    EXPECT_EQ(t[0].length, 6);
    EXPECT_EQ(memcmp(t[0].data, "%B1^X?", 6), 0);
    EXPECT_EQ(t[0].status, 0);
    EXPECT_EQ(t[1].status, 3);
    EXPECT_EQ(t[1].length, 0);
    EXPECT_NE(t[2].status, 0) << "a missing field is a track not read";

    std::string longTrack(300, '7');
    // The track is cut to 256 bytes. The two empty fields are present, so they count as read with
    // length 0, unlike the missing field above.
    put("/sim/msr", longTrack + "||\n");
    ASSERT_EQ(OsMsrRead(&t[0], &t[1], &t[2]), 0);
    EXPECT_EQ(t[0].length, 256);
    EXPECT_EQ(t[1].length, 0);
    EXPECT_EQ(t[1].status, 0);
}

TEST_F(OsDevicesTest, MifareNeedsTheSectorAuthenticatedLast)
{
    uint8_t type = 0, uid[16], data[16] = {};
    EXPECT_EQ(OsPiccOpen(), OS_ERR_DEV_NOT_FOUND) << "no reader";
    EXPECT_EQ(OsPiccPoll(&type), OS_ERR_DEV_NOT_OPEN);
    writeFile("/sim/picc", "type 2\n");
    ASSERT_EQ(OsPiccOpen(), 0);
    EXPECT_EQ(OsPiccPoll(&type), OS_ERR_PICC_NO_CARD) << "a reader without a card";
    writeFile("/sim/picc", "uid 0102030405060708\ntype 2\nkey 0 B A0A1A2A3A4A5\n");
    ASSERT_EQ(OsPiccPoll(&type), 0);
    EXPECT_EQ(type, 2);
    EXPECT_EQ(OsPiccAntiSel(4, uid), OS_ERR_PICC_NO_CARD) << "another card type";
    // The card type must match the one in the file. The 8 bytes of the uid are followed by zeros,
    // which the check of uid[8] proves, as the array starts uninitialised.
    ASSERT_EQ(OsPiccAntiSel(2, uid), 0);
    EXPECT_EQ(uid[7], 0x08);
    EXPECT_EQ(uid[8], 0x00);

    const uint8_t ff[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const uint8_t keyB[6] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
    EXPECT_EQ(OsMifareOperate('R', 1, data), OS_ERR_PICC_NOT_AUTH);
    EXPECT_EQ(OsMifareAuthority(uid, 1, 'B', ff), OS_ERR_PICC_AUTH);
    ASSERT_EQ(OsMifareAuthority(uid, 1, 'B', keyB), 0);
    // A sector has four blocks, so 3 / 4 = 0 is in the authenticated sector and 4 / 4 = 1 is not.
    EXPECT_EQ(OsMifareOperate('R', 3, data), 0);
    EXPECT_EQ(OsMifareOperate('R', 4, data), OS_ERR_PICC_NOT_AUTH) << "block of sector 1";
    // Sector 1 has no key line in the file and accepts six FF bytes, which sector 0 refused for
    // key B.
    ASSERT_EQ(OsMifareAuthority(uid, 4, 'A', ff), 0);
    memset(data, 0xAB, sizeof data);
    ASSERT_EQ(OsMifareOperate('W', 5, data), 0);
    EXPECT_NE(readFile("/sim/picc").find("block 5 ABABABABABABABABABABABABABABABAB"),
              std::string::npos);
    // Writing a block saves the file again, and the key line must survive that.
    EXPECT_NE(readFile("/sim/picc").find("key 0 B A0A1A2A3A4A5"), std::string::npos);
}

} // namespace
