// Draft decoding of JPEG files: with Draft=1 the job decodes at libjpeg's
// reduced scale while the picture stays at least twice the thumbnail's size;
// with Draft=0 it decodes every pixel, as it always has. Both are checked
// byte for byte against a thumbnail made by hand from a decode at the
// expected scale, and the draft thumbnail against the full one (PSNR).
#include <gtest/gtest.h>

#include <cmath>

#include "app/formats.h"
#include "app/job.h"
#include "app/settings.h"
#include "base/streams.h"
#include "codecs/jpeg/jpeg.h"
#include "imaging/resample.h"
#include "imaging/sharpen.h"
#include "picture/bitmap.h"
#include "picture/registry.h"
#include "platform/profile.h"
#include "platform/system.h"
#include "testsupport.h"

using namespace testing_support;

namespace {

struct DraftJob : ::testing::Test {
    static void SetUpTestSuite()
    {
        TFileFormatsList::Instance().Reset();
        TFileFormatList::Instance().Clear();
        RegisterPictureFormats();
    }

    // A photo-like picture: smooth gradients, a few hard edges and noise,
    // saved as a quality-90 JPEG (grey when asked).
    std::string MakeJpeg(const std::string& name, int w, int h, bool grey = false)
    {
        TBitmap bmp;
        bmp.Allocate(w, h, pe24Bit);
        uint32_t seed = 12345;
        for (int y = 0; y < h; ++y) {
            uint8_t* row = bmp.RowData(y);
            for (int x = 0; x < w; ++x) {
                seed = seed * 1664525u + 1013904223u;
                const int noise = int(seed >> 28) - 8;
                const double fx = double(x) / w, fy = double(y) / h;
                const bool edge = (x * 5 / w + y * 3 / h) & 1;
                const int v[3] = {int(128 + 100 * std::sin(6.0 * fx + 2.0 * fy)), int(40 + 170 * fy),
                                  edge ? 200 : int(60 + 120 * fx)};
                for (int c = 0; c < 3; ++c) row[3 * x + c] = uint8_t(std::clamp(v[c] + noise, 0, 255));
            }
        }
        TJPEGImage jpeg;
        jpeg.SetQuality(90);
        jpeg.SetGrayOutput(grey);
        jpeg.CopyPicture(&bmp);
        const std::string path = dir_ / name;
        jpeg.SaveFile(path);
        return path;
    }

    // Runs the job in this process (BMP output) and returns the thumbnail.
    Rgb24 Job(const std::string& jpg, TJobSettings& s)
    {
        std::vector<std::string> messages;
        SetMessageSink([&](const std::string&, const std::string& text) { messages.push_back(text); });
        s.TYPE = 0;
        s.OutputGraphic = CreateOutputGraphic(0);
        const bool ok = MakeThumbnail(jpg, s);
        SetMessageSink(nullptr);
        EXPECT_TRUE(ok);
        EXPECT_TRUE(messages.empty()) << messages.front();
        const std::string out = dir_ / (StripExtension(jpg) + "_th.bmp");
        TMemoryStream f;
        f.LoadFromFile(out);
        TBitmap bmp;
        bmp.LoadFromStream(f);
        bmp.SetPixelEncoding(pe24Bit);
        std::remove(out.c_str());
        return BitmapToRgb24(bmp);
    }

    // The thumbnail made by hand: the file decoded at 1 / 2^shift, normalised
    // to 24 bits as the job does, resampled to w x h, sharpened when asked.
    Rgb24 Reference(const std::string& jpg, int shift, int w, int h, const TJobSettings& s)
    {
        TJPEGImage jpeg;
        jpeg.LoadFile(jpg);
        jpeg.SetScaleShift(shift);
        TBitmap source;
        source.SetPixelEncoding(pe24Bit);
        source.SetSize(jpeg.Width(), jpeg.Height());
        source.Canvas().DrawPicture(0, 0, &jpeg);
        TBitmap target;
        target.SetPixelEncoding(pe24Bit);
        target.SetSize(w, h);
        ResampleTwoPassReference(source, target, TResampleFilter(s.Filter));
        if (s.Sharpen) Sharpen(target, target, 2.0f);
        return BitmapToRgb24(target);
    }

