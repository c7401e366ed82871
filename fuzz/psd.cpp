// Loads arbitrary bytes as a Photoshop file. CMYK files with a profile take
// the profile's row path, here through a stand-in converter that touches
// every byte of its rows, so the rows' bounds are checked as well.
#include "picture/metadata.h"
#include "readers/psd.h"
#include "reader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CmykProfileConverter = [](const std::vector<uint8_t>&) -> TCmykRowConverter {
        return [](const uint8_t* cmyk, uint8_t* bgr, int count, bool) {
            for (int i = 0; i < count; ++i)
                for (int c = 0; c < 3; ++c) bgr[3 * i + c] = uint8_t(cmyk[4 * i + c] ^ cmyk[4 * i + 3]);
        };
    };
    return FuzzLoad<TPSDGraphic>(data, size);
}
