// miniaro-thumbnailer, run as a file manager runs it: -s SIZE INPUT OUTPUT
// gives a PNG no larger than SIZE on its longer side, or a non-zero status
// and no file.
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "app/formats.h"
#include "app/job.h"
#include "app/thumbnailer.h"
#include "picture/bitmap.h"
#include "picture/picture.h"
#include "picture/registry.h"
#include "testsupport.h"

using namespace testing_support;

namespace {
const std::string kFixtures = SourceDir() + "/tests/readers/fixtures/";

// The size in a PNG file's header, or 0 x 0 when it is no PNG.
std::pair<int, int> PngSize(const std::string& path)
{
    const std::vector<uint8_t> b = ReadFileBytes(path);
    static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (b.size() < 24 || !std::equal(sig, sig + 8, b.begin()) || std::string(b.begin() + 12, b.begin() + 16) != "IHDR")
        return {0, 0};
    auto be32 = [&](size_t i) { return int(b[i] << 24 | b[i + 1] << 16 | b[i + 2] << 8 | b[i + 3]); };
    return {be32(16), be32(20)};
}

RunResult Thumbnail(const std::string& size, const std::string& in, const std::string& out)
{
    // No display: nothing may try to show a window anyway.
    return Run({MINIARO_THUMBNAILER, "-s", size, in, out}, {"DISPLAY=", "WAYLAND_DISPLAY="});
}
}  // namespace

TEST(Thumbnailer, WritesAPngOfTheRightSizeForEachFormat)
{
    struct Case {
        const char* file;
        int width, height;  // at -s 4
    };
    const Case cases[] = {
        {"rgb.pcx", 4, 2},  // 9 x 5
        {"rgb-rle.psd", 4, 3},  // 9 x 7
        {"psp-v5-rgba-deflate.psp", 4, 3},
        {"rgb-rle.sgi", 4, 3},  // 13 x 9
        {"rgba16.rgb", 4, 3},
        {"rgb-rle.tga", 4, 3},  // 16 x 11
        {"ppm/raw.ppm", 4, 2},  // 9 x 5
        {"ppm/raw.pgm", 4, 2},
        {"ppm/raw.pbm", 4, 2},
        {"autodesk/small.cel", 4, 2},
        {"halo.cut", 4, 2},  // 7 x 3, with halo.pal
        {"matte-gamma.rla", 4, 3},  // 7 x 5
        {"rgb.rpf", 4, 2},
        {"../../picture/fixtures/ico/depths.ico", 4, 4},  // 32 x 32
        {"../../metafile/fixtures/shapes.wmf", 4, 3},
        {"../../metafile/fixtures/shapes.emf", 4, 3},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const std::string out = dir / "thumb.png";
        RunResult r = Thumbnail("4", kFixtures + c.file, out);
        EXPECT_EQ(r.exitCode, 0) << c.file << ": " << r.err;
        EXPECT_EQ(PngSize(out), std::make_pair(c.width, c.height)) << c.file;
        std::remove(out.c_str());
    }
}

TEST(Thumbnailer, KeepsSmallPicturesAndTheColoursOfLargeOnes)
{
    TempDir dir;
    // 40 x 20, one colour: an 8 x 4 thumbnail of the same colour.
    std::string ppm = "P6\n40 20\n255\n";
    for (int i = 0; i < 40 * 20; ++i) ppm += "\x20\x90\xE0";
    WriteFileText(dir / "flat.ppm", ppm);
    // The output name need not end in .png: the file managers choose it.
    RunResult r = Thumbnail("8", dir / "flat.ppm", dir / "out");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(PngSize(dir / "out"), std::make_pair(8, 4));
    EXPECT_EQ(r.err, "");
    std::rename((dir / "out").c_str(), (dir / "out.png").c_str());
    TFileFormatsList::Instance().Reset();
    TFileFormatList::Instance().Clear();
    RegisterPictureFormats();
    TPicture picture;
    picture.LoadFile(dir / "out.png");
    ConvertTo24Bit(picture);
    {
        TBitmap& bmp = picture.Bitmap();
        Rgb24 rgb = BitmapToRgb24(bmp);
        ASSERT_EQ(rgb.bgr.size(), size_t(8 * 4 * 3));
        // Lanczos3's taps do not quite sum to one: within a few levels.
        const int expected[3] = {0xE0, 0x90, 0x20};
        for (size_t i = 0; i < rgb.bgr.size(); ++i) EXPECT_NEAR(rgb.bgr[i], expected[i % 3], 3) << "pixel " << i / 3;
    }

    // Smaller than asked: not enlarged.
    r = Thumbnail("256", kFixtures + "rgb.pcx", dir / "small.png");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(PngSize(dir / "small.png"), std::make_pair(9, 5));
}

