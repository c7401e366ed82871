// The batch program on metafiles: the player (Cairo, fontconfig's fonts),
// opened as its module, works from a copy of the executable, a broken
// metafile or module ends in a message, and other files open no module.
#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "picture/bitmap.h"
#include "testsupport.h"

using namespace testing_support;

TEST(MetafileJob, ThumbnailsOfExportedDrawings)
{
    TempDir tmp;
    std::string exe = CopyExecutable(MINIARO_EXE, tmp.Path());
    std::string fixtures = SourceDir() + "/tests/metafile/fixtures/";
    std::vector<std::string> noDisplay = {"DISPLAY=", "WAYLAND_DISPLAY="};
    for (const char* name : {"text.emf", "bitmap.wmf"}) {
        SCOPED_TRACE(name);
        std::string in = tmp / name;
        WriteFileBytes(in, ReadFileBytes(fixtures + name));
        RunResult r = RunProgram({exe, in}, noDisplay);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.err, "");
        std::string out = in.substr(0, in.size() - 4) + "_th.bmp";
        TBitmap th;
        th.LoadFile(out);
        EXPECT_EQ(th.Width(), 180);
        // Something was drawn: the thumbnail is not one colour.
        TColor first = th.Canvas().Pixels(0, 0);
        int other = 0;
        for (int y = 0; y < th.Height(); y += 3)
            for (int x = 0; x < th.Width(); x += 3) other += th.Canvas().Pixels(x, y) != first;
        EXPECT_GT(other, 100);
    }

    // A WMF without the placeable header.
    std::vector<uint8_t> plain = ReadFileBytes(fixtures + "shapes.wmf");
    plain.erase(plain.begin(), plain.begin() + 22);
    WriteFileBytes(tmp / "plain.wmf", plain);
    RunResult r = RunProgram({exe, tmp / "plain.wmf"}, noDisplay);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.err.find("Metafile is not valid"), std::string::npos) << r.err;
    EXPECT_FALSE(FileExists(tmp / "plain_th.bmp"));
}

TEST(MetafileJob, OnlyMetafilesOpenTheModule)
{
    TempDir tmp;
    std::string exe = CopyExecutable(MINIARO_EXE, tmp.Path());
    TBitmap bmp;
    bmp.SetPixelEncoding(pe24Bit);
    bmp.SetSize(16, 16);
    bmp.SaveFile(tmp / "small.bmp");
    WriteFileBytes(tmp / "shapes.wmf", ReadFileBytes(SourceDir() + "/tests/metafile/fixtures/shapes.wmf"));
    // The dynamic loader lists every object it maps.
    const std::vector<std::string> env = {"DISPLAY=", "WAYLAND_DISPLAY=", "LD_DEBUG=files"};
    RunResult r = RunProgram({exe, tmp / "small.bmp"}, env);
    EXPECT_TRUE(FileExists(tmp / "small_th.bmp")) << r.err;
    EXPECT_EQ(r.err.find("miniaro-metafile"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("libcairo"), std::string::npos) << r.err;
    // Nor xcb without a display.
    EXPECT_EQ(r.err.find("libxcb"), std::string::npos) << r.err;
    // Nor any codec module or its library, for any of the older formats.
    ASSERT_EQ(Shell("cd '" + tmp.Path() + "' && for f in png jpg gif; do convert -size 8x8 xc:red small.$f; done && " +
                    "convert -size 8x8 xc:red -compress lzw small.tif")
                  .exitCode,
              0);
    for (const char* name : {"small.bmp", "small.png", "small.jpg", "small.gif", "small.tif"}) {
        r = RunProgram({exe, tmp / name}, env);
        EXPECT_EQ(r.exitCode, 0) << name << r.err;
        for (const char* object : {"miniaro-webp.so", "miniaro-heif.so", "miniaro-jxl.so", "miniaro-jp2.so",
                                   "miniaro-svg.so", "miniaro-raw.so", "libwebp", "libheif", "libjxl", "libopenjp2",
                                   "librsvg", "libraw", "liblcms2", "libdeflate"})
            EXPECT_EQ(r.err.find(object), std::string::npos) << name << " maps " << object;
    }
    // lcms and libdeflate come when a picture needs them.
    ASSERT_EQ(Shell("cd '" + tmp.Path() + "' && convert -size 8x8 xc:red -compress zip zip.tif && " +
                    "convert -size 8x8 xc:red -profile /usr/share/color/icc/colord/AdobeRGB1998.icc adobe.jpg")
                  .exitCode,
              0);
    r = RunProgram({exe, tmp / "zip.tif"}, env);
    EXPECT_NE(r.err.find("libdeflate.so"), std::string::npos) << r.err;
    r = RunProgram({exe, tmp / "adobe.jpg"}, env);
    EXPECT_NE(r.err.find("liblcms2.so"), std::string::npos) << r.err;
    r = RunProgram({exe, tmp / "shapes.wmf"}, env);
    EXPECT_TRUE(FileExists(tmp / "shapes_th.bmp")) << r.err;
    EXPECT_NE(r.err.find("miniaro-metafile.so"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("libcairo"), std::string::npos) << r.err;
}

TEST(MetafileJob, ABrokenModuleIsAMessage)
{
    TempDir tmp;
    std::string exe = CopyExecutable(MINIARO_EXE, tmp.Path());
    // A module beside the executable comes first: here one that is no
    // shared object.
    WriteFileText(tmp / "miniaro-metafile.so", "not a module\n");
    for (const char* name : {"shapes.wmf", "shapes.emf"}) {
        SCOPED_TRACE(name);
        std::string in = tmp / name;
        WriteFileBytes(in, ReadFileBytes(SourceDir() + "/tests/metafile/fixtures/" + name));
        RunResult r = RunProgram({exe, in}, {"DISPLAY=", "WAYLAND_DISPLAY="});
        EXPECT_EQ(r.exitCode, 0);
        const std::string format = std::string(name).substr(7, 3) == "wmf" ? "WMF" : "EMF";
        EXPECT_NE(r.err.find("Cannot load the metafile module (miniaro-metafile.so) for " + format +
                             " files: " + tmp.Path() + "/miniaro-metafile.so: "),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(FileExists(in.substr(0, in.size() - 4) + "_th.bmp"));
    }
}
