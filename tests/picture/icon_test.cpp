// Icons built byte by byte: every bitmap depth drawn by the icon rule, the
// choice of an entry, scaling to the entry's size, cutting at the bitmap's
// edges, and damaged files.
#include <gtest/gtest.h>

#include <string>

#include "base/exceptions.h"
#include "icofiles.h"

using namespace icofiles;
using testing_support::Rgb24;

namespace {

using Table = std::vector<std::array<uint8_t, 3>>;

// Entry i is (i*37+5, i*91+17, 255-i*13), each cut to a byte; for i = 3 that gives 116, 34, 216.
// The entries depend only on i, so MakeTable(4)[3] equals MakeTable(256)[3].
Table MakeTable(int n)
{
    Table t;
    for (int i = 0; i < n; ++i) t.push_back({uint8_t(i * 37 + 5), uint8_t(i * 91 + 17), uint8_t(255 - i * 13)});
    return t;
}

// A pattern with every kind of pixel: the mask set on a checkerboard of
// 3 x 3 cells, colours black and others under both mask values.
bool MaskAt(int x, int y)
{
    // The mask is set in every 3 x 3 cell whose cell coordinates add up to an odd number: (3, 0)
    // lies in cell (1, 0) and is set, (0, 0) is not.
    return (x / 3 + y / 3) % 2 == 1;
}

// Draws as well as loads, so a failure raised while the icon is decoded for drawing is reported
// too. Returns "" when both succeed.
std::string LoadError(const Bytes& file)
{
    try {
        TIcon icon;
        LoadIcon(icon, file);
        Draw(icon);
    } catch (const Exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace

// On white, mask 1 with black leaves white, mask 0 gives the colour, and
// mask 1 with another colour gives its inverse.
TEST(Icon, EveryBitmapDepthFollowsTheAndXorRule)
{
    for (int bits : {1, 4, 8, 16, 24, 32}) {
        SCOPED_TRACE(bits);
        // n is the table size for indexed depths and 0 for 16, 24 and 32 bits.
        const int n = bits <= 8 ? 1 << bits : 0;
        // Indexed images: the last table entry is black.
        Table table = MakeTable(n);
        if (n) table.back() = {0, 0, 0};
        auto black = [](int x, int y) { return (x * 7 + y * 3) % 11 == 0; };
        // Non-black pixels take (x + 2y) mod (n - 1), so they never use the black last entry; with
        // 1 bit this is always 0. The lambda is only called when n is not 0.
        auto index = [&](int x, int y) { return black(x, y) ? n - 1 : (x + 2 * y) % (n - 1); };
        // The stored value and the B, G, R it stands for.
        auto stored = [&](int x, int y) -> uint32_t {
            if (n) return uint32_t(index(x, y));
            if (black(x, y)) return 0;
            // Packs 5-5-5 with blue x%32, green y%32 and red (x+y)%32.
            if (bits == 16) return uint32_t(x % 32 | (y % 32) << 5 | ((x + y) % 32) << 10);
            // Blue x*8 and green y*8 are at most 248, and red 200-x-y stays between 138 and 200,
            // so every value fits in its byte.
            return uint32_t(x * 8 | y * 8 << 8 | (200 - x - y) << 16);  // alpha bytes 0
        };
        auto colour = [&](int x, int y) -> std::array<uint8_t, 3> {
            if (n) return table[size_t(index(x, y))];
            uint32_t v = stored(x, y);
            if (bits == 16) {
                // 5-bit channels widened to 8 bits.
                auto w = [](uint32_t c) { return uint8_t((c * 255 + 15) / 31); };
                // The widening (c*255+15)/31 takes 31 to 255 and 1 to 8.
                return {w(v & 31), w(v >> 5 & 31), w(v >> 10 & 31)};
            }
            return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16)};
        };
        // The callback's stored value and MaskAt feed MakeDib's colour rows and mask rows.
        Bytes dib = MakeDib(32, 32, bits, table, [&](int x, int y) { return Pixel {stored(x, y), MaskAt(x, y)}; });
        TIcon icon;
        // The directory's colour count is 0 for 256 colours and for the direct depths.
        LoadIcon(icon, MakeIcon({{32, 32, uint16_t(n == 256 ? 0 : n), uint16_t(bits), dib}}));
        Rgb24 img = Draw(icon);
        ASSERT_EQ(img.width, 32);
        ASSERT_EQ(img.height, 32);
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x) {
                std::array<uint8_t, 3> want = colour(x, y);
                // A masked black pixel gives 255 ^ 0 = 255, white, so one inversion covers both
                // the white and the inverse cases.
                if (MaskAt(x, y))
                    for (auto& v : want) v = uint8_t(255 ^ v);
                ASSERT_EQ(At(img, x, y), want) << x << "," << y;
            }
    }
}

