// Loads arbitrary bytes as a Targa file.
#include "readers/targa.h"
#include "reader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return FuzzLoad<TTargaGraphic>(data, size);
}
