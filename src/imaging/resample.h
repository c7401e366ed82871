// Reconstruction kernels and the separable two-pass resampler.
#pragma once

#include <cstdint>

class TBitmap;

using KernelFunction = float (*)(float);

float BoxKernel(float x);
float TriangleKernel(float x);
float HermiteKernel(float x);
float BellKernel(float x);
float BSplineKernel(float x);
float Lanczos3Kernel(float x);
float MitchellKernel(float x);

// The seven kernels, numbered as the Filter setting and as their rows of
// KernelTable (row 0 holds no kernel).
enum class TResampleFilter : uint8_t { Box = 1, Triangle, Hermite, Bell, BSpline, Lanczos3, Mitchell };

struct TKernelRow {
    const char* Label;
    KernelFunction Kernel;
    float Support;
};
extern const TKernelRow KernelTable[8];

// Scales source into target (whose size is set) with the kernel of the
// filter; a value outside the seven fails with EInvalidGraphicOperation. Both bitmaps become pe24Bit; every target pixel is written. Runs the fastest
// engine the processor has, on every core when the image is large enough; the
// result is identical to ResampleTwoPassReference. The working memory counts
// against the job's budget (EOutOfResources); where the two passes would need
// more than a bound, or than the budget has left (an extreme strip shrunk
// hundreds of thousands of times), the source is first reduced by averaging
// boxes of whole pixels, and the result is close to the reference's but not
// identical.
void ResampleTwoPass(TBitmap& source, TBitmap& target, TResampleFilter filter);

// The same scaling as plain loops, one tap at a time: the yardstick the fast
// engines are checked against.
void ResampleTwoPassReference(TBitmap& source, TBitmap& target, TResampleFilter filter);

// The engines behind ResampleTwoPass, selectable for tests and benchmarks.
enum class TResampleEngine {
    Auto,  // the best one available
    Plain,  // portable scalar code
    Avx2,  // 8 float lanes with fused multiply-add (AVX2 + FMA processors)
    Sse2,  // 2 double lanes, the single rounding done in software (any x86-64)
};
bool ResampleEngineAvailable(TResampleEngine engine);
// threads: 0 picks by image size and core count; 1 runs on the caller only.
void ResampleTwoPassWith(TBitmap& source, TBitmap& target, TResampleFilter filter, TResampleEngine engine,
                         int threads = 0);
