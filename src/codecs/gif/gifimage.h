// The GIF picture: header, frames, colour tables and extensions; reading,
// writing, drawing, and the painter of animated files.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/exceptions.h"
#include "codecs/gif/lzw.h"
#include "codecs/gif/quantizer.h"
#include "picture/bitmap.h"

class TGIFImage;
class TGIFSubImage;

// Name under which a GIF goes to the clipboard.
inline constexpr const char* kGIFClipboardFormat = "GIF Image";

enum TGIFSeverity { gsInfo, gsWarning, gsError };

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

// ---------------------------------------------------------- colour tables
class TGIFColorMap {
public:
    int Count() const { return count_; }
    // Colours as TColor: red in bits 0..7, green 8..15, blue 16..23.
    TColor Color(int index) const;
    void SetColor(int index, TColor color);
    const uint8_t* Data() const { return data_.data(); }
    // Appends; "Color table overflow" at 256 entries.
    int Add(TColor color);
    // The entry of an exact colour, or -1.
    int IndexOf(TColor color) const;
    int AddUnique(TColor color);
    // "Invalid color index" outside the table.
    void Delete(int index);
    void Clear();
    // 0 for an empty table, else the smallest n >= 1 with 2^n >= count.
    int BitsPerPixel() const;
    bool Optimized() const { return sorted_; }
    void SetOptimized(bool value) { sorted_ = value; }
    void ImportPalette(const TGIFPalette& palette);
    void ImportQuads(const std::vector<TRGBQuad>& quads);
    TGIFPalette AsPalette() const;
    // Entries, then black up to 2^bits entries.
    void SaveToStream(TStream& stream) const;
    // Reads count entries ("Premature end of data" when short).
    void LoadFromStream(TStream& stream, int count);
    // Reorders the entries: new entry i is old entry order[i]; the table keeps
    // the first count entries.
    void Reorder(const std::vector<int>& order, int count);

private:
    std::array<uint8_t, 768> data_{};
    int count_ = 0;
    bool sorted_ = false;
};

// ------------------------------------------------------------------ items
class TGIFItem {
public:
    explicit TGIFItem(TGIFImage* image) : image_(image) {}
    virtual ~TGIFItem() = default;
    TGIFItem(const TGIFItem&) = delete;
    TGIFItem& operator=(const TGIFItem&) = delete;
    // 1 for 87a, 2 for 89a.
    virtual int Version() const { return 1; }
    void Warning(TGIFSeverity severity, const std::string& message) const;
    virtual void SaveToStream(TStream& stream) = 0;
    virtual void LoadFromStream(TStream& stream) = 0;
    TGIFImage* Image() const { return image_; }

protected:
    TGIFImage* image_;
};

class TGIFExtension : public TGIFItem {
public:
    explicit TGIFExtension(TGIFSubImage* subImage);
    int Version() const override { return 2; }
    virtual uint8_t Label() const = 0;
    TGIFSubImage* SubImage() const { return subImage_; }
    // Reads '!' and the label, then the body.
    void LoadFromStream(TStream& stream) override;
    void SaveToStream(TStream& stream) override;

protected:
    virtual void LoadBody(TStream& stream) = 0;
    virtual void SaveBody(TStream& stream) = 0;
    TGIFSubImage* subImage_;
};

class TGIFGraphicControlExtension : public TGIFExtension {
public:
    explicit TGIFGraphicControlExtension(TGIFSubImage* subImage);
    ~TGIFGraphicControlExtension() override;
    uint8_t Label() const override { return 0xF9; }
    bool Transparent() const { return packed_ & 1; }
    void SetTransparent(bool value);
    int Disposal() const { return (packed_ >> 2) & 7; }
    void SetDisposal(int value) { packed_ = uint8_t((packed_ & ~0x1C) | (value & 7) << 2); }
    bool UserInput() const { return packed_ & 2; }
    int Delay() const { return delay_; }
    void SetDelay(int value) { delay_ = uint16_t(value); }
    int TransparentColorIndex() const { return transparentIndex_; }
    void SetTransparentColorIndex(int value);
    uint8_t Packed() const { return packed_; }

protected:
    void LoadBody(TStream& stream) override;
    void SaveBody(TStream& stream) override;

private:
    uint8_t blockSize_ = 4;
    uint8_t packed_ = 0;
    uint16_t delay_ = 0;
    uint8_t transparentIndex_ = 0;
    uint8_t terminator_ = 0;
};

using TGIFLines = std::vector<std::string>;

class TGIFTextExtension : public TGIFExtension {
public:
    using TGIFExtension::TGIFExtension;
    uint8_t Label() const override { return 0x01; }
    std::array<uint8_t, 13> Header{};
    TGIFLines Text;

protected:
    void LoadBody(TStream& stream) override;
    void SaveBody(TStream& stream) override;
};

class TGIFCommentExtension : public TGIFExtension {
public:
    using TGIFExtension::TGIFExtension;
    uint8_t Label() const override { return 0xFE; }
    TGIFLines Comment;

protected:
    void LoadBody(TStream& stream) override;
    void SaveBody(TStream& stream) override;
};

