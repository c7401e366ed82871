#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "base/streams.h"
#include "codecs/gif/lzw.h"
#include "gifhelpers.h"

using namespace gif_test;

namespace {
std::vector<uint8_t> Encode(const std::vector<uint8_t>& pixels, int w, int h, int bits, int colors,
                            bool interlace = false, uint8_t kind = ekLZW)
{
    TMemoryStream s;
    CreateGIFEncoder(kind)->Encode(s, bits, colors, pixels.data(), interlace, h, w);
    return s.Data();
}

std::vector<uint8_t> Decode(const std::vector<uint8_t>& data, int w, int h, bool interlace = false,
                            std::vector<std::string>* warnings = nullptr, uint8_t fill = 0)
{
    TMemoryStream s(data.data(), data.size());
    std::vector<uint8_t> out(size_t(w) * h, fill);
    DecodeGIFImageData(s, out.data(), w, h, interlace, [&](const std::string& m) {
        if (warnings) warnings->push_back(m);
    });
    EXPECT_EQ(s.Position(), s.Size()) << "decoder stops after the block terminator";
    return out;
}
}  // namespace

TEST(LzwEncoder, OnePixelFramesAreByteExact)
{
    EXPECT_EQ(Encode({0}, 1, 1, 1, 2), (std::vector<uint8_t> {0x02, 0x02, 0x44, 0x01, 0x00}));
    // clear (4), pixel 1, end (5) in 3-bit codes from the low bit: 100 001 101.
    EXPECT_EQ(Encode({1}, 1, 1, 1, 2), (std::vector<uint8_t> {0x02, 0x02, 0x4C, 0x01, 0x00}));
    // No pixels: the end code alone.
    EXPECT_EQ(Encode({}, 0, 0, 1, 2), (std::vector<uint8_t> {0x02, 0x01, 0x05, 0x00}));
}

TEST(LzwEncoder, EightBitTableStartsWithNineBitClearAndEndsWithEndCode)
{
    auto pixels = Noise(64, 7);
    auto data = Encode(pixels, 8, 8, 8, 256);
    ASSERT_EQ(data[0], 8);
    size_t pos = 1;
    auto trace = TraceCodes(8, Unblock(data, pos));
    ASSERT_GE(trace.codes.size(), 3u);
    EXPECT_EQ(trace.codes.front().code, 256);
    EXPECT_EQ(trace.codes.front().width, 9);
    EXPECT_EQ(trace.codes.back().code, 257);
    EXPECT_EQ(pos, data.size());
}

TEST(LzwEncoder, FullTableClearsAt4095InTwelveBits)
{
    // Noise of 256 colours misses nearly every time: the table fills fast.
    const int w = 200, h = 100;
    auto pixels = Noise(size_t(w) * h, 99);
    auto data = Encode(pixels, w, h, 8, 256);
    size_t pos = 1;
    auto trace = TraceCodes(8, Unblock(data, pos));
    int clears = 0;
    for (size_t i = 1; i < trace.codes.size(); ++i) {
        if (trace.codes[i].code != 256) continue;
        ++clears;
        EXPECT_EQ(trace.codes[i].width, 12);
        // Codes up to 4094 are assigned, 4095 never: a decoder, one entry
        // behind the encoder, has 4095 as its next free code at the clear.
        EXPECT_EQ(trace.nextFree[i], 4095);
        ASSERT_LT(i + 1, trace.codes.size());
        EXPECT_EQ(trace.codes[i + 1].width, 9);
    }
    EXPECT_GE(clears, 1);
    EXPECT_EQ(Decode(data, w, h), pixels);
}

TEST(LzwEncoder, RoundTripsEveryCodeSizeAndInterlace)
{
    for (int bits = 1; bits <= 8; ++bits) {
        for (bool interlace : {false, true}) {
            for (uint8_t kind : {uint8_t(ekLZW), uint8_t(ekRunLength)}) {
                const int w = 37, h = 23, colors = 1 << bits;
                auto pixels = Noise(size_t(w) * h, uint32_t(bits * 31 + interlace));
                // Runs as well as noise, so the table gets long strings.
                for (size_t i = 0; i < pixels.size(); ++i)
                    pixels[i] = uint8_t((i / 50 % 3 == 0 ? 0 : pixels[i]) % colors);
                auto data = Encode(pixels, w, h, bits, colors, interlace, kind);
                EXPECT_EQ(data[0], std::max(bits, 2));
                EXPECT_EQ(Decode(data, w, h, interlace), pixels) << bits << " " << interlace << " " << int(kind);
            }
        }
    }
}

