/*
 * Keeps a bitmap's pixels in a TBitmapImage that several TBitmap objects can share through a
 * shared_ptr; a bitmap calls Detach to get a private copy before it writes, and every swap of that
 * pointer happens under one global mutex. TRowDecoder turns a stored row of any layout (indexed
 * 1/4/8, 16 or 32 with bit fields, 24, device 32) into B,G,R bytes, and TRowEncoder turns B,G,R
 * bytes back into a layout, picking the nearest palette entry for indexed ones. Canvas drawing,
 * SetPixelEncoding and Resize all work row by row through this pair. Each new image passes through
 * AssignImage, which checks its size against the pixel budget.
 */
#include "picture/bitmap.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/exceptions.h"

namespace {
// Guards the swapping of shared storage between bitmaps.
std::mutex gImageLock;

// Takes the arguments as R,G,B but builds the quad as blue, green, red, 0, which is the order Put
// reads back.
TRGBQuad Quad(uint8_t r, uint8_t g, uint8_t b)
{
    return TRGBQuad {b, g, r, 0};
}

// 15-bit and 16-bit pixels both take 16 bits, and device pixels take 32; an unknown encoding gives
// 0.
uint32_t BitCountOf(TPixelEncoding e)
{
    switch (e) {
    case pe1Bit: return 1;
    case pe4Bit: return 4;
    case pe8Bit: return 8;
    case pe15Bit:
    case pe16Bit: return 16;
    case pe24Bit: return 24;
    case pe32Bit:
    case peDevice: return 32;
    default: return 0;
    }
}

// One channel of a bit-field layout: position, width and a widening table.
struct TChannel {
    // Bits of the pixel that belong to this channel.
    uint32_t mask = 0;
    // How far the channel's lowest bit sits from bit 0.
    int shift = 0;
    // Length of the first run of set bits in the mask.
    int bits = 0;
    // Counts the trailing zeros as the shift, then the run of ones as the width; 0x03E0 gives
    // shift 5 and bits 5. A mask with gaps, such as 0x0D, counts only its first run (bits 1).
    void Init(uint32_t m)
    {
        mask = m;
        shift = 0;
        bits = 0;
        if (!m) return;
        while (!(m & 1)) {
            m >>= 1;
            ++shift;
        }
        while (m & 1) {
            m >>= 1;
            ++bits;
        }
    }
    // An n-bit value widens to round(v * 255 / (2^n - 1)).
    uint8_t Widen(uint32_t pixel) const
    {
        // Widen rounds to the nearest value: a 5-bit 16 gives (16*255 + 15) / 31 = 132, and 31
        // gives 255.
        if (!bits) return 0;
        uint64_t v = (pixel & mask) >> shift;
        uint64_t max = (bits >= 32) ? 0xFFFFFFFFull : ((uint64_t(1) << bits) - 1);
        // A gapped mask can leave a value wider than the counted run, so it is clamped to max
        // before scaling.
        if (v > max) v = max;  // masks with gaps
        return uint8_t((v * 255 + max / 2) / max);
    }
};

// Row conversion to B,G,R for one image layout, prepared once per image.
class TRowDecoder {
public:
    // Holds a reference to the image, so the image must outlive the decoder.
    explicit TRowDecoder(const TBitmapImage& im) : im_(im)
    {
        bits_ = im.EffectiveBitCount();
        if (!im.Device && (bits_ == 16 || bits_ == 32)) {
            uint32_t r = im.RedMask, g = im.GreenMask, b = im.BlueMask;
            // Masks from the image are used only with BI_BITFIELDS; any other 16-bit image is read
            // as 5-5-5 and any other 32-bit image as 8-8-8.
            if (im.Compression != BI_BITFIELDS) {
                if (bits_ == 16) {
                    r = 0x7C00, g = 0x03E0, b = 0x001F;
                } else {
                    r = 0xFF0000, g = 0xFF00, b = 0xFF;
                }
            }
            // The standard 8-8-8 layout lets Decode copy bytes instead of widening each channel.
            plain32_ = bits_ == 32 && r == 0xFF0000 && g == 0xFF00 && b == 0xFF;
            ch_[0].Init(b);
            ch_[1].Init(g);
            ch_[2].Init(r);
            // For 16-bit images each channel gets a 65536-entry table, so a pixel costs three
            // lookups.
            if (bits_ == 16) {
                for (int c = 0; c < 3; ++c) {
                    table16_[c].resize(65536);
                    for (uint32_t v = 0; v < 65536; ++v) table16_[c][v] = ch_[c].Widen(v);
                }
            }
        }
        // The palette is padded with all-zero quads up to 2^bits entries, so any index a row holds
        // falls inside it even when the colour table is shorter.
        if (bits_ <= 8) {
            size_t n = size_t(1) << bits_;
            pal_.assign(n, TRGBQuad {});
            for (size_t i = 0; i < n && i < im.ColorTable.size(); ++i) pal_[i] = im.ColorTable[i];
        }
    }

