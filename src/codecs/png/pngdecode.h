// The image data of a PNG picture: decoding from IDAT chunks and encoding
// into them. Painting the decoded image is in pngpaint.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

class TChunkIHDR;
class TChunktRNS;
class TStream;

// What the decoder takes from the picture besides the header.
struct TPNGDecodeInput {
    const std::array<uint8_t, 256>& GammaTable;
    bool GammaIsIdentity;
    const TChunktRNS* Transparency;  // nullptr without a tRNS chunk
};

// Reads the image data that starts with an IDAT chunk of firstSize bytes
// (the stream stands at its data) and continues over further IDAT chunks,
// into the header's storage. Leaves the stream after the CRC of the last
// IDAT chunk used.
void DecodeImageData(const TPNGDecodeInput& input, TChunkIHDR& header, TStream& stream, uint32_t firstSize);

// What the encoder takes from the picture besides the header.
struct TPNGEncodeOptions {
    int CompressionLevel;
    const std::array<uint8_t, 256>& InverseGamma;
    int MaximumIdatSize;
    uint8_t RowFilters;  // TFilters
};

// Deflates the stored image; emit receives the data of each IDAT chunk.
void EncodeImageData(const TPNGEncodeOptions& options, const TChunkIHDR& header,
                     const std::function<void(const uint8_t*, size_t)>& emit);

// The stored index of a grey sample (-1 when the image cannot hold it).
int GreyStoredIndex(const TChunkIHDR& header, uint16_t sample);

// Rows of decoded work above which the decoder unfilters on a second thread.
inline constexpr size_t kThreadedDecodeBytes = 1 << 20;
