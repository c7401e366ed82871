// Fuzzes TPNGObject.LoadFromStream, then painting onto a white bitmap, the
// copy into a bitmap, and writing the picture back.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <zlib.h>

#include "base/exceptions.h"
#include "base/streams.h"
#include "codecs/png/pngimage.h"
#include "picture/bitmap.h"

namespace {
// Most mutations break a chunk's CRC, which stops the reader at once: the
// CRCs are made right again so the fuzzer reaches what lies behind them.
std::vector<uint8_t> FixCrcs(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> b(data, data + size);
    for (size_t p = 8; p + 12 <= b.size();) {
        uint32_t n = uint32_t(b[p]) << 24 | b[p + 1] << 16 | b[p + 2] << 8 | b[p + 3];
        if (n > b.size() - p - 12) break;
        uint32_t crc = uint32_t(crc32(0, &b[p + 4], uInt(n + 4)));
        b[p + 8 + n] = uint8_t(crc >> 24);
        b[p + 9 + n] = uint8_t(crc >> 16);
        b[p + 10 + n] = uint8_t(crc >> 8);
        b[p + 11 + n] = uint8_t(crc);
        p += 12 + n;
    }
    return b;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    SetPixelBudget(64u << 20);
    // An odd first byte keeps the input as it is (bad CRCs are tested too).
    std::vector<uint8_t> fixed =
        size > 0 && (data[0] & 1) == 0 ? FixCrcs(data, size) : std::vector<uint8_t>(data, data + size);
    try {
        TMemoryStream in(fixed.data(), fixed.size());
        TPNGObject png;
        png.LoadFromStream(in);
        TBitmap white;
        white.SetPixelEncoding(pe24Bit);
        white.SetSize(png.Width(), png.Height());
        white.Canvas().DrawPicture(0, 0, &png);
        // Stretched painting into a small rectangle.
        TBitmap small;
        small.SetPixelEncoding(pe32Bit);
        small.SetSize(7, 5);
        small.Canvas().StretchDraw(TRect {-2, 1, 9, 4}, &png);
        TBitmap copy;
        copy.CopyPicture(&png);
        TMemoryStream out;
        png.SaveToStream(out);
    } catch (const Exception&) { }
    return 0;
}
