// The heif module against libheif's own tools as black boxes: pictures made
// at test time by heif-enc (HEIC) and avifenc (AVIF), decoded here and by
// heif-convert; thumbnails, transforms, Exif and ICC; damaged files and
// declared sizes above the budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "app/formats.h"
#include "base/exceptions.h"
#include "modules/heif/canvas.h"
#include "modules/heif/heif.h"
#include "picture/bitmap.h"
#include "picture/formats/codecformats.h"
#include "picture/picture.h"
#include "platform/module.h"
#include "codecsink.h"
#include "testsupport.h"

using namespace testing_support;

// libheif's AV1 decoder leaks the buffer it hands dav1d when dav1d refuses
// it (the item with no data below), inside the libraries; the fuzz target
// says the same.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libdav1d.so\n";
}

namespace {

[[maybe_unused]] const bool kModuleLinked = (ProvideLinkedModule("heif", CodecModuleExports<HeifModuleTable>()), true);


Rgb24 DecodeFile(const std::vector<uint8_t>& data, int targetW = 0, int targetH = 0)
{
    return DecodeThrough(*HeifModuleTable(), data, targetW, targetH);
}

TCodecHeader HeaderOf(const std::vector<uint8_t>& data)
{
    return HeaderThrough(*HeifModuleTable(), data);
}

bool Have(std::initializer_list<const char*> tools)
{
    for (const char* t : tools)
        if (!HaveProgram(t)) return false;
    return true;
}

void MustRun(const std::string& command)
{
    const RunResult r = Shell(command);
    ASSERT_EQ(r.exitCode, 0) << command << "\n" << r.err << r.out;
}

// A PNG of the given size: colour gradients with noise (so lossy coding
// has something to get wrong), and a transparent-to-opaque ramp as alpha.
void MakePng(const std::string& path, int w, int h, bool alpha)
{
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    std::string cmd = "convert -size " + size + " gradient:navy-orange -attenuate 0.4 +noise Gaussian ";
    if (alpha)
        cmd += "\\( -size " + size + " gradient:black-white -rotate 90 -resize " + size +
            "! \\) -alpha off -compose CopyOpacity -composite ";
    else
        cmd += "-alpha off ";
    MustRun(cmd + "-depth 8 PNG32:" + path + (alpha ? "" : " && convert " + path + " -alpha off PNG24:" + path));
}

// heif-convert's picture, painted over white as the module paints it.
Rgb24 Reference(const TempDir& dir, const std::string& file)
{
    const std::string png = dir / "ref.png", pam = dir / "ref.pam";
    MustRun("heif-convert --quiet " + file + " " + png + " >/dev/null");
    MustRun("convert " + png + " -depth 8 " + pam);
    std::vector<uint8_t> alpha;
    Rgb24 ref = ReadPnm(pam, &alpha);
    if (!alpha.empty())
        for (size_t i = 0; i < alpha.size(); ++i)
            for (int c = 0; c < 3; ++c) {
                uint8_t& v = ref.bgr[i * 3 + size_t(c)];
                v = uint8_t((v * alpha[i] + 255 * (255 - alpha[i]) + 127) / 255);
            }
    return ref;
}

int MaxDifference(const Rgb24& a, const Rgb24& b)
{
    int worst = 0;
    for (size_t i = 0; i < a.bgr.size() && i < b.bgr.size(); ++i)
        worst = std::max(worst, std::abs(a.bgr[i] - b.bgr[i]));
    return worst;
}

// Full-size decodes equal heif-convert's output exactly: the same library
// converts the same planes, so any difference is ours (channel order,
// strides, alpha, grey).
TEST(HeifModule, FullSizeEqualsHeifConvert)
{
    if (!Have({"heif-enc", "heif-convert", "avifenc", "convert"}))
        GTEST_SKIP() << "libheif's or libavif's tools missing";
    TempDir dir;
    const std::string png = dir / "in.png", alphaPng = dir / "alpha.png", grey = dir / "grey.png";
    MakePng(png, 67, 45, false);
    MakePng(alphaPng, 50, 31, true);
    MustRun("convert " + png + " -colorspace Gray PNG8:" + grey);
    struct Case {
        const char* name;
        std::string command;
    } cases[] = {
        {"heic 4:2:0", "heif-enc -q 60 -o OUT " + png},
        {"heic alpha", "heif-enc -q 60 -o OUT " + alphaPng},
        {"heic 4:4:4", "heif-enc -q 80 -p chroma=444 -o OUT " + png},
        {"heic grey", "heif-enc -q 80 -o OUT " + grey},
        {"avif", "avifenc --min 20 --max 30 " + png + " OUT"},
        {"avif alpha", "avifenc --min 20 --max 30 " + alphaPng + " OUT"},
        {"avif 10 bits", "avifenc -d 10 --min 20 --max 30 " + png + " OUT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir / (std::string(c.command.rfind("avif", 0) == 0 ? "x.avif" : "x.heic"));
        std::string cmd = c.command;
        cmd.replace(cmd.find("OUT"), 3, out);
        MustRun(cmd + " >/dev/null");
        const std::vector<uint8_t> data = ReadFileBytes(out);
        const Rgb24 ours = DecodeFile(data);
        const Rgb24 ref = Reference(dir, out);
        ASSERT_EQ(ours.width, ref.width);
        ASSERT_EQ(ours.height, ref.height);
        // heif-convert writes 16-bit PNG for more than 8 bits; the module
        // asks the library for 8 bits, so rounding may differ by one.
        const int tolerance = std::string(c.name).find("10 bits") != std::string::npos ? 1 : 0;
        EXPECT_LE(MaxDifference(ours, ref), tolerance);
        const TCodecHeader header = HeaderOf(data);
        EXPECT_EQ(header.Width, ours.width);
        EXPECT_EQ(header.Height, ours.height);
    }
}

// Lossless coding gives back the source's pixels: a check independent of
// the reference tool. (heif-enc's lossless mode is not quite lossless; the
// AVIF encoder's is.)
TEST(HeifModule, LosslessIsTheSource)
{
    if (!Have({"avifenc", "convert"})) GTEST_SKIP() << "avifenc missing";
    TempDir dir;
    const std::string png = dir / "in.png", heic = dir / "x.avif";
    MakePng(png, 40, 24, false);
    MustRun("avifenc -l " + png + " " + heic + " >/dev/null");
    MustRun("convert " + png + " " + (dir / "in.ppm"));
    const Rgb24 source = ReadPnm(dir / "in.ppm");
    const Rgb24 ours = DecodeFile(ReadFileBytes(heic));
    ASSERT_EQ(ours.width, 40);
    ASSERT_EQ(ours.height, 24);
    EXPECT_EQ(ours.bgr, source.bgr);
}

// A thumbnail is decoded from the file's own thumbnail image when that keeps
// twice the target, else from the primary image reduced by whole boxes; the
// result always keeps at least twice the target and the proportions.
TEST(HeifModule, ReducedDecodesKeepTwiceTheTarget)
{
    if (!Have({"heif-enc", "convert"})) GTEST_SKIP() << "heif-enc missing";
    TempDir dir;
    const std::string png = dir / "in.png", heic = dir / "x.heic";
    MakePng(png, 640, 480, false);
    MustRun("heif-enc -q 50 -t 128 -o " + heic + " " + png + " >/dev/null");
    const std::vector<uint8_t> data = ReadFileBytes(heic);
    struct Case {
        int targetW, targetH, width, height;
    } cases[] = {
        {0, 0, 640, 480},  // the whole picture
        {40, 30, 128, 96},  // the embedded thumbnail
        {64, 48, 128, 96},  // exactly twice: still the thumbnail
        {65, 49, 160, 120},  // the thumbnail is too small: primary by 4
        {150, 100, 320, 240},  // primary halved
        {100, 75, 214, 160},  // primary reduced by 3
        {400, 300, 640, 480},  // larger than half the picture: whole
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.targetW) + "x" + std::to_string(c.targetH));
        const Rgb24 got = DecodeFile(data, c.targetW, c.targetH);
        EXPECT_EQ(got.width, c.width);
        EXPECT_EQ(got.height, c.height);
    }
}

