// Metafile pictures: header checks and sizes, drawings exported by
// LibreOffice compared with its own PNG export, and hostile records.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "base/byteorder.h"
#include "base/exceptions.h"
#include "base/streams.h"
#include "codecs/png/pngimage.h"
#include "metafile/module.h"
#include "metafile/player.h"
#include "picture/bitmap.h"
#include "picture/metafile.h"
#include "platform/module.h"
#include "testsupport.h"

using namespace testing_support;

namespace {

// These tests link the player (tests/CMakeLists.txt); the pictures use that
// copy rather than opening the module.
[[maybe_unused]] const bool kPlayerLinked = (ProvideLinkedModule(kMetafileModule, MetafilePlayerTable()), true);

std::string Fixture(const std::string& name)
{
    return SourceDir() + "/tests/metafile/fixtures/" + name;
}

// ----------------------------------------------------------- byte builders

struct Bytes {
    std::vector<uint8_t> d;
    Bytes& u8(uint8_t v)
    {
        d.push_back(v);
        return *this;
    }
    Bytes& u16(uint16_t v) { return u8(uint8_t(v)).u8(uint8_t(v >> 8)); }
    Bytes& u32(uint32_t v) { return u16(uint16_t(v)).u16(uint16_t(v >> 16)); }
    Bytes& i16(int v) { return u16(uint16_t(int16_t(v))); }
    Bytes& i32(int32_t v) { return u32(uint32_t(v)); }
    Bytes& add(const Bytes& b)
    {
        d.insert(d.end(), b.d.begin(), b.d.end());
        return *this;
    }
};

// A placeable header with a correct checksum (unless broken).
Bytes Placeable(int left, int top, int right, int bottom, int inch, bool breakSum = false)
{
    Bytes b;
    b.u32(0x9AC6CDD7).u16(0).i16(left).i16(top).i16(right).i16(bottom).u16(uint16_t(inch)).u32(0);
    uint16_t sum = 0;
    for (int i = 0; i < 10; ++i) sum ^= LoadU16LE(b.d.data() + 2 * i);
    return b.u16(breakSum ? uint16_t(sum ^ 1) : sum);
}

// A WMF record: size in words, function, parameter words.
Bytes WmfRecord(uint16_t fn, std::initializer_list<int> params)
{
    Bytes b;
    b.u32(uint32_t(3 + params.size())).u16(fn);
    for (int p : params) b.i16(p);
    return b;
}

// The 18-byte WMF header, then the records and the end record.
Bytes Wmf(const std::vector<Bytes>& records, uint16_t objects = 4)
{
    Bytes body;
    for (const Bytes& r : records) body.add(r);
    body.add(WmfRecord(0, {}));
    Bytes h;
    h.u16(1).u16(9).u16(0x300).u32(uint32_t(9 + body.d.size() / 2)).u16(objects).u32(16).u16(0);
    return h.add(body);
}

// An EMF record: type, size, the 32-bit values.
Bytes EmfRecord(uint32_t type, std::initializer_list<int32_t> values)
{
    Bytes b;
    b.u32(type).u32(uint32_t(8 + 4 * values.size()));
    for (int32_t v : values) b.i32(v);
    return b;
}

// An enhanced metafile: a 108-byte header with the frame (0.01 mm) and a
// 96-pixel-per-inch reference device, the records, the end record.
Bytes Emf(int fl, int ft, int fr, int fb, const std::vector<Bytes>& records, uint16_t handles = 8)
{
    Bytes body;
    for (const Bytes& r : records) body.add(r);
    body.add(EmfRecord(14, {0, 16, 20}));
    Bytes h;
    h.u32(1).u32(108).i32(0).i32(0).i32(0).i32(0);  // type, size, bounds
    h.i32(fl).i32(ft).i32(fr).i32(fb);  // frame
    h.u32(0x464D4520).u32(0x10000).u32(uint32_t(108 + body.d.size())).u32(uint32_t(2 + records.size()));
    h.u16(handles).u16(0).u32(0).u32(0).u32(0);  // handles, reserved, description, palette entries
    h.i32(1920).i32(1440).i32(508).i32(381);  // device pixels, millimetres
    h.u32(0).u32(0).u32(0).i32(508000).i32(381000);
    return h.add(body);
}

std::unique_ptr<TMetafile> Load(const std::vector<uint8_t>& bytes)
{
    TMemoryStream s(bytes.data(), bytes.size());
    auto m = std::make_unique<TMetafile>();
    m->LoadFromStream(s);
    return m;
}

void ExpectInvalid(const std::vector<uint8_t>& bytes)
{
    try {
        Load(bytes);
        ADD_FAILURE() << "loaded";
    } catch (const EInvalidGraphic& e) {
        EXPECT_STREQ(e.what(), "Metafile is not valid");
    }
}

// Draws the metafile onto a white 24-bit bitmap of its own size, as the job
// does.
void Render(TMetafile& m, TBitmap& bmp, int w = 0, int h = 0)
{
    bmp.SetPixelEncoding(pe24Bit);
    bmp.SetSize(w ? w : m.Width(), h ? h : m.Height());
    bmp.Canvas().StretchDraw({0, 0, bmp.Width(), bmp.Height()}, &m);
}

TColor Pixel(TBitmap& b, int x, int y)
{
    return b.Canvas().Pixels(x, y);
}

int ColourDistance(TColor a, TColor b)
{
    return std::max({std::abs(GetRValue(a) - GetRValue(b)), std::abs(GetGValue(a) - GetGValue(b)),
                     std::abs(GetBValue(a) - GetBValue(b))});
}

}  // namespace

