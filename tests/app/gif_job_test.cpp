// GIF files through the whole program: TYPE 2 writes an 87a file of the
// thumbnail reduced to 256 colours that other decoders read back as we
// wrote it; an animated GIF input becomes a thumbnail of its first frame.
#include <gtest/gtest.h>

#include "base/streams.h"
#include "codecs/gif/gifimage.h"
#include "picture/bitmap.h"
#include "testsupport.h"

using namespace testing_support;

namespace {
using Bytes = std::vector<uint8_t>;

class GifJob : public ::testing::Test {
protected:
    void SetUp() override { exe_ = CopyExecutable(MINIARO_EXE, dir_.Path()); }
    // Own size, Box kernel, no sharpening: the thumbnail is the normalised
    // picture itself.
    void Settings(int type, int width)
    {
        WriteFileText(exe_ + ".ini",
                      "[Options]\nTYPE=" + std::to_string(type) + "\nSizing=1\nWide=" + std::to_string(width) +
                          "\nFilter=1\nSharpen=0\n");
    }
    RunResult Job(const std::string& file)
    {
        return testing_support::Run({exe_, file}, {"DISPLAY=", "WAYLAND_DISPLAY="});
    }

    TempDir dir_;
    std::string exe_;
};

void Gradient(TBitmap& bmp, int w, int h)
{
    bmp.Allocate(w, h, pe24Bit);
    for (int y = 0; y < h; ++y) {
        uint8_t* row = bmp.RowData(y);
        for (int x = 0; x < w; ++x) {
            row[3 * x] = uint8_t(x * 6);
            row[3 * x + 1] = uint8_t(y * 9);
            row[3 * x + 2] = uint8_t(255 - x * 3 - y * 2);
        }
    }
}

// The pixels of a frame, B,G,R, top-down.
Bytes FrameBgr(const TGIFSubImage& f)
{
    Bytes out;
    for (uint8_t i : f.Data()) {
        TColor c = f.ColorMap().Color(i);
        out.insert(out.end(), {GetBValue(c), GetGValue(c), GetRValue(c)});
    }
    return out;
}
}  // namespace

TEST_F(GifJob, Type2WritesA256ColorGif)
{
    TBitmap src;
    Gradient(src, 40, 24);
    src.SaveFile(dir_ / "photo.bmp");
    Settings(2, 40);
    RunResult r = Job(dir_ / "photo.bmp");
    ASSERT_TRUE(FileExists(dir_ / "photo_th.gif")) << r.err;
    Bytes out = ReadFileBytes(dir_ / "photo_th.gif");
    ASSERT_GT(out.size(), 23u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 13), (Bytes {'G', 'I', 'F', '8', '7', 'a', 40, 0, 24, 0, 0x77, 0, 0}));
    EXPECT_EQ(out[22], 0x87);
    TGIFImage gif;
    gif.LoadFile(dir_ / "photo_th.gif");
    ASSERT_EQ(gif.Count(), 1);
    if (!HaveProgram("convert")) GTEST_SKIP() << "ImageMagick (imagemagick) is missing";
    RunResult c = Shell("convert '" + dir_ / "photo_th.gif" + "' '" + dir_ / "im.ppm" + "'");
    ASSERT_EQ(c.exitCode, 0) << c.err;
    EXPECT_EQ(ReadPnm(dir_ / "im.ppm").bgr, FrameBgr(gif.Frame(0)));
}

TEST_F(GifJob, AnimatedInputGivesFrameZero)
{
    TBitmap a, b;
    Gradient(a, 30, 20);
    b.Allocate(30, 20, pe24Bit);  // black second frame
    TGIFImage anim;
    anim.ReductionMethod = qmOctree;
    anim.Add(&a);
    anim.Add(&b);
    anim.SaveFile(dir_ / "anim.gif");
    Settings(0, 30);
    RunResult r = Job(dir_ / "anim.gif");
    ASSERT_TRUE(FileExists(dir_ / "anim_th.bmp")) << r.err;
    TBitmap thumb;
    thumb.LoadFile(dir_ / "anim_th.bmp");
    EXPECT_EQ(BitmapToRgb24(thumb).bgr, FrameBgr(anim.Frame(0)));
}
