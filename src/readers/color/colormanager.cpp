/*
 * Converts rows of pixels from one sample layout and colour scheme to another, and builds palettes
 * for indexed images. Callers set the source and target scheme, bits and samples, then any flags
 * (byte swap, gamma, Lab coding); each setter raises changed_ only when a value really changes.
 * TransformRow picks a row routine on its next call and builds the colour-difference tables at
 * that point, if the conversion needs them. The gamma table made by SetGammaValues is used by the
 * RGB routines and by the palette builders when the target has sfGamma. Every routine takes one
 * interleaved buffer or separate planes, plus an 8-bit mask that repeats every eight pixels.
 */
#include "readers/color/colormanager.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/byteorder.h"
#include "base/exceptions.h"
#include "base/mathutil.h"

namespace {

[[noreturn]] void Fail(const char* message)
{
    // Every rejected setting and every unsupported conversion ends up in this exception.
    throw EColorConversionError(message);
}

// (v * a) div b, truncating.
inline uint32_t Scale(uint32_t v, uint32_t a, uint32_t b)
{
    // A zero divisor gives 0 instead of a division trap. Example: Scale(40000, 255, 65535) =
    // 10200000 / 65535 = 155, truncated from 155.6.
    return b ? v * a / b : 0;
}
inline uint32_t MaxOf(unsigned bits)
{
    // All ones in the low bits: MaxOf(4) = 15, MaxOf(16) = 65535.
    return (uint32_t(1) << bits) - 1;
}

bool HasAlpha(TPixelScheme s)
{
    // The three schemes that carry an alpha sample.
    return s == psGrayAlpha || s == psRGBA || s == psBGRA;
}

// Reads a field of width bits at bit position pos, most significant bit first.
inline uint32_t GetField(const uint8_t* row, size_t pos, unsigned width)
{
    // A byte-aligned 8-bit field is just one byte.
    if (width == 8 && (pos & 7) == 0) return row[pos >> 3];
    uint32_t v = 0;
    for (unsigned i = 0; i < width;) {
        size_t byte = (pos + i) >> 3;
        unsigned bit = unsigned((pos + i) & 7);
        // Each step takes what is left of the current byte or of the field, whichever is smaller.
        // Example: width 12 at pos 4 takes the low 4 bits of byte 0, then all 8 bits of byte 1,
        // giving (low nibble << 8) | byte 1.
        unsigned take = std::min(8 - bit, width - i);
        uint32_t bits = (uint32_t(row[byte]) >> (8 - bit - take)) & MaxOf(take);
        v = (v << take) | bits;
        i += take;
    }
    return v;
}

// Writes a field, keeping the other bits of the bytes it touches.
inline void PutField(uint8_t* row, size_t pos, unsigned width, uint32_t v)
{
    if (width == 8 && (pos & 7) == 0) {
        row[pos >> 3] = uint8_t(v);
        return;
    }
    for (unsigned i = 0; i < width;) {
        size_t byte = (pos + i) >> 3;
        unsigned bit = unsigned((pos + i) & 7);
        unsigned take = std::min(8 - bit, width - i);
        unsigned shift = 8 - bit - take;
        uint32_t part = (v >> (width - i - take)) & MaxOf(take);
        // The mask covers only the bits of this byte that belong to the field. The rest of the
        // byte is kept.
        uint8_t m = uint8_t(MaxOf(take) << shift);
        row[byte] = uint8_t((row[byte] & ~m) | (part << shift));
        i += take;
    }
}

inline bool Selected(uint8_t mask, uint32_t k)
{
    // Mask bit 7 selects pixels 0, 8, 16 and so on, and bit 0 selects pixels 7, 15 and so on; 0xFF
    // selects every pixel. In the row routines an unselected pixel takes no source sample and
    // leaves its target untouched, so the source holds only the selected pixels, packed together.
    return mask & (0x80 >> (k & 7));
}

}  // namespace

TColorManager::TColorManager()
{
    // Fills the gamma table for image gamma 1.0 and display gamma 2.2.
    SetGammaValues(1.0f, 2.2f);
}

void TColorManager::SetConversion(TPixelScheme sourceScheme, unsigned sourceBits, unsigned sourceSamples,
                                  TPixelScheme targetScheme, unsigned targetBits, unsigned targetSamples)
{
    // Each setter can throw before the ones after it run, which leaves the earlier settings in
    // place.
    SetSourceScheme(sourceScheme);
    SetSourceBits(sourceBits);
    SetSourceSamples(sourceSamples);
    SetTargetScheme(targetScheme);
    SetTargetBits(targetBits);
    SetTargetSamples(targetSamples);
    // Both flag sets are cleared, so byte-swap, gamma and Lab flags must be set after this call.
    SourceFlags = 0;
    TargetFlags = 0;
}

namespace {
// Stores a setting; a changed value asks for a new row routine.
template <class T> void Update(T& field, T value, bool& changed)
{
    // Setting the same value again leaves changed_ as it is, so repeating a conversion does not
    // force a new selection.
    if (value != field) {
        field = value;
        changed = true;
    }
}
}  // namespace

