#include "app/job.h"

#include "app/settings.h"
#include "base/exceptions.h"
#include "base/mathutil.h"
#include "base/streams.h"
#include "imaging/colorprofile.h"
#include "imaging/orient.h"
#include "imaging/resample.h"
#include "imaging/sharpen.h"
#include "picture/codecimage.h"
#include "picture/bitmap.h"
#include "picture/metadata.h"
#include "picture/picture.h"
#include "picture/registry.h"
#include "platform/system.h"
#include "platform/userdirs.h"
#include "readers/rastergraphic.h"
#if __has_include("platform/clipboard.h")
#include "platform/clipboard.h"
#define MINIARO_HAVE_CLIPBOARD 1
#endif
#include "codecs/gif/gifimage.h"
#include "codecs/jpeg/jpeg.h"
#include "codecs/png/pngimage.h"

namespace {
struct TFixedSize {
    int Width, Height;
};
constexpr TFixedSize kFixedSizes[] = {{640, 480}, {800, 600}, {1024, 768}, {1280, 960}, {1440, 900}, {1600, 1200}};

// Settings a batch run cannot work with fail the job with a message before
// any work is done. Returns the resampling filter the Filter setting names.
TResampleFilter CheckSettings(const TJobSettings& s)
{
    const int filter = s.Filter & 0xFF;
    if (filter < 1 || filter > settings::Filter.High)
        throw EJobError(
            Format("Unknown resampling filter %d: the setting Filter must be 1 to %d", filter, settings::Filter.High));
    if (s.Clip) return TResampleFilter(filter);
    if (s.TYPE < 0 || s.TYPE >= settings::kOutputFormatCount) {
        // "0 (BMP), 1 (JPEG), 2 (GIF) or 3 (PNG)"
        std::string choices;
        for (int type = 0; type < settings::kOutputFormatCount; ++type)
            choices += Format("%s%d (%s)",
                              type == 0                                     ? ""
                                  : type + 1 < settings::kOutputFormatCount ? ", "
                                                                            : " or ",
                              type, settings::kOutputFormats[type].Name);
        throw EJobError(Format("Unknown output format %d: the setting TYPE must be %s", s.TYPE, choices.c_str()));
    }
    if (kOutputClasses[s.TYPE].Check) kOutputClasses[s.TYPE].Check(s);
    if (!s.OutputGraphic) throw EJobError("This output format is not available");
    return TResampleFilter(filter);
}

void PlaceOnClipboard(TBitmap& target)
{
    TMemoryStream bmp;
    target.SaveToStream(bmp);
    TPNGObject encoder;
    encoder.SetTransparentColor(target.TransparentColor());
    encoder.CopyPicture(&target);
    TMemoryStream pngBytes;
    encoder.SaveToStream(pngBytes);
    const std::vector<uint8_t>& png = pngBytes.Data();
#ifdef MINIARO_HAVE_CLIPBOARD
    SetClipboardImage(png, bmp.Data());
#else
    throw EJobError("Cannot open clipboard");
#endif
}

void WriteOutput(TBitmap& target, const std::string& base, TJobSettings& s)
{
    TGraphic* out = s.OutputGraphic.get();
    for (int type = 0; out && type < settings::kOutputFormatCount; ++type)
        if (out->ClassType().InheritsFrom(kOutputClasses[type].Class())) {
            kOutputClasses[type].Write(*out, target, base + settings::kOutputFormats[type].Extension, s);
            return;
        }
    throw EJobError("This output format is not available");
}

// Draft decoding, before the picture is normalised: a JPEG picture has read
// only its header so far, so it can still be told to decode at a reduced
// size (libjpeg's DCT scaling, far less work than decoding every pixel). The
// target is sized from the full size, exactly as without draft, and the
// reduction keeps the decoded picture at least twice the target's size, so
// the resampler still has enough pixels to work from. Returns whether it
// sized the target (with the full size in width and height).
// With draft decoding, sizes the target from a JPEG's full size (read from
// its header; nothing is decoded yet) and has the JPEG decoded at the
// largest reduced scale that keeps at least twice the target's size. False
// for any other picture, which is sized from the loaded bitmap as usual.
// The full size is the size as shown (turned by orientation).
bool PrepareDraft(TPicture& picture, const TSizeRule& rule, TBitmap& target, int& width, int& height, int orientation)
{
    auto* jpeg = dynamic_cast<TJPEGImage*>(picture.Graphic());
    if (!jpeg || jpeg->ScaleShift() != 0) return false;
    width = jpeg->Width();
    height = jpeg->Height();
    if (width < 1 || height < 1) return false;
    const bool swap = OrientationSwapsSides(orientation);
    if (swap) std::swap(width, height);
    rule(width, height, target);
    jpeg->SetScaleShift(swap ? DraftScaleShift(height, width, target.Height(), target.Width())
                             : DraftScaleShift(width, height, target.Width(), target.Height()));
    return true;
}

// A picture of a codec module is always decoded at the smallest size its
// format offers that keeps at least twice the target's (an embedded
// preview, a reduced resolution, a vector drawn small): like PrepareDraft,
// sizes the target from the picture's full size as shown, before anything
// is decoded. False for any other picture.
bool PrepareCodecTarget(TPicture& picture, const TSizeRule& rule, TBitmap& target, int& width, int& height,
                        int orientation)
{
    auto* codec = dynamic_cast<TCodecImage*>(picture.Graphic());
    if (!codec || codec->Empty()) return false;
    width = codec->Width();
    height = codec->Height();
    const bool swap = OrientationSwapsSides(orientation);
    if (swap) std::swap(width, height);
    rule(width, height, target);
    if (swap)
        codec->SetTarget(target.Height(), target.Width());
    else
        codec->SetTarget(target.Width(), target.Height());
    return true;
}

// The row converter of a CMYK profile, empty when it is not one we can use.
TCmykRowConverter CmykConverterFor(const std::vector<uint8_t>& icc)
{
    std::shared_ptr<TColorTransform> t = TColorTransform::FromProfile(icc);
    if (!t || t->Space() != TColorTransform::TSpace::Cmyk) return {};
    return [t](const uint8_t* cmyk, uint8_t* bgr, int count, bool inverted) {
        t->ConvertCmykRow(cmyk, bgr, count, inverted);
    };
}

// Takes the orientation and the colour profile from the loaded picture as
// the settings in fixes allow. A CMYK profile serves a CMYK JPEG, which is
// decoded through it; an RGB or grey profile serves the thumbnail.
void ReadPhotoFixes(TPicture& picture, TPhotoFixes& fixes)
{
    fixes.Orientation = 1;
    fixes.Transform.reset();
    TGraphic* g = picture.Graphic();
    if (!g) return;
    if (fixes.AutoRotate && g->Orientation >= 1 && g->Orientation <= 8) fixes.Orientation = g->Orientation;
    if (!fixes.ColorProfiles || g->IccProfile.empty()) return;
    std::shared_ptr<TColorTransform> t = TColorTransform::FromProfile(g->IccProfile);
    if (!t) return;
    auto* jpeg = dynamic_cast<TJPEGImage*>(g);
    if (t->Space() == TColorTransform::TSpace::Cmyk) {
        // Photoshop's CMYK went through the profile while it was loaded.
        if (jpeg && jpeg->Cmyk())
            jpeg->CmykConverter = [t](const uint8_t* cmyk, uint8_t* bgr, int count, bool inverted) {
                t->ConvertCmykRow(cmyk, bgr, count, inverted);
            };
        return;
    }
    // An RGB or grey profile does not describe CMYK samples.
    if (jpeg && jpeg->Cmyk()) return;
    if (auto* raster = dynamic_cast<TRasterGraphic*>(g); raster && raster->Properties.Scheme == psCMYK) return;
    fixes.Transform = std::move(t);
}
}  // namespace

