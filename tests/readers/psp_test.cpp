#include <gtest/gtest.h>

#include <zlib.h>

#include <array>
#include <cstring>
#include <functional>

#include "readers/psp.h"
#include "readertest.h"

using namespace readertest;

namespace {

// ---------------------------------------------------------------- fixtures
// No tool here writes Paint Shop Pro files: they are put together block by
// block, with the channels stored plain, run-length encoded or deflated.

enum Compression : uint16_t { kNone = 0, kRLE = 1, kDeflate = 2, kJPEG = 3 };

void Put16(Bytes& b, uint32_t v)
{
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}

void Put32(Bytes& b, uint32_t v)
{
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}

void Append(Bytes& b, const Bytes& more)
{
    b.insert(b.end(), more.begin(), more.end());
}

// Runs of three or more equal bytes as (128 + n, byte), the rest as
// literals (n, bytes), n up to 127. Runs cross row ends freely.
Bytes EncodeRLE(const Bytes& plane)
{
    Bytes out;
    size_t i = 0;
    while (i < plane.size()) {
        size_t run = 1;
        while (i + run < plane.size() && run < 127 && plane[i + run] == plane[i]) ++run;
        if (run >= 3) {
            out.push_back(uint8_t(128 + run));
            out.push_back(plane[i]);
            i += run;
            continue;
        }
        size_t start = i, n = 0;
        while (i < plane.size() && n < 127) {
            if (i + 2 < plane.size() && plane[i] == plane[i + 1] && plane[i] == plane[i + 2]) break;
            ++i;
            ++n;
        }
        out.push_back(uint8_t(n));
        out.insert(out.end(), plane.begin() + long(start), plane.begin() + long(i));
    }
    return out;
}

Bytes EncodeDeflate(const Bytes& plane)
{
    uLongf size = compressBound(uLong(plane.size()));
    Bytes out(size);
    EXPECT_EQ(compress2(out.data(), &size, plane.data(), uLong(plane.size()), 9), Z_OK);
    out.resize(size);
    return out;
}

Bytes Pack(uint16_t compression, const Bytes& plane)
{
    switch (compression) {
    case kRLE: return EncodeRLE(plane);
    case kDeflate: return EncodeDeflate(plane);
    default: return plane;
    }
}

// A block: marker, identifier, (version 3: initial data length), total
// length counted from the end of the header, body.
Bytes Block(uint16_t version, uint16_t id, const Bytes& body)
{
    Bytes b {0x7E, 0x42, 0x4B, 0x00};
    Put16(b, id);
    if (version == 3) Put32(b, uint32_t(body.size()));
    Put32(b, uint32_t(body.size()));
    Append(b, body);
    return b;
}

struct Image {
    uint32_t width = 0, height = 0;
    uint16_t depth = 24;
    bool grey = false;
};

Bytes Attributes(uint16_t version, const Image& im, uint16_t compression, double dpi = 72, uint8_t unit = 1)
{
    Bytes a;
    Put32(a, im.width);
    Put32(a, im.height);
    uint64_t bits;
    std::memcpy(&bits, &dpi, sizeof bits);
    Put32(a, uint32_t(bits));
    Put32(a, uint32_t(bits >> 32));
    a.push_back(unit);
    Put16(a, compression);
    Put16(a, im.depth);
    Put16(a, im.depth == 24 ? 3 : 1);
    Put32(a, im.depth == 24 ? 1u << 24 : 256);  // colour count
    a.push_back(im.grey ? 1 : 0);
    Put32(a, 0);  // total image size
    Put32(a, 0);  // active layer
    Put16(a, 1);  // layer count
    Put32(a, 1);  // graphic contents
    EXPECT_EQ(a.size(), 42u);
    Bytes body;
    if (version > 3) Put32(body, uint32_t(4 + a.size()));
    Append(body, a);
    return Block(version, 0, body);
}

// Palette entries are given as red, green, blue and stored blue first.
Bytes Palette(uint16_t version, const std::vector<std::array<uint8_t, 3>>& rgb)
{
    Bytes body;
    if (version > 3) Put32(body, 8);
    Put32(body, uint32_t(rgb.size()));
    for (const auto& c : rgb) Append(body, {c[2], c[1], c[0], 0});
    return Block(version, 2, body);
}

// A channel block with explicit sizes and stored bytes.
Bytes ChannelRaw(uint16_t version, uint16_t type, uint32_t packedSize, uint32_t unpackedSize, const Bytes& data)
{
    Bytes body;
    if (version > 3) Put32(body, 16);
    Put32(body, packedSize);
    Put32(body, unpackedSize);
    Put16(body, 0);  // bitmap type: the image
    Put16(body, type);
    Append(body, data);
    return Block(version, 5, body);
}

Bytes Channel(uint16_t version, uint16_t compression, uint16_t type, const Bytes& plane)
{
    Bytes packed = Pack(compression, plane);
    return ChannelRaw(version, type, uint32_t(packed.size()), uint32_t(plane.size()), packed);
}

// A layer's image rectangle and the saved rectangle within it (left, top,
// right, bottom each); all zero: none given.
using Rects = std::array<int32_t, 8>;

// A layer block of the given type holding the channel blocks.
Bytes Layer(uint16_t version, uint8_t type, const std::vector<Bytes>& channels, uint32_t extraInfo = 0,
            const Rects& rects = {})
{
    Bytes info(115, 0);
    info[0] = type;
    for (size_t i = 0; i < rects.size(); ++i)
        for (size_t k = 0; k < 4; ++k) info[1 + 4 * i + k] = uint8_t(uint32_t(rects[i]) >> (8 * k));
    Bytes body;
    if (version == 3) {
        Bytes name(256, 0);
        std::memcpy(name.data(), "Background", 10);
        Append(body, name);
        Append(body, info);
    } else {
        const std::string name = "Raster 1";
        Put32(body, uint32_t(4 + 2 + name.size() + info.size() + extraInfo));
        Put16(body, uint32_t(name.size()));
        body.insert(body.end(), name.begin(), name.end());
        Append(body, info);
        body.insert(body.end(), extraInfo, 0xEE);  // fields of later versions
        Put32(body, 8);
    }
    Put16(body, 1);
    Put16(body, uint32_t(channels.size()));
    for (const Bytes& c : channels) Append(body, c);
    return Block(version, 4, body);
}

Bytes LayerStart(uint16_t version, const std::vector<Bytes>& layers)
{
    Bytes body;
    for (const Bytes& l : layers) Append(body, l);
    return Block(version, 3, body);
}

Bytes File(uint16_t version, const std::vector<Bytes>& blocks)
{
    Bytes f(32, 0);
    std::memcpy(f.data(), "Paint Shop Pro Image File\n\x1a", 27);
    Put16(f, version);
    Put16(f, 0);
    for (const Bytes& b : blocks) Append(f, b);
    return f;
}

// The test picture: 7 x 5 (odd width), with runs long enough to cross rows
// and stretches that vary from pixel to pixel.
constexpr uint32_t kW = 7, kH = 5;

Rgb24 Picture()
{
    Rgb24 p;
    p.width = kW;
    p.height = kH;
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x) {
            bool flat = y >= 2 && y <= 3;  // two rows of one colour
            p.bgr.push_back(flat ? 40 : uint8_t(x * 30 + y));  // blue
            p.bgr.push_back(flat ? 40 : uint8_t(200 - y * 20));  // green
            p.bgr.push_back(flat ? 90 : uint8_t(x * y * 11 + 5));  // red
        }
    return p;
}

