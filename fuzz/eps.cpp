// Loads arbitrary bytes as a binary EPS file with a TIFF preview.
#include <cstddef>
#include <cstdint>

#include "base/exceptions.h"
#include "base/streams.h"
#include "readers/tiff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TEPSGraphic g;
    TMemoryStream s(data, size);
    try {
        g.LoadFromStream(s);
    } catch (const Exception&) {
    }
    return 0;
}
