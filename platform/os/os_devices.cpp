// Devices of the simulated terminal: the scanner, the battery, the magnetic-stripe reader and the
// contactless reader, each fed from a file or FIFO of the sandbox (see os_devices.h).
#include "platform/os/os_devices.h"
#include "platform/os/os.h"
#include "platform/os/sandbox.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A line source: a FIFO (kept open for writing too, so that it never reports an end while no
// writer is attached) or a plain file read to its end.
struct LineSource {
    // Read end, -1 while closed; takeLine refuses to work on -1.
    int fd = -1;
    // Write end held by this same process. It stays -1 for a plain file, which is how takeLine
    // tells the two kinds apart.
    int keepFd = -1;
    // Bytes read but not yet handed out. It can hold several lines and an unfinished last one, and
    // is kept from call to call.
    std::string pending;

    // Drops any earlier state first. Without makeFifo a missing path is a failure, which is how
    // OsMsrOpen learns that the terminal has no reader; an existing plain file is accepted either
    // way.
    bool open(const char *terminalPath, bool makeFifo)
    {
        close();
        char path[SANDBOX_PATH_MAX];
        if (!Sandbox_path(terminalPath, path, sizeof path))
            return false;
        struct stat st;
        if (stat(path, &st) != 0) {
            if (!makeFifo)
                return false;
            Sandbox_mkdirs("/sim");
            // EEXIST means another process made the path since the stat above. The second stat
            // then fills st for whatever is there now, as the S_ISFIFO test below needs it.
            if (mkfifo(path, 0600) != 0 && errno != EEXIST)
                return false;
            if (stat(path, &st) != 0)
                return false;
        }
        // O_NONBLOCK lets a FIFO open with no writer attached, and makes the read in drain return
        // instead of waiting once the FIFO is empty.
        fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return false;
        // This has to come after the read end is open: a non-blocking open for writing fails on a
        // FIFO that nobody reads.
        if (S_ISFIFO(st.st_mode))
            keepFd = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return true;
    }

    void close()
    {
        if (fd >= 0)
            ::close(fd);
        if (keepFd >= 0)
            ::close(keepFd);
        fd = keepFd = -1;
        pending.clear();
    }

    // Takes in what can be read now.
    void drain()
    {
        char buf[512];
        for (;;) {
            ssize_t n = read(fd, buf, sizeof buf);
            // Zero is the end of a plain file, a negative count usually an empty FIFO; both just
            // end this round, and what was read before stays in pending.
            if (n <= 0)
                break;
            pending.append(buf, (size_t)n);
        }
    }

    bool hasLine() const { return pending.find('\n') != std::string::npos; }

    // The next line with its LF into line; false when none is complete within timeoutMs.
    bool takeLine(std::string &line, int timeoutMs)
    {
        if (fd < 0)
            return false;
        uint32_t start = OsGetTickCount();
        for (;;) {
            // Reading comes before the time check, so a timeoutMs of 0 still takes one look at the
            // source. OsMsrRead depends on that.
            drain();
            size_t lf = pending.find('\n');
            if (lf != std::string::npos) {
                // With "A\nB\n" pending this hands out "A\n" and leaves "B\n" for the next call,
                // which then succeeds without new input.
                line = pending.substr(0, lf + 1);
                pending.erase(0, lf + 1);
                return true;
            }
            int left = timeoutMs - (int)(OsGetTickCount() - start);
            if (left <= 0)
                return false;
            pollfd p = {fd, POLLIN, 0};
            // Waits in slices of at most 50 ms. A signal is no failure: the loop turns again and
            // works out the time left from start.
            if (poll(&p, 1, left < 50 ? left : 50) < 0 && errno != EINTR)
                return false;
            // poll reports a plain file as readable even at its end, so without this pause the
            // loop would spin until the time is up.
            if (keepFd < 0)
                OsSleep(left < 20 ? left : 20);   // a plain file at its end: look again later
        }
    }
};

