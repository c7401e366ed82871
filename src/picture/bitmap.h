// Raster images in memory: the bitmap, its shared storage and its canvas.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/hugebuffer.h"
#include "picture/graphic.h"

enum TPixelEncoding { peDevice, pe1Bit, pe4Bit, pe8Bit, pe15Bit, pe16Bit, pe24Bit, pe32Bit, peCustom };

struct TRGBQuad {
    uint8_t Blue = 0, Green = 0, Red = 0, Reserved = 0;
    bool operator==(const TRGBQuad& o) const { return Blue == o.Blue && Green == o.Green && Red == o.Red; }
};

enum TBitmapCompression : uint32_t { BI_RGB = 0, BI_RLE8 = 1, BI_RLE4 = 2, BI_BITFIELDS = 3 };

// The largest pixel store a bitmap may allocate; above it, EOutOfResources
// "Out of system resources" is raised before anything is allocated. All large
// buffers of the process together may hold this much plus a small headroom
// for working buffers (hugebudget in base/hugebuffer.h).
inline constexpr uint64_t kPixelBudget = uint64_t(1) << 30;
// The budget in force; fuzz targets lower it so that claimed sizes fail fast.
uint64_t PixelBudget();
void SetPixelBudget(uint64_t bytes);

// Row stride in bytes of a device-independent layout.
inline constexpr uint64_t BytesPerScanline(uint64_t width, uint32_t bitCount)
{
    return ((width * bitCount + 31) / 32) * 4;
}

// Storage of a bitmap; shared between copies until one of them changes.
struct TBitmapImage {
    int32_t Width = 0;
    int32_t StoredHeight = 0;  // > 0 bottom-up, < 0 top-down
    uint32_t BitCount = 0;  // 0: no device-independent layout yet
    bool Device = false;  // device-dependent storage (32-bit B,G,R,unused)
    uint32_t Compression = BI_RGB;  // BI_RGB or BI_BITFIELDS
    uint32_t RedMask = 0, GreenMask = 0, BlueMask = 0;
    uint32_t ColorsUsed = 0;  // colour-count field of the layout
    uint32_t ColorsImportant = 0;
    int32_t XPelsPerMeter = 0, YPelsPerMeter = 0;
    uint32_t ImageSize = 0;  // image-size field of the layout
    std::vector<TRGBQuad> ColorTable;  // 1, 4 and 8 bits per pixel
    THugeBytes Pixels;  // rows padded to 4 bytes
    std::vector<TRGBQuad> Palette;  // palette kept with the image
    bool CoreHeader = false;  // read from a 12-byte BMP header
    std::vector<uint8_t> KeptEncoded;  // file bytes of a run-length BMP

    int32_t Height() const { return StoredHeight < 0 ? -StoredHeight : StoredHeight; }
    uint32_t EffectiveBitCount() const { return Device ? 32 : BitCount; }
    size_t Stride() const { return size_t(BytesPerScanline(uint64_t(Width), EffectiveBitCount())); }
    bool HasPixels() const { return Width > 0 && StoredHeight != 0 && !Pixels.empty(); }
};

class TBitmap;

// The drawing surface of a bitmap. The program draws whole pictures onto it
// and reads single pixels.
class TCanvas {
public:
    explicit TCanvas(TBitmap& owner) : owner_(owner) { }
    TBitmap& Bitmap() { return owner_; }

    TColor BrushColor = clWhite;
    TColor FontColor = clBlack;

    // Paints the picture with its top-left corner at (x, y), at its own size.
    void DrawPicture(int x, int y, TGraphic* picture);
    // Paints the picture stretched into the rectangle.
    void StretchDraw(const TRect& rect, TGraphic* picture);
    // The colour of a pixel as a plain TColor; -1 outside the bitmap.
    TColor Pixels(int x, int y);
    // Writes a row of B,G,R pixels starting at (x, y), clipped to the bitmap,
    // converted to the bitmap's encoding (24 or 32 bits, or device storage).
    void PutRowBGR(int x, int y, const uint8_t* bgr, int count);
    void Changed();

private:
    TBitmap& owner_;
};

