/*
 * Reads and writes GIF extension blocks, and keeps the tables that map an extension label or an
 * application identifier to a factory. Loading goes through TGIFExtension::LoadFromStream, which
 * checks the '!' introducer and the label before the subclass's LoadBody. Saving writes the same
 * two bytes and then calls SaveBody. Text and comment bodies are kept as one string per sub-block,
 * and application bodies as raw blocks unless a subclass such as the loop extension parses them.
 * The graphic control extension shares its frame's gce_ and transparent_ fields, and it clears
 * them when it is destroyed.
 */
#include "codecs/gif/gifextension.h"

#include <algorithm>
#include <cstring>

#include "base/byteorder.h"
#include "base/exceptions.h"
#include "codecs/gif/gifframe.h"
#include "codecs/gif/gifimage.h"
#include "codecs/gif/gifio.h"

using gifdetail::ReadExact;
using gifdetail::ReadU8;
using gifdetail::SkipExact;

namespace {
// Sub-blocks up to the zero-length one; the stream's end stops the list.
std::vector<TGIFBlock> ReadBlocks(TStream& s)
{
    std::vector<TGIFBlock> blocks;
    for (;;) {
        uint8_t n;
        if (s.Read(&n, 1) != 1 || n == 0) break;
        TGIFBlock b;
        b.Data.resize(n);
        size_t got = s.Read(b.Data.data(), n);
        // The block is cut to the bytes actually received, so a block cut short by the stream's
        // end keeps its partial data, and the loop then stops instead of throwing.
        b.Data.resize(got);
        blocks.push_back(std::move(b));
        if (got < n) break;
    }
    return blocks;
}

// Splits data into sub-blocks of at most 255 bytes, each preceded by its length; for example, 600
// bytes become 255, 255 and 90. It writes no terminator, so callers append the zero byte, and
// empty input writes nothing.
void WriteBlocks(TStream& s, const uint8_t* data, size_t size)
{
    while (size > 0) {
        size_t n = std::min<size_t>(size, 255);
        s.WriteU8(uint8_t(n));
        s.WriteBuffer(data, n);
        data += n;
        size -= n;
    }
}

TGIFLines ReadLines(TStream& s)
{
    TGIFLines lines;
    for (TGIFBlock& b : ReadBlocks(s)) {
        // Each sub-block becomes one line, cut at its first zero byte; any bytes after that zero
        // are dropped.
        auto zero = std::find(b.Data.begin(), b.Data.end(), uint8_t(0));
        lines.emplace_back(b.Data.begin(), zero);
    }
    return lines;
}

void WriteLines(TStream& s, const TGIFLines& lines)
{
    // Each line is written as its own run of sub-blocks, so a line longer than 255 bytes comes
    // back from ReadLines as several lines, and an empty line writes nothing and is gone on
    // reload.
    for (const std::string& line : lines) WriteBlocks(s, reinterpret_cast<const uint8_t*>(line.data()), line.size());
    s.WriteU8(0);
}

// ----------------------------------------------------- extension registry
struct ExtensionClass {
    uint8_t Label;
    TGIFExtensionFactory Factory;
};
struct AppExtensionClass {
    std::string Identifier;
    TGIFExtensionFactory Factory;
};

std::vector<ExtensionClass>& ExtensionList()
{
    // Built once, on first use, with the four built-in labels. RegisterExtension appends to it,
    // and lookups scan from the back, so a later entry with the same label hides a built-in one.
    static std::vector<ExtensionClass> list = [] {
        std::vector<ExtensionClass> l;
        l.push_back({0x01, [](TGIFSubImage* f) { return std::make_unique<TGIFTextExtension>(f); }});
        l.push_back({0xF9, [](TGIFSubImage* f) { return std::make_unique<TGIFGraphicControlExtension>(f); }});
        l.push_back({0xFE, [](TGIFSubImage* f) { return std::make_unique<TGIFCommentExtension>(f); }});
        l.push_back({0xFF, [](TGIFSubImage* f) { return std::make_unique<TGIFApplicationExtension>(f); }});
        return l;
    }();
    return list;
}

std::vector<AppExtensionClass>& AppExtensionList()
{
    static std::vector<AppExtensionClass> list = [] {
        std::vector<AppExtensionClass> l;
        // Both identifiers below share the loop extension class.
        auto loop = [](TGIFSubImage* f) -> std::unique_ptr<TGIFExtension> {
            return std::make_unique<TGIFAppExtNSLoop>(f);
        };
        l.push_back({"NETSCAPE2.0", loop});
        l.push_back({"ANIMEXTS1.0", loop});
        return l;
    }();
    return list;
}
}  // namespace

