// Alias/Wavefront RLA and RPF images: run-length coded RGB channels of 8 or
// 16 bits with an optional matte, the file's gamma applied.
#pragma once

#include "readers/rastergraphic.h"

class TRLAGraphic : public TRasterGraphic {
    MINIARO_GRAPHIC_CLASS()
public:
    bool CanLoadStream(TStream& stream) override;
    bool ReadProperties(TStream& stream, uint32_t imageIndex) override;
    void LoadFromStream(TStream& stream) override;
    const char* FormatName() const override { return "RLA"; }

    // Rows are stored from the bottom of the picture upwards (the active
    // window's bottom lies below its top).
    bool BottomUpRows() const { return bottomUp_; }

private:
    bool bottomUp_ = false;
};

// The Wavefront RLA format (picture/format.h).
extern const TFormatDescriptor kRLAFormat;
