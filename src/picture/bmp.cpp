// BMP files: TBitmap's LoadFromStream and SaveToStream.
#include <algorithm>
#include <cstring>

#include "base/byteorder.h"
#include "base/exceptions.h"
#include "base/streams.h"
#include "picture/bitmap.h"
#include "picture/dib.h"
#include "picture/format.h"

namespace {
// Compared against the first two file bytes read little-endian, so a file must start with 'B' and
// then 'M'.
constexpr uint16_t kBitmapType = 0x4D42;  // "BM"

// Every refused layout ends here with EInvalidGraphic; being noreturn, it can close a branch
// without a return value.
[[noreturn]] void Invalid()
{
    throw EInvalidGraphic(msg::InvalidBitmap);
}

// The information header as read: its fields, its bytes as stored, and
// whether it is the old 12-byte core header.
struct TStoredHeader {
    TDibHeader Fields;
    // The header exactly as stored, starting with its own 4-byte size field; LoadRunLength copies
    // it verbatim into the kept file bytes.
    std::vector<uint8_t> Bytes;
    bool Core = false;
};

// The size field picks the form: 12 means the core header with 16-bit fields, 16 or more means a
// header parsed by ParseDibHeader, and any other size (0 to 11, 13 to 15) is refused.
TStoredHeader ReadInfoHeader(TStream& stream)
{
    TStoredHeader s;
    TDibHeader& h = s.Fields;
    h.Size = stream.ReadU32LE();
    s.Bytes.resize(4);
    std::memcpy(s.Bytes.data(), &h.Size, 4);
    if (h.Size == 12) {
        s.Core = true;
        uint8_t b[8];
        stream.ReadBuffer(b, 8);
        s.Bytes.insert(s.Bytes.end(), b, b + 8);
        // Core width and height are unsigned 16-bit values, so they can never be negative; a core
        // image is always bottom-up.
        h.Width = LoadU16LE(b);
        h.Height = LoadU16LE(b + 2);
        h.Planes = LoadU16LE(b + 4);
        h.BitCount = LoadU16LE(b + 6);
    } else if (h.Size >= 16) {
        // The claimed size is checked against the bytes left before the vector grows, so a size
        // such as 0xFFFFFFFF with 100 bytes left raises EReadError instead of allocating about 4
        // GB.
        if (int64_t(h.Size) - 4 > stream.Remaining()) throw EReadError(msg::StreamRead);
        s.Bytes.resize(h.Size);
        stream.ReadBuffer(s.Bytes.data() + 4, h.Size - 4);
        // Fields beyond the bytes present (short OS/2 headers) read as 0.
        h = ParseDibHeader(s.Bytes.data(), s.Bytes.size());
    } else {
        Invalid();
    }
    return s;
}

// Refuses the layouts the image storage cannot hold.
void CheckLayout(const TDibHeader& h, bool rle)
{
    if (h.Planes != 1) Invalid();
    if (!IsDibBitCount(h.BitCount)) Invalid();
    switch (h.Compression) {
    case BI_RGB: break;
    case BI_RLE8:
        if (h.BitCount != 8) Invalid();
        break;
    case BI_RLE4:
        if (h.BitCount != 4) Invalid();
        break;
    case BI_BITFIELDS:
        if (h.BitCount != 16 && h.BitCount != 32) Invalid();
        break;
    default: Invalid();
    }
    // INT32_MIN is refused because LoadPlain negates negative heights and its negation overflows;
    // a negative height means top-down rows.
    if (h.Width <= 0 || h.Height == 0 || h.Height == INT32_MIN) Invalid();
    // Run-length images must be bottom-up.
    if (rle && h.Height < 0) Invalid();
}

// Run-length pixels: the whole file is kept for writing it back unchanged,
// and the runs are decoded into device storage.
void LoadRunLength(TStream& stream, const uint8_t* fileHeader, const TStoredHeader& header,
                   const std::vector<uint8_t>& rawTable, const std::vector<TRGBQuad>& table, TBitmapImage& im)
{
    const TDibHeader& h = header.Fields;
    const int32_t height = h.Height;
    // Runs decode into 32-bit device storage whatever the file's bit count, so the budget is
    // checked for 32 bits before the rest of the file is read; width 10, height 5 gives a 40-byte
    // stride and 200 bytes.
    size_t bytes = CheckedImageBytes(h.Width, height, 32);
    std::vector<uint8_t> rest = ReadRemaining(stream, size_t(1) << 31);
    im.Device = true;
    im.StoredHeight = height;
    im.Pixels.resize(bytes);
    // Pixels that the runs skip or never reach stay zero.
    std::memset(im.Pixels.data(), 0, bytes);
    im.ImageSize = uint32_t(bytes);
    DecodeDibRle(rest.data(), rest.size(), h.Compression == BI_RLE4, table, im);
    std::vector<uint8_t>& kept = im.KeptEncoded;
    // The kept bytes rebuild the file from its start: the 14-byte file header, the info header,
    // the raw colour table and everything after it. SaveToStream writes them back unchanged.
    kept.reserve(14 + header.Bytes.size() + rawTable.size() + rest.size());
    kept.insert(kept.end(), fileHeader, fileHeader + 14);
    kept.insert(kept.end(), header.Bytes.begin(), header.Bytes.end());
    kept.insert(kept.end(), rawTable.begin(), rawTable.end());
    kept.insert(kept.end(), rest.begin(), rest.end());
}

// Plain and bit-field pixels go unchanged into the pixel store, in the
// file's layout.
void LoadPlain(TStream& stream, const TDibHeader& h, std::vector<TRGBQuad> table, TBitmapImage& im)
{
    // The absolute height sizes the store, while StoredHeight keeps the sign that marks top-down
    // rows.
    const int32_t height = h.Height < 0 ? -h.Height : h.Height;
    im.BitCount = h.BitCount;
    im.Compression = h.Compression;
    if (h.Compression == BI_BITFIELDS) {
        im.RedMask = h.Masks[0];
        im.GreenMask = h.Masks[1];
        im.BlueMask = h.Masks[2];
    }
    // Up to 8 bits the table indexes pixels and its length becomes the colour count; above 8 bits
    // it is only a palette kept with the image.
    if (h.BitCount <= 8) {
        im.ColorsUsed = uint32_t(table.size());
        im.ColorTable = std::move(table);
    } else {
        im.Palette = std::move(table);
    }
    im.StoredHeight = h.Height;
    size_t store = CheckedImageBytes(h.Width, height, h.BitCount);
    // A nonzero image-size field can shorten the read but never lengthen it: with a store of 200
    // bytes and SizeImage 150, at most 150 bytes are read and the last 50 are zeroed.
    size_t want = h.SizeImage ? std::min<size_t>(h.SizeImage, store) : store;
    // Read straight into the pixel store; rows missing at the end stay 0.
    im.Pixels.resize(store);
    // A short file is not an error; whatever Read could not deliver is zero-filled below.
    size_t got = stream.Read(im.Pixels.data(), want);
    if (got < store) std::memset(im.Pixels.data() + got, 0, store - got);
    im.ImageSize = uint32_t(store);
}
}  // namespace