// The worst difference between a picture reduced by 2 x 2 boxes and the
// means of the full picture's boxes.
int BoxMeanDifference(const Rgb24& full, const Rgb24& half)
{
    int worst = 0;
    for (int y = 0; y < half.height; ++y)
        for (int x = 0; x < half.width; ++x)
            for (int c = 0; c < 3; ++c) {
                int sum = 0, n = 0;
                for (int dy = 0; dy < 2 && 2 * y + dy < full.height; ++dy)
                    for (int dx = 0; dx < 2 && 2 * x + dx < full.width; ++dx, ++n)
                        sum += full.bgr[(size_t(2 * y + dy) * size_t(full.width) + size_t(2 * x + dx)) * 3 + size_t(c)];
                const int mean = (sum + n / 2) / n;
                worst = std::max(
                    worst, std::abs(half.bgr[(size_t(y) * size_t(half.width) + size_t(x)) * 3 + size_t(c)] - mean));
            }
    return worst;
}

// A reduced picture is the mean of the full picture's boxes, whether it is
// converted from the codec's planes by us (matrices, ranges, subsampling,
// grey) or from the library's RGB (alpha, more than 8 bits).
TEST(HeifModule, ReducedPicturesAreBoxMeans)
{
    if (!Have({"heif-enc", "avifenc", "convert"})) GTEST_SKIP() << "heif-enc or avifenc missing";
    TempDir dir;
    const std::string png = dir / "in.png", alphaPng = dir / "alpha.png";
    MakePng(png, 121, 81, false);
    MakePng(alphaPng, 121, 81, true);
    struct Case {
        const char* name;
        std::string command;
    } cases[] = {
        {"heic 601 full range", "heif-enc -q 70 -o OUT.heic " + png},
        {"heic 709 limited range", "heif-enc -q 70 --matrix_coefficients=1 --full_range_flag=0 -o OUT.heic " + png},
        {"heic 4:4:4", "heif-enc -q 70 -p chroma=444 -o OUT.heic " + png},
        {"heic alpha", "heif-enc -q 70 -o OUT.heic " + alphaPng},
        {"avif 4:2:0", "avifenc -y 420 --min 10 --max 20 " + png + " OUT.avif"},
        {"avif grey", "avifenc -y 400 --min 10 --max 20 " + png + " OUT.avif"},
        {"avif 10 bits", "avifenc -d 10 --min 10 --max 20 " + png + " OUT.avif"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string cmd = c.command;
        const size_t at = cmd.find("OUT");
        cmd.replace(at, 3, dir / "x");
        MustRun(cmd + " >/dev/null");
        const std::string file = cmd.substr(at, (dir / "x").size() + 5);
        const std::vector<uint8_t> data = ReadFileBytes(file);
        const Rgb24 full = DecodeFile(data), half = DecodeFile(data, 30, 20);
        ASSERT_EQ(half.width, 61);
        ASSERT_EQ(half.height, 41);
        // Rounding apart: at most 1 in an optimised build and 2 without
        // optimisation; a wrong matrix or range is off by ten or more. With
        // alpha, whose colours are weighed by it before they are painted
        // over white, 2 (measured).
        EXPECT_LE(BoxMeanDifference(full, half), 2);
    }
}

// The library applies the file's rotation; an Exif orientation beside it
// is not applied again, and the colour profile reaches the picture.
TEST(HeifModule, TransformsExifAndProfile)
{
    if (!Have({"avifenc", "heif-convert", "convert"})) GTEST_SKIP() << "avifenc missing";
    TempDir dir;
    const std::string png = dir / "in.png", avif = dir / "x.avif", exif = dir / "exif.bin";
    const std::string icc = "/usr/share/color/icc/colord/AdobeRGB1998.icc";
    if (!FileExists(icc)) GTEST_SKIP() << icc << " missing";
    MakePng(png, 60, 20, false);
    // A TIFF structure whose orientation says 6 (turn right).
    const std::vector<uint8_t> tiff = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 1, 3,
                                       0,   1,   0,  0, 0, 6, 0, 0, 0, 0, 0,    0, 0};
    WriteFileBytes(exif, tiff);
    MustRun("avifenc --irot 1 --exif " + exif + " --icc " + icc + " " + png + " " + avif + " >/dev/null");
    const std::vector<uint8_t> data = ReadFileBytes(avif);
    const TCodecHeader header = HeaderOf(data);
    EXPECT_EQ(header.Width, 20);
    EXPECT_EQ(header.Height, 60);
    EXPECT_EQ(header.Orientation, 1);
    EXPECT_EQ(header.IccProfile, ReadFileBytes(icc));
    ASSERT_GE(header.Exif.size(), tiff.size());
    EXPECT_EQ(std::vector<uint8_t>(header.Exif.begin(), header.Exif.begin() + 4),
              std::vector<uint8_t>({'I', 'I', 42, 0}));
    const Rgb24 ours = DecodeFile(data);
    const Rgb24 ref = Reference(dir, avif);
    ASSERT_EQ(ours.width, 20);
    EXPECT_EQ(ours.bgr, ref.bgr);

    RegisterPictureFormats();
    TPicture picture;
    picture.LoadFile(avif);
    ASSERT_NE(dynamic_cast<THeifImage*>(picture.Graphic()), nullptr);
    EXPECT_EQ(picture.Graphic()->Orientation, 1);
    EXPECT_EQ(picture.Graphic()->IccProfile, ReadFileBytes(icc));
}


