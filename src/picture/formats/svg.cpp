// SVG and gzip-compressed SVG, drawn by the svg module (modules/svg).
#include <cstring>
#include <string_view>

#include "picture/formats/codecformats.h"

MINIARO_CODEC_IMAGE_CLASS(TSvgImage, "svg", "SVG")

namespace {
const TFormatRecord kSvgRecords[] = {
    {60, TFormatStage::Registry, "svg", "Scalable Vector Graphics"},
    {61, TFormatStage::Registry, "svgz", "Compressed Scalable Vector Graphics"},
};
const char* const kSvgMime[] = {"image/svg+xml", "image/svg+xml-compressed"};

// Text whose first kilobytes hold an <svg element.
bool IsSvg(TStream& stream)
{
    char text[4096];
    const size_t n = PeekBytes(stream, text, sizeof text);
    return std::string_view(text, n).find("<svg") != std::string_view::npos;
}
}  // namespace

const TFormatDescriptor kSvgFormat = {&TSvgImage::StaticClass, kSvgRecords, IsSvg, kSvgMime, false, "svg"};
