/*
 * Reads and writes PNG files as an ordered list of chunk objects owned by a TPNGObject, and
 * converts between that list and bitmaps. Loading checks the signature and then reads chunks in
 * order. Each name is looked up in a factory table that is filled once, and the new chunk reads
 * and CRC-checks its own data. Some chunks also update the header chunk or the owner: gamma,
 * interlacing, palette, transparency. The first IDAT hands the stream to the image decoder, which
 * fills the header's pixel store. IHDR must come first, because every chunk reaches the image
 * through Header(), which looks only at the front of the list.
 */
#include "codecs/png/pngimage.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <utility>

#include <zlib.h>

#include "base/byteorder.h"
#include "base/mathutil.h"
#include "base/streams.h"
#include "codecs/png/pngdecode.h"
#include "codecs/png/pngfilter.h"
#include "codecs/png/pngpaint.h"
#include "picture/format.h"
#include "picture/metadata.h"
#include "picture/registry.h"

MINIARO_DEFINE_GRAPHIC_CLASS(TPNGObject, TGraphic)
MINIARO_DEFINE_GRAPHIC_CLASS(TPNGGraphic, TBitmap)

namespace {

// LoadFromStream rejects a stream whose first eight bytes differ from these.
const uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// The chunk CRC covers the four name bytes followed by the data, never the length. The zlib
// running value starts from crc32(0, Z_NULL, 0). name must hold at least four bytes.
uint32_t ChunkCrc(const std::string& name, const uint8_t* data, size_t size)
{
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(name.data()), 4);
    // crc32 takes a 32-bit length; feed large buffers in pieces.
    while (size > 0) {
        uInt n = uInt(std::min<size_t>(size, 1u << 30));
        crc = crc32(crc, data, n);
        data += n;
        size -= n;
    }
    return uint32_t(crc);
}


struct ChunkClassEntry {
    std::string name;
    TChunkFactory factory;
};

// A function-local static, so the table exists on first use by whichever caller comes first. It is
// searched linearly by name.
std::vector<ChunkClassEntry>& ChunkClasses()
{
    static std::vector<ChunkClassEntry> list;
    return list;
}

template <typename T> std::unique_ptr<TChunk> MakeChunk(TPNGObject& owner, const std::string& name)
{
    return std::make_unique<T>(owner, name);
}

}  // namespace

// ------------------------------------------------------------- registration
namespace {
void RegisterBuiltinChunks();
}

// A name that is already present gets its factory replaced, so each name appears at most once.
void RegisterChunk(const std::string& name, TChunkFactory factory)
{
    for (auto& e : ChunkClasses())
        if (e.name == name) {
            e.factory = factory;
            return;
        }
    ChunkClasses().push_back({name, factory});
}

void RegisterPNGChunks()
{
    // Pictures may be created on several threads; the table is filled once.
    static std::once_flag once;
    std::call_once(once, [] {
        // The built-in chunks are added only when the table is still empty at the first call.
        if (ChunkClasses().empty()) RegisterBuiltinChunks();
    });
}

namespace {
void RegisterBuiltinChunks()
{
    RegisterChunk("IEND", MakeChunk<TChunkIEND>);
    RegisterChunk("IHDR", MakeChunk<TChunkIHDR>);
    RegisterChunk("IDAT", MakeChunk<TChunkIDAT>);
    RegisterChunk("PLTE", MakeChunk<TChunkPLTE>);
    RegisterChunk("gAMA", MakeChunk<TChunkgAMA>);
    RegisterChunk("tRNS", MakeChunk<TChunktRNS>);
    RegisterChunk("pHYs", MakeChunk<TChunkpHYs>);
    RegisterChunk("tIME", MakeChunk<TChunktIME>);
    RegisterChunk("tEXt", MakeChunk<TChunktEXt>);
    RegisterChunk("zTXt", MakeChunk<TChunkzTXt>);
}
}  // namespace

// Returns nullptr for an unregistered name. LoadFromStream then keeps an ancillary chunk as a
// plain TChunk.
TChunkFactory FindChunkClass(const std::string& name)
{
    for (auto& e : ChunkClasses())
        if (e.name == name) return e.factory;
    return nullptr;
}

// ------------------------------------------------------------------ TChunk
bool TChunk::SameClass(const TChunk& other) const
{
    // Compares exact dynamic types, so a subclass and its base count as different classes.
    return typeid(*this) == typeid(other);
}

void TChunk::Assign(const TChunk& source)
{
    // Subclasses call this first. It rejects a source of another class before their static_cast
    // runs.
    if (!SameClass(source)) throw EPngError(pngmsg::CannotAssignChunk);
    name_ = source.name_;
    data_ = source.data_;
}

bool TChunk::ReadCheckedData(TStream& stream, uint32_t size)
{
    // The data and the CRC must really be there before anything is allocated.
    if (stream.Remaining() < int64_t(size) + 4) return false;
    data_.resize(size);
    stream.ReadBuffer(data_.data(), size);
    uint8_t crc[4];
    stream.ReadBuffer(crc, 4);
    // The CRC is checked after data_ already holds the bytes, so a mismatch throws with the chunk
    // filled.
    if (LoadU32BE(crc) != ChunkCrc(name_, data_.data(), size)) throw EPngInvalidCRC(pngmsg::InvalidCRC);
    return true;
}

bool TChunk::LoadFromStream(TStream& stream, uint32_t size)
{
    return ReadCheckedData(stream, size);
}