// Plane of one component (0 blue, 1 green, 2 red) of a picture.
Bytes PlaneOf(const Rgb24& p, int component)
{
    Bytes plane;
    for (size_t i = 0; i < p.bgr.size(); i += 3) plane.push_back(p.bgr[i + size_t(component)]);
    return plane;
}

// A 24-bit file of the picture: red, green and blue channels.
Bytes ColorFile(uint16_t version, uint16_t compression, const Rgb24& p, std::vector<Bytes> before = {})
{
    Image im {uint32_t(p.width), uint32_t(p.height), 24, false};
    std::vector<Bytes> channels = {Channel(version, compression, 1, PlaneOf(p, 2)),
                                   Channel(version, compression, 2, PlaneOf(p, 1)),
                                   Channel(version, compression, 3, PlaneOf(p, 0))};
    before.push_back(Layer(version, 0, channels));
    return File(version, {Attributes(version, im, compression), LayerStart(version, before)});
}

void LoadInto(TPSPGraphic& g, const Bytes& file)
{
    TMemoryStream s(file.data(), file.size());
    g.LoadFromStream(s);
}

// Packs rows of indices (one value per pixel) into rows of depth bits.
Bytes PackIndices(const std::vector<Bytes>& rows, unsigned depth)
{
    Bytes out;
    for (const Bytes& row : rows) {
        size_t rowBytes = (row.size() * depth + 7) / 8;
        Bytes r(rowBytes, 0);
        for (size_t x = 0; x < row.size(); ++x) {
            size_t bit = x * depth;
            r[bit / 8] = uint8_t(r[bit / 8] | row[x] << (8 - depth - bit % 8));
        }
        Append(out, r);
    }
    return out;
}

