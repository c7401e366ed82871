// The parts of a GIF file besides the colour tables: the item every block
// derives from, the extensions (graphic control, text, comment, application
// and the loop count), and the registry of extension classes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/streams.h"

class TGIFImage;
class TGIFSubImage;

enum TGIFSeverity { gsInfo, gsWarning, gsError };

class TGIFItem {
public:
    explicit TGIFItem(TGIFImage* image) : image_(image) { }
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
    std::array<uint8_t, 13> Header {};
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
    std::array<uint8_t, 11> Identifier {};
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

namespace gifdetail {
// The factory registered last for a label, or nullptr.
const TGIFExtensionFactory* FindExtension(uint8_t label);
// The factory registered last for an application identifier, or nullptr.
const TGIFExtensionFactory* FindAppExtension(const std::string& id);
// Application extensions without a class of their own.
std::unique_ptr<TGIFExtension> MakeUnknownApp(TGIFSubImage* f);
}  // namespace gifdetail
