// The settings file and the settings of one batch run.
#pragma once

#include <memory>
#include <string>

#include "picture/graphic.h"
#include "platform/settingkeys.h"

class TBitmap;
class TIniFile;

// One field per key, with the key's default (platform/settingkeys.h).
struct TJobSettings {
    std::string Identity = settings::Identity.Default;
    int Wide = settings::Wide.Default;
    int FixedSize = settings::FixedSize.Default;
    bool Prefix = settings::Prefix.Default;
    int Sizing = settings::Sizing.Default;
    int TYPE = settings::TYPE.Default;
    bool Clip = settings::Clip.Default;
    int Quality = settings::Quality.Default;
    int PNGComp = settings::PNGComp.Default;
    int Filter = settings::Filter.Default;
    std::string Folder = settings::Folder.Default;
    bool Sharpen = settings::Sharpen.Default;
    // Draft decoding: a reader that can decode at a reduced size (JPEG)
    // does so when the picture stays at least twice the thumbnail's size.
    // Not written by the dialog; 0 unless the file says otherwise.
    bool Draft = settings::Draft.Default;
    // Thumbnails turned as the photo's EXIF orientation says, and converted
    // to sRGB from the colour profile the file embeds. Not written by the
    // dialog; 1 unless the file says otherwise.
    bool AutoRotate = settings::AutoRotate.Default;
    bool ColorProfiles = settings::ColorProfiles.Default;
    // The empty output picture chosen by TYPE (none for other values).
    std::unique_ptr<TGraphic> OutputGraphic;
};

extern TJobSettings JobSettings;

// Reads the twelve keys the dialog writes, Draft, AutoRotate and
// ColorProfiles, with their defaults;
// never writes the file.
void ReadJobSettings(const TIniFile& ini, TJobSettings& out);
// Reads the settings file beside the executable into JobSettings and creates
// OutputGraphic.
void LoadJobSettings();
// The empty output picture for a TYPE value, or nullptr.
std::unique_ptr<TGraphic> CreateOutputGraphic(int type);

// The output formats' classes, by TYPE number (their extensions and labels:
// settings::kOutputFormats).
struct TOutputClass {
    const TGraphicClass& (*Class)();
    // Raises the job's message for settings the format cannot work with, or
    // nullptr.
    void (*Check)(const TJobSettings& s);
    // Writes the thumbnail to path through the output picture.
    void (*Write)(TGraphic& output, TBitmap& target, const std::string& path, const TJobSettings& s);
};
extern const TOutputClass kOutputClasses[settings::kOutputFormatCount];
