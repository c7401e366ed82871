// JPEG 2000 through the jp2 module: pictures made by opj_compress at test
// time, decoded as opj_decompress decodes them (at full size and at the
// reduced level a thumbnail asks for), the colour profile and EXIF
// orientation of the file's boxes through a whole job, and hostile files:
// truncated, damaged, and bombs whose headers claim more than the budget.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>

#include "app/formats.h"
#include "app/job.h"
#include "app/settings.h"
#include "base/exceptions.h"
#include "base/streams.h"
#include "modules/common/glue.h"
#include "modules/jp2/jp2.h"
#include "picture/bitmap.h"
#include "picture/picture.h"
#include "picture/registry.h"
#include "platform/module.h"
#include "platform/system.h"
#include "codecsink.h"
#include "testsupport.h"

using namespace testing_support;

namespace {

using Bytes = std::vector<uint8_t>;

// These tests link the module's code; pictures use that copy.
[[maybe_unused]] const bool kModuleLinked =
    (ProvideLinkedModule("jp2", CodecModuleExports<Jpeg2000ModuleTable>()), true);

bool HaveTools()
{
    return HaveProgram("opj_compress") && HaveProgram("opj_decompress") && HaveProgram("convert");
}
#define REQUIRE_TOOLS()                                                                                                \
    if (!HaveTools()) GTEST_SKIP() << "opj_compress, opj_decompress or ImageMagick's convert is missing"

// A sink that keeps the rows, with a budget of its own.

const TCodecModuleTable& Module()
{
    return *Jpeg2000ModuleTable();
}

// The module's header size and picture at the given target.
Rgb24 Decode(const Bytes& file, int targetWidth = 0, int targetHeight = 0, uint64_t memory = uint64_t(1) << 30)
{
    const TCodecHeader header = HeaderThrough(Module(), file);
    Rgb24 picture = DecodeThrough(Module(), file, targetWidth, targetHeight, TSinkRows::TopDown, memory);
    if (targetWidth == 0) {
        EXPECT_EQ(picture.width, header.Width);
        EXPECT_EQ(picture.height, header.Height);
    }
    return picture;
}

// The message of what ReadHeader and Decode throw, "" when they do not.
template <class E> std::string Thrown(const Bytes& file, uint64_t memory = uint64_t(1) << 30)
{
    try {
        Decode(file, 0, 0, memory);
    } catch (const E& e) {
        return e.what();
    }
    return "";
}

// ------------------------------------------------------------- the inputs

// A photo-like sample of component c at (x, y), in bits bits: smooth
// gradients with some noise, different in each component.
uint32_t Sample(int x, int y, int c, int bits, int w, int h)
{
    uint32_t noise = uint32_t(x * 7919 + y * 104729 + c * 1299709);
    noise ^= noise >> 13;
    noise *= 0x5bd1e995u;
    noise ^= noise >> 15;
    const double t = (c % 2 ? double(x) / w : double(y) / h) * 0.8 + double(noise % 1000) / 5000.0;
    const uint32_t max = (uint32_t(1) << bits) - 1;
    return uint32_t(std::min(1.0, t + 0.02 * c) * max);
}

// A raw file for opj_compress -F: planar components, samples of more than
// eight bits big-endian, each component subsampled by its own factors.
struct RawSpec {
    int w, h, comps, bits;
    bool sgnd;
    std::vector<std::pair<int, int>> sub;  // per component, {1,1} when empty
};
std::string RawArgument(const RawSpec& s)
{
    std::string a = std::to_string(s.w) + "," + std::to_string(s.h) + "," + std::to_string(s.comps) + "," +
        std::to_string(s.bits) + "," + (s.sgnd ? "s" : "u");
    for (int c = 0; c < s.comps; ++c) {
        const auto [dx, dy] = s.sub.empty() ? std::pair {1, 1} : s.sub[size_t(c)];
        a += (c ? ":" : "@") + std::to_string(dx) + "x" + std::to_string(dy);
    }
    return a;
}
Bytes Raw(const RawSpec& s)
{
    Bytes b;
    for (int c = 0; c < s.comps; ++c) {
        const auto [dx, dy] = s.sub.empty() ? std::pair {1, 1} : s.sub[size_t(c)];
        const int w = (s.w + dx - 1) / dx, h = (s.h + dy - 1) / dy;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const uint32_t v = Sample(x, y, c, s.bits, w, h);
                if (s.bits > 8) b.push_back(uint8_t(v >> 8));
                b.push_back(uint8_t(v));
            }
    }
    return b;
}