void TBitmap::LoadFromStream(TStream& stream)
{
    int64_t avail = stream.Remaining();
    // An empty stream yields an empty bitmap instead of an error.
    if (avail <= 0) {
        CopyPicture(nullptr);
        return;
    }
    uint8_t fileHeader[14];
    stream.ReadBuffer(fileHeader, sizeof fileHeader);
    if (LoadU16LE(fileHeader) != kBitmapType) Invalid();

    TStoredHeader header = ReadInfoHeader(stream);
    TDibHeader& h = header.Fields;
    const bool rle = h.Compression == BI_RLE8 || h.Compression == BI_RLE4;
    CheckLayout(h, rle);

    // Only after a 40-byte header are the three bit-field masks read as 12 separate bytes; with
    // other sizes Masks keeps what ParseDibHeader gave.
    if (h.Size == 40 && h.Compression == BI_BITFIELDS) {
        uint8_t m[12];
        stream.ReadBuffer(m, 12);
        h.Masks[0] = LoadU32LE(m);
        h.Masks[1] = LoadU32LE(m + 4);
        h.Masks[2] = LoadU32LE(m + 8);
    }

    // Colour table.
    uint64_t colors = h.ClrUsed;
    // Without a colour count, 1, 4 and 8 bits take the full table: 4 bits gives 16 entries. Above
    // 8 bits with a count of 0, no table is read.
    if (colors == 0 && h.BitCount <= 8) colors = uint64_t(1) << h.BitCount;
    const size_t entry = header.Core ? 3 : 4;
    // colors is 64-bit, so even a count of 2^32 - 1 times 4 cannot overflow before it is compared
    // with the bytes left.
    if (colors * entry > uint64_t(stream.Remaining())) throw EReadError(msg::StreamRead);
    std::vector<uint8_t> rawTable(size_t(colors) * entry);
    stream.ReadBuffer(rawTable.data(), rawTable.size());
    std::vector<TRGBQuad> table = DecodeColorTable(rawTable.data(), colors, entry);

    auto im = std::make_unique<TBitmapImage>();
    im->Width = h.Width;
    im->XPelsPerMeter = h.XPels;
    im->YPelsPerMeter = h.YPels;
    im->CoreHeader = header.Core;
    if (rle)
        LoadRunLength(stream, fileHeader, header, rawTable, table, *im);
    else
        LoadPlain(stream, h, std::move(table), *im);
    // AssignImage checks the pixel budget again and replaces the storage only once loading has
    // fully succeeded.
    AssignImage(std::move(im));
}