void TColorManager::SetSourceBits(unsigned value)
{
    // Widths 1 to 16 are accepted and stored in a byte.
    if (value == 0 || value > 16) Fail(readermsg::BadBits);
    Update(sourceBits_, uint8_t(value), changed_);
}

void TColorManager::SetTargetBits(unsigned value)
{
    if (value == 0 || value > 16) Fail(readermsg::BadBits);
    Update(targetBits_, uint8_t(value), changed_);
}

void TColorManager::SetSourceSamples(unsigned value)
{
    // One to four samples per pixel.
    if (value == 0 || value > 4) Fail(readermsg::BadSamples);
    Update(sourceSamples_, uint8_t(value), changed_);
}

void TColorManager::SetTargetSamples(unsigned value)
{
    if (value == 0 || value > 4) Fail(readermsg::BadSamples);
    Update(targetSamples_, uint8_t(value), changed_);
}

void TColorManager::SetSourceScheme(TPixelScheme value)
{
    Update(sourceScheme_, value, changed_);
}

void TColorManager::SetTargetScheme(TPixelScheme value)
{
    Update(targetScheme_, value, changed_);
}

// ------------------------------------------------------------ gamma, chroma

void TColorManager::SetGammaValues(float imageGamma, float displayGamma)
{
    // The test !(x > 0) also catches NaN, so zero, negative and NaN values all fall back to the
    // defaults.
    if (!(imageGamma > 0)) imageGamma = 1.0f;
    if (!(displayGamma > 0)) displayGamma = 2.2f;
    imageGamma_ = imageGamma;
    displayGamma_ = displayGamma;
    // With the defaults, e = 1 / 2.2, about 0.4545.
    float e = 1.0f / (imageGamma * displayGamma);
    // A source of 8 bits or more gives indexes 0 to 255. Otherwise the range comes from the target
    // width, capped at 8 bits; for example, a 4-bit target gives 0 to 15, with top also 15.
    // Entries above last keep their earlier values.
    unsigned last = sourceBits_ >= 8 ? 255 : MaxOf(targetBits_ > 8 ? 8 : targetBits_);
    double top = targetBits_ >= 8 ? 255.0 : double(MaxOf(targetBits_));
    for (unsigned i = 0; i <= last && i < 256; ++i) {
        // Example with the defaults: i = 128 gives (128 / 255)^0.4545 × 255 = 186.4, which rounds
        // to 186.
        double v = std::pow(double(i) / double(last), double(e)) * top;
        gamma_[i] = ClampByte(RoundHalfEven(v));
    }
}

void TColorManager::SetChromaParameters(const float* coefficients, size_t coefficientCount, uint8_t horizontal,
                                        uint8_t vertical)
{
    // Only the factors 1, 2 and 4 are accepted, and the vertical factor may not exceed the
    // horizontal one.
    auto valid = [](uint8_t f) { return f == 1 || f == 2 || f == 4; };
    if (!valid(horizontal) || !valid(vertical)) Fail(readermsg::BadSubsampling);
    if (vertical > horizontal) Fail(readermsg::VerticalSubsampling);
    if (coefficients) {
        // Up to three luma weights are copied. If fewer are given, the rest stay as they were; a
        // null pointer keeps all three.
        for (size_t i = 0; i < coefficientCount && i < 3; ++i) luma_[i] = coefficients[i];
    }
    subH_ = horizontal;
    subV_ = vertical;
    // Forces the next TransformRow to select a routine again, which rebuilds the tables with the
    // new weights.
    changed_ = true;
}

void TColorManager::BuildChromaTables(int offset1, int offset2)
{
    float kR = luma_[0], kG = luma_[1], kB = luma_[2];
    // These are the colour-difference factors: R = Y + fR·Cr, B = Y + fB·Cb, G = Y − fGR·Cr −
    // fGB·Cb. With weights 0.299, 0.587 and 0.114, fR = 1.402 and fB = 1.772.
    float fR = 2 - 2 * kR;
    // A zero green weight makes the green terms zero instead of dividing by zero.
    float fGR = kG != 0 ? kR * fR / kG : 0;
    float fB = 2 - 2 * kB;
    float fGB = kG != 0 ? kB * fB / kG : 0;
    auto round = [](float v) -> int32_t {
        // A non-finite product gives 0, and other values are clamped to ±1e6 so the int32
        // conversion stays in range.
        if (!std::isfinite(v)) return 0;
        v = std::clamp(v, -1e6f, 1e6f);
        return int32_t(RoundHalfEven(v));
    };
    for (int i = 0; i < 256; ++i) {
        // offset1 centres Cb and offset2 centres Cr. Example for YCbCr with fR = 1.402: i = 200
        // gives crToRed = round(72 × 1.402) = 101.
        float c2 = float(i - offset2), c1 = float(i - offset1);
        crToRed_[i] = round(c2 * fR);
        cbToBlue_[i] = round(c1 * fB);
        crToGreen_[i] = -round(c2 * fGR);
        cbToGreen_[i] = -round(c1 * fGB);
    }
}

