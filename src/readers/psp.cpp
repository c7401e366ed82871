#include "readers/psp.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "base/byteorder.h"
#include "base/streams.h"
#include "readers/decoders/compression.h"

MINIARO_DEFINE_GRAPHIC_CLASS(TPSPGraphic, TRasterGraphic)

// The format: extensions, content test, MIME types (picture/format.h).
namespace {
const TFormatRecord kPSPRecords[] = {
    {45, TFormatStage::Reader, "psp", "", "Paintshop Pro images", fkRaster | fkVector},
};
const char* const kPSPMime[] = {"image/x-paintshoppro"};
}  // namespace

const TFormatDescriptor kPSPFormat = {&TPSPGraphic::StaticClass, kPSPRecords, ReaderCanLoad<TPSPGraphic>, kPSPMime,
                                      true};

namespace {

// The file header: a 32-byte signature, then the major and minor version.
constexpr size_t kFileHeaderSize = 36;
constexpr char kSignature[] = "Paint Shop Pro Image File";
constexpr size_t kSignatureLength = sizeof kSignature - 1;

constexpr uint8_t kBlockMarker = 0x7E;
constexpr size_t kAttributesSize = 42;
constexpr size_t kLayerNameSizeV3 = 256;
constexpr size_t kLayerInfoSize = 115;
constexpr size_t kChannelInfoSize = 12;

enum : uint16_t { kAttributesBlock = 0, kPaletteBlock = 2, kLayerStartBlock = 3, kLayerBlock = 4 };
// Channel types; each names the plane it fills.
enum : uint16_t { kCompositeChannel = 0, kRedChannel = 1, kGreenChannel = 2, kBlueChannel = 3 };

// Packed bytes are read in chunks of this size.
constexpr size_t kChunkSize = 64 * 1024;

struct TImageAttributes {
    uint32_t Width = 0;
    uint32_t Height = 0;
    double Resolution = 0;
    uint8_t ResolutionUnit = 0;
    uint16_t Compression = 0;
    uint16_t BitDepth = 0;
    uint16_t PlaneCount = 0;
    uint32_t ColorCount = 0;
    uint8_t Greyscale = 0;
    uint32_t TotalImageSize = 0;
    uint32_t ActiveLayer = 0;
    uint16_t LayerCount = 0;
    uint32_t GraphicContents = 0;
};

TImageAttributes ParseAttributes(const uint8_t* b)
{
    TImageAttributes a;
    a.Width = LoadU32LE(b);
    a.Height = LoadU32LE(b + 4);
    uint64_t bits = LoadU64LE(b + 8);
    std::memcpy(&a.Resolution, &bits, sizeof bits);
    a.ResolutionUnit = b[16];
    a.Compression = LoadU16LE(b + 17);
    a.BitDepth = LoadU16LE(b + 19);
    a.PlaneCount = LoadU16LE(b + 21);
    a.ColorCount = LoadU32LE(b + 23);
    a.Greyscale = b[27];
    a.TotalImageSize = LoadU32LE(b + 28);
    a.ActiveLayer = LoadU32LE(b + 32);
    a.LayerCount = LoadU16LE(b + 36);
    a.GraphicContents = LoadU32LE(b + 38);
    return a;
}

bool SignatureMatches(const uint8_t* header)
{
    for (size_t i = 0; i < kSignatureLength; ++i) {
        auto lower = [](uint8_t c) { return c >= 'A' && c <= 'Z' ? uint8_t(c + 32) : c; };
        if (lower(header[i]) != lower(uint8_t(kSignature[i]))) return false;
    }
    return true;
}

uint32_t ReadU32(TStream& stream)
{
    uint8_t b[4];
    stream.ReadBuffer(b, sizeof b);
    return LoadU32LE(b);
}

uint16_t ReadU16(TStream& stream)
{
    uint8_t b[2];
    stream.ReadBuffer(b, sizeof b);
    return LoadU16LE(b);
}

// Moves forward to the end of a chunk that may hold more than this reader
// knows of; never back into what was already read.
void SkipTo(TStream& stream, int64_t end)
{
    if (end > stream.Position()) stream.SetPosition(end);
}

// The rows of one stored channel. Its packed bytes are read in chunks from
// the channel's place in the file and unpacked a row at a time, so a plane
// is never held whole; several planes of one layer are read side by side.
class TPlaneReader {
public:
    TPlaneReader(TStream& stream, TCompressionKind packing, int64_t position, uint64_t packedSize,
                 uint64_t unpackedSize)
        : stream_(stream), packing_(packing), position_(position), packedLeft_(packedSize), unpackedLeft_(unpackedSize),
          input_(size_t(std::min<uint64_t>(packedSize, kChunkSize)))
    {
        if (packing_ == ckRLE) staged_.resize(kChunkSize);
        if (packing_ == ckDeflate) {
            // One zlib stream for the whole plane, fed chunk by chunk.
            inflater_ = std::make_unique<TLZ77Decoder>(Z_FINISH, false);
            inflater_->BeginUnpack();
        }
    }