// Writes the length, the name, the data and the CRC, each integer big-endian. The length keeps
// only its low 32 bits, so size must fit in 32 bits. When size is 0, no data is written and none
// is read for the CRC.
void TChunk::WriteChunk(TStream& stream, const uint8_t* data, size_t size) const
{
    uint8_t head[8] = {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)};
    std::memcpy(head + 4, name_.data(), 4);
    stream.WriteBuffer(head, 8);
    if (size) stream.WriteBuffer(data, size);
    uint32_t crc = ChunkCrc(name_, data, size);
    uint8_t tail[4] = {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)};
    stream.WriteBuffer(tail, 4);
}

void TChunk::SaveToStream(TStream& stream)
{
    WriteChunk(stream, data_.data(), data_.size());
}

// -------------------------------------------------------------------- IHDR
uint32_t TChunkIHDR::StorageBits(uint8_t colorType, uint8_t bitDepth)
{
    switch (colorType) {
    case COLOR_GRAYSCALE:
        switch (bitDepth) {
        case 1: return 1;
        case 2:
        case 4: return 4;
        case 8:
        case 16: return 8;
        }
        return 0;
    case COLOR_RGB:
    case COLOR_RGBALPHA: return bitDepth == 8 || bitDepth == 16 ? 24 : 0;
    case COLOR_PALETTE:
        switch (bitDepth) {
        case 1: return 1;
        case 2:
        case 4: return 4;
        case 8: return 8;
        }
        return 0;
    case COLOR_GRAYSCALEALPHA: return bitDepth == 8 || bitDepth == 16 ? 8 : 0;
    }
    return 0;
}

void TChunkIHDR::PrepareImageData(bool zeroed)
{
    // The sizes come from the current Width, Height, ColorType and BitDepth. CheckedImageBytes
    // runs before any allocation.
    StoreBits = StorageBits(ColorType, BitDepth);
    size_t bytes = CheckedImageBytes(Width, Height, StoreBits);
    Stride = size_t(BytesPerScanline(Width, StoreBits));
    // New storage each time (not the old capacity): a fresh block may come
    // zeroed already.
    ImageData = THugeBytes();
    ImageData.resize(bytes);
    if (zeroed && !THugePageAllocator<uint8_t>::FreshBlockIsZero(bytes))
        std::fill(ImageData.begin(), ImageData.end(), 0);
    // Alpha is kept as a separate plane of one byte per pixel. The second CheckedImageBytes call
    // checks Width*Height at 8 bits before that plane is sized.
    if (ColorType == COLOR_GRAYSCALEALPHA || ColorType == COLOR_RGBALPHA) {
        CheckedImageBytes(Width, Height, 8);
        AlphaData = THugeBytes();
        AlphaData.resize(size_t(Width) * Height);
        if (zeroed && !THugePageAllocator<uint8_t>::FreshBlockIsZero(AlphaData.size()))
            std::fill(AlphaData.begin(), AlphaData.end(), 0);
    } else {
        AlphaData.clear();
    }
    // Dropped so that no mask of the previous samples survives the new store.
    TransparentMask.clear();
}

// Copies the decoded stores, the colour table and the palette count along with the header fields,
// not only the raw chunk bytes.
void TChunkIHDR::Assign(const TChunk& source)
{
    TChunk::Assign(source);
    auto& s = static_cast<const TChunkIHDR&>(source);
    Width = s.Width;
    Height = s.Height;
    BitDepth = s.BitDepth;
    ColorType = s.ColorType;
    CompressionMethod = s.CompressionMethod;
    FilterMethod = s.FilterMethod;
    InterlaceMethod = s.InterlaceMethod;
    StoreBits = s.StoreBits;
    Stride = s.Stride;
    ImageData = s.ImageData;
    AlphaData = s.AlphaData;
    TransparentMask = s.TransparentMask;
    ColorTable = s.ColorTable;
    PaletteCount = s.PaletteCount;
}

bool TChunkIHDR::LoadFromStream(TStream& stream, uint32_t size)
{
    if (!ReadCheckedData(stream, size)) return false;
    // The header needs 13 bytes: two big-endian 32-bit dimensions followed by five single bytes.
    if (size < 13) throw EPngInvalidIHDR(pngmsg::InvalidIHDR);
    const uint8_t* d = data_.data();
    Width = LoadU32BE(d);
    Height = LoadU32BE(d + 4);
    BitDepth = d[8];
    ColorType = d[9];
    CompressionMethod = d[10];
    FilterMethod = d[11];
    InterlaceMethod = d[12];
    // Each dimension is capped at 65535 before any storage size is computed from it.
    if (Width > 65535 || Height > 65535) throw EPNGSizeExceeds(pngmsg::SizeExceeds);
    if (CompressionMethod != 0) throw EPNGUnknownCompression(pngmsg::UnknownCompression);
    if (InterlaceMethod > 1) throw EPNGUnknownInterlace(pngmsg::UnknownInterlace);
    owner_->Interlacing = InterlaceMethod;
    // No decoder exists for other combinations, and an empty image has
    // nothing to decode: both are reported as a broken header.
    StoreBits = StorageBits(ColorType, BitDepth);
    if (StoreBits == 0 || Width == 0 || Height == 0) throw EPngInvalidIHDR(pngmsg::InvalidIHDR);
    // The budget is checked now; the store itself is formed when the image
    // data begins and its size can be weighed against the file.
    CheckedImageBytes(Width, Height, StoreBits);
    Stride = size_t(BytesPerScanline(Width, StoreBits));
    ImageData.clear();
    AlphaData.clear();
    TransparentMask.clear();
    // Cleared so that a PLTE chunk read afterwards starts from an empty table.
    ColorTable.fill(TRGBQuad {});
    PaletteCount = 0;
    return true;
}

