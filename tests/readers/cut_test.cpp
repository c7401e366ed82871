#include <gtest/gtest.h>

#include <cstdio>

#include "readers/cut.h"
#include "readertest.h"

using namespace readertest;

namespace {

void PutU16(Bytes& b, size_t value)
{
    b.push_back(uint8_t(value));
    b.push_back(uint8_t(value >> 8));
}

// One packed line: its length, runs (0x80 | n, value) of three or more equal
// bytes, literal packets (n, bytes) between them, and the closing zero.
Bytes PackLine(const Bytes& row)
{
    Bytes body;
    size_t i = 0;
    while (i < row.size()) {
        size_t run = 1;
        while (i + run < row.size() && run < 127 && row[i + run] == row[i]) ++run;
        if (run >= 3) {
            body.insert(body.end(), {uint8_t(0x80 | run), row[i]});
            i += run;
            continue;
        }
        size_t start = i, n = 0;
        while (i < row.size() && n < 127) {
            if (i + 2 < row.size() && row[i] == row[i + 1] && row[i] == row[i + 2]) break;
            ++i;
            ++n;
        }
        body.push_back(uint8_t(n));
        body.insert(body.end(), row.begin() + ptrdiff_t(start), row.begin() + ptrdiff_t(i));
    }
    body.push_back(0);
    Bytes line;
    PutU16(line, body.size());
    line.insert(line.end(), body.begin(), body.end());
    return line;
}

Bytes CutFile(size_t width, const std::vector<Bytes>& rows)
{
    Bytes f;
    PutU16(f, width);
    PutU16(f, rows.size());
    PutU16(f, 0);
    for (const Bytes& r : rows) {
        Bytes l = PackLine(r);
        f.insert(f.end(), l.begin(), l.end());
    }
    return f;
}

// A palette file of the given colours (red, green, blue each 0..255), with
// the maxima 255 in its header.
Bytes PaletteFile(const std::vector<std::array<uint8_t, 3>>& colours)
{
    Bytes block(40, 0);
    block[0] = 'A';
    block[1] = 'H';
    block[12] = uint8_t(colours.size() - 1);
    block[13] = uint8_t((colours.size() - 1) >> 8);
    for (int k = 0; k < 3; ++k) block[size_t(14 + 2 * k)] = 255;
    Bytes file;
    for (const auto& c : colours) {
        if (block.size() > 506) {
            block.resize(512, 0);
            file.insert(file.end(), block.begin(), block.end());
            block.clear();
        }
        for (uint8_t v : c) PutU16(block, v);
    }
    block.resize(512, 0);
    file.insert(file.end(), block.begin(), block.end());
    return file;
}

std::vector<std::array<uint8_t, 3>> TestColors()
{
    std::vector<std::array<uint8_t, 3>> c(256);
    for (int i = 0; i < 256; ++i) c[size_t(i)] = {uint8_t(i), uint8_t(255 - i), uint8_t(i * 7)};
    return c;
}

std::array<int, 3> Pixel(const Rgb24& img, int x, int y)
{
    const uint8_t* p = &img.bgr[(size_t(y) * size_t(img.width) + size_t(x)) * 3];
    return {p[2], p[1], p[0]};
}

// A picture of odd width (71) as indices, packed in runs and literals, loads
// as ImageMagick reads it: with its palette file (entries past the first
// block included), with the palette file named .PAL, and as grey levels
// without one.
TEST(Cut, MatchesImageMagick)
{
    if (!HaveTools({"convert"})) GTEST_SKIP() << "ImageMagick missing";
    TempDir dir;
    Sh("convert rose: -resize 71x23! -colorspace gray -depth 8 'gray:" + (dir / "rose.gray") + "'");
    Bytes grey = ReadFileBytes(dir / "rose.gray");
    ASSERT_EQ(grey.size(), 71u * 23u);
    std::vector<Bytes> rows;
    for (size_t y = 0; y < 23; ++y)
        rows.emplace_back(grey.begin() + ptrdiff_t(y * 71), grey.begin() + ptrdiff_t(y * 71 + 71));
    // Long runs too: a flat band across two rows.
    for (size_t y = 10; y < 12; ++y) std::fill(rows[y].begin() + 3, rows[y].begin() + 66, uint8_t(200));
    WriteFileBytes(dir / "rose.cut", CutFile(71, rows));
    WriteFileBytes(dir / "rose.pal", PaletteFile(TestColors()));
    WriteFileBytes(dir / "plain.cut", CutFile(71, rows));
    WriteFileBytes(dir / "upper.cut", CutFile(71, rows));
    WriteFileBytes(dir / "upper.PAL", PaletteFile(TestColors()));

    Rgb24 coloured = Load<TCUTGraphic>(dir / "rose.cut");
    EXPECT_TRUE(SameImage(coloured, Magick(dir / "rose.cut")));
    EXPECT_EQ(Pixel(coloured, 4, 10), (std::array<int, 3> {200, 55, uint8_t(200 * 7)}));
    Rgb24 plain = Load<TCUTGraphic>(dir / "plain.cut");
    EXPECT_TRUE(SameImage(plain, Magick(dir / "plain.cut")));
    EXPECT_EQ(Pixel(plain, 4, 10), (std::array<int, 3> {200, 200, 200}));
    EXPECT_TRUE(SameImage(Load<TCUTGraphic>(dir / "upper.cut"), coloured));
}

TEST(Cut, PaletteFiles)
{
    TempDir dir;
    Bytes file = CutFile(3, {{0, 77, 78}, {84, 85, 163}, {164, 255, 1}});

    // Entries 0..77 fill the first block, 78..162 the second, 163.. the third.
    WriteFileBytes(dir / "a.cut", file);
    WriteFileBytes(dir / "a.pal", PaletteFile(TestColors()));
    Rgb24 img = Load<TCUTGraphic>(dir / "a.cut");
    for (int i = 0; i < 9; ++i) {
        int index = std::array<int, 9> {0, 77, 78, 84, 85, 163, 164, 255, 1}[size_t(i)];
        EXPECT_EQ(Pixel(img, i % 3, i / 3), (std::array<int, 3> {index, 255 - index, uint8_t(index * 7)})) << index;
    }

    // A load from a stream keeps the palette file of the last file load.
    TCUTGraphic g;
    g.LoadFile(dir / "a.cut");
    TMemoryStream s(file.data(), file.size());
    g.LoadFromStream(s);
    EXPECT_TRUE(SameImage(testing_support::BitmapToRgb24(g), img));

    // A short palette: four colours, the rest black.
    WriteFileBytes(dir / "a.pal", PaletteFile({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}}));
    img = Load<TCUTGraphic>(dir / "a.cut");
    EXPECT_EQ(Pixel(img, 2, 2), (std::array<int, 3> {4, 5, 6}));
    EXPECT_EQ(Pixel(img, 1, 0), (std::array<int, 3> {0, 0, 0}));