namespace gifdetail {
const TGIFExtensionFactory* FindExtension(uint8_t label)
{
    auto& list = ExtensionList();
    // The scan runs newest first. The returned pointer points into the vector, and a later
    // registration may reallocate it, so use the pointer before registering again.
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        if (it->Label == label) return &it->Factory;
    return nullptr;
}

const TGIFExtensionFactory* FindAppExtension(const std::string& id)
{
    auto& list = AppExtensionList();
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        if (it->Identifier == id) return &it->Factory;
    return nullptr;
}

std::unique_ptr<TGIFExtension> MakeUnknownApp(TGIFSubImage* f)
{
    return std::make_unique<TGIFUnknownAppExtension>(f);
}
}  // namespace gifdetail

void RegisterExtension(uint8_t label, TGIFExtensionFactory factory)
{
    ExtensionList().push_back({label, std::move(factory)});
}

void RegisterAppExtension(const std::string& identifier, TGIFExtensionFactory factory)
{
    AppExtensionList().push_back({identifier, std::move(factory)});
}

// ================================================================== items

void TGIFItem::Warning(TGIFSeverity severity, const std::string& message) const
{
    // Items with no owning image drop their warnings.
    if (image_) image_->Warning(severity, message);
}

// A null sub-image gives a null image, so warnings from such an extension are dropped.
TGIFExtension::TGIFExtension(TGIFSubImage* subImage)
    : TGIFItem(subImage ? subImage->Image() : nullptr), subImage_(subImage)
{ }

void TGIFExtension::LoadFromStream(TStream& stream)
{
    uint8_t head[2];
    ReadExact(stream, head, 2);
    if (head[0] != '!') throw GIFException("Invalid extension introducer");
    // The frame rewinds to the introducer before calling this, so this check catches a factory
    // whose class does not match the label the frame read.
    if (head[1] != Label()) throw GIFException("Internal error: Extension Instance does not match Extension Label");
    LoadBody(stream);
}

void TGIFExtension::SaveToStream(TStream& stream)
{
    stream.WriteU8('!');
    stream.WriteU8(Label());
    SaveBody(stream);
}

TGIFGraphicControlExtension::TGIFGraphicControlExtension(TGIFSubImage* subImage) : TGIFExtension(subImage) { }

TGIFGraphicControlExtension::~TGIFGraphicControlExtension()
{
    // Only the frame's active control extension clears the frame's state; a second control
    // extension on the same frame does not own gce_.
    if (subImage_ && subImage_->gce_ == this) {
        subImage_->gce_ = nullptr;
        subImage_->transparent_ = false;
    }
}

void TGIFGraphicControlExtension::SetTransparent(bool value)
{
    // Bit 0 of the packed byte is the transparency flag. Only turning it on is passed to the
    // frame.
    packed_ = uint8_t(value ? packed_ | 1 : packed_ & ~1);
    if (subImage_ && value) subImage_->transparent_ = true;
}

void TGIFGraphicControlExtension::SetTransparentColorIndex(int value)
{
    transparentIndex_ = uint8_t(value);
}

void TGIFGraphicControlExtension::LoadBody(TStream& stream)
{
    // The buffer is zeroed, so a short read leaves the missing fields at 0 with a warning rather
    // than an exception. The bytes are block size, packed, delay (little-endian, so 0x0A 0x00
    // gives 10), transparent index and terminator.
    uint8_t b[6] = {};
    if (stream.Read(b, 6) != 6) Warning(gsWarning, "Premature end of data");
    blockSize_ = b[0];
    packed_ = b[1];
    delay_ = LoadU16LE(b + 2);
    transparentIndex_ = b[4];
    terminator_ = b[5];
}

