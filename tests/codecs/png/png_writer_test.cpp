// Writing PNG files from bitmaps: the exact bytes of a thumbnail, the IDAT
// split, filter choice, transparency, and round trips of every encoding.
#include <gtest/gtest.h>

#include "pngfiles.h"

using namespace pngtest;
using testing_support::Rgb24;

namespace {

// Compresses with zlib at the given level, with a 32K window, memory level 8 and the default
// strategy, so the expected stream can equal the writer's byte for byte.
Bytes DeflateExact(const Bytes& raw, int level)
{
    z_stream z {};
    deflateInit2(&z, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives room for the whole output, so a single Z_FINISH call finishes the stream.
    Bytes out(deflateBound(&z, uLong(raw.size())));
    z.next_in = const_cast<Bytef*>(raw.data());
    z.avail_in = uInt(raw.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    // Shrinks the buffer to the bytes deflate actually wrote.
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

// Fills a 24-bit bitmap with pseudo-random bytes from a linear congruential generator, keeping the
// top byte of each state, so each seed gives the same picture on every run.
void Fill24(TBitmap& bmp, int w, int h, uint32_t seed)
{
    bmp.SetPixelEncoding(pe24Bit);
    bmp.SetSize(w, h);
    for (int y = 0; y < h; ++y) {
        uint8_t* r = bmp.RowData(y);
        for (int x = 0; x < w * 3; ++x) {
            seed = seed * 1103515245u + 12345u;
            r[x] = uint8_t(seed >> 24);
        }
    }
}

// Joins the data of every IDAT chunk in order, giving the single zlib stream the picture was split
// into.
Bytes Idat(const std::vector<ParsedChunk>& chunks)
{
    Bytes z;
    for (auto& c : chunks)
        if (c.name == "IDAT") z.insert(z.end(), c.data.begin(), c.data.end());
    return z;
}

}  // namespace

TEST(PngWriter, OneWhitePixel)
{
    TBitmap bmp;
    bmp.SetPixelEncoding(pe24Bit);
    bmp.SetSize(1, 1);
    for (bool transparent : {false, true}) {
        bmp.SetTransparent(transparent);
        TPNGObject png;
        png.CopyPicture(&bmp);
        // IHDR holds a 1 x 1 image at 8 bits with colour type 2 (RGB); with transparency the white
        // pixel becomes the tRNS key as three 16-bit samples of 255.
        Bytes want = Cat({Signature(),
                          Chunk("IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, 2, 0, 0, 0}),
                          transparent ? Chunk("tRNS", {0, 0xFF, 0, 0xFF, 0, 0xFF}) : Bytes {},
                          Chunk("IDAT", DeflateExact({1, 0xFF, 0xFF, 0xFF}, 7)),
                          {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82}});
        EXPECT_EQ(Save(png), want) << transparent;
    }
}

TEST(PngWriter, ThumbnailRowsAreSubFiltered)
{
    TBitmap bmp;
    Fill24(bmp, 5, 3, 7);
    bmp.SetTransparent(true);  // automatic colour: the bottom-left pixel
    TPNGObject png;
    png.CompressionLevel = 9;
    png.CopyPicture(&bmp);
    auto chunks = ParseChunks(Save(png));
    // The four chunks are IHDR, tRNS, IDAT and IEND.
    ASSERT_EQ(chunks.size(), 4u);
    EXPECT_EQ(chunks[1].name, "tRNS");
    Rgb24 src = testing_support::BitmapToRgb24(bmp);
    // The bottom-left pixel is row 2, column 0; its BGR bytes are written to tRNS in RGB order.
    const uint8_t* bl = &src.bgr[size_t(2) * 5 * 3];
    EXPECT_EQ(chunks[1].data, (Bytes {0, bl[2], 0, bl[1], 0, bl[0]}));
    Bytes raw;
    for (int y = 0; y < 3; ++y) {
        raw.push_back(1);
        Bytes rgb;
        for (int x = 0; x < 5; ++x) {
            const uint8_t* p = &src.bgr[(size_t(y) * 5 + x) * 3];
            rgb.push_back(p[2]);
            rgb.push_back(p[1]);
            rgb.push_back(p[0]);
        }
        // Sub subtracts the byte one pixel (3 bytes) to the left, modulo 256, so 10 after 250
        // becomes 16; the first pixel stays as it is.
        for (size_t j = 0; j < rgb.size(); ++j) raw.push_back(uint8_t(rgb[j] - (j >= 3 ? rgb[j - 3] : 0)));
    }
    EXPECT_EQ(chunks[2].data, DeflateExact(raw, 9));
}

TEST(PngWriter, IdatSplitAndLevelZero)
{
    TBitmap bmp;
    // With 150 filter bytes added, level 0 stores 90150 bytes, which do not fit in one 65535-byte
    // IDAT.
    Fill24(bmp, 200, 150, 99);  // 90000 bytes of noise
    TPNGObject png;
    png.CompressionLevel = 0;
    png.CopyPicture(&bmp);
    auto chunks = ParseChunks(Save(png));
    std::vector<size_t> sizes;
    for (auto& c : chunks)
        if (c.name == "IDAT") sizes.push_back(c.data.size());
    ASSERT_EQ(sizes.size(), 2u);
    EXPECT_EQ(sizes[0], 65535u);
    EXPECT_GT(sizes[1], 0u);
    EXPECT_LE(sizes[1], 65535u);
    // Level 0: stored blocks, the filtered rows appear as they are.
    Bytes z = Idat(chunks);
    EXPECT_EQ(z[0], 0x78);
    // Bits 1 and 2 of the first block header give its type; stored blocks copy the data without
    // compressing it.
    EXPECT_EQ(z[2] & 0x06, 0);  // block type 00
    Bytes raw = Inflate(z);
    // Each row is a filter byte followed by 200 * 3 sample bytes.
    ASSERT_EQ(raw.size(), size_t(150) * 601);
    Bytes firstRow(raw.begin(), raw.begin() + 601);
    EXPECT_NE(std::search(z.begin(), z.end(), firstRow.begin(), firstRow.end()), z.end());
    // A smaller MaximumIdatSize, and the picture still reads back.
    png.MaximumIdatSize = 1000;
    png.CompressionLevel = 6;
    Bytes file = Save(png);
    for (auto& c : ParseChunks(file)) {
        if (c.name == "IDAT") {
            EXPECT_LE(c.data.size(), 1000u);
        }
    }
    TPNGObject back;
    Load(back, file);
    EXPECT_EQ(RenderOnWhite(back).bgr, testing_support::BitmapToRgb24(bmp).bgr);
}

TEST(PngWriter, FilterChoice)
{
    // Row 0 constant (None and Up tie: None stays), row 1 a ramp (Sub gives
    // constant differences), row 2 equal to row 1 (Up gives zeros).
    TBitmap bmp;
    bmp.SetPixelEncoding(pe24Bit);
    bmp.SetSize(8, 3);
    for (int x = 0; x < 24; ++x) {
        bmp.RowData(0)[x] = 77;
        bmp.RowData(1)[x] = uint8_t(x * 37 % 256);
        bmp.RowData(2)[x] = bmp.RowData(1)[x];
    }
    for (int x = 0; x < 8; ++x)
        for (int c = 0; c < 3; ++c) bmp.RowData(1)[x * 3 + c] = uint8_t(x * 10 + c * 50);
    // Row 2 is copied again after row 1 changed, so Up yields all zeros.
    for (int x = 0; x < 24; ++x) bmp.RowData(2)[x] = bmp.RowData(1)[x];
    struct Case {
        TFilters set;
        Bytes types;
    } cases[] = {
        {0x1F, {0, 1, 2}},
        {FilterSet(pfNone), {0, 0, 0}},
        {0, {0, 0, 0}},
        {FilterSet(pfPaeth), {4, 4, 4}},
        // No candidate repeats anything in row 1: None, though not in the set.
        {FilterSet(pfUp) | FilterSet(pfAverage), {2, 0, 2}},
    };
    for (auto& c : cases) {
        TPNGObject png;
        png.RowFilters = c.set;
        png.CopyPicture(&bmp);
        Bytes file = Save(png);
        Bytes raw = Inflate(Idat(ParseChunks(file)));
        // Each of the 3 rows is a filter byte plus 8 * 3 samples, so the filter types sit at
        // offsets 0, 25 and 50.
        ASSERT_EQ(raw.size(), 3u * 25);
        EXPECT_EQ((Bytes {raw[0], raw[25], raw[50]}), c.types) << int(c.set);
        TPNGObject back;
        Load(back, file);
        EXPECT_EQ(RenderOnWhite(back).bgr, testing_support::BitmapToRgb24(bmp).bgr);
    }
}

TEST(PngWriter, EncodingsRoundTrip)
{
    // Indexed bitmaps become palette images of their depth; the others RGB.
    struct Case {
        TPixelEncoding encoding;
        uint8_t depth, type;
    } cases[] = {{pe1Bit, 1, 3},  {pe4Bit, 4, 3},  {pe8Bit, 8, 3},  {pe15Bit, 8, 2},
                 {pe16Bit, 8, 2}, {pe32Bit, 8, 2}, {peDevice, 8, 2}};
    TBitmap src;
    Fill24(src, 9, 4, 3);
    for (auto& c : cases) {
        TBitmap bmp;
        bmp.CopyPicture(&src);
        bmp.SetPixelEncoding(c.encoding);
        TPNGObject png;
        png.CopyPicture(&bmp);
        Bytes file = Save(png);
        auto chunks = ParseChunks(file);
        // Bytes 8 and 9 of IHDR data are the bit depth and the colour type: 3 for palette, 2 for
        // RGB.
        EXPECT_EQ(chunks[0].data[8], c.depth);
        EXPECT_EQ(chunks[0].data[9], c.type);
        if (c.type == 3) {
            EXPECT_EQ(chunks[1].name, "PLTE");
            // The palette has every entry of the depth, e.g. 16 entries and 48 bytes at 4 bits.
            EXPECT_EQ(chunks[1].data.size(), 3u << c.depth);
        }
        TPNGObject back;
        Load(back, file);
        TBitmap want;
        want.CopyPicture(&bmp);
        // The reference is the bitmap after its own conversion, so the colours lost to a small
        // palette do not count as differences.
        want.SetPixelEncoding(pe24Bit);
        EXPECT_EQ(RenderOnWhite(back).bgr, testing_support::BitmapToRgb24(want).bgr) << c.encoding;
    }
}

TEST(PngWriter, TransparentColor)
{
    TPNGObject png;
    png.SetTransparentColor(clWhite);  // nothing to set yet
    EXPECT_TRUE(png.Empty());
    // A palette image: the tRNS goes after PLTE and marks the first entry of
    // the colour.
    TBitmap bmp;
    // Entries 1 and 2 share one colour; only entry 1 must be made transparent, and entry 2, having
    // no alpha byte in tRNS, stays opaque.
    bmp.Allocate(4, 1, pe8Bit, std::vector<TRGBQuad> {{1, 2, 3, 0}, {4, 5, 6, 0}, {4, 5, 6, 0}});
    bmp.RowData(0)[0] = 0;
    bmp.RowData(0)[1] = 1;
    bmp.RowData(0)[2] = 2;
    png.CopyPicture(&bmp);
    png.SetTransparentColor(RGBColor(6, 5, 4));
    auto chunks = ParseChunks(Save(png));
    // The five chunks are IHDR, PLTE, tRNS, IDAT and IEND.
    ASSERT_EQ(chunks.size(), 5u);
    EXPECT_EQ(chunks[2].name, "tRNS");
    EXPECT_EQ(chunks[2].data, (Bytes {0xFF, 0}));
    EXPECT_EQ(png.TransparencyMode(), TPNGTransparency::SingleColor);
    // A colour no entry has: no transparency.
    png.SetTransparentColor(RGBColor(9, 9, 9));
    EXPECT_EQ(png.TransparencyMode(), TPNGTransparency::None);
    // Grey and alpha images.
    TPNGObject grey;
    // A 1 x 1 8-bit grey image whose single row is filter byte 0 and the sample 1.
    Load(grey, File(IHDR(1, 1, 8, 0), {0, 1}));
    grey.SetTransparentColor(RGBColor(1, 2, 3));
    // The key written is that grey sample, so the only pixel renders as the white background.
    EXPECT_EQ(ParseChunks(Save(grey))[1].data, (Bytes {0, 1}));
    EXPECT_EQ(RenderOnWhite(grey).bgr, (Bytes {255, 255, 255}));
    TPNGObject alpha;
    // Colour type 6 carries its own alpha channel, so a single transparent colour is refused with
    // an exception.
    Load(alpha, File(IHDR(1, 1, 8, 6), {0, 1, 2, 3, 4}));
    try {
        alpha.SetTransparentColor(clWhite);
        FAIL();
    } catch (const EPNGCannotChangeTransparent& e) {
        EXPECT_STREQ(e.what(), pngmsg::CannotChangeTransparent);
    }
}

TEST(PngWriter, RefusesWhatItCannotWrite)
{
    TBitmap bmp;
    Fill24(bmp, 2, 2, 1);
    TPNGObject png;
    png.CopyPicture(&bmp);
    // Level 10 is outside the accepted range and is refused only when saving.
    png.CompressionLevel = 10;
    EXPECT_THROW(Save(png), EPngError);
    TBitmap empty;
    EXPECT_THROW(png.CopyPicture(&empty), EInvalidGraphic);
    // An empty picture writes the signature alone.
    TPNGObject none;
    EXPECT_EQ(Save(none), Signature());
    // Copies between PNG pictures keep settings and chunks.
    png.CompressionLevel = 3;
    png.RowFilters = 0x1F;
    TPNGObject copy;
    copy.CopyPicture(&png);
    EXPECT_EQ(copy.CompressionLevel, 3);
    EXPECT_EQ(copy.RowFilters, 0x1F);
    png.CompressionLevel = 3;
    EXPECT_EQ(Save(copy), Save(png));
    // Assigning between chunks of different kinds is refused.
    EXPECT_THROW(copy.Chunks[0]->Assign(*copy.Chunks[1]), EPngError);
}

TEST(PngWriter, OurFilesDecodeElsewhere)
{
    if (!testing_support::HaveProgram("pngtopam")) GTEST_SKIP() << "pngtopam missing";
    testing_support::TempDir dir;
    TBitmap bmp;
    Fill24(bmp, 33, 17, 5);
    TPNGObject png;
    png.RowFilters = 0x1F;
    png.CopyPicture(&bmp);
    png.SaveFile(dir / "a.png");
    // Without -alphapam the other decoder writes plain RGB, which is compared with the source
    // bitmap.
    auto r = testing_support::Shell("pngtopam " + (dir / "a.png") + " > " + (dir / "a.ppm"));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(testing_support::ReadPnm(dir / "a.ppm").bgr, testing_support::BitmapToRgb24(bmp).bgr);
}
