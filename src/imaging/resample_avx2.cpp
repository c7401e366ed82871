// The resampler's AVX2 engine: 8 float lanes, one fused multiply-add per tap
// (one rounding, the same as std::fma), vectorised across output pixels and
// never across the taps of one sum, so each lane's sum is exactly the one the
// plain loop forms.
//
// First pass: 8 source rows at once. The block's bytes are transposed into
// floats laid out [byte column][row], so the value of one source byte in all
// 8 rows is one 8-float load, and every contribution list runs over the block
// with a broadcast weight.
// Second pass: a target row at a time; its bytes are independent lanes that
// share one list, 32 of them per step.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "imaging/resample_engine.h"

// Every multiply and add rounds on its own unless written as a fused
// multiply-add: the weights and sums must not depend on the compiler's
// choice of contracting a * b + c.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#if defined(__x86_64__) || defined(__i386__)

#define MINIARO_AVX2 __attribute__((target("avx2,fma")))

namespace {

// Transposes 8 bytes of each of 8 rows and stores them as floats:
// out[b * 8 + k] = rows[k][b].
MINIARO_AVX2 inline void Transpose8x8ToFloat(const uint8_t* const* rows, size_t off, float* out)
{
    const __m128i a0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows[0] + off));
    const __m128i a1 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows[1] + off));
    const __m128i a2 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows[2] + off));
    const __m128i a3 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows[3] + off));
    const __m128i a4 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows[4] + off));
    const __m128i a5 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows[5] + off));
    const __m128i a6 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows[6] + off));
    const __m128i a7 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows[7] + off));
    const __m128i t0 = _mm_unpacklo_epi8(a0, a1);
    const __m128i t1 = _mm_unpacklo_epi8(a2, a3);
    const __m128i t2 = _mm_unpacklo_epi8(a4, a5);
    const __m128i t3 = _mm_unpacklo_epi8(a6, a7);
    const __m128i u0 = _mm_unpacklo_epi16(t0, t1);  // bytes 0-3 of rows 0-3
    const __m128i u1 = _mm_unpackhi_epi16(t0, t1);  // bytes 4-7 of rows 0-3
    const __m128i u2 = _mm_unpacklo_epi16(t2, t3);  // bytes 0-3 of rows 4-7
    const __m128i u3 = _mm_unpackhi_epi16(t2, t3);  // bytes 4-7 of rows 4-7
    const __m128i v[4] = {_mm_unpacklo_epi32(u0, u2), _mm_unpackhi_epi32(u0, u2), _mm_unpacklo_epi32(u1, u3),
                          _mm_unpackhi_epi32(u1, u3)};
    for (int q = 0; q < 4; ++q) {
        _mm256_storeu_ps(out + q * 16, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(v[q])));
        _mm256_storeu_ps(out + q * 16 + 8, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(v[q], 8))));
    }
}

// Clamps to 0..255 and rounds half to even (the default rounding mode).
MINIARO_AVX2 inline __m256i ToInt(__m256 sum)
{
    sum = _mm256_min_ps(_mm256_max_ps(sum, _mm256_setzero_ps()), _mm256_set1_ps(255.0f));
    return _mm256_cvtps_epi32(sum);
}

// 8 floats (already clamped and rounded to int32) packed to 8 bytes.
MINIARO_AVX2 inline __m128i PackBytes8(__m256i v)
{
    const __m128i lo = _mm256_castsi256_si128(v), hi = _mm256_extracti128_si256(v, 1);
    const __m128i w = _mm_packus_epi32(lo, hi);
    return _mm_packus_epi16(w, w);
}

