#include <gtest/gtest.h>

#include "base/streams.h"
#include "readers/autodesk.h"
#include "readertest.h"

using namespace readertest;

namespace {

// A cel: the 32-byte header, 256 palette entries of 0..63 components, then
// width x height pixel bytes, top row first.
Bytes Cel(uint16_t w, uint16_t h, const Bytes& palette, const Bytes& pixels, uint16_t magic = 0x9119, uint8_t bits = 8,
          uint8_t compression = 0)
{
    Bytes out(32, 0);
    auto put16 = [&](size_t at, uint16_t v) {
        out[at] = uint8_t(v);
        out[at + 1] = uint8_t(v >> 8);
    };
    put16(0, magic);
    put16(2, w);
    put16(4, h);
    put16(6, 12);  // offsets: not used
    put16(8, 34);
    out[10] = bits;
    out[11] = compression;
    uint32_t size = uint32_t(w) * h;
    for (int i = 0; i < 4; ++i) out[12 + i] = uint8_t(size >> (8 * i));
    Bytes pal = palette;
    pal.resize(768, 0);
    out.insert(out.end(), pal.begin(), pal.end());
    out.insert(out.end(), pixels.begin(), pixels.end());
    return out;
}

// Entry i of the test palette: (i mod 64, 63 - i mod 64, (3 i) mod 64);
// entry 1 is (63, 0, 32).
Bytes TestPalette()
{
    Bytes pal;
    for (int i = 0; i < 256; ++i) pal.insert(pal.end(), {uint8_t(i % 64), uint8_t(63 - i % 64), uint8_t(3 * i % 64)});
    pal[3] = 63, pal[4] = 0, pal[5] = 32;
    return pal;
}

// The colour index i shows, as B,G,R.
Bytes Colour(int i)
{
    Bytes pal = TestPalette();
    return {uint8_t(pal[3 * i + 2] << 2), uint8_t(pal[3 * i + 1] << 2), uint8_t(pal[3 * i] << 2)};
}

std::string LoadError(const Bytes& bytes)
{
    try {
        LoadBytes<TAutodeskGraphic>(bytes);
    } catch (const EInvalidGraphic& e) {
        return "EInvalidGraphic: " + e.Message();
    } catch (const EReadError& e) {
        return "EReadError: " + e.Message();
    } catch (const Exception& e) {
        return "other: " + e.Message();
    }
    return "";
}

// A 5 x 3 picture (odd width) shows each stored index through the palette,
// components times four: (63, 0, 32) becomes (252, 0, 128).
TEST(Autodesk, PaletteAndPixels)
{
    Bytes pixels {1, 2, 3, 4, 5, 255, 0, 1, 128, 64, 7, 7, 7, 1, 200};
    Rgb24 got = LoadBytes<TAutodeskGraphic>(Cel(5, 3, TestPalette(), pixels));
    ASSERT_EQ(got.width, 5);
    ASSERT_EQ(got.height, 3);
    Bytes want;
    for (uint8_t i : pixels) {
        Bytes c = Colour(i);
        want.insert(want.end(), c.begin(), c.end());
    }
    EXPECT_EQ(got.bgr, want);
    EXPECT_EQ(Colour(1), (Bytes {128, 0, 252}));
}

// A 320 x 200 cel fills 200 scan lines of 320 bytes, the first stored row
// at the top; the indexes are kept as they are stored.
TEST(Autodesk, ScanLines)
{
    Bytes pixels(320 * 200);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i / 320 + i % 320 * 7);
    Bytes file = Cel(320, 200, TestPalette(), pixels);
    TAutodeskGraphic g;
    TMemoryStream s(file.data(), file.size());
    g.LoadFromStream(s);
    ASSERT_EQ(g.PixelEncoding(), pe8Bit);
    ASSERT_EQ(g.Width(), 320);
    ASSERT_EQ(g.Height(), 200);
    for (int y : {0, 1, 199})
        EXPECT_EQ(Bytes(g.RowData(y), g.RowData(y) + 320), Bytes(&pixels[y * 320], &pixels[y * 320 + 320])) << y;
}

TEST(Autodesk, DamagedFiles)
{
    Bytes pixels {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};  // 4 x 3
    // Pixel data cut short: what is there loads, the rest is zero (index 0).
    Bytes cut = Cel(4, 3, TestPalette(), pixels);
    cut.resize(cut.size() - 6);
    Rgb24 got = LoadBytes<TAutodeskGraphic>(cut);
    ASSERT_EQ(got.height, 3);
    for (int i = 0; i < 12; ++i) {
        Bytes c = Colour(i < 6 ? pixels[i] : 0);
        EXPECT_EQ(Bytes(got.bgr.begin() + 3 * i, got.bgr.begin() + 3 * i + 3), c) << i;
    }
    // No pixel data at all still gives the picture of index 0.
    EXPECT_EQ(LoadBytes<TAutodeskGraphic>(Cel(4, 3, TestPalette(), {})).height, 3);
    // Depth and compression fields are not looked at when loading.
    EXPECT_EQ(LoadError(Cel(4, 3, TestPalette(), pixels, 0x9119, 16, 1)), "");

    Bytes shortPalette = Cel(4, 3, TestPalette(), {});
    shortPalette.resize(32 + 700);
    struct Case {
        const char* name;
        Bytes file;
        std::string error;
    } cases[] = {
        {"wrong magic", Cel(4, 3, TestPalette(), pixels, 0x9118),
         "EInvalidGraphic: Cannot load image. Invalid or unexpected Autodesk image format."},
        {"header cut short", Bytes(shortPalette.begin(), shortPalette.begin() + 20), "EReadError: Stream read error"},
        {"palette cut short", shortPalette, "EReadError: Stream read error"},
        {"empty file", Bytes {}, "EReadError: Stream read error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LoadError(c.file), c.error);
    }
}

TEST(Autodesk, ContentTest)
{
    Bytes good = Cel(2, 2, {}, {1, 2, 3, 4});
    struct Case {
        const char* name;
        Bytes file;
        bool ok;
    } cases[] = {
        {"cel", good, true},
        {"header alone", Bytes(good.begin(), good.begin() + 33), true},
        {"exactly 32 bytes", Bytes(good.begin(), good.begin() + 32), false},
        {"wrong magic", Cel(2, 2, {}, {}, 0x1991), false},
        {"16 bits per pixel", Cel(2, 2, {}, {}, 0x9119, 16), false},
        {"compressed", Cel(2, 2, {}, {}, 0x9119, 8, 1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TAutodeskGraphic g;
        TMemoryStream s(c.file.data(), c.file.size());
        EXPECT_EQ(g.CanLoadStream(s), c.ok);
        EXPECT_EQ(s.Position(), 0);
    }
}

}  // namespace
