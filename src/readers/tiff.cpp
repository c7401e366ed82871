/*
 * Reads TIFF images into a raster bitmap, and EPS files whose header points at an embedded TIFF.
 * ReadProperties parses the header and walks the directory chain to the requested image. It keeps
 * that image's entries sorted by tag, so the Tag accessors find values by binary search, and fills
 * Properties and Layout from them. LoadFromStream then runs a fixed sequence: properties, strip or
 * tile offsets, converter set-up, a size check against the data present, palette, decoder, and the
 * strip reader. The image is allocated only after CheckLineSize has accepted the size. TEPSGraphic
 * only skips its own header and hands the rest of the stream to the TIFF loader.
 */
#include "readers/tiff.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/byteorder.h"
#include "base/streams.h"
#include "picture/metadata.h"
#include "readers/decoders/compression.h"
#include "readers/decoders/tiffjpeg.h"
#include "readers/tiff_strips.h"

MINIARO_DEFINE_GRAPHIC_CLASS(TTIFFGraphic, TRasterGraphic)
MINIARO_DEFINE_GRAPHIC_CLASS(TEPSGraphic, TTIFFGraphic)

// The formats: extensions, content tests, MIME types (picture/format.h).
namespace {
// Every TIFF extension below is a raster format that can hold several images, one per directory in
// the chain ReadDirectory walks.
constexpr uint8_t kTIFFKinds = fkRaster | fkMultiImage;
const TFormatRecord kTIFFRecords[] = {
    {22, TFormatStage::Reader, "tiff", "Macintosh TIFF images", "Tagged image file format images", kTIFFKinds},
    {23, TFormatStage::Reader, "tif", "PC TIF images", "", kTIFFKinds},
    {24, TFormatStage::Reader, "fax", "GFI fax images", "", kTIFFKinds},
};
const char* const kTIFFMime[] = {"image/tiff"};
// TEPSGraphic derives from TTIFFGraphic, whose release takes it too.
const TFormatRecord kEPSRecords[] = {
    {25, TFormatStage::Reader, "eps", "", "Encapsulated Postscript images", fkRaster, TRelease::Keep},
};
const char* const kEPSMime[] = {"image/x-eps"};
}  // namespace

const TFormatDescriptor kTIFFFormat = {&TTIFFGraphic::StaticClass, kTIFFRecords, ReaderCanLoad<TTIFFGraphic>, kTIFFMime,
                                       false};
const TFormatDescriptor kEPSFormat = {&TEPSGraphic::StaticClass, kEPSRecords, ReaderCanLoad<TEPSGraphic>, kEPSMime,
                                      false};

// Takes the strip and tile layout from another TIFF-derived picture; any other source leaves
// Layout as it was, and the base class copies the bitmap in both cases.
void TTIFFGraphic::CopyPicture(const TGraphic* source)
{
    if (source && source->InheritsFrom(TTIFFGraphic::StaticClass()))
        Layout = static_cast<const TTIFFGraphic*>(source)->Layout;
    TRasterGraphic::CopyPicture(source);
}