// ------------------------------------------------------------ selection

TPixelEncoding TColorManager::PixelEncodingFor(int side) const
{
    // Side 0 means the source; any other value means the target.
    unsigned bits = side == 0 ? sourceBits_ : targetBits_;
    unsigned samples = side == 0 ? sourceSamples_ : targetSamples_;
    switch (samples) {
    case 1:
        if (bits == 1) return pe1Bit;
        if (bits >= 2 && bits <= 4) return pe4Bit;
        if (bits >= 8 && bits <= 16) return pe8Bit;
        return peCustom;
    case 3: return bits <= 5 ? pe15Bit : pe24Bit;
    case 4: return bits >= 8 ? pe32Bit : peCustom;
    default: return peCustom;
    }
}

void TColorManager::SelectRowRoutine()
{
    routine_ = nullptr;
    // Grey with alpha counts as indexed on the source side but not on the target side. An indexed
    // side paired with a colour side is always rejected.
    bool indexedSource = sourceScheme_ == psIndexed || sourceScheme_ == psGray || sourceScheme_ == psGrayAlpha;
    bool indexedTarget = targetScheme_ == psIndexed || targetScheme_ == psGray;
    if (indexedSource != indexedTarget) Fail(readermsg::IndexedMix);

    // Both alpha flags follow the schemes and override whatever the caller set.
    SourceFlags = HasAlpha(sourceScheme_) ? (SourceFlags | sfAlpha) : (SourceFlags & ~sfAlpha);
    TargetFlags = HasAlpha(targetScheme_) ? (TargetFlags | sfAlpha) : (TargetFlags & ~sfAlpha);

    bool s16 = sourceBits_ == 16, t16 = targetBits_ == 16;
    auto wide = [](unsigned b) { return b == 8 || b == 16; };
    bool bothWide = wide(sourceBits_) && wide(targetBits_);
    bool toRGB = TargetIsRGB(), toBGR = TargetIsBGR();

    // Any combination not matched below leaves routine_ null, and TransformRow then throws
    // NoRoutine.
    switch (sourceScheme_) {
    case psIndexed:
        if (s16 && t16)
            routine_ = &TColorManager::RowIndex16Copy;
        else if (s16)
            routine_ = targetBits_ <= 8 ? &TColorManager::RowIndex16ToPacked : nullptr;
        else if (t16)
            routine_ = sourceBits_ <= 8 ? &TColorManager::RowPackedToIndex16 : nullptr;
        else
            routine_ = &TColorManager::RowPackedIndex;
        break;
    case psGray:
        if (!s16 && !t16)
            routine_ = &TColorManager::RowPackedIndex;
        else if (bothWide)
            routine_ = &TColorManager::RowGray;
        break;
    case psGrayAlpha:
        if (bothWide) routine_ = &TColorManager::RowGray;
        break;
    case psRGB:
    case psRGBA:
        if (bothWide && toRGB) routine_ = &TColorManager::RowRGBKeep;
        if (bothWide && toBGR) routine_ = &TColorManager::RowRGBSwap;
        break;
    case psBGR:
    case psBGRA:
        if (bothWide && toRGB) routine_ = &TColorManager::RowRGBSwap;
        if (bothWide && toBGR) routine_ = &TColorManager::RowRGBKeep;
        break;
    case psCMYK:
        if (bothWide && (toRGB || toBGR)) routine_ = &TColorManager::RowCMYK;
        break;
    case psCIELab:
        if (bothWide && (toRGB || toBGR)) routine_ = &TColorManager::RowLab;
        break;
    case psYCbCr:
        if (bothWide && (toRGB || toBGR)) {
            // The tables are rebuilt on each new selection, so new luma weights or offsets take
            // effect here.
            BuildChromaTables(128, 128);
            routine_ = &TColorManager::RowColorDifference;
        }
        break;
    case psPhotoYCC:
        if (bothWide && (toRGB || toBGR)) {
            BuildChromaTables(156, 137);
            routine_ = &TColorManager::RowColorDifference;
        }
        break;
    default: break;
    }
    // changed_ is cleared only when a routine was found, so a failed selection is tried again on
    // the next call.
    if (routine_) changed_ = false;
}

void TColorManager::TransformRow(const void* const* sources, size_t sourceCount, void* target, uint32_t count,
                                 uint8_t mask)
{
    if (changed_) SelectRowRoutine();
    if (!routine_) Fail(readermsg::NoRoutine);
    // Selection and its check come first, so an unsupported conversion throws even for an empty
    // row.
    if (count == 0 || sourceCount == 0) return;
    (this->*routine_)(reinterpret_cast<const uint8_t* const*>(sources), sourceCount, static_cast<uint8_t*>(target),
                      count, mask);
}

