#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "readers/pcd.h"
#include "readertest.h"

using namespace readertest;

namespace {

constexpr int W = 768, H = 512;
constexpr size_t kBase = 0x30000;  // sector 96
constexpr size_t kBaseBytes = size_t(W) * H * 3 / 2;
constexpr size_t kRotation = 0x0E02;

using Sample = std::function<uint8_t(int x, int y)>;

// An image pack built byte by byte: luma(x, y) at full size, the chroma
// planes at half width and height, in groups of two luma rows and one row of
// each chroma plane.
Bytes PcdFile(const Sample& luma, const Sample& c1, const Sample& c2, uint8_t rotation = 0)
{
    Bytes f(kBase + kBaseBytes + 2048, 0);
    std::memcpy(&f[2048], "PCD_IPI", 7);
    f[kRotation] = rotation;
    size_t at = kBase;
    for (int y = 0; y < H; y += 2) {
        for (int r = 0; r < 2; ++r)
            for (int x = 0; x < W; ++x) f[at++] = luma(x, y + r);
        for (int x = 0; x < W / 2; ++x) f[at++] = c1(x, y / 2);
        for (int x = 0; x < W / 2; ++x) f[at++] = c2(x, y / 2);
    }
    return f;
}

Sample Const(uint8_t v)
{
    return [v](int, int) { return v; };
}

// Colour from full-size PhotoYCC samples (luma, first, second chroma per
// pixel) by the colour manager's published tables: luma weights 0.2125,
// 0.7154, 0.0721, chroma zero points 156 and 137, round half to even.
Rgb24 PhotoYCCToColor(const Bytes& ycc, int width, int height)
{
    const float kR = 0.2125f, kG = 0.7154f, kB = 0.0721f;
    const float fR = 2 - 2 * kR, fB = 2 - 2 * kB, fGR = kR * fR / kG, fGB = kB * fB / kG;
    int crToRed[256], cbToBlue[256], crToGreen[256], cbToGreen[256];
    for (int i = 0; i < 256; ++i) {
        float c1 = float(i - 156), c2 = float(i - 137);
        crToRed[i] = int(std::nearbyint(c2 * fR));
        cbToBlue[i] = int(std::nearbyint(c1 * fB));
        crToGreen[i] = -int(std::nearbyint(c2 * fGR));
        cbToGreen[i] = -int(std::nearbyint(c1 * fGB));
    }
    auto clamp = [](int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); };
    Rgb24 out;
    out.width = width;
    out.height = height;
    out.bgr.resize(size_t(width) * height * 3);
    for (size_t i = 0; i < size_t(width) * height; ++i) {
        int y = ycc[3 * i], cb = ycc[3 * i + 1], cr = ycc[3 * i + 2];
        out.bgr[3 * i] = clamp(y + cbToBlue[cb]);
        out.bgr[3 * i + 1] = clamp(y + cbToGreen[cb] + crToGreen[cr]);
        out.bgr[3 * i + 2] = clamp(y + crToRed[cr]);
    }
    return out;
}

// ImageMagick's upsampled PhotoYCC samples of a PhotoCD file, taken raw (the
// colour space relabelled so that it converts nothing), then coloured.
Rgb24 MagickColors(const std::string& path, int width, int height)
{
    std::string raw = path + ".ycc";
    Sh("convert '" + path + "' -set colorspace sRGB -depth 8 'rgb:" + raw + "'");
    Bytes ycc = ReadFileBytes(raw);
    EXPECT_EQ(ycc.size(), size_t(width) * height * 3);
    ycc.resize(size_t(width) * height * 3);
    return PhotoYCCToColor(ycc, width, height);
}

Rgb24 Turned180(const Rgb24& a)
{
    Rgb24 t = a;
    const size_t n = size_t(a.width) * a.height;
    for (size_t i = 0; i < n; ++i) std::memcpy(&t.bgr[3 * i], &a.bgr[3 * (n - 1 - i)], 3);
    return t;
}

Bytes WithRotation(Bytes file, uint8_t code)
{
    file[kRotation] = uint8_t((file[kRotation] & ~3) | code);
    return file;
}

}  // namespace

