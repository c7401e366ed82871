// JPEG XL through the jxl module: pictures made at test time by cjxl and
// compared with djxl's own decoding (lossless, lossy, alpha, grey, an
// animation's first frame, a recompressed JPEG), the reduced decode for small
// thumbnails, orientation and colour profiles through the picture class,
// truncated files and pictures above the budget.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>

#include "app/formats.h"
#include "base/exceptions.h"
#include "base/streams.h"
#include "modules/jxl/jxl.h"
#include "picture/bitmap.h"
#include "picture/codecimage.h"
#include "picture/picture.h"
#include "platform/module.h"
#include "codecsink.h"
#include "testsupport.h"

using namespace testing_support;

namespace {

[[maybe_unused]] const bool kLinked = (ProvideLinkedModule("jxl", CodecModuleExports<JpegXLModuleTable>()), true);

using Bytes = std::vector<uint8_t>;

// How the sink lays out its rows: one block top row first, one block bottom
// row first (as bitmaps are stored), or each row on its own.
using TLayout = TSinkRows;
using TTestSink = TTestCodecSink;

Rgb24 DecodeJxl(const Bytes& file, int targetWidth = 0, int targetHeight = 0, TLayout layout = TLayout::TopDown)
{
    return DecodeThrough(*JpegXLModuleTable(), file, targetWidth, targetHeight, layout);
}

TCodecHeader Header(const Bytes& file)
{
    return HeaderThrough(*JpegXLModuleTable(), file);
}

bool HaveTools()
{
    return HaveProgram("cjxl") && HaveProgram("djxl") && HaveProgram("convert");
}

void MustRun(const std::string& command)
{
    RunResult r = Shell(command);
    ASSERT_EQ(r.exitCode, 0) << command << "\n" << r.err;
}

// djxl's picture (a PAM) with its alpha painted over white.
Rgb24 Reference(const TempDir& dir, const std::string& jxl)
{
    MustRun("djxl '" + dir / jxl + "' '" + dir / "ref.png" + "' && convert '" + dir / "ref.png" + "' -depth 8 '" +
            dir / "ref.pam" + "'");
    std::vector<uint8_t> alpha;
    Rgb24 p = ReadPnm(dir / "ref.pam", &alpha);
    if (!alpha.empty())
        for (size_t i = 0; i < alpha.size(); ++i)
            for (int c = 0; c < 3; ++c) {
                uint8_t& v = p.bgr[3 * i + size_t(c)];
                v = uint8_t((v * alpha[i] + 255 * (255 - alpha[i]) + 127) / 255);
            }
    return p;
}

struct TDifference {
    int worst = 0;
    double mean = 0;
};

TDifference Difference(const Rgb24& a, const Rgb24& b)
{
    TDifference d;
    double sum = 0;
    for (size_t i = 0; i < a.bgr.size() && i < b.bgr.size(); ++i) {
        const int e = std::abs(a.bgr[i] - b.bgr[i]);
        d.worst = std::max(d.worst, e);
        sum += e;
    }
    d.mean = a.bgr.empty() ? 0 : sum / double(a.bgr.size());
    return d;
}

// A picture with detail, colour and smooth parts, made once per run.
const std::string& Photo()
{
    static TempDir dir;
    static const std::string path = dir / "photo.png";
    if (!FileExists(path))
        Shell("convert -size 96x64 -seed 7 plasma:fractal -blur 0x1 \\( -size 96x64 gradient:red-blue \\) "
              "-compose blend -define compose:args=60 -composite -depth 8 '" +
              path + "'");
    return path;
}

struct TVariant {
    const char* name;
    // Makes in.* from Photo() (as $P) in the folder, then cjxl's options.
    const char* prepare;
    const char* cjxl;
    int tolerance;  // 0 = equal to djxl's bytes
};

// Every variant decodes as djxl does, into each layout of rows.
TEST(JpegXLModule, DecodesAsDjxl)
{
    if (!HaveTools()) GTEST_SKIP() << "cjxl, djxl or convert missing";
    const TVariant variants[] = {
        {"lossless", "convert $P in.png", "-d 0", 0},
        {"lossy", "convert $P in.png", "-d 1", 0},
        {"lossy-progressive", "convert $P in.png", "-d 2 -p", 0},
        {"alpha", "convert $P -alpha set -channel A -fx 'i/w' +channel -depth 8 in.png", "-d 0", 0},
        {"alpha-lossy", "convert $P -alpha set -channel A -fx 'j/h' +channel -depth 8 in.png", "-d 1", 0},
        {"grey", "convert $P -colorspace gray -depth 8 in.pgm", "-d 0", 0},
        {"grey-lossy", "convert $P -colorspace gray -depth 8 in.pgm", "-d 1", 0},
        {"16-bit", "convert $P -depth 16 in.png", "-d 0", 0},
        {"animation", "convert $P \\( $P -negate \\) -loop 0 in.gif", "", 0},
        {"jpeg", "convert $P -quality 85 in.jpg", "", 0},
    };
    for (const TVariant& v : variants) {
        SCOPED_TRACE(v.name);
        TempDir dir;
        std::string prepare = v.prepare;
        prepare.replace(prepare.find("$P"), 2, "'" + Photo() + "'");
        if (size_t p = prepare.find("$P"); p != std::string::npos) prepare.replace(p, 2, "'" + Photo() + "'");
        MustRun("cd '" + dir.Path() + "' && " + prepare + " && cjxl in.* out.jxl " + v.cjxl);
        const Bytes file = ReadFileBytes(dir / "out.jxl");
        const Rgb24 want = Reference(dir, "out.jxl");
        const TCodecHeader h = Header(file);
        EXPECT_EQ(h.Width, 96);
        EXPECT_EQ(h.Height, 64);
        EXPECT_EQ(h.Orientation, 1);
        for (TLayout layout : {TLayout::TopDown, TLayout::BottomUp, TLayout::Scattered}) {
            const Rgb24 got = DecodeJxl(file, 0, 0, layout);
            ASSERT_EQ(got.width, want.width);
            ASSERT_EQ(got.height, want.height);
            const TDifference d = Difference(got, want);
            EXPECT_LE(d.worst, v.tolerance) << "layout " << int(layout) << ", mean " << d.mean;
        }
    }
}

// A thumbnail far smaller than the picture is decoded at a reduced size that
// keeps at least twice the target, and looks like the picture averaged
// down; a target that leaves no room gives the whole picture.
TEST(JpegXLModule, ReducedDecodeKeepsTwiceTheTarget)
{
    if (!HaveTools()) GTEST_SKIP() << "cjxl, djxl or convert missing";
    TempDir dir;
    MustRun("convert -size 1200x800 -seed 3 plasma:fractal -blur 0x4 -depth 8 '" + dir / "big.ppm" + "'");
    struct {
        const char* cjxl;
        int tw, th;
        int wantW, wantH;  // the reduced size
    } cases[] = {
        {"-d 1", 60, 40, 120, 80},  // factor 10: the DC pass
        {"-d 1", 100, 50, 200, 134},  // factor 6 (the height allows 8)
        {"-d 1", 601, 400, 1200, 800},  // no room: whole
        {"-d 1", 1200, 800, 1200, 800}, {"-d 0", 75, 50, 150, 100},  // lossless, factor 8
    };
    std::string encoded;
    Bytes file;
    Rgb24 full;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cjxl) + " " + std::to_string(c.tw) + "x" + std::to_string(c.th));
        if (encoded != c.cjxl) {
            encoded = c.cjxl;
            MustRun(std::string("cjxl -e 3 '") + dir / "big.ppm" + "' '" + dir / "big.jxl" + "' " + c.cjxl);
            file = ReadFileBytes(dir / "big.jxl");
            full = Reference(dir, "big.jxl");
        }
        const Rgb24 got = DecodeJxl(file, c.tw, c.th, TLayout::BottomUp);
        ASSERT_EQ(got.width, c.wantW);
        ASSERT_EQ(got.height, c.wantH);
        EXPECT_GE(got.width, std::min(2 * c.tw, 1200));
        EXPECT_GE(got.height, std::min(2 * c.th, 800));
        // Each pixel against the mean of its block in djxl's picture.
        const int k = (1200 + got.width - 1) / got.width;
        double error = 0;
        int worst = 0;
        for (int y = 0; y < got.height; ++y)
            for (int x = 0; x < got.width; ++x)
                for (int ch = 0; ch < 3; ++ch) {
                    int sum = 0, n = 0;
                    for (int yy = y * k; yy < std::min(800, y * k + k); ++yy)
                        for (int xx = x * k; xx < std::min(1200, x * k + k); ++xx, ++n)
                            sum += full.bgr[(size_t(yy) * 1200 + size_t(xx)) * 3 + size_t(ch)];
                    const int d = std::abs(got.bgr[(size_t(y) * size_t(got.width) + size_t(x)) * 3 + size_t(ch)] -
                                           (sum + n / 2) / n);
                    error += d;
                    worst = std::max(worst, d);
                }
        EXPECT_LE(error / (double(got.width) * got.height * 3), 1.5);
        EXPECT_LE(worst, 24);
    }
}

