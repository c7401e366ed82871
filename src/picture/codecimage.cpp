/*
 * Holds a file for a codec module to read: LoadFromStream keeps the whole file and takes size,
 * orientation and ICC profile from the module's header pass. DecodeInto hands the bytes and target
 * size to the module's Decode, with a sink that writes rows into a 24-bit bitmap. Decoded caches
 * that bitmap for PaintInto until SetTarget or a new load drops it.
 */
#include "picture/codecimage.h"

#include <algorithm>
#include <thread>

#include "base/exceptions.h"
#include "base/streams.h"
#include "picture/metadata.h"
#include "platform/module.h"

MINIARO_DEFINE_GRAPHIC_CLASS(TCodecImage, TGraphic)

namespace {
// Gives a default-constructed image a format of its own, so format_ is never null when a message
// prints its name.
constexpr TCodecFormat kNoCodec {"", "codec"};
// No file we decode is larger than this; the module sees it whole.
constexpr int64_t kMaxFileBytes = int64_t(1) << 30;

// The module's pixels go straight into the bitmap's rows.
class TBitmapSink final : public TCodecSink {
public:
    // Pitch keeps the base's 0, so a module fetches each row through Row.
    explicit TBitmapSink(TBitmap& bitmap) : bitmap_(bitmap) { }

    void Begin(int width, int height) override
    {
        if (width < 1 || height < 1) throw EInvalidGraphic("Cannot load image. The picture is empty.");
        CheckedImageBytes(width, height, 24);
        bitmap_.SetPixelEncoding(pe24Bit);
        bitmap_.SetSize(width, height);
        rows_ = height;
    }
    uint8_t* Row(int y) override
    {
        if (y < 0 || y >= rows_) throw EInvalidGraphic(msg::ScanLineRange);
        return bitmap_.RowData(y);
    }
    uint64_t MemoryLeft() const override
    {
        const uint64_t limit = hugebudget::Limit.load(), live = hugebudget::Live.load();
        // Clamps at 0 so the unsigned subtraction cannot wrap: a limit of 100 with 120 live gives
        // 0, not a huge number.
        return live < limit ? limit - live : 0;
    }
    // hardware_concurrency may report 0; the clamp turns that into 1 and caps 16 cores at 8.
    int Threads() const override { return int(std::clamp(std::thread::hardware_concurrency(), 1u, 8u)); }

private:
    TBitmap& bitmap_;
    int rows_ = 0;
};
}  // namespace

TCodecImage::TCodecImage() : format_(&kNoCodec) { }

TCodecImage::TCodecImage(const TCodecFormat& format) : format_(&format) { }

TCodecImage::~TCodecImage() = default;

void TCodecImage::SetWidth(int)
{
    throw EInvalidGraphicOperation(Format("Cannot change the size of a %s image", format_->Name));
}

void TCodecImage::SetHeight(int value)
{
    SetWidth(value);
}

const TCodecModuleTable& TCodecImage::Module() const
{
    return *static_cast<const TCodecModuleTable*>(LoadModule(format_->Module, format_->Name, kCodecModuleVersion));
}

void TCodecImage::LoadFromStream(TStream& stream)
{
    // Clears everything first, so any throw below leaves header_ zeroed and Empty() true.
    decoded_.reset();
    data_.clear();
    header_ = TCodecHeader {};
    Orientation = 1;
    IccProfile.clear();
    const int64_t size = stream.Remaining();
    if (size <= 0) throw EInvalidGraphic(Format("Cannot load image. The %s file is empty.", format_->Name));
    // Files over 2^30 bytes are refused before the buffer is allocated.
    if (size > kMaxFileBytes) throw EOutOfResources(msg::OutOfResources);
    data_.resize(size_t(size));
    stream.ReadBuffer(data_.data(), data_.size());
    TCodecHeader header;
    Module().ReadHeader(data_.data(), data_.size(), header);
    if (header.Width < 1 || header.Height < 1)
        throw EInvalidGraphic(Format("Cannot load image. The %s picture has no size.", format_->Name));
    header_ = std::move(header);
    // The module's own orientation wins; 0 sends the program to the EXIF block, and anything
    // outside 1 to 8 falls back to 1.
    Orientation =
        header_.Orientation != 0 ? header_.Orientation : ExifOrientation(header_.Exif.data(), header_.Exif.size());
    if (Orientation < 1 || Orientation > 8) Orientation = 1;
    if (IccProfileSize(header_.IccProfile.data(), header_.IccProfile.size()) != 0) IccProfile = header_.IccProfile;
}

void TCodecImage::SaveToStream(TStream&)
{
    throw EInvalidGraphicOperation(Format("Cannot save %s files", format_->Name));
}

void TCodecImage::SetTarget(int width, int height)
{
    // Negative sizes become 0, the request's value for the whole picture; the cached bitmap is
    // dropped so the next paint decodes at the new target.
    targetWidth_ = std::max(width, 0);
    targetHeight_ = std::max(height, 0);
    decoded_.reset();
}

void TCodecImage::DecodeInto(TBitmap& bitmap)
{
    if (Empty()) throw EInvalidGraphic(msg::InvalidBitmap);
    TCodecRequest request;
    request.Data = data_.data();
    request.Size = data_.size();
    request.TargetWidth = targetWidth_;
    request.TargetHeight = targetHeight_;
    TBitmapSink sink(bitmap);
    Module().Decode(request, sink);
    // The module has already painted alpha over white, so the result is opaque.
    bitmap.SetTransparent(false);
}

const TBitmap& TCodecImage::Decoded()
{
    if (!decoded_) {
        auto bitmap = std::make_unique<TBitmap>();
        DecodeInto(*bitmap);
        // decoded_ is set only after a successful decode, so a throw leaves no partial cache and
        // the next call tries again.
        decoded_ = std::move(bitmap);
    }
    return *decoded_;
}

void TCodecImage::PaintInto(TCanvas& canvas, const TRect& rect)
{
    if (Empty()) return;
    const_cast<TBitmap&>(Decoded()).PaintInto(canvas, rect);
}