// A binary PPM of the photo-like pattern.
Bytes Ppm(int w, int h)
{
    const std::string head = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    Bytes b(head.begin(), head.end());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) b.push_back(uint8_t(Sample(x, y, c, 8, w, h)));
    return b;
}

struct Fixture : ::testing::Test {
    // opj_compress's output for an input file and its arguments.
    Bytes Compress(const std::string& input, const std::string& ext, const std::string& args)
    {
        const std::string out = dir_ / ("out." + ext);
        std::remove(out.c_str());
        const RunResult r = Shell("opj_compress -i '" + input + "' -o '" + out + "' " + args + " >/dev/null 2>&1");
        EXPECT_EQ(r.exitCode, 0) << "opj_compress " << args;
        return ReadFileBytes(out);
    }
    Bytes CompressPpm(int w, int h, const std::string& ext, const std::string& args)
    {
        WriteFileBytes(dir_ / "in.ppm", Ppm(w, h));
        return Compress(dir_ / "in.ppm", ext, args);
    }
    Bytes CompressRaw(const RawSpec& s, const std::string& ext, const std::string& args)
    {
        WriteFileBytes(dir_ / "in.raw", Raw(s));
        return Compress(dir_ / "in.raw", ext, "-F " + RawArgument(s) + " " + args);
    }

    // opj_decompress's picture of the file at the given reduction, through
    // a PNG that ImageMagick brings to 8 bits, with alpha painted over
    // white as the program paints it.
    Rgb24 Reference(const Bytes& file, const std::string& ext, int reduce = 0)
    {
        const std::string in = dir_ / ("ref." + ext), png = dir_ / "ref.png", pam = dir_ / "ref.pam";
        WriteFileBytes(in, file);
        std::remove(png.c_str());
        RunResult r =
            Shell("opj_decompress -i '" + in + "' -o '" + png + "' -r " + std::to_string(reduce) + " >/dev/null 2>&1");
        EXPECT_EQ(r.exitCode, 0) << "opj_decompress";
        r = Shell("convert '" + png + "' -depth 8 -type TrueColorAlpha 'pam:" + pam + "'");
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::vector<uint8_t> alpha;
        Rgb24 p = ReadPnm(pam, &alpha);
        for (size_t i = 0; i < alpha.size(); ++i)
            for (size_t k = 0; k < 3; ++k) p.bgr[3 * i + k] = codecglue::OverWhite(p.bgr[3 * i + k], alpha[i]);
        return p;
    }

    TempDir dir_;
};

int MaxDifference(const Rgb24& a, const Rgb24& b)
{
    if (a.width != b.width || a.height != b.height || a.bgr.size() != b.bgr.size()) return 256;
    int most = 0;
    for (size_t i = 0; i < a.bgr.size(); ++i) most = std::max(most, std::abs(int(a.bgr[i]) - int(b.bgr[i])));
    return most;
}

// ------------------------------------------------------- the box builders

uint32_t Be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void Put32(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (24 - 8 * i)));
}
Bytes Box(const char* type, const Bytes& payload)
{
    Bytes b;
    Put32(b, uint32_t(payload.size() + 8));
    b.insert(b.end(), type, type + 4);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}