// The code stream's orientation and the colour profile reach the picture;
// the Exif block comes from its (Brotli-compressed) box.
TEST(JpegXLModule, OrientationProfileAndExifThroughThePicture)
{
    if (!HaveTools()) GTEST_SKIP() << "cjxl, djxl or convert missing";
    const std::string adobe = "/usr/share/color/icc/colord/AdobeRGB1998.icc";
    TempDir dir;
    // A JPEG whose Exif says 6 (turned a quarter clockwise).
    MustRun("convert '" + Photo() + "' -quality 90 '" + dir / "plain.jpg" + "'");
    Bytes jpeg = ReadFileBytes(dir / "plain.jpg");
    const Bytes tiff = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 1, 0x12, 0, 3, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0};
    Bytes app1 = {0xFF, 0xE1, 0, uint8_t(2 + 6 + tiff.size()), 'E', 'x', 'i', 'f', 0, 0};
    app1.insert(app1.end(), tiff.begin(), tiff.end());
    jpeg.insert(jpeg.begin() + 2, app1.begin(), app1.end());
    WriteFileBytes(dir / "turned.jpg", jpeg);
    MustRun("cjxl '" + dir / "turned.jpg" + "' '" + dir / "turned.jxl" + "'");
    RegisterPictureFormats();
    {
        const TCodecHeader h = Header(ReadFileBytes(dir / "turned.jxl"));
        EXPECT_EQ(h.Orientation, 6);
        EXPECT_EQ(h.Width, 96);  // before turning
        EXPECT_EQ(h.Exif, tiff);
        TPicture p;
        p.LoadFile(dir / "turned.jxl");
        EXPECT_EQ(p.Graphic()->Orientation, 6);
        EXPECT_TRUE(p.Graphic()->IccProfile.empty());  // sRGB
    }
    if (!FileExists(adobe)) GTEST_SKIP() << adobe << " missing";
    MustRun("convert '" + Photo() + "' -profile " + adobe + " -depth 8 '" + dir / "adobe.png" + "'");
    MustRun("cjxl -d 0 '" + dir / "adobe.png" + "' '" + dir / "adobe.jxl" + "'");
    MustRun("cjxl -d 1 '" + dir / "adobe.png" + "' '" + dir / "adobe-xyb.jxl" + "'");
    const Bytes profile = ReadFileBytes(adobe);
    TPicture lossless;
    lossless.LoadFile(dir / "adobe.jxl");
    EXPECT_EQ(lossless.Graphic()->IccProfile, profile);
    EXPECT_EQ(lossless.Graphic()->Orientation, 1);
    // Lossy pictures are in XYB, which libjxl turns into sRGB itself.
    const Bytes xyb = ReadFileBytes(dir / "adobe-xyb.jxl");
    EXPECT_TRUE(Header(xyb).IccProfile.empty());
    // ... and its pixels are sRGB: close to the lossless file's through
    // ImageMagick's own conversion of the Adobe RGB picture.
    MustRun("convert '" + dir / "adobe.png" + "' -profile /usr/share/color/icc/colord/sRGB.icc -depth 8 '" +
            dir / "srgb.ppm" + "'");
    const Rgb24 srgb = ReadPnm(dir / "srgb.ppm");
    const Rgb24 got = DecodeJxl(xyb);
    double error = 0;
    for (size_t i = 0; i < got.bgr.size(); ++i) error += std::abs(got.bgr[i] - srgb.bgr[i]);
    EXPECT_LE(error / double(got.bgr.size()), 3.0);
}

