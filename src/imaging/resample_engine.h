// Pieces shared by the resampler's engines: the contribution lists and the
// two passes of each engine.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

struct TKernelRow;

// The contribution lists of one pass, packed: list i holds the taps
// Start[i] .. Start[i + 1] - 1 of Index (a source column or row, already in
// range) and Weight (never 0), in increasing order of the unmapped position.
struct TContributionLists {
    std::vector<int32_t> Start;
    std::vector<int32_t> Index;
    std::vector<float> Weight;
    int Count() const { return int(Start.size()) - 1; }
};

// The scale of one dimension: dst / src for a source of 1, otherwise
// (dst - 1) / (src - 1), as a 32-bit float.
float ResampleScale(int dst, int src);

// Builds the lists of dst target positions over a source of length n.
// Raises EZeroDivide when the shrinking branch meets a scale of 0.
TContributionLists BuildContributions(int dst, int n, float scale, const TKernelRow& row);

// One tap, sum + value * weight with a single rounding, for a channel value
// 0..255. Where the compiler may use the processor's fused multiply-add it
// does; otherwise the product, exact in double precision, is added in double
// with the sum rounded to odd (an inexact result gets an odd last bit), which
// then rounds to the same float as the exact sum would.
inline float FusedTap(float value, float weight, float sum)
{
#ifdef __FMA__
    return std::fma(value, weight, sum);
#else
    const double p = double(value) * double(weight);  // at most 32 significant bits
    const double c = sum;
    double s = p + c;
    const double back = s - p;
    const double err = (p - (s - back)) + (c - back);  // exactly (p + c) - s
    if (err != 0.0) {
        uint64_t bits;
        std::memcpy(&bits, &s, sizeof bits);
        if (!(bits & 1)) {
            // One step towards the exact value: away from zero when the error
            // has the sum's sign.
            bits = ((err > 0.0) == (s > 0.0)) ? bits + 1 : bits - 1;
            std::memcpy(&s, &bits, sizeof bits);
        }
    }
    return float(s);
#endif
}

// A finished sum as a byte: clamped to 0..255, rounded half to even.
inline uint8_t SumToByte(float sum)
{
    if (sum > 255.0f) return 255;
    if (!(sum >= 0.0f)) return 0;
    return uint8_t(std::lrint(sum));  // the default rounding: a half to the even neighbour
}

// Where the passes read and write. Rows of the source and of the target are
// reached by a pitch (negative for bottom-up storage); the work image holds sh
// rows of dw * 3 bytes, top row first.
struct TResampleJob {
    const uint8_t* Source = nullptr;  // image row 0
    ptrdiff_t SourcePitch = 0;
    int SourceWidth = 0, SourceHeight = 0;
    uint8_t* Work = nullptr;
    size_t WorkStride = 0;  // dw * 3
    uint8_t* Target = nullptr;  // image row 0
    ptrdiff_t TargetPitch = 0;
    int TargetWidth = 0, TargetHeight = 0;
    const TContributionLists* Horizontal = nullptr;
    const TContributionLists* Vertical = nullptr;
    // The horizontal indices times 24: where a source column's floats start
    // in the first pass's 8-row block (AVX2 engine).
    const int32_t* HorizontalBlockOffset = nullptr;
};

// Each pass gets a scratch buffer of its thread: FirstPassAvx2 needs
// SourceWidth * 24 floats, SecondPassPlain WorkStride floats.
// First pass over source rows [y0, y1); second pass over target rows [i0, i1).
void FirstPassPlain(const TResampleJob& job, int y0, int y1, float* scratch);
void SecondPassPlain(const TResampleJob& job, int i0, int i1, float* scratch);
// Source rows are taken in blocks of 8; y0 must be a multiple of 8.
void FirstPassAvx2(const TResampleJob& job, int y0, int y1, float* scratch);
void SecondPassAvx2(const TResampleJob& job, int i0, int i1, float* scratch);
// The same blocks held as doubles: SourceWidth * 48 floats of scratch.
void FirstPassSse2(const TResampleJob& job, int y0, int y1, float* scratch);
// The SSE2 engine's tap on one value (for tests).
float FusedTapSse2(float value, float weight, float sum);
void SecondPassSse2(const TResampleJob& job, int i0, int i1, float* scratch);
