// Differential fuzzing of the resampler and the sharpening filter: sizes,
// kernel row and storage direction come from the input, the pixels from the
// rest of it. Every engine must give the reference loop's bytes, and nothing
// may read or write outside the bitmaps.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/exceptions.h"
#include "imaging/resample.h"
#include "imaging/sharpen.h"
#include "picture/bitmap.h"

namespace {

// Copies only width * 3 bytes of each row, in logical row order, so row padding and storage
// direction drop out of the comparison.
std::vector<uint8_t> Rows(const TBitmap& b)
{
    std::vector<uint8_t> r;
    for (int y = 0; y < b.Height(); ++y) {
        const uint8_t* p = b.ConstRowData(y);
        r.insert(r.end(), p, p + size_t(b.Width()) * 3);
    }
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 6) return 0;
    // Each size is 0 to 69, and a zero size leaves the source or the target empty.
    const int sw = data[0] % 70, sh = data[1] % 70, dw = data[2] % 70, dh = data[3] % 70;
    const TResampleFilter filter = TResampleFilter(data[4] % 9);  // 0 and 8 are invalid
    const bool topDown = data[5] & 1;
    // Bit 0 of byte 5 picks the storage direction and the rest give 1 to 3 threads: 0x05 gives
    // top-down with 3 threads.
    const int threads = 1 + (data[5] >> 1) % 3;
    data += 6;
    size -= 6;
    try {
        TBitmap source;
        if (sw > 0 && sh > 0) {
            source.Allocate(sw, sh, pe24Bit, {}, topDown);
            size_t k = 0;
            for (int y = 0; y < sh; ++y) {
                uint8_t* p = source.RowData(y);
                // Pixels repeat the remaining input cyclically; with no bytes left they follow x *
                // 37 + y.
                for (int x = 0; x < sw * 3; ++x) p[x] = size ? data[k++ % size] : uint8_t(x * 37 + y);
            }
        }
        std::vector<uint8_t> expected;
        bool failed = false;
        {
            TBitmap copy, target;
            // The reference reads a copy, while the engines below read the source itself.
            copy.CopyPicture(&source);
            target.SetPixelEncoding(pe24Bit);
            target.SetSize(dw, dh);
            try {
                ResampleTwoPassReference(copy, target, filter);
                expected = Rows(target);
            } catch (const Exception&) {
                // A failed reference means every engine must fail as well.
                failed = true;
            }
        }
        for (auto engine : {TResampleEngine::Plain, TResampleEngine::Avx2, TResampleEngine::Sse2}) {
            if (!ResampleEngineAvailable(engine)) continue;
            TBitmap target;
            target.SetPixelEncoding(pe24Bit);
            target.SetSize(dw, dh);
            try {
                ResampleTwoPassWith(source, target, filter, engine, threads);
            } catch (const Exception&) {
                // An engine that throws where the reference succeeded aborts; when both fail, the
                // engine is skipped.
                if (!failed) std::abort();
                continue;
            }
            // An engine that succeeds where the reference failed, or that gives different bytes,
            // aborts the run.
            if (failed || Rows(target) != expected) std::abort();
            // The AVX2 result is also sharpened whenever the target is not empty. That result is
            // not compared with anything, so only a crash or an access outside the bitmaps counts.
            if (engine == TResampleEngine::Avx2 && dw >= 1 && dh >= 1) {
                TBitmap sharp;
                Sharpen(target, sharp, 2.0f);
            }
        }
    } catch (const Exception&) { }
    return 0;
}
