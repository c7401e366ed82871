// ThunderScan 4-bit grey: runs, 2-bit and 3-bit deltas and literal values,
// one row of width pixels at a time, each row starting from value 0.
#include <algorithm>
#include <cstring>

#include "readers/decoders/compression.h"

namespace {
// kSkip marks a code that yields no pixel; the tables turn a 2-bit or 3-bit field into a delta,
// e.g. 2-bit code 3 gives -1 and 3-bit code 5 gives -3.
constexpr int kSkip = 100;
const int kDelta2[4] = {0, 1, kSkip, -1};
const int kDelta3[8] = {0, 1, 2, 3, kSkip, -3, -2, -1};
}  // namespace

void TThunderDecoder::Unpack(const uint8_t*& source, uint8_t*& target, int32_t packedSize, int32_t unpackedSize)
{
    if (width_ == 0 || packedSize <= 0 || unpackedSize <= 0) return;
    const uint8_t* s = source;
    const uint8_t* end = source + packedSize;
    // Two 4-bit pixels share a byte, so a width of 5 takes 3 bytes; any remainder of unpackedSize
    // below a whole row is left untouched.
    const size_t rowBytes = (size_t(width_) + 1) / 2;
    const size_t rows = size_t(unpackedSize) / rowBytes;
    for (size_t r = 0; r < rows && s < end; ++r) {
        uint8_t* row = target + r * rowBytes;
        uint32_t x = 0;
        int last = 0;
        // Pixels past width are dropped; an even x fills the high nibble and keeps the low one,
        // and v is always already masked to 0..15.
        auto put = [&](int v) {
            if (x >= width_) return;
            uint8_t& b = row[x >> 1];
            if (x & 1)
                b = uint8_t((b & 0xF0) | v);
            else
                b = uint8_t((b & 0x0F) | v << 4);
            ++x;
        };
        while (x < width_ && s < end) {
            uint8_t c = *s++;
            // The top two bits pick the code: 0 repeats last n times (n up to 63), 1 holds three
            // 2-bit deltas, 2 holds two 3-bit deltas, 3 holds a literal in the low nibble.
            switch (c >> 6) {
            case 0: {
                int n = c & 0x3F;
                for (int i = 0; i < n && x < width_; ++i) put(last);
                break;
            }
            case 1:
                for (int shift = 4; shift >= 0; shift -= 2) {
                    int d = kDelta2[(c >> shift) & 3];
                    if (d == kSkip) continue;
                    // Deltas wrap within 4 bits: 15 + 1 gives 0.
                    last = (last + d) & 0x0F;
                    put(last);
                }
                break;
            case 2:
                for (int shift = 3; shift >= 0; shift -= 3) {
                    int d = kDelta3[(c >> shift) & 7];
                    if (d == kSkip) continue;
                    last = (last + d) & 0x0F;
                    put(last);
                }
                break;
            default:
                last = c & 0x0F;
                put(last);
                break;
            }
        }
    }
}
