/*
 * Copies a 24-bit bitmap into another, mirrored or turned as an EXIF orientation says. It walks
 * the source from a starting byte offset with two signed byte steps, chosen per orientation, for
 * each step right and each step down in the target.
 */
#include "imaging/orient.h"

#include <cstddef>
#include <cstdint>

#include "picture/bitmap.h"
#include "picture/metadata.h"

void OrientBitmap(const TBitmap& source, TBitmap& target, int orientation)
{
    // Out-of-range values become 1, a plain copy.
    if (orientation < 1 || orientation > 8) orientation = 1;
    const int sw = source.Width(), sh = source.Height();
    const bool swap = OrientationSwapsSides(orientation);
    const int tw = swap ? sh : sw, th = swap ? sw : sh;
    target.SetPixelEncoding(pe24Bit);
    target.SetSize(tw, th);
    // An empty source still leaves the target 24-bit and sized, with no pixels.
    if (sw < 1 || sh < 1) return;

    // The source pixel shown at (0, 0), and the source byte steps for one
    // step right (dx) and one step down (dy) in the shown picture.
    const ptrdiff_t pitch = source.RowPitch();
    const uint8_t* base = source.ConstRowData(0);
    const ptrdiff_t right = 3, down = pitch;
    const ptrdiff_t lastX = ptrdiff_t(sw - 1) * right, lastY = ptrdiff_t(sh - 1) * down;
    ptrdiff_t origin = 0, dx = right, dy = down;
    switch (orientation) {
    case 2: origin = lastX, dx = -right, dy = down; break;
    case 3: origin = lastX + lastY, dx = -right, dy = -down; break;
    case 4: origin = lastY, dx = right, dy = -down; break;
    case 5: origin = 0, dx = down, dy = right; break;
    // For example, a 4 x 2 source turned a quarter clockwise gives a 2 x 4 target: target (0, 0)
    // is source (0, 1), and each step right climbs one source row.
    case 6: origin = lastY, dx = -down, dy = right; break;
    case 7: origin = lastX + lastY, dx = -down, dy = -right; break;
    case 8: origin = lastX, dx = down, dy = -right; break;
    default: break;
    }
    for (int y = 0; y < th; ++y) {
        const uint8_t* s = base + origin + ptrdiff_t(y) * dy;
        uint8_t* d = target.RowData(y);
        for (int x = 0; x < tw; ++x, s += dx, d += 3) {
            d[0] = s[0];
            d[1] = s[1];
            d[2] = s[2];
        }
    }
    target.Changed();
}
