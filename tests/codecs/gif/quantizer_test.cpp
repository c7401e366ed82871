#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/exceptions.h"
#include "codecs/gif/quantizer.h"
#include "gifhelpers.h"

using namespace gif_test;

namespace {
uint32_t InterleavedKey(const TPaletteEntry& e)
{
    uint32_t k = 0;
    for (int bit = 7; bit >= 0; --bit)
        k = k << 3 | ((e.Red >> bit) & 1) << 2 | ((e.Green >> bit) & 1) << 1 | ((e.Blue >> bit) & 1);
    return k;
}

// A lookup that answers with scripted colours and records what it was asked.
class ScriptedLookup : public TColorLookup {
public:
    explicit ScriptedLookup(std::vector<int> errors) : errors_(std::move(errors)) { entryCount_ = 1; }
    // Each call returns the asked grey minus the next scripted error (0 when
    // the script has run out).
    uint8_t MapColor(uint8_t r, uint8_t, uint8_t, uint8_t& outR, uint8_t& outG, uint8_t& outB) override
    {
        asked.push_back(r);
        int e = calls_ < errors_.size() ? errors_[calls_] : 0;
        ++calls_;
        outR = outG = outB = uint8_t(r - e);
        return 0;
    }
    std::vector<int> asked;

private:
    std::vector<int> errors_;
    size_t calls_ = 0;
};

// Runs a ditherer over a grey image (rows from the top, the ditherer's own
// column order) and returns the greys the lookup was asked for, in order.
std::vector<int> DitherGrey(TDitherEngine& d, const std::vector<std::vector<uint8_t>>& rows)
{
    std::vector<int> order;
    uint8_t r, g, b;
    const int w = int(rows[0].size());
    for (const auto& row : rows) {
        for (int x = d.Column(); x >= 0 && x < w; x = d.Column()) {
            order.push_back(x);
            d.DitherPixel(row[size_t(x)], row[size_t(x)], row[size_t(x)], r, g, b);
        }
        d.EndRow();
    }
    return order;
}

std::vector<TPaletteEntry> PaletteOf(const TBitmap& bmp)
{
    return PaletteFromQuads(bmp.Image().ColorTable);
}
}  // namespace

TEST(Octree, FewColorsKeepExactlyThemInInterleavedOrder)
{
    const std::vector<TPaletteEntry> colors = {{200, 10, 10}, {0, 0, 255}, {1, 2, 3}, {128, 128, 128}, {127, 255, 0}};
    std::vector<uint8_t> rgb;
    for (int rep = 0; rep < 3; ++rep)
        for (auto& c : colors) rgb.insert(rgb.end(), {c.Red, c.Green, c.Blue});
    TBitmap bmp;
    FillRgb(bmp, 5, 3, rgb);
    TGIFPalette pal = BuildOctreePalette(bmp, 256, 8, false);
    ASSERT_EQ(pal.size(), 256u);
    auto sorted = colors;
    std::sort(sorted.begin(), sorted.end(),
              [](const TPaletteEntry& a, const TPaletteEntry& b) { return InterleavedKey(a) < InterleavedKey(b); });
    EXPECT_EQ(std::vector<TPaletteEntry>(pal.begin(), pal.begin() + 5), sorted);
    for (size_t i = 5; i < pal.size(); ++i) EXPECT_EQ(pal[i], (TPaletteEntry {0, 0, 0}));
}

TEST(Octree, OverflowMergesDeepestMostRecentNode)
{
    // Limit 2: the third colour makes two reductions. The newest level-7
    // node (the lone (200,200,200)) goes first and frees nothing; then the
    // older one merges (10,0,0) and (11,0,0) into their truncated mean.
    TColorQuantizer q(2, 8);
    q.AddColor(10, 0, 0);
    q.AddColor(11, 0, 0);
    q.AddColor(200, 200, 200);
    EXPECT_EQ(q.LeafCount(), 2);
    EXPECT_EQ(q.LeafColors(), (std::vector<TPaletteEntry> {{10, 0, 0}, {200, 200, 200}}));
    // Weighted by pixel count: two of (13,0,0) and one of (10,0,0) give 12.
    TColorQuantizer w(1, 8);
    w.AddColor(13, 0, 0);
    w.AddColor(13, 0, 0);
    w.AddColor(10, 0, 0);
    EXPECT_EQ(w.LeafColors(), (std::vector<TPaletteEntry> {{12, 0, 0}}));
}

TEST(Octree, TwoHundredFiftySeventhColorMergesTheNewestLevelSevenNode)
{
    // (2k, 0, 0) and (2k + 1, 0, 0) share a level-7 node; the one of 254 and
    // 255 is the newest. (0, 0, 1) joins the node of (0, 0, 0), so the 257th
    // leaf makes that newest node merge into (254, 0, 0).
    std::vector<uint8_t> rgb;
    for (int i = 0; i < 256; ++i) rgb.insert(rgb.end(), {uint8_t(i), 0, 0});
    rgb.insert(rgb.end(), {0, 0, 1});
    TBitmap bmp;
    FillRgb(bmp, 257, 1, rgb);
    TGIFPalette pal = BuildOctreePalette(bmp, 256, 8, false);
    std::vector<TPaletteEntry> expect;
    for (int i = 0; i < 254; ++i) expect.push_back({uint8_t(i), 0, 0});
    expect.push_back({254, 0, 0});
    expect.push_back({0, 0, 1});
    std::sort(expect.begin(), expect.end(),
              [](const TPaletteEntry& a, const TPaletteEntry& b) { return InterleavedKey(a) < InterleavedKey(b); });
    EXPECT_EQ(pal, expect);
}

