// The base class of the raster readers: a bitmap that a reader fills from its
// file, with a colour manager, a record of header properties and helpers.
//
// A reader derives from TRasterGraphic, overrides ReadProperties (parse the
// header at the stream position, call the base first, return true when the
// header is its own) and LoadFromStream, which follows this shape:
//
//     BeginLoad(stream);                    // empty picture, StartPosition
//     if (!ReadProperties(stream, 0)) RaiseReaderError(...);
//     Converter.SetSourceScheme(...); ...   // describe source and target
//     AllocateImage(palette, topDown);      // bitmap of Properties' size
//     for each row: ConvertRow(y, bytes, size) or write RowData(y) directly
//
// ConvertRow never lets the colour manager read past the bytes it is given
// (a short row is zero-padded) nor write past the bitmap's row.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "picture/bitmap.h"
#include "readers/colour/colormanager.h"

class TStream;

enum : uint32_t { ifTiled = 1, ifBigEndian = 2, ifMinIsWhite = 4, ifReversedBits = 8, ifGammaCorrected = 16 };
using TImageFlags = uint32_t;

enum TCompressionKind {
    ckUnknown,
    ckNone,
    ckRLE,
    ckPackBits,
    ckLZW,
    ckFax3,
    ckFaxRLE,
    ckFax4,
    ckFaxRLEW,
    ckDeflate,
    ckJPEG,
    ckOldJPEG,
    ckThunderscan,
    ckNeXT,
    ckIT8CTPAD,
    ckIT8LW,
    ckIT8MP,
    ckIT8BL,
    ckPixarFilm,
    ckPixarLog,
    ckDCS,
    ckJBIG,
    ckPhotoCDHuffman
};

using TCardinalArray = std::vector<uint32_t>;
using TByteArray = std::vector<uint8_t>;
using TFloatArray = std::vector<float>;

// Header data of the image being loaded; each reader fills what its format has.
struct TImageProperties {
    uint32_t FormatVersion = 0;
    TImageFlags ImageFlags = 0;
    uint32_t PixelWidth = 0;
    uint32_t PixelHeight = 0;
    TPixelScheme Scheme = psUnknown;
    uint8_t SampleBits = 0;
    uint8_t SampleCount = 0;
    uint8_t PixelBits = 0;
    TCompressionKind Packing = ckUnknown;
    float FileGammaValue = 1.0f;
    float ResolutionX = 0;
    float ResolutionY = 0;
    bool IsInterlaced = false;
    bool AlphaPresent = false;
    // TIFF
    uint32_t FirstDirectory = 0;
    uint32_t PlanarLayout = 0;
    uint32_t RowCursor = 0;
    uint32_t TileWidthPx = 0;
    uint32_t TileHeightPx = 0;
    uint32_t LineBytes = 0;
    TCardinalArray StripRows;
    TByteArray ChromaSubsampling;
    TByteArray JpegTableBytes;
    uint32_t JpegColourMode = 0;
    uint32_t JpegTableMode = 0;
    uint32_t StripCursor = 0;
    uint32_t StripTotal = 0;
    uint32_t PredictorKind = 0;
    // PhotoCD
    bool IsOverview = false;
    uint8_t Rotation = 0;
    uint16_t SubImageCount = 0;
    // GIF, RLA, Photoshop, PNG
    bool HasLocalPalette = false;
    bool BottomUpRows = false;
    uint8_t ChannelCount = 0;
    uint8_t RowFilterMode = 0;
};

// Messages shared by every reader; %s is the reader's format name.
namespace readermsg {
inline constexpr const char* InvalidFormat = "Cannot load image. Invalid or unexpected %s image format.";
inline constexpr const char* InvalidColorFormat = "Invalid color format in %s file.";
inline constexpr const char* StreamReadIn = "Stream read error in %s file.";
inline constexpr const char* NotSupported = "Cannot load image. %s not supported for %s files.";
inline constexpr const char* CompressionScheme = "The compression scheme is";
inline constexpr const char* Preparing = "Preparing...";
inline constexpr const char* Transfering = "Transfering...";
inline constexpr const char* LoadingData = "Loading data...";
inline constexpr const char* Upsampling = "Upsampling...";
}  // namespace readermsg

class TRasterGraphic : public TBitmap {
    MINIARO_GRAPHIC_CLASS()
public:
    TRasterGraphic();
    ~TRasterGraphic() override;

    // Content tests; the loading path never calls them (the registry picks
    // the reader by extension). CanLoadFile opens the file and asks
    // CanLoadStream, which is false here and restores the stream position.
    bool CanLoadFile(const std::string& path);
    virtual bool CanLoadStream(TStream& stream);

    // Parses the header at the stream's position. The base clears
    // Properties and returns false.
    virtual bool ReadProperties(TStream& stream, uint32_t imageIndex);

    // Copies the properties too when the source is a reader.
    void CopyPicture(const TGraphic* source) override;
    void LoadFromStream(TStream& stream) override;
    void SaveToStream(TStream& stream) override;

    // The name in the reader's messages ("TIF/TIFF", "EPS", ...).
    virtual const char* FormatName() const { return "raster"; }

    TColorManager Converter;
    TImageProperties Properties;
    int64_t StartPosition = 0;
    TStream* SourceStream = nullptr;
    TRect ProgressArea;

protected:
    // Empties the picture and remembers where the image starts.
    void BeginLoad(TStream& stream);
    // Forms the bitmap of Properties' size with zeroed pixels, in the
    // target encoding the converter names (or the one given). A zero size
    // leaves it empty.
    void AllocateImage(const TPalette& palette, bool topDown = false, TPixelEncoding encoding = peDevice);
    // Converts one row of source bytes into scan line y (0 = top). Bytes
    // missing from a short row count as zeros.
    void ConvertRow(uint32_t y, const uint8_t* source, size_t sourceBytes, uint8_t mask = 0xFF);

    void ProgressStart(const char* message);
    void ProgressRow(uint32_t row);
    void ProgressEnd();

    [[noreturn]] void RaiseFormatError() const;

private:
    std::vector<uint8_t> rowPad_;
};

// Helpers shared by the readers.
void SwapWords(void* data, size_t count);
void SwapLongs(void* data, size_t count);
uint32_t SwapLong(uint32_t value);
// Adds to every byte the byte samples positions before it, over a row of
// pixels pixels of 8-bit samples (samples 1, 3 or 4).
void UndoDifferencing(uint8_t* row, uint32_t pixels, unsigned samples);
[[noreturn]] void RaiseReaderError(const std::string& message);
[[noreturn]] void RaiseReaderError(const char* fmt, const char* arg);
[[noreturn]] void RaiseReaderError(const char* fmt, const char* arg1, const char* arg2);