struct TGIFBlock {
    std::vector<uint8_t> Data;
};

class TGIFApplicationExtension : public TGIFExtension {
public:
    using TGIFExtension::TGIFExtension;
    uint8_t Label() const override { return 0xFF; }
    std::array<uint8_t, 11> Identifier{};
    std::string IdentifierText() const { return std::string(Identifier.begin(), Identifier.end()); }
    // Data sub-blocks kept as read (classes without a reader of their own).
    std::vector<TGIFBlock> Blocks;

protected:
    void LoadBody(TStream& stream) override;
    void SaveBody(TStream& stream) override;
    virtual void LoadData(TStream& stream);
    virtual void SaveData(TStream& stream);
};

class TGIFUnknownAppExtension : public TGIFApplicationExtension {
public:
    using TGIFApplicationExtension::TGIFApplicationExtension;
};

class TGIFAppExtNSLoop : public TGIFApplicationExtension {
public:
    explicit TGIFAppExtNSLoop(TGIFSubImage* subImage);
    uint16_t Loops = 0;
    uint32_t BufferSize = 0;

protected:
    void LoadData(TStream& stream) override;
    void SaveData(TStream& stream) override;
};

using TGIFExtensionFactory = std::function<std::unique_ptr<TGIFExtension>(TGIFSubImage*)>;
// Extension classes by label; the newest registration wins.
void RegisterExtension(uint8_t label, TGIFExtensionFactory factory);
// Application extension classes by their 11-byte identifier.
void RegisterAppExtension(const std::string& identifier, TGIFExtensionFactory factory);

// ----------------------------------------------------------------- frames
class TGIFSubImage : public TGIFItem {
public:
    explicit TGIFSubImage(TGIFImage* image);
    ~TGIFSubImage() override;

    int Left() const { return left_; }
    int Top() const { return top_; }
    int Width() const { return width_; }
    int Height() const { return height_; }
    void SetBounds(int left, int top, int width, int height);
    bool Interlaced() const { return packed_ & 0x40; }
    void SetInterlaced(bool value) { packed_ = uint8_t(value ? packed_ | 0x40 : packed_ & ~0x40); }
    uint8_t Packed() const { return packed_; }
    bool Empty() const { return data_.empty() || width_ == 0 || height_ == 0; }

    TGIFColorMap& ColorMap() { return colorMap_; }
    const TGIFColorMap& ColorMap() const { return colorMap_; }
    std::vector<uint8_t>& Data() { return data_; }
    const std::vector<uint8_t>& Data() const { return data_; }
    std::vector<std::unique_ptr<TGIFExtension>>& Extensions() { return extensions_; }
    void AddExtension(std::unique_ptr<TGIFExtension> ext);
    TGIFGraphicControlExtension* GraphicControlExtension() const { return gce_; }
    bool Transparent() const { return transparent_; }
    int TransparentIndex() const;

    int Version() const override;
    void SaveToStream(TStream& stream) override;
    void LoadFromStream(TStream& stream) override;

    // Fills the frame from a bitmap (reduced to a palette when it has more
    // than 8 bits per pixel).
    void AssignBitmap(TBitmap& bitmap);
    void CopyFrom(const TGIFSubImage& other);
    void Clear();
    // Sorts the colour table by pixel count, largest first, and drops unused
    // entries (unless the order did not change).
    void SortByUse();
    // The frame as a pe8Bit bitmap with its palette as colour table.
    TBitmap& Bitmap();
    const TBitmap* ConvertedBitmap() const { return bitmap_.get(); }
    // The colours the frame is drawn with (local table, else the image's).
    TGIFPalette ActivePalette() const;

private:
    friend class TGIFGraphicControlExtension;
    friend class TGIFImage;
    void ReadExtensions(TStream& stream);
    void ImportPixels(TBitmap& bitmap);
    void AddMaskTransparency(TBitmap& source);

    int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
    uint8_t packed_ = 0;
    TGIFColorMap colorMap_;
    std::vector<uint8_t> data_;
    std::vector<std::unique_ptr<TGIFExtension>> extensions_;
    TGIFGraphicControlExtension* gce_ = nullptr;
    bool transparent_ = false;
    std::unique_ptr<TBitmap> bitmap_;
};

// ---------------------------------------------------------------- painter
class TGIFPainter;

// --------------------------------------------------------------- TGIFImage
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
    std::mutex queueLock_;
    std::condition_variable queueCond_;
    struct Request {
        const std::function<void()>* fn;
        bool done = false;
        std::exception_ptr error;
    };
    std::deque<Request*> queue_;
};

// Draws one frame into rect of a bitmap: placed proportionally to the screen
// (or tiled at its own size), transparent pixels left alone when asked.
void DrawGIFFrame(const TGIFImage& image, const TGIFSubImage& frame, TBitmap& target, const TRect& rect,
                  bool transparent, bool tile);

// The readers' own GIF class: registered for the file list, never chosen for
// loading; it reads a GIF into a bitmap through TGIFImage.
class TGIFGraphic : public TBitmap {
    MINIARO_GRAPHIC_CLASS()
public:
    void LoadFromStream(TStream& stream) override;
};