size_t TColorManager::SourceRowBytes(uint32_t count) const
{
    size_t bytes = sourceBits_ == 16 ? 2 : 1;
    switch (sourceScheme_) {
    case psIndexed:
    case psGray:
        if (sourceBits_ == 16) return size_t(count) * 2;
        // Packed samples round up to whole bytes: 10 pixels at 4 bits take (40 + 7) / 8 = 5 bytes.
        return (size_t(count) * sourceBits_ + 7) / 8;
    case psGrayAlpha: return size_t(count) * 2 * bytes;
    case psRGB:
    case psBGR:
    case psCIELab:
    case psYCbCr:
    case psPhotoYCC: return size_t(count) * 3 * bytes;
    case psRGBA:
    case psBGRA:
    case psCMYK: return size_t(count) * 4 * bytes;
    default: return (size_t(count) * sourceSamples_ * sourceBits_ + 7) / 8;
    }
}

size_t TColorManager::TargetRowBytes(uint32_t count) const
{
    if (targetScheme_ == psIndexed || targetScheme_ == psGray) {
        if (targetBits_ == 16) return size_t(count) * 2;
        return (size_t(count) * targetBits_ + 7) / 8;
    }
    size_t bytes = targetBits_ == 16 ? 2 : 1;
    // Example: 100 RGBA pixels at 16 bits take 100 × 4 × 2 = 800 bytes.
    return size_t(count) * (HasAlpha(targetScheme_) ? 4 : 3) * bytes;
}

// ------------------------------------------------------------ index and grey

void TColorManager::RowPackedIndex(const uint8_t* const* src, size_t, uint8_t* dst, uint32_t count, uint8_t mask)
{
    const uint8_t* s = src[0];
    unsigned sb = sourceBits_, tb = targetBits_;
    // Same width and every pixel selected: a byte copy with no scaling.
    if (sb == tb && mask == 0xFF) {
        std::memcpy(dst, s, (size_t(count) * sb + 7) / 8);
        return;
    }
    // Widths that differ are rescaled by v × n / m, truncated. For example, 4-bit 7 becomes 7 ×
    // 255 / 15 = 119, and 15 becomes 255.
    uint32_t m = MaxOf(sb), n = MaxOf(tb);
    size_t sp = 0;
    if (sb == 8 && tb == 8) {
        for (uint32_t k = 0; k < count; ++k)
            if (Selected(mask, k)) dst[k] = s[sp++];
        return;
    }
    for (uint32_t k = 0; k < count; ++k) {
        if (!Selected(mask, k)) continue;
        uint32_t v = GetField(s, sp, sb);
        sp += sb;
        // PutField keeps the neighbouring bits, so unselected target pixels survive inside shared
        // bytes.
        PutField(dst, size_t(k) * tb, tb, m == n ? v : Scale(v, n, m));
    }
}

void TColorManager::RowIndex16Copy(const uint8_t* const* src, size_t, uint8_t* dst, uint32_t count, uint8_t mask)
{
    const uint8_t* s = src[0];
    // Without a byte swap and with a full mask, the row is copied unchanged.
    bool swap = SourceFlags & sfByteSwap;
    if (!swap && mask == 0xFF) {
        std::memcpy(dst, s, size_t(count) * 2);
        return;
    }
    for (uint32_t k = 0; k < count; ++k) {
        if (!Selected(mask, k)) continue;
        uint16_t v = LoadU16Host(s);
        s += 2;
        StoreU16Host(dst + size_t(k) * 2, swap ? ByteSwap16(v) : v);
    }
}

void TColorManager::RowIndex16ToPacked(const uint8_t* const* src, size_t, uint8_t* dst, uint32_t count, uint8_t mask)
{
    const uint8_t* s = src[0];
    bool swap = SourceFlags & sfByteSwap;
    unsigned tb = targetBits_;
    uint32_t n = MaxOf(tb);
    for (uint32_t k = 0; k < count; ++k) {
        if (!Selected(mask, k)) continue;
        uint16_t v = LoadU16Host(s);
        s += 2;
        if (swap) v = ByteSwap16(v);
        // Example for a 4-bit target: 40000 × 15 / 65535 = 9.
        PutField(dst, size_t(k) * tb, tb, Scale(v, n, 65535));
    }
}

void TColorManager::RowPackedToIndex16(const uint8_t* const* src, size_t, uint8_t* dst, uint32_t count, uint8_t mask)
{
    const uint8_t* s = src[0];
    bool swap = SourceFlags & sfByteSwap;
    unsigned sb = sourceBits_;
    uint32_t m = MaxOf(sb);
    size_t sp = 0;
    for (uint32_t k = 0; k < count; ++k) {
        if (!Selected(mask, k)) continue;
        // Example for 4-bit source 9: 9 × 65535 / 15 = 39321.
        uint16_t v = uint16_t(Scale(GetField(s, sp, sb), 65535, m));
        sp += sb;
        StoreU16Host(dst + size_t(k) * 2, swap ? ByteSwap16(v) : v);
    }
}

