#include "codecs/gif/gifimage.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

#include "base/byteorder.h"
#include "picture/registry.h"

namespace {
constexpr int kScreenBits = 24;  // colour depth of the display

[[noreturn]] void PrematureEnd() { throw GIFException("Premature end of data"); }

void ReadExact(TStream& s, void* buffer, size_t count)
{
    if (s.Read(buffer, count) != count) PrematureEnd();
}

uint8_t ReadU8(TStream& s)
{
    uint8_t b;
    ReadExact(s, &b, 1);
    return b;
}

void SkipExact(TStream& s, int64_t count)
{
    if (count <= 0) return;
    if (s.Remaining() < count) {
        s.Seek(0, TSeekOrigin::End);
        PrematureEnd();
    }
    s.Seek(count, TSeekOrigin::Current);
}

// Sub-blocks up to the zero-length one; the stream's end stops the list.
std::vector<TGIFBlock> ReadBlocks(TStream& s)
{
    std::vector<TGIFBlock> blocks;
    for (;;) {
        uint8_t n;
        if (s.Read(&n, 1) != 1 || n == 0) break;
        TGIFBlock b;
        b.Data.resize(n);
        size_t got = s.Read(b.Data.data(), n);
        b.Data.resize(got);
        blocks.push_back(std::move(b));
        if (got < n) break;
    }
    return blocks;
}

void WriteBlocks(TStream& s, const uint8_t* data, size_t size)
{
    while (size > 0) {
        size_t n = std::min<size_t>(size, 255);
        s.WriteU8(uint8_t(n));
        s.WriteBuffer(data, n);
        data += n;
        size -= n;
    }
}

TGIFLines ReadLines(TStream& s)
{
    TGIFLines lines;
    for (TGIFBlock& b : ReadBlocks(s)) {
        auto zero = std::find(b.Data.begin(), b.Data.end(), uint8_t(0));
        lines.emplace_back(b.Data.begin(), zero);
    }
    return lines;
}

void WriteLines(TStream& s, const TGIFLines& lines)
{
    for (const std::string& line : lines) WriteBlocks(s, reinterpret_cast<const uint8_t*>(line.data()), line.size());
    s.WriteU8(0);
}

// a * b / c rounded to the nearest integer, halves away from zero.
int MulDivRound(int64_t a, int64_t b, int64_t c)
{
    if (c == 0) return 0;
    int64_t n = a * b;
    int64_t q = n / c, r = n % c;
    if (2 * (r < 0 ? -r : r) >= (c < 0 ? -c : c)) q += ((n < 0) != (c < 0)) ? -1 : 1;
    return int(q);
}

// ----------------------------------------------------- extension registry
struct ExtensionClass {
    uint8_t Label;
    TGIFExtensionFactory Factory;
};
struct AppExtensionClass {
    std::string Identifier;
    TGIFExtensionFactory Factory;
};

std::vector<ExtensionClass>& ExtensionList()
{
    static std::vector<ExtensionClass> list = [] {
        std::vector<ExtensionClass> l;
        l.push_back({0x01, [](TGIFSubImage* f) { return std::make_unique<TGIFTextExtension>(f); }});
        l.push_back({0xF9, [](TGIFSubImage* f) { return std::make_unique<TGIFGraphicControlExtension>(f); }});
        l.push_back({0xFE, [](TGIFSubImage* f) { return std::make_unique<TGIFCommentExtension>(f); }});
        l.push_back({0xFF, [](TGIFSubImage* f) { return std::make_unique<TGIFApplicationExtension>(f); }});
        return l;
    }();
    return list;
}

std::vector<AppExtensionClass>& AppExtensionList()
{
    static std::vector<AppExtensionClass> list = [] {
        std::vector<AppExtensionClass> l;
        auto loop = [](TGIFSubImage* f) -> std::unique_ptr<TGIFExtension> { return std::make_unique<TGIFAppExtNSLoop>(f); };
        l.push_back({"NETSCAPE2.0", loop});
        l.push_back({"ANIMEXTS1.0", loop});
        return l;
    }();
    return list;
}

const TGIFExtensionFactory* FindExtension(uint8_t label)
{
    auto& list = ExtensionList();
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        if (it->Label == label) return &it->Factory;
    return nullptr;
}

const TGIFExtensionFactory* FindAppExtension(const std::string& id)
{
    auto& list = AppExtensionList();
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        if (it->Identifier == id) return &it->Factory;
    return nullptr;
}

std::unique_ptr<TGIFExtension> MakeUnknownApp(TGIFSubImage* f) { return std::make_unique<TGIFUnknownAppExtension>(f); }

}  // namespace

void RegisterExtension(uint8_t label, TGIFExtensionFactory factory)
{
    ExtensionList().push_back({label, std::move(factory)});
}

void RegisterAppExtension(const std::string& identifier, TGIFExtensionFactory factory)
{
    AppExtensionList().push_back({identifier, std::move(factory)});
}

// ============================================================ colour maps

TColor TGIFColorMap::Color(int index) const
{
    const uint8_t* p = &data_[size_t(index) * 3];
    return RGBColor(p[0], p[1], p[2]);
}

void TGIFColorMap::SetColor(int index, TColor color)
{
    uint8_t* p = &data_[size_t(index) * 3];
    p[0] = GetRValue(color);
    p[1] = GetGValue(color);
    p[2] = GetBValue(color);
}

int TGIFColorMap::Add(TColor color)
{
    if (count_ >= 256) throw GIFException("Color table overflow");
    SetColor(count_, color);
    sorted_ = false;
    return count_++;
}

int TGIFColorMap::IndexOf(TColor color) const
{
    color &= 0xFFFFFF;
    if (sorted_) {
        for (int i = 0; i < count_; ++i)
            if (Color(i) == color) return i;
    } else {
        for (int i = count_ - 1; i >= 0; --i)
            if (Color(i) == color) return i;
    }
    return -1;
}

int TGIFColorMap::AddUnique(TColor color)
{
    int i = IndexOf(color);
    return i >= 0 ? i : Add(color);
}

void TGIFColorMap::Delete(int index)
{
    if (index < 0 || index >= count_) throw GIFException("Invalid color index");
    std::memmove(&data_[size_t(index) * 3], &data_[size_t(index + 1) * 3], size_t(count_ - index - 1) * 3);
    --count_;
    sorted_ = false;
}

void TGIFColorMap::Clear()
{
    count_ = 0;
    sorted_ = false;
}