namespace {

using tiffdetail::kTiffName;
using tiffdetail::ReadAt;
constexpr const char* kEpsName = "EPS";
// Compared with the first four header bytes read little-endian, both when probing and when loading
// an EPS file.
constexpr uint32_t kEpsMagic = 0xC6D3D0C5;

// The most output a byte of packed data can give with any scheme we decode
// (LZW and deflate stay far below it). An image whose size needs more than
// this from the data present is not a real file; refusing it keeps damaged
// headers from forming huge bitmaps out of a few bytes.
constexpr uint64_t kMaxExpansion = 4096;

// TIFF field types in the numbering the format uses, so ttByte is 1 and ttDouble 12; TypeSize
// gives the width of each.
enum : uint16_t {
    ttByte = 1,
    ttAscii,
    ttShort,
    ttLong,
    ttRational,
    ttSByte,
    ttUndefined,
    ttSShort,
    ttSLong,
    ttSRational,
    ttFloat,
    ttDouble
};

// Tag numbers read from the directory; tags used only once below, such as orientation and the ICC
// profile, appear there as bare numbers.
enum : uint16_t {
    tagImageWidth = 256,
    tagImageLength = 257,
    tagBitsPerSample = 258,
    tagCompression = 259,
    tagPhotometric = 262,
    tagFillOrder = 266,
    tagStripOffsets = 273,
    tagSamplesPerPixel = 277,
    tagRowsPerStrip = 278,
    tagStripByteCounts = 279,
    tagXResolution = 282,
    tagYResolution = 283,
    tagPlanarConfig = 284,
    tagT4Options = 292,
    tagResolutionUnit = 296,
    tagPredictor = 317,
    tagColorMap = 320,
    tagTileWidth = 322,
    tagTileLength = 323,
    tagTileOffsets = 324,
    tagTileByteCounts = 325,
    tagExtraSamples = 338,
    tagJPEGTables = 347,
    tagYCbCrCoefficients = 529,
    tagYCbCrSubSampling = 530,
    tagYCbCrPositioning = 531
};

// Bytes per element of a field type; 0 marks an unknown type, for which TagIntegers, and so
// TagBytes and TagFloats, return nothing.
unsigned TypeSize(uint16_t type)
{
    switch (type) {
    case ttByte:
    case ttAscii:
    case ttSByte:
    case ttUndefined: return 1;
    case ttShort:
    case ttSShort: return 2;
    case ttLong:
    case ttSLong:
    case ttFloat: return 4;
    case ttRational:
    case ttSRational:
    case ttDouble: return 8;
    default: return 0;
    }
}


// Maps the compression tag to a packing kind; 8 and 32946 both mean deflate, and any unlisted
// value becomes ckUnknown, which CreateDecoder rejects like every other kind it has no case for.
TCompressionKind PackingOf(uint32_t compression)
{
    switch (compression) {
    case 1: return ckNone;
    case 2: return ckFaxRLE;
    case 3: return ckFax3;
    case 4: return ckFax4;
    case 5: return ckLZW;
    case 6: return ckOldJPEG;
    case 7: return ckJPEG;
    case 8:
    case 32946: return ckDeflate;
    case 32766: return ckNeXT;
    case 32771: return ckFaxRLEW;
    case 32773: return ckPackBits;
    case 32809: return ckThunderscan;
    case 32895: return ckIT8CTPAD;
    case 32896: return ckIT8LW;
    case 32897: return ckIT8MP;
    case 32898: return ckIT8BL;
    case 32908: return ckPixarFilm;
    case 32909: return ckPixarLog;
    case 32947: return ckDCS;
    case 34661: return ckJBIG;
    default: return ckUnknown;
    }
}

}  // namespace

// ------------------------------------------------------------ directory

bool TTIFFGraphic::DataPresent(TStream& stream, uint64_t offset, uint64_t bytes) const
{
    // Comparing bytes with the room left after offset avoids computing offset + bytes, which could
    // wrap for huge values; a start beyond the end of the stream makes nothing present.
    int64_t size = stream.Size() - StartPosition;
    if (size < 0) return false;
    return offset <= uint64_t(size) && bytes <= uint64_t(size) - offset;
}

bool TTIFFGraphic::CanLoadStream(TStream& stream)
{
    // Accepts II or MM, the value 42 in that byte order, and a first directory offset smaller than
    // the bytes left in the stream.
    uint8_t h[8];
    if (!PeekHeader(stream, h, sizeof h, 8)) return false;
    bool be = h[0] == 'M' && h[1] == 'M';
    bool le = h[0] == 'I' && h[1] == 'I';
    return (be || le) && LoadU16(h + 2, be) == 42 && int64_t(LoadU32(h + 4, be)) < stream.Remaining();
}

bool TTIFFGraphic::ReadDirectory(TStream& stream, uint32_t imageIndex)
{
    // Each directory is a 16-bit entry count, 12-byte entries and a 32-bit link to the next
    // directory; the loop follows imageIndex links and reads the directory it lands on.
    const bool be = Properties.ImageFlags & ifBigEndian;
    uint64_t offset = Layout.FirstDirectory;
    for (uint32_t index = 0; index <= imageIndex; ++index) {
        uint8_t b[4];
        if (!ReadAt(stream, StartPosition, offset, b, 2)) return false;
        uint32_t count = LoadU16(b, be);
        if (index < imageIndex) {
            if (!ReadAt(stream, StartPosition, offset + 2 + uint64_t(count) * 12, b, 4)) return false;
            uint32_t next = LoadU32(b, be);
            // A zero link ends the chain before the wanted image, and the hop limit stops a chain
            // that loops back on itself.
            if (next == 0 || index > 65535) return false;
            offset = next;
            continue;
        }
        // A directory cut short by the end of the data keeps its whole entries.
        int64_t avail = stream.Size() - StartPosition - int64_t(offset) - 2;
        count = uint32_t(std::min<int64_t>(count, std::max<int64_t>(avail, 0) / 12));
        std::vector<uint8_t> raw(size_t(count) * 12);
        if (count && !ReadAt(stream, StartPosition, offset + 2, raw.data(), raw.size())) return false;
        Directory.assign(count, TDirectoryEntry {});
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* e = &raw[size_t(i) * 12];
            TDirectoryEntry& d = Directory[i];
            d.Tag = LoadU16(e, be);
            d.Type = LoadU16(e + 2, be);
            d.Count = LoadU32(e + 4, be);
            const uint8_t* v = e + 8;
            uint64_t bytes = uint64_t(d.Count) * TypeSize(d.Type);
            unsigned size = TypeSize(d.Type);
            // For inline data Value is packed so that the first element lands in the low bits,
            // which TagValueAndCount masks and TagIntegers reads back unswapped; offsets, 4-byte
            // and unknown types load as stored. Example: big-endian SHORT count 2 with bytes 00 01
            // 00 02 gives 1 | 2 << 16 = 0x00020001.
            if (!be || bytes > 4 || size == 4 || size == 0) {
                d.Value = LoadU32(v, be);
            } else if (size == 2) {
                d.Value = uint32_t(LoadU16(v, true)) | uint32_t(LoadU16(v + 2, true)) << 16;
            } else {
                d.Value = LoadU32LE(v);
            }
        }
        // Sorting lets FindTag use binary search; being stable, it leaves the first of any
        // duplicate tags in file order as the one found.
        std::stable_sort(Directory.begin(), Directory.end(),
                         [](const TDirectoryEntry& a, const TDirectoryEntry& b) { return a.Tag < b.Tag; });
        return true;
    }
    return false;
}

