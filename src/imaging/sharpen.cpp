// Sharpening on the five-point cross in 16.16 fixed point: each channel
// becomes alpha times itself less beta times the cross sum (the pixel and its
// four direct neighbours), beta = (alpha - 1) / 5. The border rows and
// columns are copied unchanged.
#include "imaging/sharpen.h"

#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "base/exceptions.h"
#include "picture/bitmap.h"

namespace {

// The inner pixels of one row: bytes 3 .. last - 1, each channel against the
// same channel of its four neighbours. Built for AVX2 too, chosen at run time.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void SharpenRow(const uint8_t* __restrict up, const uint8_t* __restrict row, const uint8_t* __restrict down,
                uint8_t* __restrict out, size_t last, uint32_t A, uint32_t B)
{
    for (size_t k = 3; k < last; ++k) {
        const uint32_t p = row[k];
        const uint32_t s = uint32_t(up[k]) + row[k - 3] + p + row[k + 3] + down[k];
        const int32_t v = int32_t((p * B + 32767u) >> 16) - int32_t((s * A + 32767u) >> 16);
        out[k] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
    }
}

}  // namespace

void Sharpen(TBitmap& source, TBitmap& target, float alpha)
{
    if (source.Width() < 3 || source.Height() < 3) AssertionFailed("Bitmap must be at least 3x3", 51);
    if (!(alpha > 1.0f) || !(alpha < 6.0f)) AssertionFailed("Alpha must be >1 and <6", 52);

    const float beta = float((double(alpha) - 1.0) / 5.0);
    const uint32_t A = uint32_t(std::nearbyint(double(beta) * 65536.0));
    const uint32_t B = uint32_t(std::nearbyint(double(alpha) * 65536.0));

    source.SetPixelEncoding(pe24Bit);
    const int W = source.Width(), H = source.Height();
    const size_t rowBytes = size_t(W) * 3;
    const size_t last = rowBytes - 3;

    if (&source == &target) {
        // In place: each row is filtered from copies of itself and of the row
        // above as they were, while the row below is still unfiltered. Two
        // row buffers, allocated once, instead of a second image.
        uint8_t* const row0 = target.RowData(0);
        const ptrdiff_t pitch = target.RowPitch();
        std::vector<uint8_t> buffers(rowBytes * 2);
        uint8_t* up = buffers.data();
        uint8_t* row = up + rowBytes;
        std::memcpy(up, row0, rowBytes);
        for (int y = 1; y < H - 1; ++y) {
            uint8_t* out = row0 + y * pitch;
            std::memcpy(row, out, rowBytes);
            SharpenRow(up, row, out + pitch, out, last, A, B);
            std::swap(up, row);
        }
        target.Changed();
        return;
    }

    target.SetPixelEncoding(pe24Bit);
    if (target.Width() != W || target.Height() != H) target.SetSize(W, H);

    // The target first: its row access detaches shared storage, so the
    // source rows read below are the unfiltered ones.
    uint8_t* const dst0 = target.RowData(0);
    const ptrdiff_t dpitch = target.RowPitch();
    const uint8_t* const src0 = source.ConstRowData(0);
    const ptrdiff_t spitch = source.RowPitch();

    std::memcpy(dst0, src0, rowBytes);
    for (int y = 1; y < H - 1; ++y) {
        const uint8_t* up = src0 + (y - 1) * spitch;
        const uint8_t* row = src0 + y * spitch;
        const uint8_t* down = src0 + (y + 1) * spitch;
        uint8_t* out = dst0 + y * dpitch;
        out[0] = row[0], out[1] = row[1], out[2] = row[2];
        SharpenRow(up, row, down, out, last, A, B);
        out[last] = row[last], out[last + 1] = row[last + 1], out[last + 2] = row[last + 2];
    }
    std::memcpy(dst0 + (H - 1) * dpitch, src0 + (H - 1) * spitch, rowBytes);
    target.Changed();
}
