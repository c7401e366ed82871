#include "readers/sgi.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/byteorder.h"
#include "base/streams.h"
#include "readers/decoders/compression.h"

MINIARO_DEFINE_GRAPHIC_CLASS(TSGIGraphic, TRasterGraphic)

// The format: extensions, content test, MIME types (picture/format.h).
namespace {
const TFormatRecord kSGIRecords[] = {
    {31, TFormatStage::Reader, "sgi", "SGI true color images", "SGI images"},
    {32, TFormatStage::Reader, "rgba", "SGI true color images with alpha"},
    {33, TFormatStage::Reader, "rgb", "SGI true color images"},
    {34, TFormatStage::Reader, "bw", "SGI black/white images"},
};
const char* const kSGIMime[] = {"image/x-sgi", "image/x-rgb"};
}  // namespace

const TFormatDescriptor kSGIFormat = {&TSGIGraphic::StaticClass, kSGIRecords, ReaderCanLoad<TSGIGraphic>, kSGIMime,
                                      true};

namespace {

constexpr uint16_t kMagic = 474;
constexpr size_t kHeaderSize = 512;

// The fields of the 512-byte big-endian header the reader uses; the rest
// (pixel range, name, colour map id) is not needed.
struct TSGIHeader {
    uint16_t Magic = 0;
    uint8_t Storage = 0;  // 0 verbatim, 1 run-length
    uint8_t BytesPerChannel = 0;  // 1 or 2
    uint16_t Dimension = 0;
    uint16_t XSize = 0;
    uint16_t YSize = 0;
    uint16_t ZSize = 0;
};

TSGIHeader ParseHeader(const uint8_t* b)
{
    TSGIHeader h;
    h.Magic = LoadU16BE(b);
    h.Storage = b[2];
    h.BytesPerChannel = b[3];
    h.Dimension = LoadU16BE(b + 4);
    h.XSize = LoadU16BE(b + 6);
    h.YSize = LoadU16BE(b + 8);
    h.ZSize = LoadU16BE(b + 10);
    return h;
}

TSGIHeader ReadHeader(TStream& stream)
{
    uint8_t b[kHeaderSize];
    stream.ReadBuffer(b, sizeof b);
    return ParseHeader(b);
}

// A window onto the file for one channel. The rows of a channel usually lie
// one after the other while the channels lie far apart, so each channel
// keeps its own window and the file is read in large sequential pieces
// instead of a buffer refill for every row of every channel.
class TChannelWindow {
public:
    static constexpr size_t kSize = 256 * 1024;

    // The bytes at [at, at + count) of the stream, with what lies past the
    // end of the file read as zeros; at is a position in the stream.
    const uint8_t* Get(TStream& stream, int64_t fileSize, int64_t at, size_t count)
    {
        if (at >= start_ && uint64_t(at - start_) + count <= filled_) return data_.data() + (at - start_);
        // Read ahead as far as the window reaches or the file goes; only
        // the bytes asked for are zero-filled past the end of the file.
        size_t want = std::max(count, kSize);
        if (data_.size() < want) data_.resize(want);
        size_t got = 0;
        if (at < fileSize) {
            stream.SetPosition(at);
            got = ReadAvailable(stream, data_.data(), std::min<uint64_t>(want, uint64_t(fileSize - at)));
        }
        if (got < count) std::memset(data_.data() + got, 0, count - got);
        start_ = at;
        filled_ = std::max(got, count);
        return data_.data();
    }

private:
    std::vector<uint8_t> data_;
    int64_t start_ = 0;
    uint64_t filled_ = 0;
};

}  // namespace

bool TSGIGraphic::CanLoadStream(TStream& stream)
{
    uint8_t b[12];
    if (!PeekHeader(stream, b, sizeof b, int64_t(kHeaderSize))) return false;
    TSGIHeader h = ParseHeader(b);
    return h.Magic == kMagic && (h.BytesPerChannel == 1 || h.BytesPerChannel == 2) && h.Dimension >= 1 &&
        h.Dimension <= 3;
}

bool TSGIGraphic::ReadProperties(TStream& stream, uint32_t imageIndex)
{
    TRasterGraphic::ReadProperties(stream, imageIndex);
    TSGIHeader h = ReadHeader(stream);
    if (h.Magic != kMagic) return false;
    TImageProperties& p = Properties;
    p.ImageFlags = ifBigEndian;
    p.SampleBits = uint8_t(8 * h.BytesPerChannel);
    p.PixelWidth = h.XSize;
    p.PixelHeight = h.YSize;
    p.SampleCount = uint8_t(h.ZSize);
    p.Scheme = h.ZSize == 3 ? psRGB : h.ZSize == 4 ? psRGBA : psIndexed;
    p.PixelBits = uint8_t(p.SampleBits * p.SampleCount);
    p.Packing = h.Storage == 1 ? ckRLE : ckNone;
    return true;
}

