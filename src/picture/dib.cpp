// The parts of a device-independent bitmap that BMP files and icon images
// share; see dib.h.
#include "picture/dib.h"

#include <algorithm>
#include <cstring>

#include "base/byteorder.h"

TDibHeader ParseDibHeader(const uint8_t* bytes, size_t size)
{
    // Copies at most 64 bytes into a zeroed buffer, so every load stays inside it and fields past
    // size read 0; bytes must hold min(size, 64) bytes.
    uint8_t f[64] = {};
    std::memcpy(f, bytes, std::min(size, sizeof f));
    TDibHeader h;
    h.Size = LoadU32LE(f);
    h.Width = int32_t(LoadU32LE(f + 4));
    h.Height = int32_t(LoadU32LE(f + 8));
    h.Planes = LoadU16LE(f + 12);
    h.BitCount = LoadU16LE(f + 14);
    h.Compression = LoadU32LE(f + 16);
    h.SizeImage = LoadU32LE(f + 20);
    h.XPels = int32_t(LoadU32LE(f + 24));
    h.YPels = int32_t(LoadU32LE(f + 28));
    h.ClrUsed = LoadU32LE(f + 32);
    h.ClrImportant = LoadU32LE(f + 36);
    if (size >= 52) {
        h.Masks[0] = LoadU32LE(f + 40);
        h.Masks[1] = LoadU32LE(f + 44);
        h.Masks[2] = LoadU32LE(f + 48);
    }
    return h;
}

bool IsDibBitCount(unsigned bitCount)
{
    switch (bitCount) {
    case 1:
    case 4:
    case 8:
    case 16:
    case 24:
    case 32: return true;
    default: return false;
    }
}

std::vector<TRGBQuad> DecodeColorTable(const uint8_t* raw, uint64_t count, size_t entryBytes)
{
    // At most 256 entries are kept, so a count of 300 gives 256; raw must hold that many entries
    // of entryBytes bytes each, and any fourth byte is skipped.
    std::vector<TRGBQuad> table(size_t(std::min<uint64_t>(count, 256)));
    for (size_t i = 0; i < table.size(); ++i) {
        table[i].Blue = raw[i * entryBytes];
        table[i].Green = raw[i * entryBytes + 1];
        table[i].Red = raw[i * entryBytes + 2];
    }
    return table;
}

void DecodeDibRle(const uint8_t* data, size_t size, bool rle4, const std::vector<TRGBQuad>& table, TBitmapImage& im)
{
    const int w = im.Width, h = im.Height();
    const size_t stride = im.Stride();
    // Padding to 256 entries lets any byte index the palette; entries beyond table keep TRGBQuad's
    // default.
    std::vector<TRGBQuad> pal(256);
    for (size_t i = 0; i < table.size() && i < 256; ++i) pal[i] = table[i];
    auto put = [&](int x, int y, uint8_t index) {
        if (x < 0 || x >= w || y < 0 || y >= h) return;
        // y counts file rows, which are bottom-up: row 0 of the file is the
        // last image row, stored first.
        uint8_t* p = im.Pixels.data() + size_t(y) * stride + size_t(x) * 4;
        p[0] = pal[index].Blue;
        p[1] = pal[index].Green;
        p[2] = pal[index].Red;
        p[3] = 0;
    };
    size_t i = 0;
    int x = 0, y = 0;
    // Reads two-byte codes until fewer than two bytes remain or y passes the last row.
    while (i + 1 < size && y < h) {
        uint8_t count = data[i], value = data[i + 1];
        i += 2;
        if (count) {
            // RLE4 runs alternate high and low nibble: count 5 with 0x12 gives 1, 2, 1, 2, 1.
            // Pixels past the row's width are dropped.
            for (int k = 0; k < count && x < w; ++k, ++x)
                put(x, y, rle4 ? uint8_t((k & 1) ? (value & 15) : (value >> 4)) : value);
            continue;
        }
        if (value == 0) {  // end of line
            x = 0;
            ++y;
        } else if (value == 1) {  // end of image
            break;
        } else if (value == 2) {  // delta
            if (i + 1 >= size) break;
            // Delta moves right and down unchecked; put then ignores any pixel outside the image.
            x += data[i];
            y += data[i + 1];
            i += 2;
        } else {  // absolute run of value pixels
            int n = value;
            // Bytes the run occupies: n for RLE8, n/2 rounded up for RLE4; RLE4 n = 5 uses 3
            // bytes, and i advances 4 with the padding.
            size_t bytes = rle4 ? size_t((n + 1) / 2) : size_t(n);
            for (int k = 0; k < n; ++k) {
                size_t at = i + (rle4 ? size_t(k / 2) : size_t(k));
                // i still advances by the full run afterwards, which ends the loop.
                if (at >= size) break;
                uint8_t v = rle4 ? uint8_t((k & 1) ? (data[at] & 15) : (data[at] >> 4)) : data[at];
                if (x < w) put(x, y, v);
                ++x;
            }
            i += bytes + (bytes & 1);  // runs are padded to 16 bits
        }
    }
}

namespace {
inline uint8_t Widen5(unsigned v)
{
    // Scales 5 bits to 8 with rounding: 0 gives 0, 16 gives 132, 31 gives 255.
    return uint8_t((v * 255 + 15) / 31);
}

inline void PutColor(uint8_t* c, const TRGBQuad& q)
{
    c[0] = q.Blue;
    c[1] = q.Green;
    c[2] = q.Red;
}
}  // namespace

void DibRowToBGR(const uint8_t* s, unsigned bitCount, const TRGBQuad* table, const uint32_t* columns, int count,
                 uint8_t* c, uint8_t* alpha)
{
    switch (bitCount) {
    case 1:
        for (int x = 0; x < count; ++x, c += 3) {
            uint32_t i = columns[x];
            // Bit 7 of each byte is the leftmost pixel: column 10 reads bit 5 of byte 1.
            PutColor(c, table[(s[i >> 3] >> (7 - (i & 7))) & 1]);
        }
        break;
    case 4:
        for (int x = 0; x < count; ++x, c += 3) {
            uint32_t i = columns[x];
            // The high nibble holds the even column: column 3 takes the low nibble of byte 1.
            PutColor(c, table[i & 1 ? s[i >> 1] & 15 : s[i >> 1] >> 4]);
        }
        break;
    case 8:
        for (int x = 0; x < count; ++x, c += 3) PutColor(c, table[s[columns[x]]]);
        break;
    case 16:
        // 5 bits each of red, green and blue.
        for (int x = 0; x < count; ++x, c += 3) {
            unsigned v = LoadU16LE(s + size_t(columns[x]) * 2);
            c[0] = Widen5(v & 31);
            c[1] = Widen5((v >> 5) & 31);
            // Red sits in bits 10 to 14, so it goes last; bit 15 is ignored.
            c[2] = Widen5((v >> 10) & 31);
        }
        break;
    case 24:
        for (int x = 0; x < count; ++x, c += 3) std::memcpy(c, s + size_t(columns[x]) * 3, 3);
        break;
    // Any other bit count, 32 included, is read as 4-byte B, G, R with a fourth byte for alpha.
    default:
        for (int x = 0; x < count; ++x, c += 3) {
            const uint8_t* q = s + size_t(columns[x]) * 4;
            std::memcpy(c, q, 3);
            if (alpha) alpha[x] = q[3];
        }
        break;
    }
}