TEST(Icon, ThirtyTwoBitEntryWithAlphaIsBlendedAndItsMaskIgnored)
{
    Bytes dib = MakeDib(32, 32, 32, {}, [](int x, int y) {
        // Alpha (x*8+y) & 0xFF runs over many values; at (31, 31) it is 279 & 255 = 23. The mask
        // is set on half the pixels and must have no effect.
        uint32_t a = uint32_t(x * 8 + y) & 0xFF;
        return Pixel {a << 24 | uint32_t(x * 5) << 16 | uint32_t(y * 7) << 8 | uint32_t(x + y), MaskAt(x, y)};
    });
    TIcon icon;
    LoadIcon(icon, MakeIcon({{32, 32, 0, 32, dib}}));
    Rgb24 img = Draw(icon);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            unsigned a = unsigned(x * 8 + y) & 0xFF;
            // OverWhite gives c when a is 255, and 255 when a is 0: (65025 + 255) >> 8 = 255.
            std::array<uint8_t, 3> want = {OverWhite(unsigned(x + y), a), OverWhite(unsigned(y * 7), a),
                                           OverWhite(unsigned(x * 5), a)};
            ASSERT_EQ(At(img, x, y), want) << x << "," << y;
        }
}

TEST(Icon, ChoiceRule)
{
    struct Case {
        const char* name;
        std::vector<TIconEntryInfo> entries;
        int displayBits, target;
        size_t chosen;
    };
    const Case cases[] = {
        {"count 0 beats 16 colours at the same size", {{16, 16, 16}, {32, 32, 16}, {32, 32, 0}}, 24, 32, 2},
        {"a 256-colour display takes no count-0 entry", {{16, 16, 16}, {32, 32, 16}, {32, 32, 0}}, 8, 32, 1},
        {"exact size beats larger and smaller", {{48, 48, 0}, {32, 32, 0}, {16, 16, 0}}, 24, 32, 1},
        {"ascending sizes", {{16, 16, 0}, {32, 32, 0}, {48, 48, 0}}, 24, 32, 1},
        {"fewer colours never replace more", {{32, 32, 0}, {32, 32, 256}}, 24, 32, 0},
        {"smaller is better than the same distance larger", {{40, 40, 0}, {24, 24, 0}}, 24, 32, 1},
        {"size byte 0 counts as 0, not 256", {{48, 48, 0}, {0, 0, 0}}, 24, 32, 0},
        {"requested size 16", {{32, 32, 0}, {16, 16, 0}, {48, 48, 0}}, 24, 16, 1},
    };
    // The same target is passed as width and height; chosen is the index into the case's entries,
    // counted from 0.
    for (const Case& c : cases)
        EXPECT_EQ(ChooseIconEntry(c.entries, c.displayBits, c.target, c.target), c.chosen) << c.name;
}

TEST(Icon, ThumbnailChoiceTakesTheSmallestAsLargeOrElseTheLargest)
{
    struct Case {
        const char* name;
        std::vector<TIconEntrySize> entries;
        int size;
        size_t chosen;
    };
    const Case cases[] = {
        {"the smallest as large", {{16, 16, 32}, {32, 32, 32}, {48, 48, 32}, {256, 256, 32}}, 128, 3},
        {"an exact size", {{256, 256, 32}, {48, 48, 32}, {32, 32, 32}}, 32, 2},
        {"none as large: the largest", {{16, 16, 32}, {48, 48, 32}, {32, 32, 32}}, 128, 1},
        {"more bits at the same size", {{48, 48, 8}, {48, 48, 32}, {48, 48, 4}}, 48, 1},
        {"the longer side counts", {{64, 16, 32}, {48, 48, 32}}, 60, 0},
    };
    // Entries whose longer side reaches size compete on the smallest such side, then on bits; with
    // none, the largest is taken. In the last case the 64 x 16 entry reaches 60 and wins over the
    // 48 x 48 one.
    for (const Case& c : cases) EXPECT_EQ(ChooseIconEntryForSize(c.entries, c.size), c.chosen) << c.name;
}

