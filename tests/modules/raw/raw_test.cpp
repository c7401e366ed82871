// Camera raw files through the raw module, against LibRaw's own dcraw_emu
// (and djpeg for the embedded preview) run as black boxes on the DNG
// fixtures that make_fixtures.py wrote: the whole picture, the half-size
// and preview paths chosen by the target, the orientation, truncated and
// bomb files, and the TIFF-like extensions read as raw while the content
// test still hands TIFF files to the TIFF reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/formats.h"
#include "app/job.h"
#include "app/settings.h"
#include "app/thumbnailer.h"
#include "base/exceptions.h"
#include "base/streams.h"
#include "picture/bitmap.h"
#include "picture/formats/codecformats.h"
#include "picture/picture.h"
#include "picture/registry.h"
#include "platform/module.h"
#include "platform/system.h"
#include "modules/raw/raw.h"
#include "readers/tiff.h"
#include "codecsink.h"
#include "testsupport.h"

using namespace testing_support;

namespace {

using Bytes = std::vector<uint8_t>;

[[maybe_unused]] const bool kModuleLinked = (ProvideLinkedModule("raw", CodecModuleExports<RawModuleTable>()), true);

std::string Fixture(const std::string& name)
{
    return SourceDir() + "/tests/modules/raw/fixtures/" + name;
}

// How the test sink lays out its rows: top-down or bottom-up at one stride
// (a bitmap's rows are bottom-up), or each row on its own.
using TRows = TSinkRows;
using TTestSink = TTestCodecSink;

Rgb24 Decode(const Bytes& file, int targetWidth = 0, int targetHeight = 0, TRows rows = TRows::BottomUp)
{
    return DecodeThrough(*RawModuleTable(), file, targetWidth, targetHeight, rows);
}

TCodecHeader Header(const Bytes& file)
{
    return HeaderThrough(*RawModuleTable(), file);
}

// The error message of decoding file at full size ("" when it decodes).
std::string DecodeError(const Bytes& file, uint64_t memory = uint64_t(1) << 30)
{
    try {
        TCodecHeader h;
        RawModuleTable()->ReadHeader(file.data(), file.size(), h);
        TCodecRequest request;
        request.Data = file.data();
        request.Size = file.size();
        TTestSink sink(TRows::BottomUp, memory);
        RawModuleTable()->Decode(request, sink);
    } catch (const Exception& e) {
        return e.what();
    }
    return "";
}

struct RawModule : ::testing::Test {
    void SetUp() override
    {
        if (!HaveProgram("dcraw_emu")) GTEST_SKIP() << "dcraw_emu (libraw-bin) is not installed";
    }

    // dcraw_emu's picture of a fixture (unturned), with its options.
    Rgb24 Reference(const std::string& name, const std::string& options = "")
    {
        const std::string out = dir_ / (name + ".ppm");
        const RunResult r = Shell("dcraw_emu -t 0 " + options + " -Z - '" + Fixture(name) + "' > '" + out + "'");
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return ReadPnm(out);
    }

