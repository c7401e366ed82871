// A picture whose format a codec module reads (picture/codecmodule.h): WebP,
// HEIF and AVIF, JPEG XL, JPEG 2000, SVG, camera RAW. Loading keeps the
// file's bytes and reads its header through the module; the pixels are
// decoded when the picture is first drawn or handed over (DecodeInto), at
// the reduced size SetTarget allows.
//
// Each format is a class of its own (its records and content test live in
// picture/formats/<format>.cpp) that names its module and its format.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/hugebuffer.h"
#include "picture/bitmap.h"
#include "picture/codecmodule.h"
#include "picture/graphic.h"

struct TCodecFormat {
    const char* Module;  // miniaro-<Module>.so
    const char* Name;  // in messages: "Cannot load the <module> module ... for <Name> files"
};

class TCodecImage : public TGraphic {
    MINIARO_GRAPHIC_CLASS()
public:
    TCodecImage();
    explicit TCodecImage(const TCodecFormat& format);
    ~TCodecImage() override;

    // The size of the picture as decoded at full size, before it is turned.
    int Width() const override { return header_.Width; }
    int Height() const override { return header_.Height; }
    void SetWidth(int value) override;
    void SetHeight(int value) override;
    bool Empty() const override { return header_.Width <= 0 || header_.Height <= 0; }

    void PaintInto(TCanvas& canvas, const TRect& rect) override;
    void LoadFromStream(TStream& stream) override;
    // The formats are read only.
    void SaveToStream(TStream& stream) override;

    // The thumbnail's size in the picture's own sense (before turning): the
    // module may then decode at a reduced size of at least twice this.
    void SetTarget(int width, int height);
    // Decodes into bitmap (24 bits; its previous content is replaced).
    void DecodeInto(TBitmap& bitmap);

    const TCodecFormat& CodecFormat() const { return *format_; }

private:
    const TCodecModuleExports& Module() const;
    const TBitmap& Decoded();

    const TCodecFormat* format_;
    std::vector<uint8_t, THugePageAllocator<uint8_t>> data_;
    TCodecHeader header_;
    int targetWidth_ = 0, targetHeight_ = 0;
    std::unique_ptr<TBitmap> decoded_;
};

// The program's share of a codec format's class: its name, module and
// constructor. In the format's .cpp:
//     MINIARO_CODEC_IMAGE_CLASS(TWebPImage, "webp", "WebP")
#define MINIARO_CODEC_IMAGE_CLASS(Cls, module, name)                                                                   \
    namespace {                                                                                                        \
    constexpr TCodecFormat k##Cls##Codec {module, name};                                                               \
    }                                                                                                                  \
    Cls::Cls() : TCodecImage(k##Cls##Codec) { }                                                                        \
    MINIARO_DEFINE_GRAPHIC_CLASS(Cls, TCodecImage)

// In the format's header.
#define MINIARO_DECLARE_CODEC_IMAGE(Cls)                                                                               \
    class Cls : public TCodecImage {                                                                                   \
        MINIARO_GRAPHIC_CLASS()                                                                                        \
    public:                                                                                                            \
        Cls();                                                                                                         \
    }
