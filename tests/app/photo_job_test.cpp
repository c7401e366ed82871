// Photos shown as their files say: the EXIF orientation turns the thumbnail
// (JPEG, TIFF and PNG, all eight values), and an embedded ICC profile
// converts it to sRGB (JPEG in several pieces, PNG, TIFF, Photoshop; CMYK
// JPEG, TIFF and Photoshop), cross-checked against lcms's own tificc run as
// a black box. The keys AutoRotate=0 and ColorProfiles=0, an sRGB profile
// and damaged profiles all give today's thumbnail byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <zlib.h>

#include "app/formats.h"
#include "app/job.h"
#include "app/settings.h"
#include "app/thumbnailer.h"
#include "base/byteorder.h"
#include "base/streams.h"
#include "codecs/jpeg/jpeg.h"
#include "codecs/png/pngimage.h"
#include "picture/bitmap.h"
#include "picture/picture.h"
#include "picture/registry.h"
#include "platform/profile.h"
#include "platform/system.h"
#include "testsupport.h"

using namespace testing_support;

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kAdobe = "/usr/share/color/icc/colord/AdobeRGB1998.icc";
const std::string kSrgb = "/usr/share/color/icc/colord/sRGB.icc";
const std::string kCmyk = "/usr/share/color/icc/ghostscript/default_cmyk.icc";

void Append16(Bytes& b, uint32_t v, bool be)
{
    uint8_t p[2];
    if (be)
        StoreU16BE(p, uint16_t(v));
    else
        StoreU16LE(p, uint16_t(v));
    b.insert(b.end(), p, p + 2);
}
void Append32(Bytes& b, uint32_t v, bool be = true)
{
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (be ? 24 - 8 * i : 8 * i)));
}

// The EXIF block of an APP1 segment or eXIf chunk: IFD0 with the
// orientation only.
Bytes ExifTiff(int orientation, bool be)
{
    Bytes t = {uint8_t(be ? 'M' : 'I'), uint8_t(be ? 'M' : 'I')};
    Append16(t, 42, be);
    Append32(t, 8, be);
    Append16(t, 1, be);
    Append16(t, 274, be);
    Append16(t, 3, be);
    Append32(t, 1, be);
    Append16(t, uint32_t(orientation), be);
    Append16(t, 0, be);
    Append32(t, 0, be);
    return t;
}

// Inserts JPEG segments right after SOI.
Bytes WithSegments(Bytes jpeg, const std::vector<std::pair<uint8_t, Bytes>>& segments)
{
    Bytes seg;
    for (auto& [marker, payload] : segments) {
        seg.insert(seg.end(), {0xFF, marker});
        Append16(seg, uint32_t(payload.size() + 2), true);
        seg.insert(seg.end(), payload.begin(), payload.end());
    }
    jpeg.insert(jpeg.begin() + 2, seg.begin(), seg.end());
    return jpeg;
}
Bytes ExifSegment(int orientation, bool be)
{
    Bytes p = {'E', 'x', 'i', 'f', 0, 0};
    const Bytes t = ExifTiff(orientation, be);
    p.insert(p.end(), t.begin(), t.end());
    return p;
}
// The profile in count APP2 pieces of about equal size (more when a piece
// would not fit in a segment).
std::vector<std::pair<uint8_t, Bytes>> IccSegments(const Bytes& icc, int count)
{
    count = std::max(count, int((icc.size() + 65518) / 65519));
    std::vector<std::pair<uint8_t, Bytes>> out;
    const size_t step = (icc.size() + size_t(count) - 1) / size_t(count);
    for (int i = 0; i < count; ++i) {
        Bytes p = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, uint8_t(i + 1), uint8_t(count)};
        const size_t from = std::min(icc.size(), size_t(i) * step), to = std::min(icc.size(), from + step);
        p.insert(p.end(), icc.begin() + ptrdiff_t(from), icc.begin() + ptrdiff_t(to));
        out.push_back({0xE2, p});
    }
    return out;
}

// Inserts a PNG chunk right after IHDR.
Bytes WithChunk(Bytes png, const char* name, const Bytes& data)
{
    Bytes c;
    Append32(c, uint32_t(data.size()));
    c.insert(c.end(), name, name + 4);
    c.insert(c.end(), data.begin(), data.end());
    Append32(c, uint32_t(crc32(crc32(0, reinterpret_cast<const Bytef*>(name), 4), data.data(), uInt(data.size()))));
    png.insert(png.begin() + 33, c.begin(), c.end());
    return png;
}
Bytes IccpChunk(const Bytes& icc)
{
    uLongf n = compressBound(uLong(icc.size()));
    Bytes z(n);
    compress2(z.data(), &n, icc.data(), uLong(icc.size()), 9);
    Bytes d = {'I', 'C', 'C', 0, 0};
    d.insert(d.end(), z.begin(), z.begin() + ptrdiff_t(n));
    return d;
}

