// What a photo's file says about showing it, beyond its pixels: the EXIF
// orientation and the embedded ICC colour profile. The readers find the
// bytes in their own containers and hand them to these parsers, which take
// every byte as hostile: nothing is read outside the buffer given, nothing is
// allocated beyond the bounds below, and damaged data gives "nothing found"
// (orientation 1, no profile), never an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

// The largest ICC profile we keep: real profiles are a few hundred bytes
// (matrix RGB) to about two megabytes (printer CMYK tables).
inline constexpr size_t kMaxIccProfileBytes = size_t(4) << 20;

// The smallest size of a profile: its 128-byte header and the tag count.
inline constexpr size_t kIccHeaderBytes = 132;

// The orientation (1 to 8, the EXIF Orientation tag 274) in IFD0 of an EXIF
// block: a TIFF structure starting with "II*\0" or "MM\0*". 1 when the tag
// is missing, out of range or anywhere outside the block.
int ExifOrientation(const uint8_t* tiff, size_t size);

// An ICC profile's own consistency: the declared size within the bytes
// given and at least the header, the "acsp" signature, and a tag table
// whose entries all lie inside the profile. Returns the declared size, or 0
// for bytes that are not a usable profile.
size_t IccProfileSize(const uint8_t* data, size_t size);

// Reads the orientation (APP1 "Exif") and the ICC profile (APP2
// "ICC_PROFILE", possibly in numbered pieces, joined in order) from a JPEG
// file's markers before its first scan. A profile with a piece missing,
// repeated or inconsistently numbered is dropped.
void ReadJpegMetadata(const uint8_t* data, size_t size, int& orientation, std::vector<uint8_t>& iccProfile);

// The ICC profile (resource 1039) among a Photoshop file's image resources
// (the section's bytes, without its length); empty when there is none.
std::vector<uint8_t> PhotoshopIccProfile(const uint8_t* resources, size_t size);

// Converts count CMYK pixels (4 bytes each; 0 is no ink, or 255 when
// inverted, as Photoshop and Adobe's JPEG files store them) to B,G,R bytes.
using TCmykRowConverter = std::function<void(const uint8_t* cmyk, uint8_t* bgr, int count, bool inverted)>;
// The converter of a CMYK ICC profile, for readers that decode CMYK while
// they load: the program sets it while colour profiles are in use. Empty
// (and readers keep their own conversion) when unset or when the profile
// cannot be used.
extern std::function<TCmykRowConverter(const std::vector<uint8_t>& icc)> CmykProfileConverter;

// Orientations 5 to 8 turn the picture by a quarter: it shows with its
// width and height swapped.
inline bool OrientationSwapsSides(int orientation)
{
    return orientation >= 5 && orientation <= 8;
}
