#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>

#include "readers/decoders/compression.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs one Unpack with the packed bytes in a buffer of exactly their size
// (so that AddressSanitizer sees any read past them) and an output of
// exactly the size asked for, pre-filled with 0xEE.
struct Result {
    Bytes out;
    size_t consumed;
};
Result Decode(TDecoder& d, const Bytes& packed, size_t outBytes, int32_t unpackedSize = -1)
{
    std::vector<uint8_t> in(packed);
    Bytes out(outBytes, 0xEE);
    const uint8_t* src = in.empty() ? nullptr : in.data();
    const uint8_t* start = src;
    uint8_t* dst = out.data();
    d.Unpack(src, dst, int32_t(in.size()), unpackedSize < 0 ? int32_t(outBytes) : unpackedSize);
    return {out, size_t(src - start)};
}

// Packs codes MSB first into bytes.
Bytes PackCodes(const std::vector<std::pair<int, int>>& codes)
{
    Bytes out;
    uint32_t acc = 0;
    int bits = 0;
    for (auto [code, width] : codes) {
        acc = (acc << width) | uint32_t(code);
        bits += width;
        while (bits >= 8) {
            out.push_back(uint8_t(acc >> (bits - 8)));
            bits -= 8;
        }
    }
    if (bits) out.push_back(uint8_t(acc << (8 - bits)));
    return out;
}

// A string of '0'/'1' to bytes, zero-padded.
Bytes Bits(const std::string& s)
{
    Bytes out((s.size() + 7) / 8, 0);
    for (size_t i = 0; i < s.size(); ++i)
        if (s[i] == '1') out[i / 8] |= uint8_t(0x80 >> (i % 8));
    return out;
}

TEST(Decoders, RunLengthVariants)
{
    TPackbitsRLEDecoder packbits;
    TPCXRLEDecoder pcx;
    TSGIRLEDecoder sgi8(8), sgi16(16);
    TRLADecoder rla;
    TPSPRLEDecoder psp;
    TCUTRLEDecoder cut;
    TTargaRLEDecoder targa24(24), targa8(8);
    struct Case {
        const char* name;
        TDecoder& decoder;
        Bytes packed;
        size_t outBytes;
        int32_t unpackedSize;  // -1: outBytes
        Bytes expected;
    } cases[] = {
        {"packbits 0x80 is a no-op, 0xFE repeats 3 times",
         packbits,
         {0x80, 0xFE, 0x41, 0x80, 0x01, 1, 2},
         5,
         -1,
         {0x41, 0x41, 0x41, 1, 2}},
        {"packbits cut at the output end", packbits, {0x81, 7, 0x02, 1, 2, 3}, 4, -1, {7, 7, 7, 7}},
        {"packbits literal cut at the data end", packbits, {0x05, 1, 2}, 4, -1, {1, 2, 0xEE, 0xEE}},
        {"pcx 0xC0 writes nothing, 0xC3 repeats, 0x3F literal", pcx, {0xC0, 9, 0xC3, 7, 0x3F}, 4, -1, {7, 7, 7, 0x3F}},
        {"pcx run cut at the output end", pcx, {0xFF, 5}, 3, -1, {5, 5, 5}},
        {"sgi 8-bit literal, run and end",
         sgi8,
         {0x83, 'a', 'b', 'c', 0x02, 'd', 0x00, 'x'},
         5,
         -1,
         {'a', 'b', 'c', 'd', 'd'}},
        {"sgi 16-bit samples as stored",
         sgi16,
         {0x00, 0x82, 1, 2, 3, 4, 0x00, 0x02, 5, 6, 0, 0},
         8,
         4,
         {1, 2, 3, 4, 5, 6, 5, 6}},
        {"sgi run cut at the output end", sgi8, {0x7F, 9, 0}, 3, -1, {9, 9, 9}},
        {"rla -3 copies three, 2 repeats three times", rla, {0xFD, 1, 2, 3, 0x02, 9}, 6, -1, {1, 2, 3, 9, 9, 9}},
        {"psp literal then run", psp, {0x02, 1, 2, 0x83, 7}, 5, -1, {1, 2, 7, 7, 7}},
        {"cut skips the length, stops at zero",
         cut,
         {0x09, 0x00, 0x02, 1, 2, 0x83, 7, 0x00, 0x55},
         5,
         -1,
         {1, 2, 7, 7, 7}},
        {"targa 24-bit run of 3", targa24, {0x82, 1, 2, 3}, 9, 3, {1, 2, 3, 1, 2, 3, 1, 2, 3}},
        {"targa 24-bit raw pair", targa24, {0x01, 1, 2, 3, 4, 5, 6}, 6, 2, {1, 2, 3, 4, 5, 6}},
        {"targa run past the row is cut", targa8, {0x84, 9}, 3, 3, {9, 9, 9}},
        {"targa raw packet past the data", targa8, {0x04, 1, 2}, 4, 4, {1, 2, 0xEE, 0xEE}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Decode(c.decoder, c.packed, c.outBytes, c.unpackedSize).out, c.expected);
    }
}