// An uncompressed little-endian TIFF of B,G,R (top-down) or C,M,Y,K rows,
// with an orientation and a profile when given.
Bytes Tiff(int w, int h, const Bytes& pixels, int orientation, const Bytes& icc, bool cmyk = false)
{
    const int spp = cmyk ? 4 : 3;
    struct Entry {
        uint16_t tag, type;
        uint32_t count, value;
    };
    std::vector<Entry> e = {{256, 4, 1, uint32_t(w)},           {257, 4, 1, uint32_t(h)},
                            {258, 3, uint32_t(spp), 0},         {259, 3, 1, 1},
                            {262, 3, 1, cmyk ? 5u : 2u},        {273, 4, 1, 0},
                            {277, 3, 1, uint32_t(spp)},         {278, 4, 1, uint32_t(h)},
                            {279, 4, 1, uint32_t(w * h * spp)}, {284, 3, 1, 1}};
    if (orientation) e.push_back({274, 3, 1, uint32_t(orientation)});
    if (!icc.empty()) e.push_back({34675, 7, uint32_t(icc.size()), 0});
    std::sort(e.begin(), e.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    const uint32_t ifdBytes = uint32_t(2 + e.size() * 12 + 4);
    uint32_t at = 8 + ifdBytes;
    const uint32_t bitsAt = at;
    at += uint32_t(spp) * 2;
    const uint32_t iccAt = at;
    at += uint32_t(icc.size() + (icc.size() & 1));
    const uint32_t pixelsAt = at;
    Bytes t = {'I', 'I'};
    Append16(t, 42, false);
    Append32(t, 8, false);
    Append16(t, uint32_t(e.size()), false);
    for (Entry& x : e) {
        if (x.tag == 258) x.value = bitsAt;
        if (x.tag == 273) x.value = pixelsAt;
        if (x.tag == 34675) x.value = iccAt;
        Append16(t, x.tag, false);
        Append16(t, x.type, false);
        Append32(t, x.count, false);
        if (x.type == 3 && x.count == 1) {
            Append16(t, x.value, false);
            Append16(t, 0, false);
        } else {
            Append32(t, x.value, false);
        }
    }
    Append32(t, 0, false);
    for (int i = 0; i < spp; ++i) Append16(t, 8, false);
    t.insert(t.end(), icc.begin(), icc.end());
    if (icc.size() & 1) t.push_back(0);
    for (size_t i = 0; i < pixels.size(); i += size_t(spp)) {
        if (cmyk)
            t.insert(t.end(), pixels.begin() + ptrdiff_t(i), pixels.begin() + ptrdiff_t(i) + 4);
        else
            t.insert(t.end(), {pixels[i + 2], pixels[i + 1], pixels[i]});
    }
    return t;
}

// A Photoshop RGB file (B,G,R pixels) or CMYK file (C,M,Y,K pixels, 0 for
// no ink), raw planes, with the profile as resource 1039; 16-bit samples
// are the 8-bit ones widened (v x 257).
Bytes Psd(int w, int h, const Bytes& pixels, const Bytes& icc, bool cmyk = false, int bits = 8)
{
    Bytes p = {'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0, 0, uint8_t(cmyk ? 4 : 3)};
    Append32(p, uint32_t(h));
    Append32(p, uint32_t(w));
    p.insert(p.end(), {0, uint8_t(bits), 0, uint8_t(cmyk ? 4 : 3)});
    Append32(p, 0);
    Bytes res = {'8', 'B', 'I', 'M', 0x04, 0x0F, 0, 0};
    Append32(res, uint32_t(icc.size()));
    res.insert(res.end(), icc.begin(), icc.end());
    if (res.size() & 1) res.push_back(0);
    Append32(p, uint32_t(res.size()));
    p.insert(p.end(), res.begin(), res.end());
    Append32(p, 0);
    p.insert(p.end(), {0, 0});
    const auto put = [&](uint8_t v) {
        p.push_back(v);
        if (bits == 16) p.push_back(v);
    };
    if (cmyk) {
        // Photoshop stores 255 for no ink.
        for (size_t c = 0; c < 4; ++c)
            for (size_t i = 0; i < pixels.size(); i += 4) put(uint8_t(255 - pixels[i + c]));
    } else {
        for (int c = 2; c >= 0; --c)
            for (size_t i = 0; i < pixels.size(); i += 3) put(pixels[i + size_t(c)]);
    }
    return p;
}

struct PhotoJob : ::testing::Test {
    static void SetUpTestSuite()
    {
        TFileFormatsList::Instance().Reset();
        TFileFormatList::Instance().Clear();
        RegisterPictureFormats();
    }

    // The job in this process at the source's own size (box filter, no
    // sharpening, BMP output), so the thumbnail shows the source's pixels.
    Rgb24 Job(const std::string& path, bool autoRotate = true, bool profiles = true, int wide = 0)
    {
        TJobSettings s;
        s.TYPE = 0;
        s.OutputGraphic = CreateOutputGraphic(0);
        s.Filter = 1;
        s.Sharpen = false;
        s.AutoRotate = autoRotate;
        s.ColorProfiles = profiles;
        {
            TPicture p;
            p.LoadFile(path);
            s.Wide = wide ? wide : std::max(p.Width(), p.Height());
        }
        std::vector<std::string> messages;
        SetMessageSink([&](const std::string&, const std::string& text) { messages.push_back(text); });
        const bool ok = MakeThumbnail(path, s);
        SetMessageSink(nullptr);
        EXPECT_TRUE(ok && messages.empty()) << (messages.empty() ? "" : messages.front());
        const std::string out = dir_ / (StripExtension(path) + "_th.bmp");
        TMemoryStream f;
        f.LoadFromFile(out);
        TBitmap bmp;
        bmp.LoadFromStream(f);
        std::remove(out.c_str());
        return BitmapToRgb24(bmp);
    }

    std::string Write(const std::string& name, const Bytes& bytes)
    {
        WriteFileBytes(dir_ / name, bytes);
        return dir_ / name;
    }

    TempDir dir_;
};

// Six blocks of 8 x 8 pixels, three across and two down, each its own
// colour; far apart, so a block survives JPEG.
constexpr uint8_t kBlockColors[6][3] = {{0, 0, 255},   {0, 255, 0},   {255, 0, 0},
                                        {0, 255, 255}, {255, 0, 255}, {255, 255, 0}};
void Blocks(TBitmap& b)
{
    b.Allocate(24, 16, pe24Bit);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 24; ++x) std::memcpy(b.RowData(y) + 3 * x, kBlockColors[(y / 8) * 3 + x / 8], 3);
}
Bytes BlocksBgr()
{
    TBitmap b;
    Blocks(b);
    return BitmapToRgb24(b).bgr;
}

// The blocks A B C / D E F as each orientation shows them, row by row.
const char* const kShown[9] = {"",         "ABC/DEF",  "CBA/FED",  "FED/CBA", "DEF/ABC",
                               "AD/BE/CF", "DA/EB/FC", "FC/EB/DA", "CF/BE/AD"};

// Checks the centre of every block of the thumbnail against the expected
// layout, within tol per channel.
void ExpectBlocks(const Rgb24& img, int orientation, int tol)
{
    const std::string shown = kShown[orientation];
    const int cols = int(shown.find('/')), rows = int(std::count(shown.begin(), shown.end(), '/')) + 1;
    ASSERT_EQ(img.width, cols * 8);
    ASSERT_EQ(img.height, rows * 8);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const int block = shown[size_t(r * (cols + 1) + c)] - 'A';
            const uint8_t* px = &img.bgr[(size_t(r * 8 + 4) * size_t(img.width) + size_t(c * 8 + 4)) * 3];
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(px[k], kBlockColors[block][k], tol)
                    << "orientation " << orientation << " block " << char('A' + block);
        }
}

}  // namespace

