// Device-independent bitmaps as BMP files and icon images store them: the
// information header, the colour table, run-length rows, and rows turned
// into blue, green, red bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "picture/bitmap.h"

struct TDibHeader {
    uint32_t Size = 0;
    int32_t Width = 0, Height = 0;
    uint16_t Planes = 0, BitCount = 0;
    uint32_t Compression = 0, SizeImage = 0;
    int32_t XPels = 0, YPels = 0;
    uint32_t ClrUsed = 0, ClrImportant = 0;
    uint32_t Masks[3] = {0, 0, 0};
};

// The fields of an information header from its first size bytes (its own
// size field first); fields beyond them read as 0. A header of 52 bytes or
// more also gives the bit-field masks.
TDibHeader ParseDibHeader(const uint8_t* bytes, size_t size);

// The bit counts of the rows a DIB may have: 1, 4, 8, 16, 24 and 32.
bool IsDibBitCount(unsigned bitCount);

// The first 256 entries (at most) of a colour table of count entries of
// entryBytes bytes each (blue, green, red, and a fourth byte when 4).
std::vector<TRGBQuad> DecodeColorTable(const uint8_t* raw, uint64_t count, size_t entryBytes);

// Decodes RLE8 / RLE4 data into the 32-bit device rows (B,G,R,0) of im,
// with the colours of table. Pixels the codes skip keep their value. Reads
// stay inside data, writes inside the image.
void DecodeDibRle(const uint8_t* data, size_t size, bool rle4, const std::vector<TRGBQuad>& table, TBitmapImage& im);

// Turns count pixels of a stored row into blue, green, red bytes, pixel i
// taken from column columns[i]. Indexed rows take the colours of table (256
// entries); 16-bit rows hold 5 bits each of red, green and blue; 32-bit rows
// give their fourth byte to alpha when alpha is not null.
void DibRowToBGR(const uint8_t* row, unsigned bitCount, const TRGBQuad* table, const uint32_t* columns, int count,
                 uint8_t* bgr, uint8_t* alpha);