int TGIFColorMap::BitsPerPixel() const
{
    if (count_ == 0) return 0;
    int n = 1;
    while ((1 << n) < count_) ++n;
    return n;
}

void TGIFColorMap::ImportPalette(const TGIFPalette& palette)
{
    Clear();
    for (size_t i = 0; i < palette.size() && i < 256; ++i)
        Add(RGBColor(palette[i].Red, palette[i].Green, palette[i].Blue));
}

void TGIFColorMap::ImportQuads(const std::vector<TRGBQuad>& quads) { ImportPalette(PaletteFromQuads(quads)); }

TGIFPalette TGIFColorMap::AsPalette() const
{
    TGIFPalette p(static_cast<size_t>(count_));
    for (int i = 0; i < count_; ++i) p[size_t(i)] = {data_[size_t(i) * 3], data_[size_t(i) * 3 + 1], data_[size_t(i) * 3 + 2]};
    return p;
}

void TGIFColorMap::SaveToStream(TStream& stream) const
{
    if (count_ == 0) return;
    std::vector<uint8_t> bytes(size_t(3) << BitsPerPixel(), 0);
    std::memcpy(bytes.data(), data_.data(), size_t(count_) * 3);
    stream.WriteBuffer(bytes.data(), bytes.size());
}

void TGIFColorMap::LoadFromStream(TStream& stream, int count)
{
    count = std::clamp(count, 0, 256);
    ReadExact(stream, data_.data(), size_t(count) * 3);
    count_ = count;
    sorted_ = false;
}

void TGIFColorMap::Reorder(const std::vector<int>& order, int count)
{
    std::array<uint8_t, 768> old = data_;
    for (int i = 0; i < count; ++i) std::memcpy(&data_[size_t(i) * 3], &old[size_t(order[size_t(i)]) * 3], 3);
    count_ = count;
}

// ================================================================== items

void TGIFItem::Warning(TGIFSeverity severity, const std::string& message) const
{
    if (image_) image_->Warning(severity, message);
}

TGIFExtension::TGIFExtension(TGIFSubImage* subImage)
    : TGIFItem(subImage ? subImage->Image() : nullptr), subImage_(subImage)
{
}

void TGIFExtension::LoadFromStream(TStream& stream)
{
    uint8_t head[2];
    ReadExact(stream, head, 2);
    if (head[0] != '!') throw GIFException("Invalid extension introducer");
    if (head[1] != Label()) throw GIFException("Internal error: Extension Instance does not match Extension Label");
    LoadBody(stream);
}

void TGIFExtension::SaveToStream(TStream& stream)
{
    stream.WriteU8('!');
    stream.WriteU8(Label());
    SaveBody(stream);
}

TGIFGraphicControlExtension::TGIFGraphicControlExtension(TGIFSubImage* subImage) : TGIFExtension(subImage) {}

TGIFGraphicControlExtension::~TGIFGraphicControlExtension()
{
    if (subImage_ && subImage_->gce_ == this) {
        subImage_->gce_ = nullptr;
        subImage_->transparent_ = false;
    }
}

void TGIFGraphicControlExtension::SetTransparent(bool value)
{
    packed_ = uint8_t(value ? packed_ | 1 : packed_ & ~1);
    if (subImage_ && value) subImage_->transparent_ = true;
}

void TGIFGraphicControlExtension::SetTransparentColorIndex(int value) { transparentIndex_ = uint8_t(value); }

void TGIFGraphicControlExtension::LoadBody(TStream& stream)
{
    uint8_t b[6] = {};
    if (stream.Read(b, 6) != 6) Warning(gsWarning, "Premature end of data");
    blockSize_ = b[0];
    packed_ = b[1];
    delay_ = LoadU16LE(b + 2);
    transparentIndex_ = b[4];
    terminator_ = b[5];
}

void TGIFGraphicControlExtension::SaveBody(TStream& stream)
{
    uint8_t b[6] = {blockSize_, packed_, uint8_t(delay_), uint8_t(delay_ >> 8), transparentIndex_, terminator_};
    stream.WriteBuffer(b, 6);
}

void TGIFTextExtension::LoadBody(TStream& stream)
{
    ReadExact(stream, Header.data(), Header.size());
    Text = ReadLines(stream);
}

void TGIFTextExtension::SaveBody(TStream& stream)
{
    stream.WriteBuffer(Header.data(), Header.size());
    WriteLines(stream, Text);
}

void TGIFCommentExtension::LoadBody(TStream& stream) { Comment = ReadLines(stream); }
void TGIFCommentExtension::SaveBody(TStream& stream) { WriteLines(stream, Comment); }

void TGIFApplicationExtension::LoadBody(TStream& stream)
{
    uint8_t size = ReadU8(stream);
    if (size == 10) {
        Identifier.fill(0);
        SkipExact(stream, 10);
    } else {
        if (size < 11) throw GIFException("Unsupported Application Extension block size");
        ReadExact(stream, Identifier.data(), 11);
        SkipExact(stream, size - 11);
    }
    LoadData(stream);
}

void TGIFApplicationExtension::SaveBody(TStream& stream)
{
    stream.WriteU8(11);
    stream.WriteBuffer(Identifier.data(), 11);
    SaveData(stream);
}

void TGIFApplicationExtension::LoadData(TStream& stream) { Blocks = ReadBlocks(stream); }

void TGIFApplicationExtension::SaveData(TStream& stream)
{
    for (const TGIFBlock& b : Blocks) WriteBlocks(stream, b.Data.data(), b.Data.size());
    stream.WriteU8(0);
}

TGIFAppExtNSLoop::TGIFAppExtNSLoop(TGIFSubImage* subImage) : TGIFApplicationExtension(subImage)
{
    std::memcpy(Identifier.data(), "NETSCAPE2.0", 11);
}

void TGIFAppExtNSLoop::LoadData(TStream& stream)
{
    for (;;) {
        uint8_t n;
        if (stream.Read(&n, 1) != 1 || n == 0) break;
        uint8_t b[255];
        ReadExact(stream, b, n);
        switch (b[0] & 7) {
        case 1:
            if (n < 3) throw GIFException("Invalid GIF data");
            Loops = LoadU16LE(b + 1);
            break;
        case 2:
            if (n < 5) throw GIFException("Invalid GIF data");
            BufferSize = LoadU32LE(b + 1);
            break;
        default: break;
        }
    }
}

