// ZSoft Paintbrush files and the screen captures that share their layout:
// one plane of 1, 2, 4 or 8 bits, three or four planes of 1 bit (8 or 16
// colours), three or four planes of 8 bits (red, green, blue; a fourth plane
// is ignored), run-length encoded or not, with the trailing 256-colour
// palette of 8-bit files.
#pragma once

#include "readers/rastergraphic.h"

class TPCXGraphic : public TRasterGraphic {
    MINIARO_GRAPHIC_CLASS()
public:
    bool CanLoadStream(TStream& stream) override;
    // False (and no error) when the manufacturer byte is not PCX's.
    bool ReadProperties(TStream& stream, uint32_t imageIndex) override;
    // A file whose header is not PCX's leaves the picture empty.
    void LoadFromStream(TStream& stream) override;
    const char* FormatName() const override { return "PCX or SCR"; }
};

// The ZSoft Paintbrush format (picture/format.h).
extern const TFormatDescriptor kPCXFormat;