    // Fills rowBytes bytes of row with the plane's next row; what the data
    // do not hold (a short plane, data that end early) is zero.
    void NextRow(uint8_t* row, size_t rowBytes)
    {
        size_t want = size_t(std::min<uint64_t>(rowBytes, unpackedLeft_));
        size_t got = 0;
        switch (packing_) {
        case ckNone: got = Copy(row, want); break;
        case ckRLE: got = Unpack(row, want); break;
        case ckDeflate: got = Inflate(row, want); break;
        default: break;
        }
        unpackedLeft_ -= got;
        if (got < want) ended_ = true;
        std::memset(row + got, 0, rowBytes - got);
    }

    // Every further row is zero.
    bool Ended() const { return unpackedLeft_ == 0 || ended_; }

    void Finish()
    {
        if (inflater_) inflater_->EndUnpack();
    }

private:
    size_t Buffered() const { return end_ - pos_; }

    // Reads the next chunk of packed bytes behind those still buffered;
    // false when the plane's packed bytes are all read.
    bool Fill()
    {
        if (packedLeft_ == 0) return false;
        std::memmove(input_.data(), input_.data() + pos_, Buffered());
        end_ -= pos_;
        pos_ = 0;
        size_t n = size_t(std::min<uint64_t>(packedLeft_, input_.size() - end_));
        if (n == 0) return false;
        stream_.SetPosition(position_);
        stream_.ReadBuffer(input_.data() + end_, n);
        position_ += int64_t(n);
        packedLeft_ -= n;
        end_ += n;
        return true;
    }

    size_t Copy(uint8_t* out, size_t want)
    {
        size_t got = 0;
        while (got < want) {
            if (Buffered() == 0 && !Fill()) break;
            size_t n = std::min(want - got, Buffered());
            std::memcpy(out + got, input_.data() + pos_, n);
            pos_ += n;
            got += n;
        }
        return got;
    }

    size_t Unpack(uint8_t* out, size_t want)
    {
        size_t got = 0;
        while (got < want) {
            if (stagedPos_ == stagedEnd_ && !UnpackPackets()) break;
            size_t n = std::min(want - got, stagedEnd_ - stagedPos_);
            std::memcpy(out + got, staged_.data() + stagedPos_, n);
            stagedPos_ += n;
            got += n;
        }
        return got;
    }

    // Unpacks the whole run-length packets in the buffer into the staging
    // buffer (a run may cross rows, so rows are taken from there). False
    // when no packed bytes are left.
    bool UnpackPackets()
    {
        // A packet is at most 128 bytes: keep at least that much buffered.
        if (Buffered() < 128) Fill();
        const uint8_t* begin = input_.data() + pos_;
        const uint8_t* end = input_.data() + end_;
        const uint8_t* p = begin;
        size_t out = 0;
        while (p < end) {
            uint8_t b = *p;
            size_t packet = b < 128 ? 1 + size_t(b) : 2;
            size_t count = b < 128 ? b : size_t(b) - 128;
            if (size_t(end - p) < packet) {
                if (packedLeft_ > 0) break;  // the rest comes with the next chunk
                // The data end inside this packet: a literal gives what is
                // there, a run without its byte gives nothing.
                packet = size_t(end - p);
                count = b < 128 ? packet - 1 : 0;
            }
            if (out + count > staged_.size()) break;
            p += packet;
            out += count;
        }
        if (p == begin) return false;
        const uint8_t* source = begin;
        uint8_t* target = staged_.data();
        decoder_.Unpack(source, target, int32_t(p - begin), int32_t(out));
        pos_ += size_t(p - begin);
        stagedPos_ = 0;
        stagedEnd_ = out;
        return true;
    }