// Lines of a small file of the sandbox; false when it cannot be read.
bool readLines(const char *terminalPath, std::string &text)
{
    FILE *f = Sandbox_fopen(terminalPath, "r");
    if (!f)
        return false;
    char buf[1024];
    size_t n;
    // Cleared only once the file is open, so a failed call leaves text as it was. An empty file
    // counts as read and gives an empty text.
    text.clear();
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    fclose(f);
    return true;
}

// Hex text into out (at most max bytes); the number of bytes.
size_t fromHex(const char *hex, uint8_t *out, size_t max)
{
    size_t n = 0;
    // Stops at the first pair that is not two hex digits, so an odd last digit is dropped: "04A1B"
    // gives 04 A1 and returns 2. Bytes of out past the count are not touched and keep the caller's
    // defaults.
    while (n < max && isxdigit((unsigned char)hex[0]) && isxdigit((unsigned char)hex[1])) {
        char b[3] = {hex[0], hex[1], 0};
        out[n++] = (uint8_t)strtoul(b, nullptr, 16);
        hex += 2;
    }
    return n;
}

} // namespace

// ---- barcode scanner --------------------------------------------------------------------------

namespace {
// Shared by the three scanner calls without a lock, so they have to stay on one thread.
LineSource g_scan;
bool g_scanOpen = false;
} // namespace

int OsScanOpen()
{
    // A repeated open succeeds without reopening, which keeps scans that are already pending.
    if (g_scanOpen)
        return 0;
    if (!g_scan.open("/sim/scanner", true))
        return OS_ERR_DEV_NOT_FOUND;
    g_scanOpen = true;
    return 0;
}

int OsScanRead(char *buf, int size, int timeoutMs)
{
    if (!g_scanOpen)
        return OS_ERR_DEV_NOT_OPEN;
    if (!buf || size <= 0)
        return OS_ERR_DEV_BAD_ARGS;
    std::string line;
    if (!g_scan.takeLine(line, timeoutMs))
        return 0;
    // takeLine has already removed the whole line, so bytes beyond size are not kept for the next
    // call: a 20-byte line read with size 8 gives 8 bytes and the next call starts at the next
    // scan.
    int n = (int)line.size() < size ? (int)line.size() : size;
    memcpy(buf, line.data(), (size_t)n);
    return n;
}

void OsScanClose()
{
    g_scan.close();
    g_scanOpen = false;
}

int OsHidGetRawName(int fd, char *name, size_t size)
{
    if (!name || size == 0)
        return -1;
    // Emptied first, so that name is a valid empty string on the failure return below.
    name[0] = 0;
    char buf[256] = {};
    if (fd >= 0 && ioctl(fd, HIDIOCGRAWNAME(sizeof buf), buf) >= 0) {
        buf[sizeof buf - 1] = 0;
        snprintf(name, size, "%s", buf);
        return 0;
    }
    std::string text;
    if (!readLines("/sim/hidraw0_name", text))
        return -1;
    // Without a line end, end is npos and substr takes the whole text.
    size_t end = text.find_first_of("\r\n");
    snprintf(name, size, "%s", text.substr(0, end).c_str());
    return 0;
}

// ---- battery ----------------------------------------------------------------------------------

namespace {

// State of the power supply as one read of the file gives it. The defaults stand for a missing
// file: OsCheckBattery then gives 6 and OsCheckPowerSupply 2.
struct BatterySim {
    int percent = 100;
    int charging = 2;
    int level = -2;          // -2: from the percent
    bool bms = false;
    int remaining = 0, full = 0;
};

BatterySim readBattery()
{
    BatterySim b;
    std::string text;
    if (!readLines("/sim/battery", text))
        return b;
    // Once the file exists, external power has to be stated: a first line of just "55", or one
    // that does not parse, means running on battery.
    b.charging = 0;
    size_t pos = 0;
    bool first = true;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        int a = 0, c = 0;
        // The first line is used up as the percent line even when it does not parse, so a "bms" or
        // "level" line counts only from the second line on.
        if (first) {
            first = false;
            if (sscanf(line.c_str(), "%d %d", &a, &c) >= 1) {
                // Clamped to 0-100: "120 1" becomes 100 percent, charging.
                b.percent = a < 0 ? 0 : (a > 100 ? 100 : a);
                b.charging = c;
            }
        } else if (sscanf(line.c_str(), "bms %d %d", &a, &c) == 2) {
            b.bms = true;
            b.remaining = a;
            b.full = c;
        } else if (sscanf(line.c_str(), "level %d", &a) == 1) {
            b.level = a;
        }
    }
    return b;
}

} // namespace