void TColorManager::RowGray(const uint8_t* const* src, size_t, uint8_t* dst, uint32_t count, uint8_t mask)
{
    const uint8_t* s = src[0];
    bool s16 = sourceBits_ == 16, t16 = targetBits_ == 16;
    bool swap = SourceFlags & sfByteSwap;
    // With alpha the step doubles. The alpha sample is skipped and never written.
    size_t step = size_t(SourceFlags & sfAlpha ? 2 : 1) * (s16 ? 2 : 1);
    for (uint32_t k = 0; k < count; ++k) {
        if (!Selected(mask, k)) continue;
        if (!s16 && !t16) {
            dst[k] = *s;
        } else if (!s16) {
            // Multiplying by 257 repeats the byte: 0xAB becomes 0xABAB, and 255 becomes 65535.
            StoreU16Host(dst + size_t(k) * 2, uint16_t(*s * 257));
        } else {
            uint16_t v = LoadU16Host(s);
            if (swap) v = ByteSwap16(v);
            if (t16)
                StoreU16Host(dst + size_t(k) * 2, v);
            else
                dst[k] = uint8_t(Scale(v, 255, 65535));
        }
        s += step;
    }
}

// ------------------------------------------------------------ RGB and BGR

void TColorManager::RowRGBKeep(const uint8_t* const* src, size_t nsrc, uint8_t* dst, uint32_t count, uint8_t mask)
{
    RowRGBFamily(false, src, nsrc, dst, count, mask);
}

void TColorManager::RowRGBSwap(const uint8_t* const* src, size_t nsrc, uint8_t* dst, uint32_t count, uint8_t mask)
{
    RowRGBFamily(true, src, nsrc, dst, count, mask);
}

void TColorManager::RowRGBFamily(bool swapOrder, const uint8_t* const* src, size_t nsrc, uint8_t* dst, uint32_t count,
                                 uint8_t mask)
{
    const bool planar = nsrc > 1;
    const bool s16 = sourceBits_ == 16, t16 = targetBits_ == 16;
    const bool srcAlpha = SourceFlags & sfAlpha, tgtAlpha = TargetFlags & sfAlpha;
    const bool useGamma = TargetFlags & sfGamma;
    const bool swap = SourceFlags & sfByteSwap;
    // Alpha is written only when both sides have it. Otherwise the target's fourth slot, if any,
    // is left untouched.
    const bool writeAlpha = srcAlpha && tgtAlpha;
    const size_t sbytes = s16 ? 2 : 1, tbytes = t16 ? 2 : 1;
    const size_t sstep = (planar ? 1 : (srcAlpha ? 4 : 3)) * sbytes;
    const size_t tstep = (tgtAlpha ? 4 : 3) * tbytes;
    // swapOrder exchanges the first and third components as they are written; green stays in the
    // middle.
    const int first = swapOrder ? 2 : 0, third = swapOrder ? 0 : 2;
    const uint8_t* g = gamma_;

    // The common case: interleaved 8-bit samples, all pixels, no gamma.
    if (!planar && !s16 && !t16 && !useGamma && mask == 0xFF) {
        const uint8_t* s = src[0];
        for (uint32_t k = 0; k < count; ++k, s += sstep, dst += tstep) {
            dst[0] = s[first];
            dst[1] = s[1];
            dst[2] = s[third];
            if (writeAlpha) dst[3] = s[3];
        }
        return;
    }

    auto colour = [&](const uint8_t* p, bool gammaOn, uint8_t* out) {
        if (!s16) {
            uint8_t v = gammaOn ? g[*p] : *p;
            if (!t16)
                *out = v;
            else {
                uint16_t w = uint16_t(v * 257);
                // v × 257 has two equal bytes, so the swap leaves it unchanged.
                StoreU16Host(out, swap ? ByteSwap16(w) : w);
            }
        } else {
            uint16_t v = LoadU16Host(p);
            if (swap) v = ByteSwap16(v);
            if (t16)
                StoreU16Host(out, v);
            else {
                uint8_t b = uint8_t(Scale(v, 255, 65535));
                *out = gammaOn ? g[b] : b;
            }
        }
    };

    const uint8_t* p[4] = {src[0], planar && nsrc > 1 ? src[1] : nullptr, planar && nsrc > 2 ? src[2] : nullptr,
                           planar && nsrc > 3 ? src[3] : nullptr};
    // With two planes the routine returns without writing anything.
    if (planar && nsrc < 3) return;  // a plane is missing
    const bool planarAlpha = planar && nsrc > 3;
    for (uint32_t k = 0; k < count; ++k, dst += tstep) {
        if (!Selected(mask, k)) continue;
        const uint8_t *c0, *c1, *c2, *ca = nullptr;
        if (planar) {
            c0 = p[0];
            c1 = p[1];
            c2 = p[2];
            if (planarAlpha) ca = p[3];
        } else {
            c0 = p[0];
            c1 = p[0] + sbytes;
            c2 = p[0] + 2 * sbytes;
            if (srcAlpha) ca = p[0] + 3 * sbytes;
        }
        const uint8_t* comp[3] = {c0, c1, c2};
        colour(comp[first], useGamma, dst);
        colour(comp[1], useGamma, dst + tbytes);
        colour(comp[third], useGamma, dst + 2 * tbytes);
        // Alpha is copied without gamma.
        if (writeAlpha && ca) colour(ca, false, dst + 3 * tbytes);
        if (planar) {
            for (int i = 0; i < 3; ++i) p[i] += sbytes;
            if (planarAlpha) p[3] += sbytes;
        } else {
            p[0] += sstep;
        }
    }
}