bool TTIFFGraphic::FindTag(uint32_t tag, size_t& index) const
{
    // Requires Directory sorted by tag, as ReadDirectory leaves it.
    auto it = std::lower_bound(Directory.begin(), Directory.end(), tag,
                               [](const TDirectoryEntry& e, uint32_t t) { return e.Tag < t; });
    if (it == Directory.end() || it->Tag != tag) return false;
    index = size_t(it - Directory.begin());
    return true;
}

// The tag's value or the default, with its count dropped.
uint32_t TTIFFGraphic::TagInteger(uint32_t tag, uint32_t defaultValue) const
{
    uint32_t count;
    return TagValueAndCount(tag, count, defaultValue);
}

// With a count other than 1 the raw field comes back unmasked, which for out-of-line data is the
// file offset; BuildPalette relies on this for the colour map. A single rational, float or double
// gives the default, as does an absent tag, which also sets count to 0.
uint32_t TTIFFGraphic::TagValueAndCount(uint32_t tag, uint32_t& count, uint32_t defaultValue) const
{
    size_t i;
    count = 0;
    if (!FindTag(tag, i)) return defaultValue;
    const TDirectoryEntry& e = Directory[i];
    count = e.Count;
    if (e.Count != 1) return e.Value;
    switch (e.Type) {
    case ttByte:
    case ttSByte:
    case ttUndefined: return e.Value & 0xFF;
    case ttShort:
    case ttSShort: return e.Value & 0xFFFF;
    case ttLong:
    case ttSLong: return e.Value;
    default: return defaultValue;
    }
}

// Returns each element widened to 32 bits, read inline when all fit in 4 bytes and otherwise from
// the offset in Value. Floats, rationals and doubles give 0 per element; TagFloats handles those.
TCardinalArray TTIFFGraphic::TagIntegers(TStream& stream, uint32_t tag) const
{
    size_t i;
    if (!FindTag(tag, i)) return {};
    const TDirectoryEntry& e = Directory[i];
    const unsigned size = TypeSize(e.Type);
    if (size == 0 || e.Count == 0) return {};
    const bool be = Properties.ImageFlags & ifBigEndian;
    uint64_t bytes = uint64_t(e.Count) * size;
    std::vector<uint8_t> raw;
    const uint8_t* data;
    uint8_t inl[4];
    bool host = false;  // the inline value is already in host order
    uint32_t count = e.Count;
    if (bytes <= 4) {
        std::memcpy(inl, &e.Value, 4);
        data = inl;
        host = true;
    } else {
        // Only the elements present in the data are returned.
        int64_t avail = stream.Size() - StartPosition - int64_t(e.Value);
        if (avail <= 0) return {};
        // Example: a SHORT count of 5 at an offset with 7 bytes left keeps 7 / 2 = 3 elements.
        count = uint32_t(std::min<uint64_t>(count, uint64_t(avail) / size));
        if (count == 0) return {};
        raw.resize(size_t(count) * size);
        if (!ReadAt(stream, StartPosition, e.Value, raw.data(), raw.size())) return {};
        data = raw.data();
    }
    // Inline data was already repacked by ReadDirectory, so only out-of-line big-endian data is
    // swapped here.
    const bool swap = be && !host;
    TCardinalArray out(count);
    for (uint32_t k = 0; k < count; ++k) {
        const uint8_t* p = data + size_t(k) * size;
        switch (size) {
        case 1: out[k] = p[0]; break;
        case 2: out[k] = LoadU16(p, swap); break;
        case 4: out[k] = e.Type == ttFloat ? 0 : LoadU32(p, swap); break;
        default: out[k] = 0; break;  // rationals and doubles
        }
    }
    return out;
}