// ImageMagick writes PhotoCD; its raw samples equal our planes after
// upsampling, and our colours follow the PhotoYCC tables from them exactly.
// Rotation codes 1 and 3 turn the picture as ImageMagick does; code 2, which
// ImageMagick leaves as stored, is turned upside down.
TEST(Pcd, MatchesImageMagickSamplesInEveryRotation)
{
    if (!HaveTools({"convert"})) GTEST_SKIP() << "ImageMagick missing";
    TempDir dir;
    const struct {
        const char* name;
        const char* source;  // ImageMagick resizes to the base size itself
    } pictures[] = {
        {"rose", "rose:"},
        {"plasma", "-seed 7 -size 700x600 plasma:red-blue"},
        {"saturated",
         "-size 768x512 gradient:red-cyan \\( -size 512x768 gradient:lime-magenta -rotate 90 \\) "
         "-compose difference -composite"},
    };
    for (const auto& p : pictures) {
        SCOPED_TRACE(p.name);
        std::string path = dir / (std::string(p.name) + ".pcd");
        Sh(std::string("convert ") + p.source + " '" + path + "'");
        Rgb24 upright = Load<TPCDGraphic>(path);
        ASSERT_EQ(upright.width, W);
        ASSERT_EQ(upright.height, H);
        EXPECT_TRUE(SameImage(upright, MagickColors(path, W, H)));

        Bytes file = ReadFileBytes(path);
        for (uint8_t code : {1, 3}) {
            SCOPED_TRACE(int(code));
            std::string turned = dir / (std::string(p.name) + "-" + std::to_string(code) + ".pcd");
            WriteFileBytes(turned, WithRotation(file, code));
            EXPECT_TRUE(SameImage(Load<TPCDGraphic>(turned), MagickColors(turned, H, W)));
        }
        EXPECT_TRUE(SameImage(LoadBytes<TPCDGraphic>(WithRotation(file, 2)), Turned180(upright)));
    }
}

TEST(Pcd, LayoutColorsAndTurns)
{
    // Luma tells every pixel apart within a column band; grey chroma (156,
    // 137) leaves luma as it is in all three bytes.
    auto luma = [](int x, int y) { return uint8_t((x * 7 + y * 3) & 0xFF); };
    Bytes grey = PcdFile(luma, Const(156), Const(137));
    Rgb24 a = LoadBytes<TPCDGraphic>(grey);
    ASSERT_EQ(a.width, W);
    ASSERT_EQ(a.height, H);
    bool allGrey = true;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const uint8_t* px = &a.bgr[3 * (size_t(y) * W + x)];
            allGrey = allGrey && px[0] == luma(x, y) && px[1] == luma(x, y) && px[2] == luma(x, y);
        }
    EXPECT_TRUE(allGrey);

    // Rotation 1: 512 x 768, the top row holds the stored image's last
    // column (read top to bottom); rotation 3: the top row holds the first
    // column, read bottom to top.
    for (uint8_t code : {1, 3}) {
        SCOPED_TRACE(int(code));
        TPCDGraphic g;
        Bytes f = WithRotation(grey, code);
        TMemoryStream s(f.data(), f.size());
        g.LoadFromStream(s);
        EXPECT_EQ(g.Rotation(), code);
        Rgb24 t = testing_support::BitmapToRgb24(g);
        ASSERT_EQ(t.width, H);
        ASSERT_EQ(t.height, W);
        bool ok = true;
        for (int ty = 0; ty < W; ++ty)
            for (int tx = 0; tx < H; ++tx) {
                int x = code == 1 ? W - 1 - ty : ty, y = code == 1 ? tx : H - 1 - tx;
                ok = ok && t.bgr[3 * (size_t(ty) * H + tx)] == luma(x, y);
            }
        EXPECT_TRUE(ok);
    }

    // The first chroma plane is blue's, the second red's; each stored
    // chroma row covers two luma rows.
    Bytes blueTop = PcdFile(
        Const(100), [](int, int y) { return uint8_t(y < 2 ? 255 : 156); }, Const(137));
    Rgb24 b = LoadBytes<TPCDGraphic>(blueTop);
    EXPECT_EQ(b.bgr[0], 255);  // top row: blue saturated
    EXPECT_LT(b.bgr[1], 100);  // less green, red as it was
    EXPECT_EQ(b.bgr[2], 100);
    EXPECT_EQ(b.bgr[3 * size_t(W) * 10 + 0], 100);  // row 10 is grey again
    Bytes redAll = PcdFile(Const(100), Const(156), Const(255));
    Rgb24 r = LoadBytes<TPCDGraphic>(redAll);
    EXPECT_EQ(r.bgr[2], 255);
    EXPECT_EQ(r.bgr[0], 100);
}

TEST(Pcd, Upsampler)
{
    // Each case: a x b input samples (row stride 2a), and the 2a x 2b result.
    const struct {
        uint32_t a, b;
        Bytes in, out;
    } cases[] = {
        {2, 1, {10, 20}, {10, 15, 20, 20, 10, 15, 20, 20}},
        {1, 2, {10, 21}, {10, 10, 16, 16, 21, 21, 21, 21}},
        {3, 2, {0, 100, 255, 50, 51, 0}, {0,  50, 100, 178, 255, 255, 25, 50, 76, 102, 128, 128,
                                          50, 51, 51,  26,  0,   0,   50, 51, 51, 26,  0,   0}},
    };
    for (const auto& c : cases) {
        Bytes plane(size_t(4) * c.a * c.b, 0xEE);
        for (uint32_t s = 0; s < c.b; ++s) std::memcpy(&plane[size_t(s) * 2 * c.a], &c.in[size_t(s) * c.a], c.a);
        UpsamplePlane2x(plane.data(), c.a, c.b, 2 * c.a);
        EXPECT_EQ(plane, c.out) << c.a << "x" << c.b;
    }
}

