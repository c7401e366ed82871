// The run-length decoders. Each one reads no further than packedSize bytes
// and writes no further than the output asked for; a packet reaching past
// either end is cut there.
#include <algorithm>
#include <cstring>

#include "readers/decoders/compression.h"

namespace {
inline int64_t Avail(int32_t size)
{
    return size > 0 ? size : 0;
}

// Copies a literal run of n samples of sampleBytes each, no more than the
// output still wants and the input still has; the input moves past the whole
// run, or to its end.
inline void CopyLiteral(const uint8_t*& s, const uint8_t* end, uint8_t*& t, int64_t& wanted, int64_t n,
                        size_t sampleBytes = 1)
{
    int64_t have = int64_t(size_t(end - s) / sampleBytes);
    int64_t copy = std::min({n, wanted, have});
    if (copy > 0) {
        std::memcpy(t, s, size_t(copy) * sampleBytes);
        t += copy * int64_t(sampleBytes);
        wanted -= copy;
    }
    s += std::min<size_t>(size_t(n) * sampleBytes, size_t(end - s));
}

// Writes a run of n copies of the sample of sampleBytes at the input, no more
// than the output still wants; the input moves past the sample. False, with
// nothing written, when the input no longer holds the whole sample.
inline bool FillRun(const uint8_t*& s, const uint8_t* end, uint8_t*& t, int64_t& wanted, int64_t n,
                    size_t sampleBytes = 1)
{
    if (size_t(end - s) < sampleBytes) return false;
    int64_t copy = std::min(n, wanted);
    if (copy > 0) {
        if (sampleBytes == 1) {
            std::memset(t, *s, size_t(copy));
            t += copy;
        } else {
            for (int64_t i = 0; i < copy; ++i, t += sampleBytes) std::memcpy(t, s, sampleBytes);
        }
        wanted -= copy;
    }
    s += sampleBytes;
    return true;
}
}  // namespace

namespace {
// Bytes of a Targa pixel of the given depth; 0 for depths without packets.
size_t TargaPixelBytes(unsigned depth)
{
    switch (depth) {
    case 8: return 1;
    case 15:
    case 16: return 2;
    case 24: return 3;
    case 32: return 4;
    default: return 0;
    }
}
}  // namespace

void TTargaRLEDecoder::Unpack(const uint8_t*& source, uint8_t*& target, int32_t packedSize, int32_t unpackedSize)
{
    const size_t pixelSize = TargaPixelBytes(depth_);
    if (pixelSize == 0) return;
    const uint8_t* s = source;
    const uint8_t* end = source + Avail(packedSize);
    uint8_t* t = target;
    int64_t pixels = Avail(unpackedSize);
    while (pixels > 0 && s < end) {
        uint8_t h = *s++;
        int64_t n = (h & 0x7F) + 1;
        if (h & 0x80) {
            if (!FillRun(s, end, t, pixels, n, pixelSize)) {
                s = end;
                break;
            }
        } else {
            // A cut literal leaves the input at its end, which ends the loop.
            CopyLiteral(s, end, t, pixels, n, pixelSize);
        }
    }
    source = s;
}

size_t TTargaRLEDecoder::UnpackContinued(const uint8_t*& source, const uint8_t* end, uint8_t* target, size_t pixels)
{
    const size_t pixelSize = TargaPixelBytes(depth_);
    if (pixelSize == 0) return 0;
    const uint8_t* s = source;
    size_t done = 0;
    while (done < pixels) {
        if (packetLeft_ == 0) {
            // A new packet: its header, and a run's pixel with it.
            if (s >= end) break;
            const bool run = *s & 0x80;
            if (run && size_t(end - s) < 1 + pixelSize) break;
            packetLeft_ = size_t(*s++ & 0x7F) + 1;
            packetIsRun_ = run;
            if (run) {
                std::memcpy(runPixel_, s, pixelSize);
                s += pixelSize;
            }
        }
        size_t n = std::min(packetLeft_, pixels - done);
        uint8_t* t = target + done * pixelSize;
        if (packetIsRun_) {
            if (pixelSize == 1) {
                std::memset(t, runPixel_[0], n);
            } else {
                for (size_t i = 0; i < n; ++i, t += pixelSize) std::memcpy(t, runPixel_, pixelSize);
            }
        } else {
            n = std::min(n, size_t(end - s) / pixelSize);
            if (n == 0) break;
            std::memcpy(t, s, n * pixelSize);
            s += n * pixelSize;
        }
        done += n;
        packetLeft_ -= n;
    }
    source = s;
    return done;
}

