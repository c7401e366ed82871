// Icon files built byte by byte for the tests, and an icon drawn the way
// the thumbnail job draws it (onto a white 24-bit bitmap of its size).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/streams.h"
#include "picture/bitmap.h"
#include "picture/icon.h"
#include "testsupport.h"

namespace icofiles {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes& b, uint32_t v)
{
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
inline void Put32(Bytes& b, uint32_t v)
{
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}

struct Entry {
    uint8_t Width, Height;
    uint16_t ColorCount;  // with the reserved byte
    uint16_t BitCount;
    Bytes Image;
};

// Header, directory and images, in entry order.
inline Bytes MakeIcon(const std::vector<Entry>& entries, uint16_t type = 1)
{
    Bytes b;
    Put16(b, 0);
    Put16(b, type);
    Put16(b, uint16_t(entries.size()));
    uint32_t offset = uint32_t(6 + 16 * entries.size());
    for (const Entry& e : entries) {
        b.push_back(e.Width);
        b.push_back(e.Height);
        Put16(b, e.ColorCount);
        Put16(b, 1);
        Put16(b, e.BitCount);
        Put32(b, uint32_t(e.Image.size()));
        Put32(b, offset);
        offset += uint32_t(e.Image.size());
    }
    for (const Entry& e : entries) b.insert(b.end(), e.Image.begin(), e.Image.end());
    return b;
}

// A pixel of a bitmap entry: its colour-table index (1, 4, 8 bits), or
// B, G, R (and A for 32 bits); and its mask bit.
struct Pixel {
    uint32_t Value;  // index, or 0xAARRGGBB
    bool Mask;
};

// The image of a bitmap entry: the information header (height doubled), a
// full colour table for the indexed depths, the colour rows and the mask
// rows, both bottom-up and padded to 4 bytes.
inline Bytes MakeDib(int w, int h, int bits, const std::vector<std::array<uint8_t, 3>>& table,
                     const std::function<Pixel(int, int)>& pixel)
{
    Bytes b;
    Put32(b, 40);
    Put32(b, uint32_t(w));
    Put32(b, uint32_t(2 * h));
    Put16(b, 1);
    Put16(b, uint16_t(bits));
    for (int i = 0; i < 6; ++i) Put32(b, 0);
    if (bits <= 8)
        for (int i = 0; i < (1 << bits); ++i) {
            std::array<uint8_t, 3> c = i < int(table.size()) ? table[size_t(i)] : std::array<uint8_t, 3> {};
            b.insert(b.end(), {c[0], c[1], c[2], 0});
        }
    const size_t stride = size_t((w * bits + 31) / 32) * 4, maskStride = size_t((w + 31) / 32) * 4;
    for (int y = h - 1; y >= 0; --y) {
        Bytes row(stride, 0);
        for (int x = 0; x < w; ++x) {
            uint32_t v = pixel(x, y).Value;
            switch (bits) {
            case 1: row[size_t(x) / 8] |= uint8_t((v & 1) << (7 - x % 8)); break;
            case 4: row[size_t(x) / 2] |= uint8_t((v & 15) << (x % 2 ? 0 : 4)); break;
            case 8: row[size_t(x)] = uint8_t(v); break;
            case 16:
                row[size_t(x) * 2] = uint8_t(v);
                row[size_t(x) * 2 + 1] = uint8_t(v >> 8);
                break;
            default:
                for (int k = 0; k < bits / 8; ++k)
                    row[size_t(x) * size_t(bits / 8) + size_t(k)] = uint8_t(v >> (8 * k));
            }
        }
        b.insert(b.end(), row.begin(), row.end());
    }
    for (int y = h - 1; y >= 0; --y) {
        Bytes row(maskStride, 0);
        for (int x = 0; x < w; ++x)
            if (pixel(x, y).Mask) row[size_t(x) / 8] |= uint8_t(1 << (7 - x % 8));
        b.insert(b.end(), row.begin(), row.end());
    }
    return b;
}

inline void LoadIcon(TIcon& icon, const Bytes& bytes)
{
    TMemoryStream s(bytes.data(), bytes.size());
    icon.LoadFromStream(s);
}

// The icon drawn as the job draws it: a white 24-bit bitmap of the icon's
// size before drawing, the icon at (0, 0).
inline testing_support::Rgb24 Draw(TIcon& icon)
{
    TBitmap bmp;
    bmp.SetPixelEncoding(pe24Bit);
    bmp.SetSize(icon.Width(), icon.Height());
    bmp.Canvas().DrawPicture(0, 0, &icon);
    return testing_support::BitmapToRgb24(bmp);
}

inline std::array<uint8_t, 3> At(const testing_support::Rgb24& img, int x, int y)
{
    const uint8_t* p = &img.bgr[(size_t(y) * size_t(img.width) + size_t(x)) * 3];
    return {p[0], p[1], p[2]};
}

// A colour blended over white by alpha, as the painters blend.
inline uint8_t OverWhite(unsigned c, unsigned a)
{
    return uint8_t((c * a + 255 * (255 - a) + 255) >> 8);
}

}  // namespace icofiles
