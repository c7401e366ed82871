// Icon files: the header, the directory, the choice of one entry for the
// display, decoding that entry (a device-independent bitmap with its AND
// mask, or a PNG file) and drawing it.
//
// Everything read from the file is checked against the bytes kept: the
// directory against the file's size, the chosen image against the file, and
// its rows against the image's own bytes (rows the image does not hold are
// read as zeros). Nothing is allocated from a header field but the drawing
// size, which is at most 256 x 256 for a bitmap entry; a PNG entry goes
// through the PNG codec and its pixel budget.
#include "picture/icon.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/byteorder.h"
#include "base/exceptions.h"
#include "base/streams.h"
#include "picture/bitmap.h"
#include "picture/dib.h"
#include "picture/format.h"

MINIARO_DEFINE_GRAPHIC_CLASS(TIcon, TGraphic)

namespace {

constexpr const char* kInvalidIcon = "Icon image is not valid";
constexpr const char* kCannotResize = "Cannot change the size of an icon";
constexpr size_t kHeaderSize = 6;
constexpr size_t kEntrySize = 16;
constexpr size_t kInfoHeaderSize = 40;
constexpr uint8_t kPNGSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

TIconPNGDecoder gPNGDecoder = nullptr;

[[noreturn]] void Invalid()
{
    throw EInvalidGraphic(kInvalidIcon);
}

// The colour count as the choice compares it: 0 is more than any count.
uint64_t Colors(uint32_t count)
{
    return count == 0 ? uint64_t(1) << 32 : count;
}

// The platform's default application icon, for files of type 0: a small
// window with a blue title bar, transparent around it.
void MakeDefaultIcon(TIconImage& im)
{
    const int n = kStandardIconSize;
    im.Width = im.Height = n;
    im.Color.assign(size_t(n) * n * 3, 0);
    im.Mask.assign(size_t(n) * n, 1);
    for (int y = 4; y < 28; ++y)
        for (int x = 2; x < 30; ++x) {
            size_t i = size_t(y) * n + size_t(x);
            im.Mask[i] = 0;
            uint8_t* c = &im.Color[i * 3];
            bool border = y == 4 || y == 27 || x == 2 || x == 29;
            if (border) {
                c[0] = c[1] = c[2] = 0;
            } else if (y < 9) {
                c[0] = 0x80, c[1] = 0, c[2] = 0;  // navy title bar
            } else {
                c[0] = c[1] = c[2] = 0xFF;
            }
        }
}

// One row of the image read from the file, zero-padded to its full stride
// when the file holds less of it.
class TRowSource {
public:
    TRowSource(const uint8_t* base, size_t available, uint64_t stride, int rows)
        : base_(base), available_(available), stride_(size_t(stride)), rows_(rows), buffer_(stride_)
    { }
    // Image row y (0 is the top); rows are stored bottom-up.
    const uint8_t* Row(int y)
    {
        uint64_t start = uint64_t(rows_ - 1 - y) * stride_;
        if (start + stride_ <= available_) return base_ + start;
        std::fill(buffer_.begin(), buffer_.end(), uint8_t(0));
        if (start < available_) std::memcpy(buffer_.data(), base_ + start, available_ - size_t(start));
        return buffer_.data();
    }

private:
    const uint8_t* base_;
    size_t available_;
    size_t stride_;
    int rows_;
    std::vector<uint8_t> buffer_;
};

// The layout of a bitmap entry's image, from its header.
struct TEntryLayout {
    int32_t Width = 0, Height = 0;  // of the colour image
    unsigned BitCount = 0;
    std::vector<TRGBQuad> Table = std::vector<TRGBQuad>(256);
    size_t PixelOffset = 0;  // the colour pixels, right after the full table
};

TEntryLayout ParseBitmapEntry(const uint8_t* p, size_t size)
{
    if (size < kInfoHeaderSize) Invalid();
    const TDibHeader h = ParseDibHeader(p, std::min<size_t>(size, 64));
    if (h.Size < kInfoHeaderSize || h.Size > size) Invalid();
    TEntryLayout e;
    e.Width = h.Width;
    // The header's height covers the colour image and the mask.
    e.Height = h.Height / 2;
    e.BitCount = h.BitCount;
    if (e.Width <= 0 || e.Height <= 0) Invalid();
    if (!IsDibBitCount(h.BitCount)) Invalid();
    if (h.Compression != 0) Invalid();

    // The colour table always has its full size for the indexed depths.
    e.PixelOffset = h.Size;
    if (h.BitCount <= 8) {
        const size_t entries = size_t(1) << h.BitCount;
        if (entries * 4 > size - e.PixelOffset) Invalid();
        std::vector<TRGBQuad> table = DecodeColorTable(p + e.PixelOffset, entries, 4);
        std::copy(table.begin(), table.end(), e.Table.begin());
        e.PixelOffset += entries * 4;
    }
    return e;
}

// Decodes a bitmap entry (the bytes of the image, as far as the file holds
// them) into im, scaled by nearest pixel to the entry's size.
void DecodeBitmapEntry(const uint8_t* p, size_t size, int entryWidth, int entryHeight, TIconImage& im)
{
    const TEntryLayout e = ParseBitmapEntry(p, size);
    const int32_t width = e.Width, height = e.Height;
    const size_t pos = e.PixelOffset;
    const uint64_t colorStride = BytesPerScanline(uint64_t(width), e.BitCount);
    const uint64_t maskStride = BytesPerScanline(uint64_t(width), 1);
    // A row wider than the whole image is no image: this bounds the row
    // buffers by the file's size.
    if (colorStride > size) Invalid();
    const size_t colorBytes = size - pos;
    const uint64_t colorTotal = colorStride * uint64_t(height);
    const size_t maskPos = colorTotal < colorBytes ? pos + size_t(colorTotal) : size;
    TRowSource colorRows(p + pos, colorBytes, colorStride, height);
    TRowSource maskRows(p + maskPos, size - maskPos, maskStride, height);

    // A 32-bit image with any alpha byte set is blended by its alpha.
    bool alpha = false;
    if (e.BitCount == 32) {
        const size_t n = size_t(std::min<uint64_t>(colorTotal, colorBytes));
        for (size_t i = 3; i < n && !alpha; i += 4) alpha = p[pos + i] != 0;
    }

    const int w = entryWidth, h = entryHeight;
    std::vector<uint32_t> sx(static_cast<size_t>(w));
    for (int x = 0; x < w; ++x) sx[size_t(x)] = uint32_t(uint64_t(x) * uint64_t(width) / uint64_t(w));
    im.Width = w;
    im.Height = h;
    im.Color.assign(size_t(w) * size_t(h) * 3, 0);
    im.Mask.assign(size_t(w) * size_t(h), 0);
    if (alpha) im.Alpha.assign(size_t(w) * size_t(h), 0);

    for (int y = 0; y < h; ++y) {
        const int srcY = int(uint64_t(y) * uint64_t(height) / uint64_t(h));
        uint8_t* a = alpha ? &im.Alpha[size_t(y) * size_t(w)] : nullptr;
        DibRowToBGR(colorRows.Row(srcY), e.BitCount, e.Table.data(), sx.data(), w, &im.Color[size_t(y) * size_t(w) * 3],
                    a);
        if (!alpha) {
            const uint8_t* m = maskRows.Row(srcY);
            uint8_t* d = &im.Mask[size_t(y) * size_t(w)];
            for (int x = 0; x < w; ++x) {
                uint32_t i = sx[size_t(x)];
                d[x] = (m[i >> 3] >> (7 - (i & 7))) & 1;
            }
        }
    }
}

}  // namespace