// Damaged and cut files end in a message, quickly, in the header or in the
// decoding; never in a crash.
TEST(JpegXLModule, TruncatedAndDamagedFilesGiveMessages)
{
    if (!HaveTools()) GTEST_SKIP() << "cjxl, djxl or convert missing";
    TempDir dir;
    MustRun("convert -size 400x300 -seed 5 plasma:fractal '" + dir / "in.ppm" + "'");
    for (const char* options : {"-d 1", "-d 0", "-d 1 -p"}) {
        MustRun(std::string("cjxl -e 3 '") + dir / "in.ppm" + "' '" + dir / "out.jxl" + "' " + options);
        const Bytes file = ReadFileBytes(dir / "out.jxl");
        for (size_t cut : {size_t(1), size_t(2), size_t(7), size_t(20), file.size() / 3, file.size() - 1}) {
            SCOPED_TRACE(std::string(options) + " cut at " + std::to_string(cut));
            const Bytes part(file.begin(), file.begin() + long(cut));
            const auto start = std::chrono::steady_clock::now();
            try {
                Header(part);
                DecodeJxl(part);
                ADD_FAILURE() << "decoded";
            } catch (const EInvalidGraphic& e) {
                EXPECT_EQ(std::string(e.what()).rfind("Cannot load image. ", 0), 0u) << e.what();
            }
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        }
    }
    Bytes noise(2000);
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = uint8_t(i * 7919 >> 3);
    noise[0] = 0xFF, noise[1] = 0x0A;
    EXPECT_THROW(Header(noise), EInvalidGraphic);
}

