// JPEG 2000 (JP2 and JPX files, bare code streams), read by the jp2 module
// (modules/jp2).
#include "picture/formats/codecformats.h"

MINIARO_CODEC_IMAGE_CLASS(TJpeg2000Image, "jp2", "JPEG 2000")

namespace {
const TFormatRecord kJpeg2000Records[] = {
    {56, TFormatStage::Registry, "jp2", "JPEG 2000 images"},
    {57, TFormatStage::Registry, "j2k", "JPEG 2000 code streams"},
    {58, TFormatStage::Registry, "jpf", "JPEG 2000 images"},
    {59, TFormatStage::Registry, "jpx", "JPEG 2000 images"},
};
const char* const kJpeg2000Mime[] = {"image/jp2", "image/jpx", "image/x-jp2-codestream"};

// The JP2 signature box, or a code stream's SOC and SIZ markers.
bool IsJpeg2000(TStream& stream)
{
    static const uint8_t box[] = {0, 0, 0, 0x0C, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
    return StreamHasBytes(stream, box, sizeof box) || StreamHasBytes(stream, "\xFF\x4F\xFF\x51", 4);
}
}  // namespace

const TFormatDescriptor kJpeg2000Format = {
    &TJpeg2000Image::StaticClass, kJpeg2000Records, IsJpeg2000, kJpeg2000Mime, false, "jp2"};
