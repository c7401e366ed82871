// The PNG picture: an ordered list of chunk objects, written from a bitmap
// and read from a file, painted with its transparency.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/hugebuffer.h"

#include "base/exceptions.h"
#include "picture/bitmap.h"
#include "picture/graphic.h"

// Every PNG failure has its own class; all derive from Exception directly.
MINIARO_EXCEPTION(EPngError, Exception);
MINIARO_EXCEPTION(EPngUnexpectedEnd, Exception);
MINIARO_EXCEPTION(EPngInvalidCRC, Exception);
MINIARO_EXCEPTION(EPngInvalidIHDR, Exception);
MINIARO_EXCEPTION(EPNGMissingMultipleIDAT, Exception);
MINIARO_EXCEPTION(EPNGZLIBError, Exception);
MINIARO_EXCEPTION(EPNGInvalidPalette, Exception);
MINIARO_EXCEPTION(EPNGInvalidFileHeader, Exception);
MINIARO_EXCEPTION(EPNGIHDRNotFirst, Exception);
MINIARO_EXCEPTION(EPNGNotExists, Exception);
MINIARO_EXCEPTION(EPNGSizeExceeds, Exception);
MINIARO_EXCEPTION(EPNGUnknownPalEntry, Exception);
MINIARO_EXCEPTION(EPNGUnknownCriticalChunk, Exception);
MINIARO_EXCEPTION(EPNGUnknownCompression, Exception);
MINIARO_EXCEPTION(EPNGUnknownInterlace, Exception);
MINIARO_EXCEPTION(EPNGNoImageData, Exception);
MINIARO_EXCEPTION(EPNGCouldNotLoadResource, Exception);
MINIARO_EXCEPTION(EPNGCannotChangeTransparent, Exception);
MINIARO_EXCEPTION(EPNGHeaderNotPresent, Exception);
MINIARO_EXCEPTION(EPNGOutMemory, Exception);

namespace pngmsg {
inline constexpr const char* InvalidFileHeader =
    "The file being readed is not a valid \"Portable Network Graphics\" image because it contains an invalid "
    "header. This file may be corruped, try obtaining it again.";
inline constexpr const char* UnexpectedEnd =
    "This \"Portable Network Graphics\" image is invalid because the decoder found an unexpected end of the file.";
inline constexpr const char* IHDRNotFirst =
    "This \"Portable Network Graphics\" image is not supported or it might be invalid.\n"
    "(IHDR chunk is not the first)";
inline constexpr const char* UnknownCriticalChunk =
    "This \"Portable Network Graphics\" image contains an unknown critical part which could not be decoded.";
inline constexpr const char* NoImageData = "This \"Portable Network Graphics\" image contains no data.";
inline constexpr const char* InvalidCRC =
    "This \"Portable Network Graphics\" image is not valid because it contains invalid pieces of data (crc error)";
inline constexpr const char* InvalidIHDR =
    "The \"Portable Network Graphics\" image could not be loaded because one of its main piece of data (ihdr) "
    "might be corrupted";
inline constexpr const char* SizeExceeds =
    "This \"Portable Network Graphics\" image is not supported because either it's width or height exceeds the "
    "maximum size, which is 65535 pixels length.";
inline constexpr const char* UnknownCompression =
    "This \"Portable Network Graphics\" image is encoded with an unknown compression scheme which could not be "
    "decoded.";
inline constexpr const char* UnknownInterlace =
    "This \"Portable Network Graphics\" image uses an unknown interlace scheme which could not be decoded.";
inline constexpr const char* InvalidPalette = "The \"Portable Network Graphics\" image contains an invalid palette.";
inline constexpr const char* MissingMultipleIDAT =
    "This \"Portable Network Graphics\" image is invalid because it has missing image parts.";
inline constexpr const char* ZLIBError =
    "Could not decompress the image because it contains invalid compressed data.\n Description: ";
inline constexpr const char* UnknownPalEntry = "There is no such palette entry.";
inline constexpr const char* OutMemory =
    "Some operation could not be performed because the system is out of resources. Close some windows and try "
    "again.";
inline constexpr const char* CannotChangeTransparent =
    "Setting bit transparency color is not allowed for png images containing alpha value for each pixel "
    "(COLOR_RGBALPHA and COLOR_GRAYSCALEALPHA)";
inline constexpr const char* CannotAssignChunk = "The chunks must be compatible to be assigned.";
inline constexpr const char* CannotAddInvalid =
    "It's not allowed to add a new chunk because the current image is invalid.";
}  // namespace pngmsg

enum : uint8_t { COLOR_GRAYSCALE = 0, COLOR_RGB = 2, COLOR_PALETTE = 3, COLOR_GRAYSCALEALPHA = 4, COLOR_RGBALPHA = 6 };

// Row filter types and the set the encoder may choose from (bit n = type n).
enum TFilter : uint8_t { pfNone = 0, pfSub = 1, pfUp = 2, pfAverage = 3, pfPaeth = 4 };
using TFilters = uint8_t;
inline constexpr TFilters FilterSet(TFilter f)
{
    return TFilters(1u << f);
}

