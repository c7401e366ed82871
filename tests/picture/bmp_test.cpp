// BMP reading and writing, against the byte layouts and against bmpsuite's
// reference images.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "base/exceptions.h"
#include "base/streams.h"
#include "picture/bitmap.h"
#include "testsupport.h"

using namespace testing_support;

namespace {
// Writes the bitmap through its own SaveToStream into a memory stream and returns every byte
// written, so the tests can compare them with a byte layout.
std::vector<uint8_t> Save(TBitmap& b)
{
    TMemoryStream s;
    b.SaveToStream(s);
    return s.Data();
}

// Wraps the vector in a memory stream of exactly its size; an empty vector gives a zero-length
// stream, which the empty-stream test relies on.
void Load(TBitmap& b, const std::vector<uint8_t>& bytes)
{
    TMemoryStream s(bytes.data(), bytes.size());
    b.LoadFromStream(s);
}

// Reads a little-endian 32-bit field starting at byte i and needs i + 3 < d.size(); the bytes 54,
// 0, 0, 0 give 54.
uint32_t U32At(const std::vector<uint8_t>& d, size_t i)
{
    return uint32_t(d[i]) | uint32_t(d[i + 1]) << 8 | uint32_t(d[i + 2]) << 16 | uint32_t(d[i + 3]) << 24;
}

// Returns the exception's message, or an empty string when the file loads. The open is inside the
// try, so an Exception thrown while opening is reported the same way.
std::string LoadError(const std::string& path)
{
    TBitmap b;
    try {
        TFileStream f(path, TFileStream::fmOpenRead);
        b.LoadFromStream(f);
    } catch (const Exception& e) {
        return e.what();
    }
    return std::string();
}
}  // namespace

// Each row is 3 pixels of 3 bytes, 9 bytes padded to 12, so two rows take 24 bytes. The file is
// then 14 + 40 + 24 = 78 bytes, with the pixels at offset 54.
TEST(Bmp, ThumbnailOf3x2IsWrittenAsExactly78Bytes)
{
    TBitmap b;
    b.SetPixelEncoding(pe24Bit);
    b.SetSize(3, 2);
    // Top row 1..9, bottom row 11..19.
    for (int y = 0; y < 2; ++y)
        for (int i = 0; i < 9; ++i) b.RowData(y)[i] = uint8_t(y * 10 + i + 1);
    std::vector<uint8_t> d = Save(b);
    // The file header holds size 78 at bytes 2..5 and pixel offset 54 at bytes 10..13. The
    // information header gives width 3, height +2 (bottom-up), 1 plane, 24 bits, no compression
    // and image size 24.
    std::vector<uint8_t> expected = {
        'B', 'M', 78, 0,  0,  0,  0,  0,  0,  0, 54, 0, 0, 0,  // file header
        40,  0,   0,  0,  3,  0,  0,  0,  2,  0, 0,  0, 1, 0, 24, 0, 0, 0, 0, 0,
        24,  0,   0,  0,  0,  0,  0,  0,  0,  0, 0,  0, 0, 0, 0,  0, 0, 0, 0, 0,  // information header
        11,  12,  13, 14, 15, 16, 17, 18, 19, 0, 0,  0,  // bottom row first
        1,   2,   3,  4,  5,  6,  7,  8,  9,  0, 0,  0};
    EXPECT_EQ(d, expected);
}

// Loading a zero-length stream replaces the earlier 2 x 2 24-bit bitmap rather than failing: it
// ends up empty with encoding peDevice.
TEST(Bmp, EmptyStreamGivesEmptyBitmapAndEmptyBitmapWritesNothing)
{
    TBitmap b;
    b.SetPixelEncoding(pe24Bit);
    b.SetSize(2, 2);
    Load(b, {});
    EXPECT_TRUE(b.Empty());
    EXPECT_EQ(b.PixelEncoding(), peDevice);
    // An empty bitmap writes no bytes at all, not even a header.
    EXPECT_TRUE(Save(b).empty());
}