// 8 bytes as 8 floats.
MINIARO_AVX2 inline __m256 LoadBytes8(const uint8_t* p)
{
    return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

// Adds taps t0 .. t1 - 1 of one list (index: block offsets) to the three channel sums of a column.
MINIARO_AVX2 inline void FinishColumn(const float* block, const int32_t* index, const float* weight, int t0, int t1,
                                      __m256* s)
{
    for (int t = t0; t < t1; ++t) {
        const float* px = block + index[t];
        const __m256 w = _mm256_broadcast_ss(weight + t);
        s[0] = _mm256_fmadd_ps(_mm256_loadu_ps(px), w, s[0]);
        s[1] = _mm256_fmadd_ps(_mm256_loadu_ps(px + 8), w, s[1]);
        s[2] = _mm256_fmadd_ps(_mm256_loadu_ps(px + 16), w, s[2]);
    }
}

// Writes the three channel sums of one column (8 rows in the lanes) as bytes
// into the first `rows` rows of the work image.
MINIARO_AVX2 inline void StoreColumn(const __m256* s, uint8_t* out, size_t stride, int rows)
{
    alignas(16) uint8_t b[3][16];
    _mm_store_si128(reinterpret_cast<__m128i*>(b[0]), PackBytes8(ToInt(s[0])));
    _mm_store_si128(reinterpret_cast<__m128i*>(b[1]), PackBytes8(ToInt(s[1])));
    _mm_store_si128(reinterpret_cast<__m128i*>(b[2]), PackBytes8(ToInt(s[2])));
    for (int k = 0; k < rows; ++k) {
        uint8_t* o = out + size_t(k) * stride;
        o[0] = b[0][k];
        o[1] = b[1][k];
        o[2] = b[2][k];
    }
}

}  // namespace

MINIARO_AVX2 void FirstPassAvx2(const TResampleJob& j, int y0, int y1, float* block)
{
    const TContributionLists& h = *j.Horizontal;
    const size_t rowBytes = size_t(j.SourceWidth) * 3;
    const int32_t* start = h.Start.data();
    const int32_t* index = j.HorizontalBlockOffset;
    const float* weight = h.Weight.data();

    for (int y = y0; y < y1; y += 8) {
        const int rows = std::min(8, y1 - y);
        // Rows past the end repeat the last one; their lanes are dropped.
        const uint8_t* src[8];
        for (int k = 0; k < 8; ++k) src[k] = j.Source + std::min(y + k, y1 - 1) * j.SourcePitch;
        size_t off = 0;
        for (; off + 8 <= rowBytes; off += 8) Transpose8x8ToFloat(src, off, block + off * 8);
        for (; off < rowBytes; ++off)
            for (int k = 0; k < 8; ++k) block[off * 8 + k] = float(src[k][off]);

        uint8_t* work = j.Work + size_t(y) * j.WorkStride;
        // Three target columns at a time: nine independent sums hide the
        // latency of the multiply-adds. Their lists have nearly the same
        // length; the common part runs together, the rest column by column.
        int i = 0;
        for (; i + 3 <= j.TargetWidth; i += 3) {
            __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, b0 = a0, b1 = a0, b2 = a0, c0 = a0, c1 = a0, c2 = a0;
            const int32_t* ia = index + start[i];
            const int32_t* ib = index + start[i + 1];
            const int32_t* ic = index + start[i + 2];
            const float* wa = weight + start[i];
            const float* wb = weight + start[i + 1];
            const float* wc = weight + start[i + 2];
            const int common =
                std::min({start[i + 1] - start[i], start[i + 2] - start[i + 1], start[i + 3] - start[i + 2]});
            for (int t = 0; t < common; ++t) {
                const float* pa = block + ia[t];
                const float* pb = block + ib[t];
                const float* pc = block + ic[t];
                const __m256 wta = _mm256_broadcast_ss(wa + t);
                const __m256 wtb = _mm256_broadcast_ss(wb + t);
                const __m256 wtc = _mm256_broadcast_ss(wc + t);
                a0 = _mm256_fmadd_ps(_mm256_loadu_ps(pa), wta, a0);
                a1 = _mm256_fmadd_ps(_mm256_loadu_ps(pa + 8), wta, a1);
                a2 = _mm256_fmadd_ps(_mm256_loadu_ps(pa + 16), wta, a2);
                b0 = _mm256_fmadd_ps(_mm256_loadu_ps(pb), wtb, b0);
                b1 = _mm256_fmadd_ps(_mm256_loadu_ps(pb + 8), wtb, b1);
                b2 = _mm256_fmadd_ps(_mm256_loadu_ps(pb + 16), wtb, b2);
                c0 = _mm256_fmadd_ps(_mm256_loadu_ps(pc), wtc, c0);
                c1 = _mm256_fmadd_ps(_mm256_loadu_ps(pc + 8), wtc, c1);
                c2 = _mm256_fmadd_ps(_mm256_loadu_ps(pc + 16), wtc, c2);
            }
            __m256 s[9] = {a0, a1, a2, b0, b1, b2, c0, c1, c2};
            for (int q = 0; q < 3; ++q) {
                FinishColumn(block, index, weight, start[i + q] + common, start[i + q + 1], s + 3 * q);
                StoreColumn(s + 3 * q, work + size_t(i + q) * 3, j.WorkStride, rows);
            }
        }
        for (; i < j.TargetWidth; ++i) {
            __m256 s[3] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
            FinishColumn(block, index, weight, start[i], start[i + 1], s);
            StoreColumn(s, work + size_t(i) * 3, j.WorkStride, rows);
        }
    }
}

