#include "picture/metafile.h"

#include <algorithm>
#include <cstring>

#include "base/byteorder.h"
#include "base/exceptions.h"
#include "base/moduleerror.h"
#include "base/mathutil.h"
#include "base/streams.h"
#include "metafile/module.h"
#include "picture/format.h"
#include "platform/module.h"

MINIARO_DEFINE_GRAPHIC_CLASS(TMetafile, TGraphic)

namespace {
constexpr const char* kInvalidMetafile = "Metafile is not valid";
constexpr uint32_t kPlaceableKey = 0x9AC6CDD7;
constexpr uint32_t kEnhancedSignature = 0x464D4520;  // " EMF"
constexpr int kMaxSide = 16384;
constexpr int kScreenPixelsPerInch = 96;
// No metafile we draw is larger than this.
constexpr size_t kMaxFileBytes = size_t(1) << 30;

[[noreturn]] void Invalid()
{
    throw EInvalidGraphic(kInvalidMetafile);
}

// The player, from the module the format's descriptor names; opened by the
// first metafile loaded.
const TMetafilePlayerTable& Player(bool enhanced)
{
    return *static_cast<const TMetafilePlayerTable*>(
        LoadModule(kMetafileFormat.Module, enhanced ? "EMF" : "WMF", kMetafileModuleVersion));
}

// Frame (0.01 mm) to pixels: at the screen's pixels per inch for a placeable
// file that gives its units, else on the reference device.
int FramePixels(int frame, int inch, bool horizontal)
{
    if (inch != 0) return MulDiv(frame, kScreenPixelsPerInch, 2540);
    return horizontal ? MulDiv(frame, kRefPixelsX, kRefMillimetresX * 100)
                      : MulDiv(frame, kRefPixelsY, kRefMillimetresY * 100);
}

void CheckSize(const TMetafileImage& im)
{
    int w = FramePixels(im.FrameWidth, im.Inch, true), h = FramePixels(im.FrameHeight, im.Inch, false);
    if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide) Invalid();
}

// The palette of an enhanced metafile: the entries its end-of-file record
// carries.
std::vector<TRGBQuad> EnhancedPalette(const std::vector<uint8_t>& d)
{
    std::vector<TRGBQuad> pal;
    size_t pos = 0;
    while (pos + 8 <= d.size()) {
        uint32_t type = LoadU32LE(d.data() + pos), len = LoadU32LE(d.data() + pos + 4);
        if (len < 8 || len > d.size() - pos) break;
        if (type == 14 && len >= 16) {
            uint32_t n = LoadU32LE(d.data() + pos + 8), off = LoadU32LE(d.data() + pos + 12);
            if (n && off <= len && uint64_t(n) * 4 <= len - off) {
                for (uint32_t i = 0; i < n && i < 255; ++i) {
                    const uint8_t* e = d.data() + pos + off + size_t(i) * 4;
                    pal.push_back(TRGBQuad {e[2], e[1], e[0], 0});
                }
            }
            break;
        }
        pos += len;
    }
    return pal;
}

// Whether Windows metafile records (from their 18-byte header on) were cut
// short, as in a file whose end is missing: no end-of-file record, and the
// last record runs past the end, part of a record's own fields is left, or
// the header counts more 16-bit words than there are. A file that only lacks
// the end record, or stops at a broken record, plays what it has.
bool WindowsRecordsCutShort(const std::vector<uint8_t>& d)
{
    const size_t size = d.size();
    size_t pos = 18;
    while (pos + 6 <= size) {
        const uint64_t words = LoadU32LE(d.data() + pos);
        if (words < 3) return false;
        if (words * 2 > size - pos) return true;
        if (LoadU16LE(d.data() + pos + 4) == 0) return false;  // end of file
        pos += size_t(words * 2);
    }
    return pos < size || uint64_t(LoadU32LE(d.data() + 6)) * 2 > size;
}
}  // namespace