// The top-level boxes of a JP2 file (as opj_compress writes them, every
// length given).
std::vector<std::pair<std::string, Bytes>> Boxes(const Bytes& file)
{
    std::vector<std::pair<std::string, Bytes>> out;
    for (size_t p = 0; p + 8 <= file.size();) {
        const size_t n = Be32(&file[p]);
        if (n < 8 || n > file.size() - p) break;
        out.push_back({std::string(file.begin() + ptrdiff_t(p) + 4, file.begin() + ptrdiff_t(p) + 8),
                       Bytes(file.begin() + ptrdiff_t(p) + 8, file.begin() + ptrdiff_t(p + n))});
        p += n;
    }
    return out;
}
// The file with its colr box replaced by one with an ICC profile (method
// 2), its ftyp brand changed (when brand is given), and extra boxes in
// front of the code stream.
Bytes Rebuild(const Bytes& jp2, const Bytes& icc, const char* brand = nullptr, const Bytes& extra = {})
{
    Bytes out;
    for (auto& [type, payload] : Boxes(jp2)) {
        Bytes p = payload;
        if (type == "jp2h" && !icc.empty()) {
            Bytes header;
            for (auto& [sub, data] : Boxes(payload)) {
                if (sub != "colr") {
                    const Bytes b = Box(sub.c_str(), data);
                    header.insert(header.end(), b.begin(), b.end());
                    continue;
                }
                Bytes colr = {2, 0, 0};
                colr.insert(colr.end(), icc.begin(), icc.end());
                const Bytes b = Box("colr", colr);
                header.insert(header.end(), b.begin(), b.end());
            }
            p = header;
        }
        if (type == "ftyp" && brand) std::memcpy(p.data(), brand, 4);
        if (type == "jp2c") out.insert(out.end(), extra.begin(), extra.end());
        const Bytes b = Box(type.c_str(), p);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// The uuid box in which JP2 files keep EXIF: IFD0 with the orientation.
Bytes ExifUuidBox(int orientation, bool withExifPrefix)
{
    Bytes p = {'J', 'p', 'g', 'T', 'i', 'f', 'f', 'E', 'x', 'i', 'f', '-', '>', 'J', 'P', '2'};
    if (withExifPrefix) p.insert(p.end(), {'E', 'x', 'i', 'f', 0, 0});
    p.insert(p.end(), {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, uint8_t(orientation),
                       0,   0,   0, 0,  0, 0});
    return Box("uuid", p);
}

// A bare code stream of SOC, SIZ, COD, QCD, one empty tile part and EOC,
// whose SIZ claims the given grid, tiles and components.
Bytes CodeStream(uint32_t w, uint32_t h, uint32_t tile, int comps)
{
    Bytes b = {0xFF, 0x4F, 0xFF, 0x51};
    const int lsiz = 38 + 3 * comps;
    b.insert(b.end(), {uint8_t(lsiz >> 8), uint8_t(lsiz), 0, 0});
    for (uint32_t v : {w, h, 0u, 0u, tile, tile, 0u, 0u}) Put32(b, v);
    b.insert(b.end(), {uint8_t(comps >> 8), uint8_t(comps)});
    for (int c = 0; c < comps; ++c) b.insert(b.end(), {7, 1, 1});
    b.insert(b.end(), {0xFF, 0x52, 0, 12, 0, 0, 0, 1, 0, 5, 4, 4, 0, 1});
    b.insert(b.end(), {0xFF, 0x5C, 0, 19, 0x40});
    b.insert(b.end(), 16, 0x40);
    b.insert(b.end(), {0xFF, 0x90, 0, 10, 0, 0, 0, 0, 0, 14, 0, 1, 0xFF, 0x93, 0xFF, 0xD9});
    return b;
}

// A JP2 file around a code stream of one 8-bit component of w x h, whose
// palette maps it to `columns` 8-bit channels (entry i of column c being
// i * (c + 1) + 40 * c), of which the first three are shown as sRGB.
Bytes PaletteJp2(const Bytes& codeStream, uint32_t w, uint32_t h, int columns, int entries = 256)
{
    Bytes ihdr;
    Put32(ihdr, h);
    Put32(ihdr, w);
    ihdr.insert(ihdr.end(), {0, 1, 7, 7, 0, 0});
    Bytes pclr = {uint8_t(entries >> 8), uint8_t(entries), uint8_t(columns)};
    pclr.insert(pclr.end(), size_t(columns), 7);
    for (int i = 0; i < entries; ++i)
        for (int c = 0; c < columns; ++c) pclr.push_back(uint8_t(i * (c + 1) + 40 * c));
    Bytes cmap;
    for (int c = 0; c < columns; ++c) cmap.insert(cmap.end(), {0, 0, 1, uint8_t(c)});
    Bytes header = Box("ihdr", ihdr);
    for (const Bytes& b : {Box("colr", {1, 0, 0, 0, 0, 0, 16}), Box("pclr", pclr), Box("cmap", cmap)})
        header.insert(header.end(), b.begin(), b.end());
    Bytes file = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
    for (const Bytes& b : {Box("ftyp", {'j', 'p', '2', ' ', 0, 0, 0, 0, 'j', 'p', '2', ' '}), Box("jp2h", header),
                           Box("jp2c", codeStream)})
        file.insert(file.end(), b.begin(), b.end());
    return file;
}

// ------------------------------------------------------------------ tests

TEST_F(Fixture, DecodesAsOpjDecompressDoes)
{
    REQUIRE_TOOLS();
    // Each variant at full size, then (where a target is given) at the
    // smallest level that keeps twice the target, against opj_decompress -r.
    struct Case {
        const char* what;
        std::function<Bytes(Fixture&)> make;
        const char* ext;
        int tolerance;  // 0 where both sides keep 8-bit samples as they are
        int targetW, targetH, reduce;
    } cases[] = {
        {"RGB lossless JP2", [](Fixture& f) { return f.CompressPpm(301, 203, "jp2", "-n 6"); }, "jp2", 0, 40, 27, 1},
        {"RGB lossy, tiles, image and tile offsets, RPCL",
         [](Fixture& f) { return f.CompressPpm(301, 203, "j2k", "-I -r 20 -t 64,64 -d 13,7 -T 5,3 -n 4 -p RPCL"); },
         "j2k", 0, 30, 20, 2},
        {"grey code stream",
         [](Fixture& f) {
             return f.CompressRaw({67, 45, 1, 8, false, {}}, "j2k", "-n 3");
         },
         "j2k", 0, 0, 0, 0},
        {"grey and alpha",
         [](Fixture& f) {
             return f.CompressRaw({67, 45, 2, 8, false, {}}, "jp2", "-n 3");
         },
         "jp2", 0, 0, 0, 0},
        {"RGBA",
         [](Fixture& f) {
             return f.CompressRaw({67, 45, 4, 8, false, {}}, "jp2", "-n 3");
         },
         "jp2", 0, 10, 7, 1},
        {"five components, the fourth shown as alpha",
         [](Fixture& f) {
             return f.CompressRaw({67, 45, 5, 8, false, {}}, "j2k", "-n 3");
         },
         "j2k", 0, 0, 0, 0},
        {"signed RGB",
         [](Fixture& f) {
             return f.CompressRaw({67, 45, 3, 8, true, {}}, "j2k", "-n 3");
         },
         "j2k", 0, 0, 0, 0},
        {"12-bit RGB",
         [](Fixture& f) {
             return f.CompressRaw({67, 45, 3, 12, false, {}}, "jp2", "-n 3");
         },
         "jp2", 1, 0, 0, 0},
        {"16-bit grey",
         [](Fixture& f) {
             return f.CompressRaw({67, 45, 1, 16, false, {}}, "j2k", "-n 3");
         },
         "j2k", 1, 0, 0, 0},
        {"4-bit grey",
         [](Fixture& f) {
             return f.CompressRaw({67, 45, 1, 4, false, {}}, "j2k", "-n 3");
         },
         "j2k", 0, 0, 0, 0},
        {"palette",
         [](Fixture& f) {
             return PaletteJp2(f.CompressRaw({67, 45, 1, 8, false, {}}, "j2k", "-n 3"), 67, 45, 3);
         },
         "jp2", 0, 0, 0, 0},
        {"YCbCr 4:2:0",
         [](Fixture& f) {
             return f.CompressRaw({99, 67, 3, 8, false, {{1, 1}, {2, 2}, {2, 2}}}, "j2k", "-n 4");
         },
         "j2k", 1, 20, 15, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes file = c.make(*this);
        ASSERT_FALSE(file.empty());
        const Rgb24 full = Decode(file);
        EXPECT_LE(MaxDifference(full, Reference(file, c.ext)), c.tolerance);
        if (c.targetW == 0) continue;
        const Rgb24 small = Decode(file, c.targetW, c.targetH);
        EXPECT_GE(small.width, 2 * c.targetW);
        EXPECT_GE(small.height, 2 * c.targetH);
        EXPECT_LE(MaxDifference(small, Reference(file, c.ext, c.reduce)), c.tolerance);
    }
}

TEST_F(Fixture, ReducesOnlyAsFarAsTwiceTheTarget)
{
    REQUIRE_TOOLS();
    // 1000 x 700 with six levels: 500, 250, 125, 63, 32 wide.
    const Bytes file = CompressPpm(1000, 700, "jp2", "-n 6 -I -r 30");
    struct Case {
        int tw, th, width, height;
    } cases[] = {
        {0, 0, 1000, 700},   {500, 350, 1000, 700}, {250, 175, 500, 350}, {125, 90, 500, 350},
        {125, 87, 250, 175}, {20, 14, 63, 44},      {1, 1, 32, 22},       {900, 10, 1000, 700},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.tw) + "x" + std::to_string(c.th));
        const Rgb24 p = Decode(file, c.tw, c.th);
        EXPECT_EQ(p.width, c.width);
        EXPECT_EQ(p.height, c.height);
    }
}

TEST_F(Fixture, JpxBrandReadsLikeJp2)
{
    REQUIRE_TOOLS();
    const Bytes jp2 = CompressPpm(64, 48, "jp2", "-n 3");
    EXPECT_EQ(Decode(Rebuild(jp2, {}, "jpx ")).bgr, Decode(jp2).bgr);
}

TEST_F(Fixture, TruncatedAndDamagedFilesEndInAMessage)
{
    REQUIRE_TOOLS();
    const Bytes jp2 = CompressPpm(301, 203, "jp2", "-n 5");
    const Bytes j2k = CompressPpm(301, 203, "j2k", "-I -r 10 -t 128,128 -n 5");
    std::vector<std::pair<std::string, Bytes>> files;
    for (size_t cut : {size_t(6), size_t(30), size_t(60), size_t(100), jp2.size() / 2, jp2.size() - 3})
        files.push_back({"JP2 cut at " + std::to_string(cut), Bytes(jp2.begin(), jp2.begin() + ptrdiff_t(cut))});
    for (size_t cut : {size_t(3), size_t(20), size_t(60), j2k.size() / 3, j2k.size() - 2})
        files.push_back({"J2K cut at " + std::to_string(cut), Bytes(j2k.begin(), j2k.begin() + ptrdiff_t(cut))});
    Bytes noStream = Rebuild(jp2, {});
    noStream.resize(noStream.size() - Boxes(jp2).back().second.size() - 8);
    files.push_back({"JP2 without a code stream", noStream});
    Bytes badSiz = j2k;
    badSiz[10] = badSiz[11] = badSiz[12] = badSiz[13] = 0;  // no width
    files.push_back({"zero width", badSiz});
    Bytes garbled = j2k;
    for (size_t i = j2k.size() / 4; i < j2k.size() / 2; i += 7) garbled[i] ^= 0x5A;
    files.push_back({"garbled tile data", garbled});
    for (auto& [what, file] : files) {
        SCOPED_TRACE(what);
        const auto start = std::chrono::steady_clock::now();
        const std::string message = Thrown<EInvalidGraphic>(file);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (what == "garbled tile data" && message.empty()) continue;  // the library may decode through it
        EXPECT_EQ(message.rfind("Cannot load image. ", 0), 0u) << message;
        EXPECT_LT(seconds, 5.0);
    }
}

TEST(Jp2Bombs, HeadersClaimingTooMuchAreOutOfResources)
{
    // 100000 x 100000 pixels; 65025 tiles of 1 x 1 (the library keeps
    // kilobytes for each before it decodes anything); 16384 components.
    struct Case {
        const char* what;
        Bytes file;
        uint64_t memory;
    } cases[] = {
        {"huge picture", CodeStream(100000, 100000, 100000, 3), uint64_t(1) << 30},
        {"tile count", CodeStream(255, 255, 1, 3), uint64_t(64) << 20},
        {"components", CodeStream(64, 64, 64, 16384), uint64_t(64) << 20},
        // A palette of 255 columns makes 255 components of the picture's size.
        {"palette columns", PaletteJp2(CodeStream(2000, 2000, 2000, 1), 2000, 2000, 255, 2), uint64_t(1) << 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Thrown<EOutOfResources>(c.file, c.memory), "Out of system resources");
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.0);
    }
}

