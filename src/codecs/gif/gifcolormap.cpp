/*
 * Keeps a GIF colour table in a fixed 768-byte array of R, G, B triplets, with count_ giving how
 * many entries are used. Additions and removals clear the sorted_ flag, which only decides the
 * direction of IndexOf's search; saving pads the table to a power-of-two size and loading reads a
 * given number of entries.
 */
#include "codecs/gif/gifcolormap.h"

#include <algorithm>
#include <cstring>

#include "base/exceptions.h"
#include "codecs/gif/gifio.h"

using gifdetail::ReadExact;

TColor TGIFColorMap::Color(int index) const
{
    // Entry i occupies bytes 3i to 3i + 2, in red, green, blue order.
    const uint8_t* p = &data_[size_t(index) * 3];
    return RGBColor(p[0], p[1], p[2]);
}

void TGIFColorMap::SetColor(int index, TColor color)
{
    uint8_t* p = &data_[size_t(index) * 3];
    p[0] = GetRValue(color);
    p[1] = GetGValue(color);
    p[2] = GetBValue(color);
}

int TGIFColorMap::Add(TColor color)
{
    if (count_ >= 256) throw GIFException("Color table overflow");
    SetColor(count_, color);
    sorted_ = false;
    return count_++;
}

int TGIFColorMap::IndexOf(TColor color) const
{
    // The mask drops bits above the 24 colour bits. A table flagged optimized returns the first
    // match; otherwise the search starts at the last entry, finding the latest duplicate.
    color &= 0xFFFFFF;
    if (sorted_) {
        for (int i = 0; i < count_; ++i)
            if (Color(i) == color) return i;
    } else {
        for (int i = count_ - 1; i >= 0; --i)
            if (Color(i) == color) return i;
    }
    return -1;
}

int TGIFColorMap::AddUnique(TColor color)
{
    int i = IndexOf(color);
    return i >= 0 ? i : Add(color);
}

void TGIFColorMap::Delete(int index)
{
    if (index < 0 || index >= count_) throw GIFException("Invalid color index");
    // Shifts the later entries down by one triplet: deleting entry 1 of 4 moves entries 2 and 3, 6
    // bytes.
    std::memmove(&data_[size_t(index) * 3], &data_[size_t(index + 1) * 3], size_t(count_ - index - 1) * 3);
    --count_;
    sorted_ = false;
}

void TGIFColorMap::Clear()
{
    count_ = 0;
    sorted_ = false;
}

int TGIFColorMap::BitsPerPixel() const
{
    if (count_ == 0) return 0;
    int n = 1;
    while ((1 << n) < count_) ++n;
    return n;
}

void TGIFColorMap::ImportPalette(const TGIFPalette& palette)
{
    Clear();
    for (size_t i = 0; i < palette.size() && i < 256; ++i)
        Add(RGBColor(palette[i].Red, palette[i].Green, palette[i].Blue));
}

void TGIFColorMap::ImportQuads(const std::vector<TRGBQuad>& quads)
{
    ImportPalette(PaletteFromQuads(quads));
}

TGIFPalette TGIFColorMap::AsPalette() const
{
    TGIFPalette p(static_cast<size_t>(count_));
    for (int i = 0; i < count_; ++i)
        p[size_t(i)] = {data_[size_t(i) * 3], data_[size_t(i) * 3 + 1], data_[size_t(i) * 3 + 2]};
    return p;
}

void TGIFColorMap::SaveToStream(TStream& stream) const
{
    if (count_ == 0) return;
    // 5 entries are written as 8, 24 bytes, the last 3 black.
    std::vector<uint8_t> bytes(size_t(3) << BitsPerPixel(), 0);
    std::memcpy(bytes.data(), data_.data(), size_t(count_) * 3);
    stream.WriteBuffer(bytes.data(), bytes.size());
}

void TGIFColorMap::LoadFromStream(TStream& stream, int count)
{
    // The clamp keeps the read inside the 256-entry array; a negative count reads nothing.
    count = std::clamp(count, 0, 256);
    ReadExact(stream, data_.data(), size_t(count) * 3);
    count_ = count;
    sorted_ = false;
}

void TGIFColorMap::Reorder(const std::vector<int>& order, int count)
{
    // Sources are taken from a copy, so entries already overwritten are still read correctly.
    std::array<uint8_t, 768> old = data_;
    for (int i = 0; i < count; ++i) std::memcpy(&data_[size_t(i) * 3], &old[size_t(order[size_t(i)]) * 3], 3);
    count_ = count;
}
