#include "imaging/resample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <random>
#include <string>

#include "base/exceptions.h"
#include "base/hugebuffer.h"
#include "imaging/resample_engine.h"
#include "imaging_fixtures.h"
#include "picture/bitmap.h"

using namespace imaging_test;

namespace {

struct KernelCase {
    KernelFunction kernel;
    float x;
    float expected;
};

TEST(Kernels, ValuesAtTheBreakPoints)
{
    const KernelCase cases[] = {
        {BoxKernel, 0.5f, 1.0f},
        {BoxKernel, -0.5f, 0.0f},
        {BoxKernel, 0.0f, 1.0f},
        {TriangleKernel, 1.0f, 0.0f},
        {TriangleKernel, 0.25f, 0.75f},
        {HermiteKernel, 0.0f, 1.0f},
        {HermiteKernel, 0.5f, 0.5f},
        {HermiteKernel, 1.0f, 0.0f},
        {BellKernel, 0.0f, 0.75f},
        {BellKernel, 0.5f, 0.5f},
        {BellKernel, 1.5f, 0.0f},
        {BSplineKernel, 0.0f, float(2.0 / 3.0)},
        {BSplineKernel, 1.0f, float(1.0 / 6.0)},
        {BSplineKernel, 2.0f, 0.0f},
        {Lanczos3Kernel, 0.0f, 1.0f},
        {Lanczos3Kernel, 3.0f, 0.0f},
        {MitchellKernel, 0.0f, float(8.0 / 9.0)},
        {MitchellKernel, 1.0f, float(1.0 / 18.0)},
        {MitchellKernel, 2.0f, 0.0f},
    };
    for (const auto& c : cases) EXPECT_EQ(c.kernel(c.x), c.expected) << "x = " << c.x;

    // Lanczos3 at whole distances is 0 only up to the rounding of pi x.
    for (float x : {1.0f, 2.0f, -1.0f, -2.0f}) {
        EXPECT_LT(std::fabs(Lanczos3Kernel(x)), 1e-6f) << x;
        EXPECT_NE(Lanczos3Kernel(x), 0.0f) << x;
    }
}

TEST(Kernels, EvenExceptBoxAtItsEdges)
{
    for (int row = 1; row <= 7; ++row)
        for (float x = 0.0f; x <= 3.5f; x += 0.0625f) {
            if (row == 1 && x == 0.5f) continue;
            EXPECT_EQ(KernelTable[row].Kernel(x), KernelTable[row].Kernel(-x)) << KernelTable[row].Label << " " << x;
        }
    const char* labels[] = {"None", "Box", "Triangle", "Hermite", "Bell", "B-Spline", "Lanczos3", "Mitchell"};
    const float supports[] = {0, 0.5f, 1, 1, 1.5f, 2, 3, 2};
    for (int row = 0; row < 8; ++row) {
        EXPECT_STREQ(KernelTable[row].Label, labels[row]);
        EXPECT_EQ(KernelTable[row].Support, supports[row]);
        EXPECT_EQ(KernelTable[row].Kernel == nullptr, row == 0);
    }
}

// Runs one resampling with the given engine into a new bitmap of dw x dh.
Rows Scale(const Rows& src, int sw, int sh, int dw, int dh, uint8_t row, int engine = -1, int threads = 0,
           bool topDown = false)
{
    TBitmap source, target;
    Fill(source, sw, sh, src, topDown);
    target.SetPixelEncoding(pe24Bit);
    target.SetSize(dw, dh);
    if (engine < 0)
        ResampleTwoPassReference(source, target, TResampleFilter(row));
    else
        ResampleTwoPassWith(source, target, TResampleFilter(row), TResampleEngine(engine), threads);
    EXPECT_EQ(RowsOf(source), src) << "the source must not change";
    return RowsOf(target);
}

Rows Grey(std::initializer_list<int> values)
{
    Rows r;
    for (int v : values) r.insert(r.end(), 3, uint8_t(v));
    return r;
}

TEST(Resample, TriangleEnlargesTheWorkedExample)
{
    // 227.5 between 200 and 255 rounds to the even 228.
    const Rows expected = Grey({0, 50, 100, 150, 200, 228, 255});
    EXPECT_EQ(Scale(Grey({0, 100, 200, 255}), 4, 1, 7, 1, 2), expected);
    EXPECT_EQ(Scale(Grey({0, 100, 200, 255}), 4, 1, 7, 1, 2, int(TResampleEngine::Auto)), expected);
}

TEST(Resample, EqualSizeCopiesWithSinglePointKernels)
{
    const Rows src = RandomRows(9, 7, 1);
    for (uint8_t row : {1, 2, 3}) EXPECT_EQ(Scale(src, 9, 7, 9, 7, row), src) << int(row);

    // Lanczos3 keeps its tiny taps at distance 1 and 2: at most rounding off.
    const Rows out = Scale(src, 9, 7, 9, 7, 6);
    for (size_t k = 0; k < src.size(); ++k) EXPECT_LE(std::abs(int(out[k]) - int(src[k])), 1) << k;
}

TEST(Resample, OnePixelSources)
{
    // Every kernel on a 1 x 1 source reaches outside it; all taps read the
    // one pixel. Box, whose taps sum to 1, reproduces it everywhere.
    const Rows one = {10, 128, 250};
    const Rows box = Scale(one, 1, 1, 180, 180, 1);
    for (size_t k = 0; k < box.size(); k += 3) ASSERT_EQ(Rows(box.begin() + k, box.begin() + k + 3), one) << k;
    for (uint8_t row = 2; row <= 7; ++row) EXPECT_EQ(Scale(one, 1, 1, 5, 4, row).size(), 5u * 4 * 3);

    // A one-row source: each target row is the first pass's row.
    const Rows line = RandomRows(6, 1, 2);
    const Rows tall = Scale(line, 6, 1, 4, 5, 2);
    for (int y = 1; y < 5; ++y) EXPECT_TRUE(std::equal(tall.begin(), tall.begin() + 12, tall.begin() + y * 12)) << y;
}

TEST(Resample, OvershootIsClampedNotWrapped)
{
    // A hard step from 0 to 255: ringing goes below 0 before it and above
    // 255 after it.
    const Rows step = Grey({0, 0, 0, 0, 255, 255, 255, 255});
    for (uint8_t row : {6, 7}) {
        const Rows out = Scale(step, 8, 1, 29, 1, row);
        for (int x = 0; x < 29; ++x) {
            const int v = out[size_t(x) * 3];
            if (x < 12) {
                EXPECT_LT(v, 40) << int(row) << " x=" << x;
            }
            if (x > 16) {
                EXPECT_GT(v, 215) << int(row) << " x=" << x;
            }
        }
        EXPECT_EQ(out[0], 0);
        EXPECT_EQ(out[28 * 3], 255);
    }
}

TEST(Resample, BottomUpAndTopDownSourcesGiveTheSameResult)
{
    const Rows src = RandomRows(23, 17, 3);
    EXPECT_EQ(Scale(src, 23, 17, 11, 29, 6, int(TResampleEngine::Auto), 0, true), Scale(src, 23, 17, 11, 29, 6));
    EXPECT_EQ(Scale(src, 23, 17, 11, 29, 6, int(TResampleEngine::Plain), 2, true), Scale(src, 23, 17, 11, 29, 6));
}

TEST(Resample, SourceSharingStorageWithTheTarget)
{
    // The target is a copy of the source: writing it must not disturb what
    // is read, and the source keeps its pixels.
    const Rows src = RandomRows(12, 10, 4);
    TBitmap source, target;
    Fill(source, 12, 10, src);
    target.CopyPicture(&source);
    ResampleTwoPass(source, target, TResampleFilter::Lanczos3);
    EXPECT_EQ(RowsOf(source), src);
    EXPECT_EQ(RowsOf(target), Scale(src, 12, 10, 12, 10, 6));
}

TEST(Resample, OtherSourceEncodingsAreConvertedFirst)
{
    const Rows src = RandomRows(7, 6, 5);
    TBitmap source, target;
    Fill(source, 7, 6, src);
    source.SetPixelEncoding(pe32Bit);
    target.SetSize(5, 9);  // a device bitmap
    ResampleTwoPass(source, target, TResampleFilter::Hermite);
    EXPECT_EQ(source.PixelEncoding(), pe24Bit);
    EXPECT_EQ(target.PixelEncoding(), pe24Bit);
    EXPECT_EQ(RowsOf(target), Scale(src, 7, 6, 5, 9, 3));
}

template <typename E> void ExpectFailure(int sw, int sh, int dw, int dh, uint8_t row, const std::string& message)
{
    TBitmap source, target;
    if (sw > 0 && sh > 0)
        Fill(source, sw, sh, RandomRows(sw, sh, 6));
    else {
        source.SetPixelEncoding(pe24Bit);
        source.SetSize(sw, sh);
    }
    target.SetPixelEncoding(pe24Bit);
    target.SetSize(dw, dh);
    const Rows before = dw > 0 && dh > 0 ? RowsOf(target) : Rows();
    for (auto engine : {-1, int(TResampleEngine::Auto)}) {
        try {
            if (engine < 0)
                ResampleTwoPassReference(source, target, TResampleFilter(row));
            else
                ResampleTwoPass(source, target, TResampleFilter(row));
            ADD_FAILURE() << "no error for " << sw << "x" << sh << " -> " << dw << "x" << dh << " row " << int(row);
        } catch (const E& e) {
            EXPECT_EQ(e.Message(), message);
        }
        if (!before.empty()) {
            EXPECT_EQ(RowsOf(target), before) << "the target was written";
        }
    }
}

TEST(Resample, Errors)
{
    ExpectFailure<EInvalidGraphicOperation>(0, 0, 5, 5, 6, "Source bitmap too small");
    ExpectFailure<EInvalidGraphicOperation>(4, 0, 5, 5, 6, "Source bitmap too small");
    ExpectFailure<EZeroDivide>(2, 5, 1, 5, 6, "Floating point division by zero");
    ExpectFailure<EZeroDivide>(7, 5, 4, 1, 1, "Floating point division by zero");
    // A source dimension of 1 has the target's dimension as its scale.
    EXPECT_NO_THROW(Scale(Grey({9}), 1, 1, 1, 1, 6));
    ExpectFailure<EInvalidGraphicOperation>(4, 4, 0, 3, 2, "Target bitmap too small");
    for (uint8_t row : {0, 8, 255})
        ExpectFailure<EInvalidGraphicOperation>(
            4, 4, 3, 3, row, "Invalid resampling filter " + std::to_string(row) + " (the filters are 1 to 7)");
}

// Extreme strips: the two passes as they stand would need working memory
// that grows with the source's length (an intermediate image as high as the
// source, lists of taps as long as it), whatever the target. The source is
// first reduced by averaging boxes, and the result stays close to the
// reference's.
TEST(Resample, ExtremeStripsWorkInBoundedMemory)
{
    {
        // One pixel wide, very tall, widened to 1024: an intermediate image
        // of 3 GiB, far past the budget.
        TBitmap source, target;
        source.Allocate(1, 1 << 20, pe24Bit);
        target.SetPixelEncoding(pe24Bit);
        target.SetSize(1024, 2);
        EXPECT_NO_THROW(ResampleTwoPass(source, target, TResampleFilter::Box));
    }
    struct Case {
        int sw, sh, dw, dh;
        uint8_t row;
    };
    // Lists or an intermediate image of 50 to 90 MB, past what a budget of
    // 24 MiB leaves beside the source (the budget and 32 MiB of headroom).
    const Case cases[] = {{7, 1000000, 2, 256, 6}, {1500000, 5, 256, 2, 7}, {3, 300000, 90, 60, 4}};
    for (const Case& c : cases) {
        Rows src(size_t(c.sw) * c.sh * 3);
        // A smooth ramp along the long side, different in each channel.
        const int n = std::max(c.sw, c.sh);
        for (int y = 0; y < c.sh; ++y)
            for (int x = 0; x < c.sw; ++x)
                for (int ch = 0; ch < 3; ++ch)
                    src[(size_t(y) * c.sw + x) * 3 + ch] = uint8_t(int64_t(std::max(x, y)) * (64 + 64 * ch) / n + 20);
        // The budget as it is: the two passes as they stand (which match the
        // reference, below).
        const Rows expected = Scale(src, c.sw, c.sh, c.dw, c.dh, c.row, int(TResampleEngine::Auto));
        SetPixelBudget(24 << 20);
        Rows got;
        EXPECT_NO_THROW(got = Scale(src, c.sw, c.sh, c.dw, c.dh, c.row, int(TResampleEngine::Auto)))
            << c.sw << "x" << c.sh;
        SetPixelBudget(kPixelBudget);
        ASSERT_EQ(got.size(), expected.size());
        int most = 0;
        for (size_t i = 0; i < got.size(); ++i) most = std::max(most, std::abs(int(got[i]) - int(expected[i])));
        EXPECT_LE(most, 2) << c.sw << "x" << c.sh;
        EXPECT_EQ(hugebudget::Live.load(), 0u);
    }
}

TEST(Resample, VeryWideSourcesGiveTheSameResult)
{
    // Wider than the AVX2 first pass's row block takes: its plain first pass
    // runs, followed by the AVX2 second pass.
    const int sw = 270001;
    const Rows src = RandomRows(sw, 2, 9);
    const Rows expected = Scale(src, sw, 2, 37, 3, 6);
    EXPECT_EQ(Scale(src, sw, 2, 37, 3, 6, int(TResampleEngine::Auto), 2), expected);
    EXPECT_EQ(Scale(src, sw, 2, 37, 3, 6, int(TResampleEngine::Sse2), 1), expected);
}

// The taps of the plain and SSE2 engines, without a hardware fused
// multiply-add, must still round once. Products that put the exact sum just beside the midpoint of two
// floats are where a sum rounded to double and then to float goes wrong.
TEST(Resample, FusedTapRoundsOnce)
{
    int doubleRounded = 0;
    auto check = [&](float a, float b, float c) {
        const float want = std::fma(a, b, c);
        ASSERT_EQ(FusedTap(a, b, c), want) << a << " * " << b << " + " << c;
        ASSERT_EQ(FusedTapSse2(a, b, c), want) << a << " * " << b << " + " << c;
        volatile double twice = double(a) * double(b);
        if (float(twice + double(c)) != want) ++doubleRounded;
    };
    for (float c : {1.0f, -1.0f, 100.5f, 254.75f, 0.003f, -37.0f})
        for (int a = 1; a < 256; ++a) {
            const float half = (std::nextafter(std::fabs(c), INFINITY) - std::fabs(c)) / 2;
            const float b0 = float(double(half) / a);
            float up = b0, down = b0;
            for (int k = 0; k < 40; ++k) {
                for (float b : {up, down, -up, -down}) check(float(a), b, c);
                up = std::nextafter(up, INFINITY);
                down = std::nextafter(down, 0.0f);
            }
        }
    EXPECT_GT(doubleRounded, 0) << "no case above needed the single rounding";

    std::mt19937 rng(5);
    std::uniform_real_distribution<float> weight(-0.2f, 1.0f), sum(-300.0f, 600.0f);
    for (int k = 0; k < 200000; ++k) check(float(rng() & 255), weight(rng), sum(rng));
}

// Rows on which a multiply and a separate add (two roundings) give another
// byte than the fused tap: 162.500015 instead of 162.5 with Lanczos3, 135.5
// with Mitchell. Checked across the rows (first pass) and down the columns
// (second pass), wide enough for every vector width.
TEST(Resample, EveryEngineUsesTheFusedTap)
{
    struct Case {
        uint8_t row;
        std::vector<int> line, expected;
    };
    const Case cases[] = {
        {6, {14, 226, 138, 4, 26, 108, 101, 243, 175}, {163, 68, 92, 210}},
        {7, {165, 127, 111, 151, 195, 24, 7, 31, 6}, {136, 141, 59, 12}},
    };
    std::vector<int> engines = {-1, int(TResampleEngine::Plain), int(TResampleEngine::Auto)};
    for (auto e : {TResampleEngine::Avx2, TResampleEngine::Sse2})
        if (ResampleEngineAvailable(e)) engines.push_back(int(e));
    for (const Case& c : cases) {
        const int n = int(c.line.size()), m = int(c.expected.size()), copies = 15;
        Rows across, down, acrossWant, downWant;
        for (int k = 0; k < copies; ++k)
            for (int x = 0; x < n; ++x) across.insert(across.end(), 3, uint8_t(c.line[size_t(x)]));
        for (int k = 0; k < copies; ++k)
            for (int x = 0; x < m; ++x) acrossWant.insert(acrossWant.end(), 3, uint8_t(c.expected[size_t(x)]));
        for (int y = 0; y < n; ++y) down.insert(down.end(), size_t(copies) * 3, uint8_t(c.line[size_t(y)]));
        for (int y = 0; y < m; ++y) downWant.insert(downWant.end(), size_t(copies) * 3, uint8_t(c.expected[size_t(y)]));
        for (int engine : engines) {
            EXPECT_EQ(Scale(across, n, copies, m, copies, c.row, engine, 1), acrossWant) << int(c.row) << " " << engine;
            EXPECT_EQ(Scale(down, copies, n, copies, m, c.row, engine, 1), downWant) << int(c.row) << " " << engine;
        }
    }
}

// The fast engines against the plain reference loop, bit for bit.
TEST(Resample, EnginesMatchTheReference)
{
    struct Size {
        int sw, sh, dw, dh;
    };
    const Size sizes[] = {
        {1, 1, 5, 3},   {2, 2, 7, 9},    {2, 1, 3, 2},       {1, 9, 4, 3},     {13, 7, 31, 17},
        {67, 45, 9, 8}, {40, 33, 2, 2},  {40, 33, 3, 3},     {17, 11, 17, 11}, {37, 19, 12, 11},
        {5, 61, 33, 7}, {129, 3, 45, 5}, {300, 203, 45, 30}, {9, 9, 180, 180},
    };
    std::vector<TResampleEngine> engines = {TResampleEngine::Plain, TResampleEngine::Auto};
    for (auto e : {TResampleEngine::Avx2, TResampleEngine::Sse2})
        if (ResampleEngineAvailable(e))
            engines.push_back(e);
        else
            std::cout << "engine " << int(e) << " is not available here and goes unchecked\n";
    uint32_t seed = 10;
    for (const Size& s : sizes) {
        const Rows src = RandomRows(s.sw, s.sh, seed++);
        for (uint8_t row = 1; row <= 7; ++row) {
            const Rows expected = Scale(src, s.sw, s.sh, s.dw, s.dh, row);
            for (auto engine : engines)
                for (int threads : {1, 3})
                    ASSERT_EQ(Scale(src, s.sw, s.sh, s.dw, s.dh, row, int(engine), threads), expected)
                        << s.sw << "x" << s.sh << " -> " << s.dw << "x" << s.dh << " row " << int(row) << " engine "
                        << int(engine) << " threads " << threads;
        }
    }
}

}  // namespace
