/*
 * Undoes and applies the PNG row filters (Sub, Up, Average, Paeth) on one scanline at a time.
 * UnfilterRow turns the runtime pixel distance into a template argument for distances 1, 2, 3, 4,
 * 6 and 8, so the inner loops see a constant; any other distance takes generic loops. Paeth on 3-
 * and 4-byte pixels takes an SSE2 path when the compiler targets SSE2. Every unfilter works in
 * place and reads only the already restored row above, so rows must be restored top to bottom.
 * FilterRow is the encoder's inverse and writes into a separate output row.
 */
#include "codecs/png/pngfilter.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The first B bytes have no left neighbour, so their predictor is 0 and they stay as they are.
// Each later byte adds the already restored byte B to its left, so the loop must run left to
// right. When len is below B the loop does nothing.
template <unsigned B> void UnSub(uint8_t* row, size_t len)
{
    for (size_t j = B; j < len; ++j) row[j] = uint8_t(row[j] + row[j - B]);
}

// Adds the byte above. Bytes do not depend on one another here, so 16 of them can be added at
// once.
void UnUp(uint8_t* row, const uint8_t* prev, size_t len)
{
    size_t j = 0;
#if defined(__SSE2__)
    // _mm_add_epi8 wraps modulo 256, the same as the scalar uint8_t cast. The scalar loop below
    // finishes the last len % 16 bytes.
    for (; j + 16 <= len; j += 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + j));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + j));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + j), _mm_add_epi8(x, b));
    }
#endif
    for (; j < len; ++j) row[j] = uint8_t(row[j] + prev[j]);
}

// The predictor is floor((left + above) / 2), with left taken as 0 for the first B bytes. The sum
// is formed in int, so 255 + 255 = 510 halves to 255 without wrapping.
template <unsigned B> void UnAverage(uint8_t* row, const uint8_t* prev, size_t len)
{
    // n bounds the first loop when the row is shorter than one pixel.
    size_t n = len < B ? len : B;
    for (size_t j = 0; j < n; ++j) row[j] = uint8_t(row[j] + (prev[j] >> 1));
    for (size_t j = B; j < len; ++j) row[j] = uint8_t(row[j] + ((row[j - B] + prev[j]) >> 1));
}

// Branch-free Paeth predictor on small integers.
inline int PaethFast(int a, int b, int c)
{
    // With p = a + b - c, p - a equals b - c, p - b equals a - c, and p - c is their sum, so p
    // itself is never formed. Example: a=10, b=20, c=15 gives pa=5 and pb=-5, so pc=0; after the
    // absolutes pa=5 and pb=5. pb <= pc fails, so r is c, and pa <= pc fails, so the result is 15.
    // The reference form gives the same: p=15 is closest to c.
    int pa = b - c;  // p - a
    int pb = a - c;  // p - b
    int pc = pa + pb;
    pa = pa < 0 ? -pa : pa;
    pb = pb < 0 ? -pb : pb;
    pc = pc < 0 ? -pc : pc;
    int r = (pb <= pc) ? b : c;
    return (pa <= pb && pa <= pc) ? a : r;
}

template <unsigned B> void UnPaethScalar(uint8_t* row, const uint8_t* prev, size_t len)
{
    size_t n = len < B ? len : B;
    // For the first pixel the left byte a and the upper-left byte c are both 0, so Paeth reduces
    // to the byte above.
    for (size_t j = 0; j < n; ++j) row[j] = uint8_t(row[j] + prev[j]);  // a = c = 0: predictor is b
    for (size_t j = B; j < len; ++j) row[j] = uint8_t(row[j] + PaethFast(row[j - B], prev[j], prev[j - B]));
}

#if defined(__SSE2__)
// Paeth over whole pixels of 3 or 4 bytes: the channels of one pixel are
// predicted together in 16-bit lanes; pixels follow one another.
inline __m128i Abs16(__m128i v)
{
    // Takes the absolute value as max(v, -v). The lanes hold values in -510..510, so negating them
    // cannot overflow.
    __m128i neg = _mm_sub_epi16(_mm_setzero_si128(), v);
    return _mm_max_epi16(v, neg);
}