    void Decode(const uint8_t* src, uint8_t* bgr, int count) const
    {
        switch (bits_) {
        case 1:
            // The most significant bit comes first: pixel 10 is bit 5 of byte 1.
            for (int x = 0; x < count; ++x) Put(bgr, x, pal_[(src[x >> 3] >> (7 - (x & 7))) & 1]);
            break;
        case 4:
            // The high nibble holds the even pixel and the low nibble the odd one.
            for (int x = 0; x < count; ++x) Put(bgr, x, pal_[(src[x >> 1] >> ((x & 1) ? 0 : 4)) & 15]);
            break;
        case 8:
            for (int x = 0; x < count; ++x) Put(bgr, x, pal_[src[x]]);
            break;
        case 16:
            for (int x = 0; x < count; ++x) {
                // 16-bit pixels are stored little-endian.
                uint32_t v = uint32_t(src[2 * x] | src[2 * x + 1] << 8);
                bgr[3 * x] = table16_[0][v];
                bgr[3 * x + 1] = table16_[1][v];
                bgr[3 * x + 2] = table16_[2][v];
            }
            break;
        case 24: std::memcpy(bgr, src, size_t(count) * 3); break;
        case 32:
            // Device and plain 32-bit rows keep the first three bytes and drop the fourth.
            if (im_.Device || plain32_) {
                for (int x = 0; x < count; ++x) {
                    bgr[3 * x] = src[4 * x];
                    bgr[3 * x + 1] = src[4 * x + 1];
                    bgr[3 * x + 2] = src[4 * x + 2];
                }
            } else {
                for (int x = 0; x < count; ++x) {
                    uint32_t v;
                    std::memcpy(&v, src + 4 * x, 4);
                    bgr[3 * x] = ch_[0].Widen(v);
                    bgr[3 * x + 1] = ch_[1].Widen(v);
                    bgr[3 * x + 2] = ch_[2].Widen(v);
                }
            }
            break;
        // A bit count the decoder does not handle gives black pixels.
        default: std::memset(bgr, 0, size_t(count) * 3);
        }
    }

private:
    static void Put(uint8_t* bgr, int x, const TRGBQuad& q)
    {
        bgr[3 * x] = q.Blue;
        bgr[3 * x + 1] = q.Green;
        bgr[3 * x + 2] = q.Red;
    }
    const TBitmapImage& im_;
    uint32_t bits_;
    bool plain32_ = false;
    TChannel ch_[3];
    std::vector<uint8_t> table16_[3];
    std::vector<TRGBQuad> pal_;
};

// Row conversion from B,G,R into one image layout.
class TRowEncoder {
public:
    // Like the decoder, it holds a reference to the image; it also keeps a one-colour cache across
    // Encode calls.
    explicit TRowEncoder(const TBitmapImage& im) : im_(im), bits_(im.EffectiveBitCount()) { }