void TChunkIHDR::SaveToStream(TStream& stream)
{
    // Built from the fields rather than from data_, so both edited headers and those made by
    // AssignBitmap are saved. A depth of 2 is written as 4, the width at which StorageBits keeps
    // those samples.
    uint8_t d[13] = {uint8_t(Width >> 24), uint8_t(Width >> 16), uint8_t(Width >> 8), uint8_t(Width),
                     uint8_t(Height >> 24), uint8_t(Height >> 16), uint8_t(Height >> 8), uint8_t(Height),
                     uint8_t(BitDepth == 2 ? 4 : BitDepth), ColorType, CompressionMethod, FilterMethod,
                     // The rows are always written without interlacing.
                     0};
    WriteChunk(stream, d, sizeof d);
}

// -------------------------------------------------------------------- PLTE
bool TChunkPLTE::LoadFromStream(TStream& stream, uint32_t size)
{
    if (!ReadCheckedData(stream, size)) return false;
    // The data must be whole RGB triples, at most 256 of them.
    if (size % 3 != 0 || size / 3 > 256) throw EPNGInvalidPalette(pngmsg::InvalidPalette);
    TChunkIHDR* h = owner_->Header();
    // A grey image builds its own palette; a suggested palette of a colour
    // image is kept but never used.
    if (h && h->ColorType != COLOR_GRAYSCALE && h->ColorType != COLOR_GRAYSCALEALPHA) {
        // Each entry goes through GammaTable as it is read, so a gAMA chunk affects the palette
        // only when it comes before PLTE.
        const auto& g = owner_->GammaTable;
        int n = int(size / 3);
        for (int i = 0; i < n; ++i) {
            h->ColorTable[i].Red = g[data_[3 * i]];
            h->ColorTable[i].Green = g[data_[3 * i + 1]];
            h->ColorTable[i].Blue = g[data_[3 * i + 2]];
            h->ColorTable[i].Reserved = 0;
        }
        h->PaletteCount = n;
    }
    return true;
}

// For a palette image the chunk is rebuilt from the header's colour table, which holds the
// gamma-mapped values. Any other image writes its stored chunk data unchanged.
void TChunkPLTE::SaveToStream(TStream& stream)
{
    TChunkIHDR* h = owner_->Header();
    if (!h || h->ColorType != COLOR_PALETTE) {
        TChunk::SaveToStream(stream);
        return;
    }
    std::vector<uint8_t> d(size_t(h->PaletteCount) * 3);
    for (int i = 0; i < h->PaletteCount; ++i) {
        d[3 * i] = h->ColorTable[i].Red;
        d[3 * i + 1] = h->ColorTable[i].Green;
        d[3 * i + 2] = h->ColorTable[i].Blue;
    }
    WriteChunk(stream, d.data(), d.size());
}

// -------------------------------------------------------------------- tRNS
void TChunktRNS::Assign(const TChunk& source)
{
    TChunk::Assign(source);
    auto& s = static_cast<const TChunktRNS&>(source);
    PaletteValues = s.PaletteValues;
    DataSize = s.DataSize;
    BitTransparency = s.BitTransparency;
}

bool TChunktRNS::LoadFromStream(TStream& stream, uint32_t size)
{
    if (!ReadCheckedData(stream, size)) return false;
    if (size > 256) throw EPNGInvalidPalette(pngmsg::InvalidPalette);
    // Bytes beyond DataSize read as 255, which means opaque. For grey and RGB images the bytes are
    // instead 2 or 6 big-endian sample bytes, and BitTransparency marks that reading.
    PaletteValues.fill(255);
    std::memcpy(PaletteValues.data(), data_.data(), size);
    DataSize = int(size);
    TChunkIHDR* h = owner_->Header();
    BitTransparency = h && (h->ColorType == COLOR_GRAYSCALE || h->ColorType == COLOR_RGB);
    return true;
}

void TChunktRNS::SaveToStream(TStream& stream)
{
    // Only the first DataSize bytes are written, so a chunk built by SetTransparentColor is saved
    // at the length it set.
    WriteChunk(stream, PaletteValues.data(), size_t(DataSize));
}

void TChunktRNS::SetTransparentColor(TColor c)
{
    // All bytes start at 0, so the high byte of each grey or RGB sample stays 0 and only the low
    // bytes take the colour's channels.
    PaletteValues.fill(0);
    BitTransparency = true;
    uint8_t r = GetRValue(c), g = GetGValue(c), b = GetBValue(c);
    TChunkIHDR* h = owner_->Header();
    if (!h) return;
    switch (h->ColorType) {
    case COLOR_GRAYSCALE:
        PaletteValues[1] = r;
        DataSize = 2;
        break;
    case COLOR_RGB:
        PaletteValues[1] = r;
        PaletteValues[3] = g;
        PaletteValues[5] = b;
        DataSize = 6;
        break;
    case COLOR_PALETTE: {
        // The first entry that matches the colour exactly becomes fully transparent, and every
        // entry before it opaque. DataSize then ends the chunk right after it: a match at index 2
        // gives the values 255, 255, 0 and a 3-byte chunk.
        int k = -1;
        for (int i = 0; i < h->PaletteCount; ++i) {
            const TRGBQuad& q = h->ColorTable[i];
            if (q.Red == r && q.Green == g && q.Blue == b) {
                k = i;
                break;
            }
        }
        if (k < 0) {
            // No entry has the colour: nothing is transparent.
            PaletteValues.fill(255);
            DataSize = 0;
            break;
        }
        PaletteValues.fill(255);
        for (int i = 0; i < k; ++i) PaletteValues[i] = 0xFF;
        PaletteValues[k] = 0;
        DataSize = k + 1;
        break;
    }
    default: break;
    }
}

