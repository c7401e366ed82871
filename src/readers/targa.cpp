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

const TFormatDescriptor kTargaFormat = {&TTargaGraphic::StaticClass, kTargaRecords, nullptr, kTargaMime, true};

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
        p.Scheme = (h.ImageType == 3 || h.ImageType == 11) ? psGray : psIndexed;
        p.SampleBits = 8;
        p.SampleCount = 1;
        break;
    case 15:
    case 16:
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

void TTargaGraphic::LoadFromStream(TStream& stream)
{
    BeginLoad(stream);
    ReadProperties(stream, 0);
    stream.SetPosition(StartPosition);
    ProgressStart(readermsg::Preparing);

    TTargaHeader h = ReadHeader(stream);
    const bool topDown = h.Descriptor & 0x20;
    stream.Seek(h.IDLength, TSeekOrigin::Current);

    // Pixels are stored as the bitmap keeps them; the converter only names
    // the encoding and builds palettes.
    Converter.SetConversion(Properties.Scheme, Properties.SampleBits, Properties.SampleCount, psBGR,
                            Properties.SampleBits, Properties.SampleCount);

    const bool grey = h.ImageType == 3 || h.ImageType == 11;
    TPalette palette;
    if (h.ColorMapType == 1 || grey) {
        if (h.ColorMapType == 1) {
            size_t entryBytes = ColorMapEntryBytes(h.ColorMapEntrySize);
            std::vector<uint8_t> map = ReadBlock(stream, uint64_t(h.ColorMapCount) * entryBytes);
            // A colour map stored with a grey image is skipped.
            if (!grey) {
                const uint32_t count = h.ColorMapCount;
                switch (h.ColorMapEntrySize) {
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
    }

    const size_t pixelBytes = BytesPerPixel(h.PixelSize);
    const uint64_t pixels = uint64_t(h.Width) * h.Height;
    const bool plain = h.ImageType >= 1 && h.ImageType <= 3;
    const bool rle = h.ImageType >= 9 && h.ImageType <= 11;
    // Check the data present before forming the bitmap: plain rows must all
    // be there; run-length data must at least be able to cover every pixel
    // (a packet of 1 + pixel size bytes gives at most 128 pixels).
    if (pixelBytes && pixels) {
        // Other image types hold no pixels the reader loads; their rows stay
        // zero, but the data must still be as long as plain rows would be.
        RequireBytes(stream, rle ? (pixels + 127) / 128 * (1 + pixelBytes) : pixels * pixelBytes);
    }
    AllocateImage(palette, false);

    ProgressStart(readermsg::Transfering);
    const uint32_t height = h.Height;
    const size_t rowBytes = size_t(h.Width) * pixelBytes;
    if (!Empty() && pixelBytes) {
        if (plain) {
            for (uint32_t y = 0; y < height; ++y) {
                uint32_t line = topDown ? y : height - 1 - y;
                stream.ReadBuffer(RowData(int(line)), rowBytes);
                ProgressRow(y + 1);
            }
        } else if (rle) {
            TTargaRLEDecoder decoder(h.PixelSize);
            std::vector<uint8_t> buffer(2 * rowBytes);
            for (uint32_t y = 0; y < height; ++y) {
                uint32_t line = topDown ? y : height - 1 - y;
                size_t got = stream.Read(buffer.data(), buffer.size());
                if (got == 0) break;  // the remaining rows stay zero
                const uint8_t* src = buffer.data();
                uint8_t* dst = RowData(int(line));
                decoder.Unpack(src, dst, int32_t(got), int32_t(h.Width));
                size_t used = size_t(src - buffer.data());
                stream.Seek(-int64_t(got - used), TSeekOrigin::Current);
                ProgressRow(y + 1);
            }
        }
    }
    ProgressEnd();
    Changed();
}