TEST(Thumbnailer, FailsWithAStatusAndNoFile)
{
    TempDir dir;
    WriteFileText(dir / "text.pcx", "not a picture at all\n");
    WriteFileText(dir / "notes.txt", "hello\n");
    WriteFileText(dir / "flat.ppm", "P6\n2 2\n255\n012345678901");
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const std::string out = dir / "out.png";
    const Case cases[] = {
        {{"-s", "64", dir / "text.pcx", out}, 1},  // not what its name says
        {{"-s", "64", dir / "notes.txt", out}, 1},  // no reader for it
        {{"-s", "64", dir / "missing.pcx", out}, 1},
        {{"-s", "64", dir / "flat.ppm", dir / "no/such/folder.png"}, 1},
        {{"-s", "0", dir / "flat.ppm", out}, 2},
        {{"-s", "64x", dir / "flat.ppm", out}, 2},
        {{"-s", "99999999999", dir / "flat.ppm", out}, 2},
        {{"-s", "", dir / "flat.ppm", out}, 2},
        {{"64", dir / "flat.ppm", out}, 2},
        {{"-s", "64", dir / "flat.ppm"}, 2},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {MINIARO_THUMBNAILER};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = RunProgram(argv, {"DISPLAY=", "WAYLAND_DISPLAY="});
        std::string line;
        for (const std::string& a : c.args) line += " '" + a + "'";
        EXPECT_EQ(r.exitCode, c.status) << line;
        EXPECT_NE(r.err, "") << line;  // says why, on standard error
        EXPECT_FALSE(FileExists(out)) << line;
    }
    // A failure leaves an existing output as it was and no temporary file.
    WriteFileText(out, "previous");
    EXPECT_EQ(Thumbnail("64", dir / "text.pcx", out).exitCode, 1);
    EXPECT_EQ(ReadFileText(out), "previous");
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string> {"flat.ppm", "notes.txt", "out.png", "text.pcx"}));
}

TEST(Thumbnailer, WritesTheOutputFileInPlace)
{
    // tumbler creates the output, keeps it open and reads that open file
    // after the run: the same inode must hold the PNG.
    TempDir dir;
    const std::string out = dir / "tumbler-made";
    WriteFileText(out, "an older and longer content than nothing at all");
    struct stat before {
    }, after {};
    ASSERT_EQ(::stat(out.c_str(), &before), 0);
    const int fd = ::open(out.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    RunResult r = Thumbnail("4", kFixtures + "rgb.pcx", out);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(::stat(out.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    const std::vector<uint8_t> expected = ReadFileBytes(out);
    EXPECT_EQ(PngSize(out), std::make_pair(4, 2));
    std::vector<uint8_t> seen(expected.size() + 16);
    const ssize_t n = ::pread(fd, seen.data(), seen.size(), 0);
    ::close(fd);
    seen.resize(size_t(std::max<ssize_t>(n, 0)));
    EXPECT_EQ(seen, expected);  // the whole new PNG, nothing of the old bytes after it

    // A file that cannot take the bytes: a status and a message.
    r = Thumbnail("4", kFixtures + "rgb.pcx", "/dev/full");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("/dev/full"), std::string::npos) << r.err;
    // The output folder gets no other file.
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.Path())) ++files;
    EXPECT_EQ(files, 1u);
}

TEST(Thumbnailer, ReadsFilesNamedForAnotherFormatByTheirContent)
{
    struct Case {
        std::string source, name;
        int width, height;  // at -s 8
    };
    const std::string shared = SourceDir() + "/../shared/testdata/";
    const Case cases[] = {
        {shared + "png/pngsuite/basn2c08.png", "photo.jpg", 8, 8},  // 32 x 32
        {SourceDir() + "/tests/codecs/jpeg/seeds/base.jpg", "image.png", 8, 5},  // 24 x 16
        {SourceDir() + "/tests/codecs/gif/fixtures/transparent.gif", "anim.bmp", 8, 7},  // 12 x 10
        {kFixtures + "rgb-zip.tif", "scan.pcx", 8, 6},  // 16 x 11
        {kFixtures + "rgb-rle.psd", "layers.tga", 8, 6},  // 9 x 7
        {kFixtures + "rgb.pcx", "photo.tga", 8, 4},  // 9 x 5; Targa has no signature, PCX has
        {kFixtures + "ppm/raw.ppm", "netpbm.pnm", 8, 4},  // read by its extension
    };
    TempDir dir;
    for (const Case& c : cases) {
        const std::string in = dir / c.name;
        WriteFileBytes(in, ReadFileBytes(c.source));
        const std::string out = dir / "thumb.png";
        RunResult r = Thumbnail("8", in, out);
        EXPECT_EQ(r.exitCode, 0) << c.name << ": " << r.err;
        EXPECT_EQ(PngSize(out), std::make_pair(c.width, c.height)) << c.name;
        std::remove(out.c_str());
    }
    // Content that is no known format still fails with the extension's error.
    WriteFileText(dir / "fake.png", "GIF90a not really");
    RunResult r = Thumbnail("8", dir / "fake.png", dir / "out.png");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_FALSE(FileExists(dir / "out.png"));
}

