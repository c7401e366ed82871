// Feeds arbitrary packed bytes to the Targa run-length decoder.
#include "decoder_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return FuzzDecoder(
        data, size,
        [](unsigned p) -> std::unique_ptr<TDecoder> {
            (void)p;
            return std::make_unique<TTargaRLEDecoder>((p & 3) == 0 ? 8 : (p & 3) == 1 ? 16 : (p & 3) == 2 ? 24 : 32);
        },
        [](unsigned p, size_t bytes) { return bytes / 4; });
}
