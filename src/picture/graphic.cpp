/*
 * Base behaviour shared by every picture class: mapping system colour values to RGB, the root
 * class descriptor, copying through the source's CopyTo, loading and saving files through streams,
 * comparing content by written bytes, and change notification. The transparency setter calls
 * NotifyChange only when the value actually changes.
 */
#include "picture/graphic.h"

#include "base/exceptions.h"
#include "base/streams.h"

namespace {
// The classic 3-D system colours, by index (COLOR_SCROLLBAR = 0 ...).
constexpr uint32_t kSystemColors[] = {0xC8C8C8, 0x000000, 0x99B4D1, 0xDBCDBF, 0xF0F0F0, 0xFFFFFF, 0x646464, 0x000000,
                                      0x000000, 0x000000, 0xB4B4B4, 0xFCF7F4, 0xABABAB, 0xD77800, 0xFFFFFF, 0xF0F0F0,
                                      0xA0A0A0, 0x6D6D6D, 0x000000, 0x000000, 0xFFFFFF, 0x696969, 0xE3E3E3, 0x000000,
                                      0xE1FFFF, 0xFFFFFF, 0xCC6600, 0xEAD1B9, 0xF2E4D7, 0xD77800, 0xF0F0F0};
}  // namespace

TColor ResolveColor(TColor c)
{
    if (c >= 0) return c;
    // The low byte indexes the table, so 0x8000000F picks entry 15; an index past the table's 31
    // entries gives black.
    uint32_t index = uint32_t(c) & 0xFF;
    if (index < sizeof kSystemColors / sizeof kSystemColors[0]) return TColor(kSystemColors[index]);
    return clBlack;
}

const TGraphicClass& TGraphic::StaticClass()
{
    static const TGraphicClass c {"TGraphic", nullptr, nullptr};
    return c;
}

void TGraphic::CopyPicture(const TGraphic* source)
{
    // A null source and a CopyTo that returns false both end in EConvertError, with "nil" naming a
    // null source.
    if (source && source->CopyTo(*this)) return;
    throw EConvertError(Format(msg::CannotAssign, source ? source->ClassName() : "nil", ClassName()));
}

bool TGraphic::CopyTo(TGraphic&) const
{
    return false;
}

void TGraphic::LoadFile(const std::string& path)
{
    TFileStream stream(path, TFileStream::fmOpenRead);
    LoadFromStream(stream);
    // A file still being written (a download) reads as a picture cut short
    // or mixed; refuse it rather than make a thumbnail of it.
    stream.CheckUnchanged();
}

void TGraphic::SaveFile(const std::string& path)
{
    TAtomicFileStream stream(path);
    SaveToStream(stream);
    // Commit runs only after SaveToStream returns, so a throw leaves the target file untouched.
    stream.Commit();
}

bool TGraphic::SameContent(TGraphic& other)
{
    if (Empty() && other.Empty()) return true;
    // Different classes never match, even when their pixels are equal.
    if (&ClassType() != &other.ClassType()) return false;
    TMemoryStream a, b;
    SaveToStream(a);
    other.SaveToStream(b);
    return a.Data() == b.Data();
}

void TGraphic::NotifyChange()
{
    Modified = true;
    if (OnChange) OnChange();
}

void TGraphic::DoSetTransparent(bool value)
{
    if (value != transparent_) {
        transparent_ = value;
        NotifyChange();
    }
}
