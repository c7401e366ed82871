// Sharpening on the five-point cross in 16.16 fixed point: each channel
// becomes alpha times itself less beta times the cross sum (the pixel and its
// four direct neighbours), beta = (alpha - 1) / 5. The border rows and
// columns are copied unchanged.
#include "imaging/sharpen.h"

#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/exceptions.h"
#include "picture/bitmap.h"

namespace {

// The inner pixels of one row: bytes 3 .. last - 1, each channel against the
// same channel of its four neighbours.
void SharpenRowScalar(const uint8_t* __restrict up, const uint8_t* __restrict row, const uint8_t* __restrict down,
                      uint8_t* __restrict out, size_t first, size_t last, uint32_t A, uint32_t B)
{
    for (size_t k = first; k < last; ++k) {
        const uint32_t p = row[k];
        const uint32_t s = uint32_t(up[k]) + row[k - 3] + p + row[k + 3] + down[k];
        const int32_t v = int32_t((p * B + 32767u) >> 16) - int32_t((s * A + 32767u) >> 16);
        out[k] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
    }
}

#if defined(__SSE2__)
// (x * m + 32767) >> 16 for 16-bit x and m, exactly: the high half of the
// 32-bit product, plus one where adding 32767 carries out of the low half
// (low half above 32768).
inline __m128i MulRound16(__m128i x, __m128i m)
{
    const __m128i lo = _mm_mullo_epi16(x, m);
    const __m128i hi = _mm_mulhi_epu16(x, m);
    const __m128i carry = _mm_cmpgt_epi16(_mm_xor_si128(lo, _mm_set1_epi16(int16_t(0x8000))), _mm_setzero_si128());
    return _mm_sub_epi16(hi, carry);
}

// 8 channels in 16-bit lanes. B = bh * 65536 + bl, so (p * B + 32767) >> 16
// is p * bh plus the rounded product with bl; every sum fits 16 bits.
inline __m128i SharpenLanes(__m128i u, __m128i l, __m128i c, __m128i r, __m128i d, __m128i a, __m128i bl, __m128i bh)
{
    const __m128i s = _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(u, l), _mm_add_epi16(c, r)), d);
    const __m128i own = _mm_add_epi16(_mm_mullo_epi16(c, bh), MulRound16(c, bl));
    return _mm_sub_epi16(own, MulRound16(s, a));
}
#endif

// The row 16 channels at a time where the weights fit the 16-bit lanes
// (A below 65536: alpha not within a hair of 6), the rest one by one.
void SharpenRow(const uint8_t* __restrict up, const uint8_t* __restrict row, const uint8_t* __restrict down,
                uint8_t* __restrict out, size_t last, uint32_t A, uint32_t B)
{
    size_t k = 3;
#if defined(__SSE2__)
    if (A <= 0xFFFF) {
        const __m128i a = _mm_set1_epi16(int16_t(A)), bl = _mm_set1_epi16(int16_t(B & 0xFFFF)),
                      bh = _mm_set1_epi16(int16_t(B >> 16)), zero = _mm_setzero_si128();
        // The right neighbours of the last block end at k + 19 <= last + 3,
        // the end of the row.
        for (; k + 16 <= last; k += 16) {
            const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(up + k));
            const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + k - 3));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + k));
            const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + k + 3));
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(down + k));
            const __m128i lo =
                SharpenLanes(_mm_unpacklo_epi8(u, zero), _mm_unpacklo_epi8(l, zero), _mm_unpacklo_epi8(c, zero),
                             _mm_unpacklo_epi8(r, zero), _mm_unpacklo_epi8(d, zero), a, bl, bh);
            const __m128i hi =
                SharpenLanes(_mm_unpackhi_epi8(u, zero), _mm_unpackhi_epi8(l, zero), _mm_unpackhi_epi8(c, zero),
                             _mm_unpackhi_epi8(r, zero), _mm_unpackhi_epi8(d, zero), a, bl, bh);
            // Signed 16-bit to bytes, saturating: below 0 gives 0, above 255 gives 255.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_packus_epi16(lo, hi));
        }
    }
#endif
    SharpenRowScalar(up, row, down, out, k, last, A, B);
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
