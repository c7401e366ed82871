// The metafile player as a module of its own, miniaro-metafile.so (see
// platform/module.h): Cairo and fontconfig are mapped only by a job that
// draws a WMF or EMF file. This is the table the module hands out.
#pragma once

#include <cstdint>

#include "base/moduleerror.h"
#include "metafile/player.h"

inline constexpr const char* kMetafileModule = "metafile";
// Raised whenever the table or the player's interface changes.
inline constexpr uint32_t kMetafileModuleVersion = 2;

// The player's functions as they cross the module's boundary: nothing they
// raise passes it (base/moduleerror.h); they return false with the error
// instead. The DIB decoder they are given must not throw either.
struct TMetafilePlayerTable {
    bool (*PlayEnhanced)(const uint8_t* data, size_t size, const TPlayTarget& target, const TDibDecoder& dib,
                         TModuleError& error) noexcept;
    bool (*PlayWindows)(const uint8_t* data, size_t size, int left, int top, int right, int bottom,
                        const TPlayTarget& target, const TDibDecoder& dib, TModuleError& error) noexcept;
};

// The player's table, in whatever links the player: the module's entry and
// the tests and fuzz targets that link the player directly.
inline const TMetafilePlayerTable* MetafilePlayerTable()
{
    static constexpr TMetafilePlayerTable table {
        [](const uint8_t* data, size_t size, const TPlayTarget& target, const TDibDecoder& dib,
           TModuleError& error) noexcept {
            return CallAcrossModule(error, [&] { PlayEnhancedMetafile(data, size, target, dib); });
        },
        [](const uint8_t* data, size_t size, int left, int top, int right, int bottom, const TPlayTarget& target,
           const TDibDecoder& dib, TModuleError& error) noexcept {
            return CallAcrossModule(error,
                                    [&] { PlayWindowsMetafile(data, size, left, top, right, bottom, target, dib); });
        }};
    return &table;
}