void TGIFGraphicControlExtension::SaveBody(TStream& stream)
{
    // The block size and terminator are written back as they were read, not recomputed.
    uint8_t b[6] = {blockSize_, packed_, uint8_t(delay_), uint8_t(delay_ >> 8), transparentIndex_, terminator_};
    stream.WriteBuffer(b, 6);
}

void TGIFTextExtension::LoadBody(TStream& stream)
{
    // The 13-byte header is kept as raw bytes; its text follows as lines.
    ReadExact(stream, Header.data(), Header.size());
    Text = ReadLines(stream);
}

void TGIFTextExtension::SaveBody(TStream& stream)
{
    stream.WriteBuffer(Header.data(), Header.size());
    WriteLines(stream, Text);
}

void TGIFCommentExtension::LoadBody(TStream& stream)
{
    Comment = ReadLines(stream);
}
void TGIFCommentExtension::SaveBody(TStream& stream)
{
    WriteLines(stream, Comment);
}

void TGIFApplicationExtension::LoadBody(TStream& stream)
{
    // With size 10, the identifier is skipped and left zeroed. A size under 11 is refused. A
    // larger size reads 11 bytes and skips the rest, so size 14 skips 3. SaveBody always writes
    // 11.
    uint8_t size = ReadU8(stream);
    if (size == 10) {
        Identifier.fill(0);
        SkipExact(stream, 10);
    } else {
        if (size < 11) throw GIFException("Unsupported Application Extension block size");
        ReadExact(stream, Identifier.data(), 11);
        SkipExact(stream, size - 11);
    }
    LoadData(stream);
}

void TGIFApplicationExtension::SaveBody(TStream& stream)
{
    stream.WriteU8(11);
    stream.WriteBuffer(Identifier.data(), 11);
    SaveData(stream);
}

void TGIFApplicationExtension::LoadData(TStream& stream)
{
    Blocks = ReadBlocks(stream);
}

void TGIFApplicationExtension::SaveData(TStream& stream)
{
    for (const TGIFBlock& b : Blocks) WriteBlocks(stream, b.Data.data(), b.Data.size());
    stream.WriteU8(0);
}

TGIFAppExtNSLoop::TGIFAppExtNSLoop(TGIFSubImage* subImage) : TGIFApplicationExtension(subImage)
{
    std::memcpy(Identifier.data(), "NETSCAPE2.0", 11);
}

void TGIFAppExtNSLoop::LoadData(TStream& stream)
{
    for (;;) {
        uint8_t n;
        if (stream.Read(&n, 1) != 1 || n == 0) break;
        uint8_t b[255];
        ReadExact(stream, b, n);
        // The low three bits of a sub-block's first byte select its kind: 1 is the loop count and
        // 2 is the buffer size; other kinds are ignored. The length checks ensure the field bytes
        // were actually read.
        switch (b[0] & 7) {
        case 1:
            if (n < 3) throw GIFException("Invalid GIF data");
            Loops = LoadU16LE(b + 1);
            break;
        case 2:
            if (n < 5) throw GIFException("Invalid GIF data");
            BufferSize = LoadU32LE(b + 1);
            break;
        default: break;
        }
    }
}

void TGIFAppExtNSLoop::SaveData(TStream& stream)
{
    // The loop sub-block is always written, so Loops 5 gives 03 01 05 00. The buffer-size
    // sub-block is written only when it is nonzero.
    uint8_t loop[4] = {3, 1, uint8_t(Loops), uint8_t(Loops >> 8)};
    stream.WriteBuffer(loop, 4);
    if (BufferSize) {
        uint8_t buf[6] = {
            5, 2, uint8_t(BufferSize), uint8_t(BufferSize >> 8), uint8_t(BufferSize >> 16), uint8_t(BufferSize >> 24)};
        stream.WriteBuffer(buf, 6);
    }
    stream.WriteU8(0);
}