TEST(Decoders, SourceAdvanceOfTargaAndCut)
{
    TTargaRLEDecoder targa(8);
    // The second packet runs past the 3 pixels asked for; the source still
    // moves past it whole.
    EXPECT_EQ(Decode(targa, {0x01, 1, 2, 0x81, 3, 0x00, 4}, 3, 3).consumed, 5u);
    TTargaRLEDecoder raw(8);
    EXPECT_EQ(Decode(raw, {0x03, 1, 2, 3, 4, 0x00, 5}, 2, 2).consumed, 5u);
    TCUTRLEDecoder cut;
    EXPECT_EQ(Decode(cut, {0x05, 0x00, 0x81, 7, 0x00, 0x99}, 1).consumed, 5u);
}

TEST(Decoders, TiffLzw)
{
    TTIFFLZWDecoder lzw;
    // clear, 'A', 'B', 258 ("AB"), end gives A B A B.
    Bytes packed = PackCodes({{256, 9}, {65, 9}, {66, 9}, {258, 9}, {257, 9}});
    EXPECT_EQ(Decode(lzw, packed, 4).out, (Bytes {'A', 'B', 'A', 'B'}));
    // Without a leading clear code the table is already initialised.
    packed = PackCodes({{65, 9}, {66, 9}, {258, 9}, {257, 9}});
    EXPECT_EQ(Decode(lzw, packed, 4).out, (Bytes {'A', 'B', 'A', 'B'}));
    // The code just being defined: A, 258 = "AA".
    packed = PackCodes({{256, 9}, {65, 9}, {258, 9}, {257, 9}});
    EXPECT_EQ(Decode(lzw, packed, 3).out, (Bytes {'A', 'A', 'A'}));
    // Output past the size asked for is dropped.
    packed = PackCodes({{256, 9}, {65, 9}, {66, 9}, {258, 9}, {257, 9}});
    EXPECT_EQ(Decode(lzw, packed, 3).out, (Bytes {'A', 'B', 'A'}));
}

TEST(Decoders, TiffLzwWidensCodesOneEarly)
{
    // 253 single bytes fill codes 258..510; after code 510 is defined the
    // width is 10 bits, so the next code is read with 10 bits.
    std::vector<std::pair<int, int>> codes {{256, 9}};
    Bytes expected;
    for (int i = 0; i < 254; ++i) {
        codes.push_back({i & 0xFF, 9});
        expected.push_back(uint8_t(i));
    }
    codes.push_back({7, 10});
    expected.push_back(7);
    codes.push_back({257, 10});
    TTIFFLZWDecoder lzw;
    EXPECT_EQ(Decode(lzw, PackCodes(codes), expected.size()).out, expected);
}

