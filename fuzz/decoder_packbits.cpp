// Feeds arbitrary packed bytes to the PackBits decoder.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/exceptions.h"
#include "readers/decoders/compression.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3) return 0;
    const unsigned p = data[0];
    // Bytes 1 and 2 give the unpacked size minus one, big-endian, so it runs from 1 to 65536: 0x01
    // 0x00 gives 257.
    const size_t outSize = (size_t(data[1]) << 8 | data[2]) + 1;
    std::vector<uint8_t> packed(data + 3, data + size);
    std::vector<uint8_t> out(outSize);
    try {
        TPackbitsRLEDecoder d;
        d.BeginUnpack();
        // Both passes decode the same packed bytes with one decoder between BeginUnpack and
        // EndUnpack, as readers do row after row; src and dst are reset for each pass.
        for (int pass = 0; pass < 2; ++pass) {
            const uint8_t* src = packed.data();
            uint8_t* dst = out.data();
            d.Unpack(src, dst, int32_t(packed.size()), int32_t(outSize));
        }
        d.EndUnpack();
    } catch (const Exception&) {
    }
    (void)p;
    return 0;
}
