// The JPEG picture and its libjpeg glue, checked against libjpeg-turbo's own
// command-line tools (cjpeg, djpeg) and ImageMagick run as black boxes.
#include <gtest/gtest.h>

#include <cstring>
#include <jerror.h>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "base/streams.h"
#include "codecs/jpeg/jpeg.h"
#include "codecs/jpeg/jpegerror.h"
#include "picture/bitmap.h"
#include "testsupport.h"

using namespace testing_support;

namespace {

// A 24-bit bitmap with smooth gradients and some sharp edges.
std::unique_ptr<TBitmap> TestBitmap(int w, int h)
{
    auto bmp = std::make_unique<TBitmap>();
    bmp->Allocate(w, h, pe24Bit);
    for (int y = 0; y < h; ++y) {
        uint8_t* row = bmp->RowData(y);
        for (int x = 0; x < w; ++x) {
            row[3 * x + 0] = uint8_t(x * 255 / std::max(1, w - 1));
            row[3 * x + 1] = uint8_t(y * 255 / std::max(1, h - 1));
            row[3 * x + 2] = ((x / 7 + y / 5) & 1) ? 230 : 20;
        }
    }
    return bmp;
}

std::vector<uint8_t> Save(TGraphic& g)
{
    TMemoryStream s;
    g.SaveToStream(s);
    return s.Data();
}

std::unique_ptr<TJPEGImage> Load(const std::vector<uint8_t>& bytes)
{
    auto jpeg = std::make_unique<TJPEGImage>();
    TMemoryStream s(bytes.data(), bytes.size());
    jpeg->LoadFromStream(s);
    return jpeg;
}

// The job's normalisation: a white 24-bit bitmap of the picture's size with
// the picture drawn on it.
Rgb24 Normalise(TGraphic& g)
{
    TBitmap bmp;
    bmp.SetPixelEncoding(pe24Bit);
    bmp.SetWidth(g.Width());
    bmp.SetHeight(g.Height());
    bmp.Canvas().DrawPicture(0, 0, &g);
    return BitmapToRgb24(bmp);
}

// P5 or P6 with 8-bit samples, as djpeg writes them, into B,G,R rows.
Rgb24 ReadNetpbm(const std::string& path)
{
    std::vector<uint8_t> b = ReadFileBytes(path);
    size_t p = 0;
    auto token = [&]() {
        std::string t;
        while (p < b.size()) {
            if (b[p] == '#') {
                while (p < b.size() && b[p] != '\n') ++p;
            } else if (isspace(b[p])) {
                ++p;
            } else {
                break;
            }
        }
        while (p < b.size() && !isspace(b[p])) t += char(b[p++]);
        return t;
    };
    Rgb24 r;
    std::string magic = token();
    r.width = std::stoi(token());
    r.height = std::stoi(token());
    token();  // maxval 255
    ++p;
    const size_t n = size_t(r.width) * size_t(r.height);
    r.bgr.resize(n * 3);
    for (size_t i = 0; i < n; ++i) {
        if (magic == "P5") {
            r.bgr[3 * i] = r.bgr[3 * i + 1] = r.bgr[3 * i + 2] = b.at(p + i);
        } else {
            r.bgr[3 * i + 2] = b.at(p + 3 * i);
            r.bgr[3 * i + 1] = b.at(p + 3 * i + 1);
            r.bgr[3 * i + 0] = b.at(p + 3 * i + 2);
        }
    }
    return r;
}

void WritePpm(const std::string& path, TBitmap& bmp)
{
    Rgb24 px = BitmapToRgb24(bmp);
    std::string head = "P6\n" + std::to_string(px.width) + " " + std::to_string(px.height) + "\n255\n";
    std::vector<uint8_t> out(head.begin(), head.end());
    for (size_t i = 0; i < px.bgr.size(); i += 3) {
        out.push_back(px.bgr[i + 2]);
        out.push_back(px.bgr[i + 1]);
        out.push_back(px.bgr[i]);
    }
    WriteFileBytes(path, out);
}

void ExpectJpegError(const std::function<void()>& fn, int code)
{
    try {
        fn();
        ADD_FAILURE() << "no exception, expected JPEG error #" << code;
    } catch (const EJPEG& e) {
        EXPECT_EQ(e.Message(), "JPEG error #" + std::to_string(code));
    }
}

bool HaveLibjpegTools()
{
    return HaveProgram("cjpeg") && HaveProgram("djpeg");
}

}  // namespace