int OsCheckBattery()
{
    BatterySim b = readBattery();
    // A level from the file wins over the percent. -2 marks "not given" because -1 is itself a
    // result, the unknown level.
    if (b.level != -2)
        return b.level;
    // Both conditions are needed: 100 percent while still charging falls through to 4. The bands
    // below include their lower bound, so 10 gives 1, 30 gives 2, 60 gives 3 and 90 gives 4.
    if (b.charging == 2 && b.percent >= 100)
        return 6;
    if (b.percent < 10)
        return 0;
    if (b.percent < 30)
        return 1;
    if (b.percent < 60)
        return 2;
    if (b.percent < 90)
        return 3;
    return 4;
}

int OsCheckPowerSupply()
{
    int c = readBattery().charging;
    // Any other number in the file, say 7, counts as running on battery.
    return c == 1 || c == 2 ? c : 0;
}

int OsCheckBMSMode(int *remaining, int *full)
{
    BatterySim b = readBattery();
    if (!b.bms)
        return -1;
    if (remaining)
        *remaining = b.remaining;
    if (full)
        *full = b.full;
    return 0;
}

// ---- magnetic-stripe reader ---------------------------------------------------------------------

namespace {
LineSource g_msr;
bool g_msrOpen = false;

void fillTrack(OsMsrTrack *t, const std::string &field)
{
    memset(t, 0, sizeof *t);
    if (!field.empty() && field[0] == '!') {
        t->status = atoi(field.c_str() + 1);
        // "!0", a bare "!" and "!x" all come out of atoi as 0, which would mean a good read, so
        // they become -1.
        if (t->status == 0)
            t->status = -1;
        return;
    }
    // Text over 256 bytes is cut. The data has no terminator when it fills the array, so readers
    // must go by length.
    size_t n = field.size() < sizeof t->data ? field.size() : sizeof t->data;
    memcpy(t->data, field.data(), n);
    t->length = (int32_t)n;
}
} // namespace

int OsMsrOpen()
{
    if (g_msrOpen)
        return 0;
    if (!g_msr.open("/sim/msr", false))
        return OS_ERR_DEV_NOT_FOUND;
    g_msrOpen = true;
    return 0;
}

int OsMsrSwiped()
{
    if (!g_msrOpen)
        return OS_ERR_DEV_NOT_OPEN;
    g_msr.drain();
    // Only looks: the line stays pending for OsMsrRead. A line still without its LF does not count
    // as a swipe.
    return g_msr.hasLine() ? 1 : 0;
}