void TGIFAppExtNSLoop::SaveData(TStream& stream)
{
    uint8_t loop[4] = {3, 1, uint8_t(Loops), uint8_t(Loops >> 8)};
    stream.WriteBuffer(loop, 4);
    if (BufferSize) {
        uint8_t buf[6] = {5, 2, uint8_t(BufferSize), uint8_t(BufferSize >> 8), uint8_t(BufferSize >> 16),
                          uint8_t(BufferSize >> 24)};
        stream.WriteBuffer(buf, 6);
    }
    stream.WriteU8(0);
}

// ================================================================= frames

TGIFSubImage::TGIFSubImage(TGIFImage* image) : TGIFItem(image) {}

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
    if (auto* gce = dynamic_cast<TGIFGraphicControlExtension*>(ext.get())) {
        if (!gce_) gce_ = gce;
        if (gce->Transparent()) transparent_ = true;
    }
    extensions_.push_back(std::move(ext));
}

int TGIFSubImage::TransparentIndex() const
{
    return transparent_ && gce_ ? gce_->TransparentColorIndex() : -1;
}

int TGIFSubImage::Version() const { return colorMap_.Optimized() || !extensions_.empty() ? 2 : 1; }

void TGIFSubImage::Clear()
{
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
        if (b == ',' || b == ';') {
            stream.Seek(-1, TSeekOrigin::Current);
            return;
        }
        if (b != '!') {
            Warning(gsWarning, "Invalid extension introducer");
            stream.Seek(-1, TSeekOrigin::Current);
            return;
        }
        int64_t start = stream.Position() - 1;
        uint8_t label = ReadU8(stream);
        const TGIFExtensionFactory* factory = FindExtension(label);
        if (!factory) throw GIFException("Unknown extension type");
        TGIFExtensionFactory chosen = *factory;
        if (label == 0xFF) {
            uint8_t size = ReadU8(stream);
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
    if (next == ';' || next == 0) return;

    uint8_t d[10];
    ReadExact(stream, d, 10);
    left_ = LoadU16LE(d + 1);
    top_ = LoadU16LE(d + 3);
    width_ = LoadU16LE(d + 5);
    height_ = LoadU16LE(d + 7);
    packed_ = d[9];
    if (width_ == 0 || height_ == 0) {
        if (width_ == 0) width_ = image_->Width();
        if (height_ == 0) height_ = image_->Height();
        Warning(gsWarning, "Image exceeds Logical Screen size");
    }
    if (packed_ & 0x80) colorMap_.LoadFromStream(stream, 2 << (packed_ & 7));

    // A frame larger than its data could ever reach is refused before its
    // pixels are allocated. Codes are at least 3 bits wide, and the string of
    // the k-th code after a clear is at most k pixels long (4096 at most).
    uint64_t pixels = uint64_t(width_) * uint64_t(height_);
    if (pixels > kPixelBudget) throw EOutOfResources(msg::OutOfResources);
    const uint64_t codes = uint64_t(std::max<int64_t>(stream.Remaining(), 0)) * 8 / 3 + 1;
    const uint64_t reach = codes <= 4096 ? codes * (codes + 1) / 2 : 4096 * 4097 / 2 + (codes - 4096) * 4096;
    if (pixels > reach + 65536) PrematureEnd();
    int fill = transparent_ && gce_ ? gce_->TransparentColorIndex() : 0;
    data_.assign(size_t(pixels), uint8_t(fill));
    TGIFImage* image = image_;
    DecodeGIFImageData(stream, data_.data(), width_, height_, Interlaced(),
                       [image](const std::string& m) { image->Warning(gsWarning, m); });
}

void TGIFSubImage::SaveToStream(TStream& stream)
{
    for (auto& ext : extensions_) ext->SaveToStream(stream);
    if (Empty()) return;
    int bits = colorMap_.BitsPerPixel();
    if (colorMap_.Count() > 0)
        packed_ = uint8_t(0x80 | (colorMap_.Optimized() ? 0x20 : 0) | ((bits - 1) & 7));
    else
        packed_ &= 0x58;
    uint8_t d[10] = {0x2C,
                     uint8_t(left_), uint8_t(left_ >> 8),
                     uint8_t(top_), uint8_t(top_ >> 8),
                     uint8_t(width_), uint8_t(width_ >> 8),
                     uint8_t(height_), uint8_t(height_ >> 8),
                     packed_};
    stream.WriteBuffer(d, 10);
    colorMap_.SaveToStream(stream);
    int colors = colorMap_.Count();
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
    std::unique_ptr<TGIFEncoder> encoder = CreateGIFEncoder(image_ ? image_->EncoderKind : uint8_t{ekLZW});
    encoder->Encode(stream, bits, colors, data_.data(), Interlaced(), height_, width_);
}

void TGIFSubImage::CopyFrom(const TGIFSubImage& other)
{
    Clear();
    left_ = other.left_;
    top_ = other.top_;
    width_ = other.width_;
    height_ = other.height_;
    packed_ = other.packed_;
    colorMap_ = other.colorMap_;
    data_ = other.data_;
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
    if (width_ > 65535 || height_ > 65535) throw GIFException("Invalid image dimensions");
    if (image_) {
        bool warned = false;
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
    if (enc == pe1Bit || enc == pe4Bit || enc == pe8Bit) {
        bitmap_ = std::make_unique<TBitmap>();
        bitmap_->CopyPicture(&bitmap);
    } else {
        uint8_t method = image_ ? image_->ReductionMethod : uint8_t{qmCube216};
        uint8_t dither = image_ ? image_->DitherKind : uint8_t{dkNone};
        int bits = image_ ? image_->PaletteBits : 8;
        bitmap_ = ReduceToPalette(bitmap, method, dither, nullptr, bits);
    }
    ImportPixels(*bitmap_);
    if (bitmap.Transparent()) AddMaskTransparency(bitmap);
}

void TGIFSubImage::ImportPixels(TBitmap& bitmap)
{
    const size_t w = size_t(width_);
    data_.assign(w * size_t(height_), 0);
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
                for (size_t x = 0; x < w; ++x) dst[x] = (x & 1) ? src[x >> 1] & 0x0F : src[x >> 1] >> 4;
            } else {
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
    if (n <= 1) return;
    colorMap_.SetOptimized(true);
    std::vector<int64_t> count(size_t(n), 0);
    std::vector<int> index(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) index[size_t(i)] = i;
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
    if (same) return;
    uint8_t remap[256];
    for (int i = 0; i < 256; ++i) remap[i] = uint8_t(i);
    for (int i = 0; i < n; ++i) remap[index[size_t(i)]] = uint8_t(i);
    for (uint8_t& p : data_) p = remap[p];
    if (gce_) gce_->SetTransparentColorIndex(remap[gce_->TransparentColorIndex() & 0xFF]);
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
    SortByUse();
    if (colorMap_.Count() == 0 || colorMap_.Count() == 256) {
        // No room for a transparent entry: the frame is written as it was.
        colorMap_.SetOptimized(false);
        return;
    }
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
            if (p[0] == tb && p[1] == tg && p[2] == tr) {
                dst[x] = uint8_t(t);
                changed = true;
            }
        }
    }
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
            for (size_t i = 0; i < pal.size() && i < 256; ++i) table[i] = {pal[i].Blue, pal[i].Green, pal[i].Red, 0};
            bmp->Allocate(width_, height_, pe8Bit, table);
            TBitmapImage& im = bmp->MutableImage();
            size_t stride = im.Stride();
            for (int y = 0; y < height_; ++y) {
                size_t row = im.StoredHeight > 0 ? size_t(height_ - 1 - y) : size_t(y);
                std::memcpy(im.Pixels.data() + row * stride, data_.data() + size_t(width_) * size_t(y), size_t(width_));
            }
            bmp->Changed();
        }
        bitmap_ = std::move(bmp);
    }
    return *bitmap_;
}

