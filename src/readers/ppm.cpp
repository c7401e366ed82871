#include "readers/ppm.h"

#include <algorithm>
#include <cstring>

#include "base/byteorder.h"
#include "base/streams.h"

MINIARO_DEFINE_GRAPHIC_CLASS(TPPMGraphic, TRasterGraphic)

// The format: extensions, content test, MIME types (picture/format.h).
namespace {
const TFormatRecord kPPMRecords[] = {
    {37, TFormatStage::Reader, "ppm", "Portable pixel map images", "Portable map images"},
    {38, TFormatStage::Reader, "pgm", "Portable gray map images"},
    {39, TFormatStage::Reader, "pbm", "Portable bitmap images"},
    // netpbm's extension for any of the three, appended after the first 48 records.
    {49, TFormatStage::Reader, "pnm", "Portable anymap images"},
};
const char* const kPPMMime[] = {"image/x-portable-pixmap", "image/x-portable-graymap", "image/x-portable-bitmap",
                                "image/x-portable-anymap"};
}  // namespace

// Not offered to the file managers: the desktop's own gdk-pixbuf thumbnailer
// reads these files already.
const TFormatDescriptor kPPMFormat = {&TPPMGraphic::StaticClass, kPPMRecords, ReaderCanLoad<TPPMGraphic>, kPPMMime,
                                      false};

namespace {

// The read error names the family by its last member, whatever the variant.
constexpr const char* kReadErrorName = "PPM";

bool IsDigit(uint8_t c)
{
    return c >= '0' && c <= '9';
}

bool IsPlain(int variant)
{
    return variant >= 1 && variant <= 3;
}

// Samples of a file whose maximum is not 255 are scaled to 0..255, rounded
// to nearest. A sample above the maximum counts as the maximum. The table
// covers every value a sample of the file's width can hold.
std::vector<uint8_t> ScaleTable(uint32_t maxValue)
{
    std::vector<uint8_t> table;
    if (maxValue == 255 || maxValue == 0) return table;
    table.resize(maxValue < 256 ? 256 : 65536);
    for (uint32_t v = 0; v < table.size(); ++v)
        table[v] = v >= maxValue ? 255 : uint8_t((uint64_t(v) * 510 + maxValue) / (2 * uint64_t(maxValue)));
    return table;
}

}  // namespace

// ------------------------------------------------------------ input helpers

void TPPMGraphic::RaiseReadError()
{
    RaiseReaderError(readermsg::StreamReadIn, kReadErrorName);
}

bool TPPMGraphic::TryNextByte(TStream& stream, uint8_t& byte)
{
    if (index_ == fill_) {
        index_ = 0;
        fill_ = stream.Read(buffer_, kBufferSize);
        if (fill_ == 0) return false;
    }
    byte = buffer_[index_++];
    return true;
}

uint8_t TPPMGraphic::NextByte(TStream& stream)
{
    uint8_t c;
    if (!TryNextByte(stream, c)) RaiseReadError();
    return c;
}

// Skips the rest of a comment: up to and including a line feed or carriage
// return (the line feed of a CR LF pair is skipped as a separator later).
void TPPMGraphic::SkipLine(TStream& stream)
{
    uint8_t c;
    while (TryNextByte(stream, c))
        if (c == '\n' || c == '\r') return;
}

// A decimal number: anything before its first digit is a separator, "#"
// starting a comment to the end of its line. The byte after the last digit
// ends it and is consumed; the end of the data ends it too. Values beyond 32
// bits saturate, which the size guards then refuse.
uint32_t TPPMGraphic::ReadNumber(TStream& stream)
{
    uint8_t c = NextByte(stream);
    while (!IsDigit(c)) {
        if (c == '#') SkipLine(stream);
        c = NextByte(stream);
    }
    uint64_t value = 0;
    do {
        value = std::min<uint64_t>(value * 10 + (c - '0'), uint64_t(UINT32_MAX));
        if (!TryNextByte(stream, c)) break;
        if (c == '#') SkipLine(stream);
    } while (IsDigit(c));
    return uint32_t(value);
}