inline uint32_t Load3(const uint8_t* p)
{
    // Packs three bytes into the low 24 bits in the same lane order that a 4-byte memcpy gives on
    // the little-endian targets that have SSE2.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
}

// Each step restores one pixel. Its bytes are widened to 16-bit lanes, so all channels of the
// pixel are predicted together. The pixels themselves are done in series, because a pixel's left
// neighbour a is the previous step's output. a and c start at zero for the first pixel and are
// carried from step to step through the lambda's captures.
template <unsigned B> void UnPaethSse(uint8_t* row, const uint8_t* prev, size_t len)
{
    static_assert(B == 3 || B == 4);
    const __m128i zero = _mm_setzero_si128();
    __m128i a = zero, c = zero;
    size_t j = 0;
    auto step = [&](uint32_t xb, uint32_t bb) -> uint32_t {
        // Zero-extends each byte into a 16-bit lane, so the differences below can go negative
        // without wrapping.
        __m128i b = _mm_unpacklo_epi8(_mm_cvtsi32_si128(int(bb)), zero);
        __m128i x = _mm_unpacklo_epi8(_mm_cvtsi32_si128(int(xb)), zero);
        __m128i pa = _mm_sub_epi16(b, c);
        __m128i pb = _mm_sub_epi16(a, c);
        __m128i pc = Abs16(_mm_add_epi16(pa, pb));
        pa = Abs16(pa);
        pb = Abs16(pb);
        // r = pb <= pc ? b : c
        __m128i useC = _mm_cmpgt_epi16(pb, pc);
        __m128i r = _mm_or_si128(_mm_and_si128(useC, c), _mm_andnot_si128(useC, b));
        // pa <= pb && pa <= pc ? a : r
        __m128i notA = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
        __m128i pred = _mm_or_si128(_mm_and_si128(notA, r), _mm_andnot_si128(notA, a));
        // The sum can reach 510. Masking with 0xFF gives the same modulo-256 result as the scalar
        // cast, and it keeps each lane within 0..255 so that packus does not saturate it.
        __m128i out = _mm_and_si128(_mm_add_epi16(x, pred), _mm_set1_epi16(0xFF));
        // This pixel's result becomes the next pixel's left neighbour, and its above bytes become
        // the next pixel's upper-left neighbour.
        a = out;
        c = b;
        return uint32_t(_mm_cvtsi128_si32(_mm_packus_epi16(out, out)));
    };
    if constexpr (B == 4) {
        for (; j + 4 <= len; j += 4) {
            uint32_t xb, bb;
            std::memcpy(&xb, row + j, 4);
            std::memcpy(&bb, prev + j, 4);
            uint32_t o = step(xb, bb);
            std::memcpy(row + j, &o, 4);
        }
    } else {
        // Whole 4-byte loads while a byte beyond the pixel exists.
        for (; j + 4 <= len; j += 3) {
            uint32_t xb, bb;
            std::memcpy(&xb, row + j, 4);
            std::memcpy(&bb, prev + j, 4);
            // The mask drops the next pixel's first byte, so lane 3 stays zero. Only the three low
            // result bytes are stored back, so the next pixel is left untouched.
            uint32_t o = step(xb & 0xFFFFFF, bb & 0xFFFFFF);
            row[j] = uint8_t(o);
            row[j + 1] = uint8_t(o >> 8);
            row[j + 2] = uint8_t(o >> 16);
        }
        // Handles the last whole pixel, where a 4-byte load would read past the end of the row.
        for (; j + 3 <= len; j += 3) {
            uint32_t o = step(Load3(row + j), Load3(prev + j));
            row[j] = uint8_t(o);
            row[j + 1] = uint8_t(o >> 8);
            row[j + 2] = uint8_t(o >> 16);
        }
    }
    // A partial pixel at the end (never for whole rows of whole pixels).
    for (; j < len; ++j) {
        // The neighbours are read B bytes back from the restored row and from the row above, as in
        // the scalar path.
        int aa = j >= B ? row[j - B] : 0, cc = j >= B ? prev[j - B] : 0;
        row[j] = uint8_t(row[j] + PaethFast(aa, prev[j], cc));
    }
}
#endif

