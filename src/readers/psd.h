// Photoshop files (.psd, .pdd): the merged image stored after the layer
// section, in bitmap, grey, duotone, indexed, RGB, multichannel, CMYK and Lab
// modes of 1, 8 or 16 bits, raw or PackBits. Layers, masks and image
// resources are skipped.
#pragma once

#include "readers/rastergraphic.h"

class TPSDGraphic : public TRasterGraphic {
    MINIARO_GRAPHIC_CLASS()
public:
    bool CanLoadStream(TStream& stream) override;
    bool ReadProperties(TStream& stream, uint32_t imageIndex) override;
    void LoadFromStream(TStream& stream) override;
    const char* FormatName() const override { return "PSD or PDD"; }

    // Channels stored in the file; the picture uses the first one to four.
    uint16_t ChannelCount() const { return channelCount_; }

private:
    void ReadRows(TStream& stream, unsigned planes);

    uint16_t channelCount_ = 0;
    // Where the sections found by ReadProperties start.
    int64_t colorModeData_ = 0;  // after its length field
    uint32_t colorModeLength_ = 0;
    int64_t imageData_ = 0;  // after the compression code
};

// The Photoshop format (picture/format.h).
extern const TFormatDescriptor kPSDFormat;
