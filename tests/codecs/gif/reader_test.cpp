/*
 * Tests the GIF reader by building GIF byte streams by hand, loading them into TGIFImage and
 * checking frames, colour tables, extensions, warnings and error messages. Header, Gce and Frame
 * assemble the blocks, with pixel indices LZW-encoded by TLZWEncoder. Load attaches a warning
 * collector before reading from a memory stream, and Render draws frame zero onto a white 24-bit
 * bitmap the way a caller would. The tests cover tolerant parsing, errors that abort a load,
 * extension round trips, decoding edge cases, drawing options, writer/reader agreement and, when
 * ImageMagick is installed, pixel equality with its renderings.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "base/exceptions.h"
#include "base/streams.h"
#include "codecs/gif/gifimage.h"
#include "gifhelpers.h"
#include "testsupport.h"

using namespace gif_test;
using namespace testing_support;

namespace {
using Bytes = std::vector<uint8_t>;

void Append(Bytes& b, std::initializer_list<int> v)
{
    // Each int is cut to one byte, so callers split 16-bit fields into low and high bytes
    // themselves.
    for (int x : v) b.push_back(uint8_t(x));
}
void Append(Bytes& b, const Bytes& v)
{
    b.insert(b.end(), v.begin(), v.end());
}

// Header with a global table of the given R,G,B triples (padded to 2^n).
Bytes Header(int w, int h, const Bytes& globalRgb, const char* version = "89a")
{
    // Exactly three characters of the version are copied, so callers must pass a string of at
    // least that length.
    Bytes b {'G', 'I', 'F', uint8_t(version[0]), uint8_t(version[1]), uint8_t(version[2])};
    // n is the smallest exponent, at least 1, with 2^n >= entries. For example, kRGB's 4 entries
    // give n = 2 and a packed byte of 0x81, and 3 entries also give n = 2 with one padding entry.
    int entries = int(globalRgb.size() / 3), n = 1;
    while ((1 << n) < entries) ++n;
    // Width and height are little-endian. An empty table leaves the packed byte 0, so no global
    // table flag is set. The two trailing zeros are the background index and the aspect byte.
    Append(b, {w & 255, w >> 8, h & 255, h >> 8, entries ? 0x80 | (n - 1) : 0, 0, 0});
    if (entries) {
        Append(b, globalRgb);
        // Pads with black triples up to 2^n entries, because the packed field can only describe
        // power-of-two table sizes.
        b.resize(b.size() + size_t(3 * ((1 << n) - entries)), 0);
    }
    return b;
}

Bytes Gce(int transparentIndex, int disposal = 0, int delay = 0)
{
    // A negative index clears the transparency flag (bit 0) and writes 0 as the index. Disposal
    // goes into bits 2 to 4, the delay is little-endian, and the final 0 ends the block.
    return Bytes {0x21,
                  0xF9,
                  4,
                  uint8_t((transparentIndex >= 0 ? 1 : 0) | disposal << 2),
                  uint8_t(delay),
                  uint8_t(delay >> 8),
                  uint8_t(transparentIndex >= 0 ? transparentIndex : 0),
                  0};
}

// Descriptor, optional local table, and LZW data of the indices.
Bytes Frame(int left, int top, int w, int h, const Bytes& pixels, int bits, const Bytes& localRgb = {},
            bool interlace = false)
{
    Bytes b {0x2C};
    // 0x40 is the interlace flag of the descriptor's packed byte.
    int packed = interlace ? 0x40 : 0;
    int n = 1;
    if (!localRgb.empty()) {
        while ((1 << n) < int(localRgb.size() / 3)) ++n;
        // Uses the same power-of-two sizing as Header; the size field stores n - 1.
        packed |= 0x80 | (n - 1);
    }
    Append(b, {left & 255, left >> 8, top & 255, top >> 8, w & 255, w >> 8, h & 255, h >> 8, packed});
    if (!localRgb.empty()) {
        Append(b, localRgb);
        b.resize(b.size() + size_t(3 * ((1 << n) - int(localRgb.size() / 3))), 0);
    }
    TMemoryStream s;
    // The code size and a colour count of 2^bits are passed, along with the interlace flag and
    // dimensions, so the encoded row order matches the descriptor.
    TLZWEncoder().Encode(s, bits, 1 << bits, pixels.data(), interlace, h, w);
    Append(b, s.Data());
    return b;
}

struct Loaded {
    std::unique_ptr<TGIFImage> gif = std::make_unique<TGIFImage>();
    std::vector<std::string> warnings;
    // Matches whole warning strings only.
    bool Warned(const std::string& m) const { return std::find(warnings.begin(), warnings.end(), m) != warnings.end(); }
};

Loaded Load(const Bytes& bytes)
{
    Loaded l;
    // Every warning raised while loading is appended in the order it was raised; severity is
    // ignored.
    l.gif->OnWarning = [&w = l.warnings](TGIFImage&, TGIFSeverity, const std::string& m) { w.push_back(m); };
    TMemoryStream s(bytes.data(), bytes.size());
    // Exceptions pass straight through to the caller; LoadError is the one that catches them.
    l.gif->LoadFromStream(s);
    return l;
}

// What the job does with a picture that is not a bitmap: draw it onto a new
// white 24-bit bitmap of its size.
Rgb24 Render(TGIFImage& gif)
{
    TBitmap bmp;
    bmp.Allocate(gif.Width(), gif.Height(), pe24Bit);
    std::vector<uint8_t> white(size_t(gif.Width()) * 3, 255);
    for (int y = 0; y < gif.Height(); ++y) bmp.Canvas().PutRowBGR(0, y, white.data(), gif.Width());
    bmp.Canvas().DrawPicture(0, 0, &gif);
    return BitmapToRgb24(bmp);
}

// Returns the message of any Exception thrown by loading, or an empty string when the load
// succeeds.
std::string LoadError(const Bytes& bytes)
{
    try {
        Load(bytes);
    } catch (const Exception& e) {
        return e.what();
    }
    return "";
}

// Four entries exactly fill a 2-bit table, so Header adds no padding for it.
const Bytes kRGB = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 0};  // red, green, blue, yellow
}  // namespace

TEST(GifReader, LoadsFramesTablesAndPixels)
{
    Bytes f = Header(4, 3, kRGB);
    Append(f, Frame(0, 0, 4, 3, {0, 1, 2, 3, 3, 2, 1, 0, 0, 0, 1, 1}, 2));
    Append(f, {0x3B});
    Loaded l = Load(f);
    ASSERT_EQ(l.gif->Count(), 1);
    EXPECT_EQ(l.gif->Width(), 4);
    EXPECT_EQ(l.gif->GlobalColorMap().Count(), 4);
    EXPECT_EQ(l.gif->Frame(0).Data(), (Bytes {0, 1, 2, 3, 3, 2, 1, 0, 0, 0, 1, 1}));
    EXPECT_TRUE(l.warnings.empty());
    Rgb24 img = Render(*l.gif);
    // The first 12 bytes are row 0 in B,G,R order: indices 0 to 3 map to red (0,0,255), green,
    // blue (255,0,0) and yellow (0,255,255).
    EXPECT_EQ(Bytes(img.bgr.begin(), img.bgr.begin() + 12), (Bytes {0, 0, 255, 0, 255, 0, 255, 0, 0, 0, 255, 255}));
}

TEST(GifReader, TolerantHeaderTrailerAndBlockCases)
{
    Bytes frame = Frame(0, 0, 2, 1, {1, 2}, 2);
    struct Case {
        const char* name;
        Bytes bytes;
        int frames;
        const char* warning;  // nullptr: none
    };
    // Builds prefix, header with the given version, the bytes between, the shared frame and then
    // the tail, so each case varies one part.
    auto gif = [&](Bytes prefix, const char* version, Bytes between, Bytes tail) {
        Bytes b = prefix;
        Append(b, Header(2, 1, kRGB, version));
        Append(b, between);
        Append(b, frame);
        Append(b, tail);
        return b;
    };
    const Case cases[] = {
        {"four foreign bytes first", gif({1, 2, 3, 4}, "89a", {}, {0x3B}), 1, nullptr},
        {"any version", gif({}, "XYZ", {}, {0x3B}), 1, nullptr},
        {"lower-case signature",
         [&] {
             Bytes b = gif({}, "89a", {}, {0x3B});
             // Only the first signature letter is lowered.
             b[0] = 'g';
             return b;
         }(),
         1, nullptr},
        {"no trailer", gif({}, "89a", {}, {}), 1, nullptr},
        {"wrong trailer", gif({}, "89a", {}, {0x99}), 1, "Unknown GIF block type"},
        {"zero bytes between blocks", gif({}, "89a", {0, 0}, {0, 0, 0x3B}), 1, nullptr},
        {"extensions after the last image",
         gif({}, "89a", {},
             [] {
                 Bytes t = Gce(-1);
                 t.push_back(0x3B);
                 return t;
             }()),
         2, nullptr},
        {"invalid introducer between extensions",
         gif({}, "89a", {},
             [] {
                 Bytes t = Gce(-1);
                 Append(t, {0x00, 0x3B});
                 return t;
             }()),
         2, "Invalid extension introducer"},
    };
    // Every case must still yield the frame's pixels {1, 2}, and only the listed warning may be
    // raised; a stray warning fails the case with its text shown.
    for (const Case& c : cases) {
        Loaded l = Load(c.bytes);
        EXPECT_EQ(l.gif->Count(), c.frames) << c.name;
        EXPECT_EQ(l.gif->Frame(0).Data(), (Bytes {1, 2})) << c.name;
        if (c.warning)
            EXPECT_TRUE(l.Warned(c.warning)) << c.name;
        else
            EXPECT_TRUE(l.warnings.empty()) << c.name << ": " << (l.warnings.empty() ? "" : l.warnings[0]);
    }
    // Same input as the wrong trailer case; a second warning is raised for it as well.
    Loaded wrong = Load(gif({}, "89a", {}, {0x99}));
    EXPECT_TRUE(wrong.Warned("Invalid Image trailer"));
    Loaded extra = Load(gif({}, "89a", {}, [] {
        Bytes t = Gce(-1);
        t.push_back(0x3B);
        return t;
    }()));
    // A graphic control extension after the last image becomes a second frame with no pixels that
    // still holds the extension.
    EXPECT_TRUE(extra.gif->Frame(1).Empty());
    EXPECT_NE(extra.gif->Frame(1).GraphicControlExtension(), nullptr);
}

TEST(GifReader, Errors)
{
    Bytes ok = Header(2, 1, kRGB);
    auto with = [&](Bytes body) {
        Bytes b = ok;
        Append(b, body);
        return b;
    };
    struct Case {
        const char* name;
        Bytes bytes;
        const char* message;
    } cases[] = {
        {"signature", Bytes {'P', 'N', 'G', '8', '9', 'a', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "Invalid GIF signature"},
        {"tiny file", Bytes {'G', 'I'}, "Invalid GIF signature"},
        {"short screen descriptor", Bytes {'G', 'I', 'F', '8', '9', 'a', 1, 0}, "Premature end of data"},
        {"short global table", Bytes {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x87, 0, 0, 1, 2, 3},
         "Premature end of data"},
        {"unknown extension", with({0x21, 0x99, 0, 0x3B}), "Unknown extension type"},
        {"application block size", with({0x21, 0xFF, 5, 1, 2, 3, 4, 5, 0, 0x3B}),
         "Unsupported Application Extension block size"},
        {"short loop block",
         with({0x21, 0xFF, 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 2, 1, 0, 0, 0x3B}),
         "Invalid GIF data"},
        {"short descriptor", with({0x2C, 0, 0, 0}), "Premature end of data"},
        {"frame far larger than its data", with({0x2C, 0, 0, 0, 0, 0x30, 0x75, 0x30, 0x75, 0, 2, 1, 0x44, 0, 0x3B}),
         "Premature end of data"},
    };
    // Each malformed input must abort the load with exactly this message. In the last case,
    // 0x30,0x75 is a little-endian 30000 for width and height, followed by a single data byte.
    for (const Case& c : cases) EXPECT_EQ(LoadError(c.bytes), c.message) << c.name;

    // A failed load puts the stream back and keeps the frames read so far.
    Bytes partial = with(Frame(0, 0, 2, 1, {1, 2}, 2));
    // An unknown extension after a complete frame makes the load throw.
    Append(partial, {0x21, 0x99, 0});
    TGIFImage gif;
    TMemoryStream s(partial.data(), partial.size());
    EXPECT_THROW(gif.LoadFromStream(s), GIFException);
    // The stream position is restored to where loading began, while the frame already read stays
    // in the image.
    EXPECT_EQ(s.Position(), 0);
    EXPECT_EQ(gif.Count(), 1);
}

TEST(GifReader, ExtensionsAreParsed)
{
    Bytes f = Header(2, 1, kRGB);
    // The second sub-block (id 2) carries a little-endian 32-bit buffer size, here 256.
    Append(f, {0x21, 0xFF, 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 3, 1, 5, 0, 5, 2, 0, 1, 0, 0, 0});
    // Each comment sub-block becomes one line; the second holds 'a', a NUL and "bc", and it reads
    // as "a", so the text stops at the NUL.
    Append(f, {0x21, 0xFE, 5, 'h', 'e', 'l', 'l', 'o', 4, 'a', 0, 'b', 'c', 0});
    // The plain text extension has a 12-byte header block followed by one text sub-block, "hi".
    Append(f, {0x21, 0x01, 12, 0, 0, 0, 0, 2, 0, 1, 0, 8, 8, 1, 0, 2, 'h', 'i', 0});
    // An application identifier the reader does not know is kept as an unknown application
    // extension.
    Append(f, {0x21, 0xFF, 11, 'X', 'M', 'P', ' ', 'D', 'a', 't', 'a', 'X', 'M', 'P', 2, 9, 9, 0});
    Append(f, Gce(3, 2, 7));
    Append(f, Frame(0, 0, 2, 1, {1, 3}, 2));
    Append(f, {0x3B});
    Loaded l = Load(f);
    auto& ext = l.gif->Frame(0).Extensions();
    // The graphic control extension counts as the fifth entry; it is also reachable through
    // GraphicControlExtension().
    ASSERT_EQ(ext.size(), 5u);
    auto* loop = dynamic_cast<TGIFAppExtNSLoop*>(ext[0].get());
    ASSERT_NE(loop, nullptr);
    EXPECT_EQ(loop->Loops, 5);
    EXPECT_EQ(loop->BufferSize, 256u);
    auto* comment = dynamic_cast<TGIFCommentExtension*>(ext[1].get());
    ASSERT_NE(comment, nullptr);
    EXPECT_EQ(comment->Comment, (TGIFLines {"hello", "a"}));
    auto* text = dynamic_cast<TGIFTextExtension*>(ext[2].get());
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->Text, (TGIFLines {"hi"}));
    EXPECT_NE(dynamic_cast<TGIFUnknownAppExtension*>(ext[3].get()), nullptr);
    const TGIFSubImage& fr = l.gif->Frame(0);
    ASSERT_NE(fr.GraphicControlExtension(), nullptr);
    EXPECT_EQ(fr.GraphicControlExtension()->Disposal(), 2);
    EXPECT_EQ(fr.GraphicControlExtension()->Delay(), 7);
    EXPECT_TRUE(fr.Transparent());
    EXPECT_EQ(fr.TransparentIndex(), 3);
    // Written out and read again, the extensions come back the same.
    TMemoryStream out;
    // Saves and reloads the image to check that all five extensions and the pixels survive the
    // writer.
    l.gif->SaveToStream(out);
    Loaded again = Load(out.Data());
    ASSERT_EQ(again.gif->Frame(0).Extensions().size(), 5u);
    EXPECT_EQ(dynamic_cast<TGIFAppExtNSLoop*>(again.gif->Frame(0).Extensions()[0].get())->Loops, 5);
    EXPECT_EQ(again.gif->Frame(0).Data(), (Bytes {1, 3}));
}

TEST(GifReader, DecodingEdgeCases)
{
    // Interlaced height 3: rows come as 0, 2, 1.
    Bytes f = Header(1, 3, kRGB);
    Append(f, Frame(0, 0, 1, 3, {0, 1, 2}, 2, {}, true));
    EXPECT_EQ(Load(f).gif->Frame(0).Data(), (Bytes {0, 1, 2}));
    // Data ending early keep the transparent index in the rest.
    Bytes t = Header(3, 1, kRGB);
    Append(t, Gce(2));
    Append(t, {0x2C, 0, 0, 0, 0, 3, 0, 1, 0, 0});
    // After the clear code 4 comes a single pixel code 1 and no end code, so the two missing
    // pixels take transparent index 2.
    Append(t, PackCodes(2, {{4, 3}, {1, 3}}));
    Append(t, {0x3B});
    EXPECT_EQ(Load(t).gif->Frame(0).Data(), (Bytes {1, 2, 2}));
    // A zero width takes the screen's, with a warning.
    Bytes z = Header(2, 1, kRGB);
    // A frame width of 0; the codes that follow are clear, pixels 3 and 2, then end (5).
    Append(z, {0x2C, 0, 0, 0, 0, 0, 0, 1, 0, 0});
    Append(z, PackCodes(2, {{4, 3}, {3, 3}, {2, 3}, {5, 3}}));
    Loaded zl = Load(z);
    EXPECT_EQ(zl.gif->Frame(0).Width(), 2);
    EXPECT_EQ(zl.gif->Frame(0).Data(), (Bytes {3, 2}));
    EXPECT_TRUE(zl.Warned("Image exceeds Logical Screen size"));
}

TEST(GifReader, DrawsFrameZeroOverTheTarget)
{
    // A transparent 2 x 1 frame at (1, 1) of a 3 x 2 screen: white stays
    // outside the frame and under the transparent pixel.
    Bytes f = Header(3, 2, kRGB);
    Append(f, Gce(1));
    Append(f, Frame(1, 1, 2, 1, {0, 1}, 2));
    Append(f, {0x3B});
    Loaded l = Load(f);
    Rgb24 img = Render(*l.gif);
    Bytes expect(3 * 2 * 3, 255);
    // Pixel (1,1) is byte offset 12. Index 0 is red, so only B and G drop to 0, and pixel (2,1),
    // with transparent index 1, stays white.
    expect[4 * 3] = 0, expect[4 * 3 + 1] = 0;  // red at (1, 1): B, G = 0
    EXPECT_EQ(img.bgr, expect);
    // Without transparent drawing the index's own colour (green) shows.
    l.gif->PaintOptions &= uint16_t(~goTransparent);
    Rgb24 opaque = Render(*l.gif);
    EXPECT_EQ(Bytes(opaque.bgr.begin() + 15, opaque.bgr.end()), (Bytes {0, 255, 0}));
    // Dithering to the colour cube when asked: cube colours only, and the
    // transparent pixel still leaves the target alone.
    Bytes mid = Header(3, 2, {100, 150, 200, 0, 0, 0});
    Append(mid, Gce(1));
    Append(mid, Frame(0, 0, 3, 2, {0, 0, 0, 0, 0, 1}, 2));
    Loaded dl = Load(mid);
    // Swaps automatic dithering for forced dithering and keeps the other default options.
    dl.gif->PaintOptions = uint16_t((kDefaultPaintOptions & ~goAutoDither) | goDither);
    Rgb24 dith = Render(*dl.gif);
    // The first five pixels must use only the cube levels, each channel a multiple of 51.
    for (size_t i = 0; i < 15; ++i) EXPECT_EQ(dith.bgr[i] % 51, 0) << i;
    EXPECT_EQ(Bytes(dith.bgr.begin() + 15, dith.bgr.end()), (Bytes {255, 255, 255}));
    // Neither a global nor a local table: loads, fails when drawn.
    Bytes n = Header(2, 1, {});
    Append(n, Frame(0, 0, 2, 1, {1, 0}, 2));
    Bytes n2 = n;
    Append(n2, Frame(0, 0, 2, 1, {0, 1}, 2));  // animated too
    // Single-frame and animated images must both load and then fail only when drawn.
    for (int frames : {1, 2}) {
        Loaded nl = Load(frames == 1 ? n : n2);
        EXPECT_EQ(nl.gif->Count(), frames);
        try {
            Render(*nl.gif);
            ADD_FAILURE() << frames;
        } catch (const GIFException& e) {
            EXPECT_STREQ(e.what(), "No global or local color table defined");
        }
    }
}

TEST(GifReader, ReadsBackWhatTheWriterWrites)
{
    TBitmap bmp;
    FillRgb(bmp, 31, 17, Noise(31 * 17 * 3, 21));
    TGIFImage gif;
    // Octree reduction with Floyd-Steinberg dithering gives an 8-bit frame with its own table to
    // compare after reloading.
    gif.ReductionMethod = qmOctree;
    gif.DitherKind = dkFloydSteinberg;
    gif.CopyPicture(&bmp);
    TMemoryStream s;
    gif.SaveToStream(s);
    Loaded l = Load(s.Data());
    ASSERT_EQ(l.gif->Count(), 1);
    EXPECT_EQ(l.gif->Frame(0).Data(), gif.Frame(0).Data());
    EXPECT_EQ(l.gif->Frame(0).ColorMap().AsPalette(), gif.Frame(0).ColorMap().AsPalette());
    EXPECT_TRUE(l.warnings.empty());
    // A copy of the image writes the same bytes.
    TGIFImage copy;
    copy.CopyPicture(l.gif.get());
    TMemoryStream s2;
    copy.SaveToStream(s2);
    // A copy of the reloaded image must reproduce the writer's bytes exactly.
    EXPECT_EQ(s2.Data(), s.Data());
}

// Files made by ImageMagick and gifsicle: frame 0 drawn over white must equal
// ImageMagick's own rendering of frame 0 flattened onto white.
TEST(GifReader, MatchesImageMagickOnToolMadeFiles)
{
    // The test is skipped rather than failed when ImageMagick's convert is not on the path.
    if (!HaveProgram("convert")) GTEST_SKIP() << "ImageMagick (imagemagick) is missing";
    TempDir dir;
    std::vector<std::string> made;
    // Each generated file goes into the temporary directory and is added to the list compared
    // below; a failing convert stops the test.
    auto im = [&](const std::string& name, const std::string& args) {
        std::string path = dir / name;
        RunResult r = Shell("convert " + args + " '" + path + "'");
        ASSERT_EQ(r.exitCode, 0) << args << r.err;
        made.push_back(path);
    };
    im("plasma.gif", "-seed 4 -size 61x43 plasma:fractal -colors 200");
    im("full256.gif", "-seed 5 -size 64x64 plasma:fractal +dither -colors 256");
    im("interlaced.gif", "-seed 6 -size 50x37 plasma:fractal -colors 64 -interlace GIF");
    im("transparent.gif", "-size 30x20 xc:none -fill blue -draw 'rectangle 5,5 20,15'");
    im("one.gif", "-size 8x8 xc:orange");
    im("mono.gif", "-size 33x9 pattern:checkerboard -monochrome");
    im("anim.gif", "-delay 5 -dispose Background -size 40x30 xc:yellow -size 40x30 gradient:red-blue -loop 0");
    im("anim_prev.gif",
       "-delay 1 -dispose Previous -size 20x20 xc:none -fill red -draw 'circle 10,10 10,3' "
       "-size 20x20 xc:green");
    if (HaveProgram("gifsicle")) {
        auto gs = [&](const std::string& name, const std::string& args) {
            std::string path = dir / name;
            RunResult r = Shell("gifsicle " + args + " -o '" + path + "'");
            ASSERT_EQ(r.exitCode, 0) << args << r.err;
            made.push_back(path);
        };
        // The gifsicle variants are made from the ImageMagick files above, so they must come after
        // them.
        gs("gs_interlace.gif", "-i '" + dir / "plasma.gif" + "'");
        gs("gs_colors.gif", "--colors 16 '" + dir / "full256.gif" + "'");
        gs("gs_offset.gif", "--logical-screen 70x50 --position 9,5 '" + dir / "plasma.gif" + "'");
        gs("gs_transparent.gif", "--transparent '#000000' '" + dir / "mono.gif" + "'");
        gs("gs_optimized.gif", "-O3 '" + dir / "anim.gif" + "'");
        gs("gs_comment.gif", "--comment 'made by a test' '" + dir / "one.gif" + "'");
        // gifsicle's frame-name extension (label 0xCE) is not a registered one.
        RunResult named = Shell("gifsicle --name frame '" + dir / "one.gif" + "' -o '" + dir / "named.gif" + "'");
        ASSERT_EQ(named.exitCode, 0);
        TGIFImage gif;
        try {
            gif.LoadFile(dir / "named.gif");
            ADD_FAILURE() << "named frame loaded";
        } catch (const GIFException& e) {
            EXPECT_STREQ(e.what(), "Unknown extension type");
        }
    }
    for (const std::string& path : made) {
        TGIFImage gif;
        gif.LoadFile(path);
        Rgb24 ours = Render(gif);
        std::string ppm = path + ".ppm";
        // The reference flattens only frame 0 onto white and writes a PPM, so the comparison below
        // is an exact match of size and every B,G,R byte.
        RunResult r = Shell("convert '" + path + "[0]' -background white -flatten '" + ppm + "'");
        ASSERT_EQ(r.exitCode, 0) << r.err;
        Rgb24 ref = ReadPnm(ppm);
        ASSERT_EQ(ours.width, ref.width) << path;
        ASSERT_EQ(ours.height, ref.height) << path;
        EXPECT_EQ(ours.bgr, ref.bgr) << path;
    }
}
