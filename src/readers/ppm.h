// Portable bitmaps, greymaps and pixmaps: the plain (text) and raw (binary)
// variants P1 to P6, with any maximum value up to 65535.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "readers/rastergraphic.h"

class TPPMGraphic : public TRasterGraphic {
    MINIARO_GRAPHIC_CLASS()
public:
    bool CanLoadStream(TStream& stream) override;
    bool ReadProperties(TStream& stream, uint32_t imageIndex) override;
    void LoadFromStream(TStream& stream) override;
    const char* FormatName() const override { return "PBM, PGM or PPM"; }

private:
    // The header and the plain variants are read through a small buffer;
    // raw rows take what is left in it and then come straight from the
    // stream.
    static constexpr size_t kBufferSize = 4096;

    void EmptyBuffer() { index_ = fill_ = 0; }
    bool TryNextByte(TStream& stream, uint8_t& byte);
    uint8_t NextByte(TStream& stream);
    std::string ReadLine(TStream& stream);
    void SkipLine(TStream& stream);
    uint32_t ReadNumber(TStream& stream);
    // One pixel of a plain bitmap: the next digit, separators and comments
    // skipped; 1 (black) when the digit is odd.
    uint8_t ReadBitmapDigit(TStream& stream);
    // Reads the magic line and the header numbers; the stream is left at
    // the first pixel.
    void ReadHeader(TStream& stream);
    void ReadData(TStream& stream, uint8_t* target, size_t count);
    int64_t BytesLeft(TStream& stream);
    [[noreturn]] static void RaiseReadError();

    void LoadPlain(TStream& stream, const std::vector<uint8_t>& scale);
    void LoadRaw(TStream& stream, const std::vector<uint8_t>& scale);

    uint8_t buffer_[kBufferSize];
    size_t index_ = 0;
    size_t fill_ = 0;
    // Lowest bit of the last number read (a run of bitmap digits is one
    // number; its last digit decides the pixel).
    int variant_ = 0;
    uint32_t maxValue_ = 0;
};

// The portable map format (picture/format.h).
extern const TFormatDescriptor kPPMFormat;
