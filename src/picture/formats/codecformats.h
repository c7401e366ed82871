// The formats that codec modules read (picture/codecimage.h), each a class
// and a descriptor of its own in picture/formats/<format>.cpp.
#pragma once

#include "picture/codecimage.h"
#include "picture/format.h"

MINIARO_DECLARE_CODEC_IMAGE(TWebPImage);
MINIARO_DECLARE_CODEC_IMAGE(THeifImage);
MINIARO_DECLARE_CODEC_IMAGE(TJpegXLImage);
MINIARO_DECLARE_CODEC_IMAGE(TJpeg2000Image);
MINIARO_DECLARE_CODEC_IMAGE(TSvgImage);
MINIARO_DECLARE_CODEC_IMAGE(TRawImage);

extern const TFormatDescriptor kWebPFormat;
extern const TFormatDescriptor kHeifFormat;
extern const TFormatDescriptor kJpegXLFormat;
extern const TFormatDescriptor kJpeg2000Format;
extern const TFormatDescriptor kSvgFormat;
extern const TFormatDescriptor kRawFormat;
