// Icons with PNG entries (decoded by the PNG codec), icons written by
// ImageMagick checked against its own decoding of the chosen entry, and .ico
// files through the whole program.
#include <gtest/gtest.h>

#include <string>

#include <zlib.h>

#include "../codecs/png/pngfiles.h"
#include "../picture/icofiles.h"
#include "base/exceptions.h"
#include "codecs/png/pngicon.h"

using namespace icofiles;
using namespace testing_support;

namespace {

// An RGBA PNG of w x h; pixel gives R, G, B, A.
template <typename F> Bytes RgbaPng(uint32_t w, uint32_t h, F pixel)
{
    Bytes raw;
    for (uint32_t y = 0; y < h; ++y) {
        raw.push_back(0);
        for (uint32_t x = 0; x < w; ++x) {
            std::array<uint8_t, 4> p = pixel(x, y);
            raw.insert(raw.end(), p.begin(), p.end());
        }
    }
    return pngtest::File(pngtest::IHDR(w, h, 8, 6), raw);
}

class IconWithPNG : public ::testing::Test {
protected:
    void SetUp() override { SetIconPNGDecoder(&DecodeIconPNG); }
    void TearDown() override { SetIconPNGDecoder(nullptr); }
};

// The top-left corner of an RGBA image (ImageMagick's samples) blended over
// white, w x h.
std::vector<uint8_t> OverWhiteCorner(const Rgb24& rgb, const std::vector<uint8_t>& alpha, int w, int h)
{
    std::vector<uint8_t> out;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            size_t i = size_t(y) * size_t(rgb.width) + size_t(x);
            unsigned a = alpha.empty() ? 255 : alpha[i];
            for (int c = 0; c < 3; ++c) out.push_back(OverWhite(rgb.bgr[i * 3 + size_t(c)], a));
        }
    return out;
}

}  // namespace

TEST_F(IconWithPNG, PNGEntryIsBlendedAtItsOwnSize)
{
    // A 40 x 24 PNG in an entry whose size bytes say 256 x 256.
    auto pixel = [](uint32_t x, uint32_t y) -> std::array<uint8_t, 4> {
        return {uint8_t(x * 6), uint8_t(y * 10), uint8_t(x ^ y), uint8_t((x * 13 + y * 29) % 256)};
    };
    TIcon icon;
    LoadIcon(icon, MakeIcon({{0, 0, 0, 32, RgbaPng(40, 24, pixel)}}));
    Rgb24 img = Draw(icon);
    ASSERT_EQ(img.width, 32);
    ASSERT_EQ(img.height, 32);
    EXPECT_EQ(icon.Width(), 40);
    EXPECT_EQ(icon.Height(), 24);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            std::array<uint8_t, 3> want {255, 255, 255};  // below the image
            if (y < 24) {
                auto p = pixel(uint32_t(x), uint32_t(y));
                want = {OverWhite(p[2], p[3]), OverWhite(p[1], p[3]), OverWhite(p[0], p[3])};
            }
            ASSERT_EQ(At(img, x, y), want) << x << "," << y;
        }

    // A PNG entry that is not a valid PNG fails with the PNG reader's error.
    Bytes broken = RgbaPng(4, 4, pixel);
    broken[20] ^= 0xFF;  // inside IHDR: its CRC no longer matches
    TIcon bad;
    LoadIcon(bad, MakeIcon({{4, 4, 0, 32, broken}}));
    EXPECT_THROW(Draw(bad), Exception);
}