    TempDir dir_;
};

// LibRaw's full processing, byte for byte, whatever the sink's row layout
// (straight into rows at one stride up or down, or through LibRaw's copy).
TEST_F(RawModule, WholePictureIsDcrawEmus)
{
    for (const char* name : {"plain.dng", "preview.dng", "bitmap.dng"}) {
        SCOPED_TRACE(name);
        const Bytes file = ReadFileBytes(Fixture(name));
        const Rgb24 want = Reference(name);
        const TCodecHeader h = Header(file);
        EXPECT_EQ(h.Width, want.width);
        EXPECT_EQ(h.Height, want.height);
        for (TRows rows : {TRows::TopDown, TRows::BottomUp, TRows::Scattered}) {
            const Rgb24 got = Decode(file, 0, 0, rows);
            EXPECT_EQ(got.width, want.width);
            EXPECT_EQ(got.height, want.height);
            EXPECT_TRUE(got.bgr == want.bgr) << "rows " << int(rows);
        }
    }
}

// A target decides the path: the preview (JPEG or RGB) when it has twice
// the target, else half-size processing when that has it, else the whole
// picture.
TEST_F(RawModule, TargetChoosesPreviewHalfSizeOrWhole)
{
    if (!HaveProgram("djpeg") || !HaveProgram("simple_dcraw")) GTEST_SKIP() << "djpeg or simple_dcraw missing";
    const Bytes plain = ReadFileBytes(Fixture("plain.dng"));
    const Bytes preview = ReadFileBytes(Fixture("preview.dng"));
    const Bytes bitmap = ReadFileBytes(Fixture("bitmap.dng"));
    // bitmap.dng's 48 x 32 preview in RGB: four bands, as make_fixtures.py
    // draws them.
    Rgb24 bands;
    bands.width = 48, bands.height = 32;
    const uint8_t kBands[4][3] = {{40, 200, 40}, {200, 40, 40}, {40, 40, 200}, {220, 220, 220}};
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 48; ++x)
            for (int c = 2; c >= 0; --c) bands.bgr.push_back(kBands[x * 4 / 48][c]);
    // The preview as LibRaw extracts it, decoded by djpeg at a scale.
    WriteFileBytes(dir_ / "p.dng", preview);
    ASSERT_EQ(Shell("cd '" + dir_.Path() + "' && simple_dcraw -e p.dng").exitCode, 0);
    auto previewAt = [&](int eighths) {
        const std::string out = dir_ / "thumb.ppm";
        EXPECT_EQ(Shell("djpeg -dct int -scale " + std::to_string(eighths) + "/8 -outfile '" + out + "' '" +
                        (dir_ / "p.dng.thumb.jpg") + "'")
                      .exitCode,
                  0);
        return ReadPnm(out);
    };
    // LibRaw's half of 97 x 65 is 49 x 33, of which dcraw_emu writes 48 x 32,
    // brightened from its own histogram: up to 3 apart (measured; equal on
    // a mosaic of even size).
    const Rgb24 half = Reference("plain.dng", "-h");
    ASSERT_EQ(half.width, 48);
    ASSERT_EQ(half.height, 32);

    struct Case {
        const Bytes* file;
        int tw, th;
        Rgb24 want;
        int width, height;  // what the module gives, of which want is the top left
        int tolerance = 0;
    };
    const Case cases[] = {
        {&plain, 24, 16, half, 49, 33, 3},  // keeps twice the target
        {&plain, 25, 17, Reference("plain.dng"), 97, 65},  // needs 50 x 34: the whole picture
        {&preview, 24, 16, previewAt(8), 48, 32},  // the preview as it is
        {&preview, 12, 8, previewAt(4), 24, 16},  // libjpeg's 4/8 scale
        {&preview, 6, 4, previewAt(2), 12, 8},
        {&preview, 25, 16, Reference("preview.dng"), 96, 64},  // preview too small, half size too
        {&bitmap, 24, 16, bands, 48, 32},  // an RGB preview
        {&bitmap, 25, 16, Reference("bitmap.dng"), 96, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.tw) + " x " + std::to_string(c.th));
        const Rgb24 got = Decode(*c.file, c.tw, c.th);
        ASSERT_EQ(got.width, c.width);
        ASSERT_EQ(got.height, c.height);
        Bytes topLeft;
        for (int y = 0; y < c.want.height; ++y) {
            const auto row = got.bgr.begin() + ptrdiff_t(y) * got.width * 3;
            topLeft.insert(topLeft.end(), row, row + c.want.width * 3);
        }
        ASSERT_EQ(topLeft.size(), c.want.bgr.size());
        int worst = 0;
        for (size_t i = 0; i < topLeft.size(); ++i) worst = std::max(worst, std::abs(topLeft[i] - c.want.bgr[i]));
        EXPECT_LE(worst, c.tolerance);
    }
}