void SetIconPNGDecoder(TIconPNGDecoder decoder)
{
    gPNGDecoder = decoder;
}

size_t ChooseIconEntry(const std::vector<TIconEntryInfo>& entries, int displayBits, int targetWidth, int targetHeight)
{
    const uint64_t display = displayBits <= 8 ? uint64_t(1) << displayBits : Colors(0);
    size_t best = 0;
    for (size_t i = 1; i < entries.size(); ++i) {
        const TIconEntryInfo& e = entries[i];
        const TIconEntryInfo& b = entries[best];
        const uint64_t c = Colors(e.ColorCount);
        if (display < c || c < Colors(b.ColorCount)) continue;
        const int dx = e.Width - targetWidth, dy = e.Height - targetHeight;
        const int bx = b.Width - targetWidth, by = b.Height - targetHeight;
        if (std::abs(dx) <= std::abs(bx) && (dx <= 0 || dx <= bx) && std::abs(dy) <= std::abs(by) &&
            (dy <= 0 || dy <= by))
            best = i;
    }
    return best;
}

size_t ChooseIconEntryForSize(const std::vector<TIconEntrySize>& entries, int size)
{
    auto side = [](const TIconEntrySize& e) { return std::max(e.Width, e.Height); };
    size_t best = 0;
    for (size_t i = 1; i < entries.size(); ++i) {
        const int s = side(entries[i]), b = side(entries[best]);
        const bool better = s == b ? entries[i].BitCount > entries[best].BitCount
            : b < size             ? s > b  // none as large yet: the larger
                                   : s >= size && s < b;  // the smaller of those as large
        if (better) best = i;
    }
    return best;
}

