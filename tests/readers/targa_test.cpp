#include <gtest/gtest.h>

#include <cstring>

#include "readers/targa.h"
#include "readertest.h"

using namespace readertest;

namespace {

Bytes Header(uint8_t type, uint16_t w, uint16_t h, uint8_t bits, uint8_t descriptor = 0, uint8_t mapType = 0,
             uint16_t mapCount = 0, uint8_t mapBits = 0, uint8_t idLength = 0)
{
    return {idLength,
            mapType,
            type,
            0,
            0,
            uint8_t(mapCount),
            uint8_t(mapCount >> 8),
            mapBits,
            0,
            0,
            0,
            0,
            uint8_t(w),
            uint8_t(w >> 8),
            uint8_t(h),
            uint8_t(h >> 8),
            bits,
            descriptor};
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The same picture written by ImageMagick in each Targa variant it makes
// loads byte for byte as ImageMagick decodes it.
TEST(Targa, MatchesImageMagick)
{
    if (!HaveTools({"convert"})) GTEST_SKIP() << "ImageMagick missing";
    TempDir dir;
    struct Case {
        const char* name;
        const char* make;  // convert options writing the file
        const char* compare;  // options of the reference decode
    } cases[] = {
        {"24-bit", "-compress none", ""},
        {"24-bit top-down", "-orient TopLeft -compress none", ""},
        {"24-bit RLE top-down", "-orient TopLeft -compress RLE", ""},
        {"24-bit RLE", "-compress RLE", ""},
        {"palette", "-colors 100 -type Palette -compress none", ""},
        {"palette RLE", "-colors 100 -type Palette -compress RLE", ""},
        {"grey", "-type Grayscale -compress none", ""},
        {"grey RLE", "-type Grayscale -compress RLE", ""},
        // The fourth byte is kept out of the colour, not composited.
        {"32-bit", "-alpha set -channel A -evaluate set 40% +channel -compress none", "-alpha off"},
        {"32-bit RLE", "-alpha set -channel A -evaluate set 40% +channel -compress RLE", "-alpha off"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir / (std::string(c.name) + ".tga");
        for (char& ch : path)
            if (ch == ' ') ch = '_';
        Sh(std::string("convert rose: ") + c.make + " '" + path + "'");
        // ImageMagick keeps the row order as an orientation property;
        // -auto-orient applies it.
        EXPECT_TRUE(SameImage(Load<TTargaGraphic>(path), Magick(path, std::string("-auto-orient ") + c.compare)));
    }
}

// A picture as its pixels are stored (rows from the top, pixels from the
// left, pixelBytes bytes each), put into a file in the order a descriptor
// names: bottom row first unless bit 5, each row from the right with bit 4.
struct Stored {
    uint16_t width = 0, height = 0;
    size_t pixelBytes = 0;
    Bytes pixels;
};

Bytes Ordered(const Stored& p, uint8_t descriptor)
{
    Bytes out;
    for (uint16_t i = 0; i < p.height; ++i) {
        uint16_t y = descriptor & 0x20 ? i : uint16_t(p.height - 1 - i);
        for (uint16_t j = 0; j < p.width; ++j) {
            uint16_t x = descriptor & 0x10 ? uint16_t(p.width - 1 - j) : j;
            auto at = p.pixels.begin() + long((size_t(y) * p.width + x) * p.pixelBytes);
            out.insert(out.end(), at, at + long(p.pixelBytes));
        }
    }
    return out;
}

// Run-length packets as GIMP writes them, paying no heed to rows: runs of
// two or more equal pixels, literals between them, up to 128 pixels each.
Bytes PackAcrossRows(const Bytes& pixels, size_t pixelBytes)
{
    const size_t n = pixels.size() / pixelBytes;
    auto same = [&](size_t a, size_t b) {
        return std::memcmp(&pixels[a * pixelBytes], &pixels[b * pixelBytes], pixelBytes) == 0;
    };
    Bytes out;
    size_t i = 0;
    while (i < n) {
        size_t run = 1;
        while (i + run < n && run < 128 && same(i, i + run)) ++run;
        if (run >= 2) {
            out.push_back(uint8_t(0x80 | (run - 1)));
            out.insert(out.end(), pixels.begin() + long(i * pixelBytes), pixels.begin() + long((i + 1) * pixelBytes));
            i += run;
            continue;
        }
        size_t start = i;
        while (i < n && i - start < 128 && !(i + 1 < n && same(i, i + 1))) ++i;
        out.push_back(uint8_t(i - start - 1));
        out.insert(out.end(), pixels.begin() + long(start * pixelBytes), pixels.begin() + long(i * pixelBytes));
    }
    return out;
}

// A file of the picture: plain image types store the pixels, run-length
// types pack them across rows.
Bytes TargaFile(const Stored& p, uint8_t type, uint8_t bits, uint8_t descriptor, const Bytes& map = {},
                uint16_t mapCount = 0, uint8_t mapBits = 0)
{
    Bytes data = Ordered(p, descriptor);
    if (type >= 9) data = PackAcrossRows(data, p.pixelBytes);
    return Cat({Header(type, p.width, p.height, bits, descriptor, map.empty() ? 0 : 1, mapCount, mapBits), map, data});
}

// Pixels with runs that start near a row's end and go on into the next
// rows, and stretches where every pixel differs.
Stored Pattern(uint16_t width, uint16_t height, size_t pixelBytes)
{
    Stored p {width, height, pixelBytes, {}};
    uint32_t seed = 99u + width;
    for (size_t i = 0; i < size_t(width) * height; ++i) {
        seed = seed * 1103515245u + 12345u;
        const bool flat = (i / 7) % 3 == 1;  // a run of 7 every 21 pixels
        for (size_t k = 0; k < pixelBytes; ++k) p.pixels.push_back(flat ? uint8_t(40 + k) : uint8_t(seed >> (16 + k)));
    }
    return p;
}

// Run-length packets that run on across rows, as GIMP writes them: a raw
// packet larger than what is left of a row, or than the whole row of a
// small picture, and runs over several rows. They load as their plain twin
// does, and as ImageMagick decodes them.
TEST(Targa, PacketsRunOnAcrossRows)
{
    // 2 x 3 grey: one raw packet of all six pixels, then the same picture as
    // a run of five and a single pixel.
    Bytes raw = Cat({Header(11, 2, 3, 8, 0x20), {0x05, 1, 2, 3, 4, 5, 6}});
    EXPECT_EQ(LoadBytes<TTargaGraphic>(raw).bgr, (Bytes {1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 6, 6, 6}));
    Bytes runs = Cat({Header(11, 2, 3, 8, 0x20), {0x84, 7, 0x00, 8}});
    EXPECT_EQ(LoadBytes<TTargaGraphic>(runs).bgr, (Bytes {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 8, 8, 8}));

    struct Case {
        uint16_t width, height;
        uint8_t bits;
        uint8_t plainType, rleType;
    } cases[] = {
        {1, 9, 8, 3, 11},
        {3, 5, 24, 2, 10},
        {5, 4, 32, 2, 10},
        {7, 6, 16, 2, 10},
        {200, 3, 8, 3, 11},
        // Packed data far larger than one read of the reader: packets
        // straddle its chunk ends.
        {301, 257, 24, 2, 10},
    };
    const bool magick = HaveTools({"convert"});
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "x" + std::to_string(c.bits));
        Stored p = Pattern(c.width, c.height, c.bits == 16 ? 2 : c.bits / 8);
        Bytes packed = TargaFile(p, c.rleType, c.bits, 0);
        Rgb24 plain = LoadBytes<TTargaGraphic>(TargaFile(p, c.plainType, c.bits, 0));
        EXPECT_TRUE(SameImage(LoadBytes<TTargaGraphic>(packed), plain));
        if (magick && c.bits != 32) {  // ImageMagick composites a 32-bit file's fourth byte
            std::string path = dir / ("across" + std::to_string(c.width) + ".tga");
            WriteFileBytes(path, packed);
            EXPECT_TRUE(SameImage(Load<TTargaGraphic>(path), Magick(path, "-auto-orient"), c.bits == 16 ? 1 : 0));
        }
    }
}

// Descriptor bit 4: the pixels of each row run from the right. With bit 5
// in either state, for every image type, the file loads as its
// left-to-right twin does, and as ImageMagick decodes it.
TEST(Targa, RightToLeftRows)
{
    const Bytes map {0, 0, 255, 0, 255, 0, 255, 0, 0, 10, 20, 30};  // 24-bit entries, blue first
    struct Case {
        const char* name;
        uint8_t type, bits;
    } cases[] = {
        {"colour-mapped", 1, 8}, {"true colour", 2, 24}, {"grey", 3, 8},       {"grey and alpha", 3, 16},
        {"15-bit", 2, 15},       {"32-bit", 2, 32},      {"mapped RLE", 9, 8}, {"true colour RLE", 10, 24},
        {"grey RLE", 11, 8},     {"32-bit RLE", 10, 32},
    };
    const bool magick = HaveTools({"convert"});
    TempDir dir;
    for (const Case& c : cases) {
        Stored p = Pattern(5, 3, c.bits == 15 ? 2 : c.bits / 8);
        const bool mapped = c.type == 1 || c.type == 9;
        if (mapped)
            for (auto& b : p.pixels) b &= 3;
        for (uint8_t topDown : {0x00, 0x20}) {
            SCOPED_TRACE(std::string(c.name) + (topDown ? ", top-down" : ", bottom-up"));
            Bytes m = mapped ? map : Bytes {};
            Bytes mirrored = TargaFile(p, c.type, c.bits, uint8_t(topDown | 0x10), m, mapped ? 4 : 0, 24);
            Rgb24 want = LoadBytes<TTargaGraphic>(TargaFile(p, c.type, c.bits, topDown, m, mapped ? 4 : 0, 24));
            Rgb24 got = LoadBytes<TTargaGraphic>(mirrored);
            EXPECT_TRUE(SameImage(got, want));
            // The rows are not symmetric: without bit 4 the same bytes load
            // otherwise.
            Bytes unflagged = mirrored;
            unflagged[17] &= uint8_t(~0x10);
            EXPECT_NE(LoadBytes<TTargaGraphic>(unflagged).bgr, got.bgr);
            if (magick && c.bits != 32 && c.bits != 16) {
                std::string path = dir / "mirrored.tga";
                WriteFileBytes(path, mirrored);
                // ImageMagick widens 5-bit channels with another rounding.
                EXPECT_TRUE(SameImage(got, Magick(path, "-auto-orient"), c.bits == 15 ? 1 : 0));
            }
        }
    }
}

// Grey images of 16 bits (as GIMP writes grey with alpha): a grey byte and
// an alpha byte per pixel, drawn over white.
TEST(Targa, GreyWithAlphaOverWhite)
{
    // Grey 200 opaque, 0 transparent, 0 half covered, 100 at alpha 64.
    const Bytes pixels {200, 255, 0, 0, 0, 128, 100, 64};
    const Bytes want {200, 200, 200, 255, 255, 255, 127, 127, 127, 216, 216, 216};
    for (uint8_t type : {3, 11}) {
        SCOPED_TRACE(int(type));
        Stored p {4, 1, 2, pixels};
        Bytes file = TargaFile(p, type, 16, 0x20);
        TTargaGraphic g;
        TMemoryStream s(file.data(), file.size());
        g.LoadFromStream(s);
        EXPECT_EQ(g.PixelEncoding(), pe8Bit);
        EXPECT_EQ(testing_support::BitmapToRgb24(g).bgr, want);
    }
    // No cross-check here: ImageMagick 6 reads these files as 5-5-5 colour.
}

TEST(Targa, TopDownAndRunLengthTwinsLoadIdentically)
{
    // 3x2, 24-bit, bottom-up: stored rows are bottom row first.
    Bytes bottom {1, 2, 3, 4, 5, 6, 7, 8, 9};
    Bytes top {10, 11, 12, 13, 14, 15, 16, 17, 18};
    Bytes bottomUp = Cat({Header(2, 3, 2, 24), bottom, top});
    Bytes topDown = Cat({Header(2, 3, 2, 24, 0x20), top, bottom});
    // Run-length packets ending exactly at the row ends; an identification
    // field to skip first.
    Bytes rle = Cat({Header(10, 3, 2, 24, 0x20, 0, 0, 0, 3), {'a', 'b', 'c'}, {0x02}, top, {0x02}, bottom});
    Rgb24 a = LoadBytes<TTargaGraphic>(bottomUp);
    ASSERT_EQ(a.height, 2);
    EXPECT_EQ(Bytes(a.bgr.begin(), a.bgr.begin() + 9), top);
    EXPECT_TRUE(SameImage(LoadBytes<TTargaGraphic>(topDown), a));
    EXPECT_TRUE(SameImage(LoadBytes<TTargaGraphic>(rle), a));
}

TEST(Targa, ColorMapsAndDepths)
{
    // 16-bit colour map entries, each from its own two bytes; the pixel data
    // starts right after the map.
    uint16_t e0 = 0x7C00, e1 = 0x03E0 | 0x001F;  // red; green + blue
    Bytes mapped = Cat(
        {Header(1, 2, 1, 8, 0x20, 1, 2, 16), {uint8_t(e0), uint8_t(e0 >> 8), uint8_t(e1), uint8_t(e1 >> 8)}, {1, 0}});
    TTargaGraphic g;
    TMemoryStream s(mapped.data(), mapped.size());
    g.LoadFromStream(s);
    EXPECT_EQ(g.PixelEncoding(), pe8Bit);
    Rgb24 m = testing_support::BitmapToRgb24(g);
    EXPECT_EQ(m.bgr, (Bytes {0xF8, 0xF8, 0, 0, 0, 0xF8}));

    // A 15-bit file reads two bytes per pixel; channels widen to 8 bits.
    Bytes hi = Cat({Header(2, 2, 1, 15, 0x20), {0x1F, 0x80, 0xE0, 0x03}});
    TTargaGraphic h;
    TMemoryStream hs(hi.data(), hi.size());
    h.LoadFromStream(hs);
    EXPECT_EQ(h.PixelEncoding(), pe15Bit);
    EXPECT_EQ(testing_support::BitmapToRgb24(h).bgr, (Bytes {255, 0, 0, 0, 255, 0}));

    // A grey file gets a 256-level ramp from black; a colour map stored with
    // it is skipped.
    Bytes grey = Cat({Header(3, 2, 1, 8, 0x20, 1, 2, 24), {9, 9, 9, 9, 9, 9}, {0, 200}});
    TTargaGraphic k;
    TMemoryStream ks(grey.data(), grey.size());
    k.LoadFromStream(ks);
    ASSERT_EQ(k.Image().ColorTable.size(), 256u);
    EXPECT_EQ(k.Image().ColorTable[200].Red, 200);
    EXPECT_EQ(testing_support::BitmapToRgb24(k).bgr, (Bytes {0, 0, 0, 200, 200, 200}));
}

TEST(Targa, DamagedFiles)
{
    // Plain data shorter than the pixels: the stream's read error, raised
    // before a bitmap of the header's size is formed.
    Bytes shortPlain = Cat({Header(2, 4, 4, 24), Bytes(20, 1)});
    EXPECT_THROW(LoadBytes<TTargaGraphic>(shortPlain), EReadError);
    Bytes huge = Cat({Header(2, 65535, 65535, 32), Bytes(10, 1)});
    EXPECT_THROW(LoadBytes<TTargaGraphic>(huge), EReadError);
    Bytes hugeRle = Cat({Header(10, 65535, 65535, 32), Bytes(10, 0xFF)});
    EXPECT_THROW(LoadBytes<TTargaGraphic>(hugeRle), EReadError);
    EXPECT_THROW(LoadBytes<TTargaGraphic>(Bytes(10, 0)), EReadError);
    // An image type without loadable pixels still needs data of its size.
    EXPECT_THROW(LoadBytes<TTargaGraphic>(Cat({Header(0, 65280, 16372, 8), Bytes(10, 0)})), EReadError);

    // Truncated run-length data: the rows it reaches load, the rest stay zero.
    Bytes truncated = Cat({Header(9, 2, 4, 8, 0x20), {0x81, 5, 0x81, 6, 0x81}});
    TTargaGraphic g;
    TMemoryStream s(truncated.data(), truncated.size());
    g.LoadFromStream(s);
    EXPECT_EQ(g.ConstRowData(0)[0], 5);
    EXPECT_EQ(g.ConstRowData(1)[1], 6);
    EXPECT_EQ(g.ConstRowData(3)[0], 0);

    // An unknown depth is refused by the colour manager.
    EXPECT_THROW(LoadBytes<TTargaGraphic>(Cat({Header(2, 1, 1, 7), Bytes(4, 0)})), EColorConversionError);
}

TEST(Targa, CanLoadStream)
{
    TTargaGraphic g;
    Bytes ok = Cat({Header(2, 1, 1, 24, 0, 0, 0, 24), {1, 2, 3}});
    TMemoryStream a(ok.data(), ok.size());
    EXPECT_TRUE(g.CanLoadStream(a));
    EXPECT_EQ(a.Position(), 0);
    Bytes bad = Cat({Header(5, 1, 1, 24, 0, 0, 0, 24), {1, 2, 3}});
    TMemoryStream b(bad.data(), bad.size());
    EXPECT_FALSE(g.CanLoadStream(b));
}

}  // namespace
