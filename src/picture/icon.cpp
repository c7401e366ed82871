#include "picture/icon.h"

#include "base/exceptions.h"
#include "base/streams.h"

MINIARO_DEFINE_GRAPHIC_CLASS(TIcon, TGraphic)

void TIcon::LoadFromStream(TStream& stream)
{
    std::vector<uint8_t> bytes = ReadRemaining(stream, size_t(64) << 20);
    if (bytes.size() >= 4 && (bytes[2] | bytes[3] << 8) > 1) throw EInvalidGraphic("Icon image is not valid");
    // Drawing icons is not supported yet: an icon reports itself as not valid
    // rather than producing an empty thumbnail.
    throw EInvalidGraphic("Icon image is not valid");
}

void TIcon::SaveToStream(TStream& stream) { stream.WriteBuffer(data_.data(), data_.size()); }
