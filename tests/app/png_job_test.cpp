// PNG files through the whole program: a transparent PNG made into a PNG
// thumbnail stays transparent, with the colour of its bottom-left pixel
// after compositing on white; an opaque one gets no tRNS.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include <zlib.h>

#include "testsupport.h"

using namespace testing_support;

namespace {

using Bytes = std::vector<uint8_t>;

void PutBE32(Bytes& b, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}

Bytes Chunk(const char* name, const Bytes& data)
{
    Bytes b;
    PutBE32(b, uint32_t(data.size()));
    b.insert(b.end(), name, name + 4);
    b.insert(b.end(), data.begin(), data.end());
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(name), 4);
    if (!data.empty()) crc = crc32(crc, data.data(), uInt(data.size()));
    PutBE32(b, uint32_t(crc));
    return b;
}

// An RGBA PNG of w x h from a pixel function (R, G, B, A).
template <typename F> Bytes RgbaPng(uint32_t w, uint32_t h, F pixel)
{
    Bytes raw;
    for (uint32_t y = 0; y < h; ++y) {
        raw.push_back(0);
        for (uint32_t x = 0; x < w; ++x) {
            auto p = pixel(x, y);
            raw.insert(raw.end(), p.begin(), p.end());
        }
    }
    uLongf n = compressBound(uLong(raw.size()));
    Bytes z(n);
    compress2(z.data(), &n, raw.data(), uLong(raw.size()), 6);
    z.resize(n);
    Bytes ihdr;
    PutBE32(ihdr, w);
    PutBE32(ihdr, h);
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    Bytes file = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    for (const Bytes& c : {Chunk("IHDR", ihdr), Chunk("IDAT", z), Chunk("IEND", {})})
        file.insert(file.end(), c.begin(), c.end());
    return file;
}

// The chunks of a PNG file: name and data.
std::vector<std::pair<std::string, Bytes>> Chunks(const Bytes& file)
{
    std::vector<std::pair<std::string, Bytes>> out;
    for (size_t p = 8; p + 12 <= file.size();) {
        uint32_t n = uint32_t(file[p]) << 24 | file[p + 1] << 16 | file[p + 2] << 8 | file[p + 3];
        out.emplace_back(std::string(file.begin() + long(p) + 4, file.begin() + long(p) + 8),
                         Bytes(file.begin() + long(p) + 8, file.begin() + long(p) + 8 + n));
        p += 12 + n;
    }
    return out;
}

class PngJob : public ::testing::Test {
protected:
    void SetUp() override
    {
        exe_ = CopyExecutable(MINIARO_EXE, dir_.Path());
        // Own size, Box kernel, no sharpening: the thumbnail is the
        // normalised picture itself.
        std::string text = "[Options]\nTYPE=3\nPNGComp=9\nSizing=1\nWide=24\nFilter=1\nSharpen=0\n";
        WriteFileText(exe_ + ".ini", text);
    }
    RunResult Job(const std::string& file)
    {
        return testing_support::Run({exe_, file}, {"DISPLAY=", "WAYLAND_DISPLAY="});
    }

    TempDir dir_;
    std::string exe_;
};

uint8_t Blend(unsigned s, unsigned a)
{
    return uint8_t((s * a + 255 * (255 - a) + 255) >> 8);
}

}  // namespace

TEST_F(PngJob, TransparentSourceStaysTransparent)
{
    // 24 x 16, alpha varying; the bottom-left pixel (200, 100, 0) at 128.
    auto pixel = [](uint32_t x, uint32_t y) -> Bytes {
        if (x == 0 && y == 15) return {200, 100, 0, 128};
        return {uint8_t(x * 10), uint8_t(y * 15), uint8_t(x * y), uint8_t((x * 11 + y * 17) % 256)};
    };
    WriteFileBytes(dir_ / "photo.png", RgbaPng(24, 16, pixel));
    RunResult r = Job(dir_ / "photo.png");
    ASSERT_TRUE(FileExists(dir_ / "photo_th.png")) << r.err;
    Bytes out = ReadFileBytes(dir_ / "photo_th.png");
    auto chunks = Chunks(out);
    ASSERT_GE(chunks.size(), 4u);
    EXPECT_EQ(chunks[0].first, "IHDR");
    EXPECT_EQ(chunks[0].second, (Bytes {0, 0, 0, 24, 0, 0, 0, 16, 8, 2, 0, 0, 0}));
    EXPECT_EQ(chunks[1].first, "tRNS");
    EXPECT_EQ(chunks[1].second, (Bytes {0, 227, 0, 177, 0, 127}));

    // The rows, Sub-filtered, hold the source blended over white.
    Bytes z;
    for (auto& [name, data] : chunks)
        if (name == "IDAT") z.insert(z.end(), data.begin(), data.end());
    Bytes raw(16 * (1 + 24 * 3));
    uLongf n = uLongf(raw.size());
    ASSERT_EQ(uncompress(raw.data(), &n, z.data(), uLong(z.size())), Z_OK);
    for (uint32_t y = 0; y < 16; ++y) {
        const uint8_t* row = &raw[y * 73];
        ASSERT_EQ(row[0], 1);
        Bytes rgb(72);
        for (size_t j = 0; j < 72; ++j) rgb[j] = uint8_t(row[1 + j] + (j >= 3 ? rgb[j - 3] : 0));
        for (uint32_t x = 0; x < 24; ++x) {
            Bytes p = pixel(x, y);
            for (int c = 0; c < 3; ++c) ASSERT_EQ(rgb[x * 3 + c], Blend(p[c], p[3])) << x << "," << y << "," << c;
        }
    }
}

