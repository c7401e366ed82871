#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "base/byteorder.h"
#include "base/exceptions.h"
#include "readers/rla.h"
#include "readertest.h"

using namespace readertest;

namespace {

// The RLA channel coding: a control byte c >= 0 repeats the next byte
// c + 1 times, c < 0 is followed by -c literal bytes. Runs of three or more
// equal bytes become runs, the rest literals of up to 128 bytes.
Bytes PackChannel(const Bytes& row)
{
    Bytes out;
    size_t i = 0;
    auto runAt = [&](size_t k) {
        size_t n = 1;
        while (k + n < row.size() && row[k + n] == row[k] && n < 128) ++n;
        return n;
    };
    while (i < row.size()) {
        size_t run = runAt(i);
        if (run >= 3) {
            out.push_back(uint8_t(run - 1));
            out.push_back(row[i]);
            i += run;
            continue;
        }
        size_t start = i;
        while (i < row.size() && i - start < 128 && runAt(i) < 3) ++i;
        out.push_back(uint8_t(-int(i - start)));
        out.insert(out.end(), row.begin() + long(start), row.begin() + long(i));
    }
    return out;
}

struct RlaPicture {
    uint16_t width = 0, height = 0;
    // Stored rows, first stored first; each holds its channels (red, green,
    // blue, then the matte when there is one), width × bytes each.
    std::vector<std::vector<Bytes>> rows;
    bool matte = false;
    bool bottomUp = true;
    uint16_t bits = 8;
    std::string gamma = "1.0";
    std::string type = "rgb";
};

Bytes RlaFile(const RlaPicture& p)
{
    Bytes f(740, 0);
    int16_t bottom = p.bottomUp ? 0 : int16_t(p.height - 1), top = p.bottomUp ? int16_t(p.height - 1) : 0;
    for (size_t at : {0, 8}) {
        StoreU16BE(&f[at], 0);
        StoreU16BE(&f[at + 2], uint16_t(p.width - 1));
        StoreU16BE(&f[at + 4], uint16_t(bottom));
        StoreU16BE(&f[at + 6], uint16_t(top));
    }
    StoreU16BE(&f[16], 1);  // frame
    StoreU16BE(&f[20], 3);  // colour channels
    StoreU16BE(&f[22], p.matte ? 1 : 0);  // matte channels
    StoreU16BE(&f[26], 0xFFFE);  // revision
    std::memcpy(&f[28], p.gamma.data(), std::min<size_t>(16, p.gamma.size()));
    std::memcpy(&f[580], p.type.data(), std::min<size_t>(32, p.type.size()));
    StoreU16BE(&f[658], p.bits);
    StoreU16BE(&f[662], p.matte ? p.bits : 0);
    size_t table = f.size();
    f.resize(f.size() + 4 * p.rows.size());
    for (size_t y = 0; y < p.rows.size(); ++y) {
        StoreU32BE(&f[table + 4 * y], uint32_t(f.size()));
        for (const Bytes& channel : p.rows[y]) {
            Bytes packed = PackChannel(channel);
            uint8_t length[2];
            StoreU16BE(length, uint16_t(packed.size()));
            f.insert(f.end(), length, length + 2);
            f.insert(f.end(), packed.begin(), packed.end());
        }
    }
    return f;
}

// A picture as RLA channels: stored rows bottom first.
RlaPicture FromRgb(const Rgb24& image, bool matte)
{
    RlaPicture p;
    p.width = uint16_t(image.width);
    p.height = uint16_t(image.height);
    p.matte = matte;
    for (int y = image.height - 1; y >= 0; --y) {
        std::vector<Bytes> channels(matte ? 4 : 3, Bytes(size_t(image.width)));
        for (int x = 0; x < image.width; ++x) {
            const uint8_t* px = &image.bgr[(size_t(y) * size_t(image.width) + size_t(x)) * 3];
            for (int c = 0; c < 3; ++c) channels[size_t(c)][size_t(x)] = px[2 - c];
            if (matte) channels[3][size_t(x)] = uint8_t(x * 3 + y);
        }
        p.rows.push_back(channels);
    }
    return p;
}

Rgb24 LoadRla(const RlaPicture& p)
{
    return LoadBytes<TRLAGraphic>(RlaFile(p));
}

std::string MessageOf(const Bytes& file)
{
    try {
        LoadBytes<TRLAGraphic>(file);
    } catch (const Exception& e) {
        return e.what();
    }
    return "";
}

// ImageMagick's RLA reader rejects files of more than one row, so
// GraphicsMagick is the independent reader here; it reads bottom-up files.
TEST(Rla, MatchesGraphicsMagick)
{
    if (!HaveTools({"convert", "gm"})) GTEST_SKIP() << "ImageMagick or GraphicsMagick missing";
    TempDir dir;
    Sh("convert rose: -resize 71x47! '" + (dir / "rose.ppm") + "'");
    Rgb24 rose = testing_support::ReadPnm(dir / "rose.ppm");
    // A flat band, so runs as well as literals are coded.
    for (int y = 10; y < 20; ++y) std::memset(&rose.bgr[size_t(y) * 71 * 3], 200, 71 * 3);
    for (bool matte : {false, true}) {
        SCOPED_TRACE(matte ? "with matte" : "without matte");
        std::string path = dir / (matte ? "matte.rla" : "rgb.rla");
        WriteFileBytes(path, RlaFile(FromRgb(rose, matte)));
        Sh("gm convert '" + path + "' '" + path + ".gm.ppm'");
        Rgb24 gm = testing_support::ReadPnm(path + ".gm.ppm");
        EXPECT_TRUE(SameImage(gm, rose)) << "the fixture itself";
        EXPECT_TRUE(SameImage(Load<TRLAGraphic>(path), gm));
    }
}

TEST(Rla, RowOrderMatteAndSixteenBitChannels)
{
    // 3 x 2; the stored rows differ in every channel.
    RlaPicture p;
    p.width = 3;
    p.height = 2;
    p.rows = {{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, {{11, 12, 13}, {14, 15, 16}, {17, 18, 19}}};
    Bytes bottomFirst {17, 14, 11, 18, 15, 12, 19, 16, 13, 7, 4, 1, 8, 5, 2, 9, 6, 3};
    EXPECT_EQ(LoadRla(p).bgr, bottomFirst);
    RlaPicture topDown = p;
    topDown.bottomUp = false;
    Bytes topFirst {7, 4, 1, 8, 5, 2, 9, 6, 3, 17, 14, 11, 18, 15, 12, 19, 16, 13};
    EXPECT_EQ(LoadRla(topDown).bgr, topFirst);

    // A matte channel gives 32 bits per pixel with the matte as fourth byte.
    RlaPicture matte = p;
    matte.matte = true;
    matte.rows[0].push_back({100, 101, 102});
    matte.rows[1].push_back({110, 111, 112});
    TRLAGraphic g;
    Bytes file = RlaFile(matte);
    TMemoryStream s(file.data(), file.size());
    g.LoadFromStream(s);
    ASSERT_EQ(g.PixelEncoding(), pe32Bit);
    EXPECT_TRUE(g.BottomUpRows());
    const uint8_t* top = g.ConstRowData(0);
    EXPECT_EQ(Bytes(top, top + 8), (Bytes {17, 14, 11, 110, 18, 15, 12, 111}));

    // 16-bit channels: big-endian samples reduced by value × 255 div 65535.
    const uint16_t wide[] = {0x0102, 0xFFFF, 0x8000, 0x7FFF, 0x1234, 0xFEDC, 0x00FF, 0xFF00, 0x4321,
                             0xABCD, 0x0001, 0x5A5A, 0x0000, 0x9999, 0x7F80, 0x8081, 0xC0C0, 0x3F3F};
    RlaPicture p16 = p, p8 = p;
    p16.bits = 16;
    size_t k = 0;
    for (size_t y = 0; y < 2; ++y)
        for (size_t c = 0; c < 3; ++c) {
            p16.rows[y][c].clear();
            for (size_t x = 0; x < 3; ++x, ++k) {
                p16.rows[y][c].push_back(uint8_t(wide[k] >> 8));
                p16.rows[y][c].push_back(uint8_t(wide[k]));
                p8.rows[y][c][x] = uint8_t(wide[k] * 255u / 65535u);
            }
        }
    EXPECT_TRUE(SameImage(LoadRla(p16), LoadRla(p8)));
}

TEST(Rla, GammaText)
{
    RlaPicture p;
    p.width = 256;
    p.height = 1;
    Bytes ramp(256);
    for (int i = 0; i < 256; ++i) ramp[size_t(i)] = uint8_t(i);
    p.rows = {{ramp, ramp, ramp}};
    Bytes plain;
    for (int i = 0; i < 256; ++i) plain.insert(plain.end(), 3, uint8_t(i));
    // No number, or 1.0: copied unchanged.
    for (const char* text : {"1.0", "", "abc", "2.2x"}) {
        SCOPED_TRACE(text);
        p.gamma = text;
        EXPECT_EQ(LoadRla(p).bgr, plain);
    }
    // 2.2: each sample through (v / 255) ^ (1 / (2.2 × 2.2)), rounded half
    // to even.
    p.gamma = "2.2";
    Bytes corrected;
    const float e = 1.0f / (2.2f * 2.2f);
    for (int i = 0; i < 256; ++i)
        corrected.insert(corrected.end(), 3, uint8_t(std::nearbyint(std::pow(i / 255.0, double(e)) * 255.0)));
    EXPECT_EQ(LoadRla(p).bgr, corrected);
    EXPECT_GT(corrected[3 * 64], 64 + 50);
}

TEST(Rla, DamagedAndUnsupportedFiles)
{
    RlaPicture p;
    p.width = 3;
    p.height = 2;
    p.rows = {{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, {{11, 12, 13}, {14, 15, 16}, {17, 18, 19}}};
    Bytes good = RlaFile(p);
    auto with = [&](auto change) {
        RlaPicture q = p;
        change(q);
        return RlaFile(q);
    };
    auto cut = [](Bytes b, size_t size) {
        b.resize(size);
        return b;
    };
    Bytes hugeWindow = good;
    StoreU16BE(&hugeWindow[8], 0x8000);  // active left -32768
    StoreU16BE(&hugeWindow[10], 0x7FFF);  // active right 32767
    StoreU16BE(&hugeWindow[12], 0x8000);
    StoreU16BE(&hugeWindow[14], 0x7FFF);
    Bytes noWidth = good;
    StoreU16BE(&noWidth[10], 0xFFFF);  // right -1, left 0
    Bytes rowOutside = good;
    StoreU32BE(&rowOutside[740 + 4], 0x7FFFFFFF);
    struct Case {
        const char* name;
        Bytes file;
        std::string message;
    } cases[] = {
        {"short header", cut(good, 500), "Stream read error"},
        {"row table cut", cut(good, 742), "Stream read error"},
        {"rows cut", cut(good, good.size() - 3), "Stream read error"},
        {"row offset outside", rowOutside, "Stream read error"},
        {"12-bit channels", with([](RlaPicture& q) { q.bits = 12; }), "Invalid color format in RLA file."},
        {"unknown channel type", with([](RlaPicture& q) { q.type = "cmy"; }), readermsg::NoRoutine},
        {"window right of left", noWidth, "Cannot load image. Invalid or unexpected RLA image format."},
        {"above the pixel budget", hugeWindow, "Out of system resources"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MessageOf(c.file), c.message);
    }
    // XYZ colour is refused by name; the picture stays empty.
    Bytes xyz = with([](RlaPicture& q) { q.type = "XYZ"; });
    EXPECT_EQ(MessageOf(xyz), "Invalid color format in RLA file.");
    TRLAGraphic g;
    TMemoryStream s(xyz.data(), xyz.size());
    EXPECT_THROW(g.LoadFromStream(s), EInvalidGraphic);
    EXPECT_TRUE(g.Empty());
    // Packed data shorter than the row leaves zeros; longer is cut.
    RlaPicture shortRow = p;
    shortRow.rows[0][0] = {1};
    shortRow.rows[1][1] = {14, 15, 16, 99, 98};
    Rgb24 r = LoadRla(shortRow);
    EXPECT_EQ(r.bgr, (Bytes {17, 14, 11, 18, 15, 12, 19, 16, 13, 7, 4, 1, 8, 5, 0, 9, 6, 0}));
}

TEST(Rla, CanLoadStream)
{
    RlaPicture p;
    p.width = 1;
    p.height = 1;
    p.rows = {{{1}, {2}, {3}}};
    TRLAGraphic g;
    // The content test wants the revision bytes 0xFE, 0xFF in that order and
    // an rgb or xyz channel type in any case.
    auto canLoad = [&](const std::string& type, uint8_t first, uint8_t second) {
        p.type = type;
        Bytes f = RlaFile(p);
        f[26] = first;
        f[27] = second;
        TMemoryStream s(f.data(), f.size());
        bool result = g.CanLoadStream(s);
        EXPECT_EQ(s.Position(), 0);
        return result;
    };
    EXPECT_TRUE(canLoad("rgb", 0xFE, 0xFF));
    EXPECT_TRUE(canLoad("RGB", 0xFE, 0xFF));
    EXPECT_TRUE(canLoad("xyz", 0xFE, 0xFF));
    EXPECT_FALSE(canLoad("cmy", 0xFE, 0xFF));
    EXPECT_FALSE(canLoad("rgb", 0xFF, 0xFE));
    // Nothing after the header: not an image.
    Bytes header = RlaFile(p);
    header.resize(740);
    header[26] = 0xFE;
    header[27] = 0xFF;
    TMemoryStream h(header.data(), header.size());
    EXPECT_FALSE(g.CanLoadStream(h));
}

}  // namespace
