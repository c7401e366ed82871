// Truevision Targa files: colour-mapped, true colour (15, 16, 24, 32 bits)
// and grey (8 bits, or 16 bits of grey and alpha), plain or run-length
// encoded, stored top-down or bottom-up, left to right or right to left.
#pragma once

#include "readers/rastergraphic.h"

class TTargaGraphic : public TRasterGraphic {
    MINIARO_GRAPHIC_CLASS()
public:
    bool CanLoadStream(TStream& stream) override;
    bool ReadProperties(TStream& stream, uint32_t imageIndex) override;
    void LoadFromStream(TStream& stream) override;
    const char* FormatName() const override { return "TGA"; }

private:
    struct TRowLayout;
    TPalette ReadPalette(TStream& stream, uint8_t mapType, uint16_t mapCount, uint8_t entryBits, bool grey);
    void ReadPlainRows(TStream& stream, const TRowLayout& layout);
    void ReadRunLengthRows(TStream& stream, const TRowLayout& layout);
    void FinishRow(const TRowLayout& layout, uint32_t y, uint8_t* row);
};

// The Truevision Targa format (picture/format.h).
extern const TFormatDescriptor kTargaFormat;