// --------------------------------------------------------- headers and sizes

TEST(Metafile, PlaceableSizeAt96PixelsPerInch)
{
    // 1000 × 500 units at 1000 units per inch: 96 × 48 pixels.
    auto m = Load(Placeable(0, 0, 1000, 500, 1000).add(Wmf({})).d);
    EXPECT_EQ(m->Width(), 96);
    EXPECT_EQ(m->Height(), 48);
    EXPECT_FALSE(m->Enhanced());
    EXPECT_TRUE(m->Transparent());
    ASSERT_NE(m->Image(), nullptr);
    EXPECT_EQ(m->Image()->FrameWidth, 2540);
    EXPECT_EQ(m->Image()->FrameHeight, 1270);
    EXPECT_EQ(m->Image()->Inch, 1000);

    // Units per inch 0 counts as 96: 96 × 48 units are 96 × 48 pixels.
    auto z = Load(Placeable(10, 20, 106, 68, 0).add(Wmf({})).d);
    EXPECT_EQ(z->Width(), 96);
    EXPECT_EQ(z->Height(), 48);
}

TEST(Metafile, EnhancedSizeFromFrame)
{
    // A frame of 50.8 × 25.4 mm is 192 × 96 pixels at 96 pixels per inch.
    auto m = Load(Emf(100, 200, 5180, 2740, {}).d);
    EXPECT_TRUE(m->Enhanced());
    EXPECT_EQ(m->Width(), 192);
    EXPECT_EQ(m->Height(), 96);
    EXPECT_EQ(m->Image()->Inch, 0);
}

TEST(Metafile, SavesTheBytesItRead)
{
    for (const char* name : {"shapes.wmf", "shapes.emf"}) {
        std::vector<uint8_t> bytes = ReadFileBytes(Fixture(name));
        auto m = Load(bytes);
        TMemoryStream out;
        m->SaveToStream(out);
        EXPECT_EQ(out.Data(), bytes) << name;
    }
}

TEST(Metafile, HeadersRefused)
{
    Bytes wmf = Wmf({});
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    Bytes badWmfHeader = Placeable(0, 0, 100, 100, 96);
    badWmfHeader.u16(1).u16(8).u16(0x300).u32(9).u16(0).u32(0).u16(0);
    Bytes emfNoDevice = Emf(0, 0, 1000, 1000, {});
    std::memset(emfNoDevice.d.data() + 72, 0, 16);
    Bytes emfShortTotal = Emf(0, 0, 1000, 1000, {});
    StoreU32LE(emfShortTotal.d.data() + 48, 90);
    const Case cases[] = {
        {"a Windows metafile without the placeable header", wmf.d},
        {"wrong key",
         [&] {
             Bytes b = Placeable(0, 0, 100, 100, 96);
             b.d[0] ^= 1;
             return b.add(wmf).d;
         }()},
        {"wrong checksum", Placeable(0, 0, 100, 100, 96, true).add(wmf).d},
        {"records without a metafile header",
         Placeable(0, 0, 100, 100, 96).add(Bytes().u32(0).u32(0).u32(0).u32(0).u16(0)).d},
        {"bad metafile header size", badWmfHeader.d},
        {"zero width", Placeable(50, 0, 50, 100, 96).add(wmf).d},
        {"negative height", Placeable(0, 100, 100, 0, 96).add(wmf).d},
        {"above 16384 pixels", Placeable(-32000, 0, 32000, 100, 96).add(wmf).d},
        {"enhanced, empty frame", Emf(0, 0, 0, 1000, {}).d},
        {"enhanced, frame above 16384 pixels", Emf(0, 0, 500000, 1000, {}).d},
        {"enhanced, no reference device", emfNoDevice.d},
        {"enhanced, total below the header", emfShortTotal.d},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectInvalid(c.bytes);
    }
}

TEST(Metafile, ShortStreamsAreReadErrors)
{
    // An enhanced metafile whose total size runs past the end of the file,
    // and a placeable header cut short.
    Bytes emf = Emf(0, 0, 1000, 1000, {});
    StoreU32LE(emf.d.data() + 48, uint32_t(emf.d.size() + 4));
    EXPECT_THROW(Load(emf.d), EReadError);
    std::vector<uint8_t> cut = Placeable(0, 0, 100, 100, 96).d;
    cut.resize(10);
    EXPECT_THROW(Load(cut), EReadError);
}

