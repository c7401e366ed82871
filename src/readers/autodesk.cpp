/*
 * Reads Autodesk cel and picture files: a 32-byte little-endian header, then a 768-byte palette of
 * 6-bit components, then one byte per pixel, row after row. CanLoadStream looks at the header and
 * accepts only the magic together with 8 bits and no compression. LoadFromStream calls
 * ReadProperties, which consumes header bytes, so it then rewinds to StartPosition and reads the
 * header a second time before the palette. The palette is widened to 8 bits and goes through the
 * colour converter, and the rows are then copied straight into the image.
 */
#include "readers/autodesk.h"

#include <cstring>
#include <vector>

#include "base/byteorder.h"
#include "base/streams.h"

MINIARO_DEFINE_GRAPHIC_CLASS(TAutodeskGraphic, TRasterGraphic)

// The format: extensions, content test, MIME types (picture/format.h).
namespace {
const TFormatRecord kAutodeskRecords[] = {
    {40, TFormatStage::Reader, "cel", "", "Autodesk images"},
    {41, TFormatStage::Reader, "pic", "", "Autodesk images"},
};
const char* const kAutodeskMime[] = {"image/x-autodesk-cel"};
}  // namespace

const TFormatDescriptor kAutodeskFormat = {&TAutodeskGraphic::StaticClass, kAutodeskRecords, nullptr, kAutodeskMime,
                                           true};

namespace {

// The first two header bytes, read little-endian.
constexpr uint16_t kMagic = 0x9119;
constexpr size_t kHeaderSize = 32;
// The palette sits right after the header: 256 entries of 3 bytes each, which is 768 bytes.
constexpr size_t kPaletteSize = 256 * 3;

struct TAutodeskHeader {
    uint16_t Magic = 0;
    uint16_t Width = 0;
    uint16_t Height = 0;
    uint16_t XOffset = 0;
    uint16_t YOffset = 0;
    uint8_t BitsPerPixel = 0;
    uint8_t Compression = 0;
    uint32_t ImageSize = 0;
    // 16 reserved bytes follow.
};

// The buffer must hold at least 16 bytes. Bytes 16 to 31 are never read.
TAutodeskHeader ParseHeader(const uint8_t* b)
{
    TAutodeskHeader h;
    h.Magic = LoadU16LE(b);
    h.Width = LoadU16LE(b + 2);
    h.Height = LoadU16LE(b + 4);
    h.XOffset = LoadU16LE(b + 6);
    h.YOffset = LoadU16LE(b + 8);
    h.BitsPerPixel = b[10];
    h.Compression = b[11];
    h.ImageSize = LoadU32LE(b + 12);
    return h;
}

// Consumes all 32 header bytes, which leaves the stream at the start of the palette.
TAutodeskHeader ReadHeader(TStream& stream)
{
    uint8_t b[kHeaderSize];
    stream.ReadBuffer(b, sizeof b);
    return ParseHeader(b);
}

}  // namespace

bool TAutodeskGraphic::CanLoadStream(TStream& stream)
{
    uint8_t b[kHeaderSize];
    if (!PeekHeader(stream, b, sizeof b, int64_t(kHeaderSize))) return false;
    TAutodeskHeader h = ParseHeader(b);
    // This is stricter than ReadProperties: a file with the right magic but another depth or
    // compression is rejected here.
    return h.Magic == kMagic && h.BitsPerPixel == 8 && h.Compression == 0;
}

// Only the magic decides; the depth and compression fields are not looked
// at: every file is read as 8-bit plain pixels.
bool TAutodeskGraphic::ReadProperties(TStream& stream, uint32_t imageIndex)
{
    TRasterGraphic::ReadProperties(stream, imageIndex);
    uint8_t b[kHeaderSize];
    // Reading the magic first lets a foreign file fail before the other 30 bytes are read.
    stream.ReadBuffer(b, 2);
    if (LoadU16LE(b) != kMagic) return false;
    stream.ReadBuffer(b + 2, sizeof b - 2);
    TAutodeskHeader h = ParseHeader(b);
    TImageProperties& p = Properties;
    p.Scheme = psIndexed;
    p.PixelWidth = h.Width;
    p.PixelHeight = h.Height;
    p.SampleBits = 8;
    p.SampleCount = 1;
    p.PixelBits = 8;
    p.Packing = ckNone;
    return true;
}

void TAutodeskGraphic::LoadFromStream(TStream& stream)
{
    BeginLoad(stream);
    if (!ReadProperties(stream, 0)) RaiseFormatError();
    // ReadProperties moved the stream past the header, so the stream goes back before the header
    // is read again.
    stream.SetPosition(StartPosition);
    ProgressStart(readermsg::Transfering);

    TAutodeskHeader h = ReadHeader(stream);
    // The palette's components run 0..63; four times that spans 0..255.
    std::vector<uint8_t> map = ReadBlock(stream, kPaletteSize);
    // The cast keeps only 8 bits. For example, 63 becomes 252, but 64 shifted left by two is 256
    // and wraps to 0.
    for (uint8_t& c : map) c = uint8_t(c << 2);

    CheckImageSize(h.Width, h.Height, 8);
    // Indexed 8-bit to indexed 8-bit: pixel bytes stay palette indexes without any change.
    Converter.SetConversion(psIndexed, 8, 1, psIndexed, 8, 1);
    AllocateImage(Converter.BuildColorPalette(map.data(), plTriple8, 256, false), true);
    // Frees the palette bytes before the rows are read.
    map = {};

    // Rows, top first, straight into the scan lines. Where the data stop,
    // the rest of the picture stays zero.
    for (uint32_t y = 0; y < h.Height && !Empty(); ++y) {
        // Reads up to Width bytes for row y. A short read ends the loop once progress has been
        // reported.
        size_t got = ReadAvailable(stream, RowData(int(y)), h.Width);
        ProgressRow(y + 1);
        if (got < h.Width) break;
    }
    ProgressEnd();
    Changed();
}