uint8_t TPPMGraphic::ReadBitmapDigit(TStream& stream)
{
    uint8_t c = NextByte(stream);
    while (!IsDigit(c)) {
        if (c == '#') SkipLine(stream);
        c = NextByte(stream);
    }
    return uint8_t((c - '0') & 1);
}

int64_t TPPMGraphic::BytesLeft(TStream& stream)
{
    return int64_t(fill_ - index_) + stream.Remaining();
}

void TPPMGraphic::ReadData(TStream& stream, uint8_t* target, size_t count)
{
    size_t buffered = std::min(count, fill_ - index_);
    std::memcpy(target, buffer_ + index_, buffered);
    index_ += buffered;
    size_t done = buffered;
    while (done < count) {
        size_t n = stream.Read(target + done, count - done);
        if (n == 0) RaiseReadError();
        done += n;
    }
}

// ------------------------------------------------------------ header

void TPPMGraphic::ReadHeader(TStream& stream)
{
    EmptyBuffer();
    variant_ = 0;
    maxValue_ = 0;
    if (NextByte(stream) != 'P') return;
    uint8_t digit;
    // A magic of a lone "P" has no variant number at all.
    if (!TryNextByte(stream, digit) || digit == '\n' || digit == '\r') digit = 0;
    if (!IsDigit(digit)) {
        std::string text = digit ? std::string(1, char(digit)) : std::string();
        throw EConvertError(Format("'%s' is not a valid integer value", text.c_str()));
    }
    variant_ = digit - '0';
    if (variant_ < 1 || variant_ > 6) return;

    // The numbers may stand on the magic's line or on lines of their own.
    TImageProperties& p = Properties;
    p.PixelWidth = ReadNumber(stream);
    p.PixelHeight = ReadNumber(stream);
    p.SampleCount = 1;
    p.SampleBits = 8;
    p.Scheme = psIndexed;
    switch (variant_) {
    case 1:
    case 4:
        p.SampleBits = 1;
        maxValue_ = 1;
        break;
    case 3:
    case 6:
        p.SampleCount = 3;
        p.Scheme = psRGB;
        [[fallthrough]];
    default: maxValue_ = ReadNumber(stream); break;
    }
    p.PixelBits = uint8_t(p.SampleBits * p.SampleCount);
}

bool TPPMGraphic::CanLoadStream(TStream& stream)
{
    uint8_t b[2];
    if (!PeekHeader(stream, b, sizeof b, 10)) return false;
    return b[0] == 'P' && b[1] >= '1' && b[1] <= '6';
}

bool TPPMGraphic::ReadProperties(TStream& stream, uint32_t imageIndex)
{
    TRasterGraphic::ReadProperties(stream, imageIndex);
    Properties.Packing = ckNone;
    ReadHeader(stream);
    return variant_ != 0;
}

// ------------------------------------------------------------ loading

void TPPMGraphic::LoadFromStream(TStream& stream)
{
    BeginLoad(stream);
    ProgressStart(readermsg::Preparing);
    // The header is read once; the buffer then stands at the first pixel.
    if (!ReadProperties(stream, 0)) RaiseFormatError();
    ProgressEnd();
    if (variant_ < 1 || variant_ > 6) return;  // a variant this reader does not know loads nothing

    const TImageProperties& p = Properties;
    const uint32_t width = p.PixelWidth, height = p.PixelHeight;
    if (maxValue_ == 0 || maxValue_ > 65535) RaiseFormatError();
    CheckImageSize(width, height, p.PixelBits);

    // Before anything is allocated, the data must be able to hold every
    // pixel: a raw row has a fixed size, and each number of a plain file
    // takes at least one digit.
    const unsigned sampleBytes = maxValue_ > 255 ? 2 : 1;
    uint64_t need;
    if (IsPlain(variant_))
        need = uint64_t(width) * height * p.SampleCount;
    else if (variant_ == 4)
        need = (uint64_t(width) + 7) / 8 * height;
    else
        need = uint64_t(width) * p.SampleCount * sampleBytes * height;
    if (uint64_t(std::max<int64_t>(BytesLeft(stream), 0)) < need) RaiseReadError();

    Converter.SetConversion(p.Scheme, p.SampleBits, p.SampleCount, p.Scheme == psRGB ? psBGR : psIndexed, p.SampleBits,
                            p.SampleCount);
    TPalette palette;
    if (p.SampleCount == 1) palette = Converter.BuildGrayPalette(p.SampleBits == 1);  // bitmaps: 0 is white
    AllocateImage(palette, true);

    ProgressStart(readermsg::Transfering);
    if (!Empty()) {
        std::vector<uint8_t> scale = p.SampleBits == 8 ? ScaleTable(maxValue_) : std::vector<uint8_t>();
        if (IsPlain(variant_))
            LoadPlain(stream, scale);
        else
            LoadRaw(stream, scale);
    }
    EmptyBuffer();
    ProgressEnd();
    Changed();
}

