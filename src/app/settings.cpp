/*
 * Reads the settings file into the global JobSettings and ties each TYPE number to its output
 * class, an optional settings check and a writer. LoadJobSettings reads every key first and only
 * then creates OutputGraphic from TYPE. Each writer static_casts the output picture to its row's
 * class, so it relies on being handed a picture of that class.
 */
#include "app/settings.h"

#include "base/exceptions.h"
#include "codecs/gif/gifimage.h"
#include "codecs/jpeg/jpeg.h"
#include "codecs/png/pngimage.h"
#include "picture/bitmap.h"
#include "platform/profile.h"
#include "platform/system.h"

TJobSettings JobSettings;

void ReadJobSettings(const TIniFile& ini, TJobSettings& s)
{
    using settings::Read;
    // Each key falls back to its default when the file lacks it, so a missing settings file gives
    // all defaults.
    s.Identity = Read(ini, settings::Identity);
    s.Wide = Read(ini, settings::Wide);
    s.FixedSize = Read(ini, settings::FixedSize);
    s.Prefix = Read(ini, settings::Prefix);
    s.Sizing = Read(ini, settings::Sizing);
    s.TYPE = Read(ini, settings::TYPE);
    s.Clip = Read(ini, settings::Clip);
    s.Quality = Read(ini, settings::Quality);
    s.PNGComp = Read(ini, settings::PNGComp);
    s.Filter = Read(ini, settings::Filter);
    s.Folder = Read(ini, settings::Folder);
    s.Sharpen = Read(ini, settings::Sharpen);
    s.Draft = Read(ini, settings::Draft);
    s.AutoRotate = Read(ini, settings::AutoRotate);
    s.ColorProfiles = Read(ini, settings::ColorProfiles);
}

namespace {
// The bitmap writes itself; the output picture is not used.
void WriteBitmap(TGraphic&, TBitmap& target, const std::string& path, const TJobSettings&)
{
    target.SaveFile(path);
}

void WriteJPEG(TGraphic& output, TBitmap& target, const std::string& path, const TJobSettings& s)
{
    auto& jpeg = static_cast<TJPEGImage&>(output);
    // Only the low byte counts as the quality: a stored 341 (0x155) gives 85.
    jpeg.SetQuality(s.Quality & 0xFF);
    jpeg.SetTransparent(target.Transparent());
    jpeg.CopyPicture(&target);
    jpeg.SaveFile(path);
}

void WriteGIF(TGraphic& output, TBitmap& target, const std::string& path, const TJobSettings&)
{
    auto& gif = static_cast<TGIFImage&>(output);
    // GIF holds at most 256 colours, so the 24-bit thumbnail is reduced by octree and dithered
    // with Floyd–Steinberg.
    gif.ReductionMethod = qmOctree;
    gif.DitherKind = dkFloydSteinberg;
    gif.SetTransparent(target.Transparent());
    gif.SetScreenBackground(target.TransparentColor());
    gif.CopyPicture(&target);
    gif.SaveFile(path);
}

void CheckPNG(const TJobSettings& s)
{
    // The masked level can never be negative, so only the upper bound is checked: a stored 0x103
    // passes as 3.
    const int level = s.PNGComp & 0xFF;
    if (level > settings::PNGComp.High)
        throw EJobError(Format("Invalid PNG compression level %d: the setting PNGComp must be %d to %d", level,
                               settings::PNGComp.Low, settings::PNGComp.High));
}

void WritePNG(TGraphic& output, TBitmap& target, const std::string& path, const TJobSettings& s)
{
    auto& png = static_cast<TPNGObject&>(output);
    png.SetTransparentColor(target.TransparentColor());
    png.CompressionLevel = s.PNGComp & 0xFF;
    png.CopyPicture(&target);
    png.SaveFile(path);
}
}  // namespace

// Row order is the TYPE number and must match settings::kOutputFormats. PNG is the only format
// with a Check.
const TOutputClass kOutputClasses[settings::kOutputFormatCount] = {
    {&TBitmap::StaticClass, nullptr, WriteBitmap},
    {&TJPEGImage::StaticClass, nullptr, WriteJPEG},
    {&TGIFImage::StaticClass, nullptr, WriteGIF},
    {&TPNGObject::StaticClass, CheckPNG, WritePNG},
};

std::unique_ptr<TGraphic> CreateOutputGraphic(int type)
{
    if (type < 0 || type >= settings::kOutputFormatCount) return nullptr;
    return kOutputClasses[type].Class().Create();
}

void LoadJobSettings()
{
    TIniFile ini(SettingsFilePath());
    ReadJobSettings(ini, JobSettings);
    // A TYPE outside 0 to 3 leaves OutputGraphic null, which the job reports before doing any
    // work.
    JobSettings.OutputGraphic = CreateOutputGraphic(JobSettings.TYPE);
}
