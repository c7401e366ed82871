// Peak memory of whole jobs on tiny files that claim huge pictures: the
// decoded picture and the copies the job makes of it together stay within the
// pixel budget, so a job never takes more than the budget plus the program's
// own small change, whatever the input says.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/byteorder.h"
#include "picture/bitmap.h"
#include "testsupport.h"

using namespace testing_support;

namespace {
// A run-length BMP of w x h whose runs end at once: a hundred bytes.
std::vector<uint8_t> RleBmp(int w, int h, bool rle4)
{
    const int colours = rle4 ? 16 : 256;
    std::vector<uint8_t> f(14 + 40 + 4 * colours + 4, 0);
    const uint32_t offset = 14 + 40 + 4 * colours;
    f[0] = 'B';
    f[1] = 'M';
    StoreU32LE(&f[2], uint32_t(f.size()));
    StoreU32LE(&f[10], offset);
    uint8_t* d = &f[14];
    StoreU32LE(d, 40);
    StoreU32LE(d + 4, uint32_t(w));
    StoreU32LE(d + 8, uint32_t(h));
    StoreU16LE(d + 12, 1);
    StoreU16LE(d + 14, rle4 ? 4 : 8);
    StoreU32LE(d + 16, rle4 ? BI_RLE4 : BI_RLE8);
    StoreU32LE(d + 20, 4);
    StoreU32LE(d + 32, uint32_t(colours));
    for (int i = 0; i < colours; ++i) f[54 + 4 * i + 1] = uint8_t(i * 255 / (colours - 1));
    const uint8_t runs[4] = {0, 0, 0, 1};  // end of line, end of bitmap
    std::memcpy(&f[offset], runs, 4);
    return f;
}

void Chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data)
{
    uint8_t head[8];
    StoreU32BE(head, uint32_t(data.size()));
    std::memcpy(head + 4, type, 4);
    out.insert(out.end(), head, head + 8);
    out.insert(out.end(), data.begin(), data.end());
    uLong crc = crc32(0, head + 4, 4);
    if (!data.empty()) crc = crc32(crc, data.data(), uInt(data.size()));
    uint8_t tail[4];
    StoreU32BE(tail, uint32_t(crc));
    out.insert(out.end(), tail, tail + 4);
}

// An RGB (or RGBA) PNG of side x side in one colour: about a megabyte.
std::vector<uint8_t> FlatPng(uint32_t side, bool alpha = false)
{
    const size_t channels = alpha ? 4 : 3;
    std::vector<uint8_t> row(1 + size_t(side) * channels, 128);
    row[0] = 0;
    z_stream z {};
    deflateInit2(&z, 1, Z_DEFLATED, 15, 9, Z_RLE);
    std::vector<uint8_t> idat(size_t(2) << 20);
    z.next_out = idat.data();
    z.avail_out = uInt(idat.size());
    for (uint32_t y = 0; y < side; ++y) {
        z.next_in = row.data();
        z.avail_in = uInt(row.size());
        while (z.avail_in) {
            if (z.avail_out == 0) {
                size_t used = idat.size();
                idat.resize(used * 2);
                z.next_out = idat.data() + used;
                z.avail_out = uInt(idat.size() - used);
            }
            deflate(&z, Z_NO_FLUSH);
        }
    }
    int r;
    do {
        if (z.avail_out == 0) {
            size_t used = idat.size();
            idat.resize(used * 2);
            z.next_out = idat.data() + used;
            z.avail_out = uInt(idat.size() - used);
        }
        r = deflate(&z, Z_FINISH);
    } while (r == Z_OK || r == Z_BUF_ERROR);
    idat.resize(z.total_out);
    deflateEnd(&z);

    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 13, 10, 26, 10};
    std::vector<uint8_t> ihdr(13, 0);
    StoreU32BE(&ihdr[0], side);
    StoreU32BE(&ihdr[4], side);
    ihdr[8] = 8;
    ihdr[9] = alpha ? 6 : 2;
    Chunk(png, "IHDR", ihdr);
    Chunk(png, "IDAT", idat);
    Chunk(png, "IEND", {});
    return png;
}
}  // namespace