// Byte-typed tags longer than 4 go straight from the file, clipped to the data present. All other
// cases go through TagIntegers and keep the low 8 bits of each element, so a SHORT of 300 becomes
// 44.
TByteArray TTIFFGraphic::TagBytes(TStream& stream, uint32_t tag) const
{
    size_t i;
    if (!FindTag(tag, i)) return {};
    const TDirectoryEntry& e = Directory[i];
    if (TypeSize(e.Type) == 1 && e.Count > 4) {
        int64_t avail = stream.Size() - StartPosition - int64_t(e.Value);
        if (avail <= 0) return {};
        TByteArray out(size_t(std::min<uint64_t>(e.Count, uint64_t(avail))));
        if (!ReadAt(stream, StartPosition, e.Value, out.data(), out.size())) return {};
        return out;
    }
    TCardinalArray v = TagIntegers(stream, tag);
    TByteArray out(v.size());
    for (size_t k = 0; k < v.size(); ++k) out[k] = uint8_t(v[k]);
    return out;
}

// Converts any numeric type to float: floats and doubles as stored, rationals as numerator over
// denominator, integer types through TagIntegers with their sign kept.
TFloatArray TTIFFGraphic::TagFloats(TStream& stream, uint32_t tag) const
{
    size_t i;
    if (!FindTag(tag, i)) return {};
    const TDirectoryEntry& e = Directory[i];
    const unsigned size = TypeSize(e.Type);
    const bool be = Properties.ImageFlags & ifBigEndian;
    if (e.Type == ttRational || e.Type == ttSRational || e.Type == ttDouble || e.Type == ttFloat) {
        uint64_t bytes = uint64_t(e.Count) * size;
        std::vector<uint8_t> raw;
        uint32_t count = e.Count;
        // Only a float with a count of 0 or 1 fits in 4 bytes; rationals and doubles are 8 bytes
        // and take the offset path.
        if (bytes <= 4) {
            raw.resize(4);
            // A single float held inline: the value field is in host order.
            std::memcpy(raw.data(), &e.Value, 4);
            float f;
            std::memcpy(&f, raw.data(), 4);
            return count ? TFloatArray {f} : TFloatArray {};
        }
        int64_t avail = stream.Size() - StartPosition - int64_t(e.Value);
        if (avail <= 0) return {};
        count = uint32_t(std::min<uint64_t>(count, uint64_t(avail) / size));
        raw.resize(size_t(count) * size);
        if (count == 0 || !ReadAt(stream, StartPosition, e.Value, raw.data(), raw.size())) return {};
        TFloatArray out(count);
        for (uint32_t k = 0; k < count; ++k) {
            const uint8_t* p = &raw[size_t(k) * size];
            if (e.Type == ttFloat) {
                uint32_t b = LoadU32(p, be);
                std::memcpy(&out[k], &b, 4);
            } else if (e.Type == ttDouble) {
                uint64_t b = be ? LoadU64BE(p) : LoadU64LE(p);
                double d;
                std::memcpy(&d, &b, 8);
                out[k] = float(d);
            } else {
                // Example: a resolution of 72/1 gives 72, and a zero denominator gives 0 instead
                // of dividing. SRational reads both halves as signed, so 0xFFFFFFFF/2 gives -0.5.
                uint32_t num = LoadU32(p, be), den = LoadU32(p + 4, be);
                if (den == 0)
                    out[k] = 0;
                else if (e.Type == ttSRational)
                    out[k] = float(double(int32_t(num)) / double(int32_t(den)));
                else
                    out[k] = float(double(num) / double(den));
            }
        }
        return out;
    }
    TCardinalArray v = TagIntegers(stream, tag);
    TFloatArray out(v.size());
    for (size_t k = 0; k < v.size(); ++k) {
        switch (e.Type) {
        // TagIntegers zero-extends, so signed types are narrowed back first: an SSHORT of 0xFFFF
        // becomes -1, not 65535.
        case ttSByte: out[k] = float(int8_t(v[k])); break;
        case ttSShort: out[k] = float(int16_t(v[k])); break;
        case ttSLong: out[k] = float(int32_t(v[k])); break;
        default: out[k] = float(v[k]); break;
        }
    }
    return out;
}

