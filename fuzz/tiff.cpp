// Loads arbitrary bytes as a TIFF file.
#include <cstddef>
#include <cstdint>

#include "base/exceptions.h"
#include "base/streams.h"
#include "readers/tiff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TTIFFGraphic g;
    TMemoryStream s(data, size);
    try {
        g.LoadFromStream(s);
    } catch (const Exception&) {
    }
    return 0;
}