TEST(Pcd, HeaderAndProperties)
{
    Bytes pack(6145, 0);
    std::memcpy(&pack[2048], "PCD_IPI", 7);
    pack[10] = 0x01;
    pack[11] = 0x02;
    pack[kRotation] = 0xFD;  // only the low two bits count: 1
    Bytes overview(6145, 0);
    std::memcpy(&overview[0], "PCD_OPA", 7);
    const struct {
        const Bytes* file;
        uint32_t index;
        uint32_t width, height;
        TCompressionKind packing;
    } cases[] = {
        {&pack, 0, 128, 192, ckNone},
        {&pack, 2, 512, 768, ckNone},
        {&pack, 3, 1024, 1536, ckPhotoCDHuffman},
        {&pack, 9, 4096, 6144, ckPhotoCDHuffman},  // counts as 5
        {&overview, 2, 192, 128, ckNone},  // always the smallest
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        TPCDGraphic g;
        TMemoryStream s(c.file->data(), c.file->size());
        ASSERT_TRUE(g.ReadProperties(s, c.index));
        EXPECT_EQ(g.Properties.PixelWidth, c.width);
        EXPECT_EQ(g.Properties.PixelHeight, c.height);
        EXPECT_EQ(g.Properties.Packing, c.packing);
        EXPECT_EQ(g.Properties.Scheme, psPhotoYCC);
        EXPECT_EQ(g.Properties.PixelBits, 24);
        EXPECT_EQ(g.IsOverview(), c.file == &overview);
        EXPECT_EQ(g.SubImageCount(), c.file == &pack ? 0x0102 : 0);
    }

    // The content test: more than three sectors and one of the two marks;
    // the position stays where it was.
    TPCDGraphic g;
    for (const Bytes* f : {&pack, &overview}) {
        TMemoryStream s(f->data(), f->size());
        EXPECT_TRUE(g.CanLoadStream(s));
        EXPECT_EQ(s.Position(), 0);
    }
    Bytes exact(pack.begin(), pack.end() - 1);  // 6144 bytes: not more
    Bytes other(8000, 'P');
    for (const Bytes* f : {&exact, &other}) {
        TMemoryStream s(f->data(), f->size());
        EXPECT_FALSE(g.CanLoadStream(s));
        EXPECT_EQ(s.Position(), 0);
    }
}

TEST(Pcd, RefusedAndDamagedFiles)
{
    Bytes good = PcdFile(Const(90), Const(156), Const(137));
    auto message = [](const Bytes& f) -> std::string {
        try {
            LoadBytes<TPCDGraphic>(f);
        } catch (const Exception& e) {
            return e.what();
        }
        return "";
    };

    // The base image present up to its last byte is enough.
    Bytes exact(good.begin(), good.begin() + kBase + kBaseBytes);
    EXPECT_TRUE(SameImage(LoadBytes<TPCDGraphic>(exact), LoadBytes<TPCDGraphic>(good)));

    Bytes overview = good;
    std::memcpy(&overview[0], "PCD_OPA", 7);
    const struct {
        const char* name;
        Bytes file;
        const char* message;
    } cases[] = {
        {"shorter than the headers", Bytes(good.begin(), good.begin() + 6143), "Stream read error"},
        {"headers only", Bytes(good.begin(), good.begin() + 6144), "Stream read error"},
        {"one byte of the base image missing", Bytes(good.begin(), good.begin() + kBase + kBaseBytes - 1),
         "Stream read error"},
        {"overview file", overview, "Cannot load image. Overview files are not supported for PCD files."},
    };
    for (const auto& c : cases) EXPECT_EQ(message(c.file), c.message) << c.name;

    // No mark: not a PhotoCD file, said so; the picture is empty, even after
    // an earlier good load.
    TPCDGraphic g;
    {
        TMemoryStream s(good.data(), good.size());
        g.LoadFromStream(s);
        EXPECT_FALSE(g.Empty());
    }
    Bytes other = good;
    other[2048] = 'X';
    TMemoryStream s(other.data(), other.size());
    EXPECT_THROW(g.LoadFromStream(s), EInvalidGraphic);
    EXPECT_TRUE(g.Empty());
    EXPECT_EQ(message(other), "Cannot load image. Invalid or unexpected PCD image format.");
}
