#include "readers/targa.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/byteorder.h"
#include "base/streams.h"
#include "readers/decoders/compression.h"

MINIARO_DEFINE_GRAPHIC_CLASS(TTargaGraphic, TRasterGraphic)

// The format: extensions, content test, MIME types (picture/format.h).
namespace {
const TFormatRecord kTargaRecords[] = {
    {17, TFormatStage::Reader, "win", "", "Truevision images"},
    {18, TFormatStage::Reader, "vst", ""},
    {19, TFormatStage::Reader, "vda", ""},
    {20, TFormatStage::Reader, "tga", ""},
    {21, TFormatStage::Reader, "icb", ""},
};
const char* const kTargaMime[] = {"image/x-tga"};
}  // namespace

// Not offered to the file managers: the desktop's own gdk-pixbuf thumbnailer
// reads these files already.
const TFormatDescriptor kTargaFormat = {&TTargaGraphic::StaticClass, kTargaRecords, nullptr, kTargaMime, false};

namespace {

struct TTargaHeader {
    uint8_t IDLength = 0;
    uint8_t ColorMapType = 0;
    uint8_t ImageType = 0;
    uint16_t ColorMapStart = 0;
    uint16_t ColorMapCount = 0;
    uint8_t ColorMapEntrySize = 0;
    uint16_t Width = 0;
    uint16_t Height = 0;
    uint8_t PixelSize = 0;
    uint8_t Descriptor = 0;
};

TTargaHeader ParseHeader(const uint8_t* b)
{
    TTargaHeader h;
    h.IDLength = b[0];
    h.ColorMapType = b[1];
    h.ImageType = b[2];
    h.ColorMapStart = LoadU16LE(b + 3);
    h.ColorMapCount = LoadU16LE(b + 5);
    h.ColorMapEntrySize = b[7];
    h.Width = LoadU16LE(b + 12);
    h.Height = LoadU16LE(b + 14);
    h.PixelSize = b[16];
    h.Descriptor = b[17];
    return h;
}

TTargaHeader ReadHeader(TStream& stream)
{
    uint8_t b[18];
    stream.ReadBuffer(b, sizeof b);
    return ParseHeader(b);
}

size_t BytesPerPixel(unsigned bits)
{
    switch (bits) {
    case 8: return 1;
    case 15:
    case 16: return 2;
    case 24: return 3;
    case 32: return 4;
    default: return 0;
    }
}

bool IsGrey(uint8_t imageType)
{
    return imageType == 3 || imageType == 11;
}

// Reverses the order of the pixels of a row stored right to left.
void MirrorRow(uint8_t* row, size_t width, size_t pixelBytes)
{
    if (width < 2) return;
    if (pixelBytes == 1) {
        std::reverse(row, row + width);
        return;
    }
    uint8_t* a = row;
    uint8_t* b = row + (width - 1) * pixelBytes;
    for (; a < b; a += pixelBytes, b -= pixelBytes) std::swap_ranges(a, a + pixelBytes, b);
}

// Packed bytes of run-length rows, read from the stream in chunks; packets
// run on from one row into the next, and from one chunk into the next.
class TPacketInput {
public:
    explicit TPacketInput(TStream& stream) : stream_(stream), buffer_(kChunkSize) { }