// Only single-valued tags count; an array or an absent tag yields the default.
float TTIFFGraphic::TagFloat(TStream& stream, uint32_t tag, float defaultValue) const
{
    size_t i;
    if (!FindTag(tag, i) || Directory[i].Count != 1) return defaultValue;
    TFloatArray v = TagFloats(stream, tag);
    return v.empty() ? defaultValue : v[0];
}

// ------------------------------------------------------------ properties

bool TTIFFGraphic::ReadProperties(TStream& stream, uint32_t imageIndex)
{
    // Per-image state is reset before parsing, so reading another image index keeps nothing from
    // the previous directory.
    TRasterGraphic::ReadProperties(stream, imageIndex);
    Directory.clear();
    ChromaPositioning = 1;
    ChromaCoefficients = {0.299f, 0.587f, 0.114f};
    TImageProperties& p = Properties;
    TTIFFLayout& t = Layout;

    stream.SetPosition(StartPosition);
    uint8_t h[8];
    if (stream.Remaining() < 8 || stream.Read(h, 8) != 8) return false;
    bool be;
    if (h[0] == 'M' && h[1] == 'M')
        be = true;
    else if (h[0] == 'I' && h[1] == 'I')
        be = false;
    else
        return false;
    // ReadDirectory and every Tag accessor take the byte order from this flag, so it must be set
    // before the directory is read.
    if (be) p.ImageFlags |= ifBigEndian;
    p.FormatVersion = LoadU16(h + 2, be);
    t.FirstDirectory = LoadU32(h + 4, be);
    if (p.FormatVersion != 42) return false;
    if (!ReadDirectory(stream, imageIndex)) return false;

    p.PixelWidth = TagInteger(tagImageWidth, 0);
    p.PixelHeight = TagInteger(tagImageLength, 0);
    // Without both dimensions there is no image; the sizes are later checked against the data
    // present in CheckLineSize.
    if (p.PixelWidth == 0 || p.PixelHeight == 0) return false;

    TCardinalArray bits = TagIntegers(stream, tagBitsPerSample);
    // Only the first sample's depth is used. The raw values are kept unclamped so SetUpConverter
    // can reject depths and counts the 8-bit Properties fields would hide, such as 300 bits
    // clamped to 255.
    rawSampleBits_ = bits.empty() ? 1 : bits[0];
    rawSampleCount_ = TagInteger(tagSamplesPerPixel, 1);
    p.SampleBits = uint8_t(std::min<uint32_t>(rawSampleBits_, 255));
    p.SampleCount = uint8_t(std::min<uint32_t>(rawSampleCount_, 255));
    p.PixelBits = uint8_t(std::min<uint32_t>(uint32_t(p.SampleBits) * p.SampleCount, 255));
    // A file without the compression tag is uncompressed.
    p.Packing = PackingOf(TagInteger(tagCompression, 1));

    // Photometric interpretation defaults to 0, grey with zero as white; value 2 with four or more
    // samples is taken as RGB with alpha.
    uint32_t photometric = TagInteger(tagPhotometric, 0);
    switch (photometric) {
    case 0:
        p.Scheme = psGray;
        p.ImageFlags |= ifMinIsWhite;
        break;
    case 1: p.Scheme = psGray; break;
    case 2: p.Scheme = p.SampleCount >= 4 ? psRGBA : psRGB; break;
    case 3: p.Scheme = psIndexed; break;
    case 5: p.Scheme = psCMYK; break;
    case 6: p.Scheme = psYCbCr; break;
    case 8: p.Scheme = psCIELab; break;
    default: p.Scheme = psUnknown; break;
    }
    if (TagInteger(tagFillOrder, 1) == 2) p.ImageFlags |= ifReversedBits;

    t.StripRows = TagIntegers(stream, tagRowsPerStrip);
    // No rows-per-strip tag, or the all-ones value, means one strip covering the whole height.
    if (t.StripRows.empty() || t.StripRows[0] == 0xFFFFFFFF) t.StripRows = {p.PixelHeight};

    p.ResolutionX = TagFloat(stream, tagXResolution, 0);
    p.ResolutionY = TagFloat(stream, tagYResolution, 0);
    // Unit 3 is centimetres; multiplying by 2.54 gives per-inch values, so 118 per cm becomes
    // about 300.
    if (TagInteger(tagResolutionUnit, 2) == 3) {
        p.ResolutionX *= 2.54f;
        p.ResolutionY *= 2.54f;
    }
    t.PlanarLayout = TagInteger(tagPlanarConfig, 0);
    t4Options_ = TagInteger(tagT4Options, 0);
    t.PredictorKind = TagInteger(tagPredictor, 0);
    t.TileWidthPx = TagInteger(tagTileWidth, 0);
    t.TileHeightPx = TagInteger(tagTileLength, 0);
    // Tiles are used only when both tile sizes are given; otherwise LoadFromStream reads the strip
    // tags.
    if (t.TileWidthPx && t.TileHeightPx) p.ImageFlags |= ifTiled;

    TCardinalArray extra = TagIntegers(stream, tagExtraSamples);
    // Alpha counts as present only when every extra-sample value is 0, 1 or 2; an empty list or
    // any larger value means none.
    t.AlphaPresent = !extra.empty() && std::all_of(extra.begin(), extra.end(), [](uint32_t v) { return v <= 2; });

    // The JPEG pseudo-tags no file can hold.
    t.JpegColorMode = TagInteger(65538, 0);
    t.JpegTableMode = TagInteger(65539, 3);

    // How the picture is to be shown (274) and its ICC profile (34675);
    // values out of range and oversized profiles are ignored.
    Orientation = int(TagInteger(274, 1));
    if (Orientation < 1 || Orientation > 8) Orientation = 1;
    // The count is checked before TagBytes, so an oversized profile is never read.
    uint32_t iccBytes = 0;
    TagValueAndCount(34675, iccBytes, 0);
    IccProfile.clear();
    if (iccBytes <= kMaxIccProfileBytes) IccProfile = TagBytes(stream, 34675);

    // YCbCr keeps the default luma weights and 2×2 subsampling unless the file gives at least one
    // coefficient or two subsampling factors.
    if (photometric == 6) {
        TFloatArray c = TagFloats(stream, tagYCbCrCoefficients);
        if (!c.empty()) ChromaCoefficients = c;
        t.ChromaSubsampling = TagBytes(stream, tagYCbCrSubSampling);
        if (t.ChromaSubsampling.size() < 2) t.ChromaSubsampling = {2, 2};
        ChromaPositioning = TagInteger(tagYCbCrPositioning, 1);
    }
    return true;
}

