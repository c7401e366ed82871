// Loads arbitrary bytes as a binary EPS file with a TIFF preview.
#include "readers/tiff.h"
#include "reader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return FuzzLoad<TEPSGraphic>(data, size);
}