void TBitmap::SaveToStream(TStream& stream)
{
    const TBitmapImage& im = Image();
    // A bitmap loaded from a run-length file and not changed since is written back byte for byte.
    if (!im.KeptEncoded.empty()) {
        stream.WriteBuffer(im.KeptEncoded.data(), im.KeptEncoded.size());
        return;
    }
    if (!im.HasPixels()) return;

    // Device storage is written as a 32-bit device-independent image.
    const uint32_t bits = im.EffectiveBitCount();
    const uint32_t compression = im.Device ? uint32_t(BI_RGB) : im.Compression;
    const size_t stride = im.Stride();
    // Rows are padded to 4 bytes: width 3 at 24 bits is 9 bytes, padded to 12; height 2 gives 24
    // bytes.
    const uint32_t imageSize = uint32_t(stride * size_t(im.Height()));

    std::vector<TRGBQuad> table;
    if (bits <= 8) {
        table = im.ColorTable;
        // A nonzero colour count trims a longer colour table.
        if (im.ColorsUsed && im.ColorsUsed < table.size()) table.resize(im.ColorsUsed);
    } else {
        table = im.Palette;
    }
    std::vector<uint8_t> out;
    auto u16 = [&](uint32_t v) {
        out.push_back(uint8_t(v));
        out.push_back(uint8_t(v >> 8));
    };
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
    };

    if (im.CoreHeader) {
        // The core form always writes 2^bits entries, filling missing ones with zeros, and
        // truncates width and height to 16 bits.
        size_t entries = bits <= 8 ? size_t(1) << bits : 0;
        uint32_t infoSize = uint32_t(12 + 3 * entries);
        u16(kBitmapType);
        // File size is the 14-byte file header plus info header plus pixels; the next fields are
        // two reserved zeros and the pixel offset.
        u32(14 + infoSize + imageSize);
        u16(0);
        u16(0);
        u32(14 + infoSize);
        u32(12);
        u16(uint32_t(im.Width));
        u16(uint32_t(im.Height()));
        u16(1);
        u16(bits);
        for (size_t i = 0; i < entries; ++i) {
            TRGBQuad q = i < table.size() ? table[i] : TRGBQuad {};
            out.push_back(q.Blue);
            out.push_back(q.Green);
            out.push_back(q.Red);
        }
    } else {
        // Masks follow the 40-byte header only for bit-field images above 8 bits.
        bool masks = bits > 8 && compression == BI_BITFIELDS;
        uint32_t infoSize = 40 + (masks ? 12 : 0) + 4 * uint32_t(table.size());
        u16(kBitmapType);
        u32(14 + infoSize + imageSize);
        u16(0);
        u16(0);
        u32(14 + infoSize);
        u32(40);
        u32(uint32_t(im.Width));
        // Device storage is written with a positive height, so as bottom-up rows; other layouts
        // keep their stored sign.
        u32(uint32_t(im.Device ? im.Height() : im.StoredHeight));
        u16(1);
        u16(bits);
        u32(compression);
        u32(imageSize);
        u32(uint32_t(im.XPelsPerMeter));
        u32(uint32_t(im.YPelsPerMeter));
        u32(uint32_t(table.size()));
        // The important-colour count is capped at the entries actually written.
        u32(std::min<uint32_t>(im.ColorsImportant, uint32_t(table.size())));
        if (masks) {
            u32(im.RedMask);
            u32(im.GreenMask);
            u32(im.BlueMask);
        }
        for (const TRGBQuad& q : table) {
            out.push_back(q.Blue);
            out.push_back(q.Green);
            out.push_back(q.Red);
            out.push_back(0);
        }
    }
    stream.WriteBuffer(out.data(), out.size());
    stream.WriteBuffer(im.Pixels.data(), imageSize);
}

// ---------------------------------------------------------------- the format

namespace {
const TFormatRecord kBitmapRecords[] = {
    {4, TFormatStage::Initial, "bmp", "Bitmaps"},
    {7, TFormatStage::Reader, "bmp", "", "Windows bitmaps", fkRaster, TRelease::Keep},
    {15, TFormatStage::Reader, "rle", "Run length encoded Windows bitmaps", "Windows bitmaps", fkRaster,
     TRelease::Extension},
    {16, TFormatStage::Reader, "dib", "Device independant Windows bitmaps", "", fkRaster, TRelease::Extension},
};
const char* const kBitmapMime[] = {"image/bmp"};

// A bitmap file header whose info header has a known size.
bool IsBitmapFile(TStream& stream)
{
    uint8_t head[18];
    // 18 bytes cover the 14-byte file header and the info header's size field. Detection accepts
    // only the listed sizes, while loading takes any size of 16 or more.
    if (PeekBytes(stream, head, sizeof head) != sizeof head || head[0] != 'B' || head[1] != 'M') return false;
    const uint32_t info = LoadU32LE(head + 14);
    return info == 12 || info == 16 || info == 40 || info == 52 || info == 56 || info == 64 || info == 108 ||
        info == 124;
}
}  // namespace

// Ties the TBitmap class to its registry records, the detector and the MIME type.
const TFormatDescriptor kBitmapFormat = {&TBitmap::StaticClass, kBitmapRecords, IsBitmapFile, kBitmapMime, false};
