// Feeds arbitrary packed bytes to the SGI run-length decoder.
#include "decoder_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return FuzzDecoder(
        data, size,
        [](unsigned p) -> std::unique_ptr<TDecoder> {
            (void)p;
            return std::make_unique<TSGIRLEDecoder>(p & 1 ? 16 : 8);
        },
        [](unsigned p, size_t bytes) { return (p & 1) ? bytes / 2 : bytes; });
}