// TIFF LZW decoded the plain way: strings by walking prefix chains onto a
// stack, one byte of input at a time. The decoder under test must give the
// same bytes for any input; where the data stops short, it leaves zeros.
Bytes ReferenceLzw(const Bytes& packed, size_t outSize)
{
    Bytes out(outSize, 0);
    int prefix[4096], suffix[4096];
    for (int i = 0; i < 4096; ++i) prefix[i] = -1, suffix[i] = i < 256 ? i : 0;
    size_t pos = 0;
    int width = 9, next = 258, previous = -1, firstByte = 0;
    uint32_t acc = 0;
    int bits = 0;
    uint8_t stack[4096];
    for (size_t in = 0; in < packed.size() && pos < outSize; ++in) {
        acc = (acc << 8) | packed[in];
        bits += 8;
        while (bits >= width && pos < outSize) {
            int code = int((acc >> (bits - width)) & ((1u << width) - 1));
            bits -= width;
            if (code == 257) return out;
            if (code == 256) {
                width = 9, next = 258, previous = -1;
                continue;
            }
            if (code > next) break;
            if (previous < 0) {
                // A first code names one byte (the last of its string, if
                // a code above 255 comes first in damaged data); that byte
                // is the previous string.
                out[pos++] = uint8_t(suffix[code]);
                firstByte = suffix[code];
                previous = suffix[code];
                continue;
            }
            int n = 0, c = code;
            if (code == next) {
                stack[n++] = uint8_t(firstByte);
                c = previous;
            }
            while (c >= 0 && n < 4096) {
                stack[n++] = uint8_t(suffix[c]);
                c = prefix[c];
            }
            firstByte = stack[n - 1];
            while (n > 0 && pos < outSize) out[pos++] = stack[--n];
            if (next < 4096) {
                prefix[next] = previous;
                suffix[next] = firstByte;
                if (++next == (1 << width) - 1 && width < 12) ++width;
            }
            previous = code;
        }
    }
    return out;
}

// A TIFF LZW encoder (early change, a clear code before the table fills).
Bytes EncodeLzw(const Bytes& data)
{
    std::vector<std::pair<int, int>> codes;
    std::vector<std::array<int, 256>> child;
    auto reset = [&] {
        child.assign(4096, {});
        for (auto& c : child) c.fill(-1);
    };
    reset();
    int width = 9, decoderNext = 258, encoderNext = 258;
    bool first = true;
    codes.push_back({256, 9});
    auto emit = [&](int code) {
        codes.push_back({code, width});
        if (!first && ++decoderNext >= (1 << width) - 1 && width < 12) ++width;
        first = false;
    };
    int w = -1;
    for (uint8_t c : data) {
        if (w < 0) {
            w = c;
            continue;
        }
        if (child[size_t(w)][c] >= 0) {
            w = child[size_t(w)][c];
            continue;
        }
        emit(w);
        child[size_t(w)][c] = encoderNext++;
        w = c;
        if (encoderNext >= 4093) {
            emit(w);
            codes.push_back({256, width});
            reset();
            width = 9, decoderNext = 258, encoderNext = 258, first = true;
            w = -1;
        }
    }
    if (w >= 0) emit(w);
    codes.push_back({257, width});
    return PackCodes(codes);
}

TEST(Decoders, TiffLzwMatchesThePlainDecoder)
{
    uint32_t seed = 99;
    auto next = [&] {
        seed = seed * 1103515245 + 12345;
        return uint32_t(seed >> 8);
    };
    for (int round = 0; round < 300; ++round) {
        // Data from noise to long runs, so that strings of every length
        // occur, including the code being defined and full tables.
        Bytes data(size_t(next() % 20000) + 1);
        const uint32_t alphabet = 1 + next() % (round % 3 == 0 ? 256 : 4);
        for (size_t i = 0; i < data.size(); ++i) data[i] = i && next() % 8 ? data[i - 1] : uint8_t(next() % alphabet);
        Bytes packed = EncodeLzw(data);
        // Damage: cut the data, flip bits, or give random bytes.
        switch (round % 4) {
        case 1: packed.resize(next() % (packed.size() + 1)); break;
        case 2:
            for (int k = 0; k < 5; ++k) packed[next() % packed.size()] ^= uint8_t(1 << (next() % 8));
            break;
        case 3:
            for (auto& b : packed) b = uint8_t(next());
            break;
        default: break;
        }
        // Outputs shorter, equal and longer than the data.
        const size_t outSize = round % 5 == 0 ? data.size() / 2 + 1 : data.size() + (round % 5 == 1 ? 100 : 0);
        TTIFFLZWDecoder lzw;
        Bytes got = Decode(lzw, packed, outSize).out;
        ASSERT_EQ(got, ReferenceLzw(packed, outSize)) << "round " << round;
        if (round % 4 == 0 && outSize >= data.size()) {
            Bytes expected(data);
            expected.resize(outSize, 0);
            ASSERT_EQ(got, expected) << "round " << round;
        }
    }
}

