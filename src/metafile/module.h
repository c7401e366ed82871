// The metafile player as a module of its own, miniaro-metafile.so (see
// platform/module.h): Cairo and fontconfig are mapped only by a job that
// draws a WMF or EMF file. This is the table the module hands out.
#pragma once

#include <cstdint>

#include "metafile/player.h"

inline constexpr const char* kMetafileModule = "metafile";
// Raised whenever the table or the player's interface changes.
inline constexpr uint32_t kMetafileModuleVersion = 1;

struct TMetafilePlayerTable {
    decltype(&PlayEnhancedMetafile) PlayEnhanced;
    decltype(&PlayWindowsMetafile) PlayWindows;
};

// The player's table, in whatever links the player: the module's entry and
// the tests and fuzz targets that link the player directly.
inline const TMetafilePlayerTable* MetafilePlayerTable()
{
    static constexpr TMetafilePlayerTable table {&PlayEnhancedMetafile, &PlayWindowsMetafile};
    return &table;
}