TIcon::TIcon() : image_(std::make_shared<TIconImage>())
{
    transparent_ = true;
}

int TIcon::Width() const
{
    return image_->Prepared ? image_->Width : kStandardIconSize;
}
int TIcon::Height() const
{
    return image_->Prepared ? image_->Height : kStandardIconSize;
}

void TIcon::SetWidth(int value)
{
    if (image_->Prepared) throw EInvalidGraphicOperation(kCannotResize);
    if (value == requestedWidth_) return;
    requestedWidth_ = value;
    NotifyChange();
}

void TIcon::SetHeight(int value)
{
    if (image_->Prepared) throw EInvalidGraphicOperation(kCannotResize);
    if (value == requestedHeight_) return;
    requestedHeight_ = value;
    NotifyChange();
}

void TIcon::SetThumbnailSize(int size)
{
    if (image_->Prepared) throw EInvalidGraphicOperation(kCannotResize);
    thumbnailSize_ = size;
}

void TIcon::CopyPicture(const TGraphic* source)
{
    if (auto* icon = dynamic_cast<const TIcon*>(source)) {
        image_ = icon->image_;
        requestedWidth_ = icon->requestedWidth_;
        requestedHeight_ = icon->requestedHeight_;
        thumbnailSize_ = icon->thumbnailSize_;
        transparent_ = icon->transparent_;
        NotifyChange();
        return;
    }
    TGraphic::CopyPicture(source);
}

void TIcon::LoadFromStream(TStream& stream)
{
    auto bytes = std::make_shared<std::vector<uint8_t>>(ReadRemaining(stream, size_t(64) << 20));
    // A file without a whole header would load as an empty icon and give a
    // blank thumbnail; it is refused instead.
    if (bytes->size() < kHeaderSize) throw EReadError(msg::StreamRead);
    if (LoadU16LE(bytes->data() + 2) > 1) Invalid();
    auto image = std::make_shared<TIconImage>();
    image->Data = std::move(bytes);
    image_ = std::move(image);
    NotifyChange();
}

void TIcon::SaveToStream(TStream& stream)
{
    if (image_->Data) stream.WriteBuffer(image_->Data->data(), image_->Data->size());
}

void TIcon::Prepare()
{
    if (image_->Prepared) return;
    // The prepared image belongs to this icon's requested size: a copy that
    // shares the file's bytes prepares its own.
    auto im = std::make_shared<TIconImage>();
    im->Data = image_->Data;
    static const std::vector<uint8_t> kNone;
    const std::vector<uint8_t>& d = im->Data ? *im->Data : kNone;

    if (d.size() < kHeaderSize) throw EReadError(msg::StreamRead);
    const uint16_t type = LoadU16LE(&d[2]);
    const size_t count = LoadU16LE(&d[4]);
    if (type == 0) {
        MakeDefaultIcon(*im);
    } else {
        if (type != 1) Invalid();
        if (count * kEntrySize > d.size() - kHeaderSize) throw EReadError(msg::StreamRead);
        if (count == 0) Invalid();
        std::vector<TIconEntryInfo> entries(count);
        for (size_t i = 0; i < count; ++i) {
            const uint8_t* e = &d[kHeaderSize + i * kEntrySize];
            entries[i] = {e[0], e[1], LoadU16LE(e + 2)};
        }
        const bool requested = requestedWidth_ != 0 || requestedHeight_ != 0;
        size_t chosen = 0;
        if (thumbnailSize_ > 0) {
            std::vector<TIconEntrySize> sizes(count);
            for (size_t i = 0; i < count; ++i) {
                const uint8_t* e = &d[kHeaderSize + i * kEntrySize];
                sizes[i] = {e[0] ? e[0] : 256, e[1] ? e[1] : 256, LoadU16LE(e + 6)};
            }
            chosen = ChooseIconEntryForSize(sizes, thumbnailSize_);
        } else {
            chosen = ChooseIconEntry(entries, kDisplayBitsPerPixel, requested ? requestedWidth_ : kStandardIconSize,
                                     requested ? requestedHeight_ : kStandardIconSize);
        }
        const uint8_t* e = &d[kHeaderSize + chosen * kEntrySize];
        const uint64_t size = LoadU32LE(e + 8), offset = LoadU32LE(e + 12);
        // The image must lie inside the file.
        if (offset > d.size() || size > d.size() - offset) Invalid();
        const uint8_t* p = d.data() + offset;
        if (size >= sizeof kPNGSignature && std::memcmp(p, kPNGSignature, sizeof kPNGSignature) == 0) {
            if (!gPNGDecoder) Invalid();
            std::unique_ptr<TIconPNG> png = gPNGDecoder(p, size_t(size));
            if (!png || png->Width() <= 0 || png->Height() <= 0) Invalid();
            im->Width = png->Width();
            im->Height = png->Height();
            im->PNG = std::move(png);
        } else {
            // A size byte of 0 means 256 pixels.
            DecodeBitmapEntry(p, size_t(size), e[0] ? e[0] : 256, e[1] ? e[1] : 256, *im);
        }
    }
    im->Prepared = true;
    image_ = std::move(im);
}

