#include "readers/psd.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/byteorder.h"
#include "base/streams.h"
#include "picture/metadata.h"
#include "readers/decoders/compression.h"

MINIARO_DEFINE_GRAPHIC_CLASS(TPSDGraphic, TRasterGraphic)

// The format: extensions, content test, MIME types (picture/format.h).
namespace {
const TFormatRecord kPSDRecords[] = {
    {35, TFormatStage::Reader, "psd", "", "Photoshop images", fkRaster | fkLayers},
    {36, TFormatStage::Reader, "pdd", "", "", fkRaster | fkLayers},
};
const char* const kPSDMime[] = {"image/vnd.adobe.photoshop"};
}  // namespace

const TFormatDescriptor kPSDFormat = {&TPSDGraphic::StaticClass, kPSDRecords, ReaderCanLoad<TPSDGraphic>, kPSDMime,
                                      true};

namespace {

constexpr size_t kHeaderSize = 26;

struct TPSDHeader {
    uint8_t Signature[4] = {};
    uint16_t Version = 0;
    uint16_t Channels = 0;
    uint32_t Height = 0;
    uint32_t Width = 0;
    uint16_t Depth = 0;
    uint16_t Mode = 0;
};

TPSDHeader ParseHeader(const uint8_t* b)
{
    TPSDHeader h;
    std::memcpy(h.Signature, b, 4);
    h.Version = LoadU16BE(b + 4);
    // 6 reserved bytes
    h.Channels = LoadU16BE(b + 12);
    h.Height = LoadU32BE(b + 14);
    h.Width = LoadU32BE(b + 18);
    h.Depth = LoadU16BE(b + 22);
    h.Mode = LoadU16BE(b + 24);
    return h;
}

bool HasSignature(const TPSDHeader& h)
{
    return std::memcmp(h.Signature, "8BPS", 4) == 0;
}

// Colour modes of the header.
enum : uint16_t {
    cmBitmap = 0,
    cmGrayscale = 1,
    cmIndexed = 2,
    cmRGB = 3,
    cmCMYK = 4,
    cmMultichannel = 7,
    cmDuotone = 8,
    cmLab = 9
};

// Reads one range of the file front to back through a window of its own.
// The planes of a picture lie one after the other in the file, but a row of
// the picture needs the same row of each plane: one reader per plane walks
// its plane and seeks only when its window is used up. Bytes the range or
// the stream does not hold read as zeros.
class TRangeReader {
public:
    TRangeReader(TStream& stream, int64_t start, uint64_t length, size_t window)
        : stream_(&stream), next_(start), end_(start + int64_t(length)), window_(window)
    { }

    void Read(uint8_t* target, size_t count)
    {
        while (count > 0) {
            if (pos_ == buffer_.size() && !Refill(target, count)) return;
            size_t n = std::min(count, buffer_.size() - pos_);
            std::memcpy(target, buffer_.data() + pos_, n);
            pos_ += n;
            target += n;
            count -= n;
        }
    }

    uint16_t ReadU16BE()
    {
        uint8_t b[2];
        if (buffer_.size() - pos_ >= 2) {
            b[0] = buffer_[pos_];
            b[1] = buffer_[pos_ + 1];
            pos_ += 2;
        } else {
            Read(b, 2);
        }
        return LoadU16BE(b);
    }

private:
    // Fills the window from the file, or, for a request at least as large as
    // the window, reads it straight into the target (then count becomes 0).
    // False once the range is exhausted; the target is zero-filled then.
    bool Refill(uint8_t*& target, size_t& count)
    {
        int64_t left = end_ - next_;
        if (left <= 0) {
            std::memset(target, 0, count);
            count = 0;
            return false;
        }
        stream_->SetPosition(next_);
        if (count >= window_) {
            size_t n = size_t(std::min<int64_t>(int64_t(count), left));
            ReadAvailable(*stream_, target, n);
            next_ += int64_t(n);
            target += n;
            count -= n;
            return count > 0 ? Refill(target, count) : false;
        }
        buffer_.resize(size_t(std::min<int64_t>(int64_t(window_), left)));
        ReadAvailable(*stream_, buffer_.data(), buffer_.size());
        next_ += int64_t(buffer_.size());
        pos_ = 0;
        return true;
    }

