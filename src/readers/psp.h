// Paint Shop Pro image files (major versions 3 and later): the first raster
// layer of a 1-, 4-, 8- or 24-bit image, its channels stored plain,
// run-length encoded or deflated.
#pragma once

#include "readers/rastergraphic.h"

class TPSPGraphic : public TRasterGraphic {
    MINIARO_GRAPHIC_CLASS()
public:
    bool CanLoadStream(TStream& stream) override;
    bool ReadProperties(TStream& stream, uint32_t imageIndex) override;
    void LoadFromStream(TStream& stream) override;
    const char* FormatName() const override { return "PSP"; }

private:
    struct TBlockHeader;
    struct TChannel;
    bool ReadBlockHeader(TStream& stream, TBlockHeader& header) const;
    void ReadPalette(TStream& stream);
    bool ReadLayerStart(TStream& stream, int64_t end);
    bool ReadLayer(TStream& stream);
    void TransferChannels(TStream& stream, const TChannel* channels);
    void EnsureImage(TPixelEncoding encoding);

    uint16_t bitDepth_ = 0;  // as the file states it
    size_t channelRowBytes_ = 0;  // bytes of one row of a plane
    TPalette palette_;
    bool allocated_ = false;
};

// The Paint Shop Pro format (picture/format.h).
extern const TFormatDescriptor kPSPFormat;