TEST(Settings, PhotoKeys)
{
    TempDir tmp;
    struct Case {
        const char* text;
        bool autoRotate, profiles;
    } cases[] = {{"", true, true},
                 {"[Options]\nAutoRotate=0\n", false, true},
                 {"[Options]\nColorProfiles=0\n", true, false},
                 {"[Options]\nautorotate=no\ncolorprofiles=2\n", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        WriteFileText(tmp / "m.ini", c.text);
        TJobSettings s;
        ReadJobSettings(TIniFile(tmp / "m.ini"), s);
        EXPECT_EQ(s.AutoRotate, c.autoRotate);
        EXPECT_EQ(s.ColorProfiles, c.profiles);
    }
}

TEST_F(PhotoJob, EightOrientationsInJpegTiffAndPng)
{
    TBitmap blocks;
    Blocks(blocks);
    TJPEGImage jpeg;
    jpeg.SetQuality(100);
    jpeg.CopyPicture(&blocks);
    TMemoryStream js;
    jpeg.SaveToStream(js);
    const Bytes jpegBytes(js.Data().begin(), js.Data().end());
    TPNGObject png;
    png.CopyPicture(&blocks);
    TMemoryStream ps;
    png.SaveToStream(ps);
    const Bytes pngBytes(ps.Data().begin(), ps.Data().end());

    const Rgb24 plainPng = Job(Write("plain.png", pngBytes));
    const Rgb24 plainJpeg = Job(Write("plain.jpg", jpegBytes));
    for (int o = 1; o <= 8; ++o) {
        SCOPED_TRACE(o);
        const bool be = o % 2 == 0;  // both byte orders
        const std::string j = Write("o.jpg", WithSegments(jpegBytes, {{0xE1, ExifSegment(o, be)}}));
        const std::string t = Write("o.tif", Tiff(24, 16, BlocksBgr(), o, {}));
        const std::string p = Write("o.png", WithChunk(pngBytes, "eXIf", ExifTiff(o, be)));
        ExpectBlocks(Job(j), o, 24);
        ExpectBlocks(Job(t), o, 0);
        ExpectBlocks(Job(p), o, 0);
        // AutoRotate=0: exactly the thumbnail of the file without EXIF.
        EXPECT_EQ(Job(j, false).bgr, plainJpeg.bgr);
        EXPECT_EQ(Job(p, false).bgr, plainPng.bgr);
        ExpectBlocks(Job(t, false), 1, 0);
    }
}

TEST_F(PhotoJob, TurnedSizingAndDraftDecoding)
{
    // A 400 x 200 photo to be turned a quarter: Wide=50 on the longer side
    // gives 25 x 50, with draft decoding as without.
    TBitmap b;
    b.Allocate(400, 200, pe24Bit);
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 400; ++x) {
            uint8_t* p = b.RowData(y) + 3 * x;
            p[0] = uint8_t(x / 2), p[1] = uint8_t(y), p[2] = x < 100 && y < 50 ? 255 : 0;
        }
    TJPEGImage jpeg;
    jpeg.SetQuality(95);
    jpeg.CopyPicture(&b);
    TMemoryStream js;
    jpeg.SaveToStream(js);
    const std::string path =
        Write("big.jpg", WithSegments(Bytes(js.Data().begin(), js.Data().end()), {{0xE1, ExifSegment(6, false)}}));
    const Rgb24 full = Job(path, true, true, 50);
    EXPECT_EQ(full.width, 25);
    EXPECT_EQ(full.height, 50);
    // The red corner (top left as stored) is top right once turned.
    EXPECT_GT(full.bgr[(2 * 25 + 22) * 3 + 2], 200);
    EXPECT_LT(full.bgr[(47 * 25 + 2) * 3 + 2], 60);

    // The file managers' thumbnailer: draft decoding at 1/4, sized turned.
    WriteFileManagerThumbnail(path, dir_ / "fm.png", 50);
    TPicture p;
    p.LoadFile(dir_ / "fm.png");
    EXPECT_EQ(p.Width(), 25);
    EXPECT_EQ(p.Height(), 50);
}

