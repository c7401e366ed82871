// BMP files: TBitmap's LoadFromStream and SaveToStream.
#include <algorithm>
#include <cstring>

#include "base/byteorder.h"
#include "base/exceptions.h"
#include "base/streams.h"
#include "picture/bitmap.h"
#include "picture/format.h"

namespace {
constexpr uint16_t kBitmapType = 0x4D42;  // "BM"


[[noreturn]] void Invalid()
{
    throw EInvalidGraphic(msg::InvalidBitmap);
}

struct TInfoHeader {
    uint32_t Size = 0;
    int32_t Width = 0, Height = 0;
    uint16_t Planes = 0, BitCount = 0;
    uint32_t Compression = 0, SizeImage = 0;
    int32_t XPels = 0, YPels = 0;
    uint32_t ClrUsed = 0, ClrImportant = 0;
    uint32_t Masks[3] = {0, 0, 0};
};

// Decodes RLE8 / RLE4 data into 32-bit device rows (B,G,R,0). Pixels the
// codes skip stay black. Reads stay inside data, writes inside the image.
void DecodeRle(const uint8_t* data, size_t size, bool rle4, const std::vector<TRGBQuad>& table, TBitmapImage& im)
{
    const int w = im.Width, h = im.Height();
    const size_t stride = im.Stride();
    std::vector<TRGBQuad> pal(256);
    for (size_t i = 0; i < table.size() && i < 256; ++i) pal[i] = table[i];
    auto put = [&](int x, int y, uint8_t index) {
        if (x < 0 || x >= w || y < 0 || y >= h) return;
        // y counts file rows, which are bottom-up: row 0 of the file is the
        // last image row, stored first.
        uint8_t* p = im.Pixels.data() + size_t(y) * stride + size_t(x) * 4;
        p[0] = pal[index].Blue;
        p[1] = pal[index].Green;
        p[2] = pal[index].Red;
        p[3] = 0;
    };
    size_t i = 0;
    int x = 0, y = 0;
    while (i + 1 < size && y < h) {
        uint8_t count = data[i], value = data[i + 1];
        i += 2;
        if (count) {
            for (int k = 0; k < count && x < w; ++k, ++x)
                put(x, y, rle4 ? uint8_t((k & 1) ? (value & 15) : (value >> 4)) : value);
            continue;
        }
        if (value == 0) {  // end of line
            x = 0;
            ++y;
        } else if (value == 1) {  // end of image
            break;
        } else if (value == 2) {  // delta
            if (i + 1 >= size) break;
            x += data[i];
            y += data[i + 1];
            i += 2;
        } else {  // absolute run of value pixels
            int n = value;
            size_t bytes = rle4 ? size_t((n + 1) / 2) : size_t(n);
            for (int k = 0; k < n; ++k) {
                size_t at = i + (rle4 ? size_t(k / 2) : size_t(k));
                if (at >= size) break;
                uint8_t v = rle4 ? uint8_t((k & 1) ? (data[at] & 15) : (data[at] >> 4)) : data[at];
                if (x < w) put(x, y, v);
                ++x;
            }
            i += bytes + (bytes & 1);  // runs are padded to 16 bits
        }
    }
}
}  // namespace

