// Drawing GIF frames into bitmaps, and the bitmap helpers the image and its
// painter share.
#pragma once

#include <memory>

#include "picture/bitmap.h"

class TGIFImage;
class TGIFSubImage;

// Draws one frame into rect of a bitmap: placed proportionally to the screen
// (or tiled at its own size), transparent pixels left alone when asked.
void DrawGIFFrame(const TGIFImage& image, const TGIFSubImage& frame, TBitmap& target, const TRect& rect,
                  bool transparent, bool tile);

namespace gifdetail {
// Nearest-pixel copy of one bitmap's rectangle into another's.
void StretchCopy(const TBitmap& src, const TRect& sr, TBitmap& dst, const TRect& dr);
// Fills r (clipped to the bitmap) with one colour.
void FillRect(TBitmap& bmp, const TRect& r, TColor color);
// A peDevice bitmap of the given size.
std::unique_ptr<TBitmap> MakeDeviceBitmap(int width, int height);
// Where a frame lands in r: its screen placement scaled to r's size.
TRect PlacedRect(const TGIFImage& image, const TGIFSubImage& frame, const TRect& r);
}  // namespace gifdetail
