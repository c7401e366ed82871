/*
 * Tests the TIFF reader (TTIFFGraphic), and the EPS reader that takes a TIFF preview, in two ways.
 * When ImageMagick and the libtiff tools are installed, files are made with convert and rewritten
 * by tiffcp under many compression, strip, tile, plane and byte-order options. Each decoded bitmap
 * is then compared with ImageMagick's decode of the same file, or with raw samples it dumps. The
 * hand-made tests need no tools: Basic gives an uncompressed single-strip entry list, Set patches
 * single tags, and BuildTiff lays the list out as a file, so each case changes only the tags it is
 * about. LoadError turns a load into its exception text so refused files can be checked by
 * message.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "platform/system.h"
#include "readers/tiff.h"
#include "readertest.h"

using namespace readertest;

namespace {

// ---------------------------------------------------------------- builder
// A minimal TIFF writer for hand-made files: one directory at offset 8, the
// values that do not fit in an entry after it, then the pixel data. The
// value kData stands for the pixel data's offset.
constexpr uint32_t kData = 0xFFFFFFF0;
// One directory entry: a tag, its TIFF field type and its values. Type 3 is SHORT, 4 is LONG and 5
// is RATIONAL, which takes two values (numerator, denominator) per item; any other type is written
// as one byte per value.
struct Entry {
    uint16_t tag, type;
    std::vector<uint32_t> values;
};

// Entries are taken by value because they are sorted here. The pixel data is appended unchanged
// after the layout, so its length need not match any byte count tag.
Bytes BuildTiff(std::vector<Entry> entries, const Bytes& data, bool bigEndian = false)
{
    // Both writers follow the order the header announces, so the same entries give big- and
    // little-endian twins of one file.
    auto put16 = [&](Bytes& b, size_t at, uint32_t v) {
        if (bigEndian) {
            b[at] = uint8_t(v >> 8);
            b[at + 1] = uint8_t(v);
        } else {
            b[at] = uint8_t(v);
            b[at + 1] = uint8_t(v >> 8);
        }
    };
    auto put32 = [&](Bytes& b, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(bigEndian ? v >> (24 - 8 * i) : v >> (8 * i));
    };
    // TIFF wants directory entries in ascending tag order. Set appends new tags at the end, so the
    // list is sorted before anything is placed.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    // Bytes per value by field type; this decides whether an entry's values fit in its 4-byte
    // value field.
    auto size = [](uint16_t type) { return type == 3 ? 2u : type == 4 ? 4u : type == 5 ? 8u : 1u; };
    // Two bytes for the entry count, 12 per entry and 4 for the next-directory offset, which stays
    // zero so the file has one directory. With Basic's 9 entries this is 2 + 108 + 4 = 114.
    size_t ifdSize = 2 + entries.size() * 12 + 4;
    size_t extra = 0;
    for (const Entry& e : entries) {
        size_t n = e.values.size() * size(e.type);
        // Values over 4 bytes go after the directory, each block padded to an even length so the
        // next one starts on a word boundary.
        if (n > 4) extra += n + (n & 1);
    }
    // Worked example: Basic with one sample keeps every value inline, giving 8 + 114 = 122. With
    // three samples the three BitsPerSample SHORTs take 6 bytes outside, giving 128.
    size_t dataOffset = 8 + ifdSize + extra;
    // Zero-filled, so the next-directory offset and the padding bytes are zero without being
    // written.
    Bytes out(dataOffset, 0);
    out[0] = out[1] = bigEndian ? 'M' : 'I';
    put16(out, 2, 42);
    put32(out, 4, 8);
    put16(out, 8, uint32_t(entries.size()));
    // at walks the 12-byte entries; ext walks the area of out-of-entry values, which starts right
    // after the directory.
    size_t at = 10, ext = 8 + ifdSize;
    for (const Entry& e : entries) {
        put16(out, at, e.tag);
        put16(out, at + 2, e.type);
        // The count is in items, so RATIONAL values are counted in pairs.
        put32(out, at + 4, uint32_t(e.type == 5 ? e.values.size() / 2 : e.values.size()));
        unsigned sz = size(e.type);
        size_t n = e.values.size() * (e.type == 5 ? 4 : sz);
        // Values that fit in 4 bytes sit in the entry itself, starting at its value field. Larger
        // ones go to ext, and the field then holds ext as an offset.
        size_t where = n > 4 ? ext : at + 8;
        if (n > 4) put32(out, at + 8, uint32_t(ext));
        for (size_t k = 0; k < e.values.size(); ++k) {
            // The kData placeholder becomes the real pixel data offset, which is known only once
            // every entry has been sized.
            uint32_t v = e.values[k] == kData ? uint32_t(dataOffset) : e.values[k];
            size_t step = e.type == 5 ? 4 : sz;
            if (step == 1)
                out[where + k] = uint8_t(v);
            else if (step == 2)
                put16(out, where + 2 * k, v);
            else
                put32(out, where + 4 * k, v);
        }
        // ext advances by the same padded sizes that were summed into extra, so the value area
        // ends exactly at dataOffset.
        if (n > 4) ext += n + (n & 1);
        at += 12;
    }
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// An uncompressed single-strip image of w x h with the given samples.
std::vector<Entry> Basic(uint32_t w, uint32_t h, uint32_t bits, uint32_t samples, uint32_t photometric,
                         uint32_t byteCount)
{
    // Tags by the TIFF standard: 256 width, 257 length, 258 bits per sample (one per sample), 259
    // compression 1 (none), 262 photometric, 273 strip offset, 277 samples per pixel, 278 rows per
    // strip and 279 strip byte count. Rows per strip equal to the height make a single strip.
    return {{256, 4, {w}},       {257, 4, {h}},           {258, 3, std::vector<uint32_t>(samples, bits)},
            {259, 3, {1}},       {262, 3, {photometric}}, {273, 4, {kData}},
            {277, 3, {samples}}, {278, 4, {h}},           {279, 4, {byteCount}}};
}

// Replaces the type and values of the first entry with this tag, or appends a new entry when the
// tag is absent.
void Set(std::vector<Entry>& entries, uint16_t tag, uint16_t type, std::vector<uint32_t> values)
{
    for (Entry& e : entries)
        if (e.tag == tag) {
            e.type = type;
            e.values = std::move(values);
            return;
        }
    entries.push_back({tag, type, std::move(values)});
}

// Gives the reader's exception text, or an empty string when the bytes load. Only Exception is
// caught, so any other throw fails the test.
std::string LoadError(const Bytes& file)
{
    try {
        LoadBytes<TTIFFGraphic>(file);
    } catch (const Exception& e) {
        return e.what();
    }
    return "";
}

// ---------------------------------------------------------------- tools

bool Tools()
{
    // Every test that runs external commands skips when these are missing.
    return HaveTools({"convert", "tiffcp"});
}

// A source picture made by convert from its built-in rose image.
struct Base {
    const char* name;
    const char* make;  // convert options
    // When set, predictor variants (":2", horizontal differencing) are added to the tiffcp
    // options.
    bool eightBit;  // differencing applies
    // When set, the CCITT Group 3 variants and bit-order (lsb2msb) variants are added.
    bool bilevel;
};
const Base kBases[] = {
    {"rgb", "", true, false},
    {"grey8", "-type Grayscale", true, false},
    {"grey8-white", "-type Grayscale -define quantum:polarity=min-is-white", true, false},
    {"grey4", "-type Grayscale -depth 4", false, false},
    {"grey2", "-type Grayscale -depth 2", false, false},
    {"palette8", "-colors 200 -type Palette", true, false},
    {"palette4", "-colors 16 -type Palette", false, false},
    {"palette1", "-colors 2 -type Palette", false, false},
    {"bilevel", "-monochrome -depth 1", false, true},
    {"bilevel-white", "-monochrome -depth 1 -define quantum:polarity=min-is-white", false, true},
};

// Every chunky strip variant tiffcp writes, in both byte orders and with
// several rows per strip, loads as ImageMagick decodes it.
TEST(Tiff, MatchesImageMagick)
{
    // A skip instead of a failure, so the suite still runs on machines without the tools.
    if (!Tools()) GTEST_SKIP() << "ImageMagick or libtiff-tools missing";
    TempDir dir;
    // In tiffcp, -c picks the compression, -r the rows per strip and -B big-endian output.
    std::vector<std::string> variants = {"-c none -r 7", "-c none -B", "-c packbits -r 7", "-c packbits -B -r 3",
                                         "-c lzw -r 9",  "-c lzw -B",  "-c zip -r 10",     "-c zip -B -r 4"};
    for (const Base& b : kBases) {
        std::string base = dir / (std::string(b.name) + ".tif");
        Sh("convert rose: " + std::string(b.make) + " -compress none '" + base + "'");
        std::vector<std::string> v = variants;
        if (b.eightBit) v.insert(v.end(), {"-c lzw:2 -r 6", "-c lzw:2 -B", "-c zip:2 -r 8"});
        if (b.bilevel)
            v.insert(v.end(),
                     {"-c g3:1d -r 9", "-c g3:1d:fill -r 5", "-c g3:1d -f lsb2msb -B", "-c g3:1d:fill -f lsb2msb",
                      "-c none -f lsb2msb"});
        // A running index, so each variant writes its own file and a failure can be traced to it.
        int n = 0;
        for (const std::string& opts : v) {
            SCOPED_TRACE(std::string(b.name) + " " + opts);
            std::string path = dir / (std::string(b.name) + "-" + std::to_string(n++) + ".tif");
            Sh("tiffcp " + opts + " '" + base + "' '" + path + "'");
            // Both sides decode the same tiffcp output, so the check covers the decoder and not
            // tiffcp's conversion.
            EXPECT_TRUE(SameImage(Load<TTIFFGraphic>(path), Magick(path)));
        }
    }
}

// Strips long enough that the LZW table fills and is cleared many times.
TEST(Tiff, LongLzwStrips)
{
    if (!Tools()) GTEST_SKIP() << "tools missing";
    TempDir dir;
    // A fixed seed keeps the noise the same on every run. The noise keeps LZW from finding long
    // matches, so its code table fills and is cleared often.
    Sh("convert -seed 7 -size 256x200 plasma: +noise Gaussian -compress none '" + (dir / "a.tif") + "'");
    for (const char* opts : {"-c lzw -r 200", "-c lzw:2 -r 100 -B"}) {
        SCOPED_TRACE(opts);
        Sh(std::string("tiffcp ") + opts + " '" + (dir / "a.tif") + "' '" + (dir / "b.tif") + "'");
        // LZW is lossless, so the result is compared with the uncompressed source.
        EXPECT_TRUE(SameImage(Load<TTIFFGraphic>(dir / "b.tif"), Magick(dir / "a.tif")));
    }
}

// Pictures above 4 MB in many strips are decoded on two threads: every
// scheme whose strips are independent, with and without differencing; and
// in one strip, on one thread. Rows of 4200 bytes go straight into the bitmap.
TEST(Tiff, BigPicturesInManyStrips)
{
    if (!Tools()) GTEST_SKIP() << "tools missing";
    TempDir dir;
    // Worked size: 1400 RGB pixels are 4200 bytes a row, and 1100 rows give 4,620,000 bytes, above
    // 4 MB (4,194,304).
    Sh("convert -seed 3 -size 1400x1100 plasma: +noise Gaussian -compress none '" + (dir / "a.tif") + "'");
    Rgb24 want = Magick(dir / "a.tif");
    for (const char* opts : {"-c lzw -r 16", "-c zip -r 9", "-c packbits -r 40", "-c lzw:2 -r 33", "-c none -r 5",
                             "-c lzw -r 1100", "-c zip:2 -r 2000"}) {
        SCOPED_TRACE(opts);
        Sh(std::string("tiffcp ") + opts + " '" + (dir / "a.tif") + "' '" + (dir / "b.tif") + "'");
        EXPECT_TRUE(SameImage(Load<TTIFFGraphic>(dir / "b.tif"), want));
    }
}

// Tag 259 is rewritten to 32946 after the file is written. The decode must then match the one made
// with the standard zip value.
TEST(Tiff, OldDeflateTagValue)
{
    if (!Tools() || !HaveTools({"tiffset"})) GTEST_SKIP() << "tools missing";
    TempDir dir;
    Sh("convert rose: -compress none '" + (dir / "a.tif") + "'");
    Sh("tiffcp -c zip -r 9 '" + (dir / "a.tif") + "' '" + (dir / "b.tif") + "'");
    Rgb24 want = Load<TTIFFGraphic>(dir / "b.tif");
    // tiffset changes only the tag, so the deflate strip bytes stay as tiffcp wrote them.
    Sh("tiffset -s 259 32946 '" + (dir / "b.tif") + "'");
    EXPECT_TRUE(SameImage(Load<TTIFFGraphic>(dir / "b.tif"), want));
    // Checks the zip decode itself against ImageMagick's reading of the uncompressed source.
    EXPECT_TRUE(SameImage(want, Magick(dir / "a.tif")));
}

// Samples ImageMagick gives as raw 16-bit values (little-endian).
std::vector<uint16_t> Raw16(const std::string& path, const char* format)
{
    // The dump is written next to the source with a ".raw" suffix, and format names the sample
    // layout (rgb, gray).
    std::string out = path + ".raw";
    Sh("convert '" + path + "' -depth 16 -endian LSB '" + std::string(format) + ":" + out + "'");
    Bytes b = ReadFileBytes(out);
    // Two bytes per sample; an odd trailing byte would be dropped.
    std::vector<uint16_t> v(b.size() / 2);
    std::memcpy(v.data(), b.data(), v.size() * 2);
    return v;
}

Bytes Raw8(const std::string& path, const char* format)
{
    std::string out = path + ".raw";
    Sh("convert '" + path + "' -depth 8 '" + std::string(format) + ":" + out + "'");
    return ReadFileBytes(out);
}

TEST(Tiff, SixteenBitSamplesScaleDown)
{
    if (!Tools()) GTEST_SKIP() << "tools missing";
    TempDir dir;
    // A gradient gives 16-bit values that are not multiples of 257.
    Sh("convert -size 40x30 gradient:'#102030'-'#f0e0d0' -depth 16 -compress none '" + (dir / "le.tif") + "'");
    // The same 16-bit data in big-endian strips of 7 rows, and then big-endian with LZW, so byte
    // swapping is checked with and without compression.
    Sh("tiffcp -B -r 7 '" + (dir / "le.tif") + "' '" + (dir / "be.tif") + "'");
    Sh("tiffcp -B -c lzw '" + (dir / "le.tif") + "' '" + (dir / "bel.tif") + "'");
    std::vector<uint16_t> raw = Raw16(dir / "le.tif", "rgb");
    Rgb24 want;
    want.width = 40;
    want.height = 30;
    ASSERT_EQ(raw.size(), size_t(40 * 30 * 3));
    for (size_t i = 0; i < raw.size(); i += 3)
        for (int c = 0; c < 3; ++c) want.bgr.push_back(uint8_t(raw[i + 2 - size_t(c)] * 255u / 65535u));
    EXPECT_TRUE(SameImage(Load<TTIFFGraphic>(dir / "le.tif"), want));
    EXPECT_TRUE(SameImage(Load<TTIFFGraphic>(dir / "be.tif"), want));
    EXPECT_TRUE(SameImage(Load<TTIFFGraphic>(dir / "bel.tif"), want));

    Sh("convert -size 40x30 gradient: -type Grayscale -depth 16 -compress none '" + (dir / "g.tif") + "'");
    Sh("tiffcp -B '" + (dir / "g.tif") + "' '" + (dir / "gb.tif") + "'");
    std::vector<uint16_t> grey = Raw16(dir / "g.tif", "gray");
    Rgb24 wantGrey {40, 30, {}};
    // A grey sample is written to all three channels.
    for (uint16_t v : grey) wantGrey.bgr.insert(wantGrey.bgr.end(), 3, uint8_t(v * 255u / 65535u));
    EXPECT_TRUE(SameImage(Load<TTIFFGraphic>(dir / "gb.tif"), wantGrey));
}

// The raw strip bytes of an uncompressed file, from tiffinfo -d.
Bytes StripDump(const std::string& path)
{
    // tiffinfo -d prints the tags, then each strip's bytes as two-digit hex tokens after a line
    // that starts with "Strip ".
    auto r = testing_support::Shell("tiffinfo -d '" + path + "'");
    Bytes out;
    bool inStrip = false;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        // Each header line starts collecting bytes for the lines that follow it.
        if (line.rfind("Strip ", 0) == 0) {
            inStrip = true;
            continue;
        }
        if (!inStrip) continue;
        std::istringstream tokens(line);
        std::string t;
        while (tokens >> t) {
            // The first token that is not a two-digit hex number ends the strip, so text after the
            // dump is not read as data.
            if (t.size() != 2 || !isxdigit(t[0]) || !isxdigit(t[1])) {
                inStrip = false;
                break;
            }
            out.push_back(uint8_t(std::stoi(t, nullptr, 16)));
        }
    }
    return out;
}

TEST(Tiff, CmykAndLabUseTheirFormulas)
{
    if (!Tools()) GTEST_SKIP() << "tools missing";
    TempDir dir;
    Sh("convert rose: -colorspace CMYK -compress none '" + (dir / "c.tif") + "'");
    Sh("tiffcp -c lzw -r 5 '" + (dir / "c.tif") + "' '" + (dir / "cl.tif") + "'");
    Bytes ink = Raw8(dir / "c.tif", "cmyk");
    Rgb24 want {70, 46, {}};
    ASSERT_EQ(ink.size(), size_t(70 * 46 * 4));
    for (size_t i = 0; i < ink.size(); i += 4) {
        int k = ink[i + 3];
        for (int c : {2, 1, 0}) {
            int x = ink[i + size_t(c)];
            // Subtractive CMYK with integer division: x = 100 and k = 50 give 100 * 50 / 255 = 19,
            // then 255 - (100 + 50 - 19) = 124. The loop order 2, 1, 0 takes yellow, magenta,
            // cyan, which become blue, green, red.
            want.bgr.push_back(uint8_t(255 - (x + k - x * k / 255)));
        }
    }
    EXPECT_TRUE(SameImage(Load<TTIFFGraphic>(dir / "cl.tif"), want));

    // CIELab: L stored 0..255, a and b signed bytes, taken from the file's
    // strip as tiffinfo dumps it and converted by the Lab formula (which,
    // unlike ImageMagick, applies no transfer curve).
    Sh("convert rose: -colorspace Lab -compress none '" + (dir / "lab.tif") + "'");
    // The stored bytes are compared by length with 70 x 46 pixels of three samples, so the dump
    // must be uncompressed and complete.
    Bytes stored = StripDump(dir / "lab.tif");
    ASSERT_EQ(stored.size(), size_t(70 * 46 * 3));
    TColorManager cm;
    cm.SetSourceScheme(psCIELab);
    cm.SetTargetScheme(psBGR);
    // Tells the colour manager that L uses the full 0..255 range.
    cm.SourceFlags = sfLabL255;
    Rgb24 wantLab {70, 46, Bytes(stored.size())};
    // The pixels are contiguous, so the whole picture is converted as one long row.
    cm.TransformRow(stored.data(), wantLab.bgr.data(), 70 * 46);
    EXPECT_TRUE(SameImage(Load<TTIFFGraphic>(dir / "lab.tif"), wantLab));
}

TEST(Tiff, JpegStrips)
{
    if (!Tools()) GTEST_SKIP() << "tools missing";
    TempDir dir;
    Sh("convert rose: -compress none '" + (dir / "a.tif") + "'");
    Sh("tiffcp -c jpeg -r 16 '" + (dir / "a.tif") + "' '" + (dir / "j.tif") + "'");
    Sh("tiffcp -c jpeg -r 16 -B '" + (dir / "a.tif") + "' '" + (dir / "jb.tif") + "'");
    // A tolerance of 4 allows for differences between the reader's JPEG decoding and
    // ImageMagick's.
    EXPECT_TRUE(SameImage(Load<TTIFFGraphic>(dir / "j.tif"), Magick(dir / "j.tif"), 4));
    // Byte order does not change the JPEG data, so the big-endian file is compared with the
    // little-endian file's decode.
    EXPECT_TRUE(SameImage(Load<TTIFFGraphic>(dir / "jb.tif"), Magick(dir / "j.tif"), 4));

    // The last strip's byte count cut to a third: a warning, and what
    // decodes is kept. The counts (three SHORTs) sit at the entry's offset.
    Bytes file = ReadFileBytes(dir / "j.tif");
    {
        // A probe load finds where the strip byte counts (tag 279) are stored, so the file can be
        // patched in place.
        TTIFFGraphic probe;
        probe.LoadFile(dir / "j.tif");
        size_t at;
        ASSERT_TRUE(probe.FindTag(279, at));
        const TDirectoryEntry& e = probe.Directory[at];
        // Three SHORTs take 6 bytes, more than fit in the entry, so e.Value is the offset of the
        // counts in the file.
        ASSERT_EQ(e.Count, 3u);
        ASSERT_EQ(e.Type, 3);
        auto cut = [&](size_t at) {
            // Read little-endian because j.tif was written without -B. A count of 900 would become
            // 300.
            uint16_t count = uint16_t(file[at] | file[at + 1] << 8) / 3;
            file[at] = uint8_t(count);
            file[at + 1] = uint8_t(count >> 8);
        };
        // The third count, at 4 bytes past the first. The 46 rows fall into strips of 16, 16 and
        // 14.
        cut(e.Value + 4);
        WriteFileBytes(dir / "short.tif", file);
        // Every strip cut: still one box for the whole image.
        cut(e.Value);
        cut(e.Value + 2);
        WriteFileBytes(dir / "allshort.tif", file);
    }
    std::vector<std::string> boxes;
    // The handler gathers warnings instead of showing them, so their number and text can be
    // checked.
    SetReaderWarningHandler(
        [&](const std::string& caption, const std::string& text) { boxes.push_back(caption + ": " + text); });
    Rgb24 partial = Load<TTIFFGraphic>(dir / "short.tif");
    // One warning for the damaged strip, and the load still returns a picture.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], "Warning: JPEG decompression error. Unexpected end of input.");
    boxes.clear();
    Load<TTIFFGraphic>(dir / "allshort.tif");
    // Removed before the checks, so a failed expectation does not leave the handler set for later
    // tests.
    SetReaderWarningHandler(nullptr);
    EXPECT_EQ(boxes.size(), 1u);
    Rgb24 whole = Load<TTIFFGraphic>(dir / "j.tif");
    // The first two strips are whole, so their 32 rows must match the undamaged file byte for
    // byte.
    EXPECT_TRUE(std::equal(whole.bgr.begin(), whole.bgr.begin() + 70 * 32 * 3, partial.bgr.begin()));

    // Rows per strip of 8 where the JPEG strips hold 16 rows.
    if (!HaveTools({"tiffset"})) return;
    // This rewrites j.tif in place, so it has to come after every other use of that file.
    Sh("tiffset -s 278 8 '" + (dir / "j.tif") + "'");
    try {
        Load<TTIFFGraphic>(dir / "j.tif");
        FAIL();
    } catch (const EGraphicCompression& e) {
        EXPECT_STREQ(e.what(), "Improper JPEG strip/tile size.");
    }
}

// Tiles (edge tiles reaching past the picture), planar-separate samples,
// group 4 fax and JPEG over RGB samples, as libtiff and ImageMagick write
// them, load as ImageMagick decodes them; through every decoder and both
// byte orders.
TEST(Tiff, TilesPlanesGroup4AndRgbJpeg)
{
    if (!Tools()) GTEST_SKIP() << "tools missing";
    TempDir dir;
    // One file to decode and the tolerance it is compared with.
    struct Variant {
        const char* base;  // a Base's name
        const char* opts;  // tiffcp options, or "convert ..." options on the base
        int tolerance;
    };
    const Variant variants[] = {
        {"rgb", "-t", 0},
        {"rgb", "-t -w 32 -l 16 -c lzw:2", 0},
        {"rgb", "-t -w 16 -l 32 -c zip -B", 0},
        {"rgb", "-t -w 48 -l 48 -c packbits", 0},
        {"rgb", "-t -w 32 -l 32 -c jpeg", 4},
        {"rgb", "-p separate", 0},
        {"rgb", "-p separate -c lzw:2 -r 5", 0},
        {"rgb", "-p separate -c zip -B -r 7", 0},
        {"rgb", "-p separate -t -w 32 -l 16 -c lzw", 0},
        {"rgb", "-c jpeg:r -r 16", 4},
        {"rgb", "-c jpeg:r -r 8 -B", 4},
        {"grey8", "-t -w 32 -l 32 -c lzw", 0},
        {"grey4", "-t -w 16 -l 16", 0},
        {"palette8", "-t -w 32 -l 48 -c zip", 0},
        {"palette1", "-t -w 16 -l 16", 0},
        {"bilevel", "-c g4", 0},
        {"bilevel", "-c g4 -r 7", 0},
        {"bilevel", "-c g4 -f lsb2msb -B", 0},
        {"bilevel-white", "-c g4 -r 20", 0},
        {"bilevel", "-t -w 32 -l 16 -c g4", 0},
        {"rgb", "convert -interlace plane -compress lzw", 0},
        {"rgb", "convert -compress JPEG", 4},
        {"rgb", "convert -define tiff:tile-geometry=32x32 -compress zip", 0},
    };
    // Every base is built, including those no variant uses, so each variant can name any of them.
    for (const Base& b : kBases) {
        std::string base = dir / (std::string(b.name) + ".tif");
        Sh("convert rose: " + std::string(b.make) + " -compress none '" + base + "'");
    }
    // A scan-like page, wider than a fax line and with long runs.
    Sh("convert -size 1728x300 xc:white -fill black -draw 'rectangle 100,20 1600,40' -pointsize 60 "
       "-draw \"text 50,150 'Group 4'\" -monochrome -depth 1 -compress none '" +
       (dir / "page.tif") + "'");
    // A CCITT Group 4 page with long runs, compared with the uncompressed page it came from.
    Sh("tiffcp -c g4 '" + (dir / "page.tif") + "' '" + (dir / "page4.tif") + "'");
    EXPECT_TRUE(SameImage(Load<TTIFFGraphic>(dir / "page4.tif"), Magick(dir / "page.tif")));
    int n = 0;
    for (const Variant& v : variants) {
        SCOPED_TRACE(std::string(v.base) + " " + v.opts);
        std::string from = dir / (std::string(v.base) + ".tif");
        std::string path = dir / ("v" + std::to_string(n++) + ".tif");
        // Options that start with "convert " skip those 8 characters and run through convert
        // instead of tiffcp.
        if (std::string(v.opts).rfind("convert ", 0) == 0)
            Sh("convert '" + from + "' " + std::string(v.opts + 8) + " '" + path + "'");
        else
            Sh("tiffcp " + std::string(v.opts) + " '" + from + "' '" + path + "'");
        EXPECT_TRUE(SameImage(Load<TTIFFGraphic>(path), Magick(path), v.tolerance));
    }
}

TEST(Tiff, EpsPreview)
{
    if (!Tools()) GTEST_SKIP() << "tools missing";
    TempDir dir;
    Sh("convert rose: -compress none '" + (dir / "a.tif") + "'");
    Sh("tiffcp -c lzw -r 8 '" + (dir / "a.tif") + "' '" + (dir / "p.tif") + "'");
    Bytes tiff = ReadFileBytes(dir / "p.tif");
    // The buffer is padded with 1000 spaces, so the TIFF appended after it starts at offset 1000.
    Bytes eps(1000, ' ');
    const char ps[] = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 70 46\n";
    // Header words: words[1] and words[2] give the start (30) and length of the PostScript text
    // copied below. words[5] and words[6] give the TIFF's start (1000) and length. The two zero
    // words give no metafile.
    uint32_t words[7] = {0xC6D3D0C5, 30, uint32_t(sizeof ps - 1), 0, 0, 1000, uint32_t(tiff.size())};
    std::memcpy(eps.data(), words, 28);
    // Bytes 28 and 29 fill the header's last field with 0xFF.
    eps[28] = eps[29] = 0xFF;
    std::memcpy(eps.data() + 30, ps, sizeof ps - 1);
    eps.insert(eps.end(), tiff.begin(), tiff.end());
    WriteFileBytes(dir / "a.eps", eps);
    EXPECT_TRUE(SameImage(Load<TEPSGraphic>(dir / "a.eps"), Magick(dir / "a.tif")));

    TEPSGraphic g;
    TMemoryStream ms(eps.data(), eps.size());
    // The EPS reader must accept the stream by its header alone.
    EXPECT_TRUE(g.CanLoadStream(ms));
    Bytes notEps(tiff);
    try {
        // A bare TIFF lacks the EPS header, so the EPS reader refuses it.
        LoadBytes<TEPSGraphic>(notEps);
        FAIL();
    } catch (const EInvalidGraphic& e) {
        EXPECT_STREQ(e.what(), "Cannot load image. Invalid or unexpected EPS image format.");
    }
}

// ---------------------------------------------------------------- hand-made

TEST(Tiff, HeaderAndLayoutCases)
{
    // Palette: 768 values give 256 entries of v * 255 / 65535.
    std::vector<uint32_t> map(768);
    // Three planes of 256 SHORTs in red, green, blue order, each with its own ramp, so a swapped
    // plane would show.
    for (uint32_t i = 0; i < 256; ++i) {
        map[i] = i * 256 + 255;  // red
        map[256 + i] = 65535 - i;  // green
        map[512 + i] = i * 100;  // blue
    }
    // Photometric 3 marks palette indices; tag 320 carries the map.
    auto entries = Basic(4, 1, 8, 1, 3, 4);
    entries.push_back({320, 3, map});
    TTIFFGraphic pal;
    Bytes file = BuildTiff(entries, {0, 1, 128, 255});
    TMemoryStream ps(file.data(), file.size());
    pal.LoadFromStream(ps);
    ASSERT_EQ(pal.Image().ColorTable.size(), 256u);
    for (uint32_t i : {0u, 1u, 128u, 255u}) {
        // Worked example for index 1: red (256 + 255) * 255 / 65535 = 130305 / 65535 = 1.
        EXPECT_EQ(pal.Image().ColorTable[i].Red, (i * 256 + 255) * 255 / 65535);
        EXPECT_EQ(pal.Image().ColorTable[i].Green, (65535 - i) * 255 / 65535);
        EXPECT_EQ(pal.Image().ColorTable[i].Blue, i * 100 * 255 / 65535);
    }

    // Min-is-white 1-bit: two entries, white first.
    TTIFFGraphic bw;
    // Photometric 0 with 1 bit: eight pixels in one byte, and 0x0F sets the last four bits.
    file = BuildTiff(Basic(8, 1, 1, 1, 0, 1), {0x0F});
    TMemoryStream bs(file.data(), file.size());
    bw.LoadFromStream(bs);
    ASSERT_EQ(bw.Image().ColorTable.size(), 2u);
    EXPECT_EQ(bw.Image().ColorTable[0].Red, 255);
    EXPECT_EQ(bw.Image().ColorTable[1].Red, 0);

    // Big-endian and little-endian 16-bit RGB twins load alike; rows per
    // strip 0xFFFFFFFF is one strip.
    Bytes le {0x00, 0x01, 0xFF, 0xFF, 0x34, 0x12}, be {0x01, 0x00, 0xFF, 0xFF, 0x12, 0x34};
    auto e16 = Basic(1, 1, 16, 3, 2, 6);
    // Rows per strip larger than the height must be treated as one strip, not overflow a rows
    // computation.
    Set(e16, 278, 4, {0xFFFFFFFF});
    Rgb24 a = LoadBytes<TTIFFGraphic>(BuildTiff(e16, le));
    Rgb24 b = LoadBytes<TTIFFGraphic>(BuildTiff(e16, be, true));
    // Blue 0x1234 scales to 4660 * 255 / 65535 = 18, green to 255 and red 0x0100 to 0.
    EXPECT_EQ(a.bgr, (Bytes {0x1234 * 255 / 65535, 255, 0x0100 * 255 / 65535}));
    EXPECT_EQ(a.bgr, b.bgr);

    // Modified Huffman strips (compressions 2 and 32771): row 1 white 8,
    // black 8; row 2 white 16. Min-is-white.
    for (uint32_t compression : {2u, 32771u}) {
        // Two rows of 16 one-bit pixels in a 3-byte strip.
        auto mh = Basic(16, 2, 1, 1, 0, 3);
        Set(mh, 259, 3, {compression});
        Rgb24 r = LoadBytes<TTIFFGraphic>(BuildTiff(mh, {0x98, 0xA0, 0xA8}));
        Bytes want(16 * 2 * 3, 255);
        std::fill(want.begin() + 8 * 3, want.begin() + 16 * 3, 0);
        EXPECT_EQ(r.bgr, want) << compression;
    }
    // ThunderScan: 0xC7 0x03 gives four pixels of 7 (grey 7 * 17).
    auto thunder = Basic(4, 1, 4, 1, 1, 2);
    Set(thunder, 259, 3, {32809});
    EXPECT_EQ(LoadBytes<TTIFFGraphic>(BuildTiff(thunder, {0xC7, 0x03})).bgr, Bytes(12, 119));

    // Palette indices with an alpha sample: the index is kept, alpha dropped.
    auto ia = Basic(2, 1, 8, 2, 3, 4);
    ia.push_back({320, 3, map});
    ia.push_back({338, 3, {2}});
    TTIFFGraphic alpha;
    file = BuildTiff(ia, {1, 99, 255, 7});
    TMemoryStream as(file.data(), file.size());
    alpha.LoadFromStream(as);
    // The bitmap stays 8-bit indexed: of the pixels {1, 99} and {255, 7}, only 1 and 255 are kept.
    EXPECT_EQ(alpha.PixelEncoding(), pe8Bit);
    EXPECT_EQ(alpha.ConstRowData(0)[0], 1);
    EXPECT_EQ(alpha.ConstRowData(0)[1], 255);

    // Big-endian YCbCr subsampling (2, 1) keeps horizontal 2, vertical 1.
    auto ycc = Basic(2, 1, 8, 3, 6, 6);
    // In a big-endian file the two SHORTs sit inline, in the high and then the low half of the
    // value field, so this checks both are read in order.
    ycc.push_back({530, 3, {2, 1}});
    TTIFFGraphic y;
    file = BuildTiff(ycc, {128, 128, 128, 128, 128, 128}, true);
    TMemoryStream ys(file.data(), file.size());
    y.LoadFromStream(ys);
    ASSERT_EQ(y.Layout.ChromaSubsampling, (Bytes {2, 1}));
    EXPECT_EQ(y.Converter.HorizontalSubsampling(), 2);
    EXPECT_EQ(y.Converter.VerticalSubsampling(), 1);
    // With Cb and Cr at 128 the chroma adds nothing, so luma 128 gives grey 128.
    EXPECT_EQ(testing_support::BitmapToRgb24(y).bgr, Bytes(6, 128));

    // Predictor 2 on an LZW-free strip does nothing (uncompressed); on a
    // PackBits RGB strip each row adds the previous pixel's bytes.
    auto pred = Basic(3, 1, 8, 3, 2, 10);
    Set(pred, 259, 3, {32773});
    pred.push_back({317, 3, {2}});
    Rgb24 d = LoadBytes<TTIFFGraphic>(BuildTiff(pred, {0x08, 10, 20, 30, 1, 1, 1, 250, 0, 6}));
    EXPECT_EQ(d.bgr, (Bytes {30, 20, 10, 31, 21, 11, 37, 21, 5}));
}

TEST(Tiff, DamagedAndRefusedFiles)
{
    // The general refusal message; cases with other messages fail on a more specific check.
    const std::string invalid = "Cannot load image. Invalid or unexpected TIF/TIFF image format.";
    auto good = Basic(4, 2, 8, 1, 1, 8);
    Bytes pixels {1, 2, 3, 4, 5, 6, 7, 8};
    // Pixel 7 of the 4 x 2 grey strip is grey 8 in all three channels.
    EXPECT_EQ(LoadBytes<TTIFFGraphic>(BuildTiff(good, pixels)).bgr[3 * 7], 8);

    struct Case {
        const char* name;
        Bytes file;
        std::string message;  // empty: loads
    };
    // A copy of the good entries with one tag replaced, built over the same pixel bytes.
    auto with = [&](uint16_t tag, uint16_t type, std::vector<uint32_t> v) {
        auto e = good;
        Set(e, tag, type, std::move(v));
        return BuildTiff(e, pixels);
    };
    Bytes version = BuildTiff(good, pixels);
    // Byte 2 is the low byte of the version in the little-endian header, so this makes 43 instead
    // of 42.
    version[2] = 43;
    Bytes cut = BuildTiff(good, pixels);
    // Drops 5 of the 8 pixel bytes. The expected result is a load, not a refusal.
    cut.resize(cut.size() - 5);
    std::vector<Case> cases = {
        {"not a TIFF", Bytes(40, 'x'), invalid},
        {"empty", {}, invalid},
        {"version 43", version, invalid},
        {"zero width", with(256, 4, {0}), invalid},
        {"absurd dimensions", with(257, 4, {0x7FFFFFFF}), invalid},
        {"directory past the end",
         [&] {
             Bytes f = BuildTiff(good, pixels);
             // Sets the low two bytes of the first-directory offset, pointing it far past the end
             // of the small file.
             f[4] = 0xF0;
             f[5] = 0xFF;
             return f;
         }(),
         invalid},
        {"truncated strip", cut, ""},
        // No byte of image data within the file: not a picture.
        {"strip offset past the end", with(273, 4, {0x7FFFFFF0}), invalid},
        {"zero byte count, packbits",
         [&] {
             auto e = good;
             Set(e, 259, 3, {32773});
             Set(e, 279, 4, {0});
             return BuildTiff(e, pixels);
         }(),
         invalid},
        {"every strip outside, huge counts",
         [&] {
             auto e = good;
             Set(e, 278, 4, {1});
             // Rows per strip 1 gives two strips for the two rows; both offsets lie outside the
             // file.
             Set(e, 273, 4, {0x7FFFFFF0, 0x7FFFFFF1});
             Set(e, 279, 4, {0xFFFFFFFF, 0xFFFFFFFF});
             return BuildTiff(e, pixels);
         }(),
         invalid},
        {"one strip of two inside",
         [&] {
             auto e = good;
             Set(e, 278, 4, {1});
             // The second strip, at offset 8, lies inside the file, which is enough image data for
             // the load to go ahead.
             Set(e, 273, 4, {0x7FFFFFF0, 8});
             Set(e, 279, 4, {4, 4});
             return BuildTiff(e, pixels);
         }(),
         ""},
        {"no byte counts, lzw",
         [&] {
             auto e = good;
             Set(e, 259, 3, {5});
             // Drops the byte counts entirely; the expected result is a load.
             e.erase(std::remove_if(e.begin(), e.end(), [](const Entry& x) { return x.tag == 279; }), e.end());
             return BuildTiff(e, pixels);
         }(),
         ""},
        {"rows per strip 0", with(278, 4, {0}), ""},
        {"colour map too short",
         [&] {
             auto e = good;
             Set(e, 262, 3, {3});
             Set(e, 320, 3, {1, 2, 3});
             return BuildTiff(e, pixels);
         }(),
         ""},
        {"grey with an extra sample", with(277, 3, {2}), "Invalid pixel format"},
        {"five samples", with(277, 3, {5}), "Sample count per pixel does not correspond to the given color scheme."},
        {"32 bits per sample", with(258, 3, {32}), "Color depth is invalid. Bits per sample must be 1, 2, 4, 8 or 16."},
        {"RGB with one sample", with(262, 3, {2}), "Invalid color format in TIF/TIFF file."},
        {"NeXT run-length", with(259, 3, {32766}),
         "Cannot load image. The compression scheme is not supported for TIF/TIFF files."},
        {"unknown compression", with(259, 3, {12345}),
         "Cannot load image. The compression scheme is not supported for TIF/TIFF files."},
        {"photometric 4", with(262, 3, {4}), "Color conversion failed. Could not find a proper method."},
    };
    // Tiles: a 20 x 20 grey picture in four 16 x 16 tiles of 256 bytes.
    Bytes tilePixels(4 * 256);
    for (size_t i = 0; i < tilePixels.size(); ++i) tilePixels[i] = uint8_t(1 + i / 256);
    // Builds a 20 x 20 grey picture with tiles of tw x 16 (tags 322 to 325) over tilePixels.
    // Offsets and counts can list fewer tiles than the picture needs.
    auto tiled = [&](std::vector<uint32_t> offsets, std::vector<uint32_t> counts, uint32_t tw = 16) {
        auto e = Basic(20, 20, 8, 1, 1, 0);
        e.erase(std::remove_if(e.begin(), e.end(), [](const Entry& x) { return x.tag == 273 || x.tag == 279; }),
                e.end());
        Set(e, 322, 4, {tw});
        Set(e, 323, 4, {16});
        // Offsets below 0x10000 count from the pixel data, placed once the
        // directory's size is known.
        Set(e, 324, 4, offsets);
        Set(e, 325, 4, std::move(counts));
        // Tag 324 was already set with the same number of offsets, so this measure equals
        // dataOffset of the final file. The later Set changes values only, never the layout.
        const size_t base = BuildTiff(e, {}).size();
        // 0x10000 splits file offsets from offsets relative to the pixel data, so cases like
        // 0x7FFFFFF0 stay absolute.
        for (uint32_t& o : offsets)
            if (o < 0x10000) o += uint32_t(base);
        Set(e, 324, 4, std::move(offsets));
        return BuildTiff(e, tilePixels);
    };
    const uint32_t d = 0;
    cases.push_back({"tiles", tiled({d, d + 256, d + 512, d + 768}, {256, 256, 256, 256}), ""});
    cases.push_back(
        {"every tile outside", tiled({0x7FFFFFF0, 0x7FFFFFF0, 0x7FFFFFF0, 0x7FFFFFF0}, {256, 256, 256, 256}), invalid});
    cases.push_back({"one tile of four listed", tiled({d}, {256}), ""});
    cases.push_back({"tile width not a multiple of 16", tiled({d, d, d, d}, {256, 256, 256, 256}, 10), invalid});
    // A width of 2^31 is a multiple of 16 yet is still refused.
    cases.push_back({"tile of 2^31 pixels across", tiled({d}, {256}, 0x80000000), invalid});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty message means the case must load without throwing.
        EXPECT_EQ(LoadError(c.file), c.message);
    }
    // Tiles missing from the table, or whose bytes are not in the file, stay
    // zero; the edge tiles' columns and rows past the picture are dropped.
    Rgb24 t = LoadBytes<TTIFFGraphic>(tiled({d, d + 256, d + 512, d + 768}, {256, 256, 256, 256}));
    // Tiles cover 16 of the 20 columns, so pixel (19, 0) is in tile 2, (0, 19) in tile 3 and (19,
    // 19) in tile 4, which hold 2, 3 and 4.
    EXPECT_EQ(t.bgr[0], 1);
    EXPECT_EQ(t.bgr[3 * 19], 2);
    EXPECT_EQ(t.bgr[3 * (19 * 20)], 3);
    EXPECT_EQ(t.bgr[3 * (19 * 20 + 19)], 4);
    // The second tile lies outside the file and the fourth has no entry, so both read 0. The third
    // tile's pixels still read 3 with a count of 0.
    Rgb24 one = LoadBytes<TTIFFGraphic>(tiled({d, 0x7FFFFFF0, d + 512}, {256, 0xFFFFFFFF, 0}));
    EXPECT_EQ(one.bgr[0], 1);
    EXPECT_EQ(one.bgr[3 * 19], 0);
    EXPECT_EQ(one.bgr[3 * (19 * 20)], 3);
    EXPECT_EQ(one.bgr[3 * (19 * 20 + 19)], 0);
    // A failed load leaves an empty picture, not the previous image.
    TTIFFGraphic g;
    Bytes ok = BuildTiff(good, pixels);
    TMemoryStream s1(ok.data(), ok.size());
    // A good load first, so the check below shows that the failed load cleared it.
    g.LoadFromStream(s1);
    Bytes bad = with(259, 3, {32766});
    TMemoryStream s2(bad.data(), bad.size());
    EXPECT_THROW(g.LoadFromStream(s2), EInvalidGraphic);
    EXPECT_TRUE(g.Empty());
}

TEST(Tiff, CopyPictureCopiesProperties)
{
    auto e = Basic(2, 1, 8, 3, 6, 6);
    e.push_back({530, 3, {2, 1}});
    Bytes file = BuildTiff(e, Bytes(6, 128));
    TTIFFGraphic a;
    TMemoryStream s(file.data(), file.size());
    a.LoadFromStream(s);
    TTIFFGraphic b;
    // Copies a decoded picture into an empty graphic, along with its layout and properties.
    b.CopyPicture(&a);
    EXPECT_EQ(b.Layout.ChromaSubsampling, a.Layout.ChromaSubsampling);
    EXPECT_EQ(b.Properties.PixelWidth, 2u);
    EXPECT_EQ(b.Width(), 2);
    // Changing the source after the copy must not change b, so the copy owns its own subsampling
    // bytes.
    a.Layout.ChromaSubsampling[0] = 9;  // independent copies
    EXPECT_EQ(b.Layout.ChromaSubsampling[0], 2);
    // UndoDifferencing for one sample per pixel.
    Bytes row {10, 1, 1, 255};
    // With one sample per pixel each byte adds the one before, modulo 256: 10, 11, 12, then 12 +
    // 255 = 267 → 11.
    UndoDifferencing(row.data(), 4, 1);
    EXPECT_EQ(row, (Bytes {10, 11, 12, 11}));
}

}  // namespace