// ------------------------------------------------------------ CMYK, Lab, YCbCr

void TColorManager::RowCMYK(const uint8_t* const* src, size_t nsrc, uint8_t* dst, uint32_t count, uint8_t mask)
{
    const bool planar = nsrc >= 4;
    // Planar data needs all four planes. Two or three planes give an early return with nothing
    // written.
    if (nsrc > 1 && !planar) return;  // a plane is missing
    const bool s16 = sourceBits_ == 16, t16 = targetBits_ == 16;
    const bool swap = SourceFlags & sfByteSwap;
    const size_t sbytes = s16 ? 2 : 1, tbytes = t16 ? 2 : 1;
    const size_t tstep = (TargetFlags & sfAlpha ? 4 : 3) * tbytes;
    const bool bgr = TargetIsBGR();
    const uint8_t* p[4] = {src[0], planar ? src[1] : src[0] + sbytes, planar ? src[2] : src[0] + 2 * sbytes,
                           planar ? src[3] : src[0] + 3 * sbytes};
    const size_t sstep = planar ? sbytes : 4 * sbytes;
    auto get = [&](const uint8_t* q) -> uint32_t {
        if (!s16) return *q;
        uint16_t v = LoadU16Host(q);
        return swap ? ByteSwap16(v) : v;
    };
    for (uint32_t k = 0; k < count; ++k, dst += tstep) {
        if (!Selected(mask, k)) continue;
        uint32_t K = get(p[3]);
        uint32_t out[3];
        for (int i = 0; i < 3; ++i) {
            uint32_t X = get(p[i]);
            if (!s16) {
                // Each channel is 255 − (X + K − X·K/255). Example: X = 100 and K = 50 give 100 +
                // 50 − 19 = 131, so the channel is 124.
                int v = 255 - int(X + K - X * K / 255);
                uint8_t b = ClampByte(v);
                out[i] = t16 ? b * 257u : b;
            } else {
                // X + K − X·K/65535 reaches at most 65535 (at X = K = 65535).
                uint32_t s = X + K - X * K / 65535;
                if (t16)
                    out[i] = s > 65535 ? 0 : 65535 - s;
                else
                    out[i] = ClampByte(255 - int64_t(s) * 255 / 65535);
            }
        }
        // out is red, green, blue
        uint32_t o0 = bgr ? out[2] : out[0], o2 = bgr ? out[0] : out[2];
        // A target alpha slot is skipped through tstep and never written.
        if (t16) {
            StoreU16Host(dst, uint16_t(o0));
            StoreU16Host(dst + 2, uint16_t(out[1]));
            StoreU16Host(dst + 4, uint16_t(o2));
        } else {
            dst[0] = uint8_t(o0);
            dst[1] = uint8_t(out[1]);
            dst[2] = uint8_t(o2);
        }
        for (int i = 0; i < 4; ++i) p[i] += sstep;
    }
}