    void Encode(const uint8_t* bgr, uint8_t* dst, int count)
    {
        switch (bits_) {
        case 1:
        case 4:
        case 8: {
            int per = 8 / int(bits_);
            // Sub-byte indices are ORed into place, so their bytes are cleared first,
            // ceil(count*bits/8) of them. With 4 bits and count 3 that is 2 bytes, and pixel 2
            // goes to the high nibble of byte 1 (shift 4).
            if (bits_ != 8) std::memset(dst, 0, size_t((count * int(bits_) + 7) / 8));
            for (int x = 0; x < count; ++x) {
                uint8_t idx = Nearest(bgr + 3 * x);
                if (bits_ == 8) {
                    dst[x] = idx;
                } else {
                    int shift = int(bits_) * (per - 1 - x % per);
                    dst[x / per] |= uint8_t(idx << shift);
                }
            }
            break;
        }
        case 16:
            for (int x = 0; x < count; ++x) {
                uint32_t b = bgr[3 * x], g = bgr[3 * x + 1], r = bgr[3 * x + 2];
                // With BI_BITFIELDS the pixel is packed 5-6-5, otherwise 5-5-5, whatever masks the
                // image holds. White gives 0xFFFF and 0x7FFF respectively.
                uint32_t v = im_.Compression == BI_BITFIELDS ? (r >> 3) << 11 | (g >> 2) << 5 | (b >> 3)
                                                             : (r >> 3) << 10 | (g >> 3) << 5 | (b >> 3);
                dst[2 * x] = uint8_t(v);
                dst[2 * x + 1] = uint8_t(v >> 8);
            }
            break;
        case 24: std::memcpy(dst, bgr, size_t(count) * 3); break;
        case 32:
            for (int x = 0; x < count; ++x) {
                dst[4 * x] = bgr[3 * x];
                dst[4 * x + 1] = bgr[3 * x + 1];
                dst[4 * x + 2] = bgr[3 * x + 2];
                // The fourth byte is always written as zero.
                dst[4 * x + 3] = 0;
            }
            break;
        default: break;
        }
    }

private:
    // Searches the first min(table size, 2^bits) entries for the smallest squared B,G,R distance,
    // keeping the earliest of equal matches and stopping at an exact one. With an empty table it
    // returns index 0.
    uint8_t Nearest(const uint8_t* p)
    {
        uint32_t key = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
        // The last colour and its index are remembered, so a run of one colour searches only once.
        if (haveLast_ && key == lastKey_) return lastIndex_;
        const auto& t = im_.ColorTable;
        int best = 0;
        int bestD = 1 << 30;
        size_t n = std::min<size_t>(t.size(), size_t(1) << bits_);
        for (size_t i = 0; i < n; ++i) {
            int db = int(t[i].Blue) - p[0], dg = int(t[i].Green) - p[1], dr = int(t[i].Red) - p[2];
            int d = db * db + dg * dg + dr * dr;
            if (d < bestD) {
                bestD = d;
                best = int(i);
                if (!d) break;
            }
        }
        haveLast_ = true;
        lastKey_ = key;
        lastIndex_ = uint8_t(best);
        return lastIndex_;
    }
    const TBitmapImage& im_;
    uint32_t bits_;
    bool haveLast_ = false;
    uint32_t lastKey_ = 0;
    uint8_t lastIndex_ = 0;
};

// With a positive StoredHeight the rows are stored bottom-up, so logical row y lives at stored row
// h-1-y: with h = 4, row 0 is stored last. A negative or zero StoredHeight keeps the rows in
// order.
uint8_t* RowPtr(TBitmapImage& im, int y)
{
    size_t stride = im.Stride();
    int h = im.Height();
    size_t row = im.StoredHeight > 0 ? size_t(h - 1 - y) : size_t(y);
    return im.Pixels.data() + row * stride;
}

const uint8_t* RowPtr(const TBitmapImage& im, int y)
{
    // Reuses the mutable overload; callers only read through the result.
    return RowPtr(const_cast<TBitmapImage&>(im), y);
}

// A new image with the layout (bit count, compression, masks, tables) of
// another and no pixels.
std::unique_ptr<TBitmapImage> SameLayout(const TBitmapImage& im)
{
    // Copies layout and resolution only: size, pixels and ColorsUsed are left at their defaults
    // for the caller to set.
    auto n = std::make_unique<TBitmapImage>();
    n->BitCount = im.BitCount;
    n->Device = im.Device;
    n->Compression = im.Compression;
    n->RedMask = im.RedMask;
    n->GreenMask = im.GreenMask;
    n->BlueMask = im.BlueMask;
    n->ColorTable = im.ColorTable;
    n->Palette = im.Palette;
    n->CoreHeader = im.CoreHeader;
    n->XPelsPerMeter = im.XPelsPerMeter;
    n->YPelsPerMeter = im.YPelsPerMeter;
    return n;
}

void SetLayout(TBitmapImage& n, TPixelEncoding e)
{
    // Device storage has BitCount 0. pe16Bit is the only encoding given bit fields (5-6-5).
    // pe15Bit becomes plain 16-bit BI_RGB, which PixelEncoding and TRowDecoder read as 5-5-5.
    n.Device = e == peDevice;
    n.BitCount = n.Device ? 0 : BitCountOf(e);
    n.Compression = e == pe16Bit ? BI_BITFIELDS : BI_RGB;
    if (e == pe16Bit) {
        n.RedMask = 0xF800, n.GreenMask = 0x07E0, n.BlueMask = 0x001F;
    } else {
        n.RedMask = n.GreenMask = n.BlueMask = 0;
    }
}

// A positive StoredHeight makes the image bottom-up. A zero width or height leaves the image with
// no pixels but keeps both numbers.
void AllocatePixels(TBitmapImage& n, int width, int height)
{
    n.Width = width;
    n.StoredHeight = height;
    n.ImageSize = 0;
    n.Pixels.clear();
    if (width > 0 && height > 0) {
        // Throws before anything is allocated when the store would exceed the pixel budget.
        size_t bytes = CheckedImageBytes(width, height, n.EffectiveBitCount());
        // The node is new, so its store is a fresh block: cleared here
        // unless it came zeroed.
        n.Pixels.clear();
        n.Pixels.resize(bytes);
        // The memset is skipped when the allocator reports that a fresh block of this size is
        // already zero.
        if (!THugePageAllocator<uint8_t>::FreshBlockIsZero(bytes)) std::memset(n.Pixels.data(), 0, bytes);
        n.ImageSize = uint32_t(bytes);
    }
}
}  // namespace

namespace {
// The largest pixel store, in bytes, that CheckedImageBytes accepts.
uint64_t gPixelBudget = kPixelBudget;
static_assert(kPixelBudget == uint64_t(1) << 30, "hugebudget::Limit starts at this budget plus its headroom");
}  // namespace

uint64_t PixelBudget()
{
    return gPixelBudget;
}
// Keeps hugebudget::Limit at the budget plus its headroom, as the static_assert ties it at
// start-up.
void SetPixelBudget(uint64_t bytes)
{
    gPixelBudget = bytes;
    hugebudget::Limit = bytes + hugebudget::kHeadroom;
}

