// The seven reconstruction kernels and the table that pairs each with its
// support radius. Arguments and results are 32-bit floats; the arithmetic in
// between runs in double precision, and the values marked below are rounded
// to 32-bit floats where they are stored, because the break points and the
// last bits of every weight depend on it.
#include "imaging/resample.h"

#include <cmath>

// Every multiply and add rounds on its own unless written as a fused
// multiply-add: the weights and sums must not depend on the compiler's
// choice of contracting a * b + c.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoThirds = 2.0 / 3.0;
constexpr double kOneSixth = 1.0 / 6.0;
constexpr double kSixteenThirds = 16.0 / 3.0;
constexpr double kMinusSevenThirds = -7.0 / 3.0;
constexpr double kThirtyTwoThirds = 32.0 / 3.0;

// sin(pi x) / (pi x), with pi x rounded to a float and used as such in both
// places.
double NormalizedSinc(float x)
{
    if (x == 0.0f) return 1.0;
    const float y = float(kPi * double(x));
    return std::sin(double(y)) / double(y);
}

}  // namespace

float BoxKernel(float x)
{
    // The signed argument decides: 0.5 is inside, -0.5 is not.
    return (-0.5f < x && x <= 0.5f) ? 1.0f : 0.0f;
}

float TriangleKernel(float x)
{
    const float t = std::fabs(x);
    if (t < 1.0f) return float(1.0 - double(t));
    return 0.0f;
}

float HermiteKernel(float x)
{
    const double t = std::fabs(x);
    if (t < 1.0) return float((2.0 * t - 3.0) * (t * t) + 1.0);
    return 0.0f;
}

float BellKernel(float x)
{
    const float t = std::fabs(x);
    if (t < 0.5f) return float(0.75 - double(t) * double(t));
    if (t < 1.5f) {
        const double u = float(double(t) - 1.5);
        return float(0.5 * (u * u));
    }
    return 0.0f;
}

float BSplineKernel(float x)
{
    const float t = std::fabs(x);
    if (t < 1.0f) {
        const double s = float(double(t) * double(t));
        return float(0.5 * s * double(t) - s + kTwoThirds);
    }
    if (t < 2.0f) {
        const double u = float(2.0 - double(t));
        return float((u * u * kOneSixth) * u);
    }
    return 0.0f;
}

float Lanczos3Kernel(float x)
{
    const float t = std::fabs(x);
    if (t < 3.0f) return float(NormalizedSinc(t) * NormalizedSinc(float(double(t) / 3.0)));
    return 0.0f;
}

float MitchellKernel(float x)
{
    const double t = std::fabs(x);
    const double s = float(t * t);
    if (t < 1.0) {
        const double n = float(7.0 * t * s - 12.0 * s + kSixteenThirds);
        return float(n / 6.0);
    }
    if (t < 2.0) {
        const double n = float(kMinusSevenThirds * t * s + 12.0 * s - 20.0 * t + kThirtyTwoThirds);
        return float(n / 6.0);
    }
    return 0.0f;
}

const TKernelRow KernelTable[8] = {
    {"None", nullptr, 0.0f},
    {"Box", BoxKernel, 0.5f},
    {"Triangle", TriangleKernel, 1.0f},
    {"Hermite", HermiteKernel, 1.0f},
    {"Bell", BellKernel, 1.5f},
    {"B-Spline", BSplineKernel, 2.0f},
    {"Lanczos3", Lanczos3Kernel, 3.0f},
    {"Mitchell", MitchellKernel, 2.0f},
};
