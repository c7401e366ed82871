// The separable two-pass resampler: contribution lists built once per pass,
// then multiply-add loops over them. The first pass scales the width of every
// source row into a work image of bytes; the second scales the height of the
// work image into the target. Each tap is one fused multiply-add on 32-bit
// floats, so every engine produces the same bytes.
#include "imaging/resample.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "base/exceptions.h"
#include "base/hugebuffer.h"
#include "imaging/resample_engine.h"
#include "picture/bitmap.h"

// Every multiply and add rounds on its own unless written as a fused
// multiply-add: the weights and sums must not depend on the compiler's
// choice of contracting a * b + c.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

// ------------------------------------------------------------ contributions

float ResampleScale(int dst, int src)
{
    if (src == 1) return float(double(dst) / double(src));
    return float(double(dst - 1) / double(src - 1));
}

namespace {

// Maps a tap position into the source: the low edge reflects without
// repeating the edge sample, the high edge repeats it; whatever one reflection
// leaves outside (a kernel reaching beyond the whole source) is clamped.
int32_t MapIndex(int64_t j, int n)
{
    if (j < 0)
        j = -j;
    else if (j >= n)
        j = 2 * int64_t(n) - 1 - j;
    return int32_t(std::clamp<int64_t>(j, 0, n - 1));
}

}  // namespace

TContributionLists BuildContributions(int dst, int n, float scale, const TKernelRow& row)
{
    TContributionLists lists;
    lists.Start.reserve(size_t(dst) + 1);
    lists.Start.push_back(0);
    const KernelFunction kernel = row.Kernel;
    const double f = row.Support;
    const double s = scale;
    auto add = [&](int64_t j, float weight) {
        if (weight == 0.0f) return;
        lists.Index.push_back(MapIndex(j, n));
        lists.Weight.push_back(weight);
    };
    if (scale < 1.0f) {
        if (scale == 0.0f) throw EZeroDivide(msg::ZeroDivide);
        const double r = float(f / s);
        const double g = float(1.0 / s);
        const size_t room = size_t(std::max(0.0, 2.0 * r + 1.0));
        lists.Index.reserve(room * size_t(dst));
        lists.Weight.reserve(room * size_t(dst));
        for (int i = 0; i < dst; ++i) {
            const double c = float(double(i) / s);
            const int64_t lo = int64_t(std::floor(c - r)), hi = int64_t(std::ceil(c + r));
            for (int64_t j = lo; j <= hi; ++j) {
                const float x = float((c - double(j)) / g);
                add(j, float(double(kernel(x)) / g));
            }
            lists.Start.push_back(int32_t(lists.Index.size()));
        }
    } else {
        const size_t room = size_t(2.0 * f + 1.0);
        lists.Index.reserve(room * size_t(dst));
        lists.Weight.reserve(room * size_t(dst));
        for (int i = 0; i < dst; ++i) {
            const double c = float(double(i) / s);
            const int64_t lo = int64_t(std::floor(c - f)), hi = int64_t(std::ceil(c + f));
            for (int64_t j = lo; j <= hi; ++j) add(j, kernel(float(c - double(j))));
            lists.Start.push_back(int32_t(lists.Index.size()));
        }
    }
    return lists;
}

size_t ContributionBytes(int dst, float scale, const TKernelRow& row)
{
    if (dst < 1 || scale == 0.0f) return 0;
    const double f = row.Support;
    // The room BuildContributions reserves: 2w + 1 taps of a list, w the
    // radius in source pixels.
    const double room = scale < 1.0f ? std::max(0.0, 2.0 * double(float(f / double(scale))) + 1.0) : 2.0 * f + 1.0;
    const double bytes =
        std::floor(room) * double(dst) * double(sizeof(int32_t) + sizeof(float)) + double(dst + 1) * sizeof(int32_t);
    return bytes < 1e18 ? size_t(bytes) : size_t(1e18);
}

// ------------------------------------------------------------ common set-up

