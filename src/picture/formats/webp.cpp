// WebP (lossy, lossless, with alpha, animated: the first frame), read by the
// webp module (modules/webp).
#include "picture/formats/codecformats.h"

MINIARO_CODEC_IMAGE_CLASS(TWebPImage, "webp", "WebP")

namespace {
const TFormatRecord kWebPRecords[] = {{50, TFormatStage::Registry, "webp", "WebP images"}};
const char* const kWebPMime[] = {"image/webp"};

bool IsWebP(TStream& stream)
{
    return StreamHasBytes(stream, "RIFF", 4) && StreamHasBytes(stream, "WEBP", 4, 8);
}
}  // namespace

const TFormatDescriptor kWebPFormat = {&TWebPImage::StaticClass, kWebPRecords, IsWebP, kWebPMime, false, "webp"};