bool DecodeMetafileDib(const uint8_t* info, size_t infoSize, const uint8_t* bits, size_t bitsSize, TDibPixels& out)
{
    if (infoSize < 12 || infoSize > (size_t(1) << 20)) return false;
    // The sizes the header claims are checked against the bits really given
    // before the reader allocates anything.
    uint32_t hs = LoadU32LE(info);
    int64_t w, h;
    uint32_t bitCount, compression = 0;
    if (hs == 12) {
        w = LoadU16LE(info + 4), h = LoadU16LE(info + 6), bitCount = LoadU16LE(info + 10);
    } else {
        if (infoSize < 40) return false;
        w = int32_t(LoadU32LE(info + 4)), h = int32_t(LoadU32LE(info + 8));
        bitCount = LoadU16LE(info + 14), compression = LoadU32LE(info + 16);
    }
    if (w <= 0 || h == 0 || h == INT32_MIN || bitCount == 0 || bitCount > 32) return false;
    h = h < 0 ? -h : h;
    if (w * h > (int64_t(1) << 24)) return false;
    if (compression == BI_RGB || compression == BI_BITFIELDS) {
        uint64_t need = BytesPerScanline(uint64_t(w), bitCount) * uint64_t(h);
        if (need > bitsSize) return false;
    } else if (compression == BI_RLE8 || compression == BI_RLE4) {
        // A run of two bytes gives at most 255 pixels; skips give more, but
        // not in bitmaps worth decoding at any size the bytes do not pay for.
        if (w * h > std::max<int64_t>(int64_t(bitsSize) * 256, 1 << 20)) return false;
    } else {
        return false;
    }
    try {
        TMemoryStream file;
        std::vector<uint8_t>& d = file.Data();
        d.resize(14);
        d[0] = 'B', d[1] = 'M';
        StoreU32LE(d.data() + 2, uint32_t(14 + infoSize + bitsSize));
        StoreU32LE(d.data() + 10, uint32_t(14 + infoSize));
        d.insert(d.end(), info, info + infoSize);
        d.insert(d.end(), bits, bits + bitsSize);
        TBitmap bmp;
        bmp.LoadFromStream(file);
        if (bmp.Empty()) return false;
        out.Width = bmp.Width();
        out.Height = bmp.Height();
        out.Pixels.resize(size_t(out.Width) * size_t(out.Height));
        std::vector<uint8_t> bgr(size_t(out.Width) * 3);
        for (int y = 0; y < out.Height; ++y) {
            RowToBGR(bmp.Image(), bmp.ConstRowData(y), bgr.data(), out.Width);
            uint32_t* row = out.Pixels.data() + size_t(y) * size_t(out.Width);
            for (int x = 0; x < out.Width; ++x)
                row[x] = uint32_t(bgr[3 * x + 2]) << 16 | uint32_t(bgr[3 * x + 1]) << 8 | bgr[3 * x];
        }
        // A plain 32-bit bitmap's fourth byte is its alpha for blending.
        if (bitCount == 32 && compression == BI_RGB) {
            const size_t stride = size_t(w) * 4;
            const bool bottomUp = int32_t(LoadU32LE(info + 8)) > 0;
            for (int y = 0; y < out.Height; ++y) {
                const uint8_t* src = bits + stride * size_t(bottomUp ? out.Height - 1 - y : y);
                uint32_t* row = out.Pixels.data() + size_t(y) * size_t(out.Width);
                for (int x = 0; x < out.Width; ++x) row[x] |= uint32_t(src[4 * x + 3]) << 24;
            }
        }
        return true;
    } catch (...) {
        // Nothing may leave it for the player's module.
        return false;
    }
}

int TMetafile::Width() const
{
    return image_ ? FramePixels(image_->FrameWidth, image_->Inch, true) : 0;
}
int TMetafile::Height() const
{
    return image_ ? FramePixels(image_->FrameHeight, image_->Inch, false) : 0;
}

void TMetafile::Own()
{
    if (image_ && image_.use_count() > 1) image_ = std::make_shared<TMetafileImage>(*image_);
}

void TMetafile::SetWidth(int value)
{
    if (!image_ || value == Width()) return;
    Own();
    image_->FrameWidth =
        image_->Inch ? MulDiv(value, 2540, kScreenPixelsPerInch) : MulDiv(value, kRefMillimetresX * 100, kRefPixelsX);
    NotifyChange();
}