std::string StripExtension(const std::string& path)
{
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.resize(dot);
    return name;
}

std::string BuildOutputPath(const std::string& path, const TJobSettings& s)
{
    std::string p = path;
    if (!s.Folder.empty()) {
        size_t slash = path.rfind('/');
        std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        // "~/thumbs" is the thumbs folder in the user's home, as a shell
        // would read it.
        p = ExpandHomeFolder(s.Folder);
        if (p.back() != '/') p += '/';
        p += name;
    }
    size_t slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
    std::string stem = StripExtension(p);
    return dir + (s.Prefix ? s.Identity + stem : stem + s.Identity);
}

void ConvertTo24Bit(TPicture& picture)
{
    TGraphic* g = picture.Graphic();
    if (!g || dynamic_cast<TBitmap*>(g)) return;
    TBitmap bmp;
    bmp.SetPixelEncoding(pe24Bit);
    // A codec module's picture is decoded straight into the bitmap.
    if (auto* codec = dynamic_cast<TCodecImage*>(g)) {
        codec->DecodeInto(bmp);
        picture.SetGraphic(nullptr);
        picture.SetGraphic(&bmp);
        return;
    }
    const bool transparent = g->Transparent();
    // A PNG picture whose pixels are already what painting would give hands
    // them over, so the picture is never held twice.
    auto* png = dynamic_cast<TPNGObject*>(g);
    if (!png || !png->MoveImageOnWhite(bmp)) {
        bmp.SetSize(g->Width(), g->Height());
        bmp.SetTransparent(transparent);
        bmp.Canvas().DrawPicture(0, 0, g);
    } else {
        bmp.SetTransparent(transparent);
    }
    picture.SetGraphic(nullptr);
    picture.SetGraphic(&bmp);
}

