// JPEG-compressed TIFF strips (compression 7): each strip is an abbreviated
// JPEG stream, with the Huffman and quantisation tables optionally shared in
// a tables-only stream (tag 347). Rows arrive as blue, green, red bytes.
#pragma once

#include <memory>

#include <jpeglib.h>

#include "codecs/jpeg/jpegerror.h"
#include "readers/decoders/compression.h"
#include "readers/rastergraphic.h"
#include "readers/tiff.h"


namespace readermsg {
inline constexpr const char* JpegBogusTables = "Bogus JPEG tables field.";
inline constexpr const char* JpegStripSize = "Improper JPEG strip/tile size.";
inline constexpr const char* JpegComponents = "Improper JPEG component count.";
inline constexpr const char* JpegPrecision = "Improper JPEG data precision.";
inline constexpr const char* JpegSampling = "Improper JPEG sampling factors.";
inline constexpr const char* JpegFractional = "Fractional JPEG scanline unsupported.";
inline constexpr const char* JpegEndOfInput = "JPEG decompression error. Unexpected end of input.";
inline constexpr const char* WarningCaption = "Warning";
}  // namespace readermsg

class TTIFFJPEGDecoder : public TDecoder {
public:
    // Both are read while decoding (row cursor, strip rows, layout).
    TTIFFJPEGDecoder(const TImageProperties& properties, const TTIFFLayout& layout);
    ~TTIFFJPEGDecoder() override;
    void BeginUnpack() override;
    void Unpack(const uint8_t*& source, uint8_t*& target, int32_t packedSize, int32_t unpackedSize) override;
    void EndUnpack() override;
    // Shows the image's first warning in a box; later ones are dropped.
    void Warn(const char* text);

private:
    const TImageProperties& properties_;
    const TTIFFLayout& layout_;
    std::unique_ptr<jpegglue::TJpegDecompressor> jpeg_;
    // The strip's bytes; running past them warns (once per image) and
    // supplies an end-of-image marker.
    jpegglue::TJpegMemorySource source_;
    bool warned_ = false;  // this strip has run past its bytes
    bool warningShown_ = false;  // a warning box has been shown for this image
    void Attach(const uint8_t* data, size_t size);
    uint8_t hSampling_ = 1, vSampling_ = 1;
};