// A zero bit count (device storage) is sized as 32 bits. Negative sizes are invalid.
size_t CheckedImageBytes(int64_t width, int64_t height, uint32_t bitCount)
{
    if (width < 0 || height < 0) throw EInvalidGraphic(msg::InvalidBitmap);
    uint64_t stride = BytesPerScanline(uint64_t(width), bitCount ? bitCount : 32);
    // The stride is compared with budget/height before multiplying, so stride*height cannot wrap.
    // At the 2^30 budget, a 400000-byte stride with height 3000 fails (2^30/3000 = 357913).
    if (height != 0 && stride > gPixelBudget / uint64_t(height)) throw EOutOfResources(msg::OutOfResources);
    uint64_t bytes = stride * uint64_t(height);
    if (bytes > gPixelBudget) throw EOutOfResources(msg::OutOfResources);
    return size_t(bytes);
}

// Converts every encoding other than 24-bit, 32-bit and device to 24-bit, then returns the bytes
// per pixel: 3 for 24-bit, 4 otherwise.
size_t PrepareForDrawing(TBitmap& bitmap)
{
    TPixelEncoding enc = bitmap.PixelEncoding();
    if (enc != pe24Bit && enc != pe32Bit && enc != peDevice) {
        bitmap.SetPixelEncoding(pe24Bit);
        enc = pe24Bit;
    }
    return enc == pe24Bit ? 3 : 4;
}

// Builds a new decoder on each call, including the 16-bit tables, so loops over many rows keep
// their own TRowDecoder instead.
void RowToBGR(const TBitmapImage& image, const uint8_t* src, uint8_t* bgr, int count)
{
    TRowDecoder(image).Decode(src, bgr, count);
}

// ------------------------------------------------------------------ TCanvas

void TCanvas::DrawPicture(int x, int y, TGraphic* picture)
{
    // Draws at the picture's own size with the top-left corner at x, y.
    if (!picture || picture->Empty()) return;
    TRect r {x, y, x + picture->Width(), y + picture->Height()};
    picture->PaintInto(*this, r);
    Changed();
}

void TCanvas::StretchDraw(const TRect& rect, TGraphic* picture)
{
    if (!picture || picture->Empty()) return;
    picture->PaintInto(*this, rect);
    Changed();
}

// Returns -1 outside the bitmap or when there are no pixels. The row is decoded from its start
// through x, because sub-byte and bit-field layouts are read pixel by pixel from the left.
TColor TCanvas::Pixels(int x, int y)
{
    const TBitmapImage& im = owner_.Image();
    if (x < 0 || y < 0 || x >= im.Width || y >= im.Height() || !im.HasPixels()) return -1;
    std::vector<uint8_t> bgr(size_t(x + 1) * 3);
    RowToBGR(im, RowPtr(im, y), bgr.data(), x + 1);
    return RGBColor(bgr[3 * x + 2], bgr[3 * x + 1], bgr[3 * x]);
}

// count is clipped to the bitmap: a negative x skips that many source pixels, and the right edge
// trims the rest.
void TCanvas::PutRowBGR(int x, int y, const uint8_t* bgr, int count)
{
    const TBitmapImage& cim = owner_.Image();
    if (y < 0 || y >= cim.Height() || !cim.HasPixels()) return;
    if (x < 0) {
        bgr += size_t(-x) * 3;
        count += x;
        x = 0;
    }
    count = std::min(count, cim.Width - x);
    if (count <= 0) return;
    // RowData may swap in a private copy of a shared image, so the image is fetched again after it
    // instead of using cim.
    uint8_t* row = owner_.RowData(y);
    const TBitmapImage& im = owner_.Image();
    uint32_t bits = im.EffectiveBitCount();
    if (bits == 24) {
        std::memcpy(row + size_t(x) * 3, bgr, size_t(count) * 3);
    } else if (bits == 32 && (im.Device || im.Compression == BI_RGB)) {
        uint8_t* d = row + size_t(x) * 4;
        for (int i = 0; i < count; ++i) {
            d[4 * i] = bgr[3 * i];
            d[4 * i + 1] = bgr[3 * i + 1];
            d[4 * i + 2] = bgr[3 * i + 2];
            d[4 * i + 3] = 0;
        }
    } else {
        // Other layouts: decode the row, patch it, encode it again.
        std::vector<uint8_t> line(size_t(im.Width) * 3);
        // The whole row goes through decode and encode, so for indexed layouts every pixel in it
        // is re-matched to the palette, including pixels outside x..x+count.
        RowToBGR(im, row, line.data(), im.Width);
        std::memcpy(line.data() + size_t(x) * 3, bgr, size_t(count) * 3);
        TRowEncoder(im).Encode(line.data(), row, im.Width);
    }
}

void TCanvas::Changed()
{
    owner_.Changed();
}