TEST(LzwEncoder, InterlacedFeedOrder)
{
    // Decoding the interlaced data as plain rows shows the feed order.
    EXPECT_EQ(Decode(Encode({0, 1, 2}, 1, 3, 2, 4, true), 1, 3), (std::vector<uint8_t> {0, 2, 1}));
    EXPECT_EQ(Decode(Encode({3}, 1, 1, 2, 4, true), 1, 1), (std::vector<uint8_t> {3}));
    std::vector<uint8_t> rows(10);
    for (int i = 0; i < 10; ++i) rows[size_t(i)] = uint8_t(i);
    EXPECT_EQ(Decode(Encode(rows, 1, 10, 4, 16, true), 1, 10), (std::vector<uint8_t> {0, 8, 4, 2, 6, 1, 3, 5, 7, 9}));
}

TEST(LzwEncoder, PixelOutsideTableRaises)
{
    TMemoryStream s;
    std::vector<uint8_t> px {0, 1, 2, 3};
    try {
        TLZWEncoder().Encode(s, 2, 3, px.data(), false, 2, 2);
        FAIL();
    } catch (const GIFException& e) {
        EXPECT_STREQ(e.what(), "Color not in color table");
    }
    EXPECT_GT(s.Size(), 0) << "bytes written before the error stay";
}

TEST(LzwEncoder, SubBlockWriterPacks255ByteBlocks)
{
    for (size_t n : {size_t(1), size_t(254), size_t(255), size_t(256), size_t(510), size_t(511)}) {
        TMemoryStream s;
        {
            TGIFWriter w(s);
            for (size_t i = 0; i < n; ++i) w.PutByte(uint8_t(i));
        }
        std::vector<uint8_t> expect;
        for (size_t i = 0; i < n; i += 255) {
            size_t len = std::min<size_t>(255, n - i);
            expect.push_back(uint8_t(len));
            for (size_t k = i; k < i + len; ++k) expect.push_back(uint8_t(k));
        }
        EXPECT_EQ(s.Data(), expect) << n;  // no empty block after a full one
    }
    TMemoryStream s;
    TGIFWriter w(s);
    uint8_t b;
    EXPECT_THROW(w.Read(&b, 1), GIFException);
    EXPECT_THROW(w.Seek(0, TSeekOrigin::Begin), GIFException);
}

TEST(LzwDecoder, HandMadeCodeStreams)
{
    struct Case {
        const char* name;
        std::vector<Code> codes;
        std::vector<uint8_t> pixels;
    };
    // Code size 2: clear 4, end 5, first free 6, width 3 until next free 8.
    const std::vector<Case> cases = {
        {"no leading clear", {{1, 3}, {2, 3}, {5, 3}}, {1, 2, 0, 0}},
        {"code equal to next free (KwKwK)", {{4, 3}, {1, 3}, {6, 3}, {5, 3}}, {1, 1, 1, 0}},
        {"clear codes in a row", {{4, 3}, {4, 3}, {3, 3}, {2, 3}, {5, 3}}, {3, 2, 0, 0}},
        {"data end before the last pixels keeps the fill", {{4, 3}, {1, 3}}, {1, 0, 0, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(Decode(PackCodes(2, c.codes), 2, 2), c.pixels) << c.name;
    // Pixels past the decoded ones keep the fill value (a transparent index).
    EXPECT_EQ(Decode(PackCodes(2, {{4, 3}, {1, 3}, {5, 3}}), 2, 2, false, nullptr, 3),
              (std::vector<uint8_t> {1, 3, 3, 3}));
}

TEST(LzwDecoder, SelfReferringEntryRaises)
{
    // Code size 3: clear 8, first free 10. Codes beyond the next free one
    // make entry 11 point to itself; using it must not loop.
    auto data = PackCodes(3, {{8, 4}, {0, 4}, {11, 4}, {12, 4}, {11, 4}, {9, 4}});
    try {
        Decode(data, 64, 1);
        FAIL();
    } catch (const GIFException& e) {
        EXPECT_STREQ(e.what(), "Circular decoder table entry");
    }
}

TEST(LzwDecoder, BrokenDataWarnsAndStaysInBounds)
{
    // A sub-block longer than the stream.
    std::vector<uint8_t> data {2, 10, 0x44};
    std::vector<std::string> warnings;
    auto px = Decode(data, 3, 3, false, &warnings);
    EXPECT_EQ(px[0], 0);
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), "Premature end of data"), warnings.end());
    // Junk after the pixels is skipped up to the terminator.
    auto good = Encode({1, 2, 3, 0}, 2, 2, 2, 4);
    good.insert(good.end() - 1, {3, 0xAA, 0xBB, 0xCC});
    EXPECT_EQ(Decode(good, 2, 2), (std::vector<uint8_t> {1, 2, 3, 0}));
    // A code size beyond the 4096-entry tables leaves the frame filled.
    EXPECT_EQ(Decode({12, 2, 0xFF, 0xFF, 0}, 2, 1, false, nullptr, 7), (std::vector<uint8_t> {7, 7}));
}
