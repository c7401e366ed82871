// The interface between the program and a codec module: a shared object
// miniaro-<name>.so (platform/module.h) that wraps one of Debian's image
// libraries (WebP, HEIF/AVIF, JPEG XL, JPEG 2000, SVG, camera RAW), so that
// only a job on such a file maps the library.
//
// The program reads the whole file into memory and asks the module twice:
// ReadHeader for the picture's size and what the file says about showing it
// (nothing is decoded), then Decode, with the thumbnail's size when it is
// known, so that the module can decode less than the whole picture (a
// reduced resolution, an embedded preview, a vector drawn at the size
// wanted). The module writes 24-bit rows into the sink the program gives it;
// alpha is painted over white.
//
// Errors are thrown as this program's exceptions (base/exceptions.h):
// EInvalidGraphic with a message in the style "Cannot load image. ...", and
// EOutOfResources for a picture above the job's budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/exceptions.h"
#include "base/moduleerror.h"

// Raised whenever the table or the types below change.
inline constexpr uint32_t kCodecModuleVersion = 2;

struct TCodecHeader {
    // The size of the picture Decode gives at full size, before Orientation.
    int Width = 0;
    int Height = 0;
    // How to turn the decoded picture (EXIF values 1 to 8), or 0 when the
    // program is to take it from Exif. A module whose library turns the
    // picture itself (HEIF's transform boxes) says 1.
    int Orientation = 0;
    // The file's EXIF block as a TIFF structure ("II*\0" or "MM\0*"), empty
    // when there is none.
    std::vector<uint8_t> Exif;
    // The embedded ICC profile, empty when there is none.
    std::vector<uint8_t> IccProfile;
};

struct TCodecRequest {
    const uint8_t* Data = nullptr;
    size_t Size = 0;
    // The thumbnail's size in the picture's own (unturned) sense, or 0 x 0
    // when the whole picture is wanted. A module may then decode a smaller
    // picture, as long as it is at least twice this size on each side
    // (or the full size, when that is smaller), with the same proportions.
    int TargetWidth = 0;
    int TargetHeight = 0;
};

// Where a module delivers its pixels. Begin fixes the size (raising
// EOutOfResources when it is above the job's budget); then every row
// 0 .. height-1 is written through Row, as B, G, R bytes, top row first.
class TCodecSink {
public:
    virtual void Begin(int width, int height) = 0;
    virtual uint8_t* Row(int y) = 0;
    // What the library may still allocate for itself, in bytes: the modules
    // pass it to the libraries' own limits before they decode.
    virtual uint64_t MemoryLeft() const = 0;
    // How many threads the library may use.
    virtual int Threads() const = 0;
    // After Begin: the byte distance from Row(y) to Row(y + 1) when all rows
    // lie in one block from Row(0) on (a library may then decode straight
    // into them), or 0 when they do not.
    virtual ptrdiff_t Pitch() const { return 0; }

protected:
    ~TCodecSink() = default;
};

// A format's signature is tested in the program (its descriptor's IsA), so
// that recognising a file opens no module.
struct TCodecModuleTable {
    void (*ReadHeader)(const uint8_t* data, size_t size, TCodecHeader& header);
    void (*Decode)(const TCodecRequest& request, TCodecSink& sink);
};

// ---------------------------------------------------------- the boundary
// What actually crosses between the program and the module's shared object
// (base/moduleerror.h says why no exception may): the program's sink as a
// port whose calls never throw, and the module's functions wrapped so that
// they report what they raise in a TModuleError.

class TCodecSinkPort {
public:
    // False, with the reason in error, when the picture cannot be had.
    virtual bool Begin(int width, int height, TModuleError& error) noexcept = 0;
    // Null for a row outside the picture.
    virtual uint8_t* Row(int y) noexcept = 0;
    virtual uint64_t MemoryLeft() const noexcept = 0;
    virtual int Threads() const noexcept = 0;
    virtual ptrdiff_t Pitch() const noexcept = 0;

protected:
    ~TCodecSinkPort() = default;
};

struct TCodecModuleExports {
    bool (*ReadHeader)(const uint8_t* data, size_t size, TCodecHeader& header, TModuleError& error) noexcept;
    bool (*Decode)(const TCodecRequest& request, TCodecSinkPort& sink, TModuleError& error) noexcept;
};

namespace codecmodule {
// The module's view of the program's sink.
class TSinkAdapter final : public TCodecSink {
public:
    explicit TSinkAdapter(TCodecSinkPort& port) : port_(port) { }
    void Begin(int width, int height) override
    {
        TModuleError error;
        if (!port_.Begin(width, height, error)) RaiseModuleError(error);
        height_ = height;
    }
    uint8_t* Row(int y) override
    {
        uint8_t* row = port_.Row(y);
        if (!row) throw EInvalidGraphic("Scan line index out of range");
        return row;
    }
    uint64_t MemoryLeft() const override { return port_.MemoryLeft(); }
    int Threads() const override { return port_.Threads(); }
    ptrdiff_t Pitch() const override { return height_ > 0 ? port_.Pitch() : 0; }

private:
    TCodecSinkPort& port_;
    int height_ = 0;
};

template <const TCodecModuleTable* (*Table)()> struct TExports {
    static bool ReadHeader(const uint8_t* data, size_t size, TCodecHeader& header, TModuleError& error) noexcept
    {
        return CallAcrossModule(error, [&] { Table()->ReadHeader(data, size, header); });
    }
    static bool Decode(const TCodecRequest& request, TCodecSinkPort& port, TModuleError& error) noexcept
    {
        return CallAcrossModule(error, [&] {
            TSinkAdapter sink(port);
            Table()->Decode(request, sink);
        });
    }
};
}  // namespace codecmodule

// The boundary's table of a module's glue: what its shared object exports,
// and what a test or fuzz target that links the glue hands to
// ProvideLinkedModule.
template <const TCodecModuleTable* (*Table)()> const TCodecModuleExports* CodecModuleExports()
{
    static constexpr TCodecModuleExports exports {&codecmodule::TExports<Table>::ReadHeader,
                                                  &codecmodule::TExports<Table>::Decode};
    return &exports;
}

// The entry of a codec module's shared object, the one symbol it exports:
// MINIARO_CODEC_MODULE_ENTRY(WebPModuleTable) in the module's entry.cpp.
#define MINIARO_CODEC_MODULE_ENTRY(tableFunction)                                                                      \
    extern "C" __attribute__((visibility("default"))) const void* miniaro_module_table(uint32_t version)               \
    {                                                                                                                  \
        return version == kCodecModuleVersion ? static_cast<const void*>(CodecModuleExports<&tableFunction>())         \
                                              : nullptr;                                                               \
    }