enum class TPNGTransparency { None, SingleColor, PerPixel };

class TPNGObject;
class TChunk;


// ------------------------------------------------------------------ chunks
// A chunk: its 4-character name, its data and the picture that owns it.
class TChunk {
public:
    TChunk(TPNGObject& owner, const std::string& name) : owner_(&owner), name_(name) { }
    virtual ~TChunk() = default;

    const std::string& Name() const { return name_; }
    TPNGObject& Owner() const { return *owner_; }
    std::vector<uint8_t>& Data() { return data_; }
    const std::vector<uint8_t>& Data() const { return data_; }

    // Copies from a chunk of the same class; EPngError otherwise.
    virtual void Assign(const TChunk& source);
    // A new chunk of the same class, name and contents for another owner.
    virtual std::unique_ptr<TChunk> Clone(TPNGObject& owner) const { return CloneAs(*this, owner); }
    // Reads the data (size bytes) and the CRC that follows; false when the
    // data is not there (the load then ends without an error).
    virtual bool LoadFromStream(class TStream& stream, uint32_t size);
    // Writes the whole chunk: length, name, data, CRC.
    virtual void SaveToStream(TStream& stream);

protected:
    // Every Clone: a copy of the whole chunk, the fields of its class
    // included, given to the new owner.
    template <typename T> static std::unique_ptr<TChunk> CloneAs(const T& chunk, TPNGObject& owner)
    {
        std::unique_ptr<TChunk> c = std::make_unique<T>(chunk);
        c->owner_ = &owner;
        return c;
    }
    // Reads size data bytes and checks the CRC.
    bool ReadCheckedData(TStream& stream, uint32_t size);
    void WriteChunk(TStream& stream, const uint8_t* data, size_t size) const;
    bool SameClass(const TChunk& other) const;
    TPNGObject* owner_;
    std::string name_;
    std::vector<uint8_t> data_;
};

using TChunkFactory = std::unique_ptr<TChunk> (*)(TPNGObject& owner, const std::string& name);

// The registered chunk classes: the class for a name (exact match).
void RegisterChunk(const std::string& name, TChunkFactory factory);
// The chunk classes of this program, in their order (idempotent).
void RegisterPNGChunks();
// nullptr when nobody registered the name.
TChunkFactory FindChunkClass(const std::string& name);

// Header chunk: the image description and the decoded image.
class TChunkIHDR : public TChunk {
public:
    using TChunk::TChunk;
    void Assign(const TChunk& source) override;
    std::unique_ptr<TChunk> Clone(TPNGObject& owner) const override { return CloneAs(*this, owner); }
    bool LoadFromStream(TStream& stream, uint32_t size) override;
    void SaveToStream(TStream& stream) override;

    uint32_t Width = 0, Height = 0;
    uint8_t BitDepth = 0, ColorType = 0, CompressionMethod = 0, FilterMethod = 0, InterlaceMethod = 0;

    // The decoded image, rows bottom-up, each padded to 4 bytes: 24 bits
    // (B, G, R) for the colour types 2 and 6, else indices of StoreBits.
    uint32_t StoreBits = 0;
    size_t Stride = 0;
    THugeBytes ImageData;
    THugeBytes AlphaData;  // one byte per pixel, top-down (types 4 and 6)
    std::vector<uint8_t> TransparentMask;  // one byte per pixel, top-down: 1 = the tRNS colour (types 0 and 2)
    std::array<TRGBQuad, 256> ColorTable {};  // PLTE colours or the grey palette
    int PaletteCount = 0;  // entries of ColorTable in use

    // Forms the storage for the current fields, zeroed unless the caller
    // writes every byte itself; EOutOfResources above the pixel budget.
    void PrepareImageData(bool zeroed = true);
    uint8_t* StoredRow(uint32_t y) { return ImageData.data() + size_t(Height - 1 - y) * Stride; }
    const uint8_t* StoredRow(uint32_t y) const { return ImageData.data() + size_t(Height - 1 - y) * Stride; }
    // The storage depth for a colour type and bit depth (0: no such image).
    static uint32_t StorageBits(uint8_t colorType, uint8_t bitDepth);
};

class TChunkPLTE : public TChunk {
public:
    using TChunk::TChunk;
    std::unique_ptr<TChunk> Clone(TPNGObject& owner) const override { return CloneAs(*this, owner); }
    bool LoadFromStream(TStream& stream, uint32_t size) override;
    void SaveToStream(TStream& stream) override;
};

class TChunktRNS : public TChunk {
public:
    using TChunk::TChunk;
    void Assign(const TChunk& source) override;
    std::unique_ptr<TChunk> Clone(TPNGObject& owner) const override { return CloneAs(*this, owner); }
    bool LoadFromStream(TStream& stream, uint32_t size) override;
    void SaveToStream(TStream& stream) override;
    // Sets the chunk to a single transparent colour (R, G, B bytes of c).
    void SetTransparentColor(TColor c);

    std::array<uint8_t, 256> PaletteValues {};
    int DataSize = 0;  // bytes written / read
    bool BitTransparency = false;  // a single colour
};

