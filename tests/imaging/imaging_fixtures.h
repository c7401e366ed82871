// Small 24-bit bitmaps for the imaging tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "picture/bitmap.h"

namespace imaging_test {

// Rows top first, 3 bytes per pixel, no padding.
using Rows = std::vector<uint8_t>;

inline void Fill(TBitmap& b, int w, int h, const Rows& bgr, bool topDown = false)
{
    b.Allocate(w, h, pe24Bit, {}, topDown);
    for (int y = 0; y < h; ++y) std::memcpy(b.RowData(y), bgr.data() + size_t(y) * w * 3, size_t(w) * 3);
}

inline Rows RandomRows(int w, int h, uint32_t seed)
{
    std::mt19937 rng(seed);
    Rows r(size_t(w) * h * 3);
    // Mostly smooth with some hard edges, so that overshoot happens too.
    for (auto& v : r) v = uint8_t(rng() % 4 == 0 ? (rng() & 1) * 255 : rng() & 255);
    return r;
}

inline Rows RowsOf(const TBitmap& b)
{
    Rows r;
    for (int y = 0; y < b.Height(); ++y) {
        const uint8_t* p = b.ConstRowData(y);
        r.insert(r.end(), p, p + size_t(b.Width()) * 3);
    }
    return r;
}

}  // namespace imaging_test