TEST(Octree, SystemColorsFrameThePalette)
{
    TBitmap bmp;
    FillRgb(bmp, 8, 8, Noise(8 * 8 * 3, 3));
    TGIFPalette pal = BuildOctreePalette(bmp, 256, 8, true);
    auto sys = PaletteFromQuads(TBitmap::SystemPalette20());
    ASSERT_EQ(pal.size(), 256u);
    ASSERT_EQ(sys.size(), 20u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(pal[size_t(i)], sys[size_t(i)]);
        EXPECT_EQ(pal[size_t(246 + i)], sys[size_t(10 + i)]);
    }
}

TEST(ColorLookups, FastLookupCachesTheFirstAnswerOfEachCell)
{
    // Two entries in one 15-bit cell: the lower index wins even for an exact
    // match of the other.
    TFastColorLookup same({{0, 0, 0}, {7, 7, 7}});
    uint8_t r, g, b;
    EXPECT_EQ(same.MapColor(7, 7, 7, r, g, b), 0);
    EXPECT_EQ(r, 0);
    // The first colour that reaches an empty cell decides the whole cell.
    TGIFPalette pal = {{0, 0, 0}, {16, 16, 16}};
    TFastColorLookup a(pal), c(pal);
    EXPECT_EQ(a.MapColor(8, 8, 8, r, g, b), 0);  // a tie: the lower index
    EXPECT_EQ(a.MapColor(9, 9, 9, r, g, b), 0);  // cached, though 16 is nearer
    EXPECT_EQ(c.MapColor(9, 9, 9, r, g, b), 1);
    EXPECT_EQ(c.MapColor(8, 8, 8, r, g, b), 1);
    EXPECT_EQ(r, 16);
    TFastColorLookup empty({});
    EXPECT_EQ(empty.EntryCount(), 0);
}

TEST(ColorLookups, FixedLookups)
{
    uint8_t r, g, b;
    TNetscapeColorLookup cube;
    struct {
        uint8_t in;
        int level;
    } cubeCases[] = {{0, 0}, {47, 0}, {48, 1}, {98, 1}, {99, 2}, {252, 5}, {255, 5}};
    for (auto& c : cubeCases) {
        EXPECT_EQ(cube.MapColor(c.in, 0, 0, r, g, b), 36 * c.level) << int(c.in);
        EXPECT_EQ(r, 51 * c.level);
    }
    EXPECT_EQ(cube.MapColor(48, 99, 255, r, g, b), 36 + 12 + 5);
    TMonochromeLookup mono;
    EXPECT_EQ(mono.MapColor(127, 127, 127, r, g, b), 0);
    EXPECT_EQ(mono.MapColor(128, 128, 128, r, g, b), 1);
    EXPECT_EQ(g, 255);
    TGrayScaleLookup grey;
    EXPECT_EQ(grey.MapColor(255, 255, 255, r, g, b), 255);
    EXPECT_EQ(grey.MapColor(100, 0, 0, r, g, b), (77 * 100) >> 8);
}

TEST(FloydSteinberg, RoundingOfIncomingErrors)
{
    // Width 2. Row 0's errors a and b reach row 1's right pixel (read first,
    // right to left) as a + 5b sixteenths.
    struct Case {
        int a, b, expect;
    } cases[] = {{-3, -1, 100}, {-4, -1, 100}, {-4, -4, 99}, {3, 1, 101}};
    for (const Case& c : cases) {
        ScriptedLookup lookup({c.a, c.b});
        TFloydSteinbergDitherer fs(2, lookup);
        auto order = DitherGrey(fs, {{100, 100}, {100, 100}});
        EXPECT_EQ(order, (std::vector<int> {0, 1, 1, 0}));
        ASSERT_EQ(lookup.asked.size(), 4u);
        EXPECT_EQ(lookup.asked[1], 100 + (7 * c.a + 8) / 16);
        EXPECT_EQ(lookup.asked[2], c.expect) << c.a << " " << c.b;
    }
}

TEST(FloydSteinberg, SingleColumnClampsBeforeTheLookup)
{
    // One column: only the 5/16 share below survives. Row 0 leaves +32, so
    // row 1 asks for 250 + 10 = 260, clamped to 255; its error is measured
    // from 255 (zero here), so row 2 gets nothing.
    ScriptedLookup lookup({32, 0, 0});
    TFloydSteinbergDitherer fs(1, lookup);
    auto order = DitherGrey(fs, {{250}, {250}, {250}});
    EXPECT_EQ(order, (std::vector<int> {0, 0, 0}));
    EXPECT_EQ(lookup.asked, (std::vector<int> {250, 255, 250}));
}

