/*
 * Implements the GIF picture: reading the header and then frames from a stream up to the trailer,
 * writing them back with a computed version and screen descriptor, and turning other graphics into
 * a single frame. The image owns its frames in frames_. Anything that changes what it looks like
 * drops the cached fullBitmap_, which FullBitmap rebuilds on demand from frame 0. Clear and the
 * destructor stop the painter before touching frames, because the painter reads frames and draws
 * into fullBitmap_. TGIFGraphic and the format descriptors at the end load a GIF into a plain
 * bitmap through a temporary TGIFImage.
 */
#include "codecs/gif/gifimage.h"

#include <algorithm>
#include <cctype>

#include "base/byteorder.h"
#include "codecs/gif/gifdraw.h"
#include "codecs/gif/gifio.h"
#include "codecs/gif/gifpainter.h"
#include "picture/format.h"
#include "picture/registry.h"

using gifdetail::FillRect;
using gifdetail::MakeDeviceBitmap;
using gifdetail::ReadExact;

namespace {
// Because this is fixed at 24, the `<= 8` test in DitherOn never holds, so goAutoDither turns
// dithering off.
constexpr int kScreenBits = 24;  // colour depth of the display
}  // namespace

MINIARO_DEFINE_GRAPHIC_CLASS(TGIFImage, TGraphic)

TGIFImage::TGIFImage() : requests_(std::make_unique<TGIFPaintQueue>()) { }

TGIFImage::~TGIFImage()
{
    // The painter must be stopped before the frames go, since its thread still reads them through
    // Frame().
    StopPainting();
    frames_.clear();
}

void TGIFImage::Warning(TGIFSeverity severity, const std::string& message)
{
    // With no handler set, the warning is dropped.
    if (OnWarning) OnWarning(*this, severity, message);
}

bool TGIFImage::DitherOn() const
{
    // Example: the defaults (0x060F) set both goDither and goAutoDither, so this returns false.
    return (PaintOptions & goDither) && (!(PaintOptions & goAutoDither) || kScreenBits <= 8);
}

void TGIFImage::SetWidth(int value)
{
    // Example: a frame at Left 10 with Width 50 makes any value below 60 throw, and the width is
    // left unchanged.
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

void TGIFImage::SetScreenBackground(TColor color)
{
    // The colour is masked to 24 bits, and the index the global table returns becomes the
    // background index.
    bgIndex_ = uint8_t(globalMap_.AddUnique(color & 0xFFFFFF));
}

int TGIFImage::Add(std::unique_ptr<TGIFSubImage> frame)
{
    if (!frame) throw GIFException("Object type not supported for operation");
    // The frame is re-owned by this image, whatever image it was constructed with.
    frame->image_ = this;
    frames_.push_back(std::move(frame));
    // The cached composite no longer matches the frames, so it is dropped.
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
        // A non-bitmap graphic is rendered over white, so its transparent parts become white
        // pixels in the frame.
        bmp.Allocate(graphic->Width(), graphic->Height(), pe24Bit);
        FillRect(bmp, TRect {0, 0, bmp.Width(), bmp.Height()}, clWhite);
        bmp.Canvas().DrawPicture(0, 0, const_cast<TGraphic*>(graphic));
    }
    frame->AssignBitmap(bmp);
    return Add(std::move(frame));
}

int TGIFImage::Version() const
{
    int v = 0;
    // This is the highest version among the frames; with no frames it stays 0, which SaveToStream
    // rejects.
    for (auto& f : frames_) v = std::max(v, f->Version());
    return v;
}

void TGIFImage::CopyPicture(const TGraphic* source)
{
    // Self-assignment would Clear the source before copying from it.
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
        // Settings are copied too, but AnimationSpeed, PaletteBits, EncoderKind and OnWarning keep
        // this image's values.
        ThreadPriority = src.ThreadPriority;
        AnimationBackground = src.AnimationBackground;
        PaintOptions = src.PaintOptions;
        ReductionMethod = src.ReductionMethod;
        DitherKind = src.DitherKind;
        for (auto& f : src.frames_) {
            auto copy = std::make_unique<TGIFSubImage>(this);
            // Each frame is deep-copied into a new frame owned by this image.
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
            if (source->Empty()) throw EConvertError(Format(msg::CannotAssign, source->ClassName(), ClassName()));
            bmp.Allocate(source->Width(), source->Height(), pe24Bit);
            FillRect(bmp, TRect {0, 0, bmp.Width(), bmp.Height()}, clWhite);
            bmp.Canvas().DrawPicture(0, 0, const_cast<TGraphic*>(source));
        }
        frame->AssignBitmap(bmp);
    } catch (const EConvertError&) {
        // An empty source or a failed conversion falls back to the base class. This image is
        // already cleared at that point, and the new frame is discarded.
        TGraphic::CopyPicture(source);
        return;
    }
    frames_.push_back(std::move(frame));
    NotifyChange();
}