// The whole job in this process, as in the application tests.
struct Jp2Job : Fixture {
    static void SetUpTestSuite()
    {
        TFileFormatsList::Instance().Reset();
        TFileFormatList::Instance().Clear();
        RegisterPictureFormats();
    }

    // The job's thumbnail (box filter, BMP) and its messages.
    Rgb24 Job(const std::string& path, int wide, bool profiles, std::vector<std::string>& messages)
    {
        TJobSettings s;
        s.TYPE = 0;
        s.OutputGraphic = CreateOutputGraphic(0);
        s.Filter = 1;
        s.Sharpen = false;
        s.Wide = wide;
        s.ColorProfiles = profiles;
        SetMessageSink([&](const std::string&, const std::string& text) { messages.push_back(text); });
        const bool ok = MakeThumbnail(path, s);
        SetMessageSink(nullptr);
        const std::string out = dir_ / (StripExtension(path) + "_th.bmp");
        if (!ok || !FileExists(out)) return {};
        TMemoryStream f;
        f.LoadFromFile(out);
        TBitmap bmp;
        bmp.LoadFromStream(f);
        std::remove(out.c_str());
        return BitmapToRgb24(bmp);
    }
    Rgb24 Job(const std::string& path, int wide, bool profiles = true)
    {
        std::vector<std::string> messages;
        Rgb24 r = Job(path, wide, profiles, messages);
        EXPECT_TRUE(messages.empty()) << messages.front();
        return r;
    }
    std::string Write(const std::string& name, const Bytes& bytes)
    {
        WriteFileBytes(dir_ / name, bytes);
        return dir_ / name;
    }
};

