// Turning a picture as its EXIF orientation says.
#pragma once

class TBitmap;

// Fills target with the 24-bit source shown as orientation (1 to 8) says:
// 2 mirrored left to right, 3 turned half round, 4 mirrored top to bottom,
// 5 mirrored along the main diagonal, 6 turned a quarter clockwise, 7
// mirrored along the other diagonal, 8 turned a quarter anticlockwise. The
// target is made 24-bit at the turned size; any other value copies.
void OrientBitmap(const TBitmap& source, TBitmap& target, int orientation);
