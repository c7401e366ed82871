#include "readers/pcx.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "base/byteorder.h"
#include "base/streams.h"
#include "readers/decoders/compression.h"

MINIARO_DEFINE_GRAPHIC_CLASS(TPCXGraphic, TRasterGraphic)

// The format: extensions, content test, MIME types (picture/format.h).
namespace {
const TFormatRecord kPCXRecords[] = {
    {26, TFormatStage::Reader, "pcx", "", "ZSoft Paintbrush images"},
    {27, TFormatStage::Reader, "pcc", ""},
    {28, TFormatStage::Reader, "scr", "Word 5.x screen capture images"},
};
const char* const kPCXMime[] = {"image/vnd.zbrush.pcx"};

// PCX's manufacturer byte with a version, encoding and bit depth PCX knows.
bool IsPCXFile(TStream& stream)
{
    uint8_t b[4];
    if (PeekBytes(stream, b, sizeof b) != sizeof b || b[0] != 10) return false;
    const bool version = b[1] == 0 || b[1] == 2 || b[1] == 3 || b[1] == 4 || b[1] == 5;
    return version && b[2] <= 1 && (b[3] == 1 || b[3] == 2 || b[3] == 4 || b[3] == 8);
}
}  // namespace

const TFormatDescriptor kPCXFormat = {&TPCXGraphic::StaticClass, kPCXRecords, IsPCXFile, kPCXMime, true};

namespace {

constexpr size_t kHeaderSize = 128;
constexpr uint8_t kManufacturerPCX = 10;
constexpr uint8_t kManufacturerSCR = 205;
// The 256-colour palette at the end of 8-bit files: a marker byte, then 256
// red-green-blue triples.
constexpr uint8_t kPaletteMarker = 12;
constexpr size_t kTrailingPaletteSize = 1 + 768;
// "Invalid color format" names the format without the screen captures.
constexpr const char* kColorFormatName = "PCX";

struct TPCXHeader {
    uint8_t Manufacturer = 0;
    uint8_t Version = 0;
    uint8_t Encoding = 0;
    uint8_t BitsPerPixel = 0;  // per plane
    uint16_t XMin = 0, YMin = 0, XMax = 0, YMax = 0;
    uint16_t HorizontalResolution = 0, VerticalResolution = 0;
    std::array<uint8_t, 48> Palette {};  // 16 red-green-blue triples
    uint8_t Planes = 0;
    uint16_t BytesPerLine = 0;  // of one plane
    uint16_t PaletteInfo = 0;  // 2: grey

    int64_t Width() const { return int64_t(XMax) - XMin + 1; }
    int64_t Height() const { return int64_t(YMax) - YMin + 1; }
};

TPCXHeader ParseHeader(const uint8_t* b)
{
    TPCXHeader h;
    h.Manufacturer = b[0];
    h.Version = b[1];
    h.Encoding = b[2];
    h.BitsPerPixel = b[3];
    h.XMin = LoadU16LE(b + 4);
    h.YMin = LoadU16LE(b + 6);
    h.XMax = LoadU16LE(b + 8);
    h.YMax = LoadU16LE(b + 10);
    h.HorizontalResolution = LoadU16LE(b + 12);
    h.VerticalResolution = LoadU16LE(b + 14);
    std::memcpy(h.Palette.data(), b + 16, h.Palette.size());
    h.Planes = b[65];
    h.BytesPerLine = LoadU16LE(b + 66);
    h.PaletteInfo = LoadU16LE(b + 68);
    return h;
}

TPCXHeader ReadHeader(TStream& stream)
{
    uint8_t b[kHeaderSize];
    stream.ReadBuffer(b, sizeof b);
    return ParseHeader(b);
}

// How the planes of a line make up the pixels.
enum class TLayout {
    Unsupported,
    Packed,  // one plane of 1, 2, 4 or 8 bits per pixel
    BitPlanes,  // 3 or 4 planes of 1 bit: bit k of a pixel's index in plane k
    ColorPlanes  // 3 or 4 planes of 8 bits: red, green, blue (and one ignored)
};

TLayout LayoutOf(const TPCXHeader& h)
{
    const unsigned bits = h.BitsPerPixel, planes = h.Planes;
    if (planes == 1 && (bits == 1 || bits == 2 || bits == 4 || bits == 8)) return TLayout::Packed;
    if ((planes == 3 || planes == 4) && bits == 1) return TLayout::BitPlanes;
    if ((planes == 3 || planes == 4) && bits == 8) return TLayout::ColorPlanes;
    return TLayout::Unsupported;
}

// For each plane byte, its eight bits spread into the low bit of eight
// 4-bit pixels, two pixels to a byte with the first in the high nibble, as
// four bytes in memory order. Plane k's table value shifted left by k puts
// its bits into bit k of every pixel.
const std::array<uint32_t, 256>& NibbleSpread()
{
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t {};
        for (unsigned b = 0; b < 256; ++b) {
            uint32_t v = 0;
            for (unsigned pixel = 0; pixel < 8; ++pixel) {
                if (!(b & (0x80u >> pixel))) continue;
                unsigned byte = pixel / 2, shift = pixel % 2 ? 0 : 4;
                v |= uint32_t(1) << (byte * 8 + shift);
            }
            t[b] = v;
        }
        return t;
    }();
    return table;
}

