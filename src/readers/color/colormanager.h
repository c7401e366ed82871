// Colour conversion for the raster readers: a reader describes the samples it
// finds in the file and the samples it wants in its bitmap, and feeds rows.
// The conversion routine is chosen once per settings change; every routine
// works on a whole row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "picture/bitmap.h"

enum TPixelScheme {
    psUnknown,
    psIndexed,
    psGray,
    psGrayAlpha,
    psRGB,
    psRGBA,
    psBGR,
    psBGRA,
    psCMY,
    psCMYK,
    psCIELab,
    psYCbCr,
    psPhotoYCC
};

// Sample flags (a set).
enum : uint8_t {
    sfAlpha = 1,  // an alpha sample follows the colour samples
    sfGamma = 2,  // target side: colour samples pass the gamma table
    sfByteSwap = 4,  // source side: 16-bit samples are stored high byte first
    sfLabL255 = 8,  // source side: CIELab lightness stored as 0..255
    sfLabChroma128 = 16  // source side: CIELab a and b stored unsigned, 128 = 0
};
using TSampleFlags = uint8_t;

enum TPaletteLayout {
    plTriple8,
    plQuad8,
    plPlanarTriple8,
    plPlanarQuad8,
    plTriple16,
    plQuad16,
    plPlanarTriple16,
    plPlanarQuad16
};

// A palette as the bitmap's colour table takes it.
using TPalette = std::vector<TRGBQuad>;

namespace readermsg {
inline constexpr const char* BadBits = "Color depth is invalid. Bits per sample must be 1, 2, 4, 8 or 16.";
inline constexpr const char* BadSamples = "Sample count per pixel does not correspond to the given color scheme.";
inline constexpr const char* IndexedMix = "Conversion between indexed and non-indexed pixel formats is not supported.";
inline constexpr const char* NoRoutine = "Color conversion failed. Could not find a proper method.";
inline constexpr const char* BadSubsampling = "Subsampling value is invalid. Allowed are 1, 2 and 4.";
inline constexpr const char* VerticalSubsampling =
    "Vertical subsampling value must be <= horizontal subsampling value.";
}  // namespace readermsg

class TColorManager {
public:
    TColorManager();

    uint8_t SourceBits() const { return sourceBits_; }
    uint8_t TargetBits() const { return targetBits_; }
    uint8_t SourceSamples() const { return sourceSamples_; }
    uint8_t TargetSamples() const { return targetSamples_; }
    TPixelScheme SourceScheme() const { return sourceScheme_; }
    TPixelScheme TargetScheme() const { return targetScheme_; }
    // The bits setters reject 0 and values above 16, the samples setters 0
    // and values above 4 (EColorConversionError, the old value stays).
    void SetSourceBits(unsigned value);
    void SetTargetBits(unsigned value);
    void SetSourceSamples(unsigned value);
    void SetTargetSamples(unsigned value);
    void SetSourceScheme(TPixelScheme value);
    void SetTargetScheme(TPixelScheme value);

    // Describes the samples read and the samples wanted in one call, with
    // empty sample flags.
    void SetConversion(TPixelScheme sourceScheme, unsigned sourceBits, unsigned sourceSamples,
                       TPixelScheme targetScheme, unsigned targetBits, unsigned targetSamples);

    // Plain fields; assigning them does not ask for a new routine.
    TSampleFlags SourceFlags = 0;
    TSampleFlags TargetFlags = 0;

    // Converts count pixels. One source pointer: interleaved samples; several:
    // one plane per component. mask selects pixels in groups of eight, bit 7
    // first; an unselected pixel keeps its target bytes and consumes no source.
    void TransformRow(const void* const* sources, size_t sourceCount, void* target, uint32_t count,
                      uint8_t mask = 0xFF);
    void TransformRow(const void* source, void* target, uint32_t count, uint8_t mask = 0xFF)
    {
        TransformRow(&source, 1, target, count, mask);
    }

