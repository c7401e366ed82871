// Loads arbitrary bytes as a Paint Shop Pro file.
#include "readers/psp.h"
#include "reader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return FuzzLoad<TPSPGraphic>(data, size);
}
