// Building small PNG files byte by byte, and reading ours back.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>

#include "base/streams.h"
#include "codecs/png/pngimage.h"
#include "picture/bitmap.h"
#include "testsupport.h"

namespace pngtest {

using Bytes = std::vector<uint8_t>;

// Writes the most significant byte first, the order PNG uses for chunk lengths, image sizes and
// CRCs.
inline void PutBE32(Bytes& b, uint32_t v)
{
    b.push_back(uint8_t(v >> 24));
    b.push_back(uint8_t(v >> 16));
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

inline Bytes Signature()
{
    return {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
}

// The length field counts only the data. The CRC covers the four name bytes and then the data, but
// not the length, so name must have at least four characters. With badCrc the lowest bit of the
// stored CRC is flipped, so a reader sees a mismatch.
inline Bytes Chunk(const std::string& name, const Bytes& data, bool badCrc = false)
{
    Bytes b;
    PutBE32(b, uint32_t(data.size()));
    b.insert(b.end(), name.begin(), name.end());
    b.insert(b.end(), data.begin(), data.end());
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(name.data()), 4);
    if (!data.empty()) crc = crc32(crc, data.data(), uInt(data.size()));
    PutBE32(b, uint32_t(crc) ^ (badCrc ? 1u : 0u));
    return b;
}

inline Bytes IHDR(uint32_t w, uint32_t h, uint8_t depth, uint8_t type, uint8_t interlace = 0, uint8_t comp = 0)
{
    Bytes d;
    PutBE32(d, w);
    PutBE32(d, h);
    // After width and height come bit depth, colour type, compression, a filter method fixed at 0,
    // then interlace.
    d.insert(d.end(), {depth, type, comp, 0, interlace});
    return Chunk("IHDR", d);
}

inline Bytes Zlib(const Bytes& raw, int level = 6)
{
    // n starts as the worst-case capacity; compress2 replaces it with the bytes actually written,
    // and resize trims the rest. The output is a zlib stream with header and checksum, as IDAT
    // holds.
    uLongf n = compressBound(uLong(raw.size()));
    Bytes out(n);
    compress2(out.data(), &n, raw.data(), uLong(raw.size()), level);
    out.resize(n);
    return out;
}

inline Bytes Inflate(const Bytes& z)
{
    z_stream s {};
    inflateInit(&s);
    Bytes out;
    uint8_t buf[65536];
    s.next_in = const_cast<Bytef*>(z.data());
    s.avail_in = uInt(z.size());
    int r;
    // Each pass reuses the 64 KiB buffer and appends whatever inflate wrote to it. The loop stops
    // at Z_STREAM_END or at any error, and returns the output gathered so far.
    do {
        s.next_out = buf;
        s.avail_out = sizeof buf;
        r = inflate(&s, Z_NO_FLUSH);
        out.insert(out.end(), buf, buf + (sizeof buf - s.avail_out));
    } while (r == Z_OK);
    inflateEnd(&s);
    return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes b;
    for (auto& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

// A whole file: signature, IHDR, the chunks given, one IDAT of the raw
// (filtered) rows, IEND.
inline Bytes File(const Bytes& ihdr, const Bytes& raw, const Bytes& before = {}, const Bytes& after = {})
{
    // The before chunks land between IHDR and IDAT, and the after chunks between IDAT and an empty
    // IEND.
    return Cat({Signature(), ihdr, before, Chunk("IDAT", Zlib(raw)), after, Chunk("IEND", {})});
}

struct ParsedChunk {
    std::string name;
    Bytes data;
};
inline std::vector<ParsedChunk> ParseChunks(const Bytes& file)
{
    std::vector<ParsedChunk> out;
    // Skips the 8-byte signature. Each chunk takes 12 bytes of length, name and CRC, plus its
    // data. CRCs are not checked, and parsing stops once fewer than 12 bytes remain.
    size_t p = 8;
    while (p + 12 <= file.size()) {
        uint32_t n = uint32_t(file[p]) << 24 | file[p + 1] << 16 | file[p + 2] << 8 | file[p + 3];
        out.push_back({std::string(file.begin() + long(p) + 4, file.begin() + long(p) + 8),
                       Bytes(file.begin() + long(p) + 8, file.begin() + long(p) + 8 + n)});
        p += 12 + n;
    }
    return out;
}

inline void Load(TPNGObject& png, const Bytes& file)
{
    TMemoryStream s(file.data(), file.size());
    png.LoadFromStream(s);
}

inline Bytes Save(TPNGObject& png)
{
    TMemoryStream s;
    png.SaveToStream(s);
    return s.Data();
}

// The picture painted onto a white 24-bit bitmap of its size, as the job
// normalises it.
inline testing_support::Rgb24 RenderOnWhite(TPNGObject& png)
{
    TBitmap bmp;
    bmp.SetPixelEncoding(pe24Bit);
    bmp.SetSize(png.Width(), png.Height());
    bmp.Canvas().DrawPicture(0, 0, &png);
    return testing_support::BitmapToRgb24(bmp);
}

inline testing_support::Rgb24 RenderOnWhite(const Bytes& file)
{
    TPNGObject png;
    Load(png, file);
    return RenderOnWhite(png);
}

}  // namespace pngtest
