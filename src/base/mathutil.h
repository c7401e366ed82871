// Integer and rounding helpers shared by the job, the resampler and the codecs.
#pragma once

#include <cmath>
#include <cstdint>

// a * b / c with a 64-bit intermediate, rounded to nearest, halves away from
// zero; -1 when c is 0.
inline int32_t MulDiv(int32_t a, int32_t b, int32_t c)
{
    if (c == 0) return -1;
    int64_t p = int64_t(a) * int64_t(b);
    bool neg = (p < 0) != (c < 0);
    uint64_t up = p < 0 ? uint64_t(-p) : uint64_t(p);
    uint64_t uc = c < 0 ? uint64_t(-int64_t(c)) : uint64_t(c);
    uint64_t q = (up + uc / 2) / uc;
    int64_t r = neg ? -int64_t(q) : int64_t(q);
    if (r > INT32_MAX || r < INT32_MIN) return -1;
    return int32_t(r);
}

// Nearest integer, a half to the even neighbour (the default FPU rounding).
inline int64_t RoundHalfEven(double v)
{
    return int64_t(std::nearbyint(v));
}

// p / q rounded half to even, for non-negative integers.
inline int32_t DivRoundHalfEven(int32_t p, int32_t q)
{
    int32_t d = p / q, r = p % q;
    if (2 * r > q || (2 * r == q && (d & 1))) ++d;
    return d;
}

template <typename T> inline uint8_t ClampByte(T v)
{
    return v < 0 ? 0 : v > 255 ? 255 : uint8_t(v);
}
