// JPEG files through the whole program: as input (normalised and made into
// a BMP thumbnail at their own size, which must equal djpeg -dct float) and
// as output (TYPE 1).
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/streams.h"
#include "picture/bitmap.h"
#include "testsupport.h"

using namespace testing_support;

namespace {

class JpegJob : public ::testing::Test {
protected:
    // Skips when cjpeg or djpeg is missing, copies the program into the test's folder and writes
    // an 83 x 61 PPM. Red alternates between 225 and 30 in cells of 6 x 4 pixels, green grows by 4
    // per row and blue by 3 per column, and all values stay below 256.
    void SetUp() override
    {
        if (!HaveProgram("cjpeg") || !HaveProgram("djpeg")) GTEST_SKIP() << "libjpeg-turbo-progs missing";
        exe_ = CopyExecutable(MINIARO_EXE, dir_.Path());
        // A test image with gradients and hard edges.
        std::string ppm = "P6\n83 61\n255\n";
        for (int y = 0; y < 61; ++y)
            for (int x = 0; x < 83; ++x) {
                ppm += char(((x / 6 + y / 4) & 1) ? 225 : 30);
                ppm += char(y * 4);
                ppm += char(x * 3);
            }
        WriteFileText(dir_ / "in.ppm", ppm);
    }

    // Rewrites the settings file beside the copied executable with one key per line; the map gives
    // the keys in sorted order.
    void Settings(const std::map<std::string, std::string>& keys)
    {
        std::string text = "[Options]\n";
        for (const auto& [k, v] : keys) text += k + "=" + v + "\n";
        WriteFileText(exe_ + ".ini", text);
    }

    // Runs one batch job without a display; the failure report goes to stderr.
    RunResult Job(const std::string& file)
    {
        return testing_support::Run({exe_, file}, {"DISPLAY=", "WAYLAND_DISPLAY="});
    }

    // The thumbnail is forced to 24 bits before conversion, so grey and colour thumbnails both
    // compare as B,G,R bytes.
    Rgb24 ReadBmp(const std::string& path)
    {
        TMemoryStream s;
        s.LoadFromFile(path);
        TBitmap bmp;
        bmp.LoadFromStream(s);
        bmp.SetPixelEncoding(pe24Bit);
        return BitmapToRgb24(bmp);
    }

    // djpeg's pixels (P5 or P6) as B,G,R rows.
    Rgb24 Djpeg(const std::string& options, const std::string& jpg, bool truncated)
    {
        // djpeg's exit code 2 is accepted only for the truncated input.
        RunResult r = Shell("djpeg -dct float " + options + " -pnm -outfile " + (dir_ / "ref.pnm") + " " + jpg);
        EXPECT_TRUE(r.exitCode == 0 || (truncated && r.exitCode == 2)) << r.err;
        std::vector<uint8_t> b = ReadFileBytes(dir_ / "ref.pnm");
        Rgb24 out;
        char magic[3] = {};
        int maxval = 0, used = 0;
        if (std::sscanf(reinterpret_cast<const char*>(b.data()), "%2s %d %d %d%n", magic, &out.width, &out.height,
                        &maxval, &used) != 4)
            return out;
        // The header is parsed up to maxval, and the single whitespace byte after it is skipped.
        // Each sample is then read as one byte.
        const uint8_t* p = b.data() + used + 1;
        const bool grey = std::string(magic) == "P5";
        const size_t n = size_t(out.width) * size_t(out.height);
        // A file shorter than its header claims returns an empty result, which then fails the
        // comparison with the thumbnail.
        if (b.size() < size_t(used + 1) + n * (grey ? 1 : 3)) return Rgb24 {};
        out.bgr.resize(n * 3);
        for (size_t i = 0; i < n; ++i) {
            // PNM stores R,G,B, so the bytes are reversed here; a grey sample fills all three
            // channels.
            out.bgr[3 * i] = grey ? p[i] : p[3 * i + 2];
            out.bgr[3 * i + 1] = grey ? p[i] : p[3 * i + 1];
            out.bgr[3 * i + 2] = grey ? p[i] : p[3 * i];
        }
        return out;
    }

    TempDir dir_;
    std::string exe_;
};

}  // namespace

