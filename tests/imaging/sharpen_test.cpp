#include "imaging/sharpen.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/exceptions.h"
#include "imaging_fixtures.h"
#include "picture/bitmap.h"

using namespace imaging_test;

namespace {

// The filter written out per pixel with the weights of alpha 2 (2P less the
// cross sum times 13107 / 65536, rounded half down) or given ones; borders
// copied.
Rows Expected(const Rows& src, int w, int h, int64_t A = 13107, int64_t B = 131072)
{
    Rows out = src;
    auto at = [&](int x, int y, int c) { return int(src[(size_t(y) * w + x) * 3 + c]); };
    for (int y = 1; y < h - 1; ++y)
        for (int x = 1; x < w - 1; ++x)
            for (int c = 0; c < 3; ++c) {
                const int s = at(x, y - 1, c) + at(x - 1, y, c) + at(x, y, c) + at(x + 1, y, c) + at(x, y + 1, c);
                const int v = int((at(x, y, c) * B + 32767) / 65536 - (s * A + 32767) / 65536);
                out[(size_t(y) * w + x) * 3 + c] = uint8_t(std::clamp(v, 0, 255));
            }
    return out;
}

TEST(Sharpen, CrossExamplesOnThreeByThree)
{
    // Blue: centre 200 among 100 -> 280 -> 255; green: 50 among 200 -> -70
    // -> 0; red: 100 among 90 -> 108. The corners are not part of the cross.
    const Rows src = {7,   8,   9,  100, 200, 90,  7,   8,   9,  //
                      100, 200, 90, 200, 50,  100, 100, 200, 90,  //
                      7,   8,   9,  100, 200, 90,  7,   8,   9};
    TBitmap source, target;
    Fill(source, 3, 3, src);
    Sharpen(source, target, 2.0f);
    Rows expected = src;
    expected[12] = 255, expected[13] = 0, expected[14] = 108;
    EXPECT_EQ(RowsOf(target), expected);
    EXPECT_EQ(target.PixelEncoding(), pe24Bit);
    EXPECT_EQ(RowsOf(source), src);
}

TEST(Sharpen, UniformImagesStayUnchanged)
{
    for (int v : {0, 1, 77, 128, 254, 255}) {
        const Rows src(size_t(6) * 5 * 3, uint8_t(v));
        TBitmap source, target;
        Fill(source, 6, 5, src);
        Sharpen(source, target, 2.0f);
        EXPECT_EQ(RowsOf(target), src) << v;
    }
}

TEST(Sharpen, RandomImagesBottomUpAndTopDown)
{
    // Odd widths make rows padded; a wrong step between rows (or the wrong
    // direction for bottom-up storage) mixes rows up.
    for (bool topDown : {false, true})
        for (auto [w, h] : {std::pair {3, 7}, std::pair {5, 4}, std::pair {31, 17}}) {
            const Rows src = RandomRows(w, h, uint32_t(w * 100 + h));
            TBitmap source, target;
            Fill(source, w, h, src, topDown);
            target.Allocate(w, h, pe24Bit, {}, !topDown);
            Sharpen(source, target, 2.0f);
            EXPECT_EQ(RowsOf(target), Expected(src, w, h)) << w << "x" << h << " top-down " << topDown;
            // In place (the job's way), filtered from rows kept aside.
            TBitmap both;
            Fill(both, w, h, src, topDown);
            Sharpen(both, both, 2.0f);
            EXPECT_EQ(RowsOf(both), Expected(src, w, h)) << w << "x" << h << " in place, top-down " << topDown;
        }
}

TEST(Sharpen, TargetSharingStorageWithTheSource)
{
    // The source is a copy of the target.
    const Rows src = RandomRows(9, 8, 5);
    TBitmap target, copy;
    Fill(target, 9, 8, src);
    copy.CopyPicture(&target);
    Sharpen(copy, target, 2.0f);
    EXPECT_EQ(RowsOf(target), Expected(src, 9, 8));
    EXPECT_EQ(RowsOf(copy), src);

    // One bitmap as both, while a copy shares its storage: the copy keeps
    // the unfiltered pixels.
    TBitmap both, shared;
    Fill(both, 9, 8, src);
    shared.CopyPicture(&both);
    Sharpen(both, both, 2.0f);
    EXPECT_EQ(RowsOf(both), Expected(src, 9, 8));
    EXPECT_EQ(RowsOf(shared), src);
}

TEST(Sharpen, OtherStrengthsUseTheirOwnWeights)
{
    // alpha 3.5: beta 0.5, so A = 32768 and B = 229376.
    const Rows src = {0,  0,  0,  10, 10, 10,  0,  0,  0,  //
                      10, 10, 10, 20, 21, 255, 30, 30, 30,  //
                      0,  0,  0,  40, 40, 40,  0,  0,  0};
    TBitmap source, target;
    Fill(source, 3, 3, src);
    Sharpen(source, target, 3.5f);
    const Rows out = RowsOf(target);
    // 70 - 55; 73 - 55; 892 - 172, clamped.
    EXPECT_EQ(out[12], 15);
    EXPECT_EQ(out[13], 18);
    EXPECT_EQ(out[14], 255);
}

TEST(Sharpen, EveryStrengthOnWideRandomRows)
{
    // Wide rows run 16 channels at a time with a tail; alpha 5.9999995 rounds
    // beta to a weight of 65536, which takes the one-by-one path.
    for (float alpha : {1.01f, 1.5f, 2.0f, 3.5f, 4.2f, 5.99f, 5.9999995f})
        for (auto [w, h] : {std::pair {67, 9}, std::pair {6, 4}, std::pair {200, 3}}) {
            const double beta = (double(alpha) - 1.0) / 5.0;
            const int64_t A = std::llrint(double(float(beta)) * 65536.0);
            const int64_t B = std::llrint(double(alpha) * 65536.0);
            const Rows src = RandomRows(w, h, uint32_t(w * 7 + h));
            TBitmap source, target, both;
            Fill(source, w, h, src);
            Fill(both, w, h, src);
            Sharpen(source, target, alpha);
            Sharpen(both, both, alpha);
            EXPECT_EQ(RowsOf(target), Expected(src, w, h, A, B)) << alpha << " " << w << "x" << h;
            EXPECT_EQ(RowsOf(both), Expected(src, w, h, A, B)) << alpha << " in place " << w << "x" << h;
        }
}

TEST(Sharpen, AssertionsLeaveBothBitmapsAlone)
{
    for (auto [w, h] : {std::pair {2, 100}, std::pair {100, 2}, std::pair {0, 0}}) {
        TBitmap source, target;
        if (w && h) Fill(source, w, h, RandomRows(w, h, 1));
        Fill(target, 4, 4, RandomRows(4, 4, 2));
        const Rows before = RowsOf(target);
        try {
            Sharpen(source, target, 2.0f);
            ADD_FAILURE() << w << "x" << h;
        } catch (const EAssertionFailed& e) {
            EXPECT_EQ(e.Message(), Format("Bitmap must be at least 3x3 (%s, line 51)", kMainSourceFile));
        }
        EXPECT_EQ(target.Width(), 4);
        EXPECT_EQ(RowsOf(target), before);
    }
    for (float alpha : {1.0f, 6.0f, 0.0f, -3.0f, NAN}) {
        TBitmap source, target;
        Fill(source, 3, 3, RandomRows(3, 3, 3));
        try {
            Sharpen(source, target, alpha);
            ADD_FAILURE() << alpha;
        } catch (const EAssertionFailed& e) {
            EXPECT_EQ(e.Message(), Format("Alpha must be >1 and <6 (%s, line 52)", kMainSourceFile));
        }
        EXPECT_TRUE(target.Empty());
    }
}

}  // namespace