// ------------------------------------------------------------ loading

void TTIFFGraphic::SaveToStream(TStream&) { }

void TTIFFGraphic::LoadFromStream(TStream& stream)
{
    BeginLoad(stream);
    // Always loads the first image; ReadProperties also refills Directory, which the offset reads
    // below depend on.
    if (!ReadProperties(stream, 0)) RaiseReaderError(readermsg::InvalidFormat, kTiffName);
    ProgressStart(readermsg::Preparing);
    const bool tiled = Properties.ImageFlags & ifTiled;
    TCardinalArray offsets = TagIntegers(stream, tiled ? tagTileOffsets : tagStripOffsets);
    TCardinalArray byteCounts = TagIntegers(stream, tiled ? tagTileByteCounts : tagStripByteCounts);

    TPixelScheme source, target;
    SetUpConverter(source, target);
    // The converter depths, the size check and then the palette must come in this order, since
    // BuildPalette needs the data size and the converter's set-up.
    const uint64_t dataBytes = CheckLineSize(stream);
    TPalette palette = BuildPalette(stream, source, target, dataBytes);
    std::unique_ptr<TDecoder> decoder = CreateDecoder(stream);

    TTIFFStripReader rows(*this, stream, decoder.get(), source, target, dataBytes);
    rows.CheckData(offsets, byteCounts);
    // Indexed samples with alpha convert as grey with alpha into 8-bit indices.
    AllocateImage(palette, rows.Direct(), source == psGrayAlpha ? pe8Bit : peDevice);

    // If a step below throws, this ends the decoder and swallows any error from EndUnpack, so the
    // original exception is the one that propagates.
    struct EndDecoder {
        std::unique_ptr<TDecoder>& d;
        bool armed = true;
        ~EndDecoder()
        {
            if (d && armed) try {
                    d->EndUnpack();
                } catch (...) { }
        }
    } guard {decoder};
    if (decoder) decoder->BeginUnpack();
    ProgressEnd();
    ProgressStart(readermsg::Transfering);
    rows.Run(offsets, byteCounts);
    ProgressEnd();
    // On success the guard is disarmed and EndUnpack runs outside it, so its own errors reach the
    // caller.
    guard.armed = false;
    if (decoder) decoder->EndUnpack();
    Changed();
}