int OsMsrRead(OsMsrTrack *track1, OsMsrTrack *track2, OsMsrTrack *track3)
{
    if (!g_msrOpen)
        return OS_ERR_DEV_NOT_OPEN;
    if (!track1 || !track2 || !track3)
        return OS_ERR_DEV_BAD_ARGS;
    std::string line;
    if (!g_msr.takeLine(line, 0))
        return OS_ERR_DEV_NO_DATA;
    // Strips LF and CR so that they do not end up in the last track.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    int err = 0;
    // "ERR 0" is turned into OS_ERR_DEV_NO_DATA, since 0 would report success. The three records
    // are still untouched at this point.
    if (sscanf(line.c_str(), "ERR %d", &err) == 1)
        return err ? err : OS_ERR_DEV_NO_DATA;
    OsMsrTrack *tracks[3] = {track1, track2, track3};
    size_t pos = 0;
    // For "T1|T2" (5 bytes) the bar at 2 gives "T1" and pos 3; the next search finds no bar, gives
    // "T2" and sets pos to 6; the third turn sees 6 > 5 and marks the track unread. "T1|T2|"
    // instead ends with pos 6 on a size of 6: an empty third track with status 0.
    for (int i = 0; i < 3; i++) {
        size_t bar = line.find('|', pos);
        std::string field;
        if (pos <= line.size())
            field = line.substr(pos, bar == std::string::npos ? std::string::npos : bar - pos);
        if (pos > line.size())
            field = "!-1";   // no field: the track was not read
        fillTrack(tracks[i], field);
        pos = bar == std::string::npos ? line.size() + 1 : bar + 1;
    }
    return 0;
}

void OsMsrReset()
{
    if (!g_msrOpen)
        return;
    // Reads in what still waits in the FIFO first; clearing pending alone would let those swipes
    // turn up later.
    g_msr.drain();
    g_msr.pending.clear();
}

void OsMsrClose()
{
    g_msr.close();
    g_msrOpen = false;
}

// ---- contactless reader ------------------------------------------------------------------------

namespace {

// The card as one call sees it. It is built anew from the file by each call that needs it, so an
// edit of the file between two calls takes effect at once.
struct PiccCard {
    uint8_t uid[16] = {};
    int type = 4;
    // Indexed by sector, then 0 for key A and 1 for key B. It has no initial value here; readCard
    // fills it.
    uint8_t keys[16][2][6];
    uint8_t blocks[64][16] = {};
    bool blockSet[64] = {};
    int openResult = 0;
    bool present = false;   // a card is in the field (the file has its "uid")
    std::string text;       // the file as read
};

bool g_piccOpen = false;
// Sector authenticated last, -1 for none. It is the only card state kept between calls.
int g_authSector = -1;

bool readCard(PiccCard &c)
{
    // Comes before the file is read, so sectors without a "key" line keep the default key.
    memset(c.keys, 0xFF, sizeof c.keys);
    if (!readLines("/sim/picc", c.text))
        return false;
    size_t pos = 0;
    while (pos < c.text.size()) {
        size_t end = c.text.find('\n', pos);
        std::string line =
            c.text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? c.text.size() : end + 1;
        char hex[80] = {};
        char kt = 0;
        int n = 0;
        if (sscanf(line.c_str(), "uid %70s", hex) == 1) {
            // A short UID leaves the remaining bytes zero; OsMifareAuthority compares all 16.
            fromHex(hex, c.uid, sizeof c.uid);
            c.present = true;
        }
        else if (sscanf(line.c_str(), "type %d", &n) == 1)
            c.type = n;
        else if (sscanf(line.c_str(), "open_result %d", &n) == 1)
            c.openResult = n;
        else if (sscanf(line.c_str(), "key %d %c %70s", &n, &kt, hex) == 3 && n >= 0 && n < 16 &&
                 (kt == 'A' || kt == 'B'))
            fromHex(hex, c.keys[n][kt == 'B'], 6);
        else if (sscanf(line.c_str(), "block %d %70s", &n, hex) == 2 && n >= 0 && n < 64) {
            fromHex(hex, c.blocks[n], 16);
            c.blockSet[n] = true;
        }
    }
    return true;
}

// Rewrites the card file with block n changed.
bool writeBlock(PiccCard &c, int n, const uint8_t data[16])
{
    std::string out;
    size_t pos = 0;
    while (pos < c.text.size()) {
        size_t end = c.text.find('\n', pos);
        std::string line =
            c.text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? c.text.size() : end + 1;
        int k = -1;
        char hex[80];
        // Drops the old line of this block. The new one goes to the end of the file, and all other
        // lines keep their order.
        if (sscanf(line.c_str(), "block %d %70s", &k, hex) == 2 && k == n)
            continue;
        out += line + "\n";
    }
    char line[64];
    // The longest line, "block 63 " with 32 hex digits, takes 41 characters, so it fits.
    int len = snprintf(line, sizeof line, "block %d ", n);
    for (int i = 0; i < 16; i++)
        len += snprintf(line + len, sizeof line - (size_t)len, "%02X", data[i]);
    out += std::string(line) + "\n";
    return Sandbox_writeFileAtomic("/sim/picc", out.data(), out.size(), 0644) == 0;
}

} // namespace