    TempDir dir_;
};

double Psnr(const Rgb24& a, const Rgb24& b)
{
    EXPECT_EQ(a.bgr.size(), b.bgr.size());
    double sum = 0;
    for (size_t i = 0; i < a.bgr.size() && i < b.bgr.size(); ++i) {
        const double d = double(a.bgr[i]) - double(b.bgr[i]);
        sum += d * d;
    }
    const double mse = sum / double(std::max<size_t>(1, a.bgr.size()));
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace

TEST(Settings, DraftKey)
{
    TempDir tmp;
    struct Case {
        const char* text;
        bool draft;
    } cases[] = {{"", false},
                 {"[Options]\nDraft=1\n", true},
                 {"[Options]\ndraft=2\n", true},
                 {"[Options]\nDraft=0\n", false},
                 {"[Options]\nDraft=yes\n", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        WriteFileText(tmp / "m.ini", c.text);
        TJobSettings s;
        ReadJobSettings(TIniFile(tmp / "m.ini"), s);
        EXPECT_EQ(s.Draft, c.draft);
    }
}

// Each case: the job's thumbnail with Draft=1 equals the hand-made one from
// the decode at the expected reduction, and with Draft=0 the one from the
// full decode. The target is always sized from the file's full size.
TEST_F(DraftJob, DecodesAtTheExpectedScaleAndSizesFromTheFullPicture)
{
    struct Case {
        const char* name;
        int w, h;
        bool grey;
        int fixedSize, wide;
        bool sharpen;
        int shift, tw, th;
    } cases[] = {
        {"landscape to 180", 1600, 1200, false, 0, 180, true, 2, 180, 135},
        {"grey", 1600, 1200, true, 0, 180, true, 2, 180, 135},
        {"exactly twice at 1/2", 720, 400, false, 0, 180, true, 1, 180, 100},
        {"just short of twice", 718, 400, false, 0, 180, true, 0, 180, 100},
        {"FixedSize 8 (quarter)", 1600, 1200, false, 8, 180, true, 1, 400, 300},
        {"FixedSize 1 (640 x 480)", 1600, 1200, false, 1, 180, true, 0, 640, 480},
        // 500 x 7 at 1/2 would give 180 x 3; the full size gives 180 x 2.
        {"height from the full size", 1000, 13, false, 0, 180, false, 1, 180, 2},
        {"tiny", 40, 30, false, 0, 180, true, 0, 180, 135},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string jpg = MakeJpeg("photo.jpg", c.w, c.h, c.grey);
        TJobSettings s;
        s.FixedSize = c.fixedSize;
        s.Wide = c.wide;
        s.Sharpen = c.sharpen;
        s.Draft = true;
        Rgb24 draft = Job(jpg, s);
        EXPECT_EQ(draft.width, c.tw);
        EXPECT_EQ(draft.height, c.th);
        EXPECT_TRUE(draft.bgr == Reference(jpg, c.shift, c.tw, c.th, s).bgr);

        s.Draft = false;
        Rgb24 full = Job(jpg, s);
        EXPECT_TRUE(full.bgr == Reference(jpg, 0, c.tw, c.th, s).bgr);
        if (c.shift == 0) {
            EXPECT_TRUE(full.bgr == draft.bgr);
        }
    }
}

// The draft thumbnail looks like the full one: at 1/4 and at 1/8 (a
// 2880 x 1920 picture to 180 px is decoded at 360 x 240).
TEST_F(DraftJob, DraftThumbnailIsCloseToTheFullOne)
{
    struct Case {
        int w, h, shift;
    } cases[] = {{1600, 1200, 2}, {2880, 1920, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.w);
        const std::string jpg = MakeJpeg("big.jpg", c.w, c.h);
        EXPECT_EQ(DraftScaleShift(c.w, c.h, 180, 180 * c.h / c.w), c.shift);
        TJobSettings s;
        Rgb24 full = Job(jpg, s);
        s.Draft = true;
        Rgb24 draft = Job(jpg, s);
        ASSERT_EQ(draft.width, full.width);
        ASSERT_EQ(draft.height, full.height);
        const double psnr = Psnr(draft, full);
        EXPECT_GT(psnr, 40.0);
        EXPECT_LT(psnr, 99.0);  // it really did decode at the reduced scale
    }
}
