// Loads arbitrary bytes as a PCX file.
#include "readers/pcx.h"
#include "reader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return FuzzLoad<TPCXGraphic>(data, size);
}
