// The rows of a TIFF image: where each strip lies and which rows it fills,
// decoding the strips (on two threads where they are independent) and
// converting their rows into the reader's bitmap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "readers/tiff.h"

class TDecoder;
class TStream;
class TTIFFJPEGDecoder;

namespace tiffdetail {
inline constexpr const char* kTiffName = "TIF/TIFF";
// Reads bytes at offset (from the TIFF start); false when they are not all there.
bool ReadAt(TStream& stream, int64_t start, uint64_t offset, void* buffer, size_t count);
}  // namespace tiffdetail

class TTIFFStripReader {
public:
    // The converter is set up and the decoder created (none for raw strips);
    // dataBytes is what the file holds from the TIFF start.
    TTIFFStripReader(TTIFFGraphic& graphic, TStream& stream, TDecoder* decoder, TPixelScheme source,
                     TPixelScheme target, uint64_t dataBytes);

    // Raises the reader's message when none of the strips holds a byte
    // within the file (offsets past the end, byte counts of 0).
    void CheckData(const TCardinalArray& offsets, const TCardinalArray& byteCounts) const;
    // Whether the strips are decoded straight into a top-down bitmap.
    bool Direct() const { return direct_; }
    // Lays out the strips and decodes them into the allocated bitmap.
    void Run(const TCardinalArray& offsets, const TCardinalArray& byteCounts);

private:
    // Where a strip lies and which rows it fills.
    struct TStrip {
        uint64_t Offset, Count;  // packed bytes in the file (all bytes present for raw strips)
        uint32_t FirstRow, Rows;
        size_t UnpackedSize;
    };

    void Plan(const TCardinalArray& offsets, const TCardinalArray& byteCounts);
    void Undo(uint8_t* row) const;
    void CheckConversion();
    void ReadPacked(const TStrip& k, std::vector<uint8_t>& packed, bool locked);
    void RunStrip(const TStrip& k, TDecoder* dec, std::vector<uint8_t>& packed, std::vector<uint8_t>& unpacked,
                  bool locked);
    void RunThreaded();
    void RunSerial();

    TTIFFGraphic& g_;
    TStream& stream_;
    TDecoder* decoder_;
    TTIFFJPEGDecoder* jpeg_;  // the decoder, when it is the JPEG one
    const TImageProperties& p_;
    TTIFFLayout& t_;
    TColorManager& cm_;
    uint64_t dataBytes_;
    bool reverseStrips_ = false;  // fill order 2 outside the fax decoders
    bool direct_ = false;
    bool differencing_ = false;
    uint32_t width_ = 0;
    size_t sourceNeed_ = 0;
    bool conversionChecked_ = false;
    uint8_t* row0_ = nullptr;
    ptrdiff_t pitch_ = 0;
    std::vector<TStrip> strips_;
    size_t largest_ = 0;
    uint64_t totalUnpacked_ = 0;
    std::mutex streamLock_;
};
