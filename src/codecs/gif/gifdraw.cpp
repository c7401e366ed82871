/*
 * Draws a GIF frame into a bitmap. PrepareFrame turns the frame's palette into a BGR lookup and
 * may dither the indices onto a 216-colour cube; DrawPlaced maps each target pixel back to its
 * nearest source pixel and writes rows through the canvas, skipping transparent ones in runs.
 * DrawGIFFrame draws the frame once, placed in rect by PlacedRect's scaling, or tiles it at its
 * own size. The gifdetail helpers copy between bitmaps by nearest pixel, fill rectangles, create
 * device bitmaps and compute placements.
 */
#include "codecs/gif/gifdraw.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "codecs/gif/gifimage.h"

namespace {
// a * b / c rounded to the nearest integer, halves away from zero.
int MulDivRound(int64_t a, int64_t b, int64_t c)
{
    // A zero divisor gives 0. Example: 7 * 1 / 2 gives q 3 and r 1; 2 * 1 >= 2 rounds to 4, and -7
    // * 1 / 2 gives -4.
    if (c == 0) return 0;
    int64_t n = a * b;
    int64_t q = n / c, r = n % c;
    if (2 * (r < 0 ? -r : r) >= (c < 0 ? -c : c)) q += ((n < 0) != (c < 0)) ? -1 : 1;
    return int(q);
}

// A frame's pixels as indices and the colours they stand for (B, G, R).
struct FrameColors {
    const uint8_t* indices = nullptr;
    const uint8_t* original = nullptr;  // the frame's own indices (transparency)
    std::vector<uint8_t> dithered;
    uint8_t bgr[256 * 3] = {};
    int transparent = -1;
};

void PrepareFrame(const TGIFImage& image, const TGIFSubImage& frame, bool dither, FrameColors& fc)
{
    // Entries past 256 are ignored; indices beyond the palette find the zero-initialised black.
    TGIFPalette pal = frame.ActivePalette();
    for (size_t i = 0; i < pal.size() && i < 256; ++i) {
        fc.bgr[i * 3] = pal[i].Blue;
        fc.bgr[i * 3 + 1] = pal[i].Green;
        fc.bgr[i * 3 + 2] = pal[i].Red;
    }
    // original keeps pointing to the frame's own indices, so transparency is tested against them
    // even when dithering replaces indices.
    fc.indices = fc.original = frame.Data().data();
    fc.transparent = frame.TransparentIndex();
    if (!dither) return;
    // Render through Floyd-Steinberg onto the colour cube.
    (void)image;
    const int w = frame.Width(), h = frame.Height();
    fc.dithered.resize(size_t(w) * size_t(h));
    TNetscapeColorLookup cube;
    TFloydSteinbergDitherer fs(w, cube);
    uint8_t r, g, b;
    for (int y = 0; y < h; ++y) {
        const uint8_t* src = fc.indices + size_t(w) * size_t(y);
        uint8_t* dst = fc.dithered.data() + size_t(w) * size_t(y);
        // The ditherer picks the next column each time, and the row ends when it hands back a
        // column outside 0 to w - 1.
        for (int x = fs.Column(); x >= 0 && x < w; x = fs.Column()) {
            const uint8_t* c = &fc.bgr[size_t(src[x]) * 3];
            dst[x] = fs.Step(cube, c[2], c[1], c[0], r, g, b);
        }
        fs.EndRow();
    }
    // The dithered indices refer to the cube, so the lookup is cleared and refilled with the
    // cube's colours; entries past the cube stay black.
    std::memset(fc.bgr, 0, sizeof fc.bgr);
    TGIFPalette cubePal = CubePalette216();
    for (size_t i = 0; i < cubePal.size(); ++i) {
        fc.bgr[i * 3] = cubePal[i].Blue;
        fc.bgr[i * 3 + 1] = cubePal[i].Green;
        fc.bgr[i * 3 + 2] = cubePal[i].Red;
    }
    fc.indices = fc.dithered.data();
}

// Draws the frame stretched onto placed, clipped to clip and the target.
void DrawPlaced(const FrameColors& fc, int fw, int fh, TBitmap& target, const TRect& placed, const TRect& clip,
                bool transparent)
{
    const int pw = placed.Width(), ph = placed.Height();
    if (pw <= 0 || ph <= 0 || fw <= 0 || fh <= 0 || target.Empty()) return;
    // The drawn area is the intersection of the placed rectangle, the clip and the bitmap.
    const int x0 = std::max({placed.Left, clip.Left, 0}), x1 = std::min({placed.Right, clip.Right, target.Width()});
    const int y0 = std::max({placed.Top, clip.Top, 0}), y1 = std::min({placed.Bottom, clip.Bottom, target.Height()});
    if (x1 <= x0 || y1 <= y0) return;
    std::vector<int> mapX(size_t(x1 - x0));
    // Example: a frame 100 wide placed 200 wide maps target columns 0 to 199 to source columns 0
    // to 99, each twice.
    for (int x = x0; x < x1; ++x) mapX[size_t(x - x0)] = int(int64_t(x - placed.Left) * fw / pw);
    std::vector<uint8_t> line(size_t(x1 - x0) * 3);
    TCanvas& canvas = target.Canvas();
    // t is -1 when transparency is off or the frame has no transparent index, and then each row is
    // written in one call.
    const int t = transparent ? fc.transparent : -1;
    for (int y = y0; y < y1; ++y) {
        int sy = int(int64_t(y - placed.Top) * fh / ph);
        const uint8_t* src = fc.indices + size_t(fw) * size_t(sy);
        const uint8_t* mask = fc.original + size_t(fw) * size_t(sy);
        if (t < 0) {
            for (int i = 0; i < x1 - x0; ++i)
                std::memcpy(&line[size_t(i) * 3], &fc.bgr[size_t(src[mapX[size_t(i)]]) * 3], 3);
            canvas.PutRowBGR(x0, y, line.data(), x1 - x0);
            continue;
        }
        // Runs of opaque pixels; transparent ones leave the target alone.
        int i = 0;
        const int n = x1 - x0;
        while (i < n) {
            while (i < n && mask[mapX[size_t(i)]] == t) ++i;
            // line is indexed like the target, so each run is written from its own offset in it.
            int start = i;
            while (i < n && mask[mapX[size_t(i)]] != t) {
                std::memcpy(&line[size_t(i) * 3], &fc.bgr[size_t(src[mapX[size_t(i)]]) * 3], 3);
                ++i;
            }
            if (i > start) canvas.PutRowBGR(x0 + start, y, &line[size_t(start) * 3], i - start);
        }
    }
}
}  // namespace