// -------------------------------------------------------------- IEND, text
uint32_t TChunkgAMA::Gamma() const
{
    // The value is the big-endian gamma times 100000. A chunk shorter than four bytes reads as 0.
    return data_.size() >= 4 ? LoadU32BE(data_.data()) : 0;
}

bool TChunkgAMA::LoadFromStream(TStream& stream, uint32_t size)
{
    if (!ReadCheckedData(stream, size)) return false;
    uint32_t g = Gamma();
    // A zero value is ignored and leaves the identity tables in place.
    if (g != 0) owner_->SetGamma(g);
    return true;
}

bool TChunkpHYs::LoadFromStream(TStream& stream, uint32_t size)
{
    if (!ReadCheckedData(stream, size)) return false;
    // Only the 9-byte layout sets the fields. Other sizes keep the raw data and leave the fields
    // as they were.
    if (size == 9) {
        PPUnitX = LoadU32BE(data_.data());
        PPUnitY = LoadU32BE(data_.data() + 4);
        UnitType = data_[8];
    }
    return true;
}

bool TChunktIME::LoadFromStream(TStream& stream, uint32_t size)
{
    if (!ReadCheckedData(stream, size)) return false;
    if (size == 7) {
        // The year is big-endian. The fields are set only for the 7-byte layout.
        Year = uint16_t(data_[0] << 8 | data_[1]);
        Month = data_[2];
        Day = data_[3];
        Hour = data_[4];
        Minute = data_[5];
        Second = data_[6];
    }
    return true;
}

bool TChunktEXt::LoadFromStream(TStream& stream, uint32_t size)
{
    if (!ReadCheckedData(stream, size)) return false;
    // Without a zero byte the whole data is the keyword.
    auto zero = std::find(data_.begin(), data_.end(), uint8_t(0));
    Keyword.assign(data_.begin(), zero);
    // The text is everything after the first zero byte, so any later zero bytes stay in it.
    Text.assign(zero == data_.end() ? zero : zero + 1, data_.end());
    return true;
}

namespace {
// Inflates a zlib stream of a chunk (compressed text, a colour profile) into
// out, at most limit bytes. False when the stream is damaged, cut short or
// would grow beyond the limit.
bool InflateBounded(const uint8_t* data, size_t size, size_t limit, std::vector<uint8_t>& out)
{
    z_stream z {};
    if (inflateInit(&z) != Z_OK) return false;
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = uInt(size);
    uint8_t buf[16384];
    int ret = Z_OK;
    // The loop calls inflate while it returns Z_OK, and appends each call's output. The limit is
    // checked only after appending, so out can pass the limit by up to one buffer before the loop
    // stops.
    while (ret == Z_OK) {
        z.next_out = buf;
        z.avail_out = sizeof buf;
        ret = inflate(&z, Z_NO_FLUSH);
        out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
        if (out.size() > limit) ret = Z_MEM_ERROR;
        // If all input has been used but the output buffer was not filled, inflate has nothing
        // more to work with: the stream was cut short. This becomes Z_BUF_ERROR instead of an
        // endless loop.
        if (ret == Z_OK && z.avail_in == 0 && z.avail_out != 0) ret = Z_BUF_ERROR;
    }
    inflateEnd(&z);
    // Only a stream that reaches its end counts as success. On failure, out still holds whatever
    // had been inflated.
    return ret == Z_STREAM_END;
}
}  // namespace

bool TChunkzTXt::LoadFromStream(TStream& stream, uint32_t size)
{
    if (!ReadCheckedData(stream, size)) return false;
    auto zero = std::find(data_.begin(), data_.end(), uint8_t(0));
    Keyword.assign(data_.begin(), zero);
    Text.clear();
    // The zero byte must be followed by a compression-method byte before any zlib data. A shorter
    // chunk keeps an empty text.
    if (zero == data_.end() || data_.end() - zero < 2) return true;
    // The text is informative only; an inflate that fails or would grow
    // beyond a megabyte leaves it empty.
    constexpr size_t kTextLimit = 1 << 20;
    std::vector<uint8_t> out;
    // The zlib stream starts after the zero byte and the method byte.
    if (InflateBounded(&*(zero + 2), size_t(data_.end() - (zero + 2)), kTextLimit, out))
        Text.assign(out.begin(), out.end());
    return true;
}

// -------------------------------------------------------------------- IDAT
bool TChunkIDAT::LoadFromStream(TStream& stream, uint32_t size)
{
    TChunkIHDR* h = owner_->Header();
    if (!h) return false;
    // The first IDAT decodes the whole image. DecodeImageData reads across all the IDAT chunks
    // that follow and leaves the stream after the last one. ImageRead then makes LoadFromStream
    // skip any IDAT it meets later. This chunk's own data_ stays empty.
    DecodeImageData({owner_->GammaTable, owner_->GammaIsIdentity(), owner_->TransparencyChunk()}, *h, stream, size);
    owner_->ImageRead = true;
    return true;
}

