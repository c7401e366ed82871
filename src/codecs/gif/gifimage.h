// The GIF picture: header, frames and global colour table; reading, writing
// and drawing, with a painter for animated files; and TGIFGraphic, the
// readers' bitmap that loads a GIF through it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "codecs/gif/gifcolormap.h"
#include "codecs/gif/gifextension.h"
#include "codecs/gif/gifframe.h"
#include "codecs/gif/lzw.h"
#include "codecs/gif/quantizer.h"
#include "picture/bitmap.h"

// Name under which a GIF goes to the clipboard.
inline constexpr const char* kGIFClipboardFormat = "GIF Image";

// PaintOptions bits.
enum : uint16_t {
    goAsync = 0x0001,
    goTransparent = 0x0002,
    goAnimate = 0x0004,
    goLoop = 0x0008,
    goLoopContinously = 0x0010,
    goValidateCanvas = 0x0020,
    goDirectDraw = 0x0040,
    goClearOnLoop = 0x0080,
    goTile = 0x0100,
    goDither = 0x0200,
    goAutoDither = 0x0400,
};
inline constexpr uint16_t kDefaultPaintOptions = 0x060F;

class TGIFPainter;
struct TGIFPaintQueue;

class TGIFImage : public TGraphic {
    MINIARO_GRAPHIC_CLASS()
public:
    TGIFImage();
    ~TGIFImage() override;

    int Width() const override { return screenWidth_; }
    int Height() const override { return screenHeight_; }
    void SetWidth(int value) override;
    void SetHeight(int value) override;
    bool Empty() const override { return frames_.empty(); }

    void CopyPicture(const TGraphic* source) override;
    bool CopyTo(TGraphic& dest) const override;
    void PaintInto(TCanvas& canvas, const TRect& rect) override;
    void LoadFromStream(TStream& stream) override;
    void SaveToStream(TStream& stream) override;

    void Clear();
    void SetScreenBackground(TColor color);
    int BackgroundColorIndex() const { return bgIndex_; }
    uint8_t AspectRatio() const { return aspect_; }
    // The screen descriptor's packed byte as last read or written.
    uint8_t HeaderPacked() const { return headerPacked_; }
    TGIFColorMap& GlobalColorMap() { return globalMap_; }
    const TGIFColorMap& GlobalColorMap() const { return globalMap_; }

    int Count() const { return int(frames_.size()); }
    TGIFSubImage& Frame(int i) { return *frames_[size_t(i)]; }
    const TGIFSubImage& Frame(int i) const { return *frames_[size_t(i)]; }
    // Appends a frame, or a graphic assigned to a new frame; any other object
    // raises "Object type not supported for operation".
    int Add(std::unique_ptr<TGIFSubImage> frame);
    int Add(const TGraphic* graphic);
    // Version of the file SaveToStream writes (0 without frames).
    int Version() const;

    // The image's palette: global table, else frame 0's local table.
    TGIFPalette ImagePalette() const;
    // Screen-sized 32-bit bitmap with frame 0 drawn over white (or the
    // animation's current state while a painter runs).
    TBitmap& FullBitmap();

    void Warning(TGIFSeverity severity, const std::string& message);
    // Frames are drawn dithered to the colour cube (PaintOptions 0x0200).
    bool DitherOn() const;

    uint8_t ReductionMethod = qmCube216;
    int PaletteBits = 8;
    uint8_t DitherKind = dkNone;
    uint8_t EncoderKind = ekLZW;
    uint16_t PaintOptions = kDefaultPaintOptions;
    uint8_t ThreadPriority = 3;
    int AnimationSpeed = 100;
    TColor AnimationBackground = clNone;
    std::function<void(TGIFImage& sender, TGIFSeverity severity, const std::string& message)> OnWarning;

    // Painting with goAsync: the painter thread hands its drawing steps to the
    // thread that paints; that thread runs them while it waits.
    void StopPainting();
    bool Painting() const;
    // Runs the queued drawing steps of painter threads; true when one ran.
    bool ServeRequests();

private:
    friend class TGIFPainter;
    friend class TGIFSubImage;
    void ReadHeader(TStream& stream);
    void SyncCall(const std::function<void()>& fn, const std::atomic<bool>& stopped);

    int screenWidth_ = 0, screenHeight_ = 0;
    uint8_t headerPacked_ = 0, bgIndex_ = 0, aspect_ = 0;
    TGIFColorMap globalMap_;
    std::vector<std::unique_ptr<TGIFSubImage>> frames_;
    std::unique_ptr<TBitmap> fullBitmap_;
    bool drawing_ = false;
    mutable bool paletteBusy_ = false;

    // Painter thread and the queue of its calls to this thread.
    std::unique_ptr<TGIFPainter> painter_;
    std::unique_ptr<TGIFPaintQueue> requests_;
};

// The readers' own GIF class: registered for the file list, never chosen for
// loading; it reads a GIF into a bitmap through TGIFImage.
class TGIFGraphic : public TBitmap {
    MINIARO_GRAPHIC_CLASS()
public:
    void LoadFromStream(TStream& stream) override;
};

struct TFormatDescriptor;
// The GIF picture's format and the readers' list entry (picture/format.h).
extern const TFormatDescriptor kGIFImageFormat;
extern const TFormatDescriptor kGIFGraphicFormat;