// ------------------------------------------------------------------- glue

TEST(JpegGlue, FatalErrorsBecomeJpegErrorWithTheLibraryCode)
{
    struct Case {
        std::vector<uint8_t> bytes;
        int code;
    } cases[] = {
        {{}, jpegglue::kInputEmptyCode},  // nothing at all
        {{'h', 'e', 'l', 'l', 'o'}, JERR_NO_SOI},  // not a JPEG file
        {{0xFF, 0xD8, 0xFF, 0xD9}, JERR_NO_IMAGE},  // markers but no image
    };
    for (const Case& c : cases) {
        ExpectJpegError(
            [&] {
                jpegglue::TJpegDecompressor d;
                d.SetSource(c.bytes.data(), c.bytes.size());
                d.Call([&] { return jpeg_read_header(d.Info(), TRUE); });
            },
            c.code);
    }
    EXPECT_EQ(jpegglue::kInputEmptyCode, JERR_INPUT_EMPTY);
}

// A JPEG-compressed TIFF keeps its tables in one stream and its strips as
// abbreviated streams: the decompressor keeps the tables across sources.
TEST(JpegGlue, AbbreviatedImageDecodesAfterTablesOnlyStream)
{
    const int w = 40, h = 24;
    std::vector<uint8_t> pixels(size_t(w) * h * 3);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 7 % 251);
    auto compress = [&](std::vector<uint8_t>& tables, std::vector<uint8_t>& image, bool abbreviated) {
        jpegglue::TJpegCompressor e;
        j_compress_ptr c = e.Info();
        c->image_width = w;
        c->image_height = h;
        c->input_components = 3;
        c->in_color_space = JCS_RGB;
        e.Call([&] { jpeg_set_defaults(c); });
        if (abbreviated) {
            e.SetDestination(tables);
            e.Call([&] { jpeg_write_tables(c); });
        }
        e.SetDestination(image);
        e.Call([&] { jpeg_start_compress(c, abbreviated ? FALSE : TRUE); });
        for (int y = 0; y < h; ++y) {
            JSAMPROW row = pixels.data() + size_t(y) * w * 3;
            e.Call([&] { return jpeg_write_scanlines(c, &row, 1); });
        }
        e.Call([&] { jpeg_finish_compress(c); });
    };
    auto decompress = [&](const std::vector<uint8_t>* tables, const std::vector<uint8_t>& image) {
        jpegglue::TJpegDecompressor d;
        j_decompress_ptr c = d.Info();
        if (tables) {
            d.SetSource(tables->data(), tables->size());
            EXPECT_EQ(d.Call([&] { return jpeg_read_header(c, FALSE); }), JPEG_HEADER_TABLES_ONLY);
        }
        d.SetSource(image.data(), image.size());
        d.Call([&] { return jpeg_read_header(c, TRUE); });
        d.Call([&] { return jpeg_start_decompress(c); });
        std::vector<uint8_t> out(size_t(w) * h * 3);
        while (c->output_scanline < c->output_height) {
            JSAMPROW row = out.data() + size_t(c->output_scanline) * w * 3;
            d.Call([&] { return jpeg_read_scanlines(c, &row, 1); });
        }
        d.Call([&] { return jpeg_finish_decompress(c); });
        return out;
    };
    std::vector<uint8_t> tables, abbreviated, none, full;
    compress(tables, abbreviated, true);
    compress(none, full, false);
    ASSERT_GT(tables.size(), 100u);
    EXPECT_LT(abbreviated.size() + 100, full.size());  // no tables in the strip
    EXPECT_EQ(decompress(&tables, abbreviated), decompress(nullptr, full));
    // Without its tables the strip is refused, not guessed at.
    EXPECT_THROW(decompress(nullptr, abbreviated), EJPEG);
}

