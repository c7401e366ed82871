// The resampler's SSE2 engine, for processors without a fused multiply-add:
// two double lanes per register. Each tap forms the exact product in double
// precision, adds it with the sum rounded to odd (an inexact result gets an
// odd last bit) and rounds that to float, which gives the same float as one
// fused multiply-add. Same layout as the AVX2 engine: 8 source rows at a time
// in the first pass (held as doubles), the bytes of a target row in the
// second.
#include <emmintrin.h>

#include <algorithm>

#include "imaging/resample_engine.h"

#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#if defined(__x86_64__)

namespace {

// float(p + s) with one rounding, for p exact and s a float held as double;
// the result is again a float held as double.
inline __m128d AddOnce(__m128d p, __m128d s)
{
    const __m128d sum = _mm_add_pd(p, s);
    const __m128d back = _mm_sub_pd(sum, p);
    const __m128d err = _mm_add_pd(_mm_sub_pd(p, _mm_sub_pd(sum, back)), _mm_sub_pd(s, back));
    const __m128i bits = _mm_castpd_si128(sum);
    const __m128i one = _mm_set_epi64x(1, 1);
    // 64-bit lane masks: the sum is inexact, and its last bit is even.
    const __m128i inexact = _mm_castpd_si128(_mm_cmpneq_pd(err, _mm_setzero_pd()));
    __m128i even = _mm_cmpeq_epi32(_mm_and_si128(bits, one), _mm_setzero_si128());
    even = _mm_shuffle_epi32(even, _MM_SHUFFLE(2, 2, 0, 0));
    // One step towards the exact value: +1 when the error has the sum's
    // sign (away from zero), -1 otherwise.
    const __m128i opposite = _mm_srli_epi64(_mm_castpd_si128(_mm_xor_pd(err, sum)), 63);
    const __m128i step = _mm_sub_epi64(one, _mm_slli_epi64(opposite, 1));
    const __m128d odd = _mm_castsi128_pd(_mm_add_epi64(bits, _mm_and_si128(step, _mm_and_si128(inexact, even))));
    return _mm_cvtps_pd(_mm_cvtpd_ps(odd));
}

// Two finished sums as bytes: clamped, rounded half to even.
inline void StoreTwo(__m128d s, uint8_t* a, uint8_t* b)
{
    s = _mm_min_pd(_mm_max_pd(s, _mm_setzero_pd()), _mm_set1_pd(255.0));
    const __m128i v = _mm_cvtpd_epi32(s);
    *a = uint8_t(_mm_cvtsi128_si32(v));
    *b = uint8_t(_mm_cvtsi128_si32(_mm_srli_si128(v, 4)));
}

}  // namespace

float FusedTapSse2(float value, float weight, float sum)
{
    const __m128d p = _mm_mul_pd(_mm_set1_pd(double(value)), _mm_set1_pd(double(weight)));
    return float(_mm_cvtsd_f64(AddOnce(p, _mm_set1_pd(double(sum)))));
}

void FirstPassSse2(const TResampleJob& j, int y0, int y1, float* scratch)
{
    const TContributionLists& h = *j.Horizontal;
    const size_t rowBytes = size_t(j.SourceWidth) * 3;
    double* block = reinterpret_cast<double*>(scratch);  // rowBytes * 8 doubles
    const int32_t* start = h.Start.data();
    const int32_t* index = h.Index.data();
    const float* weight = h.Weight.data();

    for (int y = y0; y < y1; y += 8) {
        const int rows = std::min(8, y1 - y);
        const uint8_t* src[8];
        for (int k = 0; k < 8; ++k) src[k] = j.Source + std::min(y + k, y1 - 1) * j.SourcePitch;
        for (size_t off = 0; off < rowBytes; ++off)
            for (int k = 0; k < 8; ++k) block[off * 8 + k] = double(src[k][off]);

        uint8_t* work = j.Work + size_t(y) * j.WorkStride;
        for (int i = 0; i < j.TargetWidth; ++i) {
            // All three channels at once: twelve independent sums keep the
            // long dependency chain of each tap from stalling.
            __m128d s[12];
            for (auto& v : s) v = _mm_setzero_pd();
            for (int t = start[i]; t < start[i + 1]; ++t) {
                const double* px = block + size_t(index[t]) * 24;
                const __m128d w = _mm_set1_pd(double(weight[t]));
                for (int q = 0; q < 12; ++q) s[q] = AddOnce(_mm_mul_pd(_mm_loadu_pd(px + 2 * q), w), s[q]);
            }
            uint8_t b[24];
            for (int q = 0; q < 12; ++q) StoreTwo(s[q], b + 2 * q, b + 2 * q + 1);
            uint8_t* out = work + size_t(i) * 3;
            for (int k = 0; k < rows; ++k)
                for (int ch = 0; ch < 3; ++ch) out[size_t(k) * j.WorkStride + size_t(ch)] = b[ch * 8 + k];
        }
    }
}

void SecondPassSse2(const TResampleJob& j, int i0, int i1, float*)
{
    const TContributionLists& v = *j.Vertical;
    const size_t n = j.WorkStride;
    const __m128i zero = _mm_setzero_si128();
    for (int i = i0; i < i1; ++i) {
        const int t0 = v.Start[i], t1 = v.Start[i + 1];
        uint8_t* dst = j.Target + i * j.TargetPitch;
        size_t x = 0;
        for (; x + 8 <= n; x += 8) {
            __m128d s0 = _mm_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
            for (int t = t0; t < t1; ++t) {
                const uint8_t* p = j.Work + size_t(v.Index[t]) * n + x;
                const __m128i b16 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), zero);
                const __m128i lo = _mm_unpacklo_epi16(b16, zero), hi = _mm_unpackhi_epi16(b16, zero);
                const __m128d w = _mm_set1_pd(double(v.Weight[t]));
                s0 = AddOnce(_mm_mul_pd(_mm_cvtepi32_pd(lo), w), s0);
                s1 = AddOnce(_mm_mul_pd(_mm_cvtepi32_pd(_mm_srli_si128(lo, 8)), w), s1);
                s2 = AddOnce(_mm_mul_pd(_mm_cvtepi32_pd(hi), w), s2);
                s3 = AddOnce(_mm_mul_pd(_mm_cvtepi32_pd(_mm_srli_si128(hi, 8)), w), s3);
            }
            StoreTwo(s0, dst + x, dst + x + 1);
            StoreTwo(s1, dst + x + 2, dst + x + 3);
            StoreTwo(s2, dst + x + 4, dst + x + 5);
            StoreTwo(s3, dst + x + 6, dst + x + 7);
        }
        for (; x < n; ++x) {
            float s = 0.0f;
            for (int t = t0; t < t1; ++t) s = FusedTap(float(j.Work[size_t(v.Index[t]) * n + x]), v.Weight[t], s);
            dst[x] = SumToByte(s);
        }
    }
}

#else

// Other processors never select this engine.
float FusedTapSse2(float value, float weight, float sum)
{
    return FusedTap(value, weight, sum);
}
void FirstPassSse2(const TResampleJob& j, int y0, int y1, float* s)
{
    FirstPassPlain(j, y0, y1, s);
}
void SecondPassSse2(const TResampleJob& j, int i0, int i1, float* s)
{
    SecondPassPlain(j, i0, i1, s);
}

#endif