TEST(Bmp, HeaderErrors)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* message;
    };
    // A valid 2 x 2 24-bit file serves as the template that each case damages by one byte.
    std::vector<uint8_t> good;
    {
        TBitmap b;
        b.SetPixelEncoding(pe24Bit);
        b.SetSize(2, 2);
        good = Save(b);
    }
    // Copies the template and overwrites one byte. The offsets used are 0 signature, 14 header
    // size, 26 planes, 28 bit count and 30 compression.
    auto with = [&](size_t at, uint8_t v) {
        auto d = good;
        d[at] = v;
        return d;
    };
    // In the last case byte 15 becomes 0x10, so the header size reads 0x1028 = 4136, far past the
    // file's end; this is a read error, not an invalid image. Compression 1 is refused with 24
    // bits.
    std::vector<Case> cases = {
        {"1 byte", {'B'}, "Stream read error"},
        {"13 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 13), "Stream read error"},
        {"not BM", with(0, 'X'), "Bitmap image is not valid"},
        {"planes 2", with(26, 2), "Bitmap image is not valid"},
        {"bit count 7", with(28, 7), "Bitmap image is not valid"},
        {"compression 9", with(30, 9), "Bitmap image is not valid"},
        {"RLE8 with 24 bits", with(30, 1), "Bitmap image is not valid"},
        {"header size 13", with(14, 13), "Bitmap image is not valid"},
        {"header size past the end", with(15, 0x10), "Stream read error"},
    };
    // Every case starts from a 5 x 1 24-bit bitmap, so the checks after the load can tell that a
    // failed read changed nothing.
    for (const Case& c : cases) {
        TBitmap b;
        b.SetPixelEncoding(pe24Bit);
        b.SetSize(5, 1);
        try {
            Load(b, c.bytes);
            // ADD_FAILURE rather than FAIL, so the loop goes on and the unchanged-bitmap checks
            // still run for this case.
            ADD_FAILURE() << c.name << ": no error";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), c.message) << c.name;
        }
        // A failed read leaves the bitmap as it was.
        EXPECT_EQ(b.Width(), 5) << c.name;
        EXPECT_EQ(b.PixelEncoding(), pe24Bit) << c.name;
    }
}

// Width and height both claim 100000 in a 54-byte file with no pixel data. The load must throw
// EOutOfResources with its message.
TEST(Bmp, HugeClaimedSizeFailsBeforeAllocating)
{
    std::vector<uint8_t> d(54, 0);
    // The header size 40, 1 plane and 24 bits make the header otherwise acceptable, so only the
    // size can cause the failure.
    d[0] = 'B', d[1] = 'M', d[14] = 40, d[26] = 1, d[28] = 24;
    for (int i : {18, 22}) {  // 100000 x 100000
        // The bytes A0 86 01 are little-endian 0x0186A0 = 100000.
        d[size_t(i)] = 0xA0, d[size_t(i) + 1] = 0x86, d[size_t(i) + 2] = 0x01;
    }
    TBitmap b;
    try {
        Load(b, d);
        FAIL();
    } catch (const EOutOfResources& e) {
        EXPECT_STREQ(e.what(), "Out of system resources");
    }
}

// A 2 x 3 24-bit image has rows of 6 bytes padded to 8, stored bottom row first, 24 bytes in all.
TEST(Bmp, TruncatedPixelsLoadWithMissingTopRowsBlack)
{
    TBitmap b;
    b.SetPixelEncoding(pe24Bit);
    b.SetSize(2, 3);  // white
    std::vector<uint8_t> d = Save(b);
    // Dropping 12 bytes leaves 12 pixel bytes: the whole bottom row and the first 4 bytes of the
    // middle row. The stored top row is gone entirely.
    d.resize(d.size() - 8 - 4);  // cut into the last stored (top) row
    TBitmap c;
    Load(c, d);
    ASSERT_EQ(c.Height(), 3);
    // ConstRowData counts rows from the top, so row 2 is the first row stored and keeps the white
    // it was saved with.
    EXPECT_EQ(c.ConstRowData(2)[0], 255);  // bottom row present
    EXPECT_EQ(c.ConstRowData(0)[0], 0);  // top row missing
    // Byte 5 is the last colour byte of the top row's second pixel; it too reads as 0.
    EXPECT_EQ(c.ConstRowData(0)[5], 0);
}