// The three entries of the same file differ in colour: the drawing shows
// which one was chosen.
TEST(Icon, FileChoosesTheThirtyTwoPixelEntryWithMostColours)
{
    // Every pixel has the same index into a table of 1 << min(bits, 8) entries, so one pixel shows
    // which entry was drawn.
    auto solid = [](int size, int bits, uint8_t index) {
        return MakeDib(size, size, bits, MakeTable(1 << std::min(bits, 8)), [=](int, int) {
            return Pixel {index, false};
        });
    };
    Bytes file =
        MakeIcon({{16, 16, 16, 4, solid(16, 4, 1)}, {32, 32, 16, 4, solid(32, 4, 2)}, {32, 32, 0, 8, solid(32, 8, 3)}});
    TIcon icon;
    LoadIcon(icon, file);
    EXPECT_EQ(icon.Width(), 32);
    Rgb24 img = Draw(icon);
    // The 32 x 32 8-bit entry with count 0 wins; index 3 gives MakeTable(4)[3].
    EXPECT_EQ(At(img, 31, 31), MakeTable(4)[3]);

    // Asking for 16 x 16 first takes the small entry.
    TIcon small;
    LoadIcon(small, file);
    small.SetWidth(16);
    small.SetHeight(16);
    img = Draw(small);
    EXPECT_EQ(small.Width(), 16);
    // The 16 x 16 entry is drawn, showing table entry 1.
    EXPECT_EQ(At(img, 0, 0), MakeTable(2)[1]);
    // After drawing at 16 x 16, changing the size throws EInvalidGraphicOperation.
    EXPECT_THROW(small.SetWidth(32), EInvalidGraphicOperation);
    try {
        small.SetHeight(8);
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Cannot change the size of an icon");
    }
}

TEST(Icon, LargerEntryIsCutAtTheBitmapsEdges)
{
    // The only entry is 48 x 48; the job's bitmap is the standard 32 x 32.
    auto colour = [](int x, int y) { return uint32_t(x * 5 | y * 5 << 8 | 77 << 16); };
    TIcon icon;
    LoadIcon(icon, MakeIcon({{48, 48, 0, 24, MakeDib(48, 48, 24, {}, [&](int x, int y) {
                                  return Pixel {colour(x, y), false};
                              })}}));
    // Before drawing, Width reports the standard 32; after drawing it reports the chosen entry's
    // 48.
    EXPECT_EQ(icon.Width(), 32);
    Rgb24 img = Draw(icon);
    ASSERT_EQ(img.width, 32);
    EXPECT_EQ(icon.Width(), 48);  // prepared: the entry's size
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            uint32_t c = colour(x, y);
            // Blue x*5, green y*5 and red 77: only the top-left 32 x 32 of the 48 x 48 entry
            // appears.
            ASSERT_EQ(At(img, x, y), (std::array<uint8_t, 3> {uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16)}));
        }
}

TEST(Icon, ImageIsScaledByNearestPixelToTheEntrysSize)
{
    // An 8 x 4 image in a 32 x 32 entry; a 3 x 3 image in an entry whose
    // size bytes are 0 (256 x 256).
    auto colour = [](int x, int y) { return uint32_t(x * 30 | y * 60 << 8 | (x ^ y) << 16); };
    auto pixel = [&](int x, int y) { return Pixel {colour(x, y), y == 1}; };
    TIcon icon;
    LoadIcon(icon, MakeIcon({{32, 32, 0, 24, MakeDib(8, 4, 24, {}, pixel)}}));
    Rgb24 img = Draw(icon);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            // The 8 x 4 image scales by 4 across and 8 down, so output (13, 10) shows source (3,
            // 1). Source row 1 is masked, which inverts output rows 8 to 15.
            uint32_t c = colour(x / 4, y / 8);
            std::array<uint8_t, 3> want {uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16)};
            if (y / 8 == 1)
                for (auto& v : want) v = uint8_t(255 ^ v);
            ASSERT_EQ(At(img, x, y), want) << x << "," << y;
        }

    TIcon big;
    LoadIcon(big, MakeIcon({{0, 0, 0, 24, MakeDib(3, 3, 24, {}, pixel)}}));
    big.Prepare();
    EXPECT_EQ(big.Width(), 256);
    EXPECT_EQ(big.Height(), 256);
    uint32_t c = colour(2, 2);
    // Image().Color is read here as rows of 256 three-byte pixels. The last pixel, whatever the
    // rounding, maps to source (2, 2), and its first byte matches the colour's low byte.
    EXPECT_EQ(big.Image().Color[(255 * 256 + 255) * 3], uint8_t(c));
}

TEST(Icon, TypeZeroGivesTheDefaultApplicationIcon)
{
    TIcon icon;
    // Type word 0 with no entries is accepted and gives the default 32 x 32 icon.
    LoadIcon(icon, MakeIcon({}, 0));
    Rgb24 img = Draw(icon);
    ASSERT_EQ(img.width, 32);
    EXPECT_EQ(At(img, 0, 0), (std::array<uint8_t, 3> {255, 255, 255}));  // around the window
    EXPECT_EQ(At(img, 2, 4), (std::array<uint8_t, 3> {0, 0, 0}));  // its frame
}

