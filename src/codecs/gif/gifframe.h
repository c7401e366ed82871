// A frame of a GIF file (its sub-image): placement, local colour table,
// pixels as palette indices, and the extensions that precede it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/streams.h"
#include "codecs/gif/gifcolormap.h"
#include "codecs/gif/gifextension.h"
#include "codecs/gif/quantizer.h"
#include "picture/bitmap.h"

class TGIFSubImage : public TGIFItem {
public:
    explicit TGIFSubImage(TGIFImage* image);
    ~TGIFSubImage() override;

    int Left() const { return left_; }
    int Top() const { return top_; }
    int Width() const { return width_; }
    int Height() const { return height_; }
    void SetBounds(int left, int top, int width, int height);
    bool Interlaced() const { return packed_ & 0x40; }
    void SetInterlaced(bool value) { packed_ = uint8_t(value ? packed_ | 0x40 : packed_ & ~0x40); }
    uint8_t Packed() const { return packed_; }
    bool Empty() const { return data_.empty() || width_ == 0 || height_ == 0; }

    TGIFColorMap& ColorMap() { return colorMap_; }
    const TGIFColorMap& ColorMap() const { return colorMap_; }
    std::vector<uint8_t>& Data() { return data_; }
    const std::vector<uint8_t>& Data() const { return data_; }
    std::vector<std::unique_ptr<TGIFExtension>>& Extensions() { return extensions_; }
    void AddExtension(std::unique_ptr<TGIFExtension> ext);
    TGIFGraphicControlExtension* GraphicControlExtension() const { return gce_; }
    bool Transparent() const { return transparent_; }
    int TransparentIndex() const;

    int Version() const override;
    void SaveToStream(TStream& stream) override;
    void LoadFromStream(TStream& stream) override;

    // Fills the frame from a bitmap (reduced to a palette when it has more
    // than 8 bits per pixel).
    void AssignBitmap(TBitmap& bitmap);
    void CopyFrom(const TGIFSubImage& other);
    void Clear();
    // Sorts the colour table by pixel count, largest first, and drops unused
    // entries (unless the order did not change).
    void SortByUse();
    // The frame as a pe8Bit bitmap with its palette as colour table.
    TBitmap& Bitmap();
    const TBitmap* ConvertedBitmap() const { return bitmap_.get(); }
    // The colours the frame is drawn with (local table, else the image's).
    TGIFPalette ActivePalette() const;

private:
    friend class TGIFGraphicControlExtension;
    friend class TGIFImage;
    void ReadExtensions(TStream& stream);
    void ImportPixels(TBitmap& bitmap);
    void AddMaskTransparency(TBitmap& source);

    int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
    uint8_t packed_ = 0;
    TGIFColorMap colorMap_;
    std::vector<uint8_t> data_;
    std::vector<std::unique_ptr<TGIFExtension>> extensions_;
    TGIFGraphicControlExtension* gce_ = nullptr;
    bool transparent_ = false;
    std::unique_ptr<TBitmap> bitmap_;
};
