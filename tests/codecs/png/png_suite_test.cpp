// Public PNG suites decoded side by side with an independent decoder
// (pngtopam -alphapam): its raw samples, with our painting rules applied,
// must equal our 24-bit result byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>

#include "base/mathutil.h"
#include "pngfiles.h"

using namespace pngtest;
namespace fs = std::filesystem;

namespace {

struct Pam {
    int width = 0, height = 0, depth = 0;
    uint32_t maxval = 0;
    std::vector<uint32_t> samples;
};

// Parses a PAM file's header and samples, and returns false when the magic or the ENDHDR line is
// missing or the data is shorter than the header promises.
bool ReadPam(const Bytes& b, Pam& pam)
{
    // The header is searched only in the first 256 bytes, so a longer header is reported as
    // missing.
    std::string text(b.begin(), b.begin() + long(std::min<size_t>(b.size(), 256)));
    size_t end = text.find("ENDHDR\n");
    if (text.rfind("P7\n", 0) != 0 || end == std::string::npos) return false;
    // The tokens between the "P7\n" magic and ENDHDR are read as keyword and value pairs; unknown
    // keywords are skipped one word at a time.
    std::istringstream in(text.substr(3, end - 3));
    std::string key;
    while (in >> key) {
        if (key == "WIDTH")
            in >> pam.width;
        else if (key == "HEIGHT")
            in >> pam.height;
        else if (key == "DEPTH")
            in >> pam.depth;
        else if (key == "MAXVAL")
            in >> pam.maxval;
        else if (key == "TUPLTYPE")
            in >> key;
    }
    // The samples start right after the 7 bytes of "ENDHDR\n", and there are width times height
    // times depth of them.
    size_t p = end + 7, n = size_t(pam.width) * pam.height * pam.depth;
    // PAM stores each sample in two big-endian bytes once maxval exceeds 255, otherwise in one
    // byte.
    size_t bytes = pam.maxval > 255 ? 2 : 1;
    if (b.size() < p + n * bytes) return false;
    pam.samples.resize(n);
    for (size_t i = 0; i < n; ++i)
        pam.samples[i] = bytes == 2 ? uint32_t(b[p + 2 * i] << 8 | b[p + 2 * i + 1]) : b[p + i];
    return true;
}

// A sample as the stored byte: the high byte of 16 bits, low depths widened.
uint8_t To8(uint32_t v, uint32_t maxval)
{
    // Low depths are scaled to 0..255, so with maxval 15 a sample of 3 gives 3 * 255 / 15 = 51,
    // and with maxval 1 a 1 gives 255.
    return maxval > 255 ? uint8_t(v >> 8) : uint8_t(v * 255 / maxval);
}

// Missing directories are skipped, and the paths are sorted so the files run in the same order on
// every machine.
std::vector<std::string> SuiteFiles()
{
    std::vector<std::string> files;
    std::string root = testing_support::TestDataDir() + "/png/";
    for (const char* dir : {"pngsuite", "pngsuite/interlaced", "testpngs", "testpngs/png-3"}) {
        if (!fs::exists(root + dir)) continue;
        for (auto& e : fs::directory_iterator(root + dir))
            if (e.path().extension() == ".png") files.push_back(e.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

TEST(PngSuite, EqualsIndependentDecoderByOurRules)
{
    if (!testing_support::HaveProgram("pngtopam")) GTEST_SKIP() << "pngtopam (netpbm) missing";
    testing_support::TempDir dir;
    auto files = SuiteFiles();
    // Requiring more than 60 files keeps the test from passing when the suites are absent.
    ASSERT_GT(files.size(), 60u);
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        Bytes file = testing_support::ReadFileBytes(path);
        auto r = testing_support::Shell("pngtopam -alphapam '" + path + "' > " + (dir / "out.pam"));
        // Such files are left to the broken-file test.
        if (r.exitCode != 0) continue;  // the other decoder refuses it too
        Pam pam;
        ASSERT_TRUE(ReadPam(testing_support::ReadFileBytes(dir / "out.pam"), pam));

        TPNGObject png;
        ASSERT_NO_THROW(Load(png, file));
        auto got = RenderOnWhite(png);
        ASSERT_EQ(got.width, pam.width);
        ASSERT_EQ(got.height, pam.height);

        // Gamma from the file's own gAMA, on everything but grey + alpha.
        uint8_t gamma[256];
        for (int i = 0; i < 256; ++i) gamma[i] = uint8_t(i);
        // IHDR data starts at byte 16, after the 8-byte signature and the chunk's length and name,
        // so the bit depth is at 24 and the colour type at 25.
        uint8_t colorType = file[25], bitDepth = file[24];
        // Single-colour transparency of grey and RGB images: the file's
        // samples equal to the tRNS samples (taken from the raw samples, as
        // the other decoder's alpha is not used for these).
        bool keyed = false;
        uint32_t key[3] = {0, 0, 0};
        for (auto& c : ParseChunks(file)) {
            if (c.name == "tRNS" && (colorType == COLOR_GRAYSCALE || colorType == COLOR_RGB)) {
                keyed = true;
                // The key is masked to the bit depth, e.g. 15 for 4-bit samples, to match the raw
                // PAM values it is compared with.
                uint32_t m = bitDepth == 16 ? 0xFFFF : (1u << bitDepth) - 1;
                for (size_t i = 0; i < 3 && 2 * i + 1 < c.data.size(); ++i)
                    key[i] = uint32_t(c.data[2 * i] << 8 | c.data[2 * i + 1]) & m;
            }
            // Scanning stops at the first IDAT, so only chunks before the image data are used.
            if (c.name == "IDAT") break;
            if (c.name == "gAMA" && c.data.size() == 4) {
                uint32_t g = uint32_t(c.data[0] << 24 | c.data[1] << 16 | c.data[2] << 8 | c.data[3]);
                // The exponent turns the stored gamma into the display correction; for a gAMA of
                // 100000, x is 1 / 2.2, and input 128 becomes round(0.502^0.4545 * 255) = 186.
                double x = 1.0 / (g / 100000.0 * 2.2);
                for (int i = 0; i < 256; ++i) gamma[i] = uint8_t(RoundHalfEven(std::pow(i / 255.0, x) * 255.0));
            }
        }
        bool useGamma = colorType != COLOR_GRAYSCALEALPHA;
        size_t mismatches = 0;
        for (int y = 0; y < pam.height; ++y)
            for (int x = 0; x < pam.width; ++x) {
                const uint32_t* s = &pam.samples[(size_t(y) * pam.width + x) * pam.depth];
                uint8_t rgb[3], a;
                // A depth of 2 is grey plus alpha; any other depth is read as RGB plus alpha in
                // the fourth sample.
                if (pam.depth == 2) {
                    rgb[0] = rgb[1] = rgb[2] = To8(s[0], pam.maxval);
                    a = To8(s[1], pam.maxval);
                } else {
                    for (int c = 0; c < 3; ++c) rgb[c] = To8(s[c], pam.maxval);
                    a = To8(s[3], pam.maxval);
                }
                // For keyed images the alpha from the other decoder is replaced by 0 on an exact
                // key match and 255 otherwise.
                if (keyed)
                    a = (pam.depth == 2 ? s[0] == key[0] : s[0] == key[0] && s[1] == key[1] && s[2] == key[2]) ? 0
                                                                                                               : 255;
                const uint8_t* g = &got.bgr[(size_t(y) * pam.width + x) * 3];
                for (int c = 0; c < 3; ++c) {
                    unsigned v = useGamma ? gamma[rgb[c]] : rgb[c];
                    // Blends the sample over white in integer steps: a = 255 gives v, a = 0 gives
                    // 255, and v = 0 with a = 128 gives (32385 + 255) >> 8 = 127.
                    uint8_t want = uint8_t((v * a + 255 * (255 - a) + 255) >> 8);
                    // Our result is stored as BGR, hence 2 - c; all mismatches are counted but
                    // only the first three per file are reported.
                    if (g[2 - c] != want && mismatches++ < 3)
                        ADD_FAILURE() << "pixel " << x << "," << y << " channel " << c << ": " << int(g[2 - c])
                                      << " instead of " << int(want);
                }
            }
        EXPECT_EQ(mismatches, 0u);
    }
}

// Each damaged file must either load and render, or throw our Exception with a message; any other
// exception fails the test.
TEST(PngSuite, BrokenFilesFailOrLoad)
{
    std::string root = testing_support::TestDataDir() + "/png/testpngs/";
    int files = 0;
    for (const char* sub : {"crashers", "badpal"})
        for (auto& e : fs::directory_iterator(root + sub)) {
            ++files;
            SCOPED_TRACE(e.path().string());
            TPNGObject png;
            try {
                png.LoadFile(e.path().string());
                RenderOnWhite(png);
            } catch (const Exception& ex) {
                EXPECT_FALSE(ex.Message().empty());
            }
        }
    // Guards against the directories holding fewer files than expected.
    EXPECT_GT(files, 20);
}

TEST(PngSuite, OutputOfOthersReadsBack)
{
    // Files ImageMagick writes in its own variants (palette, grey, 16-bit,
    // interlaced) equal its own decoding.
    if (!testing_support::HaveProgram("convert")) GTEST_SKIP() << "ImageMagick missing";
    testing_support::TempDir dir;
    std::string src = testing_support::TestDataDir() + "/png/pngsuite/basn2c08.png";
    struct Case {
        const char* options;
    } cases[] = {{"-interlace PNG"},
                 {"-colors 20 -define png:color-type=3"},
                 {"-colorspace Gray -define png:bit-depth=4"},
                 {"-quality 95"}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.options);
        std::string png = dir / "x.png";
        // Colour-management chunks are excluded so our rendering and ImageMagick's 8-bit PPM are
        // compared without gamma; the second convert runs only if the first succeeds.
        auto r = testing_support::Shell("convert '" + src + "' " + c.options +
                                        " -define png:exclude-chunk=gAMA,cHRM,sRGB,bKGD PNG:" + png + " && convert " +
                                        png + " -depth 8 PPM:" + (dir / "x.ppm"));
        // A variant ImageMagick cannot produce is skipped.
        if (r.exitCode != 0) continue;
        TPNGObject pic;
        pic.LoadFile(png);
        EXPECT_EQ(RenderOnWhite(pic).bgr, testing_support::ReadPnm(dir / "x.ppm").bgr);
    }
}
