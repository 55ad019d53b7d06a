// Script, journal and helpers shared by the simulated bank card programs (see cardsim.h).
#include "cardsim.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/os/sandbox.h"
#include "platform/qf/qf.h"

namespace {

// Text made only of blanks returns early, so the second search always finds a character and the
// length cannot underflow.
std::string trim(const std::string &s)
{
    size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos)
        return "";
    size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

}  // namespace

// Starts from the struct's defaults and overwrites just the keys the script names. A repeated key
// takes its last value, and an unknown key is skipped.
CardSimScript CardSim_readScript(const char *name)
{
    CardSimScript s;
    std::string path = std::string("/sim/") + name;
    FILE *f = Sandbox_fopen(path.c_str(), "r");
    if (!f)
        return s;
    char buf[512];
    while (fgets(buf, sizeof buf, f)) {
        std::string line = trim(buf);
        if (line.empty() || line[0] == '#')
            continue;
        // A key with no value has no space: find gives npos, substr then takes the whole line as
        // the key, and the value is empty.
        size_t sp = line.find(' ');
        std::string key = line.substr(0, sp);
        std::string value = sp == std::string::npos ? "" : trim(line.substr(sp + 1));
        if (key == "result") {
            // "decline 51 NO FUNDS" splits twice: result "decline", then code 51 and text "NO
            // FUNDS". With the code alone the text falls back to the default refusal.
            size_t sp2 = value.find(' ');
            s.result = value.substr(0, sp2);
            if (s.result == "decline") {
                std::string rest = sp2 == std::string::npos ? "" : trim(value.substr(sp2 + 1));
                size_t sp3 = rest.find(' ');
                s.declineCode = atoi(rest.substr(0, sp3).c_str());
                s.declineText = sp3 == std::string::npos ? "ОТКАЗ" : trim(rest.substr(sp3 + 1));
            }
        } else if (key == "limit") {
            s.limit = atoll(value.c_str());
        } else if (key == "merchant") {
            s.merchant = value;
        } else if (key == "card") {
            s.card = value;
        } else if (key == "slip") {
            s.slip = value;
        } else if (key == "delay") {
            s.delayMs = atoi(value.c_str());
        } else if (key == "keepalive") {
            s.keepaliveMs = atoi(value.c_str());
        } else if (key == "silent") {
            s.silent = atoi(value.c_str()) != 0;
        }
    }
    fclose(f);
    return s;
}

// With 10 digits or fewer, the first 6 and last 4 would together show the whole number, so
// everything becomes '*'. The length is kept in both cases.
std::string CardSim_mask(const std::string &card)
{
    if (card.size() <= 10)
        return std::string(card.size(), '*');
    return card.substr(0, 6) + std::string(card.size() - 10, '*') + card.substr(card.size() - 4);
}

void CardSim_journal(const char *name, const std::string &line)
{
    std::string path = std::string("/sim/") + name + ".journal";
    int fd = Sandbox_open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    // Text and line break go out in one write on an O_APPEND descriptor, so the entry lands at the
    // end of the journal as a unit.
    std::string l = line + "\n";
    if (write(fd, l.data(), l.size()) < 0) {
        // a journal line that cannot be written is lost; the operation's answer still goes out
    }
    // Pushes the entry to storage before the caller goes on to answer or kill itself.
    fsync(fd);
    close(fd);
}

// Gives one entry per line read; callers take the size plus one as their next sequence number.
std::vector<std::string> CardSim_readJournal(const char *name)
{
    std::vector<std::string> lines;
    std::string path = std::string("/sim/") + name + ".journal";
    FILE *f = Sandbox_fopen(path.c_str(), "r");
    if (!f)
        return lines;
    char buf[1024];
    while (fgets(buf, sizeof buf, f))
        lines.push_back(trim(buf));
    fclose(f);
    return lines;
}