TEST(Bmp, TopDownFileKeepsFileOrderAndPixelOffsetIsIgnored)
{
    // 1 x 2 top-down 24-bit, with the offset field pointing nowhere useful.
    std::vector<uint8_t> d(54, 0);
    // Offset field 200 lies beyond this 62-byte file, and the load still succeeds. Width is 1,
    // with 1 plane and 24 bits.
    d[0] = 'B', d[1] = 'M', d[10] = 200, d[14] = 40, d[18] = 1, d[26] = 1, d[28] = 24;
    int32_t h = -2;
    // A negative height marks a top-down file. The memcpy writes the host's byte order, which
    // matches the file's little-endian order only on little-endian hosts.
    std::memcpy(&d[22], &h, 4);
    // Two 1-pixel rows of 3 colour bytes, each padded to 4.
    std::vector<uint8_t> px = {1, 2, 3, 0, 4, 5, 6, 0};
    d.insert(d.end(), px.begin(), px.end());
    TBitmap b;
    Load(b, d);
    EXPECT_EQ(b.PixelEncoding(), pe24Bit);
    EXPECT_EQ(b.ConstRowData(0)[0], 1);
    EXPECT_EQ(b.ConstRowData(1)[0], 4);
    // The pitch is 4: a single 3-byte pixel row is padded to 4 bytes in memory.
    EXPECT_EQ(b.RowPitch(), 4);
}

TEST(Bmp, CoreHeaderRoundTripAndRleKeptBytes)
{
    std::string dir = TestDataDir() + "/bmpsuite/";
    // A core-header 8-bit file saves back with a core header and 3-byte entries.
    TBitmap os2;
    TFileStream f(dir + "g/pal8os2.bmp", TFileStream::fmOpenRead);
    os2.LoadFromStream(f);
    std::vector<uint8_t> out = Save(os2);
    // Header size 12 marks a core header.
    EXPECT_EQ(U32At(out, 14), 12u);
    // 14 + 12 + 3 * 256 = 794: the pixels follow a full table of 256 three-byte entries.
    EXPECT_EQ(U32At(out, 10), 14u + 12 + 3 * 256);
    EXPECT_EQ(out, ReadFileBytes(dir + "g/pal8os2.bmp"));

    // An RLE file saved unchanged reproduces its bytes; a row access drops them.
    for (const char* name : {"g/pal8rle.bmp", "g/pal4rle.bmp"}) {
        TBitmap rle;
        TFileStream r(dir + name, TFileStream::fmOpenRead);
        rle.LoadFromStream(r);
        // An RLE file loads as peDevice, and the compressed bytes are kept, so saving unchanged
        // reproduces the file exactly.
        EXPECT_EQ(rle.PixelEncoding(), peDevice);
        EXPECT_EQ(Save(rle), ReadFileBytes(dir + name)) << name;
        // Called only for its effect: a writable row access drops the kept RLE bytes.
        rle.RowData(0);
        std::vector<uint8_t> plain = Save(rle);
        // Byte 28 is the bit count: the plain save stores device pixels as 32 bits.
        EXPECT_EQ(plain[28], 32) << name;  // device storage written as 32 bits
    }
}

