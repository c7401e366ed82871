#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "base/byteorder.h"
#include "base/exceptions.h"
#include "readers/sgi.h"
#include "readertest.h"

using namespace readertest;

namespace {

// A 512-byte SGI header.
Bytes Header(uint8_t storage, uint8_t bytesPerChannel, uint16_t dimension, uint16_t x, uint16_t y, uint16_t z)
{
    Bytes h(512, 0);
    StoreU16BE(&h[0], 474);
    h[2] = storage;
    h[3] = bytesPerChannel;
    StoreU16BE(&h[4], dimension);
    StoreU16BE(&h[6], x);
    StoreU16BE(&h[8], y);
    StoreU16BE(&h[10], z);
    return h;
}

// One stored row packed as a single literal run (or two when it is longer
// than 127 samples), with the end marker; samples of 1 or 2 bytes.
Bytes PackRow(const Bytes& row, size_t sampleBytes)
{
    Bytes out;
    size_t samples = row.size() / sampleBytes;
    for (size_t i = 0; i < samples;) {
        size_t n = std::min<size_t>(127, samples - i);
        if (sampleBytes == 2) out.push_back(0);
        out.push_back(uint8_t(0x80 | n));
        out.insert(out.end(), row.begin() + long(i * sampleBytes), row.begin() + long((i + n) * sampleBytes));
        i += n;
    }
    out.insert(out.end(), sampleBytes, 0);
    return out;
}

// A run-length file of the given stored rows (index = row + channel ×
// height), written to the file in the order given by `order`.
Bytes RleFile(uint8_t bytesPerChannel, uint16_t x, uint16_t y, uint16_t z, const std::vector<Bytes>& rows,
              const std::vector<size_t>& order)
{
    Bytes file = Header(1, bytesPerChannel, z == 1 ? 2 : 3, x, y, z);
    size_t tableAt = file.size();
    file.resize(file.size() + rows.size() * 8);
    for (size_t i : order) {
        Bytes packed = PackRow(rows[i], bytesPerChannel);
        StoreU32BE(&file[tableAt + 4 * i], uint32_t(file.size()));
        StoreU32BE(&file[tableAt + 4 * (rows.size() + i)], uint32_t(packed.size()));
        file.insert(file.end(), packed.begin(), packed.end());
    }
    return file;
}

Bytes VerbatimFile(uint8_t bytesPerChannel, uint16_t x, uint16_t y, uint16_t z, const std::vector<Bytes>& rows)
{
    Bytes file = Header(0, bytesPerChannel, z == 1 ? 2 : 3, x, y, z);
    for (const Bytes& r : rows) file.insert(file.end(), r.begin(), r.end());
    return file;
}

Bytes Cut(Bytes b, size_t size)
{
    b.resize(size);
    return b;
}

std::string MessageOf(const Bytes& file)
{
    try {
        LoadBytes<TSGIGraphic>(file);
    } catch (const Exception& e) {
        return e.what();
    }
    return "";
}

// ImageMagick's 16-bit samples of path reduced to 8 bits by value × 255 div
// 65535, the reader's rule (ImageMagick's own 8-bit output rounds).
Rgb24 Magick16(const std::string& path, const std::string& options = "")
{
    std::string out = path + ".magick16.ppm";
    Sh("convert '" + path + "' " + options + " -depth 16 'ppm:" + out + "'");
    Bytes d = ReadFileBytes(out);
    Rgb24 r;
    int maxval = 0, offset = 0;
    std::sscanf(reinterpret_cast<const char*>(d.data()), "P6 %d %d %d%n", &r.width, &r.height, &maxval, &offset);
    EXPECT_EQ(maxval, 65535);
    const uint8_t* p = d.data() + offset + 1;
    r.bgr.resize(size_t(r.width) * size_t(r.height) * 3);
    for (size_t i = 0; i < r.bgr.size(); i += 3, p += 6)
        for (int c = 0; c < 3; ++c) r.bgr[i + 2 - size_t(c)] = uint8_t(LoadU16BE(p + 2 * c) * 255u / 65535u);
    return r;
}

// Every variant ImageMagick and pnmtosgi write, from a picture of odd width
// with full 16-bit samples, loads as ImageMagick decodes it.
TEST(Sgi, MatchesImageMagickAndNetpbm)
{
    if (!HaveTools({"convert", "pnmtosgi"})) GTEST_SKIP() << "ImageMagick or netpbm missing";
    TempDir dir;
    const std::string src = dir / "src.miff";
    Sh("convert rose: -resize 71x47! '" + src + "'");
    // ImageMagick is no reference for one-channel 16-bit files: it reads
    // them through a colour map of 65535 entries, and the value 65535 comes
    // out black. Those compare with the greymap that was encoded.
    const std::string pgm = dir / "grey16.pgm";
    Sh("convert '" + src + "' -colorspace Gray -depth 16 '" + pgm + "'");
    struct Case {
        const char* name;
        const char* make;  // shell command; %s is the source, %o the output
        bool sixteen;  // compare with the 16-bit samples reduced
        const char* compare;
        bool fromPgm = false;  // compare with the greymap that was encoded
    } cases[] = {
        {"rgb verbatim", "convert %s -compress none %o", false, ""},
        {"rgb rle", "convert %s -compress RLE %o", false, ""},
        {"rgb 16 verbatim", "convert %s -depth 16 -compress none %o", true, ""},
        {"grey verbatim", "convert %s -colorspace Gray -compress none %o", false, ""},
        {"grey rle", "convert %s -colorspace Gray -compress RLE %o", false, ""},
        {"grey 16 verbatim", "convert %s -colorspace Gray -depth 16 -compress none %o", true, "", true},
        // The alpha channel is kept beside the colour, not composited.
        {"rgba rle", "convert %s -alpha set -channel A -evaluate set 40% +channel -compress RLE %o", false,
         "-alpha off"},
        {"rgba 16 verbatim", "convert %s -alpha set -channel A -evaluate set 40% +channel -depth 16 %o", true,
         "-alpha off"},
        {"netpbm rgb rle", "convert %s ppm:- | pnmtosgi -rle > %o", false, ""},
        {"netpbm rgb verbatim", "convert %s ppm:- | pnmtosgi -verbatim > %o", false, ""},
        {"netpbm rgb 16 rle", "convert %s -depth 16 ppm:- | pnmtosgi -rle > %o", true, ""},
        {"netpbm grey rle", "convert %s -colorspace Gray pgm:- | pnmtosgi -rle > %o", false, ""},
        {"netpbm grey 16 rle", "convert %s -colorspace Gray -depth 16 pgm:- | pnmtosgi -rle > %o", true, "", true},
        {"netpbm grey 16 verbatim", "convert %s -colorspace Gray -depth 16 pgm:- | pnmtosgi -verbatim > %o", true, "",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = dir / (std::string(c.name) + ".sgi");
        for (char& ch : out)
            if (ch == ' ') ch = '_';
        std::string cmd = c.make;
        cmd.replace(cmd.find("%s"), 2, "'" + src + "'");
        cmd.replace(cmd.find("%o"), 2, "'" + out + "'");
        Sh(cmd);
        Rgb24 want = c.fromPgm ? Magick16(pgm) : c.sixteen ? Magick16(out, c.compare) : Magick(out, c.compare);
        EXPECT_TRUE(SameImage(Load<TSGIGraphic>(out), want));
    }
}

// 2 x 2 RGB: stored rows bottom first, each channel's rows one plane.
const std::vector<Bytes> kRows = {
    {1, 2},  {3, 4},  // red: bottom row, top row
    {5, 6},  {7, 8},  // green
    {9, 10}, {11, 12},  // blue
};

TEST(Sgi, FirstStoredRowIsTheBottomAndRowsAreFoundThroughTheTable)
{
    Rgb24 verbatim = LoadBytes<TSGIGraphic>(VerbatimFile(1, 2, 2, 3, kRows));
    ASSERT_EQ(verbatim.width, 2);
    ASSERT_EQ(verbatim.height, 2);
    // Top row first in Rgb24, blue green red.
    EXPECT_EQ(verbatim.bgr, (Bytes {11, 7, 3, 12, 8, 4, 9, 5, 1, 10, 6, 2}));
    // Run-length twins: rows in file order, reversed, and shuffled.
    for (const std::vector<size_t>& order :
         {std::vector<size_t> {0, 1, 2, 3, 4, 5}, {5, 4, 3, 2, 1, 0}, {3, 0, 5, 1, 4, 2}}) {
        EXPECT_TRUE(SameImage(LoadBytes<TSGIGraphic>(RleFile(1, 2, 2, 3, kRows, order)), verbatim));
    }
    // Two rows may share their packed data.
    Bytes shared = RleFile(1, 2, 2, 3, {{1, 2}, {1, 2}, {5, 6}, {7, 8}, {9, 10}, {11, 12}}, {0, 2, 3, 4, 5});
    std::memcpy(&shared[512 + 4], &shared[512], 4);
    std::memcpy(&shared[512 + 24 + 4], &shared[512 + 24], 4);
    Rgb24 s = LoadBytes<TSGIGraphic>(shared);
    EXPECT_EQ(s.bgr, (Bytes {11, 7, 1, 12, 8, 2, 9, 5, 1, 10, 6, 2}));
}

TEST(Sgi, SixteenBitFilesMatchTheirReducedEightBitTwins)
{
    // Samples with different high and low bytes, so a missing or double
    // byte swap shows.
    const uint16_t samples[] = {0x0102, 0xFFFF, 0x8000, 0x7FFF, 0x1234, 0xFEDC,
                                0x00FF, 0xFF00, 0x4321, 0xABCD, 0x0001, 0x5A5A};
    std::vector<Bytes> wide(6), narrow(6);
    for (size_t i = 0; i < 12; ++i) {
        wide[i / 2].push_back(uint8_t(samples[i] >> 8));
        wide[i / 2].push_back(uint8_t(samples[i]));
        narrow[i / 2].push_back(uint8_t(samples[i] * 255u / 65535u));
    }
    Rgb24 want = LoadBytes<TSGIGraphic>(VerbatimFile(1, 2, 2, 3, narrow));
    EXPECT_TRUE(SameImage(LoadBytes<TSGIGraphic>(VerbatimFile(2, 2, 2, 3, wide)), want));
    EXPECT_TRUE(SameImage(LoadBytes<TSGIGraphic>(RleFile(2, 2, 2, 3, wide, {4, 0, 2, 1, 3, 5})), want));
    // One channel of 16 bits becomes 8-bit grey through the grey routine,
    // inside the scan line.
    std::vector<Bytes> grey(wide.begin(), wide.begin() + 2), grey8(narrow.begin(), narrow.begin() + 2);
    Rgb24 g8 = LoadBytes<TSGIGraphic>(VerbatimFile(1, 2, 2, 1, grey8));
    EXPECT_EQ(g8.bgr[0], narrow[1][0]);
    EXPECT_EQ(g8.bgr[2], narrow[1][0]);
    EXPECT_TRUE(SameImage(LoadBytes<TSGIGraphic>(VerbatimFile(2, 2, 2, 1, grey)), g8));
    EXPECT_TRUE(SameImage(LoadBytes<TSGIGraphic>(RleFile(2, 2, 2, 1, grey, {1, 0})), g8));
}

TEST(Sgi, DamagedFilesGiveAMessageOrWhatTheDataHold)
{
    Bytes wrongMagic = VerbatimFile(1, 2, 2, 3, kRows);
    wrongMagic[1] = 0xDB;
    Bytes rle = RleFile(1, 2, 2, 3, kRows, {0, 1, 2, 3, 4, 5});
    struct Case {
        const char* name;
        Bytes file;
        std::string message;
    } cases[] = {
        {"wrong magic", wrongMagic, "Cannot load image. Invalid or unexpected sgi, bw or rgb(a) image format."},
        {"short header", Cut(Header(0, 1, 2, 2, 2, 1), 100), "Stream read error"},
        {"two channels", VerbatimFile(1, 2, 2, 2, kRows), "Invalid pixel format"},
        {"no channels", VerbatimFile(1, 2, 2, 0, kRows), readermsg::BadSamples},
        {"five channels", VerbatimFile(1, 2, 2, 5, kRows), readermsg::BadSamples},
        // 259 channels must not pass as 3 when narrowed to a byte.
        {"259 channels", VerbatimFile(1, 2, 2, 259, kRows), readermsg::BadSamples},
        {"three bytes per sample", VerbatimFile(3, 2, 2, 3, kRows), readermsg::BadBits},
        {"run-length tables cut", Cut(rle, 512 + 30), "Stream read error"},
        {"verbatim without a row", Header(0, 1, 2, 2, 2, 1), "Stream read error"},
        // Less than 1/128 of the data a 1000 x 1000 picture claims.
        {"verbatim far too short", Cut(Header(0, 1, 2, 1000, 1000, 1), 512 + 7812), "Stream read error"},
        {"above the pixel budget", Header(1, 1, 3, 65535, 65535, 4), "Out of system resources"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MessageOf(c.file), c.message);
    }

    // Data that stop early leave zeros; row lengths and offsets that lie
    // are read as far as the file goes.
    Rgb24 cut = LoadBytes<TSGIGraphic>(Cut(VerbatimFile(1, 2, 2, 3, kRows), 512 + 7));
    EXPECT_EQ(cut.bgr, (Bytes {0, 7, 3, 0, 0, 4, 0, 5, 1, 0, 6, 2}));
    Bytes lying = rle;
    StoreU32BE(&lying[512 + 24 + 2 * 4], 0xFFFFFFF0u);  // green bottom row: length
    StoreU32BE(&lying[512 + 4 * 4], 0x7FFFFFF0u);  // blue bottom row: offset
    Rgb24 l = LoadBytes<TSGIGraphic>(lying);
    EXPECT_EQ(l.bgr, (Bytes {11, 7, 3, 12, 8, 4, 0, 5, 1, 0, 6, 2}));
    Rgb24 big = LoadBytes<TSGIGraphic>(Cut(Header(0, 1, 2, 1000, 1000, 1), 512 + 7813));
    EXPECT_EQ(big.height, 1000);
    // The last packed row (top blue) loses its last sample and end marker.
    Rgb24 truncated = LoadBytes<TSGIGraphic>(Cut(rle, rle.size() - 2));
    EXPECT_EQ(truncated.bgr, (Bytes {11, 7, 3, 0, 8, 4, 9, 5, 1, 10, 6, 2}));
}

TEST(Sgi, CanLoadStream)
{
    TSGIGraphic g;
    Bytes good = VerbatimFile(1, 2, 2, 3, kRows);
    TMemoryStream s(good.data(), good.size());
    s.SetPosition(0);
    EXPECT_TRUE(g.CanLoadStream(s));
    EXPECT_EQ(s.Position(), 0);
    Bytes bad = good;
    bad[3] = 4;
    TMemoryStream b(bad.data(), bad.size());
    EXPECT_FALSE(g.CanLoadStream(b));
    Bytes headerOnly = Header(0, 1, 2, 2, 2, 1);
    TMemoryStream h(headerOnly.data(), headerOnly.size());
    EXPECT_FALSE(g.CanLoadStream(h));
}

}  // namespace
