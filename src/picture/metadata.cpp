#include "picture/metadata.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/byteorder.h"

std::function<TCmykRowConverter(const std::vector<uint8_t>& icc)> CmykProfileConverter;

int ExifOrientation(const uint8_t* tiff, size_t size)
{
    if (!tiff || size < 8) return 1;
    bool be;
    if (tiff[0] == 'I' && tiff[1] == 'I')
        be = false;
    else if (tiff[0] == 'M' && tiff[1] == 'M')
        be = true;
    else
        return 1;
    if (LoadU16(tiff + 2, be) != 42) return 1;
    // Only IFD0 is read, so no chain of directories can loop.
    const uint64_t ifd = LoadU32(tiff + 4, be);
    if (ifd > size || size - ifd < 2) return 1;
    const uint32_t count = LoadU16(tiff + ifd, be);
    const uint64_t entries = std::min<uint64_t>(count, (size - ifd - 2) / 12);
    for (uint64_t i = 0; i < entries; ++i) {
        const uint8_t* e = tiff + ifd + 2 + i * 12;
        if (LoadU16(e, be) != 274) continue;
        const uint16_t type = LoadU16(e + 2, be);
        if (LoadU32(e + 4, be) != 1) return 1;
        // A SHORT by the standard; a LONG is read as well.
        uint32_t v;
        if (type == 3)
            v = LoadU16(e + 8, be);
        else if (type == 4)
            v = LoadU32(e + 8, be);
        else
            return 1;
        return v >= 1 && v <= 8 ? int(v) : 1;
    }
    return 1;
}

size_t IccProfileSize(const uint8_t* data, size_t size)
{
    if (!data || size < kIccHeaderBytes) return 0;
    const uint32_t declared = LoadU32BE(data);
    if (declared < kIccHeaderBytes || declared > size || declared > kMaxIccProfileBytes) return 0;
    if (std::memcmp(data + 36, "acsp", 4) != 0) return 0;
    const uint32_t tags = LoadU32BE(data + 128);
    if (tags == 0 || tags > (declared - kIccHeaderBytes) / 12) return 0;
    for (uint32_t i = 0; i < tags; ++i) {
        const uint8_t* t = data + kIccHeaderBytes + size_t(i) * 12;
        const uint64_t offset = LoadU32BE(t + 4), length = LoadU32BE(t + 8);
        if (offset < kIccHeaderBytes || offset + length > declared) return 0;
    }
    return declared;
}

void ReadJpegMetadata(const uint8_t* data, size_t size, int& orientation, std::vector<uint8_t>& iccProfile)
{
    orientation = 1;
    iccProfile.clear();
    if (!data || size < 4 || data[0] != 0xFF || data[1] != 0xD8) return;

    // The profile's pieces: where each lies in the file, by sequence number
    // (1 to count). All pieces must give the same count.
    struct TPiece {
        size_t Offset = 0, Length = 0;
        bool Seen = false;
    };
    std::array<TPiece, 256> pieces {};
    int pieceCount = 0;  // 0: none seen yet; -1: inconsistent, dropped
    size_t pieceBytes = 0;
    bool exifSeen = false;

    static constexpr uint8_t kExif[6] = {'E', 'x', 'i', 'f', 0, 0};
    static constexpr uint8_t kIcc[12] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
    size_t pos = 2;
    while (pos + 4 <= size) {
        if (data[pos] != 0xFF) break;  // not a marker: the header is damaged
        const uint8_t marker = data[pos + 1];
        if (marker == 0xFF) {  // fill byte
            ++pos;
            continue;
        }
        if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            pos += 2;
            continue;
        }
        if (marker == 0xDA || marker == 0xD9) break;  // the scan starts: no more metadata
        const size_t length = LoadU16BE(data + pos + 2);
        if (length < 2 || length > size - pos - 2) break;
        const uint8_t* seg = data + pos + 4;
        const size_t segSize = length - 2;
        if (marker == 0xE1 && !exifSeen && segSize >= sizeof kExif && std::memcmp(seg, kExif, sizeof kExif) == 0) {
            // The first EXIF block counts (a second APP1 is XMP or a copy).
            exifSeen = true;
            orientation = ExifOrientation(seg + sizeof kExif, segSize - sizeof kExif);
        } else if (marker == 0xE2 && pieceCount >= 0 && segSize >= sizeof kIcc + 2 &&
                   std::memcmp(seg, kIcc, sizeof kIcc) == 0) {
            const int seq = seg[12], count = seg[13];
            const size_t n = segSize - sizeof kIcc - 2;
            if (count == 0 || seq == 0 || seq > count || (pieceCount && count != pieceCount) || pieces[seq].Seen ||
                pieceBytes + n > kMaxIccProfileBytes) {
                pieceCount = -1;
            } else {
                pieceCount = count;
                pieces[seq] = {size_t(seg + 14 - data), n, true};
                pieceBytes += n;
            }
        }
        pos += 2 + length;
    }
    if (pieceCount <= 0) return;
    for (int i = 1; i <= pieceCount; ++i)
        if (!pieces[i].Seen) return;
    iccProfile.reserve(pieceBytes);
    for (int i = 1; i <= pieceCount; ++i)
        iccProfile.insert(iccProfile.end(), data + pieces[i].Offset, data + pieces[i].Offset + pieces[i].Length);
}

std::vector<uint8_t> PhotoshopIccProfile(const uint8_t* resources, size_t size)
{
    // Each resource: "8BIM", a 16-bit identifier, a Pascal name padded to an
    // even length, a 32-bit data size and the data, padded to even.
    size_t pos = 0;
    while (resources && size - pos >= 12) {
        const uint8_t* r = resources + pos;
        if (std::memcmp(r, "8BIM", 4) != 0) break;
        const uint16_t id = LoadU16BE(r + 4);
        const size_t nameBytes = (size_t(r[6]) + 2) & ~size_t(1);  // length byte and name, even
        if (nameBytes + 4 > size - pos - 6) break;
        const size_t dataAt = pos + 6 + nameBytes + 4;
        const uint64_t length = LoadU32BE(resources + dataAt - 4);
        if (length > size - dataAt) break;
        if (id == 1039) {
            if (length > kMaxIccProfileBytes) break;
            return std::vector<uint8_t>(resources + dataAt, resources + dataAt + length);
        }
        pos = dataAt + size_t(length) + (length & 1);
        if (pos > size) break;
    }
    return {};
}
