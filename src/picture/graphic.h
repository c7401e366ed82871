// The abstract picture, its class descriptors and colour values.
//
// Which TGraphic is which (the names come from the design; the suffix
// "Graphic" is used by three kinds, so the base class is what tells them
// apart):
//   TBitmap and below   hold pixels. The raster readers (TTargaGraphic,
//                       TTIFFGraphic, ...) derive from TRasterGraphic, a
//                       bitmap that fills itself from its file.
//   TPNGObject, TGIFImage, TJPEGImage
//                       codec pictures: hold the file's own structure, read
//                       and write their format, paint into a bitmap.
//   TPNGGraphic, TGIFGraphic
//                       bitmaps that read through those codec pictures, kept
//                       for the readers' list; never chosen to load a file.
// The class tree, the format registry and a job's path through them:
// docs/architecture.md.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TStream;
class TCanvas;
class TGraphic;

// ----------------------------------------------------------------- colours
// Red in the low byte, then green and blue; the top byte is a flag.
using TColor = int32_t;
inline constexpr TColor clBlack = 0x00000000;
inline constexpr TColor clWhite = 0x00FFFFFF;
inline constexpr TColor clNone = 0x1FFFFFFF;
inline constexpr TColor clDefault = 0x20000000;
inline constexpr uint32_t kPaletteRelative = 0x02000000;

inline constexpr TColor RGBColor(uint8_t r, uint8_t g, uint8_t b)
{
    return TColor(r | g << 8 | b << 16);
}
inline constexpr uint8_t GetRValue(TColor c)
{
    return uint8_t(c);
}
inline constexpr uint8_t GetGValue(TColor c)
{
    return uint8_t(c >> 8);
}
inline constexpr uint8_t GetBValue(TColor c)
{
    return uint8_t(c >> 16);
}
// System colours (negative values) become RGB; plain values are returned
// unchanged, flag byte included.
TColor ResolveColor(TColor c);

struct TRect {
    int Left = 0, Top = 0, Right = 0, Bottom = 0;
    int Width() const { return Right - Left; }
    int Height() const { return Bottom - Top; }
};

// ---------------------------------------------------------- class identity
// A picture class's identity: its name, its parent and a factory. The format
// registry stores these, and "is or derives from" is a walk up the parents.
struct TGraphicClass {
    const char* Name;
    const TGraphicClass* Parent;
    std::unique_ptr<TGraphic> (*Factory)();

    bool InheritsFrom(const TGraphicClass& other) const
    {
        for (const TGraphicClass* c = this; c; c = c->Parent)
            if (c == &other) return true;
        return false;
    }
    std::unique_ptr<TGraphic> Create() const { return Factory(); }
};

// In the class body.
#define MINIARO_GRAPHIC_CLASS()                                                                                        \
public:                                                                                                                \
    static const TGraphicClass& StaticClass();                                                                         \
    const TGraphicClass& ClassType() const override                                                                    \
    {                                                                                                                  \
        return StaticClass();                                                                                          \
    }

// In one .cpp file. Parent is a class name; Cls must be default-constructible.
#define MINIARO_DEFINE_GRAPHIC_CLASS(Cls, ParentCls)                                                                   \
    const TGraphicClass& Cls::StaticClass()                                                                            \
    {                                                                                                                  \
        static const TGraphicClass c {#Cls, &ParentCls::StaticClass(),                                                 \
                                      []() -> std::unique_ptr<TGraphic> { return std::make_unique<Cls>(); }};          \
        return c;                                                                                                      \
    }

enum TProgressStage { psStarting, psRunning, psEnding };
using TProgressEvent = std::function<void(TGraphic& sender, TProgressStage stage, int percent, const std::string& msg)>;

// ---------------------------------------------------------------- TGraphic
class TGraphic {
public:
    virtual ~TGraphic() = default;
    TGraphic() = default;
    TGraphic(const TGraphic&) = delete;
    TGraphic& operator=(const TGraphic&) = delete;

    static const TGraphicClass& StaticClass();
    virtual const TGraphicClass& ClassType() const = 0;
    const char* ClassName() const { return ClassType().Name; }
    bool InheritsFrom(const TGraphicClass& c) const { return ClassType().InheritsFrom(c); }

    virtual int Width() const = 0;
    virtual int Height() const = 0;
    virtual void SetWidth(int value) = 0;
    virtual void SetHeight(int value) = 0;
    virtual bool Empty() const = 0;

    bool Transparent() const { return GetTransparent(); }
    void SetTransparent(bool value) { DoSetTransparent(value); }

    // Copies another picture. The default asks the source to copy itself into
    // this class (CopyTo); failing that, EConvertError "Cannot assign a %s to a %s".
    virtual void CopyPicture(const TGraphic* source);
    // Reverse copy: fills dest from this picture; false when not supported.
    virtual bool CopyTo(TGraphic& dest) const;

    virtual void PaintInto(TCanvas& canvas, const TRect& rect) = 0;
    virtual void LoadFromStream(TStream& stream) = 0;
    virtual void SaveToStream(TStream& stream) = 0;

    // Reads the file (EFOpenError when it cannot be opened or is no regular
    // file; EFileStreamError when it changed while it was read).
    virtual void LoadFile(const std::string& path);
    // Writes the file atomically: a temporary file renamed into place, so a
    // failure leaves no partial file and the previous file intact.
    virtual void SaveFile(const std::string& path);

    // Both empty, or the same class and the same bytes when written out.
    virtual bool SameContent(TGraphic& other);

    void NotifyChange();
    bool Modified = false;
    std::function<void()> OnChange;
    TProgressEvent OnProgress;
    bool PaletteModified = false;

    // How the file says the picture is to be shown, as its reader found it
    // (picture/metadata.h): the EXIF orientation, 1 (as stored) to 8, and
    // the embedded ICC colour profile, empty when none. Loading sets them;
    // copies of the picture do not carry them.
    int Orientation = 1;
    std::vector<uint8_t> IccProfile;

protected:
    virtual bool GetTransparent() const { return transparent_; }
    virtual void DoSetTransparent(bool value);
    void Progress(TProgressStage stage, int percent, const std::string& msg)
    {
        if (OnProgress) OnProgress(*this, stage, percent, msg);
    }
    bool transparent_ = false;
};
