// The controller's firmware channel as the bypass exchange reaches it: the service monitor
// (XOFF gives the prompt '>', 'Q' is echoed), the update mode (' ' answers "C" twice) and a
// YMODEM receiver (header block 0, 1024- or 128-byte blocks with CRC, EOT, the empty block 0).
// A completed transfer raises the build number and leaves the controller in the 0x44 state
// that the service mode clears, as after a real update.
#include "core.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/qf/qf.h"

namespace {

enum { IDLE, MONITOR, UPDATE };
int g_mode = IDLE;
std::vector<uint8_t> g_in;
unsigned g_expectBlock = 0;
bool g_haveHeader = false;
size_t g_size = 0, g_received = 0;

uint16_t crcXmodem(const uint8_t *p, size_t n)
{
    uint16_t crc = 0;
    for (size_t i = 0; i < n; i++) {
        crc ^= (uint16_t)(p[i] << 8);
        for (int b = 0; b < 8; b++)
            crc = (crc & 0x8000) ? (uint16_t)((crc << 1) ^ 0x1021) : (uint16_t)(crc << 1);
    }
    return crc;
}

std::string chunk(const char *s) { return std::string(s); }

void finishUpdate(std::vector<std::string> &out)
{
    // new build: the last three digits of the version, plus one
    std::string &v = g_core.fwVersion;
    int build = 0;
    if (v.size() > 3)
        build = atoi(v.c_str() + v.size() - 3);
    char b[8];
    snprintf(b, sizeof b, "%03d", (build + 1) % 1000);
    if (v.size() > 3)
        v = v.substr(0, v.size() - 3) + b;
    g_core.fwSub = 0x02 | 0x04;
    Store_save();
    char text[128];
    snprintf(text, sizeof text, "\x06\r\nFIRMWARE %s INSTALLED (%zu BYTES)\r\n", v.c_str(), g_received);
    out.push_back(text);
    Core_log("firmware update done: %s, %zu bytes", v.c_str(), g_received);
    g_mode = IDLE;
    g_haveHeader = false;
}

// Consumes whole blocks from the input; needs more bytes: stops.
void updateInput(std::vector<std::string> &out)
{
    while (!g_in.empty()) {
        uint8_t c = g_in[0];
        if (c == 0x04) {   // EOT
            g_in.erase(g_in.begin());
            out.push_back("\x06" "C");
            g_expectBlock = 0;
            continue;
        }
        if (c != 0x01 && c != 0x02) {
            g_in.erase(g_in.begin());   // stray byte
            continue;
        }
        size_t dataLen = c == 0x01 ? 128 : 1024, total = 3 + dataLen + 2;
        if (g_in.size() < total)
            return;
        const uint8_t *blk = g_in.data();
        uint16_t crc = (uint16_t)(blk[3 + dataLen] << 8 | blk[4 + dataLen]);
        bool ok = (uint8_t)(blk[1] ^ blk[2]) == 0xFF && crcXmodem(blk + 3, dataLen) == crc;
        unsigned n = blk[1];
        std::vector<uint8_t> data(blk + 3, blk + 3 + dataLen);
        g_in.erase(g_in.begin(), g_in.begin() + (long)total);
        if (!ok) {
            out.push_back("\x15");
            continue;
        }
        if (n == 0 && !g_haveHeader) {
            // header: "name\0size ..."
            const char *name = (const char *)data.data();
            size_t nl = strnlen(name, dataLen);
            g_size = nl + 1 < dataLen ? strtoul(name + nl + 1, nullptr, 10) : 0;
            g_haveHeader = true;
            g_received = 0;
            g_expectBlock = 1;
            out.push_back("\x06" "C");
        } else if (n == 0 && g_haveHeader && data[0] == 0) {
            finishUpdate(out);
        } else if ((n & 0xFF) == (g_expectBlock & 0xFF)) {
            size_t take = g_size ? (g_size - g_received < dataLen ? g_size - g_received : dataLen) : dataLen;
            g_received += take;
            g_expectBlock++;
            out.push_back("\x06");
        } else if ((n & 0xFF) == ((g_expectBlock - 1) & 0xFF)) {
            out.push_back("\x06");   // a repeated block
        } else {
            out.push_back("\x15");
        }
    }
}

}  // namespace

// Raw bytes from the program; the chunks to answer, each one read of the other side.
std::vector<std::string> Bypass_input(const uint8_t *bytes, size_t len)
{
    std::vector<std::string> out;
    if (g_mode == UPDATE) {
        g_in.insert(g_in.end(), bytes, bytes + len);
        updateInput(out);
        return out;
    }
    for (size_t i = 0; i < len; i++) {
        switch (bytes[i]) {
        case 0x13:
            g_mode = MONITOR;
            out.push_back(chunk("\r\nKFN MONITOR\r\n>"));
            break;
        case 'Q':
            out.push_back(chunk("Q"));
            break;
        case ' ':
            g_mode = UPDATE;
            g_in.clear();
            g_haveHeader = false;
            out.push_back(chunk("C"));
            out.push_back(chunk("C"));
            g_in.insert(g_in.end(), bytes + i + 1, bytes + len);
            updateInput(out);
            return out;
        default:
            break;
        }
    }
    return out;
}