// ---------------------------------------------------------------- tests

// Version 3 and version 5 files of the same 24-bit picture, in each
// compression, load as the picture itself.
TEST(Psp, ColorPictureInEveryVersionAndCompression)
{
    const Rgb24 want = Picture();
    for (uint16_t version : {3, 5})
        for (uint16_t compression : {kNone, kRLE, kDeflate}) {
            SCOPED_TRACE("version " + std::to_string(version) + ", compression " + std::to_string(compression));
            TPSPGraphic g;
            LoadInto(g, ColorFile(version, compression, want));
            EXPECT_EQ(g.PixelEncoding(), pe24Bit);
            EXPECT_EQ(g.Properties.FormatVersion, version);
            EXPECT_TRUE(SameImage(testing_support::BitmapToRgb24(g), want));
        }
}

// Planes whose packed bytes are far larger than one read of the reader:
// the three planes are read side by side, chunk by chunk, and runs and
// literals straddle the chunk ends.
TEST(Psp, PlanesLargerThanAReadChunk)
{
    Rgb24 big {401, 263, {}};
    uint32_t seed = 12345;
    for (int y = 0; y < big.height; ++y)
        for (int x = 0; x < big.width; ++x)
            for (int k = 0; k < 3; ++k) {
                seed = seed * 1103515245u + 12345u;
                // Noise, with a band of runs every few rows.
                big.bgr.push_back((y % 7 == 3) ? uint8_t(x / 50 + k) : uint8_t(seed >> 16));
            }
    for (uint16_t compression : {kNone, kRLE, kDeflate}) {
        SCOPED_TRACE(compression);
        Bytes f = ColorFile(5, compression, big);
        ASSERT_GT(f.size(), 3u * 70000u);
        EXPECT_TRUE(SameImage(LoadBytes<TPSPGraphic>(f), big));
    }
}

TEST(Psp, HeaderProperties)
{
    Image im {kW, kH, 24, false};
    Bytes f = File(5, {Attributes(5, im, kRLE, 40.0, 2)});
    TPSPGraphic g;
    TMemoryStream s(f.data(), f.size());
    ASSERT_TRUE(g.ReadProperties(s, 0));
    const TImageProperties& p = g.Properties;
    EXPECT_EQ(p.PixelWidth, kW);
    EXPECT_EQ(p.PixelHeight, kH);
    EXPECT_EQ(p.Scheme, psRGB);
    EXPECT_EQ(p.SampleBits, 8);
    EXPECT_EQ(p.SampleCount, 3);
    EXPECT_EQ(p.PixelBits, 24);
    EXPECT_EQ(p.Packing, ckRLE);
    EXPECT_FLOAT_EQ(p.ResolutionX, 101.6f);  // dots per centimetre to inch
    EXPECT_FLOAT_EQ(p.ResolutionY, 101.6f);

    Image grey {kW, kH, 4, true};
    Bytes gf = File(3, {Attributes(3, grey, kDeflate)});
    TMemoryStream gs(gf.data(), gf.size());
    ASSERT_TRUE(g.ReadProperties(gs, 0));
    EXPECT_EQ(g.Properties.Scheme, psGray);
    EXPECT_EQ(g.Properties.SampleBits, 4);
    EXPECT_EQ(g.Properties.SampleCount, 1);
    EXPECT_EQ(g.Properties.Packing, ckDeflate);
    EXPECT_FLOAT_EQ(g.Properties.ResolutionX, 72.f);
}