// Chooses source and target schemes and depths for the colour converter, throwing before anything
// is allocated for depths or sample counts the rows cannot be converted from.
void TTIFFGraphic::SetUpConverter(TPixelScheme& source, TPixelScheme& target)
{
    const TImageProperties& p = Properties;
    // Depths the rows below can be converted from.
    if (rawSampleBits_ == 0 || rawSampleBits_ > 16) throw EColorConversionError(readermsg::BadBits);
    if (rawSampleCount_ == 0 || rawSampleCount_ > 4) throw EColorConversionError(readermsg::BadSamples);
    const unsigned sb = p.SampleBits;
    // The clamped depth is checked as well, since it is the value the converter is given.
    if (sb != 1 && sb != 2 && sb != 4 && sb != 8 && sb != 16) throw EColorConversionError(readermsg::BadBits);

    TColorManager& cm = Converter;
    cm.SourceFlags = (p.ImageFlags & ifBigEndian) ? sfByteSwap : 0;
    if (p.Scheme == psCIELab) cm.SourceFlags |= sfLabL255;
    cm.TargetFlags = 0;
    cm.SetSourceBits(sb);
    // 2-bit samples are widened to the 4-bit indices of a 4-bit bitmap.
    cm.SetTargetBits(sb == 16 ? 8 : sb == 2 ? 4 : sb);
    // JPEG-packed data is given to the converter as BGR whatever the stored scheme; other colour
    // schemes convert to BGR or BGRA, while grey and indexed stay as they are.
    source = (p.Packing == ckJPEG || p.Packing == ckOldJPEG) ? psBGR : p.Scheme;
    target = source;
    switch (source) {
    case psIndexed:
        // Only the source changes, so the target stays indexed and BuildPalette still reads the
        // colour map.
        if (Layout.AlphaPresent) source = psGrayAlpha;
        break;
    case psRGB: target = psBGR; break;
    case psRGBA: target = psBGRA; break;
    case psCMY:
    case psCMYK:
    case psCIELab:
    case psYCbCr: target = psBGR; break;
    default: break;
    }
    cm.SetSourceScheme(source);
    cm.SetTargetScheme(target);
    cm.SetSourceSamples(p.SampleCount);
    // CMYK's four samples become three BGR samples; every other scheme keeps its sample count.
    cm.SetTargetSamples(source == psCMYK ? 3 : p.SampleCount);
}

uint64_t TTIFFGraphic::CheckLineSize(TStream& stream)
{
    // Line size and the data present, before anything is allocated.
    const TImageProperties& p = Properties;
    // Rounded up to whole bytes: 1-bit samples, one per pixel, 1000 pixels wide give 125 bytes.
    uint64_t lineBytes = (uint64_t(p.SampleBits) * p.SampleCount * p.PixelWidth + 7) / 8;
    if (lineBytes > UINT32_MAX) throw EOutOfResources(msg::OutOfResources);
    Layout.LineBytes = uint32_t(lineBytes);
    uint64_t dataBytes = uint64_t(std::max<int64_t>(stream.Size() - StartPosition, 0));
    // Example: 3000-byte lines and 1000 rows need at least 733 bytes of data, since 732 × 4096
    // falls short of 3,000,000.
    if (lineBytes * p.PixelHeight > dataBytes * kMaxExpansion) RaiseReaderError(readermsg::InvalidFormat, kTiffName);
    return dataBytes;
}

// Builds an indexed palette from the colour map or a grey ramp and hands YCbCr chroma settings to
// the converter; other targets get an empty palette.
TPalette TTIFFGraphic::BuildPalette(TStream& stream, TPixelScheme source, TPixelScheme target, uint64_t dataBytes)
{
    const TImageProperties& p = Properties;
    TColorManager& cm = Converter;
    TPalette palette;
    if (target == psIndexed) {
        uint32_t n = 0;
        // With more than one value this returns the map's file offset, or its inline words when
        // they fit in 4 bytes.
        uint32_t mapOffset = TagValueAndCount(tagColorMap, n, 0);
        size_t at;
        if (n && FindTag(tagColorMap, at)) {
            // The whole map (3 × 2^bits values), as stored; the builder swaps
            // big-endian values and scales them to 8 bits.
            n = std::min<uint32_t>(n, 3 * 65536);
            uint64_t bytes = uint64_t(n) * 2;
            // At least 768 zeroed words, so a short or partly present map leaves the missing
            // entries as zeros.
            ColorMapWords.assign(std::max<size_t>(n, 768), 0);
            if (bytes <= 4) {
                std::memcpy(ColorMapWords.data(), &Directory[at].Value, size_t(bytes));
                if (p.ImageFlags & ifBigEndian) SwapWords(ColorMapWords.data(), n);
            } else if (DataPresent(stream, mapOffset, 0)) {
                // DataPresent has checked that mapOffset lies within the data, so the subtraction
                // cannot wrap; an odd number of available bytes drops the last half word.
                size_t have = size_t(std::min<uint64_t>(bytes, dataBytes - mapOffset));
                ReadAt(stream, StartPosition, mapOffset, ColorMapWords.data(), have & ~size_t(1));
            }
            const uint16_t* w = ColorMapWords.data();
            // The map is three equal planes, red, green, then blue: n = 768 gives 256 entries per
            // plane starting at words 0, 256 and 512.
            const void* planes[3] = {w, w + n / 3, w + 2 * (n / 3)};
            palette = cm.BuildColorPalette(planes, 3, plPlanarTriple16, n / 3, false);
        }
    } else if (target == psGray) {
        palette = cm.BuildGrayPalette(p.ImageFlags & ifMinIsWhite);
    }
    if (source == psYCbCr) {
        const TByteArray& s = Layout.ChromaSubsampling;
        // A missing subsampling factor defaults to 2.
        cm.SetChromaParameters(ChromaCoefficients.data(), ChromaCoefficients.size(), s.size() > 0 ? s[0] : 2,
                               s.size() > 1 ? s[1] : 2);
    }
    return palette;
}

