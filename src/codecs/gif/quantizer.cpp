/*
 * Turns a 24-bit bitmap into an 8-bit palette bitmap. ReduceToPalette picks or builds a palette: a
 * fixed one, an octree built from the image's own colours by TColorQuantizer, or the caller's. It
 * then pairs a TColorLookup, which maps a colour to an index, with a TDitherEngine, which walks
 * each row in alternating direction and spreads the error. TDIBReader converts the source to
 * 24-bit in place. TDIBWriter collects the indices in its own buffer and copies them into the
 * result bitmap only on Release. So the lookup and ditherer must finish before Release.
 */
#include "codecs/gif/quantizer.h"

#include <algorithm>
#include <cstring>
#include <cstdlib>

#include "base/exceptions.h"

// ================================================================ lookups

TFastColorLookup::TFastColorLookup(const TGIFPalette& palette) : inverse_(new int16_t[32768])
{
    // The palette is capped at 256 entries; every cell starts at -1 (unknown), and when two
    // entries share a cell the first one wins.
    entryCount_ = int(std::min<size_t>(palette.size(), 256));
    std::fill_n(inverse_.get(), 32768, int16_t(-1));
    for (int i = 0; i < entryCount_; ++i) {
        entries_[i] = palette[i];
        int cell = Cell(palette[i].Red, palette[i].Green, palette[i].Blue);
        if (inverse_[cell] < 0) inverse_[cell] = int16_t(i);
    }
}

uint8_t TFastColorLookup::MapColor(uint8_t r, uint8_t g, uint8_t b, uint8_t& outR, uint8_t& outG, uint8_t& outB)
{
    int cell = Cell(r, g, b);
    int index = inverse_[cell];
    // On a miss the nearest entry by summed absolute channel difference is searched and cached in
    // the cell, so every later colour in that cell gets the same index without a search. The
    // starting best of 196608 exceeds the largest possible distance (765), so entry 0 is always
    // taken first.
    if (index < 0) {
        index = 0;
        int best = 196608;
        for (int i = 0; i < entryCount_; ++i) {
            const TPaletteEntry& e = entries_[i];
            int d = std::abs(int(r) - e.Red) + std::abs(int(g) - e.Green) + std::abs(int(b) - e.Blue);
            if (d < best) {
                best = d;
                index = i;
            }
        }
        if (entryCount_ > 0) inverse_[cell] = int16_t(index);
    }
    const TPaletteEntry& e = entries_[index];
    outR = e.Red;
    outG = e.Green;
    outB = e.Blue;
    return uint8_t(index);
}

uint8_t TNetscapeColorLookup::MapColor(uint8_t r, uint8_t g, uint8_t b, uint8_t& outR, uint8_t& outG, uint8_t& outB)
{
    // Rounds each channel to one of six levels 0..5: r=47 gives 50/51=0, r=48 gives 51/51=1
    // (output 51). The index 36r+6g+b matches the order of CubePalette216.
    int rr = (r + 3) / 51, gg = (g + 3) / 51, bb = (b + 3) / 51;
    outR = uint8_t(51 * rr);
    outG = uint8_t(51 * gg);
    outB = uint8_t(51 * bb);
    return uint8_t(36 * rr + 6 * gg + bb);
}

uint8_t TGrayScaleLookup::MapColor(uint8_t r, uint8_t g, uint8_t b, uint8_t& outR, uint8_t& outG, uint8_t& outB)
{
    // The weights sum to 256, so the shift keeps the result in 0..255 (white gives 255); the index
    // equals the grey level, matching the 256-entry grey ramp.
    uint8_t v = uint8_t((77 * r + 150 * g + 29 * b) >> 8);
    outR = outG = outB = v;
    return v;
}

uint8_t TMonochromeLookup::MapColor(uint8_t r, uint8_t g, uint8_t b, uint8_t& outR, uint8_t& outG, uint8_t& outB)
{
    // 32512 is 127*256, so a weighted luma of 128 or more gives white (index 1) and 127 or less
    // gives black (index 0), matching the two-entry palette.
    bool white = 77 * r + 150 * g + 29 * b > 32512;
    outR = outG = outB = white ? 255 : 0;
    return white ? 1 : 0;
}

// ================================================================= octree

struct TColorQuantizer::Node {
    // Red, Green and Blue hold channel sums over Count pixels, not averages; Next links the
    // non-leaf nodes of one level into the reducible list.
    bool Leaf = false;
    int32_t Count = 0;
    int32_t Red = 0, Green = 0, Blue = 0;
    Node* Next = nullptr;
    std::array<Node*, 8> Children {};
};

