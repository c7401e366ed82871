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
#include <functional>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "picture/bitmap.h"
#include "picture/format.h"
#include "readers/color/colormanager.h"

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

// Header data shared by every reader; each fills what its format has. What
// only one format knows (TIFF's strip layout, Photoshop's channel count,
// PhotoCD's rotation) lives in that reader's own state.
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

    // Content tests. The registry picks a file's reader by its extension;
    // when that reader fails, the thumbnailer asks the formats' content
    // tests (ClassForContent), which call CanLoadStream for most readers
    // (ReaderCanLoad below). CanLoadFile opens the file and asks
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

    // Header guards, called once the header is parsed and before anything
    // is allocated from it. CheckImageSize raises "Out of system resources"
    // when a picture of that size and depth would be above the pixel budget
    // (zero sizes pass: they give an empty picture). RequireBytes raises the
    // stream's read error when fewer than bytes remain after the position.
    static void CheckImageSize(uint64_t width, uint64_t height, unsigned bitsPerPixel);
    static void RequireBytes(TStream& stream, uint64_t bytes);
    // Reads count bytes into a new buffer, after RequireBytes.
    static std::vector<uint8_t> ReadBlock(TStream& stream, uint64_t count);

    void ProgressStart(const char* message);
    void ProgressRow(uint32_t row);
    void ProgressEnd();

    [[noreturn]] void RaiseFormatError() const;

private:
    std::vector<uint8_t> rowPad_;
};

// Warnings: damage a reader reads past without giving up (a JPEG strip
// cut short, ...). They never abort a load. They go to the handler the
// application installs (which shows them in a message box); without one
// they are dropped.
using TReaderWarningHandler = std::function<void(const std::string& caption, const std::string& text)>;
void SetReaderWarningHandler(TReaderWarningHandler handler);
void ReaderWarning(const std::string& caption, const std::string& text);

// Helpers shared by the readers.

// A format descriptor's content test (picture/format.h) that asks the
// reader's own CanLoadStream.
template <class T> bool ReaderCanLoad(TStream& stream)
{
    T reader;
    return reader.CanLoadStream(stream);
}

// For CanLoadStream: reads size bytes at the stream's position into buffer
// and puts the position back. False when no more than moreThan bytes remain
// or fewer than size bytes could be read.
bool PeekHeader(TStream& stream, void* buffer, size_t size, int64_t moreThan);
// Reads up to count bytes into buffer and zero-fills what the stream does
// not hold; returns the bytes read. For rows of a truncated file.
size_t ReadAvailable(TStream& stream, void* buffer, size_t count);

void SwapWords(void* data, size_t count);
void SwapLongs(void* data, size_t count);
uint32_t SwapLong(uint32_t value);
// Adds to every byte the byte samples positions before it, over a row of
// pixels pixels of 8-bit samples (samples 1, 3 or 4).
void UndoDifferencing(uint8_t* row, uint32_t pixels, unsigned samples);
[[noreturn]] void RaiseReaderError(const std::string& message);
[[noreturn]] void RaiseReaderError(const char* fmt, const char* arg);
[[noreturn]] void RaiseReaderError(const char* fmt, const char* arg1, const char* arg2);