// The preview of a picture whose proportions differ is not used: a preview
// that crops or pads would give a thumbnail of another shape.
TEST_F(RawModule, PreviewOfOtherProportionsIsPassedOver)
{
    Bytes file = ReadFileBytes(Fixture("preview.dng"));
    // The mosaic's ImageWidth in the SubIFD, 96, becomes 80: 80 x 64 is not
    // the preview's 3:2.
    const uint8_t entry[] = {0x00, 0x01, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 96, 0, 0, 0};
    auto at = std::search(file.begin(), file.end(), std::begin(entry), std::end(entry));
    ASSERT_NE(at, file.end());
    at[8] = 80;
    const TCodecHeader h = Header(file);
    ASSERT_EQ(h.Width, 80);
    // The preview's 48 x 32 would keep twice 21 x 16, half size's 40 x 32
    // would not: the whole picture.
    const Rgb24 got = Decode(file, 21, 16);
    EXPECT_EQ(got.width, 80);
    EXPECT_EQ(got.height, 64);
}

// The camera's flip is the orientation; the module leaves the pixels
// unturned and the job turns the thumbnail, as it does for a JPEG.
TEST_F(RawModule, FlipTurnsTheThumbnail)
{
    TFileFormatsList::Instance().Reset();
    TFileFormatList::Instance().Clear();
    RegisterPictureFormats();
    EXPECT_EQ(Header(ReadFileBytes(Fixture("plain.dng"))).Orientation, 1);
    TPicture p;
    p.LoadFile(Fixture("preview.dng"));
    ASSERT_NE(dynamic_cast<TRawImage*>(p.Graphic()), nullptr);
    EXPECT_EQ(p.Graphic()->Orientation, 6);
    EXPECT_EQ(p.Width(), 96);
    EXPECT_EQ(p.Height(), 64);

    const std::string path = dir_ / "turned.dng";
    WriteFileBytes(path, ReadFileBytes(Fixture("preview.dng")));
    TJobSettings s;
    s.TYPE = 0;
    s.OutputGraphic = CreateOutputGraphic(0);
    s.Filter = 1;
    s.Sharpen = false;
    s.Wide = 16;
    std::vector<std::string> messages;
    SetMessageSink([&](const std::string&, const std::string& text) { messages.push_back(text); });
    EXPECT_TRUE(MakeThumbnail(path, s));
    SetMessageSink(nullptr);
    ASSERT_TRUE(messages.empty()) << messages.front();
    TBitmap bmp;
    TMemoryStream f;
    f.LoadFromFile(dir_ / "turned_th.bmp");
    bmp.LoadFromStream(f);
    EXPECT_EQ(bmp.Width(), 11);  // 64 x 96 once turned
    EXPECT_EQ(bmp.Height(), 16);
    // The preview's bands run across; turned clockwise they run down: the
    // top rows are green (the preview's left band), the bottom rows grey.
    const Rgb24 t = BitmapToRgb24(bmp);
    const uint8_t* top = &t.bgr[size_t(5) * 3];
    const uint8_t* bottom = &t.bgr[(size_t(15) * 11 + 5) * 3];
    EXPECT_GT(top[1], 150);
    EXPECT_LT(top[2], 90);
    EXPECT_GT(bottom[0], 180);
    EXPECT_GT(bottom[2], 180);
}

