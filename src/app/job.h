// The thumbnail job: one image file in, one thumbnail out.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "imaging/resample.h"

class TPicture;
class TBitmap;
class TColorTransform;
class TGraphic;
struct TGraphicClass;
struct TJobSettings;

// Makes the thumbnail of one file with JobSettings; every error is shown in
// one message box and gives false.
bool MakeThumbnail(const std::string& path);
bool MakeThumbnail(const std::string& path, TJobSettings& settings);

// Leaves a 24-bit-convertible TBitmap in the picture: any other picture is
// drawn onto a new white 24-bit bitmap.
void ConvertTo24Bit(TPicture& picture);
// Sizes a thumbnail (the target bitmap) from its source's size.
using TSizeRule = std::function<void(int sourceWidth, int sourceHeight, TBitmap& target)>;
// Loads a picture file as a 24-bit source bitmap, owned by picture, and
// sizes the empty 24-bit target from the picture's full size by rule. With
// draft, a JPEG is decoded at the largest reduced scale (1/2, 1/4, 1/8) that
// keeps at least twice the target's size. Raises the job's messages for a
// source or target without pixels. cls, when given, reads the file instead
// of the class its extension names. loaded, when given, sees the loaded
// picture before it is converted.
// What the file says about showing the picture, and what of it the job
// applies: the settings AutoRotate and ColorProfiles go in, LoadSource
// fills in the rest.
struct TPhotoFixes {
    bool AutoRotate = true;
    bool ColorProfiles = true;
    // The orientation the thumbnail is turned by (1 when not turned).
    int Orientation = 1;
    // The conversion of the thumbnail to sRGB, when its profile needs one.
    std::shared_ptr<TColorTransform> Transform;
};
// Also reads the picture's orientation and colour profile into fixes: the
// target is sized from the picture as it is shown (turned), and a CMYK JPEG
// with a CMYK profile is decoded through the profile.
TBitmap& LoadSource(const std::string& path, TPicture& picture, bool draft, const TSizeRule& rule, TBitmap& target,
                    TPhotoFixes& fixes, const TGraphicClass* cls = nullptr,
                    const std::function<void(TGraphic&)>& loaded = nullptr);
// Resamples the source into the target, turned and converted to sRGB as
// fixes say. The turn and the conversion work on the small thumbnail, not
// on the source.
void ResampleThumbnail(TBitmap& source, TBitmap& target, TResampleFilter filter, const TPhotoFixes& fixes);
// Sizes the target from the settings and the source's size.
void SizeTarget(const TJobSettings& settings, int sourceWidth, int sourceHeight, TBitmap& target);
// The output path without its final extension.
std::string BuildOutputPath(const std::string& path, const TJobSettings& settings);
// The file name part of a path without its extension.
std::string StripExtension(const std::string& path);

// Whether the file's extension (with its dot, lower-cased) occurs in the
// registry's filter text.
bool IsSupportedImage(const std::string& path);
