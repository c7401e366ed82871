// Loads arbitrary bytes as a portable bitmap, greymap or pixmap.
#include "readers/ppm.h"
#include "reader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return FuzzLoad<TPPMGraphic>(data, size);
}
