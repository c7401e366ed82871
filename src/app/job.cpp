#include "app/job.h"

#include "app/settings.h"
#include "base/exceptions.h"
#include "base/mathutil.h"
#include "base/streams.h"
#include "imaging/resample.h"
#include "imaging/sharpen.h"
#include "picture/bitmap.h"
#include "picture/picture.h"
#include "picture/registry.h"
#include "platform/system.h"
#include "platform/userdirs.h"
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
    if (filter < 1 || filter > 7)
        throw EJobError(Format("Unknown resampling filter %d: the setting Filter must be 1 to 7", filter));
    if (s.Clip) return TResampleFilter(filter);
    if (s.TYPE < 0 || s.TYPE > 3)
        throw EJobError(
            Format("Unknown output format %d: the setting TYPE must be 0 (BMP), 1 (JPEG), 2 (GIF) or 3 (PNG)", s.TYPE));
    if (s.TYPE == 3 && (s.PNGComp & 0xFF) > 9)
        throw EJobError(
            Format("Invalid PNG compression level %d: the setting PNGComp must be 0 to 9", s.PNGComp & 0xFF));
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
    if (dynamic_cast<TBitmap*>(out)) {
        target.SaveFile(base + ".bmp");
        return;
    }
    if (auto* jpeg = dynamic_cast<TJPEGImage*>(out)) {
        jpeg->SetQuality(s.Quality & 0xFF);
        jpeg->SetTransparent(target.Transparent());
        jpeg->CopyPicture(&target);
        jpeg->SaveFile(base + ".jpg");
        return;
    }
    if (auto* gif = dynamic_cast<TGIFImage*>(out)) {
        gif->ReductionMethod = qmOctree;
        gif->DitherKind = dkFloydSteinberg;
        gif->SetTransparent(target.Transparent());
        gif->SetScreenBackground(target.TransparentColor());
        gif->CopyPicture(&target);
        gif->SaveFile(base + ".gif");
        return;
    }
    if (auto* png = dynamic_cast<TPNGObject*>(out)) {
        png->SetTransparentColor(target.TransparentColor());
        png->CompressionLevel = s.PNGComp & 0xFF;
        png->CopyPicture(&target);
        png->SaveFile(base + ".png");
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
bool PrepareDraft(TPicture& picture, const TSizeRule& rule, TBitmap& target, int& width, int& height)
{
    auto* jpeg = dynamic_cast<TJPEGImage*>(picture.Graphic());
    if (!jpeg || jpeg->ScaleShift() != 0) return false;
    width = jpeg->Width();
    height = jpeg->Height();
    if (width < 1 || height < 1) return false;
    rule(width, height, target);
    jpeg->SetScaleShift(DraftScaleShift(width, height, target.Width(), target.Height()));
    return true;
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
                    const TGraphicClass* cls, const std::function<void(TGraphic&)>& loaded)
{
    if (cls)
        picture.LoadFile(path, *cls);
    else
        picture.LoadFile(path);
    if (loaded && picture.Graphic()) loaded(*picture.Graphic());
    target.SetPixelEncoding(pe24Bit);
    // The picture's full size, from which the target is sized.
    int fullWidth = 0, fullHeight = 0;
    const bool drafted = draft && PrepareDraft(picture, rule, target, fullWidth, fullHeight);
    ConvertTo24Bit(picture);
    TBitmap& source = picture.Bitmap();
    source.SetPixelEncoding(pe24Bit);
    if (source.Width() < 1 || source.Height() < 1) throw EJobError(msg::SourceTooSmall);
    if (!drafted) {
        fullWidth = source.Width();
        fullHeight = source.Height();
        rule(fullWidth, fullHeight, target);
    }
    if (target.Width() < 1 || target.Height() < 1)
        throw EJobError(Format("The thumbnail of this %d x %d picture would be %d x %d pixels; check the size "
                               "settings",
                               fullWidth, fullHeight, target.Width(), target.Height()));
    target.SetTransparent(source.Transparent());
    return source;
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
        TBitmap& source = LoadSource(
            path, picture, s.Draft, [&s](int w, int h, TBitmap& t) { SizeTarget(s, w, h, t); }, target);
        ResampleTwoPass(source, target, filter);
        if (s.Sharpen) {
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