TEST(Bmp, SixteenAndThirtyTwoBitLayouts)
{
    struct Case {
        uint16_t bits;
        uint32_t compression;
        uint32_t masks[3];
        std::vector<uint8_t> pixel;
        TPixelEncoding encoding;
        uint8_t bgr[3];
    };
    // 5-5-5 case: 0x7C1F has blue 31, green 0 and red 31, giving 255, 0, 255. 2-3-1 case with
    // 0x14: red 1 of 3 gives 85, green 2 of 7 gives 73 (72.9 rounded), blue 0. The 10-10-10 value
    // 0x3FF is full blue.
    std::vector<Case> cases = {
        {16, 0, {0, 0, 0}, {0x1F, 0x7C}, pe15Bit, {255, 0, 255}},
        {16, 3, {0xF800, 0x07E0, 0x001F}, {0xE0, 0x07}, pe16Bit, {0, 255, 0}},
        // 2-3-1 bit fields: a custom layout converted by its masks.
        {16, 3, {0x0030, 0x000E, 0x0001}, {0x3F, 0x00}, peCustom, {255, 255, 255}},
        {16, 3, {0x0030, 0x000E, 0x0001}, {0x14, 0x00}, peCustom, {0, 73, 85}},
        {32, 0, {0, 0, 0}, {1, 2, 3, 99}, pe32Bit, {1, 2, 3}},
        {32, 3, {0xFF0000, 0xFF00, 0xFF}, {1, 2, 3, 99}, peCustom, {1, 2, 3}},
        {32, 3, {0x3FF00000, 0x000FFC00, 0x000003FF}, {0xFF, 0x03, 0x00, 0x00}, peCustom, {255, 0, 0}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> d(54, 0);
        // A 1 x 1 image: header size 40, width at 18, height at 22, 1 plane, and the case's bit
        // count.
        d[0] = 'B', d[1] = 'M', d[14] = 40, d[18] = 1, d[22] = 1, d[26] = 1, d[28] = uint8_t(c.bits);
        d[30] = uint8_t(c.compression);
        // With compression 3 the three 32-bit masks follow the 40-byte header and come before the
        // pixels.
        if (c.compression == 3)
            for (uint32_t m : c.masks)
                for (int i = 0; i < 4; ++i) d.push_back(uint8_t(m >> (8 * i)));
        d.insert(d.end(), c.pixel.begin(), c.pixel.end());
        while ((d.size() - 54) % 4) d.push_back(0);
        TBitmap b;
        Load(b, d);
        // Even masks equal to plain 8-8-8 give peCustom; only compression 0 gives pe15Bit or
        // pe32Bit.
        EXPECT_EQ(b.PixelEncoding(), c.encoding) << c.bits << "/" << c.masks[0];
        // Converting every result to 24 bits lets each case compare the same three B, G, R bytes;
        // the fourth byte 99 never shows.
        b.SetPixelEncoding(pe24Bit);
        const uint8_t* p = b.ConstRowData(0);
        EXPECT_EQ(std::vector<uint8_t>(p, p + 3), std::vector<uint8_t>(c.bgr, c.bgr + 3))
            << c.bits << "/" << c.masks[0];
    }
}

// Every good bmpsuite file equals its reference; questionable files either
// equal theirs or fail with the reader's message, as listed here.
TEST(Bmp, BmpSuiteAgainstReferences)
{
    // The references are turned into PPM by ImageMagick's convert; without it the test is skipped.
    if (!HaveProgram("convert")) GTEST_SKIP() << "ImageMagick is not installed";
    std::string dir = TestDataDir() + "/bmpsuite/";
    // Questionable files the reader rejects, and why.
    const std::map<std::string, std::string> rejected = {
        {"q/pal1huffmsb.bmp", "Huffman 1-D compression is not a layout the bitmap holds"},
        {"q/pal2.bmp", "2 bits per pixel"},
        {"q/pal2color.bmp", "2 bits per pixel"},
        {"q/rgb24rle24.bmp", "RLE24 compression"},
        {"q/rgb24png.bmp", "an embedded PNG"},
        {"q/rgba64.bmp", "64 bits per pixel"},
        {"q/rgba32abf.bmp", "alpha bit-field compression (6)"},
    };
    // Questionable files that load but differ from the reference, and why.
    const std::map<std::string, std::string> differs = {
        {"q/pal4rlecut.bmp", "pixels after the early end of the runs are black, the reference leaves them transparent"},
        {"q/pal8rlecut.bmp", "pixels after the early end of the runs are black, the reference leaves them transparent"},
        {"q/pal8offs.bmp", "the pixel-offset field is ignored: pixels are read right after the colour table"},
        {"q/rgb24prof2.bmp", "the pixel-offset field is ignored: pixels are read right after the colour table"},
        {"q/pal8os2sp.bmp", "a core header always has a full 256-entry table; this file's is shorter"},
        {"q/rgb32-111110.bmp",
         "n-bit channels widen to round(v * 255 / (2^n - 1)); the reference rounds 10/11 bits otherwise"},
        {"q/rgb32-7187.bmp",
         "n-bit channels widen to round(v * 255 / (2^n - 1)); the reference rounds 7/8 bits otherwise"},
        {"q/rgba16-1924.bmp", "alpha is ignored; the reference has black under transparent pixels"},
        {"q/rgba16-4444.bmp", "alpha is ignored; the reference has black under transparent pixels"},
        {"q/rgba16-5551.bmp", "alpha is ignored; the reference has black under transparent pixels"},
        {"q/rgba32-1.bmp", "alpha is ignored; the reference has black under transparent pixels"},
        {"q/rgba32-2.bmp", "alpha is ignored; the reference has black under transparent pixels"},
        {"q/rgba32-1010102.bmp", "alpha is ignored; the reference has black under transparent pixels"},
        {"q/rgba32-61754.bmp", "alpha is ignored; the reference has black under transparent pixels"},
        {"q/rgba32-81284.bmp", "alpha is ignored; the reference has black under transparent pixels"},
        {"q/rgba32h56.bmp", "alpha is ignored; the reference has black under transparent pixels"},
    };
    std::ifstream map(dir + "reference-map.txt");
    std::string line;
    int checked = 0;
    std::ostringstream report;
    while (std::getline(map, line)) {
        // Each map line names a bmp file and its reference; blank lines and lines starting with
        // '#' are skipped.
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ls(line);
        std::string bmpName, refName;
        ls >> bmpName >> refName;
        // A reference of "-" means there is nothing to compare with. Names starting with 'b' are
        // the bad files, handled by BadFilesFailWithAMessageOrLoad.
        if (refName == "-" || bmpName[0] == 'b') continue;
        bool good = bmpName[0] == 'g';
        TBitmap b;
        std::string error;
        try {
            TFileStream f(dir + bmpName, TFileStream::fmOpenRead);
            b.LoadFromStream(f);
        } catch (const Exception& e) {
            error = e.what();
        }
        if (!error.empty()) {
            // A rejected file must not be a good one, must be listed in rejected, and must fail
            // with one of the two reader messages.
            EXPECT_FALSE(good) << bmpName << ": " << error;
            EXPECT_TRUE(rejected.count(bmpName)) << bmpName << " rejected unexpectedly: " << error;
            EXPECT_TRUE(error == "Bitmap image is not valid" || error == "Stream read error")
                << bmpName << ": " << error;
            report << bmpName << " rejected: " << error << "\n";
            continue;
        }
        Rgb24 got = BitmapToRgb24(b);
        TempDir tmp;
        // Alpha is turned off and depth set to 8, so the reference becomes plain 24-bit RGB to
        // compare with the loaded pixels.
        RunResult r = testing_support::Run({"convert", dir + refName, "-alpha", "off", "-depth", "8", tmp / "ref.ppm"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        Rgb24 ref = ReadPnm(tmp / "ref.ppm");
        bool same = got.width == ref.width && got.height == ref.height && got.bgr == ref.bgr;
        // Good files and unlisted questionable files must match. A file listed in differs must
        // still differ, so the list is pruned when the reader changes.
        if (good || !differs.count(bmpName)) {
            EXPECT_TRUE(same) << bmpName << " differs from " << refName;
        } else {
            EXPECT_FALSE(same) << bmpName << " now equals its reference; drop it from the list";
        }
        report << bmpName << (same ? " equals " : " differs from ") << refName << "\n";
        ++checked;
    }
    // Guards against a missing or misread map: more than 50 files must actually have been
    // compared.
    EXPECT_GT(checked, 50);
    std::cout << report.str();
}

TEST(Bmp, BadFilesFailWithAMessageOrLoad)
{
    std::string dir = TestDataDir() + "/bmpsuite/b/";
    for (const char* name :
         {"badbitcount.bmp",   "badbitssize.bmp",    "baddens1.bmp",  "baddens2.bmp",   "badfilesize.bmp",
          "badheadersize.bmp", "badpalettesize.bmp", "badplanes.bmp", "badrle.bmp",     "badrle4.bmp",
          "badrle4bis.bmp",    "badrle4ter.bmp",     "badrlebis.bmp", "badrleter.bmp",  "badwidth.bmp",
          "pal8badindex.bmp",  "reallybig.bmp",      "rgb16-880.bmp", "rletopdown.bmp", "shortfile.bmp"}) {
        // Each bad file either loads or fails with one of three messages; any other message fails
        // the test.
        std::string e = LoadError(dir + name);
        if (!e.empty()) {
            EXPECT_TRUE(e == "Bitmap image is not valid" || e == "Stream read error" || e == "Out of system resources")
                << name << ": " << e;
        }
    }
    // Two files have a fixed outcome: reallybig.bmp must run out of resources, and badplanes.bmp
    // must be invalid.
    EXPECT_EQ(LoadError(dir + "reallybig.bmp"), "Out of system resources");
    EXPECT_EQ(LoadError(dir + "badplanes.bmp"), "Bitmap image is not valid");
}
