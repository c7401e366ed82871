// TIFF LZW: codes of 9 to 12 bits, most significant bit first, clear code 256,
// end code 257, and the code width growing one code early.
//
// Every string in the table is a piece of the output already written: the
// entry made after code c is c's string followed by the next string's first
// byte, and those bytes lie together where c's string was emitted. So the
// table keeps, per code, where its string starts in the output and how long
// it is, and emitting a code is one copy instead of a walk down a prefix
// chain.
#include <algorithm>
#include <cstring>

#include "readers/decoders/compression.h"

namespace {
constexpr int kClear = 256, kEnd = 257, kFirstFree = 258, kTableSize = 4096;
constexpr int kNone = -1;
}  // namespace

void TTIFFLZWDecoder::Unpack(const uint8_t*& source, uint8_t*& target, int32_t packedSize, int32_t unpackedSize)
{
    if (packedSize <= 0 || unpackedSize <= 0) return;
    // The table lives on this call's stack: strips are independent.
    uint32_t offset[kTableSize];
    uint16_t length[kTableSize];
    std::fill(length, length + kTableSize, uint16_t(0));  // 0: never defined

    const uint8_t* s = source;
    const uint8_t* end = source + packedSize;
    uint8_t* out = target;
    const size_t outSize = size_t(unpackedSize);
    size_t pos = 0;

    int width = 9, widthMask = 511, nextFree = kFirstFree;
    int previous = kNone;
    size_t prevPos = 0, prevLen = 0;  // where the previous string was written
    uint32_t acc = 0;
    int bits = 0;

    while (s < end && pos < outSize) {
        acc = (acc << 8) | *s++;
        bits += 8;
        while (bits >= width && pos < outSize) {
            int code = int((acc >> (bits - width)) & uint32_t(widthMask));
            bits -= width;
            if (code == kEnd) return;
            if (code == kClear) {
                width = 9;
                widthMask = 511;
                nextFree = kFirstFree;
                previous = kNone;
                continue;
            }
            if (code > nextFree) break;  // damaged: wait for the next byte
            const size_t here = pos;
            if (previous == kNone) {
                // A single byte: the code's last byte (0 for an entry never made).
                uint8_t b = code < 256 ? uint8_t(code) : length[code] ? out[offset[code] + length[code] - 1] : 0;
                out[pos++] = b;
                previous = code;
                prevPos = here;
                prevLen = 1;
                continue;
            }
            size_t len;
            if (code < 256) {
                len = 1;
                out[pos++] = uint8_t(code);
            } else {
                const size_t room = outSize - pos;
                if (code == nextFree) {
                    // The previous string and its own first byte: a forward
                    // copy from where the previous string starts, overlapping.
                    len = prevLen + 1;
                    size_t n = std::min(len, room);
                    const uint8_t* from = out + prevPos;
                    for (size_t i = 0; i < n; ++i) out[pos + i] = from[i];
                    pos += n;
                } else {
                    len = length[code];
                    size_t n = std::min(len, room);
                    std::memcpy(out + pos, out + offset[code], n);
                    pos += n;
                }
            }
            if (nextFree < kTableSize) {
                offset[nextFree] = uint32_t(prevPos);
                length[nextFree] = uint16_t(std::min<size_t>(prevLen + 1, kTableSize));
                ++nextFree;
                if (nextFree == widthMask && width < 12) {
                    ++width;
                    widthMask = (1 << width) - 1;
                }
            }
            previous = code;
            prevPos = here;
            prevLen = len;
        }
    }
}