    // Bytes an interleaved source row of count pixels occupies for the
    // current settings, and the bytes written into a target row. Readers size
    // their buffers with these, so that no conversion reaches past them.
    size_t SourceRowBytes(uint32_t count) const;
    size_t TargetRowBytes(uint32_t count) const;

    // side 0: the source settings; 1: the target settings.
    TPixelEncoding PixelEncodingFor(int side) const;

    TPalette BuildColorPalette(const void* const* data, size_t dataCount, TPaletteLayout layout, uint32_t colorCount,
                               bool blueFirst) const;
    TPalette BuildColorPalette(const void* data, TPaletteLayout layout, uint32_t colorCount, bool blueFirst) const
    {
        return BuildColorPalette(&data, 1, layout, colorCount, blueFirst);
    }
    TPalette BuildGrayPalette(bool whiteFirst) const;

    void SetGammaValues(float imageGamma, float displayGamma);
    void SetChromaParameters(const float* coefficients, size_t coefficientCount, uint8_t horizontal, uint8_t vertical);

    const uint8_t* GammaTable() const { return gamma_; }
    uint8_t HorizontalSubsampling() const { return subH_; }
    uint8_t VerticalSubsampling() const { return subV_; }
    const float* LumaCoefficients() const { return luma_; }

private:
    using RowRoutine = void (TColorManager::*)(const uint8_t* const* src, size_t nsrc, uint8_t* dst, uint32_t count,
                                               uint8_t mask);
    void SelectRowRoutine();
    void BuildChromaTables(int offset1, int offset2);

    void RowPackedIndex(const uint8_t* const* src, size_t nsrc, uint8_t* dst, uint32_t count, uint8_t mask);
    void RowIndex16Copy(const uint8_t* const* src, size_t nsrc, uint8_t* dst, uint32_t count, uint8_t mask);
    void RowIndex16ToPacked(const uint8_t* const* src, size_t nsrc, uint8_t* dst, uint32_t count, uint8_t mask);
    void RowPackedToIndex16(const uint8_t* const* src, size_t nsrc, uint8_t* dst, uint32_t count, uint8_t mask);
    void RowGray(const uint8_t* const* src, size_t nsrc, uint8_t* dst, uint32_t count, uint8_t mask);
    void RowRGBKeep(const uint8_t* const* src, size_t nsrc, uint8_t* dst, uint32_t count, uint8_t mask);
    void RowRGBSwap(const uint8_t* const* src, size_t nsrc, uint8_t* dst, uint32_t count, uint8_t mask);
    void RowCMYK(const uint8_t* const* src, size_t nsrc, uint8_t* dst, uint32_t count, uint8_t mask);
    void RowLab(const uint8_t* const* src, size_t nsrc, uint8_t* dst, uint32_t count, uint8_t mask);
    void RowColorDifference(const uint8_t* const* src, size_t nsrc, uint8_t* dst, uint32_t count, uint8_t mask);
    void RowRGBFamily(bool swapOrder, const uint8_t* const* src, size_t nsrc, uint8_t* dst, uint32_t count,
                      uint8_t mask);
    bool TargetIsRGB() const { return targetScheme_ == psRGB || targetScheme_ == psRGBA; }
    bool TargetIsBGR() const { return targetScheme_ == psBGR || targetScheme_ == psBGRA; }

    bool changed_ = true;
    uint8_t sourceBits_ = 8, targetBits_ = 8;
    uint8_t sourceSamples_ = 3, targetSamples_ = 3;
    float imageGamma_ = 1.0f, displayGamma_ = 2.2f;
    uint8_t gamma_[256] = {};
    float luma_[3] = {0.299f, 0.587f, 0.114f};
    uint8_t subH_ = 1, subV_ = 1;
    int32_t crToRed_[256] = {}, cbToBlue_[256] = {}, crToGreen_[256] = {}, cbToGreen_[256] = {};
    TPixelScheme sourceScheme_ = psRGB, targetScheme_ = psBGR;
    RowRoutine routine_ = nullptr;
};
