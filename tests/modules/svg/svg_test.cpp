// SVG through librsvg: full-size drawings equal rsvg-convert's on white,
// sizes from units, viewBox or the drawing itself, thumbnails drawn at the
// target, references outside the document refused, and broken or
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
#include "codecsink.h"
#include "testsupport.h"

using namespace testing_support;

// Pango keeps the fonts fontconfig found for a text's family in caches of
// its own for the life of the process, out of LeakSanitizer's sight (the
// fuzz target says the same); libxml2 leaks the value of an entity whose
// parse fails (the entity loop below), inside the library.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\nleak:xmlParseEntityValue\n";
}

namespace {

[[maybe_unused]] const bool kLinked = (ProvideLinkedModule("svg", CodecModuleExports<SvgModuleTable>()), true);

using Bytes = std::vector<uint8_t>;

Bytes ToBytes(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}


TCodecHeader Header(const Bytes& file)
{
    return HeaderThrough(*SvgModuleTable(), file);
}

Rgb24 Decode(const Bytes& file, int targetWidth = 0, int targetHeight = 0, uint64_t memory = uint64_t(1) << 30)
{
    return DecodeThrough(*SvgModuleTable(), file, targetWidth, targetHeight, TSinkRows::TopDown, memory);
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
// units, a viewBox with another aspect, alpha, gradients, text, and a blur
// across the bands of rows a large picture is drawn in.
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
        // Several bands of rows, and a band of few rows.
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

namespace {
// The share of pixels within tolerance of the colour b, g, r.
double Share(const Rgb24& image, uint8_t b, uint8_t g, uint8_t r, int tolerance = 0)
{
    size_t n = 0;
    for (size_t i = 0; i + 2 < image.bgr.size(); i += 3)
        n += std::abs(image.bgr[i] - b) <= tolerance && std::abs(image.bgr[i + 1] - g) <= tolerance &&
            std::abs(image.bgr[i + 2] - r) <= tolerance;
    return image.bgr.empty() ? 0 : double(n) * 3 / double(image.bgr.size());
}
}  // namespace

// Without width, height or viewBox the drawing's own extent is the picture,
// all of it in view (rsvg-convert takes the extent's size but keeps the
// origin, cutting off what lies left of or above it).
TEST(SvgModule, NoSizeTakesTheDrawingsExtent)
{
    const Bytes rect = ToBytes(R"(<svg xmlns="http://www.w3.org/2000/svg">
        <rect x="10" y="20" width="50" height="30" fill="#ff0000"/></svg>)");
    TCodecHeader h = Header(rect);
    EXPECT_EQ(h.Width, 50);
    EXPECT_EQ(h.Height, 30);
    Rgb24 image = Decode(rect);
    ASSERT_EQ(image.width, 50);
    EXPECT_EQ(Share(image, 0, 0, 255), 1.0);
    // Left of and above the origin, with a stroke: the ink counts.
    const Bytes circle = ToBytes(R"(<svg xmlns="http://www.w3.org/2000/svg">
        <circle cx="-100" cy="-50" r="18" fill="#0000ff" stroke="#000000" stroke-width="4"/></svg>)");
    h = Header(circle);
    EXPECT_EQ(h.Width, 40);
    EXPECT_EQ(h.Height, 40);
    image = Decode(circle);
    ASSERT_EQ(image.width, 40);
    const uint8_t* centre = &image.bgr[(20 * 40 + 20) * 3];
    EXPECT_EQ(centre[0], 255);
    EXPECT_EQ(centre[2], 0);
    EXPECT_EQ(image.bgr[0], 255) << "the corner lies outside the circle, on white";
    // Drawn at a target, the extent fills it as well.
    image = Decode(rect, 25, 15);
    ASSERT_EQ(image.width, 25);
    EXPECT_EQ(Share(image, 0, 0, 255), 1.0);
}

// Files, URLs and entities outside the document are not loaded; a data:
// URL inside it is.
TEST(SvgModule, ReferencesOutsideTheDocumentAreNotLoaded)
{
    TempDir dir;
    // A red picture next to nothing: any file reference would paint red.
    const std::string red = dir / "red.png";
    if (!HaveProgram("convert")) GTEST_SKIP() << "convert (imagemagick) is missing";
    ASSERT_EQ(Shell("convert -size 8x8 xc:red " + Quote(red)).exitCode, 0);
    WriteFileText(dir / "red.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8" id="r">
        <rect width="8" height="8" fill="red"/></svg>)");
    WriteFileText(dir / "text.txt", "a line of text that must not appear");
    const std::string head = R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink"
        xmlns:xi="http://www.w3.org/2001/XInclude" width="40" height="40">)";
    const std::string uri = "file://" + dir.Path();
    const std::string cases[] = {
        "<image width=\"40\" height=\"40\" xlink:href=\"" + uri + "/red.png\"/>",
        "<image width=\"40\" height=\"40\" href=\"" + red + "\"/>",
        "<image width=\"40\" height=\"40\" href=\"red.png\"/>",
        "<image width=\"40\" height=\"40\" href=\"http://127.0.0.1:9/red.png\"/>",
        "<use xlink:href=\"" + uri + "/red.svg#r\"/><use href=\"red.svg#r\"/>",
        "<rect width=\"40\" height=\"40\" fill=\"url(" + uri + "/red.svg#g)\"/>",
        "<text x=\"0\" y=\"30\" font-size=\"40\" fill=\"red\"><xi:include href=\"" + uri +
            "/text.txt\" parse=\"text\"><xi:fallback></xi:fallback></xi:include></text>",
        "<style>@import url(" + uri + "/red.css);</style><rect width=\"40\" height=\"40\" fill=\"white\"/>",
    };
    WriteFileText(dir / "red.css", "rect { fill: red !important }");
    for (const std::string& body : cases) {
        SCOPED_TRACE(body);
        const Rgb24 image = Decode(ToBytes(head + body + "</svg>"));
        EXPECT_EQ(Share(image, 255, 255, 255), 1.0);
    }
    // An external entity in the DTD.
    const Bytes entity =
        ToBytes("<?xml version=\"1.0\"?><!DOCTYPE svg [<!ENTITY x SYSTEM \"" + uri + "/text.txt\">]>" + head +
                "<text x=\"0\" y=\"30\" font-size=\"40\" "
                "fill=\"red\">&x;</text></svg>");
    try {
        EXPECT_EQ(Share(Decode(entity), 255, 255, 255), 1.0);
    } catch (const EInvalidGraphic& e) {
        EXPECT_STRNE(std::strstr(e.what(), "Cannot load image. "), nullptr) << e.what();
    }
    // data: URLs are part of the document.
    const Bytes png = ReadFileBytes(red);
    static const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b64;
    for (size_t i = 0; i < png.size(); i += 3) {
        const uint32_t v =
            uint32_t(png[i]) << 16 | (i + 1 < png.size() ? png[i + 1] << 8 : 0) | (i + 2 < png.size() ? png[i + 2] : 0);
        for (int k = 0; k < 4; ++k) b64 += size_t(k) <= (png.size() - i) ? kBase64[(v >> (18 - 6 * k)) & 63] : '=';
    }
    const Rgb24 image = Decode(ToBytes(head +
                                       "<image width=\"40\" height=\"40\" preserveAspectRatio=\"none\" "
                                       "href=\"data:image/png;base64," +
                                       b64 + "\"/></svg>"));
    EXPECT_EQ(Share(image, 0, 0, 255), 1.0);
}

// A thumbnail is drawn at the target's size, as rsvg-convert draws it at
// that size; a picture of any declared size is drawn small, while its full
// size is refused when it cannot be held.
TEST(SvgModule, TargetsAreDrawnAtTheirSize)
{
    if (!HaveTools()) GTEST_SKIP() << "rsvg-convert (librsvg2-bin) or convert (imagemagick) is missing";
    TempDir dir;
    WriteFileText(dir / "big.svg", Drawing(R"(width="6000" height="4000" viewBox="0 0 150 100")"));
    const Bytes big = ReadFileBytes(dir / "big.svg");
    const Rgb24 ours = Decode(big, 180, 120);
    const Rgb24 ref = Reference(dir, dir / "big.svg", "-w 180 -h 120");
    ASSERT_EQ(ours.width, 180);
    ASSERT_EQ(ours.height, 120);
    EXPECT_TRUE(ours.bgr == ref.bgr);
    // A target above the full size: drawn at the target, not resampled up.
    const Bytes small = ToBytes(Drawing(R"(width="30" height="20")"));
    EXPECT_EQ(Decode(small, 300, 200).width, 300);

    const Bytes huge = ToBytes(Drawing(R"(width="100000" height="50000")"));
    EXPECT_EQ(Header(huge).Width, 100000);
    EXPECT_EQ(Decode(huge, 180, 90).width, 180);
    EXPECT_THROW(Decode(huge), EOutOfResources);
    EXPECT_THROW(Decode(huge, 40000, 20000), EOutOfResources);
    // Within Cairo's sides but above the job's memory.
    EXPECT_THROW(Decode(big, 0, 0, 50u << 20), EOutOfResources);
    EXPECT_EQ(Decode(big, 180, 120, 1u << 20).width, 180);
}

TEST(SvgModule, BrokenDocumentsEndInOurMessages)
{
    const std::string drawing = Drawing(R"(width="64" height="64")");
    const struct {
        const char* name;
        std::string text;
        const char* message;  // nullptr: out of resources
    } cases[] = {
        {"not XML", "<svg but nothing of it \x01\x02", "Cannot load image. The SVG document cannot be read: "},
        {"truncated", drawing.substr(0, drawing.size() / 2), "Cannot load image. The SVG document cannot be read: "},
        {"truncated gzip", "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xb3)",
         "Cannot load image. The SVG document cannot be read: "},
        {"empty", R"(<svg xmlns="http://www.w3.org/2000/svg"/>)", "Cannot load image. The SVG picture has no size."},
        {"zero width",
         R"(<svg xmlns="http://www.w3.org/2000/svg" width="0" height="9"><rect width="9" height="9"/></svg>)",
         "Cannot load image. The SVG picture has no size."},
        {"no root svg", R"(<html xmlns="http://www.w3.org/1999/xhtml"><svg/></html>)",
         "Cannot load image. The SVG document cannot be read: "},
        {"entity loop", R"(<?xml version="1.0"?><!DOCTYPE svg [<!ENTITY a "aaaaaaaaaaaaaaaa">
            <!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;"><!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">
            <!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;"><!ENTITY e "&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;">
            <!ENTITY f "&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;"><!ENTITY g "&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;">]>
            <svg xmlns="http://www.w3.org/2000/svg" width="9" height="9"><text>&g;</text></svg>)",
         "Cannot load image. The SVG document cannot be read: "},
        {"declared beyond any raster", R"(<svg xmlns="http://www.w3.org/2000/svg" width="1e9" height="9"/>)", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = ToBytes(c.text);
        const auto start = std::chrono::steady_clock::now();
        try {
            TCodecHeader h = Header(bytes);
            Decode(bytes);
            ADD_FAILURE() << "read as " << h.Width << " x " << h.Height;
        } catch (const EOutOfResources&) {
            EXPECT_EQ(c.message, nullptr);
        } catch (const EInvalidGraphic& e) {
            ASSERT_NE(c.message, nullptr) << e.what();
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
            EXPECT_EQ(std::string(e.what()).back(), '.');
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(kSanitized ? 20 : 3));
    }
}

// The document parsed for the header serves the decode of the same bytes
// only: other bytes in the same buffer are parsed anew.
TEST(SvgModule, HeaderParseServesOnlyTheSameBytes)
{
    const std::string red = R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8">)"
                            R"(<rect width="8" height="8" fill="#ff0000"/></svg>)";
    std::string blue = red;
    blue.replace(blue.find("ff0000"), 6, "0000ff");
    Bytes buffer = ToBytes(red);
    EXPECT_EQ(Header(buffer).Width, 8);
    std::memcpy(buffer.data(), blue.data(), blue.size());
    EXPECT_EQ(Share(Decode(buffer), 255, 0, 0), 1.0);
    EXPECT_EQ(Share(Decode(ToBytes(red)), 0, 0, 255), 1.0);
}

// librsvg's feTurbulence costs time in proportion to its octaves, unbounded;
// counts above 24 (where an octave adds less than a float's precision) are
// drawn as 24, in SVG and SVGZ alike, within seconds (3000 octaves took
// half a minute).
TEST(SvgModule, TurbulenceOctavesAreBounded)
{
    auto turbulence = [](const std::string& octaves) {
        return R"(<svg xmlns="http://www.w3.org/2000/svg" width="300" height="200"><filter id="t">)"
               R"(<feTurbulence baseFrequency="0.05" numOctaves = ')" +
            octaves + R"svg('/></filter><rect width="300" height="200" filter="url(#t)"/></svg>)svg";
    };
    const Rgb24 bounded = Decode(ToBytes(turbulence("24")));
    EXPECT_LT(Share(bounded, 255, 255, 255), 0.5) << "the noise is drawn";
    TempDir dir;
    WriteFileText(dir / "t.svg", turbulence("3000"));
    ASSERT_EQ(Shell("gzip -c " + Quote(dir / "t.svg") + " > " + Quote(dir / "t.svgz")).exitCode, 0);
    for (const char* name : {"t.svg", "t.svgz"}) {
        SCOPED_TRACE(name);
        const auto start = std::chrono::steady_clock::now();
        const Rgb24 image = Decode(ReadFileBytes(dir / name), 300, 200);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(kSanitized ? 30 : 5));
        EXPECT_TRUE(image.bgr == bounded.bgr);
    }
}