    // Makes at least want bytes available, unless the stream ends first.
    void Fill(size_t want)
    {
        if (end_ - pos_ >= want || ended_) return;
        std::memmove(buffer_.data(), buffer_.data() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
        while (end_ < want && !ended_) {
            size_t got = stream_.Read(buffer_.data() + end_, buffer_.size() - end_);
            if (got == 0) ended_ = true;
            end_ += got;
        }
    }
    const uint8_t* Data() const { return buffer_.data() + pos_; }
    const uint8_t* End() const { return buffer_.data() + end_; }
    void Consume(const uint8_t* upTo) { pos_ = size_t(upTo - buffer_.data()); }

private:
    static constexpr size_t kChunkSize = 64 * 1024;
    TStream& stream_;
    std::vector<uint8_t> buffer_;
    size_t pos_ = 0, end_ = 0;
    bool ended_ = false;
};

size_t ColorMapEntryBytes(unsigned bits)
{
    switch (bits) {
    case 15:
    case 16: return 2;
    case 24: return 3;
    case 32: return 4;
    default: return (bits + 7) / 8;
    }
}

}  // namespace

bool TTargaGraphic::CanLoadStream(TStream& stream)
{
    uint8_t b[18];
    if (!PeekHeader(stream, b, sizeof b, 18)) return false;
    TTargaHeader h = ParseHeader(b);
    bool type = h.ImageType <= 3 || (h.ImageType >= 9 && h.ImageType <= 11);
    bool mapType = h.ColorMapType <= 1;
    bool entry = h.ColorMapEntrySize == 15 || h.ColorMapEntrySize == 16 || h.ColorMapEntrySize == 24 ||
        h.ColorMapEntrySize == 32;
    bool depth = BytesPerPixel(h.PixelSize) != 0;
    return type && mapType && entry && depth;
}

bool TTargaGraphic::ReadProperties(TStream& stream, uint32_t imageIndex)
{
    TRasterGraphic::ReadProperties(stream, imageIndex);
    TTargaHeader h = ReadHeader(stream);
    TImageProperties& p = Properties;
    switch (h.PixelSize) {
    case 8:
        p.Scheme = IsGrey(h.ImageType) ? psGray : psIndexed;
        p.SampleBits = 8;
        p.SampleCount = 1;
        break;
    case 16:
        if (IsGrey(h.ImageType)) {
            // Grey images of 16 bits hold a grey byte and an alpha byte.
            p.Scheme = psGrayAlpha;
            p.SampleBits = 8;
            p.SampleCount = 2;
            break;
        }
        [[fallthrough]];
    case 15:
        p.Scheme = psRGB;
        p.SampleBits = 5;
        p.SampleCount = 3;
        break;
    case 24:
        p.Scheme = psRGB;
        p.SampleBits = 8;
        p.SampleCount = 3;
        break;
    case 32:
        p.Scheme = psRGBA;
        p.SampleBits = 8;
        p.SampleCount = 4;
        break;
    default: break;
    }
    p.PixelWidth = h.Width;
    p.PixelHeight = h.Height;
    p.PixelBits = uint8_t(p.SampleBits * p.SampleCount);
    p.Packing = (h.ImageType >= 9 && h.ImageType <= 11) ? ckRLE : ckNone;
    return true;
}

struct TTargaGraphic::TRowLayout {
    uint32_t Width = 0;
    uint32_t Height = 0;
    unsigned Depth = 0;  // bits per stored pixel
    size_t PixelBytes = 0;  // bytes per stored pixel
    bool TopDown = false;  // descriptor bit 5: the first stored row is the top one
    bool RightToLeft = false;  // descriptor bit 4: each row runs from the right
    bool GreyAlpha = false;  // 16-bit grey: grey and alpha, drawn over white
    size_t RowBytes() const { return size_t(Width) * PixelBytes; }
};

void TTargaGraphic::LoadFromStream(TStream& stream)
{
    BeginLoad(stream);
    ReadProperties(stream, 0);
    stream.SetPosition(StartPosition);
    ProgressStart(readermsg::Preparing);

    TTargaHeader h = ReadHeader(stream);
    stream.Seek(h.IDLength, TSeekOrigin::Current);

    // Pixels are stored as the bitmap keeps them; the converter only names
    // the encoding and builds palettes. Grey and alpha pixels become grey
    // levels once drawn over white.
    const bool greyAlpha = Properties.Scheme == psGrayAlpha;
    if (greyAlpha)
        Converter.SetConversion(psGrayAlpha, 8, 2, psGray, 8, 1);
    else
        Converter.SetConversion(Properties.Scheme, Properties.SampleBits, Properties.SampleCount, psBGR,
                                Properties.SampleBits, Properties.SampleCount);
    const bool grey = IsGrey(h.ImageType);
    TPalette palette = ReadPalette(stream, h.ColorMapType, h.ColorMapCount, h.ColorMapEntrySize, grey);

    TRowLayout layout;
    layout.Width = h.Width;
    layout.Height = h.Height;
    layout.Depth = h.PixelSize;
    layout.PixelBytes = BytesPerPixel(h.PixelSize);
    layout.TopDown = h.Descriptor & 0x20;
    layout.RightToLeft = h.Descriptor & 0x10;
    layout.GreyAlpha = greyAlpha;
    const uint64_t pixels = uint64_t(h.Width) * h.Height;
    const bool plain = h.ImageType >= 1 && h.ImageType <= 3;
    const bool rle = h.ImageType >= 9 && h.ImageType <= 11;
    // Check the data present before forming the bitmap: plain rows must all
    // be there; run-length data must at least be able to cover every pixel
    // (a packet of 1 + pixel size bytes gives at most 128 pixels).
    if (layout.PixelBytes && pixels) {
        // Other image types hold no pixels the reader loads; their rows stay
        // zero, but the data must still be as long as plain rows would be.
        const uint64_t bytes = layout.PixelBytes;
        RequireBytes(stream, rle ? (pixels + 127) / 128 * (1 + bytes) : pixels * bytes);
    }
    AllocateImage(palette, false);

    ProgressStart(readermsg::Transfering);
    if (!Empty() && layout.PixelBytes) {
        if (plain)
            ReadPlainRows(stream, layout);
        else if (rle)
            ReadRunLengthRows(stream, layout);
    }
    ProgressEnd();
    Changed();
}

// Reads the colour map when there is one, and gives the palette: the map's
// colours, or grey levels for a grey image (whose colour map is skipped).
TPalette TTargaGraphic::ReadPalette(TStream& stream, uint8_t mapType, uint16_t mapCount, uint8_t entryBits, bool grey)
{
    TPalette palette;
    if (mapType == 1) {
        std::vector<uint8_t> map = ReadBlock(stream, uint64_t(mapCount) * ColorMapEntryBytes(entryBits));
        if (!grey) {
            const uint32_t count = mapCount;
            switch (entryBits) {
            case 24: palette = Converter.BuildColorPalette(map.data(), plTriple8, count, true); break;
            case 32: palette = Converter.BuildColorPalette(map.data(), plQuad8, count, true); break;
            case 15:
            case 16:
                palette.resize(std::min<uint32_t>(count, 256));
                for (size_t i = 0; i < palette.size(); ++i) {
                    uint16_t w = LoadU16LE(&map[2 * i]);
                    palette[i].Red = uint8_t((w & 0x7C00) >> 7);
                    palette[i].Green = uint8_t((w & 0x03E0) >> 2);
                    palette[i].Blue = uint8_t((w & 0x1F) << 3);
                }
                break;
            default: break;
            }
        }
    }
    if (grey) palette = Converter.BuildGrayPalette(false);
    return palette;
}

void TTargaGraphic::ReadPlainRows(TStream& stream, const TRowLayout& layout)
{
    std::vector<uint8_t> staging(layout.GreyAlpha ? layout.RowBytes() : 0);
    for (uint32_t y = 0; y < layout.Height; ++y) {
        uint8_t* row = layout.GreyAlpha ? staging.data() : RowData(int(layout.TopDown ? y : layout.Height - 1 - y));
        stream.ReadBuffer(row, layout.RowBytes());
        FinishRow(layout, y, row);
    }
}

// Run-length rows: a packet may end inside a row and carry on into the next
// one. Data that end early leave the rest of the picture zero.
void TTargaGraphic::ReadRunLengthRows(TStream& stream, const TRowLayout& layout)
{
    TTargaRLEDecoder decoder(layout.Depth);
    TPacketInput input(stream);
    std::vector<uint8_t> staging(layout.GreyAlpha ? layout.RowBytes() : 0);
    bool ended = false;
    for (uint32_t y = 0; y < layout.Height && !ended; ++y) {
        uint8_t* row = layout.GreyAlpha ? staging.data() : RowData(int(layout.TopDown ? y : layout.Height - 1 - y));
        size_t done = 0;
        while (done < layout.Width) {
            // Enough for a packet header and a pixel, unless the data end.
            input.Fill(1 + layout.PixelBytes);
            const uint8_t* source = input.Data();
            const size_t n =
                decoder.UnpackContinued(source, input.End(), row + done * layout.PixelBytes, layout.Width - done);
            input.Consume(source);
            done += n;
            if (n == 0) {
                ended = true;
                break;
            }
        }
        if (done == 0) break;
        if (layout.GreyAlpha) std::memset(row + done * 2, 0, (layout.Width - done) * 2);
        FinishRow(layout, y, row);
    }
}

// Puts a decoded row into its scan line: in left-to-right order, and grey
// with alpha drawn over white.
void TTargaGraphic::FinishRow(const TRowLayout& layout, uint32_t y, uint8_t* row)
{
    if (layout.RightToLeft) MirrorRow(row, layout.Width, layout.PixelBytes);
    if (layout.GreyAlpha) {
        uint8_t* line = RowData(int(layout.TopDown ? y : layout.Height - 1 - y));
        for (uint32_t x = 0; x < layout.Width; ++x) line[x] = BlendOver(row[2 * x], 255, row[2 * x + 1]);
    }
    ProgressRow(y + 1);
}
