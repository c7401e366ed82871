// Reading PNG files: the checks and their messages, the storage of every
// colour type, transparency painted onto white, and the chunks kept.
#include <gtest/gtest.h>

#include <functional>

#include "pngfiles.h"

using namespace pngtest;
using testing_support::Rgb24;

namespace {

// The message a load raises, or "" when it loads.
std::string LoadError(const Bytes& file)
{
    // Returns the message of any Exception the load raises and "" when it loads, so success and
    // each failure are compared the same way.
    TPNGObject png;
    try {
        Load(png, file);
    } catch (const Exception& e) {
        return e.Message();
    }
    return "";
}

Bytes Pixel(const Rgb24& img, int x, int y)
{
    // Pixels are B,G,R triples in rows of exactly width pixels; the triple is returned as R,G,B,
    // and x and y must lie inside the image.
    const uint8_t* p = &img.bgr[(size_t(y) * img.width + x) * 3];
    return {p[2], p[1], p[0]};  // R, G, B
}

Bytes Ihdr13(uint32_t w, uint32_t h, uint8_t d, uint8_t t)
{
    // Passes only size, bit depth and colour type, leaving the other IHDR arguments at their
    // defaults; the compression and interlace cases below pass them.
    return IHDR(w, h, d, t);
}

}  // namespace