// ---------------------------------------------------------------- encoding

// Our encoder is the library at the settings cjpeg exposes: baseline JFIF,
// 4:2:0, floating-point DCT, standard tables. The files must be identical.
TEST(JpegEncode, EqualsCjpegWithFloatDctBaseline)
{
    if (!HaveLibjpegTools()) GTEST_SKIP() << "cjpeg/djpeg missing (libjpeg-turbo-progs)";
    struct Case {
        int w, h, quality, cjpegQuality;
        bool gray;
    } cases[] = {
        {37, 23, 90, 90, false},  // odd sizes, partial MCUs
        {64, 1, 80, 80, false},  // one pixel high
        {1, 1, 100, 100, false}, {50, 30, 300, 44, false},  // the quality is a byte: 300 is 44
        {33, 17, 0, 1, false},  // libjpeg raises 0 to 1
        {29, 31, 75, 75, true},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " q" + std::to_string(c.quality));
        auto bmp = TestBitmap(c.w, c.h);
        TJPEGImage jpeg;
        jpeg.SetQuality(c.quality);
        EXPECT_EQ(jpeg.Quality(), c.cjpegQuality == 1 ? 0 : c.cjpegQuality);
        jpeg.SetGrayOutput(c.gray);
        jpeg.CopyPicture(bmp.get());
        std::vector<uint8_t> ours = Save(jpeg);

        WritePpm(dir / "in.ppm", *bmp);
        std::string cmd = "cjpeg -dct float -baseline -quality " + std::to_string(c.cjpegQuality) +
            (c.gray ? " -grayscale" : " -sample 2x2") + " -outfile " + (dir / "ref.jpg") + " " + (dir / "in.ppm");
        ASSERT_EQ(Shell(cmd).exitCode, 0) << cmd;
        EXPECT_TRUE(ReadFileBytes(dir / "ref.jpg") == ours);
        EXPECT_EQ(jpeg.Grayscale(), c.gray);
    }
}

TEST(JpegEncode, SavingKeepsLoadedBytesAndCopiesShareThem)
{
    auto bmp = TestBitmap(20, 10);
    TJPEGImage fresh;
    fresh.CopyPicture(bmp.get());
    std::vector<uint8_t> bytes = Save(fresh);
    ASSERT_GT(bytes.size(), 2u);
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0xD8);

    // Bytes after the end marker show that nothing is encoded again.
    bytes.push_back(0x42);
    auto loaded = Load(bytes);
    loaded->SetQuality(10);
    EXPECT_EQ(Save(*loaded), bytes);

    TJPEGImage copy;
    copy.CopyPicture(loaded.get());
    EXPECT_EQ(Save(copy), bytes);
    EXPECT_EQ(copy.Quality(), 90);  // settings are not copied

    // A bitmap given to a loaded picture replaces its bytes with a new
    // encoding at its own quality.
    loaded->CopyPicture(bmp.get());
    std::vector<uint8_t> again = Save(*loaded);
    EXPECT_NE(again, bytes);
    TJPEGImage q10;
    q10.SetQuality(10);
    q10.CopyPicture(bmp.get());
    EXPECT_EQ(again, Save(q10));

    TJPEGImage empty;
    EXPECT_TRUE(empty.Empty());
    EXPECT_TRUE(Save(empty).empty());
}

// ---------------------------------------------------------------- decoding

