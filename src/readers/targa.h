// Truevision Targa files: colour-mapped, true colour (15, 16, 24, 32 bits)
// and grey, plain or run-length encoded, stored top-down or bottom-up.
#pragma once

#include "readers/rastergraphic.h"

class TTargaGraphic : public TRasterGraphic {
    MINIARO_GRAPHIC_CLASS()
public:
    bool CanLoadStream(TStream& stream) override;
    bool ReadProperties(TStream& stream, uint32_t imageIndex) override;
    void LoadFromStream(TStream& stream) override;
    const char* FormatName() const override { return "TGA"; }
};

// The Truevision Targa format (picture/format.h).
extern const TFormatDescriptor kTargaFormat;