TEST(Decoders, ModifiedHuffman)
{
    // width 16: white 8 (10011), black 8 (000101) gives 0x00 0xFF.
    TCCITTMHDecoder mh(0, false, 16, false);
    EXPECT_EQ(Decode(mh,
                     Bits("10011"
                          "000101"),
                     2)
                  .out,
              (Bytes {0x00, 0xFF}));
    // Each row starts on a byte boundary of the data; in the word-aligned
    // form also on an even offset. Width 9: row 1 white 9 (10100), one code
    // byte and a filler byte; row 2 white 0 (00110101), black 9 (000100).
    TCCITTMHDecoder word(0, false, 9, true);
    Bytes packed = Bits("10100"
                        "000"
                        "00000000"
                        "00110101"
                        "000100");
    EXPECT_EQ(Decode(word, packed, 4).out, (Bytes {0x00, 0x00, 0xFF, 0x80}));
    // Reversed bit order.
    TCCITTMHDecoder reversed(0, true, 16, false);
    Bytes rev = Bits("10011"
                     "000101");
    for (auto& b : rev) {
        uint8_t r = 0;
        for (int i = 0; i < 8; ++i)
            if (b & (1 << i)) r |= uint8_t(0x80 >> i);
        b = r;
    }
    EXPECT_EQ(Decode(reversed, rev, 2).out, (Bytes {0x00, 0xFF}));
    // A make-up code plus a terminating code: white 64+1, black 7 on width 72.
    TCCITTMHDecoder wide(0, false, 72, false);
    Bytes out = Decode(wide,
                       Bits("11011"
                            "000111"
                            "00011"),
                       9)
                    .out;
    EXPECT_EQ(out, (Bytes {0, 0, 0, 0, 0, 0, 0, 0, 0x7F}));
}

TEST(Decoders, Fax3FillBitsDecodeLikeNoFill)
{
    const std::string eol = "000000000001";
    const std::string line1 = "10011"
                              "000101";  // white 8, black 8
    const std::string line2 = "0111"
                              "11"
                              "1011"
                              "000101";  // white 2, black 2, white 4, black 8
    // Without fill: EOL line EOL line.
    std::string plain = eol + line1 + eol + line2;
    // With fill: zeros before each EOL so that it ends on a byte boundary.
    std::string filled;
    for (const std::string& l : {line1, line2}) {
        std::string e = eol;
        while ((filled.size() + e.size()) % 8) e = "0" + e;
        filled += e + l;
    }
    TCCITTFax3Decoder a(0, false, 16, false), b(0, false, 16, false);
    Bytes x = Decode(a, Bits(plain), 4).out, y = Decode(b, Bits(filled), 4).out;
    EXPECT_EQ(x, y);
    EXPECT_EQ(x[0], 0x00);
    EXPECT_EQ(x[1], 0xFF);
    EXPECT_EQ(x[2], 0x30);
}

TEST(Decoders, Deflate)
{
    Bytes raw(1000);
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = uint8_t(i * 7);
    uLongf size = compressBound(uLong(raw.size()));
    Bytes packed(size);
    ASSERT_EQ(compress(packed.data(), &size, raw.data(), uLong(raw.size())), Z_OK);
    packed.resize(size);
    TLZ77Decoder d(Z_PARTIAL_FLUSH, true);
    d.BeginUnpack();
    EXPECT_EQ(Decode(d, packed, raw.size()).out, raw);
    // A second strip with the same decoder is an independent stream.
    EXPECT_EQ(Decode(d, packed, raw.size()).out, raw);
    // A strip cut short leaves the rest of the buffer zeroed.
    Bytes cut(packed.begin(), packed.begin() + long(packed.size() / 3));
    Bytes out = Decode(d, cut, raw.size()).out;
    EXPECT_EQ(out.back(), 0);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 10, raw.begin()));
    d.EndUnpack();
}

