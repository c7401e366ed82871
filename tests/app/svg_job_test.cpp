// SVG and SVGZ through the batch program: the svg module opened from the
// build, the drawing's alpha painted over white in the thumbnail, and a
// broken document ending in a message with no output.
#include <gtest/gtest.h>

#include "picture/bitmap.h"
#include "testsupport.h"

using namespace testing_support;

TEST(SvgJob, ThumbnailsOfSvgAndSvgz)
{
    TempDir tmp;
    const std::string exe = CopyExecutable(MINIARO_EXE, tmp.Path());
    const std::vector<std::string> noDisplay = {"DISPLAY=", "WAYLAND_DISPLAY="};
    // Red left half, blue right half, and a half-transparent black band at
    // the bottom; drawn at 3000 x 2000, thumbnailed at 180 x 120.
    WriteFileText(tmp / "halves.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="30mm" height="20mm"
        viewBox="0 0 30 20"><rect width="15" height="15" fill="#ff0000"/><rect x="15" width="15" height="15"
        fill="#0000ff"/><rect y="15" width="30" height="5" fill="#000000" fill-opacity="0.5"/></svg>)");
    ASSERT_EQ(Shell("gzip -c '" + tmp / "halves.svg" + "' > '" + tmp / "packed.svgz" + "'").exitCode, 0);
    for (const char* name : {"halves", "packed"}) {
        SCOPED_TRACE(name);
        const std::string in = tmp / (std::string(name) + (name[0] == 'h' ? ".svg" : ".svgz"));
        RunResult r = RunProgram({exe, in}, noDisplay);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.err, "");
        TBitmap th;
        th.LoadFile(tmp / (std::string(name) + "_th.bmp"));
        // 30 mm at 96 dpi: 114 x 76 pixels, made 180 wide.
        ASSERT_EQ(th.Width(), 180);
        ASSERT_EQ(th.Height(), 120);
        // (The default sharpening takes a level or two off full colours,
        // as it does for a PNG of this drawing.)
        const TColor red = th.Canvas().Pixels(40, 40), blue = th.Canvas().Pixels(140, 40);
        EXPECT_GE(GetRValue(red), 250);
        EXPECT_EQ(GetGValue(red) + GetBValue(red), 0);
        EXPECT_GE(GetBValue(blue), 250);
        EXPECT_EQ(GetRValue(blue) + GetGValue(blue), 0);
        const TColor band = th.Canvas().Pixels(90, 112);
        EXPECT_NEAR(GetRValue(band), 128, 2);
        EXPECT_EQ(GetRValue(band), GetBValue(band));
    }
    WriteFileText(tmp / "cut.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="30" height="20"><rect wi)");
    RunResult r = RunProgram({exe, tmp / "cut.svg"}, noDisplay);
    EXPECT_NE(r.err.find("Cannot load image. The SVG document cannot be read: "), std::string::npos) << r.err;
    EXPECT_FALSE(FileExists(tmp / "cut_th.bmp"));
}