void TPackbitsRLEDecoder::Unpack(const uint8_t*& source, uint8_t*& target, int32_t packedSize, int32_t unpackedSize)
{
    const uint8_t* s = source;
    uint8_t* t = target;
    int64_t packed = Avail(packedSize), wanted = Avail(unpackedSize);
    while (packed > 0 && wanted > 0) {
        int8_t c = int8_t(*s++);
        --packed;
        if (c >= 0) {
            int64_t n = std::min<int64_t>({int64_t(c) + 1, wanted, packed});
            std::memcpy(t, s, size_t(n));
            t += n;
            s += n;
            packed -= n;
            wanted -= n;
        } else if (c != -128) {
            if (packed <= 0) break;
            int64_t n = std::min<int64_t>(1 - int64_t(c), wanted);
            std::memset(t, *s, size_t(n));
            ++s;
            --packed;
            t += n;
            wanted -= n;
        }
    }
}

void TPCXRLEDecoder::Unpack(const uint8_t*& source, uint8_t*& target, int32_t packedSize, int32_t unpackedSize)
{
    const uint8_t* s = source;
    const uint8_t* end = source + Avail(packedSize);
    uint8_t* t = target;
    int64_t wanted = Avail(unpackedSize);
    while (wanted > 0 && s < end) {
        uint8_t b = *s++;
        if ((b & 0xC0) == 0xC0) {
            if (!FillRun(s, end, t, wanted, b & 0x3F)) break;
        } else {
            *t++ = b;
            --wanted;
        }
    }
}

void TSGIRLEDecoder::Unpack(const uint8_t*& source, uint8_t*& target, int32_t packedSize, int32_t unpackedSize)
{
    const size_t ss = sampleSize_ == 16 ? 2 : 1;
    const uint8_t* s = source;
    const uint8_t* end = source + Avail(packedSize);
    uint8_t* t = target;
    int64_t wanted = Avail(unpackedSize);
    while (size_t(end - s) >= ss) {
        uint32_t w = ss == 2 ? uint32_t(s[0]) << 8 | s[1] : s[0];
        s += ss;
        int64_t n = w & 0x7F;
        if (n == 0) break;
        if (w & 0x80) {
            CopyLiteral(s, end, t, wanted, n, ss);
        } else if (!FillRun(s, end, t, wanted, n, ss)) {
            break;
        }
    }
}

void TCUTRLEDecoder::Unpack(const uint8_t*& source, uint8_t*& target, int32_t packedSize, int32_t unpackedSize)
{
    const uint8_t* s = source;
    const uint8_t* end = source + Avail(packedSize);
    uint8_t* t = target;
    int64_t wanted = Avail(unpackedSize);
    s += std::min<size_t>(2, size_t(end - s));  // the line's packed length
    while (s < end) {
        uint8_t b = *s++;
        if (b == 0) break;
        int64_t n = b & 0x7F;
        if (b & 0x80) {
            if (!FillRun(s, end, t, wanted, n)) break;
        } else {
            CopyLiteral(s, end, t, wanted, n);
        }
    }
    source = s;
}

void TPSPRLEDecoder::Unpack(const uint8_t*& source, uint8_t*& target, int32_t packedSize, int32_t unpackedSize)
{
    const uint8_t* s = source;
    const uint8_t* end = source + Avail(packedSize);
    uint8_t* t = target;
    int64_t wanted = Avail(unpackedSize);
    while (s < end) {
        uint8_t b = *s++;
        if (b < 128) {
            CopyLiteral(s, end, t, wanted, b);
        } else if (!FillRun(s, end, t, wanted, b - 128)) {
            break;
        }
    }
}

void TRLADecoder::Unpack(const uint8_t*& source, uint8_t*& target, int32_t packedSize, int32_t unpackedSize)
{
    const uint8_t* s = source;
    const uint8_t* end = source + Avail(packedSize);
    uint8_t* t = target;
    int64_t wanted = Avail(unpackedSize);
    while (s < end) {
        int8_t b = int8_t(*s++);
        if (b >= 0) {
            if (!FillRun(s, end, t, wanted, int64_t(b) + 1)) break;
        } else {
            CopyLiteral(s, end, t, wanted, -int64_t(b));
        }
    }
}