    TStream* stream_;
    int64_t next_;  // file offset of the first byte not yet taken into the window
    int64_t end_;
    size_t window_;
    std::vector<uint8_t> buffer_;
    size_t pos_ = 0;
};

constexpr size_t kDataWindow = 256 * 1024;
constexpr uint64_t kRowsLimit = 16u << 20;
constexpr size_t kCountWindow = 16 * 1024;

}  // namespace

bool TPSDGraphic::CanLoadStream(TStream& stream)
{
    uint8_t b[kHeaderSize];
    if (!PeekHeader(stream, b, sizeof b, int64_t(kHeaderSize))) return false;
    TPSDHeader h = ParseHeader(b);
    return HasSignature(h) && h.Version == 1;
}

bool TPSDGraphic::ReadProperties(TStream& stream, uint32_t imageIndex)
{
    TRasterGraphic::ReadProperties(stream, imageIndex);
    channelCount_ = 0;
    colorModeData_ = imageData_ = 0;
    colorModeLength_ = 0;
    IccProfile.clear();

    uint8_t b[kHeaderSize];
    stream.ReadBuffer(b, sizeof b);
    TPSDHeader h = ParseHeader(b);
    if (!HasSignature(h)) return false;

    TImageProperties& p = Properties;
    p.ImageFlags = ifBigEndian;
    p.SampleBits = uint8_t(std::min<uint16_t>(h.Depth, 255));
    channelCount_ = h.Channels;
    p.SampleCount = uint8_t(std::min<uint16_t>(h.Channels, 4));
    p.PixelBits = uint8_t(p.SampleCount * p.SampleBits);
    p.PixelWidth = h.Width;
    p.PixelHeight = h.Height;
    switch (h.Mode) {
    case cmBitmap:
        p.Scheme = psGray;
        p.ImageFlags |= ifMinIsWhite;
        break;
    case cmGrayscale:
    case cmDuotone: p.Scheme = psGray; break;
    case cmIndexed: p.Scheme = psIndexed; break;
    case cmRGB:
    case cmMultichannel: p.Scheme = h.Channels == 3 ? psRGB : psRGBA; break;
    case cmCMYK: p.Scheme = psCMYK; break;
    case cmLab: p.Scheme = psCIELab; break;
    default: break;
    }

    // Colour mode data, image resources, layer and mask information: each a
    // length and that many bytes.
    colorModeLength_ = stream.ReadU32BE();
    colorModeData_ = stream.Position();
    stream.Seek(colorModeLength_, TSeekOrigin::Current);
    for (int section = 0; section < 2; ++section) {
        uint32_t length = stream.ReadU32BE();
        // The image resources hold the ICC profile (resource 1039); they are
        // read when they are all there and of a sensible size.
        if (section == 0 && length <= 2 * kMaxIccProfileBytes && int64_t(length) <= stream.Remaining()) {
            std::vector<uint8_t> resources(length);
            stream.ReadBuffer(resources.data(), length);
            IccProfile = PhotoshopIccProfile(resources.data(), resources.size());
            continue;
        }
        stream.Seek(length, TSeekOrigin::Current);
    }
    p.Packing = stream.ReadU16BE() == 1 ? ckPackBits : ckNone;
    imageData_ = stream.Position();
    return true;
}