namespace {

const TKernelRow& KernelRow(TResampleFilter filter)
{
    const int row = int(filter);
    if (row < 1 || row > 7)
        throw EInvalidGraphicOperation(Format("Invalid resampling filter %d (the filters are 1 to 7)", row));
    return KernelTable[row];
}

// Everything both the reference and the fast engines do before the passes:
// checks, encodings, the work image and both sets of lists.
// Working memory counted against the job's budget (hugebudget) while it
// lives: refused with EOutOfResources before it is allocated when it does
// not fit.
class TBudgetCharge {
public:
    TBudgetCharge() = default;
    TBudgetCharge(const TBudgetCharge&) = delete;
    TBudgetCharge& operator=(const TBudgetCharge&) = delete;
    ~TBudgetCharge() { hugebudget::Release(bytes_); }
    void Add(size_t bytes)
    {
        hugebudget::Charge(bytes);
        bytes_ += bytes;
    }

private:
    size_t bytes_ = 0;
};

struct TPrepared {
    TBudgetCharge lists;  // the contribution lists' memory
    TContributionLists horizontal, vertical;
    THugeBytes work;  // every byte is written by the first pass
    TResampleJob job;
};

void Prepare(TBitmap& source, TBitmap& target, TResampleFilter filter, TPrepared& p)
{
    const TKernelRow& kernel = KernelRow(filter);
    const int sw = source.Width(), sh = source.Height();
    if (sw < 1 || sh < 1) throw EInvalidGraphicOperation(msg::SourceTooSmall);
    const int dw = target.Width(), dh = target.Height();
    if (dw < 1 || dh < 1) throw EInvalidGraphicOperation("Target bitmap too small");
    // The work image is as wide as the target and as high as the source.
    const size_t workBytes = CheckedImageBytes(dw, sh, 24);
    (void)workBytes;
    const float xs = ResampleScale(dw, sw), ys = ResampleScale(dh, sh);

    source.SetPixelEncoding(pe24Bit);
    target.SetPixelEncoding(pe24Bit);

    // The horizontal lists once more as the AVX2 engine's offsets.
    p.lists.Add(ContributionBytes(dw, xs, kernel) * 3 / 2 + ContributionBytes(dh, ys, kernel));
    p.horizontal = BuildContributions(dw, sw, xs, kernel);
    // A square picture to a square thumbnail needs the same lists twice.
    p.vertical = dh == dw && sh == sw ? p.horizontal : BuildContributions(dh, sh, ys, kernel);

    const size_t stride = size_t(dw) * 3;
    p.work.resize(stride * size_t(sh));

    TResampleJob& job = p.job;
    // The target first: its row access gives it storage of its own, so a
    // source that shared storage with it keeps the original pixels.
    job.Target = target.RowData(0);
    job.TargetPitch = target.RowPitch();
    job.TargetWidth = dw;
    job.TargetHeight = dh;
    job.Source = source.ConstRowData(0);
    job.SourcePitch = source.RowPitch();
    job.SourceWidth = sw;
    job.SourceHeight = sh;
    job.Work = p.work.data();
    job.WorkStride = stride;
    job.Horizontal = &p.horizontal;
    job.Vertical = &p.vertical;
}

// Runs fn(k, begin, end) over [0, count) split into `threads` nearly equal
// ranges k whose starts are multiples of `grain`; the caller's thread takes
// the first range.
template <typename Fn> void RunSplit(int count, int threads, int grain, Fn fn)
{
    const int units = (count + grain - 1) / grain;
    threads = std::max(1, std::min(threads, units));
    if (threads == 1) {
        fn(0, 0, count);
        return;
    }
    std::vector<std::thread> helpers;
    helpers.reserve(size_t(threads) - 1);
    auto range = [&](int k) {
        const int b = int(int64_t(units) * k / threads) * grain;
        const int e = std::min(count, int(int64_t(units) * (k + 1) / threads) * grain);
        return std::pair<int, int>(b, e);
    };
    try {
        for (int k = 1; k < threads; ++k) {
            const std::pair<int, int> r = range(k);
            helpers.emplace_back([=] { fn(k, r.first, r.second); });
        }
    } catch (...) {
        // No more threads: the caller does the rest of the ranges itself.
        for (size_t k = helpers.size() + 1; k < size_t(threads); ++k) {
            auto [b, e] = range(int(k));
            fn(int(k), b, e);
        }
    }
    auto [b, e] = range(0);
    fn(0, b, e);
    for (auto& t : helpers) t.join();
}

// Widest source the AVX2 first pass takes (its block is 96 bytes per pixel).
constexpr size_t kMaxBlockPixels = size_t(1) << 18;

bool HaveAvx2()
{
#if defined(__x86_64__) || defined(__i386__)
    static const bool have = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return have;
#else
    return false;
#endif
}

int ChooseThreads(const TPrepared& p)
{
    // Multiply-adds of both passes; below a few million the threads cost
    // more than they save.
    const TResampleJob& j = p.job;
    const double taps = double(j.SourceHeight) * double(p.horizontal.Index.size()) * 3 +
        double(j.TargetWidth) * double(p.vertical.Index.size()) * 3;
    if (taps < 4e6) return 1;
    const unsigned cores = std::thread::hardware_concurrency();
    return int(std::clamp(cores, 1u, 8u));
}

}  // namespace