int OsPiccOpen()
{
    PiccCard c;
    // Only the file has to be there; a card in the field is not needed to open the reader.
    if (!readCard(c))
        return OS_ERR_DEV_NOT_FOUND;   // the terminal has no contactless reader
    if (c.openResult != 0)
        return c.openResult;
    g_piccOpen = true;
    g_authSector = -1;
    return 0;
}

void OsPiccClose()
{
    g_piccOpen = false;
    g_authSector = -1;
}

int OsPiccPoll(uint8_t *cardType)
{
    if (!g_piccOpen)
        return OS_ERR_DEV_NOT_OPEN;
    if (!cardType)
        return OS_ERR_DEV_BAD_ARGS;
    PiccCard c;
    if (!readCard(c) || !c.present)
        return OS_ERR_PICC_NO_CARD;
    *cardType = (uint8_t)c.type;
    // A successful poll ends the authentication, so OsMifareAuthority must be called again before
    // the next block access.
    g_authSector = -1;
    return 0;
}

int OsPiccAntiSel(uint8_t cardType, uint8_t uid[16])
{
    if (!g_piccOpen)
        return OS_ERR_DEV_NOT_OPEN;
    PiccCard c;
    if (!uid)
        return OS_ERR_DEV_BAD_ARGS;
    // The type is compared as a byte because OsPiccPoll hands it out cut to a byte.
    if (!readCard(c) || !c.present || cardType != (uint8_t)c.type)
        return OS_ERR_PICC_NO_CARD;
    memcpy(uid, c.uid, 16);
    return 0;
}

int OsMifareAuthority(const uint8_t uid[16], int blockNo, char keyType, const uint8_t key[6])
{
    // Cleared before any check, so a failed attempt also ends an earlier authentication.
    g_authSector = -1;
    if (!g_piccOpen)
        return OS_ERR_DEV_NOT_OPEN;
    if (!uid || !key || blockNo < 0 || blockNo > 63)
        return OS_ERR_DEV_BAD_ARGS;
    PiccCard c;
    if (!readCard(c) || !c.present || memcmp(uid, c.uid, 16) != 0)
        return OS_ERR_PICC_NO_CARD;
    // Four blocks make a sector: block 37 is checked against the keys of sector 9.
    if (memcmp(key, c.keys[blockNo / 4][keyType == 'B'], 6) != 0)
        return OS_ERR_PICC_AUTH;
    g_authSector = blockNo / 4;
    return 0;
}

int OsMifareOperate(char op, int blockNo, uint8_t data[16])
{
    if (!g_piccOpen)
        return OS_ERR_DEV_NOT_OPEN;
    if (!data || blockNo < 0 || blockNo > 63 || (op != 'R' && op != 'W'))
        return OS_ERR_DEV_BAD_ARGS;
    // After authenticating with block 37, blocks 36 to 39 pass here and block 40 (sector 10) is
    // refused.
    if (g_authSector != blockNo / 4)
        return OS_ERR_PICC_NOT_AUTH;
    // Read again for each operation, so a card taken away after authentication is noticed.
    PiccCard c;
    if (!readCard(c) || !c.present)
        return OS_ERR_PICC_NO_CARD;
    if (op == 'R') {
        memcpy(data, c.blocks[blockNo], 16);
        return 0;
    }
    return writeBlock(c, blockNo, data) ? 0 : OS_ERR_PICC_NO_CARD;
}