void TBitmap::LoadFromStream(TStream& stream)
{
    int64_t avail = stream.Remaining();
    if (avail <= 0) {
        CopyPicture(nullptr);
        return;
    }
    uint8_t fileHeader[14];
    stream.ReadBuffer(fileHeader, sizeof fileHeader);
    if (LoadU16LE(fileHeader) != kBitmapType) Invalid();

    TInfoHeader h;
    h.Size = stream.ReadU32LE();
    std::vector<uint8_t> header(4);
    std::memcpy(header.data(), &h.Size, 4);
    bool core = false;
    if (h.Size == 12) {
        core = true;
        uint8_t b[8];
        stream.ReadBuffer(b, 8);
        header.insert(header.end(), b, b + 8);
        h.Width = LoadU16LE(b);
        h.Height = LoadU16LE(b + 2);
        h.Planes = LoadU16LE(b + 4);
        h.BitCount = LoadU16LE(b + 6);
    } else if (h.Size >= 16) {
        if (int64_t(h.Size) - 4 > stream.Remaining()) throw EReadError(msg::StreamRead);
        header.resize(h.Size);
        stream.ReadBuffer(header.data() + 4, h.Size - 4);
        // Fields beyond the bytes present (short OS/2 headers) read as 0.
        std::vector<uint8_t> f(header);
        if (f.size() < 64) f.resize(64, 0);
        const uint8_t* p = f.data();
        h.Width = int32_t(LoadU32LE(p + 4));
        h.Height = int32_t(LoadU32LE(p + 8));
        h.Planes = LoadU16LE(p + 12);
        h.BitCount = LoadU16LE(p + 14);
        h.Compression = LoadU32LE(p + 16);
        h.SizeImage = LoadU32LE(p + 20);
        h.XPels = int32_t(LoadU32LE(p + 24));
        h.YPels = int32_t(LoadU32LE(p + 28));
        h.ClrUsed = LoadU32LE(p + 32);
        h.ClrImportant = LoadU32LE(p + 36);
        if (h.Size >= 52) {
            h.Masks[0] = LoadU32LE(p + 40);
            h.Masks[1] = LoadU32LE(p + 44);
            h.Masks[2] = LoadU32LE(p + 48);
        }
    } else {
        Invalid();
    }

    const bool rle = h.Compression == BI_RLE8 || h.Compression == BI_RLE4;
    if (h.Planes != 1) Invalid();
    // Layouts the image storage can hold.
    switch (h.BitCount) {
    case 1:
    case 4:
    case 8:
    case 16:
    case 24:
    case 32: break;
    default: Invalid();
    }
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
    if (h.Width <= 0 || h.Height == 0 || h.Height == INT32_MIN) Invalid();
    if (rle && h.Height < 0) Invalid();
    const int32_t height = h.Height < 0 ? -h.Height : h.Height;

    if (h.Size == 40 && h.Compression == BI_BITFIELDS) {
        uint8_t m[12];
        stream.ReadBuffer(m, 12);
        h.Masks[0] = LoadU32LE(m);
        h.Masks[1] = LoadU32LE(m + 4);
        h.Masks[2] = LoadU32LE(m + 8);
    }

    // Colour table.
    uint64_t colors = h.ClrUsed;
    if (colors == 0 && h.BitCount <= 8) colors = uint64_t(1) << h.BitCount;
    const size_t entry = core ? 3 : 4;
    if (colors * entry > uint64_t(stream.Remaining())) throw EReadError(msg::StreamRead);
    std::vector<uint8_t> rawTable(size_t(colors) * entry);
    stream.ReadBuffer(rawTable.data(), rawTable.size());
    std::vector<TRGBQuad> table(std::min<uint64_t>(colors, 256));
    for (size_t i = 0; i < table.size(); ++i) {
        table[i].Blue = rawTable[i * entry];
        table[i].Green = rawTable[i * entry + 1];
        table[i].Red = rawTable[i * entry + 2];
    }

    auto im = std::make_unique<TBitmapImage>();
    im->Width = h.Width;
    im->XPelsPerMeter = h.XPels;
    im->YPelsPerMeter = h.YPels;
    im->CoreHeader = core;

    if (rle) {
        // Keep the whole file for writing it back unchanged, and decode the
        // runs into device storage.
        size_t bytes = CheckedImageBytes(h.Width, height, 32);
        std::vector<uint8_t> rest = ReadRemaining(stream, size_t(1) << 31);
        im->Device = true;
        im->StoredHeight = height;
        im->Pixels.resize(bytes);
        std::memset(im->Pixels.data(), 0, bytes);
        im->ImageSize = uint32_t(bytes);
        DecodeRle(rest.data(), rest.size(), h.Compression == BI_RLE4, table, *im);
        std::vector<uint8_t>& kept = im->KeptEncoded;
        kept.reserve(14 + header.size() + rawTable.size() + rest.size());
        kept.insert(kept.end(), fileHeader, fileHeader + 14);
        kept.insert(kept.end(), header.begin(), header.end());
        kept.insert(kept.end(), rawTable.begin(), rawTable.end());
        kept.insert(kept.end(), rest.begin(), rest.end());
        AssignImage(std::move(im));
        return;
    }

    im->BitCount = h.BitCount;
    im->Compression = h.Compression;
    if (h.Compression == BI_BITFIELDS) {
        im->RedMask = h.Masks[0];
        im->GreenMask = h.Masks[1];
        im->BlueMask = h.Masks[2];
    }
    if (h.BitCount <= 8) {
        im->ColorTable = table;
        im->ColorsUsed = uint32_t(table.size());
    } else {
        im->Palette = table;
    }
    im->StoredHeight = h.Height;
    size_t store = CheckedImageBytes(h.Width, height, h.BitCount);
    size_t want = h.SizeImage ? std::min<size_t>(h.SizeImage, store) : store;
    // Read straight into the pixel store; rows missing at the end stay 0.
    im->Pixels.resize(store);
    size_t got = stream.Read(im->Pixels.data(), want);
    if (got < store) std::memset(im->Pixels.data() + got, 0, store - got);
    im->ImageSize = uint32_t(store);
    AssignImage(std::move(im));
}

void TBitmap::SaveToStream(TStream& stream)
{
    const TBitmapImage& im = Image();
    if (!im.KeptEncoded.empty()) {
        stream.WriteBuffer(im.KeptEncoded.data(), im.KeptEncoded.size());
        return;
    }
    if (!im.HasPixels()) return;

    // Device storage is written as a 32-bit device-independent image.
    const uint32_t bits = im.EffectiveBitCount();
    const uint32_t compression = im.Device ? uint32_t(BI_RGB) : im.Compression;
    const size_t stride = im.Stride();
    const uint32_t imageSize = uint32_t(stride * size_t(im.Height()));

    std::vector<TRGBQuad> table;
    if (bits <= 8) {
        table = im.ColorTable;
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
        size_t entries = bits <= 8 ? size_t(1) << bits : 0;
        uint32_t infoSize = uint32_t(12 + 3 * entries);
        u16(kBitmapType);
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
        bool masks = bits > 8 && compression == BI_BITFIELDS;
        uint32_t infoSize = 40 + (masks ? 12 : 0) + 4 * uint32_t(table.size());
        u16(kBitmapType);
        u32(14 + infoSize + imageSize);
        u16(0);
        u16(0);
        u32(14 + infoSize);
        u32(40);
        u32(uint32_t(im.Width));
        u32(uint32_t(im.Device ? im.Height() : im.StoredHeight));
        u16(1);
        u16(bits);
        u32(compression);
        u32(imageSize);
        u32(uint32_t(im.XPelsPerMeter));
        u32(uint32_t(im.YPelsPerMeter));
        u32(uint32_t(table.size()));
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
    if (PeekBytes(stream, head, sizeof head) != sizeof head || head[0] != 'B' || head[1] != 'M') return false;
    const uint32_t info = LoadU32LE(head + 14);
    return info == 12 || info == 16 || info == 40 || info == 52 || info == 56 || info == 64 || info == 108 ||
        info == 124;
}
}  // namespace

const TFormatDescriptor kBitmapFormat = {&TBitmap::StaticClass, kBitmapRecords, IsBitmapFile, kBitmapMime, false};
