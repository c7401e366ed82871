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

struct TKernelRow {
    const char* Label;
    KernelFunction Kernel;
    float Support;
};
extern const TKernelRow KernelTable[8];

// Scales source into target (whose size is set) with the kernel of row 1..7.
void ResampleTwoPass(TBitmap& source, TBitmap& target, uint8_t row);