template <unsigned B> void Unfilter(uint8_t type, uint8_t* row, const uint8_t* prev, size_t len)
{
    switch (type) {
    case 1: UnSub<B>(row, len); break;
    case 2: UnUp(row, prev, len); break;
    case 3: UnAverage<B>(row, prev, len); break;
    case 4:
#if defined(__SSE2__)
        // if constexpr removes the SSE call for other distances at compile time. The break inside
        // it keeps 3- and 4-byte Paeth from reaching the scalar call.
        if constexpr (B == 3 || B == 4) {
            UnPaethSse<B>(row, prev, len);
            break;
        }
#endif
        UnPaethScalar<B>(row, prev, len);
        break;
    default: break;
    }
}

}  // namespace

// Each case fixes B as a compile-time constant for the template loops.
void UnfilterRow(uint8_t type, uint8_t* row, const uint8_t* prev, size_t len, unsigned bpp)
{
    switch (bpp) {
    case 1: Unfilter<1>(type, row, prev, len); break;
    case 2: Unfilter<2>(type, row, prev, len); break;
    case 3: Unfilter<3>(type, row, prev, len); break;
    case 4: Unfilter<4>(type, row, prev, len); break;
    case 6: Unfilter<6>(type, row, prev, len); break;
    case 8: Unfilter<8>(type, row, prev, len); break;
    default: {
        // Not reached for PNG images; kept general.
        if (type == 1) {
            // These loops use the same predictors as the templates, with bpp as a runtime value.
            // Average and Paeth test j >= bpp at every byte instead of handling the first pixel
            // separately.
            for (size_t j = bpp; j < len; ++j) row[j] = uint8_t(row[j] + row[j - bpp]);
        } else if (type == 2) {
            UnUp(row, prev, len);
        } else if (type == 3) {
            for (size_t j = 0; j < len; ++j)
                row[j] = uint8_t(row[j] + (((j >= bpp ? row[j - bpp] : 0) + prev[j]) >> 1));
        } else if (type == 4) {
            for (size_t j = 0; j < len; ++j) {
                int a = j >= bpp ? row[j - bpp] : 0, c = j >= bpp ? prev[j - bpp] : 0;
                row[j] = uint8_t(row[j] + PaethFast(a, prev[j], c));
            }
        }
    }
    }
}

// Reads left neighbours from raw, not from out, which matches what the decoder has already
// restored when it meets each byte. out must therefore not share memory with raw. Any type above 4
// copies the row unchanged, as type 0 does.
void FilterRow(uint8_t type, const uint8_t* raw, const uint8_t* prev, uint8_t* out, size_t len, unsigned bpp)
{
    switch (type) {
    case 1:
        for (size_t j = 0; j < len; ++j) out[j] = uint8_t(raw[j] - (j >= bpp ? raw[j - bpp] : 0));
        break;
    case 2:
        for (size_t j = 0; j < len; ++j) out[j] = uint8_t(raw[j] - prev[j]);
        break;
    case 3:
        for (size_t j = 0; j < len; ++j) out[j] = uint8_t(raw[j] - (((j >= bpp ? raw[j - bpp] : 0) + prev[j]) >> 1));
        break;
    case 4:
        for (size_t j = 0; j < len; ++j) {
            int a = j >= bpp ? raw[j - bpp] : 0, c = j >= bpp ? prev[j - bpp] : 0;
            out[j] = uint8_t(raw[j] - PaethPredictor(a, prev[j], c));
        }
        break;
    default: std::memcpy(out, raw, len); break;
    }
}