void TPSDGraphic::LoadFromStream(TStream& stream)
{
    BeginLoad(stream);
    if (!ReadProperties(stream, 0)) RaiseFormatError();
    ProgressStart(readermsg::Preparing);

    const TImageProperties& p = Properties;
    const TPixelScheme scheme = p.Scheme;
    const unsigned bits = p.SampleBits;

    // The colour manager refuses depths it has no routines for (0, above 16)
    // and a file without channels.
    Converter.SourceFlags = sfByteSwap;
    Converter.TargetFlags = 0;
    Converter.SetSourceBits(bits);
    Converter.SetSourceSamples(p.SampleCount);

    // planes: the channels the picture is made of, always the first ones.
    unsigned planes = 0, targetSamples = 3, targetPixelBits = 24;
    TPixelScheme target = psBGR;
    bool depthOk = bits == 8 || bits == 16;
    switch (scheme) {
    case psGray:
    case psIndexed:
        planes = 1;
        target = scheme;
        targetSamples = 1;
        targetPixelBits = bits == 1 ? 1 : 8;
        // Bitmap mode stores 1 bit per pixel, rows padded to whole bytes;
        // indexed files have one byte per pixel.
        depthOk = scheme == psGray ? depthOk || bits == 1 : bits == 8;
        break;
    case psRGB:
    case psCIELab: planes = 3; break;
    case psRGBA:
        planes = 4;
        target = psBGRA;
        targetSamples = 4;
        targetPixelBits = 32;
        break;
    case psCMYK: planes = 4; break;
    default: break;  // a mode without a picture this reader can make
    }
    if (planes == 0 || !depthOk || channelCount_ < planes)
        RaiseReaderError(readermsg::InvalidColorFormat, FormatName());

    // 16-bit Lab planes are reduced to 8 bits before the conversion.
    const bool reduceLab = scheme == psCIELab && bits == 16;
    if (scheme == psCIELab) {
        Converter.SourceFlags |= sfLabL255 | sfLabChroma128;
        if (reduceLab) Converter.SetSourceBits(8);
    }
    Converter.SetSourceScheme(scheme);
    Converter.SetTargetBits(bits == 1 ? 1 : 8);
    Converter.SetTargetSamples(targetSamples);
    Converter.SetTargetScheme(target);

    TPalette palette;
    if (scheme == psIndexed) {
        // 256 reds, then 256 greens, then 256 blues.
        const uint32_t third = colorModeLength_ / 3;
        const uint32_t count = std::min<uint32_t>(third, 256);
        if (count) {
            std::vector<uint8_t> table(3 * size_t(count));
            for (uint32_t i = 0; i < 3; ++i) {
                stream.SetPosition(colorModeData_ + int64_t(i) * third);
                stream.ReadBuffer(table.data() + i * count, count);
            }
            const void* components[3] = {table.data(), table.data() + count, table.data() + 2 * count};
            palette = Converter.BuildColorPalette(components, 3, plPlanarTriple8, count, false);
        }
    } else if (scheme == psGray) {
        // Bitmap mode: 0 is white.
        palette = Converter.BuildGrayPalette(p.ImageFlags & ifMinIsWhite);
    }

    // Check the data the picture needs against what the file holds before
    // the bitmap is formed.
    const uint32_t width = p.PixelWidth, height = p.PixelHeight;
    CheckImageSize(width, height, targetPixelBits);
    if (width && height) {
        const uint64_t rowBytes = (uint64_t(width) * bits + 7) / 8;
        // One row of each used plane is held besides the bitmap; its limit
        // is far above any real file's width.
        if (planes * rowBytes > kRowsLimit) throw EOutOfResources(msg::OutOfResources);
        stream.SetPosition(imageData_);
        if (p.Packing == ckPackBits)
            RequireBytes(stream, uint64_t(channelCount_) * height * 2);
        else
            RequireBytes(stream, planes * rowBytes * height);
    }
    ProgressEnd();

    AllocateImage(palette, true);
    if (!Empty()) {
        // Chooses the routine (its errors surface here) and makes sure a
        // converted row fits the scan line.
        Converter.TransformRow(nullptr, RowData(0), 0);
        if (Converter.TargetRowBytes(width) > Stride()) RaiseReaderError(readermsg::InvalidColorFormat, FormatName());
        ReadRows(stream, planes);
    }
    ProgressEnd();
    Changed();
}

