/*
 * The shared base of the raster readers. A reader calls BeginLoad to record where the stream
 * started, fills Properties in ReadProperties, then allocates the bitmap with AllocateImage and
 * fills it with ConvertRow, reporting progress row by row. CheckImageSize and RequireBytes refuse
 * sizes the budget or the stream cannot hold before anything is allocated or read. The free
 * helpers peek at headers, zero-pad short reads, swap byte order, undo horizontal differencing and
 * raise reader errors, and one shared handler receives warnings.
 */
#include "readers/rastergraphic.h"

#include <cstring>

#include "base/streams.h"

MINIARO_DEFINE_GRAPHIC_CLASS(TRasterGraphic, TBitmap)

TRasterGraphic::TRasterGraphic() = default;
TRasterGraphic::~TRasterGraphic() = default;

bool TRasterGraphic::CanLoadFile(const std::string& path)
{
    TFileStream stream(path, TFileStream::fmOpenRead);
    return CanLoadStream(stream);
}

bool TRasterGraphic::CanLoadStream(TStream&)
{
    return false;
}

bool TRasterGraphic::ReadProperties(TStream&, uint32_t)
{
    // Clears what an earlier image left, so a reader starts from defaults with a gamma of 1;
    // returning false means this base finds no format.
    Properties = TImageProperties {};
    Properties.FileGammaValue = 1.0f;
    return false;
}

void TRasterGraphic::CopyPicture(const TGraphic* source)
{
    if (source && source->InheritsFrom(TRasterGraphic::StaticClass()))
        Properties = static_cast<const TRasterGraphic*>(source)->Properties;
    TBitmap::CopyPicture(source);
}

void TRasterGraphic::LoadFromStream(TStream& stream)
{
    BeginLoad(stream);
    // The base load only checks properties; format readers replace this to read pixels.
    if (!ReadProperties(stream, 0)) RaiseFormatError();
}

void TRasterGraphic::SaveToStream(TStream&) { }

void TRasterGraphic::BeginLoad(TStream& stream)
{
    TBitmap::CopyPicture(nullptr);
    // Lets a reader return to the header after ReadProperties has read past it, as the PSP reader
    // does before walking its blocks.
    StartPosition = stream.Position();
    SourceStream = &stream;
}

void TRasterGraphic::AllocateImage(const TPalette& palette, bool topDown, TPixelEncoding encoding)
{
    uint32_t w = Properties.PixelWidth, h = Properties.PixelHeight;
    // Allocate takes int sizes, so anything larger is refused rather than truncated.
    if (w > uint32_t(INT32_MAX) || h > uint32_t(INT32_MAX)) throw EOutOfResources(msg::OutOfResources);
    TPixelEncoding enc = encoding == peDevice ? Converter.PixelEncodingFor(1) : encoding;
    if (enc == peCustom || enc == peDevice) throw EInvalidGraphic(msg::InvalidPixelFormat);
    Allocate(int(w), int(h), enc, palette, topDown);
    // Covers the first row; each ProgressRow call moves it down one row.
    ProgressArea = TRect {0, 0, int(w), 1};
}

void TRasterGraphic::ConvertRow(uint32_t y, const uint8_t* source, size_t sourceBytes, uint8_t mask)
{
    uint32_t w = uint32_t(Width());
    uint8_t* line = RowData(int(y));
    // A conversion the converter has no routine for raises its own error.
    Converter.TransformRow(source, line, 0);
    // The converter must neither write past this row nor read past the data.
    if (Converter.TargetRowBytes(w) > Stride()) RaiseReaderError(readermsg::InvalidColorFormat, FormatName());
    size_t need = Converter.SourceRowBytes(w);
    // A source shorter than the converter reads is copied into a zeroed buffer: if a row needs 30
    // bytes and 20 are given, the last 10 read as zero.
    if (sourceBytes < need) {
        rowPad_.assign(need, 0);
        if (sourceBytes) std::memcpy(rowPad_.data(), source, sourceBytes);
        source = rowPad_.data();
    }
    Converter.TransformRow(source, line, w, mask);
}

void TRasterGraphic::CheckImageSize(uint64_t width, uint64_t height, unsigned bitsPerPixel)
{
    // Zero sizes need no memory, so they pass.
    if (width == 0 || height == 0) return;
    if (width > uint64_t(INT32_MAX) || height > uint64_t(INT32_MAX)) throw EOutOfResources(msg::OutOfResources);
    // Rows padded to 4 bytes, as the bitmap stores them.
    uint64_t stride = (width * (bitsPerPixel ? bitsPerPixel : 1) + 31) / 32 * 4;
    // Compared by division so stride times height cannot overflow; width 1000 at 24 bits gives
    // (24000 + 31) / 32 * 4 = 3000 bytes a row.
    if (stride > PixelBudget() / height) throw EOutOfResources(msg::OutOfResources);
}

