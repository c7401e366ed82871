/*
 * Tests TColorManager by configuring a fresh manager from a ConvSetup, sending one row through
 * TransformRow and comparing bytes, with the target pre-filled so that bytes the conversion leaves
 * alone stay visible. Other tests read the default gamma table, check the exceptions and messages
 * for bad depths, sample counts, scheme pairs and subsampling, map target bits and samples to a
 * pixel encoding, and build grey and colour palettes with depth remapping.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "base/exceptions.h"
#include "readers/color/colormanager.h"

namespace {

// Settings for one conversion; both flag sets default to 0, so most cases list only schemes, bits
// and sample counts.
struct ConvSetup {
    TPixelScheme source, target;
    unsigned sourceBits, targetBits, sourceSamples, targetSamples;
    TSampleFlags sourceFlags = 0, targetFlags = 0;
};

void Configure(TColorManager& cm, const ConvSetup& s)
{
    // Schemes are set before sample counts because a sample count is checked against the scheme,
    // as the Errors test shows with five samples.
    cm.SetSourceScheme(s.source);
    cm.SetTargetScheme(s.target);
    cm.SetSourceBits(s.sourceBits);
    cm.SetTargetBits(s.targetBits);
    cm.SetSourceSamples(s.sourceSamples);
    cm.SetTargetSamples(s.targetSamples);
    cm.SourceFlags = s.sourceFlags;
    cm.TargetFlags = s.targetFlags;
}

// One row through a fresh manager; the target starts filled with 0xEE so
// that untouched bytes show.
std::vector<uint8_t> Convert(const ConvSetup& s, std::vector<uint8_t> src, uint32_t count, size_t targetBytes,
                             uint8_t mask = 0xFF)
{
    TColorManager cm;
    Configure(cm, s);
    // 0xEE marks bytes the conversion leaves alone, such as a kept alpha byte or the low nibble
    // after an odd number of 4-bit pixels.
    std::vector<uint8_t> dst(targetBytes, 0xEE);
    cm.TransformRow(src.data(), dst.data(), count, mask);
    return dst;
}

using Bytes = std::vector<uint8_t>;

// With mask 0xAA and nine pixels the mask wraps after eight, so pixel 8 is converted again and
// takes the fifth source byte.
TEST(ColorManager, RowConversions)
{
    struct Case {
        const char* name;
        ConvSetup setup;
        Bytes source;
        uint32_t count;
        Bytes expected;
        uint8_t mask = 0xFF;
    };
    // Worked numbers: 4-bit 0xF1 0x80 holds 15, 1, 8, each times 17 giving 255, 17, 136; 2-bit
    // 0x1B holds 0, 1, 2, 3, each times 5 giving 0x05 0xAF; 8-bit to 4-bit packs F, 1, 8 high
    // nibble first, the last low nibble keeping 0xE from the fill; 16-bit 0x8000 scales to 32768 *
    // 255 / 65535 = 127.
    const Case cases[] = {
        // A mask of 0xAA converts pixels 0, 2, 4, ... from consecutive source
        // pixels and leaves the others alone.
        {"mask 0xAA", {psGray, psGray, 8, 8, 1, 1}, {1, 2, 3, 4, 5}, 9, {1, 0xEE, 2, 0xEE, 3, 0xEE, 4, 0xEE, 5}, 0xAA},
        {"4-bit grey to 8", {psGray, psGray, 4, 8, 1, 1}, {0xF1, 0x80}, 3, {255, 17, 136}},
        {"1-bit grey to 8", {psGray, psGray, 1, 8, 1, 1}, {0xA0}, 3, {255, 0, 255}},
        {"8-bit index to 4", {psIndexed, psIndexed, 8, 4, 1, 1}, {0xFF, 0x11, 0x88}, 3, {0xF1, 0x8E}},
        {"2-bit index widened to 4", {psIndexed, psIndexed, 2, 4, 1, 1}, {0x1B}, 4, {0x05, 0xAF}},
        {"16-bit grey, byte-swapped, to 8",
         {psGray, psGray, 16, 8, 1, 1, sfByteSwap},
         {0xFF, 0xFF, 0x80, 0x00},
         2,
         {255, 127}},
        {"16-bit index to 8", {psIndexed, psIndexed, 16, 8, 1, 1}, {0x01, 0x01, 0xFF, 0xFF}, 2, {1, 255}},
        {"RGB to BGR", {psRGB, psBGR, 8, 8, 3, 3}, {1, 2, 3, 4, 5, 6}, 2, {3, 2, 1, 6, 5, 4}},
        // Target alpha: bytes 0..2 written, byte 3 kept.
        {"RGB to BGRA keeps alpha byte",
         {psRGB, psBGRA, 8, 8, 3, 4},
         {1, 2, 3, 4, 5, 6},
         2,
         {3, 2, 1, 0xEE, 6, 5, 4, 0xEE}},
        {"RGBA to BGR drops alpha", {psRGBA, psBGR, 8, 8, 4, 3}, {1, 2, 3, 9, 4, 5, 6, 9}, 2, {3, 2, 1, 6, 5, 4}},
        {"RGBA to BGRA", {psRGBA, psBGRA, 8, 8, 4, 4}, {1, 2, 3, 9}, 1, {3, 2, 1, 9}},
        {"16-bit big-endian RGB to BGR",
         {psRGB, psBGR, 16, 8, 3, 3, sfByteSwap},
         {0xFF, 0xFF, 0x80, 0x00, 0, 0x10},
         1,
         {0, 127, 255}},
        {"BGR to BGR", {psBGR, psBGR, 8, 8, 3, 3}, {1, 2, 3}, 1, {1, 2, 3}},
        {"CMYK black", {psCMYK, psBGR, 8, 8, 4, 3}, {0, 0, 0, 255}, 1, {0, 0, 0}},
        {"CMYK white", {psCMYK, psBGR, 8, 8, 4, 3}, {0, 0, 0, 0}, 1, {255, 255, 255}},
        {"CMYK cyan", {psCMYK, psBGR, 8, 8, 4, 3}, {255, 0, 0, 0}, 1, {255, 255, 0}},
        {"CMYK mixed",
         {psCMYK, psBGR, 8, 8, 4, 3},
         {100, 50, 200, 30},
         1,
         {255 - (200 + 30 - 200 * 30 / 255), 255 - (50 + 30 - 50 * 30 / 255), 255 - (100 + 30 - 100 * 30 / 255)}},
        {"Lab black", {psCIELab, psBGR, 8, 8, 3, 3, sfLabL255}, {0, 0, 0}, 1, {0, 0, 0}},
        {"YCbCr grey", {psYCbCr, psBGR, 8, 8, 3, 3}, {128, 128, 128}, 1, {128, 128, 128}},
    };
    // CMYK mixed traces as 255 - (Y + K - Y*K/255) per channel, with blue from yellow: 200 + 30 -
    // 23 = 207, so blue is 48.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Convert(c.setup, c.source, c.count, c.expected.size(), c.mask), c.expected);
    }
}

// L 255 under sfLabL255 and L 100 with chroma 128 under sfLabChroma128 are both checked only
// against a floor of 250 per channel, not an exact value.
TEST(ColorManager, LabWhiteIsNearWhite)
{
    Bytes out = Convert({psCIELab, psBGR, 8, 8, 3, 3, sfLabL255}, {255, 0, 0}, 1, 3);
    for (uint8_t v : out) EXPECT_GE(v, 250);
    out = Convert({psCIELab, psRGB, 8, 8, 3, 3, sfLabChroma128}, {100, 128, 128}, 1, 3);
    for (uint8_t v : out) EXPECT_GE(v, 250);
}

// The planar form takes one pointer per component and the plane count; pixel 0 has red 1, green 3,
// blue 5 and comes out as 5, 3, 1 in BGR order.
TEST(ColorManager, PlanarRowsReadOnePlanePerComponent)
{
    TColorManager cm;
    Configure(cm, {psRGB, psBGR, 8, 8, 3, 3});
    Bytes r {1, 2}, g {3, 4}, b {5, 6};
    const void* planes[3] = {r.data(), g.data(), b.data()};
    Bytes dst(6);
    cm.TransformRow(planes, 3, dst.data(), 2);
    EXPECT_EQ(dst, (Bytes {5, 3, 1, 6, 4, 2}));
}

TEST(ColorManager, GammaTable)
{
    TColorManager cm;
    // Entry i is (i/255) raised to 1/2.2, the exponent computed in float, then rounded: 128 gives
    // about 0.731 * 255, stored as 186.
    const uint8_t* g = cm.GammaTable();
    for (int i : {0, 1, 64, 128, 200, 255})
        EXPECT_EQ(g[i], uint8_t(std::nearbyint(std::pow(i / 255.0, double(1.0f / 2.2f)) * 255))) << i;
    // With the target's gamma flag, colour samples pass the table.
    Configure(cm, {psRGB, psBGR, 8, 8, 3, 3, 0, sfGamma});
    Bytes dst(3);
    Bytes src {64, 128, 200};
    // The target is BGR, so the table values come out in reverse of the source order.
    cm.TransformRow(src.data(), dst.data(), 1);
    EXPECT_EQ(dst, (Bytes {g[200], g[128], g[64]}));
    // Non-positive gammas fall back to 1.0 and 2.2.
    TColorManager other;
    other.SetGammaValues(0, -1);
    EXPECT_EQ(std::memcmp(other.GammaTable(), g, 256), 0);
}

TEST(ColorManager, Errors)
{
    TColorManager cm;
    cm.SetTargetBits(4);
    try {
        cm.SetTargetBits(0);
        FAIL();
    } catch (const EColorConversionError& e) {
        EXPECT_STREQ(e.what(), "Color depth is invalid. Bits per sample must be 1, 2, 4, 8 or 16.");
    }
    // A refused depth leaves the value set before it, so TargetBits still reads 4.
    EXPECT_EQ(cm.TargetBits(), 4);
    EXPECT_THROW(cm.SetSourceBits(17), EColorConversionError);
    try {
        cm.SetSourceSamples(5);
        FAIL();
    } catch (const EColorConversionError& e) {
        EXPECT_STREQ(e.what(), "Sample count per pixel does not correspond to the given color scheme.");
    }

    // A fresh manager per setup converts one pixel in place in a 16-byte buffer; Configure sits
    // outside the try, so these pairs are refused only when TransformRow runs, not when the
    // setters are called.
    auto message = [](const ConvSetup& s) -> std::string {
        TColorManager m;
        Configure(m, s);
        Bytes buf(16);
        try {
            m.TransformRow(buf.data(), buf.data(), 1);
        } catch (const EColorConversionError& e) {
            return e.what();
        }
        return "";
    };
    EXPECT_EQ(message({psIndexed, psBGR, 8, 8, 1, 3}),
              "Conversion between indexed and non-indexed pixel formats is not supported.");
    // Grey against RGB gives the same indexed/non-indexed message, while CMY and unknown sources
    // fail with the no-method message.
    EXPECT_EQ(message({psRGB, psGray, 8, 8, 3, 1}),
              "Conversion between indexed and non-indexed pixel formats is not supported.");
    EXPECT_EQ(message({psCMY, psBGR, 8, 8, 3, 3}), "Color conversion failed. Could not find a proper method.");
    EXPECT_EQ(message({psUnknown, psBGR, 8, 8, 3, 3}), "Color conversion failed. Could not find a proper method.");

    float k[3] = {0.299f, 0.587f, 0.114f};
    EXPECT_THROW(cm.SetChromaParameters(k, 3, 3, 1), EColorConversionError);
    try {
        cm.SetChromaParameters(k, 3, 1, 2);
        FAIL();
    } catch (const EColorConversionError& e) {
        EXPECT_STREQ(e.what(), "Vertical subsampling value must be <= horizontal subsampling value.");
    }
    // Only this accepted call is read back by the getters: horizontal 2, vertical 1.
    cm.SetChromaParameters(k, 1, 2, 1);
    EXPECT_EQ(cm.HorizontalSubsampling(), 2);
    EXPECT_EQ(cm.VerticalSubsampling(), 1);
}

TEST(ColorManager, PixelEncodingFor)
{
    struct Case {
        unsigned bits, samples;
        TPixelEncoding expected;
    } cases[] = {{1, 1, pe1Bit},   {2, 1, pe4Bit},  {4, 1, pe4Bit},   {5, 1, peCustom},
                 {8, 1, pe8Bit},   {16, 1, pe8Bit}, {5, 3, pe15Bit},  {8, 3, pe24Bit},
                 {16, 3, pe24Bit}, {8, 4, pe32Bit}, {4, 4, peCustom}, {8, 2, peCustom}};
    // 2-bit grey shares pe4Bit, 16-bit samples map to the 8-bit encodings, 5 bits by 3 samples is
    // pe15Bit, and combinations with no fixed layout, like 4 x 4 or 8 x 2, are peCustom.
    for (const Case& c : cases) {
        TColorManager cm;
        cm.SetTargetBits(c.bits);
        cm.SetTargetSamples(c.samples);
        EXPECT_EQ(cm.PixelEncodingFor(1), c.expected) << c.bits << "x" << c.samples;
    }
}

TEST(ColorManager, Palettes)
{
    TColorManager cm;
    cm.SetTargetBits(8);
    cm.SetTargetSamples(1);
    // With false the ramp rises, entry i holding i in every channel; with true at 1 bit it is
    // inverted, so entry 0 is white.
    TPalette grey = cm.BuildGrayPalette(false);
    ASSERT_EQ(grey.size(), 256u);
    EXPECT_EQ(grey[0].Red, 0);
    EXPECT_EQ(grey[200].Green, 200);
    EXPECT_EQ(grey[255].Blue, 255);
    cm.SetTargetBits(1);
    TPalette bw = cm.BuildGrayPalette(true);
    ASSERT_EQ(bw.size(), 2u);
    EXPECT_EQ(bw[0].Red, 255);
    EXPECT_EQ(bw[1].Red, 0);

    // 8-bit triples, blue first, and quads that skip their fourth byte.
    cm.SetSourceBits(8);
    cm.SetTargetBits(8);
    Bytes quads {10, 20, 30, 99, 40, 50, 60, 99};
    // plQuad8 reads four bytes per entry, so entry 1 starts at byte 4 and takes 40, 50, 60 as
    // blue, green, red.
    TPalette q = cm.BuildColorPalette(quads.data(), plQuad8, 2, true);
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[1].Blue, 40);
    EXPECT_EQ(q[1].Green, 50);
    EXPECT_EQ(q[1].Red, 60);

    // 16-bit planes, swapped for a big-endian source, scaled v * 255 / 65535,
    // and remapped from 2-bit to 4-bit indices: entry i is old entry i*3/15.
    cm.SetSourceBits(2);
    cm.SetTargetBits(4);
    cm.SourceFlags = sfByteSwap;
    std::vector<uint16_t> r {0x0000, 0x00FF, 0x0080, 0xFFFF}, g(4, 0), b(4, 0);
    const void* planes[3] = {r.data(), g.data(), b.data()};
    // Entry 5 maps to old entry 1, whose 0x00FF swaps to 0xFF00 and scales to 254; entry 10 maps
    // to old entry 2, whose 0x0080 swaps to 0x8000 and gives 127.
    TPalette p = cm.BuildColorPalette(planes, 3, plPlanarTriple16, 4, false);
    ASSERT_EQ(p.size(), 16u);
    EXPECT_EQ(p[0].Red, 0);
    EXPECT_EQ(p[5].Red, 0xFF00 * 255 / 65535);
    EXPECT_EQ(p[10].Red, 0x8000 * 255 / 65535);
    EXPECT_EQ(p[15].Red, 255);
}

}  // namespace
