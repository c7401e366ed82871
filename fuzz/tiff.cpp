// Loads arbitrary bytes as a TIFF file.
#include "readers/tiff.h"
#include "reader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return FuzzLoad<TTIFFGraphic>(data, size);
}