// ================================================================ drawing

namespace {
// A frame's pixels as indices and the colours they stand for (B, G, R).
struct FrameColors {
    const uint8_t* indices = nullptr;
    const uint8_t* original = nullptr;  // the frame's own indices (transparency)
    std::vector<uint8_t> dithered;
    uint8_t bgr[256 * 3] = {};
    int transparent = -1;
};

void PrepareFrame(const TGIFImage& image, const TGIFSubImage& frame, bool dither, FrameColors& fc)
{
    TGIFPalette pal = frame.ActivePalette();
    for (size_t i = 0; i < pal.size() && i < 256; ++i) {
        fc.bgr[i * 3] = pal[i].Blue;
        fc.bgr[i * 3 + 1] = pal[i].Green;
        fc.bgr[i * 3 + 2] = pal[i].Red;
    }
    fc.indices = fc.original = frame.Data().data();
    fc.transparent = frame.TransparentIndex();
    if (!dither) return;
    // Render through Floyd-Steinberg onto the colour cube.
    (void)image;
    const int w = frame.Width(), h = frame.Height();
    fc.dithered.resize(size_t(w) * size_t(h));
    TNetscapeColorLookup cube;
    TFloydSteinbergDitherer fs(w, cube);
    uint8_t r, g, b;
    for (int y = 0; y < h; ++y) {
        const uint8_t* src = fc.indices + size_t(w) * size_t(y);
        uint8_t* dst = fc.dithered.data() + size_t(w) * size_t(y);
        for (int x = fs.Column(); x >= 0 && x < w; x = fs.Column()) {
            const uint8_t* c = &fc.bgr[size_t(src[x]) * 3];
            dst[x] = fs.Step(cube, c[2], c[1], c[0], r, g, b);
        }
        fs.EndRow();
    }
    std::memset(fc.bgr, 0, sizeof fc.bgr);
    TGIFPalette cubePal = CubePalette216();
    for (size_t i = 0; i < cubePal.size(); ++i) {
        fc.bgr[i * 3] = cubePal[i].Blue;
        fc.bgr[i * 3 + 1] = cubePal[i].Green;
        fc.bgr[i * 3 + 2] = cubePal[i].Red;
    }
    fc.indices = fc.dithered.data();
}

// Draws the frame stretched onto placed, clipped to clip and the target.
void DrawPlaced(const FrameColors& fc, int fw, int fh, TBitmap& target, const TRect& placed, const TRect& clip,
                bool transparent)
{
    const int pw = placed.Width(), ph = placed.Height();
    if (pw <= 0 || ph <= 0 || fw <= 0 || fh <= 0 || target.Empty()) return;
    const int x0 = std::max({placed.Left, clip.Left, 0}), x1 = std::min({placed.Right, clip.Right, target.Width()});
    const int y0 = std::max({placed.Top, clip.Top, 0}), y1 = std::min({placed.Bottom, clip.Bottom, target.Height()});
    if (x1 <= x0 || y1 <= y0) return;
    std::vector<int> mapX(size_t(x1 - x0));
    for (int x = x0; x < x1; ++x) mapX[size_t(x - x0)] = int(int64_t(x - placed.Left) * fw / pw);
    std::vector<uint8_t> line(size_t(x1 - x0) * 3);
    TCanvas& canvas = target.Canvas();
    const int t = transparent ? fc.transparent : -1;
    for (int y = y0; y < y1; ++y) {
        int sy = int(int64_t(y - placed.Top) * fh / ph);
        const uint8_t* src = fc.indices + size_t(fw) * size_t(sy);
        const uint8_t* mask = fc.original + size_t(fw) * size_t(sy);
        if (t < 0) {
            for (int i = 0; i < x1 - x0; ++i) std::memcpy(&line[size_t(i) * 3], &fc.bgr[size_t(src[mapX[size_t(i)]]) * 3], 3);
            canvas.PutRowBGR(x0, y, line.data(), x1 - x0);
            continue;
        }
        // Runs of opaque pixels; transparent ones leave the target alone.
        int i = 0;
        const int n = x1 - x0;
        while (i < n) {
            while (i < n && mask[mapX[size_t(i)]] == t) ++i;
            int start = i;
            while (i < n && mask[mapX[size_t(i)]] != t) {
                std::memcpy(&line[size_t(i) * 3], &fc.bgr[size_t(src[mapX[size_t(i)]]) * 3], 3);
                ++i;
            }
            if (i > start) canvas.PutRowBGR(x0 + start, y, &line[size_t(start) * 3], i - start);
        }
    }
}

// Nearest-pixel copy of one bitmap's rectangle into another's.
void StretchCopy(const TBitmap& src, const TRect& sr, TBitmap& dst, const TRect& dr)
{
    if (src.Empty() || dst.Empty() || sr.Width() <= 0 || sr.Height() <= 0 || dr.Width() <= 0 || dr.Height() <= 0)
        return;
    const int x0 = std::max(dr.Left, 0), x1 = std::min(dr.Right, dst.Width());
    const int y0 = std::max(dr.Top, 0), y1 = std::min(dr.Bottom, dst.Height());
    if (x1 <= x0 || y1 <= y0) return;
    const int sw = src.Width();
    std::vector<uint8_t> row(size_t(sw) * 3), line(size_t(x1 - x0) * 3);
    std::vector<int> mapX(size_t(x1 - x0));
    for (int x = x0; x < x1; ++x) mapX[size_t(x - x0)] = sr.Left + int(int64_t(x - dr.Left) * sr.Width() / dr.Width());
    TCanvas& canvas = dst.Canvas();
    int last = -1;
    for (int y = y0; y < y1; ++y) {
        int sy = sr.Top + int(int64_t(y - dr.Top) * sr.Height() / dr.Height());
        if (sy < 0 || sy >= src.Height()) continue;
        if (sy != last) {
            RowToBGR(src.Image(), src.ConstRowData(sy), row.data(), sw);
            last = sy;
        }
        for (int i = 0; i < x1 - x0; ++i) {
            int sx = std::clamp(mapX[size_t(i)], 0, sw - 1);
            std::memcpy(&line[size_t(i) * 3], &row[size_t(sx) * 3], 3);
        }
        canvas.PutRowBGR(x0, y, line.data(), x1 - x0);
    }
}

void FillRect(TBitmap& bmp, const TRect& r, TColor color)
{
    const int x0 = std::max(r.Left, 0), x1 = std::min(r.Right, bmp.Width());
    const int y0 = std::max(r.Top, 0), y1 = std::min(r.Bottom, bmp.Height());
    if (x1 <= x0 || y1 <= y0) return;
    std::vector<uint8_t> line(size_t(x1 - x0) * 3);
    for (int i = 0; i < x1 - x0; ++i) {
        line[size_t(i) * 3] = GetBValue(color);
        line[size_t(i) * 3 + 1] = GetGValue(color);
        line[size_t(i) * 3 + 2] = GetRValue(color);
    }
    for (int y = y0; y < y1; ++y) bmp.Canvas().PutRowBGR(x0, y, line.data(), x1 - x0);
}

std::unique_ptr<TBitmap> MakeDeviceBitmap(int width, int height)
{
    auto bmp = std::make_unique<TBitmap>();
    bmp->Allocate(width, height, peDevice);
    return bmp;
}

TRect PlacedRect(const TGIFImage& image, const TGIFSubImage& frame, const TRect& r)
{
    const int sw = image.Width() > 0 ? image.Width() : r.Width();
    const int sh = image.Height() > 0 ? image.Height() : r.Height();
    return TRect{r.Left + MulDivRound(frame.Left(), r.Width(), sw), r.Top + MulDivRound(frame.Top(), r.Height(), sh),
                 r.Left + MulDivRound(frame.Left() + frame.Width(), r.Width(), sw),
                 r.Top + MulDivRound(frame.Top() + frame.Height(), r.Height(), sh)};
}
}  // namespace