TColorQuantizer::TColorQuantizer(int colorLimit, int leafLevel)
    : colorLimit_(colorLimit), leafLevel_(std::clamp(leafLevel, 1, 8))
{ }

TColorQuantizer::~TColorQuantizer() = default;

// Reuses a node freed by Reduce when one exists, otherwise adds one to pool_, which owns every
// node. A node at leafLevel_ is a leaf; any other node is pushed onto the front of its level's
// reducible list.
TColorQuantizer::Node* TColorQuantizer::NewNode(int level)
{
    Node* n;
    if (!free_.empty()) {
        n = free_.back();
        free_.pop_back();
        *n = Node {};
    } else {
        pool_.push_back(std::make_unique<Node>());
        n = pool_.back().get();
    }
    n->Leaf = level == leafLevel_;
    if (n->Leaf) {
        ++leafCount_;
    } else {
        n->Next = reducible_[level];
        reducible_[level] = n;
    }
    return n;
}

void TColorQuantizer::AddColor(uint8_t r, uint8_t g, uint8_t b)
{
    // Descends from the root one bit per level: at level 0, r=200, g=100, b=255 take bit 7 of each
    // (1,0,1), giving child 5. The walk stops at the first leaf, which may be a merged node above
    // leafLevel_.
    Node** slot = &root_;
    for (int level = 0;; ++level) {
        if (!*slot) *slot = NewNode(level);
        Node* n = *slot;
        if (n->Leaf) {
            n->Count += 1;
            n->Red += r;
            n->Green += g;
            n->Blue += b;
            break;
        }
        int shift = 7 - level;
        int index = ((r >> shift) & 1) << 2 | ((g >> shift) & 1) << 1 | ((b >> shift) & 1);
        slot = &n->Children[index];
    }
    while (leafCount_ > colorLimit_)
        if (!Reduce()) break;  // nothing left to merge (a limit below 1)
}

bool TColorQuantizer::Reduce()
{
    // Takes the deepest level below the leaves that still has a reducible node, and the node most
    // recently added there. All non-leaf nodes one level deeper have already been merged, so its
    // children are leaves.
    int level = leafLevel_ - 1;
    while (level > 0 && !reducible_[level]) --level;
    Node* n = reducible_[level];
    if (!n) return false;
    reducible_[level] = n->Next;
    n->Next = nullptr;
    int32_t red = 0, green = 0, blue = 0, count = 0;
    int merged = 0;
    for (Node*& child : n->Children) {
        if (!child) continue;
        red += child->Red;
        green += child->Green;
        blue += child->Blue;
        count += child->Count;
        free_.push_back(child);  // a reducible node's children are leaves
        child = nullptr;
        ++merged;
    }
    n->Leaf = true;
    n->Red = red;
    n->Green = green;
    n->Blue = blue;
    n->Count = count;
    // Merging three leaves into their parent lowers the count by two: three leave and one appears.
    leafCount_ -= merged - 1;
    return true;
}

void TColorQuantizer::AddBitmap(const TBitmap& bitmap)
{
    int w = bitmap.Width(), h = bitmap.Height();
    for (int y = 0; y < h; ++y) {
        const uint8_t* p = bitmap.ConstRowData(y);
        // Rows are read as three bytes per pixel in blue, green, red order.
        for (int x = 0; x < w; ++x, p += 3) AddColor(p[2], p[1], p[0]);
    }
}

std::vector<TPaletteEntry> TColorQuantizer::LeafColors() const
{
    std::vector<TPaletteEntry> out;
    // Depth-first walk, children in index order.
    struct Walker {
        std::vector<TPaletteEntry>& out;
        void Walk(const Node* n)
        {
            // Output stops at 256 entries; the walk order fixes each colour's palette index. A
            // leaf with no pixels keeps the entry's default value.
            if (!n || out.size() >= 256) return;
            if (n->Leaf) {
                TPaletteEntry e;
                if (n->Count > 0) {
                    e.Red = uint8_t(n->Red / n->Count);
                    e.Green = uint8_t(n->Green / n->Count);
                    e.Blue = uint8_t(n->Blue / n->Count);
                }
                out.push_back(e);
                return;
            }
            for (const Node* c : n->Children) Walk(c);
        }
    } walker {out};
    walker.Walk(root_);
    return out;
}

// ============================================================= DIB access

