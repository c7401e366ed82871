// Loads arbitrary bytes as an SGI image file.
#include "readers/sgi.h"
#include "reader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return FuzzLoad<TSGIGraphic>(data, size);
}