void TColorManager::RowLab(const uint8_t* const* src, size_t nsrc, uint8_t* dst, uint32_t count, uint8_t mask)
{
    const bool planar = nsrc >= 3;
    if (nsrc > 1 && !planar) return;
    const bool s16 = sourceBits_ == 16, t16 = targetBits_ == 16;
    const bool swap = SourceFlags & sfByteSwap;
    const bool l255 = SourceFlags & sfLabL255, c128 = SourceFlags & sfLabChroma128;
    const size_t sbytes = s16 ? 2 : 1, tbytes = t16 ? 2 : 1;
    const size_t tstep = (TargetFlags & sfAlpha ? 4 : 3) * tbytes;
    const bool bgr = TargetIsBGR();
    const uint8_t* p[3] = {src[0], planar ? src[1] : src[0] + sbytes, planar ? src[2] : src[0] + 2 * sbytes};
    const size_t sstep = planar ? sbytes : 3 * sbytes;
    for (uint32_t k = 0; k < count; ++k, dst += tstep) {
        if (!Selected(mask, k)) continue;
        long double L, a, b;
        if (!s16) {
            L = p[0][0];
            // L from 0 to 255 is mapped onto 0 to 100; for example, 255 becomes 100.
            if (l255) L = L / 2.55L;
            // With c128, 128 means zero. Otherwise the byte is read as two's complement, so 0x80
            // is −128.
            a = c128 ? int(p[1][0]) - 128 : int(int8_t(p[1][0]));
            b = c128 ? int(p[2][0]) - 128 : int(int8_t(p[2][0]));
        } else {
            // 16-bit Lab: lightness over the full 16-bit range, a and b as
            // signed 8.8 values (or unsigned with 128 meaning zero).
            uint16_t l = LoadU16Host(p[0]), av = LoadU16Host(p[1]), bv = LoadU16Host(p[2]);
            if (swap) {
                l = ByteSwap16(l);
                av = ByteSwap16(av);
                bv = ByteSwap16(bv);
            }
            L = l * 100.0L / 65535.0L;
            a = c128 ? av / 256.0L - 128 : int16_t(av) / 256.0L;
            b = c128 ? bv / 256.0L - 128 : int16_t(bv) / 256.0L;
        }
        long double X, Y, Z;
        // Dark colours take the linear branch. Above it, X, Y and Z are cubes of f; for example, L
        // = 50 with a = b = 0 gives f = 0.5690 and cubes of 0.1842.
        if (L < 7.9996L) {
            Y = L / 903.3L;
            X = Y + a / 3893.5L;
            Z = Y - b / 1557.4L;
        } else {
            long double f = (L + 16) / 116;
            X = f + a / 500;
            Z = f - b / 200;
            Y = f;
            X = X * X * X;
            Y = Y * Y * Y;
            Z = Z * Z * Z;
        }
        uint8_t blue = ClampByte(RoundHalfEven(double(255 * (0.099L * X - 0.198L * Y + 1.099L * Z))));
        uint8_t green = ClampByte(RoundHalfEven(double(255 * (-0.952L * X + 1.893L * Y + 0.059L * Z))));
        // For the grey above, each row of the matrix sums to about 1, so red, green and blue all
        // come to 255 × 0.1842 = 47.
        uint8_t red = ClampByte(RoundHalfEven(double(255 * (2.998L * X - 1.458L * Y - 0.541L * Z))));
        uint8_t o0 = bgr ? blue : red, o2 = bgr ? red : blue;
        if (t16) {
            // A 16-bit target gets the 8-bit result × 257, so it carries only 8 bits of precision.
            StoreU16Host(dst, uint16_t(o0 * 257));
            StoreU16Host(dst + 2, uint16_t(green * 257));
            StoreU16Host(dst + 4, uint16_t(o2 * 257));
        } else {
            dst[0] = o0;
            dst[1] = green;
            dst[2] = o2;
        }
        for (int i = 0; i < 3; ++i) p[i] += sstep;
    }
}

void TColorManager::RowColorDifference(const uint8_t* const* src, size_t nsrc, uint8_t* dst, uint32_t count,
                                       uint8_t mask)
{
    const bool planar = nsrc >= 3;
    if (nsrc > 1 && !planar) return;
    const bool s16 = sourceBits_ == 16, t16 = targetBits_ == 16;
    const bool swap = SourceFlags & sfByteSwap;
    const size_t sbytes = s16 ? 2 : 1, tbytes = t16 ? 2 : 1;
    const size_t tstep = (TargetFlags & sfAlpha ? 4 : 3) * tbytes;
    const bool bgr = TargetIsBGR();
    const uint8_t* p[3] = {src[0], planar ? src[1] : src[0] + sbytes, planar ? src[2] : src[0] + 2 * sbytes};
    const size_t sstep = planar ? sbytes : 3 * sbytes;
    auto get = [&](const uint8_t* q) -> int {
        if (!s16) return *q;
        uint16_t v = LoadU16Host(q);
        if (swap) v = ByteSwap16(v);
        // 16-bit samples are narrowed to 0–255 so they can index the 256-entry tables.
        return int(Scale(v, 255, 65535));
    };
    for (uint32_t k = 0; k < count; ++k, dst += tstep) {
        if (!Selected(mask, k)) continue;
        int Y = get(p[0]), Cb = get(p[1]), Cr = get(p[2]);
        // With the YCbCr offsets, Cb = Cr = 128 makes every table term zero, so Y = 100 gives grey
        // 100.
        uint8_t blue = ClampByte(Y + cbToBlue_[Cb]);
        uint8_t green = ClampByte(Y + cbToGreen_[Cb] + crToGreen_[Cr]);
        uint8_t red = ClampByte(Y + crToRed_[Cr]);
        uint8_t o0 = bgr ? blue : red, o2 = bgr ? red : blue;
        if (t16) {
            StoreU16Host(dst, uint16_t(o0 * 257));
            StoreU16Host(dst + 2, uint16_t(green * 257));
            StoreU16Host(dst + 4, uint16_t(o2 * 257));
        } else {
            dst[0] = o0;
            dst[1] = green;
            dst[2] = o2;
        }
        for (int i = 0; i < 3; ++i) p[i] += sstep;
    }
}

// ------------------------------------------------------------ palettes