// LSB-first bits, as JPEG XL's headers are written.
struct TBits {
    Bytes bytes;
    int used = 0;
    void Put(uint32_t value, int count)
    {
        for (int i = 0; i < count; ++i, ++used) {
            if (used % 8 == 0) bytes.push_back(0);
            bytes.back() |= uint8_t(((value >> i) & 1) << (used % 8));
        }
    }
};

// A bare code stream that declares width x height (up to 2^30) and stops.
Bytes Claim(uint32_t width, uint32_t height)
{
    TBits b;
    b.Put(0x0AFF, 16);
    b.Put(0, 1);  // not small
    b.Put(3, 2), b.Put(height - 1, 30);
    b.Put(0, 3);  // no ratio: the width follows
    b.Put(3, 2), b.Put(width - 1, 30);
    b.Put(1, 1);  // default metadata
    for (int i = 0; i < 64; ++i) b.Put(0, 8);
    return b.bytes;
}

// A declared size above the budget is refused before anything is decoded,
// and so is a real picture when the budget is small.
TEST(JpegXLModule, PicturesAboveTheBudgetAreRefused)
{
    for (auto [w, h] : {std::pair {60000u, 60000u}, std::pair {1u << 30, 1u << 30}, std::pair {1u << 30, 1u}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        const Bytes bomb = Claim(w, h);
        TCodecRequest r;
        r.Data = bomb.data();
        r.Size = bomb.size();
        TTestSink sink;
        EXPECT_THROW(JpegXLModuleTable()->Decode(r, sink), EOutOfResources);
        EXPECT_FALSE(sink.began);
    }
    if (!HaveTools()) GTEST_SKIP() << "cjxl, djxl or convert missing";
    TempDir dir;
    MustRun("convert -size 640x480 xc:gray '" + dir / "in.ppm" + "' && cjxl '" + dir / "in.ppm" + "' '" +
            dir / "in.jxl" + "'");
    const Bytes file = ReadFileBytes(dir / "in.jxl");
    TCodecRequest r;
    r.Data = file.data();
    r.Size = file.size();
    TTestSink small(TLayout::TopDown, 640 * 480 * 2);
    EXPECT_THROW(JpegXLModuleTable()->Decode(r, small), EOutOfResources);
}

}  // namespace