void TSGIGraphic::LoadFromStream(TStream& stream)
{
    BeginLoad(stream);
    rowStart_.clear();
    rowSize_.clear();
    if (!ReadProperties(stream, 0)) RaiseFormatError();
    ProgressStart(readermsg::Preparing);
    stream.SetPosition(StartPosition);
    const TSGIHeader h = ReadHeader(stream);

    // The colour manager checks depth and channel count (its own messages)
    // before anything is sized from them. The header's values go in as they
    // are, not narrowed: a channel count of 259 must not pass as 3.
    const unsigned bytesPerSample = h.BytesPerChannel;
    const unsigned channels = h.ZSize;
    // Single-channel 16-bit rows go through the grey routine to 8 bits; one
    // channel of 8 bits is copied as grey levels.
    const bool grey16 = channels == 1 && bytesPerSample == 2;
    const TPixelScheme target = grey16 ? psGray
        : Properties.Scheme == psRGB   ? psBGR
        : Properties.Scheme == psRGBA  ? psBGRA
                                       : psIndexed;
    Converter.SetConversion(grey16 ? psGray : Properties.Scheme, 8u * bytesPerSample, channels, target, 8, channels);
    Converter.SourceFlags = sfByteSwap;

    const uint32_t width = h.XSize, height = h.YSize;
    const size_t planeBytes = size_t(width) * bytesPerSample;
    const uint64_t storedRows = uint64_t(height) * channels;
    const bool rle = Properties.Packing == ckRLE;
    CheckImageSize(width, height, channels == 1 ? 8 : channels * 8);

    // Run-length files: both tables must be there in full. Verbatim files
    // read what is there and leave the rest zero, but before a bitmap is
    // formed for them at least one stored row and 1/128 of all their data
    // must follow the header: no denser than run-length coding gets (127
    // samples in two units), so a few bytes cannot claim a huge picture.
    if (rle) {
        rowStart_.resize(size_t(storedRows));
        rowSize_.resize(size_t(storedRows));
        std::vector<uint8_t> table = ReadBlock(stream, storedRows * 4);
        for (size_t i = 0; i < rowStart_.size(); ++i) rowStart_[i] = LoadU32BE(&table[4 * i]);
        table = ReadBlock(stream, storedRows * 4);
        for (size_t i = 0; i < rowSize_.size(); ++i) rowSize_[i] = LoadU32BE(&table[4 * i]);
    } else if (width && height) {
        RequireBytes(stream, std::max<uint64_t>(planeBytes, (storedRows * planeBytes + 127) / 128));
    }

    TPalette palette;
    if (channels != 3 && channels != 4) palette = Converter.BuildGrayPalette(false);
    AllocateImage(palette, false);
    ProgressEnd();
    ProgressStart(readermsg::Transfering);

    if (!Empty()) {
        if (Converter.TargetRowBytes(width) > Stride()) RaiseReaderError(readermsg::InvalidColorFormat, FormatName());
        const int64_t fileSize = stream.Size();
        // One row buffer per channel. A run-length row never needs more
        // packed bytes than two units per sample plus the end marker, so
        // longer claims are cut there.
        std::vector<std::vector<uint8_t>> planes(rle ? channels : 0, std::vector<uint8_t>(planeBytes));
        const void* sources[4] = {};
        for (unsigned c = 0; c < planes.size(); ++c) sources[c] = planes[c].data();
        const size_t maxPacked = (2 * size_t(width) + 1) * bytesPerSample;
        TSGIRLEDecoder decoder(8 * bytesPerSample);
        TChannelWindow windows[4];

        for (uint32_t r = 0; r < height; ++r) {
            for (unsigned c = 0; c < channels; ++c) {
                const uint64_t index = r + uint64_t(c) * height;
                if (rle) {
                    // Each row is found through the table: rows may be stored
                    // in any order, or share their data.
                    const int64_t at = StartPosition + int64_t(rowStart_[index]);
                    const uint64_t left = at < fileSize ? uint64_t(fileSize - at) : 0;
                    const size_t n = size_t(std::min<uint64_t>({rowSize_[index], maxPacked, left}));
                    uint8_t* dst = planes[c].data();
                    std::memset(dst, 0, planeBytes);
                    if (n == 0) continue;
                    const uint8_t* src = windows[c].Get(stream, fileSize, at, n);
                    decoder.Unpack(src, dst, int32_t(n), int32_t(width));
                } else {
                    const int64_t at = StartPosition + int64_t(kHeaderSize + index * planeBytes);
                    // Verbatim rows are converted straight from the window.
                    sources[c] = windows[c].Get(stream, fileSize, at, planeBytes);
                }
            }
            // Stored rows run from the bottom of the picture upwards.
            Converter.TransformRow(sources, channels, RowData(int(height - 1 - r)), width);
            ProgressRow(r + 1);
        }
    }
    rowStart_.clear();
    rowSize_.clear();
    ProgressEnd();
    Changed();
}
