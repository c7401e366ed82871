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

}  // namespace

void PaintPNG(TPNGObject& png, TCanvas& canvas, const TRect& rect)
{
    TChunkIHDR* hp = png.Header();
    if (!hp || hp->ImageData.empty()) return;
    const TChunkIHDR& h = *hp;
    TBitmap& dst = canvas.Bitmap();
    if (dst.Empty()) return;
    const size_t dbpp = PrepareForDrawing(dst);
    const int rw = rect.Width(), rh = rect.Height();
    if (rw <= 0 || rh <= 0) return;
    const int xa = std::max(0, rect.Left), xb = std::min(dst.Width(), rect.Right);
    const int ya = std::max(0, rect.Top), yb = std::min(dst.Height(), rect.Bottom);
    if (xa >= xb || ya >= yb) return;

    const TPNGTransparency mode = png.TransparencyMode();
    const bool perPixel = mode == TPNGTransparency::PerPixel;
    const uint32_t iw = h.Width;
    std::vector<uint32_t> sx = MapAxis(xa, xb, rect.Left, rw, iw, perPixel);
    std::vector<uint32_t> sy = MapAxis(ya, yb, rect.Top, rh, h.Height, perPixel);

    // Colours of the stored indices.
    uint8_t lut[256][3];
    for (int i = 0; i < 256; ++i) {
        lut[i][0] = h.ColorTable[i].Blue;
        lut[i][1] = h.ColorTable[i].Green;
        lut[i][2] = h.ColorTable[i].Red;
    }
    const bool indexed = h.StoreBits != 24;

    // Single colour: which stored indices are transparent, or the mask of
    // the decoded samples, or (24 bits without mask) the stored colour.
    bool indexFlag[256] = {};
    const bool useMask = mode == TPNGTransparency::SingleColor && !h.TransparentMask.empty();
    uint8_t keyBGR[3] = {0, 0, 0};
    if (mode == TPNGTransparency::SingleColor && !useMask) {
        TColor tc = png.TransparentColor();
        keyBGR[0] = GetBValue(tc);
        keyBGR[1] = GetGValue(tc);
        keyBGR[2] = GetRValue(tc);
        if (h.ColorType == COLOR_GRAYSCALE) {
            const TChunktRNS* t = png.TransparencyChunk();
            int idx = GreyStoredIndex(h, uint16_t(t->PaletteValues[0] << 8 | t->PaletteValues[1]));
            if (idx >= 0 && idx < 256) indexFlag[idx] = true;
        } else if (h.ColorType == COLOR_PALETTE) {
            // Palette images compare colours: every entry of that colour.
            for (int i = 0; i < 256; ++i)
                indexFlag[i] = lut[i][0] == keyBGR[0] && lut[i][1] == keyBGR[1] && lut[i][2] == keyBGR[2];
        }
    }
    const TChunktRNS* trns = png.TransparencyChunk();

    std::vector<uint8_t> bgrBuf(indexed ? size_t(iw) * 3 : 0);
    std::vector<uint8_t> alphaBuf(perPixel ? iw : 0);
    std::vector<uint8_t> flagBuf(mode == TPNGTransparency::SingleColor ? iw : 0);
    const bool identityX = sx.size() == iw && rect.Left == 0 && xa == 0 && uint32_t(rw) == iw;

    uint32_t lastRow = UINT32_MAX;
    const uint8_t* bgr = nullptr;
    const uint8_t* alpha = nullptr;
    const uint8_t* flags = flagBuf.data();
    for (int y = ya; y < yb; ++y) {
        const uint32_t r = sy[size_t(y - ya)];
        if (r != lastRow) {
            lastRow = r;
            const uint8_t* srow = h.StoredRow(r);
            if (!indexed) {
                bgr = srow;
            } else {
                uint8_t* b = bgrBuf.data();
                if (h.ColorType == COLOR_GRAYSCALEALPHA) {
                    // Grey with alpha blends the stored sample itself.
                    for (uint32_t x = 0; x < iw; ++x, b += 3) b[0] = b[1] = b[2] = srow[x];
                } else if (h.StoreBits == 8) {
                    for (uint32_t x = 0; x < iw; ++x, b += 3) std::memcpy(b, lut[srow[x]], 3);
                } else {
                    for (uint32_t x = 0; x < iw; ++x, b += 3) std::memcpy(b, lut[StoredIndex(srow, x, h.StoreBits)], 3);
                }
                bgr = bgrBuf.data();
            }
            if (perPixel) {
                if (!h.AlphaData.empty()) {
                    alpha = h.AlphaData.data() + size_t(r) * iw;
                } else {
                    // Palette alpha: the tRNS byte of each pixel's index.
                    for (uint32_t x = 0; x < iw; ++x) {
                        uint32_t idx = StoredIndex(srow, x, h.StoreBits);
                        if (int(idx) >= h.PaletteCount) throw EPngError(pngmsg::UnknownPalEntry);
                        alphaBuf[x] = trns ? trns->PaletteValues[idx] : 255;
                    }
                    alpha = alphaBuf.data();
                }
            } else if (mode == TPNGTransparency::SingleColor) {
                if (useMask) {
                    flags = h.TransparentMask.data() + size_t(r) * iw;
                } else if (indexed) {
                    for (uint32_t x = 0; x < iw; ++x) flagBuf[x] = indexFlag[StoredIndex(srow, x, h.StoreBits)];
                    flags = flagBuf.data();
                } else {
                    for (uint32_t x = 0; x < iw; ++x)
                        flagBuf[x] =
                            srow[3 * x] == keyBGR[0] && srow[3 * x + 1] == keyBGR[1] && srow[3 * x + 2] == keyBGR[2];
                    flags = flagBuf.data();
                }
            }
        }

        uint8_t* d = dst.RowData(y) + size_t(xa) * dbpp;
        const size_t n = sx.size();
        if (mode == TPNGTransparency::None) {
            if (identityX && dbpp == 3) {
                std::memcpy(d, bgr, n * 3);
            } else {
                for (size_t i = 0; i < n; ++i, d += dbpp) std::memcpy(d, bgr + 3 * size_t(sx[i]), 3);
            }
        } else if (mode == TPNGTransparency::SingleColor) {
            for (size_t i = 0; i < n; ++i, d += dbpp) {
                uint32_t s = sx[i];
                if (!flags[s]) std::memcpy(d, bgr + 3 * size_t(s), 3);
            }
        } else {
            for (size_t i = 0; i < n; ++i, d += dbpp) {
                uint32_t s = sx[i];
                const unsigned a = alpha[s];
                const uint8_t* p = bgr + 3 * size_t(s);
                d[0] = BlendOver(p[0], d[0], a);
                d[1] = BlendOver(p[1], d[1], a);
                d[2] = BlendOver(p[2], d[2], a);
            }
        }
    }
}