TDIBReader::TDIBReader(TBitmap& bitmap, TPixelEncoding format) : bitmap_(bitmap)
{
    format_ = format;
    // Converts the caller's bitmap itself when its encoding differs, so the source is changed as a
    // side effect.
    if (bitmap_.PixelEncoding() != format) bitmap_.SetPixelEncoding(format);
}

TDIBWriter::TDIBWriter(TBitmap& target, TPixelEncoding format, int width, int height, const TGIFPalette& palette)
    : target_(target), width_(width), height_(height)
{
    format_ = format;
    // Only 8- and 24-bit targets are accepted. CheckedImageBytes is called before the allocation,
    // and the zero-filled buffer is stride times height bytes.
    if (format != pe8Bit && format != pe24Bit) throw GIFException("Unsupported PixelFormat");
    if (width <= 0 || height <= 0) throw GIFException("Invalid image dimensions");
    uint32_t bits = format == pe8Bit ? 8 : 24;
    CheckedImageBytes(width, height, bits);
    stride_ = size_t(BytesPerScanline(uint64_t(width), bits));
    try {
        pixels_.assign(stride_ * size_t(height), 0);
    } catch (const std::bad_alloc&) {
        throw EOutOfMemory("Failed to allocate memory for GIF DIB");
    }
    // The colour table always has 256 entries; those past the palette keep their default value,
    // and paletteCount_ records how many are real.
    if (format == pe8Bit) {
        paletteCount_ = uint32_t(std::min<size_t>(palette.size(), 256));
        table_.resize(256);
        for (size_t i = 0; i < palette.size() && i < 256; ++i) {
            table_[i].Red = palette[i].Red;
            table_[i].Green = palette[i].Green;
            table_[i].Blue = palette[i].Blue;
        }
    }
}

uint8_t* TDIBWriter::ScanLine(int y)
{
    if (pixels_.empty()) throw GIFException("Image has no DIB");
    if (y < 0 || y >= height_) throw EInvalidGraphicOperation(msg::ScanLineRange);
    return pixels_.data() + stride_ * size_t(y);
}

// Runs once: it allocates the target with the table, copies each row and frees the buffer. A later
// Release does nothing, and a later ScanLine throws because the buffer is empty.
void TDIBWriter::Release()
{
    if (released_ || pixels_.empty()) return;
    released_ = true;
    target_.Allocate(width_, height_, format_, table_, false);
    for (int y = 0; y < height_; ++y) std::memcpy(target_.RowData(y), pixels_.data() + stride_ * size_t(y), stride_);
    if (format_ == pe8Bit) {
        TBitmapImage& img = target_.MutableImage();
        img.ColorsUsed = 256;
        img.ColorsImportant = paletteCount_;
    }
    target_.Changed();
    std::vector<uint8_t>().swap(pixels_);
}

// A failure while copying out during destruction is swallowed; call Release directly to see it.
TDIBWriter::~TDIBWriter()
{
    try {
        Release();
    } catch (...) { }
}

// ============================================================== ditherers

uint8_t TDitherEngine::DitherPixel(uint8_t r, uint8_t g, uint8_t b, uint8_t& outR, uint8_t& outG, uint8_t& outB)
{
    // The plain engine only maps the colour and moves the column one step in the current
    // direction.
    uint8_t index = lookup_.MapColor(r, g, b, outR, outG, outB);
    column_ += direction_;
    return index;
}

void TDitherEngine::EndRow()
{
    // Serpentine order: every row reverses direction, starting at column 0 or at width-1.
    direction_ = -direction_;
    column_ = direction_ > 0 ? 0 : width_ - 1;
}

TFloydSteinbergDitherer::TFloydSteinbergDitherer(int width, TColorLookup& lookup) : TDitherEngine(width, lookup)
{
    // Each error row has one extra slot on each side of the image columns.
    for (auto& row : errors_) row.assign(size_t(width) + 2, 0);
}

namespace {
inline int TruncDiv(int a, int b)
{
    // (e + divisor/2) / divisor is rounded by truncation toward zero: with divisor 42, e=30 gives
    // 51/42=1 but e=-30 gives -9/42=0.
    return a / b;
}  // C++ division truncates toward zero
inline uint8_t Clamp255(int v)
{
    return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}
}  // namespace

uint8_t TFloydSteinbergDitherer::DitherPixel(uint8_t r, uint8_t g, uint8_t b, uint8_t& outR, uint8_t& outG,
                                             uint8_t& outB)
{
    return Step(lookup_, r, g, b, outR, outG, outB);
}