// Every way our pixels are reached (drawn onto the job's white 24-bit
// bitmap, or copied into a bitmap) equals djpeg -dct float; greyscale files
// go through the 236-level quantizer, as with djpeg -colors 236.
TEST(JpegDecode, EqualsDjpegWithFloatDct)
{
    if (!HaveLibjpegTools()) GTEST_SKIP() << "cjpeg/djpeg missing (libjpeg-turbo-progs)";
    struct Case {
        const char* name;
        const char* cjpegOptions;
        double cutAt;  // keep this fraction of the file (1: whole)
        int w = 83, h = 61;
    } cases[] = {
        {"baseline 4:2:0", "-quality 85", 1},
        {"4:4:4", "-sample 1x1 -quality 95", 1},
        {"4:2:2 restarts", "-sample 2x1 -restart 1", 1},
        {"progressive", "-progressive", 1},
        {"grey", "-grayscale", 1},
        {"grey progressive", "-grayscale -progressive", 1},
        {"truncated", "-quality 90", 0.55},
        {"truncated progressive", "-progressive", 0.6},
        {"truncated grey", "-grayscale", 0.5},
        {"one row", "-quality 90", 1, 77, 1},
        {"one column progressive", "-progressive", 1, 1, 45},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto bmp = TestBitmap(c.w, c.h);
        WritePpm(dir / "in.ppm", *bmp);
        const bool grey = std::strstr(c.cjpegOptions, "-grayscale") != nullptr;
        ASSERT_EQ(
            Shell(std::string("cjpeg ") + c.cjpegOptions + " -outfile " + (dir / "a.jpg") + " " + (dir / "in.ppm"))
                .exitCode,
            0);
        std::vector<uint8_t> bytes = ReadFileBytes(dir / "a.jpg");
        bytes.resize(size_t(double(bytes.size()) * c.cutAt));
        WriteFileBytes(dir / "a.jpg", bytes);
        // djpeg reports a truncated file with exit status 2 but writes its pixels.
        RunResult r = Shell(std::string("djpeg -dct float ") + (grey ? "-colors 236 " : "") + "-pnm -outfile " +
                            (dir / "ref.pnm") + " " + (dir / "a.jpg"));
        ASSERT_TRUE(r.exitCode == 0 || (c.cutAt < 1 && r.exitCode == 2)) << r.err;
        Rgb24 ref = ReadNetpbm(dir / "ref.pnm");

        auto jpeg = Load(bytes);
        EXPECT_EQ(jpeg->Grayscale(), grey);
        EXPECT_EQ(jpeg->ProgressiveOutput(), std::strstr(c.name, "progressive") != nullptr);
        Rgb24 drawn = Normalise(*jpeg);
        EXPECT_EQ(drawn.width, ref.width);
        EXPECT_EQ(drawn.height, ref.height);
        EXPECT_TRUE(drawn.bgr == ref.bgr);

        TBitmap copied;
        copied.CopyPicture(Load(bytes).get());
        EXPECT_EQ(copied.PixelEncoding(), grey ? pe8Bit : pe24Bit);
        if (grey) {
            EXPECT_EQ(copied.Image().Palette.size(), 236u);
            for (const TRGBQuad& q : copied.Image().Palette) EXPECT_TRUE(q.Red == q.Green && q.Green == q.Blue);
        }
        EXPECT_TRUE(BitmapToRgb24(copied).bgr == ref.bgr);
    }
}

TEST(JpegDecode, CmykRule)
{
    struct Case {
        uint8_t c, m, y, k;
        uint8_t r, g, b;
    } cases[] = {
        {0, 0, 0, 255, 0, 0, 0},
        {0, 0, 0, 0, 255, 255, 255},
        {255, 0, 0, 0, 0, 255, 255},
        {100, 50, 200, 60, 118, 156, 42},  // 255 - (X + K - X*K/255), integer division
    };
    for (const Case& c : cases) {
        const uint8_t plain[4] = {c.c, c.m, c.y, c.k};
        const uint8_t adobe[4] = {uint8_t(255 - c.c), uint8_t(255 - c.m), uint8_t(255 - c.y), uint8_t(255 - c.k)};
        uint8_t bgr[3], bgr2[3];
        CmykToBgrRow(plain, bgr, 1, false);
        CmykToBgrRow(adobe, bgr2, 1, true);
        EXPECT_EQ(bgr[2], c.r);
        EXPECT_EQ(bgr[1], c.g);
        EXPECT_EQ(bgr[0], c.b);
        EXPECT_EQ(std::memcmp(bgr, bgr2, 3), 0);
    }
}

