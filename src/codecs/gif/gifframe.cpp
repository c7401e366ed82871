/*
 * Holds one GIF frame: its extensions, its placement, a local colour table, one index byte per
 * pixel, and a bitmap built from those indices on demand. Loading reads the extensions that come
 * before the image descriptor, then the descriptor, the optional local table and the LZW data.
 * Saving writes these back in the same order, with the encoder chosen from the owning image. gce_
 * points at the frame's first graphic control extension, and with transparent_ it decides the
 * transparent index used when filling and drawing. A frame can also be built from a bitmap,
 * reduced to a palette if needed, and changes to the pixels or the table drop the cached bitmap.
 */
#include "codecs/gif/gifframe.h"

#include <algorithm>
#include <cstring>

#include "base/byteorder.h"
#include "base/exceptions.h"
#include "codecs/gif/gifimage.h"
#include "codecs/gif/gifio.h"
#include "codecs/gif/lzw.h"

using gifdetail::FindAppExtension;
using gifdetail::FindExtension;
using gifdetail::MakeUnknownApp;
using gifdetail::PrematureEnd;
using gifdetail::ReadExact;
using gifdetail::ReadU8;

TGIFSubImage::TGIFSubImage(TGIFImage* image) : TGIFItem(image) { }

TGIFSubImage::~TGIFSubImage()
{
    // Extensions first, so that the control extension finds its frame alive.
    extensions_.clear();
}

void TGIFSubImage::SetBounds(int left, int top, int width, int height)
{
    left_ = left;
    top_ = top;
    width_ = width;
    height_ = height;
}

void TGIFSubImage::AddExtension(std::unique_ptr<TGIFExtension> ext)
{
    // Only the first control extension becomes gce_; later ones are kept and saved. Any
    // transparent one still sets transparent_.
    if (auto* gce = dynamic_cast<TGIFGraphicControlExtension*>(ext.get())) {
        if (!gce_) gce_ = gce;
        if (gce->Transparent()) transparent_ = true;
    }
    extensions_.push_back(std::move(ext));
}

int TGIFSubImage::TransparentIndex() const
{
    // Returns -1 when the frame has no active transparency.
    return transparent_ && gce_ ? gce_->TransparentColorIndex() : -1;
}

int TGIFSubImage::Version() const
{
    return colorMap_.Optimized() || !extensions_.empty() ? 2 : 1;
}

void TGIFSubImage::Clear()
{
    // The extensions are cleared first, so a control extension's destructor still sees gce_
    // pointing at itself.
    extensions_.clear();
    gce_ = nullptr;
    transparent_ = false;
    colorMap_.Clear();
    data_.clear();
    bitmap_.reset();
    left_ = top_ = width_ = height_ = 0;
    packed_ = 0;
}

void TGIFSubImage::ReadExtensions(TStream& stream)
{
    for (;;) {
        uint8_t b;
        if (stream.Read(&b, 1) != 1) return;
        // The image separator ',' or the trailer ';' ends the extension run. The byte is pushed
        // back so that the caller reads it.
        if (b == ',' || b == ';') {
            stream.Seek(-1, TSeekOrigin::Current);
            return;
        }
        if (b != '!') {
            Warning(gsWarning, "Invalid extension introducer");
            stream.Seek(-1, TSeekOrigin::Current);
            return;
        }
        // The start is the introducer's position, so the extension can re-read '!' and the label
        // itself.
        int64_t start = stream.Position() - 1;
        uint8_t label = ReadU8(stream);
        const TGIFExtensionFactory* factory = FindExtension(label);
        if (!factory) throw GIFException("Unknown extension type");
        TGIFExtensionFactory chosen = *factory;
        // For application extensions, the code peeks at the block size and identifier to pick a
        // class. Size 10 gets the unknown class. Any other size keeps the generic 0xFF factory,
        // whose LoadBody refuses sizes under 11.
        if (label == 0xFF) {
            uint8_t size = ReadU8(stream);
            // A truncated identifier leaves the generic factory in place instead of failing here.
            if (size == 11 && stream.Remaining() >= 11) {
                char id[11];
                ReadExact(stream, id, 11);
                const TGIFExtensionFactory* app = FindAppExtension(std::string(id, 11));
                chosen = app ? *app : TGIFExtensionFactory(MakeUnknownApp);
            } else if (size == 10) {
                chosen = MakeUnknownApp;
            }
        }
        stream.SetPosition(start);
        std::unique_ptr<TGIFExtension> ext = chosen(this);
        ext->LoadFromStream(stream);
        AddExtension(std::move(ext));
    }
}