    size_t Inflate(uint8_t* out, size_t want)
    {
        size_t got = 0;
        while (got < want && !inflated_) {
            if (Buffered() == 0) Fill();
            const uint8_t* source = input_.data() + pos_;
            uint8_t* target = out + got;
            inflater_->Unpack(source, target, int32_t(Buffered()), int32_t(want - got));
            size_t used = size_t(source - (input_.data() + pos_));
            size_t made = size_t(target - (out + got));
            pos_ += used;
            got += made;
            int result = inflater_->LastResult();
            // The stream's end, damaged data, or data that run out: the
            // rest of the plane stays zero.
            if (result == Z_STREAM_END || (result != Z_OK && result != Z_BUF_ERROR) || (used == 0 && made == 0))
                inflated_ = true;
        }
        return got;
    }

    TStream& stream_;
    TCompressionKind packing_;
    int64_t position_;  // file position of the next packed byte to read
    uint64_t packedLeft_;  // packed bytes not read yet
    uint64_t unpackedLeft_;  // bytes the plane may still give
    std::vector<uint8_t> input_;
    size_t pos_ = 0, end_ = 0;
    std::vector<uint8_t> staged_;
    size_t stagedPos_ = 0, stagedEnd_ = 0;
    TPSPRLEDecoder decoder_;
    std::unique_ptr<TLZ77Decoder> inflater_;
    bool inflated_ = false;
    bool ended_ = false;
};

// Pixel x of a row of packed pixels of bits bits (1, 4 or 8), most
// significant first.
inline uint32_t PackedPixel(const uint8_t* row, size_t x, unsigned bits)
{
    if (bits == 8) return row[x];
    const size_t bit = x * bits;
    return (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
}

inline void SetPackedPixel(uint8_t* row, size_t x, unsigned bits, uint32_t value)
{
    if (bits == 8) {
        row[x] = uint8_t(value);
        return;
    }
    const size_t bit = x * bits;
    const unsigned shift = 8 - bits - unsigned(bit % 8);
    const uint8_t mask = uint8_t(((1u << bits) - 1) << shift);
    row[bit / 8] = uint8_t((row[bit / 8] & ~mask) | ((value << shift) & mask));
}

// A row of rowBytes bytes whose every pixel is value.
void FillPacked(uint8_t* row, size_t rowBytes, unsigned bits, uint32_t value)
{
    uint8_t pattern = 0;
    for (unsigned i = 0; i < 8; i += bits) pattern = uint8_t(pattern << bits | value);
    std::memset(row, pattern, rowBytes);
}

// Copies count pixels from pixel from of source to pixel to of target.
void CopyPacked(const uint8_t* source, size_t from, uint8_t* target, size_t to, size_t count, unsigned bits)
{
    if (bits == 8) {
        std::memcpy(target + to, source + from, count);
        return;
    }
    for (size_t i = 0; i < count; ++i) SetPackedPixel(target, to + i, bits, PackedPixel(source, from + i, bits));
}

}  // namespace

struct TPSPGraphic::TBlockHeader {
    uint16_t Id = 0;
    int64_t End = 0;  // file position after the block
};

// Where a layer's channel is stored; the last channel of each type counts.
struct TPSPGraphic::TChannel {
    bool Present = false;
    int64_t Position = 0;
    uint64_t PackedSize = 0;
    uint64_t UnpackedSize = 0;
};

bool TPSPGraphic::CanLoadStream(TStream& stream)
{
    uint8_t h[kFileHeaderSize];
    return PeekHeader(stream, h, sizeof h, int64_t(kFileHeaderSize)) && SignatureMatches(h) && LoadU16LE(h + 32) >= 3;
}

// Reads a block header: the marker (only its first byte counts), the
// identifier, in version 3 the initial data length, and the total length,
// which counts from the end of the header. False at the end of the stream
// or when the marker is missing.
bool TPSPGraphic::ReadBlockHeader(TStream& stream, TBlockHeader& header) const
{
    const bool v3 = Properties.FormatVersion == 3;
    uint8_t b[14];
    const size_t size = v3 ? 14 : 10;
    size_t got = ReadAvailable(stream, b, size);
    if (got == 0 || b[0] != kBlockMarker) return false;
    if (got < size) throw EReadError(msg::StreamRead);
    header.Id = LoadU16LE(b + 4);
    uint32_t length = LoadU32LE(b + (v3 ? 10 : 6));
    header.End = stream.Position() + int64_t(length);
    return true;
}

bool TPSPGraphic::ReadProperties(TStream& stream, uint32_t imageIndex)
{
    TRasterGraphic::ReadProperties(stream, imageIndex);
    uint8_t h[kFileHeaderSize];
    if (ReadAvailable(stream, h, sizeof h) < sizeof h || !SignatureMatches(h)) return false;
    const uint16_t major = LoadU16LE(h + 32);
    if (major < 3) return false;
    TImageProperties& p = Properties;
    p.FormatVersion = major;

    // The general image attributes always come first.
    TBlockHeader block;
    if (!ReadBlockHeader(stream, block) || block.Id != kAttributesBlock) return false;
    if (major > 3) ReadU32(stream);  // chunk size
    uint8_t b[kAttributesSize];
    stream.ReadBuffer(b, sizeof b);
    TImageAttributes a = ParseAttributes(b);

    bitDepth_ = a.BitDepth;
    if (a.BitDepth == 24) {
        p.SampleBits = 8;
        p.SampleCount = 3;
        p.Scheme = psRGB;
    } else {
        p.SampleBits = uint8_t(a.BitDepth);
        p.SampleCount = 1;
        p.Scheme = a.Greyscale ? psGray : psIndexed;
    }
    p.PixelBits = uint8_t(p.SampleBits * p.SampleCount);
    p.PixelWidth = a.Width;
    p.PixelHeight = a.Height;
    switch (a.Compression) {
    case 0: p.Packing = ckNone; break;
    case 1: p.Packing = ckRLE; break;
    case 2: p.Packing = ckDeflate; break;
    case 3: p.Packing = ckJPEG; break;
    default: p.Packing = ckUnknown; break;
    }
    double dpi = a.ResolutionUnit == 2 ? a.Resolution * 2.54 : a.Resolution;
    // Any double may stand there; keep it within what a float holds.
    if (std::isfinite(dpi)) dpi = std::clamp(dpi, -double(FLT_MAX), double(FLT_MAX));
    p.ResolutionX = float(dpi);
    p.ResolutionY = float(dpi);
    return true;
}

void TPSPGraphic::LoadFromStream(TStream& stream)
{
    BeginLoad(stream);
    palette_.clear();
    allocated_ = false;
    if (!ReadProperties(stream, 0)) RaiseFormatError();
    stream.SetPosition(StartPosition);
    ProgressStart(readermsg::Preparing);
    stream.Seek(int64_t(kFileHeaderSize), TSeekOrigin::Current);
    TBlockHeader attributes;
    ReadBlockHeader(stream, attributes);
    stream.SetPosition(attributes.End);

    const TImageProperties& p = Properties;
    const uint32_t width = p.PixelWidth;
    if (bitDepth_ != 1 && bitDepth_ != 4 && bitDepth_ != 8 && bitDepth_ != 24)
        RaiseReaderError(readermsg::InvalidColorFormat, FormatName());
    channelRowBytes_ = PlaneRowBytes(width);
    layer_ = TLayerRect {0, 0, width, p.PixelHeight};
    // JPEG-compressed channels and unknown schemes are refused here rather
    // than leaving the picture blank.
    if (p.Packing != ckNone && p.Packing != ckRLE && p.Packing != ckDeflate)
        RaiseReaderError(readermsg::NotSupported, readermsg::CompressionScheme, FormatName());

    Converter.SetConversion(p.Scheme, p.SampleBits, p.SampleCount, p.Scheme == psRGB ? psBGR : p.Scheme, p.SampleBits,
                            p.SampleCount);
    CheckImageSize(width, p.PixelHeight, bitDepth_);
    // Grey images show grey levels unless a palette block says otherwise.
    if (p.Scheme == psGray) palette_ = Converter.BuildGrayPalette(false);
    ProgressEnd();

    bool layerLoaded = false;
    TBlockHeader block;
    while (ReadBlockHeader(stream, block)) {
        switch (block.Id) {
        case kPaletteBlock: ReadPalette(stream); break;
        case kLayerStartBlock:
            // The first raster layer is the picture; later ones are skipped.
            if (!layerLoaded) layerLoaded = ReadLayerStart(stream, block.End);
            break;
        default: break;
        }
        stream.SetPosition(block.End);
    }
    // Without a raster layer the picture is blank, at the file's size.
    EnsureImage(Converter.PixelEncodingFor(1));
    Changed();
}

// Bytes of one row of a plane of width pixels; 24-bit images store 8-bit
// planes.
size_t TPSPGraphic::PlaneRowBytes(uint32_t width) const
{
    switch (bitDepth_) {
    case 1: return (size_t(width) + 7) / 8;
    case 4: return (size_t(width) + 1) / 2;
    default: return width;
    }
}

// The layer's place on the canvas: the corner of its image rectangle plus
// the saved rectangle within it, which is what the channels store. A layer
// that gives no rectangle (zero sizes) covers the canvas.
TPSPGraphic::TLayerRect TPSPGraphic::LayerRectOf(const uint8_t* info) const
{
    auto at = [info](size_t offset) { return int64_t(int32_t(LoadU32LE(info + offset))); };
    const int64_t image[4] = {at(1), at(5), at(9), at(13)};
    const int64_t saved[4] = {at(17), at(21), at(25), at(29)};
    if (saved[2] > saved[0] && saved[3] > saved[1])
        return {image[0] + saved[0], image[1] + saved[1], uint32_t(saved[2] - saved[0]), uint32_t(saved[3] - saved[1])};
    if (image[2] > image[0] && image[3] > image[1])
        return {image[0], image[1], uint32_t(image[2] - image[0]), uint32_t(image[3] - image[1])};
    return {0, 0, Properties.PixelWidth, Properties.PixelHeight};
}

// The index that shows white around a layer: the palette's lightest entry,
// or the top level without a palette.
uint32_t TPSPGraphic::WhiteIndex() const
{
    const uint32_t top = (1u << bitDepth_) - 1;
    uint32_t best = top;
    int bestSum = -1;
    for (uint32_t i = 0; i < palette_.size() && i <= top; ++i) {
        const int sum = palette_[i].Red + palette_[i].Green + palette_[i].Blue;
        if (sum > bestSum) {
            best = i;
            bestSum = sum;
        }
    }
    return best;
}

void TPSPGraphic::ReadPalette(TStream& stream)
{
    if (Properties.FormatVersion > 3) ReadU32(stream);  // chunk size
    const uint32_t count = std::min<uint32_t>(ReadU32(stream), 256);
    std::vector<uint8_t> entries = ReadBlock(stream, uint64_t(count) * 4);
    palette_ = Converter.BuildColorPalette(entries.data(), plQuad8, count, true);
    // A palette block after the layer still colours it.
    if (allocated_ && !Empty()) {
        TBitmapImage& image = MutableImage();
        if (image.BitCount && image.BitCount <= 8) {
            image.ColorTable = palette_;
            image.ColorTable.resize(size_t(1) << image.BitCount);
            image.Palette = image.ColorTable;
        }
    }
}

void TPSPGraphic::EnsureImage(TPixelEncoding encoding)
{
    if (allocated_) return;
    AllocateImage(palette_, true, encoding);
    allocated_ = true;
}

// Reads the sub-blocks of a layer start block up to its end until a layer
// block of a raster layer has been loaded.
bool TPSPGraphic::ReadLayerStart(TStream& stream, int64_t end)
{
    TBlockHeader block;
    while (stream.Position() < end && ReadBlockHeader(stream, block)) {
        if (block.Id == kLayerBlock && ReadLayer(stream)) return true;
        stream.SetPosition(block.End);
    }
    return false;
}

// Loads a layer block when it holds a raster layer; false for other layers
// (vector, adjustment, ...).
bool TPSPGraphic::ReadLayer(TStream& stream)
{
    const bool v3 = Properties.FormatVersion == 3;
    uint8_t info[kLayerInfoSize];
    int64_t bitmapChunkEnd = 0;
    if (v3) {
        stream.Seek(int64_t(kLayerNameSizeV3), TSeekOrigin::Current);
        stream.ReadBuffer(info, sizeof info);
        if (info[0] != 0) return false;
    } else {
        const int64_t infoStart = stream.Position();
        const uint32_t infoSize = ReadU32(stream);
        const uint16_t nameLength = ReadU16(stream);
        stream.Seek(nameLength, TSeekOrigin::Current);
        stream.ReadBuffer(info, sizeof info);
        if (info[0] > 1) return false;
        // Later versions add fields to the layer information.
        SkipTo(stream, infoStart + int64_t(infoSize));
        const int64_t bitmapStart = stream.Position();
        bitmapChunkEnd = bitmapStart + int64_t(ReadU32(stream));
    }
    ReadU16(stream);  // bitmap count
    const uint16_t channelCount = ReadU16(stream);
    if (!v3) SkipTo(stream, bitmapChunkEnd);

    // The channels hold the layer's rectangle, which is read whole even
    // where it reaches past the canvas.
    // Up to four planes of the layer are read side by side.
    layer_ = LayerRectOf(info);
    CheckImageSize(layer_.Width, layer_.Height, 4u * (bitDepth_ == 24 ? 8 : bitDepth_));
    channelRowBytes_ = PlaneRowBytes(layer_.Width);

    // Where each plane is stored. Every channel is checked against the data
    // present before anything is allocated.
    const TCompressionKind packing = Properties.Packing;
    const uint64_t planeBytes = uint64_t(channelRowBytes_) * layer_.Height;
    TChannel channels[4];
    for (uint32_t i = 0; i < channelCount; ++i) {
        TBlockHeader block;
        if (!ReadBlockHeader(stream, block)) {
            if (stream.Remaining() <= 0) throw EReadError(msg::StreamRead);
            RaiseFormatError();
        }
        int64_t infoEnd = 0;
        if (!v3) infoEnd = stream.Position() + int64_t(ReadU32(stream));
        uint8_t b[kChannelInfoSize];
        stream.ReadBuffer(b, sizeof b);
        if (!v3) SkipTo(stream, infoEnd);
        const uint32_t packedSize = LoadU32LE(b);
        const uint32_t unpackedSize = LoadU32LE(b + 4);
        const uint16_t channelType = LoadU16LE(b + 10);  // b + 8: the bitmap type
        if (channelType <= kBlueChannel) {
            // Writers may state more than the plane (often about three
            // times as much): the plane's rows are all that is taken.
            const uint64_t unpacked = std::min<uint64_t>(unpackedSize, planeBytes);
            // Plain planes are read at that size.
            const uint64_t stored = packing == ckNone ? unpacked : packedSize;
            RequireBytes(stream, stored);
            channels[channelType] = TChannel {true, stream.Position(), stored, unpacked};
        }
        stream.SetPosition(block.End);
    }

    TPixelEncoding encoding = Converter.PixelEncodingFor(1);
    if (channelCount > 3) {
        // A fourth plane: four bytes a pixel, the fourth left as it is.
        Converter.SetTargetScheme(psBGRA);
        encoding = pe32Bit;
    }
    EnsureImage(encoding);
    TransferChannels(stream, channels);
    return true;
}

void TPSPGraphic::TransferChannels(TStream& stream, const TChannel* channels)
{
    ProgressStart(readermsg::Transfering);
    const TImageProperties& p = Properties;
    const bool colour = p.Scheme == psRGB;
    // Planes in the order the conversion takes them: red, green, blue and
    // the composite for colour images (the composite is not converted, so
    // it is not read), the composite alone for indexed and grey ones.
    static constexpr uint16_t kColorPlanes[] = {kRedChannel, kGreenChannel, kBlueChannel};
    std::vector<std::unique_ptr<TPlaneReader>> readers(4);
    std::vector<uint8_t> rows(4 * channelRowBytes_);
    std::array<uint8_t*, 4> row {};
    for (size_t k = 0; k < 4; ++k) row[k] = rows.data() + k * channelRowBytes_;
    auto open = [&](size_t slot, uint16_t type) {
        const TChannel& c = channels[type];
        if (c.Present)
            readers[slot] = std::make_unique<TPlaneReader>(stream, p.Packing, c.Position, c.PackedSize, c.UnpackedSize);
    };
    if (colour) {
        for (size_t k = 0; k < 3; ++k) open(k, kColorPlanes[k]);
    } else {
        open(0, kCompositeChannel);
    }
    auto more = [&readers]() {
        for (const auto& r : readers)
            if (r && !r->Ended()) return true;
        return false;
    };

    // A layer apart from the canvas is copied into rows of white canvas,
    // which are converted in its stead.
    const uint32_t width = p.PixelWidth;
    const bool placed = layer_.Left != 0 || layer_.Top != 0 || layer_.Width != width || layer_.Height != p.PixelHeight;
    const size_t canvasRowBytes = PlaneRowBytes(width);
    const unsigned bits = colour ? 8 : bitDepth_;
    const uint32_t white = colour ? 255 : WhiteIndex();
    const int64_t x0 = std::clamp<int64_t>(layer_.Left, 0, width);
    const int64_t x1 = std::clamp<int64_t>(layer_.Left + layer_.Width, x0, width);
    std::vector<uint8_t> canvasRows(placed ? 4 * canvasRowBytes : 0);
    std::array<uint8_t*, 4> canvas = row;
    if (placed)
        for (size_t k = 0; k < 4; ++k) canvas[k] = canvasRows.data() + k * canvasRowBytes;

    if (!Empty()) {
        if (colour && Converter.TargetRowBytes(width) > Stride())
            RaiseReaderError(readermsg::InvalidColorFormat, FormatName());
        const void* planes[4] = {canvas[0], canvas[1], canvas[2], canvas[3]};
        int64_t layerRow = 0;  // the next row the planes give
        for (uint32_t y = 0; y < p.PixelHeight; ++y) {
            if (!placed) {
                // The bitmap starts zeroed and zero rows convert to zero
                // pixels: once the planes hold nothing more, the rest is done.
                if (!more()) break;
                for (size_t k = 0; k < 4; ++k)
                    if (readers[k]) readers[k]->NextRow(row[k], channelRowBytes_);
            } else {
                for (size_t k = 0; k < 4; ++k) FillPacked(canvas[k], canvasRowBytes, bits, white);
                const int64_t wanted = int64_t(y) - layer_.Top;
                if (wanted >= 0 && wanted < int64_t(layer_.Height)) {
                    // Rows above the canvas are read and dropped.
                    while (layerRow <= wanted) {
                        if (!more()) {
                            std::fill(rows.begin(), rows.end(), uint8_t(0));
                            layerRow = wanted + 1;
                            break;
                        }
                        for (size_t k = 0; k < 4; ++k)
                            if (readers[k]) readers[k]->NextRow(row[k], channelRowBytes_);
                        ++layerRow;
                    }
                    for (size_t k = 0; k < 4 && x1 > x0; ++k)
                        CopyPacked(row[k], size_t(x0 - layer_.Left), canvas[k], size_t(x0), size_t(x1 - x0), bits);
                }
            }
            if (colour)
                Converter.TransformRow(planes, 4, RowData(int(y)), width);
            else
                ConvertRow(y, canvas[0], placed ? canvasRowBytes : channelRowBytes_);
            ProgressRow(y + 1);
        }
    }
    for (auto& r : readers)
        if (r) r->Finish();
    ProgressEnd();
}