void DrawGIFFrame(const TGIFImage& image, const TGIFSubImage& frame, TBitmap& target, const TRect& rect,
                  bool transparent, bool tile)
{
    if (frame.Empty()) return;
    FrameColors fc;
    PrepareFrame(image, frame, image.DitherOn(), fc);
    const int fw = frame.Width(), fh = frame.Height();
    if (!tile) {
        DrawPlaced(fc, fw, fh, target, PlacedRect(image, frame, rect), rect, transparent);
        return;
    }
    for (int y = rect.Top; y < rect.Bottom; y += fh)
        for (int x = rect.Left; x < rect.Right; x += fw)
            DrawPlaced(fc, fw, fh, target, TRect{x, y, x + fw, y + fh}, rect, transparent);
}

// ================================================================ painter

class TGIFPainter {
public:
    TGIFPainter(TGIFImage& image, TBitmap& target, const TRect& rect, uint16_t options, bool async)
        : image_(image), target_(target), rect_(rect), options_(options), async_(async)
    {
        if (image.Count() <= 1) options_ &= uint16_t(~(goAsync | goAnimate));
        speed_ = image.AnimationSpeed;
        // Background colour of disposal 2.
        if (image.AnimationBackground != clNone)
            background_ = ResolveColor(image.AnimationBackground) & 0xFFFFFF;
        else if (image.GlobalColorMap().Count() == 0)
            background_ = clWhite;
        else
            background_ = image.GlobalColorMap().Color(std::min(image.BackgroundColorIndex(), image.GlobalColorMap().Count() - 1));
        bool dispose2 = false, dispose3 = false;
        for (int i = 0; i < image.Count(); ++i) {
            if (auto* gce = image.Frame(i).GraphicControlExtension()) {
                dispose2 = dispose2 || gce->Disposal() == 2;
                dispose3 = dispose3 || gce->Disposal() == 3;
            }
        }
        bool clearOnLoop = options_ & goClearOnLoop;
        if (dispose2 || dispose3 || clearOnLoop) {
            backup_ = MakeDeviceBitmap(rect.Width(), rect.Height());
            buffer_ = MakeDeviceBitmap(rect.Width(), rect.Height());
            StretchCopy(target_, rect_, *backup_, Local());
            if ((dispose2 || clearOnLoop) && (options_ & goTransparent)) {
                backgroundCopy_ = MakeDeviceBitmap(rect.Width(), rect.Height());
                StretchCopy(target_, rect_, *backgroundCopy_, Local());
            }
        }
    }

    ~TGIFPainter() { Join(); }

    void Start()
    {
        thread_ = std::thread([this] { Execute(); });
    }

    void Stop()
    {
        stopped_ = true;
        std::lock_guard<std::mutex> lock(waitLock_);
        wake_.notify_all();
    }

    void Join()
    {
        Stop();
        if (thread_.joinable()) thread_.join();
    }

    void Execute()
    {
        try {
            Run();
        } catch (...) {
            error_ = std::current_exception();
        }
        activeFrame_ = -1;
        {
            std::lock_guard<std::mutex> lock(image_.queueLock_);
            ended_ = true;
        }
        image_.queueCond_.notify_all();
    }

    bool Started() const { return started_; }
    bool Stopped() const { return stopped_; }
    bool Ended() const { return ended_; }
    TBitmap& Target() { return target_; }
    const TRect& Rect() const { return rect_; }

private:
    TRect Local() const { return TRect{0, 0, rect_.Width(), rect_.Height()}; }

