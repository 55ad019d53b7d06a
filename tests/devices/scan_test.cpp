// Barcode scanner against the simulated devices: the built-in scanner fed through the FIFO
// sim/scanner, USB HID scanners through 8-byte keyboard reports written to the FIFO dev/hidraw0
// (named by sim/hidraw0_name). Every reader is stopped through Scan_stop; waits are bounded.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "devices/scan.h"
#include "platform/os/os.h"
#include "tests/support/sandbox_fixture.h"

namespace {

class ScanTest : public SandboxTest {
protected:
    void TearDown() override
    {
        Scan_disable();
        Scan_stop();
        if (writer_ >= 0)
            close(writer_);
        SandboxTest::TearDown();
    }

    // Waits (bounded) until the status is the one expected.
    bool waitStatus(int status, int ms = 5000)
    {
        for (int i = 0; i < ms / 10; i++) {
            if (Scan_getStatus() == status)
                return true;
            usleep(10000);
        }
        return Scan_getStatus() == status;
    }

    // A FIFO at the terminal path, opened for writing without blocking.
    void makeFifo(const std::string &path)
    {
        ASSERT_EQ(mkfifo(hostPath(path).c_str(), 0600), 0);
        writer_ = open(hostPath(path).c_str(), O_RDWR | O_NONBLOCK);
        ASSERT_GE(writer_, 0);
    }

    void hidScanner(const std::string &name)
    {
        ASSERT_EQ(mkdir(hostPath("/dev").c_str(), 0755), 0);
        makeFifo("/dev/hidraw0");
        writeFile("/sim/hidraw0_name", name + "\n");
    }

    void report(uint8_t mod, uint8_t key)
    {
        uint8_t r[8] = {mod, 0, key, 0, 0, 0, 0, 0};
        ASSERT_EQ(write(writer_, r, sizeof r), (ssize_t)sizeof r);
    }
    // A key pressed and released.
    void key(uint8_t mod, uint8_t code)
    {
        report(mod, code);
        report(0, 0);
    }
    // A character typed on the numeric keypad with Alt held (digits as text).
    void altCode(const char *digits)
    {
        for (const char *d = digits; *d; d++) {
            report(0x04, *d == '0' ? 0x62 : (uint8_t)(0x58 + (*d - '0')));
            report(0x04, 0);
        }
        report(0, 0);
    }

    // Enables the reader and lets it find the device idle before the scan is written (what is
    // in the device before that is dropped as stale).
    void enableAndSettle()
    {
        Scan_clear();
        Scan_enable();
        usleep(300000);
    }

