// TIFF files (the first image, in strips of chunky samples) and the TIFF
// preview inside binary EPS files.
#pragma once

#include <memory>
#include <vector>

#include "readers/rastergraphic.h"

class TDecoder;

struct TDirectoryEntry {
    uint16_t Tag = 0;
    uint16_t Type = 0;
    uint32_t Count = 0;
    // The value field in host order. Data of up to 4 bytes sits here with
    // element k at byte k × element size (little-endian host); larger data
    // is an offset from the start of the TIFF data.
    uint32_t Value = 0;
};

// What a TIFF directory says of the image's layout, beside the properties
// every reader shares; the strip cursors move while the image loads.
struct TTIFFLayout {
    bool AlphaPresent = false;  // the extra samples are associated or unassociated alpha
    uint32_t FirstDirectory = 0;
    uint32_t PlanarLayout = 0;  // the planar configuration tag (0 when absent)
    uint32_t RowCursor = 0;  // next row to fill
    uint32_t TileWidthPx = 0;  // 0 for strips
    uint32_t TileHeightPx = 0;
    uint32_t LineBytes = 0;  // bytes of one unpacked row of a strip
    TCardinalArray StripRows;
    TByteArray ChromaSubsampling;  // horizontal, vertical
    TByteArray JpegTableBytes;
    uint32_t JpegColorMode = 0;
    uint32_t JpegTableMode = 0;
    uint32_t StripCursor = 0;
    uint32_t StripTotal = 0;
    uint32_t PredictorKind = 0;
};

class TTIFFGraphic : public TRasterGraphic {
    MINIARO_GRAPHIC_CLASS()
public:
    bool CanLoadStream(TStream& stream) override;
    bool ReadProperties(TStream& stream, uint32_t imageIndex) override;
    void LoadFromStream(TStream& stream) override;
    void SaveToStream(TStream& stream) override;
    const char* FormatName() const override { return "TIF/TIFF"; }
    // Copies the layout too when the source is a TIFF reader.
    void CopyPicture(const TGraphic* source) override;

    // Directory access, on the sorted Directory.
    bool FindTag(uint32_t tag, size_t& index) const;
    uint32_t TagInteger(uint32_t tag, uint32_t defaultValue) const;
    uint32_t TagValueAndCount(uint32_t tag, uint32_t& count, uint32_t defaultValue) const;
    TCardinalArray TagIntegers(TStream& stream, uint32_t tag) const;
    TByteArray TagBytes(TStream& stream, uint32_t tag) const;
    TFloatArray TagFloats(TStream& stream, uint32_t tag) const;
    float TagFloat(TStream& stream, uint32_t tag, float defaultValue) const;

    TTIFFLayout Layout;
    std::vector<TDirectoryEntry> Directory;
    std::vector<uint16_t> ColorMapWords;
    uint32_t ChromaPositioning = 1;
    TFloatArray ChromaCoefficients {0.299f, 0.587f, 0.114f};

protected:
    // Reads directory imageIndex into Directory (host order, sorted).
    bool ReadDirectory(TStream& stream, uint32_t imageIndex);
    // Whether the data of count elements of type at offset lies in the stream.
    bool DataPresent(TStream& stream, uint64_t offset, uint64_t bytes) const;

    friend class TTIFFStripReader;
    // The loading steps after the directory: the converter's source and
    // target, the line size checked against the data present (returns the
    // bytes the file holds), the palette (and the chroma set-up), the decoder.
    void SetUpConverter(TPixelScheme& source, TPixelScheme& target);
    uint64_t CheckLineSize(TStream& stream);
    TPalette BuildPalette(TStream& stream, TPixelScheme source, TPixelScheme target, uint64_t dataBytes);
    std::unique_ptr<TDecoder> CreateDecoder(TStream& stream);

    uint32_t t4Options_ = 0;
    uint32_t rawSampleBits_ = 0, rawSampleCount_ = 0;
};

// A binary EPS file: a 30-byte header (C5 D0 D3 C6, then the offsets and
// lengths of its PostScript, metafile and TIFF sections); the TIFF section
// is loaded, its offsets counting from the section's start.
class TEPSGraphic : public TTIFFGraphic {
    MINIARO_GRAPHIC_CLASS()
public:
    bool CanLoadStream(TStream& stream) override;
    void LoadFromStream(TStream& stream) override;
    const char* FormatName() const override { return "EPS"; }
};

// The TIFF format and the TIFF preview of EPS files (picture/format.h).
extern const TFormatDescriptor kTIFFFormat;
extern const TFormatDescriptor kEPSFormat;
