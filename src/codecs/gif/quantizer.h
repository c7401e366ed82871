// Reduction of a 24-bit bitmap to a palette of at most 256 colours: the
// octree quantizer, the colour lookups, the error-diffusion ditherers and
// ReduceToPalette, which ties them together.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "picture/bitmap.h"

enum TColorReduction : uint8_t {
    qmNone,
    qmStock20,
    qmHalftone256,
    qmGray4,
    qmMonochrome,
    qmGray256,
    qmCube216,
    qmOctree,
    qmOctreeSystem,
    qmCustomPalette
};

enum TDitherMode : uint8_t { dkNone, dkFloydSteinberg, dkStucki, dkSierra, dkJaJuNi, dkSteveArche, dkBurkes };

struct TPaletteEntry {
    uint8_t Red = 0, Green = 0, Blue = 0;
    bool operator==(const TPaletteEntry&) const = default;
};
using TGIFPalette = std::vector<TPaletteEntry>;

// ------------------------------------------------------------------ lookups
class TColorLookup {
public:
    virtual ~TColorLookup() = default;
    // Palette index of (r, g, b); the chosen entry's colour goes to the out
    // parameters.
    virtual uint8_t MapColor(uint8_t r, uint8_t g, uint8_t b, uint8_t& outR, uint8_t& outG, uint8_t& outB) = 0;
    int EntryCount() const { return entryCount_; }

protected:
    int entryCount_ = 0;
};

// Nearest colour by sum of absolute differences, cached per 15-bit cell: the
// first colour that reaches a cell decides the answer for the whole cell.
class TFastColorLookup final : public TColorLookup {
public:
    explicit TFastColorLookup(const TGIFPalette& palette);
    uint8_t MapColor(uint8_t r, uint8_t g, uint8_t b, uint8_t& outR, uint8_t& outG, uint8_t& outB) override;

    static int Cell(uint8_t r, uint8_t g, uint8_t b) { return (b >> 3) << 10 | (g >> 3) << 5 | (r >> 3); }

private:
    std::array<TPaletteEntry, 256> entries_ {};
    std::unique_ptr<int16_t[]> inverse_;  // 32768 cells, -1 = empty
};

// The 6 x 6 x 6 colour cube.
class TNetscapeColorLookup : public TColorLookup {
public:
    TNetscapeColorLookup() { entryCount_ = 216; }
    uint8_t MapColor(uint8_t r, uint8_t g, uint8_t b, uint8_t& outR, uint8_t& outG, uint8_t& outB) override;
};

class TGrayScaleLookup : public TColorLookup {
public:
    TGrayScaleLookup() { entryCount_ = 256; }
    uint8_t MapColor(uint8_t r, uint8_t g, uint8_t b, uint8_t& outR, uint8_t& outG, uint8_t& outB) override;
};

class TMonochromeLookup : public TColorLookup {
public:
    TMonochromeLookup() { entryCount_ = 2; }
    uint8_t MapColor(uint8_t r, uint8_t g, uint8_t b, uint8_t& outR, uint8_t& outG, uint8_t& outB) override;
};

// ------------------------------------------------------------------ octree
class TColorQuantizer {
public:
    TColorQuantizer(int colorLimit, int leafLevel);
    ~TColorQuantizer();
    TColorQuantizer(const TColorQuantizer&) = delete;
    TColorQuantizer& operator=(const TColorQuantizer&) = delete;

    void AddColor(uint8_t r, uint8_t g, uint8_t b);
    // Adds every pixel of a 24-bit bitmap, rows from the top.
    void AddBitmap(const TBitmap& bitmap);
    // Leaf colours in depth-first order (at most 256).
    std::vector<TPaletteEntry> LeafColors() const;
    int LeafCount() const { return leafCount_; }

private:
    struct Node;
    bool Reduce();
    Node* NewNode(int level);

    Node* root_ = nullptr;
    int leafCount_ = 0;
    int colorLimit_;
    int leafLevel_;
    std::array<Node*, 9> reducible_ {};
    std::vector<std::unique_ptr<Node>> pool_;  // owns every node ever made
    std::vector<Node*> free_;
};

// ---------------------------------------------------------- DIB row access
class TDIB {
public:
    virtual ~TDIB() = default;
    TPixelEncoding PixelFormat() const { return format_; }

protected:
    TPixelEncoding format_ = pe24Bit;
};

// Rows of an existing bitmap in a requested encoding (the bitmap is
// converted in place).
class TDIBReader : public TDIB {
public:
    TDIBReader(TBitmap& bitmap, TPixelEncoding format);
    TBitmap& Bitmap() { return bitmap_; }
    const uint8_t* ScanLine(int y) const { return bitmap_.ConstRowData(y); }

private:
    TBitmap& bitmap_;
};

// An 8-bit (with palette) or 24-bit image built row by row and handed to a
// target bitmap when released.
class TDIBWriter : public TDIB {
public:
    TDIBWriter(TBitmap& target, TPixelEncoding format, int width, int height, const TGIFPalette& palette);
    ~TDIBWriter() override;
    uint8_t* ScanLine(int y);
    // Hands the pixels to the target now (also done by the destructor).
    void Release();

private:
    TBitmap& target_;
    int width_, height_;
    std::vector<TRGBQuad> table_;
    uint32_t paletteCount_ = 0;
    size_t stride_ = 0;
    std::vector<uint8_t> pixels_;  // top-down rows
    bool released_ = false;
};

