// The GIF colour table: up to 256 RGB entries, global or local to a frame.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "base/streams.h"
#include "codecs/gif/quantizer.h"
#include "picture/bitmap.h"

class TGIFColorMap {
public:
    int Count() const { return count_; }
    // Colours as TColor: red in bits 0..7, green 8..15, blue 16..23.
    TColor Color(int index) const;
    void SetColor(int index, TColor color);
    const uint8_t* Data() const { return data_.data(); }
    // Appends; "Color table overflow" at 256 entries.
    int Add(TColor color);
    // The entry of an exact colour, or -1.
    int IndexOf(TColor color) const;
    int AddUnique(TColor color);
    // "Invalid color index" outside the table.
    void Delete(int index);
    void Clear();
    // 0 for an empty table, else the smallest n >= 1 with 2^n >= count.
    int BitsPerPixel() const;
    bool Optimized() const { return sorted_; }
    void SetOptimized(bool value) { sorted_ = value; }
    void ImportPalette(const TGIFPalette& palette);
    void ImportQuads(const std::vector<TRGBQuad>& quads);
    TGIFPalette AsPalette() const;
    // Entries, then black up to 2^bits entries.
    void SaveToStream(TStream& stream) const;
    // Reads count entries ("Premature end of data" when short).
    void LoadFromStream(TStream& stream, int count);
    // Reorders the entries: new entry i is old entry order[i]; the table keeps
    // the first count entries.
    void Reorder(const std::vector<int>& order, int count);

private:
    std::array<uint8_t, 768> data_ {};
    int count_ = 0;
    bool sorted_ = false;
};