TPalette TColorManager::BuildColorPalette(const void* const* data, size_t dataCount, TPaletteLayout layout,
                                          uint32_t colorCount, bool blueFirst) const
{
    // Entries are built for every colour given (up to a 16-bit index range),
    // so that the remapping below can reach all of them; at most 256 stay.
    uint32_t count = std::min<uint32_t>(colorCount, 65536);
    // Entries are made for up to 65536 colours, and the data must hold that many.
    TPalette pal(count);
    const bool useGamma = TargetFlags & sfGamma;
    const bool swap = SourceFlags & sfByteSwap;
    auto g8 = [&](uint8_t v) { return useGamma ? gamma_[v] : v; };
    auto g16 = [&](uint16_t v) {
        if (swap) v = ByteSwap16(v);
        return g8(uint8_t(Scale(v, 255, 65535)));
    };
    const bool planar =
        layout == plPlanarTriple8 || layout == plPlanarQuad8 || layout == plPlanarTriple16 || layout == plPlanarQuad16;
    // Missing data, or fewer than three planes, gives an empty palette.
    if (!data || dataCount == 0 || (planar && dataCount < 3)) return {};
    const uint8_t* d0 = static_cast<const uint8_t*>(data[0]);
    switch (layout) {
    case plTriple8:
    case plQuad8: {
        size_t step = layout == plQuad8 ? 4 : 3;
        for (uint32_t i = 0; i < count; ++i, d0 += step) {
            // blueFirst exchanges the first and third bytes of each entry.
            uint8_t r = blueFirst ? d0[2] : d0[0], b = blueFirst ? d0[0] : d0[2];
            pal[i].Red = g8(r);
            pal[i].Green = g8(d0[1]);
            pal[i].Blue = g8(b);
        }
        break;
    }
    case plPlanarTriple8:
    case plPlanarQuad8: {
        const uint8_t* r = d0;
        const uint8_t* gr = static_cast<const uint8_t*>(data[1]);
        const uint8_t* b = static_cast<const uint8_t*>(data[2]);
        for (uint32_t i = 0; i < count; ++i) {
            pal[i].Red = g8(r[i]);
            pal[i].Green = g8(gr[i]);
            pal[i].Blue = g8(b[i]);
        }
        break;
    }
    case plTriple16:
    case plQuad16: {
        size_t step = layout == plQuad16 ? 8 : 6;
        for (uint32_t i = 0; i < count; ++i, d0 += step) {
            uint16_t a = LoadU16Host(d0), m = LoadU16Host(d0 + 2), c = LoadU16Host(d0 + 4);
            // For 16-bit entries, blueFirst selects red, green, blue order.
            pal[i].Red = g16(blueFirst ? a : c);
            pal[i].Green = g16(m);
            pal[i].Blue = g16(blueFirst ? c : a);
        }
        break;
    }
    case plPlanarTriple16:
    case plPlanarQuad16: {
        const uint8_t* r = d0;
        const uint8_t* gr = static_cast<const uint8_t*>(data[1]);
        const uint8_t* b = static_cast<const uint8_t*>(data[2]);
        for (uint32_t i = 0; i < count; ++i) {
            pal[i].Red = g16(LoadU16Host(r + 2 * size_t(i)));
            pal[i].Green = g16(LoadU16Host(gr + 2 * size_t(i)));
            pal[i].Blue = g16(LoadU16Host(b + 2 * size_t(i)));
        }
        break;
    }
    }
    uint32_t m = MaxOf(sourceBits_), n = MaxOf(targetBits_);
    // For targets of 8 bits or less whose index range differs from the source's, entry i takes
    // source entry i × m / n. Example: m = 15 and n = 255 send entry 17 to 1. Entries whose source
    // lies beyond the palette keep their defaults.
    if (targetBits_ <= 8 && m != n) {
        TPalette remapped(n + 1);
        for (uint32_t i = 0; i <= n; ++i) {
            uint32_t from = Scale(i, m, n);
            if (from < pal.size()) remapped[i] = pal[from];
        }
        pal.swap(remapped);
    }
    // At most 256 entries are returned.
    if (pal.size() > 256) pal.resize(256);
    return pal;
}

TPalette TColorManager::BuildGrayPalette(bool whiteFirst) const
{
    // Bits times samples, capped at 8. Example: 2 bits give 4 entries with step 85: 0, 85, 170,
    // 255.
    unsigned bits = std::min<unsigned>(unsigned(targetBits_) * targetSamples_, 8);
    uint32_t count = uint32_t(1) << bits;
    uint32_t step = 255 / (count - 1);
    const bool useGamma = TargetFlags & sfGamma;
    TPalette pal(count);
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t level = uint8_t(i * step);
        if (useGamma) level = gamma_[level];
        // whiteFirst fills the palette from the end, so index 0 gets the brightest level.
        TRGBQuad& e = pal[whiteFirst ? count - 1 - i : i];
        e.Red = e.Green = e.Blue = level;
    }
    return pal;
}
