// Loads arbitrary bytes as a Targa file.
#include <cstddef>
#include <cstdint>

#include "base/exceptions.h"
#include "base/streams.h"
#include "readers/targa.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TTargaGraphic g;
    TMemoryStream s(data, size);
    try {
        g.LoadFromStream(s);
    } catch (const Exception&) {
    }
    return 0;
}