namespace {
// A smooth picture of strong colours, where Adobe RGB and sRGB differ most.
Bytes Gradient(int w, int h)
{
    Bytes bgr(size_t(w) * size_t(h) * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &bgr[(size_t(y) * size_t(w) + size_t(x)) * 3];
            p[0] = uint8_t(255 * x / (w - 1));
            p[1] = uint8_t(255 * y / (h - 1));
            p[2] = uint8_t(255 - 255 * (x + y) / (w + h - 2));
        }
    return bgr;
}
int MaxDiff(const Rgb24& a, const Rgb24& b)
{
    EXPECT_EQ(a.bgr.size(), b.bgr.size());
    int d = 0;
    for (size_t i = 0; i < a.bgr.size() && i < b.bgr.size(); ++i) d = std::max(d, std::abs(a.bgr[i] - b.bgr[i]));
    return d;
}
}  // namespace

TEST_F(PhotoJob, AdobeRgbAgainstTificc)
{
    if (!FileExists(kAdobe) || !HaveProgram("tificc")) GTEST_SKIP() << "needs colord-data and liblcms2-utils";
    const Bytes adobe = ReadFileBytes(kAdobe);
    const int w = 48, h = 32;
    const Bytes bgr = Gradient(w, h);
    const std::string tif = Write("adobe.tif", Tiff(w, h, bgr, 0, adobe));
    const Rgb24 ours = Job(tif);
    const Rgb24 plain = Job(Write("plain.tif", Tiff(w, h, bgr, 0, {})));
    EXPECT_GT(MaxDiff(ours, plain), 20);  // the profile matters

    // lcms's own applier on the same pixels, perceptual intent into sRGB.
    const RunResult r = Shell("tificc -t0 -i" + kAdobe + " '" + tif + "' '" + (dir_ / "ref.tif") + "'");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    TPicture ref;
    ref.LoadFile(dir_ / "ref.tif");
    const Rgb24 expected = BitmapToRgb24(ref.Bitmap());
    // Measured: identical but for one step in a few pixels (lcms's 8-bit
    // precalculated transform against tificc's own).
    EXPECT_LE(MaxDiff(ours, expected), 1);

    // The same pixels and profile through PNG's iCCP and Photoshop's
    // resource 1039 give the same thumbnail.
    TBitmap b;
    b.Allocate(w, h, pe24Bit);
    for (int y = 0; y < h; ++y) std::memcpy(b.RowData(y), &bgr[size_t(y * w) * 3], size_t(w) * 3);
    TPNGObject png;
    png.CopyPicture(&b);
    TMemoryStream ps;
    png.SaveToStream(ps);
    const Bytes pngBytes(ps.Data().begin(), ps.Data().end());
    EXPECT_EQ(Job(Write("adobe.png", WithChunk(pngBytes, "iCCP", IccpChunk(adobe)))).bgr, ours.bgr);
    EXPECT_EQ(Job(Write("adobe.psd", Psd(w, h, bgr, adobe))).bgr, ours.bgr);
    // ColorProfiles=0: today's thumbnail.
    EXPECT_EQ(Job(tif, true, false).bgr, plain.bgr);
}

