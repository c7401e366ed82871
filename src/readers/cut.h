// Dr. Halo CUT files: 8-bit run-length lines whose palette, if any, lives in
// a palette file beside them with the extension ".pal".
#pragma once

#include <string>

#include "readers/rastergraphic.h"

class TCUTGraphic : public TRasterGraphic {
    MINIARO_GRAPHIC_CLASS()
public:
    // The format has no signature: false.
    bool CanLoadStream(TStream& stream) override;
    bool ReadProperties(TStream& stream, uint32_t imageIndex) override;
    // Remembers the palette file that belongs to path, then loads it.
    void LoadFile(const std::string& path) override;
    // Without a palette file, indices show as grey levels. A load from a
    // stream uses the palette file of the last file load.
    void LoadFromStream(TStream& stream) override;
    const char* FormatName() const override { return "CUT"; }

    const std::string& PaletteFile() const { return paletteFile_; }

private:
    std::string paletteFile_;
};

// The Dr. Halo CUT format (picture/format.h).
extern const TFormatDescriptor kCUTFormat;