TEST_F(Jp2Job, ExifOrientationAndColourProfileFromTheBoxes)
{
    REQUIRE_TOOLS();
    const std::string kAdobe = "/usr/share/color/icc/colord/AdobeRGB1998.icc";
    if (!FileExists(kAdobe)) GTEST_SKIP() << kAdobe << " is missing";
    const Bytes icc = ReadFileBytes(kAdobe);
    const Bytes plain = CompressPpm(300, 200, "jp2", "-n 6");
    const Bytes turned = Rebuild(plain, {}, nullptr, ExifUuidBox(6, true));
    const Bytes profiled = Rebuild(plain, icc, nullptr, ExifUuidBox(1, false));

    TPicture picture;
    picture.LoadFile(Write("turned.jp2", turned));
    EXPECT_EQ(picture.Graphic()->Orientation, 6);
    picture.LoadFile(Write("profiled.jp2", profiled));
    EXPECT_EQ(picture.Graphic()->IccProfile, icc);

    // Wide=60 on the longer side: 300 x 200 turned gives 40 x 60.
    const Rgb24 t = Job(dir_ / "turned.jp2", 60);
    EXPECT_EQ(t.width, 40);
    EXPECT_EQ(t.height, 60);
    const Rgb24 p = Job(Write("plain.jp2", plain), 60);
    EXPECT_EQ(p.width, 60);
    EXPECT_EQ(p.height, 40);
    // The profile changes the colours; ColorProfiles=0 gives the plain file's.
    EXPECT_GT(MaxDifference(Job(dir_ / "profiled.jp2", 60), p), 2);
    EXPECT_EQ(Job(dir_ / "profiled.jp2", 60, false).bgr, p.bgr);
}

TEST_F(Jp2Job, BombAndTruncatedFileGiveTheirMessages)
{
    REQUIRE_TOOLS();
    const Bytes good = CompressPpm(301, 203, "j2k", "-n 5");
    struct Case {
        const char* name;
        Bytes file;
        const char* message;
    } cases[] = {
        {"bomb.j2k", CodeStream(1000000, 1000000, 1000000, 3), "Out of system resources"},
        {"cut.j2k", Bytes(good.begin(), good.begin() + ptrdiff_t(good.size() / 2)), "Cannot load image. "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> messages;
        // Even the smallest level of the bomb is far above the budget.
        Job(Write(c.name, c.file), 150, true, messages);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_NE(messages[0].find(c.message), std::string::npos) << messages[0];
        EXPECT_FALSE(FileExists(dir_ / (StripExtension(c.name) + "_th.bmp")));
    }
}

}  // namespace
