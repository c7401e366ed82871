// Speed of the resampler's engines against the plain reference loop, on the
// thumbnail job's main case (a 6000 x 4000 photo to 180 x 120, Lanczos3) and
// on a small enlargement.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "imaging/resample.h"
#include "picture/bitmap.h"

namespace {

// Fills a w by h 24-bit bitmap with a gradient that rises by one every 8 steps of x + y, plus 0 to
// 15 of noise. The sum wraps modulo 256 on large sizes: at x = 5999, y = 3999 it is about 1250.
void MakeSource(TBitmap& b, int w, int h)
{
    b.Allocate(w, h, pe24Bit);
    // The fixed seed gives every run and every engine the same pixels.
    std::mt19937 rng(7);
    for (int y = 0; y < h; ++y) {
        uint8_t* row = b.RowData(y);
        // x counts bytes, so x / 3 is the pixel column and a pixel's three channels share one
        // gradient value but each gets its own noise.
        for (int x = 0; x < w * 3; ++x) row[x] = uint8_t((x / 3 + y) / 8 + (rng() & 15));
    }
}

// Arguments: source width, height, target width, height, engine (-1 the
// reference), threads.
void BM_Resample(benchmark::State& state)
{
    TBitmap source, target;
    MakeSource(source, int(state.range(0)), int(state.range(1)));
    target.SetPixelEncoding(pe24Bit);
    target.SetSize(int(state.range(2)), int(state.range(3)));
    const int engine = int(state.range(4));
    // A negative engine selects the reference loop, so only real engines are checked; a missing
    // engine reports an error for its row instead of failing the run.
    if (engine >= 0 && !ResampleEngineAvailable(TResampleEngine(engine))) {
        state.SkipWithError("engine not available on this processor");
        return;
    }
    for (auto _ : state) {
        if (engine < 0)
            ResampleTwoPassReference(source, target, TResampleFilter::Lanczos3);
        else
            ResampleTwoPassWith(source, target, TResampleFilter::Lanczos3, TResampleEngine(engine),
                                int(state.range(5)));
        // Touching the target's first row keeps the resample from being dropped as unused.
        benchmark::DoNotOptimize(target.ConstRowData(0));
    }
    // Items are source pixels, so the 6000 x 4000 case counts 24 million per iteration.
    state.SetItemsProcessed(state.iterations() * state.range(0) * state.range(1));
}

// -1 is kept apart from the engine values and routes the case to ResampleTwoPassReference.
constexpr int kRef = -1, kPlain = int(TResampleEngine::Plain), kAvx2 = int(TResampleEngine::Avx2),
              kSse2 = int(TResampleEngine::Sse2);

// Real time is measured because the two-thread cases spread the work, and the reference case's
// thread count is not used.
BENCHMARK(BM_Resample)
    ->ArgNames({"sw", "sh", "dw", "dh", "engine", "threads"})
    ->Args({6000, 4000, 180, 120, kRef, 1})
    ->Args({6000, 4000, 180, 120, kPlain, 1})
    ->Args({6000, 4000, 180, 120, kPlain, 2})
    ->Args({6000, 4000, 180, 120, kSse2, 1})
    ->Args({6000, 4000, 180, 120, kSse2, 2})
    ->Args({6000, 4000, 180, 120, kAvx2, 1})
    ->Args({6000, 4000, 180, 120, kAvx2, 2})
    ->Args({16, 16, 180, 180, kRef, 1})
    ->Args({16, 16, 180, 180, kAvx2, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