void TGIFSubImage::LoadFromStream(TStream& stream)
{
    ReadExtensions(stream);
    uint8_t next;
    if (stream.Read(&next, 1) != 1) return;
    stream.Seek(-1, TSeekOrigin::Current);
    // At the end of the stream, at the trailer, or at a zero byte, no image follows and the frame
    // stays empty.
    if (next == ';' || next == 0) return;

    uint8_t d[10];
    // The ten descriptor bytes start with the separator, which is not checked; the fields then
    // follow in little-endian order.
    ReadExact(stream, d, 10);
    left_ = LoadU16LE(d + 1);
    top_ = LoadU16LE(d + 3);
    width_ = LoadU16LE(d + 5);
    height_ = LoadU16LE(d + 7);
    packed_ = d[9];
    // A zero width or height falls back to the logical screen's size.
    if (width_ == 0 || height_ == 0) {
        if (width_ == 0) width_ = image_->Width();
        if (height_ == 0) height_ = image_->Height();
        Warning(gsWarning, "Image exceeds Logical Screen size");
    }
    // The table size is 2 shifted by the low three bits: 0 gives 2 entries and 7 gives 256.
    if (packed_ & 0x80) colorMap_.LoadFromStream(stream, 2 << (packed_ & 7));

    // A frame larger than its data could ever reach is refused before its
    // pixels are allocated. Codes are at least 3 bits wide, and the string of
    // the k-th code after a clear is at most k pixels long (4096 at most).
    uint64_t pixels = uint64_t(width_) * uint64_t(height_);
    if (pixels > kPixelBudget) throw EOutOfResources(msg::OutOfResources);
    // Worked example: with 30 bytes remaining, codes is 81 and reach is 81*82/2 = 3321, so a frame
    // of more than 68857 pixels is refused.
    const uint64_t codes = uint64_t(std::max<int64_t>(stream.Remaining(), 0)) * 8 / 3 + 1;
    const uint64_t reach = codes <= 4096 ? codes * (codes + 1) / 2 : 4096 * 4097 / 2 + (codes - 4096) * 4096;
    if (pixels > reach + 65536) PrematureEnd();
    // The pixels are prefilled with the transparent index, or 0, so any pixels the decoder never
    // reaches keep that value.
    int fill = transparent_ && gce_ ? gce_->TransparentColorIndex() : 0;
    data_.assign(size_t(pixels), uint8_t(fill));
    TGIFImage* image = image_;
    DecodeGIFImageData(stream, data_.data(), width_, height_, Interlaced(),
                       [image](const std::string& m) { image->Warning(gsWarning, m); });
}

