// Loads arbitrary bytes as a PhotoCD file: as they are, and laid out as a
// whole disc image (the first three sectors as the header, the rest as the
// base image's data at its fixed offset, zero-filled to its full size), so
// that short inputs reach the base image's decoding too.
#include <algorithm>
#include <vector>

#include "readers/pcd.h"
#include "reader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzLoad<TPCDGraphic>(data, size);

    constexpr size_t kHeader = 3 * 2048, kBaseOffset = 96 * 2048, kBaseBytes = 768 * 512 * 3 / 2;
    if (size < 2048 + 7) return 0;
    static std::vector<uint8_t> disc(kBaseOffset + kBaseBytes);
    std::fill(disc.begin(), disc.end(), 0);
    const size_t header = std::min(size, kHeader);
    std::copy(data, data + header, disc.begin());
    std::copy(data + header, data + std::min(size, header + kBaseBytes), disc.begin() + kBaseOffset);
    return FuzzLoad<TPCDGraphic>(disc.data(), disc.size());
}