// Builds a row of 4-bit indices from 3 or 4 one-bit planes of a line.
void CombineBitPlanes(const uint8_t* line, size_t bytesPerLine, unsigned planes, uint32_t width, uint8_t* out)
{
    const auto& spread = NibbleSpread();
    const size_t outBytes = (size_t(width) * 4 + 7) / 8;
    const size_t groups = (size_t(width) + 7) / 8;
    for (size_t g = 0; g < groups; ++g) {
        uint32_t v = 0;
        for (unsigned k = 0; k < planes; ++k) v |= spread[line[k * bytesPerLine + g]] << k;
        uint8_t bytes[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        size_t n = std::min<size_t>(4, outBytes - g * 4);
        std::memcpy(out + g * 4, bytes, n);
    }
    // An odd width leaves the low nibble of the last byte outside the image.
    if (width % 2) out[outBytes - 1] &= 0xF0;
}

// Hands out the lines of a run-length encoded image one at a time. Packed
// data are read from the stream in chunks; the decoder unpacks the bytes of
// each line. A run that reaches past the end of a line carries over into the
// next one. Where the data stop, the rest is zero.
class TPCXLineReader {
public:
    TPCXLineReader(TStream& stream, uint64_t packedBytes) : stream_(stream), left_(packedBytes)
    {
        chunk_.resize(size_t(std::min<uint64_t>(packedBytes, kChunkSize)) + 1);
    }

    // False when the data had ended before this line: it is all zero.
    bool Next(uint8_t* line, size_t size)
    {
        const bool before = carry_ > 0 || pos_ < end_ || left_ > 0;
        size_t filled = std::min(carry_, size);
        std::memset(line, carryValue_, filled);
        carry_ -= filled;
        while (filled < size) {
            const size_t wanted = size - filled;
            const uint8_t* p = chunk_.data() + pos_;
            const uint8_t* end = chunk_.data() + end_;
            size_t produced = 0;
            // Find the packed bytes that make up the rest of the line; only
            // whole packets, so a run split between chunks waits for the next.
            while (produced < wanted && p < end) {
                if ((*p & 0xC0) == 0xC0) {
                    if (end - p < 2) break;
                    size_t n = *p & 0x3Fu;
                    if (produced + n > wanted) {
                        carry_ = produced + n - wanted;
                        carryValue_ = p[1];
                    }
                    produced += n;
                    p += 2;
                } else {
                    ++produced;
                    ++p;
                }
            }
            const size_t span = size_t(p - (chunk_.data() + pos_));
            if (span) {
                const uint8_t* source = chunk_.data() + pos_;
                uint8_t* target = line + filled;
                decoder_.Unpack(source, target, int32_t(span), int32_t(wanted));
                pos_ += span;
                filled += std::min(produced, wanted);
            }
            if (filled < size && !Refill()) {
                // The data have ended; a last run cut off after its count
                // byte can never be used, so later lines report no data.
                pos_ = end_;
                std::memset(line + filled, 0, size - filled);
                break;
            }
        }
        return before;
    }

private:
    static constexpr size_t kChunkSize = size_t(1) << 18;

    // Keeps the unused bytes, reads more behind them; false when nothing
    // more came.
    bool Refill()
    {
        size_t keep = end_ - pos_;
        std::memmove(chunk_.data(), chunk_.data() + pos_, keep);
        pos_ = 0;
        end_ = keep;
        size_t room = std::min<uint64_t>(chunk_.size() - keep, left_);
        if (room == 0) return false;
        size_t got = stream_.Read(chunk_.data() + keep, room);
        end_ += got;
        left_ = got < room ? 0 : left_ - got;
        return got > 0;
    }

    TStream& stream_;
    uint64_t left_;
    std::vector<uint8_t> chunk_;
    size_t pos_ = 0, end_ = 0;
    size_t carry_ = 0;
    uint8_t carryValue_ = 0;
    TPCXRLEDecoder decoder_;
};

}  // namespace

