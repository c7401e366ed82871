#include "app/settings.h"

#include "picture/bitmap.h"
#include "platform/profile.h"
#include "platform/system.h"
#include "codecs/gif/gifimage.h"
#include "codecs/jpeg/jpeg.h"
#include "codecs/png/pngimage.h"

TJobSettings JobSettings;

void ReadJobSettings(const TIniFile& ini, TJobSettings& s)
{
    const char* sec = kSettingsSection;
    s.Identity = ini.ReadString(sec, "Identity", "_th");
    s.Wide = ini.ReadInteger(sec, "Wide", 180);
    s.FixedSize = ini.ReadInteger(sec, "FixedSize", 0);
    s.Prefix = ini.ReadBool(sec, "Prefix", false);
    s.Sizing = ini.ReadInteger(sec, "Sizing", 0);
    s.TYPE = ini.ReadInteger(sec, "TYPE", 0);
    s.Clip = ini.ReadBool(sec, "Clip", false);
    s.Quality = ini.ReadInteger(sec, "Quality", 80);
    s.PNGComp = ini.ReadInteger(sec, "PNGComp", 6);
    s.Filter = ini.ReadInteger(sec, "Filter", 6);
    s.Folder = ini.ReadString(sec, "Folder", "");
    s.Sharpen = ini.ReadBool(sec, "Sharpen", true);
    s.Draft = ini.ReadBool(sec, "Draft", false);
    s.AutoRotate = ini.ReadBool(sec, "AutoRotate", true);
    s.ColorProfiles = ini.ReadBool(sec, "ColorProfiles", true);
}

std::unique_ptr<TGraphic> CreateOutputGraphic(int type)
{
    switch (type) {
    case 0: return std::make_unique<TBitmap>();
    case 1: return std::make_unique<TJPEGImage>();
    case 2: return std::make_unique<TGIFImage>();
    case 3: return std::make_unique<TPNGObject>();
    default: return nullptr;
    }
}

void LoadJobSettings()
{
    TIniFile ini(SettingsFilePath());
    ReadJobSettings(ini, JobSettings);
    JobSettings.OutputGraphic = CreateOutputGraphic(JobSettings.TYPE);
}