// Box kernel at the source's own size, no sharpening: the thumbnail holds
// exactly the decoded pixels.
TEST_F(JpegJob, BmpThumbnailAtOwnSizeEqualsDjpeg)
{
    struct Case {
        const char* name;
        const char* cjpeg;
        double keep;
    } cases[] = {
        {"colour", "-quality 90", 1},
        {"progressive", "-progressive -sample 1x1", 1},
        {"grey", "-grayscale", 1},
        {"truncated", "-quality 90", 0.5},
    };
    // Sizing 1 with Wide 83 fixes the width at the PPM's own 83 columns, so the 61 rows need no
    // rescaling and the thumbnail is checked at 83 x 61.
    Settings({{"TYPE", "0"}, {"Sizing", "1"}, {"Wide", "83"}, {"Filter", "1"}, {"Sharpen", "0"}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string jpg = dir_ / "photo.jpg";
        ASSERT_EQ(Shell(std::string("cjpeg ") + c.cjpeg + " -outfile " + jpg + " " + (dir_ / "in.ppm")).exitCode, 0);
        std::vector<uint8_t> bytes = ReadFileBytes(jpg);
        // A keep of 0.5 cuts the file to half its bytes, while the other cases keep it whole.
        bytes.resize(size_t(double(bytes.size()) * c.keep));
        WriteFileBytes(jpg, bytes);
        // Whether the case is grey is decided from the cjpeg options text.
        const bool grey = std::string(c.cjpeg).find("-grayscale") != std::string::npos;
        Rgb24 ref = Djpeg(grey ? "-colors 236" : "", jpg, c.keep < 1);

        RunResult r = Job(jpg);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.err, "");
        Rgb24 thumb = ReadBmp(dir_ / "photo_th.bmp");
        EXPECT_EQ(thumb.width, 83);
        EXPECT_EQ(thumb.height, 61);
        EXPECT_TRUE(thumb.bgr == ref.bgr);
    }
}

TEST_F(JpegJob, JpegThumbnailIsBaselineJfifAtTheQuality)
{
    if (!HaveProgram("identify")) GTEST_SKIP() << "ImageMagick missing";
    ASSERT_EQ(Shell("cjpeg -outfile " + (dir_ / "photo.jpeg") + " " + (dir_ / "in.ppm")).exitCode, 0);
    // Quality 335 keeps its low byte, 79.
    Settings({{"TYPE", "1"}, {"Sizing", "0"}, {"Wide", "40"}, {"Quality", "335"}});
    RunResult r = Job(dir_ / "photo.jpeg");
    EXPECT_EQ(r.err, "");
    const std::string out = dir_ / "photo_th.jpg";
    // Sizing 0 with Wide 40 makes the longer side 40, so 61*40/83 = 29.4 gives a height of 29.
    RunResult id = Shell("identify -format '%w %h %[jpeg:sampling-factor] %Q' " + out);
    EXPECT_EQ(id.out, "40 29 2x2,1x1,1x1 79");
    std::vector<uint8_t> b = ReadFileBytes(out);
    ASSERT_GT(b.size(), 20u);
    // Bytes 6 to 10 follow the start-of-image marker, the APP0 marker and its two-byte length. A
    // baseline file carries the FF C0 start-of-frame marker, which the loop below looks for.
    EXPECT_EQ(std::string(b.begin() + 6, b.begin() + 11), std::string("JFIF\0", 5));
    bool baseline = false;
    for (size_t i = 0; i + 1 < b.size(); ++i) baseline |= b[i] == 0xFF && b[i + 1] == 0xC0;
    EXPECT_TRUE(baseline);
}

TEST_F(JpegJob, ZeroByteFileFailsWithLibraryCodeAndWritesNothing)
{
    Settings({{"TYPE", "0"}});
    WriteFileBytes(dir_ / "empty.jpg", {});
    // Even this failed job exits with 0; only its stderr text carries the failure and the
    // decoder's error number.
    RunResult r = Job(dir_ / "empty.jpg");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.err.find("JPEG error #42"), std::string::npos) << r.err;
    EXPECT_FALSE(FileExists(dir_ / "empty_th.bmp"));
}