void TFloydSteinbergDitherer::EndRow()
{
    for (int c = 0; c < 3; ++c) {
        // The error still held for the slot past the row's last pixel is stored before the per-row
        // state is cleared, and the position moves to the margin slot where the reversed row
        // starts.
        errors_[c][size_t(pos_)] = pending_[c];
        carry_[c] = below_[c] = pending_[c] = 0;
    }
    TDitherEngine::EndRow();
    pos_ = direction_ > 0 ? 0 : width_ + 1;
}

TKernelDitherer::TKernelDitherer(int width, TColorLookup& lookup, int rows, int margin, int divisor,
                                 std::vector<Tap> taps)
    : TDitherEngine(width, lookup), margin_(margin), divisor_(divisor), taps_(std::move(taps)), pos_(margin)
{
    // One error row per kernel row for each channel, row 0 being the current row, each widened by
    // margin slots on both sides so that taps past the edge land in spare cells.
    for (auto& channel : errors_) channel.assign(size_t(rows), std::vector<int32_t>(size_t(width) + 2 * margin, 0));
}

uint8_t TKernelDitherer::DitherPixel(uint8_t r, uint8_t g, uint8_t b, uint8_t& outR, uint8_t& outG, uint8_t& outB)
{
    const int p = pos_;
    const int d = direction_;
    const uint8_t src[3] = {r, g, b};
    int v[3];
    // Adds the error that reached this pixel, rounded by divisor, and clamps to 0..255 before
    // mapping.
    for (int c = 0; c < 3; ++c) v[c] = Clamp255(src[c] + TruncDiv(errors_[c][0][size_t(p)] + divisor_ / 2, divisor_));
    uint8_t index = TDitherEngine::DitherPixel(uint8_t(v[0]), uint8_t(v[1]), uint8_t(v[2]), outR, outG, outB);
    const int chosen[3] = {outR, outG, outB};
    for (int c = 0; c < 3; ++c) {
        int err = v[c] - chosen[c];
        if (err == 0) continue;
        // Each tap is (row, offset, weight). The offset is multiplied by the direction, so the
        // kernel is mirrored on right-to-left rows.
        for (const Tap& t : taps_) errors_[c][size_t(t.row)][size_t(p + t.offset * d)] += err * t.weight;
    }
    pos_ = p + d;
    return index;
}

void TKernelDitherer::EndRow()
{
    for (auto& channel : errors_) {
        // Row 0 is cleared and rotated to the back, so the next row's pending error becomes row 0
        // and a clean row receives the farthest taps.
        std::fill(channel[0].begin(), channel[0].end(), 0);
        std::rotate(channel.begin(), channel.begin() + 1, channel.end());
    }
    TDitherEngine::EndRow();
    pos_ = direction_ > 0 ? margin_ : width_ - 1 + margin_;
}

// The tap weights sum to 42, the divisor passed, so all of a pixel's error is spread.
TStuckiDitherer::TStuckiDitherer(int width, TColorLookup& lookup)
    : T5by3Ditherer(width, lookup, 3, 2, 42,
                    {{0, 1, 8},
                     {0, 2, 4},
                     {1, -2, 2},
                     {1, -1, 4},
                     {1, 0, 8},
                     {1, 1, 4},
                     {1, 2, 2},
                     {2, -2, 1},
                     {2, -1, 2},
                     {2, 0, 4},
                     {2, 1, 2},
                     {2, 2, 1}})
{ }

// The tap weights sum to 32, the divisor passed.
TSierraDitherer::TSierraDitherer(int width, TColorLookup& lookup)
    : T5by3Ditherer(width, lookup, 3, 2, 32,
                    {{0, 1, 5},
                     {0, 2, 3},
                     {1, -2, 2},
                     {1, -1, 4},
                     {1, 0, 5},
                     {1, 1, 4},
                     {1, 2, 2},
                     {2, -1, 2},
                     {2, 0, 3},
                     {2, 1, 2}})
{ }

// The tap weights sum to 48, the divisor passed.
TJaJuNiDitherer::TJaJuNiDitherer(int width, TColorLookup& lookup)
    : T5by3Ditherer(width, lookup, 3, 2, 48,
                    {{0, 1, 7},
                     {0, 2, 5},
                     {1, -2, 3},
                     {1, -1, 5},
                     {1, 0, 7},
                     {1, 1, 5},
                     {1, 2, 3},
                     {2, -2, 1},
                     {2, -1, 3},
                     {2, 0, 5},
                     {2, 1, 3},
                     {2, 2, 1}})
{ }

