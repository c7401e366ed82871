// Painting a decoded PNG image into a rectangle of a bitmap's canvas, with
// its transparency: none, a single colour, or alpha per pixel.
#include "codecs/png/pngpaint.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "codecs/png/pngdecode.h"
#include "codecs/png/pngimage.h"

namespace {

inline uint32_t StoredIndex(const uint8_t* row, uint32_t x, unsigned bits)
{
    switch (bits) {
    case 1: return (row[x >> 3] >> (7 - (x & 7))) & 1;
    case 4: return (row[x >> 1] >> (x & 1 ? 0 : 4)) & 15;
    default: return row[x];
    }
}

// Source column (or row) for each destination position. Alpha painting uses
// the division of the original drawing code; the others the nearest pixel.
std::vector<uint32_t> MapAxis(int from, int to, int origin, int rectSize, uint32_t imageSize, bool alphaRule)
{
    std::vector<uint32_t> map(size_t(std::max(0, to - from)));
    bool same = uint32_t(rectSize) == imageSize;
    double scale = double(rectSize) / double(imageSize);
    for (int p = from; p < to; ++p) {
        int64_t d = p - origin;
        int64_t s;
        if (same)
            s = d;
        else if (alphaRule)
            s = int64_t(std::trunc(double(d) / scale));
        else
            s = d * int64_t(imageSize) / rectSize;
        map[size_t(p - from)] = uint32_t(std::clamp<int64_t>(s, 0, int64_t(imageSize) - 1));
    }
    return map;
}

// Paints one decoded PNG image: the colours of its stored rows, their
// transparency, and the blending of each destination row.
class TPNGPainter {
public:
    TPNGPainter(TPNGObject& png, const TChunkIHDR& h) : png_(png), h_(h), mode_(png.TransparencyMode()) { }

    void Paint(TBitmap& dst, const TRect& rect);

private:
    void PrepareColors();
    void LoadRow(uint32_t r);
    void PaintRow(uint8_t* d, size_t dbpp) const;

