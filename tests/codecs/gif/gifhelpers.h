// Small helpers shared by the GIF tests: an independent reader of LZW code
// streams, a code packer for hand-made data, and bitmap builders.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "picture/bitmap.h"

namespace gif_test {

// Concatenates the data sub-blocks that start at data[pos] (after the code
// size byte); pos ends after the terminator.
inline std::vector<uint8_t> Unblock(const std::vector<uint8_t>& data, size_t& pos)
{
    std::vector<uint8_t> out;
    while (pos < data.size()) {
        size_t n = data[pos++];
        if (n == 0) break;
        out.insert(out.end(), data.begin() + long(pos), data.begin() + long(pos + n));
        pos += n;
    }
    return out;
}

struct Code {
    int code;
    int width;
};

// Reads LZW codes the way any GIF decoder does (width grows when the next
// free code reaches 2^width, up to 12; clear resets), and records each code
// with the width it was read in, and the decoder's next free code before it.
struct CodeTrace {
    std::vector<Code> codes;
    std::vector<int> nextFree;
};
inline CodeTrace TraceCodes(int codeSize, const std::vector<uint8_t>& bytes)
{
    CodeTrace t;
    const int clear = 1 << codeSize, end = clear + 1;
    int width = codeSize + 1, next = clear + 2;
    bool first = true;
    size_t bit = 0;
    while (bit + size_t(width) <= bytes.size() * 8) {
        int code = 0;
        for (int i = 0; i < width; ++i, ++bit) code |= ((bytes[bit / 8] >> (bit % 8)) & 1) << i;
        t.codes.push_back({code, width});
        t.nextFree.push_back(next);
        if (code == end) break;
        if (code == clear) {
            width = codeSize + 1;
            next = clear + 2;
            first = true;
            continue;
        }
        if (!first && next < 4096) {
            ++next;
            if (next == (1 << width) && width < 12) ++width;
        }
        first = false;
    }
    return t;
}

// Packs codes of the given widths, least significant bit first, into
// sub-blocks after a code size byte, with the terminator.
inline std::vector<uint8_t> PackCodes(int codeSize, const std::vector<Code>& codes)
{
    std::vector<uint8_t> bytes;
    uint32_t acc = 0;
    int bits = 0;
    for (const Code& c : codes) {
        acc |= uint32_t(c.code) << bits;
        bits += c.width;
        while (bits >= 8) {
            bytes.push_back(uint8_t(acc));
            acc >>= 8;
            bits -= 8;
        }
    }
    if (bits > 0) bytes.push_back(uint8_t(acc));
    std::vector<uint8_t> out {uint8_t(codeSize)};
    for (size_t i = 0; i < bytes.size(); i += 255) {
        size_t n = std::min<size_t>(255, bytes.size() - i);
        out.push_back(uint8_t(n));
        out.insert(out.end(), bytes.begin() + long(i), bytes.begin() + long(i + n));
    }
    out.push_back(0);
    return out;
}

// A pe24Bit bitmap from top-down R,G,B triples.
inline void FillRgb(TBitmap& bmp, int w, int h, const std::vector<uint8_t>& rgb)
{
    bmp.Allocate(w, h, pe24Bit);
    for (int y = 0; y < h; ++y) {
        uint8_t* row = bmp.RowData(y);
        for (int x = 0; x < w; ++x) {
            const uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
            row[3 * x] = p[2];
            row[3 * x + 1] = p[1];
            row[3 * x + 2] = p[0];
        }
    }
}

// Deterministic pseudo-random bytes.
inline std::vector<uint8_t> Noise(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    for (auto& b : v) {
        seed = seed * 1664525u + 1013904223u;
        b = uint8_t(seed >> 24);
    }
    return v;
}

}  // namespace gif_test
