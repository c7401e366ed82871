// Feeds arbitrary bytes to the JPEG-compressed TIFF strip decoder: the first
// bytes give the strip geometry and the size of a tables-only stream, the
// rest is the tables and the strip.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/exceptions.h"
#include "platform/system.h"
#include "readers/decoders/tiffjpeg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = [] {
        SetMessageSink([](const std::string&, const std::string&) {});
        return true;
    }();
    (void)quiet;
    if (size < 6) return 0;
    TImageProperties p;
    TTIFFLayout t;
    p.PixelWidth = (data[0] & 63) + 1;
    p.PixelHeight = (data[1] & 63) + 1;
    t.StripRows = {uint32_t(data[2] & 31) + 1};
    p.Scheme = data[3] & 1 ? psYCbCr : psRGB;
    p.SampleCount = 3;
    p.SampleBits = 8;
    p.PixelBits = 24;
    t.LineBytes = p.PixelWidth * 3;
    t.ChromaSubsampling = {uint8_t(1 << (data[3] >> 1 & 1)), uint8_t(1 << (data[3] >> 2 & 1))};
    size_t tables = std::min<size_t>(data[4], size - 5);
    t.JpegTableBytes.assign(data + 5, data + 5 + tables);
    std::vector<uint8_t> strip(data + 5 + tables, data + size);
    uint32_t rows = std::min(t.StripRows[0], p.PixelHeight);
    std::vector<uint8_t> out(size_t(rows) * t.LineBytes);
    TTIFFJPEGDecoder d(p, t);
    try {
        d.BeginUnpack();
        const uint8_t* src = strip.data();
        uint8_t* dst = out.data();
        d.Unpack(src, dst, int32_t(strip.size()), int32_t(out.size()));
        d.EndUnpack();
    } catch (const Exception&) { }
    return 0;
}