// Two rows with a margin of 2; the weights sum to 32, the divisor.
TBurkesDitherer::TBurkesDitherer(int width, TColorLookup& lookup)
    : TKernelDitherer(width, lookup, 2, 2, 32,
                      {{0, 1, 8}, {0, 2, 4}, {1, -2, 2}, {1, -1, 4}, {1, 0, 8}, {1, 1, 4}, {1, 2, 2}})
{ }

// Offsets reach ±3, matching the margin of 3, over four rows; the weights sum to 200, the divisor.
TSteveArcheDitherer::TSteveArcheDitherer(int width, TColorLookup& lookup)
    : TKernelDitherer(width, lookup, 4, 3, 200,
                      {{0, 2, 32},
                       {1, -3, 12},
                       {1, -1, 26},
                       {1, 1, 30},
                       {1, 3, 16},
                       {2, -2, 12},
                       {2, 0, 26},
                       {2, 2, 12},
                       {3, -3, 5},
                       {3, -1, 12},
                       {3, 1, 12},
                       {3, 3, 5}})
{ }

std::unique_ptr<TDitherEngine> CreateDitherer(uint8_t kind, int width, TColorLookup& lookup)
{
    switch (kind) {
    case dkNone: return std::make_unique<TDitherEngine>(width, lookup);
    case dkFloydSteinberg: return std::make_unique<TFloydSteinbergDitherer>(width, lookup);
    case dkStucki: return std::make_unique<TStuckiDitherer>(width, lookup);
    case dkSierra: return std::make_unique<TSierraDitherer>(width, lookup);
    case dkJaJuNi: return std::make_unique<TJaJuNiDitherer>(width, lookup);
    case dkSteveArche: return std::make_unique<TSteveArcheDitherer>(width, lookup);
    case dkBurkes: return std::make_unique<TBurkesDitherer>(width, lookup);
    // An unknown kind gives nullptr, which ReduceToPalette answers with an empty bitmap.
    default: return nullptr;
    }
}

// ============================================================= reduction

TGIFPalette PaletteFromQuads(const std::vector<TRGBQuad>& quads)
{
    TGIFPalette p;
    p.reserve(quads.size());
    for (const TRGBQuad& q : quads) p.push_back({q.Red, q.Green, q.Blue});
    return p;
}

// Index r*36+g*6+b, the same order TNetscapeColorLookup computes.
TGIFPalette CubePalette216()
{
    TGIFPalette p;
    p.reserve(216);
    for (int r = 0; r < 6; ++r)
        for (int g = 0; g < 6; ++g)
            for (int b = 0; b < 6; ++b) p.push_back({uint8_t(51 * r), uint8_t(51 * g), uint8_t(51 * b)});
    return p;
}

TGIFPalette BuildOctreePalette(TDIBReader& reader, int colors, int leafLevel, bool systemColors)
{
    // With system colours the palette is always 256 entries. Indices 0..9 and 246..255 hold the 20
    // system colours, and the tree's 236 colours go from index 10. sys is resized to 20 so both
    // halves exist.
    if (systemColors) colors = 256;
    colors = std::clamp(colors, 0, 256);
    TGIFPalette palette(static_cast<size_t>(colors));  // entries the tree does not fill stay black
    int limit = colors, start = 0;
    if (systemColors) {
        limit = 236;
        start = 10;
        TGIFPalette sys = PaletteFromQuads(TBitmap::SystemPalette20());
        sys.resize(20);
        for (int i = 0; i < 10; ++i) {
            palette[size_t(i)] = sys[size_t(i)];
            palette[size_t(246 + i)] = sys[size_t(10 + i)];
        }
    }
    TColorQuantizer quantizer(limit, leafLevel);
    quantizer.AddBitmap(reader.Bitmap());
    std::vector<TPaletteEntry> leaves = quantizer.LeafColors();
    // Leaves beyond limit are dropped; entries past the tree's leaves keep their default.
    for (size_t i = 0; i < leaves.size() && int(i) < limit; ++i) palette[size_t(start) + i] = leaves[i];
    return palette;
}

TGIFPalette BuildOctreePalette(TBitmap& bitmap, int colors, int leafLevel, bool systemColors)
{
    TDIBReader reader(bitmap, pe24Bit);
    return BuildOctreePalette(reader, colors, leafLevel, systemColors);
}

