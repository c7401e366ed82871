// PNG row filters over whole rows.
#pragma once

#include <cstddef>
#include <cstdint>

// Undoes the filter of one row in place. prev is the unfiltered row above
// (all zero for the first row of an image or pass); bpp is the filter
// distance. Types 0 and above 4 leave the row as it is.
void UnfilterRow(uint8_t type, uint8_t* row, const uint8_t* prev, size_t len, unsigned bpp);

// Applies filter type 0 to 4 to a raw row: out[j] = raw[j] - predictor.
void FilterRow(uint8_t type, const uint8_t* raw, const uint8_t* prev, uint8_t* out, size_t len, unsigned bpp);

inline int PaethPredictor(int a, int b, int c)
{
    int p = a + b - c;
    int pa = p > a ? p - a : a - p;
    int pb = p > b ? p - b : b - p;
    int pc = p > c ? p - c : c - p;
    if (pa <= pb && pa <= pc) return a;
    if (pb <= pc) return b;
    return c;
}
