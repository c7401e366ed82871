// Loads arbitrary bytes as an Autodesk cel or picture.
#include "readers/autodesk.h"
#include "reader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return FuzzLoad<TAutodeskGraphic>(data, size);
}
