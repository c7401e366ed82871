// WebP pictures through the webp module, checked against libwebp's own
// command-line tools run as black boxes: cwebp, webpmux and img2webp make
// the inputs, dwebp decodes them for comparison.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "base/exceptions.h"
#include "base/hugebuffer.h"
#include "modules/webp/webp.h"
#include "picture/bitmap.h"
#include "picture/formats/codecformats.h"
#include "platform/module.h"
#include "testsupport.h"

using namespace testing_support;

namespace {

[[maybe_unused]] const bool kLinked = (ProvideLinkedModule("webp", CodecModuleExports<WebPModuleTable>()), true);

bool HaveTools()
{
    return HaveProgram("cwebp") && HaveProgram("dwebp") && HaveProgram("webpmux") && HaveProgram("convert");
}

void Sh(const std::string& command)
{
    const RunResult r = Shell(command);
    ASSERT_EQ(r.exitCode, 0) << command << "\n" << r.err;
}

// A picture with detail, colour and (optionally) graded alpha.
void MakePng(const std::string& path, int w, int h, bool alpha)
{
    Sh("convert -size " + std::to_string(w) + "x" + std::to_string(h) + " -seed 7 plasma:fractal" +
       (alpha ? " \\( -size " + std::to_string(w) + "x" + std::to_string(h) +
                " gradient:white-black \\) -alpha off -compose copy_opacity -composite"
              : "") +
       " '" + path + "'");
}

Rgb24 Decode(const std::string& path, int targetWidth = 0, int targetHeight = 0)
{
    TWebPImage image;
    image.LoadFile(path);
    image.SetTarget(targetWidth, targetHeight);
    TBitmap bmp;
    image.DecodeInto(bmp);
    return BitmapToRgb24(bmp);
}

// dwebp's picture over white, in B,G,R rows.
Rgb24 Reference(const TempDir& dir, const std::string& webp)
{
    Sh("dwebp -quiet -pam '" + webp + "' -o '" + dir / "ref.pam" + "'");
    std::vector<uint8_t> alpha;
    Rgb24 ref = ReadPnm(dir / "ref.pam", &alpha);
    if (!alpha.empty())
        for (size_t i = 0; i < alpha.size(); ++i)
            for (int c = 0; c < 3; ++c) {
                uint8_t& v = ref.bgr[i * 3 + c];
                v = uint8_t((v * alpha[i] + 255 * (255 - alpha[i]) + 127) / 255);
            }
    return ref;
}

}  // namespace