void TGIFSubImage::SaveToStream(TStream& stream)
{
    // The extensions are written first. An empty frame writes nothing else.
    for (auto& ext : extensions_) ext->SaveToStream(stream);
    if (Empty()) return;
    int bits = colorMap_.BitsPerPixel();
    // With a local table, the flags are set to table present, sorted if optimized, and size bits
    // minus one. Without one, the table flag, the sort flag and the size bits are cleared.
    if (colorMap_.Count() > 0)
        packed_ = uint8_t(0x80 | (colorMap_.Optimized() ? 0x20 : 0) | ((bits - 1) & 7));
    else
        packed_ &= 0x58;
    uint8_t d[10] = {0x2C,
                     uint8_t(left_),
                     uint8_t(left_ >> 8),
                     uint8_t(top_),
                     uint8_t(top_ >> 8),
                     uint8_t(width_),
                     uint8_t(width_ >> 8),
                     uint8_t(height_),
                     uint8_t(height_ >> 8),
                     packed_};
    stream.WriteBuffer(d, 10);
    colorMap_.SaveToStream(stream);
    int colors = colorMap_.Count();
    // Without a local table, the code size comes from the widest table among the global table and
    // every frame; for example, an 8-bit global table gives 256 colours.
    if (colors == 0) {
        int largest = 0;
        if (image_) {
            largest = image_->GlobalColorMap().BitsPerPixel();
            for (int i = 0; i < image_->Count(); ++i)
                largest = std::max(largest, image_->Frame(i).ColorMap().BitsPerPixel());
        }
        bits = largest;
        colors = 1 << largest;
    }
    std::unique_ptr<TGIFEncoder> encoder = CreateGIFEncoder(image_ ? image_->EncoderKind : uint8_t {ekLZW});
    encoder->Encode(stream, bits, colors, data_.data(), Interlaced(), height_, width_);
}

void TGIFSubImage::CopyFrom(const TGIFSubImage& other)
{
    // Pixels, table and placement are copied. The bitmap is not copied and is rebuilt on demand.
    Clear();
    left_ = other.left_;
    top_ = other.top_;
    width_ = other.width_;
    height_ = other.height_;
    packed_ = other.packed_;
    colorMap_ = other.colorMap_;
    data_ = other.data_;
    // Going through the file form gives each copied extension this frame as its owner, and
    // AddExtension re-derives gce_ and transparent_.
    for (const auto& ext : other.extensions_) {
        // Extensions are copied through their file form.
        TMemoryStream m;
        ext->SaveToStream(m);
        m.SetPosition(0);
        ReadExtensions(m);
    }
}

void TGIFSubImage::AssignBitmap(TBitmap& bitmap)
{
    Clear();
    if (bitmap.Empty()) return;
    width_ = bitmap.Width();
    height_ = bitmap.Height();
    // The descriptor stores dimensions in 16 bits, which sets this limit.
    if (width_ > 65535 || height_ > 65535) throw GIFException("Invalid image dimensions");
    if (image_) {
        bool warned = false;
        // The logical screen grows to fit the frame, with warnings, when it was already set and is
        // too small.
        if (image_->screenWidth_ != 0 && image_->screenWidth_ < width_) {
            Warning(gsWarning, "Image width too small for contained frames");
            warned = true;
        }
        if (image_->screenHeight_ != 0 && image_->screenHeight_ < height_) {
            Warning(gsWarning, "Image height too small for contained frames");
            warned = true;
        }
        if (warned) Warning(gsWarning, "Image exceeds Logical Screen size");
        image_->screenWidth_ = std::max(image_->screenWidth_, width_);
        image_->screenHeight_ = std::max(image_->screenHeight_, height_);
    }
    TPixelEncoding enc = bitmap.PixelEncoding();
    // Paletted bitmaps are copied as they are. Others are reduced using the image's settings, or
    // the 216-colour cube, no dither and 8 bits when there is no image.
    if (enc == pe1Bit || enc == pe4Bit || enc == pe8Bit) {
        bitmap_ = std::make_unique<TBitmap>();
        bitmap_->CopyPicture(&bitmap);
    } else {
        uint8_t method = image_ ? image_->ReductionMethod : uint8_t {qmCube216};
        uint8_t dither = image_ ? image_->DitherKind : uint8_t {dkNone};
        int bits = image_ ? image_->PaletteBits : 8;
        bitmap_ = ReduceToPalette(bitmap, method, dither, nullptr, bits);
    }
    ImportPixels(*bitmap_);
    // Transparency is applied last, because AddMaskTransparency sorts the table and remaps data_.
    if (bitmap.Transparent()) AddMaskTransparency(bitmap);
}

