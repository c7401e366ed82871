#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/streams.h"
#include "codecs/gif/gifimage.h"
#include "gifhelpers.h"
#include "testsupport.h"

using namespace testing_support;

namespace {
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

struct FrameSpec {
    int left, top, w, h;
    uint8_t index;  // one colour per frame
    int disposal, delay;
};

// A 4 x 3 GIF with the global table red, green, blue, white and one frame
// per entry, each a single colour; loop extension with count 0 when asked.
Bytes AnimatedGif(const std::vector<FrameSpec>& frames, bool loopForever)
{
    Bytes b {'G', 'I', 'F', '8', '9', 'a', 4, 0, 3, 0, 0x81, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255};
    if (loopForever)
        for (int x : std::initializer_list<int> {0x21, 0xFF, 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0',
                                                 3, 1, 0, 0, 0})
            b.push_back(uint8_t(x));
    for (const FrameSpec& f : frames) {
        for (int x : {0x21, 0xF9, 4, f.disposal << 2, f.delay, 0, 0, 0}) b.push_back(uint8_t(x));
        for (int x : {0x2C, f.left, 0, f.top, 0, f.w, 0, f.h, 0, 0}) b.push_back(uint8_t(x));
        Bytes px(size_t(f.w * f.h), f.index);
        TMemoryStream s;
        TLZWEncoder().Encode(s, 2, 4, px.data(), false, f.h, f.w);
        b.insert(b.end(), s.Data().begin(), s.Data().end());
    }
    b.push_back(0x3B);
    return b;
}

std::unique_ptr<TGIFImage> Load(const Bytes& bytes)
{
    auto gif = std::make_unique<TGIFImage>();
    TMemoryStream s(bytes.data(), bytes.size());
    gif->LoadFromStream(s);
    return gif;
}

TBitmap* WhiteTarget(TBitmap& bmp, int w, int h)
{
    bmp.Allocate(w, h, pe24Bit);
    std::vector<uint8_t> white(size_t(w) * 3, 255);
    for (int y = 0; y < h; ++y) bmp.Canvas().PutRowBGR(0, y, white.data(), w);
    return &bmp;
}

Bytes Render(TGIFImage& gif)
{
    TBitmap bmp;
    WhiteTarget(bmp, gif.Width(), gif.Height());
    bmp.Canvas().DrawPicture(0, 0, &gif);
    return BitmapToRgb24(bmp).bgr;
}

// B,G,R of a 4 x 3 image filled with one colour, with rectangles painted.
Bytes Expect(std::initializer_list<std::tuple<int, int, int, int, uint32_t>> rects)
{
    Bytes out(4 * 3 * 3);
    for (auto [l, t, w, h, rgb] : rects)
        for (int y = t; y < t + h; ++y)
            for (int x = l; x < l + w; ++x) {
                uint8_t* p = &out[size_t(y * 4 + x) * 3];
                p[0] = uint8_t(rgb), p[1] = uint8_t(rgb >> 8), p[2] = uint8_t(rgb >> 16);
            }
    return out;
}
constexpr uint32_t kRed = 0xFF0000, kBlue = 0x0000FF, kGreen = 0x00FF00;
}  // namespace

TEST(GifPainter, AnimatedFileYieldsFrameZeroAndStopsWhenFreed)
{
    const FrameSpec f0 {0, 0, 4, 3, 0, 1, 1}, f1 {1, 1, 2, 1, 2, 1, 1};
    auto single = Load(AnimatedGif({f0}, false));
    auto anim = Load(AnimatedGif({f0, f1}, true));
    EXPECT_EQ(Render(*anim), Render(*single));
    EXPECT_EQ(Render(*anim), Expect({{0, 0, 4, 3, kRed}}));
    EXPECT_FALSE(single->Painting()) << "one frame never starts a painter";
    // A loop count of 0 loops forever: the painter is still there later...
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(anim->Painting());
    // ...and freeing the image stops and joins it at once.
    auto start = Clock::now();
    anim.reset();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

TEST(GifPainter, DisposalModesOnTheCallingThread)
{
    // Painting directly on the target and on this thread, every frame lands
    // there, with the disposals applied between frames.
    struct Case {
        const char* name;
        std::vector<FrameSpec> frames;
        Bytes expect;
    } cases[] = {
        {"none then background: the last frame stays visible",
         {{0, 0, 4, 3, 0, 1, 3}, {1, 1, 2, 1, 2, 2, 3}},
         Expect({{0, 0, 4, 3, kRed}, {1, 1, 2, 1, kBlue}})},
        {"restore previous removes the frame before the next one",
         {{0, 0, 4, 3, 0, 1, 3}, {1, 1, 2, 1, 2, 3, 3}, {0, 0, 1, 1, 1, 1, 3}},
         Expect({{0, 0, 4, 3, kRed}, {0, 0, 1, 1, kGreen}})},
        {"background after a frame restores the target's first pixels there",
         {{0, 0, 4, 3, 0, 1, 3}, {0, 0, 2, 3, 2, 2, 3}, {3, 0, 1, 1, 1, 1, 3}},
         Expect({{0, 0, 4, 3, kRed}, {0, 0, 2, 3, 0xFFFFFF}, {3, 0, 1, 1, kGreen}})},
    };
    for (const Case& c : cases) {
        auto gif = Load(AnimatedGif(c.frames, false));
        gif->PaintOptions = goAnimate | goTransparent | goDirectDraw;
        TBitmap bmp;
        WhiteTarget(bmp, 4, 3);
        bmp.Canvas().DrawPicture(0, 0, gif.get());
        EXPECT_FALSE(gif->Painting()) << c.name;
        EXPECT_EQ(BitmapToRgb24(bmp).bgr, c.expect) << c.name;
    }
}