// At full size the picture is dwebp's, byte for byte (the same library
// decodes both), for each kind of WebP.
TEST(WebP, FullSizeEqualsTheReferenceDecoder)
{
    if (!HaveTools()) GTEST_SKIP() << "libwebp's tools or ImageMagick missing";
    TempDir dir;
    struct Case {
        const char* name;
        bool alpha;
        const char* options;
    } cases[] = {{"lossy", false, "-q 80"},
                 {"lossless", false, "-lossless"},
                 {"lossy-alpha", true, "-q 70"},
                 {"lossless-alpha", true, "-lossless"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakePng(dir / "src.png", 97, 61, c.alpha);
        const std::string webp = dir / (std::string(c.name) + ".webp");
        Sh(std::string("cwebp -quiet ") + c.options + " '" + dir / "src.png" + "' -o '" + webp + "'");
        const Rgb24 got = Decode(webp), ref = Reference(dir, webp);
        ASSERT_EQ(got.width, 97);
        ASSERT_EQ(got.height, 61);
        EXPECT_EQ(got.bgr, ref.bgr);
    }
}

// A thumbnail's decode is scaled by libwebp to at least twice the target,
// never below it and never to the full size of a large picture.
TEST(WebP, ScalesWhileDecodingToTwiceTheTarget)
{
    if (!HaveTools()) GTEST_SKIP() << "libwebp's tools or ImageMagick missing";
    TempDir dir;
    MakePng(dir / "src.png", 1200, 800, false);
    Sh("cwebp -quiet -q 75 '" + dir / "src.png" + "' -o '" + dir / "big.webp" + "'");
    const Rgb24 small = Decode(dir / "big.webp", 180, 120);
    EXPECT_GE(small.width, 360);
    EXPECT_GE(small.height, 240);
    EXPECT_LT(small.width, 1200);
    // A target near the picture's size decodes it whole.
    EXPECT_EQ(Decode(dir / "big.webp", 1000, 666).width, 1200);
}

// The EXIF orientation and the colour profile of the container reach the
// picture (the orientation turns the thumbnail, as for a JPEG photo); an
// animation gives its first frame.
TEST(WebP, MetadataAndTheFirstFrameOfAnAnimation)
{
    if (!HaveTools() || !HaveProgram("img2webp")) GTEST_SKIP() << "libwebp's tools or ImageMagick missing";
    TempDir dir;
    MakePng(dir / "src.png", 40, 20, false);
    Sh("cwebp -quiet -lossless '" + dir / "src.png" + "' -o '" + dir / "plain.webp" + "'");
    // EXIF: a little-endian TIFF block, IFD0 with Orientation = 6.
    const std::vector<uint8_t> exif = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 1, 3,
                                       0,   1,   0,  0, 0, 6, 0, 0, 0, 0, 0,    0, 0};
    WriteFileBytes(dir / "exif.bin", exif);
    const std::string icc = "/usr/share/color/icc/colord/AdobeRGB1998.icc";
    const bool haveIcc = FileExists(icc);
    Sh("webpmux -set exif '" + dir / "exif.bin" + "' '" + dir / "plain.webp" + "' -o '" + dir / "exif.webp" + "'");
    std::string tagged = dir / "exif.webp";
    if (haveIcc) {
        Sh("webpmux -set icc " + icc + " '" + tagged + "' -o '" + dir / "tagged.webp" + "'");
        tagged = dir / "tagged.webp";
    }
    TWebPImage image;
    image.LoadFile(tagged);
    EXPECT_EQ(image.Orientation, 6);
    EXPECT_EQ(image.Width(), 40);
    if (haveIcc) EXPECT_EQ(image.IccProfile, ReadFileBytes(icc));

    // The whole program turns it: a 40 x 20 picture shows 20 x 40.
    const std::string exe = CopyExecutable(BinaryDir() + "/miniaro", dir.Path());
    WriteFileText(dir / "miniaro.ini", "[Options]\nWide=100\nSharpen=0\nTYPE=0\n");
    const RunResult r = RunProgram({exe, tagged}, {"DISPLAY="});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    TBitmap thumb;
    thumb.LoadFile(dir / (haveIcc ? "tagged_th.bmp" : "exif_th.bmp"));
    EXPECT_EQ(thumb.Width(), 50);
    EXPECT_EQ(thumb.Height(), 100);

    // Two frames, red then blue: the first is the picture.
    Sh("convert -size 30x20 xc:red '" + dir / "red.png" + "' && convert -size 30x20 xc:blue '" + dir / "blue.png" +
       "'");
    Sh("img2webp -lossless '" + dir / "red.png" + "' '" + dir / "blue.png" + "' -o '" + dir / "anim.webp" + "'");
    const Rgb24 first = Decode(dir / "anim.webp");
    ASSERT_EQ(first.width, 30);
    EXPECT_EQ(first.bgr[0], 0);
    EXPECT_EQ(first.bgr[2], 255);
}

// Damaged and hostile files end in our messages, quickly: a file cut short,
// bytes that are no WebP, and a header claiming more than the budget holds.
TEST(WebP, DamagedFilesGiveMessages)
{
    if (!HaveTools()) GTEST_SKIP() << "libwebp's tools or ImageMagick missing";
    TempDir dir;
    MakePng(dir / "src.png", 300, 200, false);
    Sh("cwebp -quiet -lossless '" + dir / "src.png" + "' -o '" + dir / "ok.webp" + "'");
    std::vector<uint8_t> bytes = ReadFileBytes(dir / "ok.webp");
    const auto start = std::chrono::steady_clock::now();
    for (size_t cut : {size_t(12), size_t(30), bytes.size() / 2, bytes.size() - 1}) {
        WriteFileBytes(dir / "cut.webp", std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut));
        try {
            Decode(dir / "cut.webp");
            ADD_FAILURE() << "a file cut at " << cut << " loaded";
        } catch (const EInvalidGraphic& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Cannot load image. ", 0), 0u) << e.what();
        }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    // A lossless header of 16383 x 16383 with nothing behind it, under a
    // small budget: refused before libwebp allocates the picture.
    const uint64_t limit = hugebudget::Limit.load();
    hugebudget::Limit = 64u << 20;
    std::vector<uint8_t> vp8l = {0x2F, 0xFE, 0xBF, 0xFF, 0x0F};  // 16383 x 16383, no alpha
    vp8l.resize(64, 0);
    std::vector<uint8_t> huge = {'R', 'I', 'F', 'F', uint8_t(vp8l.size() + 12), 0, 0, 0, 'W', 'E', 'B', 'P',
                                 'V', 'P', '8', 'L', uint8_t(vp8l.size()),      0, 0, 0};
    huge.insert(huge.end(), vp8l.begin(), vp8l.end());
    WriteFileBytes(dir / "huge.webp", huge);
    try {
        Decode(dir / "huge.webp");
        ADD_FAILURE() << "the huge picture loaded";
    } catch (const EOutOfResources&) { }
    hugebudget::Limit = limit;
}