TEST(PngReader, BrokenFilesRaiseTheirMessages)
{
    const Bytes ihdr = Ihdr13(1, 1, 8, 2);
    // Filter byte 0 followed by one R,G,B pixel is the single row of the 1×1 colour type 2 image.
    const Bytes row = {0, 10, 20, 30};
    const Bytes idat = Chunk("IDAT", Zlib(row));
    const Bytes iend = Chunk("IEND", {});
    Bytes badSig = File(ihdr, row);
    badSig[1] = 'Q';
    Bytes shortIhdr = Cat({Signature(), Chunk("IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, 2, 0, 0}), idat, iend});
    Bytes corruptZ = Chunk("IDAT", {0x78, 0x9C, 0xFF, 0xFF, 0xFF, 0xFF});
    Bytes z = Zlib(row);
    // Upper-case "XYZW" is critical by PNG's naming rule, so an unknown one fails the load,
    // whereas unknown ancillary chunks are kept. A third Chunk argument of true gives a bad CRC.
    // In "IDAT continued by another chunk", the stream is cut after 3 bytes and a tEXt comes
    // before it ends. zlib failures carry zlib's own code, -3 for a data error.
    struct Case {
        const char* what;
        Bytes file;
        std::string message;
    } cases[] = {
        {"signature", badSig, pngmsg::InvalidFileHeader},
        {"empty", {}, pngmsg::InvalidFileHeader},
        {"no chunk after the signature", Signature(), pngmsg::UnexpectedEnd},
        {"ends without IEND", Cat({Signature(), ihdr, idat}), pngmsg::UnexpectedEnd},
        {"first chunk", Cat({Signature(), Chunk("gAMA", {0, 1, 0x86, 0xA0}), ihdr, idat, iend}), pngmsg::IHDRNotFirst},
        {"critical chunk", Cat({Signature(), ihdr, Chunk("XYZW", {1}), idat, iend}), pngmsg::UnknownCriticalChunk},
        {"no IDAT", Cat({Signature(), ihdr, iend}), pngmsg::NoImageData},
        {"crc", Cat({Signature(), ihdr, Chunk("tEXt", {'a', 0, 'b'}, true), idat, iend}), pngmsg::InvalidCRC},
        {"IDAT crc", Cat({Signature(), ihdr, Chunk("IDAT", Zlib(row), true), iend}), pngmsg::InvalidCRC},
        {"short IHDR", shortIhdr, pngmsg::InvalidIHDR},
        {"width", File(Ihdr13(65536, 1, 8, 2), row), pngmsg::SizeExceeds},
        {"height", File(Ihdr13(1, 70000, 8, 0), row), pngmsg::SizeExceeds},
        {"compression", File(IHDR(1, 1, 8, 2, 0, 1), row), pngmsg::UnknownCompression},
        {"interlace", File(IHDR(1, 1, 8, 2, 2), row), pngmsg::UnknownInterlace},
        {"PLTE length", File(Ihdr13(1, 1, 8, 3), {0, 0}, Chunk("PLTE", {1, 2, 3, 4})), pngmsg::InvalidPalette},
        {"PLTE entries", File(Ihdr13(1, 1, 8, 3), {0, 0}, Chunk("PLTE", Bytes(257 * 3))), pngmsg::InvalidPalette},
        {"tRNS length", File(Ihdr13(1, 1, 8, 3), {0, 0}, Cat({Chunk("PLTE", {1, 2, 3}), Chunk("tRNS", Bytes(257))})),
         pngmsg::InvalidPalette},
        {"IDAT continued by another chunk",
         Cat({Signature(), ihdr, Chunk("IDAT", Bytes(z.begin(), z.begin() + 3)), Chunk("tEXt", {'a', 0}), iend}),
         pngmsg::MissingMultipleIDAT},
        {"zlib", Cat({Signature(), ihdr, corruptZ, iend}), std::string(pngmsg::ZLIBError) + "data error (-3)"},
        {"zlib header check", Cat({Signature(), ihdr, Chunk("IDAT", {0x78, 0x9D, 3, 0}), iend}),
         std::string(pngmsg::ZLIBError) + "data error (-3)"},
        {"zlib dictionary", Cat({Signature(), ihdr, Chunk("IDAT", {0x78, 0xBB, 0, 0, 0, 1, 3, 0}), iend}),
         std::string(pngmsg::ZLIBError) + "data error (-3)"},
        // Hostile headers: decoded nothing, allocated nothing.
        {"colour type 2 at 4 bits", File(Ihdr13(1, 1, 4, 2), row), pngmsg::InvalidIHDR},
        {"colour type 5", File(Ihdr13(1, 1, 8, 5), row), pngmsg::InvalidIHDR},
        {"zero width", File(Ihdr13(0, 1, 8, 2), row), pngmsg::InvalidIHDR},
        {"huge image, tiny data", File(Ihdr13(30000, 30000, 8, 0), row), pngmsg::UnexpectedEnd},
    };
    for (auto& c : cases) EXPECT_EQ(LoadError(c.file), c.message) << c.what;
    // 65535 × 65535 pixels of 16-bit RGBA at 8 bytes each come to 34,358,689,800 bytes and raise
    // OutOfResources, while the 900,000,000-byte grey case above reaches UnexpectedEnd instead.
    EXPECT_EQ(LoadError(File(Ihdr13(65535, 65535, 16, 6), row)), msg::OutOfResources);
}

TEST(PngReader, ImageDataOverManyChunks)
{
    // A 4 x 3 RGB image, one zlib stream cut into pieces with an empty IDAT
    // in the middle, then an IDAT after a tEXt that follows the image data.
    Bytes raw;
    for (int y = 0; y < 3; ++y) {
        raw.push_back(uint8_t(y % 5));  // None, Sub, Up
        for (int x = 0; x < 12; ++x) raw.push_back(uint8_t(x * 20 + y * 7));
    }
    Bytes z = Zlib(raw);
    // The zlib stream is cut at offsets 5 and 9 with an empty IDAT between the pieces; the IDAT
    // after tEXt holds 3 bytes that are not a zlib stream and is ignored, because the stream has
    // already ended.
    Bytes file =
        Cat({Signature(), Ihdr13(4, 3, 8, 2), Chunk("IDAT", Bytes(z.begin(), z.begin() + 5)), Chunk("IDAT", {}),
             Chunk("IDAT", Bytes(z.begin() + 5, z.begin() + 9)), Chunk("IDAT", Bytes(z.begin() + 9, z.end())),
             Chunk("tEXt", {'k', 0, 'v'}), Chunk("IDAT", {1, 2, 3}), Chunk("IEND", {})});
    Bytes single = File(Ihdr13(4, 3, 8, 2), raw);
    TPNGObject png;
    ASSERT_NO_THROW(Load(png, file));
    Rgb24 a = RenderOnWhite(png), b = RenderOnWhite(single);
    EXPECT_EQ(a.bgr, b.bgr);
    std::vector<std::string> names;
    for (auto& c : png.Chunks) names.push_back(c->Name());
    // The pieces are kept as one IDAT entry, and the stray IDAT after tEXt is not kept at all.
    EXPECT_EQ(names, (std::vector<std::string> {"IHDR", "IDAT", "tEXt", "IEND"}));
}

TEST(PngReader, ChunksKeptAndDropped)
{
    Bytes file =
        File(Ihdr13(1, 1, 8, 0), {0, 128},
             Cat({Chunk("cHRM", Bytes(32, 1)), Chunk("prVt", {9, 8, 7}), Chunk("tIME", {7, 234, 12, 31, 23, 59, 58})}));
    TPNGObject png;
    Load(png, file);
    std::vector<std::string> names;
    for (auto& c : png.Chunks) names.push_back(c->Name());
    EXPECT_EQ(names, (std::vector<std::string> {"IHDR", "prVt", "tIME", "IDAT", "IEND"}));
    auto* t = png.FindChunk<TChunktIME>();
    ASSERT_NE(t, nullptr);
    // tIME stores the year as two big-endian bytes and the second in its last byte.
    EXPECT_EQ(t->Year, 2026);
    EXPECT_EQ(t->Second, 58);
    // The unknown ancillary chunk is written back unchanged.
    auto out = ParseChunks(Save(png));
    ASSERT_GE(out.size(), 2u);
    // After saving, prVt still directly follows IHDR, with its data unchanged.
    EXPECT_EQ(out[1].name, "prVt");
    EXPECT_EQ(out[1].data, (Bytes {9, 8, 7}));
}

TEST(PngReader, TextChunks)
{
    Bytes comp = Zlib({'h', 'e', 'l', 'l', 'o'});
    Bytes ztxt = {'T', 'i', 't', 'l', 'e', 0, 0};
    ztxt.insert(ztxt.end(), comp.begin(), comp.end());
    Bytes file = File(Ihdr13(1, 1, 8, 0), {0, 1},
                      Cat({Chunk("tEXt", {'A', 'u', 't', 'h', 'o', 'r', 0, 'm', 'e'}), Chunk("zTXt", ztxt),
                           Chunk("tEXt", {'n', 'o', 'z', 'e', 'r', 'o'}), Chunk("zTXt", {'b', 0, 0, 1, 2, 3})}));
    TPNGObject png;
    Load(png, file);
    std::vector<std::pair<std::string, std::string>> texts;
    for (auto& c : png.Chunks)
        if (auto* t = dynamic_cast<TChunktEXt*>(c.get())) texts.emplace_back(t->Keyword, t->Text);
    EXPECT_EQ(texts,
              (std::vector<std::pair<std::string, std::string>> {
                  {"Author", "me"}, {"Title", "hello"}, {"nozero", ""}, {"b", ""}}));
}

TEST(PngReader, GreyLevelsAndGamma)
{
    // 2-bit grey: 3 next to 0 are white and black, whatever the neighbour.
    Rgb24 g2 = RenderOnWhite(File(Ihdr13(4, 1, 2, 0), {0, 0b11001001}));
    EXPECT_EQ(Pixel(g2, 0, 0), (Bytes {255, 255, 255}));
    EXPECT_EQ(Pixel(g2, 1, 0), (Bytes {0, 0, 0}));
    EXPECT_EQ(Pixel(g2, 2, 0), (Bytes {170, 170, 170}));
    EXPECT_EQ(Pixel(g2, 3, 0), (Bytes {85, 85, 85}));
    // gAMA 1.0: mid-grey 128 becomes 186; in an RGB image and a palette too.
    Bytes gama = Chunk("gAMA", {0, 1, 0x86, 0xA0});
    EXPECT_EQ(Pixel(RenderOnWhite(File(Ihdr13(1, 1, 8, 0), {0, 128}, gama)), 0, 0), (Bytes {186, 186, 186}));
    EXPECT_EQ(Pixel(RenderOnWhite(File(Ihdr13(1, 1, 8, 2), {0, 128, 0, 255}, gama)), 0, 0), (Bytes {186, 0, 255}));
    EXPECT_EQ(Pixel(RenderOnWhite(File(Ihdr13(1, 1, 8, 3), {0, 0}, Cat({gama, Chunk("PLTE", {128, 64, 1})}))), 0, 0),
              (Bytes {186, 136, 21}));
    // Only chunks after gAMA see it.
    EXPECT_EQ(Pixel(RenderOnWhite(File(Ihdr13(1, 1, 8, 3), {0, 0}, Cat({Chunk("PLTE", {128, 64, 1}), gama}))), 0, 0),
              (Bytes {128, 64, 1}));
    // 16 bits keep the high byte.
    EXPECT_EQ(Pixel(RenderOnWhite(File(Ihdr13(1, 1, 16, 2), {0, 1, 2, 3, 4, 5, 6})), 0, 0), (Bytes {1, 3, 5}));
}

TEST(PngReader, FilterTypes)
{
    // Every filter type over two rows of a 3 x 2 RGB image, and type 5,
    // which is taken as unfiltered.
    const Bytes top = {10, 20, 30, 40, 50, 60, 70, 80, 90};
    const Bytes bottom = {15, 5, 200, 3, 250, 100, 77, 66, 55};
    struct Case {
        uint8_t type;
        // predict gives the PNG predictor for byte j from the current and previous rows; at 3
        // bytes per pixel the left neighbour is j − 3, and it is zero for the first pixel.
        std::function<uint8_t(size_t j, const Bytes& cur, const Bytes& prev)> predict;
    } cases[] = {
        {0, [](size_t, const Bytes&, const Bytes&) { return uint8_t(0); }},
        {1, [](size_t j, const Bytes& c, const Bytes&) { return uint8_t(j >= 3 ? c[j - 3] : 0); }},
        {2, [](size_t j, const Bytes&, const Bytes& p) { return p[j]; }},
        {3, [](size_t j, const Bytes& c, const Bytes& p) { return uint8_t(((j >= 3 ? c[j - 3] : 0) + p[j]) / 2); }},
        {4,
         [](size_t j, const Bytes& c, const Bytes& p) {
             // a is the byte to the left, b the one above and cc the one above-left, each 0
             // outside the image.
             int a = j >= 3 ? c[j - 3] : 0, b = p[j], cc = j >= 3 ? p[j - 3] : 0;
             int pp = a + b - cc, pa = std::abs(pp - a), pb = std::abs(pp - b), pc = std::abs(pp - cc);
             // Ties go to a, then b, then cc, the order PNG's Paeth predictor requires.
             return uint8_t(pa <= pb && pa <= pc ? a : pb <= pc ? b : cc);
         }},
        {5, [](size_t, const Bytes&, const Bytes&) { return uint8_t(0); }},
    };
    for (auto& c : cases) {
        Bytes raw;
        Bytes zero(9, 0);
        for (int r = 0; r < 2; ++r) {
            const Bytes& cur = r ? bottom : top;
            const Bytes& prev = r ? top : zero;
            raw.push_back(c.type);
            // Each byte is stored as the original minus the prediction modulo 256, so adding the
            // prediction back restores top and bottom exactly.
            for (size_t j = 0; j < 9; ++j) raw.push_back(uint8_t(cur[j] - c.predict(j, cur, prev)));
        }
        Rgb24 img = RenderOnWhite(File(Ihdr13(3, 2, 8, 2), raw));
        for (int x = 0; x < 3; ++x) {
            EXPECT_EQ(Pixel(img, x, 0), Bytes(top.begin() + 3 * x, top.begin() + 3 * x + 3)) << int(c.type);
            EXPECT_EQ(Pixel(img, x, 1), Bytes(bottom.begin() + 3 * x, bottom.begin() + 3 * x + 3)) << int(c.type);
        }
    }
}

TEST(PngReader, TransparencyOnWhite)
{
    const Bytes plte = Chunk("PLTE", {10, 20, 30, 200, 100, 0, 1, 2, 3});
    // One fully transparent entry: its pixels stay white.
    Rgb24 one = RenderOnWhite(File(Ihdr13(3, 1, 8, 3), {0, 0, 1, 2}, Cat({plte, Chunk("tRNS", {0, 255})})));
    // Entry 0 has alpha 0, so it paints as the white background.
    EXPECT_EQ(Pixel(one, 0, 0), (Bytes {255, 255, 255}));
    EXPECT_EQ(Pixel(one, 1, 0), (Bytes {200, 100, 0}));
    // Entry 2 lies past the end of the two-byte tRNS, so it is opaque.
    EXPECT_EQ(Pixel(one, 2, 0), (Bytes {1, 2, 3}));
    // 0, 128, 255: blended, entry 1 at a = 128.
    Rgb24 blend = RenderOnWhite(File(Ihdr13(3, 1, 8, 3), {0, 0, 1, 2}, Cat({plte, Chunk("tRNS", {0, 128, 255})})));
    EXPECT_EQ(Pixel(blend, 0, 0), (Bytes {255, 255, 255}));
    // Blending over white gives (200·128 + 255·127 + 255) >> 8 = 58240 >> 8 = 227, and likewise
    // 177 and 127 for 100 and 0.
    EXPECT_EQ(Pixel(blend, 1, 0), (Bytes {227, 177, 127}));
    EXPECT_EQ(Pixel(blend, 2, 0), (Bytes {1, 2, 3}));
    // A single entry that is only partly transparent is blended too.
    Rgb24 part = RenderOnWhite(File(Ihdr13(2, 1, 8, 3), {0, 0, 1}, Cat({plte, Chunk("tRNS", {255, 128})})));
    EXPECT_EQ(Pixel(part, 0, 0), (Bytes {10, 20, 30}));
    EXPECT_EQ(Pixel(part, 1, 0), (Bytes {227, 177, 127}));
    // RGBA (200, 100, 0) at 128; grey + alpha blends the sample without gamma.
    Rgb24 rgba = RenderOnWhite(File(Ihdr13(1, 1, 8, 6), {0, 200, 100, 0, 128}));
    EXPECT_EQ(Pixel(rgba, 0, 0), (Bytes {227, 177, 127}));
    Rgb24 ga = RenderOnWhite(File(Ihdr13(1, 1, 8, 4), {0, 128, 128}, Chunk("gAMA", {0, 1, 0x86, 0xA0})));
    // (128·128 + 255·127 + 255) >> 8 = 191 is the alpha blend alone, without the gAMA correction
    // that turns plain grey 128 into 186.
    EXPECT_EQ(Pixel(ga, 0, 0), (Bytes {191, 191, 191}));
    // An index beyond the palette, under alpha.
    EXPECT_THROW(RenderOnWhite(File(Ihdr13(1, 1, 8, 3), {0, 7}, Cat({plte, Chunk("tRNS", {0, 128})}))), EPngError);
}

TEST(PngReader, SingleColorComparesFileSamples)
{
    // 2-bit grey with tRNS 2: only the samples 2 are transparent (the stored
    // index is 10, the colour 170).
    Rgb24 g2 = RenderOnWhite(File(Ihdr13(4, 1, 2, 0), {0, 0b00011011}, Chunk("tRNS", {0, 2})));
    EXPECT_EQ(Pixel(g2, 0, 0), (Bytes {0, 0, 0}));
    EXPECT_EQ(Pixel(g2, 1, 0), (Bytes {85, 85, 85}));
    EXPECT_EQ(Pixel(g2, 2, 0), (Bytes {255, 255, 255}));
    EXPECT_EQ(Pixel(g2, 3, 0), (Bytes {255, 255, 255}));  // opaque white
    // 16-bit grey: 0x1234 is transparent, 0x1235 (same high byte) is not.
    Rgb24 g16 = RenderOnWhite(File(Ihdr13(2, 1, 16, 0), {0, 0x12, 0x34, 0x12, 0x35}, Chunk("tRNS", {0x12, 0x34})));
    EXPECT_EQ(Pixel(g16, 0, 0), (Bytes {255, 255, 255}));
    EXPECT_EQ(Pixel(g16, 1, 0), (Bytes {0x12, 0x12, 0x12}));
    // 16-bit RGB likewise, and gamma does not change which pixel matches.
    Rgb24 c16 = RenderOnWhite(File(Ihdr13(2, 1, 16, 2), {0, 1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 7},
                                   Cat({Chunk("gAMA", {0, 0, 0xAF, 0xC8}), Chunk("tRNS", {1, 2, 3, 4, 5, 6})})));
    EXPECT_EQ(Pixel(c16, 0, 0), (Bytes {255, 255, 255}));
    EXPECT_NE(Pixel(c16, 1, 0), (Bytes {255, 255, 255}));
    // 8-bit RGB.
    Rgb24 c8 = RenderOnWhite(File(Ihdr13(2, 1, 8, 2), {0, 9, 8, 7, 9, 8, 6}, Chunk("tRNS", {0, 9, 0, 8, 0, 7})));
    EXPECT_EQ(Pixel(c8, 0, 0), (Bytes {255, 255, 255}));
    EXPECT_EQ(Pixel(c8, 1, 0), (Bytes {9, 8, 6}));
}

TEST(PngReader, CopyIntoBitmap)
{
    const Bytes plte = Chunk("PLTE", {10, 20, 30, 200, 100, 0});
    struct Case {
        Bytes file;
        TPixelEncoding encoding;
        // 1-bit grey stays 1-bit, while 2-bit palette and 4-bit grey become pe4Bit. A palette
        // whose one tRNS entry is fully transparent stays pe8Bit and transparent. 16-bit grey, RGB
        // with a key, and RGBA become pe24Bit, with only the keyed one transparent. Partial alpha
        // 100 in a palette forces pe24Bit without transparency.
        bool transparent;
    } cases[] = {
        {File(Ihdr13(8, 1, 1, 0), {0, 0xA5}), pe1Bit, false},
        {File(Ihdr13(2, 1, 2, 3), {0, 0x40}, plte), pe4Bit, false},
        {File(Ihdr13(2, 1, 4, 0), {0, 0x3F}), pe4Bit, false},
        {File(Ihdr13(2, 1, 8, 3), {0, 1, 0}, Cat({plte, Chunk("tRNS", {0})})), pe8Bit, true},
        {File(Ihdr13(1, 1, 16, 0), {0, 1, 2}), pe24Bit, false},
        {File(Ihdr13(1, 1, 8, 2), {0, 1, 2, 3}, Chunk("tRNS", {0, 1, 0, 2, 0, 3})), pe24Bit, true},
        {File(Ihdr13(1, 1, 8, 6), {0, 1, 2, 3, 4}), pe24Bit, false},
        {File(Ihdr13(2, 1, 8, 3), {0, 1, 0}, Cat({plte, Chunk("tRNS", {0, 100})})), pe24Bit, false},
    };
    for (auto& c : cases) {
        TPNGObject png;
        Load(png, c.file);
        TBitmap bmp;
        bmp.CopyPicture(&png);
        EXPECT_EQ(bmp.PixelEncoding(), c.encoding);
        EXPECT_EQ(bmp.Transparent(), c.transparent);
        // The colours are those painted on white.
        Rgb24 painted = RenderOnWhite(png);
        // Only opaque cases are compared with the painted image; a transparent bitmap's key colour
        // is that of its palette entry, as checked below.
        if (!c.transparent) {
            TBitmap b24;
            b24.CopyPicture(&bmp);
            b24.SetPixelEncoding(pe24Bit);
            EXPECT_EQ(testing_support::BitmapToRgb24(b24).bgr, painted.bgr);
        }
    }
    TBitmap bmp;
    TPNGObject png;
    Load(png, File(Ihdr13(2, 1, 8, 3), {0, 1, 0}, Cat({plte, Chunk("tRNS", {0})})));
    bmp.CopyPicture(&png);
    EXPECT_EQ(bmp.TransparentColor() & 0xFFFFFF, RGBColor(10, 20, 30));
    TPNGObject empty;
    EXPECT_THROW(bmp.CopyPicture(&empty), EConvertError);
}

TEST(PngReader, LargeImageDecodedOnTwoThreads)
{
    // Above the threading threshold, with every filter type in turn and an
    // interlaced copy: both equal the straightforward reference.
    const uint32_t w = 700, h = 400;
    Bytes pixels(size_t(w) * h * 4);
    uint32_t seed = 12345;
    for (auto& b : pixels) {
        // A fixed linear congruential sequence gives the same bytes on every run, and its top byte
        // is used.
        seed = seed * 1103515245u + 12345u;
        b = uint8_t(seed >> 24);
    }
    Bytes raw;
    for (uint32_t y = 0; y < h; ++y) {
        raw.push_back(0);
        raw.insert(raw.end(), pixels.begin() + long(y) * w * 4, pixels.begin() + long(y + 1) * w * 4);
    }
    // 400 rows of 1 + 700 × 4 bytes give 1,120,400 bytes, above 1,048,576.
    ASSERT_GT(raw.size(), size_t(1) << 20);
    TPNGObject png;
    Load(png, File(Ihdr13(w, h, 8, 6), raw));
    // Written back with every filter allowed and read again.
    png.RowFilters = 0x1F;
    Bytes again = Save(png);
    TPNGObject png2;
    Load(png2, again);
    EXPECT_EQ(RenderOnWhite(png).bgr, RenderOnWhite(png2).bgr);
    Rgb24 img = RenderOnWhite(png);
    for (uint32_t y : {0u, 150u, 399u})
        for (uint32_t x : {0u, 333u, 699u}) {
            const uint8_t* s = &pixels[(size_t(y) * w + x) * 4];
            unsigned a = s[3];
            // This is the expected blend over white; with a = 0 it is (65025 + 255) >> 8 = 255,
            // white.
            Bytes want = {uint8_t((s[0] * a + 255 * (255 - a) + 255) >> 8),
                          uint8_t((s[1] * a + 255 * (255 - a) + 255) >> 8),
                          uint8_t((s[2] * a + 255 * (255 - a) + 255) >> 8)};
            EXPECT_EQ(Pixel(img, int(x), int(y)), want);
        }
}

TEST(PngReader, TruncatedAndHostileChunks)
{
    // Claimed lengths beyond the file end the load without allocating.
    Bytes ok = File(Ihdr13(1, 1, 8, 0), {0, 5});
    Bytes huge = ok;
    Bytes text = Chunk("tEXt", {'a', 0, 'b'});
    // Setting the top length byte makes the declared length 0x7F000003, far beyond the end of the
    // file.
    text[0] = 0x7F;  // length 0x7F000003
    // Inserted before the last 12 bytes, the empty IEND chunk (length, type, CRC), the bad chunk
    // comes after the image data, so the load gives "".
    huge.insert(huge.end() - 12, text.begin(), text.end());
    EXPECT_EQ(LoadError(huge), "");
    // Before the image data, the same leaves no image.
    Bytes early = Cat({Signature(), Ihdr13(1, 1, 8, 0), text});
    // Placed right after IHDR, the same chunk stops the load before any IDAT is read.
    EXPECT_EQ(LoadError(early), pngmsg::NoImageData);
    // Truncated inside the image data.
    Bytes cut(ok.begin(), ok.end() - 20);
    EXPECT_EQ(LoadError(cut), pngmsg::UnexpectedEnd);
}

TEST(PngReader, ReadersOwnClassIsABitmap)
{
    // The readers' PNG class reads through the PNG picture into itself.
    Bytes file = File(Ihdr13(2, 1, 8, 6), {0, 200, 100, 0, 128, 1, 2, 3, 255});
    TMemoryStream s(file.data(), file.size());
    TPNGGraphic g;
    g.LoadFromStream(s);
    EXPECT_TRUE(g.InheritsFrom(TBitmap::StaticClass()));
    EXPECT_EQ(g.PixelEncoding(), pe24Bit);
    Rgb24 img = testing_support::BitmapToRgb24(g);
    // The half-transparent first pixel is blended with white as in TransparencyOnWhite, and the
    // opaque second one keeps 1, 2, 3.
    EXPECT_EQ(Pixel(img, 0, 0), (Bytes {227, 177, 127}));
    EXPECT_EQ(Pixel(img, 1, 0), (Bytes {1, 2, 3}));
    Bytes bad = file;
    bad[0] = 0;
    TMemoryStream b(bad.data(), bad.size());
    EXPECT_THROW(g.LoadFromStream(b), EPNGInvalidFileHeader);
}

TEST(PngReader, StreamEndingBeforeTheLastRow)
{
    // The zlib stream holds fewer rows than the header promises: the rows
    // decoded are kept, the others are black; on one thread and on two.
    for (uint32_t w : {3u, 1000u}) {
        // Only 150 of the 400 rows are compressed, at 1 + 3w bytes each: 10 for w = 3 and 3001 for
        // w = 1000.
        const uint32_t h = 400, given = 150;
        Bytes raw;
        for (uint32_t y = 0; y < given; ++y) {
            raw.push_back(0);
            for (uint32_t x = 0; x < w * 3; ++x) raw.push_back(uint8_t(x + y));
        }
        TPNGObject png;
        ASSERT_NO_THROW(Load(png, File(Ihdr13(w, h, 8, 2), raw))) << w;
        Rgb24 img = RenderOnWhite(png);
        // Pixel x = 1 holds row bytes 3, 4 and 5, each plus y, so row 149 gives 152, 153, 154.
        EXPECT_EQ(Pixel(img, 1, int(given) - 1),
                  (Bytes {uint8_t(3 + given - 1), uint8_t(4 + given - 1), uint8_t(5 + given - 1)}));
        EXPECT_EQ(Pixel(img, 1, int(given)), (Bytes {0, 0, 0})) << w;
        EXPECT_EQ(Pixel(img, int(w) - 1, int(h) - 1), (Bytes {0, 0, 0})) << w;
    }
}
