// HEIF (HEIC) and AVIF, read by the heif module (modules/heif).
#include <cstring>

#include "picture/formats/codecformats.h"

MINIARO_CODEC_IMAGE_CLASS(THeifImage, "heif", "HEIF")

namespace {
const TFormatRecord kHeifRecords[] = {
    {51, TFormatStage::Registry, "heic", "HEIF images"},
    {52, TFormatStage::Registry, "heif", "HEIF images"},
    {53, TFormatStage::Registry, "avif", "AVIF images"},
    {54, TFormatStage::Registry, "hif", "HEIF images"},
};
// image/heic is an alias of image/heif in the shared MIME database; file
// managers look thumbnailers up by the canonical type.
const char* const kHeifMime[] = {"image/heif", "image/avif"};

// An ISO base media file whose "ftyp" box names a HEIF or AVIF brand, as
// its major brand or among the first compatible ones.
bool IsHeif(TStream& stream)
{
    uint8_t box[64];
    const size_t n = PeekBytes(stream, box, sizeof box);
    if (n < 16 || std::memcmp(box + 4, "ftyp", 4) != 0) return false;
    const uint32_t boxSize = uint32_t(box[0]) << 24 | uint32_t(box[1]) << 16 | uint32_t(box[2]) << 8 | box[3];
    const size_t end = std::min<size_t>(n, boxSize);
    static const char* const brands[] = {"heic", "heix", "heim", "heis", "hevc",
                                         "hevx", "mif1", "msf1", "avif", "avis"};
    for (size_t at = 8; at + 4 <= end; at += 4) {
        if (at == 12) continue;  // the minor version
        for (const char* brand : brands)
            if (std::memcmp(box + at, brand, 4) == 0) return true;
    }
    return false;
}
}  // namespace

// No default Debian desktop thumbnails these: the gdk-pixbuf loaders for
// HEIF and AVIF and heif-thumbnailer are packages of their own that nothing
// in GNOME or Xfce pulls in (Ristretto only suggests them).
const TFormatDescriptor kHeifFormat = {&THeifImage::StaticClass, kHeifRecords, IsHeif, kHeifMime, true, "heif"};
