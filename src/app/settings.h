// The settings file and the settings of one batch run.
#pragma once

#include <memory>
#include <string>

#include "picture/graphic.h"

class TIniFile;

inline constexpr const char* kSettingsSection = "Options";

struct TJobSettings {
    std::string Identity = "_th";
    int Wide = 180;
    int FixedSize = 0;
    bool Prefix = false;
    int Sizing = 0;
    int TYPE = 0;
    bool Clip = false;
    int Quality = 80;
    int PNGComp = 6;
    int Filter = 6;
    std::string Folder;
    bool Sharpen = true;
    // Draft decoding: a reader that can decode at a reduced size (JPEG)
    // does so when the picture stays at least twice the thumbnail's size.
    // Not written by the dialog; 0 unless the file says otherwise.
    bool Draft = false;
    // Thumbnails turned as the photo's EXIF orientation says, and converted
    // to sRGB from the colour profile the file embeds. Not written by the
    // dialog; 1 unless the file says otherwise.
    bool AutoRotate = true;
    bool ColorProfiles = true;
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
