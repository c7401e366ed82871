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