bool TPCXGraphic::CanLoadStream(TStream& stream)
{
    uint8_t b[kHeaderSize];
    if (!PeekHeader(stream, b, sizeof b, int64_t(kHeaderSize))) return false;
    TPCXHeader h = ParseHeader(b);
    bool manufacturer = h.Manufacturer == kManufacturerPCX || h.Manufacturer == 12;
    bool version = h.Version == 0 || h.Version == 2 || h.Version == 3 || h.Version == 5;
    bool encoding = h.Encoding <= 1;
    return manufacturer && version && encoding;
}

bool TPCXGraphic::ReadProperties(TStream& stream, uint32_t imageIndex)
{
    TRasterGraphic::ReadProperties(stream, imageIndex);
    TPCXHeader h = ReadHeader(stream);
    if (h.Manufacturer != kManufacturerPCX && h.Manufacturer != kManufacturerSCR) return false;
    TImageProperties& p = Properties;
    p.PixelWidth = uint32_t(std::max<int64_t>(h.Width(), 0));
    p.PixelHeight = uint32_t(std::max<int64_t>(h.Height(), 0));
    p.SampleCount = h.Planes;
    p.SampleBits = h.BitsPerPixel;
    p.PixelBits = uint8_t(h.Planes * h.BitsPerPixel);
    p.Scheme = unsigned(h.Planes) * h.BitsPerPixel > 8 ? psRGB : psIndexed;
    p.Packing = h.Encoding == 1 ? ckRLE : ckNone;
    p.ResolutionX = h.HorizontalResolution;
    p.ResolutionY = h.VerticalResolution;
    return true;
}

