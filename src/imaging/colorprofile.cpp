/*
 * Builds an lcms transform from an embedded ICC profile to sRGB and applies it to 24-bit bitmaps
 * or to rows of CMYK bytes. FromProfile opens the profile, takes the pixel format from its colour
 * space, builds the transform, and drops it when a test grid shows it changes no colour. The
 * object owns the transform until its destructor. ConvertBitmap serves RGB and grey profiles and
 * ConvertCmykRow serves CMYK ones; both reuse the mutable scratch_, so one object must not convert
 * on two threads at once.
 */
#include "imaging/colorprofile.h"

#include <algorithm>
#include <cstdlib>
#include <lcms2.h>

#include "picture/bitmap.h"
#include "picture/metadata.h"

namespace {
// Installed before a profile is opened so that lcms reports nothing about damaged profiles;
// failures show only as null handles.
void IgnoreLcmsError(cmsContext, cmsUInt32Number, const char*) { }

// Whether an RGB or grey transform to sRGB leaves every colour of a coarse
// grid and every grey within one step: the profile is sRGB in effect.
bool ChangesNothing(cmsHTRANSFORM t, TColorTransform::TSpace space)
{
    std::vector<uint8_t> in, out;
    if (space == TColorTransform::TSpace::Gray) {
        for (int v = 0; v < 256; ++v) in.push_back(uint8_t(v));
        out.resize(in.size() * 3);
        cmsDoTransform(t, in.data(), out.data(), cmsUInt32Number(in.size()));
        // Each grey must come back with B, G and R all within one of it.
        for (size_t i = 0; i < in.size(); ++i)
            for (int c = 0; c < 3; ++c)
                if (std::abs(int(out[i * 3 + size_t(c)]) - int(in[i])) > 1) return false;
        return true;
    }
    // 256 greys, then a grid of 18 steps per channel (0, 15, ..., 255), which is 5832 colours,
    // stored as B, G, R to match TYPE_BGR_8; input and output then have the same size.
    for (int v = 0; v < 256; ++v) in.insert(in.end(), {uint8_t(v), uint8_t(v), uint8_t(v)});
    for (int b = 0; b < 256; b += 15)
        for (int g = 0; g < 256; g += 15)
            for (int r = 0; r < 256; r += 15) in.insert(in.end(), {uint8_t(b), uint8_t(g), uint8_t(r)});
    out.resize(in.size());
    cmsDoTransform(t, in.data(), out.data(), cmsUInt32Number(in.size() / 3));
    for (size_t i = 0; i < in.size(); ++i)
        if (std::abs(int(out[i]) - int(in[i])) > 1) return false;
    return true;
}
}  // namespace

TColorTransform::~TColorTransform()
{
    if (transform_) cmsDeleteTransform(static_cast<cmsHTRANSFORM>(transform_));
}

std::unique_ptr<TColorTransform> TColorTransform::FromProfile(const uint8_t* icc, size_t size)
{
    // A size of 0 rejects the profile before lcms sees it; otherwise only the counted bytes are
    // passed on.
    const size_t bytes = IccProfileSize(icc, size);
    if (bytes == 0) return nullptr;
    cmsSetLogErrorHandler(IgnoreLcmsError);
    cmsHPROFILE input = cmsOpenProfileFromMem(icc, cmsUInt32Number(bytes));
    if (!input) return nullptr;
    std::unique_ptr<TColorTransform> result(new TColorTransform);
    cmsUInt32Number inFormat = 0;
    switch (cmsGetColorSpace(input)) {
    case cmsSigRgbData:
        result->space_ = TSpace::Rgb;
        inFormat = TYPE_BGR_8;
        break;
    case cmsSigGrayData:
        result->space_ = TSpace::Gray;
        inFormat = TYPE_GRAY_8;
        break;
    case cmsSigCmykData:
        result->space_ = TSpace::Cmyk;
        inFormat = TYPE_CMYK_8;
        break;
    default: break;
    }
    const cmsProfileClassSignature cls = cmsGetDeviceClass(input);
    // inFormat stays 0 for any colour space other than RGB, grey and CMYK; link, abstract and
    // named-colour profiles are refused as well.
    const bool usable =
        inFormat != 0 && cls != cmsSigLinkClass && cls != cmsSigAbstractClass && cls != cmsSigNamedColorClass;
    cmsHTRANSFORM t = nullptr;
    if (usable) {
        const cmsUInt32Number intent = cmsIsIntentSupported(input, INTENT_PERCEPTUAL, LCMS_USED_AS_INPUT)
            ? INTENT_PERCEPTUAL
            : INTENT_RELATIVE_COLORIMETRIC;
        cmsHPROFILE srgb = cmsCreate_sRGBProfile();
        if (srgb) {
            t = cmsCreateTransform(input, inFormat, srgb, TYPE_BGR_8, intent, 0);
            // An lcms transform does not need its profiles once it is created, so both profiles
            // are closed at once.
            cmsCloseProfile(srgb);
        }
    }
    cmsCloseProfile(input);
    if (!t) return nullptr;
    // Stored before the identity test, so that returning nullptr below still deletes the transform
    // through result's destructor.
    result->transform_ = t;
    // CMYK transforms are never tested, so they are always kept.
    if (result->space_ != TSpace::Cmyk && ChangesNothing(t, result->space_)) return nullptr;
    return result;
}

void TColorTransform::ConvertBitmap(TBitmap& bitmap) const
{
    if (space_ == TSpace::Cmyk || bitmap.PixelEncoding() != pe24Bit) return;
    const int w = bitmap.Width(), h = bitmap.Height();
    // A grey profile describes grey pictures only; a picture in colour
    // (red, green and blue not all equal) is left as it is.
    if (space_ == TSpace::Gray)
        for (int y = 0; y < h; ++y) {
            const uint8_t* row = bitmap.RowData(y);
            for (int x = 0; x < w; ++x, row += 3)
                if (row[0] != row[1] || row[1] != row[2]) return;
        }
    auto t = static_cast<cmsHTRANSFORM>(transform_);
    if (space_ == TSpace::Gray) scratch_.resize(size_t(std::max(w, 0)));
    for (int y = 0; y < h; ++y) {
        uint8_t* row = bitmap.RowData(y);
        if (space_ == TSpace::Gray) {
            // The green byte stands for the grey; the transform reads one byte per pixel and
            // writes three B, G, R bytes back over the row.
            for (int x = 0; x < w; ++x) scratch_[size_t(x)] = row[size_t(x) * 3 + 1];
            cmsDoTransform(t, scratch_.data(), row, cmsUInt32Number(w));
        } else {
            cmsDoTransform(t, row, row, cmsUInt32Number(w));
        }
    }
    bitmap.Changed();
}

void TColorTransform::ConvertCmykRow(const uint8_t* cmyk, uint8_t* bgr, int count, bool inverted) const
{
    if (space_ != TSpace::Cmyk || count < 1) return;
    const uint8_t* in = cmyk;
    if (inverted) {
        scratch_.resize(size_t(count) * 4);
        // Complementing turns 255 into 0, so the transform always sees 0 as no ink.
        for (size_t i = 0; i < scratch_.size(); ++i) scratch_[i] = uint8_t(~cmyk[i]);
        in = scratch_.data();
    }
    cmsDoTransform(static_cast<cmsHTRANSFORM>(transform_), in, bgr, cmsUInt32Number(count));
}
