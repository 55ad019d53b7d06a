// Images of the simulated GUI toolkit, kept as data: file bytes (with the size of BMP and PNG
// files), built-in icon numbers and 1-bit bitmaps, which can be written out as PNG files.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "platform/ig/ig.h"
#include "platform/os/sandbox.h"

namespace {

// CreateFromFile tests this limit before each append, so a longer file is cut off near it instead
// of being refused.
enum { IMAGE_FILE_MAX = 16 * 1024 * 1024 };

// The top byte is cast before its shift because a value of 0x80 or more, moved up by 24 bits,
// would not fit a signed int.
uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// Width and height of BMP and PNG data (0 when not recognised). The sizes come from outside
// (forms carry images), so each is checked in range before anything is computed from it.
void sizeOf(const std::vector<uint8_t> &d, uint16_t *w, uint16_t *h)
{
    *w = *h = 0;
    // The 26 bytes asked for cover the last one read here, d[25], the top byte of the height.
    if (d.size() >= 26 && d[0] == 'B' && d[1] == 'M') {
        const int32_t bw = (int32_t)le32(&d[18]), bh = (int32_t)le32(&d[22]);
        // A negative height is a top-down bitmap; INT32_MIN has no positive counterpart.
        if (bw > 0 && bw <= 0xFFFF && bh >= -0xFFFF && bh <= 0xFFFF) {
            *w = (uint16_t)bw;
            *h = (uint16_t)(bh < 0 ? -bh : bh);
        }
    } else if (d.size() >= 24 && memcmp(d.data(), "\x89PNG\r\n\x1a\n", 8) == 0 &&
               memcmp(&d[12], "IHDR", 4) == 0) {
        // The output fields hold 16 bits, so a size above 65535 on either side leaves both at 0
        // rather than wrapping.
        uint32_t pw = be32(&d[16]), ph = be32(&d[20]);
        if (pw <= 0xFFFF && ph <= 0xFFFF) {
            *w = (uint16_t)pw;
            *h = (uint16_t)ph;
        }
    }
}

// Table-driven CRC-32. The value is inverted on entry and again on return, so an earlier result
// passed as crc continues that sum over further bytes.
uint32_t crc32Of(const uint8_t *p, size_t n, uint32_t crc = 0)
{
    static uint32_t table[256];
    // Entry 0 works out as 0 even in a filled table, so entry 1 is the one that shows whether the
    // table has been built.
    if (!table[1])
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
    crc = ~crc;
    for (size_t i = 0; i < n; i++)
        crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

void putBe32(std::vector<uint8_t> &out, uint32_t v)
{
    out.push_back((uint8_t)(v >> 24));
    out.push_back((uint8_t)(v >> 16));
    out.push_back((uint8_t)(v >> 8));
    out.push_back((uint8_t)v);
}

// Appends one PNG chunk. The length counts the body alone, while the CRC covers type and body,
// hence the joined buffer. A 13-byte IHDR body adds 4 + 4 + 13 + 4 = 25 bytes to out.
void chunk(std::vector<uint8_t> &out, const char *type, const std::vector<uint8_t> &body)
{
    putBe32(out, (uint32_t)body.size());
    std::vector<uint8_t> tb(type, type + 4);
    tb.insert(tb.end(), body.begin(), body.end());
    out.insert(out.end(), tb.begin(), tb.end());
    putBe32(out, crc32Of(tb.data(), tb.size()));
}

// zlib stream of stored (uncompressed) deflate blocks.
std::vector<uint8_t> zlibStored(const std::vector<uint8_t> &raw)
{
    std::vector<uint8_t> z = {0x78, 0x01};
    size_t pos = 0;
    // The test comes last so that empty input still yields one block, marked final, which a
    // deflate stream needs.
    do {
        // A stored block has a 16-bit length, so 70000 bytes become blocks of 65535 and 4465. The
        // length goes out low byte first, followed by its complement: 4465 is 0x1171, written 71
        // 11 8E EE.
        size_t n = raw.size() - pos > 65535 ? 65535 : raw.size() - pos;
        const bool last = pos + n == raw.size();
        z.push_back(last ? 1 : 0);
        z.push_back((uint8_t)n);
        z.push_back((uint8_t)(n >> 8));
        z.push_back((uint8_t)~n);
        z.push_back((uint8_t)(~n >> 8));
        z.insert(z.end(), raw.begin() + (long)pos, raw.begin() + (long)(pos + n));
        pos += n;
    } while (pos < raw.size());
    // Adler-32 of the uncompressed bytes. Reducing at each step keeps both sums below 65521, so
    // they pack into the two halves of one word, which zlib stores big-endian.
    uint32_t a = 1, b = 0;
    for (uint8_t c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    putBe32(z, b << 16 | a);
    return z;
}

} // namespace

// Returns a new image that the caller owns, or nullptr when the path is empty, the open fails, or
// nothing could be read. Data in an unknown format still gives an image, with size 0 by 0.
igImage *igImage::CreateFromFile(const char *path)
{
    if (!path || !*path)
        return nullptr;
    int fd = Sandbox_open(path, O_RDONLY);
    if (fd < 0)
        return nullptr;
    std::vector<uint8_t> data;
    uint8_t buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && data.size() < IMAGE_FILE_MAX)
        data.insert(data.end(), buf, buf + n);
    close(fd);
    // A read error discards what was gathered before it, so a partly read file does not become an
    // image.
    if (data.empty() || n < 0)
        return nullptr;
    igImage *img = new igImage();
    img->type_ = FILEDATA;
    img->source_ = path;
    img->data_.swap(data);
    sizeOf(img->data_, &img->width_, &img->height_);
    return img;
}

// The format is found from the bytes themselves; ext is only recorded as the source.
igImage *igImage::CreateFromData(const void *data, size_t size, const char *ext)
{
    if (!data || size == 0)
        return nullptr;
    igImage *img = new igImage();
    img->type_ = FILEDATA;
    img->source_ = ext ? ext : "";
    const uint8_t *p = static_cast<const uint8_t *>(data);
    img->data_.assign(p, p + size);
    sizeOf(img->data_, &img->width_, &img->height_);
    return img;
}

igImage *igImage::CreateMemIcon(int number)
{
    igImage *img = new igImage();
    img->type_ = ICON;
    img->icon_ = number;
    img->width_ = img->height_ = 16;
    return img;
}

// Rows are padded to whole bytes, and bits must hold all of them: a width of 10 takes (10 + 7) / 8
// = 2 bytes a row, so 16 rows copy 32 bytes.
igImage *igImage::CreateMemDirect(const uint8_t *bits, uint16_t width, uint16_t height)
{
    if (!bits || width == 0 || height == 0)
        return nullptr;
    igImage *img = new igImage();
    img->type_ = BITMAP1;
    img->width_ = width;
    img->height_ = height;
    img->source_ = "bitmap";
    img->data_.assign(bits, bits + (size_t)(width + 7) / 8 * height);
    return img;
}

igImage::~igImage() = default;

void igImage::SetColor(uint16_t rgb565) { color_ = rgb565; }
void igImage::SetTransparent(uint16_t rgb565) { transparent_ = rgb565; }

// Gives 0 outside the bitmap and for the other image types, which lets SavePng ask for points in
// its right and lower margins. The leftmost pixel is the top bit: x = 10 reads byte 1 of the row,
// shifted right by 7 - 2 = 5.
int igImage::GetPixel(int x, int y) const
{
    if (type_ != BITMAP1 || x < 0 || y < 0 || x >= width_ || y >= height_)
        return 0;
    const size_t stride = (size_t)(width_ + 7) / 8;
    return (data_[(size_t)y * stride + (size_t)x / 8] >> (7 - x % 8)) & 1;
}

int igImage::SavePng(const char *hostPath, int scale, int margin) const
{
    // Bounds that keep every size below within 32 bits.
    if (type_ != BITMAP1 || !hostPath || scale < 1 || scale > 64 || margin < 0 || margin > 4096)
        return -1;
    // The largest side is 65535 * 64 + 2 * 4096 = 4202432, which an int holds.
    const uint32_t w = (uint32_t)(width_ * scale + 2 * margin);
    const uint32_t h = (uint32_t)(height_ * scale + 2 * margin);
    std::vector<uint8_t> raw;
    // Each row carries one filter byte ahead of its w pixels.
    raw.reserve((size_t)(w + 1) * h);
    for (uint32_t y = 0; y < h; y++) {
        raw.push_back(0); // filter: none
        for (uint32_t x = 0; x < w; x++) {
            int px = ((int)x - margin), py = ((int)y - margin);
            // The sign is checked before dividing because -1 / 4 is 0 in C++, which would smear
            // the first column and row into the margin. With scale 4 and margin 8, x from 8 to 11
            // shows column 0.
            bool dark = px >= 0 && py >= 0 && GetPixel(px / scale, py / scale);
            raw.push_back(dark ? 0 : 255);
        }
    }
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> ihdr;
    putBe32(ihdr, w);
    putBe32(ihdr, h);
    ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0}); // 8-bit grey, deflate, no filter set, no interlace
    chunk(png, "IHDR", ihdr);
    chunk(png, "IDAT", zlibStored(raw));
    chunk(png, "IEND", {});
    FILE *f = fopen(hostPath, "wb");
    if (!f)
        return -1;
    const bool ok = fwrite(png.data(), 1, png.size(), f) == png.size();
    // fclose is evaluated first, so the file is closed even after a short write, and a failure
    // while flushing also gives -1.
    return fclose(f) == 0 && ok ? 0 : -1;
}
