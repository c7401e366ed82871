#include <gtest/gtest.h>

#include <cstring>

#include "base/byteorder.h"
#include "readers/psd.h"
#include "readertest.h"

using namespace readertest;

namespace {

// ---------------------------------------------------------------- builder
// A hand-made Photoshop file: header, the three sections, then the merged
// image exactly as given (PackBits table included).
struct Psd {
    uint16_t channels = 3;
    uint32_t width = 1, height = 1;
    uint16_t depth = 8, mode = 3;
    Bytes colorData, resources, layers;
    uint16_t compression = 0;
    Bytes data;
    uint16_t version = 1;
};

void Put16(Bytes& b, uint32_t v)
{
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

void Put32(Bytes& b, uint32_t v)
{
    Put16(b, v >> 16);
    Put16(b, v & 0xFFFF);
}

Bytes Build(const Psd& p)
{
    Bytes b {'8', 'B', 'P', 'S'};
    Put16(b, p.version);
    b.insert(b.end(), 6, 0);
    Put16(b, p.channels);
    Put32(b, p.height);
    Put32(b, p.width);
    Put16(b, p.depth);
    Put16(b, p.mode);
    for (const Bytes* s : {&p.colorData, &p.resources, &p.layers}) {
        Put32(b, uint32_t(s->size()));
        b.insert(b.end(), s->begin(), s->end());
    }
    Put16(b, p.compression);
    b.insert(b.end(), p.data.begin(), p.data.end());
    return b;
}

// PackBits data of rows (one entry per row of every channel, channel by
// channel): the byte count table, then each row as literal packets.
Bytes PackRows(const std::vector<Bytes>& rows)
{
    std::vector<Bytes> packed;
    for (const Bytes& r : rows) {
        Bytes p;
        for (size_t i = 0; i < r.size(); i += 128) {
            size_t n = std::min<size_t>(128, r.size() - i);
            p.push_back(uint8_t(n - 1));
            p.insert(p.end(), r.begin() + long(i), r.begin() + long(i + n));
        }
        packed.push_back(p);
    }
    Bytes out;
    for (const Bytes& p : packed) Put16(out, uint32_t(p.size()));
    for (const Bytes& p : packed) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Loads bytes and keeps the picture, for checks of its encoding and bytes.
struct Loaded {
    TPSDGraphic g;
    explicit Loaded(const Bytes& bytes)
    {
        TMemoryStream s(bytes.data(), bytes.size());
        g.LoadFromStream(s);
    }
    Rgb24 Rgb() { return testing_support::BitmapToRgb24(g); }
};

// ------------------------------------------------- against ImageMagick

// An odd width, and resampled in 16 bits so that 16-bit files hold values
// that are not multiples of 257.
const char* kPicture = "rose: -resize 69x45! ";

std::string Write(const TempDir& dir, const std::string& name, const std::string& options)
{
    std::string path = dir / (name + ".psd");
    auto r = testing_support::Shell(std::string("convert ") + kPicture + options + " '" + path + "'");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return path;
}

// Samples ImageMagick gives as raw 8-bit or (little-endian) 16-bit values,
// of the merged image (the layers follow it as further images).
Bytes Raw8(const std::string& path, const char* format)
{
    std::string out = path + ".raw";
    Sh("convert '" + path + "[0]' -depth 8 '" + std::string(format) + ":" + out + "'");
    return ReadFileBytes(out);
}

std::vector<uint16_t> Raw16(const std::string& path, const char* format)
{
    std::string out = path + ".raw";
    Sh("convert '" + path + "[0]' -depth 16 -endian LSB '" + std::string(format) + ":" + out + "'");
    Bytes b = ReadFileBytes(out);
    std::vector<uint16_t> v(b.size() / 2);
    std::memcpy(v.data(), b.data(), v.size() * 2);
    return v;
}

// The 8-bit modes ImageMagick writes, raw and PackBits, load as it decodes
// them. Where it is no reference (it takes a white matte out of the merged
// image of a file with alpha, which is stored as it is), the picture
// written is.
TEST(Psd, MatchesImageMagick)
{
    if (!HaveTools({"convert"})) GTEST_SKIP() << "ImageMagick missing";
    TempDir dir;
    std::string source = dir / "source.ppm";
    Sh(std::string("convert ") + kPicture + "-depth 8 '" + source + "'");
    const char* alpha = "-alpha set -channel A -evaluate set 40% +channel ";
    struct Case {
        std::string name;
        std::string make;  // convert options writing the file
        bool againstSource;
        uint16_t mode, channels, depth;
    } cases[] = {
        {"rgb", "-compress none", false, 3, 3, 8},
        {"rgb-rle", "-compress RLE", false, 3, 3, 8},
        {"grey", "-colorspace Gray -compress none", false, 1, 1, 8},
        {"grey-rle", "-colorspace Gray -compress RLE", false, 1, 1, 8},
        {"rgba", alpha + std::string("-compress none"), true, 3, 4, 8},
        {"rgba-rle", alpha + std::string("-compress RLE"), true, 3, 4, 8},
        // Bitmap mode: rows of whole bytes, 0 is white.
        {"bitmap", "-monochrome -depth 1 -compress none", false, 0, 1, 1},
        {"bitmap-rle", "-monochrome -depth 1 -compress RLE", false, 0, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir / (c.name + ".psd");
        Sh("convert '" + source + "' " + c.make + " '" + path + "'");
        Bytes head = ReadFileBytes(path);
        ASSERT_GE(head.size(), 26u);
        // The header is what the case means to test.
        EXPECT_EQ(head[25], c.mode);
        EXPECT_EQ(head[13], c.channels);
        EXPECT_EQ(head[23], c.depth);
        EXPECT_TRUE(SameImage(Load<TPSDGraphic>(path), Magick(c.againstSource ? source : path)));
    }
}

// 16-bit samples become value × 255 div 65535, grey as well as colour.
TEST(Psd, SixteenBitSamplesScaleDown)
{
    if (!HaveTools({"convert"})) GTEST_SKIP() << "ImageMagick missing";
    TempDir dir;
    for (const char* compress : {"none", "RLE"}) {
        SCOPED_TRACE(compress);
        std::string rgb = Write(dir, std::string("rgb16") + compress, std::string("-depth 16 -compress ") + compress);
        std::vector<uint16_t> raw = Raw16(rgb, "rgb");
        ASSERT_EQ(raw.size(), size_t(69 * 45 * 3));
        Rgb24 want {69, 45, {}};
        for (size_t i = 0; i < raw.size(); i += 3)
            for (size_t c : {2, 1, 0}) want.bgr.push_back(uint8_t(raw[i + c] * 255u / 65535u));
        EXPECT_TRUE(SameImage(Load<TPSDGraphic>(rgb), want));

        std::string grey = Write(dir, std::string("grey16") + compress,
                                 std::string("-colorspace Gray -depth 16 -compress ") + compress);
        Rgb24 wantGrey {69, 45, {}};
        for (uint16_t v : Raw16(grey, "gray")) wantGrey.bgr.insert(wantGrey.bgr.end(), 3, uint8_t(v * 255u / 65535u));
        EXPECT_TRUE(SameImage(Load<TPSDGraphic>(grey), wantGrey));
    }
}

// CMYK: ImageMagick's ink samples through 255 − (X + K − X × K div 255),
// and its 16-bit form. Lab: the stored samples through the Lab formula
// (16-bit samples reduced to 8 bits first), which unlike ImageMagick
// applies no transfer curve.
TEST(Psd, CmykAndLabUseTheirFormulas)
{
    if (!HaveTools({"convert"})) GTEST_SKIP() << "ImageMagick missing";
    TempDir dir;
    for (const char* compress : {"none", "RLE"}) {
        SCOPED_TRACE(compress);
        std::string c8 =
            Write(dir, std::string("cmyk") + compress, std::string("-colorspace CMYK -depth 8 -compress ") + compress);
        Bytes ink = Raw8(c8, "cmyk");
        ASSERT_EQ(ink.size(), size_t(69 * 45 * 4));
        Rgb24 want {69, 45, {}};
        for (size_t i = 0; i < ink.size(); i += 4) {
            int k = ink[i + 3];
            for (size_t c : {2, 1, 0}) {
                int x = ink[i + c];
                want.bgr.push_back(uint8_t(255 - (x + k - x * k / 255)));
            }
        }
        EXPECT_TRUE(SameImage(Load<TPSDGraphic>(c8), want));

        std::string c16 = Write(dir, std::string("cmyk16") + compress,
                                std::string("-colorspace CMYK -depth 16 -compress ") + compress);
        std::vector<uint16_t> ink16 = Raw16(c16, "cmyk");
        ASSERT_EQ(ink16.size(), size_t(69 * 45 * 4));
        Rgb24 want16 {69, 45, {}};
        for (size_t i = 0; i < ink16.size(); i += 4) {
            int64_t k = ink16[i + 3];
            for (size_t c : {2, 1, 0}) {
                int64_t x = ink16[i + c];
                int64_t s = x + k - x * k / 65535;
                want16.bgr.push_back(uint8_t(255 - s * 255 / 65535));
            }
        }
        EXPECT_TRUE(SameImage(Load<TPSDGraphic>(c16), want16));
    }

    // Lab: ImageMagick writes no Lab files (it stores the picture as RGB),
    // so the files are made here from its Lab samples (L 0..255, a and b
    // with 128 for zero; labelled sRGB so that it writes them unconverted),
    // raw and PackBits, 8 and 16 bits.
    const uint32_t w = 69, h = 45;
    for (int depth : {8, 16}) {
        std::string raw = dir / "lab.raw";
        Sh(std::string("convert ") + kPicture + "-colorspace Lab -set colorspace sRGB -depth " + std::to_string(depth) +
           " -endian MSB 'rgb:" + raw + "'");
        Bytes samples = ReadFileBytes(raw);
        const size_t bytes = size_t(depth / 8);
        ASSERT_EQ(samples.size(), w * h * 3 * bytes);
        // Planes of big-endian samples, and the 8-bit samples they reduce to.
        std::vector<Bytes> rows(3 * h);
        Bytes reduced;
        for (size_t i = 0; i < w * h; ++i) {
            for (size_t c = 0; c < 3; ++c) {
                const uint8_t* v = &samples[(i * 3 + c) * bytes];
                rows[c * h + i / w].insert(rows[c * h + i / w].end(), v, v + bytes);
                reduced.push_back(depth == 8 ? v[0] : uint8_t(LoadU16BE(v) * 255u / 65535u));
            }
        }
        TColorManager cm;
        cm.SetSourceScheme(psCIELab);
        cm.SetTargetScheme(psBGR);
        cm.SourceFlags = sfLabL255 | sfLabChroma128;
        Rgb24 want {int(w), int(h), Bytes(reduced.size())};
        cm.TransformRow(reduced.data(), want.bgr.data(), w * h);

        Psd lab;
        lab.mode = 9;
        lab.width = w;
        lab.height = h;
        lab.depth = uint16_t(depth);
        for (const Bytes& r : rows) lab.data.insert(lab.data.end(), r.begin(), r.end());
        Psd packed = lab;
        packed.compression = 1;
        packed.data = PackRows(rows);
        for (const Psd& p : {lab, packed}) {
            SCOPED_TRACE(std::to_string(depth) + (p.compression ? " PackBits" : " raw"));
            EXPECT_TRUE(SameImage(LoadBytes<TPSDGraphic>(Build(p)), want));
        }
    }
}

// ImageMagick cannot read back its own indexed files: the reference is the
// picture that was written.
TEST(Psd, IndexedMatchesThePictureWritten)
{
    if (!HaveTools({"convert"})) GTEST_SKIP() << "ImageMagick missing";
    TempDir dir;
    std::string source = dir / "source.ppm";
    Sh(std::string("convert ") + kPicture + "-colors 40 '" + source + "'");
    for (const char* compress : {"none", "RLE"}) {
        SCOPED_TRACE(compress);
        std::string path = dir / (std::string("pal-") + compress + ".psd");
        Sh("convert '" + source + "' -type Palette -compress " + compress + " '" + path + "'");
        Bytes head = ReadFileBytes(path);
        ASSERT_EQ(head[25], 2);
        TPSDGraphic g;
        g.LoadFile(path);
        EXPECT_EQ(g.PixelEncoding(), pe8Bit);
        EXPECT_TRUE(SameImage(testing_support::BitmapToRgb24(g), Magick(source)));
    }
}

// ------------------------------------------------------ hand-made files

TEST(Psd, ModesAndLayouts)
{
    // Indexed: the colour mode data are 256 reds, 256 greens, 256 blues.
    {
        Psd p;
        p.mode = 2;
        p.channels = 1;
        p.width = 2;
        p.colorData = Bytes(768, 0);
        p.colorData[1] = 10;
        p.colorData[256 + 1] = 20;
        p.colorData[512 + 1] = 30;
        p.colorData[2 * 256 + 0] = 99;  // blue of entry 0
        p.data = {1, 0};
        Loaded l(Build(p));
        EXPECT_EQ(l.g.PixelEncoding(), pe8Bit);
        EXPECT_EQ(l.Rgb().bgr, (Bytes {30, 20, 10, 99, 0, 0}));
    }
    // Bitmap mode: rows of (width + 7) div 8 bytes, 0 white and 1 black.
    {
        Psd p;
        p.mode = 0;
        p.channels = 1;
        p.depth = 1;
        p.width = 10;
        p.height = 2;
        p.data = {0x80, 0x40, 0x00, 0xFF};
        Loaded l(Build(p));
        EXPECT_EQ(l.g.PixelEncoding(), pe1Bit);
        Rgb24 r = l.Rgb();
        auto at = [&](int x, int y) { return r.bgr[size_t(y * 10 + x) * 3]; };
        EXPECT_EQ(at(0, 0), 0);
        EXPECT_EQ(at(1, 0), 255);
        EXPECT_EQ(at(8, 0), 255);
        EXPECT_EQ(at(9, 0), 0);  // the second byte's second bit
        for (int x = 0; x < 8; ++x) EXPECT_EQ(at(x, 1), 255);
        EXPECT_EQ(at(8, 1), 0);
        EXPECT_EQ(at(9, 1), 0);
    }
    // CMYK planes all 255 store no ink: white.
    {
        Psd p;
        p.mode = 4;
        p.channels = 4;
        p.width = 2;
        p.data = Bytes(8, 255);
        EXPECT_EQ(Loaded(Build(p)).Rgb().bgr, Bytes(6, 255));
    }
    // Four RGB channels: the fourth is alpha, kept in the fourth byte.
    {
        Psd p;
        p.channels = 4;
        p.width = 2;
        p.data = {1, 2, 3, 4, 5, 6, 7, 8};
        Loaded l(Build(p));
        ASSERT_EQ(l.g.PixelEncoding(), pe32Bit);
        const uint8_t* row = l.g.ConstRowData(0);
        EXPECT_EQ(Bytes(row, row + 8), (Bytes {5, 3, 1, 7, 6, 4, 2, 8}));
    }
    // 16-bit grey: value × 255 div 65535 after the byte swap.
    {
        Psd p;
        p.mode = 1;
        p.channels = 1;
        p.depth = 16;
        p.width = 4;
        p.data = {0xFF, 0xFF, 0x80, 0x00, 0x01, 0xFF, 0x00, 0xFF};
        Rgb24 r = Loaded(Build(p)).Rgb();
        EXPECT_EQ(r.bgr, (Bytes {255, 255, 255, 127, 127, 127, 1, 1, 1, 0, 0, 0}));
    }
}

// Files that differ only in their mode, sections or channel count load as
// the same picture; the picture uses the first channels and skips the rest.
TEST(Psd, SectionsAndExtraChannels)
{
    const uint32_t w = 3, h = 2;
    Bytes grey = {10, 20, 30, 40, 50, 60};
    Psd g;
    g.mode = 1;
    g.channels = 1;
    g.width = w;
    g.height = h;
    g.data = grey;
    Rgb24 want = LoadBytes<TPSDGraphic>(Build(g));
    EXPECT_EQ(want.bgr[3 * 5], 60);

    // Duotone with colour mode data, resources and layers to skip; a second
    // (alpha) channel after the grey one; PackBits rows.
    Psd d = g;
    d.mode = 8;
    d.channels = 2;
    d.colorData = Bytes(37, 0xAA);
    d.resources = Bytes(12, 0xBB);
    d.layers = Bytes(5, 0xCC);
    d.compression = 1;
    d.data = PackRows({{10, 20, 30}, {40, 50, 60}, {255, 255, 255}, {255, 255, 255}});
    EXPECT_TRUE(SameImage(LoadBytes<TPSDGraphic>(Build(d)), want));

    // RGB, raw and PackBits twins, and multichannel of three channels.
    Bytes planes = {1, 2, 3, 4, 5, 6, 11, 12, 13, 14, 15, 16, 21, 22, 23, 24, 25, 26};
    Psd rgb;
    rgb.width = w;
    rgb.height = h;
    rgb.data = planes;
    Rgb24 rgbWant = LoadBytes<TPSDGraphic>(Build(rgb));
    EXPECT_EQ(Bytes(rgbWant.bgr.begin(), rgbWant.bgr.begin() + 3), (Bytes {21, 11, 1}));
    Psd packed = rgb;
    packed.compression = 1;
    packed.data = PackRows({{1, 2, 3}, {4, 5, 6}, {11, 12, 13}, {14, 15, 16}, {21, 22, 23}, {24, 25, 26}});
    EXPECT_TRUE(SameImage(LoadBytes<TPSDGraphic>(Build(packed)), rgbWant));
    Psd multi = rgb;
    multi.mode = 7;
    EXPECT_TRUE(SameImage(LoadBytes<TPSDGraphic>(Build(multi)), rgbWant));

    // CMYK with a fifth channel: its row counts sit in the table before the
    // data, its rows after the four used planes.
    Psd cmyk;
    cmyk.mode = 4;
    cmyk.channels = 5;
    cmyk.width = 2;
    cmyk.height = 2;
    cmyk.compression = 1;
    cmyk.data = PackRows(
        {{255, 0}, {255, 255}, {255, 255}, {0, 255}, {255, 255}, {255, 255}, {255, 255}, {255, 255}, {0, 0}, {0, 0}});
    Rgb24 c = LoadBytes<TPSDGraphic>(Build(cmyk));
    // (0, 0): no ink; (1, 0): full cyan; (0, 1): full magenta.
    EXPECT_EQ(c.bgr, (Bytes {255, 255, 255, 255, 255, 0, 255, 0, 255, 255, 255, 255}));
}

// Each PackBits row is unpacked on its own: a row whose packets run past
// its width is cut there, a row whose packets stop short ends in zeros, and
// neither disturbs the next row.
TEST(Psd, PackBitsRowsStandAlone)
{
    Psd p;
    p.mode = 1;
    p.channels = 1;
    p.width = 4;
    p.height = 3;
    p.compression = 1;
    Bytes rows[3] = {
        {0xF9, 7},  // a run of 8 for 4 pixels
        {0x80, 0x01, 1, 2},  // a no-op, then two literals: two pixels short
        {0xFD, 9, 0x00, 3},  // a run that fills the row; the literal after it is dropped
    };
    for (const Bytes& r : rows) Put16(p.data, uint32_t(r.size()));
    for (const Bytes& r : rows) p.data.insert(p.data.end(), r.begin(), r.end());
    Rgb24 got = LoadBytes<TPSDGraphic>(Build(p));
    Bytes firstChannel;
    for (size_t i = 0; i < got.bgr.size(); i += 3) firstChannel.push_back(got.bgr[i]);
    EXPECT_EQ(firstChannel, (Bytes {7, 7, 7, 7, 1, 2, 0, 0, 9, 9, 9, 9}));
}

TEST(Psd, DamagedAndRefusedFiles)
{
    Psd rgb;
    rgb.width = 4;
    rgb.height = 4;
    rgb.data = Bytes(48, 1);
    Bytes good = Build(rgb);
    ASSERT_NO_THROW(LoadBytes<TPSDGraphic>(good));

    auto message = [](const Bytes& b) -> std::string {
        try {
            LoadBytes<TPSDGraphic>(b);
        } catch (const Exception& e) {
            return e.Message();
        }
        return "(loaded)";
    };
    const std::string invalid = "Cannot load image. Invalid or unexpected PSD or PDD image format.";
    const std::string colour = "Invalid color format in PSD or PDD file.";
    const std::string read = "Stream read error";
    const std::string resources = "Out of system resources";

    auto with = [&](auto change) {
        Psd p = rgb;
        change(p);
        return Build(p);
    };
    Bytes badSignature = good;
    badSignature[3] = 'X';
    Bytes truncatedHeader(good.begin(), good.begin() + 20);
    Bytes truncatedRaw(good.begin(), good.end() - 1);
    Bytes packed = with([](Psd& p) {
        p.compression = 1;
        p.data = PackRows(std::vector<Bytes>(12, Bytes(4, 7)));
    });
    Bytes truncatedPacked(packed.begin(), packed.end() - 1);
    Bytes truncatedTable(packed.begin(), packed.end() - 60 - 10);  // 12 rows of 5 bytes after it

    struct Case {
        const char* name;
        Bytes file;
        std::string message;
    } cases[] = {
        {"signature", badSignature, invalid},
        {"header cut", truncatedHeader, read},
        {"raw data cut", truncatedRaw, read},
        {"packed data cut", truncatedPacked, read},
        {"row count table cut", truncatedTable, read},
        {"colour mode data longer than the file",
         [&] {
             Bytes b = good;
             b[26] = 0x7F;  // high byte of the colour mode data's length
             return b;
         }(),
         read},
        {"layer section longer than the file",
         [&] {
             Bytes b = good;
             b[34] = 0x7F;  // high byte of the layer section's length
             return b;
         }(),
         read},
        {"large raw picture", with([](Psd& p) {
             p.width = 10000;
             p.height = 10000;
         }),
         read},
        {"large packed picture", with([](Psd& p) {
             p.width = 10000;
             p.height = 10000;
             p.compression = 1;
         }),
         read},
        {"above the pixel budget", with([](Psd& p) {
             p.width = 0x7FFFFFFF;
             p.height = 0x7FFFFFFF;
         }),
         resources},
        {"width beyond 31 bits", with([](Psd& p) { p.width = 0xFFFFFFFF; }), resources},
        {"rows wider than a real file's", with([](Psd& p) {
             p.width = 3000000;
             p.height = 1;
             p.depth = 16;
             p.compression = 1;
         }),
         resources},
        {"32-bit samples", with([](Psd& p) { p.depth = 32; }), readermsg::BadBits},
        {"no channels", with([](Psd& p) { p.channels = 0; }), readermsg::BadSamples},
        {"4-bit samples", with([](Psd& p) { p.depth = 4; }), colour},
        {"16-bit indexed", with([](Psd& p) {
             p.mode = 2;
             p.channels = 1;
             p.depth = 16;
         }),
         colour},
        {"unknown mode", with([](Psd& p) { p.mode = 5; }), colour},
        {"RGB of two channels", with([](Psd& p) { p.channels = 2; }), colour},
        {"multichannel of two channels", with([](Psd& p) {
             p.mode = 7;
             p.channels = 2;
         }),
         colour},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(message(c.file), c.message);
    }

    // A failed load leaves an empty picture; an indexed file with too short
    // a palette shows the entries it has, black after them.
    TPSDGraphic g;
    TMemoryStream s(good.data(), good.size());
    g.LoadFromStream(s);
    TMemoryStream t(truncatedRaw.data(), truncatedRaw.size());
    EXPECT_THROW(g.LoadFromStream(t), EReadError);
    EXPECT_TRUE(g.Empty());
    Bytes shortPalette = with([](Psd& p) {
        p.mode = 2;
        p.channels = 1;
        p.width = 2;
        p.height = 1;
        p.colorData = {200, 100, 50};
        p.data = {0, 1};
    });
    EXPECT_EQ(LoadBytes<TPSDGraphic>(shortPalette).bgr, (Bytes {50, 100, 200, 0, 0, 0}));
    // A zero dimension gives an empty picture.
    EXPECT_TRUE(Loaded(with([](Psd& p) { p.width = 0; })).g.Empty());
}

TEST(Psd, CanLoadStream)
{
    Psd p;
    p.data = {1, 2, 3};
    TPSDGraphic g;
    Bytes file = Build(p);
    struct Case {
        const char* name;
        Bytes file;
        bool ok;
    } cases[] = {
        {"version 1", file, true},
        {"version 2",
         [&] {
             Psd q = p;
             q.version = 2;
             return Build(q);
         }(),
         false},
        {"lower case signature",
         [&] {
             Bytes b = file;
             b[0] = 'b';
             return b;
         }(),
         false},
        {"header alone", Bytes(file.begin(), file.begin() + 26), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TMemoryStream s(c.file.data(), c.file.size());
        EXPECT_EQ(g.CanLoadStream(s), c.ok);
        EXPECT_EQ(s.Position(), 0);
    }
}

}  // namespace