// Damage ends in a message in the program's style, quickly: a cut in the
// header, in the sensor data (LibRaw sees that the rows lie beyond the
// end), a file that is no raw file at all.
TEST_F(RawModule, DamagedFilesEndInAMessage)
{
    const Bytes plain = ReadFileBytes(Fixture("plain.dng"));
    struct Case {
        size_t keep;
        const char* message;
    };
    const size_t data = plain.size() - 97 * 65 * 2;
    const Case cases[] = {
        {0, "Cannot load image. "},
        {40, "Cannot load image. "},
        {data - 1, "Cannot load image. "},
        {data + 97 * 2 * 10, "Cannot load image. Input/output error."},
        {plain.size() - 97 * 2, "Cannot load image. Input/output error."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keep);
        const Bytes cut(plain.begin(), plain.begin() + ptrdiff_t(c.keep));
        const auto start = std::chrono::steady_clock::now();
        const std::string message = DecodeError(cut);
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
    const std::string text(4000, 'x');
    EXPECT_EQ(DecodeError(Bytes(text.begin(), text.end())),
              "Cannot load image. LibRaw cannot read this file (unsupported camera or not a raw file).");
}

// A header that declares more than the budget holds is refused before
// LibRaw allocates for it.
TEST_F(RawModule, BombIsOutOfResources)
{
    Bytes file = ReadFileBytes(Fixture("plain.dng"));
    // ImageWidth 97 and ImageLength 65 (LONG values) become 30000 x 20000.
    for (auto [tag, value] : {std::pair {uint8_t(0x00), 30000u}, std::pair {uint8_t(0x01), 20000u}}) {
        const uint8_t entry[] = {tag, 0x01, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00};
        auto at = std::search(file.begin(), file.end(), std::begin(entry), std::end(entry));
        ASSERT_NE(at, file.end());
        at[8] = uint8_t(value), at[9] = uint8_t(value >> 8), at[10] = 0, at[11] = 0;
    }
    EXPECT_EQ(DecodeError(file, uint64_t(1) << 30), msg::OutOfResources);
}

// dng, nef, arw, pef and srw files are TIFF files inside: their extension
// sends them to the raw module, while the content test keeps a TIFF file's
// TIFF reader, so that a TIFF saved as .nef still gets its thumbnail. A CR2
// is known by its content.
TEST_F(RawModule, TiffLikeRawsGoByExtension)
{
    TFileFormatsList::Instance().Reset();
    TFileFormatList::Instance().Clear();
    RegisterPictureFormats();
    auto& registry = TFileFormatsList::Instance();
    for (const char* ext : {"cr2", "cr3", "nef", "arw", "dng", "orf", "rw2", "raf", "pef", "srw", "NEF"})
        EXPECT_EQ(registry.FindClassByExtension(ext), &TRawImage::StaticClass()) << ext;
    EXPECT_EQ(registry.FindClassByExtension("tif"), &TTIFFGraphic::StaticClass());

    TMemoryStream dng;
    dng.LoadFromFile(Fixture("plain.dng"));
    EXPECT_EQ(ClassForContent(dng), &TTIFFGraphic::StaticClass());
    const uint8_t cr2[16] = {'I', 'I', '*', 0, 16, 0, 0, 0, 'C', 'R', 2, 0, 0, 0, 0, 0};
    TMemoryStream cr2Stream(cr2, sizeof cr2);
    EXPECT_EQ(ClassForContent(cr2Stream), &TRawImage::StaticClass());

    // A TIFF named .nef: the raw module refuses it, its content reads.
    if (!HaveProgram("convert")) GTEST_SKIP() << "ImageMagick's convert is missing";
    const std::string tiff = dir_ / "photo.tif", nef = dir_ / "photo.nef";
    ASSERT_EQ(Shell("convert -size 40x30 gradient:red-blue -compress none '" + tiff + "'").exitCode, 0);
    WriteFileBytes(nef, ReadFileBytes(tiff));
    WriteFileManagerThumbnail(nef, dir_ / "nef.png", 32);
    TPicture png;
    png.LoadFile(dir_ / "nef.png");
    EXPECT_EQ(png.Width(), 32);
    EXPECT_EQ(png.Height(), 24);
    // And the DNG named .dng goes through the module.
    WriteFileManagerThumbnail(Fixture("plain.dng"), dir_ / "dng.png", 48);
    png.LoadFile(dir_ / "dng.png");
    EXPECT_EQ(png.Width(), 48);
    EXPECT_EQ(png.Height(), 32);
}

}  // namespace
