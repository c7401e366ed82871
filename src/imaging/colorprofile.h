// Colour conversion from a picture's embedded ICC profile to sRGB, through
// liblcms2. A profile reaches lcms only after our own checks of its size and
// structure (picture/metadata.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class TBitmap;

class TColorTransform {
public:
    enum class TSpace { Rgb, Gray, Cmyk };

    ~TColorTransform();
    TColorTransform(const TColorTransform&) = delete;
    TColorTransform& operator=(const TColorTransform&) = delete;

    // The conversion of an RGB, grey or CMYK profile to sRGB, with the
    // perceptual intent where the profile has it, else relative
    // colorimetric. nullptr for a damaged or unsupported profile, and for
    // an RGB or grey profile that is sRGB already (it changes no colour by
    // more than one step), so such pictures stay exactly as without one.
    static std::unique_ptr<TColorTransform> FromProfile(const uint8_t* icc, size_t size);
    static std::unique_ptr<TColorTransform> FromProfile(const std::vector<uint8_t>& icc)
    {
        return FromProfile(icc.data(), icc.size());
    }

    TSpace Space() const { return space_; }
    // Converts a 24-bit bitmap in place (RGB and grey profiles; a grey
    // profile converts only a grey bitmap).
    void ConvertBitmap(TBitmap& bitmap) const;
    // Converts count CMYK pixels (0 = no ink; 255 = no ink when inverted,
    // as Adobe writes them) to B,G,R bytes (CMYK profiles).
    void ConvertCmykRow(const uint8_t* cmyk, uint8_t* bgr, int count, bool inverted) const;

private:
    TColorTransform() = default;
    void* transform_ = nullptr;  // cmsHTRANSFORM
    TSpace space_ = TSpace::Rgb;
    mutable std::vector<uint8_t> scratch_;
};
