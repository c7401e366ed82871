// Autodesk Animator cels and pictures: 8-bit palette images, stored plain.
#pragma once

#include "readers/rastergraphic.h"

class TAutodeskGraphic : public TRasterGraphic {
    MINIARO_GRAPHIC_CLASS()
public:
    bool CanLoadStream(TStream& stream) override;
    bool ReadProperties(TStream& stream, uint32_t imageIndex) override;
    void LoadFromStream(TStream& stream) override;
    const char* FormatName() const override { return "Autodesk"; }
};

// The Autodesk format (picture/format.h).
extern const TFormatDescriptor kAutodeskFormat;