// ---------------------------------------------------------------- reference

void ResampleTwoPassReference(TBitmap& source, TBitmap& target, TResampleFilter filter)
{
    TPrepared p;
    Prepare(source, target, filter, p);
    const TResampleJob& j = p.job;
    const TContributionLists& h = p.horizontal;
    const TContributionLists& v = p.vertical;

    for (int y = 0; y < j.SourceHeight; ++y) {
        const uint8_t* src = j.Source + y * j.SourcePitch;
        uint8_t* work = j.Work + size_t(y) * j.WorkStride;
        for (int i = 0; i < j.TargetWidth; ++i)
            for (int ch = 0; ch < 3; ++ch) {
                float sum = 0.0f;
                for (int t = h.Start[i]; t < h.Start[i + 1]; ++t)
                    sum = std::fma(float(src[h.Index[t] * 3 + ch]), h.Weight[t], sum);
                work[i * 3 + ch] = SumToByte(sum);
            }
    }
    for (int x = 0; x < j.TargetWidth; ++x)
        for (int i = 0; i < j.TargetHeight; ++i) {
            uint8_t* dst = j.Target + i * j.TargetPitch;
            for (int ch = 0; ch < 3; ++ch) {
                float sum = 0.0f;
                for (int t = v.Start[i]; t < v.Start[i + 1]; ++t)
                    sum = std::fma(float(j.Work[size_t(v.Index[t]) * j.WorkStride + x * 3 + ch]), v.Weight[t], sum);
                dst[x * 3 + ch] = SumToByte(sum);
            }
        }
    target.Changed();
}

// --------------------------------------------------------------- plain path

void FirstPassPlain(const TResampleJob& j, int y0, int y1, float*)
{
    const TContributionLists& h = *j.Horizontal;
    for (int y = y0; y < y1; ++y) {
        const uint8_t* src = j.Source + y * j.SourcePitch;
        uint8_t* work = j.Work + size_t(y) * j.WorkStride;
        for (int i = 0; i < j.TargetWidth; ++i) {
            float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f;
            for (int t = h.Start[i]; t < h.Start[i + 1]; ++t) {
                const uint8_t* px = src + size_t(h.Index[t]) * 3;
                const float w = h.Weight[t];
                s0 = FusedTap(float(px[0]), w, s0);
                s1 = FusedTap(float(px[1]), w, s1);
                s2 = FusedTap(float(px[2]), w, s2);
            }
            work[i * 3] = SumToByte(s0);
            work[i * 3 + 1] = SumToByte(s1);
            work[i * 3 + 2] = SumToByte(s2);
        }
    }
}

void SecondPassPlain(const TResampleJob& j, int i0, int i1, float* sums)
{
    const TContributionLists& v = *j.Vertical;
    const size_t n = j.WorkStride;
    for (int i = i0; i < i1; ++i) {
        std::fill(sums, sums + n, 0.0f);
        // Taps outside, pixels inside: each sum still takes its taps in list
        // order.
        for (int t = v.Start[i]; t < v.Start[i + 1]; ++t) {
            const uint8_t* work = j.Work + size_t(v.Index[t]) * n;
            const float w = v.Weight[t];
            for (size_t x = 0; x < n; ++x) sums[x] = FusedTap(float(work[x]), w, sums[x]);
        }
        uint8_t* dst = j.Target + i * j.TargetPitch;
        for (size_t x = 0; x < n; ++x) dst[x] = SumToByte(sums[x]);
    }
}

// ------------------------------------------------------------- dispatching

