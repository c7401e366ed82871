// JPEG XL, read by the jxl module (modules/jxl).
#include "picture/formats/codecformats.h"

MINIARO_CODEC_IMAGE_CLASS(TJpegXLImage, "jxl", "JPEG XL")

namespace {
const TFormatRecord kJpegXLRecords[] = {{55, TFormatStage::Registry, "jxl", "JPEG XL images"}};
const char* const kJpegXLMime[] = {"image/jxl"};

// A bare code stream, or the ISO container's signature box.
bool IsJpegXL(TStream& stream)
{
    static const uint8_t container[] = {0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};
    return StreamHasBytes(stream, "\xFF\x0A", 2) || StreamHasBytes(stream, container, sizeof container);
}
}  // namespace

const TFormatDescriptor kJpegXLFormat = {
    &TJpegXLImage::StaticClass, kJpegXLRecords, IsJpegXL, kJpegXLMime, false, "jxl"};
