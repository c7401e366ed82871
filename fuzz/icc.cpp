// Fuzzes an embedded ICC profile's way into a colour conversion: our own
// checks, then lcms opening it and building the transform to sRGB, and the
// transform run over a small bitmap or a CMYK row.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "imaging/colorprofile.h"
#include "picture/bitmap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::unique_ptr<TColorTransform> t = TColorTransform::FromProfile(data, size);
    if (!t) return 0;
    if (t->Space() == TColorTransform::TSpace::Cmyk) {
        std::vector<uint8_t> cmyk(64 * 4), bgr(64 * 3);
        for (size_t i = 0; i < cmyk.size(); ++i) cmyk[i] = uint8_t(i * 37);
        t->ConvertCmykRow(cmyk.data(), bgr.data(), 64, size & 1);
    } else {
        // Grey pixels for a grey profile, which converts only grey pictures.
        const bool grey = t->Space() == TColorTransform::TSpace::Gray;
        TBitmap b;
        b.Allocate(8, 8, pe24Bit);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 24; ++x) b.RowData(y)[x] = uint8_t((grey ? x / 3 : x) * 11 + y * 29);
        t->ConvertBitmap(b);
    }
    return 0;
}
