// Loads arbitrary bytes as a Photoshop file.
#include "readers/psd.h"
#include "reader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return FuzzLoad<TPSDGraphic>(data, size);
}