// Strips as whole zlib streams give what one call of zlib's own inflate
// gives, whatever their header, length or damage, the rest of the target
// zeroed.
TEST(Decoders, DeflateStripsMatchInflate)
{
    Bytes raw(5000);
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = uint8_t(i % 251 < 100 ? i * 7 : i / 13);
    uLongf size = compressBound(uLong(raw.size()));
    Bytes packed(size);
    ASSERT_EQ(compress(packed.data(), &size, raw.data(), uLong(raw.size())), Z_OK);
    packed.resize(size);
    auto inflateOnce = [](const Bytes& in, size_t outSize) {
        z_stream z {};
        EXPECT_EQ(inflateInit(&z), Z_OK);
        Bytes out(outSize, 0);
        z.next_in = const_cast<Bytef*>(in.data());
        z.avail_in = uInt(in.size());
        z.next_out = out.data();
        z.avail_out = uInt(out.size());
        inflate(&z, Z_PARTIAL_FLUSH);
        inflateEnd(&z);
        return out;
    };
    std::vector<Bytes> cases {packed, {}, {0x78}, {0x78, 0x9C}, Bytes(packed.begin(), packed.end() - 4)};
    for (size_t cut : {3, 10, 100, 500}) cases.push_back(Bytes(packed.begin(), packed.begin() + long(cut)));
    Bytes junk = packed;
    junk.insert(junk.end(), {1, 2, 3, 4, 5});
    cases.push_back(junk);
    for (auto [at, value] : std::initializer_list<std::pair<size_t, uint8_t>> {
             {0, 0x79}, {0, 0x88}, {1, 0x9D}, {1, 0xBB}, {20, 0xFF}, {size_t(size - 2), 0}}) {
        Bytes b = packed;
        b[at] = value;
        cases.push_back(b);
    }
    // A header asking for a preset dictionary (check value kept valid).
    cases.push_back({0x78, 0xBB, 0, 0, 0, 1, 3, 0});
    TLZ77Decoder d(Z_PARTIAL_FLUSH, true);
    d.BeginUnpack();
    for (size_t k = 0; k < cases.size(); ++k)
        for (size_t outSize : {raw.size(), raw.size() / 2, raw.size() + 7})
            EXPECT_EQ(Decode(d, cases[k], outSize).out, inflateOnce(cases[k], outSize))
                << "case " << k << ", " << outSize;
    d.EndUnpack();
}

TEST(Decoders, ThunderScan)
{
    TThunderDecoder t(6);
    // 0xC7: value 7; 0x03: three more 7s; 0x47 (two-bit deltas 0, +1, -1):
    // 7, 8, and a third pixel cut at the row's 6 pixels.
    EXPECT_EQ(Decode(t, {0xC7, 0x03, 0x47}, 3).out, (Bytes {0x77, 0x77, 0x78}));
    // Three-bit deltas (10 001 101: +1, -3) from 0, and a new row starting at 0.
    TThunderDecoder u(2);
    EXPECT_EQ(Decode(u, {0x8D, 0x41}, 2).out, (Bytes {0x1E, 0x00}));
}

TEST(Decoders, GarbageStaysInBounds)
{
    // Random data through every decoder with exact-size buffers: nothing
    // may be read or written outside them (AddressSanitizer checks this).
    uint32_t seed = 12345;
    auto next = [&] {
        seed = seed * 1103515245 + 12345;
        return uint8_t(seed >> 16);
    };
    for (int round = 0; round < 200; ++round) {
        Bytes packed(size_t(next()) + 1);
        for (auto& b : packed) b = next();
        size_t outSize = size_t(next()) * 3 + 3;
        TPackbitsRLEDecoder a;
        TPCXRLEDecoder b;
        TSGIRLEDecoder c(8), c16(16);
        TRLADecoder d;
        TPSPRLEDecoder e;
        TCUTRLEDecoder f;
        TTargaRLEDecoder g(24);
        TTIFFLZWDecoder h;
        TCCITTFax3Decoder i(0, false, 24, false);
        TCCITTMHDecoder j(0, true, 24, true);
        TThunderDecoder k(6);
        TLZ77Decoder l(Z_PARTIAL_FLUSH, true);
        l.BeginUnpack();
        for (TDecoder* dec : std::initializer_list<TDecoder*> {&a, &b, &c, &d, &e, &f, &h, &i, &j, &k, &l})
            Decode(*dec, packed, outSize);
        Decode(c16, packed, outSize, int32_t(outSize / 2));
        Decode(g, packed, outSize, int32_t(outSize / 3));
        l.EndUnpack();
    }
}

}  // namespace
