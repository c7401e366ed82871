// The image data of a PNG picture: decoding from IDAT chunks, encoding into
// them, and painting the decoded image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

class TPNGObject;
class TChunkIHDR;
class TStream;
class TCanvas;
struct TRect;

// Reads the image data that starts with an IDAT chunk of firstSize bytes
// (the stream stands at its data) and continues over further IDAT chunks,
// into the header's storage. Leaves the stream after the CRC of the last
// IDAT chunk used.
void DecodeImageData(TPNGObject& owner, TChunkIHDR& header, TStream& stream, uint32_t firstSize);

// Deflates the stored image; emit receives the data of each IDAT chunk.
void EncodeImageData(TPNGObject& owner, const TChunkIHDR& header, TStream& stream,
                     const std::function<void(const uint8_t*, size_t)>& emit);

// The stored index of a grey sample (-1 when the image cannot hold it).
int GreyStoredIndex(const TChunkIHDR& header, uint16_t sample);

void PaintPNG(TPNGObject& png, TCanvas& canvas, const TRect& rect);

// Rows of decoded work above which the decoder unfilters on a second thread.
inline constexpr size_t kThreadedDecodeBytes = 1 << 20;
