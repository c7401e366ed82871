// The canvases a HEIF file declares for its derived images (grids and
// overlays), read from its item boxes: libheif allocates them at the size
// the file says, whatever the sizes of the image and its tiles, so they are
// checked against the budget before anything is decoded.
#pragma once

#include <cstddef>
#include <cstdint>

// The largest width x height among the file's grid ("grid") and overlay
// ("iovl") items, 0 when it has none (or its boxes cannot be read; the
// library then refuses the file itself).
uint64_t LargestDerivedCanvas(const uint8_t* data, size_t size);