bool ResampleEngineAvailable(TResampleEngine engine)
{
    switch (engine) {
    case TResampleEngine::Avx2: return HaveAvx2();
#if defined(__x86_64__)
    case TResampleEngine::Sse2: return true;
#else
    case TResampleEngine::Sse2: return false;
#endif
    default: return true;
    }
}

namespace {

// Floats of scratch each thread of an engine needs: the block of a vector
// first pass, the row of sums of the plain second pass.
size_t ScratchFloats(TResampleEngine engine, int sourceWidth, size_t workStride)
{
    const bool wideOk = size_t(sourceWidth) <= kMaxBlockPixels;
    size_t floats = 0;
    if (engine == TResampleEngine::Avx2 && wideOk) floats = size_t(sourceWidth) * 24;
    if (engine == TResampleEngine::Sse2 && wideOk) floats = size_t(sourceWidth) * 48;
    if (engine == TResampleEngine::Plain) floats = std::max(floats, workStride);
    return floats + 32;
}

int MostThreads(int threads)
{
    return threads > 0 ? threads : int(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
}

void RunEngine(TBitmap& source, TBitmap& target, TResampleFilter filter, TResampleEngine engine, int threads)
{
    TPrepared p;
    Prepare(source, target, filter, p);
    if (threads <= 0) threads = ChooseThreads(p);
    TResampleJob& job = p.job;
    const bool avx2 = engine == TResampleEngine::Avx2, sse2 = engine == TResampleEngine::Sse2;
    // The vector first passes hold 8 source rows as floats or doubles; for
    // sources too wide for that (hundreds of thousands of pixels) the plain
    // first pass runs.
    const bool wideOk = size_t(job.SourceWidth) <= kMaxBlockPixels;
    const bool avx2First = avx2 && wideOk, sse2First = sse2 && wideOk;
    std::vector<int32_t> blockOffset;
    if (avx2First) {
        blockOffset.resize(p.horizontal.Index.size());
        for (size_t t = 0; t < blockOffset.size(); ++t) blockOffset[t] = p.horizontal.Index[t] * 24;
        job.HorizontalBlockOffset = blockOffset.data();
    }
    // Scratch for each thread, allocated here so that the threads never
    // allocate.
    const size_t scratchFloats = ScratchFloats(engine, job.SourceWidth, job.WorkStride);
    TBudgetCharge charge;
    charge.Add(size_t(threads) * scratchFloats * sizeof(float));
    std::vector<std::vector<float>> scratch(static_cast<size_t>(threads));
    for (auto& s : scratch) s.resize(scratchFloats);

    auto first = avx2First ? FirstPassAvx2 : sse2First ? FirstPassSse2 : FirstPassPlain;
    auto second = avx2 ? SecondPassAvx2 : sse2 ? SecondPassSse2 : SecondPassPlain;
    RunSplit(job.SourceHeight, threads, avx2First || sse2First ? 8 : 1,
             [&](int k, int b, int e) { first(job, b, e, scratch[size_t(k)].data()); });
    RunSplit(job.TargetHeight, threads, 1, [&](int k, int b, int e) { second(job, b, e, scratch[size_t(k)].data()); });
    target.Changed();
}

// The two passes as they stand need working memory that grows with the
// source: the work image (as wide as the target, as high as the source) and
// lists of about 2 x support x source-length taps, whatever the target. For
// an ordinary picture that is little; for an extreme strip (7 x 33,554,432
// pixels to 256 pixels) it is gigabytes. Where it would pass a bound (or
// what the budget has left), the source is first reduced by averaging boxes
// of whole pixels to at least kReduceMargin times the target's size along
// each side that shrinks that much, and the two passes scale the reduced
// copy: their memory then depends on the target's size only.
constexpr double kExactBound = double(size_t(256) << 20);
constexpr int kReduceMargin = 4;

int ReduceFactor(int n, int d)
{
    return d >= n ? 1 : std::max(1, n / (kReduceMargin * d));
}

bool ChooseReduction(const TBitmap& source, const TBitmap& target, const TKernelRow& kernel, TResampleEngine engine,
                     int threads, int& kx, int& ky)
{
    const int sw = source.Width(), sh = source.Height(), dw = target.Width(), dh = target.Height();
    if (sw < 1 || sh < 1 || dw < 1 || dh < 1) return false;
    kx = ReduceFactor(sw, dw);
    ky = ReduceFactor(sh, dh);
    if (kx == 1 && ky == 1) return false;
    const float xs = ResampleScale(dw, sw), ys = ResampleScale(dh, sh);
    const double work = double(dw) * 3 * double(sh);
    const double lists = double(ContributionBytes(dw, xs, kernel)) * 1.5 + double(ContributionBytes(dh, ys, kernel));
    const double scratch =
        double(MostThreads(threads)) * double(ScratchFloats(engine, sw, size_t(dw) * 3)) * sizeof(float);
    const uint64_t limit = hugebudget::Limit.load(), live = hugebudget::Live.load();
    const double left = live < limit ? double(limit - live) : 0.0;
    return work + lists + scratch > std::min(kExactBound, left);
}

// Averages boxes of kx x ky source pixels (smaller ones along the right and
// bottom edges) into reduced, rounding to the nearest value.
void BoxReduce(TBitmap& source, int kx, int ky, TBitmap& reduced)
{
    source.SetPixelEncoding(pe24Bit);
    const int sw = source.Width(), sh = source.Height();
    const int rw = (sw + kx - 1) / kx, rh = (sh + ky - 1) / ky;
    reduced.SetPixelEncoding(pe24Bit);
    reduced.SetSize(rw, rh);
    uint8_t* out = reduced.RowData(0);
    const ptrdiff_t outPitch = reduced.RowPitch();
    const uint8_t* in = source.ConstRowData(0);
    const ptrdiff_t inPitch = source.RowPitch();
    TBudgetCharge charge;
    charge.Add(size_t(rw) * 3 * sizeof(uint64_t));
    std::vector<uint64_t> sums(size_t(rw) * 3);
    for (int ry = 0; ry < rh; ++ry) {
        const int y0 = ry * ky, y1 = std::min(sh, y0 + ky);
        std::fill(sums.begin(), sums.end(), 0);
        for (int y = y0; y < y1; ++y) {
            const uint8_t* row = in + ptrdiff_t(y) * inPitch;
            if (kx == 1) {
                for (size_t i = 0; i < sums.size(); ++i) sums[i] += row[i];
                continue;
            }
            for (int rx = 0; rx < rw; ++rx) {
                const int x0 = rx * kx, x1 = std::min(sw, x0 + kx);
                uint64_t b = 0, g = 0, r = 0;
                for (int x = x0; x < x1; ++x) {
                    b += row[x * 3];
                    g += row[x * 3 + 1];
                    r += row[x * 3 + 2];
                }
                sums[size_t(rx) * 3] += b;
                sums[size_t(rx) * 3 + 1] += g;
                sums[size_t(rx) * 3 + 2] += r;
            }
        }
        uint8_t* dst = out + ptrdiff_t(ry) * outPitch;
        for (int rx = 0; rx < rw; ++rx) {
            const uint64_t count = uint64_t(std::min(sw, (rx + 1) * kx) - rx * kx) * uint64_t(y1 - y0);
            for (int ch = 0; ch < 3; ++ch) dst[rx * 3 + ch] = uint8_t((sums[size_t(rx) * 3 + ch] + count / 2) / count);
        }
    }
    reduced.Changed();
}

}  // namespace

void ResampleTwoPassWith(TBitmap& source, TBitmap& target, TResampleFilter filter, TResampleEngine engine, int threads)
{
    if (engine == TResampleEngine::Auto) {
        engine = HaveAvx2()                                  ? TResampleEngine::Avx2
            : ResampleEngineAvailable(TResampleEngine::Sse2) ? TResampleEngine::Sse2
                                                             : TResampleEngine::Plain;
    }
    if (!ResampleEngineAvailable(engine))
        throw EInvalidGraphicOperation("This processor lacks the instructions of the chosen resampling engine");
    int kx = 1, ky = 1;
    if (ChooseReduction(source, target, KernelRow(filter), engine, threads, kx, ky)) {
        TBitmap reduced;
        BoxReduce(source, kx, ky, reduced);
        RunEngine(reduced, target, filter, engine, threads);
    } else {
        RunEngine(source, target, filter, engine, threads);
    }
}

void ResampleTwoPass(TBitmap& source, TBitmap& target, TResampleFilter filter)
{
    ResampleTwoPassWith(source, target, filter, TResampleEngine::Auto, 0);
}
