/*
 * Builds TGIFImage objects from bitmaps, saves them into memory and checks the bytes at fixed GIF
 * offsets: the 6-byte signature, the 7-byte screen descriptor ending at 13, then an optional
 * graphic control extension, the image descriptor, its local colour table and the data. Reduction
 * and transparency settings are set before CopyPicture, because the copy is where colours are
 * reduced and where "Color table overflow" is raised. FrameRgb and ImageMagickDecode put the
 * written frame and an external decoding into the same R,G,B layout, so the two can be compared
 * pixel by pixel.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "base/exceptions.h"
#include "base/streams.h"
#include "codecs/gif/gifimage.h"
#include "gifhelpers.h"
#include "testsupport.h"

using namespace gif_test;
using namespace testing_support;

namespace {
std::vector<uint8_t> Save(TGIFImage& gif)
{
    TMemoryStream s;
    gif.SaveToStream(s);
    return s.Data();
}

// What the job does with its 24-bit thumbnail.
std::vector<uint8_t> JobGif(TBitmap& target, TGIFImage* keep = nullptr)
{
    TGIFImage local;
    // Without keep, the image is local and only the bytes come back; passing keep lets the caller
    // also inspect frames and colour maps after saving.
    TGIFImage& gif = keep ? *keep : local;
    gif.ReductionMethod = qmOctree;
    gif.DitherKind = dkFloydSteinberg;
    // These come from the bitmap and are set before CopyPicture, which is where the frame and its
    // table are built.
    gif.SetTransparent(target.Transparent());
    gif.SetScreenBackground(target.TransparentColor());
    gif.CopyPicture(&target);
    return Save(gif);
}

std::vector<uint8_t> Slice(const std::vector<uint8_t>& v, size_t from, size_t n)
{
    // Precondition: from + n must not exceed v.size(), which is why callers assert the size first.
    return std::vector<uint8_t>(v.begin() + long(from), v.begin() + long(from + n));
}

// The frame's pixels as R,G,B through its colour table.
std::vector<uint8_t> FrameRgb(const TGIFSubImage& f)
{
    std::vector<uint8_t> rgb;
    // There is one R,G,B triple per index in the order of Data(), which is the layout
    // ImageMagickDecode returns.
    for (uint8_t i : f.Data()) {
        TColor c = f.ColorMap().Color(i);
        rgb.insert(rgb.end(), {GetRValue(c), GetGValue(c), GetBValue(c)});
    }
    return rgb;
}

// Decodes a GIF with ImageMagick: R,G,B and alpha per pixel.
bool ImageMagickDecode(const std::string& gif, std::vector<uint8_t>& rgb, std::vector<uint8_t>& alpha)
{
    std::string pam = gif + ".pam";
    // Only frame [0] is converted, to a PAM file next to the GIF; a non-zero exit returns false,
    // so the caller's assertion can name the file.
    RunResult r = Shell("convert '" + gif + "[0]' '" + pam + "'");
    if (r.exitCode != 0) return false;
    Rgb24 img = ReadPnm(pam, &alpha);
    rgb.clear();
    for (size_t i = 0; i < img.bgr.size(); i += 3) rgb.insert(rgb.end(), {img.bgr[i + 2], img.bgr[i + 1], img.bgr[i]});
    return true;
}
}  // namespace

// A one-colour frame without transparency is written as GIF87a with no global table, and its
// one-entry local table is padded to two entries, the smallest size the descriptor can express.
TEST(GifWriter, OnePixelFileIsByteExact)
{
    TBitmap bmp;
    FillRgb(bmp, 1, 1, {255, 255, 255});
    TGIFImage gif;
    gif.ReductionMethod = qmNone;
    gif.CopyPicture(&bmp);
    const std::vector<uint8_t> expect = {'G',  'I',  'F',  '8',  '7',  'a', 1, 0, 1, 0,
                                         0x00, 0,    0,  // header, screen, 1-entry table flags
                                         0x2C, 0,    0,    0,    0,    1,   0, 1, 0, 0x80,  // descriptor
                                         0xFF, 0xFF, 0xFF, 0,    0,    0,  // table padded to 2 entries
                                         0x02, 0x02, 0x44, 0x01, 0x00,  // image data
                                         0x3B};
    EXPECT_EQ(Save(gif), expect);
}

TEST(GifWriter, JobPathWithoutTransparencyIs87aWithFullTable)
{
    TBitmap bmp;
    FillRgb(bmp, 40, 30, Noise(40 * 30 * 3, 5));
    TGIFImage gif;
    auto bytes = JobGif(bmp, &gif);
    ASSERT_GT(bytes.size(), 13u + 10 + 768);
    EXPECT_EQ(Slice(bytes, 0, 6), (std::vector<uint8_t> {'G', 'I', 'F', '8', '7', 'a'}));
    // Width 40 and height 30 are little-endian, then comes the packed byte 0x77: the global table
    // flag is clear, and the colour resolution and size fields are both 7.
    EXPECT_EQ(Slice(bytes, 6, 7), (std::vector<uint8_t> {40, 0, 30, 0, 0x77, 0, 0}));
    // Packed 0x87 sets the local table flag with size field 7, i.e. 2^(7+1) = 256 entries of 3
    // bytes, so the code size byte sits at 23 + 768 = 791 and the file must be longer than that.
    EXPECT_EQ(Slice(bytes, 13, 10), (std::vector<uint8_t> {0x2C, 0, 0, 0, 0, 40, 0, 30, 0, 0x87}));
    EXPECT_EQ(bytes[23 + 768], 8) << "code size";
    EXPECT_EQ(bytes.back(), 0x3B);
    ASSERT_EQ(gif.Count(), 1);
    EXPECT_EQ(gif.Frame(0).ColorMap().Count(), 256);
    EXPECT_EQ(gif.BackgroundColorIndex(), 0);
    EXPECT_EQ(gif.GlobalColorMap().Count(), 0);
}

TEST(GifWriter, TransparentThumbnailGetsControlExtensionAndBlackEntry)
{
    // Six colours in blocks; the bottom-left colour (the automatic
    // transparent colour) covers one pixel.
    const int w = 12, h = 6;
    std::vector<uint8_t> rgb;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // k numbers the six 4×3 blocks, 0 to 2 across the top and 3 to 5 below; for example, k
            // = 5 gives (200, 50, 88).
            int k = (x / 4) + 3 * (y / 3);
            rgb.insert(rgb.end(), {uint8_t(40 * k), uint8_t(200 - 30 * k), uint8_t(17 * k + 3)});
        }
    rgb[size_t((h - 1) * w) * 3] = 250, rgb[size_t((h - 1) * w) * 3 + 1] = 1, rgb[size_t((h - 1) * w) * 3 + 2] = 2;
    TBitmap bmp;
    FillRgb(bmp, w, h, rgb);
    bmp.SetTransparent(true);
    TGIFImage gif;
    auto bytes = JobGif(bmp, &gif);
    const TGIFSubImage& f = gif.Frame(0);
    const int n = f.ColorMap().Count();
    // The transparent entry is the black one at the end of the table, so with n = 8 it is index 7.
    const int t = n - 1;
    ASSERT_EQ(n, 8) << "seven used colours (sorted, unused cut) and black";
    EXPECT_EQ(f.ColorMap().Color(t), clBlack);
    EXPECT_EQ(f.Data()[size_t((h - 1) * w)], t);
    // Sorted by use: counts never grow along the table.
    std::vector<int> counts(size_t(n), 0);
    for (uint8_t p : f.Data()) ++counts[p];
    for (int i = 1; i + 1 < t; ++i) EXPECT_GE(counts[size_t(i - 1)], counts[size_t(i)]);
    EXPECT_EQ(Slice(bytes, 0, 6), (std::vector<uint8_t> {'G', 'I', 'F', '8', '9', 'a'}));
    EXPECT_EQ(bytes[10], 0x22) << "colour resolution and size for 3 bits";
    // The graphic control extension follows the screen descriptor directly: 0x21, 0xF9, block size
    // 4, packed 1 (transparency flag), zero delay, index t and a terminator.
    EXPECT_EQ(Slice(bytes, 13, 8), (std::vector<uint8_t> {0x21, 0xF9, 4, 1, 0, 0, uint8_t(t), 0}));
    // The descriptor starts at 13 + 8 = 21, and its packed byte 0x82 at 21 + 9 means a local table
    // of 2^(2+1) = 8 entries, matching n.
    EXPECT_EQ(bytes[21 + 9], 0x82);
}

// The transparent colour (100,100,100) appears in no pixel, so no control extension is made and
// the file stays GIF87a.
TEST(GifWriter, TransparentColorAbsentLeavesNoTrace)
{
    TBitmap bmp;
    FillRgb(bmp, 4, 1, {1, 2, 3, 4, 5, 6, 1, 2, 3, 9, 9, 9});
    bmp.SetTransparent(true);
    bmp.SetTransparentColor(RGBColor(100, 100, 100));
    TGIFImage gif;
    gif.ReductionMethod = qmNone;
    gif.SetTransparent(true);
    gif.CopyPicture(&bmp);
    auto bytes = Save(gif);
    EXPECT_EQ(Slice(bytes, 0, 6), (std::vector<uint8_t> {'G', 'I', 'F', '8', '7', 'a'}));
    EXPECT_EQ(gif.Frame(0).Extensions().size(), 0u);
    // In memory the table holds just the three distinct colours, since (1,2,3) appears twice;
    // padding happens only when writing, as the next test shows.
    EXPECT_EQ(gif.Frame(0).ColorMap().Count(), 3);
    EXPECT_EQ(gif.Frame(0).GraphicControlExtension(), nullptr);
}

TEST(GifWriter, SmallTablesArePaddedWithBlack)
{
    TBitmap bmp;
    FillRgb(bmp, 3, 1, {10, 20, 30, 40, 50, 60, 70, 80, 90});
    TGIFImage gif;
    gif.ReductionMethod = qmNone;
    gif.CopyPicture(&bmp);
    auto bytes = Save(gif);
    // Three colours need a 4-entry table, so the size field is 1 in both packed bytes, 12 table
    // bytes follow at 23 with the last three black, and byte 35 is the minimum code size 2.
    EXPECT_EQ(bytes[10], 0x11);
    EXPECT_EQ(bytes[13 + 9], 0x81);
    EXPECT_EQ(Slice(bytes, 23, 12), (std::vector<uint8_t> {10, 20, 30, 40, 50, 60, 70, 80, 90, 0, 0, 0}));
    EXPECT_EQ(bytes[35], 2);
}

TEST(GifWriter, EightBitSourceIsTakenOverUnreduced)
{
    std::vector<TRGBQuad> table(256);
    // TRGBQuad lists blue, green, red, so entry 9 is blue 9, green 246 and red 9/2 = 4, i.e.
    // RGBColor(4, 246, 9), which is written red first at 23 + 27.
    for (int i = 0; i < 256; ++i) table[size_t(i)] = {uint8_t(i), uint8_t(255 - i), uint8_t(i / 2), 0};
    TBitmap bmp;
    bmp.Allocate(5, 2, pe8Bit, table);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 5; ++x) bmp.RowData(y)[x] = uint8_t(50 * y + 7 * x + 3);
    TGIFImage gif;
    gif.ReductionMethod = qmOctree;
    gif.CopyPicture(&bmp);
    const TGIFSubImage& f = gif.Frame(0);
    ASSERT_EQ(f.ColorMap().Count(), 256);
    EXPECT_EQ(f.ColorMap().Color(9), RGBColor(4, 246, 9));
    EXPECT_EQ(f.Data()[6], 50 + 7 + 3);
    auto bytes = Save(gif);
    EXPECT_EQ(bytes[23 + 9 * 3], 4);
    EXPECT_EQ(bytes[23 + 9 * 3 + 1], 246);
}

TEST(GifWriter, Errors)
{
    // An image with no frame is refused by SaveToStream instead of being written out.
    TGIFImage fresh;
    TMemoryStream s;
    try {
        fresh.SaveToStream(s);
        FAIL();
    } catch (const GIFException& e) {
        EXPECT_STREQ(e.what(), "Unsupported GIF version");
    }
    // 300 distinct colours cannot go into one table without reduction.
    std::vector<uint8_t> rgb;
    // The uint8 pairs (i & 255, i >> 8) are 300 different colours, more than a 256-entry table can
    // hold, and qmNone allows no reduction.
    for (int i = 0; i < 300; ++i) rgb.insert(rgb.end(), {uint8_t(i), uint8_t(i >> 8), 7});
    TBitmap bmp;
    FillRgb(bmp, 300, 1, rgb);
    TGIFImage gif;
    gif.ReductionMethod = qmNone;
    try {
        gif.CopyPicture(&bmp);
        FAIL();
    } catch (const GIFException& e) {
        EXPECT_STREQ(e.what(), "Color table overflow");
    }
    TGIFColorMap map;
    EXPECT_THROW(map.Delete(0), GIFException);
    EXPECT_THROW(gif.Add(static_cast<const TGraphic*>(nullptr)), GIFException);
}

TEST(GifWriter, ScreenBackgroundIndexSurvivesCopy)
{
    TGIFImage gif;
    gif.SetScreenBackground(TColor(0x02123456));
    EXPECT_EQ(gif.BackgroundColorIndex(), 0);
    gif.SetScreenBackground(clWhite);
    EXPECT_EQ(gif.BackgroundColorIndex(), 1);
    gif.SetScreenBackground(TColor(0x00123456));
    EXPECT_EQ(gif.BackgroundColorIndex(), 0) << "found again, flag byte ignored";
    gif.SetScreenBackground(clWhite);
    TBitmap bmp;
    FillRgb(bmp, 2, 1, {1, 1, 1, 2, 2, 2});
    gif.CopyPicture(&bmp);
    EXPECT_EQ(gif.GlobalColorMap().Count(), 0);
    auto bytes = Save(gif);
    // Byte 11 is the background index, written as 1 even though bit 0x80 of byte 10, the global
    // table flag, is clear.
    EXPECT_EQ(bytes[11], 1);
    EXPECT_EQ(bytes[10] & 0x80, 0);
}

TEST(GifWriter, WrittenFilesDecodeToTheSamePixelsInOtherDecoders)
{
    if (!HaveProgram("convert")) GTEST_SKIP() << "ImageMagick (imagemagick) is missing";
    TempDir dir;
    struct Case {
        int w, h;
        bool transparent;
        uint8_t method;
    };
    const Case cases[] = {{1, 1, false, qmOctree},  {17, 5, true, qmOctree},    {64, 64, false, qmOctree},
                          {300, 7, true, qmOctree}, {33, 40, false, qmCube216}, {9, 9, true, qmGray4}};
    int n = 0;
    for (const Case& c : cases) {
        auto rgb = Noise(size_t(c.w) * c.h * 3, uint32_t(c.w * 7 + c.h));
        for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(rgb[i] / 32 * 32);  // some repeated colours
        TBitmap bmp;
        FillRgb(bmp, c.w, c.h, rgb);
        bmp.SetTransparent(c.transparent);
        TGIFImage gif;
        gif.ReductionMethod = c.method;
        gif.DitherKind = dkFloydSteinberg;
        gif.CopyPicture(&bmp);
        std::string path = dir / ("w" + std::to_string(n++) + ".gif");
        gif.SaveFile(path);
        std::vector<uint8_t> im, alpha;
        ASSERT_TRUE(ImageMagickDecode(path, im, alpha)) << path;
        const TGIFSubImage& f = gif.Frame(0);
        auto ours = FrameRgb(f);
        // Pixels with this index are checked only for zero alpha in ImageMagick's output; every
        // other pixel must match in R, G and B.
        int t = f.TransparentIndex();
        ASSERT_EQ(im.size(), ours.size());
        for (size_t i = 0; i < f.Data().size(); ++i) {
            if (f.Data()[i] == t) {
                EXPECT_EQ(alpha[i], 0) << path << " pixel " << i;
                continue;
            }
            ASSERT_EQ(Slice(im, i * 3, 3), Slice(ours, i * 3, 3)) << path << " pixel " << i;
        }
        if (HaveProgram("giftext")) {
            RunResult r = Shell("giftext '" + path + "' > /dev/null");
            EXPECT_EQ(r.exitCode, 0) << path << r.err;
        }
        // Only opaque cases are compared with gif2rgb, whose whole output must equal FrameRgb.
        if (HaveProgram("gif2rgb") && !c.transparent) {
            std::string out = dir / "g.rgb";
            RunResult r = Shell("gif2rgb -1 -o '" + out + "' '" + path + "'");
            ASSERT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(ReadFileBytes(out), ours) << path;
        }
    }
}