TEST(FloydSteinberg, ZeroErrorStillMovesTheRunningValues)
{
    // Width 3: only the middle pixel of row 0 has an error (+16). Row 1
    // (right to left) gets 3/16, 5/16 and 1/16 of it under columns 0, 1, 2.
    ScriptedLookup lookup({0, 16, 0});
    TFloydSteinbergDitherer fs(3, lookup);
    DitherGrey(fs, {{100, 100, 100}, {100, 100, 100}});
    ASSERT_EQ(lookup.asked.size(), 6u);
    EXPECT_EQ(lookup.asked[2], 100 + (7 * 16 + 8) / 16);  // row 0, column 2
    EXPECT_EQ(lookup.asked[3], 100 + (1 * 16 + 8) / 16);  // row 1, column 2
    EXPECT_EQ(lookup.asked[4], 100 + (5 * 16 + 8) / 16);  // column 1
    EXPECT_EQ(lookup.asked[5], 100 + (3 * 16 + 8) / 16);  // column 0
}

TEST(Ditherers, EveryKindSpreadsErrorWithoutLosingIt)
{
    // A flat colour in the palette stays one index; a mid grey on black and
    // white comes out about half white for every kernel.
    for (uint8_t kind = dkNone; kind <= dkBurkes; ++kind) {
        TBitmap flat;
        std::vector<uint8_t> rgb(20 * 10 * 3, 51);
        FillRgb(flat, 20, 10, rgb);
        auto out = ReduceToPalette(flat, qmCube216, kind, nullptr, 8);
        ASSERT_EQ(out->PixelEncoding(), pe8Bit);
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 20; ++x) ASSERT_EQ(out->ConstRowData(y)[x], 43) << int(kind);

        TBitmap grey;
        std::vector<uint8_t> g(32 * 32 * 3, 128);
        FillRgb(grey, 32, 32, g);
        auto mono = ReduceToPalette(grey, qmMonochrome, kind, nullptr, 8);
        int white = 0;
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x) white += mono->ConstRowData(y)[x];
        if (kind == dkNone)
            EXPECT_EQ(white, 32 * 32);
        else
            EXPECT_NEAR(white, 512, 40) << int(kind);
    }
}

TEST(ReduceToPalette, MethodsAndLimits)
{
    TBitmap src;
    FillRgb(src, 6, 4, Noise(6 * 4 * 3, 11));
    auto none = ReduceToPalette(src, qmNone, dkNone, nullptr, 8);
    EXPECT_EQ(none->PixelEncoding(), pe24Bit);
    EXPECT_EQ(none->Width(), 6);
    EXPECT_TRUE(ReduceToPalette(src, 10, dkNone, nullptr, 8)->Empty());
    EXPECT_TRUE(ReduceToPalette(src, qmOctree, 7, nullptr, 8)->Empty());
    TGIFPalette custom = {{1, 2, 3}, {250, 250, 250}};
    auto c = ReduceToPalette(src, qmCustomPalette, dkNone, &custom, 8);
    EXPECT_EQ(c->PixelEncoding(), pe8Bit);
    EXPECT_EQ(c->Image().ColorTable.size(), 256u);
    EXPECT_EQ(PaletteOf(*c)[1], (TPaletteEntry {250, 250, 250}));
    EXPECT_EQ(PaletteOf(*c)[2], (TPaletteEntry {0, 0, 0}));
    EXPECT_TRUE(ReduceToPalette(src, qmCustomPalette, dkNone, nullptr, 8)->Empty()) << "no entries";
    // Octree with 2^3 colours never uses more than 8 indices.
    auto oct = ReduceToPalette(src, qmOctree, dkFloydSteinberg, nullptr, 3);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x) EXPECT_LT(oct->ConstRowData(y)[x], 8);
    for (uint8_t m = qmStock20; m <= qmOctreeSystem; ++m)
        EXPECT_EQ(ReduceToPalette(src, m, dkFloydSteinberg, nullptr, 8)->PixelEncoding(), pe8Bit) << int(m);
}

TEST(ReduceToPalette, DibWriterErrors)
{
    TBitmap target;
    try {
        TDIBWriter w(target, pe4Bit, 1, 1, {});
        FAIL();
    } catch (const GIFException& e) {
        EXPECT_STREQ(e.what(), "Unsupported PixelFormat");
    }
    try {
        TDIBWriter w(target, pe8Bit, 0, 1, {});
        FAIL();
    } catch (const GIFException& e) {
        EXPECT_STREQ(e.what(), "Invalid image dimensions");
    }
    TDIBWriter w(target, pe8Bit, 2, 2, {});
    EXPECT_THROW(w.ScanLine(2), EInvalidGraphicOperation);
    w.ScanLine(1)[1] = 5;
    w.Release();
    EXPECT_EQ(target.ConstRowData(1)[1], 5);
    EXPECT_EQ(target.Image().StoredHeight, 2) << "bottom-up";
}