void TGIFSubImage::ImportPixels(TBitmap& bitmap)
{
    const size_t w = size_t(width_);
    data_.assign(w * size_t(height_), 0);
    // On a size mismatch the pixels are left all zero, with no error.
    if (bitmap.Empty() || bitmap.Width() != width_ || bitmap.Height() != height_) return;
    TPixelEncoding enc = bitmap.PixelEncoding();
    const TBitmapImage& im = bitmap.Image();
    if (enc == pe8Bit || enc == pe4Bit || enc == pe1Bit) {
        colorMap_.ImportQuads(!im.ColorTable.empty() ? im.ColorTable : im.Palette);
        for (int y = 0; y < height_; ++y) {
            const uint8_t* src = bitmap.ConstRowData(y);
            uint8_t* dst = data_.data() + w * size_t(y);
            if (enc == pe8Bit) {
                std::memcpy(dst, src, w);
            } else if (enc == pe4Bit) {
                // The high nibble comes first: the byte 0xAB gives 0x0A and then 0x0B.
                for (size_t x = 0; x < w; ++x) dst[x] = (x & 1) ? src[x >> 1] & 0x0F : src[x >> 1] >> 4;
            } else {
                // The most significant bit is the leftmost pixel.
                for (size_t x = 0; x < w; ++x) dst[x] = (src[x >> 3] >> (7 - (x & 7))) & 1;
            }
        }
        return;
    }
    // 24-bit pixels: the table grows in order of first appearance; a ring of
    // the eight most recent colours spares most searches.
    TBitmap copy;
    copy.CopyPicture(&bitmap);
    TDIBReader reader(copy, pe24Bit);
    colorMap_.Clear();
    struct RingEntry {
        TColor color;
        int index;
    };
    RingEntry ring[8];
    int ringUsed = 0, ringNext = 0;
    for (int y = 0; y < height_; ++y) {
        const uint8_t* p = reader.ScanLine(y);
        uint8_t* dst = data_.data() + w * size_t(y);
        for (size_t x = 0; x < w; ++x, p += 3) {
            TColor c = RGBColor(p[2], p[1], p[0]);
            int index = -1;
            for (int k = 0; k < ringUsed; ++k) {
                // The ring is searched newest first, and an entry is added only on a miss.
                const RingEntry& e = ring[(ringNext - 1 - k + 8) & 7];
                if (e.color == c) {
                    index = e.index;
                    break;
                }
            }
            if (index < 0) {
                index = colorMap_.AddUnique(c);
                ring[ringNext] = {c, index};
                ringNext = (ringNext + 1) & 7;
                ringUsed = std::min(ringUsed + 1, 8);
            }
            dst[x] = uint8_t(index);
        }
    }
}

void TGIFSubImage::SortByUse()
{
    const int n = colorMap_.Count();
    // With zero or one entry there is nothing to sort.
    if (n <= 1) return;
    colorMap_.SetOptimized(true);
    std::vector<int64_t> count(size_t(n), 0);
    std::vector<int> index(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) index[size_t(i)] = i;
    // Pixel values beyond the table are not counted.
    for (uint8_t p : data_)
        if (p < n) ++count[p];
    // Quicksort by count, largest first.
    auto sort = [&](auto&& self, int l, int r) -> void {
        int i, j;
        do {
            i = l;
            j = r;
            int64_t pivot = count[size_t((l + r) / 2)];
            do {
                while (count[size_t(i)] > pivot) ++i;
                while (count[size_t(j)] < pivot) --j;
                if (i <= j) {
                    std::swap(count[size_t(i)], count[size_t(j)]);
                    std::swap(index[size_t(i)], index[size_t(j)]);
                    ++i;
                    --j;
                }
            } while (i <= j);
            if (l < j) self(self, l, j);
            l = i;
        } while (i < r);
    };
    sort(sort, 0, n - 1);
    bool same = true;
    for (int i = 0; i < n; ++i) same = same && index[size_t(i)] == i;
    // If the order is already right, only the optimized flag changes.
    if (same) return;
    uint8_t remap[256];
    for (int i = 0; i < 256; ++i) remap[i] = uint8_t(i);
    // Maps each old index to its new position. Counts {2,9,5} give index {1,2,0}, so 1→0, 2→1 and
    // 0→2.
    for (int i = 0; i < n; ++i) remap[index[size_t(i)]] = uint8_t(i);
    for (uint8_t& p : data_) p = remap[p];
    // The transparent index moves with its colour.
    if (gce_) gce_->SetTransparentColorIndex(remap[gce_->TransparentColorIndex() & 0xFF]);
    // Sorting puts the used entries first, so keep is the number of entries any pixel uses.
    int keep = n;
    for (int i = 0; i < n; ++i)
        if (count[size_t(i)] == 0) {
            keep = i;
            break;
        }
    colorMap_.Reorder(index, keep);
    bitmap_.reset();
}