namespace {
// The row loop, specialised for the job's Floyd-Steinberg + fast lookup pair
// so that the hot path makes no virtual call per pixel.
template <class Step>
void DitherRows(TDIBReader& reader, TDIBWriter& writer, TDitherEngine& ditherer, int width, int height, Step step)
{
    for (int y = 0; y < height; ++y) {
        const uint8_t* src = reader.ScanLine(y);
        uint8_t* dst = writer.ScanLine(y);
        // The ditherer's column drives x, so each row is visited in the direction the engine is
        // currently walking, and the loop ends when the column leaves 0..width-1.
        for (int x = ditherer.Column(); x >= 0 && x < width; x = ditherer.Column()) {
            const uint8_t* p = src + 3 * x;
            dst[x] = step(p[2], p[1], p[0]);
        }
        ditherer.EndRow();
    }
}
}  // namespace

std::unique_ptr<TBitmap> ReduceToPalette(TBitmap& source, uint8_t method, uint8_t ditherKind,
                                         const TGIFPalette* customPalette, int paletteBits)
{
    auto result = std::make_unique<TBitmap>();
    // No reduction: a 24-bit copy of the source.
    if (method == qmNone) {
        result->CopyPicture(&source);
        result->SetPixelEncoding(pe24Bit);
        return result;
    }
    // The source is converted to 24-bit here, even for a method number past qmCustomPalette, which
    // then yields an empty bitmap.
    TDIBReader reader(source, pe24Bit);
    if (method > qmCustomPalette) return result;

    TGIFPalette palette;
    std::unique_ptr<TColorLookup> lookup;
    switch (method) {
    case qmStock20: palette = PaletteFromQuads(TBitmap::SystemPalette20()); break;
    case qmHalftone256: palette = PaletteFromQuads(TBitmap::HalftonePalette()); break;
    case qmGray4: palette = {{0, 0, 0}, {128, 128, 128}, {192, 192, 192}, {255, 255, 255}}; break;
    case qmMonochrome:
        palette = {{0, 0, 0}, {255, 255, 255}};
        lookup = std::make_unique<TMonochromeLookup>();
        break;
    case qmGray256:
        for (int i = 0; i < 256; ++i) palette.push_back({uint8_t(i), uint8_t(i), uint8_t(i)});
        lookup = std::make_unique<TGrayScaleLookup>();
        break;
    case qmCube216:
        palette = CubePalette216();
        lookup = std::make_unique<TNetscapeColorLookup>();
        break;
    // paletteBits is clamped to 1..8, so 4 asks for 16 colours and the range is 2..256.
    case qmOctree: palette = BuildOctreePalette(reader, 1 << std::clamp(paletteBits, 1, 8), 8, false); break;
    case qmOctreeSystem: palette = BuildOctreePalette(reader, 256, 8, true); break;
    case qmCustomPalette:
        if (customPalette) palette = *customPalette;
        if (palette.size() > 256) palette.resize(256);
        break;
    }
    // Palettes without a dedicated lookup use nearest-colour search; an empty palette leaves the
    // result empty.
    if (!lookup) lookup = std::make_unique<TFastColorLookup>(palette);
    if (lookup->EntryCount() == 0) return result;
    std::unique_ptr<TDitherEngine> ditherer = CreateDitherer(ditherKind, source.Width(), *lookup);
    if (!ditherer) return result;

    const int width = source.Width(), height = source.Height();
    {
        TDIBWriter writer(*result, pe8Bit, width, height, palette);
        uint8_t r, g, b;
        auto* fast = dynamic_cast<TFastColorLookup*>(lookup.get());
        // The static cast holds because CreateDitherer builds a TFloydSteinbergDitherer for
        // dkFloydSteinberg. The r, g, b outputs are only scratch.
        if (ditherKind == dkFloydSteinberg && fast) {
            auto& fs = static_cast<TFloydSteinbergDitherer&>(*ditherer);
            DitherRows(reader, writer, *ditherer, width, height,
                       [&](uint8_t R, uint8_t G, uint8_t B) { return fs.Step(*fast, R, G, B, r, g, b); });
        } else {
            DitherRows(reader, writer, *ditherer, width, height,
                       [&](uint8_t R, uint8_t G, uint8_t B) { return ditherer->DitherPixel(R, G, B, r, g, b); });
        }
        // The ditherer and lookup are released before the writer copies its buffer into result;
        // the writer's destructor at the brace would not run Release again.
        ditherer.reset();
        lookup.reset();
        writer.Release();
    }
    return result;
}