TEST(Icon, CopiesShareTheBytesAndSaveThemUnchanged)
{
    Bytes file = MakeIcon({{16, 16, 0, 24, MakeDib(16, 16, 24, {}, [](int x, int) {
                                return Pixel {uint32_t(x), false};
                            })}});
    TIcon icon;
    LoadIcon(icon, file);
    TIcon copy;
    copy.CopyPicture(&icon);
    TMemoryStream out;
    copy.SaveToStream(out);
    EXPECT_EQ(out.Data(), file);
    EXPECT_TRUE(copy.Transparent());
    EXPECT_EQ(Draw(copy).bgr, Draw(icon).bgr);
}

TEST(Icon, DamagedFiles)
{
    const Bytes good = MakeDib(16, 16, 8, MakeTable(256), [](int x, int y) { return Pixel {uint32_t(x + y), false}; });
    auto withEntry = [&](uint32_t size, uint32_t offset) {
        Bytes f = MakeIcon({{16, 16, 0, 8, good}});
        for (int i = 0; i < 4; ++i) {
            // Bytes 14..17 of the file are the entry's image size and 18..21 its offset, after the
            // 6-byte header and 8 earlier entry bytes.
            f[14 + size_t(i)] = uint8_t(size >> (8 * i));
            f[18 + size_t(i)] = uint8_t(offset >> (8 * i));
        }
        return f;
    };
    auto patched = [&](size_t at, uint32_t value, int bytes) {
        Bytes f = MakeIcon({{16, 16, 0, 8, good}});
        // Offset 22 is where the only image starts, so at is an offset into its header: 0 size, 4
        // width, 8 height, 14 bit count, 16 compression.
        for (int i = 0; i < bytes; ++i) f[22 + at + size_t(i)] = uint8_t(value >> (8 * i));
        return f;
    };
    const std::string invalid = "Icon image is not valid", readError = "Stream read error";
    // In the wrapping case, 0xFFFFFFF0 + 0x20 overflows 32 bits to 0x10 and must still be refused.
    const Bytes whole = MakeIcon({{16, 16, 0, 8, good}});
    struct Case {
        const char* name;
        Bytes file;
        std::string message;
    } cases[] = {
        {"type word 2", MakeIcon({{16, 16, 0, 8, good}}, 2), invalid},
        {"no whole header", {0, 0, 1}, readError},
        {"empty file", {}, readError},
        {"directory cut short", Bytes(whole.begin(), whole.begin() + 20), readError},
        {"no entries", MakeIcon({}), invalid},
        {"image after the end of the file", withEntry(uint32_t(good.size()), 4000), invalid},
        {"image running over the end", withEntry(uint32_t(good.size()) + 1, 22), invalid},
        {"offset and size wrapping around", withEntry(0xFFFFFFF0u, 0x20), invalid},
        {"image smaller than its header", withEntry(39, 22), invalid},
        {"header size below 40", patched(0, 12, 4), invalid},
        {"header size beyond the image", patched(0, 0x7FFFFFFF, 4), invalid},
        {"width 0", patched(4, 0, 4), invalid},
        {"negative height", patched(8, uint32_t(-32), 4), invalid},
        {"height 1 (no rows after halving)", patched(8, 1, 4), invalid},
        {"bit count 2", patched(14, 2, 2), invalid},
        {"compressed image", patched(16, 1, 4), invalid},
        {"huge width", patched(4, 0x7FFFFFFF, 4), invalid},
    };
    for (const Case& c : cases) EXPECT_EQ(LoadError(c.file), c.message) << c.name;

    // A bitmap entry whose rows stop early keeps what is there; the missing
    // rows (the top ones, stored last) and the whole mask read as zeros.
    Bytes cut = MakeIcon({{16, 16, 0, 8, good}});
    // The table ends at 6 + 16 + 40 + 1024 = 1086 bytes. Each 8-bit row of 16 pixels is 16 bytes,
    // so ten rows end at 1246.
    const size_t table = 6 + 16 + 40 + 1024;
    cut.resize(table + 16 * 10);  // the bottom ten rows
    // Sets the directory's image size to the shortened 1224 bytes, so the entry check passes and
    // only the rows are short.
    for (int i = 0; i < 4; ++i) cut[14 + size_t(i)] = uint8_t((cut.size() - 22) >> (8 * i));
    TIcon icon;
    LoadIcon(icon, cut);
    Rgb24 img = Draw(icon);
    // Pixel (3, 15) is in the bottom row, stored first, with index 3 + 15 = 18.
    EXPECT_EQ(At(img, 3, 15), MakeTable(256)[18]);
    // The top row is missing, so its index reads as 0, and the mask, also zero, leaves the colour
    // as it is.
    EXPECT_EQ(At(img, 3, 0), MakeTable(256)[0]);

    // A PNG entry without a PNG decoder (this layer has none) is not valid.
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13};
    // The entry claims 32 bits, but its image starts with the PNG signature instead of a 40-byte
    // header.
    EXPECT_EQ(LoadError(MakeIcon({{16, 16, 0, 32, png}})), invalid);
}