// A CMYK JPEG (ImageMagick writes Adobe-marked, inverted data) decodes to
// the CMYK rule applied to the ink values ImageMagick reads from it.
TEST(JpegDecode, CmykFileFollowsRuleOnInkValues)
{
    if (!HaveProgram("convert")) GTEST_SKIP() << "ImageMagick missing";
    TempDir dir;
    auto bmp = TestBitmap(45, 27);
    WritePpm(dir / "in.ppm", *bmp);
    ASSERT_EQ(Shell("convert " + (dir / "in.ppm") + " -colorspace CMYK -quality 92 " + (dir / "c.jpg")).exitCode, 0);
    ASSERT_EQ(Shell("convert -define jpeg:dct-method=float " + (dir / "c.jpg") + " -depth 8 cmyk:" + (dir / "c.raw"))
                  .exitCode,
              0);
    std::vector<uint8_t> ink = ReadFileBytes(dir / "c.raw");
    ASSERT_EQ(ink.size(), size_t(45 * 27 * 4));
    std::vector<uint8_t> expected(size_t(45 * 27 * 3));
    CmykToBgrRow(ink.data(), expected.data(), 45 * 27, false);

    auto jpeg = Load(ReadFileBytes(dir / "c.jpg"));
    Rgb24 drawn = Normalise(*jpeg);
    EXPECT_TRUE(drawn.bgr == expected);
    // And it really is a colour picture, not a washed-out or inverted one.
    Rgb24 plain = BitmapToRgb24(*bmp);
    int far = 0;
    for (size_t i = 0; i < plain.bgr.size(); ++i) far += std::abs(int(plain.bgr[i]) - int(drawn.bgr[i])) > 40;
    EXPECT_LT(far, int(plain.bgr.size() / 20));
}

TEST(JpegPicture, ZeroByteStreamLoadsAndFailsWhenDrawn)
{
    auto jpeg = Load({});
    EXPECT_FALSE(jpeg->Empty());
    EXPECT_EQ(jpeg->Width(), 0);
    EXPECT_EQ(jpeg->Height(), 0);
    TBitmap target;
    target.SetPixelEncoding(pe24Bit);
    ExpectJpegError([&] { target.Canvas().DrawPicture(0, 0, jpeg.get()); }, 42);
    TBitmap copy;
    ExpectJpegError([&] { copy.CopyPicture(jpeg.get()); }, 42);
    // Garbage fails at once, when loading.
    ExpectJpegError([&] { Load({'G', 'I', 'F', '8'}); }, JERR_NO_SOI);
}

TEST(JpegPicture, SizeScaleAndFixedDimensions)
{
    auto bmp = TestBitmap(61, 35);
    TJPEGImage src;
    src.CopyPicture(bmp.get());
    EXPECT_EQ(src.Width(), 61);
    auto jpeg = Load(Save(src));
    EXPECT_EQ(jpeg->Width(), 61);
    EXPECT_EQ(jpeg->Height(), 35);
    try {
        jpeg->SetWidth(10);
        ADD_FAILURE();
    } catch (const EInvalidGraphicOperation& e) {
        EXPECT_EQ(e.Message(), "Cannot change the size of a JPEG image");
    }
    EXPECT_THROW(jpeg->SetHeight(10), EInvalidGraphicOperation);

    jpeg->SetScaleShift(3);  // 1/8, rounded up
    EXPECT_EQ(jpeg->Width(), 8);
    EXPECT_EQ(jpeg->Height(), 5);
    TBitmap small;
    small.CopyPicture(jpeg.get());
    EXPECT_EQ(small.Width(), 8);
    EXPECT_EQ(small.Height(), 5);
    // Drawn stretched into a larger rectangle it fills it.
    jpeg->SetScaleShift(0);
    TBitmap big;
    big.SetPixelEncoding(pe24Bit);
    big.SetSize(122, 70);
    big.Canvas().StretchDraw(TRect {0, 0, 122, 70}, jpeg.get());
    EXPECT_NE(big.Canvas().Pixels(121, 69) & 0xFFFFFF, 0xFFFFFF);
}

