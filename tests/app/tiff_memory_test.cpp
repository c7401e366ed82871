// Peak memory of whole jobs on TIFF pictures held in one big strip: the
// strip is pulled from the file in pieces, so the job stays within the
// decoded picture and 20 MB, like the same picture in many strips.
#include <gtest/gtest.h>

#include <string>

#include "testsupport.h"

using namespace testing_support;

TEST(JobMemory, TiffInOneStripStaysWithinThePicture)
{
    if (kSanitized) GTEST_SKIP() << "peak memory means nothing under AddressSanitizer";
    if (!FileExists("/usr/bin/time") || !HaveProgram("convert") || !HaveProgram("tiffcp"))
        GTEST_SKIP() << "GNU time, ImageMagick or libtiff's tools missing";
    TempDir tmp;
    const std::string exe = CopyExecutable(MINIARO_EXE, tmp.Path());
    // Noise packs badly: each strip holds more bytes than the picture.
    const int w = 3000, h = 2000;
    RunResult made =
        Shell("cd '" + tmp.Path() + "' && convert -size " + std::to_string(w) + "x" + std::to_string(h) +
              " xc: -seed 5 +noise Random -depth 8 -type TrueColor -compress none base.tif && " + "tiffcp -c lzw -r " +
              std::to_string(h) + " base.tif lzw.tif && tiffcp -c zip -r " + std::to_string(h) +
              " base.tif zip.tif && tiffcp -c lzw:2 -r " + std::to_string(h) + " base.tif lzw2.tif");
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const long limitKB = long(w) * h * 3 / 1024 + 20 * 1024;
    for (const char* name : {"lzw", "zip", "lzw2"}) {
        RunResult r = Shell("cd '" + tmp.Path() + "' && env -u DISPLAY -u WAYLAND_DISPLAY /usr/bin/time -f 'peak %M' " +
                                exe + " " + name + ".tif",
                            600);
        const size_t at = r.err.rfind("peak ");
        ASSERT_NE(at, std::string::npos) << name << ": " << r.err;
        const long peakKB = std::stol(r.err.substr(at + 5));
        EXPECT_LE(peakKB, limitKB) << name;
        EXPECT_TRUE(FileExists(tmp / (std::string(name) + "_th.bmp"))) << name << ": " << r.err;
    }
}