    // A palette file shorter than the entries its header promises.
    Bytes cut = PaletteFile(TestColors());
    cut.resize(512 + 100);
    WriteFileBytes(dir / "a.pal", cut);
    try {
        Load<TCUTGraphic>(dir / "a.cut");
        ADD_FAILURE() << "a short palette file loaded";
    } catch (const EReadError& e) {
        EXPECT_EQ(e.Message(), "Stream read error");
    }
}

// Runs, literals and lines as stored; damaged data show what they hold.
TEST(Cut, LinesAndDamagedData)
{
    // Line 0: a run of 3 x 9 and one literal 5; line 1: literals 1 2, a run
    // of 0 (nothing), a run of 5 x 7 cut at the row end.
    Bytes file {4, 0, 3, 0, 0, 0};
    Bytes line0 {0x83, 9, 0x01, 5, 0x00};
    Bytes line1 {0x02, 1, 2, 0x80, 0x44, 0x85, 7, 0x00};
    for (const Bytes* l : {&line0, &line1}) {
        PutU16(file, l->size());
        file.insert(file.end(), l->begin(), l->end());
    }
    Rgb24 img = LoadBytes<TCUTGraphic>(file);
    ASSERT_EQ(img.width, 4);
    ASSERT_EQ(img.height, 3);
    std::vector<int> want {9, 9, 9, 5, 1, 2, 7, 7, 0, 0, 0, 0};  // the third line is missing
    for (int i = 0; i < 12; ++i) EXPECT_EQ(Pixel(img, i % 4, i / 4)[0], want[size_t(i)]) << i;

    // Cut inside a literal packet: the bytes that are there.
    Bytes cut {3, 0, 1, 0, 0, 0, 9, 0, 0x03, 11, 12};
    img = LoadBytes<TCUTGraphic>(cut);
    EXPECT_EQ(Pixel(img, 1, 0)[0], 12);
    EXPECT_EQ(Pixel(img, 2, 0)[0], 0);

    // No rows, a short header, a size above the budget.
    TCUTGraphic g;
    Bytes empty {0, 0, 5, 0, 0, 0};
    TMemoryStream s(empty.data(), empty.size());
    g.LoadFromStream(s);
    EXPECT_TRUE(g.Empty());
    EXPECT_THROW(LoadBytes<TCUTGraphic>(Bytes {1, 0, 1}), EReadError);
    EXPECT_THROW(LoadBytes<TCUTGraphic>(Bytes {0xFF, 0xFF, 0xFF, 0xFF, 0, 0}), EOutOfResources);
}

}  // namespace
