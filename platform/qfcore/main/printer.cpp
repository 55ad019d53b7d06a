// The register's printer: the paper tape "sim/tape.txt" (UTF-8, appended) and bitmaps drawn on
// it in characters; and the service log, shared with the client library ("qfserver.log").
#include "core.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <qrencode.h>
#include <unistd.h>
#include <vector>

#include "platform/os/sandbox.h"
#include "platform/qf/qftext.h"

namespace {

const char *const kTapePath = "/sim/tape.txt";
// The paper runs out on a real printer; here the tape is rotated at this size into "tape.txt.1".
const off_t TAPE_ROTATE_BYTES = 4 * 1024 * 1024;

void append(const std::string &utf8)
{
    if (utf8.empty())
        return;
    int fd = Sandbox_open(kTapePath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0 && errno == ENOENT) {
        Sandbox_mkdirs("/sim");
        fd = Sandbox_open(kTapePath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    if (fd < 0)
        return;
    ssize_t w = write(fd, utf8.data(), utf8.size());
    (void)w;
    Sandbox_rotateAt(kTapePath, fd, TAPE_ROTATE_BYTES);
    close(fd);
}

uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

// Draws a picture of w x rows dots on the tape: a title line "[ИЗОБРАЖЕНИЕ WxH]", then one
// character for scale x 2*scale dots ("#" when any is black), at most 40 characters a line.
void drawDots(int w, int rows, const std::function<bool(int, int)> &dot)
{
    int scale = (w + 39) / 40;
    if (scale < 1)
        scale = 1;
    std::string out = "[ИЗОБРАЖЕНИЕ " + std::to_string(w) + "x" + std::to_string(rows) + "]\n";
    std::string pic;
    for (int y = 0; y < rows; y += 2 * scale) {
        for (int x = 0; x < w; x += scale) {
            bool any = false;
            for (int yy = y; yy < y + 2 * scale && yy < rows && !any; yy++)
                for (int xx = x; xx < x + scale && xx < w && !any; xx++)
                    any = dot(xx, yy);
            pic += any ? "#" : " ";
        }
        while (!pic.empty() && pic.back() == ' ')
            pic.pop_back();
        pic += "\n";
    }
    Tape_writeCp1251(out);
    append(pic);
}

}  // namespace

void Tape_writeCp1251(const std::string &text)
{
    std::string out;
    QfText_cp1251ToUtf8(text.data(), text.size(), out);
    append(out);
}

void Tape_writeRaw(const uint8_t *bytes, size_t len)
{
    // Printer data: CP866 text; line feeds kept, ESC and the byte after it (printer commands)
    // and other control bytes left off the paper.
    std::string text;
    for (size_t i = 0; i < len; i++) {
        uint8_t c = bytes[i];
        if (c == 0x1B) {
            i++;
            continue;
        }
        if (c < 0x20 && c != '\n' && c != '\t')
            continue;
        text += (char)c;
    }
    std::string out;
    QfText_cp866ToUtf8(text.data(), text.size(), out);
    append(out);
}

int Tape_printBitmap(const char *terminalPath)
{
    FILE *f = Sandbox_fopen(terminalPath, "rb");
    if (!f)
        return -1;
    std::vector<uint8_t> b;
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && b.size() < (4u << 20))
        b.insert(b.end(), buf, buf + n);
    fclose(f);
    if (b.size() < 62 || b[0] != 'B' || b[1] != 'M')
        return -1;
    uint32_t off = le32(&b[10]);
    int32_t w = (int32_t)le32(&b[18]), h = (int32_t)le32(&b[22]);
    int bpp = b[28] | b[29] << 8;
    if (bpp != 1 || w <= 0 || w > 4096 || h == 0 || h > 4096 || h < -4096)
        return -1;
    bool bottomUp = h > 0;
    int rows = bottomUp ? h : -h;
    size_t stride = ((size_t)w + 31) / 32 * 4;
    // Colour 1 is black when the palette says so (our header bitmaps: 0 white, 1 black).
    bool oneIsBlack = b.size() >= 62 && b[58] == 0 && b[59] == 0 && b[60] == 0;
    auto dot = [&](int x, int y) -> bool {
        int r = bottomUp ? rows - 1 - y : y;
        size_t p = off + (size_t)r * stride + (size_t)x / 8;
        if (p >= b.size())
            return false;   // a short last row: no dots
        bool bit = (b[p] >> (7 - x % 8)) & 1;
        return oneIsBlack ? bit : !bit;
    };
    drawDots(w, rows, dot);
    return 0;
}

std::string Tape_receiptQrText(const FnDoc &d, const std::string &fnSerial)
{
    // t=YYYYMMDDTHHMM&s=RUB.KK&fn=FN&i=FD&fp=FP&n=receipt kind
    const std::string &dt = d.dateTime;   // "DDMMYYHHMM"
    std::string t = dt.size() == 10 ? "20" + dt.substr(4, 2) + dt.substr(2, 2) + dt.substr(0, 2) + "T" +
                                          dt.substr(6, 4)
                                    : std::string();
    char sum[32];
    snprintf(sum, sizeof sum, "%lld.%02lld", (long long)(d.sum / 100), (long long)(d.sum % 100));
    return "t=" + t + "&s=" + sum + "&fn=" + fnSerial + "&i=" + std::to_string(d.number) +
           "&fp=" + std::to_string(d.sign) + "&n=" + std::to_string(d.kind);
}

int Tape_printQr(const std::string &text)
{
    QRcode *qr = QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_L);
    if (!qr)
        return -1;
    int n = qr->width;
    // one module a dot across and two down: one tape character a module
    drawDots(n, 2 * n, [&](int x, int y) { return (qr->data[(y / 2) * n + x] & 1) != 0; });
    QRcode_free(qr);
    return 0;
}

void Core_log(const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    if (n >= (int)sizeof buf)
        n = (int)sizeof buf - 1;
    std::string line = std::string("qfcore: ") + buf;
    QFInterface::Log(line.c_str(), (int)line.size(), 20);
}