    int writer_ = -1;
};

TEST_F(ScanTest, WithoutAnyScannerTheReaderEndsAtOnce)
{
    EXPECT_EQ(Scan_detect(), 0);
    EXPECT_EQ(Scan_getKind(), SCAN_KIND_NONE);
    EXPECT_EQ(Scan_getStatus(), -1);
    ASSERT_EQ(Scan_start(), 0);
    EXPECT_EQ(Scan_isStarted(), 1);
    ASSERT_TRUE(waitStatus(-1));
    EXPECT_EQ(Scan_getLastResult(), -1004);
    EXPECT_EQ(Scan_pollEvent(nullptr, 0), 0);
    Scan_stop();
    EXPECT_EQ(Scan_isStarted(), 0);
}

TEST_F(ScanTest, BuiltInScannerTakesOneCodeAndWaitsForTheNextEnable)
{
    writeFile("/sim/properties", "ro.fac.barcode=1\n");
    makeFifo("/sim/scanner");
    ASSERT_EQ(Scan_detect(), 1);
    EXPECT_EQ(Scan_getKind(), SCAN_KIND_BUILTIN);
    ASSERT_EQ(Scan_start(), 0);
    EXPECT_EQ(Scan_getStatus(), 0);
    EXPECT_EQ(Scan_start(), 0) << "a second start keeps the one reader";
    Scan_clear();
    Scan_enable();

    std::string code = "4607001234567\r\n";
    ASSERT_EQ(write(writer_, code.data(), code.size()), (ssize_t)code.size());
    ASSERT_TRUE(waitStatus(1));
    EXPECT_STREQ(Scan_getBuffer(), "4607001234567") << "the line end is not part of the code";
    EXPECT_EQ(Scan_pollEvent(nullptr, 0), 600);
    EXPECT_NE(readFile("/sim/beeps").find("4 200"), std::string::npos);

    // a completed scan disables the reader: the next code waits in the device
    code = "2900000000001\n";
    ASSERT_EQ(write(writer_, code.data(), code.size()), (ssize_t)code.size());
    usleep(200000);
    EXPECT_STREQ(Scan_getBuffer(), "4607001234567");
    Scan_clear();
    EXPECT_EQ(Scan_getStatus(), 0);
    EXPECT_STREQ(Scan_getBuffer(), "");
    EXPECT_EQ(Scan_pollEvent(nullptr, 0), 0);
    Scan_enable();
    ASSERT_TRUE(waitStatus(1));
    EXPECT_STREQ(Scan_getBuffer(), "2900000000001");

    Scan_stop();
    EXPECT_EQ(Scan_getStatus(), -1);
    EXPECT_EQ(Scan_pollEvent(nullptr, 0), 0);
}

TEST_F(ScanTest, HidNamesGiveTheirKinds)
{
    ASSERT_EQ(mkdir(hostPath("/dev").c_str(), 0755), 0);
    makeFifo("/dev/hidraw0");
    const struct {
        const char *name;
        int kind;
    } cases[] = {
        {"WCM HIDKeyBoard", 11},
        {"Symbol Manufacturer Barcode Reader", 9},
        {"HID 0581:011c", 8},
        {"LWTEK Barcode Scanner", 7},
        {"Barcode Scanner Barcode Scanner", 4},
        {"USB 2D BarCode Scanner", 1},
        {"WCM HIDKeyBoard 2D BarCode Scanner", 11},   // the first row found wins
    };
    for (const auto &c : cases) {
        writeFile("/sim/hidraw0_name", std::string(c.name) + "\n");
        EXPECT_EQ(Scan_detect(), 1) << c.name;
        EXPECT_EQ(Scan_getKind(), c.kind) << c.name;
    }
    // an unknown HID device: the built-in scanner when the property says so, else none
    writeFile("/sim/hidraw0_name", "Logitech USB Keyboard\n");
    EXPECT_EQ(Scan_detect(), 0);
    EXPECT_EQ(Scan_getKind(), SCAN_KIND_NONE);
    writeFile("/sim/properties", "ro.fac.barcode=se4710\n");
    EXPECT_EQ(Scan_detect(), 1);
    EXPECT_EQ(Scan_getKind(), SCAN_KIND_BUILTIN);
}

TEST_F(ScanTest, HidScanEndsAfterAPauseAndDecodesKeysAndAltCodes)
{
    hidScanner("LWTEK Barcode Scanner");
    ASSERT_EQ(Scan_detect(), 1);
    ASSERT_EQ(Scan_start(), 0);
    // stale input waiting in the device before the reader was enabled is dropped
    key(0, 0x1E);
    key(0, 0x1F);
    enableAndSettle();

    key(0x02, 0x04);   // "A"
    key(0x00, 0x05);   // "b"
    key(0x02, 0x1F);   // "@"
    key(0x00, 0x32);   // the "No" sign
    altCode("53392");  // "A" of the Cyrillic alphabet
    altCode("29");     // group separator
    altCode("53649");  // small "yo"
    altCode("12345");  // nothing
    key(0x00, 0x27);   // "0"
    key(0x20, 0x04);   // right shift: nothing
    key(0x00, 0x28);   // Enter
    ASSERT_TRUE(waitStatus(1));
    EXPECT_STREQ(Scan_getBuffer(), "Ab@\xB9\xC0\x1D\xB8" "0");
}

TEST_F(ScanTest, TwoDScannerEndsOnTwoEmptyReportsAndDropsAStalledScan)
{
    hidScanner("USB 2D BarCode Scanner");
    ASSERT_EQ(Scan_detect(), 1);
    ASSERT_EQ(Scan_getKind(), SCAN_KIND_HID_2D);
    ASSERT_EQ(Scan_start(), 0);
    enableAndSettle();

    key(0, 0x1D);   // "z", then the scanner stalls: dropped after 500 ms
    usleep(900000);
    EXPECT_EQ(Scan_getStatus(), 0) << "a single empty report ends no scan";
    key(0, 0x12);   // "o"
    key(0, 0x0E);   // "k"
    report(0, 0);   // the second empty report in a row
    ASSERT_TRUE(waitStatus(1));
    EXPECT_STREQ(Scan_getBuffer(), "ok");
}

} // namespace