// ImageMagick's icons: the chosen entry drawn on white equals ImageMagick's
// own decoding of that entry blended over white.
TEST_F(IconWithPNG, ImageMagickIconsMatchImageMagicksDecodingOfTheChosenEntry)
{
    if (!HaveProgram("convert")) GTEST_SKIP() << "ImageMagick is not installed";
    TempDir dir;
    Shell("convert -size 64x64 xc:none -fill 'rgba(255,0,0,0.5)' -draw 'rectangle 0,0 31,63' -fill blue "
          "-draw 'circle 40,40 50,50' -fill 'rgba(0,160,0,0.8)' -draw 'rectangle 8,8 56,20' " +
          dir / "in.png");
    struct Case {
        const char* sizes;
        int chosenWidth;  // the entry the choice rule takes: its size byte
        int drawnSize;  // the image drawn at (0, 0)
    } cases[] = {
        {"48,32,16", 32, 32},  // 32-bit bitmap entries, the 32 x 32 one fits exactly
        {"16,48", 16, 16},  // 16 is smaller than the target, 48 larger: 16 stays
        {"48", 48, 48},  // the only entry, cut to 32 x 32
        {"256", 0, 256},  // a PNG entry, cut to 32 x 32
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sizes);
        const std::string ico = dir / "out.ico";
        RunResult r = Shell("convert " + dir / "in.png" + " -define icon:auto-resize=" + c.sizes + " " + ico);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        Bytes file = ReadFileBytes(ico);
        ASSERT_GE(file.size(), 6u);
        int index = -1;
        for (int i = 0; i < file[4]; ++i)
            if (file[6 + 16 * size_t(i)] == c.chosenWidth) index = i;
        ASSERT_GE(index, 0);

        RunResult pam = Shell("convert '" + ico + "[" + std::to_string(index) + "]' " + dir / "entry.pam");
        ASSERT_EQ(pam.exitCode, 0) << pam.err;
        std::vector<uint8_t> alpha;
        Rgb24 theirs = ReadPnm(dir / "entry.pam", &alpha);
        ASSERT_EQ(theirs.width, c.drawnSize);

        TIcon icon;
        LoadIcon(icon, file);
        Rgb24 ours = Draw(icon);
        EXPECT_EQ(icon.Width(), c.drawnSize);
        const int n = std::min(32, c.drawnSize);
        std::vector<uint8_t> corner;
        for (int y = 0; y < n; ++y)
            corner.insert(corner.end(), ours.bgr.begin() + y * 32 * 3, ours.bgr.begin() + (y * 32 + n) * 3);
        EXPECT_EQ(corner, OverWhiteCorner(theirs, alpha, n, n));
    }
}

class IconJob : public ::testing::Test {
protected:
    void SetUp() override
    {
        exe_ = CopyExecutable(MINIARO_EXE, dir_.Path());
        // A BMP thumbnail of the icon's own size with the Box kernel: the
        // thumbnail is the drawn icon itself.
        WriteFileText(exe_ + ".ini", "[Options]\nTYPE=0\nSizing=1\nWide=32\nFilter=1\nSharpen=0\n");
    }
    RunResult Job(const std::string& file) { return RunProgram({exe_, file}, {"DISPLAY=", "WAYLAND_DISPLAY="}); }

    TempDir dir_;
    std::string exe_;
};

TEST_F(IconJob, IcoFileGivesThumbnailOfTheDrawnIcon)
{
    Bytes file = MakeIcon({{48, 48, 0, 24, MakeDib(48, 48, 24, {}, [](int x, int y) {
                                return Pixel {uint32_t(x * 5 | y * 5 << 8 | 90 << 16), x > y};
                            })}});
    WriteFileBytes(dir_ / "app.ico", file);
    RunResult r = Job(dir_ / "app.ico");
    ASSERT_TRUE(FileExists(dir_ / "app_th.bmp")) << r.err;
    TBitmap thumb;
    thumb.LoadFile(dir_ / "app_th.bmp");
    TIcon icon;
    LoadIcon(icon, file);
    EXPECT_EQ(BitmapToRgb24(thumb).bgr, Draw(icon).bgr);

    // A damaged icon fails with a message and writes nothing.
    file[18] = 0xFF;  // the image's offset beyond the end
    WriteFileBytes(dir_ / "bad.ico", file);
    r = Job(dir_ / "bad.ico");
    EXPECT_FALSE(FileExists(dir_ / "bad_th.bmp"));
    EXPECT_NE(r.err.find("Icon image is not valid"), std::string::npos) << r.err;
}
