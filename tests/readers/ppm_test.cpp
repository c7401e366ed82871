#include <gtest/gtest.h>

#include <string>

#include "base/streams.h"
#include "readers/ppm.h"
#include "readertest.h"

using namespace readertest;

namespace {

Bytes Text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The picture as B,G,R rows, from grey levels or from R,G,B triples.
Bytes Grey(std::initializer_list<int> levels)
{
    Bytes out;
    for (int v : levels) out.insert(out.end(), {uint8_t(v), uint8_t(v), uint8_t(v)});
    return out;
}

Bytes Pixels(const Rgb24& image)
{
    return image.bgr;
}

// What loading the bytes raises, as "class: message"; "" when it loads.
std::string LoadError(const Bytes& bytes)
{
    try {
        LoadBytes<TPPMGraphic>(bytes);
    } catch (const EInvalidGraphic& e) {
        return "EInvalidGraphic: " + e.Message();
    } catch (const EConvertError& e) {
        return "EConvertError: " + e.Message();
    } catch (const EOutOfResources& e) {
        return "EOutOfResources: " + e.Message();
    } catch (const Exception& e) {
        return "other: " + e.Message();
    }
    return "";
}

// Every variant netpbm and ImageMagick write, from a picture of odd width,
// loads as ImageMagick decodes it. Samples of a maximum other than 255 are
// scaled to 0..255 rounded to nearest; ImageMagick's 8-bit decode is one
// level off for some of them (175 of 1000 gives it 44, not 45), so those
// files are compared with netpbm's rescaling to 255 (pamdepth), which rounds
// to nearest.
TEST(Ppm, MatchesImageMagick)
{
    if (!HaveTools({"convert", "pamdepth", "ppmtopgm", "pgmtopbm", "pnmtoplainpnm"}))
        GTEST_SKIP() << "ImageMagick or netpbm missing";
    TempDir dir;
    const std::string src = dir / "src.ppm";
    Sh("convert rose: -crop 67x41+2+3 +repage '" + src + "'");
    struct Case {
        const char* name;
        const char* make;  // shell pipeline from $S (the raw 8-bit pixmap) to the file
        bool rescale = false;  // reference: the file brought to 255 by pamdepth
    } cases[] = {
        {"raw.ppm", "cat $S"},
        {"plain.ppm", "pnmtoplainpnm $S"},
        {"raw.pgm", "ppmtopgm $S"},
        {"plain.pgm", "ppmtopgm $S | pnmtoplainpnm"},
        {"magick-plain.ppm", "convert $S -compress none ppm:-"},
        {"magick-raw.pgm", "convert $S -colorspace gray pgm:-"},
        {"magick-plain.pgm", "convert $S -colorspace gray -compress none pgm:-"},
        {"raw.pbm", "convert $S -monochrome pbm:-"},
        {"netpbm-raw.pbm", "ppmtopgm $S | pgmtopbm -threshold"},
        // ImageMagick separates the digits of a plain bitmap; netpbm runs them
        // together: both read one pixel per digit.
        {"plain.pbm", "convert $S -monochrome -compress none pbm:-"},
        {"netpbm-plain.pbm", "ppmtopgm $S | pgmtopbm -threshold | pnmtoplainpnm"},
        {"max15.pgm", "ppmtopgm $S | pamdepth 15", true},
        {"max15-plain.pgm", "ppmtopgm $S | pamdepth 15 | pnmtoplainpnm", true},
        {"max100.ppm", "pamdepth 100 $S", true},
        {"max1000.ppm", "pamdepth 1000 $S", true},
        {"max1000-plain.ppm", "pamdepth 1000 $S | pnmtoplainpnm", true},
        {"max65535.ppm", "convert $S -depth 16 ppm:-", true},
        {"max65535-plain.ppm", "convert $S -depth 16 -compress none ppm:-", true},
        {"max65535.pgm", "ppmtopgm $S | pamdepth 65535", true},
        {"max4095.pgm", "ppmtopgm $S | pamdepth 4095", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir / c.name;
        Sh("S='" + src + "'; " + c.make + " > '" + path + "'");
        Rgb24 got = Load<TPPMGraphic>(path);
        EXPECT_EQ(got.width, 67);
        std::string reference = path;
        if (c.rescale) {
            reference = path + ".255.pnm";
            Sh("pamdepth 255 '" + path + "' > '" + reference + "'");
        }
        EXPECT_TRUE(SameImage(got, Magick(reference)));
    }
}

// The edge cases and the layouts writers use, in bytes.
TEST(Ppm, TextLayouts)
{
    struct Case {
        const char* name;
        std::string file;
        int width, height;
        Bytes bgr;
    } cases[] = {
        {"plain bitmap, 1 is black", "P1\n3 2\n1 0 1\n0 1 0\n", 3, 2, Grey({0, 255, 0, 255, 0, 255})},
        // Every digit is a pixel, run together or not.
        {"run-together bitmap digits", "P1\n3 2\n011\n1 0\n0\n", 3, 2, Grey({255, 0, 0, 0, 255, 255})},
        {"bitmap wider than a byte", "P1 9 1 1 1 1 1 1 1 1 1 1", 9, 1, Grey({0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"comment between width and height", "P2\n2 # the width\n# a whole comment line\n1\n255\n7 200\n", 2, 1,
         Grey({7, 200})},
        {"comment right after a number", "P2 2#w\n1 255 10#x\n20", 2, 1, Grey({10, 20})},
        {"CR LF line ends", "P2\r\n2 1\r\n255\r\n1 2\r\n", 2, 1, Grey({1, 2})},
        {"last number at the end of the data", "P2 1 1 255 9", 1, 1, Grey({9})},
        // Scaled to 0..255, not left dark.
        {"greymap of maximum 15", "P2 4 1 15 0 1 7 15", 4, 1, Grey({0, 17, 119, 255})},
        {"samples above the maximum", "P2 2 1 3 3 9", 2, 1, Grey({255, 255})},
        {"greymap of maximum 1000", "P2 3 1 1000 500 1 999", 3, 1, Grey({128, 0, 255})},
        {"plain pixmap, red green blue", "P3 2 1 255 1 2 3 250 251 252", 2, 1, Bytes {3, 2, 1, 252, 251, 250}},
        {"pixmap of maximum 1", "P3 1 1 1 1 0 1", 1, 1, Bytes {255, 0, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rgb24 got = LoadBytes<TPPMGraphic>(Text(c.file));
        EXPECT_EQ(got.width, c.width);
        EXPECT_EQ(got.height, c.height);
        EXPECT_EQ(Pixels(got), c.bgr);
    }
}

TEST(Ppm, RawLayouts)
{
    struct Case {
        const char* name;
        Bytes file;
        int width, height;
        Bytes bgr;
    } cases[] = {
        // Numbers on the magic's line, as many writers put them.
        {"pixmap header on one line", Cat({Text("P6 2 1 255\n"), {1, 2, 3, 4, 5, 6}}), 2, 1, Bytes {3, 2, 1, 6, 5, 4}},
        {"bitmap of odd width", Cat({Text("P4\n10 2\n"), {0xA5, 0x40, 0x00, 0xC0}}), 10, 2,
         Grey({0, 255, 0, 255, 255, 0, 255, 0, 255, 0, 255, 255, 255, 255, 255, 255, 255, 255, 0, 0})},
        {"greymap of maximum 15", Cat({Text("P5 3 1 15\n"), {0, 5, 15}}), 3, 1, Grey({0, 85, 255})},
        {"two-byte greymap", Cat({Text("P5 3 1 65535\n"), {0xFF, 0xFF, 0x80, 0x00, 0x00, 0xFF}}), 3, 1,
         Grey({255, 128, 1})},
        {"two-byte pixmap of maximum 1000", Cat({Text("P6 1 1 1000\n"), {0x01, 0xF4, 0x03, 0xE8, 0x00, 0x00}}), 1, 1,
         Bytes {0, 255, 128}},
        // The single byte after the maximum ends the header, even when it
        // is a digit-like byte of the data that follows a blank.
        {"data starting with a blank", Cat({Text("P5 2 1 255\n"), {' ', '7'}}), 2, 1, Grey({' ', '7'})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rgb24 got = LoadBytes<TPPMGraphic>(c.file);
        EXPECT_EQ(got.width, c.width);
        EXPECT_EQ(got.height, c.height);
        EXPECT_EQ(Pixels(got), c.bgr);
    }
}

// A raw pixmap of width 3 fills 9 bytes of each scan line, blue first; a
// greymap keeps its levels as indexes into a grey palette.
TEST(Ppm, ScanLines)
{
    Bytes file = Cat({Text("P6\n3 2\n255\n"), {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15, 16, 17, 18, 19}});
    TPPMGraphic g;
    TMemoryStream s(file.data(), file.size());
    g.LoadFromStream(s);
    ASSERT_EQ(g.PixelEncoding(), pe24Bit);
    EXPECT_EQ(Bytes(g.RowData(0), g.RowData(0) + 9), (Bytes {3, 2, 1, 6, 5, 4, 9, 8, 7}));
    EXPECT_EQ(Bytes(g.RowData(1), g.RowData(1) + 9), (Bytes {13, 12, 11, 16, 15, 14, 19, 18, 17}));

    Bytes grey = Cat({Text("P5 2 1 255\n"), {0, 200}});
    TPPMGraphic h;
    TMemoryStream t(grey.data(), grey.size());
    h.LoadFromStream(t);
    EXPECT_EQ(h.PixelEncoding(), pe8Bit);
    EXPECT_EQ(Bytes(h.RowData(0), h.RowData(0) + 2), (Bytes {0, 200}));
}

TEST(Ppm, DamagedFiles)
{
    const std::string format =
        "EInvalidGraphic: Cannot load image. Invalid or unexpected PBM, PGM or PPM image format.";
    const std::string read = "EInvalidGraphic: Stream read error in PPM file.";
    struct Case {
        const char* name;
        Bytes file;
        std::string error;
    } cases[] = {
        {"not a portable map", Text("Q6 1 1 255\nabc"), format},
        {"empty file", Bytes {}, read},
        {"magic digit not a digit", Text("Px 1 1 255\n"), "EConvertError: 'x' is not a valid integer value"},
        {"lone magic letter", Text("P\n1 1\n"), "EConvertError: '' is not a valid integer value"},
        {"header cut short", Text("P6 3 2"), read},
        {"raw pixmap cut short", Cat({Text("P6 2 2 255\n"), Bytes(11, 1)}), read},
        {"raw two-byte greymap cut short", Cat({Text("P5 2 1 300\n"), Bytes(3, 1)}), read},
        {"raw bitmap cut short", Cat({Text("P4 9 2\n"), Bytes(3, 1)}), read},
        {"plain greymap cut short", Text("P2 2 2 255 1 2 3"), read},
        {"plain bitmap with too few digits", Text("P1 4 1 1 0 1"), read},
        // A size that lies: refused before the bitmap is formed.
        {"huge raw bitmap, little data", Cat({Text("P4 30000 30000\n"), Bytes(64, 0)}), read},
        {"huge plain pixmap, little data", Text("P3 15000 15000 255 1 2 3 4 5 6"), read},
        {"above the pixel budget", Text("P6 99999 99999 255\n"), "EOutOfResources: Out of system resources"},
        {"width beyond 32 bits", Text("P5 99999999999999999999 1 255\n"), "EOutOfResources: Out of system resources"},
        {"maximum 0", Text("P5 1 1 0\n\x01"), format},
        {"maximum above 65535", Text("P5 1 1 65536\n\x01\x01"), format},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LoadError(c.file), c.error);
    }
    // A variant number this reader does not know loads nothing.
    TPPMGraphic g;
    Bytes p7 = Text("P7\nWIDTH 1\nHEIGHT 1\n");
    TMemoryStream s(p7.data(), p7.size());
    g.LoadFromStream(s);
    EXPECT_TRUE(g.Empty());
}

TEST(Ppm, ContentTest)
{
    struct Case {
        std::string bytes;
        bool ok;
    } cases[] = {
        {"P6 1 1 255\nabc", true},  {"P1\n1 1\n1\n\n\n", true}, {"P7 1 1 255\nabc", false},
        {"P0 1 1 255\nabc", false}, {"Q6 1 1 255\nabc", false}, {"P6 1 1 25", false},  // 10 bytes: too short
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        TPPMGraphic g;
        TMemoryStream s(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
        s.SetPosition(0);
        EXPECT_EQ(g.CanLoadStream(s), c.ok);
        EXPECT_EQ(s.Position(), 0);
    }
}

}  // namespace