std::string CardSim_field(const std::string &line, const char *key)
{
    // The leading space makes the key match as a whole word: " id=" does not match inside "paid=".
    // In "sale 1500 ref=000003 rrn=1" the key "ref" yields "000003", ending at the next space.
    std::string k = std::string(" ") + key + "=";
    size_t p = line.find(k);
    if (p == std::string::npos)
        return "";
    p += k.size();
    size_t e = line.find(' ', p);
    return line.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

int CardSim_writeFile(const char *path, const std::string &content)
{
    return Sandbox_writeFileAtomic(path, content.data(), content.size(), 0600);
}

std::string CardSim_bitmap(int width, int height)
{
    // BMP rows are padded to 4 bytes: width 200 gives 231 / 32 = 7 words, 28 bytes. The pixels
    // follow 62 bytes of headers: 14 file, 40 info and 8 palette.
    size_t stride = ((size_t)width + 31) / 32 * 4;
    size_t image = stride * (size_t)height;
    std::string b(62 + image, '\0');
    // Stores the low byte first, as BMP requires, whatever the byte order of the host.
    auto le32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++)
            b[at + i] = (char)((v >> (8 * i)) & 0xFF);
    };
    b[0] = 'B';
    b[1] = 'M';
    le32(2, (uint32_t)b.size());
    le32(10, 62);
    le32(14, 40);
    le32(18, (uint32_t)width);
    le32(22, (uint32_t)height);
    b[26] = 1;
    b[28] = 1;
    le32(34, (uint32_t)image);
    // palette: colour 0 white, colour 1 black
    b[54] = b[55] = b[56] = (char)0xFF;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            bool on = y == 0 || y == height - 1 || x == 0 || x == width - 1 || (y % 4 == 1 && x % 8 < 5);
            // The leftmost dot is the highest bit: x = 10 sets 0x20 in byte 1 of the row.
            if (on)
                b[62 + (size_t)y * stride + (size_t)x / 8] |= (char)(0x80 >> (x % 8));
        }
    return b;
}

// Collects the references of approved cancellations first, then walks the journal from the newest
// entry back, so a cancelled operation is passed over. *line is written only when true is
// returned.
bool CardSim_findApproved(const char *name, const std::string &ref, long long amount, std::string *line)
{
    std::vector<std::string> j = CardSim_readJournal(name);
    std::vector<std::string> cancelled;
    for (const std::string &l : j)
        if (l.rfind("cancel ", 0) == 0 && CardSim_field(l, "status") == "approved")
            cancelled.push_back(CardSim_field(l, "orig"));
    for (size_t i = j.size(); i-- > 0;) {
        const std::string &l = j[i];
        if ((l.rfind("sale ", 0) != 0 && l.rfind("refund ", 0) != 0) || CardSim_field(l, "status") != "approved")
            continue;
        std::string r = CardSim_field(l, "ref");
        bool gone = false;
        for (const std::string &c : cancelled)
            gone = gone || c == r;
        if (gone)
            continue;
        // The amount is the second word: in "sale 1500 ref=..." the spaces are at 4 and 9, giving
        // "1500".
        size_t sp = l.find(' ');
        std::string sum = l.substr(sp + 1, l.find(' ', sp + 1) - sp - 1);
        // A given reference decides alone and the amount is ignored. Without one, an amount below
        // -1 matches nothing, as CardSim_kopecks never returns less than -1.
        if (ref.empty() ? CardSim_kopecks(sum) == amount : r == ref) {
            *line = l;
            return true;
        }
    }
    return false;
}

long long CardSim_kopecks(const std::string &text)
{
    // Fifteen digits always fit in a long long, so atoll cannot overflow.
    if (text.empty() || text.size() > 15)
        return -1;
    for (char c : text)
        if (c < '0' || c > '9')
            return -1;
    return atoll(text.c_str());
}

void CardSim_sleepMs(int ms)
{
    if (ms <= 0)
        return;
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    // nanosleep stores the time left in ts when a signal interrupts it, so the loop sleeps only
    // the remainder.
    while (nanosleep(&ts, &ts) != 0) {
    }
}

std::string CardSim_toCp866(const std::string &cp1251)
{
    std::string s = cp1251;
    if (!s.empty())
        QFCommand::CP1251toCP866(&s[0], s.size());
    return s;
}