// ------------------------------------------------------------------ TBitmap

MINIARO_DEFINE_GRAPHIC_CLASS(TBitmap, TGraphic)

TBitmap::TBitmap() : image_(std::make_shared<TBitmapImage>()) { }
TBitmap::~TBitmap() = default;

TPixelEncoding TBitmap::PixelEncoding() const
{
    const TBitmapImage& im = *image_;
    // A zero BitCount counts as device storage, like the Device flag.
    if (im.Device || im.BitCount == 0) return peDevice;
    switch (im.BitCount) {
    case 1: return pe1Bit;
    case 4: return pe4Bit;
    case 8: return pe8Bit;
    case 16:
        if (im.Compression == BI_RGB) return pe15Bit;
        // Only the green mask is checked to tell 5-6-5 from other bit-field layouts.
        if (im.Compression == BI_BITFIELDS && im.GreenMask == 0x07E0) return pe16Bit;
        return peCustom;
    case 24: return pe24Bit;
    case 32: return im.Compression == BI_RGB ? pe32Bit : peCustom;
    default: return peCustom;
    }
}

void TBitmap::SetPixelEncoding(TPixelEncoding value)
{
    TPixelEncoding current = PixelEncoding();
    if (value == current) return;
    // peCustom describes existing layouts only and cannot be requested.
    if (value == peCustom) throw EInvalidGraphic(msg::InvalidPixelFormat);
    const TBitmapImage& old = *image_;
    auto n = std::make_unique<TBitmapImage>();
    SetLayout(*n, value);
    n->CoreHeader = old.CoreHeader;
    n->XPelsPerMeter = old.XPelsPerMeter;
    n->YPelsPerMeter = old.YPelsPerMeter;
    // A palette read from an indexed source's colour table is carried over, so a 1-bit target can
    // keep a two-colour source palette.
    bool oldIndexed = !old.Device && old.BitCount && old.BitCount <= 8;
    n->Palette = oldIndexed ? old.ColorTable : old.Palette;
    switch (value) {
    case pe1Bit:
        n->ColorTable =
            n->Palette.size() == 2 ? n->Palette : std::vector<TRGBQuad> {Quad(0, 0, 0), Quad(255, 255, 255)};
        break;
    case pe4Bit: n->ColorTable = StandardPalette16(); break;
    case pe8Bit: n->ColorTable = HalftonePalette(); break;
    default: break;
    }
    // For indexed targets the palette is the colour table itself, and ColorsUsed covers every
    // entry.
    if (n->BitCount && n->BitCount <= 8) {
        n->Palette = n->ColorTable;
        n->ColorsUsed = uint32_t(n->ColorTable.size());
    }
    int w = old.Width, h = old.Height();
    // The in-place path replaces the image itself, so nothing below runs.
    if (value == pe24Bit && CompactTo24Bit(*n)) return;
    // Without pixels, a zero height is allocated and the old height is set back afterwards, so the
    // size survives with no store.
    AllocatePixels(*n, w, old.HasPixels() ? h : 0);
    if (!old.HasPixels()) n->StoredHeight = h;
    if (old.HasPixels()) {
        TRowDecoder dec(old);
        TRowEncoder enc(*n);
        std::vector<uint8_t> line(size_t(w) * 3);
        // Each row is decoded to B,G,R and encoded into the new layout; indexed targets take the
        // nearest colour-table entry.
        for (int y = 0; y < h; ++y) {
            dec.Decode(RowPtr(old, y), line.data(), w);
            enc.Encode(line.data(), RowPtr(*n, y), w);
        }
    }
    AssignImage(std::move(n));
}

bool TBitmap::CompactTo24Bit(TBitmapImage& n)
{
    // 32-bit rows (device storage, which run-length files decode into, or
    // plain B,G,R,x) become 24-bit rows within the same block when no other
    // bitmap shares it: a 24-bit row never ends past the start of the 32-bit
    // row it comes from, so converting front to back reads every byte before
    // it is overwritten. The picture never needs two stores at once.
    TBitmapImage& old = *image_;
    // Conversion needs sole ownership, bottom-up 32-bit rows in device or BI_RGB form; a top-down
    // store is refused because the new image is set bottom-up (StoredHeight = h). Any other case
    // returns false so the caller copies rows instead.
    if (image_.use_count() != 1 || !old.HasPixels() || old.StoredHeight < 0 || old.EffectiveBitCount() != 32 ||
        !(old.Device || old.Compression == BI_RGB))
        return false;
    const int w = old.Width, h = old.Height();
    const size_t from = old.Stride();
    const size_t to = size_t(BytesPerScanline(uint64_t(w), 24));
    uint8_t* base = old.Pixels.data();
    // y here counts stored rows from the start of the block, not logical rows.
    for (int y = 0; y < h; ++y) {
        const uint8_t* s = base + size_t(y) * from;
        uint8_t* d = base + size_t(y) * to;
        for (int x = 0; x < w; ++x, s += 4, d += 3) {
            const uint8_t b = s[0], g = s[1], r = s[2];
            d[0] = b;
            d[1] = g;
            d[2] = r;
        }
        std::memset(d, 0, to - size_t(w) * 3);  // row padding
    }
    const size_t bytes = to * size_t(h);
    // Gives back the part of the block beyond the 24-bit size before the vector shrinks.
    THugePageAllocator<uint8_t>::ReleaseTail(base, old.Pixels.capacity(), bytes);
    old.Pixels.resize(bytes);
    n.Width = w;
    n.StoredHeight = h;
    n.ImageSize = uint32_t(bytes);
    // The pixels move into the new image, which replaces the old one; no other bitmap can see the
    // emptied store.
    n.Pixels = std::move(old.Pixels);
    AssignImage(std::make_unique<TBitmapImage>(std::move(n)));
    return true;
}

