// Loads arbitrary bytes as a Wavefront RLA file.
#include "readers/rla.h"
#include "reader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return FuzzLoad<TRLAGraphic>(data, size);
}