TEST_F(PhotoJob, ColordProfilesAgainstTificc)
{
    const std::string colord = "/usr/share/color/icc/colord/";
    if (!FileExists(kAdobe) || !HaveProgram("tificc")) GTEST_SKIP() << "needs colord-data and liblcms2-utils";
    const int w = 48, h = 32;
    const Bytes bgr = Gradient(w, h);
    const Rgb24 plain = Job(Write("plain.tif", Tiff(w, h, bgr, 0, {})));
    // Every RGB profile colord ships, against tificc reading the profile
    // embedded in the same file. Measured: identical for all of them.
    for (const char* name : {"AppleRGB",     "BestRGB",       "BetaRGB",    "Bluish",      "BruceRGB",
                             "CIE-RGB",      "ColorMatchRGB", "DonRGB4",    "ECI-RGBv1",   "ECI-RGBv2",
                             "EktaSpacePS5", "Gamma5000K",    "Gamma5500K", "Gamma6500K",  "NTSC-RGB",
                             "PAL-RGB",      "ProPhotoRGB",   "Rec709",     "SMPTE-C-RGB", "SwappedRedAndGreen",
                             "WideGamutRGB"}) {
        SCOPED_TRACE(name);
        const std::string tif = Write("p.tif", Tiff(w, h, bgr, 0, ReadFileBytes(colord + name + ".icc")));
        const RunResult r = Shell("tificc -t0 '" + tif + "' '" + (dir_ / "ref.tif") + "'");
        ASSERT_EQ(r.exitCode, 0) << r.err;
        TPicture ref;
        ref.LoadFile(dir_ / "ref.tif");
        EXPECT_LE(MaxDiff(Job(tif), BitmapToRgb24(ref.Bitmap())), 1);
    }
    // sRGB itself, and the named-colour lists (no conversion of pixels):
    // the thumbnail of the file without a profile.
    for (const char* name : {"sRGB", "Crayons", "x11-colors"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Job(Write("p.tif", Tiff(w, h, bgr, 0, ReadFileBytes(colord + name + ".icc")))).bgr, plain.bgr);
    }
}