class TBitmap : public TGraphic {
    MINIARO_GRAPHIC_CLASS()
public:
    TBitmap();
    ~TBitmap() override;

    int Width() const override { return image_->Width; }
    int Height() const override { return image_->Height(); }
    void SetWidth(int value) override;
    void SetHeight(int value) override;
    // Sets both at once (one new image instead of two).
    void SetSize(int width, int height);
    bool Empty() const override { return !image_->HasPixels(); }

    TPixelEncoding PixelEncoding() const;
    void SetPixelEncoding(TPixelEncoding value);

    // Start of image row y (row 0 is the top row); the bitmap gets storage of
    // its own first, drops kept run-length bytes and zeroes its colour count.
    uint8_t* RowData(int y);
    // Read-only access that leaves shared storage and kept bytes alone.
    const uint8_t* ConstRowData(int y) const;
    // Byte distance from row y to row y + 1 (negative when stored bottom-up).
    ptrdiff_t RowPitch() const;
    size_t Stride() const { return image_->Stride(); }

    TColor TransparentColor() const;
    void SetTransparentColor(TColor value);
    bool TransparentColorFixed() const { return fixedTransparent_; }

    TCanvas& Canvas();
    bool HasCanvas() const { return canvas_ != nullptr; }

    void CopyPicture(const TGraphic* source) override;
    void PaintInto(TCanvas& canvas, const TRect& rect) override;
    void LoadFromStream(TStream& stream) override;
    void SaveToStream(TStream& stream) override;

    // Storage access for codecs and readers.
    const TBitmapImage& Image() const { return *image_; }
    // Own (unshared) storage for direct changes; call Changed() afterwards.
    TBitmapImage& MutableImage();
    // Replaces the storage with a new image; checks the pixel budget.
    void AssignImage(std::unique_ptr<TBitmapImage> image);
    // Forms a new layout of the given size and encoding (any but peDevice and
    // peCustom) with zeroed pixels and the given colour table; raises
    // EOutOfResources above the pixel budget. Convenience for readers.
    void Allocate(int width, int height, TPixelEncoding encoding, const std::vector<TRGBQuad>& colorTable = {},
                  bool topDown = false);
    void Changed();

    // Colour tables that pixel encodings use.
    static const std::vector<TRGBQuad>& StandardPalette16();
    static const std::vector<TRGBQuad>& HalftonePalette();
    static const std::vector<TRGBQuad>& SystemPalette20();

protected:
    TBitmap(const TBitmap&) = delete;

private:
    void Detach();
    void Resize(int width, int height);
    void ResetCanvasMask();
    // Turns 32-bit rows into the 24-bit layout n in their own block; false
    // when the storage is not such (or is shared), and nothing changed.
    bool CompactTo24Bit(TBitmapImage& n);

    std::shared_ptr<TBitmapImage> image_;
    std::unique_ptr<TCanvas> canvas_;
    TColor transparentColor_ = clDefault;
    bool fixedTransparent_ = false;
};

// Checks a layout against the pixel budget and returns its store size.
// Raises EOutOfResources above the budget, EInvalidGraphic for negative sizes.
size_t CheckedImageBytes(int64_t width, int64_t height, uint32_t bitCount);

// Converts one image row of any layout to B,G,R bytes (count pixels).
void RowToBGR(const TBitmapImage& image, const uint8_t* src, uint8_t* bgr, int count);

// Readies a bitmap for drawing code that writes blue, green, red bytes into
// its rows: 24-bit and 32-bit storage stay, any other encoding becomes 24
// bits. Returns the bytes per pixel (3 or 4).
size_t PrepareForDrawing(TBitmap& bitmap);
// One colour byte of a picture with alpha (0 to 255) drawn over a
// destination byte; every picture with an alpha channel is drawn so.
inline uint8_t BlendOver(unsigned src, unsigned dst, unsigned alpha)
{
    return uint8_t((src * alpha + (255 - alpha) * dst + 255) >> 8);
}

struct TFormatDescriptor;
// The format of BMP files (bmp.cpp) (picture/format.h).
extern const TFormatDescriptor kBitmapFormat;