namespace gifdetail {
// Nearest-pixel copy of one bitmap's rectangle into another's.
void StretchCopy(const TBitmap& src, const TRect& sr, TBitmap& dst, const TRect& dr)
{
    if (src.Empty() || dst.Empty() || sr.Width() <= 0 || sr.Height() <= 0 || dr.Width() <= 0 || dr.Height() <= 0)
        return;
    const int x0 = std::max(dr.Left, 0), x1 = std::min(dr.Right, dst.Width());
    const int y0 = std::max(dr.Top, 0), y1 = std::min(dr.Bottom, dst.Height());
    if (x1 <= x0 || y1 <= y0) return;
    const int sw = src.Width();
    std::vector<uint8_t> row(size_t(sw) * 3), line(size_t(x1 - x0) * 3);
    std::vector<int> mapX(size_t(x1 - x0));
    // The map already includes sr.Left; columns outside the source are clamped below.
    for (int x = x0; x < x1; ++x) mapX[size_t(x - x0)] = sr.Left + int(int64_t(x - dr.Left) * sr.Width() / dr.Width());
    TCanvas& canvas = dst.Canvas();
    int last = -1;
    for (int y = y0; y < y1; ++y) {
        int sy = sr.Top + int(int64_t(y - dr.Top) * sr.Height() / dr.Height());
        // Rows mapping outside the source are skipped and leave the target unchanged.
        if (sy < 0 || sy >= src.Height()) continue;
        // When enlarging, consecutive target rows often map to the same source row, which is
        // converted to BGR only once.
        if (sy != last) {
            RowToBGR(src.Image(), src.ConstRowData(sy), row.data(), sw);
            last = sy;
        }
        for (int i = 0; i < x1 - x0; ++i) {
            int sx = std::clamp(mapX[size_t(i)], 0, sw - 1);
            std::memcpy(&line[size_t(i) * 3], &row[size_t(sx) * 3], 3);
        }
        canvas.PutRowBGR(x0, y, line.data(), x1 - x0);
    }
}

void FillRect(TBitmap& bmp, const TRect& r, TColor color)
{
    const int x0 = std::max(r.Left, 0), x1 = std::min(r.Right, bmp.Width());
    const int y0 = std::max(r.Top, 0), y1 = std::min(r.Bottom, bmp.Height());
    if (x1 <= x0 || y1 <= y0) return;
    std::vector<uint8_t> line(size_t(x1 - x0) * 3);
    // One row of the colour in BGR order is built once and written to every row.
    for (int i = 0; i < x1 - x0; ++i) {
        line[size_t(i) * 3] = GetBValue(color);
        line[size_t(i) * 3 + 1] = GetGValue(color);
        line[size_t(i) * 3 + 2] = GetRValue(color);
    }
    for (int y = y0; y < y1; ++y) bmp.Canvas().PutRowBGR(x0, y, line.data(), x1 - x0);
}

std::unique_ptr<TBitmap> MakeDeviceBitmap(int width, int height)
{
    auto bmp = std::make_unique<TBitmap>();
    bmp->Allocate(width, height, peDevice);
    return bmp;
}

TRect PlacedRect(const TGIFImage& image, const TGIFSubImage& frame, const TRect& r)
{
    // Without an image size the rect's own size is used, so the frame keeps a 1:1 scale.
    const int sw = image.Width() > 0 ? image.Width() : r.Width();
    const int sh = image.Height() > 0 ? image.Height() : r.Height();
    // Example: image 100 wide, rect from 10 to 210, frame at 25 and 50 wide: left 10 + 50 = 60,
    // right 10 + 150 = 160.
    return TRect {r.Left + MulDivRound(frame.Left(), r.Width(), sw), r.Top + MulDivRound(frame.Top(), r.Height(), sh),
                  r.Left + MulDivRound(frame.Left() + frame.Width(), r.Width(), sw),
                  r.Top + MulDivRound(frame.Top() + frame.Height(), r.Height(), sh)};
}
}  // namespace gifdetail

using gifdetail::PlacedRect;

void DrawGIFFrame(const TGIFImage& image, const TGIFSubImage& frame, TBitmap& target, const TRect& rect,
                  bool transparent, bool tile)
{
    if (frame.Empty()) return;
    FrameColors fc;
    // Whether to dither is the image's setting, not the caller's.
    PrepareFrame(image, frame, image.DitherOn(), fc);
    const int fw = frame.Width(), fh = frame.Height();
    if (!tile) {
        DrawPlaced(fc, fw, fh, target, PlacedRect(image, frame, rect), rect, transparent);
        return;
    }
    // Tiles start at the rect's top-left corner, step by the frame's size and ignore the frame's
    // offset; DrawPlaced clips the last row and column of tiles to rect.
    for (int y = rect.Top; y < rect.Bottom; y += fh)
        for (int x = rect.Left; x < rect.Right; x += fw)
            DrawPlaced(fc, fw, fh, target, TRect {x, y, x + fw, y + fh}, rect, transparent);
}