// The message a damaged file ends in, or "" when it decodes.
std::string Outcome(const std::vector<uint8_t>& data)
{
    try {
        HeaderOf(data);
        DecodeFile(data);
        return "";
    } catch (const EInvalidGraphic& e) {
        return e.what();
    } catch (const EOutOfResources& e) {
        return e.what();
    }
}

// The lengths of every extent in a file's "iloc" box set to 0: items that
// are there but hold no data.
std::vector<uint8_t> EmptyItems(std::vector<uint8_t> file)
{
    const auto box = std::search(file.begin(), file.end(), std::begin("iloc"), std::end("iloc") - 1);
    if (box == file.end()) return {};
    size_t at = size_t(box - file.begin()) + 4;
    auto read = [&](int bytes) {
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v = v << 8 | file.at(at++);
        return v;
    };
    const int version = file.at(at);
    at += 4;
    const int offsetSize = file.at(at) >> 4, lengthSize = file.at(at) & 15;
    const int baseSize = file.at(at + 1) >> 4, indexSize = version ? file.at(at + 1) & 15 : 0;
    at += 2;
    const uint64_t items = read(version < 2 ? 2 : 4);
    for (uint64_t i = 0; i < items; ++i) {
        at += (version < 2 ? 2 : 4) + (version ? 2 : 0) + 2 + size_t(baseSize);
        const uint64_t extents = read(2);
        for (uint64_t e = 0; e < extents; ++e) {
            at += size_t(indexSize + offsetSize);
            for (int b = 0; b < lengthSize; ++b) file.at(at++) = 0;
        }
    }
    return file;
}