void TBitmap::SetWidth(int value)
{
    Resize(value, Height());
}
void TBitmap::SetHeight(int value)
{
    Resize(Width(), value);
}
void TBitmap::SetSize(int width, int height)
{
    Resize(width, height);
}

void TBitmap::Resize(int width, int height)
{
    // Negative sizes count as zero.
    if (width < 0) width = 0;
    if (height < 0) height = 0;
    const TBitmapImage& old = *image_;
    // Nothing changes when the size matches and the image either has pixels or is meant to be
    // empty.
    if (width == old.Width && height == old.Height() && (old.HasPixels() || width == 0 || height == 0)) return;
    auto n = SameLayout(old);
    n->ColorsUsed = old.ColorsUsed;
    // A layout with neither a bit count nor the device flag becomes device storage.
    if (!n->BitCount && !n->Device) n->Device = true;  // a fresh bitmap gets device storage
    if (width > 0 && height > 0) {
        AllocatePixels(*n, width, height);
        // Fill with the brush colour (white without a canvas).
        TColor fill = canvas_ ? ResolveColor(canvas_->BrushColor) : clWhite;
        std::vector<uint8_t> line(size_t(width) * 3);
        for (int x = 0; x < width; ++x) {
            line[3 * x] = GetBValue(fill);
            line[3 * x + 1] = GetGValue(fill);
            line[3 * x + 2] = GetRValue(fill);
        }
        // The fill row is encoded once and copied into every row.
        TRowEncoder enc(*n);
        std::vector<uint8_t> encoded(n->Stride());
        enc.Encode(line.data(), encoded.data(), width);
        for (int y = 0; y < height; ++y) std::memcpy(RowPtr(*n, y), encoded.data(), encoded.size());
        // Old pixels are kept in the top-left overlap only when the bit counts match; otherwise
        // the whole picture is the fill colour.
        if (old.HasPixels() && old.EffectiveBitCount() == n->EffectiveBitCount()) {
            int cw = std::min(width, old.Width), ch = std::min(height, old.Height());
            size_t bytes = size_t(BytesPerScanline(uint64_t(cw), n->EffectiveBitCount()));
            size_t exact = (size_t(cw) * n->EffectiveBitCount() + 7) / 8;
            for (int y = 0; y < ch; ++y) {
                const uint8_t* s = RowPtr(old, y);
                uint8_t* d = RowPtr(*n, y);
                if ((size_t(cw) * n->EffectiveBitCount()) % 8 == 0) {
                    std::memcpy(d, s, exact);
                } else {
                    // Sub-byte pixels: copy whole bytes, then the last bits.
                    size_t whole = size_t(cw) * n->EffectiveBitCount() / 8;
                    std::memcpy(d, s, whole);
                    // For sub-byte pixels the top rest bits come from the old row and the low bits
                    // keep the fill. A 1-bit width of 10 copies 1 byte, then rest 2 with mask
                    // 0xC0.
                    int rest = int(size_t(cw) * n->EffectiveBitCount() % 8);
                    uint8_t mask = uint8_t(0xFF << (8 - rest));
                    d[whole] = uint8_t((d[whole] & ~mask) | (s[whole] & mask));
                }
                (void)bytes;
            }
        }
    } else {
        // An empty bitmap still records its width and height.
        n->Width = width;
        n->StoredHeight = height;
    }
    AssignImage(std::move(n));
}

uint8_t* TBitmap::RowData(int y)
{
    // Throws for a row outside the bitmap or when there are no pixels.
    if (y < 0 || y >= Height() || !image_->HasPixels()) throw EInvalidGraphicOperation(msg::ScanLineRange);
    // The row is about to be written, so a shared image is copied first and other bitmaps keep
    // their pixels.
    Detach();
    TBitmapImage& im = *image_;
    // Kept encoded data and the colour counts may no longer match the pixels, so they are dropped.
    if (!im.KeptEncoded.empty()) std::vector<uint8_t>().swap(im.KeptEncoded);
    im.ColorsUsed = 0;
    im.ColorsImportant = 0;
    ResetCanvasMask();
    return RowPtr(im, y);
}