void TChunkIDAT::SaveToStream(TStream& stream)
{
    TChunkIHDR* h = owner_->Header();
    if (!h) return;
    const TPNGEncodeOptions options {owner_->CompressionLevel, owner_->InverseGamma, owner_->MaximumIdatSize,
                                     owner_->RowFilters};
    // The stored image is encoded again instead of writing the bytes that were read. Each block
    // the encoder emits becomes one IDAT chunk, written in order.
    EncodeImageData(options, *h, [this, &stream](const uint8_t* data, size_t size) { WriteChunk(stream, data, size); });
}

// -------------------------------------------------------------- TPNGObject
TPNGObject::TPNGObject()
{
    // Registration comes first so that any load finds the factories. The gamma tables start as
    // identity.
    RegisterPNGChunks();
    ResetGamma();
}

TPNGObject::~TPNGObject() = default;

void TPNGObject::ClearChunks()
{
    Chunks.clear();
}

TChunkIHDR* TPNGObject::Header() const
{
    // Null when the list is empty or when the front chunk is not an IHDR.
    return Chunks.empty() ? nullptr : dynamic_cast<TChunkIHDR*>(Chunks.front().get());
}

TChunktRNS* TPNGObject::TransparencyChunk() const
{
    return FindChunk<TChunktRNS>();
}

int TPNGObject::Width() const
{
    TChunkIHDR* h = Header();
    return h ? int(h->Width) : 0;
}

int TPNGObject::Height() const
{
    TChunkIHDR* h = Header();
    return h ? int(h->Height) : 0;
}

void TPNGObject::ResetGamma()
{
    // Both tables map each value to itself.
    for (int i = 0; i < 256; ++i) GammaTable[i] = InverseGamma[i] = uint8_t(i);
    gammaIdentity_ = true;
}

void TPNGObject::SetGamma(uint32_t value)
{
    // GammaTable[i] is 255 * (i/255)^x with x = 1 / (gamma * 2.2) and gamma = value / 100000. For
    // example, value 45455 gives gamma about 0.4546 and x about 1.0, so the table stays close to
    // identity.
    double x = 1.0 / (value / 100000.0 * 2.2);
    for (int i = 0; i < 256; ++i) {
        double v = std::pow(i / 255.0, x) * 255.0;
        // A non-finite power becomes 255 before rounding, and the clamp keeps every entry within
        // 0..255. InverseGamma gets i at each output r, so when several inputs round to the same
        // r, the last i wins.
        int r = int(std::clamp<int64_t>(RoundHalfEven(std::isfinite(v) ? v : 255.0), 0, 255));
        GammaTable[i] = uint8_t(r);
        InverseGamma[r] = uint8_t(i);
    }
    // Recomputed from the finished table. It reaches the decoder as GammaIsIdentity.
    gammaIdentity_ = true;
    for (int i = 0; i < 256; ++i)
        if (GammaTable[i] != i) gammaIdentity_ = false;
}

// Hands the 24-bit store to target without copying the pixels, after blending any alpha over
// white. It returns false and changes nothing unless the store is 24-bit, laid out at exactly the
// bitmap stride, and either has no transparency or a full alpha plane. After success the chunks
// remain but the image holds no pixel data.
bool TPNGObject::MoveImageOnWhite(TBitmap& target)
{
    TChunkIHDR* h = Header();
    if (!h || h->ImageData.empty() || h->StoreBits != 24 || h->Width == 0 || h->Height == 0) return false;
    const TPNGTransparency mode = TransparencyMode();
    const bool alpha = mode == TPNGTransparency::PerPixel;
    if (mode != TPNGTransparency::None && !(alpha && h->AlphaData.size() == size_t(h->Width) * h->Height)) return false;
    const size_t stride = size_t(BytesPerScanline(h->Width, 24));
    if (h->Stride != stride || h->ImageData.size() != stride * h->Height) return false;
    if (alpha) {
        // Each pixel over white, as painting blends it.
        uint8_t blend[256][256];
        for (unsigned a = 0; a < 256; ++a)
            for (unsigned s = 0; s < 256; ++s) blend[a][s] = BlendOver(s, 255, a);
        for (uint32_t y = 0; y < h->Height; ++y) {
            uint8_t* p = h->StoredRow(y);
            const uint8_t* a = h->AlphaData.data() + size_t(y) * h->Width;
            for (uint32_t x = 0; x < h->Width; ++x, p += 3) {
                const uint8_t* b = blend[a[x]];
                p[0] = b[p[0]];
                p[1] = b[p[1]];
                p[2] = b[p[2]];
            }
        }
        h->AlphaData = THugeBytes();
    }
    auto image = std::make_unique<TBitmapImage>();
    image->Width = int32_t(h->Width);
    image->StoredHeight = int32_t(h->Height);
    image->BitCount = 24;
    image->Compression = BI_RGB;
    image->ImageSize = uint32_t(h->ImageData.size());
    // The pixel store moves into the bitmap. The header's store is then reset to a new empty one.
    image->Pixels = std::move(h->ImageData);
    h->ImageData = THugeBytes();
    h->TransparentMask.clear();
    target.AssignImage(std::move(image));
    return true;
}

