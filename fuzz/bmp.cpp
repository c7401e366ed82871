// Fuzzes TBitmap.LoadFromStream (BMP files), then the 24-bit conversion and
// writing the bitmap back.
#include <cstddef>
#include <cstdint>

#include "base/exceptions.h"
#include "base/streams.h"
#include "picture/bitmap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    SetPixelBudget(64u << 20);
    try {
        TMemoryStream in(data, size);
        TBitmap bmp;
        bmp.LoadFromStream(in);
        TMemoryStream out;
        bmp.SaveToStream(out);
        bmp.SetPixelEncoding(pe24Bit);
        if (!bmp.Empty()) bmp.TransparentColor();
    } catch (const Exception&) { }
    return 0;
}