void TPPMGraphic::LoadPlain(TStream& stream, const std::vector<uint8_t>& scale)
{
    const uint32_t width = Properties.PixelWidth, height = Properties.PixelHeight;
    const size_t top = scale.empty() ? 255 : scale.size() - 1;
    auto sample = [&](uint32_t v) -> uint8_t {
        size_t i = std::min<size_t>(v, top);
        return scale.empty() ? uint8_t(i) : scale[i];
    };
    std::vector<uint8_t> row(variant_ == 3 ? size_t(width) * 3 : 0);
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* line = RowData(int(y));
        switch (variant_) {
        case 1: {
            // Each digit is one pixel, whether or not blanks separate the
            // digits (netpbm writes them run together); most significant
            // bit of a byte first, a last partial byte left-aligned.
            uint8_t bits = 0;
            for (uint32_t x = 0; x < width; ++x) {
                bits = uint8_t(bits << 1 | ReadBitmapDigit(stream));
                if ((x & 7) == 7) {
                    line[x >> 3] = bits;
                    bits = 0;
                }
            }
            if (width & 7) line[width >> 3] = uint8_t(bits << (8 - (width & 7)));
            break;
        }
        case 2:
            for (uint32_t x = 0; x < width; ++x) line[x] = sample(ReadNumber(stream));
            break;
        default:
            for (uint8_t& s : row) s = sample(ReadNumber(stream));
            ConvertRow(y, row.data(), row.size());
            break;
        }
        ProgressRow(y + 1);
    }
}

void TPPMGraphic::LoadRaw(TStream& stream, const std::vector<uint8_t>& scale)
{
    const uint32_t width = Properties.PixelWidth, height = Properties.PixelHeight;
    const bool wide = maxValue_ > 255;
    const size_t samples = size_t(width) * Properties.SampleCount;
    // Bitmaps and 8-bit greymaps go straight into their scan lines; pixmaps
    // and two-byte samples pass through one row buffer.
    std::vector<uint8_t> row;
    if (variant_ == 6 || wide) row.resize(samples * (wide ? 2 : 1));
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* line = RowData(int(y));
        if (variant_ == 4) {
            ReadData(stream, line, (size_t(width) + 7) / 8);
        } else if (variant_ == 5 && !wide) {
            ReadData(stream, line, width);
            if (!scale.empty())
                for (uint32_t x = 0; x < width; ++x) line[x] = scale[line[x]];
        } else {
            ReadData(stream, row.data(), row.size());
            uint8_t* out = variant_ == 5 ? line : row.data();
            if (wide) {
                // Big-endian pairs, scaled into the front of the buffer.
                for (size_t i = 0; i < samples; ++i) out[i] = scale[LoadU16BE(&row[2 * i])];
            } else if (!scale.empty()) {
                for (size_t i = 0; i < samples; ++i) out[i] = scale[out[i]];
            }
            if (variant_ == 6) ConvertRow(y, row.data(), samples);
        }
        ProgressRow(y + 1);
    }
}