void TGIFSubImage::AddMaskTransparency(TBitmap& source)
{
    // Sorting first also trims the unused entries, which can leave room for the extra entry.
    SortByUse();
    if (colorMap_.Count() == 0 || colorMap_.Count() == 256) {
        // No room for a transparent entry: the frame is written as it was.
        colorMap_.SetOptimized(false);
        return;
    }
    // The new entry goes at the end. Its colour is never shown, because its pixels are marked
    // transparent.
    const int t = colorMap_.Add(clBlack);
    const TColor tc = source.TransparentColor();
    const uint8_t tr = GetRValue(tc), tg = GetGValue(tc), tb = GetBValue(tc);
    const TBitmapImage& im = source.Image();
    std::vector<uint8_t> line(size_t(width_) * 3);
    bool changed = false;
    for (int y = 0; y < height_ && y < source.Height(); ++y) {
        RowToBGR(im, source.ConstRowData(y), line.data(), width_);
        uint8_t* dst = data_.data() + size_t(width_) * size_t(y);
        for (int x = 0; x < width_; ++x) {
            const uint8_t* p = &line[size_t(x) * 3];
            // RowToBGR yields blue, green, red, so the comparison follows that order.
            if (p[0] == tb && p[1] == tg && p[2] == tr) {
                dst[x] = uint8_t(t);
                changed = true;
            }
        }
    }
    // If no pixel matched, the added entry is removed again and no extension is made.
    if (!changed) {
        colorMap_.Delete(t);
        return;
    }
    auto gce = std::make_unique<TGIFGraphicControlExtension>(this);
    gce->SetTransparentColorIndex(t);
    gce->SetTransparent(true);
    AddExtension(std::move(gce));
    bitmap_.reset();
}

TGIFPalette TGIFSubImage::ActivePalette() const
{
    // The local table wins over the image's palette.
    if (colorMap_.Count() > 0) return colorMap_.AsPalette();
    if (image_) return image_->ImagePalette();
    throw GIFException("No global or local color table defined");
}

TBitmap& TGIFSubImage::Bitmap()
{
    if (!bitmap_) {
        auto bmp = std::make_unique<TBitmap>();
        if (!Empty()) {
            TGIFPalette pal = ActivePalette();
            std::vector<TRGBQuad> table(256);
            // The table is padded to 256 entries in blue, green, red order.
            for (size_t i = 0; i < pal.size() && i < 256; ++i) table[i] = {pal[i].Blue, pal[i].Green, pal[i].Red, 0};
            bmp->Allocate(width_, height_, pe8Bit, table);
            TBitmapImage& im = bmp->MutableImage();
            size_t stride = im.Stride();
            for (int y = 0; y < height_; ++y) {
                // When StoredHeight is positive, rows are stored bottom-up, so frame row 0 goes to
                // the last stored row.
                size_t row = im.StoredHeight > 0 ? size_t(height_ - 1 - y) : size_t(y);
                std::memcpy(im.Pixels.data() + row * stride, data_.data() + size_t(width_) * size_t(y), size_t(width_));
            }
            bmp->Changed();
        }
        bitmap_ = std::move(bmp);
    }
    return *bitmap_;
}