    void Run()
    {
        int loopsLeft = 1, loopStart = 0, prevDisposal = 1;
        bool loopSeen = false, first = true;
        int delayUnits = 0;
        int prevWait = 0;
        auto last = std::chrono::steady_clock::now();
        for (int cycle = 0; (loopsLeft != 0 || (options_ & goLoopContinously)) && !stopped_; ++cycle) {
            activeFrame_ = loopStart;
            while ((options_ & goAnimate || first) && activeFrame_ < image_.Count() && !stopped_) {
                const TGIFSubImage& frame = image_.Frame(activeFrame_);
                if (frame.Empty()) break;
                if (!(first && async_)) {
                    prevWait = Wait(delayUnits, last, prevWait);
                    if (stopped_) break;
                }
                last = std::chrono::steady_clock::now();
                first = false;
                int disposal = frame.GraphicControlExtension() ? frame.GraphicControlExtension()->Disposal() : 1;
                if (!loopSeen) {
                    for (auto& ext : const_cast<TGIFSubImage&>(frame).Extensions()) {
                        if (auto* loop = dynamic_cast<TGIFAppExtNSLoop*>(ext.get())) {
                            loopSeen = true;
                            loopsLeft = loop->Loops;
                            loopStart = activeFrame_;
                            if ((loopsLeft == 0 || (options_ & goLoopContinously)) && async_) loopsLeft = -1;
                            break;
                        }
                    }
                }
                const int index = activeFrame_;
                const bool restore = (options_ & goClearOnLoop) && index == loopStart;
                auto paint = [&] { PaintFrame(index, disposal, prevDisposal, restore); };
                if (async_)
                    image_.SyncCall(paint, stopped_);
                else
                    paint();
                prevDisposal = disposal;
                delayUnits = frame.GraphicControlExtension() ? frame.GraphicControlExtension()->Delay() : 0;
                ++activeFrame_;
                if (!(options_ & goAnimate)) break;
            }
            if (loopsLeft > 0) --loopsLeft;
            if (!((options_ & goAnimate) && (options_ & goLoop))) break;
        }
    }

    // Waits for the frame delay; returns the time waited in milliseconds.
    int Wait(int units, std::chrono::steady_clock::time_point last, int prevWait)
    {
        if (units == 0) units = 10;
        if (units < 3) units = 3;
        if (!async_ && units > 1000) units = 1000;
        auto now = std::chrono::steady_clock::now();
        int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
        int64_t ms;
        if (speed_ < 1) {
            ms = async_ ? -1 : 12000;
        } else {
            ms = (int64_t(units) * 12 - (elapsed - prevWait) / 2) * 100 / speed_;
            if (ms > 12000000) ms = 12000;
        }
        if (ms == 0 || (ms < 0 && speed_ >= 1)) return 0;
        std::unique_lock<std::mutex> lock(waitLock_);
        if (ms < 0)
            wake_.wait(lock, [this] { return stopped_.load(); });
        else
            wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopped_.load(); });
        return int(ms < 0 ? 0 : ms);
    }

    void RestoreArea(const TRect& area)
    {
        if (!backup_) return;
        if (backgroundCopy_ && (options_ & goTransparent))
            StretchCopy(*backgroundCopy_, area, *backup_, area);
        else
            FillRect(*backup_, area, background_);
    }

    // Runs on the painting thread (the one that called PaintInto).
    void PaintFrame(int index, int disposal, int prevDisposal, bool restoreFirst)
    {
        const TGIFSubImage& frame = image_.Frame(index);
        const bool transparent = options_ & goTransparent, tile = options_ & goTile;
        if (!backup_) {
            DrawGIFFrame(image_, frame, target_, rect_, transparent, tile);
            started_ = true;
            return;
        }
        const TRect local = Local();
        const TRect area = PlacedRect(image_, frame, local);
        if (restoreFirst) RestoreArea(area);
        switch (disposal) {
        case 0:
        case 1:
        case 2:
            DrawGIFFrame(image_, frame, *backup_, local, transparent, tile);
            StretchCopy(*backup_, local, target_, rect_);
            if (disposal == 2) RestoreArea(area);
            break;
        case 3:
            if (prevDisposal == 0 || prevDisposal == 1) {
                DrawGIFFrame(image_, frame, target_, rect_, transparent, tile);
            } else {
                StretchCopy(*backup_, local, *buffer_, local);
                DrawGIFFrame(image_, frame, *buffer_, local, transparent, tile);
                StretchCopy(*buffer_, local, target_, rect_);
            }
            break;
        default: break;
        }
        started_ = true;
    }

    TGIFImage& image_;
    TBitmap& target_;
    TRect rect_;
    uint16_t options_;
    bool async_;
    int speed_ = 100;
    TColor background_ = clWhite;
    std::unique_ptr<TBitmap> backup_, buffer_, backgroundCopy_;
    std::atomic<bool> stopped_{false}, started_{false}, ended_{false};
    std::atomic<int> activeFrame_{-1};
    std::mutex waitLock_;
    std::condition_variable wake_;
    std::thread thread_;
    std::exception_ptr error_;
};

// ============================================================== TGIFImage

MINIARO_DEFINE_GRAPHIC_CLASS(TGIFImage, TGraphic)

TGIFImage::TGIFImage() = default;

TGIFImage::~TGIFImage()
{
    StopPainting();
    frames_.clear();
}

void TGIFImage::Warning(TGIFSeverity severity, const std::string& message)
{
    if (OnWarning) OnWarning(*this, severity, message);
}

bool TGIFImage::DitherOn() const
{
    return (PaintOptions & goDither) && (!(PaintOptions & goAutoDither) || kScreenBits <= 8);
}

void TGIFImage::SetWidth(int value)
{
    for (auto& f : frames_)
        if (f->Left() + f->Width() > value) throw GIFException("Image width too small for contained frames");
    screenWidth_ = value;
}

void TGIFImage::SetHeight(int value)
{
    for (auto& f : frames_)
        if (f->Top() + f->Height() > value) throw GIFException("Image height too small for contained frames");
    screenHeight_ = value;
}

void TGIFImage::Clear()
{
    StopPainting();
    frames_.clear();
    fullBitmap_.reset();
    globalMap_.Clear();
    screenWidth_ = screenHeight_ = 0;
}

void TGIFImage::SetScreenBackground(TColor color) { bgIndex_ = uint8_t(globalMap_.AddUnique(color & 0xFFFFFF)); }

int TGIFImage::Add(std::unique_ptr<TGIFSubImage> frame)
{
    if (!frame) throw GIFException("Object type not supported for operation");
    frame->image_ = this;
    frames_.push_back(std::move(frame));
    fullBitmap_.reset();
    return int(frames_.size()) - 1;
}

