// Feeds arbitrary packed bytes to the CCITT group 4 decoder.
#include "decoder_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return FuzzDecoder(data, size, [](unsigned p) -> std::unique_ptr<TDecoder> {
        return std::make_unique<TCCITTFax4Decoder>(0, p & 1, (p >> 1) + 1, false);
    });
}
