// The metafile player: plays the records of an enhanced metafile (EMF) or of
// a Windows metafile (WMF) onto 32-bit pixels through Cairo, with a device
// context of its own (objects, pen, brush, font, mapping, clipping, paths).
//
// The player knows nothing of the picture classes; bitmaps stored in the
// records reach it through a decoder the caller gives (TMetafile uses the BMP
// reader). It depends on base/ and Cairo only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

// A decoded device-independent bitmap: top-down rows of 0xAARRGGBB. The
// alpha byte is the bitmap's fourth byte for 32-bit bitmaps (used only by
// alpha blending, which takes it as premultiplied), else 0.
struct TDibPixels {
    int Width = 0, Height = 0;
    std::vector<uint32_t> Pixels;
};

// Turns a bitmap information block (header and colour table) and its pixel
// bits into pixels; false when it cannot. Both buffers lie inside the record.
using TDibDecoder =
    std::function<bool(const uint8_t* info, size_t infoSize, const uint8_t* bits, size_t bitsSize, TDibPixels& out)>;

// Where a metafile is drawn: pixels in Cairo's RGB24 layout (32 bits,
// B,G,R,unused in memory, rows of Stride bytes, top row first) and the
// rectangle, in those pixels, onto which the picture's frame is mapped.
struct TPlayTarget {
    uint8_t* Pixels = nullptr;
    int Width = 0, Height = 0, Stride = 0;
    double Left = 0, Top = 0, Right = 0, Bottom = 0;
};

// The reference device the player records against when a metafile gives
// none: 96 pixels per inch (1920 × 1440 pixels on 508 × 381 mm).
inline constexpr int kRefPixelsX = 1920, kRefPixelsY = 1440;
inline constexpr int kRefMillimetresX = 508, kRefMillimetresY = 381;

// Plays a whole enhanced metafile (header record first). Its frame maps onto
// the target's rectangle. Broken or unknown records are skipped; the player
// never reads outside data.
void PlayEnhancedMetafile(const uint8_t* data, size_t size, const TPlayTarget& target, const TDibDecoder& dib);

// Plays a Windows metafile (its 18-byte header first, no placeable header).
// The window starts as the placeable bounds (left, top, right, bottom) and is
// mapped onto the target's rectangle.
void PlayWindowsMetafile(const uint8_t* data, size_t size, int left, int top, int right, int bottom,
                         const TPlayTarget& target, const TDibDecoder& dib);

// Size in bytes of the information block (header and colour table) at the
// start of a packed bitmap, or 0 when the block is not valid or longer than
// size.
size_t PackedDibInfoSize(const uint8_t* p, size_t size);