MINIARO_AVX2 void SecondPassAvx2(const TResampleJob& j, int i0, int i1, float*)
{
    const TContributionLists& v = *j.Vertical;
    const size_t n = j.WorkStride;
    const uint8_t* work = j.Work;
    for (int i = i0; i < i1; ++i) {
        const int t0 = v.Start[i], t1 = v.Start[i + 1];
        uint8_t* dst = j.Target + i * j.TargetPitch;
        size_t x = 0;
        for (; x + 32 <= n; x += 32) {
            __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(),
                   s3 = _mm256_setzero_ps();
            for (int t = t0; t < t1; ++t) {
                const uint8_t* p = work + size_t(v.Index[t]) * n + x;
                const __m256 w = _mm256_broadcast_ss(&v.Weight[t]);
                s0 = _mm256_fmadd_ps(LoadBytes8(p), w, s0);
                s1 = _mm256_fmadd_ps(LoadBytes8(p + 8), w, s1);
                s2 = _mm256_fmadd_ps(LoadBytes8(p + 16), w, s2);
                s3 = _mm256_fmadd_ps(LoadBytes8(p + 24), w, s3);
            }
            const __m256i a = ToInt(s0), b = ToInt(s1), c = ToInt(s2), d = ToInt(s3);
            // packus works within 128-bit halves; the permute puts the 32
            // bytes back in order.
            const __m256i ab = _mm256_packus_epi32(a, b), cd = _mm256_packus_epi32(c, d);
            const __m256i bytes = _mm256_packus_epi16(ab, cd);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + x),
                                _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
        }
        for (; x + 8 <= n; x += 8) {
            __m256 s = _mm256_setzero_ps();
            for (int t = t0; t < t1; ++t)
                s = _mm256_fmadd_ps(LoadBytes8(work + size_t(v.Index[t]) * n + x), _mm256_broadcast_ss(&v.Weight[t]),
                                    s);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + x), PackBytes8(ToInt(s)));
        }
        for (; x < n; ++x) {
            __m128 s = _mm_setzero_ps();
            for (int t = t0; t < t1; ++t)
                s = _mm_fmadd_ss(_mm_set_ss(float(work[size_t(v.Index[t]) * n + x])), _mm_set_ss(v.Weight[t]), s);
            dst[x] = SumToByte(_mm_cvtss_f32(s));
        }
    }
}

#else

// Other processors never select this engine.
void FirstPassAvx2(const TResampleJob& j, int y0, int y1, float* s)
{
    FirstPassPlain(j, y0, y1, s);
}
void SecondPassAvx2(const TResampleJob& j, int i0, int i1, float* s)
{
    SecondPassPlain(j, i0, i1, s);
}

#endif
