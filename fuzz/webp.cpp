// Fuzzes the webp module's glue and libwebp behind it (fuzz/codec_fuzz.h).
#include "codec_fuzz.h"
#include "modules/webp/webp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return codecfuzz::Run(*WebPModuleTable(), data, size);
}