// -------------------------------------------------------------- ditherers
class TDitherEngine {
public:
    TDitherEngine(int width, TColorLookup& lookup) : width_(width), lookup_(lookup) { }
    virtual ~TDitherEngine() = default;
    virtual uint8_t DitherPixel(uint8_t r, uint8_t g, uint8_t b, uint8_t& outR, uint8_t& outG, uint8_t& outB);
    virtual void EndRow();
    int Column() const { return column_; }
    int Direction() const { return direction_; }

protected:
    int direction_ = 1;
    int column_ = 0;
    int width_;
    TColorLookup& lookup_;
};

class TFloydSteinbergDitherer : public TDitherEngine {
public:
    TFloydSteinbergDitherer(int width, TColorLookup& lookup);
    uint8_t DitherPixel(uint8_t r, uint8_t g, uint8_t b, uint8_t& outR, uint8_t& outG, uint8_t& outB) override;
    void EndRow() override;
    // DitherPixel with a lookup of known type (no virtual call per pixel).
    template <class Lookup>
    uint8_t Step(Lookup& lookup, uint8_t r, uint8_t g, uint8_t b, uint8_t& outR, uint8_t& outG, uint8_t& outB);

private:
    std::vector<int32_t> errors_[3];
    int pos_ = 0;
    int32_t carry_[3] {}, below_[3] {}, pending_[3] {};
};

inline int ClampChannel(int v)
{
    return v < 0 ? 0 : v > 255 ? 255 : v;
}

// Integer division truncates toward zero, as the rounding rule asks.
template <class Lookup>
uint8_t TFloydSteinbergDitherer::Step(Lookup& lookup, uint8_t r, uint8_t g, uint8_t b, uint8_t& outR, uint8_t& outG,
                                      uint8_t& outB)
{
    const int d = direction_;
    const int p = pos_;
    int v[3];
    const uint8_t src[3] = {r, g, b};
    for (int c = 0; c < 3; ++c) {
        int incoming = errors_[c][size_t(p + d)];
        v[c] = ClampChannel(src[c] + (incoming + carry_[c] + 8) / 16);
    }
    uint8_t index = lookup.MapColor(uint8_t(v[0]), uint8_t(v[1]), uint8_t(v[2]), outR, outG, outB);
    column_ += d;
    const int chosen[3] = {outR, outG, outB};
    for (int c = 0; c < 3; ++c) {
        int err = v[c] - chosen[c];
        errors_[c][size_t(p)] = pending_[c] + 3 * err;
        pending_[c] = below_[c] + 5 * err;
        below_[c] = err;
        carry_[c] = 7 * err;
    }
    pos_ = p + d;
    return index;
}

// Kernels of up to 5 columns and 3 rows (Stucki, Sierra, JaJuNi), Burkes (2
// rows) and Steve Arche (7 columns, 4 rows) share one engine: a ring of
// buffered error rows with margins wide enough for the kernel.
class TKernelDitherer : public TDitherEngine {
public:
    struct Tap {
        int row, offset, weight;
    };
    TKernelDitherer(int width, TColorLookup& lookup, int rows, int margin, int divisor, std::vector<Tap> taps);
    uint8_t DitherPixel(uint8_t r, uint8_t g, uint8_t b, uint8_t& outR, uint8_t& outG, uint8_t& outB) override;
    void EndRow() override;

private:
    int margin_, divisor_;
    std::vector<Tap> taps_;
    std::vector<std::vector<int32_t>> errors_[3];  // [channel][row]
    int pos_;
};

class T5by3Ditherer : public TKernelDitherer {
    using TKernelDitherer::TKernelDitherer;
};
class TStuckiDitherer : public T5by3Ditherer {
public:
    TStuckiDitherer(int width, TColorLookup& lookup);
};
class TSierraDitherer : public T5by3Ditherer {
public:
    TSierraDitherer(int width, TColorLookup& lookup);
};
class TJaJuNiDitherer : public T5by3Ditherer {
public:
    TJaJuNiDitherer(int width, TColorLookup& lookup);
};
class TBurkesDitherer : public TKernelDitherer {
public:
    TBurkesDitherer(int width, TColorLookup& lookup);
};
class TSteveArcheDitherer : public TKernelDitherer {
public:
    TSteveArcheDitherer(int width, TColorLookup& lookup);
};

// The ditherer of a kind (nullptr above dkBurkes).
std::unique_ptr<TDitherEngine> CreateDitherer(uint8_t kind, int width, TColorLookup& lookup);

// ------------------------------------------------------------- reduction
TGIFPalette BuildOctreePalette(TDIBReader& reader, int colors, int leafLevel, bool systemColors);
TGIFPalette BuildOctreePalette(TBitmap& bitmap, int colors, int leafLevel, bool systemColors);

// The palette and pe8Bit bitmap of a reduction method (qmNone: a pe24Bit copy).
// Methods above 9 and dither kinds above 6 give an empty bitmap.
std::unique_ptr<TBitmap> ReduceToPalette(TBitmap& source, uint8_t method, uint8_t ditherKind,
                                         const TGIFPalette* customPalette, int paletteBits);

TGIFPalette PaletteFromQuads(const std::vector<TRGBQuad>& quads);
TGIFPalette CubePalette216();