// Draft decoding picks the largest reduction whose output (rounded up, as
// libjpeg's) stays at least twice the target in both directions.
TEST(JpegPicture, DraftScaleShift)
{
    struct Case {
        int sw, sh, tw, th, shift;
    } cases[] = {
        {6000, 4000, 180, 120, 3},   {6000, 4000, 640, 480, 2},
        {6000, 4000, 1500, 1000, 1}, {6000, 4000, 3000, 2000, 0},
        {4000, 6000, 120, 180, 3},   {2871, 1920, 180, 120, 2},
        {2873, 1920, 180, 120, 3},  // ceil(2873 / 8) = 360
        {2872, 1920, 180, 120, 2},   {1000, 13, 180, 2, 1},
        {40, 30, 180, 135, 0},       {1, 1, 1, 1, 0},
        {6000, 4000, 0, 120, 0},     {6000, 4000, 180, -5, 0},
        {0, 4000, 180, 120, 0},      {65500, 65500, 0x7FFFFFFF, 0x7FFFFFFF, 0},
        {65500, 65500, 1, 1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh) + " -> " + std::to_string(c.tw) + "x" +
                     std::to_string(c.th));
        EXPECT_EQ(DraftScaleShift(c.sw, c.sh, c.tw, c.th), c.shift);
    }
}

// The header claims a picture far above the pixel budget: refused before
// libjpeg allocates or decodes anything.
TEST(JpegPicture, HugeHeaderIsRefusedBeforeDecoding)
{
    auto bmp = TestBitmap(16, 16);
    TJPEGImage src;
    src.CopyPicture(bmp.get());
    std::vector<uint8_t> bytes = Save(src);
    size_t sof = 0;
    for (size_t i = 0; i + 8 < bytes.size(); ++i)
        if (bytes[i] == 0xFF && bytes[i + 1] == 0xC0) sof = i;
    ASSERT_NE(sof, 0u);
    bytes[sof + 5] = bytes[sof + 7] = 0xEA;  // 60000 x 60000
    bytes[sof + 6] = bytes[sof + 8] = 0x60;
    auto jpeg = Load(bytes);
    EXPECT_EQ(jpeg->Width(), 60000);
    TBitmap copy;
    try {
        copy.CopyPicture(jpeg.get());
        ADD_FAILURE();
    } catch (const EOutOfResources& e) {
        EXPECT_EQ(e.Message(), "Out of system resources");
    }
}

// A multi-scan file repeating its last scan thousands of times: libjpeg
// would go over the whole picture once per scan. The scan count is capped.
TEST(JpegPicture, AbsurdScanCountIsRefused)
{
    if (!HaveProgram("cjpeg")) GTEST_SKIP() << "cjpeg missing (libjpeg-turbo-progs)";
    TempDir dir;
    auto bmp = TestBitmap(40, 30);
    WritePpm(dir / "in.ppm", *bmp);
    ASSERT_EQ(Shell("cjpeg -progressive -outfile " + (dir / "p.jpg") + " " + (dir / "in.ppm")).exitCode, 0);
    std::vector<uint8_t> bytes = ReadFileBytes(dir / "p.jpg");
    ASSERT_GE(bytes.size(), 4u);
    size_t lastScan = 0;
    for (size_t i = 0; i + 1 < bytes.size() - 2; ++i)
        if (bytes[i] == 0xFF && bytes[i + 1] == 0xDA) lastScan = i;
    ASSERT_NE(lastScan, 0u);
    const std::vector<uint8_t> scan(bytes.begin() + ptrdiff_t(lastScan), bytes.end() - 2);
    auto withScans = [&](int extra) {
        std::vector<uint8_t> b(bytes.begin(), bytes.end() - 2);
        for (int i = 0; i < extra; ++i) b.insert(b.end(), scan.begin(), scan.end());
        b.push_back(0xFF);
        b.push_back(0xD9);
        return b;
    };
    TBitmap ok;
    ok.CopyPicture(Load(withScans(20)).get());  // a few repeated scans still decode
    EXPECT_EQ(ok.Width(), 40);
    TBitmap refused;
    EXPECT_THROW(refused.CopyPicture(Load(withScans(jpegglue::TJpegDecompressor::kMaxScans)).get()), EJPEG);
}