int TGIFImage::Add(const TGraphic* graphic)
{
    if (!graphic) throw GIFException("Object type not supported for operation");
    auto frame = std::make_unique<TGIFSubImage>(this);
    TBitmap bmp;
    if (graphic->InheritsFrom(TBitmap::StaticClass())) {
        bmp.CopyPicture(graphic);
    } else {
        bmp.Allocate(graphic->Width(), graphic->Height(), pe24Bit);
        FillRect(bmp, TRect{0, 0, bmp.Width(), bmp.Height()}, clWhite);
        bmp.Canvas().DrawPicture(0, 0, const_cast<TGraphic*>(graphic));
    }
    frame->AssignBitmap(bmp);
    return Add(std::move(frame));
}

int TGIFImage::Version() const
{
    int v = 0;
    for (auto& f : frames_) v = std::max(v, f->Version());
    return v;
}

void TGIFImage::CopyPicture(const TGraphic* source)
{
    if (source == this) return;
    if (!source) {
        Clear();
        NotifyChange();
        return;
    }
    if (source->InheritsFrom(TGIFImage::StaticClass())) {
        const auto& src = static_cast<const TGIFImage&>(*source);
        Clear();
        screenWidth_ = src.screenWidth_;
        screenHeight_ = src.screenHeight_;
        headerPacked_ = src.headerPacked_;
        bgIndex_ = src.bgIndex_;
        aspect_ = src.aspect_;
        globalMap_ = src.globalMap_;
        ThreadPriority = src.ThreadPriority;
        AnimationBackground = src.AnimationBackground;
        PaintOptions = src.PaintOptions;
        ReductionMethod = src.ReductionMethod;
        DitherKind = src.DitherKind;
        for (auto& f : src.frames_) {
            auto copy = std::make_unique<TGIFSubImage>(this);
            copy->CopyFrom(*f);
            frames_.push_back(std::move(copy));
        }
        NotifyChange();
        return;
    }
    Clear();
    auto frame = std::make_unique<TGIFSubImage>(this);
    TBitmap bmp;
    try {
        if (source->InheritsFrom(TBitmap::StaticClass())) {
            bmp.CopyPicture(source);
        } else {
            if (source->Empty())
                throw EConvertError(Format(msg::CannotAssign, source->ClassName(), ClassName()));
            bmp.Allocate(source->Width(), source->Height(), pe24Bit);
            FillRect(bmp, TRect{0, 0, bmp.Width(), bmp.Height()}, clWhite);
            bmp.Canvas().DrawPicture(0, 0, const_cast<TGraphic*>(source));
        }
        frame->AssignBitmap(bmp);
    } catch (const EConvertError&) {
        TGraphic::CopyPicture(source);
        return;
    }
    frames_.push_back(std::move(frame));
    NotifyChange();
}

bool TGIFImage::CopyTo(TGraphic& dest) const
{
    if (!dest.InheritsFrom(TBitmap::StaticClass())) return false;
    auto& self = const_cast<TGIFImage&>(*this);
    if (frames_.empty()) {
        dest.CopyPicture(nullptr);
        return true;
    }
    dest.CopyPicture(&self.FullBitmap());
    return true;
}

TGIFPalette TGIFImage::ImagePalette() const
{
    if (paletteBusy_) throw GIFException("No global or local color table defined");
    if (globalMap_.Count() > 0) return globalMap_.AsPalette();
    if (frames_.empty()) return {};
    paletteBusy_ = true;
    try {
        TGIFPalette p = frames_[0]->ActivePalette();
        paletteBusy_ = false;
        return p;
    } catch (...) {
        paletteBusy_ = false;
        throw;
    }
}

TBitmap& TGIFImage::FullBitmap()
{
    if (!fullBitmap_) {
        auto bmp = MakeDeviceBitmap(screenWidth_, screenHeight_);
        FillRect(*bmp, TRect{0, 0, screenWidth_, screenHeight_}, clWhite);
        if (!frames_.empty())
            DrawGIFFrame(*this, *frames_[0], *bmp, TRect{0, 0, screenWidth_, screenHeight_},
                         PaintOptions & goTransparent, PaintOptions & goTile);
        fullBitmap_ = std::move(bmp);
    }
    return *fullBitmap_;
}

// ------------------------------------------------------------------ reading

void TGIFImage::ReadHeader(TStream& stream)
{
    const int64_t start = stream.Position();
    char sig[6] = {};
    auto isGif = [&] {
        return std::toupper(uint8_t(sig[0])) == 'G' && std::toupper(uint8_t(sig[1])) == 'I' &&
               std::toupper(uint8_t(sig[2])) == 'F';
    };
    if (stream.Read(sig, 6) != 6 || !isGif()) {
        stream.SetPosition(start + 4);
        if (stream.Read(sig, 6) != 6 || !isGif()) throw GIFException("Invalid GIF signature");
    }
    uint8_t lsd[7];
    ReadExact(stream, lsd, 7);
    screenWidth_ = LoadU16LE(lsd);
    screenHeight_ = LoadU16LE(lsd + 2);
    headerPacked_ = lsd[4];
    bgIndex_ = lsd[5];
    aspect_ = lsd[6];
    if (headerPacked_ & 0x80) globalMap_.LoadFromStream(stream, 2 << (headerPacked_ & 7));
}

void TGIFImage::LoadFromStream(TStream& stream)
{
    Clear();
    const int64_t start = stream.Position();
    Progress(psStarting, 0, "Loading...");
    try {
        ReadHeader(stream);
        auto nextNonZero = [&](uint8_t& b) {
            while (stream.Read(&b, 1) == 1)
                if (b != 0) return true;
            return false;
        };
        uint8_t b;
        bool more = nextNonZero(b);
        while (more && b != ';') {
            if (b != '!' && b != ',') {
                Warning(gsWarning, "Unknown GIF block type");
                break;
            }
            stream.Seek(-1, TSeekOrigin::Current);
            auto frame = std::make_unique<TGIFSubImage>(this);
            frame->LoadFromStream(stream);
            frames_.push_back(std::move(frame));
            more = nextNonZero(b);
        }
        if (more) stream.Seek(-1, TSeekOrigin::Current);
        // Trailer.
        uint8_t t;
        if (stream.Read(&t, 1) == 1 && t != ';') Warning(gsWarning, "Invalid Image trailer");
    } catch (...) {
        stream.SetPosition(start);
        Progress(psEnding, 100, "Loading...");
        throw;
    }
    Progress(psEnding, 100, "Loading...");
    NotifyChange();
}