TPNGTransparency TPNGObject::TransparencyMode() const
{
    TChunkIHDR* h = Header();
    if (!h) return TPNGTransparency::None;
    // The two colour types that carry alpha are always PerPixel. Grey or RGB with a tRNS chunk has
    // a single transparent sample.
    if (h->ColorType == COLOR_GRAYSCALEALPHA || h->ColorType == COLOR_RGBALPHA) return TPNGTransparency::PerPixel;
    TChunktRNS* t = TransparencyChunk();
    if (!t) return TPNGTransparency::None;
    if (h->ColorType != COLOR_PALETTE) return TPNGTransparency::SingleColor;
    int below = 0;
    uint8_t value = 0;
    // All 256 values are scanned, and entries past DataSize are 255, so they do not count. For
    // example, values {255, 0} give one entry with value 0, which is SingleColor; {128} gives
    // PerPixel.
    for (uint8_t v : t->PaletteValues)
        if (v < 255) {
            ++below;
            value = v;
        }
    // One fully transparent entry is a single colour; one partly transparent
    // entry needs its alpha, like several entries do.
    return below == 1 && value == 0 ? TPNGTransparency::SingleColor : TPNGTransparency::PerPixel;
}

TColor TPNGObject::TransparentColor() const
{
    TChunkIHDR* h = Header();
    TChunktRNS* t = TransparencyChunk();
    if (!h || !t) return clBlack;
    const auto& v = t->PaletteValues;
    switch (h->ColorType) {
    case COLOR_GRAYSCALE: {
        // The 16-bit sample from the first two bytes is turned into an index of the grey colour
        // table. A sample the image cannot hold gives black.
        int idx = GreyStoredIndex(*h, uint16_t(v[0] << 8 | v[1]));
        if (idx < 0) return clBlack;
        const TRGBQuad& q = h->ColorTable[idx];
        return RGBColor(q.Red, q.Green, q.Blue);
    }
    case COLOR_RGB: {
        // The stored image keeps the high bytes of 16-bit samples.
        int o = h->BitDepth == 16 ? 0 : 1;
        return RGBColor(GammaTable[v[0 + o]], GammaTable[v[2 + o]], GammaTable[v[4 + o]]);
    }
    case COLOR_PALETTE:
        // Returns the first fully transparent entry. Partly transparent entries are not
        // considered.
        for (int i = 0; i < 256; ++i)
            if (v[i] == 0) {
                const TRGBQuad& q = h->ColorTable[i];
                return RGBColor(q.Red, q.Green, q.Blue);
            }
        return clBlack;
    default: return clBlack;
    }
}

void TPNGObject::SetTransparentColor(TColor value)
{
    TChunkIHDR* h = Header();
    if (!h) return;
    // Images with an alpha channel cannot take a single transparent colour, so this throws for
    // them.
    if (h->ColorType == COLOR_GRAYSCALEALPHA || h->ColorType == COLOR_RGBALPHA)
        throw EPNGCannotChangeTransparent(pngmsg::CannotChangeTransparent);
    TChunktRNS* t = TransparencyChunk();
    if (!t) {
        // A list without IEND is refused. A new tRNS goes after PLTE, or otherwise before the
        // first IDAT, or otherwise at position 1 just after the header.
        if (!FindChunk<TChunkIEND>()) throw EPngError(pngmsg::CannotAddInvalid);
        size_t pos = 1;
        bool placed = false;
        for (size_t i = 0; i < Chunks.size(); ++i)
            if (dynamic_cast<TChunkPLTE*>(Chunks[i].get())) {
                pos = i + 1;
                placed = true;
                break;
            }
        if (!placed)
            for (size_t i = 0; i < Chunks.size(); ++i)
                if (dynamic_cast<TChunkIDAT*>(Chunks[i].get())) {
                    pos = i;
                    break;
                }
        auto chunk = std::make_unique<TChunktRNS>(*this, "tRNS");
        t = chunk.get();
        Chunks.insert(Chunks.begin() + ptrdiff_t(pos), std::move(chunk));
    }
    t->SetTransparentColor(ResolveColor(value));
    // The mask of the decoded samples no longer describes the chunk.
    h->TransparentMask.clear();
    if (h->ColorType == COLOR_PALETTE && t->DataSize == 0) {
        // The colour is in no palette entry: no transparency at all.
        Chunks.erase(std::find_if(Chunks.begin(), Chunks.end(), [t](auto& c) { return c.get() == t; }));
    }
    NotifyChange();
}

void TPNGObject::CopyPicture(const TGraphic* source)
{
    // A null source clears the picture. Copying from itself does nothing. Another PNG is copied
    // field by field, and each chunk is cloned against this picture. A bitmap goes through
    // AssignBitmap. Any other graphic is left to the base class.
    if (!source) {
        ClearChunks();
        NotifyChange();
        return;
    }
    if (auto* png = dynamic_cast<const TPNGObject*>(source)) {
        if (png == this) return;
        Interlacing = png->Interlacing;
        MaximumIdatSize = png->MaximumIdatSize;
        CompressionLevel = png->CompressionLevel;
        RowFilters = png->RowFilters;
        GammaTable = png->GammaTable;
        InverseGamma = png->InverseGamma;
        gammaIdentity_ = png->gammaIdentity_;
        ImageRead = png->ImageRead;
        TPNGList list;
        // The clones are built in a separate list and then moved in, so a throw during cloning
        // leaves the current chunks intact.
        for (auto& c : png->Chunks) list.push_back(c->Clone(*this));
        Chunks = std::move(list);
        NotifyChange();
        return;
    }
    if (source->InheritsFrom(TBitmap::StaticClass())) {
        AssignBitmap(static_cast<const TBitmap&>(*source));
        NotifyChange();
        return;
    }
    TGraphic::CopyPicture(source);
}