TEST_F(PhotoJob, JpegProfilesSplitSrgbAndDamaged)
{
    if (!FileExists(kAdobe) || !FileExists(kSrgb)) GTEST_SKIP() << "needs colord-data";
    const Bytes adobe = ReadFileBytes(kAdobe);
    const int w = 48, h = 32;
    const Bytes bgr = Gradient(w, h);
    TBitmap b;
    b.Allocate(w, h, pe24Bit);
    for (int y = 0; y < h; ++y) std::memcpy(b.RowData(y), &bgr[size_t(y * w) * 3], size_t(w) * 3);
    TJPEGImage jpeg;
    jpeg.SetQuality(95);
    jpeg.CopyPicture(&b);
    TMemoryStream js;
    jpeg.SaveToStream(js);
    const Bytes plainBytes(js.Data().begin(), js.Data().end());
    const Rgb24 plain = Job(Write("plain.jpg", plainBytes));

    const Rgb24 whole = Job(Write("whole.jpg", WithSegments(plainBytes, IccSegments(adobe, 1))));
    EXPECT_GT(MaxDiff(whole, plain), 20);
    // In three pieces, stored 3, 1, 2: joined in order, the same thumbnail.
    auto pieces = IccSegments(adobe, 3);
    std::rotate(pieces.begin(), pieces.begin() + 2, pieces.end());
    EXPECT_EQ(Job(Write("split.jpg", WithSegments(plainBytes, pieces))).bgr, whole.bgr);

    // Today's thumbnail, byte for byte: an sRGB profile, ColorProfiles=0,
    // and every damaged profile.
    EXPECT_EQ(Job(Write("srgb.jpg", WithSegments(plainBytes, IccSegments(ReadFileBytes(kSrgb), 2)))).bgr, plain.bgr);
    EXPECT_EQ(Job(Write("whole.jpg", WithSegments(plainBytes, IccSegments(adobe, 1))), true, false).bgr, plain.bgr);
    struct Case {
        const char* what;
        std::vector<std::pair<uint8_t, Bytes>> segments;
    } cases[] = {
        {"piece missing", {IccSegments(adobe, 3)[0], IccSegments(adobe, 3)[2]}},
        {"no acsp",
         IccSegments(
             [&] {
                 Bytes a = adobe;
                 a[36] = 'X';
                 return a;
             }(),
             1)},
        {"cut short", IccSegments(Bytes(adobe.begin(), adobe.begin() + 400), 1)},
        {"tag data garbage",
         IccSegments(
             [&] {
                 Bytes a = adobe;
                 std::fill(a.begin() + 300, a.end(), 0xA5);
                 return a;
             }(),
             1)},
        {"tag types garbage",
         IccSegments(
             [&] {
                 Bytes a = adobe;
                 for (size_t i = 132; i + 12 <= 132 + 12 * 9; i += 12) std::memcpy(&a[i], "zzzz", 4);
                 return a;
             }(),
             1)},
        {"not a profile at all", IccSegments(Bytes(500, 0x41), 1)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Job(Write("bad.jpg", WithSegments(plainBytes, c.segments))).bgr, plain.bgr) << c.what;
}

TEST_F(PhotoJob, DamagedProfileContainersAreIgnored)
{
    if (!FileExists(kAdobe)) GTEST_SKIP() << "needs colord-data";
    const Bytes adobe = ReadFileBytes(kAdobe);
    const int w = 48, h = 32;
    const Bytes bgr = Gradient(w, h);
    TBitmap b;
    b.Allocate(w, h, pe24Bit);
    for (int y = 0; y < h; ++y) std::memcpy(b.RowData(y), &bgr[size_t(y * w) * 3], size_t(w) * 3);
    TPNGObject png;
    png.CopyPicture(&b);
    TMemoryStream ps;
    png.SaveToStream(ps);
    const Bytes pngBytes(ps.Data().begin(), ps.Data().end());
    const Rgb24 plainPng = Job(Write("plain.png", pngBytes));
    const Rgb24 plainTiff = Job(Write("plain.tif", Tiff(w, h, bgr, 0, {})));

    // The TIFF with the profile, its tag 34675 given another count or
    // offset (0: as it was).
    auto tiffTag = [&](uint32_t count, uint32_t offset) {
        Bytes t = Tiff(w, h, bgr, 0, adobe);
        for (size_t e = 10; e + 12 <= t.size(); e += 12)
            if (LoadU16LE(&t[e]) == 34675) {
                if (count) StoreU32LE(&t[e + 4], count);
                if (offset) StoreU32LE(&t[e + 8], offset);
                break;
            }
        return t;
    };
    Bytes cutDeflate = IccpChunk(adobe);
    cutDeflate.resize(cutDeflate.size() / 2);
    Bytes garbage = IccpChunk(adobe);
    std::fill(garbage.begin() + 20, garbage.end(), 0x5A);
    struct Case {
        const char* what;
        std::string name;
        Bytes file;
        const Rgb24& plain;
    } cases[] = {
        {"iCCP deflate cut short", "a.png", WithChunk(pngBytes, "iCCP", cutDeflate), plainPng},
        {"iCCP deflate garbage", "b.png", WithChunk(pngBytes, "iCCP", garbage), plainPng},
        {"iCCP without a name's end", "c.png", WithChunk(pngBytes, "iCCP", Bytes(40, 'A')), plainPng},
        {"tag 34675 past the file's end", "a.tif", tiffTag(0, 0xFFFFFF00u), plainTiff},
        {"tag 34675 of 4 GB", "b.tif", tiffTag(0xFFFFFFF0u, 0), plainTiff},
        {"tag 34675 cut to the header", "c.tif", tiffTag(200, 0), plainTiff},
    };
    for (const Case& c : cases) EXPECT_EQ(Job(Write(c.name, c.file)).bgr, c.plain.bgr) << c.what;
}

TEST_F(PhotoJob, GreyProfilesOnlyForGreyPictures)
{
    const std::string grey = "/usr/share/color/icc/Gray-CIE_L.icc";  // an L* curve, far from sRGB's
    if (!FileExists(grey) || !FileExists(kAdobe) || !HaveProgram("tificc") || !HaveProgram("convert"))
        GTEST_SKIP() << "needs icc-profiles-free, colord-data, liblcms2-utils and ImageMagick";
    // A grey picture with the profile, against tificc.
    const std::string tif = dir_ / "grey.tif";
    ASSERT_EQ(Shell("convert -size 48x32 gradient: -colorspace Gray -depth 8 -compress none -profile " + grey + " '" +
                    tif + "'")
                  .exitCode,
              0);
    const RunResult r = Shell("tificc -t0 '" + tif + "' '" + (dir_ / "ref.tif") + "'");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    TPicture ref;
    ref.LoadFile(dir_ / "ref.tif");
    const Rgb24 ours = Job(tif);
    // Measured: identical.
    EXPECT_LE(MaxDiff(ours, BitmapToRgb24(ref.Bitmap())), 1);
    EXPECT_GT(MaxDiff(ours, Job(tif, true, false)), 5);

    // A profile of another space than the picture's does not describe it:
    // a colour picture keeps its colours under a grey profile, and CMYK
    // under an RGB profile keeps the reader's own conversion.
    const int w = 48, h = 32;
    const Bytes bgr = Gradient(w, h);
    Bytes cmyk;
    for (size_t i = 0; i < bgr.size(); i += 3) cmyk.insert(cmyk.end(), {bgr[i], bgr[i + 1], bgr[i + 2], 40});
    EXPECT_EQ(Job(Write("rgb.tif", Tiff(w, h, bgr, 0, ReadFileBytes(grey)))).bgr,
              Job(Write("rgb0.tif", Tiff(w, h, bgr, 0, {}))).bgr);
    EXPECT_EQ(Job(Write("cmyk.tif", Tiff(w, h, cmyk, 0, ReadFileBytes(kAdobe), true))).bgr,
              Job(Write("cmyk0.tif", Tiff(w, h, cmyk, 0, {}, true))).bgr);
    EXPECT_EQ(Job(Write("cmyk.psd", Psd(w, h, cmyk, ReadFileBytes(kAdobe), true))).bgr,
              Job(Write("cmyk0.psd", Psd(w, h, cmyk, {}, true))).bgr);
}

TEST_F(PhotoJob, CmykJpegThroughItsProfile)
{
    if (!FileExists(kCmyk) || !HaveProgram("tificc") || !HaveProgram("convert"))
        GTEST_SKIP() << "needs libgs-common, liblcms2-utils and ImageMagick";
    const Bytes cmykProfile = ReadFileBytes(kCmyk);
    const int w = 48, h = 32;
    TBitmap b;
    b.Allocate(w, h, pe24Bit);
    const Bytes bgr = Gradient(w, h);
    for (int y = 0; y < h; ++y) std::memcpy(b.RowData(y), &bgr[size_t(y * w) * 3], size_t(w) * 3);
    TPNGObject png;
    png.CopyPicture(&b);
    png.SaveFile(dir_ / "g.png");
    // ImageMagick writes Adobe's inverted CMYK JPEG.
    ASSERT_EQ(
        Shell("convert '" + (dir_ / "g.png") + "' -colorspace CMYK -quality 95 '" + (dir_ / "c.jpg") + "'").exitCode,
        0);
    const Bytes plainBytes = ReadFileBytes(dir_ / "c.jpg");
    const std::string path = Write("cp.jpg", WithSegments(plainBytes, IccSegments(cmykProfile, 2)));
    const Rgb24 ours = Job(path);
    const Rgb24 plain = Job(Write("c.jpg", plainBytes));
    EXPECT_GT(MaxDiff(ours, plain), 10);
    EXPECT_EQ(Job(path, true, false).bgr, plain.bgr);

    // The CMYK samples libjpeg decodes, as a CMYK TIFF for tificc.
    TJPEGImage jpeg;
    jpeg.LoadFile(path);
    ASSERT_TRUE(jpeg.Cmyk());
    Bytes cmyk;
    jpeg.CmykConverter = [&](const uint8_t* row, uint8_t* out, int count, bool inverted) {
        for (int i = 0; i < count * 4; ++i) cmyk.push_back(inverted ? uint8_t(~row[i]) : row[i]);
        std::memset(out, 0, size_t(count) * 3);
    };
    jpeg.Bitmap();
    ASSERT_EQ(cmyk.size(), size_t(w * h * 4));
    const std::string tif = Write("c.tif", Tiff(w, h, cmyk, 0, {}, true));
    const RunResult r = Shell("tificc -t0 -i" + kCmyk + " '" + tif + "' '" + (dir_ / "ref.tif") + "'");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    TPicture ref;
    ref.LoadFile(dir_ / "ref.tif");
    const Rgb24 expected = BitmapToRgb24(ref.Bitmap());
    // Measured: identical to tificc here; one step is allowed for other
    // builds of lcms (its precalculated 8-bit tables against tificc's).
    EXPECT_LE(MaxDiff(ours, expected), 1);

    // The same samples in a Photoshop CMYK file (resource 1039) and a CMYK
    // TIFF (tag 34675) with the profile; without it, or with
    // ColorProfiles=0, the reader's own conversion as before.
    const struct {
        const char *name, *plainName;
        Bytes withProfile, without;
    } files[] = {
        {"c.psd", "p.psd", Psd(w, h, cmyk, cmykProfile, true), Psd(w, h, cmyk, {}, true)},
        {"c16.psd", "p16.psd", Psd(w, h, cmyk, cmykProfile, true, 16), Psd(w, h, cmyk, {}, true, 16)},
        {"cp.tif", "p.tif", Tiff(w, h, cmyk, 0, cmykProfile, true), Tiff(w, h, cmyk, 0, {}, true)},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        const std::string withProfile = Write(f.name, f.withProfile);
        EXPECT_LE(MaxDiff(Job(withProfile), expected), 1);
        const Rgb24 plainFile = Job(Write(f.plainName, f.without));
        EXPECT_GT(MaxDiff(plainFile, expected), 10);
        EXPECT_EQ(Job(withProfile, true, false).bgr, plainFile.bgr);
    }
}

TEST_F(PhotoJob, CmykTiffLayoutsThroughItsProfile)
{
    if (!FileExists(kCmyk) || !HaveProgram("tificc") || !HaveProgram("tiffcp"))
        GTEST_SKIP() << "needs libgs-common, liblcms2-utils and libtiff-tools";
    // Big enough for the strips to be decoded on two threads.
    const int w = 1024, h = 1040;
    Bytes cmyk(size_t(w) * size_t(h) * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &cmyk[(size_t(y) * size_t(w) + size_t(x)) * 4];
            p[0] = uint8_t(x / 4), p[1] = uint8_t(y / 4), p[2] = uint8_t((x + y) / 8), p[3] = uint8_t(x ^ y);
        }
    const std::string chunky = Write("chunky.tif", Tiff(w, h, cmyk, 0, ReadFileBytes(kCmyk), true));
    const RunResult r = Shell("tificc -t0 -i" + kCmyk + " '" + chunky + "' '" + (dir_ / "ref.tif") + "'");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    TPicture ref;
    ref.LoadFile(dir_ / "ref.tif");
    const Rgb24 expected = BitmapToRgb24(ref.Bitmap());
    // Strips on two threads, planes, tiles, and the samples widened to 16
    // bits in both byte orders (which reduce to the same 8-bit samples):
    // every row goes through the profile.
    const std::string wide = dir_ / "wide.tif";
    const bool haveWide = HaveProgram("convert") &&
        Shell("convert '" + chunky + "' -depth 16 -compress none '" + wide + "'").exitCode == 0;
    const struct {
        const std::string& from;
        const char* options;
    } layouts[] = {{chunky, ""},
                   {chunky, "-c lzw -r 16"},
                   {chunky, "-p separate"},
                   {chunky, "-c zip -t -w 64 -l 64"},
                   {wide, "-L -c lzw -r 8"},
                   {wide, "-B -c zip -t -w 64 -l 64"}};
    for (const auto& l : layouts) {
        if (&l.from == &wide && !haveWide) continue;
        SCOPED_TRACE(l.from + " " + l.options);
        const std::string path = dir_ / "layout.tif";
        ASSERT_EQ(Shell(std::string("tiffcp ") + l.options + " '" + l.from + "' '" + path + "'").exitCode, 0);
        // Measured: identical to tificc; one step allowed, as above.
        EXPECT_LE(MaxDiff(Job(path), expected), 1);
    }
}