void TMetafile::SetHeight(int value)
{
    if (!image_ || value == Height()) return;
    Own();
    image_->FrameHeight =
        image_->Inch ? MulDiv(value, 2540, kScreenPixelsPerInch) : MulDiv(value, kRefMillimetresY * 100, kRefPixelsY);
    NotifyChange();
}

void TMetafile::CopyPicture(const TGraphic* source)
{
    if (auto m = dynamic_cast<const TMetafile*>(source)) {
        image_ = m->image_;
        enhanced_ = m->enhanced_;
        transparent_ = m->transparent_;
        NotifyChange();
        return;
    }
    if (!source) {
        image_.reset();
        NotifyChange();
        return;
    }
    TGraphic::CopyPicture(source);
}

void TMetafile::LoadFromStream(TStream& stream)
{
    auto im = std::make_shared<TMetafileImage>();
    const int64_t start = stream.Position();
    bool enhanced = false;
    if (stream.Remaining() > 100) {
        uint8_t h[100];
        stream.ReadBuffer(h, sizeof h);
        if (LoadU32LE(h) == 1 && LoadU32LE(h + 40) == kEnhancedSignature) {
            enhanced = true;
            uint32_t headerSize = LoadU32LE(h + 4), total = LoadU32LE(h + 48);
            if (headerSize < 88 || total < 100 || headerSize > total || total > kMaxFileBytes) Invalid();
            if (int64_t(total) - 100 > stream.Remaining()) throw EReadError(msg::StreamRead);
            im->Data.assign(h, h + 100);
            im->Data.resize(total);
            stream.ReadBuffer(im->Data.data() + 100, total - 100);
            auto i32 = [&](size_t off) { return int64_t(int32_t(LoadU32LE(h + off))); };
            int64_t fw = i32(32) - i32(24), fh = i32(36) - i32(28);
            if (fw <= 0 || fh <= 0 || fw > INT32_MAX || fh > INT32_MAX) Invalid();
            // Playing maps the frame through the file's own reference device.
            if (i32(72) <= 0 || i32(76) <= 0 || i32(80) <= 0 || i32(84) <= 0) Invalid();
            im->FrameWidth = int(fw);
            im->FrameHeight = int(fh);
            im->Inch = 0;
            im->Palette = EnhancedPalette(im->Data);
            im->FileBytes = im->Data;
        } else {
            stream.Seek(start, TSeekOrigin::Begin);
        }
    }
    if (!enhanced) {
        uint8_t h[22];
        stream.ReadBuffer(h, sizeof h);
        uint16_t sum = 0;
        for (int i = 0; i < 10; ++i) sum ^= LoadU16LE(h + 2 * i);
        if (LoadU32LE(h) != kPlaceableKey || sum != LoadU16LE(h + 20)) Invalid();
        auto i16 = [&](size_t off) { return int(int16_t(LoadU16LE(h + off))); };
        im->Left = i16(6), im->Top = i16(8), im->Right = i16(10), im->Bottom = i16(12);
        im->Inch = LoadU16LE(h + 14);
        int inch = im->Inch ? im->Inch : kScreenPixelsPerInch;
        im->FrameWidth = MulDiv(im->Right - im->Left, 2540, inch);
        im->FrameHeight = MulDiv(im->Bottom - im->Top, 2540, inch);
        im->Data = ReadRemaining(stream, kMaxFileBytes);
        // The records start with the Windows metafile header: type 1 or 2,
        // a header of 9 words.
        const std::vector<uint8_t>& d = im->Data;
        if (d.size() < 18 || (LoadU16LE(d.data()) != 1 && LoadU16LE(d.data()) != 2) || LoadU16LE(d.data() + 2) != 9)
            Invalid();
        if (WindowsRecordsCutShort(d)) Invalid();
        im->WindowsRecords = true;
        im->FileBytes.assign(h, h + 22);
        im->FileBytes.insert(im->FileBytes.end(), d.begin(), d.end());
    }
    CheckSize(*im);
    // A metafile that cannot be drawn fails here, before a job goes on.
    Player(enhanced);
    image_ = std::move(im);
    enhanced_ = enhanced;
    NotifyChange();
}

