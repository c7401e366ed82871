#include <gtest/gtest.h>

#include <cstring>

#include "readers/pcx.h"
#include "readertest.h"

using namespace readertest;

namespace {

struct Head {
    uint8_t manufacturer = 10, version = 5, encoding = 1, bits = 8;
    uint16_t width = 1, height = 1;
    uint8_t planes = 1;
    uint16_t bytesPerLine = 0;  // 0: the smallest that holds a row
    uint16_t paletteInfo = 1;
    Bytes palette;  // header palette, up to 48 bytes
};

Bytes Header(const Head& h)
{
    Bytes b(128, 0);
    b[0] = h.manufacturer;
    b[1] = h.version;
    b[2] = h.encoding;
    b[3] = h.bits;
    uint16_t xmax = uint16_t(h.width - 1), ymax = uint16_t(h.height - 1);
    b[8] = uint8_t(xmax);
    b[9] = uint8_t(xmax >> 8);
    b[10] = uint8_t(ymax);
    b[11] = uint8_t(ymax >> 8);
    std::copy_n(h.palette.begin(), std::min<size_t>(48, h.palette.size()), b.begin() + 16);
    b[65] = h.planes;
    uint16_t bpl = h.bytesPerLine ? h.bytesPerLine : uint16_t((h.width * h.bits + 7) / 8);
    b[66] = uint8_t(bpl);
    b[67] = uint8_t(bpl >> 8);
    b[68] = uint8_t(h.paletteInfo);
    return b;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The trailing 256-colour palette: entry i is (i, 255 - i, 7).
Bytes TrailingPalette()
{
    Bytes p {12};
    for (int i = 0; i < 256; ++i) p.insert(p.end(), {uint8_t(i), uint8_t(255 - i), 7});
    return p;
}

// Pixel x of row y as red, green, blue.
std::array<int, 3> Pixel(const Rgb24& img, int x, int y)
{
    const uint8_t* p = &img.bgr[(size_t(y) * size_t(img.width) + size_t(x)) * 3];
    return {p[2], p[1], p[0]};
}

std::string Message(const Bytes& bytes)
{
    try {
        LoadBytes<TPCXGraphic>(bytes);
    } catch (const Exception& e) {
        return e.Message();
    }
    return "";
}

// Every variant netpbm writes, from pictures of odd width (71) with few
// enough colours for each, loads as ImageMagick decodes it.
TEST(Pcx, MatchesNetpbmVariants)
{
    if (!HaveTools({"convert", "ppmtopcx", "pcxtoppm"})) GTEST_SKIP() << "ImageMagick or netpbm missing";
    TempDir dir;
    struct Case {
        const char* name;
        int colours;
        const char* options;
    } cases[] = {
        {"2-bit packed", 4, "-packed"},         {"4-bit packed", 16, "-packed"}, {"3 planes of 1 bit", 8, "-planes=3"},
        {"4 planes of 1 bit", 16, "-planes=4"}, {"8-bit", 200, "-8bit"},         {"24-bit", 0, "-24bit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string base = dir / std::to_string(c.colours) + c.options;
        std::string colours = c.colours ? " +dither -colors " + std::to_string(c.colours) : "";
        Sh("convert rose: -resize 71x23! " + colours + " '" + base + ".ppm'");
        Sh("ppmtopcx " + std::string(c.options) + " '" + base + ".ppm' > '" + base + ".pcx' 2>/dev/null");
        Rgb24 got = Load<TPCXGraphic>(base + ".pcx");
        EXPECT_TRUE(SameImage(got, Magick(base + ".pcx")));
        EXPECT_TRUE(SameImage(got, Magick(base + ".ppm")));
    }

    // One bit per pixel: ImageMagick shows these inverted; the header
    // palette and pcxtoppm agree that index 0 is black.
    std::string bw = dir / "bw";
    Sh("convert rose: -resize 71x23! -threshold 50% -type bilevel '" + bw + ".pbm'");
    Sh("ppmtopcx '" + bw + ".pbm' > '" + bw + ".pcx' 2>/dev/null");
    Sh("pcxtoppm '" + bw + ".pcx' > '" + bw + ".back.ppm'");
    EXPECT_TRUE(SameImage(Load<TPCXGraphic>(bw + ".pcx"), Magick(bw + ".back.ppm")));

    // Two planes of 1 bit make no bitmap format.
    Sh("convert rose: -resize 71x23! +dither -colors 4 '" + bw + "4.ppm'");
    Sh("ppmtopcx -planes=2 '" + bw + "4.ppm' > '" + bw + "4.pcx' 2>/dev/null");
    try {
        Load<TPCXGraphic>(bw + "4.pcx");
        ADD_FAILURE() << "two planes loaded";
    } catch (const EInvalidGraphic& e) {
        EXPECT_EQ(e.Message(), "Invalid color format in PCX file.");
    }
}

// The variants ImageMagick writes: three planes of 8 bits, one plane of 8
// bits with the trailing palette, four planes of 8 bits (the fourth, its
// alpha, ignored), run-length encoded or not.
TEST(Pcx, MatchesImageMagickVariants)
{
    if (!HaveTools({"convert"})) GTEST_SKIP() << "ImageMagick missing";
    TempDir dir;
    struct Case {
        const char* name;
        const char* make;
        const char* compare;
    } cases[] = {
        {"rgb", "", ""},
        {"rgb-raw", "-compress none", ""},
        {"palette", "-type palette", ""},
        {"palette-raw", "-type palette -compress none", ""},
        {"grey", "-type grayscale", ""},
        {"alpha", "-alpha set -channel A -evaluate set 40% +channel", "-alpha off"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir / (std::string(c.name) + ".pcx");
        Sh("convert rose: -resize 71x23! " + std::string(c.make) + " '" + path + "'");
        EXPECT_TRUE(SameImage(Load<TPCXGraphic>(path), Magick(path, c.compare)));
    }
}

// Four planes of 1 bit: bit 7 of each plane's byte makes the first pixel,
// plane 0 the lowest bit of its index; an odd width of 9 reaches into the
// second byte of every plane.
TEST(Pcx, SixteenColorPlanes)
{
    Bytes palette;
    for (int i = 0; i < 16; ++i) palette.insert(palette.end(), {uint8_t(i * 16), uint8_t(i), uint8_t(255 - i)});
    Head h;
    h.bits = 1;
    h.planes = 4;
    h.width = 9;
    h.bytesPerLine = 2;
    h.encoding = 0;
    h.palette = palette;
    // Pixel 0: planes 0 and 2 -> 5; pixel 1: plane 3 -> 8; pixel 8: planes 1 -> 2.
    Bytes row {0x80, 0x00, 0x00, 0x80, 0x80, 0x00, 0x40, 0x00};
    Rgb24 img = LoadBytes<TPCXGraphic>(Cat({Header(h), row}));
    ASSERT_EQ(img.width, 9);
    EXPECT_EQ(Pixel(img, 0, 0), (std::array<int, 3> {80, 5, 250}));
    EXPECT_EQ(Pixel(img, 1, 0), (std::array<int, 3> {128, 8, 247}));
    EXPECT_EQ(Pixel(img, 2, 0), (std::array<int, 3> {0, 0, 255}));
    EXPECT_EQ(Pixel(img, 8, 0), (std::array<int, 3> {32, 2, 253}));

    // Three planes give eight colours from the same header palette.
    h.planes = 3;
    Bytes row3 {0x80, 0x00, 0x00, 0x80, 0x80, 0x00};
    img = LoadBytes<TPCXGraphic>(Cat({Header(h), row3}));
    EXPECT_EQ(Pixel(img, 0, 0), (std::array<int, 3> {80, 5, 250}));
    EXPECT_EQ(Pixel(img, 8, 0), (std::array<int, 3> {32, 2, 253}));

    // Version 3 files carry no palette: the standard 16 colours (5 is
    // dark magenta), whatever the header holds.
    h.planes = 4;
    h.version = 3;
    img = LoadBytes<TPCXGraphic>(Cat({Header(h), row}));
    EXPECT_EQ(Pixel(img, 0, 0), (std::array<int, 3> {128, 0, 128}));

    // A palette interpretation of 2 means grey levels.
    h.version = 5;
    h.paletteInfo = 2;
    img = LoadBytes<TPCXGraphic>(Cat({Header(h), row}));
    EXPECT_EQ(Pixel(img, 0, 0), (std::array<int, 3> {85, 85, 85}));
}

// Runs, including 0xC5 0x00, a zero-length run and one that reaches into
// the next line; the trailing palette gives the colours.
TEST(Pcx, RunLengthLinesAndPalettes)
{
    Head h;
    h.width = 7;
    h.height = 3;
    h.bytesPerLine = 8;  // one padding byte a line
    // Line 0: five zeros, 0xC0 0x33 (nothing), 1, 2, pad 9; line 1: a run of
    // 10 x 4 that fills it and two bytes of line 2; then 5 bytes of line 2,
    // the last one 0xC1 written as a run of 1.
    Bytes data {0xC5, 0x00, 0xC0, 0x33, 0x01, 0x02, 0x09, 0xCA, 0x04, 0x10, 0x11, 0x12, 0x13, 0xC1, 0xC1};
    Bytes file = Cat({Header(h), data, TrailingPalette()});
    Rgb24 img = LoadBytes<TPCXGraphic>(file);
    ASSERT_EQ(img.height, 3);
    std::vector<int> want {0, 0, 0, 0, 0, 1, 2, 4, 4, 4, 4, 4, 4, 4, 4, 4, 0x10, 0x11, 0x12, 0x13, 0xC1};
    for (int i = 0; i < 21; ++i)
        EXPECT_EQ(Pixel(img, i % 7, i / 7), (std::array<int, 3> {want[size_t(i)], 255 - want[size_t(i)], 7})) << i;
    // Screen captures carry manufacturer 205 and load alike.
    Bytes capture = file;
    capture[0] = 205;
    EXPECT_TRUE(SameImage(LoadBytes<TPCXGraphic>(capture), img));

    // Without the palette marker the image data run to the end of the file:
    // palette interpretation 2 gives grey levels, 1 the bitmap's own colours.
    file[128 + data.size()] = 0;
    h.paletteInfo = 2;
    std::copy_n(Header(h).begin(), 128, file.begin());
    img = LoadBytes<TPCXGraphic>(file);
    EXPECT_EQ(Pixel(img, 6, 2), (std::array<int, 3> {0xC1, 0xC1, 0xC1}));
    h.paletteInfo = 1;
    std::copy_n(Header(h).begin(), 128, file.begin());
    TPCXGraphic g;
    TMemoryStream s(file.data(), file.size());
    g.LoadFromStream(s);
    EXPECT_EQ(g.Image().ColorTable, TBitmap::HalftonePalette());
}

// Two-bit pixels become 4-bit indices 0, 5, 10, 15, which take header
// colours 0 to 3; 1-bit pixels are black and white.
TEST(Pcx, FewBitsPerPixel)
{
    Bytes palette {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120};
    Head h;
    h.bits = 2;
    h.width = 5;
    h.encoding = 0;
    h.palette = palette;
    Rgb24 img = LoadBytes<TPCXGraphic>(Cat({Header(h), {0x1B, 0xC0}}));  // 0 1 2 3 | 3
    ASSERT_EQ(img.width, 5);
    EXPECT_EQ(Pixel(img, 0, 0), (std::array<int, 3> {10, 20, 30}));
    EXPECT_EQ(Pixel(img, 1, 0), (std::array<int, 3> {40, 50, 60}));
    EXPECT_EQ(Pixel(img, 2, 0), (std::array<int, 3> {70, 80, 90}));
    EXPECT_EQ(Pixel(img, 3, 0), (std::array<int, 3> {100, 110, 120}));
    EXPECT_EQ(Pixel(img, 4, 0), (std::array<int, 3> {100, 110, 120}));

    h.bits = 1;
    img = LoadBytes<TPCXGraphic>(Cat({Header(h), {0x50}}));  // 0 1 0 1 0
    EXPECT_EQ(Pixel(img, 0, 0), (std::array<int, 3> {0, 0, 0}));
    EXPECT_EQ(Pixel(img, 1, 0), (std::array<int, 3> {255, 255, 255}));
}

// Damaged and foreign files end in a message, or show what their data hold
// with the rest zero.
TEST(Pcx, DamagedFiles)
{
    // Another manufacturer: not a PCX file, said so; the picture is empty.
    Head other;
    other.manufacturer = 11;
    TPCXGraphic g;
    Bytes foreign = Cat({Header(other), Bytes(16, 1)});
    TMemoryStream s(foreign.data(), foreign.size());
    try {
        g.LoadFromStream(s);
        ADD_FAILURE() << "a foreign file loaded";
    } catch (const EInvalidGraphic& e) {
        EXPECT_STREQ(e.what(), "Cannot load image. Invalid or unexpected PCX or SCR image format.");
    }
    EXPECT_TRUE(g.Empty());

    Head twoPlanes, wide16, narrowLine, backwards, huge;
    twoPlanes.planes = 2;
    twoPlanes.bits = 1;
    wide16.bits = 16;
    narrowLine.width = 9;
    narrowLine.bytesPerLine = 8;
    backwards.width = 0;
    huge.width = 60000;
    huge.height = 60000;
    huge.bits = 8;
    huge.planes = 3;
    Bytes backwardsFile = Header(backwards);
    backwardsFile[4] = 5;  // xmin 5 > xmax
    backwardsFile[8] = 2;
    backwardsFile[9] = 0;
    struct Case {
        const char* name;
        Bytes file;
        const char* message;
    } cases[] = {
        {"two planes", Cat({Header(twoPlanes), Bytes(8, 0)}), "Invalid color format in PCX file."},
        {"16 bits", Cat({Header(wide16), Bytes(8, 0)}), "Invalid color format in PCX file."},
        {"line shorter than a row", Cat({Header(narrowLine), Bytes(8, 0)}),
         "Cannot load image. Invalid or unexpected PCX or SCR image format."},
        {"xmax below xmin", Cat({backwardsFile, Bytes(8, 0)}),
         "Cannot load image. Invalid or unexpected PCX or SCR image format."},
        {"too large", Cat({Header(huge), Bytes(8, 0)}), "Out of system resources"},
        {"short header", Bytes(100, 10), "Stream read error"},
    };
    for (const Case& c : cases) EXPECT_EQ(Message(c.file), c.message) << c.name;

    // Truncated data: rows of what is there, the rest zero; raw and packed.
    Head cut;
    cut.width = 3;
    cut.height = 2;
    cut.bits = 8;
    cut.planes = 3;
    cut.encoding = 0;
    Rgb24 img = LoadBytes<TPCXGraphic>(Cat({Header(cut), {10, 20, 30, 40, 50, 60, 70, 80, 90, 1}}));
    ASSERT_EQ(img.height, 2);
    EXPECT_EQ(Pixel(img, 0, 0), (std::array<int, 3> {10, 40, 70}));
    EXPECT_EQ(Pixel(img, 2, 0), (std::array<int, 3> {30, 60, 90}));
    EXPECT_EQ(Pixel(img, 0, 1), (std::array<int, 3> {1, 0, 0}));
    EXPECT_EQ(Pixel(img, 1, 1), (std::array<int, 3> {0, 0, 0}));
    cut.encoding = 1;
    img = LoadBytes<TPCXGraphic>(Cat({Header(cut), {0xC9, 0x33, 0xC3}}));  // a split last pair
    EXPECT_EQ(Pixel(img, 2, 0), (std::array<int, 3> {0x33, 0x33, 0x33}));
    EXPECT_EQ(Pixel(img, 2, 1), (std::array<int, 3> {0, 0, 0}));
}

TEST(Pcx, ContentTest)
{
    Head h;
    Bytes file = Cat({Header(h), {0}});
    TMemoryStream s(file.data(), file.size());
    TPCXGraphic g;
    EXPECT_TRUE(g.CanLoadStream(s));
    EXPECT_EQ(s.Position(), 0);
    file[1] = 4;  // no such version
    TMemoryStream bad(file.data(), file.size());
    EXPECT_FALSE(g.CanLoadStream(bad));
    Bytes headerOnly = Header(h);  // nothing after the header
    TMemoryStream shortStream(headerOnly.data(), headerOnly.size());
    EXPECT_FALSE(g.CanLoadStream(shortStream));
}

}  // namespace