void TRasterGraphic::RequireBytes(TStream& stream, uint64_t bytes)
{
    int64_t remaining = stream.Remaining();
    // A negative remaining count fails as well.
    if (remaining < 0 || uint64_t(remaining) < bytes) throw EReadError(msg::StreamRead);
}

std::vector<uint8_t> TRasterGraphic::ReadBlock(TStream& stream, uint64_t count)
{
    RequireBytes(stream, count);
    std::vector<uint8_t> block(static_cast<size_t>(count));
    stream.ReadBuffer(block.data(), block.size());
    return block;
}

void TRasterGraphic::ProgressStart(const char* message)
{
    Progress(psStarting, 0, message);
}

void TRasterGraphic::ProgressRow(uint32_t row)
{
    uint32_t h = Properties.PixelHeight ? Properties.PixelHeight : 1;
    // Percent of rows done; a zero height counts as 1 so nothing divides by zero.
    Progress(psRunning, int(uint64_t(row) * 100 / h), "");
    ProgressArea.Top += 1;
    ProgressArea.Bottom += 1;
}

void TRasterGraphic::ProgressEnd()
{
    Progress(psEnding, 0, "");
}

void TRasterGraphic::RaiseFormatError() const
{
    RaiseReaderError(readermsg::InvalidFormat, FormatName());
}

// ------------------------------------------------------------ helpers

namespace {
TReaderWarningHandler& WarningHandler()
{
    static TReaderWarningHandler handler;
    return handler;
}
}  // namespace

void SetReaderWarningHandler(TReaderWarningHandler handler)
{
    WarningHandler() = std::move(handler);
}

void ReaderWarning(const std::string& caption, const std::string& text)
{
    if (const TReaderWarningHandler& h = WarningHandler()) h(caption, text);
}

bool PeekHeader(TStream& stream, void* buffer, size_t size, int64_t moreThan)
{
    int64_t pos = stream.Position();
    // Reads only when more than moreThan bytes remain, and restores the position either way; the
    // PSP test passes its 36-byte header size, so a file of exactly 36 bytes is refused.
    bool ok = stream.Remaining() > moreThan && stream.Read(buffer, size) == size;
    stream.SetPosition(pos);
    return ok;
}

size_t ReadAvailable(TStream& stream, void* buffer, size_t count)
{
    size_t got = 0;
    auto* p = static_cast<uint8_t*>(buffer);
    while (got < count) {
        size_t n = stream.Read(p + got, count - got);
        if (n == 0) break;
        got += n;
    }
    // The unread tail is zeroed so callers may parse the buffer; the returned count says how much
    // is real, and the PSP block reader takes 0 as the stream's end.
    if (got < count) std::memset(p + got, 0, count - got);
    return got;
}

void SwapWords(void* data, size_t count)
{
    auto* p = static_cast<uint8_t*>(data);
    for (size_t i = 0; i < count; ++i, p += 2) std::swap(p[0], p[1]);
}

void SwapLongs(void* data, size_t count)
{
    auto* p = static_cast<uint8_t*>(data);
    for (size_t i = 0; i < count; ++i, p += 4) {
        std::swap(p[0], p[3]);
        std::swap(p[1], p[2]);
    }
}

uint32_t SwapLong(uint32_t v)
{
    // Reverses the four bytes: 0x11223344 becomes 0x44332211.
    return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24);
}

void UndoDifferencing(uint8_t* row, uint32_t pixels, unsigned samples)
{
    // Each sample adds the same sample of the pixel before, wrapping at 256: a one-sample row 10,
    // 5, 250 becomes 10, 15, 9.
    if (pixels < 2 || samples == 0) return;
    size_t total = size_t(pixels) * samples;
    switch (samples) {
    case 1:
        for (size_t i = 1; i < total; ++i) row[i] = uint8_t(row[i] + row[i - 1]);
        break;
    case 3:
        for (size_t i = 3; i < total; i += 3) {
            row[i] = uint8_t(row[i] + row[i - 3]);
            row[i + 1] = uint8_t(row[i + 1] + row[i - 2]);
            row[i + 2] = uint8_t(row[i + 2] + row[i - 1]);
        }
        break;
    default:
        for (size_t i = samples; i < total; ++i) row[i] = uint8_t(row[i] + row[i - samples]);
        break;
    }
}

void RaiseReaderError(const std::string& message)
{
    throw EInvalidGraphic(message);
}

void RaiseReaderError(const char* fmt, const char* arg)
{
    throw EInvalidGraphic(Format(fmt, arg));
}

void RaiseReaderError(const char* fmt, const char* arg1, const char* arg2)
{
    throw EInvalidGraphic(Format(fmt, arg1, arg2));
}
