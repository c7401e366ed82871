// TIFF LZW: codes of 9 to 12 bits, most significant bit first, clear code 256,
// end code 257, and the code width growing one code early.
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
    int16_t prefix[kTableSize];
    uint8_t suffix[kTableSize];
    uint8_t first[kTableSize];    // first byte of each code's string
    uint16_t length[kTableSize];  // length of each code's string
    for (int i = 0; i < 256; ++i) {
        prefix[i] = kNone;
        suffix[i] = uint8_t(i);
        first[i] = uint8_t(i);
        length[i] = 1;
    }
    for (int i = 256; i < kTableSize; ++i) {
        prefix[i] = kNone;
        suffix[i] = 0;
        first[i] = 0;
        length[i] = 1;
    }

    const uint8_t* s = source;
    const uint8_t* end = source + packedSize;
    uint8_t* out = target;
    const size_t outSize = size_t(unpackedSize);
    size_t pos = 0;

    int width = 9, widthMask = 511, nextFree = kFirstFree;
    int previous = kNone;
    uint32_t acc = 0;
    int bits = 0;

    // Writes the string of code at pos, dropping what passes the end.
    auto emit = [&](int code) {
        size_t len = length[code];
        size_t room = outSize - pos;
        // Walk down from the last byte; bytes beyond the end are skipped.
        int c = code;
        for (size_t i = len; i > 0; --i) {
            if (i - 1 < room) out[pos + i - 1] = suffix[c];
            c = prefix[c];
            if (c == kNone) break;
        }
        pos += std::min(len, room);
    };

    while (s < end && pos < outSize) {
        acc = (acc << 8) | *s++;
        bits += 8;
        while (bits >= width && pos < outSize) {
            int code = int((acc >> (bits - width)) & uint32_t(widthMask));
            bits -= width;
            if (code == kEnd) {
                return;
            }
            if (code == kClear) {
                width = 9;
                widthMask = 511;
                nextFree = kFirstFree;
                previous = kNone;
                continue;
            }
            if (code > nextFree) break;  // damaged: wait for the next byte
            if (previous == kNone) {
                if (pos < outSize) out[pos++] = suffix[code];
                previous = code;
                continue;
            }
            uint8_t newFirst;
            if (code == nextFree) {
                // The string of previous followed by its own first byte.
                newFirst = first[previous];
                if (nextFree < kTableSize) {
                    prefix[nextFree] = int16_t(previous);
                    suffix[nextFree] = newFirst;
                    first[nextFree] = newFirst;
                    length[nextFree] = uint16_t(std::min<int>(length[previous] + 1, kTableSize));
                    emit(nextFree);
                } else {
                    emit(previous);
                    if (pos < outSize) out[pos++] = newFirst;
                }
            } else {
                newFirst = first[code];
                emit(code);
                if (nextFree < kTableSize) {
                    prefix[nextFree] = int16_t(previous);
                    suffix[nextFree] = newFirst;
                    first[nextFree] = first[previous];
                    length[nextFree] = uint16_t(std::min<int>(length[previous] + 1, kTableSize));
                }
            }
            if (nextFree < kTableSize) {
                ++nextFree;
                if (nextFree == widthMask && width < 12) {
                    ++width;
                    widthMask = (1 << width) - 1;
                }
            }
            previous = code;
        }
    }
}