    TPNGObject& png_;
    const TChunkIHDR& h_;
    const TPNGTransparency mode_;
    bool indexed_ = false;
    bool identityX_ = false;
    std::vector<uint32_t> sx_;
    uint8_t lut_[256][3] = {};  // colours of the stored indices
    // Single colour: which stored indices are transparent, or the mask of
    // the decoded samples, or (24 bits without mask) the stored colour.
    bool indexFlag_[256] = {};
    bool useMask_ = false;
    uint8_t keyBGR_[3] = {0, 0, 0};
    const TChunktRNS* trns_ = nullptr;
    std::vector<uint8_t> bgrBuf_, alphaBuf_, flagBuf_;
    // The source row being painted.
    const uint8_t* bgr_ = nullptr;
    const uint8_t* alpha_ = nullptr;
    const uint8_t* flags_ = nullptr;
};

void TPNGPainter::PrepareColors()
{
    for (int i = 0; i < 256; ++i) {
        lut_[i][0] = h_.ColorTable[i].Blue;
        lut_[i][1] = h_.ColorTable[i].Green;
        lut_[i][2] = h_.ColorTable[i].Red;
    }
    indexed_ = h_.StoreBits != 24;
    useMask_ = mode_ == TPNGTransparency::SingleColor && !h_.TransparentMask.empty();
    if (mode_ == TPNGTransparency::SingleColor && !useMask_) {
        TColor tc = png_.TransparentColor();
        keyBGR_[0] = GetBValue(tc);
        keyBGR_[1] = GetGValue(tc);
        keyBGR_[2] = GetRValue(tc);
        if (h_.ColorType == COLOR_GRAYSCALE) {
            const TChunktRNS* t = png_.TransparencyChunk();
            int idx = GreyStoredIndex(h_, uint16_t(t->PaletteValues[0] << 8 | t->PaletteValues[1]));
            if (idx >= 0 && idx < 256) indexFlag_[idx] = true;
        } else if (h_.ColorType == COLOR_PALETTE) {
            // Palette images compare colours: every entry of that colour.
            for (int i = 0; i < 256; ++i)
                indexFlag_[i] = lut_[i][0] == keyBGR_[0] && lut_[i][1] == keyBGR_[1] && lut_[i][2] == keyBGR_[2];
        }
    }
    trns_ = png_.TransparencyChunk();
}

// The colours, alpha and transparency flags of stored row r.
void TPNGPainter::LoadRow(uint32_t r)
{
    const uint32_t iw = h_.Width;
    const uint8_t* srow = h_.StoredRow(r);
    if (!indexed_) {
        bgr_ = srow;
    } else {
        uint8_t* b = bgrBuf_.data();
        if (h_.ColorType == COLOR_GRAYSCALEALPHA) {
            // Grey with alpha blends the stored sample itself.
            for (uint32_t x = 0; x < iw; ++x, b += 3) b[0] = b[1] = b[2] = srow[x];
        } else if (h_.StoreBits == 8) {
            for (uint32_t x = 0; x < iw; ++x, b += 3) std::memcpy(b, lut_[srow[x]], 3);
        } else {
            for (uint32_t x = 0; x < iw; ++x, b += 3) std::memcpy(b, lut_[StoredIndex(srow, x, h_.StoreBits)], 3);
        }
        bgr_ = bgrBuf_.data();
    }
    if (mode_ == TPNGTransparency::PerPixel) {
        if (!h_.AlphaData.empty()) {
            alpha_ = h_.AlphaData.data() + size_t(r) * iw;
        } else {
            // Palette alpha: the tRNS byte of each pixel's index.
            for (uint32_t x = 0; x < iw; ++x) {
                uint32_t idx = StoredIndex(srow, x, h_.StoreBits);
                if (int(idx) >= h_.PaletteCount) throw EPngError(pngmsg::UnknownPalEntry);
                alphaBuf_[x] = trns_ ? trns_->PaletteValues[idx] : 255;
            }
            alpha_ = alphaBuf_.data();
        }
    } else if (mode_ == TPNGTransparency::SingleColor) {
        if (useMask_) {
            flags_ = h_.TransparentMask.data() + size_t(r) * iw;
        } else if (indexed_) {
            for (uint32_t x = 0; x < iw; ++x) flagBuf_[x] = indexFlag_[StoredIndex(srow, x, h_.StoreBits)];
            flags_ = flagBuf_.data();
        } else {
            for (uint32_t x = 0; x < iw; ++x)
                flagBuf_[x] =
                    srow[3 * x] == keyBGR_[0] && srow[3 * x + 1] == keyBGR_[1] && srow[3 * x + 2] == keyBGR_[2];
            flags_ = flagBuf_.data();
        }
    }
}

// Paints the loaded source row into destination row d, from its first
// column in the rectangle.
void TPNGPainter::PaintRow(uint8_t* d, size_t dbpp) const
{
    const size_t n = sx_.size();
    const uint32_t* sx = sx_.data();
    if (mode_ == TPNGTransparency::None) {
        if (identityX_ && dbpp == 3) {
            std::memcpy(d, bgr_, n * 3);
        } else {
            for (size_t i = 0; i < n; ++i, d += dbpp) std::memcpy(d, bgr_ + 3 * size_t(sx[i]), 3);
        }
    } else if (mode_ == TPNGTransparency::SingleColor) {
        for (size_t i = 0; i < n; ++i, d += dbpp) {
            uint32_t s = sx[i];
            if (!flags_[s]) std::memcpy(d, bgr_ + 3 * size_t(s), 3);
        }
    } else {
        for (size_t i = 0; i < n; ++i, d += dbpp) {
            uint32_t s = sx[i];
            const unsigned a = alpha_[s];
            const uint8_t* p = bgr_ + 3 * size_t(s);
            d[0] = BlendOver(p[0], d[0], a);
            d[1] = BlendOver(p[1], d[1], a);
            d[2] = BlendOver(p[2], d[2], a);
        }
    }
}

void TPNGPainter::Paint(TBitmap& dst, const TRect& rect)
{
    const size_t dbpp = PrepareForDrawing(dst);
    const int rw = rect.Width(), rh = rect.Height();
    if (rw <= 0 || rh <= 0) return;
    const int xa = std::max(0, rect.Left), xb = std::min(dst.Width(), rect.Right);
    const int ya = std::max(0, rect.Top), yb = std::min(dst.Height(), rect.Bottom);
    if (xa >= xb || ya >= yb) return;

    const bool perPixel = mode_ == TPNGTransparency::PerPixel;
    const uint32_t iw = h_.Width;
    sx_ = MapAxis(xa, xb, rect.Left, rw, iw, perPixel);
    std::vector<uint32_t> sy = MapAxis(ya, yb, rect.Top, rh, h_.Height, perPixel);
    PrepareColors();
    bgrBuf_.resize(indexed_ ? size_t(iw) * 3 : 0);
    alphaBuf_.resize(perPixel ? iw : 0);
    flagBuf_.resize(mode_ == TPNGTransparency::SingleColor ? iw : 0);
    flags_ = flagBuf_.data();
    identityX_ = sx_.size() == iw && rect.Left == 0 && xa == 0 && uint32_t(rw) == iw;

    uint32_t lastRow = UINT32_MAX;
    for (int y = ya; y < yb; ++y) {
        const uint32_t r = sy[size_t(y - ya)];
        if (r != lastRow) {
            lastRow = r;
            LoadRow(r);
        }
        PaintRow(dst.RowData(y) + size_t(xa) * dbpp, dbpp);
    }
}

}  // namespace

void PaintPNG(TPNGObject& png, TCanvas& canvas, const TRect& rect)
{
    TChunkIHDR* hp = png.Header();
    if (!hp || hp->ImageData.empty()) return;
    TBitmap& dst = canvas.Bitmap();
    if (dst.Empty()) return;
    TPNGPainter(png, *hp).Paint(dst, rect);
}