// A file cut anywhere, or whose items hold no data, ends in the library's
// message in our style, quickly.
TEST(HeifModule, DamagedFilesEndInAMessage)
{
    if (!Have({"heif-enc", "avifenc", "convert"})) GTEST_SKIP() << "heif-enc or avifenc missing";
    TempDir dir;
    const std::string png = dir / "in.png";
    MakePng(png, 64, 48, true);
    MustRun("heif-enc -q 50 -t 32 -o " + (dir / "x.heic") + " " + png + " >/dev/null");
    MustRun("avifenc " + png + " " + (dir / "x.avif") + " >/dev/null");
    for (const char* name : {"x.heic", "x.avif"}) {
        const std::vector<uint8_t> whole = ReadFileBytes(dir / name);
        std::vector<std::vector<uint8_t>> damaged;
        for (size_t cut : {size_t(0), size_t(7), size_t(24), size_t(100), whole.size() / 2, whole.size() - 1})
            damaged.emplace_back(whole.begin(), whole.begin() + long(cut));
        damaged.push_back(EmptyItems(whole));
        ASSERT_FALSE(damaged.back().empty()) << "no iloc box";
        for (size_t i = 0; i < damaged.size(); ++i) {
            SCOPED_TRACE(std::string(name) + " case " + std::to_string(i));
            const auto start = std::chrono::steady_clock::now();
            const std::string message = Outcome(damaged[i]);
            EXPECT_EQ(message.rfind("Cannot load image. ", 0), 0u) << message;
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
        }
    }
}

