// Loads arbitrary bytes as a Dr. Halo CUT file (grey levels: a stream has
// no palette file beside it).
#include "readers/cut.h"
#include "reader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return FuzzLoad<TCUTGraphic>(data, size);
}
