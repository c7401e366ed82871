// TIFF LZW: codes of 9 to 12 bits, most significant bit first, clear code 256,
// end code 257, and the code width growing one code early.
//
// Every string in the table is a piece of the output already written: the
// entry made after code c is c's string followed by the next string's first
// byte, and those bytes lie together where c's string was emitted. So the
// table keeps, per code, where its string starts in the output and how long
// it is, and emitting a code is one copy instead of a walk down a prefix
// chain.
//
// The codes come from a 64-bit reservoir filled eight bytes at a time, and
// strings are copied in 16-byte blocks while the output has room for the
// whole block: the bytes a block writes past its string are overwritten by
// the strings that follow, and whatever lies past the last one is cleared
// at the end (so the part of the target the data does not reach is zero).
#include <algorithm>
#include <cstring>
#include <memory>

#include "readers/decoders/compression.h"

namespace {
constexpr int kClear = 256, kEnd = 257, kFirstFree = 258, kTableSize = 4096;
constexpr int kNone = -1;
constexpr size_t kBlock = 16;

inline void CopyBlock(uint8_t* to, const uint8_t* from)
{
    // Load before store: the two may overlap.
    uint8_t b[kBlock];
    std::memcpy(b, from, kBlock);
    std::memcpy(to, b, kBlock);
}

inline uint64_t LoadBE64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

struct TEntry {
    uint32_t Offset;  // where the string starts in the output
    uint32_t Length;  // 0: never defined
};

// Decodes the codes in into out. In gives the packed bytes as a window
// [s, end) that Refill moves on (a whole strip has one window), Offset(s) the
// bytes taken before s, and Size() the packed size.
template <class In> void DecodeLzw(In& in, uint8_t* const out, const size_t outSize)
{
    size_t pos = 0;
    // The part of the target no string reached (block overrun included) is
    // cleared at the end.
    auto finish = [&] {
        if (pos < outSize) std::memset(out + pos, 0, outSize - pos);
    };
    const uint64_t packedSize = in.Size();
    if (packedSize == 0) {
        finish();
        return;
    }
    // The table lives on this call's stack: strips are independent.
    TEntry table[kTableSize];
    for (int i = kFirstFree; i < kTableSize; ++i) table[i].Length = 0;

    const uint8_t* s = in.s;
    const uint8_t* end = in.end;

    int width = 9, nextFree = kFirstFree;
    int widthLimit = 511;  // the code count at which the width grows
    int previous = kNone;
    size_t prevPos = 0, prevLen = 0;  // where the previous string was written
    uint64_t acc = 0;  // unread bits, at the top
    int bits = 0;
    // Bytes a decoder taking one byte at a time, and only when it lacks bits
    // for a code, would have read: after a dropped code it takes one more
    // byte before the next code, and stops when there is none.
    uint64_t byteWise = 0;

    for (;;) {
        if (pos >= outSize) break;
        if (bits < width) {
            // Refill: eight bytes at once where they are there, else byte by byte.
            if (end - s < 8) in.Refill(s, end);
            if (end - s >= 8) {
                acc |= LoadBE64(s) >> bits;
                s += (63 - bits) >> 3;
                bits |= 56;
            } else {
                while (bits <= 56 && s < end) {
                    acc |= uint64_t(*s++) << (56 - bits);
                    bits += 8;
                }
                if (bits < width) break;  // the data ends inside a code
            }
        }
        const int code = int(acc >> (64 - width));
        acc <<= width;
        bits -= width;

        if (code == kEnd) break;
        if (code == kClear) {
            width = 9;
            widthLimit = 511;
            nextFree = kFirstFree;
            previous = kNone;
            continue;
        }
        if (code > nextFree) {
            // Damaged: the code is dropped, and decoding goes on only if the
            // data holds a byte past the ones this code was read from.
            const uint64_t consumedBits = in.Offset(s) * 8 - uint64_t(bits);
            byteWise = std::max(byteWise, (consumedBits + 7) / 8);
            if (byteWise >= packedSize) break;
            ++byteWise;
            continue;
        }
        const size_t here = pos;
        if (previous == kNone) {
            // A single byte: the code's last byte (0 for an entry never made).
            uint8_t b = code < 256        ? uint8_t(code)
                : table[code].Length != 0 ? out[table[code].Offset + table[code].Length - 1]
                                          : 0;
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
            const uint8_t* from;
            if (code == nextFree) {
                // The previous string and its own first byte.
                len = prevLen + 1;
                from = out + prevPos;
            } else {
                len = table[code].Length;
                from = out + table[code].Offset;
            }
            const size_t blocks = (len + kBlock - 1) / kBlock * kBlock;
            if (blocks <= room) {
                // The string lies wholly before pos, so every block reads
                // bytes already final or bytes this copy has just written;
                // its last byte (for code == nextFree: the first byte again)
                // is fixed up after the blocks.
                for (size_t i = 0; i < len; i += kBlock) CopyBlock(out + pos + i, from + i);
                if (code == nextFree) out[pos + len - 1] = from[0];
                pos += len;
            } else {
                size_t n = std::min(len, room);
                if (code == nextFree) {
                    for (size_t i = 0; i < n; ++i) out[pos + i] = from[i];
                } else {
                    std::memmove(out + pos, from, n);
                }
                pos += n;
            }
        }
        if (nextFree < kTableSize) {
            table[nextFree].Offset = uint32_t(prevPos);
            table[nextFree].Length = uint32_t(std::min<size_t>(prevLen + 1, kTableSize));
            ++nextFree;
            if (nextFree == widthLimit && width < 12) {
                ++width;
                widthLimit = (1 << width) - 1;
            }
        }
        previous = code;
        prevPos = here;
        prevLen = len;
    }
    finish();
}

// A whole strip in memory.
struct TWholeInput {
    const uint8_t* s;
    const uint8_t* end;
    void Refill(const uint8_t*&, const uint8_t*&) const { }
    uint64_t Offset(const uint8_t* at) const { return uint64_t(at - start); }
    uint64_t Size() const { return uint64_t(end - start); }
    const uint8_t* start;
};

// A strip pulled in pieces through a buffer; the unread bytes move to its
// front before each pull.
struct TPulledInput {
    TTIFFLZWDecoder::TPull pull;
    void* context;
    uint64_t size, left;
    uint64_t base = 0;  // bytes taken before the buffer's start
    const uint8_t* s = buffer;
    const uint8_t* end = buffer;
    uint8_t buffer[1 << 16];
    void Refill(const uint8_t*& at, const uint8_t*& stop)
    {
        if (left == 0) return;
        const size_t keep = size_t(stop - at);
        std::memmove(buffer, at, keep);
        base += uint64_t(at - buffer);
        const size_t n = pull(context, buffer + keep, size_t(std::min<uint64_t>(left, sizeof buffer - keep)));
        left = n ? left - n : 0;
        at = buffer;
        stop = buffer + keep + n;
    }
    uint64_t Offset(const uint8_t* at) const { return base + uint64_t(at - buffer); }
    uint64_t Size() const { return size; }
};
}  // namespace

void TTIFFLZWDecoder::Unpack(const uint8_t*& source, uint8_t*& target, int32_t packedSize, int32_t unpackedSize)
{
    if (unpackedSize <= 0) return;
    const size_t packed = packedSize > 0 ? size_t(packedSize) : 0;
    TWholeInput in {source, source + packed, source};
    DecodeLzw(in, target, size_t(unpackedSize));
}

void TTIFFLZWDecoder::UnpackFrom(TPull pull, void* context, uint64_t packedSize, uint8_t* target, size_t unpackedSize)
{
    if (unpackedSize == 0) return;
    auto in = std::make_unique<TPulledInput>(TPulledInput {pull, context, packedSize, packedSize});
    in->s = in->end = in->buffer;
    DecodeLzw(*in, target, unpackedSize);
}
