// Silicon Graphics image files: verbatim or run-length, 8 or 16 bits per
// channel, one (grey), three (RGB) or four (RGBA) channels.
#pragma once

#include "readers/rastergraphic.h"

class TSGIGraphic : public TRasterGraphic {
    MINIARO_GRAPHIC_CLASS()
public:
    bool CanLoadStream(TStream& stream) override;
    bool ReadProperties(TStream& stream, uint32_t imageIndex) override;
    void LoadFromStream(TStream& stream) override;
    const char* FormatName() const override { return "sgi, bw or rgb(a)"; }

private:
    // Run-length files: where each stored row starts (from the start of the
    // file) and how many packed bytes it has; index = row + channel × height.
    TCardinalArray rowStart_;
    TCardinalArray rowSize_;
};

// The SGI format (picture/format.h).
extern const TFormatDescriptor kSGIFormat;