TEST(JobMemory, TinyFilesClaimingHugePicturesStayWithinTheBudget)
{
    if (kSanitized) GTEST_SKIP() << "peak memory means nothing under AddressSanitizer";
    if (!FileExists("/usr/bin/time")) GTEST_SKIP() << "GNU time is not installed";
    TempDir tmp;
    const std::string exe = CopyExecutable(MINIARO_EXE, tmp.Path());
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool fits;  // a thumbnail, else the budget's refusal
    };
    const Case cases[] = {
        {"rle4.bmp", RleBmp(16000, 16000, true), true},  // 1 GB of device rows, then 24-bit ones
        {"rle8.bmp", RleBmp(16000, 16000, false), true},
        {"big.png", FlatPng(18900), true},  // just under the budget at 24 bits
        {"alpha.png", FlatPng(18900, true), false},  // and its alpha plane on top
    };
    const long limitKB = long((kPixelBudget >> 10) + (64 << 10));
    for (const Case& c : cases) {
        WriteFileBytes(tmp / c.name, c.bytes);
        RunResult r = Shell("cd '" + tmp.Path() + "' && env -u DISPLAY -u WAYLAND_DISPLAY /usr/bin/time -f 'peak %M' " +
                                exe + " " + c.name,
                            600);
        const size_t at = r.err.rfind("peak ");
        ASSERT_NE(at, std::string::npos) << c.name << ": " << r.err;
        const long peakKB = std::stol(r.err.substr(at + 5));
        EXPECT_LE(peakKB, limitKB) << c.name;
        const std::string thumb = tmp / (std::string(c.name).substr(0, std::strlen(c.name) - 4) + "_th.bmp");
        EXPECT_EQ(FileExists(thumb), c.fits) << c.name << ": " << r.err;
        if (!c.fits) EXPECT_NE(r.err.find("Out of system resources"), std::string::npos) << c.name << ": " << r.err;
    }
}

// A strip of 7 x 33,554,432 pixels (a run-length BMP of a few hundred bytes)
// fits the budget, but shrinking it to a thumbnail took working memory that
// grew with the shrink factor (gigabytes of taps and an intermediate image as
// high as the source). Both programs make its thumbnail within the budget
// and in a few seconds.
TEST(JobMemory, ExtremeStripsStayWithinTheBudget)
{
    if (kSanitized) GTEST_SKIP() << "peak memory means nothing under AddressSanitizer";
    if (!FileExists("/usr/bin/time")) GTEST_SKIP() << "GNU time is not installed";
    TempDir tmp;
    const std::string exe = CopyExecutable(MINIARO_EXE, tmp.Path());
    WriteFileBytes(tmp / "strip.bmp", RleBmp(7, 33554432, false));
    // 640 x 480: the strip widened and shrunk hundreds of thousands of times.
    WriteFileText(tmp / "miniaro.ini", "[Options]\nFixedSize=1\n");
    const long limitKB = long((kPixelBudget >> 10) + (64 << 10));
    struct Case {
        std::string command, output;
    };
    const Case cases[] = {
        {exe + " strip.bmp", "strip_th.bmp"},
        {std::string(MINIARO_THUMBNAILER) + " -s 256 strip.bmp strip.png", "strip.png"},
    };
    for (const Case& c : cases) {
        RunResult r = Shell("cd '" + tmp.Path() +
                                "' && env -u DISPLAY -u WAYLAND_DISPLAY /usr/bin/time -f 'peak %M %e' " + c.command,
                            600);
        const size_t at = r.err.rfind("peak ");
        ASSERT_NE(at, std::string::npos) << c.command << ": " << r.err;
        long peakKB = 0;
        double seconds = 0;
        ASSERT_EQ(std::sscanf(r.err.c_str() + at, "peak %ld %lf", &peakKB, &seconds), 2) << r.err;
        EXPECT_LE(peakKB, limitKB) << c.command;
        EXPECT_LT(seconds, 30) << c.command;  // a few seconds, on a busy machine
        EXPECT_TRUE(FileExists(tmp / c.output)) << c.command << ": " << r.err;
    }
}