bool TGIFImage::CopyTo(TGraphic& dest) const
{
    if (!dest.InheritsFrom(TBitmap::StaticClass())) return false;
    // FullBitmap builds its cache on first use, so a const call needs mutable access.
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
    // Nested entry throws. A frame 0 that falls back to the image's palette, in an image with no
    // global table, ends in this error instead of endless recursion.
    if (paletteBusy_) throw GIFException("No global or local color table defined");
    if (globalMap_.Count() > 0) return globalMap_.AsPalette();
    if (frames_.empty()) return {};
    paletteBusy_ = true;
    try {
        TGIFPalette p = frames_[0]->ActivePalette();
        // The guard is reset on both the normal and the throwing path.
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
        // The result stays cached until Add, Clear or StopPainting resets it. Later changes to
        // PaintOptions do not rebuild it.
        auto bmp = MakeDeviceBitmap(screenWidth_, screenHeight_);
        FillRect(*bmp, TRect {0, 0, screenWidth_, screenHeight_}, clWhite);
        if (!frames_.empty())
            DrawGIFFrame(*this, *frames_[0], *bmp, TRect {0, 0, screenWidth_, screenHeight_},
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
        // Only the first three letters are checked, and in either case; the version bytes are
        // ignored.
        return std::toupper(uint8_t(sig[0])) == 'G' && std::toupper(uint8_t(sig[1])) == 'I' &&
            std::toupper(uint8_t(sig[2])) == 'F';
    };
    if (stream.Read(sig, 6) != 6 || !isGif()) {
        // A second try looks for the signature 4 bytes after where reading began.
        stream.SetPosition(start + 4);
        if (stream.Read(sig, 6) != 6 || !isGif()) throw GIFException("Invalid GIF signature");
    }
    uint8_t lsd[7];
    ReadExact(stream, lsd, 7);
    // The logical screen descriptor is little-endian: width, height, packed flags, background
    // index and aspect.
    screenWidth_ = LoadU16LE(lsd);
    screenHeight_ = LoadU16LE(lsd + 2);
    headerPacked_ = lsd[4];
    bgIndex_ = lsd[5];
    aspect_ = lsd[6];
    // The low 3 bits give the table size as 2 << bits. Example: 7 gives 256 entries and 0 gives 2.
    if (headerPacked_ & 0x80) globalMap_.LoadFromStream(stream, 2 << (headerPacked_ & 7));
}

void TGIFImage::LoadFromStream(TStream& stream)
{
    // Frames read before a failure stay in frames_. Only the stream position is restored, in the
    // catch below.
    Clear();
    const int64_t start = stream.Position();
    Progress(psStarting, 0, "Loading...");
    try {
        ReadHeader(stream);
        // Zero bytes between blocks are skipped. Returns false at end of stream.
        auto nextNonZero = [&](uint8_t& b) {
            while (stream.Read(&b, 1) == 1)
                if (b != 0) return true;
            return false;
        };
        uint8_t b;
        bool more = nextNonZero(b);
        while (more && b != ';') {
            // Only '!' (extension) and ',' (image descriptor) start a frame. Any other byte stops
            // reading with a warning, and the frames read so far are kept.
            if (b != '!' && b != ',') {
                Warning(gsWarning, "Unknown GIF block type");
                break;
            }
            // Stepping back lets the frame's own LoadFromStream read the introducer byte.
            stream.Seek(-1, TSeekOrigin::Current);
            auto frame = std::make_unique<TGIFSubImage>(this);
            frame->LoadFromStream(stream);
            frames_.push_back(std::move(frame));
            more = nextNonZero(b);
        }
        // Stepping back re-reads the byte that ended the loop. A ';' passes silently, while an
        // unknown byte also raises "Invalid Image trailer". At end of stream nothing is read and
        // no warning is given.
        if (more) stream.Seek(-1, TSeekOrigin::Current);
        // Trailer.
        uint8_t t;
        if (stream.Read(&t, 1) == 1 && t != ';') Warning(gsWarning, "Invalid Image trailer");
    } catch (...) {
        // The stream is rewound to where loading began, and psEnding is still sent before the
        // exception propagates.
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
    // Version 1 writes GIF87a; any other nonzero version writes GIF89a.
    stream.WriteBuffer(version == 1 ? "GIF87a" : "GIF89a", 6);
    // Example: an 8-bit global table and frame tables of 8 bits or less give r=7 and b=8. The
    // packed byte is then 0x77, or 0xF7 with a global table (0xFF if it is flagged Optimized).
    int r = globalMap_.BitsPerPixel() - 1, b = globalMap_.BitsPerPixel();
    for (auto& f : frames_) {
        r = std::max(r, f->ColorMap().BitsPerPixel() - 1);
        b = std::max(b, f->ColorMap().BitsPerPixel());
    }
    uint8_t packed = uint8_t(((r << 4) & 0x70) | ((b - 1) & 7));
    if (globalMap_.Count() > 0) packed |= uint8_t(0x80 | (globalMap_.Optimized() ? 0x08 : 0));
    // Stored so that HeaderPacked reports what was written.
    headerPacked_ = packed;
    // Sizes are written low byte first, truncated to 16 bits.
    uint8_t lsd[7] = {uint8_t(screenWidth_),
                      uint8_t(screenWidth_ >> 8),
                      uint8_t(screenHeight_),
                      uint8_t(screenHeight_ >> 8),
                      packed,
                      bgIndex_,
                      aspect_};
    stream.WriteBuffer(lsd, 7);
    if (packed & 0x80) globalMap_.SaveToStream(stream);
    for (size_t i = 0; i < frames_.size(); ++i) {
        frames_[i]->SaveToStream(stream);
        // Percent of frames written: with 3 frames this reports 33, 66 and 100.
        Progress(psRunning, int((i + 1) * 100 / frames_.size()), "Saving...");
    }
    // 0x3B (';') is the trailer that LoadFromStream stops at.
    stream.WriteU8(0x3B);
    Progress(psEnding, 100, "Saving...");
}

// ============================================================= TGIFGraphic

MINIARO_DEFINE_GRAPHIC_CLASS(TGIFGraphic, TBitmap)

void TGIFGraphic::LoadFromStream(TStream& stream)
{
    TGIFImage gif;
    // Animation is turned off, so DrawPicture draws only frame 0, straight away. The later frames
    // are lost.
    gif.PaintOptions &= uint16_t(~goAnimate);
    gif.LoadFromStream(stream);
    Allocate(gif.Width(), gif.Height(), pe24Bit);
    FillRect(*this, TRect {0, 0, gif.Width(), gif.Height()}, clWhite);
    Canvas().DrawPicture(0, 0, &gif);
}

// ---------------------------------------------------------------- the format

namespace {
const TFormatRecord kGIFImageRecords[] = {{47, TFormatStage::Registry, "GIF", "GIF Image"}};
const TFormatRecord kGIFGraphicRecords[] = {
    {43, TFormatStage::Reader, "gif", "", "CompuServe images", fkAnimation | fkMultiImage | fkRaster}};
const char* const kGIFMime[] = {"image/gif"};

bool IsGIF(TStream& stream)
{
    // Detection is stricter than ReadHeader: it needs an exact upper-case signature with version.
    return StreamHasBytes(stream, "GIF87a", 6) || StreamHasBytes(stream, "GIF89a", 6);
}
}  // namespace

const TFormatDescriptor kGIFImageFormat = {&TGIFImage::StaticClass, kGIFImageRecords, IsGIF, kGIFMime, false};
// Never chosen to read a file: the GIF picture's record is newer.
const TFormatDescriptor kGIFGraphicFormat = {&TGIFGraphic::StaticClass, kGIFGraphicRecords, nullptr, {}, false};