TEST(Metafile, WindowsMetafilesCutShortAreRefused)
{
    // A placeable file cut anywhere after its headers and before the end of
    // its end-of-file record: inside a record, inside a record's own fields,
    // or between two records (the header counts more words than there are).
    std::vector<uint8_t> bytes = ReadFileBytes(Fixture("bitmap.wmf"));
    ASSERT_EQ(LoadU16LE(bytes.data() + bytes.size() - 2), 0);  // ends with its end-of-file record
    for (size_t n = 22 + 18; n < bytes.size(); ++n) {
        SCOPED_TRACE(n);
        ExpectInvalid(std::vector<uint8_t>(bytes.begin(), bytes.begin() + n));
    }
}

// -------------------------------------------------- drawings by LibreOffice

namespace {
void LoadPng(const std::string& path, TBitmap& bmp)
{
    TPNGObject png;
    png.LoadFile(path);
    bmp.SetPixelEncoding(pe24Bit);
    bmp.SetSize(png.Width(), png.Height());
    bmp.Canvas().DrawPicture(0, 0, &png);
}

double Psnr(TBitmap& a, TBitmap& b)
{
    Rgb24 x = BitmapToRgb24(a), y = BitmapToRgb24(b);
    double se = 0;
    for (size_t i = 0; i < x.bgr.size(); ++i) {
        double d = double(x.bgr[i]) - double(y.bgr[i]);
        se += d * d;
    }
    double mse = se / double(x.bgr.size());
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The drawings' background rectangle.
constexpr TColor kBackground = RGBColor(0xff, 0xf4, 0xe0);
struct Drawing {
    const char* name;
    std::vector<TColor> colours;  // the fill colours of its shapes
};
const Drawing kDrawings[] = {
    {"shapes",
     {RGBColor(0xe0, 0x30, 0x30), RGBColor(0x30, 0x60, 0xe0), RGBColor(0x30, 0xb0, 0x40), RGBColor(0xf0, 0xc0, 0x20),
      RGBColor(0xa0, 0x00, 0xa0), kBackground}},
    {"text", {RGBColor(0xc0, 0xe0, 0xff), kBackground}},
    {"bitmap",
     {RGBColor(0xff, 0, 0), RGBColor(0, 0xc0, 0), RGBColor(0, 0, 0xff), RGBColor(0xff, 0xff, 0), kBackground}},
};
// The exporter's rendering and ours differ in anti-aliasing, in the fonts'
// hinting, in smoothing an enlarged bitmap and by about a pixel at the
// frame's edge (19 to 31 dB here); a drawing that lost a shape, a colour or
// its place falls far below this (under 11 dB when the frame was mapped
// wrongly).
constexpr double kMinPsnr = 18.0;

// Whether the 7 × 7 pixels around (x, y) have one colour.
bool Flat(TBitmap& b, int x, int y)
{
    TColor c = Pixel(b, x, y);
    for (int dy = -3; dy <= 3; ++dy)
        for (int dx = -3; dx <= 3; ++dx)
            if (Pixel(b, x + dx, y + dy) != c) return false;
    return true;
}
}  // namespace

TEST(Metafile, DrawingsMatchTheExportersRendering)
{
    for (const Drawing& d : kDrawings) {
        for (const char* ext : {".wmf", ".emf"}) {
            std::string name = std::string(d.name) + ext;
            SCOPED_TRACE(name);
            TBitmap reference;
            LoadPng(Fixture(name + ".png"), reference);
            TMetafile m;
            m.LoadFile(Fixture(name));
            TBitmap ours;
            Render(m, ours, reference.Width(), reference.Height());

            // Inside every flat area of the reference (the inside of a shape)
            // our colour is the same.
            int inside = 0, same = 0;
            for (int y = 3; y < reference.Height() - 3; y += 2)
                for (int x = 3; x < reference.Width() - 3; x += 2)
                    if (Flat(reference, x, y)) {
                        ++inside;
                        same += ColourDistance(Pixel(ours, x, y), Pixel(reference, x, y)) <= 8;
                    }
            ASSERT_GT(inside, 1000);
            EXPECT_GE(double(same) / inside, 0.98) << same << " of " << inside;
            // Every shape's colour is there.
            for (TColor c : d.colours) {
                int found = 0;
                for (int y = 0; y < ours.Height(); y += 2)
                    for (int x = 0; x < ours.Width(); x += 2) found += ColourDistance(Pixel(ours, x, y), c) <= 8;
                EXPECT_GT(found, 50) << std::hex << c;
            }
            double psnr = Psnr(ours, reference);
            EXPECT_GT(psnr, kMinPsnr);
            RecordProperty(name, std::to_string(psnr));
        }
    }
}

// ----------------------------------------------------- records, byte by byte

namespace {
// A 96 × 96 pixel frame (25.4 mm) on the 96-pixel-per-inch reference
// device, so that logical units are pixels until a record maps them.
constexpr int kFrame = 2540;
constexpr int32_t kRed = 0x0000FF, kBlue = 0xFF0000;  // records' 0x00BBGGRR
constexpr uint32_t kStock = 0x80000000;

int32_t FloatBits(float f)
{
    int32_t v;
    std::memcpy(&v, &f, 4);
    return v;
}

Bytes Brush(int ih, int32_t colour)
{
    return EmfRecord(39, {ih, 0, colour, 0});
}
Bytes Select(uint32_t ih)
{
    return EmfRecord(37, {int32_t(ih)});
}
Bytes Rect(int l, int t, int r, int b)
{
    return EmfRecord(43, {l, t, r, b});
}
Bytes NullPen()
{
    return Select(kStock | 8);
}
// A red rectangle over the whole frame, drawn after the records under test
// to show that playing went on.
std::vector<Bytes> RedFrame()
{
    return {Brush(1, kRed), Select(1), NullPen(), Rect(-10, -10, 110, 110)};
}

void RenderBytes(const std::vector<uint8_t>& bytes, TBitmap& out)
{
    auto m = Load(bytes);
    Render(*m, out);
}

std::vector<Bytes> Concat(std::vector<Bytes> a, const std::vector<Bytes>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

int CountNonWhite(TBitmap& b, int x0, int y0, int x1, int y1)
{
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) n += Pixel(b, x, y) != clWhite;
    return n;
}

// An EMR_EXTTEXTOUTW record of ASCII text at (x, y), no advances.
Bytes TextW(int x, int y, const std::string& text)
{
    Bytes b;
    uint32_t n = uint32_t(text.size()), off = 76, size = uint32_t(off + ((2 * n + 3) & ~3u));
    b.u32(84).u32(size).i32(0).i32(0).i32(-1).i32(-1).u32(1).i32(FloatBits(1)).i32(FloatBits(1));
    b.i32(x).i32(y).u32(n).u32(off).u32(0).i32(0).i32(0).i32(0).i32(0).u32(0);
    for (char c : text) b.u16(uint8_t(c));
    while (b.d.size() < size) b.u8(0);
    return b;
}

// An EMR_EXTCREATEFONTINDIRECTW record: height, weight, face.
Bytes FontW(int ih, int height, int weight, const std::string& face)
{
    Bytes b;
    b.u32(82).u32(8 + 4 + 92).i32(ih).i32(height).i32(0).i32(0).i32(0).i32(weight);
    b.u32(0).u32(0);  // italic, underline, strike-out, charset; precisions, quality, pitch
    for (size_t i = 0; i < 32; ++i) b.u16(i < face.size() ? uint8_t(face[i]) : 0);
    return b;
}

// An EMR_STRETCHDIBITS record of a 2 × 2 24-bit bitmap (bottom-up: blue,
// white; red, green) onto (x, y, w, h).
Bytes StretchDib(int x, int y, int w, int h, int32_t claimedWidth = 2, int32_t claimedHeight = 2)
{
    Bytes info;
    info.u32(40).i32(claimedWidth).i32(claimedHeight).u16(1).u16(24).u32(0).u32(16).i32(0).i32(0).u32(0).u32(0);
    Bytes bits;
    bits.u8(0xFF).u8(0).u8(0).u8(0xFF).u8(0xFF).u8(0xFF).u16(0);  // bottom row: blue, white
    bits.u8(0).u8(0).u8(0xFF).u8(0).u8(0xFF).u8(0).u16(0);  // top row: red, green
    Bytes b;
    uint32_t offBmi = 80, offBits = offBmi + 40;
    b.u32(81).u32(offBits + uint32_t(bits.d.size())).i32(0).i32(0).i32(-1).i32(-1);
    b.i32(x).i32(y).i32(0).i32(0).i32(2).i32(2).u32(offBmi).u32(40).u32(offBits).u32(uint32_t(bits.d.size()));
    b.u32(0).u32(0x00CC0020).i32(w).i32(h);
    return b.add(info).add(bits);
}
}  // namespace

TEST(MetafilePlayer, EnhancedRecordsDrawThroughTheDeviceState)
{
    struct Case {
        const char* what;
        std::vector<Bytes> records;
        std::vector<std::pair<int, int>> red, white;
    };
    const Case cases[] = {
        {"filled rectangle", {Brush(1, kRed), Select(1), NullPen(), Rect(10, 10, 50, 50)}, {{30, 30}}, {{70, 70}}},
        {"stock black brush is not red", {Select(kStock | 4), NullPen(), Rect(0, 0, 96, 96)}, {}, {}},
        {"intersected clip", Concat({EmfRecord(30, {0, 0, 48, 96})}, RedFrame()), {{20, 50}}, {{80, 50}}},
        {"excluded clip", Concat({EmfRecord(29, {0, 0, 48, 96})}, RedFrame()), {{80, 50}}, {{20, 50}}},
        {"restore drops the clip",
         Concat({EmfRecord(33, {}), EmfRecord(30, {0, 0, 48, 96}), EmfRecord(34, {-1})}, RedFrame()),
         {{20, 50}, {80, 50}},
         {}},
        {"path filled only when asked",
         {Brush(1, kRed), Select(1), NullPen(), EmfRecord(59, {}), Rect(10, 10, 50, 50), EmfRecord(60, {}),
          EmfRecord(62, {0, 0, 96, 96})},
         {{30, 30}},
         {{70, 70}}},
        {"open path draws nothing",
         {Brush(1, kRed), Select(1), NullPen(), EmfRecord(59, {}), Rect(10, 10, 50, 50), EmfRecord(60, {})},
         {},
         {{30, 30}}},
        {"clip path",
         Concat({EmfRecord(59, {}), Rect(0, 0, 48, 96), EmfRecord(60, {}), EmfRecord(67, {5})}, RedFrame()),
         {{20, 50}},
         {{80, 50}}},
        {"anisotropic mapping",
         {EmfRecord(17, {8}), EmfRecord(9, {10, 10}), EmfRecord(11, {96, 96}), Brush(1, kRed), Select(1), NullPen(),
          Rect(0, 0, 5, 10)},
         {{20, 50}},
         {{80, 50}}},
        {"world transform",
         {EmfRecord(35, {FloatBits(0.5f), 0, 0, FloatBits(1), FloatBits(48), 0}), Brush(1, kRed), Select(1), NullPen(),
          Rect(0, 0, 96, 96)},
         {{80, 50}},
         {{20, 50}}},
        {"no-op drawing mode", Concat({EmfRecord(20, {11})}, RedFrame()), {}, {{48, 48}}},
        {"bitmap", {StretchDib(0, 0, 96, 96)}, {{20, 20}}, {{70, 70}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TBitmap b;
        RenderBytes(Emf(0, 0, kFrame, kFrame, c.records).d, b);
        ASSERT_EQ(b.Width(), 96);
        for (auto [x, y] : c.red) EXPECT_EQ(Pixel(b, x, y), RGBColor(255, 0, 0)) << x << "," << y;
        for (auto [x, y] : c.white) EXPECT_EQ(Pixel(b, x, y), clWhite) << x << "," << y;
    }
}

TEST(MetafilePlayer, BitmapsPensAndText)
{
    TBitmap b;
    RenderBytes(Emf(0, 0, kFrame, kFrame, {StretchDib(0, 0, 96, 96)}).d, b);
    EXPECT_EQ(Pixel(b, 20, 20), RGBColor(255, 0, 0));
    EXPECT_EQ(Pixel(b, 70, 20), RGBColor(0, 255, 0));
    EXPECT_EQ(Pixel(b, 20, 70), RGBColor(0, 0, 255));
    EXPECT_EQ(Pixel(b, 70, 70), clWhite);

    // A 10-unit blue pen around a hollow square: the edge is blue, the
    // inside stays white.
    TBitmap p;
    RenderBytes(Emf(0, 0, kFrame, kFrame,
                    {EmfRecord(38, {2, 0, 10, 0, kBlue}), Select(2), Select(kStock | 5), Rect(20, 20, 76, 76)})
                    .d,
                p);
    EXPECT_EQ(Pixel(p, 20, 48), RGBColor(0, 0, 255));
    EXPECT_EQ(Pixel(p, 48, 48), clWhite);

    // Text: ink below and right of the reference point (top-left alignment),
    // none above it.
    TBitmap t;
    RenderBytes(Emf(0, 0, kFrame, kFrame,
                    {FontW(3, -20, 700, "DejaVu Sans"), Select(3), EmfRecord(18, {1}), TextW(10, 40, "Hello")})
                    .d,
                t);
    EXPECT_GT(CountNonWhite(t, 10, 40, 96, 62), 40);
    EXPECT_EQ(CountNonWhite(t, 0, 0, 96, 38), 0);
}

TEST(MetafilePlayer, WindowsRecordsMapTheWindowOntoTheFrame)
{
    // A placeable picture of 200 × 100 units at 200 units per inch (96 × 48
    // pixels); the records move the window to (100, 0) and fill its left half.
    Bytes wmf =
        Wmf({WmfRecord(0x020B, {0, 100}), WmfRecord(0x02FC, {0, 0x00FF, 0, 0}), WmfRecord(0x012D, {0}),
             WmfRecord(0x02FA, {5, 0, 0, 0, 0}), WmfRecord(0x012D, {1}), WmfRecord(0x041B, {100, 200, 0, 100})});
    TBitmap b;
    RenderBytes(Placeable(0, 0, 200, 100, 200).add(wmf).d, b);
    ASSERT_EQ(b.Width(), 96);
    ASSERT_EQ(b.Height(), 48);
    EXPECT_EQ(Pixel(b, 20, 24), RGBColor(255, 0, 0));
    EXPECT_EQ(Pixel(b, 70, 24), clWhite);
}

TEST(MetafilePlayer, HostileEnhancedRecordsAreSkipped)
{
    Bytes hugeText;
    hugeText.u32(84).u32(76).i32(0).i32(0).i32(0).i32(0).u32(1).u32(0).u32(0);
    hugeText.i32(0).i32(0).u32(0x7FFFFFFF).u32(0x7FFFFF00).u32(6).i32(0).i32(0).i32(50).i32(50).u32(0x7FFFFFF0);
    Bytes badRegion;
    badRegion.u32(75).u32(16 + 32).u32(32).u32(5).u32(32).u32(1).u32(0x10000000).u32(0).i32(0).i32(0).i32(1).i32(1);
    std::vector<Bytes> deepSaves(5000, EmfRecord(33, {}));
    const float inf = INFINITY;
    struct Case {
        const char* what;
        std::vector<Bytes> records;
    };
    const Case cases[] = {
        {"polygon count beyond the record", {EmfRecord(3, {0, 0, 0, 0, 0x40000000, 1, 1})}},
        {"poly-polygon counts beyond the record", {EmfRecord(8, {0, 0, 0, 0, 0x10000000, 3, 3, 0, 0})}},
        {"poly-polygon counts above the total", {EmfRecord(8, {0, 0, 0, 0, 1, 1, 1000, 0, 0})}},
        {"object indices outside the table",
         {Select(0x7FFFFFFF), EmfRecord(38, {65535, 0, 1, 0, 0}), EmfRecord(40, {-5}), Select(kStock | 0x7FFFFFF)}},
        {"text past its record", {hugeText}},
        {"huge coordinates", {Brush(2, kBlue), Select(2), Rect(INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX)}},
        {"huge font", {FontW(3, INT32_MIN + 1, 400, "DejaVu Sans"), Select(3), TextW(0, 0, "W")}},
        {"huge pen", {EmfRecord(38, {2, 0, INT32_MAX, 0, 0}), Select(2), EmfRecord(54, {90, 90})}},
        {"bitmap claiming more pixels than its bits", {StretchDib(0, 0, 96, 96, 30000, 30000)}},
        {"restore beyond the saves", {EmfRecord(34, {-1000}), EmfRecord(34, {1000})}},
        {"infinite world transform",
         {EmfRecord(35, {FloatBits(inf), 0, 0, FloatBits(-inf), FloatBits(NAN), 0}), Rect(0, 0, 10, 10),
          EmfRecord(35, {FloatBits(1), 0, 0, FloatBits(1), 0, 0})}},
        {"deep saves", deepSaves},
        {"region count beyond the record", {badRegion}},
        {"degenerate arcs", {EmfRecord(45, {5, 5, 5, 5, 0, 0, 0, 0}), EmfRecord(41, {0, 0, -1, 0, FloatBits(inf)})}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TBitmap b;
        RenderBytes(Emf(0, 0, kFrame, kFrame, Concat(c.records, RedFrame()), 4).d, b);
        EXPECT_EQ(Pixel(b, 48, 48), RGBColor(255, 0, 0));
    }

    // A record whose size runs past the end, or is below the 8 bytes of its
    // own fields, ends playing.
    for (uint32_t size : {0u, 4u, 0x7FFFFFF0u}) {
        Bytes bad;
        bad.u32(43).u32(size).i32(0).i32(0).i32(96).i32(96);
        TBitmap b;
        RenderBytes(Emf(0, 0, kFrame, kFrame, Concat({bad}, RedFrame())).d, b);
        EXPECT_EQ(Pixel(b, 48, 48), clWhite) << size;
    }
}

TEST(MetafilePlayer, HostileWindowsRecordsAreSkipped)
{
    auto redFrame = [] {
        return std::vector<Bytes> {WmfRecord(0x01F0, {0}),
                                   WmfRecord(0x01F0, {1}),
                                   WmfRecord(0x02FC, {0, 0x00FF, 0, 0}),
                                   WmfRecord(0x012D, {0}),
                                   WmfRecord(0x02FA, {5, 0, 0, 0, 0}),
                                   WmfRecord(0x012D, {1}),
                                   WmfRecord(0x041B, {200, 200, -10, -10})};
    };
    std::vector<Bytes> manyObjects(100, WmfRecord(0x02FC, {0, 0, 0, 0}));
    const std::vector<Bytes> cases[] = {
        {WmfRecord(0x0324, {30000, 1, 1})},
        {WmfRecord(0x0538, {1000, 5, 5})},
        {WmfRecord(0x0538, {1, 30000, 0, 0})},
        {WmfRecord(0x0A32, {0, 0, 30000, 6, 0, 0, 1, 1})},
        {WmfRecord(0x0521, {-5, 0, 0})},
        {WmfRecord(0x012D, {40000}), WmfRecord(0x01F0, {40000}), WmfRecord(0x012C, {9})},
        {WmfRecord(0x0F43, {0x20, 0xCC, 0, 2, 2, 0, 0, 96, 96, 0, 0, 40, 0, 30000, 0, 30000, 0, 1, 24})},
        {WmfRecord(0x06FF, {0, 6, 0, 0, 40, 1000, 0, 0, 0, 1, 1, 30000, 0, 1})},
        {WmfRecord(0x0127, {-1000}), WmfRecord(0x0127, {1000})},
        manyObjects,
    };
    int i = 0;
    for (const auto& records : cases) {
        SCOPED_TRACE(i++);
        TBitmap b;
        RenderBytes(Placeable(0, 0, 100, 100, 96).add(Wmf(Concat(records, redFrame()), 2)).d, b);
        EXPECT_EQ(Pixel(b, 48, 48), RGBColor(255, 0, 0));
    }
}

TEST(MetafilePlayer, WindowsMetafilesWithoutTheirEndStillPlay)
{
    // Records that are whole but have no end-of-file record after them, or
    // stop at a broken record, or have bytes after the end record: played as
    // far as they go.
    auto redSquare = [] {
        return std::vector<Bytes> {WmfRecord(0x02FC, {0, 0x00FF, 0, 0}), WmfRecord(0x012D, {0}),
                                   WmfRecord(0x02FA, {5, 0, 0, 0, 0}), WmfRecord(0x012D, {1}),
                                   WmfRecord(0x041B, {100, 100, 0, 0})};
    };
    auto withoutEnd = [&](const Bytes& tail) {
        Bytes w = Wmf(redSquare());
        w.d.resize(w.d.size() - 6);
        w.add(tail);
        StoreU32LE(w.d.data() + 6, uint32_t(w.d.size() / 2));
        return Placeable(0, 0, 100, 100, 96).add(w).d;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"no end record", withoutEnd(Bytes())},
        {"a record of no size instead of the end", withoutEnd(Bytes().u32(0).u16(0x041B).u32(0))},
        {"bytes after the end record", Placeable(0, 0, 100, 100, 96).add(Wmf(redSquare())).u32(0xFFFFFFFF).d},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TBitmap b;
        RenderBytes(c.bytes, b);
        EXPECT_EQ(Pixel(b, 48, 48), RGBColor(255, 0, 0));
    }
}

namespace {
TColor At(const Rgb24& im, int x, int y)
{
    const uint8_t* p = im.bgr.data() + (size_t(y) * size_t(im.width) + size_t(x)) * 3;
    return RGBColor(p[2], p[1], p[0]);
}

// Whether the 7 × 7 pixels around (x, y) have one colour.
bool Flat(const Rgb24& im, int x, int y)
{
    TColor c = At(im, x, y);
    for (int dy = -3; dy <= 3; ++dy)
        for (int dx = -3; dx <= 3; ++dx)
            if (At(im, x + dx, y + dy) != c) return false;
    return true;
}

// The bounding box of the pixels near colour c.
struct Box {
    int x0 = INT32_MAX, y0 = INT32_MAX, x1 = -1, y1 = -1;
};
Box BoxOf(const Rgb24& im, TColor c)
{
    Box b;
    for (int y = 0; y < im.height; ++y)
        for (int x = 0; x < im.width; ++x)
            if (ColourDistance(At(im, x, y), c) <= 8)
                b.x0 = std::min(b.x0, x), b.y0 = std::min(b.y0, y), b.x1 = std::max(b.x1, x), b.y1 = std::max(b.y1, y);
    return b;
}
}  // namespace

TEST(Metafile, WindowsMetafilesMatchImageMagick)
{
    // ImageMagick reads WMF only with its WMF coder (libwmf).
    RunResult formats = Shell("convert -list format 2>/dev/null | grep -qE '^ *WMF\\*? +WMF'");
    if (!HaveProgram("convert") || formats.exitCode != 0) GTEST_SKIP() << "ImageMagick without a WMF reader";
    // libwmf places the picture with a margin of its own and at its own
    // scale, and smooths edges and enlarged bitmaps differently; what both
    // must agree on is which colour lies where inside the picture. The
    // drawings' background rectangle, found in each rendering, gives the
    // frame; inside every flat area of ImageMagick's rendering our colour
    // at the same place in our frame is the same.
    TempDir dir;
    for (const Drawing& d : kDrawings) {
        if (std::string(d.name) == "text") continue;  // the fonts differ
        SCOPED_TRACE(d.name);
        std::string wmf = Fixture(std::string(d.name) + ".wmf");
        RunResult r = Shell("convert -density 96 '" + wmf +
                            "' -background white -flatten -depth 8 'PPM:" + (dir / "im.ppm") + "'");
        ASSERT_EQ(r.exitCode, 0) << r.err;
        Rgb24 im = ReadPnm(dir / "im.ppm");
        TMetafile m;
        m.LoadFile(wmf);
        TBitmap rendered;
        Render(m, rendered);
        Rgb24 ours = BitmapToRgb24(rendered);

        Box a = BoxOf(im, kBackground), b = BoxOf(ours, kBackground);
        ASSERT_GT(a.x1 - a.x0, 100);
        ASSERT_GT(a.y1 - a.y0, 100);
        ASSERT_GT(b.x1 - b.x0, 100);
        ASSERT_GT(b.y1 - b.y0, 100);
        const double kx = double(b.x1 - b.x0) / (a.x1 - a.x0), ky = double(b.y1 - b.y0) / (a.y1 - a.y0);
        int inside = 0, same = 0;
        std::vector<int> seen(d.colours.size(), 0);
        for (int y = a.y0 + 3; y <= a.y1 - 3; y += 2) {
            for (int x = a.x0 + 3; x <= a.x1 - 3; x += 2) {
                if (!Flat(im, x, y)) continue;
                ++inside;
                TColor c = At(im, x, y);
                int ox = b.x0 + int(std::lround((x - a.x0) * kx)), oy = b.y0 + int(std::lround((y - a.y0) * ky));
                same += ColourDistance(At(ours, ox, oy), c) <= 8;
                for (size_t k = 0; k < d.colours.size(); ++k) seen[k] += ColourDistance(c, d.colours[k]) <= 8;
            }
        }
        ASSERT_GT(inside, 1000);
        EXPECT_GE(double(same) / inside, 0.95) << same << " of " << inside;
        RecordProperty(d.name, std::to_string(double(same) / inside));
        // The comparison covered every shape.
        for (size_t k = 0; k < d.colours.size(); ++k) EXPECT_GT(seen[k], 50) << std::hex << d.colours[k];
    }
}

TEST(MetafilePlayer, EllipsesArcsAndPolygons)
{
    auto poly16 = [](uint32_t type, std::vector<int> xy) {
        Bytes b;
        b.u32(type).u32(uint32_t(28 + xy.size() * 2)).i32(0).i32(0).i32(96).i32(96).u32(uint32_t(xy.size() / 2));
        for (int v : xy) b.i16(v);
        return b;
    };
    Bytes polyPoly;  // two squares, top-left and bottom-right
    polyPoly.u32(91).u32(8 + 16 + 8 + 8 + 32).i32(0).i32(0).i32(96).i32(96).u32(2).u32(8).u32(4).u32(4);
    for (int v : {0, 0, 40, 0, 40, 40, 0, 40, 56, 56, 96, 56, 96, 96, 56, 96}) polyPoly.i16(v);
    struct Case {
        const char* what;
        Bytes shape;
        std::vector<std::pair<int, int>> red, white;
    };
    const Case cases[] = {
        {"ellipse", EmfRecord(42, {10, 10, 86, 86}), {{48, 48}, {48, 14}}, {{13, 13}, {83, 83}}},
        {"rounded rectangle", EmfRecord(44, {0, 0, 96, 96, 40, 40}), {{48, 48}, {48, 2}, {2, 48}}, {{2, 2}, {93, 93}}},
        // From the right (angle 0) counter-clockwise to the top: the
        // top-right quarter.
        {"pie", EmfRecord(47, {0, 0, 96, 96, 96, 48, 48, 0}), {{70, 25}}, {{25, 25}, {25, 70}, {70, 70}}},
        {"chord", EmfRecord(46, {0, 0, 96, 96, 96, 48, 48, 0}), {{80, 30}}, {{60, 30}, {25, 70}}},
        {"polygon with 16-bit points", poly16(86, {0, 0, 96, 0, 0, 96}), {{20, 20}}, {{80, 80}}},
        {"poly-polygon", polyPoly, {{20, 20}, {76, 76}}, {{48, 48}, {20, 76}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TBitmap b;
        RenderBytes(Emf(0, 0, kFrame, kFrame, {Brush(1, kRed), Select(1), NullPen(), c.shape}).d, b);
        for (auto [x, y] : c.red) EXPECT_EQ(Pixel(b, x, y), RGBColor(255, 0, 0)) << x << "," << y;
        for (auto [x, y] : c.white) EXPECT_EQ(Pixel(b, x, y), clWhite) << x << "," << y;
    }
}

TEST(MetafilePlayer, AlphaBlendUsesThePremultipliedAlpha)
{
    // EMR_ALPHABLEND of a 1 × 1 32-bit pixel, red at half coverage
    // (premultiplied: 128, 0, 0, alpha 128), over the whole frame.
    auto blend = [](uint32_t function) {
        Bytes b;
        uint32_t offBmi = 108, offBits = offBmi + 40;
        b.u32(114).u32(offBits + 4).i32(0).i32(0).i32(-1).i32(-1);
        b.i32(0).i32(0).i32(96).i32(96).u32(function).i32(0).i32(0);
        b.i32(FloatBits(1)).i32(0).i32(0).i32(FloatBits(1)).i32(0).i32(0);
        b.u32(0).u32(0).u32(offBmi).u32(40).u32(offBits).u32(4).i32(1).i32(1);
        b.u32(40).i32(1).i32(1).u16(1).u16(32).u32(0).u32(4).i32(0).i32(0).u32(0).u32(0);
        return b.u8(0).u8(0).u8(128).u8(128);
    };
    TBitmap b;
    RenderBytes(Emf(0, 0, kFrame, kFrame, {blend(0x01FF0000)}).d, b);
    TColor c = Pixel(b, 48, 48);
    EXPECT_EQ(GetRValue(c), 255);
    EXPECT_NEAR(GetGValue(c), 127, 2);
    EXPECT_NEAR(GetBValue(c), 127, 2);
    // A constant alpha of 0 draws nothing.
    TBitmap n;
    RenderBytes(Emf(0, 0, kFrame, kFrame, {blend(0x01000000)}).d, n);
    EXPECT_EQ(Pixel(n, 48, 48), clWhite);
}