TEST_F(PngJob, OpaqueSourceAndRefusedLevel)
{
    WriteFileBytes(dir_ / "flat.png", RgbaPng(24, 8, [](uint32_t x, uint32_t y) -> Bytes {
                       return {uint8_t(x), uint8_t(y), 9, 255};
                   }));
    // An RGBA input with every pixel opaque still counts as transparent: it
    // has an alpha channel.
    RunResult r = Job(dir_ / "flat.png");
    ASSERT_TRUE(FileExists(dir_ / "flat_th.png")) << r.err;
    EXPECT_EQ(Chunks(ReadFileBytes(dir_ / "flat_th.png"))[1].first, "tRNS");

    // An opaque RGB input gives no tRNS: the BMP thumbnail of it, as PNG.
    WriteFileText(exe_ + ".ini", "[Options]\nTYPE=0\nSizing=1\nWide=24\nFilter=1\nSharpen=0\n");
    Job(dir_ / "flat.png");
    ASSERT_TRUE(FileExists(dir_ / "flat_th.bmp"));
    WriteFileText(exe_ + ".ini", "[Options]\nTYPE=3\nSizing=1\nWide=24\nFilter=1\nSharpen=0\n");
    r = Job(dir_ / "flat_th.bmp");
    ASSERT_TRUE(FileExists(dir_ / "flat_th_th.png")) << r.err;
    auto chunks = Chunks(ReadFileBytes(dir_ / "flat_th_th.png"));
    EXPECT_EQ(chunks[1].first, "IDAT");

    // A compression level zlib cannot take fails the job with a message.
    WriteFileText(exe_ + ".ini", "[Options]\nTYPE=3\nPNGComp=10\nSizing=1\nWide=24\n");
    std::remove((dir_ / "flat_th.png").c_str());
    r = Job(dir_ / "flat.png");
    EXPECT_FALSE(FileExists(dir_ / "flat_th.png"));
    EXPECT_NE(r.err.find("PNGComp"), std::string::npos) << r.err;
}

namespace {
// A w x h PNG of colour type 2 (channels 3) or 6 (channels 4) whose bytes
// vary enough not to be trivial, deflated quickly.
Bytes BigPng(uint32_t w, uint32_t h, unsigned channels)
{
    Bytes raw;
    raw.reserve(size_t(h) * (1 + size_t(w) * channels));
    for (uint32_t y = 0; y < h; ++y) {
        raw.push_back(0);
        for (uint32_t x = 0; x < w * channels; ++x) raw.push_back(uint8_t((x * 7 + y * 13) ^ (x * y >> 5)));
    }
    uLongf n = compressBound(uLong(raw.size()));
    Bytes z(n);
    compress2(z.data(), &n, raw.data(), uLong(raw.size()), 1);
    z.resize(n);
    Bytes ihdr;
    PutBE32(ihdr, w);
    PutBE32(ihdr, h);
    ihdr.insert(ihdr.end(), {8, uint8_t(channels == 4 ? 6 : 2), 0, 0, 0});
    Bytes file = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    for (const Bytes& c : {Chunk("IHDR", ihdr), Chunk("IDAT", z), Chunk("IEND", {})})
        file.insert(file.end(), c.begin(), c.end());
    return file;
}

// The peak resident size of one job, in bytes, from GNU time.
int64_t PeakBytes(const std::string& exe, const std::string& file)
{
    RunResult r = testing_support::Run({"/usr/bin/time", "-v", exe, file}, {"DISPLAY=", "WAYLAND_DISPLAY="});
    const std::string key = "Maximum resident set size (kbytes): ";
    size_t at = r.err.find(key);
    if (r.exitCode != 0 || at == std::string::npos) return -1;
    return std::stoll(r.err.substr(at + key.size())) * 1024;
}
}  // namespace

// A big PNG is held once: the decoded pixels become the picture that is
// resampled, with no second copy of them and no copy of the file. The peak
// stays within width x height x 3 bytes plus 20 MB above the program's own
// size (a tiny picture's peak); an alpha channel may add its own plane.
TEST_F(PngJob, BigPictureIsHeldOnce)
{
    if (!FileExists("/usr/bin/time")) GTEST_SKIP() << "GNU time missing";
    WriteFileText(exe_ + ".ini", "[Options]\nTYPE=0\nSizing=0\nWide=180\nFilter=6\nSharpen=0\n");
    WriteFileBytes(dir_ / "tiny.png", BigPng(8, 8, 3));
    const int64_t base = PeakBytes(exe_, dir_ / "tiny.png");
    ASSERT_GT(base, 0);
    const uint32_t w = 4000, h = 3000;
    for (unsigned channels : {3u, 4u}) {
        SCOPED_TRACE(channels);
        WriteFileBytes(dir_ / "big.png", BigPng(w, h, channels));
        const int64_t peak = PeakBytes(exe_, dir_ / "big.png");
        ASSERT_GT(peak, 0);
        EXPECT_TRUE(FileExists(dir_ / "big_th.bmp"));
        const int64_t allowance = int64_t(w) * h * (channels == 4 ? 4 : 3) + (int64_t(20) << 20);
        EXPECT_LE(peak - base, allowance) << "peak " << peak << ", base " << base;
    }
}
