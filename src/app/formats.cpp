// The start-up order of registrations fixes the order of the picture format
// registry: the newest registration of an extension wins, and the filter text
// lists the records from the newest to the oldest.
#include "app/formats.h"

#include "picture/bitmap.h"
#include "picture/registry.h"
// [jpeg-include]
// [readers-include]
// [gif-include]
// [png-include]

namespace {
void RegisterReaders()
{
    auto& list = TFileFormatList::Instance();
    // [readers-rows-1-8]
    list.RegisterReaderFormat("rle", "Windows bitmaps", "Run length encoded Windows bitmaps", fkRaster,
                              TBitmap::StaticClass());
    list.RegisterReaderFormat("dib", "", "Device independant Windows bitmaps", fkRaster, TBitmap::StaticClass());
    // [readers-rows-11-40]
}

void UnregisterReaders()
{
    auto& list = TFileFormatList::Instance();
    // [readers-unregister-classes]
    list.UnregisterReaderFormat("rle", TBitmap::StaticClass());
    list.UnregisterReaderFormat("dib", TBitmap::StaticClass());
    // [readers-unregister-png]
    list.Clear();
}
}  // namespace

void RegisterPictureFormats()
{
    TFileFormatsList::Instance();  // the four initial records
    // [jpeg-register]
    RegisterReaders();
    // [gif-register]
    // [png-register]
}

void UnregisterPictureFormats()
{
    // [png-unregister]
    // [gif-unregister]
    UnregisterReaders();
}