// Layers that are not raster layers (vector, adjustment, and in version 3
// anything but type 0) are passed over for the next raster layer.
TEST(Psp, LayersBeforeTheRasterLayerAreSkipped)
{
    const Rgb24 want = Picture();
    Rgb24 other = want;
    for (auto& b : other.bgr) b = uint8_t(255 - b);
    auto channelsOf = [](uint16_t version, uint16_t compression, const Rgb24& p) {
        return std::vector<Bytes> {Channel(version, compression, 1, PlaneOf(p, 2)),
                                   Channel(version, compression, 2, PlaneOf(p, 1)),
                                   Channel(version, compression, 3, PlaneOf(p, 0))};
    };
    struct Case {
        uint16_t version;
        uint8_t skippedType;
    } cases[] = {{5, 2}, {5, 3}, {3, 1}, {3, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE("version " + std::to_string(c.version) + ", layer type " + std::to_string(c.skippedType));
        Bytes skipped = Layer(c.version, c.skippedType, channelsOf(c.version, kRLE, other));
        Bytes f = ColorFile(c.version, kRLE, want, {skipped});
        EXPECT_TRUE(SameImage(LoadBytes<TPSPGraphic>(f), want));
    }
    // Version 5 takes layer type 1 (a raster layer of later versions) too.
    Bytes typeOne = ColorFile(5, kNone, other, {Layer(5, 1, channelsOf(5, kNone, want))});
    EXPECT_TRUE(SameImage(LoadBytes<TPSPGraphic>(typeOne), want));
    // Only the first raster layer counts; a second layer start block too.
    Image im {kW, kH, 24, false};
    Bytes two = File(5,
                     {Attributes(5, im, kRLE), LayerStart(5, {Layer(5, 0, channelsOf(5, kRLE, want))}),
                      LayerStart(5, {Layer(5, 0, channelsOf(5, kRLE, other))})});
    EXPECT_TRUE(SameImage(LoadBytes<TPSPGraphic>(two), want));
    // Layer information longer than this reader knows (later versions add
    // fields) is stepped over.
    Bytes longer =
        File(6, {Attributes(6, im, kDeflate), LayerStart(6, {Layer(6, 0, channelsOf(6, kDeflate, want), 24)})});
    EXPECT_TRUE(SameImage(LoadBytes<TPSPGraphic>(longer), want));
}

// Palette images of 1, 4 and 8 bits, rows of odd and even width, each
// compression; the colours come from the palette block's blue-first entries.
TEST(Psp, PaletteImages)
{
    const std::vector<std::array<uint8_t, 3>> colours = {
        {0, 0, 0},     {255, 255, 255}, {200, 10, 20}, {10, 200, 20},  {10, 20, 200}, {1, 2, 3},
        {90, 80, 70},  {15, 25, 35},    {120, 0, 240}, {33, 66, 99},   {250, 128, 1}, {7, 7, 7},
        {60, 60, 200}, {128, 255, 0},   {0, 128, 255}, {222, 111, 55},
    };
    for (unsigned depth : {1u, 4u, 8u})
        for (uint32_t width : {6u, 7u, 9u})
            for (uint16_t compression : {kNone, kRLE, kDeflate}) {
                SCOPED_TRACE("depth " + std::to_string(depth) + ", width " + std::to_string(width) + ", compression " +
                             std::to_string(compression));
                const unsigned n = depth == 1 ? 2 : 16;
                std::vector<Bytes> rows;
                Rgb24 want {int(width), 3, {}};
                for (uint32_t y = 0; y < 3; ++y) {
                    Bytes row;
                    for (uint32_t x = 0; x < width; ++x) {
                        uint8_t index = uint8_t((x * 3 + y * 5 + x / 4) % n);
                        if (y == 2) index = uint8_t(n - 1);  // a row of one index: a run
                        row.push_back(index);
                        const auto& c = colours[index];
                        Append(want.bgr, {c[2], c[1], c[0]});
                    }
                    rows.push_back(row);
                }
                for (uint16_t version : {3, 5}) {
                    Image im {width, 3, uint16_t(depth), false};
                    Bytes plane = PackIndices(rows, depth);
                    Bytes f =
                        File(version,
                             {Attributes(version, im, compression), Palette(version, colours),
                              LayerStart(version, {Layer(version, 0, {Channel(version, compression, 0, plane)})})});
                    TPSPGraphic g;
                    LoadInto(g, f);
                    EXPECT_EQ(g.PixelEncoding(), depth == 1 ? pe1Bit : depth == 4 ? pe4Bit : pe8Bit);
                    EXPECT_TRUE(SameImage(testing_support::BitmapToRgb24(g), want));
                }
            }
}

// Grey images without a palette block show grey levels; a palette block
// (even after the layer) gives the colours; colour planes stored with an
// indexed image are not used.
TEST(Psp, GreyImagesAndPaletteOrder)
{
    Image grey {3, 1, 8, true};
    Bytes plane {0, 128, 255};
    Bytes f = File(5,
                   {Attributes(5, grey, kNone),
                    LayerStart(5, {Layer(5, 0, {Channel(5, kNone, 1, {9, 9, 9}), Channel(5, kNone, 0, plane)})})});
    EXPECT_EQ(LoadBytes<TPSPGraphic>(f).bgr, (Bytes {0, 0, 0, 128, 128, 128, 255, 255, 255}));

    Image grey4 {3, 1, 4, true};
    Bytes f4 = File(5, {Attributes(5, grey4, kRLE), LayerStart(5, {Layer(5, 0, {Channel(5, kRLE, 0, {0x0F, 0x70})})})});
    EXPECT_EQ(LoadBytes<TPSPGraphic>(f4).bgr, (Bytes {0, 0, 0, 255, 255, 255, 119, 119, 119}));

    Image indexed {2, 1, 8, false};
    Bytes after =
        File(3,
             {Attributes(3, indexed, kDeflate), LayerStart(3, {Layer(3, 0, {Channel(3, kDeflate, 0, {1, 0})})}),
              Palette(3, {{10, 20, 30}, {40, 50, 60}})});
    EXPECT_EQ(LoadBytes<TPSPGraphic>(after).bgr, (Bytes {60, 50, 40, 30, 20, 10}));
}

// Four channels: four bytes a pixel, the colours as with three.
TEST(Psp, FourthPlaneGivesThirtyTwoBitPixels)
{
    const Rgb24 want = Picture();
    Image im {kW, kH, 24, false};
    Bytes f =
        File(5,
             {Attributes(5, im, kDeflate),
              LayerStart(5,
                         {Layer(5, 0,
                                {Channel(5, kDeflate, 1, PlaneOf(want, 2)), Channel(5, kDeflate, 2, PlaneOf(want, 1)),
                                 Channel(5, kDeflate, 3, PlaneOf(want, 0)),
                                 Channel(5, kDeflate, 0, Bytes(kW * kH, 0xAB))})})});
    TPSPGraphic g;
    LoadInto(g, f);
    EXPECT_EQ(g.PixelEncoding(), pe32Bit);
    EXPECT_EQ(g.ConstRowData(0)[3], 0);  // the fourth byte is not taken from the plane
    EXPECT_TRUE(SameImage(testing_support::BitmapToRgb24(g), want));
}

// Planes that are short, or data that end early, leave zero behind them.
TEST(Psp, ShortPlanesAreZeroFilled)
{
    const Rgb24 full = Picture();
    const size_t keep = kW * 2 + 3;  // two rows and three pixels
    Rgb24 want = full;
    for (size_t i = keep * 3; i < want.bgr.size(); ++i) want.bgr[i] = 0;
    for (uint16_t compression : {kNone, kRLE, kDeflate}) {
        SCOPED_TRACE(compression);
        std::vector<Bytes> channels;
        for (int k : {2, 1, 0}) {
            Bytes plane = PlaneOf(full, k);
            plane.resize(keep);
            channels.push_back(Channel(5, compression, uint16_t(3 - k), plane));
        }
        Image im {kW, kH, 24, false};
        Bytes f = File(5, {Attributes(5, im, compression), LayerStart(5, {Layer(5, 0, channels)})});
        EXPECT_TRUE(SameImage(LoadBytes<TPSPGraphic>(f), want));
    }
    // Packed data that stop early (a cut deflate stream, a run-length
    // literal cut short) give what they hold.
    Bytes plane = PlaneOf(full, 2);
    Bytes cut = EncodeDeflate(plane);
    cut.resize(cut.size() / 2);
    Image im {kW, kH, 8, true};
    Bytes f = File(5,
                   {Attributes(5, im, kDeflate),
                    LayerStart(5, {Layer(5, 0, {ChannelRaw(5, 0, uint32_t(cut.size()), kW * kH, cut)})})});
    Rgb24 got = LoadBytes<TPSPGraphic>(f);
    EXPECT_EQ(got.bgr.back(), 0);
    Bytes literal {5, 1, 2, 3};  // five bytes promised, three present
    Bytes r = File(5,
                   {Attributes(5, im, kRLE),
                    LayerStart(5, {Layer(5, 0, {ChannelRaw(5, 0, uint32_t(literal.size()), kW * kH, literal)})})});
    Rgb24 rl = LoadBytes<TPSPGraphic>(r);
    EXPECT_EQ(Bytes(rl.bgr.begin(), rl.bgr.begin() + 12), (Bytes {1, 1, 1, 2, 2, 2, 3, 3, 3, 0, 0, 0}));
    // No raster layer at all: a blank picture of the file's size.
    Rgb24 blank = LoadBytes<TPSPGraphic>(File(5, {Attributes(5, Image {kW, kH, 24, false}, kNone)}));
    EXPECT_EQ(blank.width, int(kW));
    EXPECT_EQ(blank.bgr, Bytes(kW * kH * 3, 0));
}

// Writers often state more than the plane as a channel's uncompressed size
// (about three times as much): the plane's rows are taken, and what
// follows them in the channel is not.
TEST(Psp, UncompressedSizeLargerThanThePlane)
{
    const Rgb24 want = Picture();
    for (uint16_t version : {3, 5})
        for (uint16_t compression : {kNone, kRLE, kDeflate}) {
            SCOPED_TRACE("version " + std::to_string(version) + ", compression " + std::to_string(compression));
            std::vector<Bytes> channels;
            for (int k : {2, 1, 0}) {
                Bytes plane = PlaneOf(want, k);
                Bytes packed = Pack(compression, plane);
                Append(packed, Bytes(kW * kH, 0x55));  // more bytes after the plane
                channels.push_back(ChannelRaw(version, uint16_t(3 - k),
                                              uint32_t(compression == kNone ? plane.size() : packed.size()),
                                              uint32_t(3 * plane.size()), packed));
            }
            Image im {kW, kH, 24, false};
            Bytes f = File(version,
                           {Attributes(version, im, compression), LayerStart(version, {Layer(version, 0, channels)})});
            EXPECT_TRUE(SameImage(LoadBytes<TPSPGraphic>(f), want));
        }
}

// A raster layer lies at its own rectangle (its image rectangle's corner
// plus the saved rectangle, which the channels hold) on a white canvas of
// the picture's size; parts past the canvas are cut off.
TEST(Psp, LayerAtItsRectangleOnWhite)
{
    constexpr int kCanvasW = 9, kCanvasH = 7;
    const Rgb24 layer = Picture();  // 7 x 5
    struct Case {
        const char* name;
        Rects rects;
        int left, top;  // where the layer's first pixel lands
    } cases[] = {
        {"inside", {3, 1, 10, 6, 0, 0, 7, 5}, 3, 1},
        {"saved rectangle within the image rectangle", {1, 0, 9, 7, 1, 2, 8, 7}, 2, 2},
        {"past the top left", {-2, -3, 5, 2, 0, 0, 7, 5}, -2, -3},
        {"past the bottom right", {5, 4, 12, 9, 0, 0, 7, 5}, 5, 4},
        {"image rectangle only", {4, 3, 11, 8, 0, 0, 0, 0}, 4, 3},
        {"off the canvas", {-20, 30, -13, 35, 0, 0, 7, 5}, -20, 30},
    };
    for (const Case& c : cases)
        for (uint16_t compression : {kNone, kRLE, kDeflate}) {
            SCOPED_TRACE(std::string(c.name) + ", compression " + std::to_string(compression));
            Rgb24 want {kCanvasW, kCanvasH, Bytes(kCanvasW * kCanvasH * 3, 255)};
            for (int y = 0; y < layer.height; ++y)
                for (int x = 0; x < layer.width; ++x) {
                    const int cx = c.left + x, cy = c.top + y;
                    if (cx < 0 || cy < 0 || cx >= kCanvasW || cy >= kCanvasH) continue;
                    std::memcpy(&want.bgr[size_t(cy * kCanvasW + cx) * 3], &layer.bgr[size_t(y * layer.width + x) * 3],
                                3);
                }
            std::vector<Bytes> channels = {Channel(5, compression, 1, PlaneOf(layer, 2)),
                                           Channel(5, compression, 2, PlaneOf(layer, 1)),
                                           Channel(5, compression, 3, PlaneOf(layer, 0))};
            Image im {kCanvasW, kCanvasH, 24, false};
            Bytes f = File(5, {Attributes(5, im, compression), LayerStart(5, {Layer(5, 0, channels, 0, c.rects)})});
            EXPECT_TRUE(SameImage(LoadBytes<TPSPGraphic>(f), want));
        }

    // Grey and palette images: the lightest entry around the layer.
    Image grey {4, 3, 8, true};
    Bytes g =
        File(3,
             {Attributes(3, grey, kRLE),
              LayerStart(3, {Layer(3, 0, {Channel(3, kRLE, 0, {10, 20, 30, 40})}, 0, {1, 1, 3, 3, 0, 0, 2, 2})})});
    Rgb24 gotGrey = LoadBytes<TPSPGraphic>(g);
    const Bytes greyRow1 {255, 10, 20, 255};
    const Bytes greyRow2 {255, 30, 40, 255};
    for (int x = 0; x < 4; ++x) {
        EXPECT_EQ(gotGrey.bgr[size_t(x) * 3], 255);
        EXPECT_EQ(gotGrey.bgr[size_t(4 + x) * 3], greyRow1[size_t(x)]);
        EXPECT_EQ(gotGrey.bgr[size_t(8 + x) * 3], greyRow2[size_t(x)]);
    }
    Image indexed {5, 1, 4, false};
    Bytes pal = File(5,
                     {Attributes(5, indexed, kNone), Palette(5, {{0, 0, 0}, {200, 10, 20}, {250, 250, 250}}),
                      LayerStart(5, {Layer(5, 0, {Channel(5, kNone, 0, {0x10})}, 0, {2, 0, 4, 1, 0, 0, 2, 1})})});
    EXPECT_EQ(LoadBytes<TPSPGraphic>(pal).bgr,
              (Bytes {250, 250, 250, 250, 250, 250, 20, 10, 200, 0, 0, 0, 250, 250, 250}));
}

TEST(Psp, BrokenFiles)
{
    const Rgb24 p = Picture();
    const Bytes good = ColorFile(5, kRLE, p);
    Image im {kW, kH, 24, false};
    auto expectMessage = [](const Bytes& f, const std::string& message) {
        try {
            LoadBytes<TPSPGraphic>(f);
            ADD_FAILURE() << "loaded; expected " << message;
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    };
    const std::string invalid = "Cannot load image. Invalid or unexpected PSP image format.";

    Bytes signature = good;
    signature[0] = 'Q';
    expectMessage(signature, invalid);
    Bytes upper = good;
    for (size_t i = 0; i < 25; ++i) upper[i] = uint8_t(toupper(upper[i]));
    EXPECT_NO_THROW(LoadBytes<TPSPGraphic>(upper));
    Bytes old = good;
    old[32] = 2;
    expectMessage(old, invalid);
    expectMessage(Bytes(good.begin(), good.begin() + 20), invalid);

    for (uint16_t depth : {0, 2, 16, 32})
        expectMessage(File(5, {Attributes(5, Image {kW, kH, depth, false}, kNone)}),
                      "Invalid color format in PSP file.");
    for (uint16_t compression : {uint16_t(kJPEG), uint16_t(7)})
        expectMessage(ColorFile(5, compression, p),
                      "Cannot load image. The compression scheme is not supported for PSP files.");

    // Packed sizes beyond the data, and blocks cut short: the read error,
    // before anything of the claimed size is allocated.
    Bytes beyond = File(
        5,
        {Attributes(5, im, kRLE), LayerStart(5, {Layer(5, 0, {ChannelRaw(5, 1, 0xFFFFFF00u, kW * kH, {0x83, 1})})})});
    EXPECT_THROW(LoadBytes<TPSPGraphic>(beyond), EReadError);
    for (size_t cut : {good.size() - 10, good.size() / 2, size_t(60)}) {
        SCOPED_TRACE(cut);
        EXPECT_THROW(LoadBytes<TPSPGraphic>(Bytes(good.begin(), good.begin() + long(cut))), EReadError);
    }
    // A size far above the pixel budget, of the picture or of its layer.
    Bytes huge = File(5, {Attributes(5, Image {0x7FFFFFFF, 0x7FFFFFFF, 24, false}, kNone)});
    EXPECT_THROW(LoadBytes<TPSPGraphic>(huge), EOutOfResources);
    Bytes hugeLayer = File(
        5,
        {Attributes(5, im, kRLE),
         LayerStart(5, {Layer(5, 0, {ChannelRaw(5, 1, 2, kW * kH, {0x83, 1})}, 0, {0, 0, 0x7FFFFFFF, 0x7FFFFFFF})})});
    EXPECT_THROW(LoadBytes<TPSPGraphic>(hugeLayer), EOutOfResources);
    // A picture within the budget whose plain planes are not there.
    Bytes missing = File(5,
                         {Attributes(5, Image {8000, 8000, 24, false}, kNone),
                          LayerStart(5, {Layer(5, 0, {ChannelRaw(5, 1, 64000000, 64000000, {1, 2, 3})})})});
    EXPECT_THROW(LoadBytes<TPSPGraphic>(missing), EReadError);
}

TEST(Psp, CanLoadStream)
{
    TPSPGraphic g;
    Bytes good = ColorFile(3, kNone, Picture());
    TMemoryStream a(good.data(), good.size());
    EXPECT_TRUE(g.CanLoadStream(a));
    EXPECT_EQ(a.Position(), 0);
    Bytes old = good;
    old[32] = 2;
    TMemoryStream b(old.data(), old.size());
    EXPECT_FALSE(g.CanLoadStream(b));
    Bytes headerOnly(good.begin(), good.begin() + 36);
    TMemoryStream c(headerOnly.data(), headerOnly.size());
    EXPECT_FALSE(g.CanLoadStream(c));
}

}  // namespace
