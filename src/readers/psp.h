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
    // Where the layer being read lies on the canvas, in pixels.
    struct TLayerRect {
        int64_t Left = 0, Top = 0;
        uint32_t Width = 0, Height = 0;
    };
    TLayerRect LayerRectOf(const uint8_t* info) const;
    bool ReadBlockHeader(TStream& stream, TBlockHeader& header) const;
    void ReadPalette(TStream& stream);
    bool ReadLayerStart(TStream& stream, int64_t end);
    bool ReadLayer(TStream& stream);
    void TransferChannels(TStream& stream, const TChannel* channels);
    uint32_t WhiteIndex() const;
    size_t PlaneRowBytes(uint32_t width) const;
    void EnsureImage(TPixelEncoding encoding);

    uint16_t bitDepth_ = 0;  // as the file states it
    size_t channelRowBytes_ = 0;  // bytes of one row of a plane
    TLayerRect layer_;  // the raster layer on the canvas
    TPalette palette_;
    bool allocated_ = false;
};

// The Paint Shop Pro format (picture/format.h).
extern const TFormatDescriptor kPSPFormat;
