// Kodak PhotoCD image packs: the 768 x 512 base image, its PhotoYCC samples
// converted to colour, portrait images turned upright. Higher resolutions
// (Huffman-coded corrections) are never loaded.
#pragma once

#include <cstddef>
#include <cstdint>

#include "readers/rastergraphic.h"

class TPCDGraphic : public TRasterGraphic {
    MINIARO_GRAPHIC_CLASS()
public:
    bool CanLoadStream(TStream& stream) override;
    // resolution: 0 = 192 x 128, 1 = 384 x 256, 2 = 768 x 512, ... (values
    // above 5 count as 5; an overview file always has the smallest). The
    // size is the turned picture's.
    bool ReadProperties(TStream& stream, uint32_t resolution) override;
    // Loads the base image. A file that is not PhotoCD leaves the picture
    // empty; an overview file is refused.
    void LoadFromStream(TStream& stream) override;
    const char* FormatName() const override { return "PCD"; }

    // What the header says, valid after ReadProperties.
    bool IsOverview() const { return isOverview_; }
    uint8_t Rotation() const { return rotation_; }  // 0 landscape, 1 and 3 portrait, 2 upside down
    uint16_t SubImageCount() const { return subImageCount_; }

private:
    bool isOverview_ = false;
    uint8_t rotation_ = 0;
    uint16_t subImageCount_ = 0;
};

// Doubles a plane of a x b samples in place to 2a x 2b (row stride at least
// 2a): each sample is repeated, the ones between are rounded averages of
// their neighbours, and the last column and row repeat the one before.
void UpsamplePlane2x(uint8_t* plane, uint32_t a, uint32_t b, size_t stride);

// The Kodak PhotoCD format (picture/format.h).
extern const TFormatDescriptor kPCDFormat;
