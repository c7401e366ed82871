// The settings file's keys, in one table: their names, their defaults, the
// values the dialog keeps them in, and the output formats that TYPE numbers.
// The settings reader (app/settings.cpp), the job (app/job.cpp, with the
// output classes of app/settings.h) and the dialog (ui/qt/nail1.cpp) all
// use it.
#pragma once

#include <climits>
#include <iterator>
#include <string>

#include "platform/profile.h"

namespace settings {

inline constexpr const char* kSection = "Options";

struct TStringKey {
    const char* Name;
    const char* Default;
};
struct TBoolKey {
    const char* Name;
    bool Default;
};
// Low to High: the values the dialog writes (a list without a selected item
// gives the lowest). A batch run reads any integer.
struct TIntegerKey {
    const char* Name;
    int Default;
    int Low, High;
};

// In the order the dialog writes them.
inline constexpr TStringKey Identity {"Identity", "_th"};
inline constexpr TIntegerKey Wide {"Wide", 180, 0, INT_MAX};
inline constexpr TIntegerKey Sizing {"Sizing", 0, -1, 2};  // Largest, Width, Height
inline constexpr TBoolKey Prefix {"Prefix", false};
// 0 none; 1 to 6 the fixed sizes; 7 half, 8 a quarter of the picture's size.
inline constexpr TIntegerKey FixedSize {"FixedSize", 0, -1, 8};
// TYPE: see kOutputFormats below.
inline constexpr TBoolKey Clip {"Clip", false};
inline constexpr TIntegerKey Quality {"Quality", 80, 10, 100};
inline constexpr TIntegerKey PNGComp {"PNGComp", 6, 0, 9};
inline constexpr TIntegerKey Filter {"Filter", 6, 0, 7};  // the resampling filter, 1-based
inline constexpr TStringKey Folder {"Folder", ""};
inline constexpr TBoolKey Sharpen {"Sharpen", true};
// Draft decoding; the dialog does not write it.
inline constexpr TBoolKey Draft {"Draft", false};
// Turning by the EXIF orientation and converting embedded colour profiles to
// sRGB; the dialog does not write them either.
inline constexpr TBoolKey AutoRotate {"AutoRotate", true};
inline constexpr TBoolKey ColorProfiles {"ColorProfiles", true};

// The output formats, by TYPE number: the name in the job's message, the
// file extension, the dialog's label, and the format's own setting.
struct TOutputFormat {
    const char* Name;
    const char* Extension;
    const char* Label;
    const TIntegerKey* Key;  // or nullptr
};
inline constexpr TOutputFormat kOutputFormats[] = {
    {"BMP", ".bmp", " Bitmap (*.bmp)", nullptr},
    {"JPEG", ".jpg", " JPEG (*.jpg)", &Quality},
    {"GIF", ".gif", " GIF (*.gif)", nullptr},
    {"PNG", ".png", " PNG (*.png)", &PNGComp},
};
inline constexpr int kOutputFormatCount = int(std::size(kOutputFormats));
inline constexpr TIntegerKey TYPE {"TYPE", 0, -1, kOutputFormatCount - 1};

inline std::string Read(const TIniFile& ini, const TStringKey& key)
{
    return ini.ReadString(kSection, key.Name, key.Default);
}
inline int Read(const TIniFile& ini, const TIntegerKey& key)
{
    return ini.ReadInteger(kSection, key.Name, key.Default);
}
inline bool Read(const TIniFile& ini, const TBoolKey& key)
{
    return ini.ReadBool(kSection, key.Name, key.Default);
}

}  // namespace settings