void SizeTarget(const TJobSettings& s, int sw, int sh, TBitmap& target)
{
    if (s.FixedSize != 0) {
        if (s.FixedSize >= 1 && s.FixedSize <= 6) {
            target.SetSize(kFixedSizes[s.FixedSize - 1].Width, kFixedSizes[s.FixedSize - 1].Height);
        } else if (s.FixedSize == 7 || s.FixedSize == 8) {
            int d = s.FixedSize == 7 ? 2 : 4;
            target.SetSize(DivRoundHalfEven(sw, d), DivRoundHalfEven(sh, d));
        }
        return;
    }
    switch (s.Sizing) {
    case 0:
        if (sw > sh) {
            target.SetWidth(s.Wide);
            target.SetHeight(MulDiv(sh, target.Width(), sw));
        } else {
            target.SetHeight(s.Wide);
            target.SetWidth(MulDiv(sw, target.Height(), sh));
        }
        break;
    case 1:
        target.SetWidth(s.Wide);
        target.SetHeight(MulDiv(sh, target.Width(), sw));
        break;
    case 2:
        target.SetHeight(s.Wide);
        target.SetWidth(MulDiv(sw, target.Height(), sh));
        break;
    default: break;
    }
}

TBitmap& LoadSource(const std::string& path, TPicture& picture, bool draft, const TSizeRule& rule, TBitmap& target,
                    TPhotoFixes& fixes, const TGraphicClass* cls, const std::function<void(TGraphic&)>& loaded)
{
    {
        // Readers that decode CMYK while loading (Photoshop, TIFF) convert
        // it through the file's CMYK profile.
        struct TCmykProfiles {
            explicit TCmykProfiles(bool on)
            {
                if (on) CmykProfileConverter = CmykConverterFor;
            }
            ~TCmykProfiles() { CmykProfileConverter = nullptr; }
        } cmykProfiles(fixes.ColorProfiles);
        if (cls)
            picture.LoadFile(path, *cls);
        else
            picture.LoadFile(path);
    }
    if (loaded && picture.Graphic()) loaded(*picture.Graphic());
    target.SetPixelEncoding(pe24Bit);
    ReadPhotoFixes(picture, fixes);
    // The picture's full size as shown, from which the target is sized.
    int fullWidth = 0, fullHeight = 0;
    const bool drafted = (draft && PrepareDraft(picture, rule, target, fullWidth, fullHeight, fixes.Orientation)) ||
        PrepareCodecTarget(picture, rule, target, fullWidth, fullHeight, fixes.Orientation);
    ConvertTo24Bit(picture);
    TBitmap& source = picture.Bitmap();
    source.SetPixelEncoding(pe24Bit);
    if (source.Width() < 1 || source.Height() < 1) throw EJobError(msg::SourceTooSmall);
    if (!drafted) {
        fullWidth = source.Width();
        fullHeight = source.Height();
        if (OrientationSwapsSides(fixes.Orientation)) std::swap(fullWidth, fullHeight);
        rule(fullWidth, fullHeight, target);
    }
    if (target.Width() < 1 || target.Height() < 1)
        throw EJobError(Format("The thumbnail of this %d x %d picture would be %d x %d pixels; check the size "
                               "settings",
                               fullWidth, fullHeight, target.Width(), target.Height()));
    target.SetTransparent(source.Transparent());
    return source;
}

