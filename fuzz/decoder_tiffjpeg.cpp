// Feeds arbitrary bytes to the JPEG-compressed TIFF strip decoder: the first
// bytes give the strip geometry and the size of a tables-only stream, the
// rest is the tables and the strip.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/exceptions.h"
#include "readers/decoders/tiffjpeg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 6) return 0;
    TTIFFJPEGLayout t;
    const uint32_t width = (data[0] & 63) + 1, height = (data[1] & 63) + 1;
    const uint32_t rowsPerStrip = uint32_t(data[2] & 31) + 1;
    t.Scheme = data[3] & 1 ? psYCbCr : psRGB;
    t.SampleCount = 3;
    t.SampleBits = 8;
    t.ChromaSubsampling = {uint8_t(1 << (data[3] >> 1 & 1)), uint8_t(1 << (data[3] >> 2 & 1))};
    size_t tables = std::min<size_t>(data[4], size - 5);
    t.JpegTableBytes.assign(data + 5, data + 5 + tables);
    std::vector<uint8_t> strip(data + 5 + tables, data + size);
    const uint32_t rows = std::min(rowsPerStrip, height);
    std::vector<uint8_t> out(size_t(rows) * width * 3);
    TTIFFJPEGDecoder d(t, nullptr);
    d.SetBlock({width, rows, width * 3, true});
    try {
        d.BeginUnpack();
        const uint8_t* src = strip.data();
        uint8_t* dst = out.data();
        d.Unpack(src, dst, int32_t(strip.size()), int32_t(out.size()));
        d.EndUnpack();
    } catch (const Exception&) { }
    return 0;
}
