// Icon pictures (.ico): a directory of images of several sizes and colour
// depths, of which one is chosen for the display and drawn with the icon
// rule (AND with the mask, then XOR with the colours).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "picture/graphic.h"

// The display icons are chosen for: 24 bits per pixel, 32 x 32 icons.
inline constexpr int kDisplayBitsPerPixel = 24;
inline constexpr int kStandardIconSize = 32;

// An icon entry stored as a PNG file. The PNG codec decodes it; this layer
// does not link the codec, so the codec installs its decoder at start-up.
class TIconPNG {
public:
    virtual ~TIconPNG() = default;
    virtual int Width() const = 0;
    virtual int Height() const = 0;
    // Paints the image at its own size with its top-left corner at (x, y),
    // blended over the canvas by its alpha.
    virtual void Draw(TCanvas& canvas, int x, int y) = 0;
};
// Decodes the bytes of a PNG entry; raises the codec's exceptions.
using TIconPNGDecoder = std::unique_ptr<TIconPNG> (*)(const uint8_t* data, size_t size);
// Without a decoder, an icon whose chosen entry is a PNG is not valid.
void SetIconPNGDecoder(TIconPNGDecoder decoder);

// Storage of an icon, shared between copies: the file's bytes and, once the
// icon has been prepared, the chosen image at its drawing size.
struct TIconImage {
    std::shared_ptr<const std::vector<uint8_t>> Data;

    bool Prepared = false;
    int Width = 0, Height = 0;
    // A bitmap entry, rows top-down, Width x Height pixels each.
    std::vector<uint8_t> Color;  // B, G, R
    std::vector<uint8_t> Mask;  // 1 keeps the destination, 0 clears it
    std::vector<uint8_t> Alpha;  // 32-bit entries with alpha: blended, mask unused
    // A PNG entry, drawn by its decoder.
    std::shared_ptr<TIconPNG> PNG;
};

class TIcon : public TGraphic {
    MINIARO_GRAPHIC_CLASS()
public:
    TIcon();
    // The chosen image's size once prepared; the standard icon size before.
    int Width() const override;
    int Height() const override;
    // The requested size used by the choice; EInvalidGraphicOperation once
    // the icon has been prepared.
    void SetWidth(int value) override;
    void SetHeight(int value) override;
    bool Empty() const override { return !image_->Data || image_->Data->empty(); }

    void CopyPicture(const TGraphic* source) override;
    // Draws the chosen image at the rectangle's top-left corner at its own
    // size, cut at the bitmap's edges.
    void PaintInto(TCanvas& canvas, const TRect& rect) override;
    // Keeps the bytes from the position to the end; a type word above 1 is
    // refused at once, the rest is read when the icon is prepared.
    void LoadFromStream(TStream& stream) override;
    void SaveToStream(TStream& stream) override;

    // For a thumbnail of size pixels instead of the display's icon: the
    // preparation then takes the entry nearest that size (see
    // ChooseIconEntryForSize), drawn at its own size for the caller to
    // scale. 0 (the default) keeps the display's choice. Raises
    // EInvalidGraphicOperation once the icon has been prepared.
    void SetThumbnailSize(int size);
    // Chooses the entry for the display and the requested size and decodes
    // it (done by the first drawing). Raises for a damaged file.
    void Prepare();
    bool Prepared() const { return image_->Prepared; }
    const TIconImage& Image() const { return *image_; }

private:
    std::shared_ptr<TIconImage> image_;
    int requestedWidth_ = 0, requestedHeight_ = 0;
    int thumbnailSize_ = 0;
};

// One directory entry of an icon file, as the choice sees it.
struct TIconEntryInfo {
    int Width, Height;  // the size bytes; 0 stays 0
    uint32_t ColorCount;  // the colour-count and reserved bytes as one word
};
// The index of the entry chosen for a display of displayBits bits per pixel
// and the target size; entries must not be empty.
size_t ChooseIconEntry(const std::vector<TIconEntryInfo>& entries, int displayBits, int targetWidth, int targetHeight);
// The entry for a thumbnail of size pixels: the smallest whose longer side
// is at least size, else the largest; among entries of the same size the one
// of more colours (bits per pixel), then the first. Size bytes of 0 count as
// 256 here.
struct TIconEntrySize {
    int Width, Height, BitCount;
};
size_t ChooseIconEntryForSize(const std::vector<TIconEntrySize>& entries, int size);

struct TFormatDescriptor;
// The format of icons (picture/format.h).
extern const TFormatDescriptor kIconFormat;
