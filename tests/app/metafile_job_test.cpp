// The batch program on metafiles: the player (Cairo, fontconfig's fonts)
// works in the statically linked executable, and a broken metafile ends in
// the message.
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
