// JPEG-compressed TIFF strips (compression 7): each strip is an abbreviated
// JPEG stream, with the Huffman and quantisation tables optionally shared in
// a tables-only stream (tag 347). Rows arrive as blue, green, red bytes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "codecs/jpeg/jpegerror.h"
#include "readers/color/colormanager.h"
#include "readers/decoders/compression.h"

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

// What the decoder needs to know of the image: its samples and the tables.
struct TTIFFJPEGLayout {
    TPixelScheme Scheme = psUnknown;  // the photometric interpretation
    uint8_t SampleBits = 8;
    uint8_t SampleCount = 3;
    uint32_t PlanarLayout = 1;
    std::vector<uint8_t> ChromaSubsampling;  // horizontal, vertical
    std::vector<uint8_t> JpegTableBytes;  // a tables-only stream, or empty
};

// The block the next Unpack decodes: its size in pixels, the bytes of one
// of its unpacked rows, and whether it is the image's last strip (which,
// planar, holds subsampled chroma).
struct TTIFFJPEGBlock {
    uint32_t Width = 0;
    uint32_t Rows = 0;
    uint32_t LineBytes = 0;
    bool Last = false;
};

// Receives the decoder's warnings (damaged strips it reads past).
using TTIFFJPEGWarningSink = std::function<void(const std::string& text)>;

class TTIFFJPEGDecoder : public TDecoder {
public:
    TTIFFJPEGDecoder(TTIFFJPEGLayout layout, TTIFFJPEGWarningSink warn);
    ~TTIFFJPEGDecoder() override;
    // The size of the block the next Unpack receives.
    void SetBlock(const TTIFFJPEGBlock& block) { block_ = block; }
    void BeginUnpack() override;
    void Unpack(const uint8_t*& source, uint8_t*& target, int32_t packedSize, int32_t unpackedSize) override;
    void EndUnpack() override;
    // Passes the image's first warning to the sink; later ones are dropped.
    void Warn(const char* text);

private:
    TTIFFJPEGLayout layout_;
    TTIFFJPEGBlock block_;
    TTIFFJPEGWarningSink warn_;
    std::unique_ptr<jpegglue::TJpegDecompressor> jpeg_;
    // The strip's bytes; running past them warns (once per image) and
    // supplies an end-of-image marker.
    jpegglue::TJpegMemorySource source_;
    bool warned_ = false;  // this strip has run past its bytes
    bool warningShown_ = false;  // a warning has been passed on for this image
    void Attach(const uint8_t* data, size_t size);
    uint8_t hSampling_ = 1, vSampling_ = 1;
};