void TPNGObject::AssignBitmap(const TBitmap& bitmap)
{
    // Bitmaps of 1, 4 or 8 bits become palette images with their rows copied byte for byte. All
    // others become 8-bit RGB through RowToBGR. The new header is filled before ClearChunks, so a
    // throw while preparing or copying leaves the old picture in place.
    int w = bitmap.Width(), h = bitmap.Height();
    bool transparent = bitmap.Transparent();
    TColor tc = ResolveColor(bitmap.TransparentColor());
    if (w <= 0 || h <= 0 || bitmap.Empty())
        throw EInvalidGraphic("A PNG image cannot be made of a bitmap without pixels");
    const TBitmapImage& img = bitmap.Image();
    uint32_t bits = img.EffectiveBitCount();
    bool indexed = bits == 1 || bits == 4 || bits == 8;

    auto header = std::make_unique<TChunkIHDR>(*this, "IHDR");
    TChunkIHDR& hd = *header;
    hd.Width = uint32_t(w);
    hd.Height = uint32_t(h);
    hd.BitDepth = uint8_t(indexed ? bits : 8);
    hd.ColorType = indexed ? COLOR_PALETTE : COLOR_RGB;
    hd.PrepareImageData();
    if (indexed) {
        // Copies the shorter of the two row lengths, so neither row is overrun.
        size_t n = std::min(hd.Stride, bitmap.Stride());
        for (int y = 0; y < h; ++y) std::memcpy(hd.StoredRow(uint32_t(y)), bitmap.ConstRowData(y), n);
        int entries = 1 << bits;
        for (int i = 0; i < entries; ++i) {
            // Entries beyond the bitmap's own table become black.
            TRGBQuad q = size_t(i) < img.ColorTable.size() ? img.ColorTable[i] : TRGBQuad {};
            q.Reserved = 0;
            hd.ColorTable[i] = q;
        }
        hd.PaletteCount = entries;
    } else {
        for (int y = 0; y < h; ++y) RowToBGR(img, bitmap.ConstRowData(y), hd.StoredRow(uint32_t(y)), w);
    }

    // Resets gamma so that saving writes the bitmap's colours unchanged.
    ClearChunks();
    ResetGamma();
    Chunks.push_back(std::move(header));
    if (indexed) Chunks.push_back(std::make_unique<TChunkPLTE>(*this, "PLTE"));
    Chunks.push_back(std::make_unique<TChunkIDAT>(*this, "IDAT"));
    Chunks.push_back(std::make_unique<TChunkIEND>(*this, "IEND"));
    ImageRead = true;
    // Applied last, because SetTransparentColor needs the header, the palette and IEND already in
    // the list.
    if (transparent) SetTransparentColor(tc);
}

namespace {
// The profile of an iCCP chunk: a name of 1 to 79 bytes, a zero byte, the
// compression method 0 and the deflated profile. Empty when damaged or
// larger than a profile may be.
std::vector<uint8_t> InflateIccProfile(const std::vector<uint8_t>& chunk)
{
    auto zero = std::find(chunk.begin(), chunk.end(), uint8_t(0));
    // zero[1] is the compression-method byte. The length test requires at least one byte of zlib
    // data after it.
    if (zero == chunk.end() || zero == chunk.begin() || zero - chunk.begin() > 79 || chunk.end() - zero < 3 ||
        zero[1] != 0)
        return {};
    std::vector<uint8_t> out;
    if (!InflateBounded(&*(zero + 2), size_t(chunk.end() - (zero + 2)), kMaxIccProfileBytes, out)) out.clear();
    return out;
}
}  // namespace

void TPNGObject::LoadFromStream(TStream& stream)
{
    // Derived state is cleared before reading, so a load that throws leaves an empty or partial
    // chunk list instead of the old picture.
    Orientation = 1;
    IccProfile.clear();
    ClearChunks();
    ResetGamma();
    ImageRead = false;
    uint8_t sig[8];
    if (stream.Read(sig, 8) != 8 || std::memcmp(sig, kSignature, 8) != 0)
        throw EPNGInvalidFileHeader(pngmsg::InvalidFileHeader);
    for (;;) {
        uint8_t head[8];
        if (stream.Read(head, 4) != 4) throw EPngUnexpectedEnd(pngmsg::UnexpectedEnd);
        if (stream.Read(head + 4, 4) != 4) throw EPngUnexpectedEnd(pngmsg::UnexpectedEnd);
        uint32_t size = LoadU32BE(head);
        std::string name(reinterpret_cast<const char*>(head + 4), 4);
        if (Chunks.empty() && name != "IHDR") throw EPNGIHDRNotFirst(pngmsg::IHDRNotFirst);
        // cHRM chunks, and any IDAT after the image has been decoded, are skipped by seeking past
        // their data and CRC without a CRC check.
        if (name == "cHRM" || (name == "IDAT" && ImageRead)) {
            stream.Seek(int64_t(size) + 4, TSeekOrigin::Current);
            continue;
        }
        // A second header would describe another image than the one stored.
        if (name == "IHDR" && !Chunks.empty()) throw EPngInvalidIHDR(pngmsg::InvalidIHDR);
        TChunkFactory factory = FindChunkClass(name);
        std::unique_ptr<TChunk> chunk;
        if (factory) {
            chunk = factory(*this, name);
        } else {
            // A clear bit 5 in the first name byte marks a critical chunk. An unknown critical
            // chunk aborts the load, while an unknown ancillary chunk is kept raw and written
            // again on save.
            if ((head[4] & 0x20) == 0) throw EPNGUnknownCriticalChunk(pngmsg::UnknownCriticalChunk);
            chunk = std::make_unique<TChunk>(*this, name);
        }
        TChunk* c = chunk.get();
        // The chunk is appended before it reads, so it can reach the header and the owner while
        // loading.
        Chunks.push_back(std::move(chunk));
        if (!c->LoadFromStream(stream, size)) {
            // A chunk that finds too few bytes left is removed and ends the loop as IEND does. A
            // cut-short file therefore still keeps everything that came before.
            Chunks.pop_back();
            break;
        }
        if (name == "IEND") break;
    }
    // A list without any IDAT is an error, even when IEND was reached.
    if (!FindChunk<TChunkIDAT>()) throw EPNGNoImageData(pngmsg::NoImageData);
    // The last eXIf chunk decides Orientation. The first iCCP chunk whose profile inflates decides
    // IccProfile.
    for (const auto& c : Chunks) {
        if (c->Name() == "eXIf") Orientation = ExifOrientation(c->Data().data(), c->Data().size());
        if (c->Name() == "iCCP" && IccProfile.empty()) IccProfile = InflateIccProfile(c->Data());
    }
    NotifyChange();
}

