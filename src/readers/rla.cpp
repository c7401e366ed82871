#include "readers/rla.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/byteorder.h"
#include "base/streams.h"
#include "readers/decoders/compression.h"

MINIARO_DEFINE_GRAPHIC_CLASS(TRLAGraphic, TRasterGraphic)

// The format: extensions, content test, MIME types (picture/format.h).
namespace {
const TFormatRecord kRLARecords[] = {
    {29, TFormatStage::Reader, "rpf", "", "Alias/Wavefront images"},
    {30, TFormatStage::Reader, "rla", ""},
};
const char* const kRLAMime[] = {"image/x-rla"};
}  // namespace

const TFormatDescriptor kRLAFormat = {&TRLAGraphic::StaticClass, kRLARecords, nullptr, kRLAMime, true};

namespace {

constexpr size_t kHeaderSize = 740;

// The fields of the 740-byte big-endian header the reader uses. Window
// coordinates are signed.
struct TRLAHeader {
    int16_t ActiveLeft = 0, ActiveRight = 0, ActiveBottom = 0, ActiveTop = 0;
    uint16_t ColorChannels = 0;
    uint16_t MatteChannels = 0;
    uint16_t Revision = 0;
    std::string Gamma;  // up to 16 characters
    std::string ChannelType;  // up to 32 characters, lower-cased
    uint16_t ChannelBits = 0;
    uint16_t MatteBits = 0;
};

std::string Text(const uint8_t* p, size_t size)
{
    size_t n = 0;
    while (n < size && p[n]) ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

std::string Lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

TRLAHeader ParseHeader(const uint8_t* b)
{
    TRLAHeader h;
    h.ActiveLeft = int16_t(LoadU16BE(b + 8));
    h.ActiveRight = int16_t(LoadU16BE(b + 10));
    h.ActiveBottom = int16_t(LoadU16BE(b + 12));
    h.ActiveTop = int16_t(LoadU16BE(b + 14));
    h.ColorChannels = LoadU16BE(b + 20);
    h.MatteChannels = LoadU16BE(b + 22);
    h.Revision = LoadU16BE(b + 26);
    h.Gamma = Text(b + 28, 16);
    h.ChannelType = Lower(Text(b + 580, 32));
    h.ChannelBits = LoadU16BE(b + 658);
    h.MatteBits = LoadU16BE(b + 662);
    return h;
}

TRLAHeader ReadHeader(TStream& stream)
{
    uint8_t b[kHeaderSize];
    stream.ReadBuffer(b, sizeof b);
    return ParseHeader(b);
}

// The gamma text as a number ("2.2", " 1.0 "); 1.0 when it is no number.
float GammaOf(const std::string& text)
{
    size_t first = text.find_first_not_of(' ');
    size_t last = text.find_last_not_of(' ');
    if (first == std::string::npos) return 1.0f;
    const char* begin = text.data() + first;
    const char* end = text.data() + last + 1;
    float value = 1.0f;
    auto [ptr, ec] = std::from_chars(begin, end, value, std::chars_format::general);
    if (ec != std::errc() || ptr != end || !std::isfinite(value)) return 1.0f;
    return value;
}

}  // namespace

bool TRLAGraphic::CanLoadStream(TStream& stream)
{
    uint8_t b[kHeaderSize];
    if (!PeekHeader(stream, b, sizeof b, int64_t(kHeaderSize))) return false;
    TRLAHeader h = ParseHeader(b);
    return b[26] == 0xFE && b[27] == 0xFF && (h.ChannelType == "rgb" || h.ChannelType == "xyz");
}

bool TRLAGraphic::ReadProperties(TStream& stream, uint32_t imageIndex)
{
    TRasterGraphic::ReadProperties(stream, imageIndex);
    bottomUp_ = false;
    TRLAHeader h = ReadHeader(stream);
    TImageProperties& p = Properties;
    const bool matte = h.MatteChannels == 1;
    p.ImageFlags = ifBigEndian;
    p.SampleCount = uint8_t(h.ColorChannels + (matte ? 1 : 0));
    p.SampleBits = uint8_t(h.ChannelBits);
    p.PixelBits = uint8_t(p.SampleBits * p.SampleCount);
    if (h.ChannelType == "xyz") return false;
    if (h.ChannelType == "rgb") p.Scheme = matte ? psRGBA : psRGB;
    p.FileGammaValue = GammaOf(h.Gamma);
    p.Packing = ckRLE;
    // Windows whose right edge lies left of their left edge have no width.
    p.PixelWidth = h.ActiveRight >= h.ActiveLeft ? uint32_t(int32_t(h.ActiveRight) - h.ActiveLeft + 1) : 0;
    p.PixelHeight = uint32_t(std::abs(int32_t(h.ActiveBottom) - int32_t(h.ActiveTop)) + 1);
    bottomUp_ = h.ActiveBottom < h.ActiveTop;
    return true;
}

void TRLAGraphic::LoadFromStream(TStream& stream)
{
    BeginLoad(stream);
    // XYZ colour has no conversion here: said so, rather than an empty
    // picture the job would call too small.
    if (!ReadProperties(stream, 0)) RaiseReaderError(readermsg::InvalidColorFormat, FormatName());
    stream.SetPosition(StartPosition);
    const TRLAHeader h = ReadHeader(stream);
    const uint32_t width = Properties.PixelWidth, height = Properties.PixelHeight;
    if (width == 0) RaiseFormatError();

    // Colour channels of 8 bits, or of 16 bits reduced to 8; three of them
    // (red, green, blue) and perhaps a matte. Anything else has no
    // conversion here.
    const unsigned bits = h.ChannelBits;
    const bool matte = Properties.Scheme == psRGBA;
    if ((bits != 8 && bits != 16) || h.ColorChannels != 3)
        RaiseReaderError(readermsg::InvalidColorFormat, FormatName());
    const unsigned channels = matte ? 4 : 3;
    Converter.SetConversion(Properties.Scheme, bits, channels, matte ? psBGRA : psBGR, 8, channels);
    Converter.SourceFlags = bits == 16 ? sfByteSwap : 0;
    if (Properties.FileGammaValue != 1.0f) {
        Converter.SetGammaValues(Properties.FileGammaValue, 2.2f);
        Converter.TargetFlags |= sfGamma;
        Properties.ImageFlags |= ifGammaCorrected;
    }
    // An unknown channel type has no routine: say so before forming the
    // bitmap.
    const void* noRow = nullptr;
    Converter.TransformRow(&noRow, 1, nullptr, 0);
    CheckImageSize(width, height, channels * 8);

    // One file offset per stored row, right after the header.
    std::vector<uint8_t> table = ReadBlock(stream, uint64_t(height) * 4);
    std::vector<uint32_t> offsets(height);
    for (uint32_t y = 0; y < height; ++y) offsets[y] = LoadU32BE(&table[4 * size_t(y)]);
    table = {};

    AllocateImage(TPalette {}, false);
    ProgressStart(readermsg::Transfering);
    if (Converter.TargetRowBytes(width) > Stride()) RaiseReaderError(readermsg::InvalidColorFormat, FormatName());

    const size_t planeBytes = size_t(width) * (bits / 8);
    std::vector<std::vector<uint8_t>> planes(channels, std::vector<uint8_t>(planeBytes));
    const void* sources[4] = {};
    for (unsigned c = 0; c < channels; ++c) sources[c] = planes[c].data();
    std::vector<uint8_t> packed(65535);
    TRLADecoder decoder;
    for (uint32_t y = 0; y < height; ++y) {
        stream.SetPosition(StartPosition + int64_t(offsets[y]));
        // Each channel: a 16-bit packed length, then the packed bytes.
        for (unsigned c = 0; c < channels; ++c) {
            uint8_t length[2];
            stream.ReadBuffer(length, 2);
            const size_t n = LoadU16BE(length);
            stream.ReadBuffer(packed.data(), n);
            uint8_t* dst = planes[c].data();
            std::memset(dst, 0, planeBytes);
            const uint8_t* src = packed.data();
            decoder.Unpack(src, dst, int32_t(n), int32_t(planeBytes));
        }
        const uint32_t line = bottomUp_ ? height - 1 - y : y;
        Converter.TransformRow(sources, channels, RowData(int(line)), width);
        ProgressRow(y + 1);
    }
    ProgressEnd();
    Changed();
}