class TChunkIDAT : public TChunk {
public:
    using TChunk::TChunk;
    std::unique_ptr<TChunk> Clone(TPNGObject& owner) const override { return CloneAs(*this, owner); }
    bool LoadFromStream(TStream& stream, uint32_t size) override;
    void SaveToStream(TStream& stream) override;
};

class TChunkIEND : public TChunk {
public:
    using TChunk::TChunk;
    std::unique_ptr<TChunk> Clone(TPNGObject& owner) const override { return CloneAs(*this, owner); }
};

class TChunkgAMA : public TChunk {
public:
    using TChunk::TChunk;
    std::unique_ptr<TChunk> Clone(TPNGObject& owner) const override { return CloneAs(*this, owner); }
    bool LoadFromStream(TStream& stream, uint32_t size) override;
    uint32_t Gamma() const;
};

class TChunkpHYs : public TChunk {
public:
    using TChunk::TChunk;
    std::unique_ptr<TChunk> Clone(TPNGObject& owner) const override { return CloneAs(*this, owner); }
    bool LoadFromStream(TStream& stream, uint32_t size) override;
    uint32_t PPUnitX = 0, PPUnitY = 0;
    uint8_t UnitType = 0;
};

class TChunktIME : public TChunk {
public:
    using TChunk::TChunk;
    std::unique_ptr<TChunk> Clone(TPNGObject& owner) const override { return CloneAs(*this, owner); }
    bool LoadFromStream(TStream& stream, uint32_t size) override;
    uint16_t Year = 0;
    uint8_t Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
};

class TChunktEXt : public TChunk {
public:
    using TChunk::TChunk;
    std::unique_ptr<TChunk> Clone(TPNGObject& owner) const override { return CloneAs(*this, owner); }
    bool LoadFromStream(TStream& stream, uint32_t size) override;
    std::string Keyword, Text;
};

class TChunkzTXt : public TChunktEXt {
public:
    using TChunktEXt::TChunktEXt;
    std::unique_ptr<TChunk> Clone(TPNGObject& owner) const override { return CloneAs(*this, owner); }
    bool LoadFromStream(TStream& stream, uint32_t size) override;
};

using TPNGList = std::vector<std::unique_ptr<TChunk>>;

// ------------------------------------------------------------- the picture
class TPNGObject : public TGraphic {
    MINIARO_GRAPHIC_CLASS()
public:
    TPNGObject();
    ~TPNGObject() override;

    int Width() const override;
    int Height() const override;
    void SetWidth(int) override { }
    void SetHeight(int) override { }
    bool Empty() const override { return Chunks.empty(); }

    void CopyPicture(const TGraphic* source) override;
    bool CopyTo(TGraphic& dest) const override;
    void PaintInto(TCanvas& canvas, const TRect& rect) override;
    void LoadFromStream(TStream& stream) override;
    void SaveToStream(TStream& stream) override;

    // The single transparent colour (see TransparencyMode); black without one.
    TColor TransparentColor() const;
    void SetTransparentColor(TColor value);
    TPNGTransparency TransparencyMode() const;

    TChunkIHDR* Header() const;
    TChunktRNS* TransparencyChunk() const;
    template <typename T> T* FindChunk() const
    {
        for (auto& c : Chunks)
            if (auto* p = dynamic_cast<T*>(c.get())) return p;
        return nullptr;
    }

    TPNGList Chunks;
    TFilters RowFilters = FilterSet(pfSub);
    int CompressionLevel = 7;
    uint8_t Interlacing = 0;
    int MaximumIdatSize = 65535;
    std::array<uint8_t, 256> GammaTable {};  // reading
    std::array<uint8_t, 256> InverseGamma {};  // writing

    // Internal to the chunk classes.
    void ResetGamma();
    void SetGamma(uint32_t value);
    bool GammaIsIdentity() const { return gammaIdentity_; }
    bool ImageRead = false;  // the image data has been decoded

    // Gives the decoded pixels to target as a 24-bit bitmap, without a copy,
    // where that is exactly what painting the picture onto a new white
    // bitmap of its size gives: 24-bit storage that is opaque, or has an
    // alpha channel (blended over white in place). The picture keeps its
    // chunks but no pixels afterwards. False, with nothing changed, for
    // every other picture.
    bool MoveImageOnWhite(TBitmap& target);

protected:
    bool GetTransparent() const override { return TransparencyMode() != TPNGTransparency::None; }

private:
    void AssignBitmap(const TBitmap& bitmap);
    void ClearChunks();
    bool gammaIdentity_ = true;
};

// The readers' own PNG class: a bitmap that reads PNG files through TPNGObject.
class TPNGGraphic : public TBitmap {
    MINIARO_GRAPHIC_CLASS()
public:
    void LoadFromStream(TStream& stream) override;
};

struct TFormatDescriptor;
// The PNG picture's format and the readers' list entry (picture/format.h).
extern const TFormatDescriptor kPNGObjectFormat;
extern const TFormatDescriptor kPNGGraphicFormat;