const uint8_t* TBitmap::ConstRowData(int y) const
{
    if (y < 0 || y >= Height() || !image_->HasPixels()) throw EInvalidGraphicOperation(msg::ScanLineRange);
    return RowPtr(*image_, y);
}

// Bottom-up images give a negative pitch, so adding it to row y's pointer reaches row y+1.
ptrdiff_t TBitmap::RowPitch() const
{
    ptrdiff_t stride = ptrdiff_t(image_->Stride());
    return image_->StoredHeight > 0 ? -stride : stride;
}

TColor TBitmap::TransparentColor() const
{
    // An explicit colour is resolved and returned with kPaletteRelative set.
    if (transparentColor_ != clDefault) return TColor(uint32_t(ResolveColor(transparentColor_)) | kPaletteRelative);
    const TBitmapImage& im = *image_;
    if (!im.Device && im.BitCount == 1) return TColor(0x02FFFFFF);
    if (!im.HasPixels()) return TColor(0x02FFFFFF);
    uint8_t bgr[3];
    // Otherwise the colour of the first pixel of the bottom logical row is used.
    RowToBGR(im, RowPtr(im, im.Height() - 1), bgr, 1);
    return TColor(uint32_t(RGBColor(bgr[2], bgr[1], bgr[0])) | kPaletteRelative);
}

void TBitmap::SetTransparentColor(TColor value)
{
    if (value == transparentColor_) return;
    transparentColor_ = value;
    // Any value but clDefault fixes the colour; clDefault goes back to picking it from the pixels.
    fixedTransparent_ = value != clDefault;
    Detach();
    Changed();
}

TCanvas& TBitmap::Canvas()
{
    // The canvas is made on first use.
    if (!canvas_) canvas_ = std::make_unique<TCanvas>(*this);
    return *canvas_;
}

void TBitmap::CopyPicture(const TGraphic* source)
{
    // A null source leaves an empty image.
    if (!source) {
        {
            std::lock_guard<std::mutex> lock(gImageLock);
            image_ = std::make_shared<TBitmapImage>();
        }
        Changed();
        return;
    }
    if (source->InheritsFrom(TBitmap::StaticClass())) {
        const auto& src = static_cast<const TBitmap&>(*source);
        // Copying from itself does nothing.
        if (&src == this) return;
        {
            std::lock_guard<std::mutex> lock(gImageLock);
            // The source's storage is shared, not copied; the first write on either side detaches
            // it.
            image_ = src.image_;
        }
        transparent_ = src.transparent_;
        transparentColor_ = src.transparentColor_;
        fixedTransparent_ = src.fixedTransparent_;
        Changed();
        return;
    }
    TGraphic::CopyPicture(source);
}

void TBitmap::PaintInto(TCanvas& canvas, const TRect& rect)
{
    const TBitmapImage& im = *image_;
    // Draws nothing without pixels or with an empty rectangle.
    if (!im.HasPixels() || rect.Width() <= 0 || rect.Height() <= 0) return;
    TBitmap& dest = canvas.Bitmap();
    int dw = dest.Width(), dh = dest.Height();
    int w = im.Width, h = im.Height();
    TColor tc = TransparentColor();
    bool masked = Transparent();
    uint8_t tb = GetBValue(tc), tg = GetGValue(tc), tr = GetRValue(tc);
    TRowDecoder dec(im);
    std::vector<uint8_t> src(size_t(w) * 3), line(size_t(std::max(dw, 1)) * 3);
    std::vector<int> mapX(size_t(rect.Width()));
    // Nearest-neighbour mapping: a 4-pixel source in an 8-pixel rectangle maps to 0,0,1,1,2,2,3,3.
    // Rows are mapped the same way.
    for (int i = 0; i < rect.Width(); ++i) mapX[size_t(i)] = int(int64_t(i) * w / rect.Width());
    int lastSy = -1;
    // Rows and columns are clipped to the destination bitmap.
    for (int dy = std::max(rect.Top, 0); dy < std::min(rect.Bottom, dh); ++dy) {
        int sy = int(int64_t(dy - rect.Top) * h / rect.Height());
        // A source row is decoded only when the mapped row changes, so an enlarged row is decoded
        // once.
        if (sy != lastSy) {
            dec.Decode(RowPtr(im, sy), src.data(), w);
            lastSy = sy;
        }
        int x0 = std::max(rect.Left, 0), x1 = std::min(rect.Right, dw);
        if (x1 <= x0) continue;
        // With transparency the destination row is read first, so skipped pixels keep what was
        // already drawn there.
        if (masked) RowToBGR(dest.Image(), dest.ConstRowData(dy), line.data(), dw);
        for (int dx = x0; dx < x1; ++dx) {
            const uint8_t* p = &src[size_t(mapX[size_t(dx - rect.Left)]) * 3];
            if (masked && p[0] == tb && p[1] == tg && p[2] == tr) continue;
            std::memcpy(&line[size_t(dx) * 3], p, 3);
        }
        canvas.PutRowBGR(x0, dy, &line[size_t(x0) * 3], x1 - x0);
    }
}

