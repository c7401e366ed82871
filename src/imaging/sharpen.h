#pragma once

class TBitmap;

// 3 x 3 cross sharpening in 16.16 fixed point; 1 < alpha < 6.
void Sharpen(TBitmap& source, TBitmap& target, float alpha);