// Returns no decoder for uncompressed data, which the null checks in LoadFromStream allow; the fax
// and Thunderscan decoders get the pixel width of one strip or tile row.
std::unique_ptr<TDecoder> TTIFFGraphic::CreateDecoder(TStream& stream)
{
    const TImageProperties& p = Properties;
    std::unique_ptr<TDecoder> decoder;
    const bool reversed = p.ImageFlags & ifReversedBits;
    // The row decoders count the pixels of one strip or tile row.
    const uint32_t width = (p.ImageFlags & ifTiled) ? Layout.TileWidthPx : p.PixelWidth;
    switch (p.Packing) {
    case ckNone: break;
    case ckPackBits: decoder = std::make_unique<TPackbitsRLEDecoder>(); break;
    case ckLZW: decoder = std::make_unique<TTIFFLZWDecoder>(); break;
    case ckFax3: decoder = std::make_unique<TCCITTFax3Decoder>(t4Options_, reversed, width, false); break;
    case ckFaxRLE: decoder = std::make_unique<TCCITTMHDecoder>(t4Options_, reversed, width, false); break;
    case ckFaxRLEW: decoder = std::make_unique<TCCITTMHDecoder>(t4Options_, reversed, width, true); break;
    // Group 4 gets no T4 options.
    case ckFax4: decoder = std::make_unique<TCCITTFax4Decoder>(0, reversed, width, false); break;
    case ckDeflate: decoder = std::make_unique<TLZ77Decoder>(Z_PARTIAL_FLUSH, true); break;
    case ckJPEG: {
        // The JPEG tables are kept in Layout as well as copied into the decoder's own layout.
        Layout.JpegTableBytes = TagBytes(stream, tagJPEGTables);
        TTIFFJPEGLayout j;
        j.Scheme = p.Scheme;
        j.SampleBits = p.SampleBits;
        j.SampleCount = p.SampleCount;
        j.PlanarLayout = Layout.PlanarLayout;
        j.ChromaSubsampling = Layout.ChromaSubsampling;
        j.JpegTableBytes = Layout.JpegTableBytes;
        decoder = std::make_unique<TTIFFJPEGDecoder>(
            std::move(j), [](const std::string& text) { ReaderWarning(readermsg::WarningCaption, text); });
        break;
    }
    case ckThunderscan: decoder = std::make_unique<TThunderDecoder>(width); break;
    // Old-style JPEG, NeXT, JBIG, the IT8 and Pixar kinds and unknown values all end here.
    default: RaiseReaderError(readermsg::NotSupported, readermsg::CompressionScheme, kTiffName);
    }
    return decoder;
}

// ------------------------------------------------------------ EPS

bool TEPSGraphic::CanLoadStream(TStream& stream)
{
    // The 30-byte header must carry the magic, a TIFF offset beyond the header itself, and a
    // length that is positive as a signed 32-bit number.
    uint8_t h[30];
    if (!PeekHeader(stream, h, sizeof h, 30)) return false;
    uint32_t offset = LoadU32LE(h + 20), length = LoadU32LE(h + 24);
    return LoadU32LE(h) == kEpsMagic && offset > 30 && int32_t(length) > 0;
}

void TEPSGraphic::LoadFromStream(TStream& stream)
{
    TBitmap::CopyPicture(nullptr);
    // Header offsets count from the start of the EPS data, not from the start of the stream.
    int64_t start = stream.Position();
    uint8_t h[30];
    if (stream.Read(h, 30) != 30 || LoadU32LE(h) != kEpsMagic) RaiseReaderError(readermsg::InvalidFormat, kEpsName);
    uint32_t offset = LoadU32LE(h + 20);
    // An offset past the end of the stream is refused before seeking; the TIFF reader then starts
    // at the embedded image.
    if (int64_t(offset) > stream.Size() - start) RaiseReaderError(readermsg::InvalidFormat, kEpsName);
    stream.SetPosition(start + offset);
    TTIFFGraphic::LoadFromStream(stream);
}