void TPSDGraphic::ReadRows(TStream& stream, unsigned planes)
{
    const TImageProperties& p = Properties;
    const uint32_t width = p.PixelWidth, height = p.PixelHeight;
    const unsigned bits = p.SampleBits;
    const size_t rowBytes = size_t((uint64_t(width) * bits + 7) / 8);
    const bool packBits = p.Packing == ckPackBits;

    // One reader over each used plane; with PackBits one more over each
    // plane's row byte counts, which come first for all channels.
    std::vector<TRangeReader> data, counts;
    if (packBits) {
        const uint64_t tableBytes = uint64_t(channelCount_) * height * 2;
        const uint64_t planeTable = uint64_t(height) * 2;
        int64_t start = imageData_ + int64_t(tableBytes);
        uint64_t total = 0;
        for (unsigned c = 0; c < planes; ++c) {
            int64_t table = imageData_ + int64_t(c * planeTable);
            TRangeReader sum(stream, table, planeTable, kCountWindow);
            uint64_t bytes = 0;
            for (uint32_t y = 0; y < height; ++y) bytes += sum.ReadU16BE();
            counts.emplace_back(stream, table, planeTable, kCountWindow);
            data.emplace_back(stream, start + int64_t(total), bytes, kDataWindow);
            total += bytes;
        }
        stream.SetPosition(start);
        RequireBytes(stream, total);
    } else {
        const uint64_t planeBytes = uint64_t(rowBytes) * height;
        for (unsigned c = 0; c < planes; ++c)
            data.emplace_back(stream, imageData_ + int64_t(c * planeBytes), planeBytes, kDataWindow);
    }

    ProgressStart(readermsg::Transfering);
    std::vector<uint8_t> rows(planes * rowBytes);
    std::vector<uint8_t> packed(packBits ? 65535 : 0);
    TPackbitsRLEDecoder decoder;
    const void* sources[4] = {};
    for (unsigned c = 0; c < planes; ++c) sources[c] = rows.data() + c * rowBytes;

    const TPixelScheme scheme = p.Scheme;
    // CMYK with a usable profile goes through it, a row at a time (16-bit
    // samples reduced to 8 bits as the colour manager scales them).
    TCmykRowConverter cmykProfile;
    std::vector<uint8_t> cmykRow;
    if (scheme == psCMYK && (bits == 8 || bits == 16) && !IccProfile.empty() && CmykProfileConverter) {
        cmykProfile = CmykProfileConverter(IccProfile);
        cmykRow.resize(cmykProfile ? 4 * size_t(width) : 0);
    }
    for (uint32_t y = 0; y < height; ++y) {
        for (unsigned c = 0; c < planes; ++c) {
            uint8_t* row = rows.data() + c * rowBytes;
            if (packBits) {
                uint16_t n = counts[c].ReadU16BE();
                data[c].Read(packed.data(), n);
                // Packed data that stop short leave the rest of the row zero.
                std::memset(row, 0, rowBytes);
                const uint8_t* src = packed.data();
                decoder.Unpack(src, row, n, int32_t(rowBytes));
            } else {
                data[c].Read(row, rowBytes);
            }
        }
        if (scheme == psGray || scheme == psIndexed) {
            ConvertRow(y, rows.data(), rowBytes);
        } else {
            if (cmykProfile) {
                for (uint32_t x = 0; x < width; ++x)
                    for (unsigned c = 0; c < 4; ++c)
                        cmykRow[4 * size_t(x) + c] = bits == 16
                            ? uint8_t(LoadU16BE(&rows[c * rowBytes + 2 * size_t(x)]) * 255u / 65535u)
                            : rows[c * rowBytes + x];
                cmykProfile(cmykRow.data(), RowData(int(y)), int(width), true);
                ProgressRow(y + 1);
                continue;
            }
            if (scheme == psCMYK) {
                // The file stores 255 for no ink.
                for (size_t i = 0; i < 4 * rowBytes; ++i) rows[i] = uint8_t(~rows[i]);
            } else if (scheme == psCIELab && bits == 16) {
                for (unsigned c = 0; c < 3; ++c) {
                    uint8_t* row = rows.data() + c * rowBytes;
                    for (uint32_t x = 0; x < width; ++x) row[x] = uint8_t(LoadU16BE(row + 2 * x) * 255u / 65535u);
                }
            }
            Converter.TransformRow(sources, planes, RowData(int(y)), width);
        }
        ProgressRow(y + 1);
    }
}
