// Metafile pictures: Windows metafiles with the placeable header (.wmf) and
// enhanced metafiles (.emf), drawn by the metafile player (src/metafile).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "metafile/player.h"
#include "picture/bitmap.h"
#include "picture/graphic.h"

// The loaded metafile; copies of a TMetafile share it.
struct TMetafileImage {
    // Enhanced: the whole file. Placeable: the Windows metafile records from
    // their 18-byte header on, played with the window set to Bounds.
    std::vector<uint8_t> Data;
    bool WindowsRecords = false;
    int Left = 0, Top = 0, Right = 0, Bottom = 0;  // placeable bounds, metafile units
    int FrameWidth = 0, FrameHeight = 0;  // 0.01 mm
    int Inch = 0;  // units per inch of a placeable file, else 0
    std::vector<TRGBQuad> Palette;  // the metafile's own palette (at most 255 entries)
    std::vector<uint8_t> FileBytes;  // the file as read, written back by SaveToStream
};

class TMetafile : public TGraphic {
    MINIARO_GRAPHIC_CLASS()
public:
    TMetafile() { transparent_ = true; }
    // Size in pixels at 96 pixels per inch.
    int Width() const override;
    int Height() const override;
    // Sets the frame so that the picture has this size at 96 pixels per inch.
    void SetWidth(int value) override;
    void SetHeight(int value) override;
    bool Empty() const override { return !image_; }
    bool Enhanced() const { return enhanced_; }
    const TMetafileImage* Image() const { return image_.get(); }

    // Renders into the rectangle with its right and bottom edges moved in by
    // one pixel; the canvas's pixels outside the drawing stay.
    void PaintInto(TCanvas& canvas, const TRect& rect) override;
    void LoadFromStream(TStream& stream) override;
    void SaveToStream(TStream& stream) override;
    void CopyPicture(const TGraphic* source) override;

private:
    void Own();
    std::shared_ptr<TMetafileImage> image_;
    bool enhanced_ = true;
};

// The player's bitmap decoder: a bitmap information block and its bits, read
// with the BMP reader. Bitmaps larger than the bits given fail.
bool DecodeMetafileDib(const uint8_t* info, size_t infoSize, const uint8_t* bits, size_t bitsSize, TDibPixels& out);

struct TFormatDescriptor;
// The format of Windows and enhanced metafiles (picture/format.h).
extern const TFormatDescriptor kMetafileFormat;