void TMetafile::SaveToStream(TStream& stream)
{
    if (image_) stream.WriteBuffer(image_->FileBytes.data(), image_->FileBytes.size());
}

void TMetafile::PaintInto(TCanvas& canvas, const TRect& rect)
{
    if (!image_) return;
    TBitmap& bmp = canvas.Bitmap();
    if (bmp.Empty()) return;
    // Only the part of the rectangle inside the bitmap is drawn.
    const int x0 = std::max(rect.Left, 0), y0 = std::max(rect.Top, 0);
    const int x1 = std::min(rect.Right, bmp.Width()), y1 = std::min(rect.Bottom, bmp.Height());
    if (x1 <= x0 || y1 <= y0) return;
    const int w = x1 - x0, h = y1 - y0;
    const size_t stride = size_t(w) * 4;
    std::vector<uint8_t> pixels(CheckedImageBytes(w, h, 32));

    // The drawing starts from the canvas's own pixels.
    std::vector<uint8_t> bgr(size_t(bmp.Width()) * 3);
    for (int y = 0; y < h; ++y) {
        RowToBGR(bmp.Image(), bmp.ConstRowData(y0 + y), bgr.data(), bmp.Width());
        uint8_t* out = pixels.data() + size_t(y) * stride;
        for (int x = 0; x < w; ++x) {
            const uint8_t* p = bgr.data() + size_t(x0 + x) * 3;
            out[4 * x] = p[0], out[4 * x + 1] = p[1], out[4 * x + 2] = p[2], out[4 * x + 3] = 0;
        }
    }
    TPlayTarget t;
    t.Pixels = pixels.data();
    t.Width = w, t.Height = h, t.Stride = int(stride);
    t.Left = rect.Left - x0, t.Top = rect.Top - y0;
    t.Right = rect.Right - 1 - x0, t.Bottom = rect.Bottom - 1 - y0;
    const TMetafileImage& im = *image_;
    const TMetafilePlayerTable& player = Player(!im.WindowsRecords);
    TModuleError error;
    const bool played = im.WindowsRecords
        ? player.PlayWindows(im.Data.data(), im.Data.size(), im.Left, im.Top, im.Right, im.Bottom, t, DecodeMetafileDib,
                             error)
        : player.PlayEnhanced(im.Data.data(), im.Data.size(), t, DecodeMetafileDib, error);
    if (!played) RaiseModuleError(error);

    for (int y = 0; y < h; ++y) {
        const uint8_t* in = pixels.data() + size_t(y) * stride;
        for (int x = 0; x < w; ++x) {
            bgr[3 * x] = in[4 * x], bgr[3 * x + 1] = in[4 * x + 1], bgr[3 * x + 2] = in[4 * x + 2];
        }
        canvas.PutRowBGR(x0, y0 + y, bgr.data(), w);
    }
}

// ---------------------------------------------------------------- the format

namespace {
const TFormatRecord kMetafileRecords[] = {
    {1, TFormatStage::Initial, "wmf", "Metafiles"},
    {2, TFormatStage::Initial, "emf", "Enhanced Metafiles"},
    {9, TFormatStage::Reader, "wmf", "", "Windows metafiles", fkVector, TRelease::Keep},
    {10, TFormatStage::Reader, "emf", "Windows enhanced meta files", "Windows metafiles", fkVector, TRelease::Keep},
};
const char* const kMetafileMime[] = {"image/wmf", "image/emf"};

// An enhanced metafile's header record, or a placeable Windows metafile.
bool IsMetafile(TStream& stream)
{
    uint8_t head[44];
    const size_t got = PeekBytes(stream, head, sizeof head);
    if (got >= 4 && LoadU32LE(head) == kPlaceableKey) return true;
    return got == sizeof head && LoadU32LE(head) == 1 && LoadU32LE(head + 40) == kEnhancedSignature;
}
}  // namespace

const TFormatDescriptor kMetafileFormat = {&TMetafile::StaticClass, kMetafileRecords, IsMetafile, kMetafileMime, true,
                                           kMetafileModule};