// ------------------------------------------------------------------ writing

void TGIFImage::SaveToStream(TStream& stream)
{
    const int version = Version();
    if (version == 0) throw GIFException("Unsupported GIF version");
    Progress(psStarting, 0, "Saving...");
    stream.WriteBuffer(version == 1 ? "GIF87a" : "GIF89a", 6);
    int r = globalMap_.BitsPerPixel() - 1, b = globalMap_.BitsPerPixel();
    for (auto& f : frames_) {
        r = std::max(r, f->ColorMap().BitsPerPixel() - 1);
        b = std::max(b, f->ColorMap().BitsPerPixel());
    }
    uint8_t packed = uint8_t(((r << 4) & 0x70) | ((b - 1) & 7));
    if (globalMap_.Count() > 0) packed |= uint8_t(0x80 | (globalMap_.Optimized() ? 0x08 : 0));
    headerPacked_ = packed;
    uint8_t lsd[7] = {uint8_t(screenWidth_), uint8_t(screenWidth_ >> 8), uint8_t(screenHeight_),
                      uint8_t(screenHeight_ >> 8), packed, bgIndex_, aspect_};
    stream.WriteBuffer(lsd, 7);
    if (packed & 0x80) globalMap_.SaveToStream(stream);
    for (size_t i = 0; i < frames_.size(); ++i) {
        frames_[i]->SaveToStream(stream);
        Progress(psRunning, int((i + 1) * 100 / frames_.size()), "Saving...");
    }
    stream.WriteU8(0x3B);
    Progress(psEnding, 100, "Saving...");
}

// ----------------------------------------------------------------- painting

void TGIFImage::SyncCall(const std::function<void()>& fn, const std::atomic<bool>& stopped)
{
    Request req{&fn, false, nullptr};
    std::unique_lock<std::mutex> lock(queueLock_);
    queue_.push_back(&req);
    queueCond_.notify_all();
    queueCond_.wait(lock, [&] { return req.done || stopped.load(); });
    if (!req.done) {
        auto it = std::find(queue_.begin(), queue_.end(), &req);
        if (it != queue_.end()) {
            queue_.erase(it);  // never served: the painter is stopping
            return;
        }
        queueCond_.wait(lock, [&] { return req.done; });  // being served right now
    }
    if (req.error) std::rethrow_exception(req.error);
}

bool TGIFImage::ServeRequests()
{
    Request* req;
    {
        std::lock_guard<std::mutex> lock(queueLock_);
        if (queue_.empty()) return false;
        req = queue_.front();
        queue_.pop_front();
    }
    std::exception_ptr error;
    try {
        (*req->fn)();
    } catch (...) {
        error = std::current_exception();
    }
    {
        std::lock_guard<std::mutex> lock(queueLock_);
        req->error = error;
        req->done = true;
    }
    queueCond_.notify_all();
    return true;
}

bool TGIFImage::Painting() const { return painter_ && !painter_->Ended(); }

void TGIFImage::StopPainting()
{
    if (!painter_) return;
    painter_->Stop();
    {
        std::lock_guard<std::mutex> lock(queueLock_);
        queueCond_.notify_all();
    }
    // Serve what the painter still asks for until its thread has ended.
    while (!painter_->Ended()) {
        if (ServeRequests()) continue;
        std::unique_lock<std::mutex> lock(queueLock_);
        queueCond_.wait_for(lock, std::chrono::milliseconds(5),
                            [&] { return !queue_.empty() || painter_->Ended(); });
    }
    painter_->Join();
    painter_.reset();
    fullBitmap_.reset();
}

void TGIFImage::PaintInto(TCanvas& canvas, const TRect& rect)
{
    if (drawing_ || frames_.empty()) return;
    drawing_ = true;
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{drawing_};
    TBitmap& target = canvas.Bitmap();
    const bool transparent = PaintOptions & goTransparent, tile = PaintOptions & goTile;
    if (frames_.size() == 1 || !(PaintOptions & goAnimate)) {
        DrawGIFFrame(*this, *frames_[0], target, rect, transparent, tile);
        return;
    }
    const TRect screen{0, 0, screenWidth_, screenHeight_};
    if (fullBitmap_ && !(PaintOptions & goDirectDraw)) {
        StretchCopy(*fullBitmap_, screen, target, rect);
        return;
    }
    if (painter_ && &painter_->Target() == &target && painter_->Rect().Left == rect.Left &&
        painter_->Rect().Top == rect.Top && painter_->Rect().Right == rect.Right &&
        painter_->Rect().Bottom == rect.Bottom)
        return;
    StopPainting();
    TBitmap* paintTarget = &target;
    TRect paintRect = rect;
    if (!(PaintOptions & goDirectDraw)) {
        ImagePalette();  // the full bitmap takes the image's palette: a file without one fails here
        fullBitmap_ = MakeDeviceBitmap(screenWidth_, screenHeight_);
        StretchCopy(target, rect, *fullBitmap_, screen);
        paintTarget = fullBitmap_.get();
        paintRect = screen;
    }
    const bool async = PaintOptions & goAsync;
    painter_ = std::make_unique<TGIFPainter>(*this, *paintTarget, paintRect, PaintOptions, async);
    if (!async) {
        painter_->Execute();
        painter_.reset();
        return;
    }
    painter_->Start();
    if (PaintOptions & goDirectDraw) return;
    while (!painter_->Started() && !painter_->Stopped() && !painter_->Ended()) {
        if (ServeRequests()) continue;
        std::unique_lock<std::mutex> lock(queueLock_);
        queueCond_.wait_for(lock, std::chrono::milliseconds(5), [&] { return !queue_.empty() || painter_->Ended(); });
    }
    StretchCopy(*fullBitmap_, screen, target, rect);
}

// ============================================================= TGIFGraphic

MINIARO_DEFINE_GRAPHIC_CLASS(TGIFGraphic, TBitmap)

void TGIFGraphic::LoadFromStream(TStream& stream)
{
    TGIFImage gif;
    gif.PaintOptions &= uint16_t(~goAnimate);
    gif.LoadFromStream(stream);
    Allocate(gif.Width(), gif.Height(), pe24Bit);
    FillRect(*this, TRect{0, 0, gif.Width(), gif.Height()}, clWhite);
    Canvas().DrawPicture(0, 0, &gif);
}