void TIcon::PaintInto(TCanvas& canvas, const TRect& rect)
{
    Prepare();
    const TIconImage& im = *image_;
    if (im.PNG) {
        im.PNG->Draw(canvas, rect.Left, rect.Top);
        return;
    }
    TBitmap& dst = canvas.Bitmap();
    if (dst.Empty()) return;
    const size_t bpp = PrepareForDrawing(dst);
    // The image at its own size from the top-left corner, cut at the edges.
    const int64_t left = rect.Left, top = rect.Top;
    const int xa = int(std::max<int64_t>(0, left)), xb = int(std::min<int64_t>(dst.Width(), left + im.Width));
    const int ya = int(std::max<int64_t>(0, top)), yb = int(std::min<int64_t>(dst.Height(), top + im.Height));
    if (xa >= xb || ya >= yb) return;
    for (int y = ya; y < yb; ++y) {
        const size_t row = size_t(y - top) * size_t(im.Width) + size_t(xa - left);
        const uint8_t* c = &im.Color[row * 3];
        uint8_t* d = dst.RowData(y) + size_t(xa) * bpp;
        const int n = xb - xa;
        if (!im.Alpha.empty()) {
            const uint8_t* a = &im.Alpha[row];
            for (int x = 0; x < n; ++x, c += 3, d += bpp) {
                d[0] = BlendOver(c[0], d[0], a[x]);
                d[1] = BlendOver(c[1], d[1], a[x]);
                d[2] = BlendOver(c[2], d[2], a[x]);
            }
        } else {
            // AND with the mask (1 keeps the destination), then XOR.
            const uint8_t* m = &im.Mask[row];
            for (int x = 0; x < n; ++x, c += 3, d += bpp) {
                const uint8_t keep = m[x] ? 0xFF : 0x00;
                d[0] = uint8_t((d[0] & keep) ^ c[0]);
                d[1] = uint8_t((d[1] & keep) ^ c[1]);
                d[2] = uint8_t((d[2] & keep) ^ c[2]);
            }
        }
    }
}

// ---------------------------------------------------------------- the format

namespace {
const TFormatRecord kIconRecords[] = {
    {3, TFormatStage::Initial, "ico", "Icons"},
    {8, TFormatStage::Reader, "ico", "", "Windows icons", fkRaster, TRelease::Keep},
};
const char* const kIconMime[] = {"image/vnd.microsoft.icon"};

// An icon directory with at least one entry.
bool IsIconFile(TStream& stream)
{
    uint8_t head[6];
    return PeekBytes(stream, head, sizeof head) == sizeof head && LoadU32LE(head) == 0x00010000 &&
        LoadU16LE(head + 4) != 0;
}
}  // namespace

// Not offered to the file managers: the desktop's own gdk-pixbuf thumbnailer
// reads these files already.
const TFormatDescriptor kIconFormat = {&TIcon::StaticClass, kIconRecords, IsIconFile, kIconMime, false};
