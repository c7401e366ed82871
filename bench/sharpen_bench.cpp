// Speed of the sharpening filter on a thumbnail and on a large image.
#include <benchmark/benchmark.h>

#include <random>

#include "imaging/sharpen.h"
#include "picture/bitmap.h"

namespace {

// The random source is built once, outside the timed loop, and each iteration sharpens it into the
// same target with strength 2.0.
void BM_Sharpen(benchmark::State& state)
{
    const int w = int(state.range(0)), h = int(state.range(1));
    TBitmap source, target;
    source.Allocate(w, h, pe24Bit);
    std::mt19937 rng(3);
    for (int y = 0; y < h; ++y) {
        uint8_t* row = source.RowData(y);
        for (int x = 0; x < w * 3; ++x) row[x] = uint8_t(rng());
    }
    for (auto _ : state) {
        Sharpen(source, target, 2.0f);
        benchmark::DoNotOptimize(target.ConstRowData(0));
    }
    // Items are pixels, so the rate is pixels per second for both sizes.
    state.SetItemsProcessed(state.iterations() * w * h);
}

// The sizes are the thumbnail's 180 x 120 and a 6000 x 4000 photo.
BENCHMARK(BM_Sharpen)->Args({180, 120})->Args({6000, 4000})->Unit(benchmark::kMicrosecond);

}  // namespace