void ResampleThumbnail(TBitmap& source, TBitmap& target, TResampleFilter filter, const TPhotoFixes& fixes)
{
    if (fixes.Orientation == 1) {
        ResampleTwoPass(source, target, filter);
    } else {
        // Resampled at the unturned size, then turned: the thumbnail's few
        // pixels move, not the source's.
        TBitmap unturned;
        unturned.SetPixelEncoding(pe24Bit);
        if (OrientationSwapsSides(fixes.Orientation))
            unturned.SetSize(target.Height(), target.Width());
        else
            unturned.SetSize(target.Width(), target.Height());
        ResampleTwoPass(source, unturned, filter);
        OrientBitmap(unturned, target, fixes.Orientation);
    }
    if (fixes.Transform) fixes.Transform->ConvertBitmap(target);
}

bool MakeThumbnail(const std::string& path)
{
    return MakeThumbnail(path, JobSettings);
}

bool MakeThumbnail(const std::string& path, TJobSettings& s)
{
    bool result = true;
    try {
        const TResampleFilter filter = CheckSettings(s);
        TPicture picture;
        TBitmap target;
        TPhotoFixes fixes;
        fixes.AutoRotate = s.AutoRotate;
        fixes.ColorProfiles = s.ColorProfiles;
        TBitmap& source = LoadSource(
            path, picture, s.Draft, [&s](int w, int h, TBitmap& t) { SizeTarget(s, w, h, t); }, target, fixes);
        ResampleThumbnail(source, target, filter, fixes);
        // Sharpening needs a pixel on each side of the one it sharpens: a
        // thumbnail narrower or lower than three pixels (a banner's) stays
        // as it is.
        if (s.Sharpen && target.Width() >= 3 && target.Height() >= 3) {
            // The source is done with: free it, and sharpen the thumbnail
            // in place.
            picture.SetGraphic(nullptr);
            Sharpen(target, target, 2.0f);
        }
        if (s.Clip) {
            PlaceOnClipboard(target);
        } else {
            WriteOutput(target, BuildOutputPath(path, s), s);
        }
    } catch (const std::exception& e) {
        result = false;
        ShowMessageBox(BatchCaption(), e.what());
    }
    s.OutputGraphic.reset();
    return result;
}

bool IsSupportedImage(const std::string& path)
{
    // The extension with its dot: "." alone for a name that ends in a dot,
    // which the filter text holds, so that loading reports the name.
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    std::string ext = LowerAscii(path.substr(dot));
    return TFileFormatsList::Instance().FilterText(TGraphic::StaticClass()).find(ext) != std::string::npos;
}
