// Fuzzes the metadata parsers on their own: the input as an EXIF block, as
// a JPEG file's markers (EXIF and ICC pieces) and as Photoshop image
// resources. They must never read outside the input nor fail.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "picture/metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const int o = ExifOrientation(data, size);
    if (o < 1 || o > 8) __builtin_trap();
    int orientation = 0;
    std::vector<uint8_t> icc;
    ReadJpegMetadata(data, size, orientation, icc);
    if (orientation < 1 || orientation > 8 || icc.size() > kMaxIccProfileBytes) __builtin_trap();
    const std::vector<uint8_t> psd = PhotoshopIccProfile(data, size);
    if (psd.size() > size) __builtin_trap();
    return 0;
}