void TPCXGraphic::LoadFromStream(TStream& stream)
{
    BeginLoad(stream);
    // A file of another kind is named as such, rather than loading as an
    // empty picture the job would call too small.
    if (!ReadProperties(stream, 0)) RaiseFormatError();
    stream.SetPosition(StartPosition);
    ProgressStart(readermsg::Preparing);

    const TPCXHeader h = ReadHeader(stream);
    const int64_t streamSize = stream.Size();
    const int64_t dataStart = stream.Position();

    const TLayout layout = LayoutOf(h);
    if (layout == TLayout::Unsupported) RaiseReaderError(readermsg::InvalidColorFormat, kColorFormatName);
    if (h.Width() <= 0 || h.Height() <= 0) RaiseFormatError();
    const uint32_t width = Properties.PixelWidth, height = Properties.PixelHeight;
    // Every plane of a line must hold the pixels of a row.
    const uint64_t planeBytes = layout == TLayout::Packed ? (uint64_t(width) * h.BitsPerPixel + 7) / 8
        : layout == TLayout::BitPlanes                    ? (uint64_t(width) + 7) / 8
                                                          : width;
    if (h.BytesPerLine < planeBytes) RaiseFormatError();

    // Two-bit pixels become 4-bit indices (0, 5, 10, 15), bit planes 4-bit
    // indices, colour planes blue-green-red.
    switch (layout) {
    case TLayout::Packed:
        Converter.SetConversion(psIndexed, h.BitsPerPixel, 1, psIndexed, h.BitsPerPixel == 2 ? 4 : h.BitsPerPixel, 1);
        break;
    case TLayout::BitPlanes:
        // Written directly; 4 source bits keep the header palette unmapped.
        Converter.SetConversion(psIndexed, 4, 1, psIndexed, 4, 1);
        break;
    default: Converter.SetConversion(psRGB, 8, 3, psBGR, 8, 3); break;
    }
    const TPixelEncoding encoding = Converter.PixelEncodingFor(1);
    const unsigned bitmapBits = encoding == pe1Bit ? 1 : encoding == pe4Bit ? 4 : encoding == pe8Bit ? 8 : 24;
    CheckImageSize(width, height, bitmapBits);

    TPalette palette;
    bool trailingPalette = false;
    if (encoding != pe24Bit) {
        if (h.Version == 3 && encoding != pe1Bit) {
            palette = TBitmap::StandardPalette16();
        } else if (encoding == pe1Bit) {
            palette = Converter.BuildGrayPalette(false);
        } else if (encoding == pe4Bit) {
            palette = h.PaletteInfo == 2 ? Converter.BuildGrayPalette(false)
                                         : Converter.BuildColorPalette(h.Palette.data(), plTriple8, 16, false);
        } else {
            if (streamSize - dataStart >= int64_t(kTrailingPaletteSize)) {
                stream.SetPosition(streamSize - int64_t(kTrailingPaletteSize));
                uint8_t block[kTrailingPaletteSize];
                stream.ReadBuffer(block, sizeof block);
                if (block[0] == kPaletteMarker) {
                    palette = Converter.BuildColorPalette(block + 1, plTriple8, 256, false);
                    trailingPalette = true;
                }
                stream.SetPosition(dataStart);
            }
            // Without one, the colours an 8-bit bitmap starts with.
            if (!trailingPalette)
                palette = h.PaletteInfo == 2 ? Converter.BuildGrayPalette(false) : TBitmap::HalftonePalette();
        }
    }

    // The image data run to the end of the file, or to the trailing palette.
    const int64_t dataSize = streamSize - dataStart - (trailingPalette ? int64_t(kTrailingPaletteSize) : 0);
    if (dataSize < 0) throw EReadError(msg::StreamRead);

    AllocateImage(palette, false, encoding);
    ProgressEnd();
    ProgressStart(readermsg::Transfering);

    const size_t lineSize = size_t(h.Planes) * h.BytesPerLine;
    std::vector<uint8_t> line(lineSize);
    TPCXLineReader rle(stream, uint64_t(dataSize));
    uint64_t rawLeft = uint64_t(dataSize);
    for (uint32_t y = 0; y < height; ++y) {
        bool data;
        if (Properties.Packing == ckRLE) {
            data = rle.Next(line.data(), lineSize);
        } else {
            size_t take = size_t(std::min<uint64_t>(rawLeft, lineSize));
            data = ReadAvailable(stream, line.data(), take) > 0;
            if (take < lineSize) std::memset(line.data() + take, 0, lineSize - take);
            rawLeft = data ? rawLeft - take : 0;
        }
        // Zero lines give zero pixels in every layout, and the bitmap
        // starts zeroed: where the data end, the remaining rows are done.
        if (!data) break;
        switch (layout) {
        case TLayout::Packed: ConvertRow(y, line.data(), lineSize); break;
        case TLayout::BitPlanes: CombineBitPlanes(line.data(), h.BytesPerLine, h.Planes, width, RowData(int(y))); break;
        default: {
            const void* planes[3] = {line.data(), line.data() + h.BytesPerLine, line.data() + 2 * h.BytesPerLine};
            Converter.TransformRow(planes, 3, RowData(int(y)), width);
            break;
        }
        }
        ProgressRow(y + 1);
    }
    ProgressEnd();
    Changed();
}