// An item location box read for the canvases in time proportional to its
// size, whatever counts it declares: here a million locations of one grid
// item, each claiming 65535 extents whose fields take no bytes.
TEST(HeifModule, CanvasCheckReadsLocationsInLinearTime)
{
    std::vector<uint8_t> meta;
    auto put = [&meta](uint64_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) meta.push_back(uint8_t(v >> (8 * i)));
    };
    auto box = [&meta, &put](const char* type, auto body) {
        const size_t start = meta.size();
        put(0, 4);
        meta.insert(meta.end(), type, type + 4);
        body();
        const uint64_t size = meta.size() - start;
        for (int i = 0; i < 4; ++i) meta[start + size_t(i)] = uint8_t(size >> (24 - 8 * i));
    };
    const uint32_t locations = 1000000;
    box("meta", [&] {
        put(0, 4);
        box("iinf", [&] {
            put(0, 6);  // version 0, flags, one entry
            meta[meta.size() - 1] = 1;
            box("infe", [&] {
                put(uint64_t(2) << 24, 4);  // version 2
                put(1, 2);  // item 1
                put(0, 2);
                meta.insert(meta.end(), {'g', 'r', 'i', 'd', 0});
            });
        });
        box("iloc", [&] {
            put(uint64_t(2) << 24, 4);  // version 2
            put(0, 2);  // fields of no bytes
            put(locations, 4);
            for (uint32_t i = 0; i < locations; ++i) {
                put(1, 4);  // item 1
                put(0, 2);  // method
                put(0, 2);  // data reference
                put(65535, 2);  // extents
            }
        });
    });
    const auto start = std::chrono::steady_clock::now();
    LargestDerivedCanvas(meta.data(), meta.size());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// The sizes a file declares (its "ispe" boxes, a grid's canvas) are checked
// against the budget before anything is decoded; above what the library
// accepts at all, it refuses the file itself.
TEST(HeifModule, DeclaredSizesAboveTheBudgetAreRefused)
{
    if (!Have({"heif-enc", "convert"})) GTEST_SKIP() << "heif-enc missing";
    TempDir dir;
    const std::string png = dir / "in.png";
    MakePng(png, 64, 48, false);
    MustRun("heif-enc -q 50 -o " + (dir / "x.heic") + " " + png + " >/dev/null");
    const std::vector<uint8_t> file = ReadFileBytes(dir / "x.heic");
    // Every "ispe" box, after its version and flags.
    std::vector<size_t> sizes;
    for (auto at = file.begin();
         (at = std::search(at, file.end(), std::begin("ispe"), std::end("ispe") - 1)) != file.end(); ++at)
        sizes.push_back(size_t(at - file.begin()) + 8);
    ASSERT_FALSE(sizes.empty());
    for (uint32_t side : {20000u, 40000u, 200000u}) {
        SCOPED_TRACE(side);
        std::vector<uint8_t> bomb = file;
        for (size_t at : sizes)
            for (int i = 0; i < 8; ++i) bomb[at + size_t(i)] = uint8_t(side >> (24 - 8 * (i % 4)));
        TCodecRequest request;
        request.Data = bomb.data();
        request.Size = bomb.size();
        TTestCodecSink sink;
        try {
            TCodecHeader header;
            HeifModuleTable()->ReadHeader(bomb.data(), bomb.size(), header);
            EXPECT_EQ(header.Width, int(side));
            HeifModuleTable()->Decode(request, sink);
            ADD_FAILURE() << "decoded";
        } catch (const EOutOfResources& e) {
            EXPECT_STREQ(e.what(), msg::OutOfResources);
        } catch (const EInvalidGraphic& e) {
            // Only above the library's own limit.
            EXPECT_GT(side, 65536u) << e.what();
            EXPECT_EQ(std::string(e.what()).rfind("Cannot load image. ", 0), 0u) << e.what();
        }
    }
    // heif-enc stores the picture as a grid of one tile, whose descriptor
    // (version, flags, rows and columns less one, 16-bit width and height)
    // is the first thing in "idat". The library allocates the canvas at the
    // size the descriptor says, whatever "ispe" says.
    const auto idat = std::search(file.begin(), file.end(), std::begin("idat"), std::end("idat") - 1);
    ASSERT_NE(idat, file.end());
    std::vector<uint8_t> canvasBomb = file;
    const size_t grid = size_t(idat - file.begin()) + 4;
    ASSERT_EQ(canvasBomb[grid + 1], 0) << "a grid with 32-bit sizes";
    for (size_t i : {grid + 4, grid + 6}) canvasBomb[i] = 0x4E, canvasBomb[i + 1] = 0x20;  // 20000
    EXPECT_EQ(HeaderOf(canvasBomb).Width, 64);
    TCodecRequest request;
    request.Data = canvasBomb.data();
    request.Size = canvasBomb.size();
    TTestCodecSink sink;
    EXPECT_THROW(HeifModuleTable()->Decode(request, sink), EOutOfResources);
}

}  // namespace
