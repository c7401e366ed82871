// The rows of a TIFF image: where each strip lies and which rows it fills,
// decoding the strips (on two threads where they are independent) and
// converting their rows into the reader's bitmap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/hugebuffer.h"
#include "picture/metadata.h"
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
    void CheckData(const TCardinalArray& offsets, const TCardinalArray& byteCounts);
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

    // A tile, or a strip of one plane, in the block layout.
    struct TBlock {
        uint64_t Offset, Count;  // packed bytes present in the file
    };

    void Plan(const TCardinalArray& offsets, const TCardinalArray& byteCounts);
    void Undo(uint8_t* row) const { Undo(row, p_.PixelWidth, p_.SampleCount); }
    void Undo(uint8_t* row, uint32_t pixels, unsigned samples) const;
    void CheckConversion();
    // Converts one chunky row of the picture into the bitmap's row y (the
    // row's samples may be changed on the way).
    void ConvertRow(uint8_t* row, uint32_t y) const;
    // The packed bytes of a run of strips read together.
    struct TRun {
        uint64_t Offset = 0;
        THugeBytes Bytes;  // not zeroed when resized; read over at once
    };
    uint8_t* Packed(const TStrip& k, std::vector<uint8_t>& packed, bool locked, TRun* run);
    void ReadRun(size_t first, size_t last, TRun& run, bool locked);
    void Decode(const TStrip& k, TDecoder* dec, std::vector<uint8_t>& packed, uint8_t* target, bool locked, TRun* run);
    void RunStrip(const TStrip& k, TDecoder* dec, std::vector<uint8_t>& packed, std::vector<uint8_t>& unpacked,
                  bool locked, TRun* run = nullptr);
    void RunThreaded();
    void RunSerial();

    // Tiles and planar strips: the picture in bands of rows, each band made
    // of blocks (tiles across, planes) that are decoded, put together into
    // chunky rows of the picture's width and converted.
    bool PlanBlocks(const TCardinalArray& offsets, const TCardinalArray& byteCounts);
    void RunBlocks();
    void RunBand(uint32_t band, TDecoder* dec, std::vector<uint8_t>& packed, std::vector<uint8_t>& block,
                 std::vector<uint8_t>& rows, bool locked);
    void PlaceBlock(const uint8_t* block, uint32_t rows, uint32_t x0, uint32_t plane, uint8_t* band) const;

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
    // CMYK with a usable CMYK profile goes through the profile.
    TCmykRowConverter cmykProfile_;
    uint8_t* row0_ = nullptr;
    ptrdiff_t pitch_ = 0;
    std::vector<TStrip> strips_;
    size_t largest_ = 0;
    uint64_t totalUnpacked_ = 0;
    std::mutex streamLock_;

    bool blocked_ = false;  // tiles or planar strips
    uint32_t blockWidth_ = 0, blockRows_ = 0;  // pixels and rows of one block
    uint32_t across_ = 0, down_ = 0, planes_ = 1;  // blocks across, bands down, planes
    unsigned blockSamples_ = 0;  // samples per pixel in one block
    size_t blockLineBytes_ = 0, blockBytes_ = 0;
    // The tables of the blocks: plane by plane, band by band, left to right.
    const TCardinalArray* offsets_ = nullptr;
    const TCardinalArray* byteCounts_ = nullptr;
    TBlock BlockAt(uint64_t index) const;
    std::unique_ptr<TDecoder> SecondDecoder() const;
};
