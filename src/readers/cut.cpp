#include "readers/cut.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/byteorder.h"
#include "base/streams.h"
#include "platform/system.h"
#include "readers/decoders/compression.h"

MINIARO_DEFINE_GRAPHIC_CLASS(TCUTGraphic, TRasterGraphic)

// The format: extensions, content test, MIME types (picture/format.h).
namespace {
const TFormatRecord kCUTRecords[] = {
    {44, TFormatStage::Reader, "cut", "", "Dr. Halo images"},
};
const char* const kCUTMime[] = {"image/x-halo-cut"};
}  // namespace

const TFormatDescriptor kCUTFormat = {&TCUTGraphic::StaticClass, kCUTRecords, nullptr, kCUTMime, true};

namespace {

constexpr size_t kHeaderSize = 6;  // width, height, 2 reserved bytes

struct TCUTHeader {
    uint16_t Width = 0;
    uint16_t Height = 0;
};

TCUTHeader ReadHeader(TStream& stream)
{
    uint8_t b[kHeaderSize];
    stream.ReadBuffer(b, sizeof b);
    return {LoadU16LE(b), LoadU16LE(b + 2)};
}

bool IsFile(const std::string& path)
{
    struct stat st { };
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The palette file is read in blocks of 512 bytes. The first starts with a
// 40-byte header whose 16-bit value at byte 12 is the highest colour index;
// entries follow as three 16-bit values (red, green, blue) of which the low
// bytes count. No entry straddles two blocks: one that would start beyond
// byte 506 starts the next block instead.
constexpr size_t kPaletteBlock = 512;
constexpr size_t kPaletteHeader = 40;
constexpr size_t kLastEntryStart = 506;
constexpr size_t kEntrySize = 6;

TPalette ReadHaloPalette(const std::string& path)
{
    TFileStream file(path, TFileStream::fmOpenRead);
    uint8_t block[kPaletteBlock];
    size_t got = ReadAvailable(file, block, sizeof block);
    if (got < kPaletteHeader) throw EReadError(msg::StreamRead);
    // Only the first 256 entries can colour an 8-bit picture.
    const size_t count = std::min<size_t>(size_t(LoadU16LE(block + 12)) + 1, 256);
    TPalette palette(count);
    size_t pos = kPaletteHeader;
    for (size_t i = 0; i < count; ++i) {
        if (pos > kLastEntryStart) {
            got = ReadAvailable(file, block, sizeof block);
            pos = 0;
        }
        if (pos + kEntrySize > got) throw EReadError(msg::StreamRead);
        palette[i].Red = block[pos];
        palette[i].Green = block[pos + 2];
        palette[i].Blue = block[pos + 4];
        pos += kEntrySize;
    }
    return palette;
}

TPalette GreyRamp()
{
    TPalette palette(256);
    for (size_t i = 0; i < palette.size(); ++i) palette[i].Red = palette[i].Green = palette[i].Blue = uint8_t(i);
    return palette;
}

}  // namespace

bool TCUTGraphic::CanLoadStream(TStream&)
{
    return false;
}

bool TCUTGraphic::ReadProperties(TStream& stream, uint32_t imageIndex)
{
    TRasterGraphic::ReadProperties(stream, imageIndex);
    TCUTHeader h = ReadHeader(stream);
    TImageProperties& p = Properties;
    p.PixelWidth = h.Width;
    p.PixelHeight = h.Height;
    p.Scheme = psIndexed;
    p.SampleBits = 8;
    p.SampleCount = 1;
    p.PixelBits = 8;
    p.Packing = ckRLE;
    return true;
}

void TCUTGraphic::LoadFile(const std::string& path)
{
    paletteFile_ = ChangeFileExt(path, ".pal");
    TRasterGraphic::LoadFile(path);
}

void TCUTGraphic::LoadFromStream(TStream& stream)
{
    BeginLoad(stream);
    ReadProperties(stream, 0);
    stream.SetPosition(StartPosition + int64_t(kHeaderSize));
    const uint32_t width = Properties.PixelWidth, height = Properties.PixelHeight;
    ProgressArea = TRect {0, 0, int(width), 0};
    ProgressStart(readermsg::Transfering);

    Converter.SetConversion(psIndexed, 8, 1, psIndexed, 8, 1);
    CheckImageSize(width, height, 8);

    // A file system that keeps case may hold the palette as ".PAL".
    std::string paletteFile = paletteFile_;
    if (!IsFile(paletteFile) && !paletteFile.empty()) {
        std::string upper = ChangeFileExt(paletteFile, ".PAL");
        if (IsFile(upper)) paletteFile = upper;
    }
    TPalette palette = IsFile(paletteFile) ? ReadHaloPalette(paletteFile) : GreyRamp();
    AllocateImage(palette, false, pe8Bit);
    if (Empty()) {
        ProgressEnd();
        return;
    }

    // The packed lines are read through a window of the file that always
    // holds far more than the longest line a row can need (a run of one
    // byte per pixel, twice the width), so that the decoder sees each line
    // whole; it stops at a line's terminating zero and leaves the source
    // there. Rows after the end of the data stay zero.
    const size_t window = std::max<size_t>(size_t(1) << 20, 4 * size_t(width) + 65536);
    std::vector<uint8_t> chunk(window);
    size_t pos = 0, end = 0;
    bool more = true;
    TCUTRLEDecoder decoder;
    for (uint32_t y = 0; y < height; ++y) {
        if (more && end - pos < window / 2) {
            std::memmove(chunk.data(), chunk.data() + pos, end - pos);
            end -= pos;
            pos = 0;
            size_t got = ReadAvailable(stream, chunk.data() + end, window - end);
            more = got == window - end;
            end += got;
        }
        if (pos >= end) break;
        const uint8_t* source = chunk.data() + pos;
        uint8_t* target = RowData(int(y));
        decoder.Unpack(source, target, int32_t(end - pos), int32_t(width));
        pos = size_t(source - chunk.data());
        ProgressRow(y + 1);
    }
    ProgressEnd();
    Changed();
}