void TPNGObject::SaveToStream(TStream& stream)
{
    stream.WriteBuffer(kSignature, 8);
    // Chunks are written in list order. IHDR writes from its fields, and IDAT encodes the image
    // again.
    for (auto& c : Chunks) c->SaveToStream(stream);
}

bool TPNGObject::CopyTo(TGraphic& dest) const
{
    // Only bitmap targets are filled. Images with per-pixel transparency, 8- and 16-bit grey, and
    // RGB are painted into a 24-bit bitmap. Images of depth 1, 2 or 4, and palette images at depth
    // 8, keep their indices at 1, 4 or 8 bits.
    if (!dest.InheritsFrom(TBitmap::StaticClass())) return false;
    TChunkIHDR* h = Header();
    if (!h) return false;
    auto& bmp = static_cast<TBitmap&>(dest);
    TPNGTransparency mode = TransparencyMode();
    TPixelEncoding enc = pe24Bit;
    if (mode != TPNGTransparency::PerPixel) {
        if (h->BitDepth == 1)
            enc = pe1Bit;
        else if (h->BitDepth == 2 || h->BitDepth == 4)
            enc = pe4Bit;
        else if (h->ColorType == COLOR_PALETTE)
            enc = pe8Bit;
    }
    int w = int(h->Width), ht = int(h->Height);
    if (enc == pe24Bit) {
        bmp.Allocate(w, ht, pe24Bit);
        // The rows are made white first, because painting blends alpha over the pixels already
        // present.
        for (int y = 0; y < ht; ++y) std::memset(bmp.RowData(y), 0xFF, size_t(w) * 3);
        TRect r {0, 0, w, ht};
        const_cast<TPNGObject*>(this)->PaintInto(bmp.Canvas(), r);
    } else {
        // Indexed images keep their indices and colours.
        int entries = enc == pe1Bit ? 2 : enc == pe4Bit ? 16 : 256;
        // Takes the first 2, 16 or 256 entries of the header's colour table, matching the chosen
        // pixel encoding.
        std::vector<TRGBQuad> table(h->ColorTable.begin(), h->ColorTable.begin() + entries);
        bmp.Allocate(w, ht, enc, table);
        if (!h->ImageData.empty()) {
            size_t n = std::min(h->Stride, bmp.Stride());
            for (int y = 0; y < ht; ++y) std::memcpy(bmp.RowData(y), h->StoredRow(uint32_t(y)), n);
        }
    }
    // A single transparent colour becomes the bitmap's transparent colour. Per-pixel alpha has
    // already been blended by painting.
    if (mode == TPNGTransparency::SingleColor) {
        bmp.SetTransparentColor(TransparentColor());
        bmp.SetTransparent(true);
    } else {
        bmp.SetTransparent(false);
    }
    bmp.Changed();
    return true;
}

void TPNGObject::PaintInto(TCanvas& canvas, const TRect& rect)
{
    PaintPNG(*this, canvas, rect);
}

// ------------------------------------------------------------- TPNGGraphic
void TPNGGraphic::LoadFromStream(TStream& stream)
{
    // Decodes into a temporary PNG picture and copies the result into this bitmap. A picture that
    // cannot be copied is reported as having no image data.
    TPNGObject png;
    png.LoadFromStream(stream);
    if (!png.CopyTo(*this)) throw EPNGNoImageData(pngmsg::NoImageData);
}

// ---------------------------------------------------------------- the format

namespace {
const TFormatRecord kPNGObjectRecords[] = {{48, TFormatStage::Registry, "PNG", "Portable Network Graphics"}};
const TFormatRecord kPNGGraphicRecords[] = {{46, TFormatStage::Reader, "png", "", "Portable network graphic images"}};
const char* const kPNGMime[] = {"image/png"};
}  // namespace

// The detector matches the same eight bytes as kSignature at the start of the stream.
const TFormatDescriptor kPNGObjectFormat = {&TPNGObject::StaticClass, kPNGObjectRecords,
                                            [](TStream& s) { return StreamHasBytes(s, "\x89PNG\r\n\x1A\n", 8); },
                                            kPNGMime, false};
// Never chosen to read a file: the PNG picture's record is newer.
const TFormatDescriptor kPNGGraphicFormat = {&TPNGGraphic::StaticClass, kPNGGraphicRecords, nullptr, {}, false};