TEST(Thumbnailer, FitsTheLongerSide)
{
    struct Case {
        int size, sw, sh, w, h;
    };
    for (const Case& c : std::initializer_list<Case> {{128, 1000, 500, 128, 64},
                                                      {128, 500, 1000, 64, 128},
                                                      {128, 300, 300, 128, 128},
                                                      {128, 100, 50, 100, 50},
                                                      {128, 128, 1, 128, 1},
                                                      {128, 100000, 10, 128, 2},
                                                      {128, 10, 100000, 2, 128},
                                                      {128, 256, 32513, 2, 128}}) {
        int w = 0, h = 0;
        FitThumbnail(c.size, c.sw, c.sh, w, h);
        EXPECT_EQ(std::make_pair(w, h), std::make_pair(c.w, c.h)) << c.sw << " x " << c.sh;
    }
    // A strip far longer than wide still gets its thumbnail.
    TempDir dir;
    WriteFileText(dir / "strip.pgm", "P5\n5 3000\n255\n" + std::string(5 * 3000, '\x80'));
    RunResult r = Thumbnail("64", dir / "strip.pgm", dir / "strip.png");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(PngSize(dir / "strip.png"), std::make_pair(2, 64));
}

TEST(Thumbnailer, ScalesTheIconEntryNearestTheSizeAsked)
{
    if (!HaveProgram("convert")) GTEST_SKIP() << "ImageMagick is not installed";
    // Red on the left, blue on the right: a thumbnail of the whole icon shows
    // both, a 32 x 32 corner only red. ImageMagick stores the 256 entry as a
    // PNG and the smaller ones as bitmaps.
    TempDir dir;
    ASSERT_EQ(
        RunProgram({"convert", "-size", "128x256", "xc:red", "-size", "128x256", "xc:blue", "+append", dir / "a.png"})
            .exitCode,
        0);
    struct Case {
        const char* sizes;  // the icon's entries
        const char* ask;
        int side;  // the thumbnail's
    };
    const Case cases[] = {
        {"16,32,48,256", "128", 128},  // the 256 entry, scaled down
        {"16,32,48,256", "256", 256}, {"16,32,48,256", "24", 24},  // the 32 entry
        {"256", "128", 128},  // a PNG-only icon
        {"16,48", "128", 128},  // none as large: the largest, scaled up
    };
    for (const Case& c : cases) {
        const std::string ico = dir / "x.ico", out = dir / "out.png";
        ASSERT_EQ(
            RunProgram({"convert", dir / "a.png", "-define", std::string("icon:auto-resize=") + c.sizes, ico}).exitCode,
            0);
        RunResult r = Thumbnail(c.ask, ico, out);
        ASSERT_EQ(r.exitCode, 0) << c.sizes << ": " << r.err;
        EXPECT_EQ(PngSize(out), std::make_pair(c.side, c.side)) << c.sizes << " at " << c.ask;
        // The colours as written: an icon's thumbnail marks its bottom-left
        // colour transparent, here the red.
        ASSERT_EQ(RunProgram({"convert", out, "-alpha", "off", dir / "out.ppm"}).exitCode, 0);
        const Rgb24 rgb = ReadPnm(dir / "out.ppm");
        ASSERT_EQ(rgb.bgr.size(), size_t(c.side) * size_t(c.side) * 3);
        // Lanczos3's taps do not quite sum to one: within a few levels.
        auto near = [&](int x, int y, int r, int b) {
            const uint8_t* p = &rgb.bgr[(size_t(y) * size_t(c.side) + size_t(x)) * 3];
            return std::abs(p[2] - r) <= 3 && p[1] <= 3 && std::abs(p[0] - b) <= 3;
        };
        const int q = c.side / 4;
        EXPECT_TRUE(near(q, 2 * q, 255, 0)) << c.sizes << " at " << c.ask;
        EXPECT_TRUE(near(3 * q, 2 * q, 0, 255)) << c.sizes << " at " << c.ask;
        EXPECT_TRUE(near(c.side - 1, c.side - 1, 0, 255)) << c.sizes << " at " << c.ask;
    }
}