TBitmapImage& TBitmap::MutableImage()
{
    // The caller gets a private image it may change.
    Detach();
    return *image_;
}

void TBitmap::AssignImage(std::unique_ptr<TBitmapImage> image)
{
    TBitmapImage& im = *image;
    if (im.Width > 0 && im.StoredHeight != 0) {
        // An image with pixels must hold at least the bytes its size needs, and that size must fit
        // the budget; an image with no pixels passes.
        size_t need = CheckedImageBytes(im.Width, im.Height(), im.EffectiveBitCount());
        if (!im.Pixels.empty() && im.Pixels.size() < need) throw EInvalidGraphic(msg::InvalidBitmap);
    }
    std::shared_ptr<TBitmapImage> shared(std::move(image));
    {
        // The swap happens under the lock that Detach and CopyPicture also take.
        std::lock_guard<std::mutex> lock(gImageLock);
        image_ = std::move(shared);
    }
    Changed();
}

void TBitmap::Allocate(int width, int height, TPixelEncoding encoding, const std::vector<TRGBQuad>& colorTable,
                       bool topDown)
{
    if (encoding == peCustom) throw EInvalidGraphic(msg::InvalidPixelFormat);
    auto n = std::make_unique<TBitmapImage>();
    SetLayout(*n, encoding);
    // For indexed encodings the given table is cut or padded to 2^bits entries, and the palette
    // copies it.
    if (n->BitCount && n->BitCount <= 8) {
        n->ColorTable = colorTable;
        n->ColorTable.resize(size_t(1) << n->BitCount);
        n->Palette = n->ColorTable;
        n->ColorsUsed = uint32_t(n->ColorTable.size());
    }
    AllocatePixels(*n, width, height);
    // topDown stores the rows top-down through a negative StoredHeight.
    if (topDown) n->StoredHeight = -height;
    AssignImage(std::move(n));
}

void TBitmap::Changed()
{
    ResetCanvasMask();
    NotifyChange();
}

void TBitmap::Detach()
{
    std::lock_guard<std::mutex> lock(gImageLock);
    // Copies the image only while another bitmap shares it; the lock keeps the count and the swap
    // consistent with other swaps.
    if (image_.use_count() > 1) image_ = std::make_shared<TBitmapImage>(*image_);
}

void TBitmap::ResetCanvasMask() { }

const std::vector<TRGBQuad>& TBitmap::StandardPalette16()
{
    static const std::vector<TRGBQuad> p = {
        Quad(0, 0, 0),       Quad(128, 0, 0),   Quad(0, 128, 0),   Quad(128, 128, 0),
        Quad(0, 0, 128),     Quad(128, 0, 128), Quad(0, 128, 128), Quad(192, 192, 192),
        Quad(128, 128, 128), Quad(255, 0, 0),   Quad(0, 255, 0),   Quad(255, 255, 0),
        Quad(0, 0, 255),     Quad(255, 0, 255), Quad(0, 255, 255), Quad(255, 255, 255)};
    return p;
}

const std::vector<TRGBQuad>& TBitmap::SystemPalette20()
{
    static const std::vector<TRGBQuad> p = {
        Quad(0, 0, 0),       Quad(128, 0, 0),     Quad(0, 128, 0),     Quad(128, 128, 0),   Quad(0, 0, 128),
        Quad(128, 0, 128),   Quad(0, 128, 128),   Quad(192, 192, 192), Quad(192, 220, 192), Quad(166, 202, 240),
        Quad(255, 251, 240), Quad(160, 160, 164), Quad(128, 128, 128), Quad(255, 0, 0),     Quad(0, 255, 0),
        Quad(255, 255, 0),   Quad(0, 0, 255),     Quad(255, 0, 255),   Quad(0, 255, 255),   Quad(255, 255, 255)};
    return p;
}

const std::vector<TRGBQuad>& TBitmap::HalftonePalette()
{
    // The 20 system colours at both ends, a 6 x 6 x 6 colour cube and a grey
    // ramp between them.
    static const std::vector<TRGBQuad> p = [] {
        const auto& sys = SystemPalette20();
        // 10 system colours, a 216-entry cube in steps of 51, 20 greys (i*255/21, from 12 to 242)
        // and the last 10 system colours make exactly 256 entries.
        std::vector<TRGBQuad> v(sys.begin(), sys.begin() + 10);
        for (int r = 0; r < 6; ++r)
            for (int g = 0; g < 6; ++g)
                for (int b = 0; b < 6; ++b) v.push_back(Quad(uint8_t(r * 51), uint8_t(g * 51), uint8_t(b * 51)));
        for (int i = 1; i <= 20; ++i) {
            uint8_t l = uint8_t(i * 255 / 21);
            v.push_back(Quad(l, l, l));
        }
        v.insert(v.end(), sys.begin() + 10, sys.end());
        v.resize(256);
        return v;
    }();
    return p;
}
