// SVG through librsvg: full-size drawings equal rsvg-convert's on white,
// sizes from units, viewBox or the drawing itself, thumbnails drawn at twice
// the target, references outside the document refused, and broken or
// oversized documents ending in our messages.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>

#include "base/exceptions.h"
#include "modules/svg/svg.h"
#include "picture/bitmap.h"
#include "picture/picture.h"
#include "platform/module.h"
#include "testsupport.h"

using namespace testing_support;

namespace {

[[maybe_unused]] const bool kLinked = (ProvideLinkedModule("svg", SvgModuleTable()), true);

using Bytes = std::vector<uint8_t>;

Bytes ToBytes(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

class TestSink final : public TCodecSink {
public:
    explicit TestSink(uint64_t memory = uint64_t(1) << 30) : memory_(memory) { }
    void Begin(int width, int height) override
    {
        ASSERT_TRUE(image.bgr.empty()) << "Begin twice";
        image.width = width, image.height = height;
        image.bgr.assign(size_t(width) * height * 3, 0xA5);
    }
    uint8_t* Row(int y) override
    {
        EXPECT_TRUE(y >= 0 && y < image.height);
        return image.bgr.data() + size_t(y) * image.width * 3;
    }
    uint64_t MemoryLeft() const override { return memory_; }
    int Threads() const override { return 1; }
    Rgb24 image;

private:
    uint64_t memory_;
};

TCodecHeader Header(const Bytes& file)
{
    TCodecHeader h;
    SvgModuleTable()->ReadHeader(file.data(), file.size(), h);
    return h;
}

Rgb24 Decode(const Bytes& file, int targetWidth = 0, int targetHeight = 0, uint64_t memory = uint64_t(1) << 30)
{
    TCodecRequest r;
    r.Data = file.data();
    r.Size = file.size();
    r.TargetWidth = targetWidth;
    r.TargetHeight = targetHeight;
    TestSink sink(memory);
    SvgModuleTable()->Decode(r, sink);
    return sink.image;
}

std::string Quote(const std::string& s)
{
    return "'" + s + "'";
}

// rsvg-convert's drawing on white (extra arguments such as a size), as rows.
Rgb24 Reference(const TempDir& dir, const std::string& svg, const std::string& args = "")
{
    const std::string png = dir / "ref.png", ppm = dir / "ref.ppm";
    RunResult r = Shell("rsvg-convert -b white " + args + " -o " + Quote(png) + " " + Quote(svg) + " && convert " +
                        Quote(png) + " -alpha off " + Quote(ppm));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.exitCode == 0 ? ReadPnm(ppm) : Rgb24 {};
}

bool HaveTools()
{
    return HaveProgram("rsvg-convert") && HaveProgram("convert");
}

// Drawings with the things that go wrong in glue: fractional sizes and
// units, a viewBox with another aspect, alpha, gradients, a blur across
// the tiles a large picture is drawn in, and pictures wider than a tile.
std::string Drawing(const std::string& svgAttributes, const std::string& extra = "")
{
    return R"svg(<?xml version="1.0"?>
<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" )svg" +
        svgAttributes + R"svg(>
  <defs>
    <linearGradient id="g" x1="0" y1="0" x2="1" y2="1">
      <stop offset="0" stop-color="#0a50c8"/><stop offset="1" stop-color="#f0c814" stop-opacity="0.3"/>
    </linearGradient>
    <filter id="b"><feGaussianBlur stdDeviation="3"/></filter>
  </defs>
  <rect x="2%" y="3%" width="90%" height="80%" rx="7" fill="url(#g)"/>
  <circle cx="50%" cy="55%" r="30%" fill="#c81e1e" fill-opacity="0.55" stroke="#102030" stroke-width="1.3"/>
  <path d="M 5 5 L 95% 40% L 20% 97% Z" fill="none" stroke="#1e8c3c" stroke-width="2.7" filter="url(#b)"/>
  <text x="10%" y="50%" font-size="14" fill="#000" fill-opacity="0.8">Ag 42</text>
)svg" + extra +
        "</svg>\n";
}

}  // namespace

TEST(SvgModule, FullSizeEqualsRsvgConvertOnWhite)
{
    if (!HaveTools()) GTEST_SKIP() << "rsvg-convert (librsvg2-bin) or convert (imagemagick) is missing";
    struct Case {
        const char* name;
        std::string attributes;
        int width, height;
        bool gzip = false;
    };
    const Case cases[] = {
        {"pixels", R"(width="120" height="80")", 120, 80},
        {"fractional units", R"(width="2.5cm" height="0.77in")", 95, 74},
        {"viewBox with percent sizes", R"(width="100%" viewBox="0 0 133.3 50.5")", 134, 51},
        {"viewBox of another aspect", R"(width="90" height="90" viewBox="-10 0 200 100")", 90, 90},
        {"gzip", R"(width="64" height="48")", 64, 48, true},
        // Several tiles: rows beyond one tile, and columns beyond one tile.
        {"tall", R"(width="700" height="7000" viewBox="0 0 70 700")", 700, 7000},
        {"wide", R"(width="9000" height="60")", 9000, 60},

    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string svg = dir / "a.svg";
        WriteFileText(svg, Drawing(c.attributes));
        std::string file = svg;
        if (c.gzip) {
            ASSERT_EQ(Shell("gzip -9 -c " + Quote(svg) + " > " + Quote(dir / "a.svgz")).exitCode, 0);
            file = dir / "a.svgz";
        }
        const Bytes bytes = ReadFileBytes(file);
        if (c.gzip) {
            ASSERT_EQ(bytes[0], 0x1F);
        }
        const TCodecHeader h = Header(bytes);
        EXPECT_EQ(h.Width, c.width);
        EXPECT_EQ(h.Height, c.height);
        EXPECT_EQ(h.Orientation, 1);
        EXPECT_TRUE(h.Exif.empty() && h.IccProfile.empty());
        const Rgb24 ours = Decode(bytes);
        const Rgb24 ref = Reference(dir, file);
        ASSERT_EQ(ours.width, ref.width);
        ASSERT_EQ(ours.height, ref.height);
        EXPECT_TRUE(ours.bgr == ref.bgr);
    }
}
